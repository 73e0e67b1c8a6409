#pragma once
// PackedBPlusTree: the order-statistic B+ tree of (score, key) entries under a packed sorted set.
//
// Layout. Leaves and branches are fixed-size records in two contiguous arenas (`leaves`,
// `branches`) and refer to each other by u32 index, never by address, so either arena may move;
// re-read a record after any call that can allocate. Released records go on LIFO free lists
// (`free_leaf`, `free_branch`, linked through `next_free`) and are reused before an arena grows.
// A leaf holds at most kLeafCapacity (N) live entries, about 4 KiB; a branch has 65 slots and at
// most 64 children at rest (the 65th slot takes the insertion that makes it split).
//
// Append buffer. A change never edits a leaf's sorted base: it records the member's new score (or
// a NaN tombstone) as a pending entry, ordered by key, and marks the member's old base entry in
// the `superseded` bitmap. At `merge_threshold` pending entries (ceil(N^K) for merge exponent K)
// the leaf is compacted. Readers merge pending additions into their view on the fly and never
// change the tree. Score-RLE leaves keep their base in a PackedScoreRuns (run-length scores).
//
// Invariants (check_invariants verifies exactly these):
//   (1) free lists: every record with in_use 0 is on exactly one free list, every record on a free
//       list has in_use 0; leaf_count and branch_count count the records in use.
//   (2) chain: the leaves in use form one chain first_leaf -> next -> last_leaf, prev mirroring next,
//       in the order the branches hold them; every in-use leaf has has_max set, its live entries
//       lie above the previous leaf's max_entry and not above its own, so max entries strictly
//       increase along the chain.
//   (3) subtree counts: counts[i] of a branch is the number of live entries under child i, total is
//       their sum; a leaf's live_count is the number of entries its walk presents, at most N; the
//       tree's live_count, sorted_count and pending_count are the sums over the leaves.
//   (4) max keys: keys[i] of a branch is exactly the max_entry of a leaf child, or the last used key
//       of a branch child; every branch has 1 to 64 children, the root branch at least 2; the tree
//       has `levels` branch levels above the leaves, at most kMaxLevels.
//   (5) leaves: the base is strictly ascending with no NaN and no -0; pending entries are strictly
//       ordered by key and number fewer than merge_threshold; superseded bits lie below the base
//       length and only in leaves with pending entries; a plain leaf's `entries` has capacity
//       N + merge_threshold.
//   (6) run tokens (score-RLE leaves): `members` has capacity N and holds the base keys;
//       score_tokens, checkpoints and `compressed` are exactly the encoding of the base scores.
//
// Memory and failure. Every growth is charged to the active memory budget before memory is taken
// ("reserve, then change"): an operation that throws MaxMemoryExceeded, or std::length_error for an
// exhausted arena or height, throws before it changes any entry or count, so the tree keeps its
// entries (a leaf may have been compacted, and a split that completed stays). Optional
// housekeeping (score-RLE rebalancing, shrinking token arrays) swallows std::bad_alloc and leaves
// valid data as it was.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/memory_resource.h"
#include "types/packed/packed_member.h"
#include "types/packed/packed_score_runs.h"
#include "types/packed/packed_unaligned.h"

namespace skelda::core::detail {

inline constexpr const char* kPackedLeafArenaExhaustedText = "packed zset leaf arena exhausted";
inline constexpr const char* kPackedBranchArenaExhaustedText = "packed zset branch arena exhausted";
inline constexpr const char* kPackedTreeHeightExhaustedText = "packed zset B+ tree height exhausted";

template <class KeyTraits, class Score, bool ScoreRle>
class PackedBPlusTree {
public:
    using Traits = KeyTraits;
    using Key = typename KeyTraits::Key;
    using ScoreType = Score;
    static_assert(std::is_same_v<Score, float> || std::is_same_v<Score, double>);

