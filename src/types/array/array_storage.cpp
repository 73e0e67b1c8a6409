/*
 * Keeps the encoded bytes of an array's elements in page blocks and names each value by a 32-bit
 * id, so a value can move while its id stays. New and overwritten values both go through append,
 * which writes at the arena cursor; the caller then records position and length under the id.
 * Overwriting and releasing just count the old bytes as dead, and compact later copies the live
 * runs into new blocks and swaps them in. After reserve_realtime, append runs inside blocks
 * allocated up front and both compaction entry points return at once.
 */
#include "types/array/array_storage.h"

#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"

namespace skelda::core {
// chunk_bytes must be a power of two, because shift and mask split a position into block and
// offset. With 4096 the shift is 12 and the mask 4095, so position 5000 means block 1, offset 904.
ArrayStorage::ArrayStorage(std::uint64_t chunk_bytes, double growth, StringEncodingOptions encoding)
    : chunk_bytes_(chunk_bytes),
      block_shift_(static_cast<unsigned>(std::countr_zero(chunk_bytes))),
      offset_mask_(chunk_bytes - 1),
      growth_(growth),
      encoding_(encoding) {}

// Touches no id table: the caller stores the returned position. An empty value gets position 0,
// which may also be the first real run, so the length has to be checked before the position is
// used.
std::uint32_t ArrayStorage::append(const EncodedString& value) {
    const std::uint64_t n = value.encoded_size();
    if (n == 0) return 0;
    if (reserved_) {
        // A run ending exactly at the block's end still fits. With 4096-byte blocks and the cursor
        // at 4000, 96 bytes stay in the block, while 200 bytes start at 4096.
        if ((arena_cursor_ & offset_mask_) + n > chunk_bytes_) {
            // The tail of the current block is skipped for good.
            arena_cursor_ = ((arena_cursor_ >> block_shift_) + 1) << block_shift_;
        }
        // The first test protects the unsigned subtraction: the skip above can carry the cursor
        // past reserved_bytes_ when that is no multiple of the block size, and the difference
        // would then wrap to a huge number.
        if (arena_cursor_ > reserved_bytes_ || reserved_bytes_ - arena_cursor_ < n) {
            throw std::length_error(kArrayReservedBytesExhausted);
        }
        const std::uint64_t at = arena_cursor_;
        value.write_to(blocks_[at >> block_shift_].get() + (at & offset_mask_));
        arena_cursor_ += n;
        appended_bytes_ += n;
        return static_cast<std::uint32_t>(at);
    }
    // Where the run will start: here, or at the next block when it does not fit a full block.
    std::uint64_t start = arena_cursor_;
    if ((start & offset_mask_) + n > chunk_bytes_) start = ((start >> block_shift_) + 1) << block_shift_;
    // Positions are 32 bits and kFreeOffset is no position: refuse before one would wrap.
    if (start + n > position_limit_) throw std::length_error(kArrayArenaExhausted);
    // The cursor, the last block's capacity and the allocated total are handed over to be advanced
    // by the reservation, so this branch adds only to appended_bytes_ itself.
    const RunReservation r =
        reserve_run_bytes(blocks_, arena_cursor_, block_capacity_, allocated_bytes_, chunk_bytes_,
                          block_shift_, offset_mask_, growth_, kFirstBlockBytes, n);
    value.write_to(r.data);
    appended_bytes_ += n;
    return r.location;
}

// Makes room for one more id in all three tables, so the push_backs in take_id cannot reallocate.
// Capacity starts at 8 and doubles: 8, 16, 32.
void ArrayStorage::grow_id_tables() {
    const std::size_t cap = offsets_.capacity();
    if (offsets_.size() < cap && lengths_.size() < lengths_.capacity() && free_ids_.capacity() >= cap) return;
    const std::size_t target = cap == 0 ? 8 : cap * 2;
    // Free ids first and offsets last: a refusal part-way keeps free_ids at least as large as
    // offsets, so a later deletion still never allocates.
    reserve_memory_vector(free_ids_, target);
    reserve_memory_vector(lengths_, target);
    reserve_memory_vector(offsets_, target);
}

// Prefers a released id to a new one, so the tables grow only when every id is in use.
std::uint32_t ArrayStorage::take_id(const EncodedString& value) {
    if (free_ids_.empty()) {
        // Counts table entries, not live values; released ids are reused without passing this
        // limit.
        if (reserved_ && offsets_.size() >= reserved_values_)
            throw std::length_error(kArrayReservedValuesExhausted);
        if (offsets_.size() >= kMaxIds) throw std::length_error(kArrayValueIdSpaceExhausted);
        // Tables first: a refused growth then leaves no appended bytes behind.
        grow_id_tables();
        const std::uint32_t at = append(value);
        // The id is the index the next push_back will fill, so it is read before the tables
        // change.
        const auto id = static_cast<std::uint32_t>(offsets_.size());
        offsets_.push_back(at);
        lengths_.push_back(value.encoded_size());
        ++live_values_;
        return id;
    }
    // Placed before the id leaves the free list: if append throws, the id is still listed as free
    // and nothing leaks.
    const std::uint32_t at = append(value);
    const std::uint32_t id = free_ids_.back();
    free_ids_.pop_back();
    offsets_[id] = at;
    lengths_[id] = value.encoded_size();
    ++live_values_;
    return id;
}

// The new bytes are placed first, so a refused append leaves the old value readable. The old
// length must be added to dead_bytes_ before it is overwritten. Compaction is left to the caller.
void ArrayStorage::replace(std::uint32_t id, const EncodedString& value) {
    const std::uint32_t at = append(value);
    dead_bytes_ += lengths_[id];
    offsets_[id] = at;
    lengths_[id] = value.encoded_size();
}

// The bytes stay where they are until a compaction; kFreeOffset is what makes compact skip the id.
void ArrayStorage::release(std::uint32_t id) noexcept {
    dead_bytes_ += lengths_[id];
    offsets_[id] = kFreeOffset;
    lengths_[id] = 0;
    free_ids_.push_back(id);  // capacity kept at least that of offsets_
    --live_values_;
}

void ArrayStorage::compact_if_needed() noexcept {
    // With 10000 bytes appended, 6000 dead ones leave 4000 live and trigger a compaction, while
    // 4500 dead ones leave 5500 live and do not.
    if (reserved_ || dead_bytes_ < kCompactionDeadBytes || dead_bytes_ < appended_bytes_ - dead_bytes_)
        return;
    try {
        compact();
    } catch (const std::bad_alloc&) {
        // The arena stays as it was; the write that triggered the compaction stands.
    }
}

// Works on local tables and blocks until the swaps at the end, so an exception part-way discards
// the copy alone. Ids, lengths_ and free_ids_ keep their contents.
void ArrayStorage::compact() {
    if (detail::arena_compaction_suspended() || dead_bytes_ == 0 || reserved_) return;
    std::vector<std::uint32_t> offsets;
    reserve_memory_vector(offsets, offsets_.size());
    offsets.assign(offsets_.size(), kFreeOffset);
    std::vector<PageBlock> blocks;
    std::uint64_t cursor = 0, capacity = 0, allocated = 0, copied = 0;
    for (std::size_t id = 0; id < offsets_.size(); ++id) {
        const std::uint32_t at = offsets_[id];
        if (at == kFreeOffset) continue;
        const std::uint16_t n = lengths_[id];
        if (n == 0) {
            // An empty value needs a position other than kFreeOffset, or its id would look free.
            offsets[id] = 0;
            continue;
        }
        // Live bytes only ever move down, so every new position is below its old one.
        const RunReservation r = reserve_run_bytes(blocks, cursor, capacity, allocated, chunk_bytes_,
                                                   block_shift_, offset_mask_, growth_, kFirstBlockBytes, n);
        std::memcpy(r.data, blocks_[at >> block_shift_].get() + (at & offset_mask_), n);
        offsets[id] = r.location;
        copied += n;
    }
    // Trim the last block to its used bytes when that saves pages.
    std::uint64_t tail = cursor & offset_mask_;
    // A zero tail with a nonzero cursor means the last block is exactly full: with 4096-byte
    // blocks, cursor 8192 gives tail 4096.
    if (tail == 0 && cursor != 0) tail = chunk_bytes_;
    if (!blocks.empty() && page_block_alloc_bytes(tail) < capacity) {
        PageBlock trimmed = grow_page_block(blocks.back(), tail, tail);
        allocated -= capacity - page_block_size(trimmed);
        capacity = page_block_size(trimmed);
        blocks.back() = std::move(trimmed);
    }
    offsets_.swap(offsets);
    blocks_.swap(blocks);
    arena_cursor_ = cursor;
    block_capacity_ = capacity;
    allocated_bytes_ = allocated;
    appended_bytes_ = copied;
    dead_bytes_ = 0;
}

void ArrayStorage::reserve_realtime(std::uint64_t values, std::uint64_t bytes) {
    if (reserved_ || !offsets_.empty() || appended_bytes_ != 0 || live_values_ != 0) {
        throw std::length_error(kArrayReserveNeedsEmpty);
    }
    if (values < 1 || values > kMaxReservedValues) throw std::length_error(kArrayValueReservationRange);
    if (bytes < 1 || bytes > kMaxReservedBytes) throw std::length_error(kArrayByteReservationRange);
    std::vector<std::uint32_t> offsets, free_ids;
    std::vector<std::uint16_t> lengths;
    reserve_memory_vector(offsets, values);
    reserve_memory_vector(lengths, values);
    reserve_memory_vector(free_ids, values);
    // Touch every page now so that no set takes a page fault later.
    std::memset(static_cast<void*>(offsets.data()), 0xFF, values * sizeof(std::uint32_t));
    std::memset(static_cast<void*>(free_ids.data()), 0xFF, values * sizeof(std::uint32_t));
    std::memset(static_cast<void*>(lengths.data()), 0, values * sizeof(std::uint16_t));
    // Rounds up to whole blocks: 5000 bytes with 4096-byte blocks take two. append still stops at
    // 5000, because reserved_bytes_ keeps the requested figure.
    const std::uint64_t count = (bytes + chunk_bytes_ - 1) / chunk_bytes_;
    std::vector<PageBlock> blocks;
    reserve_memory_vector(blocks, count);
    for (std::uint64_t i = 0; i < count; ++i) {
        detail::charge_active_budget(page_block_alloc_bytes(chunk_bytes_));
        PageBlock block = alloc_page_block_unchecked(chunk_bytes_);
        std::memset(block.get(), 0, chunk_bytes_);
        blocks.push_back(std::move(block));
    }
    // The members change only here, after every allocation has succeeded.
    offsets_.swap(offsets);
    lengths_.swap(lengths);
    free_ids_.swap(free_ids);
    blocks_.swap(blocks);
    block_capacity_ = chunk_bytes_;
    allocated_bytes_ = page_block_alloc_bytes(chunk_bytes_) * count;
    reserved_values_ = values;
    reserved_bytes_ = bytes;
    reserved_ = true;
    arena_cursor_ = 0;
}

const char* ArrayStorage::check_invariants() const {
    if (offsets_.size() != lengths_.size()) return "array storage: offsets and lengths differ in size";
    // release is noexcept and pushes onto free_ids_, so this table must have room for every id.
    if (free_ids_.capacity() < offsets_.capacity())
        return "array storage: free-id table smaller than offsets";
    std::uint64_t live = 0;
    for (std::size_t id = 0; id < offsets_.size(); ++id) {
        if (offsets_[id] == kFreeOffset) {
            if (lengths_[id] != 0) return "array storage: free id with a length";
            continue;
        }
        ++live;
        const std::uint64_t at = offsets_[id], n = lengths_[id];
        if (n == 0) continue;
        if ((at & offset_mask_) + n > chunk_bytes_) return "array storage: value spans two blocks";
        if ((at >> block_shift_) >= blocks_.size()) return "array storage: value outside the blocks";
        if (at + n > arena_cursor_) return "array storage: value beyond the cursor";
    }
    if (live != live_values_) return "array storage: live value count";
    if (live + free_ids_.size() != offsets_.size())
        return "array storage: free ids do not match free offsets";
    for (const std::uint32_t id : free_ids_) {
        if (id >= offsets_.size() || offsets_[id] != kFreeOffset) return "array storage: free id in use";
    }
    if (dead_bytes_ > appended_bytes_) return "array storage: dead bytes above appended bytes";
    // Reserved storage is left out because all its blocks exist from the start, however far the
    // cursor has come.
    if (!reserved_) {
        if (const char* e = detail::check_run_arena(blocks_, arena_cursor_, block_capacity_, allocated_bytes_,
                                                    chunk_bytes_, block_shift_)) {
            return e;
        }
    }
    return nullptr;
}

}  // namespace skelda::core
