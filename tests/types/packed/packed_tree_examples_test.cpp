// Worked examples of the packed tree: per-instance constants, thresholds, arena growth, the
// append buffer, splits, rebalancing bounds, rank ranges and score-range edge cases.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "types/packed/packed_tree_peer.h"
#include "types/packed/packed_tree_model.h"
#include "types/packed/packed_tree_support.h"

namespace skelda::core::packed_test {
namespace {

// Runs each packed tree type through small scenarios whose outcome can be worked out by hand, and
// reads leaf and branch records through the test peer to see the structure as well as the results.
// Many tests apply every change to the tree and to a plain Reference together, then compare the
// tree's ranges with the reference's entries. The expected numbers scale with the leaf capacity N,
// which differs between instances. An exponent of 1.0 or 0.0 is chosen where a test needs changes
// to stay pending or to be merged at once.
struct InstanceConstants {
    std::size_t leaf_capacity;
    // N / 64 rounded up, which is one 64-bit word for every 64 leaf entries: 204 gives 4 and 170
    // gives 3.
    std::size_t superseded_words;
    // The square root of N rounded up, as exponent 0.5 asks: 512 gives 23, 204 gives 15.
    std::uint64_t threshold_half;
    // N / 4 rounded down: 170 gives 42.
    std::size_t rebalance_below;
};

// Picks the row by key type and score width. The capacities agree with 4096 bytes divided by the
// entry size: 8 bytes give 512, 16 give 256, 20 give 204 and 24 give 170.
template <class Tree>
InstanceConstants expected_constants() {
    using Key = typename Tree::Key;
    constexpr bool kFloat = sizeof(typename Tree::ScoreType) == 4;
    if constexpr (std::is_same_v<Key, int>) {
        return kFloat ? InstanceConstants{512, 8, 23, 128} : InstanceConstants{256, 4, 16, 64};
    } else if constexpr (std::is_same_v<Key, long>) {
        // The score width makes no difference here: beside an 8-byte key a float is padded, so
        // both entries take 16 bytes.
        return InstanceConstants{256, 4, 16, 64};
    } else {
        return kFloat ? InstanceConstants{204, 4, 15, 51} : InstanceConstants{170, 3, 14, 42};
    }
}

template <class Tree>
class PackedTreeExamplesTest : public ::testing::Test {};
TYPED_TEST_SUITE(PackedTreeExamplesTest, AllTrees, TreeNames);

TYPED_TEST(PackedTreeExamplesTest, ConstantsAndThresholds) {
    using Tree = TypeParam;
    const InstanceConstants c = expected_constants<Tree>();
    EXPECT_EQ(Tree::kLeafCapacity, c.leaf_capacity);
    EXPECT_EQ(Tree::kSupersededWords, c.superseded_words);
    EXPECT_EQ(Tree::kRebalanceBelow, c.rebalance_below);
    EXPECT_EQ(Tree::kNoIndex, 0xFFFFFFFFU);
    // N to the power 0 is 1, so each single change reaches the threshold. Minus zero must behave
    // the same.
    EXPECT_EQ(Tree(0.0).compaction_threshold(), 1U);
    EXPECT_EQ(Tree(-0.0).compaction_threshold(), 1U);
    EXPECT_EQ(Tree(1.0).compaction_threshold(), c.leaf_capacity);
    EXPECT_EQ(Tree(0.5).compaction_threshold(), c.threshold_half);
    EXPECT_EQ(Tree::threshold_for(0.5), c.threshold_half);
    EXPECT_EQ(Tree::threshold_for(1e-9), 2U);  // ceil of a value just above 1
}

// Splitting a full leaf leaves floor(N/2) entries in the old leaf; the new leaf takes the old max.
TYPED_TEST(PackedTreeExamplesTest, FirstSplitMakesTheFirstBranch) {
    using Tree = TypeParam;
    using Entry = typename Tree::Entry;
    using Key = typename Tree::Key;
    constexpr std::size_t N = Tree::kLeafCapacity;
    Tree tree(0.5);
    EXPECT_EQ(tree.branch_levels(), 0U);
    // A new tree owns no leaf record; the first one comes with the first insertion.
    EXPECT_TRUE(tree.leaf_records().empty());
    // Exactly N entries still fit in one leaf. The split happens when an insertion meets a full
    // leaf, not when a leaf becomes full.
    for (std::size_t i = 0; i < N; ++i) {
        tree.insert(
            Entry{static_cast<typename Tree::ScoreType>(i), make_key<Key>(static_cast<std::int64_t>(i))});
    }
    EXPECT_EQ(tree.leaves_in_use(), 1U);
    EXPECT_EQ(tree.root_index(), 0U);
    // Copied before the insertion, because the split rewrites the max of leaf 0.
    const Entry old_max = detail::PackedBPlusTreeTestPeer::leaves(tree)[0].max_entry;
    tree.insert(Entry{static_cast<typename Tree::ScoreType>(N), make_key<Key>(static_cast<std::int64_t>(N))});
    tree.check_invariants();
    EXPECT_EQ(tree.branch_levels(), 1U);
    EXPECT_EQ(tree.leaves_in_use(), 2U);
    EXPECT_EQ(tree.branch_arena_capacity(), 1U);  // the first reservation is exactly one record
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::leaves(tree)[0].live_count, N / 2);
    // The new leaf gets the upper half and then the entry that caused the split: for N = 512 the
    // leaves end with 256 and 257 entries.
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::leaves(tree)[1].live_count, N - N / 2 + 1);
    // Scores equal insertion positions, so the left leaf, holding the lowest N / 2 entries, must
    // end at score N / 2 - 1.
    EXPECT_EQ(static_cast<double>(detail::PackedBPlusTreeTestPeer::leaves(tree)[0].max_entry.score),
              static_cast<double>(N / 2 - 1));
    EXPECT_EQ(static_cast<double>(old_max.score), static_cast<double>(N - 1));
    EXPECT_EQ(static_cast<double>(detail::PackedBPlusTreeTestPeer::leaves(tree)[1].max_entry.score),
              static_cast<double>(N));
}