    // How an entry holds its key: an int64 key beside a float score is kept in 32-bit words, so the
    // entry takes 12 bytes and not 16 (Unaligned converts to and from Key).
    using StoredKey = LooseAligned<Key, Score>;
    struct Entry {
        Score score;
        StoredKey key;
    };
    // A pending addition copied out for merging; same layout as Entry.
    struct MergeSlot {
        Score score;
        StoredKey key;
    };

    static constexpr std::uint32_t kNoIndex = 0xFFFFFFFFU;
    // N counts whole entries in 4 KiB at their natural (padded) size, whatever the stored layout.
    static constexpr std::size_t kLeafCapacity = 4096 / sizeof(std::pair<Score, Key>);
    static constexpr std::size_t kSupersededWords = (kLeafCapacity + 63) / 64;
    static constexpr std::size_t kBranchSlots = 65;
    static constexpr std::size_t kBranchMaxChildren = 64;
    static constexpr std::size_t kBranchKeep = 32;  // a splitting branch keeps 32, hands on 33
    static constexpr std::size_t kMaxLevels = 16;
    static constexpr std::uint64_t kHeightLimit = 15;
    static constexpr std::size_t kRebalanceBelow = kLeafCapacity / 4;
    static constexpr std::size_t kArenaFirstCapacity = 8;

    using Runs = PackedScoreRuns<Entry, kLeafCapacity>;
    using MergeSlots = std::array<MergeSlot, kLeafCapacity>;

    // Fields shared by both leaf forms.
    struct LeafState {
        std::array<std::uint64_t, kSupersededWords> superseded{};
        Entry max_entry{};
        std::uint64_t sorted_count = 0;
        std::uint64_t live_count = 0;
        std::uint32_t next = kNoIndex;
        std::uint32_t prev = kNoIndex;
        std::uint32_t next_free = kNoIndex;
        std::uint8_t has_max = 0;
        std::uint8_t in_use = 0;
    };
    // `entries`: the sorted base [0, sorted_count), then the pending tail ordered by key.
    struct PlainLeaf : LeafState {
        std::vector<Entry> entries;
    };
    struct RleLeaf : LeafState {
        Runs runs;
    };
    using Leaf = std::conditional_t<ScoreRle, RleLeaf, PlainLeaf>;

    struct Branch {
        std::array<Entry, kBranchSlots> keys;
        std::array<std::uint32_t, kBranchSlots> children;
        std::array<std::int64_t, kBranchSlots> counts;
        std::int64_t total;
        std::uint32_t next_free;
        std::uint16_t child_count;
        std::uint8_t in_use;
    };

    struct Path {
        std::array<std::uint32_t, kMaxLevels> branch{};
        std::array<std::uint16_t, kMaxLevels> slot{};
        std::uint64_t depth = 0;
        std::uint32_t leaf = 0;
    };

    // REQUIRES 0 <= merge_exponent <= 1 (the owner validates it).
    explicit PackedBPlusTree(double merge_exponent);
    PackedBPlusTree(const PackedBPlusTree&) = delete;
    PackedBPlusTree& operator=(const PackedBPlusTree&) = delete;
    PackedBPlusTree(PackedBPlusTree&&) noexcept = default;
    PackedBPlusTree& operator=(PackedBPlusTree&&) noexcept = default;
    ~PackedBPlusTree() = default;

    // Pending entries at which a leaf is compacted, for a merge exponent in (0, 1).
    static std::uint64_t threshold_for(double merge_exponent) noexcept;
    // The same for any exponent in [0, 1]: 1 at 0, N at 1.
    static std::uint64_t merge_threshold_for(double merge_exponent) noexcept;

    static bool entry_less(const Entry& a, const Entry& b) noexcept {
        return a.score < b.score || (!(b.score < a.score) && KeyTraits::less(a.key, b.key));
    }
    static bool keys_equal(const Key& a, const Key& b) noexcept {
        return !KeyTraits::less(a, b) && !KeyTraits::less(b, a);
    }
    static Score tombstone() noexcept { return std::bit_cast<Score>(Runs::kRunMarker); }

