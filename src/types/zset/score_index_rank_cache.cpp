// The rank location cache: in exact mode the block id and position of every member, in
// block-hint mode its block id and a position hint checked on use. Block ids stay with a block
// across splits and merges; block_index_by_id turns one into the block's current index.

#include "types/zset/score_index.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/memory_resource.h"
#include "types/zset/score_index_tables.h"

namespace skelda::core {

using detail::grow_filled;

// Does nothing when the block already has an id. The table grows before the id is taken, so a
// refused allocation leaves both the block and next_block_id unchanged. With next_block_id at 5,
// the table gets 6 entries, the block gets id 5 and the counter becomes 6.
void ZSetScoreIndex::assign_block_id(Block& block) {
    if (!cache_on() || block.block_id != kNoBlockId) return;
    if (next_block_id == 0xFFFFFFFF) throw std::length_error(kZSetBlockIdsExhausted);
    grow_filled(block_index_by_id, std::uint64_t{next_block_id} + 1, kInvalidBlockIndex);
    block.block_id = next_block_id++;
}

// In wide mode a member inside the 16-bit column needs no room here, because
// promote_block_hints_step extends the 32-bit column over that part. Only members past its end
// grow the wide column directly.
void ZSetScoreIndex::ensure_block_hint_capacity(std::uint32_t m) {
    if (!wide_hints)
        grow_filled(block_hints16, std::uint64_t{m} + 1, kInvalidBlockHint16);
    else if (m >= block_hints16.size())
        grow_filled(block_hints32, std::uint64_t{m} + 1, kInvalidBlockHint32);
}

// Starts moving the hints to the 32-bit column; allocates nothing, the steps do.
void ZSetScoreIndex::promote_block_hints_to_wide() noexcept {
    // Without this return, a second call during a move would reset hints_promoted and start the
    // copying over.
    if (wide_hints) return;
    wide_hints = true;
    hints_promoted = 0;
}

// One step of the move (charged; a refusal changes nothing). The last one gives the 16-bit column back.
void ZSetScoreIndex::promote_block_hints_step() {
    if (!hints_promoting()) return;
    const std::uint64_t end = std::min(hints_promoted + kHintPromotionStep, block_hints16.size());
    grow_filled(block_hints32, end, kInvalidBlockHint32);
    for (std::uint64_t i = hints_promoted; i < end; ++i) {
        // An invalid narrow entry is skipped, not copied, since write_block_hint may already have
        // put a wide id in the 32-bit slot for this member.
        if (block_hints16[i] != kInvalidBlockHint16) block_hints32[i] = block_hints16[i];
    }
    hints_promoted = end;
    if (hints_promoted == block_hints16.size()) block_hints16.release();
}

void ZSetScoreIndex::write_block_hint(std::uint32_t m, std::uint32_t block_id) const noexcept {
    if (!wide_hints) {
        if (m < block_hints16.size() && block_id < narrow_hint_limit)
            block_hints16[m] = static_cast<std::uint16_t>(block_id);
        return;
    }
    // Until the move reaches m, the narrow slot is read first. An id that fits goes there and the
    // wide slot is cleared; a larger id invalidates the narrow slot, so hint_of falls through to
    // the wide one. If the wide column does not reach m yet, the larger id is dropped and lookups
    // use the full search.
    if (m >= hints_promoted && m < block_hints16.size()) {
        const bool narrow = block_id < narrow_hint_limit;
        block_hints16[m] = narrow ? static_cast<std::uint16_t>(block_id) : kInvalidBlockHint16;
        if (m < block_hints32.size()) block_hints32[m] = narrow ? kInvalidBlockHint32 : block_id;
        return;
    }
    if (m < block_hints32.size()) block_hints32[m] = block_id;
}

std::uint32_t ZSetScoreIndex::hint_of(std::uint32_t m) const noexcept {
    if (!wide_hints) {
        if (m >= block_hints16.size() || block_hints16[m] == kInvalidBlockHint16) return kInvalidBlockHint32;
        return block_hints16[m];
    }
    if (m >= hints_promoted && m < block_hints16.size() && block_hints16[m] != kInvalidBlockHint16)
        return block_hints16[m];
    return m < block_hints32.size() ? block_hints32[m] : kInvalidBlockHint32;
}

// The caller passes an existing block index b and a position p below 2^32. Exact mode packs both
// into one word: block id 3 and position 7 become 0x0000000300000007. Hint mode stores only the
// block id.
void ZSetScoreIndex::set_location(std::uint32_t m, std::uint64_t b, std::uint64_t p) {
    if (!cache_on()) return;
    Block& block = blocks[b];
    assign_block_id(block);
    block_index_by_id[block.block_id] = static_cast<std::uint32_t>(b);
    if (rank_cache_mode == kRankCacheExact) {
        grow_filled(exact_locations, std::uint64_t{m} + 1, kInvalidLocation);
        exact_locations[m] = (std::uint64_t{block.block_id} << 32) | p;
        return;
    }
    // The old position belonged to the member's former place. After clearing it, the next lookup
    // tries position 0, then searches the block and stores what it finds.
    if (m < position_hints.size()) position_hints[m] = kInvalidPositionHint;
    if (block.block_id >= narrow_hint_limit) promote_block_hints_to_wide();
    ensure_block_hint_capacity(m);
    write_block_hint(m, block.block_id);
}

void ZSetScoreIndex::clear_location(std::uint32_t m) noexcept {
    if (rank_cache_mode == kRankCacheExact) {
        if (m < exact_locations.size()) exact_locations[m] = kInvalidLocation;
    } else if (rank_cache_mode == kRankCacheBlockHint) {
        if (m < position_hints.size()) position_hints[m] = kInvalidPositionHint;
        // Both widths are cleared because during a move either column may hold the member's hint.
        if (m < block_hints16.size()) block_hints16[m] = kInvalidBlockHint16;
        if (m < block_hints32.size()) block_hints32[m] = kInvalidBlockHint32;
    }
}

void ZSetScoreIndex::clear_location_cache_storage() noexcept {
    exact_locations.clear();
    block_hints16.clear();
    block_hints32.clear();
    position_hints.clear();
    block_index_by_id.clear();
    next_block_id = 0;
    wide_hints = false;
    hints_promoted = 0;
    // Ids start again from 0 and the id table is now empty, so a block keeping its old id would
    // index past the table or clash with a new one.
    for (Block& b : blocks) b.block_id = kNoBlockId;
}

// To be used when blocks from b on have changed index. Members refer to block ids, so one table
// write per block suffices: if the block with id 9 slides from index 2 to 3, only
// block_index_by_id[9] changes.
void ZSetScoreIndex::refresh_block_indices_from(std::uint64_t b) {
    if (!cache_on()) return;
    for (std::uint64_t i = b; i < blocks.size(); ++i) {
        assign_block_id(blocks[i]);
        block_index_by_id[blocks[i].block_id] = static_cast<std::uint32_t>(i);
    }
}

void ZSetScoreIndex::refresh_block_locations_from(std::uint64_t b, std::uint64_t p) {
    if (!cache_on() || b >= blocks.size()) return;
    Block& block = blocks[b];
    assign_block_id(block);
    block_index_by_id[block.block_id] = static_cast<std::uint32_t>(b);
    if (rank_cache_mode == kRankCacheBlockHint && block.block_id >= narrow_hint_limit) promote_block_hints_to_wide();
    // Positions before p are left alone; from p to the end of the block each member is written
    // again, in exact mode with its new position.
    for (std::uint64_t i = p; i < block.count; ++i) {
        const std::uint32_t m = block.member_id(i);
        if (rank_cache_mode == kRankCacheExact) {
            grow_filled(exact_locations, std::uint64_t{m} + 1, kInvalidLocation);
            exact_locations[m] = (std::uint64_t{block.block_id} << 32) | i;
        } else {
            if (m < position_hints.size()) position_hints[m] = kInvalidPositionHint;
            ensure_block_hint_capacity(m);
            write_block_hint(m, block.block_id);
        }
    }
}

// A cached place is returned only after the member id and score found there match the entry. In
// exact mode a mismatch ends the lookup; in hint mode the hinted block is still searched.
std::optional<ZSetScoreIndex::Location> ZSetScoreIndex::cached_entry_location(
    const ZSetScoreEntry& e) const noexcept {
    if (!cache_on()) return std::nullopt;
    const std::uint32_t m = e.member_id;
    std::uint64_t id, pos;
    if (rank_cache_mode == kRankCacheExact) {
        if (m >= exact_locations.size() || exact_locations[m] == kInvalidLocation) return std::nullopt;
        id = exact_locations[m] >> 32;
        pos = exact_locations[m] & 0xFFFFFFFF;
    } else {
        const std::uint32_t h = hint_of(m);
        if (h == kInvalidBlockHint32) return std::nullopt;
        id = h;
        pos =
            (m < position_hints.size() && position_hints[m] != kInvalidPositionHint) ? position_hints[m] : 0;
    }
    if (id >= block_index_by_id.size() || block_index_by_id[id] == kInvalidBlockIndex) return std::nullopt;
    const std::uint64_t b = block_index_by_id[id];
    if (b >= blocks.size()) return std::nullopt;
    const Block& block = blocks[b];
    if (pos < block.count && block.member_id(pos) == m && block.score_equals(pos, e.score))
        return Location{b, pos};
    if (rank_cache_mode == kRankCacheExact) return std::nullopt;
    // The failed position is forgotten even if the search below finds nothing, so later lookups do
    // not try it again.
    if (pos < block.count && m < position_hints.size()) position_hints[m] = kInvalidPositionHint;
    ZSetScoreEntry probe = e;
    if (probe.prefix == 0) probe.prefix = compute_prefix(m);
    const std::uint64_t p = position_in_block(b, probe);
    if (p < block.count && block.member_id(p) == m && block.score_equals(p, e.score)) {
        repair_block_hint(m, b, p);
        return Location{b, p};
    }
    return std::nullopt;
}

void ZSetScoreIndex::repair_block_hint(std::uint32_t m, std::uint64_t b, std::uint64_t p) const noexcept {
    if (rank_cache_mode != kRankCacheBlockHint || b >= blocks.size() || p >= blocks[b].count) return;
    if (blocks[b].member_id(p) != m) return;
    // Growing the column may throw, and this runs inside noexcept lookups, so a refusal must end
    // here.
    try {
        grow_filled(position_hints, std::uint64_t{m} + 1, kInvalidPositionHint);
    } catch (...) {
        return;  // a hint is optional
    }
    position_hints[m] = static_cast<std::uint16_t>(p);
    if (blocks[b].block_id != kNoBlockId) write_block_hint(m, blocks[b].block_id);
}

std::optional<ZSetScoreIndex::Location> ZSetScoreIndex::find_entry(const ZSetScoreEntry& e0) const noexcept {
    ZSetScoreEntry e = e0;
    if (e.prefix == 0) e.prefix = compute_prefix(e.member_id);
    if (auto c = cached_entry_location(e)) return c;
    auto l = locate_entry(e);
    // The full search found what the cache missed, so hint mode records the place for the next
    // lookup.
    if (l && rank_cache_mode == kRankCacheBlockHint) repair_block_hint(e.member_id, l->block, l->position);
    return l;
}

std::uint64_t ZSetScoreIndex::location_cache_bytes() const noexcept {
    return exact_locations.allocated_bytes() + block_hints16.allocated_bytes() + block_hints32.allocated_bytes() +
           position_hints.allocated_bytes() + block_index_by_id.capacity() * 4;
}

}  // namespace skelda::core
