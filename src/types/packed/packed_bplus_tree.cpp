/*
 * Emits the tree's member code once, for the instances the header declares extern.
 */
#include "types/packed/packed_bplus_tree.h"

#include "types/packed/packed_bplus_tree_impl.h"
#include "types/packed/packed_bplus_tree_invariants.h"

namespace skelda::core::detail {

#define SKELDA_PACKED_TREE_INSTANTIATE(K, S, R) template class PackedBPlusTree<K, S, R>;
// Sharing the header's list keeps each extern declaration matched by a definition; a mismatch
// would fail at link time.
SKELDA_PACKED_TREE_INSTANCES(SKELDA_PACKED_TREE_INSTANTIATE)
#undef SKELDA_PACKED_TREE_INSTANTIATE

}  // namespace skelda::core::detail