// Rebalancing: a leaf at floor(N/4) stays; one below it merges with its neighbour (N together) or
// shares with it (N + 1 together, the left ending with floor((N + 1) / 2)).
TYPED_TEST(PackedTreeExamplesTest, RebalanceBounds) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr std::size_t N = Tree::kLeafCapacity;
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "share" : "merge");
        Tree tree(0.5);
        Reference<Tree> ref;
        for (std::size_t i = 0; i <= N; ++i)
            ref.add(tree, make_key<Key>(static_cast<std::int64_t>(i)), static_cast<Score>(i));
        ASSERT_EQ(tree.leaves_in_use(), 2U);
        const std::uint32_t left = tree.first_leaf_index();
        const std::uint32_t right = detail::PackedBPlusTreeTestPeer::last_leaf(tree);
        // Right holds N/2 + 1; bring the pair to N (merge) or N + 1 (share) once left is thin.
        const std::size_t right_target = (share ? N + 1 : N) - (Tree::kRebalanceBelow - 1);
        // New entries lie above all others and so land in the right leaf. For N = 512 the left
        // leaf will be thin at 127, so the right one is filled to 385 for the merge (512 together)
        // or to 386 for the share (513 together). Both stay below N, so the right leaf does not
        // split.
        for (std::size_t i = N + 1;
             detail::PackedBPlusTreeTestPeer::leaves(tree)[right].live_count < right_target; ++i) {
            ref.add(tree, make_key<Key>(static_cast<std::int64_t>(i)), static_cast<Score>(i));
        }
        ASSERT_EQ(tree.leaves_in_use(), 2U);
        std::int64_t next_low = 0;
        // Removing the lowest keys drains only the left leaf and stops exactly at the bound, 128
        // for N = 512. The next removal is the one that must rebalance.
        while (detail::PackedBPlusTreeTestPeer::leaves(tree)[left].live_count > Tree::kRebalanceBelow)
            ref.remove(tree, make_key<Key>(next_low++));
        tree.check_invariants();
        EXPECT_EQ(tree.leaves_in_use(), 2U) << "a leaf of exactly floor(N/4) entries is not rebalanced";
        ref.remove(tree, make_key<Key>(next_low++));
        tree.check_invariants();
        if (share) {
            EXPECT_EQ(tree.leaves_in_use(), 2U);
            // Of 513 entries the left leaf ends with 256 and the right one with 257.
            EXPECT_EQ(detail::PackedBPlusTreeTestPeer::leaves(tree)[left].live_count, (N + 1) / 2);
        } else {
            EXPECT_EQ(tree.leaves_in_use(), 1U);
            // The merge keeps the left leaf. Its parent is then down to one child, so the branch
            // goes away and the leaf becomes the root.
            EXPECT_EQ(tree.root_index(), left);
            EXPECT_EQ(tree.branch_levels(), 0U);
            EXPECT_EQ(tree.free_leaf_head(), right);  // handed out next
            EXPECT_EQ(detail::PackedBPlusTreeTestPeer::allocate_leaf(tree), right);
            // A reused record must look new: counts, max flag and neighbour links from its former
            // life would otherwise leak into the next leaf.
            const auto& reused = detail::PackedBPlusTreeTestPeer::leaves(tree)[right];
            EXPECT_EQ(reused.in_use, 1U);
            EXPECT_EQ(reused.live_count, 0U);
            EXPECT_EQ(reused.sorted_count, 0U);
            EXPECT_EQ(reused.has_max, 0U);
            EXPECT_EQ(reused.next, Tree::kNoIndex);
            EXPECT_EQ(reused.prev, Tree::kNoIndex);
            EXPECT_EQ(detail::PackedBPlusTreeTestPeer::pending_size<Tree>(reused), 0U);
            if constexpr (std::is_same_v<typename Tree::Leaf, typename Tree::RleLeaf>) {
                EXPECT_EQ(reused.runs.members.capacity(), N);
                EXPECT_TRUE(reused.runs.members.empty());
            } else {
                // A leaf without runs keeps base and pending entries in one array, so it reserves
                // room for both: 512 + 23 with exponent 0.5 and N = 512.
                EXPECT_EQ(reused.entries.capacity(), N + tree.compaction_threshold());
                EXPECT_TRUE(reused.entries.empty());
            }
        }
        // In the merge case a leaf has just been allocated by hand. It is not linked to the
        // others, so a range must not reach it.
        EXPECT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
    }
}

