#pragma once
// ZSetScoreIndex: the score order of a full sorted set, one entry per member id, kept in a list
// of blocks of packed records (score at the block's width, u32 member id, u32 member prefix):
//
//   width 0: [i16 score][u32 id][u32 prefix]   10 bytes
//   width 1: [i32 score][u32 id][u32 prefix]   12 bytes
//   width 2: [f64 score][u32 id][u32 prefix]   16 bytes
//
// A search picks the block by a binary search over the copies of every block's last entry
// (block_max, scores as doubles), then searches inside it; records are compared as doubles read
// at their block's width. Each block has its own width: a block is rewritten at a wider width
// only when a record that needs it enters that block (insert, move, merge), so widening costs at
// most one block's records per update, never the whole index. The index width is the widest any
// block may hold; it only widens. Two optional caches share the object: the sum tree of
// block counts (positions <-> blocks in O(log blocks), built lazily when the budget allows) and
// the rank location cache (mode 1 exact: block id and position per member; mode 2 block-hint: the
// block id per member plus a position hint that is checked on use).
//
// Invariants (check_invariants checks exactly these):
//   (1) block_max and block_min have one entry per block: copies of its last and first record;
//   (2) every block holds at least one record, in a buffer of capacity >= head + count (a block
//       holds at most 2 * target records unless a split failed for lack of memory or block ids;
//       the next insert into it splits it first);
//   (3) records ascend by (score, prefix, member bytes) within and across blocks;
//   (4) every block's width is at most the index width and holds each of its scores exactly;
//       entry_count is the sum of block counts, record_capacity the sum of block capacities and
//       record_bytes the sum of capacity * record size over the blocks;
//   (5) a built sum tree holds the block counts in its leaves and sums in its inner nodes;
//   (6) with the rank cache on, every block has an id, block_index_by_id maps it to the block,
//       and in mode 1 every recorded location names the record of that member.
//
// Memory and failure: every growth is charged before it allocates; a block rewritten at a wider
// width is charged for the bytes above its old array, before it allocates. Updates make their
// charges before they change anything, or swallow the failure where an index with a larger or fuller
// block is still consistent (the split after an insert, the shrink inside a split, the split after
// a merge, the merge at the end of a rescore). copy_blocks_from and assign_sorted may leave a
// partly built index on failure; callers build into a fresh index and drop it.
//
// Files: score_index.cpp (order, searches, updates, checks), score_index_block.cpp (one block's
// records), score_index_sum_tree.cpp (positions and ranks), score_index_rank_cache.cpp (the
// location cache).

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "types/zset/member_storage.h"
#include "types/zset/zset_types.h"

namespace skelda::core {

inline constexpr const char* kZSetBlockIdsExhausted = "zset rank location cache block id space exhausted";

class ZSetScoreIndex {
public:
    static constexpr std::uint32_t kInvalidBlockIndex = 0xFFFFFFFF;
    static constexpr std::uint32_t kNoBlockId = 0xFFFFFFFF;
    static constexpr std::uint16_t kInvalidBlockHint16 = 0xFFFF;
    static constexpr std::uint32_t kInvalidBlockHint32 = 0xFFFFFFFF;
    static constexpr std::uint16_t kInvalidPositionHint = 0xFFFF;
    static constexpr std::uint64_t kInvalidLocation = ~std::uint64_t{0};
    static constexpr std::uint64_t kDefaultTarget = 562;

    enum class EraseRebalancePolicy : std::uint8_t {
        merge_below_half = 0,
        merge_below_quarter = 1,
        no_merge = 2
    };

    // `records` points at the first record in use, `head` slots into the buffer: erasing near
    // the front moves the records before the gap up and advances the start (a pop of the lowest
    // entry moves nothing), and an insert uses those slots before it needs a larger buffer.
    // Readers see records 0 .. count - 1 as ever; the buffer is capacity slots from base().
    struct Block {
        char* records = nullptr;
        ScoreWidth width = ScoreWidth::i16;
        std::uint16_t head = 0;  // in the padding before count, so a block stays 32 bytes
        std::uint32_t count = 0;
        std::uint32_t capacity = 0;
        std::uint32_t block_id = kNoBlockId;
        std::uint64_t target = kDefaultTarget;

