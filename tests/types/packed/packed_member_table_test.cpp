// The member table of a packed sorted set keeps for each member only the index of the leaf that
// holds its entry, and follows every entry the tree moves between leaves. These tests give the
// index hashes so weak that members of one leaf share tags and probe runs all the time (one tag
// bit; or one hash for every member, so that every slot of a leaf looks like every other), so a
// move or a removal that takes another member's slot, or a split that leaves a slot behind, shows
// up as a wrong or missing score.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

// The tree's members, to instantiate it for the weak-hash keys below.
#include "types/packed/packed_bplus_tree_impl.h"
#include "types/packed/packed_bplus_tree_invariants.h"
#include "types/packed/packed_tree_memory.h"
#include "types/packed/packed_zset_index.h"

namespace skelda::core::detail {

// int64 members whose hash has a single bit below the home's (tag and the slot's hash bits); the
// home still comes from a good mix, so probe runs are ordinary and full of members of the same
// leaves that look alike. The table switches to whole leaf indexes beyond 4 leaf records, so
// these sets also cross between the two forms of the slot.
struct WeakHashInt64Traits : PackedIntegerTraits<long> {
    static constexpr std::uint32_t kNarrowLeafLimit = 5;
    struct Hash {
        std::uint64_t operator()(long key) const noexcept {
            const auto k = static_cast<std::uint64_t>(key);
            return (packed_hash_finalize(k) & ~std::uint64_t{0x3FF}) | (k & 1);
        }
    };
};

// Every member hashes alike: one home, one tag, a single probe run through the whole table.
struct SameHashInt64Traits : PackedIntegerTraits<long> {
    struct Hash {
        std::uint64_t operator()(long) const noexcept { return 0x5A; }
    };
};

template class PackedBPlusTree<WeakHashInt64Traits, float, false>;
template class PackedBPlusTree<WeakHashInt64Traits, float, true>;
template class PackedBPlusTree<SameHashInt64Traits, float, false>;
template class PackedBPlusTree<SameHashInt64Traits, float, true>;

}  // namespace skelda::core::detail

namespace skelda::core::packed_test {
namespace {

using detail::PackedZSetIndex;
using detail::SameHashInt64Traits;
using detail::WeakHashInt64Traits;

using WeakIndexes = ::testing::Types<
    PackedZSetIndex<WeakHashInt64Traits, float, false>, PackedZSetIndex<WeakHashInt64Traits, float, true>,
    PackedZSetIndex<SameHashInt64Traits, float, false>, PackedZSetIndex<SameHashInt64Traits, float, true>>;

class IndexNames {
public:
    template <class Index>
    static std::string GetName(int) {
        const bool same = std::is_same_v<typename Index::Traits, SameHashInt64Traits>;
        return std::string(same ? "SameHash" : "OneTagBit") + (Index::kScoreRle ? "Rle" : "Plain");
    }
};

// One hash for all makes every lookup walk the slots in order, so those sets stay smaller (a few
// leaves) and their runs shorter.
template <class Index>
constexpr bool same_hash() {
    return std::is_same_v<typename Index::Traits, SameHashInt64Traits>;
}

template <class Index>
class MemberTableTest : public ::testing::Test {};
TYPED_TEST_SUITE(MemberTableTest, WeakIndexes, IndexNames);

// Every member of the model has its score in the index, and the sizes agree.
template <class Index>
::testing::AssertionResult matches(const Index& index, const std::map<long, float>& model) {
    if (index.size() != model.size()) {
        return ::testing::AssertionFailure() << "size " << index.size() << ", expected " << model.size();
    }
    for (const auto& [key, score] : model) {
        const auto found = index.find_score(key);
        if (!found) return ::testing::AssertionFailure() << "member " << key << " not found";
        if (*found != score) {
            return ::testing::AssertionFailure()
                   << "member " << key << " has " << *found << ", expected " << score;
        }
    }
    return ::testing::AssertionSuccess();
}

PackedZSetAddResult add_one(auto& index, long key, double score, PackedZSetAddOptions options = {}) {
    const std::string text = std::to_string(key);
    const PackedZSetAddItem item{score, text};
    return index.add(std::span<const PackedZSetAddItem>(&item, 1), options);
}

// ZADD, ZINCRBY, batches, ZREM and OPTIMIZE against a std::map, growing the set over several
// leaves, shrinking it until leaves merge and growing it again; every member's score is checked
// after every step.
TYPED_TEST(MemberTableTest, RandomOperationsKeepEveryScore) {
    using Index = TypeParam;
    for (const double exponent : {0.5, 0.0}) {
        SCOPED_TRACE("exponent " + std::to_string(exponent));
        Index index(exponent);
        std::map<long, float> model;
        std::mt19937_64 rng(exponent == 0 ? 5 : 17);
        constexpr long N = static_cast<long>(Index::kLeafCapacity);
        const long key_space = same_hash<Index>() ? 2 * N : 6 * N;
        const int steps = same_hash<Index>() ? 1500 : 3000;
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            // Grow, shrink to a few members (leaves merge), grow again.
            const int phase = step * 3 / steps;
            const int add_share = phase == 1 ? 10 : 60;
            const int incr_share = phase == 1 ? 0 : 8;
            const int batch_share = phase == 1 ? 0 : 3;
            const auto roll = static_cast<int>(rng() % 100);
            long key = static_cast<long>(rng() % static_cast<std::uint64_t>(key_space));
            // Few distinct scores: ties order by key and score-RLE leaves form runs.
            const auto score = static_cast<float>(rng() % 12);
            if (roll < add_share) {
                const auto r = add_one(index, key, score);
                EXPECT_EQ(r.added, model.count(key) == 0 ? 1U : 0U);
                model[key] = score;
            } else if (roll < add_share + incr_share) {
                const float base = model.count(key) != 0 ? model[key] : 0.0F;
                const double by = static_cast<double>(rng() % 5) - 2.0;
                const auto r = add_one(index, key, by, PackedZSetAddOptions{.incr = true});
                ASSERT_TRUE(r.score.has_value());
                model[key] = base + static_cast<float>(by);
                EXPECT_EQ(*r.score, static_cast<double>(model[key]));
            } else if (roll < add_share + incr_share + batch_share) {
                // A batch that names some members twice; its table room is reserved once.
                std::vector<std::string> texts;
                std::vector<PackedZSetAddItem> items;
                const std::size_t n = 2 + rng() % 40;
                texts.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    const long k = static_cast<long>(rng() % static_cast<std::uint64_t>(key_space));
                    texts.push_back(std::to_string(k));
                    const auto s = static_cast<float>(rng() % 12);
                    items.push_back({static_cast<double>(s), texts.back()});
                    model[k] = s;
                }
                index.add(items, {});
            } else if (roll < 99) {
                // Mostly a present member, sometimes an absent one.
                if (!model.empty() && rng() % 4 != 0) {
                    auto it = model.begin();
                    std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
                    key = it->first;
                }
                EXPECT_EQ(index.remove_one(key), model.erase(key));
            } else {
                index.shrink_to_fit();
                ASSERT_NO_THROW(index.check_invariants());
            }
            // The scores alone miss a slot left on a released leaf while another slot of the member's
            // new leaf answers for it; the invariants count slots per leaf.
            ASSERT_TRUE(matches(index, model));
            ASSERT_NO_THROW(index.check_invariants());
        }
        ASSERT_NO_THROW(index.check_invariants());
        // Absent members stay absent.
        for (long key = 0; key < key_space; ++key) {
            if (model.count(key) == 0) {
                ASSERT_FALSE(index.find_score(key).has_value()) << key;
            }
        }
    }
}

