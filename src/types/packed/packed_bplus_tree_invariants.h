/*
 * Checks a whole tree and throws std::logic_error at the first mismatch. The free lists are
 * compared with the in_use flags, then a recursive walk from the root checks the branches and
 * gathers the leaves from left to right. The leaf chain is held against that order, and last the
 * contents of each leaf are decoded and counted. The stages depend on their order: the later ones
 * index with leaf numbers the branch walk has range-checked, and the per-leaf counts are summed
 * for a final comparison with the tree's own totals.
 */
#pragma once
// PackedBPlusTree::check_invariants; included only by packed_bplus_tree.cpp. A full walk of every
// record, meant for tests and debugging, never for a request path.

#include <string>
#include <vector>

#include "types/packed/packed_bplus_tree.h"

namespace skelda::core::detail {

template <class KeyTraits, class Score, bool ScoreRle>
void PackedBPlusTree<KeyTraits, Score, ScoreRle>::check_invariants() const {
    // Throws and so does not return; the range checks below rely on this to guard the indexing
    // that follows them.
    const auto fail = [](const std::string& what) {
        throw std::logic_error("packed tree invariant: " + what);
    };
    const auto leaf_name = [](std::uint32_t i) { return "leaf " + std::to_string(i) + ": "; };
    const auto branch_name = [](std::uint32_t i) { return "branch " + std::to_string(i) + ": "; };
    const auto same_entry = [](const Entry& a, const Entry& b) {
        return !entry_less(a, b) && !entry_less(b, a);
    };

    // (1) free lists
    {
        // Marks the records the list visits; the second loop uses the marks to find records that
        // are neither in use nor listed.
        std::vector<char> on_list(leaves.size(), 0);
        std::size_t steps = 0;
        for (std::uint32_t i = free_leaf; i != kNoIndex; i = leaves[i].next_free) {
            if (i >= leaves.size()) fail("free leaf index out of range");
            // A list that bends back on itself would not reach kNoIndex, so a second visit to an
            // index ends the walk.
            if (on_list[i] || ++steps > leaves.size()) fail("free leaf list revisits " + std::to_string(i));
            on_list[i] = 1;
            if (leaves[i].in_use) fail(leaf_name(i) + "on the free list but in use");
        }
        std::uint64_t used = 0;
        // Each record must be either in use or listed: of 5 leaves with 3 in use, the list has to
        // hold the other 2.
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            if (leaves[i].in_use) {
                ++used;
            } else if (!on_list[i]) {
                fail(leaf_name(static_cast<std::uint32_t>(i)) + "free but not on the free list");
            }
        }
        if (used != leaf_count) fail("leaf_count differs from the leaves in use");
    }
    {
        std::vector<char> on_list(branches.size(), 0);
        std::size_t steps = 0;
        for (std::uint32_t i = free_branch; i != kNoIndex; i = branches[i].next_free) {
            if (i >= branches.size()) fail("free branch index out of range");
            if (on_list[i] || ++steps > branches.size())
                fail("free branch list revisits " + std::to_string(i));
            on_list[i] = 1;
            if (branches[i].in_use) fail(branch_name(i) + "on the free list but in use");
        }
        std::uint64_t used = 0;
        for (std::size_t i = 0; i < branches.size(); ++i) {
            if (branches[i].in_use) {
                ++used;
            } else if (!on_list[i]) {
                fail(branch_name(static_cast<std::uint32_t>(i)) + "free but not on the free list");
            }
        }
        if (used != branch_count) fail("branch_count differs from the branches in use");
    }

    // A tree without a root may still own records, all of them on the free lists. It returns here
    // because the chain check below needs at least one leaf.
    if (root == kNoIndex) {
        if (levels != 0 || leaf_count != 0 || branch_count != 0 || live_count != 0 || sorted_count != 0 ||
            pending_count != 0 || first_leaf != kNoIndex || last_leaf != kNoIndex) {
            fail("empty tree with non-empty header");
        }
        return;
    }
    // Tested before the walk, whose recursion goes as deep as levels.
    if (levels > kMaxLevels) fail("more levels than a path holds");

