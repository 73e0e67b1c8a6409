// Memory-ceiling injection on the six score-RLE packed trees: refused charges leave the tree unchanged.

#include <gtest/gtest.h>

#include "types/packed/packed_tree_memory.h"

namespace skelda::core::packed_test {
namespace {

template <class Tree>
class RleTreeMemoryTest : public ::testing::Test {};
TYPED_TEST_SUITE(RleTreeMemoryTest, RleTrees, TreeNames);

TYPED_TEST(RleTreeMemoryTest, RefusedChargesLeaveTreeUnchanged) { run_refusal_model<TypeParam>(); }
TYPED_TEST(RleTreeMemoryTest, ReadsOfAnEmptyTreeChargeNothing) { check_empty_reads_charge_nothing<TypeParam>(); }
TYPED_TEST(RleTreeMemoryTest, FirstInsertionRefusedLeavesEmptyTree) { check_first_insertion_refusals<TypeParam>(); }

}  // namespace
}  // namespace skelda::core::packed_test
