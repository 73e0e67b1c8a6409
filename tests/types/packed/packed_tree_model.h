/*
 * Drives a tree and a plain reference container through the same changes and fails as soon as
 * their answers differ. Changes go through the reference's add and remove, which take the tree as
 * an argument; reads go to the tree and are compared with answers computed by linear scans over
 * the reference's ordered entries. One run mixes changes and queries at random while the target
 * size rises and falls; the other loads a large tree from one end and empties it in shuffled
 * order. Both finish with an empty tree and check that no root is left. Seeded generators pick the
 * operations, so a failure can be replayed.
 */
#pragma once
// The randomized model run and the bulk run shared by the plain and the score-RLE tree tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "types/packed/packed_tree_support.h"

namespace skelda::core::packed_test {

// Five draws in twelve come from a pool of six values, so equal scores are frequent and the key
// has to settle the order. Four in twelve are spread over -1000 to 1000, and the rest are
// infinities and values at or next to negative zero.
template <class Score>
inline Score random_score(std::mt19937_64& rng) {
    static constexpr double kPool[] = {-3.0, -1.0, 0.0, 0.5, 2.0, 1e6};
    switch (rng() % 12) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: return stored_score<Score>(kPool[rng() % std::size(kPool)]);
        case 5:
            return (rng() & 1) ? std::numeric_limits<Score>::infinity()
                               : -std::numeric_limits<Score>::infinity();
        case 6: return stored_score<Score>(-0.0);
        case 7: return stored_score<Score>(-1e-50);  // narrows to -0 in float trees
        default: return stored_score<Score>(std::uniform_real_distribution<double>(-1000, 1000)(rng));
    }
}

// A third of the bounds are uniform. The others include values from the score pool, so inclusive
// and exclusive ends differ in their result, and NaN, for which a range must come back empty.
inline double random_bound(std::mt19937_64& rng) {
    static constexpr double kBounds[] = {-std::numeric_limits<double>::infinity(),
                                         -3.0,
                                         -1.0,
                                         -0.0,
                                         0.0,
                                         0.5,
                                         0.1,
                                         2.0,
                                         1e6,
                                         std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN()};
    if (rng() % 3 == 0) return std::uniform_real_distribution<double>(-1000, 1000)(rng);
    return kBounds[rng() % std::size(kBounds)];
}

// Reference answer for a rank range with both ends inclusive, where negative ranks count from the
// end. With 5 entries, start -2 and stop -1 become 3 and 4 and select the last two.
template <class Entry>
std::vector<Entry> expected_rank_range(const std::vector<Entry>& all, std::int64_t start, std::int64_t stop,
                                       bool reverse) {
    const auto n = static_cast<std::int64_t>(all.size());
    if (n == 0) return {};
    // Only start is clamped to 0. A stop that is still negative after adding n lies before the
    // first entry, so the range is empty: with n = 5, stop -7 becomes -2.
    std::int64_t s = start < 0 ? std::max<std::int64_t>(start + n, 0) : start;
    std::int64_t e = stop < 0 ? stop + n : stop;
    if (e < 0 || s >= n || s > e) return {};
    // Since s < n and s <= e already hold, lowering e to n - 1 cannot put it below s, and the
    // iterators stay in bounds.
    e = std::min(e, n - 1);
    std::vector<Entry> order = all;
    if (reverse) std::reverse(order.begin(), order.end());
    return std::vector<Entry>(order.begin() + s, order.begin() + e + 1);
}

// Reference answer for a score range: filter by the bounds, reverse, skip offset entries, then cut
// to count. Reversal has to come first, because offset and count apply in the direction of
// reading.
template <class Entry>
std::vector<Entry> expected_score_range(const std::vector<Entry>& all, double min, bool min_ex, double max,
                                        bool max_ex, bool reverse, std::uint64_t offset,
                                        std::optional<std::uint64_t> count) {
    std::vector<Entry> in;
    for (const Entry& e : all) {
        // The score is widened rather than the bound narrowed, so a float score is compared with
        // the exact double bound. A NaN bound makes its comparison false and nothing is selected.
        const double s = static_cast<double>(e.score);
        const bool low_ok = min_ex ? s > min : s >= min;
        const bool high_ok = max_ex ? s < max : s <= max;
        if (low_ok && high_ok) in.push_back(e);
    }
    if (reverse) std::reverse(in.begin(), in.end());
    // Returning here keeps the erase below within the vector.
    if (offset >= in.size()) return {};
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(offset));
    // No count means no limit, while a count of 0 gives an empty result.
    if (count && *count < in.size()) in.resize(*count);
    return in;
}

