// Repacking of all twelve trees: a churned tree (pending entries, free leaves, half-full leaves,
// several branch levels) rebuilds into the fewest leaves with exact arenas and the same entries,
// keeps working afterwards, and stays exactly as it was when a charge is refused.

#include <gtest/gtest.h>

#include <random>

#include "types/packed/packed_tree_memory.h"
#include "types/packed/packed_tree_model.h"

namespace skelda::core::packed_test {
namespace {

template <class Tree>
class PackedTreeRepackTest : public ::testing::Test {};
TYPED_TEST_SUITE(PackedTreeRepackTest, AllTrees, TreeNames);

// Ascending load (leaves split in halves and stay half full), then score changes and removals
// that leave pending entries and free records behind.
template <class Tree>
void churn(Tree& tree, Reference<Tree>& ref, std::size_t total, std::uint64_t seed) {
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    std::mt19937_64 rng(seed);
    for (std::size_t i = 0; i < total; ++i) {
        ref.add(tree, make_key<Key>(static_cast<std::int64_t>(i)),
                stored_score<Score>(static_cast<double>(i / 3)));
    }
    for (std::size_t i = 0; i < total / 4; ++i) {
        const auto ordinal = static_cast<std::int64_t>(rng() % total);
        if (rng() % 3 == 0) {
            if (ref.members.count(make_key<Key>(ordinal)) != 0) ref.remove(tree, make_key<Key>(ordinal));
        } else {
            ref.add(tree, make_key<Key>(ordinal), random_score<Score>(rng));
        }
    }
}

template <class Tree>
void expect_packed(const Tree& tree) {
    constexpr std::uint64_t N = Tree::kLeafCapacity;
    const std::uint64_t leaves = (tree.size() + N - 1) / N;
    EXPECT_EQ(tree.leaves_in_use(), leaves);
    EXPECT_EQ(tree.leaf_arena_capacity(), leaves);
    EXPECT_EQ(tree.branch_arena_capacity(), tree.branches_in_use());
    EXPECT_EQ(tree.free_leaf_head(), Tree::kNoIndex);
    EXPECT_EQ(tree.pending_entry_count(), 0U);
    std::uint64_t levels = 0;
    for (std::uint64_t nodes = leaves; nodes > 1; nodes = (nodes + 63) / 64) ++levels;
    EXPECT_EQ(tree.branch_levels(), levels);
}

TYPED_TEST(PackedTreeRepackTest, ChurnedTreeRepacksAndKeepsWorking) {
    using Tree = TypeParam;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr std::size_t N = Tree::kLeafCapacity;
    // More than 64 half-full leaves (two branch levels) that fit one branch once repacked.
    for (const std::size_t total : std::initializer_list<std::size_t>{1, N, 40 * N + 7}) {
        SCOPED_TRACE("total " + std::to_string(total));
        Tree tree(0.5);
        Reference<Tree> ref;
        churn(tree, ref, total, total);
        const std::uint64_t leaves_before = tree.leaves_in_use();
        ASSERT_TRUE(tree.repack());
        ASSERT_NO_THROW(tree.check_invariants());
        ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
        expect_packed(tree);
        EXPECT_LE(tree.leaves_in_use(), leaves_before);
        EXPECT_FALSE(tree.repack()) << "a packed tree is rebuilt again";

        // Ranks come from the rebuilt branch counts; reads from both ends.
        std::uint64_t position = 0;
        for (const auto& e : ref.ordered) {
            if (position % 97 == 0) {
                ASSERT_EQ(tree.rank(e, false), position);
                ASSERT_EQ(tree.rank(e, true), ref.ordered.size() - 1 - position);
            }
            ++position;
        }
        // Full leaves split on the next insertion; removals rebalance; the tree drains to empty.
        std::mt19937_64 rng(total + 1);
        for (std::size_t i = 0; i < 3 * N; ++i) {
            const auto ordinal = static_cast<std::int64_t>(rng() % (total + N));
            if (rng() % 2 == 0 && ref.members.count(make_key<Key>(ordinal)) != 0) {
                ref.remove(tree, make_key<Key>(ordinal));
            } else {
                ref.add(tree, make_key<Key>(ordinal), random_score<Score>(rng));
            }
            if (i % 61 == 0) {
                ASSERT_NO_THROW(tree.check_invariants()) << "step " << i;
            }
        }
        ASSERT_NO_THROW(tree.check_invariants());
        ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
        while (!ref.members.empty()) ref.remove(tree, ref.members.begin()->first);
        EXPECT_EQ(tree.root_index(), Tree::kNoIndex);
    }
    Tree empty(0.5);
    EXPECT_FALSE(empty.repack());
    EXPECT_EQ(empty.root_index(), Tree::kNoIndex);
}

TYPED_TEST(PackedTreeRepackTest, RefusedChargeLeavesTreeAsItWas) {
    using Tree = TypeParam;
    constexpr std::size_t N = Tree::kLeafCapacity;
    Tree tree(0.5);
    Reference<Tree> ref;
    churn(tree, ref, 3 * N + 5, 11);
    const std::uint64_t leaves = tree.leaves_in_use();
    const std::size_t arena = tree.leaf_arena_capacity();
    const std::uint64_t pending = tree.pending_entry_count();
    const std::size_t refusals = refuse_each_charge(tree, [&] {
        try {
            tree.repack();
        } catch (const MaxMemoryExceeded&) {
            EXPECT_EQ(tree.leaves_in_use(), leaves);
            EXPECT_EQ(tree.leaf_arena_capacity(), arena);
            EXPECT_EQ(tree.pending_entry_count(), pending);
            throw;
        }
    });
    EXPECT_GT(refusals, 2U);
    expect_packed(tree);
}

}  // namespace
}  // namespace skelda::core::packed_test