// The leaf arena grows to 8 records, then doubles; freed records are reused last-in first-out.
TYPED_TEST(PackedTreeExamplesTest, ArenaGrowthAndReuse) {
    using Tree = TypeParam;
    Tree tree(0.5);
    std::vector<std::size_t> capacities;
    // Seventeen allocations pass two growth steps: the ninth leaf takes the arena from 8 to 16 and
    // the seventeenth to 32. The leaves are never linked into the tree, so its invariants are not
    // checked here.
    for (int i = 0; i < 17; ++i) {
        detail::PackedBPlusTreeTestPeer::allocate_leaf(tree);
        capacities.push_back(tree.leaf_arena_capacity());
    }
    EXPECT_EQ(capacities[0], 8U);
    EXPECT_EQ(capacities[7], 8U);
    EXPECT_EQ(capacities[8], 16U);
    EXPECT_EQ(capacities[16], 32U);

    const std::uint32_t branch = detail::PackedBPlusTreeTestPeer::allocate_branch(tree);
    EXPECT_EQ(tree.branches_in_use(), 1U);
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[branch].child_count, 0U);
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[branch].total, 0);
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[branch].in_use, 1U);
    // Releases the branch by hand, with a total and a child count left in it so that the reset on
    // reuse can be seen.
    detail::PackedBPlusTreeTestPeer::branches(tree)[branch].total = 5;
    detail::PackedBPlusTreeTestPeer::branches(tree)[branch].child_count = 3;
    detail::PackedBPlusTreeTestPeer::branches(tree)[branch].in_use = 0;
    // The old list head must be stored before the branch becomes the head; the other way round the
    // record would point to itself.
    detail::PackedBPlusTreeTestPeer::branches(tree)[branch].next_free =
        detail::PackedBPlusTreeTestPeer::free_branch(tree);
    detail::PackedBPlusTreeTestPeer::free_branch(tree) = branch;
    detail::PackedBPlusTreeTestPeer::branch_count(tree) = 0;
    const std::uint32_t reused = detail::PackedBPlusTreeTestPeer::allocate_branch(tree);
    EXPECT_EQ(reused, branch);
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[reused].total, 0);
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[reused].child_count, 0U);
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[reused].next_free, Tree::kNoIndex);
}

