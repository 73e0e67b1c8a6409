// Memory-ceiling injection on the six score-plain packed trees: refused charges leave the tree unchanged.

#include <gtest/gtest.h>

#include "types/packed/packed_tree_memory.h"

namespace skelda::core::packed_test {
namespace {

template <class Tree>
class PlainTreeMemoryTest : public ::testing::Test {};
TYPED_TEST_SUITE(PlainTreeMemoryTest, PlainTrees, TreeNames);

TYPED_TEST(PlainTreeMemoryTest, RefusedChargesLeaveTreeUnchanged) { run_refusal_model<TypeParam>(); }
TYPED_TEST(PlainTreeMemoryTest, ReadsOfAnEmptyTreeChargeNothing) { check_empty_reads_charge_nothing<TypeParam>(); }
TYPED_TEST(PlainTreeMemoryTest, FirstInsertionRefusedLeavesEmptyTree) { check_first_insertion_refusals<TypeParam>(); }

}  // namespace
}  // namespace skelda::core::packed_test