// OPTIMIZE renumbers every leaf; the table, refilled in place, still finds each member, and
// later moves start from the new numbers.
TYPED_TEST(MemberTableTest, RepackRenumbersLeavesAndTheTableFollows) {
    using Index = TypeParam;
    constexpr long N = static_cast<long>(Index::kLeafCapacity);
    Index index(0.5);
    std::map<long, float> model;
    // Ascending inserts leave half-full leaves; removals leave free records that repacking drops.
    for (long k = 0; k < 5 * N; ++k) {
        add_one(index, k, static_cast<double>(k % 9));
        model[k] = static_cast<float>(k % 9);
    }
    for (long k = 0; k < 5 * N; k += 3) {
        index.remove_one(k);
        model.erase(k);
    }
    const std::uint64_t leaves = index.tree_view().leaves_in_use();
    index.shrink_to_fit();
    EXPECT_LT(index.tree_view().leaves_in_use(), leaves);
    ASSERT_NO_THROW(index.check_invariants());
    ASSERT_TRUE(matches(index, model));
    // Moves after the repack: rescoring members to one score sends them across leaves and splits.
    for (long k = 1; k < 5 * N; k += 3) {
        add_one(index, k, 100.0);
        model[k] = 100.0F;
    }
    ASSERT_NO_THROW(index.check_invariants());
    ASSERT_TRUE(matches(index, model));
}

// The index seen as a tree by the memory-refusal driver: a refused operation must leave the same
// entries, and a table that still matches them.
template <class Index>
struct IndexAsTree {
    using Entry = typename Index::Entry;
    Index& index;
    std::vector<Entry> range_by_rank(std::int64_t start, std::int64_t stop, bool reverse) const {
        return index.tree_view().range_by_rank(start, stop, reverse);
    }
    void check_invariants() const { index.check_invariants(); }
};

// Every charge of an insert that splits a leaf or grows the table, of a rescore that splits the
// leaf it moves into, and of a removal (token room of score-RLE leaves) is refused in turn; each
// refusal leaves the set as it was, with its table matching.
TYPED_TEST(MemberTableTest, RefusedChargesLeaveAMatchingTable) {
    using Index = TypeParam;
    constexpr long N = static_cast<long>(Index::kLeafCapacity);
    Index index(0.5);
    IndexAsTree<Index> view{index};
    std::map<long, float> model;
    std::mt19937_64 rng(23);
    std::size_t refusals = 0;
    for (int step = 0; step < static_cast<int>(3 * N); ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto roll = static_cast<int>(rng() % 100);
        const long key = static_cast<long>(rng() % static_cast<std::uint64_t>(4 * N));
        const auto score = static_cast<float>(rng() % 7);
        if (roll < 70 || model.empty()) {
            refusals += refuse_each_charge(view, [&] { add_one(index, key, score); });
            model[key] = score;
        } else {
            refusals += refuse_each_charge(view, [&] { index.remove_one(key); });
            model.erase(key);
        }
        ASSERT_FALSE(::testing::Test::HasFailure());
        ASSERT_TRUE(matches(index, model));
    }
    ASSERT_NO_THROW(index.check_invariants());
    EXPECT_GT(refusals, 20U);
}

}  // namespace
}  // namespace skelda::core::packed_test