// Bulk loads grow the branch arena geometrically rather than by the few records each split needs.
TYPED_TEST(PackedTreeExamplesTest, BranchArenaGrowsGeometrically) {
    using Tree = TypeParam;
    using Entry = typename Tree::Entry;
    using Key = typename Tree::Key;
    Tree tree(0.5);
    std::vector<std::size_t> capacities{0};
    // Ascending loads leave half-full leaves and branches: about ten lowest-level branches.
    const std::size_t total = 10 * 32 * Tree::kLeafCapacity / 2 + Tree::kLeafCapacity;
    // For N = 512 this is 82432 entries: about 322 leaves of 256 entries, at 32 leaves to a branch
    // some ten branches. Such scores are still exact in a float.
    for (std::size_t i = 0; i < total; ++i) {
        tree.insert(
            Entry{static_cast<typename Tree::ScoreType>(i), make_key<Key>(static_cast<std::int64_t>(i))});
        if (tree.branch_arena_capacity() != capacities.back())
            capacities.push_back(tree.branch_arena_capacity());
    }
    // Guards the loop below: with fewer branches there might be too few growth steps to compare.
    ASSERT_GE(tree.branches_in_use(), 8U);
    // Starts at 2 because entry 0 is the placeholder zero, and doubling from zero says nothing
    // about the first reservation.
    for (std::size_t i = 2; i < capacities.size(); ++i) {
        EXPECT_GE(capacities[i], 2 * capacities[i - 1]) << "growth step " << i;
    }
}

TYPED_TEST(PackedTreeExamplesTest, AppendBuffer) {
    using Tree = TypeParam;
    using Entry = typename Tree::Entry;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    // With exponent 1.0 the threshold is N, far above the few changes made here, so the buffer is
    // emptied only by the explicit compactions.
    Tree tree(1.0);
    Reference<Tree> ref;
    for (int i = 0; i < 10; ++i) ref.add(tree, make_key<Key>(i), static_cast<Score>(i));
    detail::PackedBPlusTreeTestPeer::compact(tree, tree.root_index());
    EXPECT_EQ(tree.pending_entry_count(), 0U);
    // Changed twice before compaction: one pending entry with the latest score.
    ref.add(tree, make_key<Key>(3), static_cast<Score>(30));
    ref.add(tree, make_key<Key>(3), static_cast<Score>(31));
    EXPECT_EQ(tree.pending_entry_count(), 1U);
    // Added since the compaction, then removed: only a tombstone is left.
    ref.add(tree, make_key<Key>(100), static_cast<Score>(5));
    ref.remove(tree, make_key<Key>(100));
    // One pending entry for key 3 and one for key 100. Key 4 adds the third below, however often
    // it changes.
    EXPECT_EQ(tree.pending_entry_count(), 2U);
    // Removed, then added again: the tombstone is overwritten.
    ref.remove(tree, make_key<Key>(4));
    ref.add(tree, make_key<Key>(4), static_cast<Score>(-4));
    EXPECT_EQ(tree.pending_entry_count(), 3U);
    tree.check_invariants();
    EXPECT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
    detail::PackedBPlusTreeTestPeer::compact(tree, tree.root_index());
    EXPECT_EQ(tree.pending_entry_count(), 0U);
    // All ten original keys are live again, keys 3 and 4 with new scores, while key 100 has left
    // no trace in the base.
    EXPECT_EQ(tree.base_entry_count(), 10U);
    tree.check_invariants();
    EXPECT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
    // An identical replace changes nothing, not even the buffer.
    tree.replace(Entry{static_cast<Score>(1), make_key<Key>(1)},
                 Entry{static_cast<Score>(1), make_key<Key>(1)});
    EXPECT_EQ(tree.pending_entry_count(), 0U);
}

