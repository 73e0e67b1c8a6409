/*
 * Tests an arena that hands out runs of hash buckets, with separate pools for directories and
 * directory tables. A unit is cut into chunks of 256 buckets, and a run of order k covers 2^k
 * buckets, split from and merged back into chunks as buddies. The tests fix the geometry, follow
 * small sequences of splits and merges by hand, and compare long random use with a simple model.
 * check_invariants is called after these steps to examine the arena as a whole.
 */
#include "foundation/linear_hash_arena.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "foundation/memory.h"
#include "foundation/page_block.h"

namespace skelda::core {
namespace {

using HashArena = LinearHashArena<ZSetMemberMeta>;
using KeyArena = LinearHashArena<KeyMeta>;

TEST(LinearHashArenaTest, UnitGeometryOfBothInstances) {
    // The numbers hang together: 56 chunks of 256 are 14336 buckets, with 64 bytes of hashes and
    // 80 of record per bucket, and both blocks fit in 2 MiB. The maximum of 299593 units gives
    // 4294965248 buckets, just below 2^32, so bucket numbers fit the 32-bit handles.
    EXPECT_EQ(HashArena::kBucketsPerUnit, 14336u);
    EXPECT_EQ(HashArena::kChunksPerUnit, 56u);
    EXPECT_EQ(HashArena::kHashBlockBytes, 917504u);
    EXPECT_EQ(HashArena::kRecordBlockBytes, 1146880u);
    EXPECT_EQ(HashArena::kMaxUnits, 299593u);
    EXPECT_EQ(HashArena::kMaxArenaBytes, 628292059136u);
    EXPECT_EQ(KeyArena::kBucketsPerUnit, 11776u);
    EXPECT_EQ(KeyArena::kChunksPerUnit, 46u);
    EXPECT_EQ(KeyArena::kHashBlockBytes, 753664u);
    EXPECT_EQ(KeyArena::kRecordBlockBytes, 1318912u);
    EXPECT_EQ(KeyArena::kMaxUnits, 364722u);
    EXPECT_EQ(KeyArena::kMaxArenaBytes, 764877471744u);
}

TEST(LinearHashArenaTest, UnitsForSize) {
    struct Case {
        std::uint64_t bytes;
        std::uint64_t units;
    };
    const std::uint64_t mib2 = 2 * 1024 * 1024;
    // Sizes round up to units of 2 MiB, so one byte more than a unit takes two. Zero asks for the
    // default of 8 units, the same as 16 MiB.
    const Case cases[] = {
        {0, 8}, {1, 1}, {mib2, 1}, {mib2 + 1, 2}, {16 * 1024 * 1024, 8}, {HashArena::kMaxArenaBytes, 299593}};
    for (const Case& c : cases) EXPECT_EQ(HashArena::units_for(c.bytes), c.units) << c.bytes;
    // The second value is the largest 64-bit number, where rounding up by plain addition would
    // wrap round to a tiny size.
    for (std::uint64_t bytes : {HashArena::kMaxArenaBytes + 1, ~std::uint64_t{0}}) {
        try {
            HashArena arena(bytes);
            FAIL() << bytes;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), kRtArenaTooLarge);
        }
    }
    EXPECT_THROW(KeyArena(KeyArena::kMaxArenaBytes + 1), std::length_error);
}

TEST(LinearHashArenaTest, OneUnitPool) {
    HashArena arena(1);
    EXPECT_EQ(arena.hash_blocks.size(), 1u);
    EXPECT_EQ(arena.bucket_capacity, 14336u);
    EXPECT_EQ(arena.chunk_count, 56u);
    EXPECT_EQ(arena.directory_count, 14336u / 572);
    EXPECT_EQ(arena.table_length, 1u);
    EXPECT_EQ(arena.free_lists[8].size(), 56u);
    // Runs are taken from the back of the list, so a fresh arena starts with chunk 0.
    EXPECT_EQ(arena.free_lists[8].back(), 0u);
    EXPECT_EQ(arena.free_buckets(), 14336u);
    EXPECT_EQ(arena.directory(0)[0], kNoBucket);
    EXPECT_EQ(arena.bucket_record(14335)->count, 0u);
    EXPECT_EQ(arena.bucket_hashes(14335)[15], 0u);
    arena.check_invariants();
    KeyArena keys(0);
    EXPECT_EQ(keys.bucket_capacity, 8 * 11776u);
    // Worked through: 94208 - 189 = 94019, shifted right by 6 is 1469, plus 507 is 1976, and
    // shifted right by 9 gives 3.
    EXPECT_EQ(keys.table_length, (((8 * 11776u - 189) >> 6) + 507) >> 9);
    keys.check_invariants();
}

