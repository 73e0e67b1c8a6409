#pragma once
// ZSet: the value of a sorted-set key, distinct byte-string members each with a double score,
// ordered by (score, member bytes). Two forms:
//   small (alternative 0): one sorted CompactListpack blob, while the set has at most the
//     options' small limit of entries;
//   full (alternative 1):  a FullState of a member layer (bytes, dense ids 0..n-1, scores, hash
//     index) and a score index (blocks ordered by score), each held through a reference count so
//     that sets can share them; every write makes the parts it touches private first.
// 16 bytes: the blob or state pointer and the alternative index. A moved-from set keeps its
// alternative with a null pointer and may only be destroyed or assigned.
//
// Invariants (check_invariants checks exactly these):
//   small form: (S) the blob's own invariants (compact_listpack.h);
//   full form:
//   (1) the member index holds exactly the ids 0..count-1 (count = storage count), each under
//       its member's bytes, and the member storage's own invariants hold;
//   (2) the score index holds exactly one entry per member id, carrying the member's current
//       score, and its own invariants hold (score_index.h);
//   (3) the member index's and the score index's storage pointers are the layer's storage.
//
// Memory and failure: every growth is charged to the active budget before it allocates.
// Operations that fail leave a valid set: a single add or remove either completes or leaves the
// set as it was (a changed score is restored from its saved slot, a new member's slot and index
// entry are rolled back; changes of form build the new state before switching to it). A refused
// add of a wider score leaves the members and scores as they were; a part of the score column it
// widened before the refusal stays wider (holding the same values), and then so does the set's
// width, which a snapshot writes. A removal never fails for the
// widening it needs (the last member's score moved into a narrower part). Multi-member removals
// report through `removed` how many members were already gone when an exception passes.
// Demotion and after-removal compaction absorb MaxMemoryExceeded and keep the current state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "persistence/codec/snapshot_codec.h"
#include "store/core/scan_cursor.h"
#include "types/zset/compact_listpack.h"
#include "types/zset/member_storage.h"
#include "types/zset/score_index.h"
#include "types/zset/zset_types.h"

namespace skelda::core {

// snapshot::snapshot_error texts of ZSet::load.
inline constexpr const char* kSnapshotZSetIndexSizeMismatch = "snapshot member index size mismatch";
inline constexpr const char* kSnapshotZSetScoreOrderIdOutOfRange = "snapshot score order id out of range";
inline constexpr const char* kSnapshotZSetScoreOrderInvalid = "snapshot score order invalid";
inline constexpr const char* kSnapshotZSetWidthInvalid = "snapshot score width invalid";
inline constexpr const char* kSnapshotZSetCountInvalid = "snapshot member count invalid";
inline constexpr const char* kSnapshotZSetScoreInvalid = "snapshot score is not a number";
inline constexpr const char* kSnapshotZSetDuplicateMember = "snapshot duplicate member";
inline constexpr const char* kSnapshotZSetIndexInvalid = "snapshot member index does not match its members";
inline constexpr const char* kSnapshotZSetAcceleratorFlagInvalid = "snapshot accelerator flag invalid";

class ZSet {
public:
    struct FullState {
        std::shared_ptr<ZSetMemberLayer> layer;
        std::shared_ptr<ZSetScoreIndex> entries;
        const ZSetOptions* options = nullptr;
        // Names this numbering of member ids in scan cursors: every new state (a promotion, a
        // rebuild in score order) numbers its members afresh and so gets a new value.
        std::uint32_t scan_epoch = next_scan_epoch();
    };
    // 31 bits, never 0, so that a cursor (epoch << 32 | position) is a positive 64-bit integer.
    static std::uint32_t next_scan_epoch() noexcept {
        static std::uint32_t last = 0;
        last = (last + 1) & 0x7FFFFFFFu;
        if (last == 0) last = 1;
        return last;
    }

    enum class WriteKind : std::uint8_t { score_update = 0, member_change = 1 };

    static const ZSetOptions& default_options() noexcept { return kDefaultZSetOptions; }

    // Charges made before a full state is built or copied.
    static constexpr std::uint64_t kFullStateCharge = 536;
    static constexpr std::uint64_t kLayerCopyCharge = 232;
    static constexpr std::uint64_t kScoreIndexCopyCharge = 264;

    // ---- construction ----
    ZSet();
    explicit ZSet(const ZSetOptions* options);
    ZSet(ZSet&&) noexcept = default;
    ZSet& operator=(ZSet&& other) noexcept;
    ZSet(const ZSet&) = delete;
    ZSet& operator=(const ZSet&) = delete;
    ~ZSet();

    void init_empty(const ZSetOptions* options);