TYPED_TEST(PackedTreeExamplesTest, MergeExponentBounds) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr std::size_t N = Tree::kLeafCapacity;
    {
        Tree tree(0.0);
        Reference<Tree> ref;
        for (int i = 0; i < 40; ++i) {
            // The scores repeat 0, 1, 2, so most additions belong in the middle of the base and
            // not at its end.
            ref.add(tree, make_key<Key>(i), static_cast<Score>(i % 3));
            EXPECT_EQ(tree.pending_entry_count(), 0U);
        }
    }
    {
        Tree tree(1.0);
        Reference<Tree> ref;
        // Adds N - 1 entries, one short of the threshold, so all of them stay pending. The next
        // addition is change number N and empties the buffer.
        for (std::size_t i = 0; i + 1 < N; ++i) ref.add(tree, make_key<Key>(static_cast<std::int64_t>(i)), 1);
        EXPECT_EQ(tree.pending_entry_count(), N - 1);
        ref.add(tree, make_key<Key>(static_cast<std::int64_t>(N)), 1);
        EXPECT_EQ(tree.pending_entry_count(), 0U);
        tree.check_invariants();
    }
}

// Score changes: within one leaf no count moves and the max only rises; a move into a full leaf
// splits it first.
TYPED_TEST(PackedTreeExamplesTest, ScoreChanges) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr std::size_t N = Tree::kLeafCapacity;
    Tree tree(0.5);
    Reference<Tree> ref;
    for (std::size_t i = 0; i <= N; ++i)
        ref.add(tree, make_key<Key>(static_cast<std::int64_t>(i)), static_cast<Score>(i));
    ASSERT_EQ(tree.leaves_in_use(), 2U);
    const std::uint32_t left = tree.first_leaf_index();
    const std::uint32_t right = detail::PackedBPlusTreeTestPeer::last_leaf(tree);
    const auto counts = detail::PackedBPlusTreeTestPeer::branches(tree)[tree.root_index()].counts;
    // Keeps the max from before the change, for the comparison after it.
    const auto left_max = detail::PackedBPlusTreeTestPeer::leaves(tree)[left].max_entry;
    // Lower the highest entry of the left leaf: it stays there, and the max stays as it was.
    ref.add(tree, left_max.key, static_cast<Score>(-1));
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[tree.root_index()].counts, counts);
    EXPECT_EQ(static_cast<double>(detail::PackedBPlusTreeTestPeer::leaves(tree)[left].max_entry.score),
              static_cast<double>(left_max.score));
    // Raise the last entry of the tree: the right leaf's max and the root key follow.
    const auto right_max = detail::PackedBPlusTreeTestPeer::leaves(tree)[right].max_entry;
    ref.add(tree, right_max.key, static_cast<Score>(10 * N));
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::branches(tree)[tree.root_index()].counts, counts);
    EXPECT_EQ(static_cast<double>(detail::PackedBPlusTreeTestPeer::leaves(tree)[right].max_entry.score),
              static_cast<double>(10 * N));
    // The root's key for its second child has to follow the raised max, since descents are steered
    // by these keys.
    EXPECT_EQ(
        static_cast<double>(detail::PackedBPlusTreeTestPeer::branches(tree)[tree.root_index()].keys[1].score),
        static_cast<double>(10 * N));
    tree.check_invariants();
    // Fill the right leaf, then move a member of the left leaf into it: the right leaf splits first.
    for (std::size_t i = N + 1; detail::PackedBPlusTreeTestPeer::leaves(tree)[right].live_count < N; ++i) {
        ref.add(tree, make_key<Key>(static_cast<std::int64_t>(i)), static_cast<Score>(i));
    }
    ASSERT_EQ(tree.leaves_in_use(), 2U);
    // Score N + 3 falls in the range of the right leaf, which holds N entries and has no room. The
    // left leaf loses only one entry and stays well above the rebalancing bound, so the leaf count
    // goes from 2 to 3.
    ref.add(tree, make_key<Key>(0), static_cast<Score>(N + 3));
    EXPECT_EQ(tree.leaves_in_use(), 3U);
    tree.check_invariants();
    EXPECT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
}

