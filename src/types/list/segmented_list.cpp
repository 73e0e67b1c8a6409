#include "types/list/segmented_list.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/memory_resource.h"

namespace skelda::core {
namespace {

constexpr std::uint64_t kLeafBytes = ListListpack::kBlobLimit;

// The entry offsets of one list's last leaf (SegmentedList::erase_last). One record per thread:
// it serves a run of pops from one list, and a pop from another list takes it over.
struct TailOffsets {
    const SegmentedList* owner = nullptr;  // whose last leaf `offsets` describes, or none
    const void* last_popped = nullptr;     // only compared, never followed
    const char* blob = nullptr;
    std::uint32_t count = 0;
    std::uint32_t payload = 0;
    std::uint32_t offsets[SegmentedList::kLeafLimit];
};
thread_local TailOffsets t_tail;

// Leaf boundaries over entry sizes: each run as long as the entry and byte limits allow, cut
// from the front (the last run holds the remainder) or from the back (the first run does).
std::vector<std::size_t> greedy_runs(std::span<const std::uint32_t> sizes, bool from_back) {
    std::vector<std::size_t> runs;
    const std::size_t n = sizes.size();
    std::size_t run = 0;
    std::uint64_t bytes = ListListpack::kHeaderBytes;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t s = sizes[from_back ? n - 1 - k : k];
        if (run == SegmentedList::kLeafLimit || bytes + s > kLeafBytes) {
            runs.push_back(run);
            run = 0;
            bytes = ListListpack::kHeaderBytes;
        }
        ++run;
        bytes += s;
    }
    if (run != 0) runs.push_back(run);
    if (from_back) std::reverse(runs.begin(), runs.end());
    return runs;
}

// Even runs (129 values give 65 and 64), or nothing when one of them passes the byte limit.
std::vector<std::size_t> balanced_runs(const std::vector<std::uint32_t>& sizes) {
    const std::size_t n = sizes.size();
    const std::size_t k = (n + SegmentedList::kLeafLimit - 1) / SegmentedList::kLeafLimit;
    std::vector<std::size_t> runs;
    runs.reserve(k);
    std::size_t at = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const std::size_t len = n / k + (j < n % k ? 1 : 0);
        std::uint64_t bytes = ListListpack::kHeaderBytes;
        for (std::size_t i = at; i < at + len; ++i) bytes += sizes[i];
        if (bytes > kLeafBytes) return {};
        runs.push_back(len);
        at += len;
    }
    return runs;
}

}  // namespace

// ---------------------------------------------------------------- index

SegmentedList::Position SegmentedList::locate(std::uint64_t pos) const noexcept {
    const std::size_t leaves = leaves_.size();
    if (leaves == 0) return Position{0, static_cast<std::uint32_t>(pos)};
    std::uint64_t remaining = pos + 1;
    std::size_t at = 0;
    std::size_t step = 1;
    while (step * 2 <= leaves) step *= 2;
    for (; step > 0; step /= 2) {
        if (at + step <= leaves && index_[at + step] < remaining) {
            at += step;
            remaining -= index_[at];
        }
    }
    // Gap slots count 0, so the search always ends on a leaf behind the gap.
    return Position{at - head_, static_cast<std::uint32_t>(remaining - 1)};
}

EncodedStringView SegmentedList::view(std::uint64_t pos) const noexcept {
    const Position p = locate(pos);
    return ListListpack::view_entry(at(p.leaf).entry_at(p.offset), encoding_);
}

void SegmentedList::reserve_leaf_count(std::size_t d) {
    if (leaves_.capacity() >= d && index_.capacity() >= d + 1) return;
    std::size_t target = leaves_.capacity() == 0 ? 1 : leaves_.capacity() * 2;
    if (target < d) target = d;
    reserve_memory_vector(index_, target + 1);
    reserve_memory_vector(leaves_, target);
}

void SegmentedList::make_front_room(std::size_t k) {
    if (head_ >= k) return;
    const std::size_t leaves = leaf_count();
    const std::size_t gap = std::max(k, leaves);
    reserve_leaf_count(gap + leaves);
    const std::size_t extra = gap - head_;
    // Within the reserved capacity: the leaves move back by `extra`, and the slots they leave
    // are moved-from, that is empty.
    leaves_.resize(leaves_.size() + extra);
    std::move_backward(leaves_.begin() + static_cast<std::ptrdiff_t>(head_),
                       leaves_.end() - static_cast<std::ptrdiff_t>(extra), leaves_.end());
    head_ = gap;
    rebuild_index();
}

