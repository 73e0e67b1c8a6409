#pragma once
// SegmentedList: the segmented full form of a list. A vector of ListListpack leaves of at most
// 128 entries each, in list order, with a Fenwick tree over the leaves' entry counts so that a
// position is found in O(log leaves).
//
// The leaf vector keeps a gap of empty slots in front of the first leaf, so that a push or a pop
// at the head fills or frees a slot and updates one index path instead of shifting every leaf and
// rebuilding the index. The index runs over the slots, gap included (a gap slot counts 0). The gap
// is made (twice the leaves, at least what is pushed) when a head push finds none, and closed
// again when it outgrows the leaves, so each leaf moves O(1) times per head push or pop on average.
//
// Invariants (check_invariants checks exactly these):
//   (1) the first `head` slots are empty (the gap); every other slot is a leaf holding 1..128
//       entries and a valid ListListpack within 65,546 bytes;
//   (2) `count` is the sum of the leaves' entries and never exceeds 4,294,967,295;
//   (3) the index has slots + 1 entries and is the Fenwick tree of the slots' counts;
//   (4) a list without leaves has no gap.
//
// Memory and failure: leaf blobs come from the blob pool; the leaf vector and the index grow
// through the budget. Every change builds its new leaves and makes room in both vectors before
// it changes anything, so a MaxMemoryExceeded or an encoding error leaves the list exactly as it
// was (batches included: a push of many values is all or nothing). A batch pushed at an end grows
// the end leaf before it builds the leaves after it (a large leaf that lies last in the heap then
// grows where it lies instead of leaving a hole); until the commit that leaf still reads as
// before, and a failure puts it back without allocating. Merging neighbours after a
// removal is optional upkeep: a refused merge leaves the leaves as they are.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/list/list_listpack.h"

namespace skelda::core {

inline constexpr const char* kListValueDoesNotFitLeaf = "list value does not fit packed leaf";
inline constexpr const char* kListElementSpaceExhausted = "list element space exhausted";

class SegmentedList {
public:
    static constexpr std::uint32_t kLeafLimit = 128;
    static constexpr std::uint64_t kMaxElements = 4294967295ull;

    // How a re-cut spreads values: even leaves, or the remainder in the first (front) or last
    // (back) leaf so that the end being pushed keeps its room.
    enum class Bias : std::uint8_t { none, front, back };

    struct Position {
        std::size_t leaf = 0;
        std::uint32_t offset = 0;
    };

    SegmentedList(StringEncodingOptions encoding, StringCompressionMode compression)
        : encoding_(encoding), compression_(compression) {}
    ~SegmentedList() { forget_tail_offsets(); }
    SegmentedList(const SegmentedList&) = delete;
    SegmentedList& operator=(const SegmentedList&) = delete;

    std::uint64_t size() const noexcept { return count_; }
    std::size_t leaf_count() const noexcept { return leaves_.size() - head_; }
    const ListListpack& leaf(std::size_t i) const noexcept { return leaves_[head_ + i]; }
    StringEncodingOptions encoding() const noexcept { return encoding_; }

    // REQUIRES pos < size().
    Position locate(std::uint64_t pos) const noexcept;
    EncodedStringView view(std::uint64_t pos) const noexcept;
    // f(EncodedStringView) for positions first .. first + n - 1 (clamped to the size).
    template <class F>
    void for_range(std::uint64_t first, std::uint64_t n, F&& f) const {
        if (n == 0 || first >= count_) return;
        Position p = locate(first);
        std::uint64_t left = n < count_ - first ? n : count_ - first;
        for (std::size_t i = head_ + p.leaf; left > 0 && i < leaves_.size(); ++i) {
            const std::uint32_t in_leaf = leaves_[i].size() - p.offset;
            const std::uint64_t take = left < in_leaf ? left : in_leaf;
            leaves_[i].for_range(p.offset, take, f, encoding_);
            left -= take;
            p.offset = 0;
        }
    }

    void insert(std::uint64_t pos, std::string_view value);
    void insert_many(std::uint64_t pos, std::span<const std::string_view> values);
    std::string erase(std::uint64_t pos);
    // Removes min(n, size - first) entries from first; first is 0 (head) or runs to the end (tail).
    void erase_endpoint(std::uint64_t first, std::uint64_t n);
    void set(std::uint64_t pos, std::string_view value);
    void assign(std::span<const std::string_view> values);
    // Values stored as plain bytes with the raw marker (their stored form is raw or verbatim).
    void assign_raw(std::span<const std::string_view> values);
    // Takes a small list's blob (at most 128 entries) as the only leaf; the list must be empty.
    void adopt(ListListpack&& blob);
    // Merges neighbours that fit one leaf and trims both vectors to their size.
    void compact();