// A rank range with both ends included. Negative bounds count from the end, and with reverse set
// the ranks are counted from the highest entry down.
struct RankCase {
    std::int64_t start;
    std::int64_t stop;
    bool reverse;
    std::vector<int> ranks;  // ascending ranks of the expected entries, in result order
};

TYPED_TEST(PackedTreeExamplesTest, RangeByRankBounds) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    Tree tree(0.5);
    EXPECT_TRUE(tree.range_by_rank(0, -1, false).empty());
    Reference<Tree> ref;
    for (int i = 0; i < 5; ++i) ref.add(tree, make_key<Key>(i), static_cast<Score>(i * 2));
    const auto all = ref.all();
    // For five entries -2 means 3, so -2 to 1 is empty, and -6 stays below 0 even after adding 5.
    // A start of -100 is clamped to 0 and a stop of 100 to 4. Reversed, ranks 1 to 2 are the
    // second and third highest, which are ascending ranks 3 and 2.
    const RankCase cases[] = {
        {0, -1, false, {0, 1, 2, 3, 4}},
        {-1, -1, false, {4}},
        {1, -2, false, {1, 2, 3}},
        {-2, 1, false, {}},
        {-100, 2, false, {0, 1, 2}},
        {0, -6, false, {}},
        {5, 9, false, {}},
        {3, 100, false, {3, 4}},
        {0, 0, true, {4}},
        {0, -1, true, {4, 3, 2, 1, 0}},
        {1, 2, true, {3, 2}},
    };
    for (const RankCase& c : cases) {
        std::vector<typename Tree::Entry> expected;
        for (int r : c.ranks) expected.push_back(all[static_cast<std::size_t>(r)]);
        EXPECT_TRUE(same_entries(expected, tree.range_by_rank(c.start, c.stop, c.reverse)))
            << "(" << c.start << ", " << c.stop << ", reverse " << c.reverse << ")";
    }
    // The lowest of five entries has rank 4 when counted from the top.
    EXPECT_EQ(tree.rank(all[0], true), 4U);
    EXPECT_EQ(tree.rank(all[0], false), 0U);
}