    // --- Whole-entry operations (the owner keeps the member -> score table beside the tree) ---

    // Adds an entry for a member that has none and returns the leaf that holds it. May split the
    // target leaf first (the split stays if a later reservation fails); throws before the entry is
    // added.
    std::uint32_t insert(const Entry& entry);
    // Moves a member from its live entry `from` to `to` (same key). Throws before changing any count.
    void replace(Entry from, Entry to);
    // Removes the live entry `entry`. Only score-RLE trees can throw (their token reservation), and
    // then nothing has changed. Empties the tree with reset() when it was the last entry.
    void erase(const Entry& entry);
    // Back to the constructed state; arenas keep their capacity, K and the threshold stay.
    void reset() noexcept;
    // Rebuilds the tree with its entries spread evenly over the fewest leaves that hold them, no
    // pending entries, no free records and both arenas exactly as large as the records in use.
    // The new tree is built and charged beside the old one, so a refused charge (MaxMemoryExceeded)
    // leaves the tree as it was. Returns false when the tree was already that small.
    bool repack();

    // Told about every live entry that changes leaf, as it moves (by splits, merges and rebalancing
    // of neighbours, and by replace), and about the entries that stay in a leaf whose length those
    // change: `entries` were in leaf `from` and are now in leaf `to` (possibly the same), from base
    // position `first` on, in a base of `length` entries; `length` 0 when the place is not known
    // (replace leaves the entry pending). Not told about insert, erase, reset or repack, which the
    // caller sees itself. The callback may not change the tree.
    struct MoveObserver {
        void (*moved)(void* context, std::span<const Entry> entries, std::uint32_t from, std::uint32_t to,
                      std::size_t first, std::size_t length) noexcept = nullptr;
        void* context = nullptr;
    };
    void set_move_observer(MoveObserver observer) noexcept { observer_ = observer; }

    // --- Reads: none changes the tree ---

    // The score of the member's live entry in leaf `leaf`, or nothing when the leaf holds none. The
    // base is searched outwards from position hint / 256 of its length, so a close hint reads a
    // few entries of the leaf and not all of them.
    std::optional<Score> live_score_in_leaf(std::uint32_t leaf, const Key& key,
                                            std::uint32_t hint = 0) const noexcept;

    // Presents the live entries of leaf `leaf` in ascending order, after the first `skip` of them;
    // the visitor returns false to stop.
    template <class Visitor>
    bool for_each_leaf_entry(std::uint32_t leaf, Visitor&& visitor, std::uint64_t skip = 0) const;
    // take(entry) for each live entry of leaf `leaf` whose key passes want(key), in no set order:
    // a reader that picks a few entries by key reads keys only, and decodes a score only for
    // the entries it takes.
    template <class Want, class Take>
    void for_each_live_entry_by_key(std::uint32_t leaf, Want&& want, Take&& take) const {
        const Leaf& l = leaves[leaf];
        const std::size_t sorted = l.sorted_count;
        for (std::size_t i = 0; i < sorted; ++i) {
            if ((l.superseded[i / 64] >> (i % 64) & 1) != 0) continue;
            if constexpr (ScoreRle) {
                if (want(static_cast<Key>(l.runs.members[i]))) take(base_entry(l, i));
            } else {
                if (want(static_cast<Key>(l.entries[i].key))) take(l.entries[i]);
            }
        }
        for (const Entry& e : pending_entries(l)) {
            if (e.score != e.score) continue;  // a removal's tombstone
            if (want(static_cast<Key>(e.key))) take(e);
        }
    }
    // Rank of the live entry `entry` (score and key as the tree holds them); empty when the tree
    // holds no such entry.
    std::optional<std::uint64_t> rank(const Entry& entry, bool reverse) const;
    std::vector<Entry> range_by_rank(std::int64_t start, std::int64_t stop, bool reverse) const;
    std::vector<Entry> range_by_score(double min, bool min_exclusive, double max, bool max_exclusive,
                                      bool reverse, std::uint64_t offset,
                                      std::optional<std::uint64_t> count) const;