void SegmentedList::push_front_leaves(std::vector<ListListpack>& fresh) {
    make_front_room(fresh.size());
    for (std::size_t k = fresh.size(); k > 0; --k) {
        --head_;
        leaves_[head_] = std::move(fresh[k - 1]);
        index_add(0, leaves_[head_].size());
    }
}

void SegmentedList::pop_front_leaves(std::size_t n) noexcept {
    for (std::size_t k = 0; k < n; ++k) {
        index_add(0, -static_cast<std::int64_t>(at(0).size()));
        at(0) = ListListpack();
        ++head_;
    }
    if (head_ == leaves_.size()) {
        leaves_.clear();
        index_.assign(1, 0);
        head_ = 0;
    }
}

void SegmentedList::shrink_front_gap() noexcept {
    const std::size_t leaves = leaf_count();
    if (head_ <= 2 * leaves + 8) return;
    // Half the leaves stay as gap, so a head push right after this finds room.
    const std::size_t drop = head_ - leaves / 2;
    leaves_.erase(leaves_.begin(), leaves_.begin() + static_cast<std::ptrdiff_t>(drop));
    head_ -= drop;
    rebuild_index();
}

void SegmentedList::rebuild_index() noexcept {
    const std::size_t leaves = leaves_.size();
    // Capacity for slots + 1 entries was made before the structure changed. Linear build: each
    // entry passes its sum on to its parent.
    index_.assign(leaves + 1, 0);
    for (std::size_t j = 1; j <= leaves; ++j) {
        index_[j] += leaves_[j - 1].size();
        const std::size_t parent = j + (j & (~j + 1));
        if (parent <= leaves) index_[parent] += index_[j];
    }
}

void SegmentedList::splice_index(std::size_t leaf, std::size_t removed, std::size_t added) noexcept {
    if (index_.empty()) index_.push_back(0);
    const std::size_t at = head_ + leaf;
    const std::size_t old_leaves = index_.size() - 1;
    // Back to the leaves' own counts (the linear build run backwards), splice, build again:
    // only the index array is walked, not every leaf.
    for (std::size_t j = old_leaves; j >= 1; --j) {
        const std::size_t parent = j + (j & (~j + 1));
        if (parent <= old_leaves) index_[parent] -= index_[j];
    }
    const auto first = index_.begin() + static_cast<std::ptrdiff_t>(at) + 1;
    index_.erase(first, first + static_cast<std::ptrdiff_t>(removed));
    // Capacity for leaves + 1 entries was made before the structure changed.
    index_.insert(index_.begin() + static_cast<std::ptrdiff_t>(at) + 1, added, 0);
    for (std::size_t k = 0; k < added; ++k) index_[at + 1 + k] = leaves_[at + k].size();
    const std::size_t leaves = index_.size() - 1;
    for (std::size_t j = 1; j <= leaves; ++j) {
        const std::size_t parent = j + (j & (~j + 1));
        if (parent <= leaves) index_[parent] += index_[j];
    }
}

std::uint64_t SegmentedList::prefix_count(std::size_t leaves) const noexcept {
    std::uint64_t sum = 0;
    for (std::size_t j = leaves; j > 0; j -= j & (~j + 1)) sum += index_[j];
    return sum;
}

void SegmentedList::push_back_leaves(std::vector<ListListpack>& fresh) {
    reserve_leaf_count(leaves_.size() + fresh.size());
    if (index_.empty()) index_.push_back(0);
    // Entries of the leaves before stay; each new entry covers its own Fenwick range.
    for (ListListpack& leaf : fresh) {
        const std::size_t j = leaves_.size() + 1;
        const std::size_t low = j - (j & (~j + 1));
        const std::uint32_t entry =
            static_cast<std::uint32_t>(leaf.size() + prefix_count(j - 1) - prefix_count(low));
        leaves_.push_back(std::move(leaf));
        index_.push_back(entry);
    }
}

