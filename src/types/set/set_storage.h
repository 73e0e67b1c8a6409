#pragma once
// SetStorage: the members of a set in its full form, under dense 32-bit member ids.
//
// Each member's encoded bytes (EncodedString, compression allowed) are appended to a byte-run
// arena of page blocks; per id, `locations` holds the arena position (block << block_shift |
// offset) and `lengths` the stored length, both in ChunkedColumns, so a growing set never copies
// them. Removing an id moves the last id into it, so ids stay 0 .. size-1; the removed bytes stay
// in the arena as dead bytes until a compaction rewrites the live ones.
//
// Compaction runs in bounded steps (foundation/stepped_compaction.h, where the rules of the
// steps, the removal's copy and their failures are). While it runs, ids below `compact_cursor`
// have their bytes in the fresh arena (`fresh`) and ids at or above it in the old one (`blocks`);
// view(id) picks the arena by that one compare (with no compaction the cursor is 0 and every id is
// in `blocks`). When the cursor reaches the size, the fresh arena's blocks replace `blocks`, the
// old blocks are freed and the last block is trimmed (unless compaction is suspended).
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
// nothing (the columns may have grown); a compaction step or compact() that is refused fails as
// the shared steps do (stepped_compaction.h), and a removal's copy is not refused.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/page_block.h"
#include "foundation/stepped_compaction.h"
#include "store/core/string_encoding.h"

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
    void begin_compaction() noexcept { Steps::begin(*this); }
    bool compacting() const noexcept { return compacting_; }
    // Rewrites the live bytes into fresh blocks in one call (finishing a running compaction);
    // nothing while compaction is suspended or when nothing is dead.
    void compact() { Steps::compact_all(*this); }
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
    friend struct SteppedCompaction<SetStorage>;
    using Steps = SteppedCompaction<SetStorage>;

    // What the shared steps use (stepped_compaction.h).
    std::uint64_t compaction_ids() const noexcept { return size(); }
    bool compaction_worth_starting() const noexcept { return dead_bytes != 0; }
    void start_fresh_arena() noexcept { compacting_ = true; }
    void prepare_compaction_step() noexcept {}
    // A set's blocks are never shared, so their room is written in place.
    bool fresh_room_for(std::uint64_t id) noexcept { return fresh_run().room() >= lengths[id]; }
    void make_fresh_room_for(std::uint64_t id) { make_fresh_room(lengths[id]); }
    void copy_into_fresh(std::uint64_t from, std::uint64_t to) noexcept;
    // The blocks the old arena gives back when the compaction ends.
    std::uint64_t old_arena_bytes() const noexcept { return accounted_bytes; }
    void finish_compaction() noexcept;

    ByteRunRef fresh_run() noexcept {
        return {fresh.blocks, fresh.cursor, fresh.block_capacity, fresh.accounted_bytes,
                member_chunk_bytes, block_shift, offset_mask, growth};
    }
    // Makes the fresh arena's current block hold n more bytes at its cursor, taking none of them.
    void make_fresh_room(std::uint64_t n);
    void trim_last_block() noexcept;

    bool compacting_ = false;
};

}  // namespace skelda::core