// Needs a leaf capacity of at least 8, since N / 8 is used as a modulus, and enough steps for the
// tree to reach three leaves.
template <class Tree>
void run_model(double exponent, std::uint64_t seed, std::size_t steps) {
    using Entry = typename Tree::Entry;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr std::size_t N = Tree::kLeafCapacity;
    Tree tree(exponent);
    Reference<Tree> ref;
    std::mt19937_64 rng(seed);
    const std::int64_t universe = static_cast<std::int64_t>(4 * N);
    const std::size_t targets[] = {3 * N, N / 3, 2 * N, 0};
    // Adding 1 avoids division by zero for short runs and keeps step / phase below 8, so the four
    // targets are cycled at most twice. With 800 steps a phase is 101 steps, and step 799 falls in
    // phase 7, whose target is 0.
    const std::size_t phase = steps / 8 + 1;
    // Must not be called while the reference is empty: the modulus would be zero.
    const auto random_present = [&]() -> Key {
        auto it = ref.members.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % ref.members.size()));
        return it->first;
    };

    std::uint64_t max_leaves = 0;
    for (std::size_t step = 0; step < steps; ++step) {
        SCOPED_TRACE("exponent " + std::to_string(exponent) + ", step " + std::to_string(step));
        const std::size_t target = targets[(step / phase) % std::size(targets)];
        const std::size_t size = ref.members.size();
        // Out of 100: 30 batches, 15 single adds, 10 removals, 10 rank ranges, 10 score ranges, 10
        // rank lookups, and 15 steps towards the target size.
        const unsigned roll = static_cast<unsigned>(rng() % 100);
        // Fixed for the whole step, so a batch may overshoot the target by up to N / 8 entries.
        const bool grow = size < target;
        const auto random_key = [&] {
            return make_key<Key>(static_cast<std::int64_t>(rng() % (2 * universe)) - universe);
        };
        if (roll < 30) {
            // A batch of changes in one direction, so that runs reach several leaves and shrink again.
            const std::size_t batch = 1 + rng() % (N / 8);
            for (std::size_t i = 0; i < batch; ++i) {
                if (grow) {
                    ref.add(tree, random_key(), random_score<Score>(rng));
                } else if (!ref.members.empty()) {
                    // Emptiness is tested again for each removal because the batch itself may take
                    // the last entry.
                    ref.remove(tree, random_present());
                }
            }
        } else if (roll < 45) {
            if (size > 0 && rng() % 2 == 0) {
                // Adding a key that is already present exercises the change of its score.
                ref.add(tree, random_present(), random_score<Score>(rng));
            } else {
                ref.add(tree, random_key(), random_score<Score>(rng));
            }
        } else if (roll < 55) {
            if (size > 0) ref.remove(tree, random_present());
        } else if (roll < 65) {
            const auto n = static_cast<std::int64_t>(size);
            // Both ends run from -n - 3 to n + 3, slightly past the entries on either side. The
            // added 7 also keeps the modulus nonzero for an empty tree.
            const std::int64_t start = static_cast<std::int64_t>(rng() % (2 * n + 7)) - n - 3;
            const std::int64_t stop = static_cast<std::int64_t>(rng() % (2 * n + 7)) - n - 3;
            const bool reverse = rng() & 1;
            ASSERT_TRUE(same_entries(expected_rank_range(ref.all(), start, stop, reverse),
                                     tree.range_by_rank(start, stop, reverse)))
                << "range_by_rank(" << start << ", " << stop << ", " << reverse << ")";
        } else if (roll < 75) {
            double min = random_bound(rng);
            double max = random_bound(rng);
            // A quarter of the draws skip the swap, so inverted ranges, which must be empty, are
            // tested too.
            if (rng() % 4 != 0 && min > max) std::swap(min, max);
            const bool min_ex = rng() % 3 == 0;
            const bool max_ex = rng() % 3 == 0;
            const bool reverse = rng() & 1;
            const std::uint64_t offset = rng() % 3 == 0 ? rng() % 40 : 0;
            std::optional<std::uint64_t> count;
            if (rng() % 2 == 0) count = rng() % 30;
            ASSERT_TRUE(same_entries(
                expected_score_range(ref.all(), min, min_ex, max, max_ex, reverse, offset, count),
                tree.range_by_score(min, min_ex, max, max_ex, reverse, offset, count)))
                << "range_by_score(" << min << ", " << min_ex << ", " << max << ", " << max_ex << ", "
                << reverse << ", " << offset << ")";
        } else if (roll < 85) {
            const bool reverse = rng() & 1;
            if (size > 0 && rng() % 4 != 0) {
                const Key key = random_present();
                const Entry entry{ref.members.at(key), key};
                const auto position =
                    static_cast<std::uint64_t>(std::distance(ref.ordered.begin(), ref.ordered.find(entry)));
                const auto rank = tree.rank(entry, reverse);
                ASSERT_TRUE(rank.has_value());
                // A reverse rank mirrors the position: with 10 entries, position 3 has reverse
                // rank 6.
                ASSERT_EQ(*rank, reverse ? size - 1 - position : position);
            } else {
                // These ordinals start above universe, while random_key stops at universe - 1, so
                // the lookup is for an absent key.
                const Key key = make_key<Key>(universe + 1 + static_cast<std::int64_t>(rng() % 100));
                ASSERT_FALSE(tree.rank(Entry{random_score<Score>(rng), key}, reverse).has_value());
            }
        } else if (grow) {
            ref.add(tree, random_key(), random_score<Score>(rng));
        } else {
            // Takes up to six entries from one end and removes them. The result is held in its own
            // vector, so the removals do not disturb the loop; on an empty tree it is empty.
            const bool highest = rng() & 1;
            const std::int64_t count = 1 + static_cast<std::int64_t>(rng() % 6);
            const std::vector<Entry> popped = tree.range_by_rank(0, count - 1, highest);
            ASSERT_TRUE(same_entries(expected_rank_range(ref.all(), 0, count - 1, highest), popped));
            for (const Entry& e : popped) ref.remove(tree, e.key);
        }
        ASSERT_EQ(tree.size(), ref.members.size());
        ASSERT_NO_THROW(tree.check_invariants());
        // Kept over the whole run because the tree is small again in later phases.
        max_leaves = std::max(max_leaves, tree.leaves_in_use());
        if (step % 64 == 0) {
            ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
        }
    }
    ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
    EXPECT_GE(max_leaves, 3U) << "the run never split a leaf twice";
    while (!ref.members.empty()) ref.remove(tree, ref.members.begin()->first);
    ASSERT_NO_THROW(tree.check_invariants());
    EXPECT_EQ(tree.root_index(), Tree::kNoIndex);
}

