// Memory-ceiling injection on all twelve packed trees (plain and score-RLE): refused charges
// leave the tree unchanged.

#include <gtest/gtest.h>

#include "types/packed/packed_tree_memory.h"
#include "types/packed/packed_tree_peer.h"

namespace skelda::core::packed_test {
namespace {

template <class Tree>
class TreeMemoryTest : public ::testing::Test {};
TYPED_TEST_SUITE(TreeMemoryTest, AllTrees, TreeNames);

TYPED_TEST(TreeMemoryTest, RefusedChargesLeaveTreeUnchanged) { run_refusal_model<TypeParam>(); }
TYPED_TEST(TreeMemoryTest, ReadsOfAnEmptyTreeChargeNothing) { check_empty_reads_charge_nothing<TypeParam>(); }
TYPED_TEST(TreeMemoryTest, FirstInsertionRefusedLeavesEmptyTree) {
    check_first_insertion_refusals<TypeParam>();
}

// A split whose token growth for the new leaf is refused puts that leaf back on the free list and
// leaves the old leaf with all its entries; the retried split takes the same record again.
TEST(RleTreeSplitMemoryTest, RefusedTokenGrowthReturnsTheNewLeaf) {
    using Tree = PackedBPlusTree<PackedIntegerTraits<int>, float, true>;
    using Entry = Tree::Entry;
    constexpr std::size_t N = Tree::kLeafCapacity;
    Tree tree(0.5);
    for (std::size_t i = 0; i < N; ++i) tree.insert(Entry{static_cast<float>(i), static_cast<int>(i)});
    ASSERT_EQ(tree.leaves_in_use(), 1U);
    bool returned_to_free_list = false;
    std::uint32_t returned = Tree::kNoIndex;
    refuse_each_charge(tree, [&] {
        try {
            tree.insert(Entry{static_cast<float>(N), static_cast<int>(N)});
        } catch (const MaxMemoryExceeded&) {
            if (tree.free_leaf_head() != Tree::kNoIndex) {
                returned_to_free_list = true;
                returned = tree.free_leaf_head();
                EXPECT_EQ(tree.leaves_in_use(), 1U);
                EXPECT_EQ(detail::PackedBPlusTreeTestPeer::leaves(tree)[tree.root_index()].live_count, N);
                EXPECT_EQ(detail::PackedBPlusTreeTestPeer::leaves(tree)[returned].in_use, 0U);
            }
            throw;
        }
    });
    EXPECT_TRUE(returned_to_free_list);
    EXPECT_EQ(tree.leaves_in_use(), 2U);
    EXPECT_EQ(detail::PackedBPlusTreeTestPeer::last_leaf(tree), returned);
    tree.check_invariants();
}

}  // namespace
}  // namespace skelda::core::packed_test
