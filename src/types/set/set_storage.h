#pragma once
// SetStorage: the members of a set in its full form, under dense 32-bit member ids.
//
// Each member's encoded bytes (EncodedString, compression allowed) are appended to a byte-run
// arena of page blocks; per id, `locations` holds the arena position (block << block_shift |
// offset) and `lengths` the stored length, both in ChunkedColumns, so a growing set never copies
// them. Removing an id moves the last id into it, so ids stay 0 .. size-1; the removed bytes stay
// in the arena as dead bytes until a compaction rewrites the live ones.
//
// Compaction runs in bounded steps. While it runs, ids below `compact_cursor` have their bytes in
// the fresh arena (`fresh`) and ids at or above it in the old one (`blocks`); view(id) picks the
// arena by that one compare (with no compaction the cursor is 0 and every id is in `blocks`). Each
// later append or removal moves up to kCompactionStepIds ids at the cursor into the fresh arena;
// a removal that moves the last id into a freed id below the cursor copies that member into the
// fresh arena at once; appended members take the next id, at or above the cursor, so they go to
// the old arena. When the cursor reaches the size, the fresh arena replaces the old one and the old
// blocks are freed. The fresh arena keeps room for the last id's bytes in its current block after
// every step, so that copy needs no allocation.
//
// Invariants (check_invariants checks exactly these):
//   (1) locations and lengths have the same size, at most kMaxMembers;
//   (2) the arena (and, while compacting, the fresh arena) satisfies the byte-run arena invariants;
//   (3) every member's bytes lie inside one block of the arena its id picks, below that arena's
//       cursor;
//   (4) dead_bytes <= appended_bytes, and the live bytes (appended - dead) equal the sum of lengths;
//       while compacting, the same holds for the fresh arena's counts and the ids below the cursor;
//   (5) the cursors never pass 2^32 (positions are 32 bits wide);
//   (6) compact_cursor is 0 with no compaction and below size() while one runs; the fresh arena is
//       empty with no compaction.
//
// Memory and failure: the id columns and the arenas charge before they allocate. An append that
// throws (MaxMemoryExceeded, "set member id space exhausted", "set arena exhausted") stores
// nothing (the columns may have grown); a compaction step that is refused moves nothing and is
// tried again on the next operation; compact() that throws leaves every member as it was (its
// compaction may stay under way). The copy a removal must make runs against the bytes the old arena
// gives back when the compaction ends, so the ceiling does not refuse it.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/page_block.h"
#include "store/string_encoding.h"

namespace skelda::core {

inline constexpr const char* kSetMemberIdSpaceExhausted = "set member id space exhausted";
inline constexpr const char* kSetArenaExhausted = "set arena exhausted";

class SetStorage {
public:
    static constexpr std::uint64_t kMaxMembers = 0xFFFFFFFFull;
    static constexpr std::uint64_t kDefaultChunkBytes = 2097152;
    static constexpr std::uint64_t kArenaPositions = std::uint64_t{1} << 32;
    static constexpr std::uint64_t kFirstBlockBytes = 64;
    static constexpr double kGrowth = 1.189207115002721;  // 2^(1/4)

    SetStorage(StringEncodingOptions encoding, std::uint64_t chunk_bytes);

    std::uint64_t size() const noexcept { return lengths.size(); }
    std::string_view view(std::uint64_t id) const noexcept {
        const std::uint16_t n = lengths[id];
        if (n == 0) return {};
        const std::uint32_t at = locations[id];
        const std::vector<PageBlock>& from = id < compact_cursor ? fresh.blocks : blocks;
        return {from[at >> block_shift].get() + (at & offset_mask), n};
    }
    EncodedStringView encoded_view(std::uint64_t id) const noexcept {
        return EncodedStringView(view(id), {}, !encoding.verbatim());
    }

    // Makes the id columns hold `n` ids without growing again.
    void reserve_ids(std::uint64_t n);
    // Stores the member as the next id and returns it; then advances a running compaction.
    std::uint32_t append(const EncodedString& member);
    // Counts the id's bytes dead, moves the last id into it and drops the last; returns the
    // former last id. Then advances a running compaction.
    std::uint32_t remove(std::uint32_t id) noexcept;
    // Starts a compaction when none runs and something is dead, and takes its first step; nothing
    // while compaction is suspended.
    void begin_compaction() noexcept;
    bool compacting() const noexcept { return compacting_; }
    // Rewrites the live bytes into fresh blocks in one call (finishing a running compaction);
    // nothing while compaction is suspended or when nothing is dead.
    void compact();
    // Trims the columns and the last block.
    void shrink_to_fit();

    // The first arena position of a run of n bytes placed at `cursor` (the start of the next
    // block when the run does not fit the current one's largest size).
    static std::uint64_t run_start(std::uint64_t cursor, std::uint64_t n, unsigned shift) noexcept;

    // Both arenas while a compaction runs.
    std::uint64_t allocated_bytes() const noexcept {
        return accounted_bytes + fresh.accounted_bytes + locations.allocated_bytes() + lengths.allocated_bytes() +
               (blocks.capacity() + fresh.blocks.capacity()) * sizeof(PageBlock);
    }

    void check_invariants() const;

    static constexpr std::uint64_t kCompactionStepIds = 8;

    // The arena a compaction writes into.
    struct FreshArena {
        std::vector<PageBlock> blocks;
        std::uint64_t cursor = 0;
        std::uint64_t block_capacity = 0;
        std::uint64_t accounted_bytes = 0;
        std::uint64_t appended_bytes = 0;
        std::uint64_t dead_bytes = 0;
    };

    ChunkedColumn<std::uint32_t> locations;
    ChunkedColumn<std::uint16_t> lengths;
    std::vector<PageBlock> blocks;
    std::uint64_t cursor = 0;
    std::uint64_t appended_bytes = 0;
    std::uint64_t dead_bytes = 0;
    std::uint64_t block_capacity = 0;
    std::uint64_t accounted_bytes = 0;
    std::uint64_t member_chunk_bytes = kDefaultChunkBytes;
    unsigned block_shift = 21;
    std::uint64_t offset_mask = kDefaultChunkBytes - 1;
    double growth = kGrowth;
    StringEncodingOptions encoding{};
    std::uint64_t compact_cursor = 0;
    FreshArena fresh;

private:
    // Free bytes at the fresh cursor in the fresh arena's current block.
    std::uint64_t fresh_room() const noexcept;
    // Makes the fresh arena's current block hold n more bytes at its cursor, taking none of them.
    void make_fresh_room(std::uint64_t n);
    // make_fresh_room for the member a removal brings below the cursor, which cannot be refused.
    void make_room_for_moved_member(std::uint64_t n) noexcept;
    // Copies n bytes to the fresh cursor; REQUIRES fresh_room() >= n. Returns their position.
    std::uint32_t place_fresh(const char* bytes, std::uint64_t n) noexcept;
    // Moves the id at the compaction cursor into the fresh arena and advances the cursor.
    void move_one();
    // Moves up to kCompactionStepIds ids (none while suspended), keeps room for the last id's
    // bytes, and ends the compaction when every id has moved.
    void advance_compaction() noexcept;
    void finish_compaction() noexcept;
    void trim_last_block() noexcept;

    bool compacting_ = false;
};

}  // namespace skelda::core
