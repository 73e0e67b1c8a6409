/*
 * Keeps an ordered sequence of strings in the form rep_ currently holds and routes positional
 * operations to it: the small blob is tested first, then the packed order with its arena, and
 * otherwise the segmented list is used. In the packed form two structures must agree: bytes go
 * into the arena first, a reference to them goes into the order next, and bytes that lose their
 * slot are counted dead. After a removal, demotion runs last, because it may replace rep_ and free
 * the form the earlier steps work on. Whole-list loads fill a temporary List and move its rep_ in
 * at the end.
 */
#include "types/list/list.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "foundation/memory.h"

namespace skelda::core {

std::string_view list_implementation_name(ListImplementation implementation) {
    switch (implementation) {
        case ListImplementation::pma: return "pma";
        case ListImplementation::segmented: return "segmented";
    }
    return "unknown";
}

// The caller owns the returned pointer. With a small limit of 0 the constructor also charges and
// allocates the full form, so it can throw after the first charge has passed.
List* List::create(std::shared_ptr<ListOptions> options) {
    detail::charge_active_budget(sizeof(List));
    return new List(std::move(options));
}

// empty_rep() reads options_, so options_ must stay declared before rep_ in the class; members are
// initialised in declaration order.
List::List(std::shared_ptr<ListOptions> options) : options_(std::move(options)), rep_(empty_rep()) {}

std::unique_ptr<SegmentedList> List::new_segmented() const {
    detail::charge_active_budget(sizeof(SegmentedList));
    return std::make_unique<SegmentedList>(options_->string_encoding, options_->compression);
}

// The order takes its block shift from the finished arena, so values must stay declared before
// order in FullState; swapped, block_shift() would be read from an unconstructed arena.
List::FullState::FullState(const ListOptions& options) noexcept
    : values(options.chunk_bytes, options.resize_growth, options.string_encoding, options.compression),
      order(options.max_density, options.resize_growth, values.block_shift()) {}

std::unique_ptr<List::FullState> List::new_pma() const {
    detail::charge_active_budget(sizeof(FullState));
    return std::make_unique<FullState>(*options_);
}

List::Rep List::new_full() const {
    // The variant indexes are used as constants throughout: 0 is the small blob, 1 the packed
    // form, 2 the segmented form. Reordering the alternatives of Rep would break the std::get
    // calls by index.
    if (uses_pma()) return Rep(std::in_place_index<1>, new_pma());
    return Rep(std::in_place_index<2>, new_segmented());
}

List::Rep List::empty_rep() const {
    if (small_limit() != 0) return Rep(std::in_place_index<0>);
    return new_full();
}

std::uint64_t List::size() const noexcept {
    if (const auto* small = std::get_if<ListListpack>(&rep_)) return small->size();
    if (const auto* pma = std::get_if<1>(&rep_)) return (*pma)->order.size();
    return std::get<2>(rep_)->size();
}

std::uint64_t List::small_room() const noexcept {
    const auto* small = std::get_if<ListListpack>(&rep_);
    if (small == nullptr) return 0;
    const std::uint64_t limit = small_limit();
    // The size is capped at the limit so the unsigned subtraction cannot wrap: with a limit of
    // 128, 100 entries give 28 and 128 or more give 0.
    return limit - std::min<std::uint64_t>(small->size(), limit);
}

void List::init_empty() {
    // Built before the assignment, so a refused allocation leaves the old contents in place.
    Rep fresh = empty_rep();
    rep_ = std::move(fresh);
}

// Promotes the small form, keeping element order, and does nothing when the list is already full.
// References into the old blob, such as a ListListpack pointer taken earlier, are dead once rep_
// is assigned.
void List::ensure_full() {
    auto* small = std::get_if<ListListpack>(&rep_);
    if (small == nullptr) return;
    if (uses_pma()) {
        std::unique_ptr<FullState> full = new_pma();
        std::vector<ListValueRef> refs;
        refs.reserve(small->size());
        // Entries are handed to the arena as encoded views, without decoding them to strings
        // first. The references come out in list order, so one insert_many at rank 0 of the empty
        // order restores every position.
        small->for_each([&](const EncodedStringView& v) { refs.push_back(full->values.append_view(v)); },
                        options_->string_encoding);
        full->order.insert_many(0, refs, AdaptivePma::EndpointBias::by_rank);
        rep_ = std::move(full);
        return;
    }
    std::unique_ptr<SegmentedList> full = new_segmented();
    if (small->size() <= SegmentedList::kLeafLimit) {
        full->adopt(std::move(*small));  // takes the blob only once room for it is made
    } else {
        // Too many entries for one leaf, so they are decoded and loaded as a batch. The views
        // point into the strings of decoded, which therefore has to stay alive and unchanged until
        // assign returns.
        std::vector<std::string> decoded;
        decoded.reserve(small->size());
        small->for_each([&](const EncodedStringView& v) { decoded.push_back(v.to_string()); },
                        options_->string_encoding);
        const std::vector<std::string_view> views(decoded.begin(), decoded.end());
        full->assign(views);
    }
    rep_ = std::move(full);
}

// Requires the small form: std::get throws std::bad_variant_access on a full list. A false result
// tells the caller to promote with ensure_full() and repeat the change there.
bool List::try_insert_small(std::uint64_t pos, std::string_view value) {
    auto& small = std::get<ListListpack>(rep_);
    return small.insert(static_cast<std::uint32_t>(pos), value, small_limit(), options_->string_encoding,
                        options_->compression, ListListpack::kBlobLimit);
}

void List::insert(std::uint64_t pos, std::string_view value) {
    if (is_small()) {
        if (try_insert_small(pos, value)) return;
        // Promotion keeps every position, so pos still names the same place in the full form.
        ensure_full();
    }
    if (auto* pma = std::get_if<1>(&rep_)) {
        FullState& st = **pma;
        const ListValueRef ref = st.values.append(value);
        try {
            st.order.insert(pos, ref);
        } catch (...) {
            // The appended bytes stay in the arena with no slot pointing at them. Counting them
            // dead keeps live_bytes() equal to the sum of the slot lengths, which
            // check_invariants() demands.
            st.values.add_dead(ref.length);
            throw;
        }
        return;
    }
    std::get<2>(rep_)->insert(pos, value);
}

// Requires the full form, so callers run ensure_full() first. Values x, y, z added at the front of
// [a] give [z, y, x, a]; added at the back they give [a, x, y, z].
void List::insert_full_batch(std::span<const std::string_view> values, bool at_front) {
    if (auto* pma = std::get_if<1>(&rep_)) {
        FullState& st = **pma;
        std::vector<ListValueRef> refs;
        // Reserved up front so push_back cannot fail between an append and its entry in refs; the
        // handler below finds the bytes to count dead only through refs.
        refs.reserve(values.size());
        try {
            // At the front the last value ends first.
            for (std::size_t i = 0; i < values.size(); ++i) {
                refs.push_back(st.values.append(values[at_front ? values.size() - 1 - i : i]));
            }
            st.order.insert_many(
                at_front ? 0 : st.order.size(), refs,
                at_front ? AdaptivePma::EndpointBias::front : AdaptivePma::EndpointBias::back);
        } catch (...) {
            // Covers a failed append part way as well as a refused insert: refs holds exactly the
            // values appended so far.
            for (const ListValueRef& r : refs) st.values.add_dead(r.length);
            throw;
        }
        return;
    }
    SegmentedList& full = *std::get<2>(rep_);
    // A single value reads the same in both directions, so it skips the reversed copy.
    if (!at_front || values.size() == 1) {
        full.insert_many(at_front ? 0 : full.size(), values);
        return;
    }
    // Pushed one by one at the front, the last value ends first.
    std::vector<std::string_view> reversed(values.rbegin(), values.rend());
    full.insert_many(0, reversed);
}

std::string List::erase(std::uint64_t pos) {
    if (auto* small = std::get_if<ListListpack>(&rep_)) {
        return small->erase(static_cast<std::uint32_t>(pos), options_->string_encoding);
    }
    if (auto* pma = std::get_if<1>(&rep_)) {
        FullState& st = **pma;
        // Decoded before the erase, because after_removal() may compact the arena or demote the
        // list, and either one frees the bytes the view refers to.
        std::string value = st.view(pos).to_string();
        const ListValueRef ref = st.order.erase(pos);
        after_removal(ref.length);
        return value;
    }
    SegmentedList& full = *std::get<2>(rep_);
    std::string value = full.erase(pos);
    // May replace rep_ and destroy the object that full refers to, so full must not be used after
    // this call.
    maybe_demote();
    return value;
}

// Returns the elements in the order single pops would give. Popping 2 from the back of [a, b, c,
// d] starts at position 2, collects c, d and returns d, c. A count above the size takes the whole
// list.
std::vector<std::string> List::pop_endpoint(std::uint64_t n, bool at_front) {
    const std::uint64_t k = std::min(n, size());
    std::vector<std::string> out;
    if (k == 0) return out;
    out.reserve(k);
    const std::uint64_t first = at_front ? 0 : size() - k;
    for_range(first, k, [&](const EncodedStringView& v) { out.push_back(v.to_string()); });
    drop_endpoint(k, at_front);
    if (!at_front) std::reverse(out.begin(), out.end());
    return out;
}

void List::drop_endpoint(std::uint64_t n, bool at_front) {
    const std::uint64_t k = std::min(n, size());
    if (k == 0) return;
    const std::uint64_t first = at_front ? 0 : size() - k;
    if (auto* small = std::get_if<ListListpack>(&rep_)) {
        small->erase_range(static_cast<std::uint32_t>(first), k);
        return;
    }
    if (auto* pma = std::get_if<1>(&rep_)) {
        FullState& st = **pma;
        std::uint64_t dead = 0;
        // The lengths are summed while the slots still exist; after erase_range the references are
        // gone and the dead bytes could no longer be counted.
        st.order.for_range(first, k, [&](const ListValueRef& ref) { dead += ref.length; });
        st.order.erase_range(first, k);
        after_removal(dead);
        return;
    }
    std::get<2>(rep_)->erase_endpoint(first, k);
    maybe_demote();
}

// Order matters here. The dead bytes must be booked before the compaction test reads them, and
// demotion comes last because it can turn rep_ into the small form, after which std::get<1> would
// throw.
void List::after_removal(std::uint64_t dead) {
    std::get<1>(rep_)->values.add_dead(dead);
    maybe_compact_values();
    maybe_demote();
}

void List::compact_values() {
    auto* pma = std::get_if<1>(&rep_);
    if (pma == nullptr) throw std::bad_variant_access();
    FullState& st = **pma;
    if (detail::arena_compaction_suspended() || st.values.dead_bytes() == 0) return;
    ListValueArena fresh(options_->chunk_bytes, options_->resize_growth, options_->string_encoding,
                         options_->compression);
    if (detail::list_compaction_origin_for_test != 0)
        fresh.skip_to_for_test(detail::list_compaction_origin_for_test);
    // Filled in rank order with one reference per element, as rewrite_all() requires.
    std::vector<ListValueRef> refs;
    refs.reserve(st.order.size());
    st.order.for_range(0, st.order.size(), [&](const ListValueRef& ref) {
        refs.push_back(fresh.append_view(st.values.view(ref)));
    });
    fresh.shrink_to_fit();
    // Widening is the one step of the rewrite that can be refused: done first, a refusal leaves
    // every slot pointing into the old arena, which is kept.
    st.order.prepare_for(refs);
    st.order.rewrite_all(refs);
    // The slots already refer to positions in fresh, so the arena has to be swapped in before
    // anything reads an element.
    st.values = std::move(fresh);
}

void List::maybe_compact_values() {
    auto* pma = std::get_if<1>(&rep_);
    if (pma == nullptr) return;
    const ListValueArena& a = (*pma)->values;
    // Compaction copies the live bytes, so waiting until at least as many are dead keeps the
    // copying in proportion to the space regained. With 70,000 dead bytes, 60,000 live ones
    // trigger it and 80,000 do not; below 65,536 dead bytes it never runs.
    if (a.dead_bytes() < 65536 || a.dead_bytes() < a.live_bytes() || detail::arena_compaction_suspended())
        return;
    try {
        compact_values();
    } catch (const MaxMemoryExceeded&) {
        // Upkeep only: the list keeps its arena.
    }
}

// A positive count removes that many matches from the head, a negative one from the tail, and 0
// removes all of them. The result is the number removed.
std::uint64_t List::remove(std::string_view value, std::int64_t count) {
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    if (count > 0) limit = static_cast<std::uint64_t>(count);
    // The minimum value has no positive counterpart in int64, so negating it would overflow; it
    // keeps the unlimited default instead.
    if (count < 0 && count != std::numeric_limits<std::int64_t>::min())
        limit = static_cast<std::uint64_t>(-count);
    std::uint64_t removed = 0;
    if (count >= 0) {
        std::uint64_t cursor = 0;
        while (removed < limit) {
            const auto at = find(value, cursor);
            if (!at) break;
            erase(*at);
            ++removed;
            // The erase moved the next element into this position, so the search resumes here and
            // not one further on. Positions stay valid even if the erase compacted or demoted the
            // list.
            cursor = *at;
        }
        return removed;
    }
    std::uint64_t bound = size();
    while (removed < limit) {
        std::optional<std::uint64_t> last;
        // for_range only walks forward, so each pass remembers the last match before bound, and
        // the next pass stops there. Removing a with count -2 from [a, b, a, a] erases position 3,
        // then position 2, and leaves [a, b].
        const std::uint64_t stop = std::min(bound, size());
        std::uint64_t pos = 0;
        for_range(0, stop, [&](const EncodedStringView& v) {
            if (v.equals(value)) last = pos;
            ++pos;
        });
        if (!last) break;
        erase(*last);
        ++removed;
        bound = *last;
    }
    return removed;
}

void List::set(std::uint64_t pos, std::string_view value) {
    if (auto* small = std::get_if<ListListpack>(&rep_)) {
        if (small->set(static_cast<std::uint32_t>(pos), value, options_->string_encoding,
                       options_->compression, ListListpack::kBlobLimit)) {
            return;
        }
        ensure_full();
    }
    if (auto* pma = std::get_if<1>(&rep_)) {
        FullState& st = **pma;
        // Copied before replace() overwrites the slot, because its length is needed afterwards to
        // book the old value as dead.
        const ListValueRef old = st.order.at(pos);
        const ListValueRef ref = st.values.append(value);
        try {
            st.order.replace(pos, ref);
        } catch (...) {
            st.values.add_dead(ref.length);
            throw;
        }
        st.values.add_dead(old.length);
        maybe_compact_values();
        return;
    }
    std::get<2>(rep_)->set(pos, value);
}

// A list holding exactly the small limit already qualifies, but the blob can still refuse an entry
// because of its byte limit. The blob is filled aside, and after the first refusal the rest of the
// walk inserts nothing and the full form stays.
void List::maybe_demote() noexcept {
    if (is_small() || small_limit() == 0 || size() > small_limit()) return;
    try {
        ListListpack blob;
        bool fits = true;
        std::uint32_t at = 0;
        for_range(0, size(), [&](const EncodedStringView& v) {
            if (fits) fits = blob.insert_encoded(at++, v, small_limit(), ListListpack::kBlobLimit);
        });
        if (!fits) return;
        rep_ = std::move(blob);
    } catch (const std::bad_alloc&) {
        // Upkeep only: the list stays full.
    }
}

void List::assign(std::span<const std::string_view> values) {
    List built(options_);
    if (small_limit() == 0) {
        built.insert_full_batch(values, false);
    } else if (values.size() > small_limit()) {
        built.ensure_full();
        built.insert_full_batch(values, false);
    } else {
        std::size_t i = 0;
        while (i < values.size() && built.try_insert_small(i, values[i])) ++i;
        // The first i values are already in the small form and the value at i was refused. If the
        // third of 3 values is refused, i is 2: promotion carries two over and the batch appends
        // the one left.
        if (i < values.size()) {
            built.ensure_full();
            built.insert_full_batch(values.subspan(i), false);
        }
    }
    rep_ = std::move(built.rep_);
}

void List::assign_raw(std::span<const std::string_view> values) {
    List built(options_);
    if (!values.empty()) {
        bool done = false;
        if (small_limit() != 0 && values.size() <= small_limit()) {
            done = std::get<ListListpack>(built.rep_)
                       .assign_raw(values, small_limit(), ListListpack::kBlobLimit);
        }
        if (!done) {
            // The full path loads all the values again, so a refused small load must leave the
            // blob empty; promotion would otherwise carry its entries over and duplicate them.
            // With a small limit of 0 the list is full already and this call does nothing.
            built.ensure_full();
            if (auto* pma = std::get_if<1>(&built.rep_)) {
                FullState& st = **pma;
                const std::vector<ListValueRef> refs =
                    st.values.assign_raw(values, !options_->string_encoding.verbatim());
                st.order.insert_many(0, refs, AdaptivePma::EndpointBias::back);
            } else {
                std::get<2>(built.rep_)->assign_raw(values);
            }
        }
    }
    rep_ = std::move(built.rep_);
}

void List::compact() {
    if (auto* full = std::get_if<2>(&rep_)) (*full)->compact();
    if (auto* pma = std::get_if<1>(&rep_)) {
        // While compaction is suspended the packed form is left entirely alone: the trimming and
        // the demotion below are skipped too.
        if (detail::arena_compaction_suspended()) return;
        // Returns early when no bytes are dead, but the arena and the order are still trimmed
        // afterwards.
        compact_values();
        (*pma)->values.shrink_to_fit();
        (*pma)->order.optimise();
    }
    maybe_demote();
}

// pos must be below size(); it is not checked here. The view refers to the storage of the current
// form, so it must not be kept across a change to the list.
EncodedStringView List::view(std::uint64_t pos) const noexcept {
    if (const auto* small = std::get_if<ListListpack>(&rep_)) {
        return ListListpack::view_entry(small->entry_at(static_cast<std::uint32_t>(pos)),
                                        options_->string_encoding);
    }
    if (const auto* pma = std::get_if<1>(&rep_)) return (*pma)->view(pos);
    return std::get<2>(rep_)->view(pos);
}

std::optional<std::uint64_t> List::find(std::string_view value, std::uint64_t from) const {
    std::optional<std::uint64_t> found;
    std::uint64_t pos = from;
    const std::uint64_t n = size();
    // Also keeps n - from below from wrapping when from lies past the end.
    if (from >= n) return found;
    // Walks to the end; a match stops further comparisons.
    for_range(from, n - from, [&](const EncodedStringView& v) {
        if (!found && v.equals(value)) found = pos;
        ++pos;
    });
    return found;
}

ListMemoryStats List::memory_stats() const noexcept {
    ListMemoryStats s;
    s.implementation = options_->implementation;
    s.element_count = size();
    if (const auto* small = std::get_if<ListListpack>(&rep_)) {
        s.object_allocated_bytes = sizeof(List);
        s.value_live_bytes = small->blob_bytes();
        s.value_allocated_bytes = s.value_live_bytes;
        s.total_allocated_bytes = s.object_allocated_bytes + s.value_allocated_bytes;
        return s;
    }
    if (const auto* pma = std::get_if<1>(&rep_)) {
        const FullState& st = **pma;
        s.object_allocated_bytes = sizeof(List) + sizeof(FullState);
        s.value_live_bytes = st.values.live_bytes();
        s.value_dead_bytes = st.values.dead_bytes();
        s.value_allocated_bytes = st.values.blocks_vector_bytes() + st.values.allocated_bytes();
        s.order_capacity = st.order.capacity();
        s.order_front_slack = st.order.front_slack();
        s.order_back_slack = st.order.back_slack();
        s.order_allocated_bytes = st.order.order_bytes();
        s.total_allocated_bytes =
            s.object_allocated_bytes + s.value_allocated_bytes + s.order_allocated_bytes;
        return s;
    }
    const SegmentedList& full = *std::get<2>(rep_);
    s.object_allocated_bytes = sizeof(List) + sizeof(SegmentedList);
    s.value_live_bytes = full.leaf_blob_bytes();
    s.value_allocated_bytes = s.value_live_bytes;
    // Counts leaves here, whereas the packed form reports slots, so the two figures are not
    // comparable. Dead bytes and slack stay 0 for this form.
    s.order_capacity = full.leaf_count();
    s.order_allocated_bytes = full.order_bytes();
    s.total_allocated_bytes = s.object_allocated_bytes + s.value_allocated_bytes + s.order_allocated_bytes;
    return s;
}

std::uint64_t List::heap_bytes() const noexcept {
    if (is_small()) return sizeof(List);
    if (const auto* pma = std::get_if<1>(&rep_)) {
        const FullState& st = **pma;
        return sizeof(List) + sizeof(FullState) + st.order.order_bytes() + st.values.blocks_vector_bytes() +
               st.values.allocated_bytes();
    }
    // The leaf blobs are left out, as is the blob of a small list above, while the packed form
    // does include its arena.
    return sizeof(List) + sizeof(SegmentedList) + std::get<2>(rep_)->order_bytes();
}

void List::check_invariants() const {
    if (const auto* small = std::get_if<ListListpack>(&rep_)) {
        if (small_limit() == 0) throw std::logic_error("list: small form with a small limit of 0");
        if (small->size() > small_limit()) throw std::logic_error("list: small form over its limit");
        small->check_invariants();
        return;
    }
    if (const auto* pma = std::get_if<1>(&rep_)) {
        const FullState& st = **pma;
        st.order.check_invariants();
        st.values.check_invariants();
        std::uint64_t live = 0;
        st.order.for_range(0, st.order.size(), [&](const ListValueRef& ref) {
            // The top bit of block is not part of the block index, so it is masked off before the
            // bounds test.
            const std::uint32_t block = ref.block & 0x7FFFFFFFu;
            // An empty value occupies no arena bytes, so its position is not tested and it adds
            // nothing to the live total.
            if (ref.length == 0) return;
            if (block >= st.values.block_count() ||
                ref.offset + std::uint64_t{ref.length} > st.values.block_size(block)) {
                throw std::logic_error("list: slot points outside its arena");
            }
            live += ref.length;
        });
        // Catches bookkeeping drift: a path that drops or replaces a reference without the
        // matching add_dead() shows up as a difference here.
        if (live != st.values.live_bytes()) throw std::logic_error("list: live bytes differ from the slots");
        return;
    }
    std::get<2>(rep_)->check_invariants();
}

}  // namespace skelda::core
