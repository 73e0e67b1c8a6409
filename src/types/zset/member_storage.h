#pragma once
// The member layer of a full sorted set: dense member ids with their bytes, scores and (with the
// score string cache) score texts, and the hash index from member bytes to id.
//
// ZSetMemberByteArena: two append-only byte runs over page blocks (member bytes, score texts),
// addressed by 32-bit flat offsets (block = o >> chunk_shift, offset = o & chunk_mask). Shared by
// storages after a shallow copy; an append first gives the appending storage a private record,
// and a shared page block is copied before it is written.
//
// The per-id tables are ChunkedColumns: a growing set never copies them, so no single add pays
// for all members. A member's offset and length sit in one 8-byte entry, so a view is one column
// lookup.
//
// Compaction of the member run runs in bounded steps (foundation/stepped_compaction.h, where the
// rules of the steps, the removal's copy and their failures are). While it runs, ids below
// `compact_cursor` have their bytes and score texts in `fresh` and ids at or above it in `arena`;
// view(id) picks the arena by that one compare (with no compaction `fresh` is null, the cursor 0
// and every id is in `arena`). A member moves with its score text; the fresh arena keeps room for
// both of the last id. When the cursor reaches the count, `fresh` replaces `arena` and the old
// blocks are freed (unless a shallow copy still shares them). While compacting, `arena`'s counters
// count the bytes of both runs (a moved member is appended to the fresh run and dead in the old
// one) and `fresh`'s count its own.
//
// ZSetMemberStorage invariants (checked by ZSetMemberStorage::check_invariants):
//   (1) refs, scores (and score_texts with the cache on, else empty) have one entry per member id
//       0..count-1;
//   (2) every member's bytes lie inside a block of the member run of the arena its id picks
//       (length 0: no bytes);
//   (3) the score array keeps its invariants (ScoreArray), covering the member ids;
//   (4) with the cache on, every text reference lies inside a block of the text run of the arena
//       its id picks;
//   (5) member_dead_bytes <= member_bytes, in both arenas;
//   (6) fresh is null and compact_cursor 0 with no compaction; while one runs, compact_cursor is
//       below the count and fresh has the arena's geometry.
//
// Memory and failure: every growth is charged to the active budget before it allocates. A failed
// push_back leaves the count and every table's contents unchanged (reserved capacity, a private
// arena record and a widened score segment may remain; when the score text fails after the member
// bytes were appended, those bytes are counted dead). A compaction step or compact() that is
// refused fails as the shared steps do (stepped_compaction.h), and a removal's copy is not refused.

#include <bit>
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/index_meta.h"
#include "foundation/member_index.h"
#include "foundation/stepped_compaction.h"
#include "types/zset/zset_types.h"

namespace skelda::core {

inline constexpr const char* kZSetMemberIdSpaceExhausted = "zset member id space exhausted";
inline constexpr const char* kZSetMemberTooLarge = "zset member too large";
inline constexpr const char* kZSetMemberArenaExhausted = "zset member arena exhausted";
inline constexpr const char* kZSetScoreTextTooLarge = "zset score text too large";
inline constexpr const char* kZSetScoreTextArenaExhausted = "zset score text arena exhausted";

// Scores indexed by member id. The ids are cut into segments of fixed id ranges (8, 8, 16, ...,
// 1,024 ids, then kSegmentIds each, as a ChunkedColumn cuts its elements), and each segment keeps
// its scores at a width of its own: a score that needs more than its segment's width rewrites that
// one segment (at most kSegmentIds scores), never the whole array, so no add pays for all members.
// A rewrite's cost is mostly faulting in the new bytes, so segments are small (16 KiB of doubles)
// and come from the heap, which reuses the narrower arrays they replace; whole-page mappings of
// that size would also multiply the process's mappings.
// width() is the widest width any score written so far needed: the width a snapshot writes the
// set at, and the one the memory report shows; it only widens.
//
// Invariants (check_invariants checks exactly these):
//   (1) size() <= capacity(): the segments cover ids 0..capacity()-1 by the geometry above;
//   (2) every segment has an array for its ids at its own width, which is at most width();
//   (3) segment_bytes_ is the sum of the segments' array sizes (ids * score bytes).
// Every score at an id below size() is held exactly at its segment's width (set() and push_back()
// REQUIRE it; widen_for and make_room_for provide it).
//
// Memory and failure: a new segment is charged before it is made; a widened segment charges the
// bytes above its old array's. A refused charge leaves the scores, the segments, their widths and
// width() as they were.
class ScoreArray {
public:
    static constexpr unsigned kShift = 11;
    static constexpr std::uint64_t kSegmentIds = std::uint64_t{1} << kShift;  // 16 KiB of doubles
    static constexpr std::uint64_t kMask = kSegmentIds - 1;
    static constexpr unsigned kFirstWhole = kShift - 2;  // index of the first whole segment

