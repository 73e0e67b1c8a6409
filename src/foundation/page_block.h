#pragma once
// Page blocks and the byte-run arenas built from them.
//
// A page block is a `std::shared_ptr<char[]>` owning its bytes through a `PageBlockDeleter`:
// `malloc` below one page, a locked private anonymous mapping of whole pages from one page on
// (or a huge-page mapping, see huge_pages.h). Mappings of whole pages are taken from and given back
// to the idle reserve of page_block_reserve.h, so steady writes make no system call; the bytes of a
// block are therefore not zero when it is handed out. Its size, wherever a replacement charges only its
// growth, is the deleter's `len`; an empty pointer has size 0.
//
// A byte-run arena is state kept by its owner (key arena, value arenas, member storages) and
// passed by reference: a vector of blocks, a running cursor (block = cursor >> shift,
// offset = cursor & mask), the capacity of the last block and the sum of all block sizes.
// Arena invariants (checked by `detail::check_run_arena`):
//   (1) the cursor lies in the last block, or at the start of the block after it;
//   (2) `block_capacity` is the size of the last block (0 with no blocks);
//   (3) `accounted_bytes` is the sum of the sizes of all blocks;
//   (4) no block is larger than `max_block_bytes`;
//   (5) the cursor's offset in an existing last block is at most `block_capacity`.
// A run never spans two blocks.
// Blocks may be shared with another holder (a copied member storage, a hash's held blob
// reference); a reservation into a shared last block first makes a private copy, so the other
// holder's bytes never change. Pointers into the last block are invalidated by growth and by that
// copy: owners keep locations and re-resolve them through `blocks`.
//
// Failure: every new or grown block is charged before it exists, so MaxMemoryExceeded leaves
// blocks, cursor, block_capacity and accounted_bytes as they were (a growth of the block vector
// that succeeded before a failing block charge stays). malloc/mmap failure throws std::bad_alloc.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// A build with a leak checker (the address sanitizer's, of gcc or clang).
#if defined(__SANITIZE_ADDRESS__)
#define SKELDA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKELDA_LEAK_CHECKED 1
#endif
#endif

namespace skelda::core {

struct PageBlockDeleter {
    std::uint64_t len = 0;  // bytes as allocated: requested size (heap), whole pages or mapping size
    bool mapped = false;    // a mapping when true, else free(p)
    bool reserved = false;  // a mapping that goes back to the idle reserve (page_block_reserve.h)
    bool scanned = false;   // a mapping registered with the leak checker (alloc_pointer_page_block)
    void operator()(char* p) const noexcept;
};

using PageBlock = std::shared_ptr<char[]>;

// System page size (4,096 when the system gives none), computed once.
std::uint64_t page_bytes() noexcept;

// Bytes a block of n bytes occupies: n below one page, else n rounded up to whole pages.
std::uint64_t page_block_alloc_bytes(std::uint64_t n);

// The size an arena gives a block of at least n bytes: n below one page, else whole pages in size
// classes (every page count up to 16, then eight classes per doubling: at most 1/8 more). Freed
// blocks are kept for reuse by size, and an arena rebuilt from other records then asks for sizes
// that were freed before; with a size for every page count they would rarely match.
std::uint64_t page_block_class_bytes(std::uint64_t n);

// The recorded size of a block (its deleter's len), 0 for an empty pointer.
std::uint64_t page_block_size(const std::shared_ptr<char[]>& block) noexcept;

// A block of n usable bytes, charging nothing.
std::shared_ptr<char[]> alloc_page_block_unchecked(std::uint64_t n);

// Charges page_block_alloc_bytes(n) to the active budget, then allocates.
std::shared_ptr<char[]> alloc_page_block(std::uint64_t n);

// As alloc_page_block, for a block that holds pointers to allocations. A leak checker scans the heap
// but no mapping, so in a sanitized build a mapped block is registered with it for as long as it
// lives; elsewhere this is alloc_page_block.
std::shared_ptr<char[]> alloc_pointer_page_block(std::uint64_t n);

// A new block of n bytes holding a copy of the first `used` bytes of `old`; charges only the size
// above old's size. `old` is left as it is; the caller installs the new block.
// REQUIRES: used <= min(n, size of old).
std::shared_ptr<char[]> grow_page_block(const std::shared_ptr<char[]>& old, std::uint64_t used,
                                        std::uint64_t n);

// As grow_page_block without the copy: the caller fills the block itself.
std::shared_ptr<char[]> alloc_replacement_page_block(const std::shared_ptr<char[]>& old, std::uint64_t n);

struct RunReservation {
    std::uint32_t location;  // cursor value at which the run starts (truncated to 32 bits)
    char* data;              // n writable bytes, null when n is 0
};

struct RunReservationSplit {
    std::uint32_t block;   // block index
    std::uint32_t offset;  // offset in the block
    char* data;            // n writable bytes, null when n is 0
};

// Reserves n contiguous bytes at the cursor (see the arena invariants above). The last block
// grows by `growth` (rounded to a size class from one page on) up to max_block_bytes; a run that
// cannot fit a full-size block closes it (offering it to maybe_freeze_block_to_huge) and starts
// the next block at min(class of max(n, initial_block_bytes), max_block_bytes) bytes.
// REQUIRES: max_block_bytes == 1 << shift, mask == max_block_bytes - 1, growth > 1,
// n <= max_block_bytes (a larger n throws std::length_error).
RunReservation reserve_run_bytes(std::vector<std::shared_ptr<char[]>>& blocks, std::uint64_t& cursor,
                                 std::uint64_t& block_capacity, std::uint64_t& accounted_bytes,
                                 std::uint64_t max_block_bytes, unsigned shift, std::uint64_t mask,
                                 double growth, std::uint64_t initial_block_bytes, std::uint64_t n);

// The same allocator, giving the location as block index and offset.
RunReservationSplit reserve_run_bytes_split(std::vector<std::shared_ptr<char[]>>& blocks,
                                            std::uint64_t& cursor, std::uint64_t& block_capacity,
                                            std::uint64_t& accounted_bytes, std::uint64_t max_block_bytes,
                                            unsigned shift, std::uint64_t mask, double growth,
                                            std::uint64_t initial_block_bytes, std::uint64_t n);

namespace detail {

// Held once per forked child (background save, snapshot stream) from fork to reap. Arena and value
// compaction does nothing while it is not 0, because parent and child share blocks copy-on-write.
// Changed with relaxed additions; read with a plain load.
inline std::atomic<std::uint64_t> arena_compaction_suspensions{0};

inline bool arena_compaction_suspended() noexcept {
    return arena_compaction_suspensions.load(std::memory_order_relaxed) != 0;
}

// Checks the arena invariants listed at the top of this file; returns null when they hold, else a
// static text naming the first one broken (for the owners' check_invariants).
const char* check_run_arena(const std::vector<std::shared_ptr<char[]>>& blocks, std::uint64_t cursor,
                            std::uint64_t block_capacity, std::uint64_t accounted_bytes,
                            std::uint64_t max_block_bytes, unsigned shift);

}  // namespace detail
}  // namespace skelda::core