        Block() = default;
        Block(ScoreWidth w, std::uint64_t t) : width(w), target(t) {}
        Block(Block&& o) noexcept { *this = std::move(o); }
        Block& operator=(Block&& o) noexcept;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() { delete[] base(); }

        static unsigned record_bytes(ScoreWidth w) noexcept { return score_bytes(w) + 8; }
        unsigned record_bytes() const noexcept { return record_bytes(width); }
        char* record(std::uint64_t i) const noexcept { return records + i * record_bytes(); }
        char* base() const noexcept { return records - std::uint64_t{head} * record_bytes(); }
        // Slots after the last record.
        std::uint64_t room_at_end() const noexcept { return std::uint64_t{capacity} - head - count; }
        // Moves the records to the start of the buffer (head 0); allocates nothing.
        void move_to_front() noexcept;

        double read_score(std::uint64_t i) const noexcept;
        bool score_equals(std::uint64_t i, double x) const noexcept;
        std::uint32_t member_id(std::uint64_t i) const noexcept;
        std::uint32_t prefix(std::uint64_t i) const noexcept;
        ZSetScoreEntry at(std::uint64_t i) const noexcept;
        void write_score(std::uint64_t i, double x) noexcept;
        void write_entry(std::uint64_t i, const ZSetScoreEntry& e) noexcept;
        void set_member_id(std::uint64_t i, std::uint32_t member_id, std::uint32_t prefix) noexcept;
        std::uint64_t insert(std::uint64_t i, const ZSetScoreEntry& e);
        void erase(std::uint64_t i) noexcept;
        void reallocate(std::uint64_t wanted);
        // Rewrites the records at width w (REQUIRES w >= width), with capacity for `wanted`
        // (grown by the capacity rule when above the capacity, else kept); the bytes above the
        // old array are charged first, so a failure leaves the block as it was.
        void widen(ScoreWidth w, std::uint64_t wanted);
        std::uint64_t lower_bound_score(double x) const noexcept;
        std::uint64_t upper_bound_score(double x) const noexcept;  // first record > x

        static std::uint64_t capacity_for(std::uint64_t wanted, std::uint64_t target) noexcept;
    };

    struct Location {
        std::uint64_t block = 0;
        std::uint64_t position = 0;
    };

    ZSetScoreIndex(const ZSetMemberStorage* storage, std::uint8_t rank_cache_mode, std::uint64_t target);
    ZSetScoreIndex(const ZSetScoreIndex&) = delete;
    ZSetScoreIndex& operator=(const ZSetScoreIndex&) = delete;

    // ---- shape: read-only views for the set's walks, statistics and snapshots ----
    std::uint64_t size() const noexcept { return entry_count; }
    bool empty() const noexcept { return blocks.empty(); }
    std::uint64_t block_count() const noexcept { return blocks.size(); }
    // References stay valid until the next update of the index.
    const Block& block(std::uint64_t b) const noexcept { return blocks[b]; }
    std::span<const Block> all_blocks() const noexcept { return blocks; }
    const ZSetMemberStorage* member_storage() const noexcept { return storage; }
    // The member storage moved (the set's layer was copied or rebuilt); records are unchanged.
    void bind_storage(const ZSetMemberStorage* s) noexcept { storage = s; }
    std::uint8_t cache_mode() const noexcept { return rank_cache_mode; }
    ScoreWidth score_width() const noexcept { return width; }
    // Bytes held by the block vectors and records, from running totals (no walk over the blocks).
    std::uint64_t block_table_bytes() const noexcept {
        return block_max.capacity() * 16 + block_min.capacity() * 16 + block_sums.capacity() * 8 +
               blocks.capacity() * 32 + record_bytes;
    }
    // The caches const reads may grow (block-size sums and block-hint positions).
    std::uint64_t lazy_cache_bytes() const noexcept {
        return block_sums.capacity() * 8 + position_hints.allocated_bytes();
    }

    // Whether a split block gives back spare capacity (--block-shrink); set once at start-up.
    static void set_block_trim_enabled(bool enabled) noexcept { trim_enabled_ = enabled; }