// One dirty leaf (superseded base entries, tombstones, pending additions above, below and between
// base entries): ranges by rank and by score and ranks from every position agree with the
// reference.
TYPED_TEST(PackedTreeExamplesTest, RanksAndRangesInsideADirtyLeaf) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr int N = static_cast<int>(Tree::kLeafCapacity);
    Tree tree(1.0);  // nothing is compacted until N changes are pending
    Reference<Tree> ref;
    // Base scores are even, which leaves the odd ones free for the entries moved below.
    for (int i = 0; i < N / 2; ++i) ref.add(tree, make_key<Key>(i), static_cast<Score>(2 * i));
    detail::PackedBPlusTreeTestPeer::compact(tree, tree.root_index());
    for (int i = 0; i < N / 2; i += 7) ref.remove(tree, make_key<Key>(i));  // tombstones
    // Some of these keys were removed just above, such as 28, so they are added again over their
    // tombstone; the others replace a base entry.
    for (int i = 3; i < N / 2; i += 5)
        ref.add(tree, make_key<Key>(i), static_cast<Score>(2 * i + 1));                           // moved up
    for (int i = 0; i < 6; ++i) ref.add(tree, make_key<Key>(N + i), static_cast<Score>(-1 - i));  // below all
    // The highest base score is N - 2 and a moved entry reaches N - 1 at most, so these come after
    // everything else. Keys from N upwards are not used by the base.
    for (int i = 0; i < 6; ++i)
        ref.add(tree, make_key<Key>(2 * N + i), static_cast<Score>(N + i));  // above all
    ASSERT_EQ(tree.leaves_in_use(), 1U);
    // Makes sure the leaf is still dirty; after a compaction the checks below would only test a
    // plain sorted base.
    ASSERT_GT(tree.pending_entry_count(), 0U);
    const auto all = ref.all();
    const auto n = static_cast<std::int64_t>(all.size());
    // Windows of three entries start at every rank, and the last ones run past the end, so the
    // stop is clamped as well.
    for (std::int64_t s = 0; s < n; ++s) {
        for (const bool reverse : {false, true}) {
            EXPECT_TRUE(same_entries(expected_rank_range(all, s, s + 2, reverse),
                                     tree.range_by_rank(s, s + 2, reverse)))
                << "start " << s << (reverse ? " reverse" : "");
        }
        EXPECT_EQ(tree.rank(all[static_cast<std::size_t>(s)], false), static_cast<std::uint64_t>(s));
        const double score = static_cast<double>(all[static_cast<std::size_t>(s)].score);
        // All scores are whole numbers, so score - 0.5 falls between two of them and finds the
        // same first entry without an exact match. Only at the score itself does the exclusive
        // flag matter.
        for (const double min : {score, score - 0.5}) {
            for (const bool exclusive : {false, true}) {
                EXPECT_TRUE(same_entries(expected_score_range(all, min, exclusive, 1e9, false, false, 0, 3),
                                         tree.range_by_score(min, exclusive, 1e9, false, false, 0, 3)))
                    << "from " << min << (exclusive ? " exclusive" : "");
            }
        }
    }
    // A removed member and a stale score of a moved one have no rank.
    EXPECT_FALSE(tree.rank(typename Tree::Entry{static_cast<Score>(0), make_key<Key>(0)}, false).has_value());
    // rank looks for the exact pair of score and key: key 3 was moved from score 6 to 7, so the
    // old pair must not be found in the superseded base entry.
    EXPECT_FALSE(tree.rank(typename Tree::Entry{static_cast<Score>(6), make_key<Key>(3)}, false).has_value());
}

TYPED_TEST(PackedTreeExamplesTest, EqualScoresComeInKeyOrder) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    Tree tree(0.5);
    Reference<Tree> ref;
    for (int i = -3; i <= 3; ++i) ref.add(tree, make_key<Key>(i), 1);
    const auto ascending = tree.range_by_rank(0, -1, false);
    for (std::size_t i = 1; i < ascending.size(); ++i) {
        EXPECT_TRUE(Tree::Traits::less(ascending[i - 1].key, ascending[i].key));
    }
    if constexpr (std::is_same_v<Key, int> || std::is_same_v<Key, long>) {
        EXPECT_EQ(ascending.front().key, make_key<Key>(-3));  // signed: negative keys first
    }
    // Reversing a range turns round the order among equal scores too, so the highest key comes
    // first.
    const auto descending = tree.range_by_score(1, false, 1, false, true, 0, std::nullopt);
    ASSERT_EQ(descending.size(), ascending.size());
    EXPECT_TRUE(descending.front().key == ascending.back().key);
}