    // --- Shape: read-only views for the owner's statistics, walks and memory counts ---

    std::uint64_t size() const noexcept { return live_count; }
    std::uint64_t base_entry_count() const noexcept { return sorted_count; }
    std::uint64_t pending_entry_count() const noexcept { return pending_count; }
    std::uint64_t leaves_in_use() const noexcept { return leaf_count; }
    std::uint64_t branches_in_use() const noexcept { return branch_count; }
    // Pending entries at which a leaf is compacted.
    std::uint64_t compaction_threshold() const noexcept { return merge_threshold; }
    // Branch levels above the leaves (0 while the root is a leaf or the tree is empty).
    std::uint64_t branch_levels() const noexcept { return levels; }
    std::uint32_t root_index() const noexcept { return root; }
    std::uint32_t first_leaf_index() const noexcept { return first_leaf; }
    std::uint32_t free_leaf_head() const noexcept { return free_leaf; }
    // Every leaf record, in use or free; indexes stay valid, references only until the next growth.
    std::span<const Leaf> leaf_records() const noexcept { return leaves; }
    const Leaf& leaf_at(std::uint32_t leaf) const noexcept { return leaves[leaf]; }
    std::size_t leaf_arena_capacity() const noexcept { return leaves.capacity(); }
    std::size_t branch_arena_capacity() const noexcept { return branches.capacity(); }

    // The leaf that holds `entry`, or would receive it (kNoIndex for an empty tree).
    std::uint32_t leaf_of(const Entry& entry) const noexcept {
        return root == kNoIndex ? kNoIndex : locate(entry).leaf;
    }
    // Compacts every leaf that has pending entries, along the chain. Only score-RLE trees can throw
    // (token room), and then the leaves before the failing one stay compacted.
    void merge_all_pending();

    // Throws std::logic_error naming the first broken invariant of the list at the top of this file.
    void check_invariants() const;

private:
    friend struct PackedBPlusTreeTestPeer;

    // The tree header.
    std::vector<Leaf> leaves;
    std::vector<Branch> branches;
    std::uint32_t root = kNoIndex;
    std::uint32_t first_leaf = kNoIndex;
    std::uint32_t last_leaf = kNoIndex;
    std::uint32_t free_leaf = kNoIndex;
    std::uint32_t free_branch = kNoIndex;
    std::uint64_t levels = 0;
    std::uint64_t leaf_count = 0;
    std::uint64_t branch_count = 0;
    std::uint64_t live_count = 0;
    std::uint64_t sorted_count = 0;
    std::uint64_t pending_count = 0;
    double merge_exponent = 0;
    std::uint64_t merge_threshold = 1;
    MoveObserver observer_{};

    void notify_moved(std::span<const Entry> entries, std::uint32_t from, std::uint32_t to, std::size_t first,
                      std::size_t length) const noexcept {
        if (observer_.moved != nullptr && !entries.empty())
            observer_.moved(observer_.context, entries, from, to, first, length);
    }
    // Entries [begin, end) of a base of `length` entries that now sits in leaf `to`, of which
    // [0, boundary) came from leaf `lower` and the rest from leaf `upper`.
    void notify_base(const Entry* base, std::size_t begin, std::size_t end, std::size_t boundary,
                     std::uint32_t lower, std::uint32_t upper, std::uint32_t to, std::size_t shift,
                     std::size_t length) const noexcept {
        const std::size_t mid = std::clamp(boundary, begin, end);
        notify_moved(std::span<const Entry>(base + begin, mid - begin), lower, to, begin - shift, length);
        notify_moved(std::span<const Entry>(base + mid, end - mid), upper, to, mid - shift, length);
    }