    // ---- order and searches ----
    // Entry order: -1, 0, 1 (0 only for the same member bytes at the same score).
    [[nodiscard]] int compare(const ZSetScoreEntry& a, const ZSetScoreEntry& b) const noexcept;
    // Where the entry's record is, by search alone.
    [[nodiscard]] std::optional<Location> locate_entry(const ZSetScoreEntry& e) const noexcept;
    // Cached location, else a search (block-hint mode repairs the hint).
    [[nodiscard]] std::optional<Location> find_entry(const ZSetScoreEntry& e) const noexcept;
    // Starts loading the records a search for e will read first, so that their cache misses
    // overlap with other work; returns e's block (block_count() when e lies past the last), for
    // locate_entry_in while the index is unchanged. Reads only the block table itself.
    std::uint64_t prefetch_entry(const ZSetScoreEntry& e) const noexcept;
    // locate_entry when e's block is known.
    [[nodiscard]] std::optional<Location> locate_entry_in(std::uint64_t b, const ZSetScoreEntry& e) const noexcept;
    // REQUIRES an empty index. May leave a partly built index when it throws.
    void copy_blocks_from(const ZSetScoreIndex& other);
    // REQUIRES an empty index and entries in entry order. May leave a partly built index when it throws.
    void assign_sorted(const std::vector<ZSetScoreEntry>& entries);

    // ---- updates ----
    void insert(ZSetScoreEntry entry);
    void erase_at(std::uint64_t b, std::uint64_t p, EraseRebalancePolicy policy);
    // False when the old entry is not in the index; nothing changes then.
    [[nodiscard]] bool rescore(ZSetScoreEntry old_entry, ZSetScoreEntry new_entry);
    // False when the record at (b, p) is not old_id's; nothing changes then.
    [[nodiscard]] bool retarget_member_id_at(std::uint64_t b, std::uint64_t p, std::uint32_t old_id,
                                             std::uint32_t new_id);
    // retarget_member_id_at for a member that moved with its bytes and score from old_id into
    // new_id (the removal's move of the last id): the record keeps its prefix and its place, so
    // the order needs no check. False when the record at (b, p) is not old_id's.
    [[nodiscard]] bool move_member_id_at(std::uint64_t b, std::uint64_t p, std::uint32_t old_id,
                                         std::uint32_t new_id);
    // Searches the records of `score` for old_id; false when it is not there.
    bool replace_member_id(double score, std::uint32_t old_id, std::uint32_t new_id);

    // ---- positions and ranks ----
    [[nodiscard]] Location position_at(std::uint64_t pos) const noexcept;
    [[nodiscard]] std::vector<ZSetScoreEntry> range(std::uint64_t start, std::uint64_t count) const;
    [[nodiscard]] std::optional<std::uint64_t> rank(ZSetScoreEntry entry) const noexcept;
    [[nodiscard]] std::uint64_t first_position_by_score(double x, bool exclusive) const noexcept;

    // ---- statistics and checks ----
    [[nodiscard]] std::uint64_t location_cache_bytes() const noexcept;
    [[nodiscard]] std::uint64_t allocated_bytes() const noexcept;
    // A fresh walk over the blocks: the reference for record_capacity.
    [[nodiscard]] std::uint64_t block_capacity_sum() const noexcept;
    // Null when the invariants above hold, else a text naming the first broken one.
    [[nodiscard]] const char* check_invariants() const noexcept;

private:
    friend struct ZSetScoreIndexTestPeer;