    std::vector<std::string> leaf_values(std::size_t leaf) const;

    // Capacity of the leaf vector and the index, in bytes (the blobs are the pool's).
    std::uint64_t order_bytes() const noexcept {
        return leaves_.capacity() * sizeof(ListListpack) + index_.capacity() * sizeof(std::uint32_t);
    }
    // Header plus payload of every leaf.
    std::uint64_t leaf_blob_bytes() const noexcept;

    void check_invariants() const;

private:
    // erase(size() - 1), reading the last entry without walking its leaf (REQUIRES size() > 0).
    std::string erase_last();
    // Pops from the tail read the last entry without walking the last leaf: one walk records
    // the byte offsets of all its entries in a per-thread record that names this list, and each
    // pop then takes the last offset. Every other change of the list drops the record (it is
    // also checked against the leaf's blob, count and payload before use).
    void forget_tail_offsets() noexcept {
        if (tail_recorded_) drop_tail_record();
    }
    void drop_tail_record() noexcept;

    // Leaf `i` in list order (its slot is behind the gap).
    ListListpack& at(std::size_t i) noexcept { return leaves_[head_ + i]; }
    const ListListpack& at(std::size_t i) const noexcept { return leaves_[head_ + i]; }
    // Room for d leaves (gap included) and d + 1 index entries, doubling; charged. Changes
    // nothing else.
    void reserve_leaf_count(std::size_t d);
    // Makes the gap at least `k` slots (moving the leaves back and rebuilding the index when it
    // is smaller); charged before anything moves.
    void make_front_room(std::size_t k);
    // Puts already built leaves in front of the first, into the gap.
    void push_front_leaves(std::vector<ListListpack>& fresh);
    // Frees the first n leaves into the gap.
    void pop_front_leaves(std::size_t n) noexcept;
    // Closes a gap that has outgrown the leaves (after head pops); allocates nothing.
    void shrink_front_gap() noexcept;
    void rebuild_index() noexcept;
    // After leaves [at, at + added) replaced `removed` leaves there, brings the index along
    // without reading the other leaves.
    void splice_index(std::size_t at, std::size_t removed, std::size_t added) noexcept;
    // Entries of the first `slots` slots (gap included), through the index.
    std::uint64_t prefix_count(std::size_t slots) const noexcept;
    // Appends leaves (room made first) and extends the index without a rebuild.
    void push_back_leaves(std::vector<ListListpack>& fresh);
    void pop_back_leaves(std::size_t n) noexcept;
    // Adds delta to the path of leaf `leaf` (in list order).
    void index_add(std::size_t leaf, std::int64_t delta) noexcept;
    void check_room(std::uint64_t more) const;
    ListListpack one_value_leaf(std::string_view value) const;
    // New leaves for `values`; throws kListValueDoesNotFitLeaf for a value no leaf can hold.
    std::vector<ListListpack> build_leaves(std::span<const std::string_view> values, Bias bias) const;
    // Entry sizes of the values (`raw`: stored bodies); throws kListValueDoesNotFitLeaf for one no
    // leaf can hold.
    std::vector<std::uint32_t> entry_sizes(std::span<const std::string_view> values, bool raw) const;
    // One leaf per run of consecutive values; `raw`: the values are stored bodies (assign_raw).
    std::vector<ListListpack> build_runs(std::span<const std::string_view> values,
                                         const std::vector<std::size_t>& runs, bool raw) const;
    // A batch pushed at an end whose leaf is not full: the leaf takes what values it can (grown
    // where it lies when it is above the pool's largest block), the rest become new leaves
    // beside it.
    void grow_end_leaf(std::size_t end, std::span<const std::string_view> values, bool at_back);
    std::vector<ListListpack> build_raw_leaves(std::span<const std::string_view> values) const;
    // Replaces leaves [first, first + m) by leaves cut from `values`; `count_` is the caller's.
    void replace_leaf_range(std::size_t first, std::size_t m, std::span<const std::string_view> values,
                            Bias bias);
    // Puts already built leaves at `at`, with room made first.
    void insert_leaves(std::size_t at, std::vector<ListListpack>& fresh);
    void install(std::vector<ListListpack>& fresh, std::uint64_t count);
    void maybe_merge(std::size_t i) noexcept;

    std::vector<ListListpack> leaves_;  // slots: the gap, then the leaves in list order
    std::vector<std::uint32_t> index_;  // Fenwick tree over the slots, index_[0] unused
    std::size_t head_ = 0;              // slots in the gap
    std::uint64_t count_ = 0;
    StringEncodingOptions encoding_;
    StringCompressionMode compression_;
    bool tail_recorded_ = false;  // the per-thread tail record may name this list
};

}  // namespace skelda::core
