// The idle reserve of mapped page blocks: reuse by exact size, its bound, and the counters.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/page_block.h"
#include "foundation/page_block_reserve.h"

namespace skelda::core {
namespace {

using detail::page_block_reserve_stats;

// Restores the default bound and empties the reserve, so each test starts from the same state.
struct ReserveTest : ::testing::Test {
    void SetUp() override {
        detail::trim_page_block_reserve(0);
        detail::release_retired_mappings(~std::uint64_t{0});
        detail::set_page_block_reserve_limit(detail::kDefaultPageBlockReserveBytes);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(ReserveTest, DroppedBlockIsReusedBySizeWithoutMapping) {
    const std::uint64_t page = page_bytes();
    char* first;
    {
        PageBlock block = alloc_page_block_unchecked(3 * page);
        first = block.get();
        std::memset(first, 0x5a, 3 * page);
    }
    const auto before = page_block_reserve_stats();
    EXPECT_EQ(before.idle_bytes, 3 * page);
    EXPECT_EQ(before.idle_blocks, 1u);

    // Another size does not take it; the same size (rounded to pages) does.
    PageBlock other = alloc_page_block_unchecked(2 * page);
    EXPECT_EQ(page_block_reserve_stats().map_calls, before.map_calls + 1);
    PageBlock again = alloc_page_block_unchecked(3 * page - 10);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(page_block_size(again), 3 * page);
    const auto after = page_block_reserve_stats();
    EXPECT_EQ(after.map_calls, before.map_calls + 1);
    EXPECT_EQ(after.unmap_calls, before.unmap_calls);
    EXPECT_EQ(after.reused, before.reused + 1);
    EXPECT_EQ(after.idle_bytes, 0u);
}

TEST_F(ReserveTest, HeapBlocksNeverEnterTheReserve) {
    { PageBlock small = alloc_page_block_unchecked(page_bytes() - 1); }
    EXPECT_EQ(page_block_reserve_stats().idle_blocks, 0u);
}

TEST_F(ReserveTest, ExcessWaitsForTheLoopWithinTwiceTheBound) {
    const std::uint64_t page = page_bytes();
    detail::set_page_block_reserve_limit(4 * page);
    std::vector<PageBlock> blocks;
    for (int i = 0; i < 5; ++i) blocks.push_back(alloc_page_block_unchecked(2 * page));
    blocks.push_back(alloc_page_block_unchecked(10 * page));  // larger than twice the bound
    const auto start = page_block_reserve_stats();
    EXPECT_FALSE(detail::page_block_reserve_has_excess());
    blocks.clear();
    // Inside the "request": kept up to twice the bound; the block that cannot fit at all and the
    // one 2-page block above the hard bound are retired for the loop, and nothing is unmapped.
    const auto dropped = page_block_reserve_stats();
    EXPECT_EQ(dropped.idle_bytes, 8 * page);
    EXPECT_EQ(dropped.unmap_calls, start.unmap_calls);
    EXPECT_EQ(detail::retired_mapping_bytes(), 12 * page);
    EXPECT_TRUE(detail::page_block_reserve_has_excess());

    // Between requests the loop retires what lies above the bound too, then gives the retired
    // mappings back a bounded piece per turn, oldest first (a piece may end inside a mapping).
    detail::release_page_block_reserve_excess();
    const auto released = page_block_reserve_stats();
    EXPECT_EQ(released.idle_bytes, 4 * page);
    EXPECT_EQ(released.unmap_calls, start.unmap_calls);
    EXPECT_EQ(detail::retired_mapping_bytes(), 16 * page);
    EXPECT_FALSE(detail::page_block_reserve_has_excess());
    EXPECT_TRUE(detail::release_retired_mappings(10 * page));
    EXPECT_EQ(detail::retired_mapping_bytes(), 6 * page);
    EXPECT_EQ(page_block_reserve_stats().unmap_calls, start.unmap_calls + 2);
    EXPECT_FALSE(detail::release_retired_mappings(~std::uint64_t{0}));
    EXPECT_EQ(detail::retired_mapping_bytes(), 0u);
    EXPECT_EQ(page_block_reserve_stats().unmap_calls, start.unmap_calls + 5);

    // Reuse takes from the kept blocks without mapping.
    PageBlock again = alloc_page_block_unchecked(2 * page);
    EXPECT_EQ(page_block_reserve_stats().map_calls, released.map_calls);
    again = PageBlock();
    EXPECT_FALSE(detail::page_block_reserve_has_excess());

    // Lowering the bound gives back what no longer fits at once; trimming to 0 empties it.
    detail::set_page_block_reserve_limit(2 * page);
    EXPECT_EQ(page_block_reserve_stats().idle_bytes, 2 * page);
    EXPECT_FALSE(detail::page_block_reserve_has_excess());
    detail::trim_page_block_reserve(0);
    const auto empty = page_block_reserve_stats();
    EXPECT_EQ(empty.idle_bytes, 0u);
    EXPECT_EQ(empty.idle_blocks, 0u);
    EXPECT_EQ(empty.unmap_calls, start.unmap_calls + 7);
}

TEST(PageBlockClass, WholePagesThenEightClassesPerDoubling) {
    const std::uint64_t page = page_bytes();
    const struct {
        std::uint64_t bytes, expected;
    } cases[] = {
        {page - 1, page - 1},       {page, page},
        {page + 1, 2 * page},       {16 * page, 16 * page},
        {16 * page + 1, 18 * page}, {33 * page, 36 * page},
        {255 * page, 256 * page},   {257 * page, 288 * page},
    };
    for (const auto& c : cases) EXPECT_EQ(page_block_class_bytes(c.bytes), c.expected) << c.bytes;
}

TEST_F(ReserveTest, ArenaGrowthRecyclesItsOwnSteps) {
    // One arena grown from 64 bytes to a full 1 MiB block maps each page-sized step once; a second
    // arena grown the same way after the first is dropped maps nothing.
    auto grow = [] {
        std::vector<PageBlock> blocks;
        std::uint64_t cursor = 0, capacity = 0, accounted = 0;
        for (int i = 0; i < 1000; ++i) {
            reserve_run_bytes(blocks, cursor, capacity, accounted, 1u << 20, 20, (1u << 20) - 1,
                              1.189207115002721, 64, 1000);
        }
    };
    const auto first = page_block_reserve_stats();
    grow();
    const auto second = page_block_reserve_stats();
    EXPECT_GT(second.map_calls, first.map_calls);
    grow();
    const auto third = page_block_reserve_stats();
    EXPECT_EQ(third.map_calls, second.map_calls);
    EXPECT_EQ(third.unmap_calls, second.unmap_calls);
}

// The loop readies a block a step at a time; the request that then asks for that size takes it
// without a mapping call, and its bytes are writable throughout.
TEST_F(ReserveTest, PreparedBlockIsReadyAfterItsStepsAndTakenWithoutMapping) {
    const std::uint64_t page = page_bytes();
    const auto start = page_block_reserve_stats();
    for (int step = 1; step < 4; ++step) EXPECT_FALSE(detail::prepare_page_block(8 * page, 2 * page)) << step;
    EXPECT_EQ(page_block_reserve_stats().idle_blocks, 0u);  // not kept before it is whole
    EXPECT_TRUE(detail::prepare_page_block(8 * page, 2 * page));
    const auto ready = page_block_reserve_stats();
    EXPECT_EQ(ready.map_calls, start.map_calls + 1);
    EXPECT_EQ(ready.prepared, start.prepared + 1);
    EXPECT_EQ(ready.idle_bytes, 8 * page);
    EXPECT_TRUE(detail::prepare_page_block(8 * page, 2 * page));  // kept: nothing more to do
    EXPECT_EQ(page_block_reserve_stats().map_calls, ready.map_calls);

    PageBlock block = alloc_page_block_unchecked(8 * page);
    std::memset(block.get(), 0x33, 8 * page);
    const auto taken = page_block_reserve_stats();
    EXPECT_EQ(taken.map_calls, ready.map_calls);
    EXPECT_EQ(taken.reused, ready.reused + 1);
    EXPECT_EQ(taken.idle_blocks, 0u);
}

TEST_F(ReserveTest, PreparationCountsKeptBlocksAndGivesWayToAnotherSize) {
    const std::uint64_t page = page_bytes();
    { PageBlock kept = alloc_page_block_unchecked(4 * page); }  // one of two already kept
    const auto start = page_block_reserve_stats();
    EXPECT_TRUE(detail::prepare_page_block(4 * page, 4 * page, 1));
    EXPECT_FALSE(detail::prepare_page_block(4 * page, 2 * page, 2));
    // Another size drops the half-prepared block.
    EXPECT_FALSE(detail::prepare_page_block(6 * page, 2 * page));
    const auto switched = page_block_reserve_stats();
    EXPECT_EQ(switched.map_calls, start.map_calls + 2);
    EXPECT_EQ(switched.unmap_calls, start.unmap_calls + 1);
    EXPECT_EQ(switched.idle_blocks, 1u);
    // A bound that could not keep the blocks prepares nothing.
    detail::set_page_block_reserve_limit(8 * page);
    EXPECT_EQ(page_block_reserve_stats().unmap_calls, switched.unmap_calls);  // 6 pages still fit
    EXPECT_FALSE(detail::prepare_page_block(4 * page, 4 * page, 3));
    detail::set_page_block_reserve_limit(5 * page);  // drops the 6-page preparation
    const auto bounded = page_block_reserve_stats();
    EXPECT_EQ(bounded.unmap_calls, switched.unmap_calls + 1);
    EXPECT_FALSE(detail::prepare_page_block(6 * page, 6 * page));
    EXPECT_EQ(page_block_reserve_stats().map_calls, bounded.map_calls);
}

// The default bound holds what the write path readies between requests (five 64 KiB column chunks
// and a 1 MiB key arena block), but a large deletion's blocks beyond it go back at the loop's turn:
// the bound is a small multiple of that readied memory, not of the data that was deleted.
TEST_F(ReserveTest, DefaultBoundKeepsTheReadiedBlocksAndGivesBackADeletion) {
    const std::uint64_t chunk = 64u << 10;
    const std::uint64_t block = 1u << 20;
    const std::uint64_t readied = 5 * chunk + block;
    int turns = 0;
    while (!detail::prepare_page_block(chunk, chunk, 5) && ++turns < 100) {}
    while (!detail::prepare_page_block(block, 64u << 10) && ++turns < 100) {}
    EXPECT_TRUE(detail::prepare_page_block(chunk, chunk, 5));  // the chunks stayed kept
    EXPECT_EQ(page_block_reserve_stats().idle_bytes, readied);
    EXPECT_FALSE(detail::page_block_reserve_has_excess());

    {
        std::vector<PageBlock> data;
        for (int i = 0; i < 32; ++i) data.push_back(alloc_page_block_unchecked(block));
    }  // a 32 MiB structure deleted in one request
    const auto dropped = page_block_reserve_stats();
    EXPECT_LE(dropped.idle_bytes, 2 * detail::kDefaultPageBlockReserveBytes);
    EXPECT_TRUE(detail::page_block_reserve_has_excess());
    detail::release_page_block_reserve_excess();
    const auto released = page_block_reserve_stats();
    EXPECT_LE(released.idle_bytes, detail::kDefaultPageBlockReserveBytes);
    EXPECT_FALSE(detail::page_block_reserve_has_excess());
    // What went past the bound waits retired; a few loop turns give it back.
    EXPECT_GE(detail::retired_mapping_bytes(), 32 * block - 2 * detail::kDefaultPageBlockReserveBytes);
    int release_turns = 0;
    while (detail::release_retired_mappings(detail::kLoopRetiredReleaseBytes)) ++release_turns;
    EXPECT_EQ(detail::retired_mapping_bytes(), 0u);
    EXPECT_GE(release_turns, 10);
    EXPECT_GE(detail::kDefaultPageBlockReserveBytes, readied);
    EXPECT_LE(detail::kDefaultPageBlockReserveBytes, 4 * readied);
}

}  // namespace
}  // namespace skelda::core