void SegmentedList::pop_back_leaves(std::size_t n) noexcept {
    leaves_.erase(leaves_.end() - static_cast<std::ptrdiff_t>(n), leaves_.end());
    if (leaves_.size() == head_) {
        leaves_.clear();
        head_ = 0;
    }
    index_.resize(leaves_.size() + 1);
}

void SegmentedList::index_add(std::size_t leaf, std::int64_t delta) noexcept {
    const std::size_t leaves = leaves_.size();
    for (std::size_t j = head_ + leaf + 1; j <= leaves; j += j & (~j + 1)) {
        index_[j] = static_cast<std::uint32_t>(static_cast<std::int64_t>(index_[j]) + delta);
    }
}

void SegmentedList::check_room(std::uint64_t more) const {
    if (more > kMaxElements - count_) throw std::length_error(kListElementSpaceExhausted);
}

std::uint64_t SegmentedList::leaf_blob_bytes() const noexcept {
    std::uint64_t total = 0;
    for (const ListListpack& l : leaves_) total += l.blob_bytes();
    return total;
}

// ---------------------------------------------------------------- building leaves

ListListpack SegmentedList::one_value_leaf(std::string_view value) const {
    ListListpack leaf;
    if (!leaf.insert(0, value, kLeafLimit, encoding_, compression_, kLeafBytes)) {
        throw std::length_error(kListValueDoesNotFitLeaf);
    }
    return leaf;
}

std::vector<std::uint32_t> SegmentedList::entry_sizes(std::span<const std::string_view> values,
                                                       bool raw) const {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(values.size());
    for (const std::string_view v : values) {
        const std::size_t s = raw ? ListListpack::raw_entry_size(v.size())
                                  : ListListpack::encoded_entry_size(v, encoding_, compression_);
        if (s == 0 || ListListpack::kHeaderBytes + s > kLeafBytes)
            throw std::length_error(kListValueDoesNotFitLeaf);
        sizes.push_back(static_cast<std::uint32_t>(s));
    }
    return sizes;
}

std::vector<ListListpack> SegmentedList::build_runs(std::span<const std::string_view> values,
                                                    const std::vector<std::size_t>& runs, bool raw) const {
    std::vector<ListListpack> out;
    out.reserve(runs.size());
    std::size_t at = 0;
    for (const std::size_t len : runs) {
        ListListpack leaf;
        const std::span<const std::string_view> run = values.subspan(at, len);
        const bool fits = raw ? leaf.assign_raw(run, kLeafLimit, kLeafBytes)
                              : leaf.assign(run, kLeafLimit, encoding_, compression_, kLeafBytes);
        if (!fits) throw std::logic_error("segmented list: a measured leaf did not fit");
        out.push_back(std::move(leaf));
        at += len;
    }
    return out;
}

std::vector<ListListpack> SegmentedList::build_leaves(std::span<const std::string_view> values,
                                                      Bias bias) const {
    if (values.empty()) return {};
    const std::vector<std::uint32_t> sizes = entry_sizes(values, false);
    std::vector<std::size_t> runs;
    if (bias == Bias::none) runs = balanced_runs(sizes);
    if (runs.empty()) runs = greedy_runs(sizes, bias == Bias::front);
    return build_runs(values, runs, false);
}

std::vector<ListListpack> SegmentedList::build_raw_leaves(std::span<const std::string_view> values) const {
    return build_runs(values, greedy_runs(entry_sizes(values, true), false), true);
}

void SegmentedList::insert_leaves(std::size_t at, std::vector<ListListpack>& fresh) {
    if (at == leaf_count()) {
        push_back_leaves(fresh);
        return;
    }
    if (at == 0) {
        push_front_leaves(fresh);
        return;
    }
    reserve_leaf_count(leaves_.size() + fresh.size());
    leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(head_ + at),
                   std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    splice_index(at, 0, fresh.size());
}

