/*
 * Keeps a set's encoded members as byte runs addressed by dense ids, with counts of appended and
 * dead bytes. An append reserves a run at the cursor and then records its position and length; a
 * removal leaves the bytes in place, counts them dead and fills the gap with the last id. While a
 * compaction runs, both end with a call to the shared stepper, which works through the fresh-arena
 * methods here. The outer appended_bytes and dead_bytes cover both arenas together, while the
 * counts inside fresh cover the new arena alone.
 */
#include "types/set/set_storage.h"

#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"

namespace skelda::core {
SetStorage::SetStorage(StringEncodingOptions options, std::uint64_t chunk_bytes) : encoding(options) {
    // Any other size leaves the default of 2097152, which gives shift 21. The power of two lets a
    // position split into block and offset by shift and mask, and the 65536 minimum lets the
    // longest run a 16-bit length can record, 65535 bytes, fit in one block.
    if (chunk_bytes >= 65536 && chunk_bytes <= (std::uint64_t{1} << 31) && std::has_single_bit(chunk_bytes)) {
        member_chunk_bytes = chunk_bytes;
    }
    block_shift = static_cast<unsigned>(std::countr_zero(member_chunk_bytes));
    offset_mask = member_chunk_bytes - 1;
}

void SetStorage::reserve_ids(std::uint64_t n) {
    locations.reserve(n);
    lengths.reserve(n);
}

std::uint64_t SetStorage::run_start(std::uint64_t at, std::uint64_t n, unsigned shift) noexcept {
    const std::uint64_t chunk = std::uint64_t{1} << shift;
    // With shift 16, a run of 10 bytes at 65530 would end at 65540, past the block, so it starts
    // at 65536 and the 6 bytes before it stay unused.
    if ((at & (chunk - 1)) + n <= chunk) return at;
    return ((at >> shift) + 1) << shift;
}

std::uint32_t SetStorage::append(const EncodedString& member) {
    const std::uint64_t count = size();
    if (count >= kMaxMembers) throw std::length_error(kSetMemberIdSpaceExhausted);
    const std::uint64_t n = member.encoded_size();
    // 32-bit positions: refuse before a run would reach past 2^32 instead of wrapping.
    if (n > 0 && run_start(cursor, n, block_shift) + n > kArenaPositions)
        throw std::length_error(kSetArenaExhausted);
    // Both columns grow before any arena bytes are taken, so a refusal here leaves the cursor and
    // the byte counts as they were.
    locations.grow_for_one();
    lengths.grow_for_one();
    // The new id is at or above any compaction cursor: its bytes go to the old arena.
    std::uint32_t position = static_cast<std::uint32_t>(cursor);
    if (n > 0) {
        const RunReservation r =
            reserve_run_bytes(blocks, cursor, block_capacity, accounted_bytes, member_chunk_bytes,
                              block_shift, offset_mask, growth, kFirstBlockBytes, n);
        member.write_to(r.data);
        appended_bytes += n;
        position = r.location;
    }
    // An empty member records the bare cursor as its position; view() returns on length 0 before
    // it reads that value.
    locations.push_back(position);
    lengths.push_back(static_cast<std::uint16_t>(n));
    if (compacting_) Steps::step(*this);
    return static_cast<std::uint32_t>(count);
}

// Needs an id below size(), so the set must not be empty. The result tells the caller which id now
// answers to `id`; the two are equal when the last id was removed.
std::uint32_t SetStorage::remove(std::uint32_t id) noexcept {
    const auto last = static_cast<std::uint32_t>(size() - 1);
    const std::uint16_t removed = lengths[id];
    dead_bytes += removed;
    // An id below the compaction cursor has its bytes in the fresh arena, so they count as dead
    // there as well as in the total.
    if (id < compact_cursor) fresh.dead_bytes += removed;
    if (id != last) {
        const std::uint16_t n = lengths[last];
        if (id < compact_cursor && n > 0) {
            // The last id is at or above the cursor (old arena) and lands below it: its bytes must
            // be in the fresh arena now.
            Steps::move_last_below_cursor(*this, last, id);
        } else {
            locations[id] = locations[last];
        }
        // Written only after the copy above, and the last id is dropped later still, because the
        // copy reads the bytes through the last id's own location and length.
        lengths[id] = n;
    }
    locations.pop_back();
    lengths.pop_back();
    locations.release_spare_segment();
    lengths.release_spare_segment();
    // Dropping an id can bring size() down to the compaction cursor: with cursor 5 and 6 ids, any
    // removal leaves 5. The step then has to end the compaction to restore invariant (6).
    if (compacting_) Steps::step(*this);
    return last;
}

void SetStorage::make_fresh_room(std::uint64_t n) {
    if (n == 0 || fresh_run().room() >= n) return;
    if (run_start(fresh.cursor, n, block_shift) + n > kArenaPositions) throw std::length_error(kSetArenaExhausted);
    // The difference is the live total over both arenas, since copying a run raises both counts by
    // the same amount.
    fresh_run().make_room(n, appended_bytes - dead_bytes);
}

// Cannot report failure, so room for the run must exist beforehand. `from` must still have its
// bytes in the old arena. With 1000 bytes appended and 300 dead, copying 50 gives 1050 and 350:
// still 700 live, 50 of them now in fresh.
void SetStorage::copy_into_fresh(std::uint64_t from, std::uint64_t to) noexcept {
    const std::string_view bytes = view(from);
    const std::uint64_t n = bytes.size();
    locations[to] = fresh_run().place(bytes.data(), n);
    fresh.appended_bytes += n;
    // The old copy is dead from here.
    appended_bytes += n;
    dead_bytes += n;
}

void SetStorage::finish_compaction() noexcept {
    // Positions are relative to their own arena, so the locations stay valid once the fresh blocks
    // take over and the cursor returns to 0.
    blocks.swap(fresh.blocks);
    cursor = fresh.cursor;
    block_capacity = fresh.block_capacity;
    accounted_bytes = fresh.accounted_bytes;
    appended_bytes = fresh.appended_bytes;
    dead_bytes = fresh.dead_bytes;
    fresh = FreshArena{};  // frees the old blocks
    compact_cursor = 0;
    compacting_ = false;
    if (!detail::arena_compaction_suspended()) trim_last_block();
}

void SetStorage::shrink_to_fit() {
    try {
        blocks.shrink_to_fit();
    } catch (const std::bad_alloc&) {
    }
    trim_last_block();
}

// Replaces the last block by a smaller one when its unused tail is worth giving back. The block
// keeps its index and the bytes their offsets, so stored positions hold, but views into the old
// block do not.
void SetStorage::trim_last_block() noexcept {
    if (blocks.empty()) return;
    std::uint64_t used = cursor & offset_mask;
    // A cursor on a block boundary has offset 0 although the block before it may be full, so 0 is
    // read as a whole chunk unless the arena is untouched.
    if (used == 0 && cursor != 0) used = member_chunk_bytes;
    // A cursor at the start of the block after the last one leaves the last block full.
    if ((cursor >> block_shift) >= blocks.size()) used = block_capacity;
    const std::uint64_t need = page_block_alloc_bytes(used);
    if (block_capacity <= need || used == 0) return;
    try {
        PageBlock smaller = grow_page_block(blocks.back(), used, used);
        const std::uint64_t recorded = page_block_size(smaller);
        blocks.back() = std::move(smaller);
        accounted_bytes = accounted_bytes - block_capacity + recorded;
        block_capacity = recorded;
    } catch (...) {
        // Optional: the block stays as it was.
    }
}

void SetStorage::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("SetStorage invariant: " + what); };
    if (locations.size() != lengths.size() || lengths.size() > kMaxMembers) fail("(1) column sizes");
    if (const char* broken = detail::check_run_arena(blocks, cursor, block_capacity, accounted_bytes,
                                                     member_chunk_bytes, block_shift)) {
        fail(std::string("(2) ") + broken);
    }
    if (const char* broken = detail::check_run_arena(fresh.blocks, fresh.cursor, fresh.block_capacity,
                                                     fresh.accounted_bytes, member_chunk_bytes, block_shift)) {
        fail(std::string("(2) fresh arena: ") + broken);
    }
    std::uint64_t live = 0;
    std::uint64_t fresh_live = 0;
    for (std::uint64_t id = 0; id < size(); ++id) {
        const bool in_fresh = id < compact_cursor;
        // The outer counts include members already copied, so this sum takes every id, while
        // fresh_live takes just those below the cursor.
        live += lengths[id];
        if (in_fresh) fresh_live += lengths[id];
        if (lengths[id] == 0) continue;
        const std::vector<PageBlock>& arena = in_fresh ? fresh.blocks : blocks;
        const std::uint64_t end = in_fresh ? fresh.cursor : cursor;
        const std::uint64_t at = locations[id];
        const std::uint64_t block = at >> block_shift;
        if (block >= arena.size()) fail("(3) block of id " + std::to_string(id));
        if ((at & offset_mask) + lengths[id] > page_block_size(arena[block]) || at + lengths[id] > end) {
            fail("(3) bytes of id " + std::to_string(id));
        }
    }
    if (dead_bytes > appended_bytes || appended_bytes - dead_bytes != live) fail("(4) live bytes");
    if (fresh.dead_bytes > fresh.appended_bytes || fresh.appended_bytes - fresh.dead_bytes != fresh_live) {
        fail("(4) fresh arena live bytes");
    }
    if (cursor > kArenaPositions || fresh.cursor > kArenaPositions) fail("(5) cursor");
    // The conditional binds last: a running compaction is tested only for its cursor, an idle one
    // for a zero cursor and an empty fresh arena.
    if (compacting_ ? compact_cursor >= size() : compact_cursor != 0 || !fresh.blocks.empty() ||
                                                     fresh.cursor != 0 || fresh.appended_bytes != 0) {
        fail("(6) compaction cursor");
    }
}

}  // namespace skelda::core