    // ---- state ----
    const ZSetMemberStorage* storage = nullptr;
    std::vector<Block> blocks;
    std::vector<ZSetScoreEntry> block_max;
    std::vector<ZSetScoreEntry> block_min;
    mutable std::vector<std::uint64_t> block_sums;
    // Per member id: columns in segments, so a growing set never copies them.
    ChunkedColumn<std::uint64_t> exact_locations;
    // Block hints are 16-bit until a block id reaches narrow_hint_limit; then they move to the
    // 32-bit column kHintPromotionStep members per insertion, so no one operation copies them all.
    // While that runs (wide_hints, block_hints16 not yet released), members in
    // [hints_promoted, block_hints16.size()) keep their hint in the 16-bit column, or in the
    // 32-bit one where the 16-bit entry is none (a block id it cannot hold); every other member's
    // hint is in the 32-bit column. Hints are a cache: a lookup that finds none searches and
    // repairs it. Mutable for that repair.
    mutable ChunkedColumn<std::uint16_t> block_hints16;
    mutable ChunkedColumn<std::uint32_t> block_hints32;
    std::uint64_t hints_promoted = 0;
    mutable ChunkedColumn<std::uint16_t> position_hints;
    std::vector<std::uint32_t> block_index_by_id;
    mutable std::uint64_t tree_leaf_base = 0;
    std::uint64_t entry_count = 0;
    // Sum of every block's capacity in records, kept at each block allocation, growth, shrink and
    // drop, so the set's byte count needs no walk over the blocks on every write.
    std::uint64_t record_capacity = 0;
    // Sum of capacity * record size over the blocks (their widths differ), kept with record_capacity.
    std::uint64_t record_bytes = 0;
    ScoreWidth width = ScoreWidth::i16;
    std::uint32_t next_block_id = 0;
    std::uint32_t narrow_hint_limit = 0xFFFF;
    bool wide_hints = false;
    std::uint8_t rank_cache_mode = 0;
    std::uint64_t target = kDefaultTarget;

    static inline bool trim_enabled_ = true;

    // ---- order and searches (score_index.cpp) ----
    std::uint32_t compute_prefix(std::uint32_t member_id) const noexcept;
    Location locate_insert_position(const ZSetScoreEntry& e) const noexcept;
    // Raises the index width to what the score needs; no block changes.
    void ensure_score_width(double score);
    // Makes block b able to take `wanted` records of which one has `score`: rewritten at the
    // wider width the score needs (at least wanted records of capacity) and grown as
    // reallocate_block grows it, one allocation charged before it is made. Positions keep.
    void fit_block(Block& block, double score, std::uint64_t wanted);
    // Block::widen on a block of this index, keeping record_capacity and record_bytes.
    void widen_block(Block& block, ScoreWidth w, std::uint64_t wanted);
    // Adds or drops a block's share of record_capacity and record_bytes.
    void count_block(const Block& block, bool add) noexcept;
    void refresh_block_metadata(std::uint64_t b) noexcept;
    bool order_valid_at(std::uint64_t b, std::uint64_t p) const noexcept;
    // First block whose last entry is not before e (blocks.size() when none).
    std::uint64_t block_for(const ZSetScoreEntry& e) const noexcept;
    // First record of block b not before e.
    std::uint64_t position_in_block(std::uint64_t b, const ZSetScoreEntry& e) const noexcept;
    // Where in block b a search for `score` starts, by the spread of the block's scores; kNoGuess
    // for a small block or a score outside its first and last (the search then halves).
    static constexpr std::uint64_t kNoGuess = ~std::uint64_t{0};
    std::uint64_t guess_in_block(std::uint64_t b, double score) const noexcept;
    int compare_record(const Block& block, std::uint64_t i, const ZSetScoreEntry& e) const noexcept;

    // ---- updates (score_index.cpp) ----
    void split_block(std::uint64_t b);
    void refresh_after_split(std::uint64_t b);
    // Moves block b+1 into b; false (nothing changed) when the memory budget does not allow it.
    bool merge_with_next(std::uint64_t b);
    void merge_after_rescore(std::uint64_t g);
    // Block::reallocate / Block::insert on a block of this index, keeping record_capacity and
    // record_bytes; insert_into_block widens the block for the entry's score first.
    void reallocate_block(Block& block, std::uint64_t wanted);
    std::uint64_t insert_into_block(Block& block, std::uint64_t i, const ZSetScoreEntry& e);

    // ---- sum tree (score_index_sum_tree.cpp) ----
    void clear_sum_tree() const noexcept {
        block_sums.clear();
        tree_leaf_base = 0;
    }
    // False when there are no blocks or the budget does not allow the tree; walks fall back then.
    bool ensure_sum_tree() const noexcept;
    void adjust_sum_tree(std::uint64_t b, std::int64_t d) const noexcept;
    // Records in the blocks before `block`.
    std::uint64_t prefix_size(std::uint64_t block) const noexcept;

