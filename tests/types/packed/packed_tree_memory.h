#pragma once
// Memory-ceiling injection shared by the plain and score-RLE tree tests: every operation of a
// random run is retried under budgets that refuse each of its charges in turn; a refused operation
// must throw MaxMemoryExceeded and leave the tree holding exactly what it held, with every
// invariant intact.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "types/packed/packed_tree_support.h"

namespace skelda::core::packed_test {

struct Attempt {
    bool done;
    std::uint64_t reserved;
};

// Runs `op` until it succeeds, first under budgets that refuse its charges one after another: for
// each refused charge the smallest extra allowance that admits it is searched for, so the next
// attempt is refused exactly at the following charge. Returns the number of refusals.
template <class Tree, class Op>
std::size_t refuse_each_charge(Tree& tree, Op&& op) {
    using Entry = typename Tree::Entry;
    const std::vector<Entry> before = tree.range_by_rank(0, -1, false);
    std::size_t refusals = 0;
    const auto attempt = [&](std::uint64_t allowance) {
        Attempt result{false, 0};
        {
            BudgetScope scope(allowance);
            try {
                op();
                result.done = true;
            } catch (const MaxMemoryExceeded&) {
            }
            result.reserved = scope.reserved();
        }
        if (!result.done) {
            ++refusals;
            EXPECT_NO_THROW(tree.check_invariants());
            EXPECT_TRUE(same_entries(before, tree.range_by_rank(0, -1, false)))
                << "a refused operation changed the tree";
        }
        return result;
    };
    std::uint64_t allowance = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        const Attempt first = attempt(allowance);
        if (first.done) return refusals;
        const std::uint64_t accepted = first.reserved;
        std::uint64_t lo = 1;
        std::uint64_t hi = 1;
        for (;;) {
            const Attempt a = attempt(accepted + hi);
            if (a.done) return refusals;
            if (a.reserved > accepted) break;
            lo = hi + 1;
            hi *= 2;
        }
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const Attempt a = attempt(accepted + mid);
            if (a.done) return refusals;
            if (a.reserved > accepted) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        allowance = accepted + lo;
    }
    ADD_FAILURE() << "operation never succeeded";
    return refusals;
}

template <class Tree>
void run_refusal_model() {
    using Entry = typename Tree::Entry;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr std::size_t N = Tree::kLeafCapacity;
    for (const double exponent : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE("exponent " + std::to_string(exponent));
        Tree tree(exponent);
        Reference<Tree> ref;
        std::mt19937_64 rng(static_cast<std::uint64_t>(exponent * 100) + 11);
        std::size_t refusals = 0;
        const std::size_t grow_steps = 2 * N;
        const std::size_t steps = 3 * N;
        for (std::size_t step = 0; step < steps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const bool growing = step < grow_steps;
            const unsigned roll = static_cast<unsigned>(rng() % 100);
            const auto random_present = [&]() -> Key {
                auto it = ref.members.begin();
                std::advance(it, static_cast<std::ptrdiff_t>(rng() % ref.members.size()));
                return it->first;
            };
            // Few distinct scores, so that score-RLE leaves form runs whose encoding needs room.
            const Score score = stored_score<Score>(static_cast<double>(rng() % 7));
            if (ref.members.empty() || (growing && roll < 70)) {
                const Key key = make_key<Key>(static_cast<std::int64_t>(rng() % (8 * N)));
                if (ref.members.count(key) != 0) continue;
                refusals += refuse_each_charge(tree, [&] { tree.insert(Entry{score, key}); });
                ref.members.emplace(key, score);
                ref.ordered.insert(Entry{score, key});
            } else if (roll < 80) {
                const Key key = random_present();
                const Score old = ref.members.at(key);
                if (old == score) continue;
                refusals += refuse_each_charge(tree, [&] {
                    tree.replace(Entry{old, key}, Entry{score, key});
                });
                ref.ordered.erase(Entry{old, key});
                ref.ordered.insert(Entry{score, key});
                ref.members[key] = score;
            } else if (roll < 97 || !growing) {
                const Key key = random_present();
                const Entry entry{ref.members.at(key), key};
                refusals += refuse_each_charge(tree, [&] { tree.erase(entry); });
                ref.ordered.erase(entry);
                ref.members.erase(key);
            } else {
                std::vector<Entry> by_rank;
                std::vector<Entry> by_score;
                refusals += refuse_each_charge(tree, [&] { by_rank = tree.range_by_rank(0, -1, rng() & 1); });
                refusals += refuse_each_charge(tree, [&] {
                    by_score = tree.range_by_score(-1, false, 8, false, false, 0, std::nullopt);
                });
                ASSERT_EQ(by_rank.size(), ref.members.size());
                ASSERT_EQ(by_score.size(), ref.members.size());
            }
            if (::testing::Test::HasFailure()) return;
            if (step % 16 == 0) {
                ASSERT_NO_THROW(tree.check_invariants());
                ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
            }
        }
        ASSERT_NO_THROW(tree.check_invariants());
        ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
        EXPECT_GT(refusals, 20U);
    }
}

template <class Tree>
void check_empty_reads_charge_nothing() {
    Tree tree(0.5);
    BudgetScope scope(0);
    EXPECT_TRUE(tree.range_by_rank(0, -1, false).empty());
    EXPECT_TRUE(tree.range_by_score(-1e9, false, 1e9, false, true, 0, std::nullopt).empty());
    EXPECT_EQ(scope.reserved(), 0U);
}

// The first insertion of a tree reserves the leaf's buffer and the arena's first 8 records; both
// refusals leave the tree empty.
template <class Tree>
void check_first_insertion_refusals() {
    using Entry = typename Tree::Entry;
    using Key = typename Tree::Key;
    Tree tree(0.5);
    const std::size_t refusals = refuse_each_charge(tree, [&] { tree.insert(Entry{1, make_key<Key>(1)}); });
    EXPECT_GE(refusals, 2U);
    EXPECT_EQ(tree.size(), 1U);
    EXPECT_EQ(tree.leaf_arena_capacity(), Tree::kArenaFirstCapacity);
}

}  // namespace skelda::core::packed_test