    // ---- writes ----
    // Adds the member or changes its score under the conditions of `zadd` (NaN scores and NaN
    // increments are status kNaN, refused conditions kNotApplied, both before anything is written).
    // `options` are the Store's (they decide when the small form is left). All or nothing: throws
    // MaxMemoryExceeded or the std::length_error limits of the member storage with the set as it
    // was (a change of form that completed before the failure keeps the same contents).
    ZSetAddResult add(double score, std::string_view member, ZAddOptions zadd, const ZSetOptions* options);
    // The same with no conditions; true when the member was added.
    bool add(double score, std::string_view member, const ZSetOptions* options);
    // True when the member was present and is gone. All or nothing; the full form may return to
    // the small form afterwards.
    bool remove(std::string_view member);
    // Removes the lowest entry, or the highest with `from_max`; false when the set is empty. All
    // or nothing like `remove`, but taken by position: the member's bytes are not looked up.
    // What prefetch_remove_end found for the removal it prepares; remove_end takes it only
    // while it still describes the set (the same end id and last id).
    struct EndRemoval {
        std::uint32_t h = 0;  // the end entry's id
        std::uint32_t j = 0;  // the last id, which moves into h
        std::uint32_t hash_h = 0;
        std::uint32_t hash_j = 0;
        std::uint64_t block_j = ~std::uint64_t{0};  // j's score block, when searched for
        bool valid = false;
    };
    bool remove_end(bool from_max, const EndRemoval* prepared = nullptr);
    // Starts loading what remove_end(from_max) will read beyond the end entry itself (the
    // member index windows of that entry and of the last id, which moves into its id, and the
    // score-index records where the last id's entry lies), so that those cache misses overlap
    // with whatever the caller does first, such as writing the entry into a reply. Returns the
    // hashes and block it computed, for that removal if nothing changes the set in between.
    EndRemoval prefetch_remove_end(bool from_max) const noexcept;
    // After a removal at one end: starts loading the member bytes of the new end entry (whose
    // column entry the previous call loaded) and the column entry of the one after it, so that
    // the next pop from that end finds them in cache instead of waiting for one, then the other.
    void prefetch_following_ends(bool from_max) const noexcept;
    // Removes every member whose score lies in the bounds; returns the number removed. `removed`,
    // when given, counts the members already removed, also when an exception passes (each member's
    // removal is all or nothing, so the set then lacks exactly that many of the range's first members).
    std::uint64_t remove_by_score_range(double min, bool min_exclusive, double max, bool max_exclusive,
                                        std::uint64_t* removed = nullptr);
    // Converts a small set to the full form; the blob stays until every member is in the new state.
    void ensure_full(const ZSetOptions* options);
    // Back to the small form when the options allow it and every member fits; never fails.
    void maybe_demote_to_small() noexcept;
    // Copy-on-write before a full-form write. REQUIRES: full form.
    void ensure_unique_mutable_state(WriteKind kind);
    // Becomes a copy of the full set `other`, sharing its member layer until either set writes.
    void adopt_shared_member_layer_from(const ZSet& other);
    // Appends a member to the storage (not to the indexes). REQUIRES: full form.
    std::uint32_t allocate_member_id(std::string_view member, double score);
    void rebind_indexes() noexcept;

    // ---- form and accessors ----
    bool is_small() const noexcept { return value_.index() == 0; }
    bool is_full() const noexcept { return value_.index() == 1; }
    const CompactListpack& small() const { return std::get<0>(value_); }
    const FullState& full() const { return *std::get<1>(value_); }

    ZSetMemberStorage& member_storage();
    const ZSetMemberStorage& member_storage() const;
    ZSetMemberIndex& members();
    const ZSetMemberIndex& members() const;
    ZSetScoreIndex& entries();
    const ZSetScoreIndex& entries() const;
    std::string_view member_view(std::uint32_t id) const;
    std::string_view score_text_view(std::uint32_t id) const;

    std::uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    std::uint64_t block_count() const noexcept;
    std::uint64_t allocated_member_slots() const noexcept;
    std::uint64_t free_member_slots() const noexcept { return 0; }
    std::uint64_t member_index_capacity() const noexcept;
    std::uint64_t member_index_tombstones() const noexcept;

    // ---- reads ----
    [[nodiscard]] std::optional<double> score(std::string_view member) const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> rank(std::string_view member) const noexcept;
    [[nodiscard]] std::optional<std::uint64_t> reverse_rank(std::string_view member) const noexcept;
    [[nodiscard]] ZSetRangeBounds range_bounds(std::int64_t start, std::int64_t stop) const noexcept;
    [[nodiscard]] ZSetRangeBounds score_range_bounds(double min, bool min_exclusive, double max,
                                                     bool max_exclusive) const noexcept;
    [[nodiscard]] ZSetRangeBounds score_range_slice(double min, bool min_exclusive, double max,
                                                    bool max_exclusive, bool reverse, std::uint64_t offset,
                                                    std::optional<std::uint64_t> count) const noexcept;
    std::vector<ZSetRangeEntry> range(std::int64_t start, std::int64_t stop) const;
    std::vector<ZSetRangeEntry> reverse_range(std::int64_t start, std::int64_t stop) const;