    // (3)(4) the branch structure, collecting leaves in branch order.
    std::vector<std::uint32_t> ordered_leaves;
    std::vector<char> branch_seen(branches.size(), 0);
    // What a parent must have recorded about a child: its live entries and its largest entry.
    struct Summary {
        std::int64_t live;
        Entry max;
    };
    // The lambda receives itself as self, since it cannot name itself to recurse. Children are
    // visited from slot 0 up, which puts ordered_leaves in key order.
    const auto visit = [&](const auto& self, std::uint32_t node, std::uint64_t level) -> Summary {
        // The level decides whether node indexes leaves or branches, so all leaves lie at one
        // depth. With levels 2 the root is level 0, its children are branches at level 1 and the
        // leaves are at level 2; with levels 0 the root is itself a leaf.
        if (level == levels) {
            if (node >= leaves.size() || !leaves[node].in_use)
                fail(leaf_name(node) + "child is not a leaf in use");
            ordered_leaves.push_back(node);
            return Summary{static_cast<std::int64_t>(leaves[node].live_count), leaves[node].max_entry};
        }
        if (node >= branches.size() || !branches[node].in_use)
            fail(branch_name(node) + "child is not in use");
        if (branch_seen[node]) fail(branch_name(node) + "reached twice");
        branch_seen[node] = 1;
        const Branch& b = branches[node];
        // The bounds keep the slot loop inside the arrays and make keys[child_count - 1] valid
        // below.
        if (b.child_count < 1 || b.child_count > kBranchMaxChildren) fail(branch_name(node) + "child count");
        if (level == 0 && b.child_count < 2) fail("root branch with a single child");
        std::int64_t total = 0;
        for (std::size_t s = 0; s < b.child_count; ++s) {
            // The child is recomputed from the leaves up before the stored values are compared:
            // children with 3 and 5 live entries require counts 3 and 5 and a total of 8.
            const Summary child = self(self, b.children[s], level + 1);
            if (b.counts[s] != child.live) fail(branch_name(node) + "count of slot " + std::to_string(s));
            if (!same_entry(b.keys[s], child.max))
                fail(branch_name(node) + "key of slot " + std::to_string(s));
            total += b.counts[s];
        }
        if (b.total != total) fail(branch_name(node) + "total");
        return Summary{total, b.keys[b.child_count - 1]};
    };
    visit(visit, root, 0);
    {
        std::uint64_t reached = 0;
        for (char seen : branch_seen) reached += seen ? 1 : 0;
        // Each reached branch is in use and counted once, and branch_count was matched with the
        // flags above, so equal numbers mean that no branch in use is cut off.
        if (reached != branch_count) fail("branches in use that the tree does not reach");
    }
    if (ordered_leaves.size() != leaf_count) fail("leaves in use that the tree does not reach");

    // (2) the chain follows the branch order.
    if (first_leaf != ordered_leaves.front() || last_leaf != ordered_leaves.back()) fail("chain ends");
    // For the order 4, 1, 7, leaf 1 must have prev 4 and next 7, while leaf 4 has no prev and leaf
    // 7 no next.
    for (std::size_t i = 0; i < ordered_leaves.size(); ++i) {
        const Leaf& leaf = leaves[ordered_leaves[i]];
        const std::uint32_t expected_prev = i == 0 ? kNoIndex : ordered_leaves[i - 1];
        const std::uint32_t expected_next = i + 1 == ordered_leaves.size() ? kNoIndex : ordered_leaves[i + 1];
        if (leaf.prev != expected_prev || leaf.next != expected_next)
            fail(leaf_name(ordered_leaves[i]) + "links");
    }