    ScoreArray() = default;
    ScoreArray(const ScoreArray&) = delete;
    ScoreArray& operator=(const ScoreArray&) = delete;

    ScoreWidth width() const noexcept { return width_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return segment_start(segments_.size()); }
    std::uint64_t allocated_bytes() const noexcept {
        return segment_bytes_ + segments_.capacity() * sizeof(Segment);
    }
    // The width of the segment holding id (REQUIRES id < capacity()).
    ScoreWidth width_at(std::uint64_t id) const noexcept { return segments_[segment_of(id)].width; }
    double at(std::uint64_t id) const noexcept {
        std::uint64_t j, off;
        locate(id, j, off);
        const Segment& s = segments_[j];
        const char* p = s.data.get();
        switch (s.width) {
            case ScoreWidth::i16: return reinterpret_cast<const std::int16_t*>(p)[off];
            case ScoreWidth::i32: return reinterpret_cast<const std::int32_t*>(p)[off];
            default: return reinterpret_cast<const double*>(p)[off];
        }
    }
    // REQUIRES: id < capacity() and id's segment holds score (widen_for).
    void set(std::uint64_t id, double score) noexcept;
    // Makes id's segment hold `score` exactly, rewriting that segment at a wider width when it
    // does not (charged); REQUIRES id < capacity().
    void widen_for(std::uint64_t id, double score);
    // widen_for for a removal, which must not fail: charged when the budget allows it, else
    // made uncharged (one segment at most).
    void widen_for_move(std::uint64_t id, double score) noexcept;
    // Room for the next id with `score` (a new segment, or its segment widened; charged).
    void make_room_for(double score);
    // Segments for n ids (at the narrowest width; charged).
    void reserve(std::uint64_t n);
    // REQUIRES: make_room_for(score) since the last change of size.
    void push_back(double score) noexcept {
        set(size_, score);
        ++size_;
    }
    void pop_back() noexcept { --size_; }
    // Gives back the last segment when it and the one below it are whole and hold no id, one at a
    // time (as ChunkedColumn::release_spare_segment does).
    void release_spare_segment() noexcept;
    // A copy of `other`, each segment at its width, in blocks of its own (charged).
    void copy_from(const ScoreArray& other);
    bool check_invariants() const noexcept;

    // Ids of segment j and its first id.
    static std::uint64_t segment_ids(std::uint64_t j) noexcept {
        return j == 0 ? 8 : j < kFirstWhole ? std::uint64_t{1} << (j + 2) : kSegmentIds;
    }
    static std::uint64_t segment_start(std::uint64_t j) noexcept {
        return j == 0 ? 0 : j < kFirstWhole ? std::uint64_t{1} << (j + 2) : kSegmentIds * (j - kFirstWhole + 1);
    }
    static std::uint64_t segment_of(std::uint64_t id) noexcept {
        std::uint64_t j, off;
        locate(id, j, off);
        return j;
    }

private:
    struct Segment {
        std::unique_ptr<char[]> data;
        ScoreWidth width = ScoreWidth::i16;
    };

    static void locate(std::uint64_t id, std::uint64_t& j, std::uint64_t& off) noexcept {
        if (id >= kSegmentIds) [[likely]] {
            j = kFirstWhole - 1 + (id >> kShift);
            off = id & kMask;
            return;
        }
        // Ids [2^(w-1), 2^w) lie in segment w - 3; the first eight in segment 0.
        const unsigned w = static_cast<unsigned>(std::bit_width(id | 7));
        j = w - 3;
        off = id & ((std::uint64_t{1} << (w == 3 ? 3 : w - 1)) - 1);
    }
    void add_segment(ScoreWidth w);
    // Rewrites segment j at width w (wider than its own), converting its ids below size().
    void rewrite_segment(std::uint64_t j, ScoreWidth w);

    std::vector<Segment> segments_;
    std::uint64_t size_ = 0;
    std::uint64_t segment_bytes_ = 0;
    ScoreWidth width_ = ScoreWidth::i16;
};

// Where a member's bytes are: flat offset in the member run and length.
struct ZSetMemberRef {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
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

    ZSetMemberStorage() = default;
    ZSetMemberStorage(const ZSetMemberStorage&) = delete;
    ZSetMemberStorage& operator=(const ZSetMemberStorage&) = delete;

    std::shared_ptr<ZSetMemberByteArena> arena;
    bool score_text = false;
    ChunkedColumn<ZSetMemberRef> refs;
    ScoreArray scores;
    ChunkedColumn<ScoreTextRef> score_texts;
    // The arena a running compaction writes into (null with none), and the first id still in
    // `arena`.
    std::shared_ptr<ZSetMemberByteArena> fresh;
    std::uint64_t compact_cursor = 0;