    // ---- location cache (score_index_rank_cache.cpp) ----
    bool cache_on() const noexcept {
        return rank_cache_mode == kRankCacheExact || rank_cache_mode == kRankCacheBlockHint;
    }
    void assign_block_id(Block& block);
    static constexpr std::uint64_t kHintPromotionStep = 4096;
    void ensure_block_hint_capacity(std::uint32_t member_id);
    void promote_block_hints_to_wide() noexcept;
    void promote_block_hints_step();
    bool hints_promoting() const noexcept { return wide_hints && hints_promoted < block_hints16.size(); }
    // Stores member_id's hint where its column already has room; elsewhere none is kept.
    void write_block_hint(std::uint32_t member_id, std::uint32_t block_id) const noexcept;
    void set_location(std::uint32_t member_id, std::uint64_t b, std::uint64_t p);
    void clear_location(std::uint32_t member_id) noexcept;
    void clear_location_cache_storage() noexcept;
    void refresh_block_indices_from(std::uint64_t b);
    void refresh_block_locations_from(std::uint64_t b, std::uint64_t p);
    std::optional<Location> cached_entry_location(const ZSetScoreEntry& e) const noexcept;
    void repair_block_hint(std::uint32_t member_id, std::uint64_t b, std::uint64_t p) const noexcept;
    std::uint32_t hint_of(std::uint32_t member_id) const noexcept;
};

// ---- record access, inline: every search reads records one at a time ----

namespace detail {

template <class T>
T load_unaligned(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
void store_unaligned(char* p, T v) noexcept {
    std::memcpy(p, &v, sizeof(T));
}

inline double read_score_at(const char* rec, ScoreWidth w) noexcept {
    switch (w) {
        case ScoreWidth::i16: return load_unaligned<std::int16_t>(rec);
        case ScoreWidth::i32: return load_unaligned<std::int32_t>(rec);
        default: return load_unaligned<double>(rec);
    }
}
inline void write_score_at(char* rec, ScoreWidth w, double x) noexcept {
    switch (w) {
        case ScoreWidth::i16:
            store_unaligned<std::int16_t>(rec, static_cast<std::int16_t>(static_cast<std::int32_t>(x)));
            break;
        case ScoreWidth::i32: store_unaligned<std::int32_t>(rec, static_cast<std::int32_t>(x)); break;
        default: store_unaligned<double>(rec, x); break;
    }
}

}  // namespace detail

inline double ZSetScoreIndex::Block::read_score(std::uint64_t i) const noexcept {
    return detail::read_score_at(record(i), width);
}
inline bool ZSetScoreIndex::Block::score_equals(std::uint64_t i, double x) const noexcept {
    // Scores stored in a block are exact at its width, so comparing as doubles is the same test
    // as comparing at the width, and stays defined for a value the width could not hold.
    return read_score(i) == x;
}
inline std::uint32_t ZSetScoreIndex::Block::member_id(std::uint64_t i) const noexcept {
    return detail::load_unaligned<std::uint32_t>(record(i) + score_bytes(width));
}
inline std::uint32_t ZSetScoreIndex::Block::prefix(std::uint64_t i) const noexcept {
    return detail::load_unaligned<std::uint32_t>(record(i) + score_bytes(width) + 4);
}
inline ZSetScoreEntry ZSetScoreIndex::Block::at(std::uint64_t i) const noexcept {
    return {read_score(i), member_id(i), prefix(i)};
}
inline void ZSetScoreIndex::Block::write_score(std::uint64_t i, double x) noexcept {
    detail::write_score_at(record(i), width, x);
}
inline void ZSetScoreIndex::Block::write_entry(std::uint64_t i, const ZSetScoreEntry& e) noexcept {
    char* r = record(i);
    detail::write_score_at(r, width, e.score);
    detail::store_unaligned<std::uint32_t>(r + score_bytes(width), e.member_id);
    detail::store_unaligned<std::uint32_t>(r + score_bytes(width) + 4, e.prefix);
}
inline void ZSetScoreIndex::Block::set_member_id(std::uint64_t i, std::uint32_t id,
                                                 std::uint32_t pre) noexcept {
    char* r = record(i);
    detail::store_unaligned<std::uint32_t>(r + score_bytes(width), id);
    detail::store_unaligned<std::uint32_t>(r + score_bytes(width) + 4, pre);
}

}  // namespace skelda::core
