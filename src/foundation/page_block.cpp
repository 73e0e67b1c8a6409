/*
 * Hands out reference-counted blocks of bytes and packs runs of bytes into vectors of such blocks.
 * Sizes below one page come from malloc; larger ones are whole pages taken from the idle reserve,
 * or mapped when it has none of that length, and the deleter stored with the pointer decides how
 * the memory goes back. Both reservation functions pass their caller's arena state to one shared
 * routine, which picks the place, replaces or adds a block if needed and moves the cursor last.
 * Budget charges come before allocation, so a refused charge leaves nothing to undo.
 */
#include "foundation/page_block.h"

#include <unistd.h>

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "foundation/huge_pages.h"
#include "foundation/memory.h"
#include "foundation/memory_resource.h"
#include "foundation/page_block_reserve.h"

#ifdef SKELDA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace skelda::core {
namespace {

[[noreturn]] void throw_block_alloc_failed() { throw std::bad_alloc(); }

[[noreturn]] void throw_run_too_large() { throw std::length_error("byte run larger than its arena block"); }

std::uint64_t round_up_to_pages(std::uint64_t n) {
    const std::uint64_t page = page_bytes();
    // Tested before the addition below, which would otherwise wrap and give a tiny size. With
    // 4,096-byte pages, 4,097 becomes 8,192 and 0 stays 0.
    if (n > std::numeric_limits<std::uint64_t>::max() - (page - 1)) throw_block_alloc_failed();
    return (n + page - 1) / page * page;
}

// Charges what a replacement of `old` by a block of n bytes adds.
void charge_replacement(const std::shared_ptr<char[]>& old, std::uint64_t n) {
    // Both sizes are compared as allocated, not as requested: replacing a 4,096-byte block by one
    // of 5,000 bytes charges 4,096, since the new one takes 8,192. A smaller or equal replacement
    // charges nothing, and the test also keeps the unsigned subtraction from wrapping.
    const std::uint64_t new_size = page_block_alloc_bytes(n);
    const std::uint64_t old_size = page_block_size(old);
    if (new_size > old_size) detail::charge_active_budget(new_size - old_size);
}

// The same place in both forms: location equals (block << shift) + offset. For an empty run, block
// may be an index that does not exist yet.
struct RunPlace {
    std::uint64_t location;
    std::uint64_t block;
    std::uint64_t offset;
    char* data;
};

// The one allocator behind both reservation forms. Works on locals and commits them at the end so
// that a failed charge leaves the arena state as it was.
RunPlace reserve_run(std::vector<std::shared_ptr<char[]>>& blocks, std::uint64_t& cursor,
                     std::uint64_t& block_capacity, std::uint64_t& accounted_bytes,
                     std::uint64_t max_block_bytes, unsigned shift, std::uint64_t mask, double growth,
                     std::uint64_t initial_block_bytes, std::uint64_t n) {
    // An empty run reports the cursor and changes nothing, so it neither creates a block nor
    // copies a shared one.
    if (n == 0) return {cursor, cursor >> shift, cursor & mask, nullptr};
    if (n > max_block_bytes) throw_run_too_large();

    std::uint64_t h = cursor >> shift;
    std::uint64_t off = cursor & mask;
    std::uint64_t location = cursor;

    if (h < blocks.size()) {
        const std::uint64_t end = off + n;
        if (end <= block_capacity) {
            // Another holder may read this block: write into a private copy of the same size (no
            // charge, sizes are equal) and leave theirs untouched.
            if (blocks[h].use_count() > 1) blocks[h] = grow_page_block(blocks[h], off, block_capacity);
        } else if (end > max_block_bytes) {
            // Runs never span blocks: close this one, its tail stays unused.
            if (maybe_freeze_block_to_huge(blocks[h], off, max_block_bytes, block_capacity,
                                           accounted_bytes)) {
                block_capacity = max_block_bytes;  // the closed block is still the last one
            }
            // Skips the unused tail. With 65,536-byte blocks, off 65,000 and n 1,000, location
            // moves on by 536 to the start of the next block. Only the local moves: if the next
            // allocation throws, the cursor still points into the closed block.
            location += max_block_bytes - off;
            h += 1;
            off = 0;
        } else {
            // For example, capacity 4,096, growth 1.5 and end 5,000 give 6,144, which the size
            // class turns into 8,192 with 4,096-byte pages.
            std::uint64_t target = static_cast<std::uint64_t>(static_cast<double>(block_capacity) * growth);
            if (target < end) target = end;
            if (target <= block_capacity) target = block_capacity + 1;
            target = page_block_class_bytes(target);
            // The cap cannot make the block too small, because this branch is reached only when
            // end <= max_block_bytes.
            const std::uint64_t new_capacity = target < max_block_bytes ? target : max_block_bytes;
            std::shared_ptr<char[]> grown = grow_page_block(blocks[h], off, new_capacity);
            blocks[h] = std::move(grown);
            const std::uint64_t size = page_block_alloc_bytes(new_capacity);
            // block_capacity still holds the old block's size here, so the difference keeps the
            // sum exact; it must be read before the next line overwrites it.
            accounted_bytes += size - block_capacity;
            block_capacity = size;
        }
    }

    // Reached with no blocks, after closing a block, or when the previous run filled its block to
    // the last byte.
    if (h >= blocks.size()) {
        reserve_memory_vector_for_push(blocks, 1);
        std::uint64_t size = n > initial_block_bytes ? n : initial_block_bytes;
        size = page_block_class_bytes(size);
        // Matters when initial_block_bytes is above the maximum; n was checked at the top, so the
        // run still fits.
        if (size > max_block_bytes) size = max_block_bytes;
        std::shared_ptr<char[]> block = alloc_page_block(size);
        blocks.push_back(std::move(block));  // capacity was reserved: cannot throw
        const std::uint64_t charged = page_block_alloc_bytes(size);
        accounted_bytes += charged;
        block_capacity = charged;
        h = blocks.size() - 1;
        off = 0;
        location = h << shift;
    }

    // A run that ends exactly at the block's maximum leaves the cursor at offset 0 of the next
    // index, which the next non-empty reservation turns into a new block.
    cursor = location + n;
    return {location, h, off, blocks[h].get() + off};
}

}  // namespace