void SegmentedList::replace_leaf_range(std::size_t first, std::size_t m,
                                       std::span<const std::string_view> values, Bias bias) {
    std::vector<ListListpack> fresh = build_leaves(values, bias);
    reserve_leaf_count(leaves_.size() - m + fresh.size());
    if (first + m == leaf_count()) {
        // At the end the index entries before `first` stay valid.
        pop_back_leaves(m);
        push_back_leaves(fresh);
        return;
    }
    if (fresh.size() == m) {
        // Same number of leaves: the index moves by each leaf's change of count.
        for (std::size_t k = 0; k < m; ++k) {
            const std::int64_t delta = static_cast<std::int64_t>(fresh[k].size()) - at(first + k).size();
            at(first + k) = std::move(fresh[k]);
            index_add(first + k, delta);
        }
        return;
    }
    if (first == 0) {
        // At the head the leaves go through the gap; room is made before anything changes.
        if (fresh.size() > m) make_front_room(fresh.size() - m);
        pop_front_leaves(m);
        push_front_leaves(fresh);
        shrink_front_gap();
        return;
    }
    const auto begin = leaves_.begin() + static_cast<std::ptrdiff_t>(head_ + first);
    leaves_.erase(begin, begin + static_cast<std::ptrdiff_t>(m));
    leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(head_ + first),
                   std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    splice_index(first, m, fresh.size());
}

std::vector<std::string> SegmentedList::leaf_values(std::size_t leaf) const {
    std::vector<std::string> out;
    out.reserve(at(leaf).size());
    at(leaf).for_each([&](const EncodedStringView& v) { out.push_back(v.to_string()); }, encoding_);
    return out;
}

namespace {
std::vector<std::string_view> views_of(const std::vector<std::string>& values) {
    return std::vector<std::string_view>(values.begin(), values.end());
}
}  // namespace

// ---------------------------------------------------------------- changes

void SegmentedList::insert(std::uint64_t pos, std::string_view value) {
    forget_tail_offsets();
    check_room(1);
    if (leaf_count() == 0) {
        std::vector<ListListpack> fresh;
        fresh.push_back(one_value_leaf(value));
        insert_leaves(0, fresh);
        count_ = 1;
        return;
    }
    if ((pos == 0 && at(0).size() >= kLeafLimit) ||
        (pos == count_ && at(leaf_count() - 1).size() >= kLeafLimit)) {
        std::vector<ListListpack> fresh;
        fresh.push_back(one_value_leaf(value));
        insert_leaves(pos == 0 ? 0 : leaf_count(), fresh);
        ++count_;
        return;
    }
    Position p;
    Bias bias;
    if (pos == count_) {
        p = Position{leaf_count() - 1, at(leaf_count() - 1).size()};
        bias = Bias::back;
    } else {
        p = locate(pos);
        bias = pos == 0 ? Bias::front : Bias::none;
    }
    if (at(p.leaf).insert(p.offset, value, kLeafLimit, encoding_, compression_, kLeafBytes)) {
        ++count_;
        index_add(p.leaf, 1);
        return;
    }
    std::vector<std::string> decoded = leaf_values(p.leaf);
    std::vector<std::string_view> values = views_of(decoded);
    values.insert(values.begin() + p.offset, value);
    replace_leaf_range(p.leaf, 1, values, bias);
    ++count_;
}

void SegmentedList::insert_many(std::uint64_t pos, std::span<const std::string_view> values) {
    forget_tail_offsets();
    if (values.empty()) return;
    if (values.size() == 1) {
        insert(pos, values[0]);
        return;
    }
    check_room(values.size());
    if (leaf_count() == 0) {
        assign(values);
        return;
    }
    // A full end leaf is left alone: the batch becomes leaves of its own beside it.
    const bool at_back = pos == count_;
    if ((at_back && at(leaf_count() - 1).size() >= kLeafLimit) ||
        (pos == 0 && at(0).size() >= kLeafLimit)) {
        std::vector<ListListpack> fresh = build_leaves(values, at_back ? Bias::back : Bias::front);
        insert_leaves(at_back ? leaf_count() : 0, fresh);
        count_ += values.size();
        return;
    }
    if (at_back || pos == 0) {
        grow_end_leaf(at_back ? leaf_count() - 1 : 0, values, at_back);
        return;
    }
    // In the middle the target leaf and the batch are cut again together; every new leaf is
    // built before the list changes, so a failure anywhere leaves it as it was.
    const Position p = locate(pos);
    std::vector<std::string> decoded = leaf_values(p.leaf);
    std::vector<std::string_view> all = views_of(decoded);
    all.insert(all.begin() + p.offset, values.begin(), values.end());
    replace_leaf_range(p.leaf, 1, all, Bias::none);
    count_ += values.size();
}