    // (2)(3)(5)(6) every leaf.
    std::uint64_t live_sum = 0;
    std::uint64_t sorted_sum = 0;
    std::uint64_t pending_sum = 0;
    const Entry* previous_max = nullptr;
    std::vector<Entry> base;
    [[maybe_unused]] Runs expected;
    if constexpr (ScoreRle) {
        expected.members.reserve(kLeafCapacity);
        expected.score_tokens.reserve(kLeafCapacity);
    }
    for (const std::uint32_t index : ordered_leaves) {
        const Leaf& leaf = leaves[index];
        const std::string name = leaf_name(index);
        if (!leaf.has_max) fail(name + "without a max entry");
        // Strictly rising maxima also rule out a leaf that was reached twice.
        if (previous_max != nullptr && !entry_less(*previous_max, leaf.max_entry)) {
            fail(name + "max entry not above the previous leaf's");
        }
        const std::size_t sorted = leaf.sorted_count;
        const std::size_t pending = pending_size(leaf);
        if (pending >= merge_threshold) fail(name + "pending entries at the merge threshold");
        if constexpr (ScoreRle) {
            const Runs& runs = leaf.runs;
            if (runs.members.size() != sorted) fail(name + "members size");
            if (runs.members.capacity() != kLeafCapacity) fail(name + "members capacity");
            base.resize(sorted);
            for (std::size_t i = 0; i < sorted; ++i) base[i] = runs.entry(i);
            // Encoding the decoded entries afresh must give the stored form again, so tokens that
            // decode correctly but differ from what encode produces are rejected too.
            expected.encode(base.data(), sorted);
            if (expected.score_tokens != runs.score_tokens) fail(name + "score tokens");
            if (expected.compressed != runs.compressed) fail(name + "compressed flag");
            // Compares just the checkpoints whose block starts inside the base. If a block were 16
            // entries, 33 entries would compare checkpoints 0, 1 and 2.
            for (std::size_t k = 0; k * Runs::kCheckpointBlock < sorted; ++k) {
                if (expected.checkpoints[k] != runs.checkpoints[k])
                    fail(name + "checkpoint " + std::to_string(k));
            }
            typename Runs::Cursor cursor(runs);
            for (std::size_t i = 0; i < sorted; ++i) {
                if (cursor.score_at(i) != base[i].score) fail(name + "sequential and random decoding differ");
            }
        } else {
            if (leaf.entries.capacity() != kLeafCapacity + merge_threshold)
                fail(name + "entry buffer capacity");
            base.assign(leaf.entries.begin(), leaf.entries.begin() + static_cast<std::ptrdiff_t>(sorted));
        }
        std::size_t superseded_bits = 0;
        for (std::size_t w = 0; w < kSupersededWords; ++w) {
            std::uint64_t bits = leaf.superseded[w];
            superseded_bits += static_cast<std::size_t>(std::popcount(bits));
            while (bits != 0) {
                // Bit 3 of word 1 stands for base position 67 and needs at least 68 sorted
                // entries.
                if (w * 64 + static_cast<std::size_t>(std::countr_zero(bits)) >= sorted) {
                    fail(name + "superseded bit beyond the base");
                }
                bits &= bits - 1;
            }
        }
        if (pending == 0 && superseded_bits != 0) fail(name + "superseded bits without pending entries");
        for (std::size_t i = 0; i < sorted; ++i) {
            const Entry& e = base[i];
            if (is_nan(e.score)) fail(name + "NaN in the base");
            // The sign bit has to be read, because -0.0 == 0 holds.
            if (e.score == 0 && std::signbit(e.score)) fail(name + "negative zero in the base");
            if (i > 0 && !entry_less(base[i - 1], e)) fail(name + "base not strictly ascending");
        }
        std::size_t additions = 0;
        {
            const Entry* p = pending_entries(leaf).data();
            for (std::size_t i = 0; i < pending; ++i) {
                // Strict order by key alone, whatever the scores, so a key has at most one pending
                // entry.
                if (i > 0 && !KeyTraits::less(p[i - 1].key, p[i].key))
                    fail(name + "pending not ordered by key");
                // A pending entry with a NaN score adds no live entry.
                if (!is_nan(p[i].score)) {
                    ++additions;
                    if (p[i].score == 0 && std::signbit(p[i].score)) fail(name + "negative zero pending");
                }
            }
        }
        // With 10 sorted entries, 2 superseded and 3 pending of which one is NaN, the live count
        // is 10 - 2 + 2 = 10.
        if (leaf.live_count != sorted - superseded_bits + additions) fail(name + "live count");
        if (leaf.live_count > kLeafCapacity) fail(name + "more than N live entries");
        std::uint64_t walked = 0;
        const Entry* last = nullptr;
        Entry last_copy{};
        for_each_leaf_entry(index, [&](const Entry& e) {
            if (last != nullptr && !entry_less(last_copy, e)) fail(name + "walk not strictly ascending");
            if (previous_max != nullptr && !entry_less(*previous_max, e))
                fail(name + "entry not above the previous leaf");
            // Demands an upper bound only; max_entry need not be a live entry itself.
            if (entry_less(leaf.max_entry, e)) fail(name + "entry above the max entry");
            last_copy = e;
            last = &last_copy;
            ++walked;
            return true;
        });
        if (walked != leaf.live_count) fail(name + "walk count differs from the live count");
        live_sum += leaf.live_count;
        sorted_sum += sorted;
        pending_sum += pending;
        previous_max = &leaf.max_entry;
    }
    if (live_sum != live_count) fail("tree live count");
    if (sorted_sum != sorted_count) fail("tree sorted count");
    if (pending_sum != pending_count) fail("tree pending count");
    if (levels == 0 && leaf_count != 1) fail("a leaf root with other leaves");
}

}  // namespace skelda::core::detail