    // Building blocks of the operations above; tests reach them through PackedBPlusTreeTestPeer.
    std::uint32_t allocate_leaf();
    std::uint32_t allocate_branch();
    Path locate(const Entry& entry) const noexcept;
    void set_dirty(Leaf& leaf, const Key& key, std::optional<Score> score,
                   std::optional<Entry> superseded) noexcept;
    std::size_t collect_additions(const Leaf& leaf, MergeSlots& slots) const noexcept;
    void compact_leaf(std::uint32_t leaf) noexcept;
    void maybe_compact_leaf(std::uint32_t leaf) noexcept;
    void compact_rle_leaf(std::uint32_t leaf);
    void assign_rle_base(Leaf& leaf, std::span<const Entry> entries) noexcept;
    void reserve_rle_tokens(Leaf& leaf);
    // Compacts with the form of this tree (compact_leaf or compact_rle_leaf).
    void compact(std::uint32_t leaf);
    // Splits the full leaf at the end of `path` (as locate returned it for the entry to be added);
    // the path is stale afterwards. Everything that can fail for memory or arena space happens before
    // an entry moves. A root split that makes levels 16 throws the height error with the new root in
    // place; one that would need a 17th level (more than a Path holds) is refused before any change.
    void split_leaf(const Path& path);
    void maybe_rebalance_leaf(std::uint32_t leaf) noexcept;
    void rebalance_rle_leaves(std::uint32_t left, std::uint32_t right) noexcept;
    void refresh_path(const Path& path, std::int64_t delta) noexcept;

    static std::size_t pending_size(const Leaf& leaf) noexcept {
        if constexpr (ScoreRle) {
            return leaf.runs.pending.size();
        } else {
            return leaf.entries.size() - leaf.sorted_count;
        }
    }
    // The leaf's pending entries, in key order (a suffix of the entries, or the run form's list).
    static std::span<const Entry> pending_entries(const Leaf& leaf) noexcept {
        if constexpr (ScoreRle) {
            return {leaf.runs.pending.data(), leaf.runs.pending.size()};
        } else {
            return std::span<const Entry>(leaf.entries).subspan(leaf.sorted_count);
        }
    }
    // Base entry i of a leaf (superseded or not).
    static Entry base_entry(const Leaf& leaf, std::size_t i) noexcept {
        if constexpr (ScoreRle) {
            return leaf.runs.entry(i);
        } else {
            return leaf.entries[i];
        }
    }

