#pragma once
// Plain records shared by the sorted-set value, its parts and its callers (the Store, the command
// layer, snapshots): score widths, score-order entries, the options every set is built with, and
// the inputs and outputs of adds, range queries and memory reports.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace skelda::core {

// Storage width of a group of scores: the small blob, the member score array and the score
// blocks all use it. A holder widens to the larger of its width and the needed one, never narrows.
enum class ScoreWidth : std::uint8_t { i16 = 0, i32 = 1, f64 = 2 };

// The narrowest width that holds `score` exactly. -0.0 needs the double width so that its sign
// survives; +0.0 fits every width; NaN, fractions and magnitudes above 2^53 need doubles.
inline ScoreWidth score_width_needed(double score) noexcept {
    constexpr double kTwo53 = 9007199254740992.0;
    if (!(score >= -kTwo53 && score <= kTwo53)) return ScoreWidth::f64;  // also NaN
    if (score == 0.0) return std::signbit(score) ? ScoreWidth::f64 : ScoreWidth::i16;
    const auto t = static_cast<std::int64_t>(score);
    if (static_cast<double>(t) != score) return ScoreWidth::f64;
    if (t >= -32768 && t <= 32767) return ScoreWidth::i16;
    if (t >= -2147483648LL && t <= 2147483647LL) return ScoreWidth::i32;
    return ScoreWidth::f64;
}

inline ScoreWidth wider(ScoreWidth a, ScoreWidth b) noexcept { return a > b ? a : b; }

inline unsigned score_bytes(ScoreWidth w) noexcept {
    return w == ScoreWidth::i16 ? 2u : w == ScoreWidth::i32 ? 4u : 8u;
}

// One entry of a set's score order. Ordered by score, then prefix (unsigned), then member bytes;
// the id takes no part in the order. The prefix is the member's first four bytes big-endian,
// zero-padded on the right (0 for an empty member).
struct ZSetScoreEntry {
    double score = 0;
    std::uint32_t member_id = 0;
    std::uint32_t prefix = 0;

    std::uint64_t key() const noexcept { return (std::uint64_t{prefix} << 32) | member_id; }
};

inline std::uint32_t member_prefix(std::string_view member) noexcept {
    std::uint32_t p = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        p <<= 8;
        if (i < member.size()) p |= static_cast<unsigned char>(member[i]);
    }
    return p;
}

// The settings a set is built with. Sets keep a pointer to the record, never a copy: it is the
// Store's or kDefaultZSetOptions, both of which outlive every set.
struct ZSetOptions {
    std::uint8_t rank_cache_mode = 0;                // 0 off, 1 exact, 2 block-hint
    bool score_string_cache = false;                 // keep the formatted text of every score
    double member_index_growth = 1.189207115002721;  // 2^(1/4)
    std::uint64_t chunk_bytes = 2097152;             // largest block of the member byte arena
    std::uint64_t load_factor = 562;                 // target entries per score block; 0 means 562
    // Most entries of the small form; 0 means never small.
    std::uint64_t listpack_max_entries = 0;
};

inline constexpr ZSetOptions kDefaultZSetOptions{};

inline constexpr std::uint8_t kRankCacheOff = 0;
inline constexpr std::uint8_t kRankCacheExact = 1;
inline constexpr std::uint8_t kRankCacheBlockHint = 2;

// One (score, member) pair of an add; the view only has to live for the call.
struct ZAddItem {
    double score = 0;
    std::string_view member;
};

// The conditions of one add.
struct ZAddOptions {
    bool nx = false;    // only add new members
    bool xx = false;    // only update existing members
    bool gt = false;    // update only when the new score is greater
    bool lt = false;    // update only when the new score is less
    bool incr = false;  // the score is an increment of the current one
};

// The result of the Store's batch add.
struct ZAddResult {
    std::uint64_t added = 0;
    std::uint64_t changed = 0;
    double score = 0;        // with incr: the score after the last applied item
    bool has_score = false;  // `score` is set
    bool nan = false;        // refused: a score, or an incremented score, was NaN
};

enum class ZSetAggregate : std::uint8_t { sum = 0, min = 1, max = 2 };

// The outcome of one ZSet::add.
struct ZSetAddResult {
    static constexpr std::uint8_t kDone = 0;
    static constexpr std::uint8_t kNotApplied = 1;  // a condition failed (or no entry to move)
    static constexpr std::uint8_t kNaN = 2;         // the score or the incremented score is NaN

    std::uint8_t status = kDone;
    bool added = false;    // the member is new
    bool changed = false;  // a score was written
    double score = 0;      // the member's score after the call (meaningful with kDone)
};

// A run of positions: ascending, or counted from the highest entry in reverse walks.
struct ZSetRangeBounds {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    bool valid = false;
};

// One entry copied out by ZSet::range / reverse_range. The views are valid until the set is next
// written.
struct ZSetRangeEntry {
    std::string_view member;
    double score = 0;
    std::string_view score_text;  // empty unless the full form keeps score texts
};

// The memory report of one set. Shared parts are divided among their sharers, so that summing the
// reports of all sets counts shared memory once.
struct ZSetMemoryStats {
    std::uint64_t member_count = 0;
    std::uint8_t rank_cache_mode = 0;
    std::uint8_t score_width = 0;
    std::uint64_t member_storage_bytes = 0;
    std::uint64_t member_dead_bytes = 0;  // not rendered; summed into the reclaimable figure
    std::uint64_t member_storage_allocated_bytes = 0;
    std::uint64_t member_ref_capacity = 0;
    std::uint64_t score_string_cache_bytes = 0;
    std::uint64_t score_string_cache_ref_capacity = 0;
    std::uint64_t score_string_cache_allocated_bytes = 0;
    std::uint64_t member_index_capacity = 0;
    std::uint64_t member_index_member_slot_capacity = 0;
    std::uint64_t member_index_tombstones = 0;
    std::uint64_t member_index_allocated_bytes = 0;
    std::uint64_t layer_sharers = 1;  // not rendered
    std::uint64_t index_sharers = 1;  // not rendered
    std::uint64_t score_entry_count = 0;
    std::uint64_t score_block_count = 0;
    std::uint64_t score_block_capacity_sum = 0;
    std::uint64_t score_index_allocated_bytes = 0;
    std::uint64_t rank_location_cache_allocated_bytes = 0;
    std::uint64_t total_allocated_bytes = 0;
};

}  // namespace skelda::core
