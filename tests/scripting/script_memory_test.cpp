// The script engines' allocator: what it counts, where it refuses, and what a region frees.

#include "scripting/script_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace skelda::core {
namespace {

// Exercises three layers built on each other: a usage record that adds up bytes per engine kind
// and judges growth against its ceilings, a meter that allocates and reports to that record, and a
// region that allocates through a meter and can free all its blocks at once. Each layer is
// constructed from the one before it, so the tests create them in that order and watch the lower
// counters to verify the upper ones.
constexpr std::uint64_t kMiB = 1 << 20;

// Matches the untyped callback the usage record takes. The pointer must refer to a live
// std::uint64_t whenever growth is judged.
std::uint64_t fixed_data_usage(const void* user) { return *static_cast<const std::uint64_t*>(user); }

TEST(ScriptHeapUsage, GrowthFitsBothCeilings) {
    struct Case {
        const char* what;
        std::uint64_t engine_limit, shared_limit, data, held_here, held_elsewhere, growth;
        bool fits;
    };
    // A ceiling is inclusive: 4 held plus 6 fits 10, and 7 does not. The engine ceiling counts one
    // engine kind, while the shared one counts data and all kinds: 20 + 10 + 10 + 10 just reaches
    // 50. A shared limit of 0 means there is none.
    const Case cases[] = {
        {"within the engine ceiling", 10, 0, 0, 4, 0, 6, true},
        {"one byte past the engine ceiling", 10, 0, 0, 4, 0, 7, false},
        {"other engines do not count without maxmemory", 10, 0, 0, 4, 1000, 6, true},
        {"data and every engine share maxmemory", 100, 50, 20, 10, 10, 10, true},
        {"one byte past maxmemory", 100, 50, 20, 10, 10, 11, false},
        {"data alone past maxmemory", 100, 50, 60, 0, 0, 1, false},
        {"the smaller ceiling decides", 10, 1000, 0, 0, 0, 11, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptHeapUsage usage;
        usage.engine_limit = c.engine_limit;
        usage.shared_limit = c.shared_limit;
        usage.data_user = &c.data;
        usage.data_usage = &fixed_data_usage;
        usage.grew(ScriptEngineKind::tcl, c.held_here);
        usage.grew(ScriptEngineKind::lua, c.held_elsewhere);
        EXPECT_EQ(usage.fits(ScriptEngineKind::tcl, c.growth), c.fits);
        EXPECT_EQ(usage.total(), c.held_here + c.held_elsewhere);
    }
}

// 400 / 4 gives 100, and a shared limit of 200 lowers it to 50. Raising the shared limit to 4000
// makes the engine ceiling the smaller one again.
TEST(ScriptHeapUsage, StopMarginIsAQuarterOfTheSmallerCeiling) {
    ScriptHeapUsage usage;
    usage.engine_limit = 400;
    EXPECT_EQ(usage.stop_margin(), 100u);
    usage.shared_limit = 200;
    EXPECT_EQ(usage.stop_margin(), 50u);
    usage.shared_limit = 4000;
    EXPECT_EQ(usage.stop_margin(), 100u);
}

TEST(ScriptHeapMeter, CountsBlocksAndRefusesPastTheCeiling) {
    ScriptHeapUsage usage;
    usage.engine_limit = 4 * kMiB;
    ScriptHeapMeter meter(usage, ScriptEngineKind::quickjs);
    void* a = meter.reallocate(nullptr, kMiB);
    ASSERT_NE(a, nullptr);
    // The count may exceed the request here, so it is only bounded from below. The sized calls are
    // tested for exact equality instead.
    EXPECT_GE(meter.bytes(), kMiB);
    std::memset(a, 7, kMiB);
    // Growing past the ceiling fails and leaves the block as it was.
    EXPECT_EQ(meter.reallocate(a, 5 * kMiB), nullptr);
    EXPECT_TRUE(meter.take_refusal());
    // Taking the refusal clears it, so a second read reports nothing.
    EXPECT_FALSE(meter.take_refusal());
    EXPECT_EQ(static_cast<unsigned char*>(a)[kMiB - 1], 7);
    a = meter.reallocate(a, 2 * kMiB);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(a)[kMiB - 1], 7);
    EXPECT_FALSE(meter.take_refusal());
    // Size 0 frees the block, so this null is the normal result and not a failed allocation.
    EXPECT_EQ(meter.reallocate(a, 0), nullptr);
    EXPECT_EQ(meter.bytes(), 0u);
    EXPECT_EQ(usage.total(), 0u);
}

// In this form the caller passes the old size, and exactly the requested bytes are counted. One
// block can therefore fill the ceiling to the byte, after which a single extra byte is refused.
TEST(ScriptHeapMeter, SizedProtocolNeverRefusesAShrink) {
    ScriptHeapUsage usage;
    usage.engine_limit = kMiB;
    ScriptHeapMeter meter(usage, ScriptEngineKind::lua);
    void* a = meter.reallocate_sized(nullptr, 0, kMiB);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(meter.bytes(), kMiB);
    EXPECT_EQ(meter.reallocate_sized(a, kMiB, kMiB + 1), nullptr);
    EXPECT_TRUE(meter.take_refusal());
    // At the ceiling a shrink still succeeds and is credited at once.
    a = meter.reallocate_sized(a, kMiB, 1024);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(meter.bytes(), 1024u);
    EXPECT_EQ(meter.reallocate_sized(a, 1024, 0), nullptr);
    EXPECT_EQ(meter.bytes(), 0u);
}

TEST(ScriptHeapRegion, ThrowsAtTheCeilingAndMarksTheStoppingMargin) {
    ScriptHeapUsage usage;
    usage.engine_limit = 8 * kMiB;
    ScriptHeapMeter meter(usage, ScriptEngineKind::wren);
    ScriptHeapRegion region(meter);
    void* a = region.reallocate(nullptr, kMiB);
    EXPECT_FALSE(region.take_near_ceiling());
    // The quarter is 2 MiB of 8. The two requests add up to 6 MiB, and the region's own overhead
    // per block pushes what is left just below that margin.
    void* b = region.reallocate(nullptr, 5 * kMiB);  // leaves less than a quarter free
    EXPECT_TRUE(region.take_near_ceiling());
    // Past the ceiling a region throws where the bare meter returns null: about 6 MiB held plus 3
    // exceeds 8.
    EXPECT_THROW(region.reallocate(nullptr, 3 * kMiB), ScriptHeapExhausted);
    // The refused growth of an existing block keeps it where it was, still in the region.
    EXPECT_THROW(region.reallocate(a, 4 * kMiB), ScriptHeapExhausted);
    a = region.reallocate(a, 16);
    b = region.reallocate(b, 0);
    EXPECT_EQ(b, nullptr);
    // What remains is the 16-byte block and its bookkeeping.
    EXPECT_LT(meter.bytes(), 1024u);
    region.release_all();
    EXPECT_EQ(meter.bytes(), 0u);
}

TEST(ScriptHeapRegion, ReleaseFreesEveryBlockItStillHolds) {
    ScriptHeapUsage usage;
    ScriptHeapMeter meter(usage, ScriptEngineKind::tcl);
    {
        ScriptHeapRegion region(meter);
        std::vector<void*> blocks;
        for (int i = 0; i < 1000; ++i) blocks.push_back(region.reallocate(nullptr, 64 + i));
        // Moving blocks keeps the list whole: every other one grows, every third one goes.
        for (int i = 0; i < 1000; i += 2) blocks[i] = region.reallocate(blocks[i], 4096);
        // Multiples of six were moved by the loop above and are now freed, so unlinking is tested
        // on relocated blocks too. 334 blocks go and 666 stay for release_all.
        for (int i = 0; i < 1000; i += 3) region.reallocate(blocks[i], 0);
        EXPECT_GT(meter.bytes(), 0u);
        region.release_all();
        EXPECT_EQ(meter.bytes(), 0u);
        // A region stays usable after release_all. The count exceeds 100 because bookkeeping is
        // charged along with the block.
        void* again = region.reallocate(nullptr, 100);
        EXPECT_GT(meter.bytes(), 100u);
        (void)again;
    }  // the destructor frees what is left
    EXPECT_EQ(meter.bytes(), 0u);
}

TEST(ScriptHeapRegion, BlocksGoBackToTheRegionThatMadeThem) {
    ScriptHeapUsage usage;
    ScriptHeapMeter meter(usage, ScriptEngineKind::tcl);
    ScriptHeapRegion region(meter);
    void* block = ScriptHeapRegion::reallocate_in(&region, nullptr, 256);
    // Includes the overhead, so the later check can compare the difference alone: growing from 256
    // to 512 adds exactly 256.
    const std::uint64_t held = meter.bytes();
    // Freed or grown through the process-wide hook with no region in scope, it is still counted.
    block = ScriptHeapRegion::reallocate_in(nullptr, block, 512);
    EXPECT_EQ(meter.bytes(), held + 256);
    ScriptHeapRegion::reallocate_in(nullptr, block, 0);
    EXPECT_EQ(meter.bytes(), 0u);
    // Untracked blocks are plain allocations.
    void* loose = ScriptHeapRegion::reallocate_in(nullptr, nullptr, 64);
    EXPECT_EQ(meter.bytes(), 0u);
    ScriptHeapRegion::reallocate_in(nullptr, loose, 0);
}

}  // namespace
}  // namespace skelda::core
