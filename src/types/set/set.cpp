/*
 * Implements a set of strings held in one of two forms: a single packed blob for small sets, or a
 * storage arena with a hash index over it. Adds try the blob first and convert to the full form
 * when it refuses; single removals by pop or commit_removal may convert back. In the full form a
 * member's id is its position in the storage, and the index maps encoded bytes to that id, so each
 * insertion and removal must update both together. Lookups encode the text the same way as the
 * stored bytes, then compare bytes. Random picks share one generator state per thread.
 */
#include "types/set/set.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "foundation/memory_resource.h"

namespace skelda::core {

static_assert(sizeof(Set) == Set::kSetCharge, "the set charge is the size of a Set object");

namespace {

constexpr double kDefaultGrowth = 1.189207115002721;

// A member encoded once (compression allowed) for full-form lookups, its bytes contiguous.
class Probe {
public:
    // Encodings of up to 32 bytes are written to the inline buffer; longer ones go to heap_. The
    // hash is taken over the encoded bytes, not the member text, because the index hashes what the
    // storage holds.
    Probe(std::string_view member, StringEncodingOptions options)
        : encoded_(member, options, StringCompressionMode::allow) {
        const std::size_t n = encoded_.encoded_size();
        char* dst = inline_;
        if (n > sizeof inline_) {
            heap_.resize(n);
            dst = heap_.data();
        }
        encoded_.write_to(dst);
        bytes_ = std::string_view(dst, n);
        hash_ = detail::member_index_hash32(bytes_);
    }
    // bytes_ may point into this object's own inline_ buffer, so a copy would carry a view of the
    // source object's memory.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    const EncodedString& encoded() const noexcept { return encoded_; }
    std::string_view bytes() const noexcept { return bytes_; }
    std::uint32_t hash() const noexcept { return hash_; }

private:
    EncodedString encoded_;
    char inline_[32];
    std::string heap_;
    std::string_view bytes_;
    std::uint32_t hash_ = 0;
};

// Position scratch of the small form's batch removals, kept per thread between calls.
thread_local std::vector<std::uint64_t> t_positions;
thread_local std::vector<std::uint64_t> t_left;

// Tests the size under the same encoding mode as Probe. Adds turn a false result into
// length_error, while lookups and full-form removals treat it as a member that is absent.
bool fits(std::string_view member, StringEncodingOptions options) {
    return string_value_fits(member, options, StringCompressionMode::allow);
}

// The state must not be zero: every shift and xor would leave it zero. The multiplication shapes
// the returned value and is not fed back into the state.
std::uint64_t xorshift_step(std::uint64_t& x) noexcept {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1DULL;
}

}  // namespace

std::unique_ptr<Set> Set::make(const SetOptions& options) {
    // The charge precedes the allocation, so if it throws there is no object to release.
    detail::charge_active_budget(kSetCharge);
    auto set = std::make_unique<Set>(options);
    set->init_empty();
    return set;
}

double Set::index_growth() const noexcept {
    // A configured factor of 1.0 or less, or NaN, fails the comparison and selects the default;
    // the index could not grow by such a factor.
    return options_.member_index_growth > 1.0 ? options_.member_index_growth : kDefaultGrowth;
}

std::unique_ptr<Set::FullState> Set::new_full_state(std::uint64_t reserve_ids) const {
    detail::charge_active_budget(kFullStateCharge);
    auto state = std::make_unique<FullState>();
    state->storage = std::make_unique<SetStorage>(options_.string_encoding, options_.chunk_bytes);
    // The index keeps a pointer to the storage to read member bytes. The storage sits behind its
    // own unique_ptr, so its address stays the same when the state is moved into rep_.
    state->index = Index(state->storage.get(), index_growth());
    state->storage->reserve_ids(reserve_ids);
    return state;
}

void Set::init_empty() {
    // A limit of zero entries switches the small form off: the set starts full, and
    // maybe_demote_to_small returns early for the same setting.
    if (options_.listpack_max_entries != 0) {
        rep_ = SetListpack();
        return;
    }
    rep_ = new_full_state(0);
}

std::uint64_t Set::size() const noexcept {
    if (is_small()) return small().count();
    return full().storage->size();
}

// ---------------------------------------------------------------- adding

void Set::add(std::string_view member) {
    if (!fits(member, encoding())) throw std::length_error(kSetMemberCannotFit);
    if (!is_small()) {
        add_full(member);
        return;
    }
    const std::string_view one[] = {member};
    // When the blob takes the member, or already has it, the work ends here. Otherwise the set is
    // converted and the same member goes through the full form's insertion.
    if (!small_mut().add_many(one, options_.listpack_max_entries, encoding()).does_not_fit) return;
    ensure_full();
    add_full(member);
}

std::uint64_t Set::add_batch(std::span<const std::string_view> members) {
    // The whole batch is checked before the first insertion, so one member that cannot be encoded
    // rejects the call with the set unchanged.
    for (const std::string_view m : members) {
        if (!fits(m, encoding())) throw std::length_error(kSetMemberCannotFit);
    }
    if (members.empty()) return 0;
    if (is_small()) {
        const SetListpack::AddResult r =
            small_mut().add_many(members, options_.listpack_max_entries, encoding());
        if (!r.does_not_fit) return r.added;
        // After a refusal by the blob, the entire batch is run again on the full form, not just a
        // remainder, and the count comes from that run.
        ensure_full();
    }
    reserve_full_for(members.size());
    std::uint64_t added = 0;
    for (const std::string_view m : members) added += add_full(m) ? 1 : 0;
    return added;
}

// Makes room in the storage and index for count further members in one step, so a batch does not
// grow the index repeatedly. Duplicates are not known yet and are counted as new, which can
// reserve more than is used. Requires the full form.
void Set::reserve_full_for(std::uint64_t count) {
    FullState& st = full_mut();
    Index& index = st.index;
    const std::uint64_t size = st.storage->size();
    if (count > std::numeric_limits<std::uint64_t>::max() - size)
        throw std::length_error(kMemberIndexSizeOverflow);
    const std::uint64_t want = size + count;
    st.storage->reserve_ids(want > SetStorage::kMaxMembers ? SetStorage::kMaxMembers : want);
    // Tombstones take up load as live entries do, so they count here. The loop below sizes for
    // live members alone; if tombstones caused the shortage, c may stay as it is and grow_to
    // receives the present capacity.
    if (index.capacity != 0 && index.size + index.tombstones + count <= Index::load_limit(index.capacity))
        return;
    std::uint64_t c = index.capacity == 0 ? 16 : index.capacity;
    const double g = index_growth();
    while (Index::load_limit(c) < want) {
        if (c > Index::kMaxCapacity) break;
        // Each step multiplies by the growth factor and rounds up to a multiple of 16. With the
        // default factor, 16 gives 19 and then 32, and 32 gives 38 and then 48. The 1.8e19 test
        // keeps the cast within 64 bits.
        const double grown = std::floor(static_cast<double>(c) * g);
        std::uint64_t n = grown >= 1.8e19 ? Index::kMaxCapacity + 16
                                          : ((static_cast<std::uint64_t>(grown) + 15) & ~std::uint64_t{15});
        if (n < 16) n = 16;
        // A factor close to 1 may round back to the same capacity; adding 16 guarantees that the
        // loop advances.
        c = n > c ? n : c + 16;
    }
    index.grow_to(c);
}

bool Set::add_full(std::string_view member) {
    FullState& st = full_mut();
    Index& index = st.index;
    const Probe probe(member, encoding());
    if (index.capacity == 0) index.rehash(16);
    // One probe sequence answers both questions: whether the member exists and, if not, where it
    // could go. A duplicate leaves before the storage is touched.
    auto [slot, found] = index.find_or_insert_index_with_hash(probe.bytes(), probe.hash());
    if (found) return false;
    if (slot == Index::kNone || index.size + index.tombstones + 1 > Index::load_limit(index.capacity)) {
        // Making room can rearrange the table, so the slot found earlier is stale and must be
        // searched again. No equality check is needed, as the member is already known to be
        // absent.
        index.make_room_for_one(Index::Growth::one_step);
        slot = index.find_insert_index(probe.hash());
    }
    if (slot == Index::kNone) detail::throw_member_index_no_insertion_slot();
    // The append comes before the commit because the slot stores the id it returns. If the append
    // throws, no slot refers to an id that does not exist.
    const std::uint32_t id = st.storage->append(probe.encoded());
    ZSetMemberMeta meta;
    meta.set(id);
    index.commit_slot(slot, meta, probe.hash());
    return true;
}

// ---------------------------------------------------------------- removing

void Set::shrink_index_after_removal() noexcept {
    Index& index = full_mut().index;
    index.after_erase();
    const std::uint64_t s = index.size;
    const std::uint64_t c = index.capacity;
    if (s == 0) {
        index.reset_empty();
        return;
    }
    // Optional upkeep: a refused rehash leaves the index as it was and the removal stands.
    try {
        // Shrinks once fewer than a quarter of the slots are live. The target is 32/31 of the
        // size, rounded up, then up to a multiple of 16: with 100 members and 416 slots, t becomes
        // 104 and then 112. Up to 14 members use 16 slots.
        if (c > 16 && s < c / 4) {
            std::uint64_t t = (32 * s + 30) / 31;
            t = s <= 14 ? 16 : (t + 15) & ~std::uint64_t{15};
            if (t < c) index.grow_to(t);
        } else if (index.tombstones > 4095 && index.tombstones >= s) {
            // Same capacity, fresh table: this rebuild is for tombstones, once there are at least
            // 4096 of them and no fewer than the live entries.
            index.grow_to(c);
        }
    } catch (...) {
    }
}

// Removes the member whose index slot is given. The storage fills the hole with its last member,
// so that member's slot must be changed to the new id. With five members and id 1 removed, the
// slot holding 4 is set to 1. The slot must be occupied.
void Set::remove_full_at(std::uint64_t slot) noexcept {
    FullState& st = full_mut();
    Index& index = st.index;
    // The id is read before the slot is erased, since the storage removal below still needs it.
    const auto id = static_cast<std::uint32_t>(index.meta_at(slot).value());
    index.erase_slot(slot);
    // The last member's slot is found while its id still reads its bytes: once it moves, the old
    // id is past the end (and a compaction that ends in this removal frees the blocks it named).
    const auto last = static_cast<std::uint32_t>(st.storage->size() - 1);
    const std::uint64_t moved = id != last ? index.find_index(st.storage->view(last)) : Index::kNone;
    st.storage->remove(id);
    if (moved != Index::kNone && index.meta_at(moved).value() == last) index.meta_at(moved).set(id);
    // Shrinking may rebuild the table from the stored ids, so it has to wait until the moved
    // member's slot holds its new id; it would also make the moved slot number stale.
    shrink_index_after_removal();
    maybe_compact_arena();
}

// Stays in the full form however few members remain; the return to the small form is left to
// callers such as commit_removal and pop.
bool Set::erase_full(std::string_view member) {
    FullState& st = full_mut();
    if (st.index.capacity == 0 || !fits(member, encoding())) return false;
    const Probe probe(member, encoding());
    const std::uint64_t slot = st.index.find_index_with_hash(probe.bytes(), probe.hash());
    if (slot == Index::kNone) return false;
    remove_full_at(slot);
    return true;
}

bool Set::erase(std::string_view member) {
    if (is_small()) return small_mut().erase(member, encoding());
    return erase_full(member);
}

std::uint64_t Set::erase_many(std::span<const std::string_view> members) {
    if (!is_small()) {
        std::uint64_t n = 0;
        // A member listed twice is counted once, because the second lookup no longer finds it.
        for (const std::string_view m : members) n += erase_full(m) ? 1 : 0;
        return n;
    }
    std::vector<std::uint64_t>& positions = t_positions;
    positions.clear();
    for (const std::string_view m : members) {
        const std::int64_t p = small().position_of(m, encoding());
        if (p >= 0) positions.push_back(static_cast<std::uint64_t>(p));
    }
    if (positions.empty()) return 0;
    // build_without receives ascending positions without repeats. For members b, a, b at positions
    // 1, 0, 1 the list becomes 0, 1 and the call returns 2.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    // One new blob for the whole batch: either every listed member goes or none does.
    small_mut().install(small().build_without(positions));
    return positions.size();
}

void Set::maybe_compact_arena() noexcept {
    if (is_small()) return;
    SetStorage& s = *full_mut().storage;
    if (s.compacting()) return;  // it advances with every removal and insertion
    // Compaction starts when the dead bytes reach the fixed minimum and are at least as many as
    // the live ones. Beyond that minimum, 50 dead of 100 appended starts it, while 49 dead against
    // 51 live does not.
    if (s.dead_bytes < kCompactDeadBytes || s.dead_bytes < s.appended_bytes - s.dead_bytes) return;
    s.begin_compaction();
}

// First half of a two-step removal: the lookup and the building of a new blob happen here, where
// they may throw, and the set is not changed. The result holds either a finished blob or a slot
// number, both valid only for the set as it is now, so no change may come between this and
// commit_removal. An absent member gives an unarmed result.
Set::PreparedRemoval Set::prepare_removal(std::string_view member) const {
    PreparedRemoval prepared;
    if (!fits(member, encoding())) return prepared;
    if (is_small()) {
        const std::int64_t p = small().position_of(member, encoding());
        if (p < 0) return prepared;
        const auto position = static_cast<std::uint64_t>(p);
        prepared.blob_ = small().build_without(std::span<const std::uint64_t>(&position, 1));
        prepared.armed_ = true;
        return prepared;
    }
    const Index& index = full().index;
    if (index.capacity == 0) return prepared;
    const Probe probe(member, encoding());
    const std::uint64_t slot = index.find_index_with_hash(probe.bytes(), probe.hash());
    if (slot == Index::kNone) return prepared;
    prepared.slot_ = slot;
    prepared.armed_ = true;
    return prepared;
}

void Set::commit_removal(PreparedRemoval& prepared) noexcept {
    if (!prepared.armed_) return;
    // Disarming first makes a second commit of the same object do nothing, rather than remove
    // whatever has since come to the slot.
    prepared.armed_ = false;
    if (is_small()) {
        small_mut().install(prepared.blob_);
        return;
    }
    remove_full_at(prepared.slot_);
    maybe_demote_to_small();
}

// ---------------------------------------------------------------- lookups

bool Set::contains(std::string_view member) const {
    if (!fits(member, encoding())) return false;
    if (is_small()) return small().contains(member, encoding());
    const Index& index = full().index;
    if (index.capacity == 0) return false;
    const Probe probe(member, encoding());
    return index.find_index_with_hash(probe.bytes(), probe.hash()) != Index::kNone;
}

// The position must be below size(). In the full form it is the id, so a removal can put the
// former last member at a position that held another one.
EncodedStringView Set::at(std::uint64_t position) const noexcept {
    if (is_small()) {
        return EncodedStringView(SetListpack::stored_at(small().header(), position), {},
                                 !encoding().verbatim());
    }
    return full().storage->encoded_view(position);
}

// ---------------------------------------------------------------- forms

void Set::ensure_full() {
    // The full state is built aside and replaces rep_ in the last step, so a throw leaves the
    // small set as it was. The blob must also outlive the loop, because h still reads from it.
    if (!is_small()) return;
    const SetListpack::Header h = small().header();
    const std::uint64_t n = h.count;
    std::unique_ptr<FullState> state = new_full_state(n);
    if (n > 0) state->index.rehash(index_capacity_for(n, 0.97));
    std::string value;
    for (std::uint64_t i = 0; i < n; ++i) {
        value.clear();
        EncodedStringView(SetListpack::stored_at(h, i), {}, !encoding().verbatim()).append_to(value);
        // Encoding with the same options and mode as Probe gives the bytes that later lookups will
        // hash and compare.
        const EncodedString encoded(value, encoding(), StringCompressionMode::allow);
        const std::uint32_t id = state->storage->append(encoded);
        const std::uint32_t h32 = detail::member_index_hash32(state->storage->view(id));
        // The small form holds distinct members and the index was sized for all of them, so a free
        // slot is enough and no search for an equal member is made.
        const std::uint64_t slot = state->index.find_insert_index(h32);
        if (slot == Index::kNone) detail::throw_member_index_no_insertion_slot();
        ZSetMemberMeta meta;
        meta.set(id);
        state->index.commit_slot(slot, meta, h32);
    }
    rep_ = std::move(state);
}

void Set::maybe_demote_to_small() noexcept {
    if (is_small() || options_.listpack_max_entries == 0) return;
    const SetStorage& s = *full().storage;
    const std::uint64_t n = s.size();
    if (n > options_.listpack_max_entries || n > kDemoteMaxMembers) return;
    // Live bytes plus 6 per member must not exceed 65531. For 100 members, 64931 live bytes still
    // pass (64931 + 600) and one more byte does not. This cheap test avoids decoding a set that is
    // too large; add_many below still has the final say.
    if (s.appended_bytes - s.dead_bytes + 6 * n > 65531) return;
    try {
        std::vector<std::string> values;
        values.reserve(n);
        for (std::uint64_t id = 0; id < n; ++id) values.push_back(s.encoded_view(id).to_string());
        // The views borrow from values, which must stay alive and unmodified until add_many has
        // returned.
        std::vector<std::string_view> views(values.begin(), values.end());
        SetListpack small_form;
        if (small_form.add_many(views, options_.listpack_max_entries, encoding()).does_not_fit) return;
        rep_ = std::move(small_form);
    } catch (...) {
        // Optional: the set stays full and unchanged.
    }
}

// Builds a new index from the storage alone, which leaves tombstones behind, and swaps it in once
// complete; a throw keeps the old index. Requires the full form.
void Set::rebuild_member_index(double fill) {
    FullState& st = full_mut();
    // Written as a negated range test so that NaN also falls back to 0.96875, along with zero,
    // negative values and values above 1.
    if (!(fill > 0.0 && fill <= 1.0)) fill = 0.96875;
    const std::uint64_t n = st.storage->size();
    Index fresh(st.storage.get(), index_growth());
    if (n > 0) {
        fresh.rehash(index_capacity_for(n, fill));
        for (std::uint64_t id = 0; id < n; ++id) {
            const std::uint32_t h32 = detail::member_index_hash32(st.storage->view(id));
            const std::uint64_t slot = fresh.find_insert_index(h32);
            if (slot == Index::kNone) detail::throw_member_index_no_insertion_slot();
            ZSetMemberMeta meta;
            meta.set(id);
            fresh.commit_slot(slot, meta, h32);
        }
    }
    st.index = std::move(fresh);
}

SetMemoryStats Set::memory_stats() const noexcept {
    SetMemoryStats m;
    if (is_small()) {
        const std::uint64_t blob = small().bytes();
        m.member_count = small().count();
        m.member_live_bytes = blob;
        m.member_allocated_bytes = blob;
        // This total includes the blob, while value_bytes() leaves it out for a small set. A
        // 300-byte blob is therefore reported here as 300 plus kSetCharge, but there as kSetCharge
        // alone.
        m.total_allocated_bytes = blob + kSetCharge;
        m.small_form = true;
        return m;
    }
    const SetStorage& s = *full().storage;
    const Index& index = full().index;
    m.member_count = s.size();
    m.member_live_bytes = s.appended_bytes - s.dead_bytes;
    m.member_dead_bytes = s.dead_bytes;
    m.member_allocated_bytes = s.allocated_bytes();
    m.member_index_capacity = index.capacity;
    m.member_index_tombstones = index.tombstones;
    m.member_index_allocated_bytes =
        index.allocated_bytes();
    m.total_allocated_bytes = value_bytes();
    m.small_form = false;
    return m;
}

std::uint64_t Set::value_bytes() const noexcept {
    // A small set's blob is counted with the blob pool. The full form's total is also
    // memory_stats()'s; every write takes it before and after, so it reads no more than it sums.
    if (is_small()) return kSetCharge;
    return full().storage->allocated_bytes() + full().index.allocated_bytes() + kSetCharge + kFullStateCharge;
}

// ---------------------------------------------------------------- random members

std::uint64_t& Set::rng_state() noexcept {
    thread_local std::uint64_t state = 0;
    thread_local bool seeded = false;
    if (!seeded) {
        // No entropy on purpose: the seed depends on where the program is loaded only.
        const auto a = reinterpret_cast<std::uint64_t>(&Set::rng_state);
        // The state is per thread, but the address is the same in all of them, so each thread
        // starts the same sequence. The constant keeps the mix from depending on the address bits
        // alone.
        state = (a >> 3) ^ (a << 1) ^ 0x9E3779B97F4A7C15ULL;
        seeded = true;
    }
    return state;
}

// Returns a number from 0 to n - 1; n must not be zero, as it is a divisor. Values at or above the
// largest multiple of n are redrawn so that the remainder does not favour small results. For n =
// 10 the limit ends in 610, and the six top values, ending in 610 to 615, are rejected.
std::uint64_t Set::draw(std::uint64_t n) noexcept {
    std::uint64_t& state = rng_state();
    const std::uint64_t limit = n * (std::numeric_limits<std::uint64_t>::max() / n);
    std::uint64_t x = state;
    std::uint64_t r;
    do {
        r = xorshift_step(x);
    } while (r >= limit);
    state = x;
    return r % n;
}

std::optional<std::string> Set::random_member() const {
    const std::uint64_t n = size();
    if (n == 0) return std::nullopt;
    return member_at(n == 1 ? 0 : draw(n));
}

// With distinct false it returns count independent draws that may repeat. With distinct true it
// returns at most size() members, so a larger count yields the whole set in random order.
std::vector<std::string> Set::random_members(std::uint64_t count, bool distinct) const {
    std::vector<std::string> out;
    const std::uint64_t n = size();
    if (count == 0 || n == 0) return out;
    if (!distinct) {
        out.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) out.push_back(member_at(n == 1 ? 0 : draw(n)));
        return out;
    }
    if (count < n) {
        out.reserve(count);
        std::vector<std::uint32_t> scratch(n);
        std::iota(scratch.begin(), scratch.end(), 0u);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t left = n - i;
            // A shuffle stopped after count steps: each step picks from the positions not yet used
            // and swaps the pick to the front. With n = 5, step 0 picks j from 0 to 4 and step 1
            // from 1 to 4, so no position comes up twice. The scratch list covers all n positions
            // even for a small count.
            const std::uint64_t j = i + (left == 1 ? 0 : draw(left));
            std::swap(scratch[i], scratch[j]);
            out.push_back(member_at(scratch[i]));
        }
        return out;
    }
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(member_at(i));
    // Shuffles the full copy from the end: each step fixes entry k - 1 with a pick from the first
    // k entries, itself included.
    for (std::uint64_t k = n; k >= 2; --k) {
        const std::uint64_t j = draw(k);
        if (j != k - 1) std::swap(out[j], out[k - 1]);
    }
    return out;
}

