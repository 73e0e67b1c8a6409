#pragma once
// The member layer of a full sorted set: dense member ids with their bytes, scores and (with the
// score string cache) score texts, and the hash index from member bytes to id.
//
// ZSetMemberByteArena: two append-only byte runs over page blocks (member bytes, score texts),
// addressed by 32-bit flat offsets (block = o >> chunk_shift, offset = o & chunk_mask). Shared by
// storages after a shallow copy; an append first gives the appending storage a private record,
// and a shared page block is copied before it is written.
//
// ZSetMemberStorage invariants (checked by ZSetMemberStorage::check_invariants):
//   (1) offsets, lengths, scores (and score_texts with the cache on, else empty) have one entry per
//       member id 0..count-1;
//   (2) every member's bytes lie inside a block of the member run (length 0: no bytes);
//   (3) the score array holds every score exactly at its width;
//   (4) with the cache on, every text reference lies inside a block of the text run;
//   (5) member_dead_bytes <= member_bytes.
//
// Memory and failure: every growth is charged to the active budget before it allocates. A failed
// push_back leaves the count and every table's contents unchanged (reserved capacity, a private
// arena record and a widened score array may remain; when the score text fails after the member
// bytes were appended, those bytes are counted dead). A failed compact changes nothing.

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/index_meta.h"
#include "foundation/member_index.h"
#include "types/zset/zset_types.h"

namespace skelda::core {

inline constexpr const char* kZSetMemberIdSpaceExhausted = "zset member id space exhausted";
inline constexpr const char* kZSetMemberTooLarge = "zset member too large";
inline constexpr const char* kZSetMemberArenaExhausted = "zset member arena exhausted";
inline constexpr const char* kZSetScoreTextTooLarge = "zset score text too large";
inline constexpr const char* kZSetScoreTextArenaExhausted = "zset score text arena exhausted";

// Scores indexed by member id at the narrowest width that holds them all; only widens.
class ScoreArray {
public:
    using Storage = std::variant<std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<double>>;

    ScoreWidth width() const noexcept { return static_cast<ScoreWidth>(v_.index()); }
    std::uint64_t size() const noexcept;
    std::uint64_t capacity() const noexcept;
    std::uint64_t capacity_bytes() const noexcept { return capacity() * score_bytes(width()); }
    double at(std::uint64_t id) const noexcept;
    void set(std::uint64_t id, double score) noexcept;  // REQUIRES: width holds score
    void widen_for(double score);
    void widen_to(ScoreWidth w);
    void reserve(std::uint64_t n);          // charged
    void reserve_for_push();                // charged; 8 when empty, else doubles
    void push_back(double score) noexcept;  // REQUIRES: capacity and width
    void pop_back() noexcept;
    void clear() noexcept;

private:
    Storage v_;
};

struct ZSetMemberByteArena {
    std::vector<std::shared_ptr<char[]>> member_blocks;
    std::vector<std::shared_ptr<char[]>> text_blocks;
    std::uint64_t member_cursor = 0;
    std::uint64_t member_bytes = 0;
    std::uint64_t member_dead_bytes = 0;
    std::uint64_t member_block_capacity = 0;
    std::uint64_t member_accounted_bytes = 0;
    std::uint64_t text_cursor = 0;
    std::uint64_t text_bytes = 0;
    std::uint64_t text_block_capacity = 0;
    std::uint64_t text_accounted_bytes = 0;
    std::uint64_t chunk_bytes = 2097152;
    std::uint64_t chunk_shift = 21;
    std::uint64_t chunk_mask = 2097151;
    double growth = 1.189207115002721;

    static constexpr std::uint64_t kRecordBytes = 152;
    static constexpr std::uint64_t kFirstBlockBytes = 64;
};

class ZSetMemberStorage {
public:
    // Low 32 bits: flat offset in the text run; high 32 bits: length.
    using ScoreTextRef = std::uint64_t;

    struct Snapshot {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        double score = 0;
        ScoreTextRef text = 0;
    };

    std::shared_ptr<ZSetMemberByteArena> arena;
    bool score_text = false;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint16_t> lengths;
    ScoreArray scores;
    std::vector<ScoreTextRef> score_texts;

    std::uint64_t count() const noexcept { return offsets.size(); }

    std::uint32_t push_back(std::string_view member, double score);
    ScoreTextRef append_score_text(double score);
    std::string_view view(std::uint64_t id) const noexcept {
        const std::uint32_t n = lengths[id];
        if (n == 0) return {};
        const std::uint32_t o = offsets[id];
        const auto shift = static_cast<unsigned>(arena->chunk_shift & 31);
        const auto mask = static_cast<std::uint32_t>(arena->chunk_mask);
        return {arena->member_blocks[o >> shift].get() + (o & mask), n};
    }
    std::string_view text_view(std::uint64_t id) const noexcept;
    Snapshot snapshot(std::uint32_t id) const noexcept;
    void pop_back() noexcept;
    void restore_snapshot(std::uint32_t id, const Snapshot& s);
    void compact();
    // Gives this storage a private arena record when the record is shared (charged).
    void unshare_arena();

    bool check_invariants() const noexcept;
};

using ZSetMemberIndex = MemberIndex<ZSetMemberStorage, ZSetMemberMeta>;

struct ZSetMemberLayer {
    std::shared_ptr<ZSetMemberStorage> storage;
    ZSetMemberIndex index;

    ZSetMemberLayer(bool score_text, std::uint64_t chunk_bytes, double growth);
    std::shared_ptr<ZSetMemberLayer> clone_shallow(double growth) const;
    std::shared_ptr<ZSetMemberLayer> clone(double growth) const;
};

namespace detail {
// Capacity of a member index rebuilt for n members at density d, raised by whole groups until
// the index's load limit (capacity - capacity/32) admits n: a density of 0.97 alone would overfill
// it (63 members in 64 slots).
inline std::uint64_t member_index_capacity_for(std::uint64_t n, double d) noexcept {
    std::uint64_t c = ZSetMemberIndex::capacity_for_density(n, d);
    while (ZSetMemberIndex::load_limit(c) < n && c < ZSetMemberIndex::kMaxCapacity) c += 16;
    return c;
}
// Usable growth factor: > 1, else 2^(1/4) (NaN included).
inline double usable_growth(double g) noexcept { return g > 1.0 ? g : 1.189207115002721; }
}  // namespace detail

}  // namespace skelda::core
