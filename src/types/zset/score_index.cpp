// The score index itself: order and searches over the blocks, and the updates that keep the
// blocks, their first and last copies and both caches in step.

#include "types/zset/score_index.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/memory_resource.h"
#include "types/zset/score_index_tables.h"

namespace skelda::core {

using detail::grow_filled;

namespace {

// Reduces the result of `compare`, which may be any negative or positive int, to -1, 0 or 1. Bytes
// compare as unsigned values, and a name that is the beginning of a longer one sorts first.
int compare_bytes(std::string_view a, std::string_view b) noexcept {
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// ---- index: order and searches -------------------------------------------------------------

ZSetScoreIndex::ZSetScoreIndex(const ZSetMemberStorage* s, std::uint8_t mode, std::uint64_t t)
    : storage(s), rank_cache_mode(mode), target(t == 0 ? kDefaultTarget : t) {}

// Adds a block to, or takes it out of, the running totals. A block leaving the index must be
// counted out while its capacity and width are still intact, so callers do this before erasing it
// from `blocks`.
void ZSetScoreIndex::count_block(const Block& block, bool add) noexcept {
    const std::uint64_t c = block.capacity;
    const std::uint64_t bytes = c * block.record_bytes();
    if (add) {
        record_capacity += c;
        record_bytes += bytes;
    } else {
        record_capacity -= c;
        record_bytes -= bytes;
    }
}

// Swaps the block's old capacity for its new one in the running totals. The width does not change
// here, so one record size serves both sides. If the reallocation throws, the totals have not been
// touched yet.
void ZSetScoreIndex::reallocate_block(Block& block, std::uint64_t wanted) {
    const std::uint64_t before = block.capacity;
    block.reallocate(wanted);
    record_capacity = record_capacity - before + block.capacity;
    record_bytes = record_bytes - before * block.record_bytes() + std::uint64_t{block.capacity} * block.record_bytes();
}

void ZSetScoreIndex::widen_block(Block& block, ScoreWidth w, std::uint64_t wanted) {
    const std::uint64_t before = block.capacity;
    // The old byte count has to be taken before `widen`, since the record size changes with the
    // width.
    const std::uint64_t bytes_before = before * block.record_bytes();
    block.widen(w, wanted);
    record_capacity = record_capacity - before + block.capacity;
    record_bytes = record_bytes - bytes_before + std::uint64_t{block.capacity} * block.record_bytes();
}

// Makes the block able to hold `score` and `wanted` records, with one reallocation at most:
// widening takes the wanted count along, so the capacity test is needed only when the width
// already suffices. It never narrows a block.
void ZSetScoreIndex::fit_block(Block& block, double score, std::uint64_t wanted) {
    const ScoreWidth need = score_width_needed(score);
    if (need > block.width)
        widen_block(block, need, wanted);
    else if (block.capacity < wanted)
        reallocate_block(block, wanted);
}

std::uint64_t ZSetScoreIndex::insert_into_block(Block& block, std::uint64_t i, const ZSetScoreEntry& e) {
    // Room and width are settled before the record goes in; if that throws, the block still holds
    // its old records.
    fit_block(block, e.score, std::uint64_t{block.count} + 1);
    return block.insert(i, e);
}

std::uint32_t ZSetScoreIndex::compute_prefix(std::uint32_t id) const noexcept {
    return member_prefix(storage->view(id));
}

// The total order of the index: score, then prefix, then the member bytes. The prefix settles most
// ties without going to member storage, and equal ids end the comparison before any bytes are
// read. Scores 0 and -0 tie. A NaN would tie with every score and break the order, so the searches
// need scores that are not NaN.
int ZSetScoreIndex::compare(const ZSetScoreEntry& a, const ZSetScoreEntry& b) const noexcept {
    if (a.score < b.score) return -1;
    if (b.score < a.score) return 1;
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    if (a.member_id == b.member_id) return 0;
    return compare_bytes(storage->view(a.member_id), storage->view(b.member_id));
}

int ZSetScoreIndex::compare_record(const Block& block, std::uint64_t i,
                                   const ZSetScoreEntry& e) const noexcept {
    return compare(block.at(i), e);
}

// Finds the first block whose last entry does not come before `e`, or `blocks.size()` when `e`
// lies after everything. With block maxima scored 10, 20 and 30, a score of 15 gives block 1. Only
// `block_max` is read, so a stale copy there would send searches to the wrong block.
std::uint64_t ZSetScoreIndex::block_for(const ZSetScoreEntry& e) const noexcept {
    std::uint64_t lo = 0, hi = blocks.size();
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (compare(block_max[mid], e) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Scores inside one block are usually spread about evenly between its first and last, so the
// search starts where the score would lie by that spread and gallops outward from there: the
// records it reads lie near one another (a few cache lines) where halving the whole block reads
// one distant line per step. A bad guess costs at most twice the comparisons of halving.
std::uint64_t ZSetScoreIndex::guess_in_block(std::uint64_t b, double score) const noexcept {
    const std::uint64_t n = blocks[b].count;
    const double first = block_min[b].score;
    const double last = block_max[b].score;
    // Short blocks gain nothing from a guess. A score equal to either end is also left to halving,
    // and the strict test rules out a zero spread, so the division below is never 0 / 0 from equal
    // ends.
    if (n <= 32 || !(first < score && score < last)) return kNoGuess;
    const double frac = (score - first) / (last - first);
    // With 101 records scored from 0 to 200, a score of 50 gives the fraction 0.25 and slot 25. An
    // infinite end or an overflowing spread can make the fraction 0 or NaN; both fail the test and
    // give slot 0, which is still a valid starting point.
    const std::uint64_t g = frac > 0 && frac < 1 ? static_cast<std::uint64_t>(frac * static_cast<double>(n - 1)) : 0;
    return g >= n ? n - 1 : g;
}

// Returns the first position whose record does not come before `e`, or `count` if there is none.
// Throughout, records below `lo` come before `e` and those from `hi` on do not; the gallop only
// narrows that range, so a poor guess costs time but cannot change the answer.
std::uint64_t ZSetScoreIndex::position_in_block(std::uint64_t b, const ZSetScoreEntry& e) const noexcept {
    const Block& block = blocks[b];
    std::uint64_t lo = 0, hi = block.count;
    if (const std::uint64_t g = guess_in_block(b, e.score); g != kNoGuess) {
        if (compare_record(block, g, e) < 0) {
            // Records up to g come before e: gallop up.
            lo = g + 1;
            for (std::uint64_t step = 1; lo < hi; step *= 2) {
                // From g = 40 the probes are 41, 42, 44 and 48. If 44 still comes before `e` and
                // 48 does not, halving is left with 45 to 48. The cap at `hi - 1` keeps the probe
                // on a real record.
                const std::uint64_t probe = std::min(g + step, hi - 1);
                if (compare_record(block, probe, e) < 0) {
                    lo = probe + 1;
                } else {
                    hi = probe;
                    break;
                }
            }
        } else {
            // Records from g on do not come before e: gallop down.
            hi = g;
            for (std::uint64_t step = 1; lo < hi; step *= 2) {
                // Going down from g = 40 the probes are 39, 38, 36, 32 and so on, stopping at slot
                // 0. Once slot 0 is found not to come before `e`, `hi` becomes 0 and both loops
                // end.
                const std::uint64_t probe = g >= step ? g - step : 0;
                if (compare_record(block, probe, e) < 0) {
                    lo = probe + 1;
                    break;
                }
                hi = probe;
            }
        }
    }
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (compare_record(block, mid, e) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Asks the processor to load the records that a search for `e` will read first, and returns the
// block number. A caller can pass that number to `locate_entry_in` and save the second block
// search, provided the blocks have not changed in between.
std::uint64_t ZSetScoreIndex::prefetch_entry(const ZSetScoreEntry& e) const noexcept {
    const std::uint64_t b = block_for(e);
    if (b >= blocks.size()) return b;
    const Block& block = blocks[b];
    const std::uint64_t g = guess_in_block(b, e.score);
    if (g == kNoGuess) {
        // Without a guess, `position_in_block` begins by halving, and its first probe is exactly
        // this middle record.
        __builtin_prefetch(block.record(block.count / 2));
        return b;
    }
    // The gallop reads the guessed record and a few on either side: the line before, its own
    // and the next cover the first steps either way.
    const auto at = reinterpret_cast<std::uintptr_t>(block.record(g));
    // The neighbouring lines may lie outside the block's buffer. That is harmless, because a
    // prefetch is only a hint and does not fault on a bad address.
    for (const std::uintptr_t line : {at - 64, at, at + 64}) __builtin_prefetch(reinterpret_cast<const void*>(line));
    return b;
}

std::optional<ZSetScoreIndex::Location> ZSetScoreIndex::locate_entry(const ZSetScoreEntry& e) const noexcept {
    if (blocks.empty()) return std::nullopt;
    return locate_entry_in(block_for(e), e);
}

// The search yields a lower bound, not a match, so the record found there must still have the same
// score and member id. A block number past the end, as `block_for` gives for an entry after all
// others, means not found.
std::optional<ZSetScoreIndex::Location> ZSetScoreIndex::locate_entry_in(std::uint64_t b,
                                                                        const ZSetScoreEntry& e) const noexcept {
    if (b >= blocks.size()) return std::nullopt;
    const std::uint64_t p = position_in_block(b, e);
    const Block& block = blocks[b];
    if (p < block.count && block.score_equals(p, e.score) && block.member_id(p) == e.member_id)
        return Location{b, p};
    return std::nullopt;
}

// Needs at least one block; `insert` and `rescore` deal with an empty index before calling it. An
// entry that sorts after everything is appended to the last block instead of opening a new one.
ZSetScoreIndex::Location ZSetScoreIndex::locate_insert_position(const ZSetScoreEntry& e) const noexcept {
    const std::uint64_t b = block_for(e);
    if (b >= blocks.size()) return {blocks.size() - 1, blocks.back().count};
    return {b, position_in_block(b, e)};
}

// The index width only grows here. It is an upper bound for the block widths, so it may stay wide
// after the score that needed it has gone; `assign_sorted` sets it afresh.
void ZSetScoreIndex::ensure_score_width(double score) { width = wider(width, score_width_needed(score)); }

// Needs a block that is not empty, since `count - 1` would wrap around at zero. It must run after
// any change to a block's first or last record, as the block search trusts these copies.
void ZSetScoreIndex::refresh_block_metadata(std::uint64_t b) noexcept {
    const Block& block = blocks[b];
    block_max[b] = block.at(block.count - 1);
    block_min[b] = block.at(0);
}

// Tests one record against its neighbours, looking into the adjoining block when it stands at an
// edge. Nothing else is checked, so it proves the order only if the rest was already sorted. A tie
// passes, which lets two ids with the same member bytes stand side by side.
bool ZSetScoreIndex::order_valid_at(std::uint64_t b, std::uint64_t p) const noexcept {
    const Block& block = blocks[b];
    const ZSetScoreEntry e = block.at(p);
    if (p > 0) {
        if (compare(block.at(p - 1), e) > 0) return false;
    } else if (b > 0) {
        if (compare(blocks[b - 1].at(blocks[b - 1].count - 1), e) > 0) return false;
    }
    if (p + 1 < block.count) {
        if (compare(e, block.at(p + 1)) > 0) return false;
    } else if (b + 1 < blocks.size()) {
        if (compare(e, blocks[b + 1].at(0)) > 0) return false;
    }
    return true;
}

void ZSetScoreIndex::copy_blocks_from(const ZSetScoreIndex& other) {
    storage = other.storage;
    entry_count = other.entry_count;
    width = other.width;
    next_block_id = other.next_block_id;
    narrow_hint_limit = other.narrow_hint_limit;
    wide_hints = other.wide_hints;
    hints_promoted = other.hints_promoted;
    rank_cache_mode = other.rank_cache_mode;
    target = other.target;
    blocks.clear();
    record_capacity = 0;
    record_bytes = 0;
    reserve_memory_vector(blocks, other.blocks.size());
    for (const Block& src : other.blocks) {
        const unsigned rb = src.record_bytes();
        // The budget is charged before the buffer is allocated, for the full capacity and not just
        // for the records in use.
        detail::charge_active_budget(std::uint64_t{src.capacity} * rb);
        Block b(src.width, src.target);
        b.records = new char[std::uint64_t{src.capacity} * rb];
        if (src.count > 0) std::memcpy(b.records, src.records, std::uint64_t{src.count} * rb);
        b.count = src.count;
        b.capacity = src.capacity;
        // The id comes along because the copied locations, hints and `block_index_by_id` name
        // blocks by id and would otherwise point at nothing.
        b.block_id = src.block_id;
        blocks.push_back(std::move(b));
        count_block(blocks.back(), true);
    }
    block_max = other.block_max;
    block_min = other.block_min;
    detail::copy_column(exact_locations, other.exact_locations);
    detail::copy_column(block_hints16, other.block_hints16);
    detail::copy_column(block_hints32, other.block_hints32);
    detail::copy_column(position_hints, other.position_hints);
    block_index_by_id = other.block_index_by_id;
    block_sums = other.block_sums;
    tree_leaf_base = other.tree_leaf_base;
}

// Rebuilds the index from entries that must already be in index order; nothing here sorts or
// checks them. Incoming prefixes are ignored and computed again from the member bytes. All blocks
// get the one width that the widest score needs.
void ZSetScoreIndex::assign_sorted(const std::vector<ZSetScoreEntry>& entries) {
    blocks.clear();
    record_capacity = 0;
    record_bytes = 0;
    block_max.clear();
    block_min.clear();
    clear_sum_tree();
    if (cache_on()) clear_location_cache_storage();
    ScoreWidth w = ScoreWidth::i16;
    for (const ZSetScoreEntry& e : entries) w = wider(w, score_width_needed(e.score));
    entry_count = entries.size();
    width = w;
    // Rounds up: 1000 entries with a target of 256 make 4 blocks, three of 256 and a last one of
    // 232. Every block starts at or below the target, which leaves room before the first split.
    const std::uint64_t nblocks = (entries.size() + target - 1) / target;
    reserve_memory_vector(blocks, nblocks);
    reserve_memory_vector(block_max, blocks.capacity());
    reserve_memory_vector(block_min, blocks.capacity());
    for (std::uint64_t start = 0; start < entries.size(); start += target) {
        const std::uint64_t n = std::min<std::uint64_t>(target, entries.size() - start);
        Block b(w, target);
        b.reallocate(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            ZSetScoreEntry e = entries[start + i];
            e.prefix = compute_prefix(e.member_id);
            b.write_entry(i, e);
        }
        b.count = static_cast<std::uint32_t>(n);
        blocks.push_back(std::move(b));
        count_block(blocks.back(), true);
        block_max.push_back(blocks.back().at(n - 1));
        block_min.push_back(blocks.back().at(0));
    }
    if (cache_on()) {
        clear_location_cache_storage();
        // Ids and locations are given out only once all blocks stand. The id comes first in each
        // round, because both the reverse index and the locations are written in terms of it.
        for (std::uint64_t b = 0; b < blocks.size(); ++b) {
            assign_block_id(blocks[b]);
            block_index_by_id[blocks[b].block_id] = static_cast<std::uint32_t>(b);
            refresh_block_locations_from(b, 0);
        }
    }
}

// ---- updates --------------------------------------------------------------------------------

void ZSetScoreIndex::refresh_after_split(std::uint64_t b) {
    // The split pushed every block after `b` up by one, so their index entries are stale, and the
    // new block needs its first one. Block `b` keeps its id and index, but half of its members now
    // live elsewhere, so locations are rewritten for both halves.
    if (cache_on()) refresh_block_indices_from(b + 1);
    refresh_block_locations_from(b, 0);
    refresh_block_locations_from(b + 1, 0);
}

// Adds an entry that must not be in the index yet; duplicates are not looked for. Cache columns
// are grown first, so a failure there leaves the blocks untouched. A prefix of 0 counts as not
// computed; if the true prefix is 0, it is merely worked out again.
void ZSetScoreIndex::insert(ZSetScoreEntry entry) {
    if (entry.prefix == 0) entry.prefix = compute_prefix(entry.member_id);
    ensure_score_width(entry.score);
    const std::uint32_t m = entry.member_id;
    if (rank_cache_mode == kRankCacheExact)
        grow_filled(exact_locations, std::uint64_t{m} + 1, kInvalidLocation);
    else if (rank_cache_mode == kRankCacheBlockHint) {
        ensure_block_hint_capacity(m);
        promote_block_hints_step();
    }
    if (blocks.empty()) {
        reserve_memory_vector_for_push(blocks, 1);
        reserve_memory_vector_for_push(block_max, 1);
        reserve_memory_vector_for_push(block_min, 1);
        // The first block starts at the width its first score needs.
        Block b(score_width_needed(entry.score), target);
        assign_block_id(b);
        b.reallocate(1);
        b.write_entry(0, entry);
        b.count = 1;
        blocks.push_back(std::move(b));
        // The index held no blocks, so the totals start from zero and then take in this first one.
        record_capacity = 0;
        record_bytes = 0;
        count_block(blocks[0], true);
        if (cache_on()) block_index_by_id[blocks[0].block_id] = 0;
        block_max.push_back(entry);
        block_min.push_back(entry);
        entry_count = 1;
        set_location(m, 0, 0);
        clear_sum_tree();
        return;
    }
    Location at = locate_insert_position(entry);
    // A block can be over the limit already if an earlier split failed for lack of memory or ids.
    // It is split before the insert, and an exception here reaches the caller with the entry not
    // added. The split moves positions, hence the second search.
    if (blocks[at.block].count > 2 * target) {
        split_block(at.block);
        refresh_after_split(at.block);
        clear_sum_tree();
        at = locate_insert_position(entry);
    }
    const std::uint64_t b = at.block;
    insert_into_block(blocks[b], at.position, entry);
    ++entry_count;
    // With a target of 256 a block may hold 512 entries; the 513th splits it into 256 and 257. The
    // entry is already in place, so a failed split is swallowed and the work goes on with the
    // larger block.
    if (blocks[b].count > 2 * target) {
        bool split = false;
        try {
            split_block(b);
            split = true;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
            // Out of block ids: the block stays larger, the index stays consistent.
        }
        if (split) {
            refresh_after_split(b);
            clear_sum_tree();
            return;
        }
    }
    refresh_block_metadata(b);
    adjust_sum_tree(b, 1);
    // Hints name just the block, so one write is enough. Exact locations include the position, and
    // every record from the insertion point on has moved.
    if (rank_cache_mode == kRankCacheBlockHint)
        set_location(m, b, at.position);
    else
        refresh_block_locations_from(b, at.position);
}

// Moves the upper half of block `b` into a new block at `b + 1`. Everything that can fail, from
// growing the vectors to allocating the new buffer, comes before the old block is cut, so an
// exception leaves the entries as they were. Callers must then run `refresh_after_split` and drop
// the sum tree, as neither happens here.
void ZSetScoreIndex::split_block(std::uint64_t b) {
    reserve_memory_vector_for_push(blocks, 1);
    // Doubles the capacity when the vector is full and otherwise asks for 0, which changes
    // nothing. With the space reserved, the `insert` calls at the end cannot allocate.
    reserve_memory_vector(block_max, block_max.size() + 1 > block_max.capacity()
                                         ? std::max<std::uint64_t>(block_max.capacity() * 2, 1)
                                         : 0);
    reserve_memory_vector(block_min, block_min.size() + 1 > block_min.capacity()
                                         ? std::max<std::uint64_t>(block_min.capacity() * 2, 1)
                                         : 0);
    if (cache_on()) {
        if (next_block_id == 0xFFFFFFFF) throw std::length_error(kZSetBlockIdsExhausted);
        if (block_index_by_id.capacity() < std::uint64_t{next_block_id} + 1) {
            reserve_memory_vector(
                block_index_by_id,
                std::max<std::uint64_t>(std::uint64_t{next_block_id} + 1, block_index_by_id.capacity() * 2));
        }
        // The new block's id would not fit the narrow hints, so they are widened now, while a
        // failure can still be passed on without harm.
        if (rank_cache_mode == kRankCacheBlockHint && next_block_id >= narrow_hint_limit)
            promote_block_hints_to_wide();
    }
    Block& old = blocks[b];
    const std::uint64_t old_capacity = old.capacity;
    const std::uint64_t n = old.count;
    const std::uint64_t h = n / 2;
    Block nb(old.width, old.target);
    nb.reallocate(n - h);
    std::memcpy(nb.records, old.record(h), (n - h) * old.record_bytes());
    nb.count = static_cast<std::uint32_t>(n - h);
    old.count = static_cast<std::uint32_t>(h);
    // Giving back the spare half of the old buffer is optional. If the smaller buffer cannot be
    // allocated, the block keeps the one it has.
    if (trim_enabled_) {
        const std::uint64_t want = Block::capacity_for(h, old.target);
        if (want < old.capacity) {
            try {
                old.reallocate(h);
            } catch (const std::bad_alloc&) {
            }
        }
    }
    // Accounts for the trim alone: without one, both lines leave the totals unchanged. The new
    // block is counted separately once it is in place.
    record_capacity = record_capacity - old_capacity + old.capacity;
    record_bytes = record_bytes - (old_capacity - old.capacity) * old.record_bytes();
    assign_block_id(nb);
    // Both ends are read now because `nb` is moved from in the next step.
    const ZSetScoreEntry nmax = nb.at(nb.count - 1);
    const ZSetScoreEntry nmin = nb.at(0);
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(b + 1), std::move(nb));
    count_block(blocks[b + 1], true);
    refresh_block_metadata(b);
    block_max.insert(block_max.begin() + static_cast<std::ptrdiff_t>(b + 1), nmax);
    block_min.insert(block_min.begin() + static_cast<std::ptrdiff_t>(b + 1), nmin);
}

// Removes the record at `p` and repairs what depends on it. A block that becomes empty is dropped
// from all columns; one that became small may be joined to a neighbour, as `policy` allows. After
// a merge or a drop, block indices held by the caller may be stale.
void ZSetScoreIndex::erase_at(std::uint64_t b, std::uint64_t p, EraseRebalancePolicy policy) {
    Block& block = blocks[b];
    const std::uint32_t m = block.member_id(p);
    block.erase(p);
    clear_location(m);
    --entry_count;
    if (block.count > 0) {
        refresh_block_metadata(b);
        adjust_sum_tree(b, -1);
        // With a target of 256, blocks under 128 or under 64 entries are merged, depending on the
        // policy.
        const std::uint64_t threshold = policy == EraseRebalancePolicy::merge_below_half      ? target / 2
                                        : policy == EraseRebalancePolicy::merge_below_quarter ? target / 4
                                                                                              : 0;
        if (policy != EraseRebalancePolicy::no_merge && block.count < threshold && blocks.size() > 1) {
            bool merged = false;
            try {
                // The last block has no successor, so its predecessor absorbs it instead.
                merged = merge_with_next(b + 1 < blocks.size() ? b : b - 1);
            } catch (const std::bad_alloc&) {
                // The merge changes nothing before its one allocation; the small block stays.
            }
            if (merged) {
                clear_sum_tree();
                return;
            }
        }
        // Records behind `p` moved down by one, which exact locations must follow. Block hints
        // stay right, because no record changed its block.
        if (rank_cache_mode == kRankCacheExact) refresh_block_locations_from(b, p);
        return;
    }
    // The id is retired and the totals are reduced while `block` still refers to the emptied
    // block; after the erase below the reference means another block or none.
    if (cache_on() && block.block_id != kNoBlockId) block_index_by_id[block.block_id] = kInvalidBlockIndex;
    count_block(block, false);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(b));
    block_max.erase(block_max.begin() + static_cast<std::ptrdiff_t>(b));
    block_min.erase(block_min.begin() + static_cast<std::ptrdiff_t>(b));
    if (cache_on()) refresh_block_indices_from(b);
    clear_sum_tree();
}

// Appends block `b + 1` to block `b` and removes it; needs `b + 1` to exist. Returns false, with
// nothing changed, when the memory budget forbids it. A merge that exceeds twice the target is
// split again at once, which evens out the two blocks.
bool ZSetScoreIndex::merge_with_next(std::uint64_t b) {
    Block& a = blocks[b];
    const Block& nx = blocks[b + 1];
    const std::uint64_t m = std::uint64_t{a.count} + nx.count;
    // The joined block takes the wider of the two widths.
    const ScoreWidth w = wider(a.width, nx.width);
    if (detail::ActiveMemoryBudget* budget = detail::active_memory_budget) {
        // Under a memory ceiling, a merge that would lead straight to a split is refused, as the
        // split needs another buffer.
        if (budget->ceiling != nullptr && budget->ceiling->limit != 0 && m > 2 * target) return false;
        const std::uint64_t cap = std::max<std::uint64_t>(Block::capacity_for(m, a.target), a.capacity);
        const std::uint64_t held = std::uint64_t{a.capacity} * a.record_bytes();
        const std::uint64_t wanted = cap * Block::record_bytes(w);
        // Only growth is asked for: going from 4000 to 6000 bytes requests 2000, and a buffer that
        // is already big enough requests 0.
        if (!budget->allows(wanted > held ? wanted - held : 0)) return false;
    }
    // A fresh buffer (wider, or larger) starts at its first slot; otherwise the records move to
    // the front when the ones joining would not fit after them.
    if (w != a.width)
        widen_block(a, w, m);
    else if (a.capacity < m)
        reallocate_block(a, m);
    else if (a.room_at_end() < nx.count)
        a.move_to_front();
    // Equal widths share one record layout, so the bytes can be copied as they are. Otherwise each
    // entry is decoded and written again in the width of the joined block.
    if (nx.width == a.width) {
        std::memcpy(a.record(a.count), nx.records, std::uint64_t{nx.count} * nx.record_bytes());
    } else {
        for (std::uint64_t i = 0; i < nx.count; ++i) a.write_entry(a.count + i, nx.at(i));
    }
    a.count = static_cast<std::uint32_t>(m);
    if (cache_on() && nx.block_id != kNoBlockId) block_index_by_id[nx.block_id] = kInvalidBlockIndex;
    count_block(nx, false);
    blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(b + 1));
    block_max.erase(block_max.begin() + static_cast<std::ptrdiff_t>(b + 1));
    block_min.erase(block_min.begin() + static_cast<std::ptrdiff_t>(b + 1));
    if (cache_on()) refresh_block_indices_from(b + 1);
    refresh_block_metadata(b);
    clear_sum_tree();
    // For example, 100 and 500 entries with a target of 256 give 600, which becomes 300 and 300.
    // If the split fails, the joined block stays whole and is still valid; the refresh below then
    // covers it.
    if (blocks[b].count > 2 * target) {
        try {
            split_block(b);
            refresh_after_split(b);
            return true;
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    refresh_block_locations_from(b, 0);
    return true;
}

// Joins block `g` to a neighbour after an entry has left it, but only if the result needs no
// split. With a target of 256, a block of 100 entries accepts a neighbour of up to 412. Running
// out of memory is ignored, since the rescore itself is already complete.
void ZSetScoreIndex::merge_after_rescore(std::uint64_t g) {
    if (blocks.size() <= 1 || blocks[g].count >= target / 2) return;
    const std::uint64_t first = g + 1 < blocks.size() ? g : g - 1;
    if (std::uint64_t{blocks[first].count} + blocks[first + 1].count > 2 * target) return;
    try {
        if (merge_with_next(first)) clear_sum_tree();
    } catch (const std::bad_alloc&) {
    }
}

// Moves a member to a new score. Within one block the record is shifted in place; between blocks
// it is inserted at the new place before the old one is erased, so a failed allocation leaves the
// member at its old score. Returns false if the old entry is not found.
bool ZSetScoreIndex::rescore(ZSetScoreEntry old_entry, ZSetScoreEntry new_entry) {
    if (blocks.empty()) return false;
    if (old_entry.prefix == 0) old_entry.prefix = compute_prefix(old_entry.member_id);
    // Both entries stand for the same member, so the prefix carries over.
    if (new_entry.prefix == 0) new_entry.prefix = old_entry.prefix;
    ensure_score_width(new_entry.score);
    const auto found = find_entry(old_entry);
    if (!found) return false;
    std::uint64_t g = found->block;
    const std::uint64_t c = found->position;
    Location ins = locate_insert_position(new_entry);
    const std::uint32_t m = old_entry.member_id;
    if (ins.block == g) {
        Block& block = blocks[g];
        fit_block(block, new_entry.score, block.count);
        // The insert position was found with the old record still in place, so it is one too high
        // when the record moves up. From slot 2 to insert position 5 the target is 4: records 3
        // and 4 move down to 2 and 3.
        const std::uint64_t t = c < ins.position ? ins.position - 1 : ins.position;
        if (t == c) {
            block.write_score(c, new_entry.score);
        } else {
            const unsigned rb = block.record_bytes();
            if (t > c)
                std::memmove(block.record(c), block.record(c + 1), (t - c) * rb);
            else
                std::memmove(block.record(t + 1), block.record(t), (c - t) * rb);
            block.write_entry(t, {new_entry.score, m, new_entry.prefix});
        }
        refresh_block_metadata(g);
        if (rank_cache_mode == kRankCacheExact)
            refresh_block_locations_from(g, std::min(c, t));
        else if (rank_cache_mode == kRankCacheBlockHint)
            set_location(m, g, t);
        return true;
    }
    std::uint64_t o = ins.block;
    std::uint64_t r = ins.position;
    // Splits one entry earlier than `insert` would, so that the block stays within twice the
    // target after the new record.
    if (blocks[o].count >= 2 * target) {
        const std::uint64_t former = blocks[o].count;
        split_block(o);
        refresh_after_split(o);
        clear_sum_tree();
        // The new block lies between the two, so the source block has moved up by one. Without
        // this the erase below would hit the wrong block.
        if (g > o) ++g;
        const std::uint64_t h = former / 2;
        // With 512 entries before the split, h is 256, and insert position 300 becomes slot 44 of
        // the upper half.
        if (r >= h) {
            ++o;
            r -= h;
        }
    }
    Block& dst = blocks[o];
    fit_block(dst, new_entry.score, std::uint64_t{dst.count} + 1);
    // The hint for this block's id must fit its column. Widening the hints can fail, so it is done
    // before the entry is written twice.
    if (rank_cache_mode == kRankCacheBlockHint && dst.block_id != kNoBlockId &&
        dst.block_id >= narrow_hint_limit) {
        promote_block_hints_to_wide();
    }
    // From here on nothing fails: the entry exists twice for a moment, then once.
    dst.insert(r, {new_entry.score, m, new_entry.prefix});
    ++entry_count;
    refresh_block_metadata(o);
    adjust_sum_tree(o, 1);
    if (rank_cache_mode == kRankCacheExact) refresh_block_locations_from(o, r);
    const std::uint64_t old_count = blocks[g].count;
    // No merge is allowed here, because it could shift block `o` before the new location is
    // recorded. The erase also lowers the entry count again and clears the location of `m`, which
    // is why `set_location` has to follow.
    erase_at(g, c, EraseRebalancePolicy::no_merge);
    if (old_count != 1) {
        // The location is written while `o` is still the right index; the merge after it may move
        // blocks and refreshes the locations it affects.
        set_location(m, o, r);
        merge_after_rescore(g);
    } else {
        // The source block held only this entry and is gone, so a target block behind it has moved
        // down by one.
        set_location(m, g < o ? o - 1 : o, r);
    }
    return true;
}

// Puts another member id into a record, with a newly computed prefix, and undoes the change if the
// record would then be out of order. Returns false, with the record as it was, for a wrong
// position, a wrong old id or a broken order.
bool ZSetScoreIndex::retarget_member_id_at(std::uint64_t b, std::uint64_t p, std::uint32_t old_id,
                                           std::uint32_t new_id) {
    if (b >= blocks.size() || p >= blocks[b].count || blocks[b].member_id(p) != old_id) return false;
    Block& block = blocks[b];
    const std::uint32_t old_prefix = block.prefix(p);
    block.set_member_id(p, new_id, compute_prefix(new_id));
    if (!order_valid_at(b, p)) {
        block.set_member_id(p, old_id, old_prefix);
        return false;
    }
    clear_location(old_id);
    set_location(new_id, b, p);
    refresh_block_metadata(b);
    return true;
}

// Swaps the id while keeping the prefix and without testing the order. The caller must make sure
// that the new id has the same member bytes as the old one; otherwise the record could end up
// unsorted.
bool ZSetScoreIndex::move_member_id_at(std::uint64_t b, std::uint64_t p, std::uint32_t old_id,
                                       std::uint32_t new_id) {
    if (b >= blocks.size() || p >= blocks[b].count || blocks[b].member_id(p) != old_id) return false;
    Block& block = blocks[b];
    block.set_member_id(p, new_id, block.prefix(p));
    clear_location(old_id);
    set_location(new_id, b, p);
    // Only the first and last records have copies in the block columns.
    if (p == 0 || p + 1 == block.count) refresh_block_metadata(b);
    return true;
}

// Finds the record by score and id alone, without reading the old member's bytes. It starts at the
// first block whose highest score reaches `score` and walks through the run of equal scores, which
// may span several blocks. The cost therefore grows with the number of ties.
bool ZSetScoreIndex::replace_member_id(double score, std::uint32_t old_id, std::uint32_t new_id) {
    if (blocks.empty()) return false;
    std::uint64_t lo = 0, hi = blocks.size();
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        if (block_max[mid].score >= score)
            hi = mid;
        else
            lo = mid + 1;
    }
    for (std::uint64_t b = lo; b < blocks.size(); ++b) {
        const Block& block = blocks[b];
        if (block.read_score(0) > score) return false;
        for (std::uint64_t i = block.lower_bound_score(score);
             i < block.count && block.read_score(i) == score; ++i) {
            if (block.member_id(i) == old_id) return retarget_member_id_at(b, i, old_id, new_id);
        }
        // This block ends beyond the score, so the run cannot continue in the next one.
        if (block_max[b].score > score) return false;
    }
    return false;
}

// ---- statistics and checks ------------------------------------------------------------------

std::uint64_t ZSetScoreIndex::block_capacity_sum() const noexcept {
    std::uint64_t s = 0;
    for (const Block& b : blocks) s += b.capacity;
    return s;
}

std::uint64_t ZSetScoreIndex::allocated_bytes() const noexcept {
    // Vectors count by capacity, so reserved but unused slots are included.
    std::uint64_t s = location_cache_bytes() + block_max.capacity() * 16 + block_min.capacity() * 16 +
                      block_sums.capacity() * 8 + blocks.capacity() * 32;
    for (const Block& b : blocks) s += std::uint64_t{b.capacity} * b.record_bytes();
    return s;
}

// Returns null when everything agrees, or a text naming the first rule found broken. It reads
// every record and recomputes every prefix, so its cost grows with the whole index.
const char* ZSetScoreIndex::check_invariants() const noexcept {
    if (block_max.size() != blocks.size() || block_min.size() != blocks.size())
        return "(1) block summary sizes";
    std::uint64_t total = 0;
    for (std::uint64_t b = 0; b < blocks.size(); ++b) {
        const Block& block = blocks[b];
        // This test has to come before the reads of the first and last record, which an empty
        // block does not have.
        if (block.count == 0) return "(2) empty block";
        if (block.capacity < std::uint64_t{block.head} + block.count || block.records == nullptr)
            return "(2) block capacity";
        if (block.width > width) return "(4) block width";
        const ZSetScoreEntry last = block.at(block.count - 1);
        const ZSetScoreEntry first = block.at(0);
        if (block_max[b].member_id != last.member_id || block_max[b].score != last.score ||
            block_max[b].prefix != last.prefix) {
            return "(1) block_max";
        }
        if (block_min[b].member_id != first.member_id || block_min[b].score != first.score ||
            block_min[b].prefix != first.prefix) {
            return "(1) block_min";
        }
        for (std::uint64_t i = 0; i < block.count; ++i) {
            const ZSetScoreEntry e = block.at(i);
            if (e.prefix != compute_prefix(e.member_id)) return "(3) record prefix";
            if (score_width_needed(e.score) > block.width) return "(4) score beyond its block's width";
            // Here a tie is an error too: the same entry twice, or two ids with equal member bytes
            // at one score, would make searches ambiguous.
            if (i > 0 && compare(block.at(i - 1), e) >= 0) return "(3) order within a block";
        }
        if (b > 0 && compare(blocks[b - 1].at(blocks[b - 1].count - 1), first) >= 0)
            return "(3) order across blocks";
        total += block.count;
    }
    if (total != entry_count) return "(4) entry count";
    if (record_capacity != block_capacity_sum()) return "(4) running record capacity";
    std::uint64_t held = 0;
    for (const Block& block : blocks) held += std::uint64_t{block.capacity} * block.record_bytes();
    if (record_bytes != held) return "(4) running record bytes";
    // An empty tree is valid, since updates that shift blocks simply clear it. A tree that exists
    // must match exactly, with zero in the leaves beyond the last block.
    if (!block_sums.empty()) {
        for (std::uint64_t i = 0; tree_leaf_base + i < block_sums.size(); ++i) {
            const std::uint64_t want = i < blocks.size() ? blocks[i].count : 0;
            if (block_sums[tree_leaf_base + i] != want) return "(5) sum tree leaf";
        }
        for (std::uint64_t j = 0; j < tree_leaf_base; ++j) {
            // Node j has its children at 2j + 1 and 2j + 2 and holds the sum of their counts.
            if (block_sums[j] != block_sums[2 * j + 1] + block_sums[2 * j + 2]) return "(5) sum tree node";
        }
        if (tree_leaf_base + blocks.size() > block_sums.size()) return "(5) sum tree size";
    }
    if (cache_on()) {
        for (std::uint64_t b = 0; b < blocks.size(); ++b) {
            const std::uint32_t id = blocks[b].block_id;
            if (id == kNoBlockId || id >= block_index_by_id.size() || block_index_by_id[id] != b)
                return "(6) block id";
            if (rank_cache_mode == kRankCacheExact) {
                for (std::uint64_t i = 0; i < blocks[b].count; ++i) {
                    const std::uint32_t m = blocks[b].member_id(i);
                    // An exact location packs the block id into the upper 32 bits and the position
                    // into the lower: id 3 and position 5 give 0x0000000300000005.
                    if (m >= exact_locations.size() ||
                        exact_locations[m] != ((std::uint64_t{id} << 32) | i)) {
                        return "(6) exact location";
                    }
                }
            } else {
                for (std::uint64_t i = 0; i < blocks[b].count; ++i) {
                    const std::uint32_t h = hint_of(blocks[b].member_id(i));
                    // A missing hint is accepted, but one that names another block is not.
                    if (h != kInvalidBlockHint32 && h != id) return "(6) block hint";
                }
            }
        }
    }
    return nullptr;
}

}  // namespace skelda::core
