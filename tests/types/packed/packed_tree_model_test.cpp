// Model-based randomized tests of all twelve packed trees (plain and score-RLE) against a
// std::set reference, at merge exponents 0, 0.5 and 1, with check_invariants after every step.

#include <gtest/gtest.h>

#include "types/packed/packed_tree_model.h"

namespace skelda::core::packed_test {
namespace {

template <class Tree>
class TreeModelTest : public ::testing::Test {};
TYPED_TEST_SUITE(TreeModelTest, AllTrees, TreeNames);

TYPED_TEST(TreeModelTest, RandomOperationsMatchReference) {
    for (const double exponent : {0.0, 0.5, 1.0}) {
        run_model<TypeParam>(exponent, 0x5eed0000U + static_cast<std::uint64_t>(exponent * 10), 1000);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace skelda::core::packed_test