// Loads at either end, deep enough for branch splits (more than 64 half-full leaves), then removes
// in random order down to nothing: branch slot removal, branch release and root collapse.
template <class Tree>
void run_bulk_load_then_drain() {
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;
    constexpr std::size_t N = Tree::kLeafCapacity;
    // At N / 2 entries per leaf this makes 68 leaves.
    const std::size_t total = 34 * N;
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "ascending load" : "descending load");
        Tree tree(0.5);
        Reference<Tree> ref;
        std::vector<std::int64_t> ordinals(total);
        for (std::size_t i = 0; i < total; ++i) {
            ordinals[i] = static_cast<std::int64_t>(ascending ? i : total - 1 - i);
        }
        std::mt19937_64 rng(ascending ? 7 : 8);
        std::uint64_t max_levels = 0;
        for (std::size_t i = 0; i < total; ++i) {
            // Ascending scores with runs of equal ones, so both scores and keys decide the order.
            const Score score = stored_score<Score>(static_cast<double>(ordinals[i] / 5));
            // Ordinals 10 to 14, for example, share score 2.
            ref.add(tree, make_key<Key>(ordinals[i]), score);
            if (tree.branch_levels() != max_levels || i % 997 == 0) {
                max_levels = std::max(max_levels, tree.branch_levels());
                ASSERT_NO_THROW(tree.check_invariants()) << "after " << i << " inserts";
            }
        }
        // Without a second branch level the drain below would not exercise the collapse of a
        // deeper tree.
        ASSERT_GE(max_levels, 2U);
        ASSERT_NO_THROW(tree.check_invariants());
        ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
        // The keys are copied out first, since removals change the map they come from.
        std::vector<Key> keys;
        for (const auto& [key, score] : ref.members) keys.push_back(key);
        std::shuffle(keys.begin(), keys.end(), rng);
        std::uint64_t levels = tree.branch_levels();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ref.remove(tree, keys[i]);
            // Checks run whenever the depth changes, which is where the structure is rearranged
            // most, and otherwise once in 997 removals, as each compares the full contents.
            if (tree.branch_levels() != levels || i % 997 == 0) {
                levels = tree.branch_levels();
                ASSERT_NO_THROW(tree.check_invariants()) << "after " << i << " removals";
                ASSERT_TRUE(same_entries(ref.all(), tree.range_by_rank(0, -1, false)));
            }
        }
        EXPECT_EQ(tree.root_index(), Tree::kNoIndex);
        EXPECT_EQ(tree.branches_in_use(), 0U);
    }
}

}  // namespace skelda::core::packed_test