void PageBlockDeleter::operator()(char* p) const noexcept {
    if (p == nullptr) return;
#ifdef SKELDA_LEAK_CHECKED
    // Must come before the memory is given back, since the reserve may hand the same range to a
    // new owner.
    if (scanned) __lsan_unregister_root_region(p, len);
#endif
    // Tested before mapped, because blocks from the reserve carry both flags.
    if (reserved) {
        detail::return_page_block(p, len);
    } else if (mapped) {
        detail::unmap_page_block(p, len);
    } else {
        std::free(p);
    }
}

std::uint64_t page_bytes() noexcept {
    static const std::uint64_t bytes = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::uint64_t>(page) : std::uint64_t{4096};
    }();
    return bytes;
}

std::uint64_t page_block_alloc_bytes(std::uint64_t n) { return n < page_bytes() ? n : round_up_to_pages(n); }

std::uint64_t page_block_class_bytes(std::uint64_t n) {
    if (n < page_bytes()) return n;
    const std::uint64_t page = page_bytes();
    std::uint64_t pages = round_up_to_pages(n) / page;
    if (pages > 16) {
        // The step is an eighth of the largest power of two not above the page count. For 100
        // pages that power is 64, the step 8 and the result 104; 17 pages become 18.
        const unsigned top = 63 - static_cast<unsigned>(std::countl_zero(pages));
        const std::uint64_t step = std::uint64_t{1} << (top - 3);
        // Ensures that neither the rounding nor the final multiplication by the page size can
        // overflow.
        if (pages > (std::numeric_limits<std::uint64_t>::max() - (step - 1)) / page) {
            throw_block_alloc_failed();
        }
        pages = (pages + step - 1) & ~(step - 1);
    }
    return pages * page;
}

std::uint64_t page_block_size(const std::shared_ptr<char[]>& block) noexcept {
    if (!block) return 0;
    const PageBlockDeleter* deleter = std::get_deleter<PageBlockDeleter>(block);
    // A pointer that owns its bytes through some other deleter also counts as size 0.
    return deleter != nullptr ? deleter->len : 0;
}

std::shared_ptr<char[]> alloc_page_block_unchecked(std::uint64_t n) {
    if (n < page_bytes()) {
        // malloc(0) may return null; a zero-byte block still needs a unique pointer.
        char* p = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
        if (p == nullptr) throw_block_alloc_failed();
        // The recorded length is n even for an empty block, so the one byte obtained for it is
        // never counted.
        return std::shared_ptr<char[]>(p, PageBlockDeleter{n, false});
    }
    const std::uint64_t len = round_up_to_pages(n);
    // The lookup matches the exact length only.
    char* p = detail::take_reserved_page_block(len);
    if (p == nullptr) p = detail::map_page_block(len);
    // Should the control block fail, shared_ptr hands p to the deleter, which files it again.
    return std::shared_ptr<char[]>(p, PageBlockDeleter{len, true, true});
}