std::optional<std::string> Set::pop() {
    const std::uint64_t n = size();
    if (n == 0) return std::nullopt;
    const std::uint64_t position = n == 1 ? 0 : draw(n);
    // The text is copied out before the removal, which replaces the blob or moves another member
    // to this position.
    std::string member = member_at(position);
    if (is_small()) {
        small_mut().install(small().build_without(std::span<const std::uint64_t>(&position, 1)));
        return member;
    }
    // The draw gives a storage id, but remove_full_at takes an index slot, so the slot is looked
    // up from the member's own bytes.
    const std::uint64_t slot = full().index.find_index(full().storage->view(position));
    remove_full_at(slot);
    maybe_demote_to_small();
    return member;
}

std::vector<std::string> Set::pop_many(std::uint64_t count) {
    std::vector<std::string> out;
    const std::uint64_t n = std::min(count, size());
    if (n == 0) return out;
    out.reserve(n);
    if (is_small()) {
        // Draw as successive pops would (a removal closes the gap), decode everything, then
        // build the remaining blob once: a refused blob removes nothing.
        const std::uint64_t total = size();
        std::vector<std::uint64_t>& left = t_left;
        left.resize(total);
        std::iota(left.begin(), left.end(), std::uint64_t{0});
        std::vector<std::uint64_t>& chosen = t_positions;
        chosen.clear();
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t remaining = total - k;
            const std::uint64_t j = remaining == 1 ? 0 : draw(remaining);
            chosen.push_back(left[j]);
            // left keeps the original positions still available. From 0, 1, 2, 3, drawing j = 1
            // twice chooses 1 and then 2, since the first erase closes the gap.
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(j));
        }
        // Members are decoded in draw order, before the sort that build_without needs and while
        // the old blob still holds them.
        for (const std::uint64_t p : chosen) out.push_back(member_at(p));
        std::sort(chosen.begin(), chosen.end());
        small_mut().install(small().build_without(chosen));
        return out;
    }
    // Full form: a removal allocates nothing it cannot skip, so pops run one by one.
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t remaining = size();
        const std::uint64_t position = remaining == 1 ? 0 : draw(remaining);
        out.push_back(member_at(position));
        remove_full_at(full().index.find_index(full().storage->view(position)));
    }
    // Demotion waits for the end because the loop above reads full() on every pass.
    maybe_demote_to_small();
    return out;
}

// ---------------------------------------------------------------- checks

void Set::check_invariants() const {
    if (is_small()) {
        small().check_invariants(encoding());
        return;
    }
    const FullState& st = full();
    st.storage->check_invariants();
    st.index.check_invariants();
    const std::uint64_t n = st.storage->size();
    // Equal counts, together with each id finding a slot that holds that same id, show that index
    // and storage match one to one. Two ids with equal bytes would fail, since a lookup returns
    // one slot for both.
    if (st.index.size != n) throw std::logic_error("Set invariant: (2) index size");
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::uint64_t slot = st.index.find_index(st.storage->view(id));
        if (slot == Index::kNone || st.index.meta_at(slot).value() != id) {
            throw std::logic_error("Set invariant: (2) id " + std::to_string(id) + " not indexed");
        }
    }
}

}  // namespace skelda::core