TEST(LinearHashArenaTest, FirstRunsComeFromChunkZeroAndSplitBuddies) {
    HashArena arena(1);
    struct Step {
        unsigned order;
        std::uint32_t handle;
    };
    // Splitting chunk 0 for one bucket leaves free runs at 1, 2, 4, 8, ..., 128.
    const Step steps[] = {{0, 0}, {0, 1}, {2, 4}, {1, 2}, {6, 64}, {8, 256}, {3, 8}, {7, 128}};
    // The request of order 2 gets 4 because 0 and 1 are taken and 2 is free for only two buckets.
    // Order 8 needs a whole chunk, so it goes to 256 while chunk 0 is still split.
    for (const Step& s : steps) EXPECT_EQ(arena.alloc_run(s.order), s.handle) << "order " << s.order;
    arena.check_invariants();
    // Freeing everything merges chunk 0 back into one order-8 run.
    arena.release_run(1, 0);
    arena.release_run(4, 2);
    arena.release_run(0, 0);
    arena.release_run(2, 1);
    arena.release_run(64, 6);
    arena.release_run(128, 7);
    // This release sets off the chain: 8 joins the free run at 0 to make 16 buckets, which then
    // merges with the free buddies at 16, 32, 64 and 128 into the whole chunk.
    arena.release_run(8, 3);
    arena.release_run(256, 8);
    arena.check_invariants();
    EXPECT_EQ(arena.free_buckets(), arena.bucket_capacity);
    EXPECT_EQ(arena.free_lists[8].size(), 56u);
    for (unsigned k = 0; k < 8; ++k) EXPECT_TRUE(arena.free_lists[k].empty()) << k;
    // The chunk freed last is at the back of its list and is used next.
    EXPECT_EQ(arena.alloc_run(8), 256u);
}

TEST(LinearHashArenaTest, ExhaustionReturnsNoneAndChangesNothing) {
    HashArena arena(1);
    std::uint64_t taken = 0;
    while (arena.alloc_run(8) != kNoBucket) ++taken;
    EXPECT_EQ(taken, 56u);
    EXPECT_EQ(arena.free_buckets(), 0u);
    EXPECT_EQ(arena.alloc_run(0), kNoBucket);
    arena.release_run(5 * 256, 8);
    // The freed chunk starts at bucket 1280 and is split for this one bucket, which leaves 128 as
    // its longest free run.
    EXPECT_EQ(arena.alloc_run(0), 5u * 256);
    EXPECT_EQ(arena.alloc_run(8), kNoBucket);  // only smaller runs are left
    const auto lists = arena.free_lists;
    EXPECT_EQ(arena.alloc_run(8), kNoBucket);
    EXPECT_EQ(arena.free_lists, lists);
    // Order 9 would be 512 buckets, more than a chunk holds, so it is refused whatever is free.
    EXPECT_EQ(arena.alloc_run(9), kNoBucket);
    arena.check_invariants();
}