void SegmentedList::grow_end_leaf(std::size_t end, std::span<const std::string_view> values, bool at_back) {
    const std::size_t n = values.size();
    // As many values as the end leaf takes, from the batch's end next to it: the same leaves a
    // greedy cut of the leaf and the batch together gives. Measured without touching the heap,
    // so that the leaf, often the last block taken, can still grow where it lies.
    std::size_t k = 0;
    std::uint64_t added = 0;
    {
        const ListListpack& leaf = at(end);
        const std::uint64_t room = kLeafBytes - leaf.blob_bytes();
        while (k < n && leaf.size() + k < kLeafLimit) {
            const std::size_t s =
                ListListpack::encoded_entry_size(values[at_back ? k : n - 1 - k], encoding_, compression_);
            if (s == 0 || ListListpack::kHeaderBytes + s > kLeafBytes) throw std::length_error(kListValueDoesNotFitLeaf);
            if (added + s > room) break;
            added += s;
            ++k;
        }
    }
    const std::span<const std::string_view> into_leaf = at_back ? values.first(k) : values.last(k);
    const std::span<const std::string_view> rest = at_back ? values.subspan(k) : values.first(n - k);
    const auto bytes = static_cast<std::uint32_t>(added);
    // The leaf grows first and the new leaves come after it; until the commit the leaf still
    // describes its old entries, and any failure on the way puts it back as it was.
    char* staged = nullptr;
    if (k > 0) staged = at(end).stage_growth(into_leaf, bytes, !at_back, encoding_, compression_);
    std::vector<ListListpack> fresh;
    try {
        const std::vector<std::uint32_t> sizes = entry_sizes(rest, false);
        const std::vector<std::size_t> runs = greedy_runs(sizes, !at_back);
        // Room in both vectors; the leaves may move, so the end leaf is found again below.
        if (at_back) {
            reserve_leaf_count(leaves_.size() + runs.size());
        } else {
            make_front_room(runs.size());
        }
        fresh = build_runs(rest, runs, false);
    } catch (...) {
        if (k > 0) at(at_back ? leaf_count() - 1 : 0).abandon_growth(staged, bytes, !at_back);
        throw;
    }
    const std::size_t grown = at_back ? leaf_count() - 1 : 0;
    if (k > 0) {
        at(grown).commit_growth(staged, bytes, static_cast<std::uint32_t>(k));
        index_add(grown, static_cast<std::int64_t>(k));
    }
    if (at_back) {
        push_back_leaves(fresh);
    } else {
        push_front_leaves(fresh);
    }
    count_ += n;
}

std::string SegmentedList::erase(std::uint64_t pos) {
    if (pos + 1 == count_) return erase_last();  // reads the tail directly, keeps its record
    forget_tail_offsets();
    const Position p = locate(pos);
    std::string value = at(p.leaf).erase(p.offset, encoding_);
    --count_;
    index_add(p.leaf, -1);
    if (at(p.leaf).empty()) {
        if (p.leaf + 1 == leaf_count()) {
            pop_back_leaves(1);
        } else if (p.leaf == 0) {
            pop_front_leaves(1);
            shrink_front_gap();
        } else {
            leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(head_ + p.leaf));
            splice_index(p.leaf, 1, 0);
        }
    } else {
        maybe_merge(p.leaf);
    }
    return value;
}

void SegmentedList::drop_tail_record() noexcept {
    tail_recorded_ = false;
    if (t_tail.owner == this) t_tail.owner = nullptr;
}

