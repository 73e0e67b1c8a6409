#pragma once
// The idle reserve of mapped page blocks.
//
// A mapped page block (whole pages, locked) that its last holder drops is kept here, filed by its
// exact size, instead of being unmapped; the next block of that size is taken from here instead of
// being mapped. Overwriting, appending, growing and deleting values thus reuse memory the process
// already holds, and the write path makes no mmap, mlock or munmap in steady state.
//
// Invariants:
//   (1) `idle_bytes` is the sum of the sizes of the blocks kept, and every kept block is a whole-page
//       private anonymous mapping, locked as it was when first mapped;
//   (2) after any return of a block, `idle_bytes` <= twice the limit; what lies above the limit is
//       retired by `release_page_block_reserve_excess`, which the server loop calls between
//       requests, and a block returned beyond twice the limit is retired where it is returned, so a
//       request that frees many blocks makes no munmap itself;
//   (5) retired mappings (blocks the reserve cannot keep, freed index arrays) are given back by
//       `release_retired_mappings` a bounded piece per call, oldest first: a locked mapping costs
//       about as much to give back as to make (tens of megabytes take milliseconds), so the loop
//       gives back a piece per turn rather than all in one. Beyond kRetiredMappingMaxBytes or
//       kRetiredMappingSlots a mapping is unmapped at once, so a process that never runs the loop
//       holds a bounded amount;
//   (3) every mapping made or released for page blocks is counted in `map_calls` / `unmap_calls`;
//   (4) at most one block is being prepared (`prepare_page_block`): mapped, faulted in a step at a
//       time, then locked and filed like a returned block once whole.
//
// Accounting: the memory ceiling counts the bytes held by stored data; an idle block is not stored
// data and is not counted (its bytes were charged while stored data held them, and they are charged
// again when a new holder takes them). Counting it would keep used memory at its peak after deletions
// and lock writes out. What the process holds beyond the ceiling is bounded by the limit between
// requests, and by twice the limit inside one.
//
// Failure: taking never fails (null means "none kept"); mapping throws std::bad_alloc; returning
// never throws (a block that cannot be filed is unmapped).
//
// Huge-page blocks and heap blocks below one page are not kept: the former are a scarce pool of the
// system's, the latter come from malloc, which makes no system call for them.

#include <cstdint>

namespace skelda::core::detail {

struct PageBlockReserveStats {
    std::uint64_t map_calls = 0;    // mmap of page blocks since start
    std::uint64_t unmap_calls = 0;  // munmap of page blocks since start
    std::uint64_t reused = 0;       // blocks taken from the reserve since start
    std::uint64_t idle_bytes = 0;   // bytes kept now
    std::uint64_t idle_blocks = 0;  // blocks kept now
    std::uint64_t limit_bytes = 0;  // bound on idle_bytes
    std::uint64_t prepared = 0;     // blocks filed by prepare_page_block since start
};

// Room for what the write path readies between requests (a few 64 KiB column chunks and one key
// arena block of at most 1 MiB) and for steady churn; a deletion's blocks beyond it go back to the
// system at the loop's next turn instead of staying locked in the process.
inline constexpr std::uint64_t kDefaultPageBlockReserveBytes = 4ull << 20;
// A free top of the C allocator's heap at least this large is handed back after a release of
// idle blocks (release_page_block_reserve_excess), whatever the allocator's own trim threshold.
inline constexpr std::uint64_t kReleasableHeapTopBytes = 1ull << 20;

PageBlockReserveStats page_block_reserve_stats() noexcept;

// Sets the bound on idle bytes; blocks above the new bound are unmapped now, and a block being
// prepared that the bound could not keep.
void set_page_block_reserve_limit(std::uint64_t bytes) noexcept;

// Unmaps idle blocks until at most keep_bytes remain (largest first), and a block being prepared
// that is larger.
void trim_page_block_reserve(std::uint64_t keep_bytes) noexcept;

// True while the idle bytes exceed the limit; one relaxed load, for the server loop's every turn.
bool page_block_reserve_has_excess() noexcept;

// Unmaps idle blocks until the idle bytes are within the limit; after a release of at least the
// limit's worth, or one that leaves a heap top of kReleasableHeapTopBytes free, also hands the C
// allocator's free memory back (malloc_trim).
void release_page_block_reserve_excess() noexcept;

// A kept block of exactly len bytes, or null when none is kept.
char* take_reserved_page_block(std::uint64_t len) noexcept;

// A fresh locked mapping of len bytes (a multiple of the page size), counted.
char* map_page_block(std::uint64_t len);

// Sees that `count` blocks of len bytes (a multiple of the page size) are kept, so that the requests
// that next ask for them do not map and fault them in: while fewer are kept, one is prepared,
// populating at most `step_bytes` of it per call. For the server loop, between requests. A
// preparation for another size is dropped. True once `count` blocks of len bytes are kept.
bool prepare_page_block(std::uint64_t len, std::uint64_t step_bytes, std::uint64_t count = 1) noexcept;

// Files a dropped mapped block of len bytes, or retires it when the reserve is full.
void return_page_block(char* p, std::uint64_t len) noexcept;

// Most bytes and mappings held retired before a retirement unmaps at once.
inline constexpr std::uint64_t kRetiredMappingMaxBytes = 512ull << 20;
inline constexpr std::uint64_t kRetiredMappingSlots = 1024;
// What the server loop gives back per turn (a few hundred microseconds under locked memory).
inline constexpr std::uint64_t kLoopRetiredReleaseBytes = 2ull << 20;

// Takes over a whole-page range of a mapping to give back later; unmaps it at once when the
// retired mappings are at their bounds.
void retire_mapping(void* at, std::uint64_t bytes) noexcept;
// Bytes retired and not yet given back; one relaxed load, for the server loop's every turn.
std::uint64_t retired_mapping_bytes() noexcept;
// Gives back up to max_bytes (whole pages, at least one) of retired mappings, oldest first.
// Returns whether any are left.
bool release_retired_mappings(std::uint64_t max_bytes) noexcept;

// Unmaps a mapping that is not to be kept (huge-page blocks), counted.
void unmap_page_block(char* p, std::uint64_t len) noexcept;

}  // namespace skelda::core::detail