    std::uint64_t count() const noexcept { return refs.size(); }
    std::uint32_t length(std::uint64_t id) const noexcept { return refs[id].length; }

    // Makes every table hold n ids without growing again (charged).
    void reserve(std::uint64_t n);
    std::uint32_t push_back(std::string_view member, double score);
    // Formats `score` into the text run of the arena that id picks and returns its reference.
    ScoreTextRef append_score_text(std::uint32_t id, double score);
    std::string_view view(std::uint64_t id) const noexcept {
        const ZSetMemberRef r = refs[id];
        if (r.length == 0) return {};
        const ZSetMemberByteArena& a = id < compact_cursor ? *fresh : *arena;
        const auto shift = static_cast<unsigned>(a.chunk_shift & 31);
        const auto mask = static_cast<std::uint32_t>(a.chunk_mask);
        return {a.member_blocks[r.offset >> shift].get() + (r.offset & mask), r.length};
    }
    std::string_view text_view(std::uint64_t id) const noexcept;
    Snapshot snapshot(std::uint32_t id) const noexcept;
    // Counts id's bytes dead (it is about to be dropped or overwritten).
    void discard(std::uint32_t id) noexcept;
    // Puts the last id's member, score and text into id h (h below the last id), whose bytes were
    // discarded; the caller then pops the last id. h's score segment is widened when the moved
    // score needs it, uncharged should the budget refuse it: a removal does not fail.
    void move_last_into(std::uint32_t h) noexcept;
    // Drops the last slot of every table (its bytes must have been discarded or moved), then
    // advances a running compaction.
    void pop_back() noexcept;
    // Writes a saved slot of id back (undoing a failed score change of that id).
    void restore_snapshot(std::uint32_t id, const Snapshot& s);
    // Starts a compaction when none runs and something is dead, and takes its first step; false
    // (nothing started) while compaction is suspended or when the start is refused.
    bool begin_compaction() noexcept { return Steps::begin(*this); }
    bool compacting() const noexcept { return fresh != nullptr; }
    // Rewrites the live bytes into a fresh arena in one call (finishing a running compaction);
    // nothing while compaction is suspended or when nothing is dead. Throws what a charge throws;
    // the members stay as they were (a compaction may stay under way).
    void compact() { Steps::compact_all(*this); }
    // Gives this storage private arena records when they are shared (charged).
    void unshare_arena();
    // A copy of other's tables sharing its arenas (the columns copied, charged).
    void copy_tables_from(const ZSetMemberStorage& other);

    // Bytes of the per-id tables.
    std::uint64_t table_bytes() const noexcept {
        return refs.allocated_bytes() + scores.allocated_bytes() + score_texts.allocated_bytes();
    }

    bool check_invariants() const noexcept;

private:
    friend struct SteppedCompaction<ZSetMemberStorage>;
    using Steps = SteppedCompaction<ZSetMemberStorage>;

    ZSetMemberByteArena& arena_of(std::uint64_t id) noexcept { return id < compact_cursor ? *fresh : *arena; }
    std::uint64_t text_length(std::uint64_t id) const noexcept { return score_text ? score_texts[id] >> 32 : 0; }

    // What the shared steps use (stepped_compaction.h).
    std::uint64_t compaction_ids() const noexcept { return count(); }
    bool compaction_worth_starting() const noexcept { return arena->member_dead_bytes != 0; }
    void start_fresh_arena();
    // A step writes both records' counters.
    void prepare_compaction_step() { unshare_arena(); }
    bool fresh_room_for(std::uint64_t id) noexcept;
    void make_fresh_room_for(std::uint64_t id) { make_fresh_room(refs[id].length, text_length(id)); }
    // Copies the member bytes (and text) of id into fresh; REQUIRES room.
    void copy_into_fresh(std::uint64_t from_id, std::uint64_t to_id) noexcept;
    // The blocks of both runs, which the old arena gives back when the compaction ends.
    std::uint64_t old_arena_bytes() const noexcept {
        return arena->member_accounted_bytes + arena->text_accounted_bytes;
    }
    void finish_compaction() noexcept;

    // Makes fresh's current blocks hold n member bytes and t text bytes at their cursors.
    void make_fresh_room(std::uint64_t n, std::uint64_t t);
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
// A deep copy of a column: its default copy would share the segments.
template <class T>
void copy_column(ChunkedColumn<T>& to, const ChunkedColumn<T>& from) {
    ChunkedColumn<T> next;
    next.reserve(from.size());
    for (std::uint64_t i = 0; i < from.size(); ++i) next.push_back(from[i]);
    to.swap(next);
}
// Usable growth factor: > 1, else 2^(1/4) (NaN included).
inline double usable_growth(double g) noexcept { return g > 1.0 ? g : 1.189207115002721; }
}  // namespace detail

}  // namespace skelda::core