    // ---- walks (no copies; the views are valid until the set is next written) ----
    // f(member, score, score_text) for `count` positions from `first`: ascending, or, with
    // Reverse, from reverse position `first` downwards. Returns the number visited.
    template <bool Reverse, class F>
    std::uint64_t for_position_range(std::uint64_t first, std::uint64_t count, F&& f) const;

    template <class F>
    std::uint64_t for_position_range(const ZSetRangeBounds& b, bool reverse, F&& f) const {
        if (!b.valid) return 0;
        return reverse ? for_position_range<true>(b.start, b.count, f)
                       : for_position_range<false>(b.start, b.count, f);
    }
    template <class F>
    std::uint64_t for_range_members(std::uint64_t first, std::uint64_t count, F&& f) const {
        return for_position_range<false>(first, count,
                                         [&](std::string_view m, double, std::string_view) { f(m); });
    }
    template <class F>
    std::uint64_t for_reverse_range_members(std::uint64_t first, std::uint64_t count, F&& f) const {
        return for_position_range<true>(first, count,
                                        [&](std::string_view m, double, std::string_view) { f(m); });
    }
    template <class F>
    std::uint64_t for_range_values(const ZSetRangeBounds& b, F&& f) const {
        if (!b.valid) return 0;
        return for_position_range<false>(b.start, b.count,
                                         [&](std::string_view m, double s, std::string_view) { f(m, s); });
    }
    template <class F>
    std::uint64_t for_reverse_range_values(const ZSetRangeBounds& b, F&& f) const {
        if (!b.valid) return 0;
        return for_position_range<true>(b.start, b.count,
                                        [&](std::string_view m, double s, std::string_view) { f(m, s); });
    }
    // f(member, score_text): the cached text (empty when the cache is off or in the small form).
    template <class F>
    std::uint64_t for_range_score_text_values(const ZSetRangeBounds& b, F&& f) const {
        if (!b.valid) return 0;
        return for_position_range<false>(b.start, b.count,
                                         [&](std::string_view m, double, std::string_view t) { f(m, t); });
    }
    template <class F>
    std::uint64_t for_reverse_range_score_text_values(const ZSetRangeBounds& b, F&& f) const {
        if (!b.valid) return 0;
        return for_position_range<true>(b.start, b.count,
                                        [&](std::string_view m, double, std::string_view t) { f(m, t); });
    }
    // f(member, score) for every entry, ascending.
    template <class F>
    std::uint64_t for_each_entry(F&& f) const {
        return for_position_range<false>(0, size(),
                                         [&](std::string_view m, double s, std::string_view) { f(m, s); });
    }
    // One step of a scan: f(member, score) for some members; returns the next cursor, 0 when the
    // walk is complete. The small form (kept in score order, so an add shifts members either way)
    // gives every member in one step. The full form walks member ids downwards (scan_cursor.h),
    // `count` ids per step (0: nothing and 0); its cursor carries the state's scan_epoch, and a
    // cursor of another numbering (the set was rebuilt or changed form) starts again from the top,
    // so a member present for a whole scan is given at least once.
    template <class F>
    std::uint64_t scan(std::uint64_t cursor, std::uint64_t count, F&& f) const;

    // Owned copies of the members at `count` positions from `first` (ascending).
    std::vector<std::string> copy_members(std::uint64_t first, std::uint64_t count) const;

    // ---- housekeeping ----
    // Rebuilds the set compactly (the member index at `density` when in (0, 1], else 31/32);
    // nothing while arena compaction is suspended. Builds the new state next to the old one: a
    // failure leaves the set as it was.
    void compact(double density);
    // The after-removal steps the Store runs with the number of members a command removed.
    bool should_compact_after_removal(std::uint64_t removed) const noexcept;
    bool compact_after_removal_if_needed(std::uint64_t removed) noexcept;
    bool cleanup_member_index_after_removal_if_needed(std::uint64_t removed);
    bool rehash_member_index_same_capacity();
    ZSetMemoryStats memory_stats(const ZSetOptions* options) const noexcept;
    bool check_invariants() const noexcept;
    // The first broken invariant, or null.
    const char* invariant_failure() const noexcept;