// Random runs against a model of taken intervals: no two taken runs overlap, and the free
// count always matches.
TEST(LinearHashArenaTest, RandomizedRunsNeverOverlap) {
    HashArena arena(1);
    std::mt19937_64 rng(7);
    std::map<std::uint32_t, unsigned> taken;  // handle -> order
    std::uint64_t in_use = 0;
    for (int step = 0; step < 20000; ++step) {
        if (taken.empty() || rng() % 3 != 0) {
            // Mostly orders 0 to 2, which break chunks into small pieces, and about one time in
            // nine an order from the full range 0 to 8.
            const unsigned order = static_cast<unsigned>(rng() % 9 == 0 ? rng() % 9 : rng() % 3);
            const std::uint32_t h = arena.alloc_run(order);
            if (h == kNoBucket) {
                // A refusal is right only when no list of this order or a larger one has a run
                // left to split.
                for (unsigned j = order; j <= 8; ++j) ASSERT_TRUE(arena.free_lists[j].empty());
                continue;
            }
            // A run starts at a multiple of its length, for example 8 for order 3, which buddy
            // merging depends on.
            ASSERT_EQ(h % (1u << order), 0u);
            auto next = taken.lower_bound(h);
            if (next != taken.end()) {
                ASSERT_GE(next->first, h + (1u << order));
            }
            if (next != taken.begin()) {
                auto prev = std::prev(next);
                // The taken runs are already disjoint and sorted by start, so comparing with the
                // two neighbours is enough to rule out an overlap.
                ASSERT_LE(prev->first + (1u << prev->second), h);
            }
            taken[h] = order;
            in_use += 1u << order;
        } else {
            auto it = taken.begin();
            std::advance(it, static_cast<long>(rng() % taken.size()));
            arena.release_run(it->first, it->second);
            in_use -= 1u << it->second;
            taken.erase(it);
        }
        ASSERT_EQ(arena.free_buckets() + in_use, arena.bucket_capacity);
        ASSERT_EQ(arena.buckets_in_use, in_use);
        if (step % 997 == 0) {
            ASSERT_NO_THROW(arena.check_invariants()) << step;
        }
    }
    for (auto [h, order] : taken) arena.release_run(h, order);
    EXPECT_EQ(arena.buckets_in_use, 0u);
    arena.check_invariants();
    EXPECT_EQ(arena.free_lists[8].size(), 56u);
}

TEST(LinearHashArenaTest, DirectoryAndTablePools) {
    HashArena arena(1);
    const std::uint64_t n = arena.directory_count;
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(arena.take_directory(), i);
    try {
        arena.take_directory();
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kRtDirectoryPoolExhausted);
    }
    arena.release_directory(7);
    arena.release_directory(3);
    // The index released last comes back first: 7 and then 3 were returned, so 3 is handed out
    // before 7.
    EXPECT_EQ(arena.take_directory(), 3u);
    EXPECT_EQ(arena.directory(3)[0], kNoBucket);
    EXPECT_EQ(arena.take_directory(), 7u);
    EXPECT_EQ(arena.directories_in_use, n);
    for (std::uint64_t i = 0; i < arena.table_count; ++i) EXPECT_EQ(arena.take_directory_table(), i);
    try {
        arena.take_directory_table();
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kRtDirectoryTablePoolExhausted);
    }
    arena.release_directory_table(2);
    EXPECT_EQ(arena.take_directory_table(), 2u);
    EXPECT_EQ(arena.directory_table(2)[0], kNoBucket);
    arena.check_invariants();
}

TEST(LinearHashArenaTest, ConstructionIsChargedAndFailsWholeUnderCeiling) {
    std::uint64_t usage = 0;
    MemoryCeiling ceiling;
    ceiling.user = &usage;
    // The callback reads usage through the user pointer. It stays 0, so only what the budget has
    // reserved counts against the limit.
    ceiling.usage = [](void* user) { return *static_cast<std::uint64_t*>(user); };
    detail::ActiveMemoryBudget budget;
    budget.ceiling = &ceiling;
    detail::ActiveMemoryBudget* previous = detail::active_memory_budget;
    detail::active_memory_budget = &budget;
    ceiling.limit = 1u << 30;
    {
        HashArena arena(1);
        // Both blocks of the single unit plus two smaller allocations; 25 is the directory count,
        // 14336 / 572 rounded down.
        const std::uint64_t expected =
            917504 + 1146880 + page_block_alloc_bytes(25 * 2048) + page_block_alloc_bytes(25 * 4);
        EXPECT_EQ(budget.reserved, expected);
    }
    detail::ActiveMemoryBudget tight;
    tight.ceiling = &ceiling;
    ceiling.limit = 917504 + 1000;  // the first hash block fits, its record block does not
    detail::active_memory_budget = &tight;
    EXPECT_THROW(HashArena(1), MaxMemoryExceeded);
    // The charge for the first hash block stays in reserved although construction failed, so this
    // budget is not back at 0.
    EXPECT_EQ(tight.reserved, 917504u);
    // Restored before the last arena is built, and before the local budgets that the global
    // pointed to go out of scope.
    detail::active_memory_budget = previous;
    HashArena after(1);
    after.check_invariants();
}

}  // namespace
}  // namespace skelda::core