std::string SegmentedList::erase_last() {
    const std::size_t last = leaf_count() - 1;
    ListListpack& leaf = leaves_[head_ + last];
    const std::uint32_t k = leaf.size();
    TailOffsets& t = t_tail;
    std::uint32_t offset;
    bool recorded = t.owner == this && t.blob == leaf.blob() && t.count == k && t.payload == leaf.payload();
    if (recorded) {
        offset = t.offsets[k - 1];
    } else {
        // The leaf is recorded from the second pop in a row of this list on, so that pops taking
        // turns between lists walk as before rather than record each time.
        if (t.owner == this) t.owner = nullptr;
        const char* const first = leaf.blob() + ListListpack::kHeaderBytes;
        if (t.last_popped == this) {
            const char* e = first;
            for (std::uint32_t i = 0; i < k; ++i) {
                t.offsets[i] = static_cast<std::uint32_t>(e - first);
                e += ListListpack::entry_size(e);
            }
            offset = t.offsets[k - 1];
            recorded = true;
        } else {
            offset = static_cast<std::uint32_t>(leaf.entry_at(k - 1) - first);
        }
        t.last_popped = this;
    }
    std::string value = leaf.erase_at_offset(offset, encoding_);
    --count_;
    index_add(last, -1);
    if (leaf.empty()) {
        if (t.owner == this) t.owner = nullptr;
        pop_back_leaves(1);
        return value;
    }
    if (recorded) {
        t.owner = this;
        tail_recorded_ = true;
        t.blob = leaf.blob();
        t.count = k - 1;
        t.payload = leaf.payload();
    }
    maybe_merge(last);
    if (recorded && leaf_count() != last + 1) t.owner = nullptr;  // merged: the last leaf is a new one
    return value;
}

void SegmentedList::erase_endpoint(std::uint64_t first, std::uint64_t n) {
    forget_tail_offsets();
    if (n == 0 || first >= count_) return;
    const std::uint64_t k = n < count_ - first ? n : count_ - first;
    if (first == 0) {
        std::size_t whole = 0;
        std::uint64_t left = k;
        while (whole < leaf_count() && at(whole).size() <= left) left -= at(whole++).size();
        // The partial leaf is rebuilt first (the one step that allocates), then whole leaves go
        // into the gap.
        if (left > 0) {
            at(whole).erase_range(0, left);
            index_add(whole, -static_cast<std::int64_t>(left));
        }
        count_ -= k;
        if (whole > 0) {
            pop_front_leaves(whole);
            shrink_front_gap();
        }
        maybe_merge(0);
        return;
    }
    std::size_t keep = leaf_count();
    std::uint64_t left = k;
    while (keep > 0 && at(keep - 1).size() <= left) left -= at(--keep).size();
    if (left > 0) {
        at(keep - 1).erase_range(static_cast<std::uint32_t>(at(keep - 1).size() - left), left);
        index_add(keep - 1, -static_cast<std::int64_t>(left));
    }
    if (keep < leaf_count()) pop_back_leaves(leaf_count() - keep);
    count_ -= k;
    if (leaf_count() > 0) maybe_merge(leaf_count() - 1);
}

void SegmentedList::set(std::uint64_t pos, std::string_view value) {
    forget_tail_offsets();
    const Position p = locate(pos);
    if (at(p.leaf).set(p.offset, value, encoding_, compression_, kLeafBytes)) return;
    std::vector<std::string> decoded = leaf_values(p.leaf);
    std::vector<std::string_view> values = views_of(decoded);
    values[p.offset] = value;
    replace_leaf_range(p.leaf, 1, values, Bias::none);
}

void SegmentedList::install(std::vector<ListListpack>& fresh, std::uint64_t count) {
    // The new leaf vector is exact; only what it adds over the old capacity is charged.
    if (fresh.capacity() > leaves_.capacity()) {
        detail::charge_active_budget((fresh.capacity() - leaves_.capacity()) * sizeof(ListListpack));
    }
    std::vector<std::uint32_t> index;
    reserve_memory_vector(index, fresh.size() + 1);
    leaves_.swap(fresh);
    index_.swap(index);
    head_ = 0;
    count_ = count;
    rebuild_index();
}

void SegmentedList::assign(std::span<const std::string_view> values) {
    forget_tail_offsets();
    if (values.size() > kMaxElements) throw std::length_error(kListElementSpaceExhausted);
    std::vector<ListListpack> fresh = build_leaves(values, Bias::back);
    install(fresh, values.size());
}

void SegmentedList::assign_raw(std::span<const std::string_view> values) {
    forget_tail_offsets();
    if (values.size() > kMaxElements) throw std::length_error(kListElementSpaceExhausted);
    std::vector<ListListpack> fresh = build_raw_leaves(values);
    install(fresh, values.size());
}

void SegmentedList::adopt(ListListpack&& blob) {
    forget_tail_offsets();
    if (blob.empty()) return;
    reserve_leaf_count(1);
    count_ = blob.size();
    head_ = 0;
    leaves_.push_back(std::move(blob));
    rebuild_index();
}