    // ---- snapshot payload ----
    // Appends the payload; `options` are the writing Store's (only three values are stored);
    // `accelerators` adds the member index and score order of a full set.
    void save(snapshot::Writer& writer, bool accelerators, const ZSetOptions* options) const;
    // Rebuilds a set shaped by `options`. Throws snapshot::snapshot_error for a record that is
    // cut short or inconsistent (width, counts, NaN scores, duplicate members, an index or score
    // order that does not match the members), and passes on MaxMemoryExceeded and the member
    // storage limits; nothing is left behind.
    static ZSet load(snapshot::Reader& reader, bool accelerators, const ZSetOptions* options);

private:
    using Value = std::variant<CompactListpack, std::unique_ptr<FullState>>;

    FullState& full_mut() { return *std::get<1>(value_); }
    static std::unique_ptr<FullState> make_full_state(const ZSetOptions* options);
    // The write of an add in the full form; `slot` is the member's index slot or kNone when absent.
    ZSetAddResult add_full(double score, std::string_view member, std::uint64_t slot);
    bool remove_full(std::string_view member);
    bool remove_end_full(bool from_max, const EndRemoval* prepared);
    void reserve_member_index_room();

    Value value_;
};

static_assert(sizeof(ZSet) == 16, "a ZSet lives inline in a 16-byte key slot");

// ---------------------------------------------------------------------------------------------

template <bool Reverse, class F>
std::uint64_t ZSet::for_position_range(std::uint64_t first, std::uint64_t count, F&& f) const {
    const std::uint64_t n = size();
    if (first >= n || count == 0) return 0;
    if (count > n - first) count = n - first;
    if (is_small()) {
        const CompactListpack& lp = small();
        const CompactListpack::Header h = lp.header();
        if constexpr (!Reverse) {
            std::uint64_t off = lp.offset_of_position(first, h);
            for (std::uint64_t i = 0; i < count; ++i) {
                const CompactListpack::Entry e = CompactListpack::entry_at(h, off);
                f(e.member, e.score, std::string_view{});
                off += e.size;
            }
        } else {
            std::uint64_t end = h.payload;
            for (std::uint64_t i = 0; i < first; ++i) end -= CompactListpack::entry_before(h, end).size;
            for (std::uint64_t i = 0; i < count; ++i) {
                const CompactListpack::Entry e = CompactListpack::entry_before(h, end);
                f(e.member, e.score, std::string_view{});
                end = e.offset;
            }
        }
        return count;
    }
    const FullState& st = full();
    const ZSetScoreIndex& idx = *st.entries;
    const ZSetMemberStorage& ms = *st.layer->storage;
    const bool texts = ms.score_text;
    auto visit = [&](const ZSetScoreIndex::Block& b, std::uint64_t i) {
        const std::uint32_t id = b.member_id(i);
        f(ms.view(id), b.read_score(i), texts ? ms.text_view(id) : std::string_view{});
    };
    if constexpr (!Reverse) {
        ZSetScoreIndex::Location at = idx.position_at(first);
        std::uint64_t done = 0;
        for (std::uint64_t b = at.block; b < idx.block_count() && done < count; ++b) {
            const ZSetScoreIndex::Block& blk = idx.block(b);
            for (std::uint64_t i = (b == at.block ? at.position : 0); i < blk.count && done < count;
                 ++i, ++done) {
                visit(blk, i);
            }
        }
        return done;
    } else {
        ZSetScoreIndex::Location at = idx.position_at(n - 1 - first);
        std::uint64_t done = 0;
        std::uint64_t b = at.block;
        std::uint64_t i = at.position;
        while (done < count) {
            const ZSetScoreIndex::Block& blk = idx.block(b);
            visit(blk, i);
            ++done;
            if (i == 0) {
                if (b == 0) break;
                --b;
                i = idx.block(b).count - 1;
            } else {
                --i;
            }
        }
        return done;
    }
}

template <class F>
std::uint64_t ZSet::scan(std::uint64_t cursor, std::uint64_t count, F&& f) const {
    const std::uint64_t n = size();
    if (count == 0) return 0;
    if (is_small()) {
        for_position_range<false>(0, n,
                                  [&](std::string_view member, double s, std::string_view) { f(member, s); });
        return 0;
    }
    const FullState& st = full();
    const std::uint64_t epoch = st.scan_epoch;
    const std::uint64_t resume = (cursor >> 32) == epoch ? cursor & 0xFFFFFFFFu : 0;
    const ScanWindow w = descending_scan_window(resume, n, count);
    const ZSetMemberStorage& ms = *st.layer->storage;
    for (std::uint64_t id = w.first; id < w.end; ++id) f(ms.view(id), ms.scores.at(id));
    return w.next() == 0 ? 0 : (epoch << 32) | w.next();
}

}  // namespace skelda::core
