#pragma once
// The key arena: the page blocks that hold every key's bytes, the tails of long string values
// and the small blobs of hashes, with the per-id columns that locate each key. The Keyspace
// owns one; the hash values of that keyspace write their small blobs into it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/growth.h"
#include "foundation/page_block.h"

namespace skelda::core {

class Keyspace;

// The key arena and the per-id location columns. The key index reads key
// bytes through view().
//
// The arena is a set of page blocks addressed by {block, offset}. Runs are appended to the
// current block; a run that does not fit starts a new block (the full one is left as it is, so
// a write never copies earlier bytes). Runs of kOwnBlockBytes or more get a block of their own,
// so that overwriting a large value is one copy into a block of the same size class, which the
// page-block reserve hands back without a system call. Every block counts the bytes handed out
// in it (`used`) and those no longer referred to (`dead`); a block whose bytes are all dead is
// queued in `emptied` and given back at the next maintenance point (never while a caller may still
// read the bytes it just replaced), and its index is reused. The evacuation of mostly dead blocks
// runs in bounded steps (see Keyspace::compact_arena_if_needed).
//
// Arena invariants (Keyspace::check_invariants):
//   (a) blocks, meta have one entry per index; a freed index has a null block, zero meta and is in
//       free_slots; free_slots and emptied never need to grow (capacity >= blocks.size());
//   (b) accounted_bytes is the sum of the sizes of the blocks held, own_bytes that of the blocks of
//       single runs; appended_bytes and dead_bytes are the sums of used and dead; dead <= used <=
//       block size for every block;
//   (c) `current` is a held shared block (or kNoBlock) and `fill` == its used bytes;
//   (d) used - dead of a block equals the bytes of the keys, tails and blobs that lie in it;
//   (e) victim blocks are held, shared and not the current block.
// Failure: a new block and every vector growth are charged before they happen; a refused charge
// leaves the arena as it was.
struct KeyspaceStorage {
    static constexpr std::uint64_t kMaxBlockBytes = 1ull << 20;
    static constexpr double kGrowth = kQuarterPowerOfTwo;
    static constexpr std::uint64_t kInitialBlockBytes = 64;
    static constexpr std::uint64_t kOwnBlockBytes = 16384;
    static constexpr std::uint32_t kNoBlock = ~std::uint32_t{0};

    enum : std::uint8_t { kOwnBlock = 1, kVictim = 2, kQueued = 4 };
    struct BlockMeta {
        std::uint32_t used = 0;
        std::uint32_t dead = 0;
        std::uint8_t flags = 0;
    };

    std::vector<PageBlock> blocks;
    std::vector<BlockMeta> meta;
    std::vector<std::uint32_t> free_slots;  // indexes of freed blocks, reused first
    std::vector<std::uint32_t> emptied;     // held blocks whose bytes are all dead
    std::uint32_t current = kNoBlock;
    std::uint64_t fill = 0;
    std::uint64_t block_capacity = 0;  // size of the current block
    std::uint64_t accounted_bytes = 0;
    std::uint64_t own_bytes = 0;       // sizes of the blocks of single runs
    std::uint64_t appended_bytes = 0;  // handed out in held blocks
    std::uint64_t dead_bytes = 0;      // no longer referred to, in held blocks
    std::uint64_t max_block_bytes = kMaxBlockBytes;
    std::uint64_t own_block_bytes = kOwnBlockBytes;
    double growth = kGrowth;
    std::uint64_t blocks_started = 0;  // shared blocks begun: an evacuation is chosen once per block
    ChunkedColumn<std::uint32_t> key_block;
    ChunkedColumn<std::uint32_t> key_offset;
    ChunkedColumn<std::uint16_t> key_length;

    std::string_view view(std::uint64_t id) const {
        const std::uint16_t len = key_length[id];
        if (len == 0) return {};
        return {blocks[key_block[id]].get() + key_offset[id], len};
    }
    const char* at(std::uint32_t block, std::uint32_t offset) const { return blocks[block].get() + offset; }

    // n contiguous bytes in the arena (n <= 1 MiB), counted as used; charged.
    RunReservationSplit reserve(std::uint64_t n);
    // Room for n bytes (0 < n < own_block_bytes) that replace the run of old_n bytes at
    // {block, offset}, when that run is the last one of the current block, no other holder (a
    // snapshot, a reply) shares the block and n bytes fit from offset on: the run is then rewritten
    // where it is, counted as n used bytes, and leaves nothing dead. Null, with nothing changed,
    // when any of that does not hold. Never allocates or throws.
    char* reuse_last_run(std::uint32_t block, std::uint32_t offset, std::uint64_t old_n, std::uint64_t n) noexcept {
        if (block != current || current == kNoBlock || old_n == 0 || n == 0 || n >= own_block_bytes ||
            offset + old_n != fill || offset + n > block_capacity || blocks[current].use_count() != 1) {
            return nullptr;
        }
        fill = offset + n;
        meta[current].used = static_cast<std::uint32_t>(fill);
        appended_bytes = appended_bytes - old_n + n;
        return blocks[current].get() + offset;
    }
    // Size of the shared block that reserve() begins next for a run of n bytes.
    std::uint64_t shared_block_bytes(std::uint64_t n) const noexcept;
    // Counts n bytes at `block` as no longer referred to. Never allocates or throws.
    void retire(std::uint32_t block, std::uint64_t n) noexcept {
        if (n == 0) return;
        BlockMeta& m = meta[block];
        m.dead += static_cast<std::uint32_t>(n);
        dead_bytes += n;
        if (m.dead == m.used && block != current && (m.flags & kQueued) == 0) {
            m.flags |= kQueued;
            emptied.push_back(block);  // capacity kept >= blocks.size()
        }
    }
    // Whether compact_arena_if_needed has work: emptied blocks, an evacuation under way, or
    // enough dead bytes to choose one.
    bool maintenance_due() const noexcept {
        return !emptied.empty() || evacuating || (evacuation_warranted() && blocks_started != chosen_at);
    }
    // Dead bytes past 64 KiB and a quarter of the held ones: an evacuation is chosen. The arena
    // then holds at most about a third more than its live bytes.
    bool evacuation_warranted() const noexcept {
        return dead_bytes > 65535 && 4 * dead_bytes >= appended_bytes;
    }
    // Gives every emptied block back to the page-block reserve. Never throws.
    void free_emptied() noexcept;
    // Whether block b is being evacuated.
    bool is_victim(std::uint32_t b) const noexcept { return (meta[b].flags & kVictim) != 0; }

    bool evacuating = false;
    std::uint64_t scan_id = 0;       // next id the evacuation looks at
    std::uint64_t victim_bytes = 0;  // sizes of the victims still held
    std::uint64_t chosen_at = ~std::uint64_t{0};
    std::uint64_t moved_bytes = 0;  // copied by evacuations since start
    // The next shared block was seen kept in the page-block reserve at this size and block count.
    std::uint64_t ready_len = 0;
    std::uint64_t ready_at = ~std::uint64_t{0};

private:
    std::uint32_t start_block(std::uint64_t size, bool own);
    void free_block(std::uint32_t b) noexcept;
    void close_current() noexcept;
    friend class Keyspace;
};

// Texts of the keyspace's std::length_error / std::logic_error exceptions.
inline constexpr const char* kKeyTooLarge = "keyspace key too large";
inline constexpr const char* kKeyIdSpaceExhausted = "keyspace id space exhausted";
inline constexpr const char* kValueTailTooLarge = "keyspace value tail too large";
inline constexpr const char* kObjectBlobTooLarge = "keyspace object blob too large";

}  // namespace skelda::core