void SegmentedList::maybe_merge(std::size_t i) noexcept {
    const std::size_t leaves = leaf_count();
    if (leaves < 2) return;
    const std::size_t a = i > 0 ? i - 1 : 0;
    if (a + 1 >= leaves) return;
    if (std::uint64_t{at(a).size()} + at(a + 1).size() > kLeafLimit) return;
    try {
        ListListpack merged;
        if (merged.concat(at(a), kLeafLimit, kLeafBytes) && merged.concat(at(a + 1), kLeafLimit, kLeafBytes)) {
            if (a == 0) {
                // At the head the merged leaf takes the second slot and the first joins the gap.
                const std::int64_t moved = at(0).size();
                at(1) = std::move(merged);
                index_add(1, moved);
                pop_front_leaves(1);
                shrink_front_gap();
                return;
            }
            const std::int64_t moved = at(a + 1).size();
            at(a) = std::move(merged);
            if (a + 2 == leaves) {
                pop_back_leaves(1);
                index_add(a, moved);
            } else {
                leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(head_ + a + 1));
                splice_index(a, 2, 1);
            }
            return;
        }
        std::vector<std::string> first = leaf_values(a);
        std::vector<std::string> second = leaf_values(a + 1);
        std::vector<std::string_view> values = views_of(first);
        values.insert(values.end(), second.begin(), second.end());
        replace_leaf_range(a, 2, values, Bias::none);
    } catch (const std::exception&) {
        // Upkeep only: a refused merge keeps both leaves, which are valid as they are.
    }
}

void SegmentedList::compact() {
    forget_tail_offsets();
    std::size_t i = 0;
    while (i + 1 < leaf_count()) {
        if (std::uint64_t{at(i).size()} + at(i + 1).size() > kLeafLimit) {
            ++i;
            continue;
        }
        const std::size_t before = leaf_count();
        std::vector<std::string> first = leaf_values(i);
        std::vector<std::string> second = leaf_values(i + 1);
        std::vector<std::string_view> values = views_of(first);
        values.insert(values.end(), second.begin(), second.end());
        replace_leaf_range(i, 2, values, Bias::none);
        if (leaf_count() == before) ++i;  // their bytes do not fit one leaf
    }
    try {
        // Exact vectors without the gap.
        std::vector<ListListpack> exact;
        exact.reserve(leaf_count());
        std::vector<std::uint32_t> index;
        index.reserve(leaf_count() + 1);
        std::move(leaves_.begin() + static_cast<std::ptrdiff_t>(head_), leaves_.end(), std::back_inserter(exact));
        leaves_.swap(exact);
        index_.swap(index);
        head_ = 0;
        rebuild_index();
    } catch (const std::bad_alloc&) {
        // The exact copies are optional; the vectors stay as they were.
    }
}

void SegmentedList::check_invariants() const {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < leaves_.size(); ++i) {
        const ListListpack& l = leaves_[i];
        if (i < head_) {
            if (!l.empty()) throw std::logic_error("segmented list: a gap slot holds a leaf");
            continue;
        }
        if (l.empty() || l.size() > kLeafLimit)
            throw std::logic_error("segmented list: leaf size out of range");
        if (l.blob_bytes() > kLeafBytes) throw std::logic_error("segmented list: leaf over the byte limit");
        l.check_invariants();
        total += l.size();
    }
    if (total != count_) throw std::logic_error("segmented list: count differs from the leaves");
    if (count_ > kMaxElements) throw std::logic_error("segmented list: count over the element limit");
    if (head_ != 0 && head_ == leaves_.size()) throw std::logic_error("segmented list: a gap without leaves");
    if (index_.size() != leaves_.size() + 1 && !(leaves_.empty() && index_.size() <= 1)) {
        throw std::logic_error("segmented list: index size");
    }
    for (std::size_t j = 1; j < index_.size(); ++j) {
        std::uint64_t expect = 0;
        const std::size_t low = j - (j & (~j + 1));
        for (std::size_t i = low; i < j; ++i) expect += leaves_[i].size();
        if (index_[j] != expect) throw std::logic_error("segmented list: index entry differs");
    }
}

}  // namespace skelda::core