// One score range: two bounds with their exclusive flags, then the direction. The offset skips
// entries in result order and a missing count means no limit.
struct ScoreCase {
    const char* name;
    double min;
    bool min_ex;
    double max;
    bool max_ex;
    bool reverse;
    std::uint64_t offset;
    std::optional<std::uint64_t> count;
    std::vector<int> ranks;
};

TYPED_TEST(PackedTreeExamplesTest, RangeByScoreEdges) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Tree tree(0.5);
    Reference<Tree> ref;
    const double scores[] = {-inf, 0, 0.1, 2, 2, inf};  // ranks 0 .. 5
    for (int i = 0; i < 6; ++i) ref.add(tree, make_key<Key>(i), stored_score<Score>(scores[i]));
    const auto all = ref.all();
    const bool is_float = sizeof(Score) == 4;
    // Scores 0 to 2 cover ranks 1 to 4, so an offset of 4 leaves nothing; reversed they come as 4,
    // 3, 2, 1, and offset 1 with count 2 gives 3, 2. Minus zero equals zero, so it finds rank 1
    // when included and drops it when exclusive. The bound 1e300 is beyond the range of a float
    // and must still work on float scores.
    const ScoreCase cases[] = {
        {"nan bound", nan, false, 1, false, false, 0, std::nullopt, {}},
        {"min above max", 3, false, 1, false, false, 0, std::nullopt, {}},
        {"empty exclusive", 2, true, 2, false, false, 0, std::nullopt, {}},
        {"count zero", -inf, false, inf, false, false, 0, 0, {}},
        {"single score", 2, false, 2, false, false, 0, std::nullopt, {3, 4}},
        {"single score reversed", 2, false, 2, false, true, 0, std::nullopt, {4, 3}},
        {"everything", -inf, false, inf, false, false, 0, std::nullopt, {0, 1, 2, 3, 4, 5}},
        {"exclusive infinities", -inf, true, inf, true, false, 0, std::nullopt, {1, 2, 3, 4}},
        {"minus zero bound", -0.0, false, -0.0, false, false, 0, std::nullopt, {1}},
        {"exclusive minus zero", -0.0, true, 0.05, false, false, 0, std::nullopt, {}},
        {"offset past the range", 0, false, 2, false, false, 4, std::nullopt, {}},
        {"offset past the range reversed", 0, false, 2, false, true, 4, std::nullopt, {}},
        {"reverse offset 1 count 2", 0, false, 2, false, true, 1, 2, {3, 2}},
        {"lower bound above all", 1e300, false, inf, true, false, 0, std::nullopt, {}},
    };
    for (const ScoreCase& c : cases) {
        std::vector<typename Tree::Entry> expected;
        for (int r : c.ranks) expected.push_back(all[static_cast<std::size_t>(r)]);
        EXPECT_TRUE(same_entries(
            expected, tree.range_by_score(c.min, c.min_ex, c.max, c.max_ex, c.reverse, c.offset, c.count)))
            << c.name;
    }
    // The float nearest 0.1 lies above the double 0.1.
    const auto up_to_tenth = tree.range_by_score(0.1, false, 0.1, false, false, 0, std::nullopt);
    // Bounds are compared as doubles and not rounded to the score type: a float 0.1 is about
    // 0.1000000015, outside a range ending at 0.1 but inside the exclusive one starting there. A
    // double score gives the opposite result in both ranges.
    EXPECT_EQ(up_to_tenth.size(), is_float ? 0U : 1U);
    const auto above_tenth = tree.range_by_score(0.1, true, 1, false, false, 0, std::nullopt);
    EXPECT_EQ(above_tenth.size(), is_float ? 1U : 0U);
}

}  // namespace
}  // namespace skelda::core::packed_test
