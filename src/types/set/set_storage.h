#pragma once
// SetStorage: the members of a set in its full form, under dense 32-bit member ids.
//
// Each member's encoded bytes (EncodedString, compression allowed) are appended to a byte-run
// arena of page blocks; per id, `locations` holds the arena position (block << block_shift |
// offset) and `lengths` the stored length. Removing an id moves the last id into it, so ids stay
// 0 .. size-1; the removed bytes stay in the arena as dead bytes until compact().
//
// Invariants (check_invariants checks exactly these):
//   (1) locations and lengths have the same size, at most kMaxMembers;
//   (2) the arena satisfies the byte-run arena invariants;
//   (3) every member's bytes lie inside one block, below the cursor;
//   (4) dead_bytes <= appended_bytes, and the live bytes (appended - dead) equal the sum of lengths;
//   (5) the cursor never passes 2^32 (positions are 32 bits wide).
//
// Memory and failure: the id columns grow through reserve_memory_vector and the arena through
// reserve_run_bytes, both charged before they allocate. An append that throws (MaxMemoryExceeded,
// "set member id space exhausted", "set arena exhausted") stores nothing (the columns may have
// grown); compact() that throws leaves the storage exactly as it was.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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
        return {blocks[at >> block_shift].get() + (at & offset_mask), n};
    }
    EncodedStringView encoded_view(std::uint64_t id) const noexcept {
        return EncodedStringView(view(id), {}, !encoding.verbatim());
    }

    // Makes the id columns hold `n` ids without growing again (capacity stepped by kGrowth).
    void reserve_ids(std::uint64_t n);
    // Stores the member as the next id and returns it.
    std::uint32_t append(const EncodedString& member);
    // Counts the id's bytes dead, moves the last id into it and drops the last; returns the
    // former last id.
    std::uint32_t remove(std::uint32_t id) noexcept;
    // Rewrites the live bytes into fresh blocks; nothing while compaction is suspended or when
    // nothing is dead.
    void compact();
    // Trims the columns and the last block.
    void shrink_to_fit();

    // The first arena position of a run of n bytes placed at `cursor` (the start of the next
    // block when the run does not fit the current one's largest size).
    static std::uint64_t run_start(std::uint64_t cursor, std::uint64_t n, unsigned shift) noexcept;

    std::uint64_t allocated_bytes() const noexcept {
        return accounted_bytes + locations.capacity() * sizeof(std::uint32_t) +
               lengths.capacity() * sizeof(std::uint16_t) + blocks.capacity() * sizeof(PageBlock);
    }

    void check_invariants() const;

    std::vector<std::uint32_t> locations;
    std::vector<std::uint16_t> lengths;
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
};

}  // namespace skelda::core