std::shared_ptr<char[]> alloc_page_block(std::uint64_t n) {
    detail::charge_active_budget(page_block_alloc_bytes(n));
    return alloc_page_block_unchecked(n);
}

std::shared_ptr<char[]> alloc_pointer_page_block(std::uint64_t n) {
    std::shared_ptr<char[]> block = alloc_page_block(n);
#ifdef SKELDA_LEAK_CHECKED
    auto* deleter = std::get_deleter<PageBlockDeleter>(block);
    if (deleter->mapped) {
        __lsan_register_root_region(block.get(), deleter->len);
        // Set in the deleter stored with the block, which all copies of the pointer share, so the
        // last one to go unregisters the same range.
        deleter->scanned = true;
    }
#endif
    return block;
}

std::shared_ptr<char[]> grow_page_block(const std::shared_ptr<char[]>& old, std::uint64_t used,
                                        std::uint64_t n) {
    // Checks only the new size, and only in builds with assertions; that old really holds `used`
    // bytes is left to the caller.
    assert(used <= n);
    charge_replacement(old, n);
    std::shared_ptr<char[]> block = alloc_page_block_unchecked(n);
    if (used > 0 && old) std::memcpy(block.get(), old.get(), used);
    return block;
}

std::shared_ptr<char[]> alloc_replacement_page_block(const std::shared_ptr<char[]>& old, std::uint64_t n) {
    charge_replacement(old, n);
    return alloc_page_block_unchecked(n);
}

RunReservation reserve_run_bytes(std::vector<std::shared_ptr<char[]>>& blocks, std::uint64_t& cursor,
                                 std::uint64_t& block_capacity, std::uint64_t& accounted_bytes,
                                 std::uint64_t max_block_bytes, unsigned shift, std::uint64_t mask,
                                 double growth, std::uint64_t initial_block_bytes, std::uint64_t n) {
    const RunPlace place = reserve_run(blocks, cursor, block_capacity, accounted_bytes, max_block_bytes,
                                       shift, mask, growth, initial_block_bytes, n);
    return {static_cast<std::uint32_t>(place.location), place.data};
}

RunReservationSplit reserve_run_bytes_split(std::vector<std::shared_ptr<char[]>>& blocks,
                                            std::uint64_t& cursor, std::uint64_t& block_capacity,
                                            std::uint64_t& accounted_bytes, std::uint64_t max_block_bytes,
                                            unsigned shift, std::uint64_t mask, double growth,
                                            std::uint64_t initial_block_bytes, std::uint64_t n) {
    const RunPlace place = reserve_run(blocks, cursor, block_capacity, accounted_bytes, max_block_bytes,
                                       shift, mask, growth, initial_block_bytes, n);
    // Block and offset are narrowed separately, so this form reaches further than a single 32-bit
    // location: with shift 16, cursor 2^32 is block 65,536, offset 0 here, but location 0 in the
    // other form.
    return {static_cast<std::uint32_t>(place.block), static_cast<std::uint32_t>(place.offset), place.data};
}

namespace detail {

// For example, with shift 16 and blocks of 65,536 and 8,192 bytes, accounted_bytes must be 73,728,
// block_capacity 8,192, and a cursor from 65,536 to 73,728 passes.
const char* check_run_arena(const std::vector<std::shared_ptr<char[]>>& blocks, std::uint64_t cursor,
                            std::uint64_t block_capacity, std::uint64_t accounted_bytes,
                            std::uint64_t max_block_bytes, unsigned shift) {
    const std::uint64_t h = cursor >> shift;
    const std::uint64_t off = cursor & (max_block_bytes - 1);
    if (blocks.empty()) {
        if (cursor != 0) return "cursor set in an arena without blocks";
    } else if (!(h + 1 == blocks.size() || (h == blocks.size() && off == 0))) {
        return "cursor outside the last block";
    }
    std::uint64_t sum = 0;
    for (const auto& block : blocks) {
        const std::uint64_t size = page_block_size(block);
        if (size > max_block_bytes) return "block larger than the arena's block size";
        sum += size;
    }
    if (block_capacity != (blocks.empty() ? 0 : page_block_size(blocks.back()))) {
        return "block_capacity differs from the last block's size";
    }
    if (accounted_bytes != sum) return "accounted_bytes differs from the sum of block sizes";
    // Skipped when the cursor stands just after the last block, where there is no capacity to
    // compare with.
    if (h < blocks.size() && off > block_capacity) return "cursor past the last block's capacity";
    return nullptr;
}

}  // namespace detail
}  // namespace skelda::core
