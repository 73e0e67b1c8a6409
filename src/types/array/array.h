#pragma once
// The value of an array key: a sparse vector of strings addressed by an unsigned 64-bit index,
// with an insert cursor.
//
// Indices are grouped into slices of slice_slots consecutive indices; a slice keeps the 32-bit
// value ids of its set slots in a sorted sparse list (6 bytes per entry) or a dense table (4 bytes
// per covered slot); the values live in the array's ArrayStorage. Slices hang from a directory
// tree of fixed fan-out. Classic arrays deepen on demand (up to 32 levels) and move slices between
// sparse and dense with hysteresis; real-time arrays keep their depth (so their index capacity is
// fixed) and give every slice a dense table over all its slots from its first element; a
// reservation pre-allocates slices, ids and bytes so that a set then allocates nothing.
//
// Invariants (check_invariants checks exactly these):
//   (1) count = set slots over all slices = the storage's live values; highest is the largest set
//       index (0 when count is 0); every live id is referenced by exactly one cell;
//   (2) sparse entries are sorted by slot, unique, size = live; dense cells outside
//       [base, base + size) do not exist and empty cells hold kEmptyCell;
//   (3) real-time slices with data are dense over all slots;
//   (4) the running figures (slices, nodes, table bytes) equal a walk of the tree, so
//       value_bytes() equals memory_stats().total_allocated_bytes + the object itself.
//
// Failure: every node, slice, table and id is charged before it is allocated. MaxMemoryExceeded
// or std::length_error from set leaves the array consistent: the element is either stored or
// absent; nodes, slices and tables already grown stay. A slice that may not turn dense under the
// ceiling stays sparse. del and get never allocate.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/page_block.h"
#include "persistence/codec/snapshot_codec.h"
#include "types/array/array_options.h"
#include "types/array/array_storage.h"

namespace skelda::core {

inline constexpr const char* kArrayAddressableRange = "array index exceeds addressable range";
// The highest index the commands store at: the length (highest + 1) and the insert cursor after
// it must still be positive 64-bit integers, which is all a client can name or read.
inline constexpr std::uint64_t kArrayMaxStoredIndex = (std::uint64_t{1} << 63) - 2;
inline constexpr const char* kArrayIndexPastLimit = "ERR array index out of range";
inline constexpr const char* kArrayLeafCapacity = "array leaf capacity exceeded";
inline constexpr const char* kArrayRtLeafFull = "ERR RT array leaf full (raise --array-slice-slots)";
inline constexpr const char* kArrayRtFixedCapacity =
    "ERR array index exceeds fixed RT capacity (raise --array-slice-slots / --array-initial-depth)";
inline constexpr const char* kArrayReservedIndexRange = "ERR RT array reserved index range exhausted";
inline constexpr const char* kArrayReserveNeedsRt = "ERR ARRESERVE requires an RT array";
inline constexpr const char* kArrayReserveNeedsUnreserved = "ERR ARRESERVE requires an unreserved RT array";
inline constexpr const char* kArrayReservationCapacity =
    "ERR RT array reservation exceeds fixed index capacity";

// Snapshot texts of the array payload.
inline constexpr const char* kSnapshotArrayImplementation = "snapshot array implementation unknown";
inline constexpr const char* kSnapshotArrayTooLarge = "snapshot array too large";
inline constexpr const char* kSnapshotArrayLoadFailed = "snapshot array load failed: ";
inline constexpr const char* kSnapshotArrayCountMismatch = "snapshot array element count mismatch";

struct ArrayMemoryStats {
    std::uint8_t implementation = 0;
    std::uint64_t element_count = 0;
    std::uint64_t logical_length = 0;
    std::uint64_t slice_count = 0;
    std::uint64_t sparse_slices = 0;
    std::uint64_t dense_slices = 0;
    std::uint64_t directory_depth = 0;
    std::uint64_t directory_nodes = 0;
    std::uint64_t directory_table_bytes = 0;
    std::uint64_t value_live_bytes = 0;
    std::uint64_t value_dead_bytes = 0;
    std::uint64_t value_allocated_bytes = 0;
    std::uint64_t leaf_table_bytes = 0;
    std::uint64_t total_allocated_bytes = 0;
    std::uint8_t realtime_reserved = 0;
    std::uint64_t reserved_max_index = 0;
    std::uint64_t reserved_value_capacity = 0;
    std::uint64_t reserved_value_bytes = 0;
};

// One index-value pair of a multi-set.
struct ArrayItem {
    std::uint64_t index = 0;
    std::string_view value;
};

// The options as every array uses them (invalid values replaced by the defaults).
ArrayOptions normalize_array_options(ArrayOptions options);

class Array {
public:
    static constexpr std::uint32_t kEmptyCell = 0xFFFFFFFFu;
    static constexpr std::uint64_t kMaxClassicDepth = 32;
    static constexpr std::size_t kSparseEntryBytes = 6;

    struct Slice {
        bool dense = false;
        std::uint16_t base = 0;
        std::uint32_t live = 0;
        PageBlock data;
        std::uint32_t size = 0;
        std::uint32_t capacity = 0;

        // Sparse entries: u16 slot then u32 id, packed.
        std::uint16_t entry_slot(std::uint32_t i) const;
        std::uint32_t entry_id(std::uint32_t i) const;
        void set_entry(std::uint32_t i, std::uint16_t slot, std::uint32_t id);
        std::uint32_t cell(std::uint32_t k) const;
        void set_cell(std::uint32_t k, std::uint32_t id);
        // The id at a slot, or kEmptyCell.
        std::uint32_t find(std::uint32_t slot) const;
        // First sparse entry whose slot is not below `slot`.
        std::uint32_t lower_bound(std::uint32_t slot) const;
        std::uint64_t table_bytes() const { return page_block_size(data); }

