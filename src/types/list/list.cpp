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

List* List::create(std::shared_ptr<ListOptions> options) {
    detail::charge_active_budget(sizeof(List));
    return new List(std::move(options));
}

List::List(std::shared_ptr<ListOptions> options) : options_(std::move(options)), rep_(empty_rep()) {}

std::unique_ptr<SegmentedList> List::new_segmented() const {
    detail::charge_active_budget(sizeof(SegmentedList));
    return std::make_unique<SegmentedList>(options_->string_encoding, options_->compression);
}

List::Rep List::empty_rep() const {
    if (small_limit() != 0) return Rep(std::in_place_index<0>);
    return Rep(std::in_place_index<1>, new_segmented());
}

std::uint64_t List::size() const noexcept {
    if (const auto* small = std::get_if<ListListpack>(&rep_)) return small->size();
    return std::get<1>(rep_)->size();
}

std::uint64_t List::small_room() const noexcept {
    const auto* small = std::get_if<ListListpack>(&rep_);
    if (small == nullptr) return 0;
    const std::uint64_t limit = small_limit();
    return limit - std::min<std::uint64_t>(small->size(), limit);
}

void List::init_empty() {
    Rep fresh = empty_rep();
    rep_ = std::move(fresh);
}

void List::ensure_full() {
    auto* small = std::get_if<ListListpack>(&rep_);
    if (small == nullptr) return;
    std::unique_ptr<SegmentedList> full = new_segmented();
    if (small->size() <= SegmentedList::kLeafLimit) {
        full->adopt(std::move(*small));  // takes the blob only once room for it is made
    } else {
        std::vector<std::string> decoded;
        decoded.reserve(small->size());
        small->for_each([&](const EncodedStringView& v) { decoded.push_back(v.to_string()); },
                        options_->string_encoding);
        const std::vector<std::string_view> views(decoded.begin(), decoded.end());
        full->assign(views);
    }
    rep_ = std::move(full);
}

bool List::try_insert_small(std::uint64_t pos, std::string_view value) {
    auto& small = std::get<ListListpack>(rep_);
    return small.insert(static_cast<std::uint32_t>(pos), value, small_limit(), options_->string_encoding,
                        options_->compression, ListListpack::kBlobLimit);
}

void List::insert(std::uint64_t pos, std::string_view value) {
    if (is_small()) {
        if (try_insert_small(pos, value)) return;
        ensure_full();
    }
    std::get<1>(rep_)->insert(pos, value);
}

void List::insert_full_batch(std::span<const std::string_view> values, bool at_front) {
    SegmentedList& full = *std::get<1>(rep_);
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
    std::string value = std::get<1>(rep_)->erase(pos);
    maybe_demote();
    return value;
}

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
    std::get<1>(rep_)->erase_endpoint(first, k);
    maybe_demote();
}

std::uint64_t List::remove(std::string_view value, std::int64_t count) {
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    if (count > 0) limit = static_cast<std::uint64_t>(count);
    if (count < 0 && count != std::numeric_limits<std::int64_t>::min()) limit = static_cast<std::uint64_t>(-count);
    std::uint64_t removed = 0;
    if (count >= 0) {
        std::uint64_t cursor = 0;
        while (removed < limit) {
            const auto at = find(value, cursor);
            if (!at) break;
            erase(*at);
            ++removed;
            cursor = *at;
        }
        return removed;
    }
    std::uint64_t bound = size();
    while (removed < limit) {
        std::optional<std::uint64_t> last;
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
        if (small->set(static_cast<std::uint32_t>(pos), value, options_->string_encoding, options_->compression,
                       ListListpack::kBlobLimit)) {
            return;
        }
        ensure_full();
    }
    std::get<1>(rep_)->set(pos, value);
}

void List::maybe_demote() noexcept {
    const auto* full = std::get_if<1>(&rep_);
    if (full == nullptr || small_limit() == 0 || (*full)->size() > small_limit()) return;
    try {
        ListListpack blob;
        bool fits = true;
        std::uint32_t at = 0;
        (*full)->for_range(0, (*full)->size(), [&](const EncodedStringView& v) {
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
            done = std::get<ListListpack>(built.rep_).assign_raw(values, small_limit(), ListListpack::kBlobLimit);
        }
        if (!done) {
            built.ensure_full();
            std::get<1>(built.rep_)->assign_raw(values);
        }
    }
    rep_ = std::move(built.rep_);
}

void List::compact() {
    if (auto* full = std::get_if<1>(&rep_)) (*full)->compact();
    maybe_demote();
}

EncodedStringView List::view(std::uint64_t pos) const noexcept {
    if (const auto* small = std::get_if<ListListpack>(&rep_)) {
        return ListListpack::view_entry(small->entry_at(static_cast<std::uint32_t>(pos)), options_->string_encoding);
    }
    return std::get<1>(rep_)->view(pos);
}

std::optional<std::uint64_t> List::find(std::string_view value, std::uint64_t from) const {
    std::optional<std::uint64_t> found;
    std::uint64_t pos = from;
    const std::uint64_t n = size();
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
    const SegmentedList& full = *std::get<1>(rep_);
    s.object_allocated_bytes = sizeof(List) + sizeof(SegmentedList);
    s.value_live_bytes = full.leaf_blob_bytes();
    s.value_allocated_bytes = s.value_live_bytes;
    s.order_capacity = full.leaf_count();
    s.order_allocated_bytes = full.order_bytes();
    s.total_allocated_bytes = s.object_allocated_bytes + s.value_allocated_bytes + s.order_allocated_bytes;
    return s;
}

std::uint64_t List::heap_bytes() const noexcept {
    if (is_small()) return sizeof(List);
    return sizeof(List) + sizeof(SegmentedList) + std::get<1>(rep_)->order_bytes();
}

void List::check_invariants() const {
    if (const auto* small = std::get_if<ListListpack>(&rep_)) {
        if (small_limit() == 0) throw std::logic_error("list: small form with a small limit of 0");
        if (small->size() > small_limit()) throw std::logic_error("list: small form over its limit");
        small->check_invariants();
        return;
    }
    std::get<1>(rep_)->check_invariants();
}

}  // namespace skelda::core
