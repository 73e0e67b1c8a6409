#include "store/ttl_set.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "foundation/memory.h"
#include "foundation/chunked_sorted_list.h"

namespace skelda::core {
namespace {

struct IntLess {
    bool operator()(int a, int b) const { return a < b; }
};
using IntList = ChunkedSortedList<int, IntLess, 256>;

// Installs a budget whose usage is fixed, so every charge point can be made to fail.
class BudgetScope {
public:
    explicit BudgetScope(std::uint64_t limit, std::uint64_t usage = 0) : usage_(usage) {
        ceiling_.limit = limit;
        ceiling_.user = this;
        ceiling_.usage = [](void* u) { return static_cast<BudgetScope*>(u)->usage_; };
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~BudgetScope() { detail::active_memory_budget = previous_; }

private:
    std::uint64_t usage_;
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

TEST(ChunkedSortedList, SplitMergeAndBlockShapes) {
    IntList list;
    for (int i = 0; i < 513; ++i) list.insert(i);
    ASSERT_EQ(list.block_count(), 2u);
    EXPECT_EQ(list.block_size(0), 256u);
    EXPECT_EQ(list.block_size(1), 257u);
    list.check_invariants();

    // A block falling to 127 merges with its right neighbour.
    for (int i = 0; i < 129; ++i) list.erase_one(i);
    EXPECT_EQ(list.block_count(), 1u);
    EXPECT_EQ(list.block_size(0), 513u - 129u - 0u);
    list.check_invariants();

    // A single block never merges, whatever its size; emptied blocks vanish.
    IntList small;
    small.insert(5);
    small.erase_one(5);
    EXPECT_EQ(small.block_count(), 0u);
    small.erase_one(5);  // absent: nothing
    EXPECT_EQ(small.size(), 0u);
}

TEST(ChunkedSortedList, LastBlockMergesLeft) {
    IntList list;
    for (int i = 0; i < 513; ++i) list.insert(i);
    for (int i = 0; i < 513; ++i) list.insert(1000 + i);  // more blocks at the end
    list.check_invariants();
    const std::size_t blocks = list.block_count();
    ASSERT_GE(blocks, 3u);
    // Shrink the last block to 127 elements: it merges into its left neighbour.
    int last = 1512;
    const std::size_t left_size = list.block_size(blocks - 2);
    while (list.block_count() == blocks) list.erase_one(last--);
    EXPECT_EQ(list.block_count(), blocks - 1);
    EXPECT_EQ(list.block_size(blocks - 2), left_size + 127);
    list.check_invariants();
}

// Elements are distinct, as (deadline, key id) entries are.
TEST(ChunkedSortedList, ModelAgainstSet) {
    std::mt19937_64 rng(11);
    IntList list;
    std::set<int> model;
    for (int step = 0; step < 40000; ++step) {
        const int v = static_cast<int>(rng() % 3000);
        if (rng() % 100 < 55) {
            if (model.insert(v).second) list.insert(v);
        } else {
            list.erase_one(v);
            if (auto it = model.find(v); it != model.end()) model.erase(it);
        }
        if (step % 97 == 0) {
            list.check_invariants();
            ASSERT_EQ(list.size(), model.size());
            if (!model.empty()) {
                const std::uint64_t pos = rng() % model.size();
                EXPECT_EQ(list.nth(pos), *std::next(model.begin(), static_cast<long>(pos)));
                EXPECT_EQ(list.nth(0), *model.begin());
                list.check_invariants();  // the size tree, once built, must agree
            }
        }
    }
}

TEST(ChunkedSortedList, ReplaceWithSmallerKeepsBlocks) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 200; ++round) {
        IntList list;
        std::set<int> model;
        while (model.size() < 1500) {
            const int v = static_cast<int>(rng() % 100000) * 2;  // even values only
            if (model.insert(v).second) list.insert(v);
        }
        std::vector<std::size_t> shape;
        for (std::size_t b = 0; b < list.block_count(); ++b) shape.push_back(list.block_size(b));
        const int old = *std::next(model.begin(), static_cast<long>(rng() % model.size()));
        const int smaller = std::max(-1, old - 1 - 2 * static_cast<int>(rng() % 20000));  // odd: absent
        ASSERT_TRUE(list.replace_with_smaller(old, smaller));
        model.erase(old);
        model.insert(smaller);
        list.check_invariants();
        for (std::size_t b = 0; b < list.block_count(); ++b) ASSERT_EQ(list.block_size(b), shape[b]);
        std::vector<int> got;
        list.for_each([&](int v) { got.push_back(v); });
        ASSERT_EQ(got, std::vector<int>(model.begin(), model.end()));
        EXPECT_FALSE(list.replace_with_smaller(old, smaller - 2));
    }
}

TEST(ChunkedSortedList, RefusedSplitKeepsInsertionAndSplitsLater) {
    IntList list;
    for (int i = 0; i < 512; ++i) list.insert(2 * i);
    ASSERT_EQ(list.block_count(), 1u);
    {
        // Room for the block's own growth (512 -> 1,024 ints) but not for the split's new
        // block: the insertion stands, the block stays oversized.
        BudgetScope scope(/*limit=*/512 * sizeof(int) + 100, /*usage=*/0);
        list.insert(1);
    }
    EXPECT_EQ(list.size(), 513u);
    EXPECT_EQ(list.block_count(), 1u);
    list.check_invariants();
    {
        // The next insertion into it splits it first, and that failure propagates unchanged.
        BudgetScope scope(1, 0);
        EXPECT_THROW(list.insert(3), MaxMemoryExceeded);
    }
    EXPECT_EQ(list.size(), 513u);
    list.check_invariants();
    list.insert(3);
    EXPECT_EQ(list.block_count(), 2u);
    list.check_invariants();
}

TEST(ChunkedSortedList, TreeNotBuiltWhenBudgetRefuses) {
    IntList list;
    for (int i = 0; i < 2000; ++i) list.insert(i);
    {
        BudgetScope scope(1, 0);
        EXPECT_EQ(list.nth(1500), 1500);
        EXPECT_FALSE(list.tree_built());
    }
    EXPECT_EQ(list.nth(1500), 1500);
    EXPECT_TRUE(list.tree_built());
    list.check_invariants();
}

TEST(TtlSet, SetReplaceClearAndEarliest) {
    TtlSet ttl;
    EXPECT_FALSE(ttl.earliest());
    ttl.set(3, 100);
    ttl.set(1, 100);
    ttl.set(2, 50);
    EXPECT_EQ(ttl.earliest()->key_id.value(), 2u);
    ttl.set(2, 100);  // moves behind ids 1 (same deadline, smaller id)
    EXPECT_EQ(ttl.earliest()->key_id.value(), 1u);
    ttl.set(1, 100);  // same deadline: still exactly one entry
    EXPECT_EQ(ttl.size(), 3u);
    EXPECT_EQ(ttl.entries().size(), 3u);
    EXPECT_TRUE(ttl.clear(1));
    EXPECT_FALSE(ttl.clear(1));
    EXPECT_FALSE(ttl.expiry(1));
    EXPECT_EQ(*ttl.expiry(3), 100u);
    ttl.check_invariants();
    ttl.clear_all();
    EXPECT_EQ(ttl.size(), 0u);
    EXPECT_FALSE(ttl.earliest());
    EXPECT_EQ(ttl.allocated_bytes(), 0u);
}

TEST(TtlSet, RekeyMovesDeadline) {
    TtlSet ttl;
    ttl.rekey(9, 4);  // no expiry: nothing
    EXPECT_EQ(ttl.size(), 0u);
    ttl.set(9, 777);
    ttl.rekey(9, 4);
    EXPECT_FALSE(ttl.expiry(9));
    EXPECT_EQ(*ttl.expiry(4), 777u);
    ttl.check_invariants();
}

TEST(TtlSet, RekeyNeedsNoMemoryAtTheLoadLimit) {
    // Fill the table to its load limit so that one more insertion would rebuild it.
    TtlSet ttl;
    std::uint64_t n = 0;
    while (true) {
        const std::uint64_t cap = ttl.deadlines().capacity();
        if (cap != 0 && ttl.size() + ttl.deadlines().tombstones() + 1 > cap * 92 / 100) break;
        ttl.set(n, 1000 + n % 7);
        ++n;
    }
    // The deletion path: the freed id's expiry is dropped, the last id's moves down.
    ASSERT_TRUE(ttl.clear(0));
    {
        BudgetScope scope(1, 0);
        ttl.rekey(n - 1, 0);
    }
    EXPECT_FALSE(ttl.expiry(n - 1));
    EXPECT_EQ(*ttl.expiry(0), 1000 + (n - 1) % 7);
    ttl.check_invariants();
}

TEST(TtlSet, ModelWithFailingCharges) {
    std::mt19937_64 rng(3);
    TtlSet ttl;
    std::map<std::uint64_t, std::uint64_t> model;
    for (int step = 0; step < 30000; ++step) {
        const std::uint64_t id = rng() % 2000;
        const int op = static_cast<int>(rng() % 10);
        const bool tight = rng() % 8 == 0;
        std::optional<BudgetScope> scope;
        if (tight) scope.emplace(1 + rng() % 64, 0);
        if (op < 6) {
            const std::uint64_t d = rng() % 5000;
            try {
                ttl.set(id, d);
                model[id] = d;
            } catch (const MaxMemoryExceeded&) {
                // unchanged
            }
        } else if (op < 9) {
            EXPECT_EQ(ttl.clear(id), model.erase(id) == 1);
        } else if (!model.empty()) {
            // Rekey the largest id down into a free id, as deletion does.
            const std::uint64_t from = model.rbegin()->first;
            std::uint64_t to = rng() % (from + 1);
            if (to == from || model.count(to)) continue;
            ttl.rekey(from, to);
            model[to] = model[from];
            model.erase(from);
        }
        scope.reset();
        if (step % 61 == 0) {
            ttl.check_invariants();
            ASSERT_EQ(ttl.size(), model.size());
            for (const auto& [k, d] : model) ASSERT_EQ(ttl.expiry(k), d) << k;
            if (!model.empty()) {
                std::uint64_t best_d = ~0ull, best_id = 0;
                for (const auto& [k, d] : model)
                    if (d < best_d) best_d = d, best_id = k;
                const auto e = ttl.earliest();
                ASSERT_TRUE(e);
                EXPECT_EQ(e->deadline_ms.value(), best_d);
                EXPECT_EQ(e->key_id.value(), best_id);
            }
        }
    }
}

// TTL rounds the remaining time to the nearest second, EXPIRETIME truncates the deadline, and
// both pass the negative answers through; RESP and the binary protocol reply the same.
TEST(DeadlineSeconds, RoundingAndNegativeAnswers) {
    const struct {
        std::int64_t ms, ttl, deadline;
    } cases[] = {
        {-2, -2, -2}, {-1, -1, -1}, {0, 0, 0},         {1, 0, 0},
        {499, 0, 0},  {500, 1, 0},  {999, 1, 0},       {1000, 1, 1},
        {1499, 1, 1}, {1500, 2, 1}, {static_cast<std::int64_t>(kMaxDeadlineMs), 281474976711, 281474976710},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ttl_seconds(c.ms), c.ttl) << c.ms;
        EXPECT_EQ(deadline_seconds(c.ms), c.deadline) << c.ms;
    }
}

}  // namespace
}  // namespace skelda::core
