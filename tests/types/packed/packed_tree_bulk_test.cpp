// Deep packed trees of all twelve instances: loads at either end that split branches and grow
// the root, then random-order removal that releases branches and collapses the root.

#include <gtest/gtest.h>

#include "types/packed/packed_tree_model.h"

namespace skelda::core::packed_test {
namespace {

template <class Tree>
class PackedTreeBulkTest : public ::testing::Test {};
TYPED_TEST_SUITE(PackedTreeBulkTest, AllTrees, TreeNames);

TYPED_TEST(PackedTreeBulkTest, LoadThenDrain) { run_bulk_load_then_drain<TypeParam>(); }

}  // namespace
}  // namespace skelda::core::packed_test
