/*
 * Stores strings by 64-bit index, cutting each index into directory digits, a slice within a leaf
 * node and a slot within the slice, where an id is kept that ArrayStorage turns into the value. A
 * write walks or builds the path with slice_for_write, makes table room, takes an id and only then
 * records it; reads and deletions walk with slice_for_read, which creates nothing. Slice tables
 * are changed inside change_slice so that the running figures stay equal to a walk of the tree,
 * which check_invariants compares. Reservation and copying rebuild the contents in another Array
 * through set.
 */
#include "types/array/array.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"

namespace skelda::core {
namespace {

// Fallbacks for option values that normalize_array_options rejects. The slot count must itself be
// a power of two, because the constructor takes its trailing zero count as a shift: 4096 gives 12.
constexpr std::uint64_t kDefaultSliceSlots = 4096;
constexpr std::uint64_t kDefaultChunkBytes = 2097152;
constexpr double kDefaultDenseThreshold = 0.25;
constexpr double kDefaultRealtimeGrowth = 2.0;

// Both bounds are inclusive.
bool power_of_two_in(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) {
    return v >= lo && v <= hi && std::has_single_bit(v);
}

// The capacity growth step of slice tables: c -> c + c/4 + 1.
std::uint32_t grown(std::uint32_t c) { return c + c / 4 + 1; }

// The threshold products truncated to an unsigned 32-bit integer.
std::uint32_t truncated(double v) {
    // Clamps before the cast, because converting a double outside the target's range is undefined.
    // A threshold of 0.25 over 4096 slots gives 1024.
    return v <= 0 ? 0 : v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

}  // namespace

// Order matters here: the fan-out fallback reads the corrected slot count, and the sparse
// threshold is tested against, and derived from, the corrected dense one. The limit of 65536 slots
// keeps a slot number within the 16 bits of a sparse entry.
ArrayOptions normalize_array_options(ArrayOptions o) {
    if (!power_of_two_in(o.slice_slots, 2, 65536)) o.slice_slots = kDefaultSliceSlots;
    // Zero is kept as it is; the constructor reads it as a fan-out equal to the slot count.
    if (o.directory_fanout != 0 && !power_of_two_in(o.directory_fanout, 2, 65536))
        o.directory_fanout = o.slice_slots;
    if (o.initial_depth < 1) o.initial_depth = 1;
    if (o.initial_depth > 16) o.initial_depth = 16;
    // The negated form also catches NaN, which fails every comparison and so takes the default.
    // With a dense threshold of 0.25 the derived sparse threshold is 0.1.
    if (!(o.dense_threshold > 0 && o.dense_threshold < 1)) o.dense_threshold = kDefaultDenseThreshold;
    if (!(o.sparse_threshold > 0 && o.sparse_threshold < o.dense_threshold))
        o.sparse_threshold = o.dense_threshold * 0.4;
    if (!power_of_two_in(o.chunk_bytes, 65536, std::uint64_t{1} << 31)) o.chunk_bytes = kDefaultChunkBytes;
    if (!(o.classic_growth > 1)) o.classic_growth = kQuarterPowerOfTwo;
    if (!(o.realtime_growth > 1)) o.realtime_growth = kDefaultRealtimeGrowth;
    if (o.implementation != ArrayImplementation::realtime) o.implementation = ArrayImplementation::classic;
    return o;
}

// ---------------------------------------------------------------- slices

std::uint16_t Array::Slice::entry_slot(std::uint32_t i) const {
    std::uint16_t slot;
    // Copied bytewise because packed entries leave fields unaligned: the id of entry 0 starts at
    // byte 2.
    std::memcpy(&slot, data.get() + std::size_t{i} * kSparseEntryBytes, 2);
    return slot;
}

std::uint32_t Array::Slice::entry_id(std::uint32_t i) const {
    std::uint32_t id;
    std::memcpy(&id, data.get() + std::size_t{i} * kSparseEntryBytes + 2, 4);
    return id;
}

// Overwrites entry i in place. The caller must have ensured the capacity and moved any entry that
// has to survive.
void Array::Slice::set_entry(std::uint32_t i, std::uint16_t slot, std::uint32_t id) {
    char* at = data.get() + std::size_t{i} * kSparseEntryBytes;
    std::memcpy(at, &slot, 2);
    std::memcpy(at + 2, &id, 4);
}

// k counts from the slice's base, not from slot 0.
std::uint32_t Array::Slice::cell(std::uint32_t k) const {
    std::uint32_t id;
    std::memcpy(&id, data.get() + std::size_t{k} * 4, 4);
    return id;
}

void Array::Slice::set_cell(std::uint32_t k, std::uint32_t id) {
    std::memcpy(data.get() + std::size_t{k} * 4, &id, 4);
}

// Returns size when every entry lies below the slot, so callers must check the result before
// reading an entry. For slots 3, 7, 9 and a search for 7, mid 1 lowers hi to 1, mid 0 raises lo to
// 1, and 1 is returned.
std::uint32_t Array::Slice::lower_bound(std::uint32_t slot) const {
    std::uint32_t lo = 0, hi = size;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (entry_slot(mid) < slot) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Absent data, a slot outside the dense window, an empty dense cell and a missing sparse entry all
// give kEmptyCell.
std::uint32_t Array::Slice::find(std::uint32_t slot) const {
    if (!data) return kEmptyCell;
    if (dense) {
        // The test against base comes first because the unsigned subtraction would wrap for a
        // smaller slot.
        if (slot < base || slot - base >= size) return kEmptyCell;
        return cell(slot - base);
    }
    const std::uint32_t i = lower_bound(slot);
    return i < size && entry_slot(i) == slot ? entry_id(i) : kEmptyCell;
}

// Makes room for `needed` entries without changing size. From nothing the capacity runs 4, 6, 8,
// 11, 14, cut to the limit; the cut cannot fall below `needed`, which was checked against the
// limit first.
void Array::Slice::ensure_sparse_cap(std::uint32_t needed, bool realtime, std::uint32_t limit) {
    if (needed > limit) throw std::length_error(realtime ? kArrayRtLeafFull : kArrayLeafCapacity);
    if (capacity >= needed) return;
    std::uint32_t c = capacity == 0 ? 4 : capacity;
    while (c < needed) c = std::max(grown(c), c + 1);
    c = std::min(c, limit);
    PageBlock block =
        grow_page_block(data, std::uint64_t{size} * kSparseEntryBytes, std::uint64_t{c} * kSparseEntryBytes);
    data = std::move(block);
    capacity = c;
}

// Builds a dense table of `width` covered slots starting at new_base and carries over the cells
// that fall inside that window. Only a dense table's cells are carried, so a slice holding sparse
// entries must not be passed here.
void Array::Slice::reallocate_dense(std::uint32_t new_capacity, std::uint32_t width, std::uint32_t new_base) {
    PageBlock block = alloc_replacement_page_block(data, std::uint64_t{new_capacity} * 4);
    // Filling with 0xFF makes each 4-byte cell equal kEmptyCell. The whole capacity is filled, not
    // just the width, which lets ensure_dense_covers widen the slice later without clearing
    // anything.
    std::memset(block.get(), 0xFF, std::size_t{new_capacity} * 4);
    if (dense && data) {
        for (std::uint32_t k = 0; k < size; ++k) {
            // Cells move by absolute slot: with base 5 and new_base 3, cell 0 stands for slot 5
            // and lands in cell 2.
            const std::uint32_t slot = base + k;
            if (slot >= new_base && slot - new_base < width) {
                const std::uint32_t id = cell(k);
                std::memcpy(block.get() + std::size_t{slot - new_base} * 4, &id, 4);
            }
        }
    }
    // The old table and its base and size are replaced only after the copy, which still reads
    // them; a failed allocation above leaves the slice as it was.
    data = std::move(block);
    dense = true;
    base = static_cast<std::uint16_t>(new_base);
    size = width;
    capacity = new_capacity;
}

// Extends the window to include the slot but leaves its cell empty and does not touch live; the
// caller writes the id.
void Array::Slice::ensure_dense_covers(std::uint32_t slot) {
    if (!dense || !data || size == 0) {
        reallocate_dense(1, 1, slot);
        return;
    }
    // Growing downward moves the base, so each cell shifts and a new table is built even when
    // capacity is spare. With base 10, size 4, capacity 4 and slot 7, the width becomes 7 and the
    // capacity steps 4, 6, 8.
    if (slot < base) {
        const std::uint32_t width = size + (base - slot);
        std::uint32_t c = capacity;
        while (c < width) c = grown(c);
        reallocate_dense(c, width, slot);
    } else if (slot - base >= size) {
        const std::uint32_t width = slot - base + 1;
        if (capacity >= width) {
            size = width;  // cells beyond size are empty already
            return;
        }
        std::uint32_t c = capacity;
        while (c < width) c = grown(c);
        reallocate_dense(c, width, base);
    }
}

// ---------------------------------------------------------------- directory

void Array::Directory::accumulate(ArrayMemoryStats& stats) const {
    // Adds to whatever stats already holds, so the caller starts from zeroed figures.
    ++stats.directory_nodes;
    stats.directory_table_bytes += table_bytes();
    if (leaf_level) {
        for (const auto& slice : slices) {
            if (!slice) continue;
            ++stats.slice_count;
            if (slice->dense) {
                ++stats.dense_slices;
            } else {
                ++stats.sparse_slices;
            }
            stats.leaf_table_bytes += slice->table_bytes();
        }
        return;
    }
    for (const auto& child : children) {
        if (child) child->accumulate(stats);
    }
}

// ---------------------------------------------------------------- array

Array::Array(ArrayOptions options)
    : options_(normalize_array_options(options)),
      storage_(options_.chunk_bytes, realtime() ? options_.realtime_growth : options_.classic_growth,
               options_.encoding),
      slot_shift_(static_cast<unsigned>(std::countr_zero(options_.slice_slots))),
      fanout_shift_(static_cast<unsigned>(std::countr_zero(
          options_.directory_fanout == 0 ? options_.slice_slots : options_.directory_fanout))),
      depth_(options_.initial_depth) {
    // The initializers above depend on options_ being declared first, since realtime() and both
    // shifts read the normalized options. The root is charged before it is allocated and starts
    // with empty tables, so only the node count needs setting.
    detail::charge_active_budget(sizeof(Directory));
    root_ = std::make_unique<Directory>();
    root_->leaf_level = depth_ <= 1;
    directory_nodes_ = 1;
}

Array::~Array() = default;
// A moved-from array has a null root_ but keeps its copied counters, so it must be assigned again
// before any use other than destruction.
Array::Array(Array&&) noexcept = default;
Array& Array::operator=(Array&&) noexcept = default;

// The slot bits plus one fan-out digit per level give the reach of the tree. With 12 and 12, depth
// 1 covers 24 bits, so 16777215 fits and 16777216 does not. The test for 64 comes first because
// shifting by the full width is undefined.
bool Array::fits(std::uint64_t index) const {
    const std::uint64_t bits = slot_shift_ + fanout_shift_ * depth_;
    return bits >= 64 || (index >> bits) == 0;
}

// Wraps a change to one slice's table and corrects the totals by the difference. fn may replace
// data and flip dense; node and slice counts are not handled here.
template <class Fn>
void Array::change_slice(Slice& slice, Fn&& fn) {
    const bool was_dense = slice.dense;
    const std::uint64_t before = slice.table_bytes();
    fn();
    if (was_dense != slice.dense) {
        if (slice.dense) {
            ++dense_slices_;
        } else {
            --dense_slices_;
        }
    }
    // Measured by reading the block again, so any rounding in the real block size is counted.
    note_table(before, slice.table_bytes());
}

// Finds the slice of an index, or null where the path was never created. With 12-bit slots and
// digits at depth 2, index 20000000 is slice 4882: child 1, then entry 786 of that leaf.
const Array::Slice* Array::slice_for_read(std::uint64_t index) const {
    // Without this test the masks below would drop the high bits and an index out of reach would
    // alias a slice of a smaller one.
    if (!fits(index)) return nullptr;
    const std::uint64_t s = index >> slot_shift_;
    const std::uint64_t mask = (std::uint64_t{1} << fanout_shift_) - 1;
    const Directory* node = root_.get();
    for (std::uint64_t level = depth_; level > 1; --level) {
        const std::uint64_t shift = fanout_shift_ * (level - 1);
        // At high levels the digit lies above bit 63 and is zero; shifting that far would be
        // undefined.
        const std::uint64_t child = shift >= 64 ? 0 : (s >> shift) & mask;
        if (child >= node->children.size() || !node->children[child]) return nullptr;
        node = node->children[child].get();
    }
    const std::uint64_t k = s & mask;
    return k < node->slices.size() ? node->slices[k].get() : nullptr;
}

// Creates the missing nodes and the slice on the path. The caller must already know that the index
// fits, because nothing here tests it. Each piece is linked and counted before the next is made,
// so a throw midway leaves a valid tree with some empty parts.
Array::Slice& Array::slice_for_write(std::uint64_t index) {
    const std::uint64_t s = index >> slot_shift_;
    const std::uint64_t mask = (std::uint64_t{1} << fanout_shift_) - 1;
    Directory* node = root_.get();
    for (std::uint64_t level = depth_; level > 1; --level) {
        const std::uint64_t shift = fanout_shift_ * (level - 1);
        const std::uint64_t child = shift >= 64 ? 0 : (s >> shift) & mask;
        if (node->children.size() < child + 1) {
            // table_bytes counts capacity rather than size, so it is read on both sides of the
            // growth.
            const std::uint64_t before = node->table_bytes();
            reserve_memory_vector(node->children, child + 1);
            node->children.resize(child + 1);
            directory_table_bytes_ = directory_table_bytes_ - before + node->table_bytes();
        }
        if (!node->children[child]) {
            detail::charge_active_budget(sizeof(Directory));
            auto fresh = std::make_unique<Directory>();
            // Level 1 is the one that holds slices, so a child made at level 2 is a leaf node.
            fresh->leaf_level = level - 1 == 1;
            node->children[child] = std::move(fresh);
            ++directory_nodes_;
        }
        node = node->children[child].get();
    }
    const std::uint64_t k = s & mask;
    if (node->slices.size() < k + 1) {
        const std::uint64_t before = node->table_bytes();
        reserve_memory_vector(node->slices, k + 1);
        node->slices.resize(k + 1);
        directory_table_bytes_ = directory_table_bytes_ - before + node->table_bytes();
    }
    // A fresh slice is sparse with no data and no live values, which lookups treat as empty.
    if (!node->slices[k]) {
        detail::charge_active_budget(sizeof(Slice));
        node->slices[k] = std::make_unique<Slice>();
        ++slice_count_;
    }
    // The slice is owned through a pointer, so the reference survives later growth of the node
    // vectors.
    return *node->slices[k];
}

// Stores or overwrites one element. Table room is made before an id is taken, and the id is taken
// before the cell is written, so a failure in either step leaves no cell pointing to a missing
// value and no id without a cell.
void Array::set(std::uint64_t index, std::string_view value) {
    // A reserved array refuses indices above its reservation even when its depth could address
    // them.
    if (realtime_reserved_ && index > reserved_max_index_) throw std::length_error(kArrayReservedIndexRange);
    if (!fits(index)) {
        if (realtime()) throw std::length_error(kArrayRtFixedCapacity);
        // Each pass puts a new root above the old one as child 0. Existing elements keep their
        // indices because the added leading digit is zero.
        while (depth_ < kMaxClassicDepth && !fits(index)) {
            detail::charge_active_budget(sizeof(Directory));
            auto top = std::make_unique<Directory>();
            // Room is reserved before root_ is moved, so a failure up to here leaves the old tree
            // in place.
            reserve_memory_vector(top->children, 1);
            top->leaf_level = false;
            top->children.push_back(std::move(root_));
            root_ = std::move(top);
            ++depth_;
            ++directory_nodes_;
            directory_table_bytes_ += root_->table_bytes();
        }
        // The depth limit can stop the loop early: with 2 slots and a fan-out of 2, 32 levels
        // reach only 33 bits.
        if (!fits(index)) throw std::length_error(kArrayAddressableRange);
    }
    const EncodedString encoded(value, options_.encoding, StringCompressionMode::allow);
    Slice& slice = slice_for_write(index);
    const auto slot = static_cast<std::uint32_t>(index & (options_.slice_slots - 1));
    const std::uint32_t present = slice.find(slot);
    if (present != kEmptyCell) {
        // The value changes under the same id, so the cell, live, count_ and highest_ stay as they
        // are.
        storage_.replace(present, encoded);
        storage_.compact_if_needed();
        return;
    }
    const auto slots = static_cast<std::uint32_t>(options_.slice_slots);
    if (realtime()) {
        // The full table is made once, 16384 bytes of cells for 4096 slots, and later sets in the
        // slice never grow or rebase it.
        if (!slice.data) change_slice(slice, [&] { slice.reallocate_dense(slots, slots, 0); });
    } else if (slice.dense) {
        change_slice(slice, [&] { slice.ensure_dense_covers(slot); });
    } else {
        // The limit is the slot count, which unique entries cannot exceed.
        change_slice(slice, [&] { slice.ensure_sparse_cap(slice.size + 1, false, slots); });
    }
    const std::uint32_t id = storage_.take_id(encoded);
    if (slice.dense) {
        slice.set_cell(slot - slice.base, id);
        ++slice.live;
    } else {
        const std::uint32_t at = slice.lower_bound(slot);
        char* bytes = slice.data.get();
        // Opens a gap at the insertion point; the ranges overlap, hence memmove. Adding slot 5 to
        // slots 3 and 9 gives position 1 and moves one entry from byte 6 to byte 12.
        std::memmove(bytes + std::size_t{at + 1} * kSparseEntryBytes,
                     bytes + std::size_t{at} * kSparseEntryBytes,
                     std::size_t{slice.size - at} * kSparseEntryBytes);
        slice.set_entry(at, static_cast<std::uint16_t>(slot), id);
        ++slice.live;
        ++slice.size;
        // With 4096 slots and a threshold of 0.25 the slice turns dense at its 1025th element. The
        // floor of 4 keeps very small slices sparse until their fifth.
        if (slice.live >
            std::max<std::uint32_t>(4, truncated(static_cast<double>(slots) * options_.dense_threshold))) {
            // The table covers only the stretch from the first to the last used slot. It may still
            // outgrow the list: 1025 entries take 6150 bytes, while a span of 4096 slots takes
            // 16384.
            const std::uint32_t first = slice.entry_slot(0);
            const std::uint32_t span = slice.entry_slot(slice.size - 1) - first + 1;
            const std::uint64_t need = page_block_alloc_bytes(std::uint64_t{span} * 4);
            const std::uint64_t old = slice.table_bytes();
            // Optional growth: under a tight ceiling the slice simply stays sparse.
            if (detail::active_budget_allows(need > old ? need - old : 0)) {
                change_slice(slice, [&] {
                    PageBlock table = alloc_replacement_page_block(slice.data, std::uint64_t{span} * 4);
                    std::memset(table.get(), 0xFF, std::size_t{span} * 4);
                    // The loop reads the sparse entries through data and size, so both must keep
                    // their old meaning until it ends.
                    for (std::uint32_t i = 0; i < slice.size; ++i) {
                        const std::uint32_t cell_id = slice.entry_id(i);
                        std::memcpy(table.get() + std::size_t{slice.entry_slot(i) - first} * 4, &cell_id, 4);
                    }
                    slice.data = std::move(table);
                    slice.dense = true;
                    slice.base = static_cast<std::uint16_t>(first);
                    // From here size counts covered slots instead of entries; live keeps the
                    // number of elements.
                    slice.size = span;
                    slice.capacity = span;
                });
            }
        }
    }
    // Overwrites have already returned, so this counts new elements only.
    ++count_;
    if (count_ == 1 || index > highest_) highest_ = index;
    storage_.compact_if_needed();
}

std::optional<EncodedStringView> Array::get_view(std::uint64_t index) const {
    const Slice* slice = slice_for_read(index);
    if (slice == nullptr) return std::nullopt;
    // The mask gives the remainder because the slot count is a power of two: index 20000000 in
    // 4096-slot slices is slot 3328.
    const std::uint32_t id = slice->find(static_cast<std::uint32_t>(index & (options_.slice_slots - 1)));
    if (id == kEmptyCell) return std::nullopt;
    return storage_.view(id);
}

// Returns an owned copy, which unlike the view outlasts later changes to the array.
std::optional<std::string> Array::get(std::uint64_t index) const {
    const auto view = get_view(index);
    if (!view) return std::nullopt;
    return view->to_string();
}

// Removes one element and returns whether it existed. An emptied slice and its directory nodes
// stay in the tree, so the slice and node counts do not change.
bool Array::del(std::uint64_t index) {
    // The walk is read-only: nothing on the way is created.
    Slice* slice = const_cast<Slice*>(slice_for_read(index));
    if (slice == nullptr || !slice->data) return false;
    const auto slot = static_cast<std::uint32_t>(index & (options_.slice_slots - 1));
    std::uint32_t id;
    if (slice->dense) {
        if (slot < slice->base || slice->size == 0 || slot - slice->base >= slice->size) return false;
        id = slice->cell(slot - slice->base);
        if (id == kEmptyCell) return false;
        slice->set_cell(slot - slice->base, kEmptyCell);
        --slice->live;
        const auto slots = static_cast<double>(options_.slice_slots);
        // Real-time slices keep their full table even when empty. For classic ones, 4096 slots and
        // a threshold of 0.1 give 409, so the slice turns sparse on falling to 408 and needs 1025
        // to turn back. The floor of 2 makes a slice with one or no element eligible at any size.
        if (!realtime() &&
            slice->live < std::max<std::uint32_t>(2, truncated(slots * options_.sparse_threshold))) {
            const std::uint32_t n = slice->live;
            const std::uint64_t need = page_block_alloc_bytes(std::uint64_t{n} * kSparseEntryBytes);
            const std::uint64_t old = slice->table_bytes();
            // A deletion must not fail: a narrow table whose entries would need more bytes stays
            // dense when the ceiling has no room for them.
            if (n == 0 || detail::active_budget_allows(need > old ? need - old : 0)) {
                change_slice(*slice, [&] {
                    if (n == 0) {
                        slice->data.reset();
                    } else {
                        PageBlock entries =
                            alloc_replacement_page_block(slice->data, std::uint64_t{n} * kSparseEntryBytes);
                        std::uint32_t w = 0;
                        // Going up through the cells yields entries already sorted by slot, as
                        // lower_bound requires. Slots are rebuilt from the old base, so base 100
                        // and cell 7 give slot 107; the fields are reset only afterwards.
                        for (std::uint32_t k = 0; k < slice->size; ++k) {
                            const std::uint32_t cell_id = slice->cell(k);
                            if (cell_id == kEmptyCell) continue;
                            const auto cell_slot = static_cast<std::uint16_t>(slice->base + k);
                            char* at = entries.get() + std::size_t{w++} * kSparseEntryBytes;
                            std::memcpy(at, &cell_slot, 2);
                            std::memcpy(at + 2, &cell_id, 4);
                        }
                        slice->data = std::move(entries);
                    }
                    slice->dense = false;
                    slice->base = 0;
                    slice->size = n;
                    slice->capacity = n;
                });
            }
        }
    } else {
        if (slice->size == 0) return false;
        const std::uint32_t at = slice->lower_bound(slot);
        if (at >= slice->size || slice->entry_slot(at) != slot) return false;
        id = slice->entry_id(at);
        char* bytes = slice->data.get();
        // Closes the gap without shrinking the table, so the byte figures change only when the
        // last entry goes.
        std::memmove(bytes + std::size_t{at} * kSparseEntryBytes,
                     bytes + std::size_t{at + 1} * kSparseEntryBytes,
                     std::size_t{slice->size - at - 1} * kSparseEntryBytes);
        --slice->size;
        --slice->live;
        if (slice->size == 0) {
            change_slice(*slice, [&] {
                slice->data.reset();
                // Must drop to zero together with the data, or ensure_sparse_cap would take the
                // old capacity as room and skip allocating.
                slice->capacity = 0;
            });
        }
    }
    // The id is released only after its cell or entry is gone, so no slot refers to it any more.
    storage_.release(id);
    --count_;
    if (count_ == 0) {
        highest_ = 0;
    } else if (index == highest_) {
        // Only removing the largest index can change highest_. Elements remain at this point, so
        // the search finds one.
        highest_ = find_highest(*root_, depth_, 0);
    }
    storage_.compact_if_needed();
    return true;
}

// Scans from the right and returns at the first hit. first_slice is the number of the subtree's
// first slice, and level must match the node's height for the child offsets to be right.
std::uint64_t Array::find_highest(const Directory& node, std::uint64_t level,
                                  std::uint64_t first_slice) const {
    if (node.leaf_level) {
        for (std::size_t k = node.slices.size(); k-- > 0;) {
            const Slice* slice = node.slices[k].get();
            // Emptied slices stay in the tree and are passed over; this also guarantees an entry
            // at size - 1 in the sparse case below.
            if (slice == nullptr || slice->live == 0) continue;
            const std::uint64_t first = (first_slice + k) << slot_shift_;
            if (slice->dense) {
                // Trailing cells can be empty, because a deletion clears a cell without narrowing
                // the window.
                for (std::uint32_t c = slice->size; c-- > 0;) {
                    if (slice->cell(c) != kEmptyCell) return first + slice->base + c;
                }
            } else {
                return first + slice->entry_slot(slice->size - 1);
            }
        }
        return kNoIndex;
    }
    // A child spans one fan-out factor per level below it: with 12-bit digits at level 2, child 1
    // starts at slice 4096.
    const std::uint64_t below = fanout_shift_ * (level - 1);
    for (std::size_t k = node.children.size(); k-- > 0;) {
        if (!node.children[k]) continue;
        const std::uint64_t found = find_highest(*node.children[k], level - 1,
                                                 first_slice + (below >= 64 ? 0 : std::uint64_t{k} << below));
        if (found != kNoIndex) return found;
    }
    return kNoIndex;
}

// Builds a reserved array beside this one and moves it in at the end, so a failure on the way
// leaves this array unchanged. Existing elements must lie within the new range.
void Array::reserve_realtime(std::uint64_t max_index, std::uint64_t values, std::uint64_t bytes) {
    if (!realtime()) throw std::length_error(kArrayReserveNeedsRt);
    if (realtime_reserved_) throw std::length_error(kArrayReserveNeedsUnreserved);
    if (!fits(max_index) || (count_ != 0 && max_index < highest_))
        throw std::length_error(kArrayReservationCapacity);
    Array fresh(options_);
    fresh.storage_.reserve_realtime(values, bytes);
    const auto slots = static_cast<std::uint32_t>(options_.slice_slots);
    const std::uint64_t last = max_index >> slot_shift_;
    // Each slice up to the last gets its full table now, used or not. A max_index of 1000000 with
    // 4096 slots makes last 244, hence 245 tables of 16384 bytes.
    for (std::uint64_t s = 0;; ++s) {
        Slice& slice = fresh.slice_for_write(s << slot_shift_);
        if (!slice.data) fresh.change_slice(slice, [&] { slice.reallocate_dense(slots, slots, 0); });
        if (s == last) break;
    }
    // Set before the elements are copied, so the sets below run under the reservation; the check
    // on highest_ above keeps them within range.
    fresh.realtime_reserved_ = true;
    fresh.reserved_max_index_ = max_index;
    std::string scratch;
    for_each([&](std::uint64_t index, const EncodedStringView& view) {
        scratch.clear();
        view.append_to(scratch);
        fresh.set(index, scratch);
    });
    // set does not touch the cursor, so it has to be carried over separately.
    fresh.insert_cursor = insert_cursor;
    *this = std::move(fresh);
}

// Rebuilds through set rather than cloning tables, so the layout may differ: a dense slice of 4096
// slots that has fallen to 500 elements is sparse in the copy under a 0.25 threshold.
Array Array::copy() const {
    Array c(options_);
    if (realtime_reserved_) {
        // Has to come before the elements, since the reserved tables and storage are meant to
        // receive them.
        c.reserve_realtime(reserved_max_index_, storage_.reserved_values(), storage_.reserved_bytes());
    }
    std::string scratch;
    for_each([&](std::uint64_t index, const EncodedStringView& view) {
        scratch.clear();
        view.append_to(scratch);
        c.set(index, scratch);
    });
    c.insert_cursor = insert_cursor;
    return c;
}

// ---------------------------------------------------------------- memory

ArrayMemoryStats Array::memory_stats() const {
    ArrayMemoryStats s;
    s.implementation = static_cast<std::uint8_t>(options_.implementation);
    s.element_count = count_;
    s.logical_length = length();
    s.directory_depth = depth_;
    // Walks the whole tree instead of using the running figures, which gives check_invariants an
    // independent value to compare.
    root_->accumulate(s);
    s.value_live_bytes = storage_.live_bytes();
    s.value_dead_bytes = storage_.dead_bytes();
    s.value_allocated_bytes = storage_.allocated_bytes();
    s.total_allocated_bytes = s.value_allocated_bytes + s.leaf_table_bytes + s.directory_table_bytes +
                              s.slice_count * sizeof(Slice) + s.directory_nodes * sizeof(Directory) +
                              sizeof(Array);
    s.realtime_reserved = realtime_reserved_ ? 1 : 0;
    s.reserved_max_index = reserved_max_index_;
    s.reserved_value_capacity = storage_.reserved_values();
    s.reserved_value_bytes = storage_.reserved_bytes();
    return s;
}

// Adds the same terms as total_allocated_bytes in memory_stats, taken from the running figures. A
// term added to one sum must be added to the other.
std::uint64_t Array::value_bytes() const {
    return storage_.allocated_bytes() + leaf_table_bytes_ + directory_table_bytes_ +
           slice_count_ * sizeof(Slice) + directory_nodes_ * sizeof(Directory) + sizeof(Array);
}

const char* Array::check_invariants() const {
    if (const char* e = storage_.check_invariants()) return e;
    const ArrayMemoryStats s = memory_stats();
    if (s.slice_count != slice_count_ || s.dense_slices != dense_slices_ ||
        s.directory_nodes != directory_nodes_ || s.directory_table_bytes != directory_table_bytes_ ||
        s.leaf_table_bytes != leaf_table_bytes_) {
        return "array: running tree figures differ from the tree";
    }
    std::uint64_t n = 0, top = 0;
    bool ordered = true;
    std::uint64_t previous = 0;
    // Walks in index order, so each index must exceed the one before it and the last one seen is
    // the largest. The n != 0 test lets a first index of 0 pass.
    for_each([&](std::uint64_t index, const EncodedStringView&) {
        if (n != 0 && index <= previous) ordered = false;
        previous = index;
        top = index;
        ++n;
    });
    if (!ordered) return "array: elements out of index order or repeated";
    if (n != count_) return "array: count differs from the set slots";
    if (n != storage_.live_values()) return "array: count differs from the live values";
    if ((n == 0 ? 0 : top) != highest_) return "array: highest is not the largest set index";
    const char* broken = nullptr;
    // Takes itself as a parameter because a lambda cannot call itself by name.
    const auto check_slices = [&](const auto& self, const Directory& node) -> void {
        if (node.leaf_level) {
            for (const auto& slice : node.slices) {
                if (!slice) continue;
                std::uint32_t live = 0;
                if (slice->dense) {
                    if (slice->size > slice->capacity) broken = "array: dense width above capacity";
                    for (std::uint32_t k = 0; k < slice->size; ++k) live += slice->cell(k) != kEmptyCell;
                    if (realtime() && (slice->size != options_.slice_slots || slice->base != 0)) {
                        broken = "array: real-time slice not dense over all slots";
                    }
                } else {
                    // A real-time slice without data is allowed: slice_for_write creates it
                    // sparse, and it becomes dense when its table is made.
                    if (realtime() && slice->data) broken = "array: real-time slice is sparse";
                    if (slice->size != slice->live) broken = "array: sparse size differs from live";
                    for (std::uint32_t i = 1; i < slice->size; ++i) {
                        if (slice->entry_slot(i - 1) >= slice->entry_slot(i))
                            broken = "array: sparse entries unsorted";
                    }
                    live = slice->size;
                }
                if (live != slice->live) broken = "array: slice live count";
            }
            return;
        }
        for (const auto& child : node.children) {
            if (child) self(self, *child);
        }
    };
    check_slices(check_slices, *root_);
    return broken;
}

}  // namespace skelda::core
