#pragma once
// Test access to the tree's records and free lists, for tests that check leaf shapes or break an
// invariant on purpose; everything a test only reads goes through the tree's own accessors.

#include "types/packed/packed_bplus_tree.h"

namespace skelda::core::detail {

struct PackedBPlusTreeTestPeer {
    template <class Tree>
    static auto& leaves(Tree& t) {
        return t.leaves;
    }
    template <class Tree>
    static auto& branches(Tree& t) {
        return t.branches;
    }
    template <class Tree>
    static auto& last_leaf(Tree& t) {
        return t.last_leaf;
    }
    template <class Tree>
    static auto& free_branch(Tree& t) {
        return t.free_branch;
    }
    template <class Tree>
    static auto& branch_count(Tree& t) {
        return t.branch_count;
    }

    // The tree's building blocks, for tests that drive one step on its own.
    template <class Tree>
    static std::uint32_t allocate_leaf(Tree& t) {
        return t.allocate_leaf();
    }
    template <class Tree>
    static std::uint32_t allocate_branch(Tree& t) {
        return t.allocate_branch();
    }
    template <class Tree>
    static void compact(Tree& t, std::uint32_t leaf) {
        t.compact(leaf);
    }
    template <class Tree>
    static std::size_t pending_size(const typename Tree::Leaf& leaf) {
        return Tree::pending_size(leaf);
    }
};

}  // namespace skelda::core::detail