        void ensure_sparse_cap(std::uint32_t needed, bool realtime, std::uint32_t limit);
        void reallocate_dense(std::uint32_t capacity, std::uint32_t width, std::uint32_t base);
        void ensure_dense_covers(std::uint32_t slot);
    };

    struct Directory {
        bool leaf_level = false;
        std::vector<std::unique_ptr<Slice>> slices;
        std::vector<std::unique_ptr<Directory>> children;

        void accumulate(ArrayMemoryStats& stats) const;
        std::uint64_t table_bytes() const {
            return leaf_level ? slices.capacity() * sizeof(slices[0])
                              : children.capacity() * sizeof(children[0]);
        }
    };

    explicit Array(ArrayOptions options);
    ~Array();
    Array(Array&&) noexcept;
    Array& operator=(Array&&) noexcept;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    void set(std::uint64_t index, std::string_view value);
    std::optional<std::string> get(std::uint64_t index) const;
    // The stored form at an index, valid until the array next changes.
    std::optional<EncodedStringView> get_view(std::uint64_t index) const;
    bool del(std::uint64_t index);
    void reserve_realtime(std::uint64_t max_index, std::uint64_t values, std::uint64_t bytes);

    const Slice* slice_for_read(std::uint64_t index) const;
    Slice& slice_for_write(std::uint64_t index);

    // f(index, EncodedStringView) for every element in increasing index order.
    template <class F>
    void for_each(F&& f) const;

    // An independent copy with the same options, reservation, elements and cursor.
    Array copy() const;
    // The payload after the key; see array_snapshot.cpp.
    void save(snapshot::Writer& writer) const;
    static Array load(snapshot::Reader& reader, ArrayOptions options);

    ArrayMemoryStats memory_stats() const;
    // Bytes this array holds, its own object included; O(1) (the running figures).
    std::uint64_t value_bytes() const;
    // Null when the invariants hold, else the first one broken.
    const char* check_invariants() const;

    const ArrayOptions& options() const { return options_; }
    ArrayImplementation implementation() const { return options_.implementation; }
    bool realtime() const { return options_.implementation == ArrayImplementation::realtime; }
    std::uint64_t count() const { return count_; }
    std::uint64_t highest() const { return highest_; }
    std::uint64_t length() const { return count_ == 0 ? 0 : highest_ + 1; }
    std::uint64_t depth() const { return depth_; }
    unsigned slot_shift() const { return slot_shift_; }
    bool realtime_reserved() const { return realtime_reserved_; }
    std::uint64_t reserved_max_index() const { return reserved_max_index_; }
    const ArrayStorage& storage() const { return storage_; }
    ArrayStorage& storage_for_testing() { return storage_; }
    bool empty() const { return count_ == 0; }

    std::uint64_t insert_cursor = 0;

private:
    // Whether the directory at its current depth addresses the index.
    bool fits(std::uint64_t index) const;
    static constexpr std::uint64_t kNoIndex = ~std::uint64_t{0};
    // The largest set index in a subtree, kNoIndex when it holds none; visits existing slices only.
    std::uint64_t find_highest(const Directory& node, std::uint64_t level, std::uint64_t first_slice) const;
    // Runs a table change of one slice and keeps the running figures.
    template <class Fn>
    void change_slice(Slice& slice, Fn&& fn);
    template <class F>
    void walk(const Directory& node, std::uint64_t level, std::uint64_t first_slice, F& f) const;
    // Running figures of the tree.
    void note_table(std::uint64_t before, std::uint64_t after) {
        leaf_table_bytes_ = leaf_table_bytes_ - before + after;
    }

    ArrayOptions options_;
    ArrayStorage storage_;
    unsigned slot_shift_ = 12;
    unsigned fanout_shift_ = 12;
    std::uint64_t depth_ = 1;
    std::unique_ptr<Directory> root_;
    std::uint64_t count_ = 0;
    std::uint64_t highest_ = 0;
    std::uint64_t reserved_max_index_ = 0;
    bool realtime_reserved_ = false;

    std::uint64_t slice_count_ = 0;
    std::uint64_t dense_slices_ = 0;
    std::uint64_t directory_nodes_ = 0;
    std::uint64_t directory_table_bytes_ = 0;
    std::uint64_t leaf_table_bytes_ = 0;
};

template <class F>
void Array::walk(const Directory& node, std::uint64_t level, std::uint64_t first_slice, F& f) const {
    if (node.leaf_level) {
        for (std::size_t k = 0; k < node.slices.size(); ++k) {
            const Slice* slice = node.slices[k].get();
            if (slice == nullptr || slice->live == 0) continue;
            const std::uint64_t first = (first_slice + k) << slot_shift_;
            if (slice->dense) {
                for (std::uint32_t c = 0; c < slice->size; ++c) {
                    const std::uint32_t id = slice->cell(c);
                    if (id != kEmptyCell) f(first + slice->base + c, storage_.view(id));
                }
            } else {
                for (std::uint32_t i = 0; i < slice->size; ++i)
                    f(first + slice->entry_slot(i), storage_.view(slice->entry_id(i)));
            }
        }
        return;
    }
    const std::uint64_t below = fanout_shift_ * (level - 1);
    for (std::size_t k = 0; k < node.children.size(); ++k) {
        // Only child 0 exists on a level whose span passes 64 bits.
        const std::uint64_t offset = below >= 64 ? 0 : std::uint64_t{k} << below;
        if (node.children[k]) walk(*node.children[k], level - 1, first_slice + offset, f);
    }
}

template <class F>
void Array::for_each(F&& f) const {
    if (count_ != 0) walk(*root_, depth_, 0, f);
}

}  // namespace skelda::core