    static std::size_t next_live_base(const Leaf& leaf, std::size_t from) noexcept;
    // Superseded base entries below base position i.
    static std::size_t superseded_below(const Leaf& leaf, std::size_t i) noexcept {
        std::size_t dead = 0;
        for (std::size_t w = 0; w < i / 64; ++w)
            dead += static_cast<std::size_t>(std::popcount(leaf.superseded[w]));
        if (i % 64 != 0) {
            dead += static_cast<std::size_t>(
                std::popcount(leaf.superseded[i / 64] & ((std::uint64_t{1} << (i % 64)) - 1)));
        }
        return dead;
    }
    static bool is_nan(Score s) noexcept { return s != s; }
    std::size_t base_lower_bound(const Leaf& leaf, const Entry& entry) const noexcept;
    void raise_max(const Path& path, const Entry& entry) noexcept;
    void add_path_counts(const Path& path, std::int64_t delta) noexcept;
    void compact_if_due(std::uint32_t leaf);
    void rebalance_after_removal(std::uint32_t leaf) noexcept;
    // Room for a new branch per level plus a new root, grown geometrically.
    void reserve_branches_for_split();
    void link_split(const Path& path, std::uint32_t left, std::uint32_t right);
    void merge_into_left(std::uint32_t left, std::uint32_t right, const Path& left_path,
                         const Path& right_path, std::int64_t moved) noexcept;
    void release_branch(std::uint32_t branch) noexcept;
    void return_leaf_record(std::uint32_t leaf) noexcept;
    void release_leaf(std::uint32_t leaf) noexcept;
    std::size_t merge_base(const Leaf& leaf, Entry* out) const noexcept;
    void grow_tokens(Leaf& leaf, std::size_t words);
};

template <class KeyTraits, class Score, bool ScoreRle>
template <class Visitor>
bool PackedBPlusTree<KeyTraits, Score, ScoreRle>::for_each_leaf_entry(std::uint32_t leaf_index,
                                                                      Visitor&& visitor,
                                                                      std::uint64_t skip) const {
    const Leaf& leaf = leaves[leaf_index];
    MergeSlots slots;
    const std::size_t additions = collect_additions(leaf, slots);
    const std::size_t sorted = leaf.sorted_count;
    std::size_t start = 0;
    std::size_t k = 0;
    if (skip > 0) {
        // Jump to the furthest walk state (base position j, the additions below base entry j) that
        // has passed at most `skip` entries: a binary search over j, as the count passed grows with j.
        const auto passed = [&](std::size_t j, std::size_t& below) {
            below = j == sorted ? additions
                                : static_cast<std::size_t>(
                                      std::lower_bound(slots.begin(),
                                                       slots.begin() + static_cast<std::ptrdiff_t>(additions),
                                                       base_entry(leaf, j),
                                                       [](const MergeSlot& a, const Entry& b) {
                                                           return entry_less(Entry{a.score, a.key}, b);
                                                       }) -
                                      slots.begin());
            return j - superseded_below(leaf, j) + below;
        };
        std::size_t lo = 0;
        std::size_t hi = sorted;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo + 1) / 2;
            std::size_t below;
            if (passed(mid, below) <= skip) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        std::size_t below;
        const std::size_t done = passed(lo, below);
        if (done <= skip) {
            start = lo;
            k = below;
            skip -= done;
        }
    }
    std::size_t i = next_live_base(leaf, start);
    [[maybe_unused]] std::conditional_t<ScoreRle, typename Runs::Cursor, int> cursor = [&] {
        if constexpr (ScoreRle) {
            return typename Runs::Cursor(leaf.runs);
        } else {
            return 0;
        }
    }();
    for (;;) {
        if (i < sorted) {
            Entry base;
            if constexpr (ScoreRle) {
                base.key = leaf.runs.members[i];
                base.score = cursor.score_at(i);
            } else {
                base = leaf.entries[i];
            }
            if (k == additions || entry_less(base, Entry{slots[k].score, slots[k].key})) {
                i = next_live_base(leaf, i + 1);
                if (skip > 0) {
                    --skip;
                } else if (!visitor(static_cast<const Entry&>(base))) {
                    return false;
                }
                continue;
            }
        }
        if (k < additions) {
            const Entry addition{slots[k].score, slots[k].key};
            ++k;
            if (skip > 0) {
                --skip;
            } else if (!visitor(addition)) {
                return false;
            }
            continue;
        }
        return true;
    }
}

// The twelve instances: three key kinds x two score types x plain / run-length scores.
#define SKELDA_PACKED_TREE_INSTANCES(X)         \
    X(PackedIntegerTraits<int>, float, false)   \
    X(PackedIntegerTraits<int>, double, false)  \
    X(PackedIntegerTraits<long>, float, false)  \
    X(PackedIntegerTraits<long>, double, false) \
    X(PackedUuidTraits, float, false)           \
    X(PackedUuidTraits, double, false)          \
    X(PackedIntegerTraits<int>, float, true)    \
    X(PackedIntegerTraits<int>, double, true)   \
    X(PackedIntegerTraits<long>, float, true)   \
    X(PackedIntegerTraits<long>, double, true)  \
    X(PackedUuidTraits, float, true)            \
    X(PackedUuidTraits, double, true)

#define SKELDA_PACKED_TREE_EXTERN(K, S, R) extern template class PackedBPlusTree<K, S, R>;
SKELDA_PACKED_TREE_INSTANCES(SKELDA_PACKED_TREE_EXTERN)
#undef SKELDA_PACKED_TREE_EXTERN

}  // namespace skelda::core::detail
