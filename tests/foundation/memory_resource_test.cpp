#include "foundation/memory_resource.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/memory.h"

namespace skelda::core {
namespace {

using detail::ActiveMemoryBudget;

struct FakeStore {
    std::uint64_t usage = 0;
    int calls = 0;
    static std::uint64_t report(void* user) {
        auto* self = static_cast<FakeStore*>(user);
        ++self->calls;
        return self->usage;
    }
};

// Installs a budget on a private ceiling for the duration of a test body.
class BudgetScope {
public:
    explicit BudgetScope(std::uint64_t limit, std::uint64_t usage = 0)
        : store_{usage}, ceiling_{limit, &store_, &FakeStore::report}, budget_{&ceiling_} {
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~BudgetScope() { detail::active_memory_budget = previous_; }
    std::uint64_t reserved() const { return budget_.reserved; }
    int measurements() const { return store_.calls; }

private:
    FakeStore store_;
    MemoryCeiling ceiling_;
    ActiveMemoryBudget budget_;
    ActiveMemoryBudget* previous_ = nullptr;
};

constexpr std::uint64_t kRoomy = std::uint64_t{1} << 40;

template <class T>
class VectorGrowthTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<std::uint8_t, std::int16_t, std::uint32_t, std::uint64_t, double,
                                      std::shared_ptr<char[]>>;
TYPED_TEST_SUITE(VectorGrowthTest, ElementTypes);

// Capacities after each of five pushes and the elements charged at each, per hint.
TYPED_TEST(VectorGrowthTest, PushGrowthSteps) {
    struct Case {
        std::size_t hint;
        std::vector<std::size_t> capacities;
        std::vector<std::size_t> charged_elements;
    };
    const std::vector<Case> cases = {
        {0, {1, 2, 4, 4, 8}, {1, 1, 2, 0, 4}},
        {1, {1, 2, 4, 4, 8}, {1, 1, 2, 0, 4}},
        {3, {3, 3, 3, 6, 6}, {3, 0, 0, 3, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("hint " + std::to_string(c.hint));
        BudgetScope scope(kRoomy);
        std::vector<TypeParam> v;
        for (std::size_t i = 0; i < c.capacities.size(); ++i) {
            const std::uint64_t before = scope.reserved();
            reserve_memory_vector_for_push(v, c.hint);
            v.emplace_back();
            EXPECT_EQ(v.capacity(), c.capacities[i]) << "push " << i;
            EXPECT_EQ(scope.reserved() - before, c.charged_elements[i] * sizeof(TypeParam)) << "push " << i;
        }
    }
}

TYPED_TEST(VectorGrowthTest, ReserveIsExactAndChargesOnlyGrowth) {
    BudgetScope scope(kRoomy);
    std::vector<TypeParam> v;
    reserve_memory_vector(v, 5);
    EXPECT_EQ(v.capacity(), 5u);
    EXPECT_EQ(scope.reserved(), 5 * sizeof(TypeParam));
    reserve_memory_vector(v, 13);
    EXPECT_EQ(v.capacity(), 13u);
    EXPECT_EQ(scope.reserved(), 13 * sizeof(TypeParam));
}

TEST(ReserveMemoryVectorTest, EnoughCapacityTakesNothingAndNeverMeasures) {
    std::vector<std::uint32_t> v;
    v.reserve(10);
    const auto* data = v.data();
    BudgetScope scope(1);
    for (std::size_t n : {0u, 1u, 10u}) reserve_memory_vector(v, n);
    EXPECT_EQ(v.capacity(), 10u);
    EXPECT_EQ(v.data(), data);
    EXPECT_EQ(scope.reserved(), 0u);
    EXPECT_EQ(scope.measurements(), 0);
}

TEST(ReserveMemoryVectorTest, RefusedGrowthLeavesTheVectorUnchanged) {
    std::vector<std::uint64_t> v = {1, 2, 3, 4};
    ASSERT_EQ(v.capacity(), 4u);
    const auto* data = v.data();
    // Usage 0, limit 31: doubling to 8 elements needs 32 more bytes.
    BudgetScope scope(31);
    EXPECT_THROW(reserve_memory_vector_for_push(v, 1), MaxMemoryExceeded);
    EXPECT_EQ(v, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(v.capacity(), 4u);
    EXPECT_EQ(v.data(), data);
    EXPECT_EQ(scope.reserved(), 0u);
    // Reservation is exact, so a smaller step that fits is still taken.
    reserve_memory_vector(v, 7);
    EXPECT_EQ(v.capacity(), 7u);
    EXPECT_EQ(scope.reserved(), 24u);
}

TEST(ReserveMemoryVectorTest, ImpossibleSizesThrowWithoutCharging) {
    BudgetScope scope(kRoomy);
    std::vector<std::uint64_t> v;
    EXPECT_THROW(reserve_memory_vector(v, (~std::size_t{0} / 8) + 1), std::bad_array_new_length);
    try {
        reserve_memory_vector(v, v.max_size() + 1);
        FAIL() << "no throw";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector::reserve");
    }
    EXPECT_EQ(scope.reserved(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
}

TEST(ReserveMemoryVectorTest, WithoutBudgetNothingIsCharged) {
    ASSERT_EQ(detail::active_memory_budget, nullptr);
    std::vector<int> v;
    reserve_memory_vector_for_push(v, 0);
    v.push_back(1);
    reserve_memory_vector(v, 100);
    EXPECT_EQ(v.capacity(), 100u);
}

// Random pushes and reserves against a model of the capacity: every charge equals the capacity
// added, and a refused step changes nothing.
TEST(ReserveMemoryVectorTest, RandomGrowthMatchesCapacityModel) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::uint64_t limit = 64 + rng() % 4096;
        BudgetScope scope(limit);
        std::vector<std::uint32_t> v;
        std::size_t model_capacity = 0;
        std::uint64_t model_reserved = 0;
        for (int step = 0; step < 60; ++step) {
            std::size_t target = model_capacity;
            const bool push = rng() % 3 != 0;
            const std::size_t hint = rng() % 5;
            if (push) {
                if (v.size() == model_capacity)
                    target = model_capacity == 0 ? (hint == 0 ? 1 : hint) : 2 * model_capacity;
            } else {
                const std::size_t n = rng() % 300;
                if (n > target) target = n;
            }
            const std::uint64_t cost = (target - model_capacity) * sizeof(std::uint32_t);
            const bool fits = model_reserved + cost <= limit;
            const auto before = v;
            try {
                if (push) {
                    reserve_memory_vector_for_push(v, hint);
                    v.push_back(static_cast<std::uint32_t>(step));
                } else {
                    reserve_memory_vector(v, target);
                }
                ASSERT_TRUE(fits) << "round " << round << " step " << step;
                model_capacity = target;
                model_reserved += cost;
            } catch (const MaxMemoryExceeded&) {
                ASSERT_FALSE(fits) << "round " << round << " step " << step;
                ASSERT_EQ(v, before);
            }
            ASSERT_EQ(v.capacity(), model_capacity);
            ASSERT_EQ(scope.reserved(), model_reserved);
        }
    }
}

TEST(TrackingMemoryResourceTest, CountsAndChargesBeforeAllocating) {
    detail::TrackingMemoryResource tracking;
    BudgetScope scope(1000);
    void* a = tracking.allocate(600, 8);
    EXPECT_EQ(tracking.bytes, 600u);
    EXPECT_EQ(tracking.allocations, 1u);
    EXPECT_EQ(scope.reserved(), 600u);
    EXPECT_THROW((void)tracking.allocate(401, 8), MaxMemoryExceeded);
    EXPECT_EQ(tracking.bytes, 600u);
    EXPECT_EQ(tracking.allocations, 1u);
    tracking.deallocate(a, 600, 8);
    EXPECT_EQ(tracking.bytes, 0u);
    EXPECT_EQ(tracking.allocations, 1u);
    // The free is not credited within the scope.
    EXPECT_THROW((void)tracking.allocate(401, 8), MaxMemoryExceeded);
    void* b = tracking.allocate(400, 16);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
    tracking.deallocate(b, 400, 16);
    EXPECT_TRUE(tracking.is_equal(tracking));
    detail::TrackingMemoryResource other;
    EXPECT_FALSE(tracking.is_equal(other));
}

TEST(BlobPoolResourceTest, LargeBlobsGoStraightUpstream) {
    detail::BlobPoolResource pool;
    const std::uint64_t bookkeeping = pool.upstream.bytes;
    BudgetScope scope(kRoomy);
    void* p = pool.allocate(2000, 1);
    EXPECT_GE(scope.reserved(), 2000u);
    EXPECT_EQ(scope.reserved(), pool.upstream.bytes - bookkeeping) << "every upstream byte is charged";
    EXPECT_EQ(pool.requested, 2000u);
    EXPECT_EQ(pool.live, 1u);
    pool.deallocate(p, 2000, 1);
    EXPECT_EQ(pool.requested, 0u);
    EXPECT_EQ(pool.live, 0u);
}

// The block each request is served from, at the class edges (a full integer list leaf, 648 bytes,
// in a block of its size), a 16-byte alignment taking the next class that is a multiple of 16, and anything larger (or more
// strictly aligned than the chunks) straight from upstream at its own size.
TEST(BlobPoolResourceTest, ClassSelectionAndCountersAtTheEdges) {
    struct Case {
        std::size_t n;
        std::size_t alignment;
        std::uint64_t block;  // charged and counted in `in_use`
        bool pooled;
    };
    const Case cases[] = {
        {0, 1, 8, true},        {1, 1, 8, true},        {8, 1, 8, true},       {9, 1, 16, true},
        {24, 8, 24, true},      {25, 4, 32, true},      {8, 16, 16, true},     {17, 16, 32, true},
        {24, 16, 32, true},     {257, 1, 320, true},    {520, 1, 640, true},   {641, 1, 648, true},
        {648, 1, 648, true},    {648, 16, 768, true},   {649, 1, 768, true},   {776, 2, 896, true},
        {1017, 1, 1024, true},  {1024, 1, 1024, true},  {1024, 16, 1024, true}, {1025, 1, 1025, false},
        {1016, 16, 1024, true}, {64, 32, 64, false},    {2184, 1, 2184, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " alignment " + std::to_string(c.alignment));
        detail::BlobPoolResource pool;
        BudgetScope scope(kRoomy);
        void* a = pool.allocate(c.n, c.alignment);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % c.alignment, 0u);
        EXPECT_EQ(scope.reserved(), c.block);
        EXPECT_EQ(pool.in_use, c.block);
        EXPECT_EQ(pool.requested, c.n);
        EXPECT_EQ(pool.live, 1u);
        EXPECT_EQ(pool.upstream.allocations, 1u);
        if (c.pooled) {
            // One chunk of the first size: its header and one block.
            EXPECT_EQ(pool.upstream.bytes, 16 + c.block);
        } else {
            EXPECT_EQ(pool.upstream.bytes, c.n);
        }
        // A second request of the same size takes the next chunk (two blocks), and the two
        // blobs do not overlap.
        void* b = pool.allocate(c.n, c.alignment);
        EXPECT_EQ(pool.upstream.allocations, 2u);
        EXPECT_EQ(pool.in_use, 2 * c.block);
        if (c.n > 0) {
            std::memset(a, 0x5A, c.n);
            std::memset(b, 0xA5, c.n);
            EXPECT_EQ(static_cast<unsigned char*>(a)[c.n - 1], 0x5A);
        }
        pool.deallocate(a, c.n, c.alignment);
        pool.deallocate(b, c.n, c.alignment);
        EXPECT_EQ(pool.in_use, 0u);
        EXPECT_EQ(pool.requested, 0u);
        EXPECT_EQ(pool.live, 0u);
        EXPECT_EQ(pool.upstream.bytes, c.pooled ? 16 + c.block + 16 + 2 * c.block : 0u);
    }
}

// Blobs of neighbouring classes never share blocks: a block freed in one class serves only that
// class again.
TEST(BlobPoolResourceTest, FreedBlocksServeOnlyTheirOwnClass) {
    detail::BlobPoolResource pool;
    BudgetScope scope(kRoomy);
    void* a = pool.allocate(648, 1);
    pool.deallocate(a, 648, 1);
    void* b = pool.allocate(649, 1);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.upstream.allocations, 2u);
    void* c = pool.allocate(641, 1);
    EXPECT_EQ(c, a) << "641 bytes share the 648-byte class";
    pool.deallocate(b, 649, 1);
    pool.deallocate(c, 641, 1);
}

// Chunks double from one block up to 64 blocks or 16 KiB of blocks, whichever is reached first,
// so the idle tail of a class's last chunk stays small.
TEST(BlobPoolResourceTest, ChunksDoubleUpToTheirBound) {
    BudgetScope scope(kRoomy);
    struct Growth {
        std::size_t block;
        std::vector<std::size_t> blocks_per_chunk;
    };
    const Growth growths[] = {
        {128, {1, 2, 4, 8, 16, 32, 64, 64}},
        {256, {1, 2, 4, 8, 16, 32, 64, 64}},
        {648, {1, 2, 4, 8, 16, 25, 25}},
        {896, {1, 2, 4, 8, 16, 18, 18}},
        {1024, {1, 2, 4, 8, 16, 16}},
    };
    for (const Growth& g : growths) {
        SCOPED_TRACE("block " + std::to_string(g.block));
        detail::BlobPoolResource fresh_pool;
        std::vector<void*> blobs;
        std::vector<std::uint64_t> chunk_bytes;
        std::vector<std::uint64_t> expected;
        std::size_t total = 0;
        for (const std::size_t b : g.blocks_per_chunk) {
            total += b;
            expected.push_back(16 + b * g.block);
        }
        std::uint64_t before = fresh_pool.upstream.bytes;
        for (std::size_t i = 0; i < total; ++i) {
            blobs.push_back(fresh_pool.allocate(g.block, 1));
            if (fresh_pool.upstream.bytes != before) chunk_bytes.push_back(fresh_pool.upstream.bytes - before);
            before = fresh_pool.upstream.bytes;
        }
        EXPECT_EQ(chunk_bytes, expected);
        for (void* p : blobs) fresh_pool.deallocate(p, g.block, 1);
        EXPECT_EQ(fresh_pool.in_use, 0u);
    }
}

// Resizing a blob keeps its bytes and leaves the counters as if it had been taken at its new
// size; between two large sizes only the bytes added are charged and the blob stays one upstream
// block, elsewhere it moves through a new blob.
TEST(BlobPoolResourceTest, ReallocateKeepsBytesAndCounters) {
    struct Case {
        std::size_t from;
        std::size_t to;
        std::uint64_t charged;  // by the resize
        std::uint64_t in_use;   // after it
        std::uint64_t upstream_bytes;
    };
    const Case cases[] = {
        {1100, 2184, 1084, 2184, 2184},  // large, growing
        {2184, 1100, 0, 1100, 1100},     // large, shrinking
        {1025, 65546, 64521, 65546, 65546},
        {896, 1100, 1100, 1100, 1100 + 16 + 896},  // pooled to large: the old block stays pooled
        {1100, 896, 896, 896, 16 + 896},
        {100, 200, 224, 224, 16 + 112 + 16 + 224},  // pooled to pooled: class blocks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        detail::BlobPoolResource pool;
        BudgetScope scope(kRoomy);
        auto* p = static_cast<unsigned char*>(pool.allocate(c.from, 1));
        for (std::size_t i = 0; i < c.from; ++i) p[i] = static_cast<unsigned char>(i * 7);
        const std::uint64_t reserved = scope.reserved();
        auto* q = static_cast<unsigned char*>(pool.reallocate(p, c.from, c.to));
        EXPECT_EQ(scope.reserved() - reserved, c.charged);
        for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
            ASSERT_EQ(q[i], static_cast<unsigned char>(i * 7)) << i;
        }
        EXPECT_EQ(pool.requested, c.to);
        EXPECT_EQ(pool.live, 1u);
        EXPECT_EQ(pool.in_use, c.in_use);
        EXPECT_EQ(pool.upstream.bytes, c.upstream_bytes);
        pool.deallocate(q, c.to, 1);
        EXPECT_EQ(pool.requested, 0u);
        EXPECT_EQ(pool.in_use, 0u);
        EXPECT_EQ(pool.live, 0u);
    }
}

// Under a full ceiling a growing resize is refused with the blob and every counter as they were;
// a shrink between large sizes takes nothing and still succeeds.
TEST(BlobPoolResourceTest, RefusedGrowthLeavesTheBlobAndShrinkNeedsNoRoom) {
    detail::BlobPoolResource pool;
    unsigned char* p;
    {
        BudgetScope scope(kRoomy);
        p = static_cast<unsigned char*>(pool.allocate(3000, 1));
    }
    std::memset(p, 0x3C, 3000);
    BudgetScope scope(1);
    for (const std::size_t to : {std::size_t{3002}, std::size_t{6000}, std::size_t{1000}}) {
        EXPECT_THROW((void)pool.reallocate(p, 3000, to), MaxMemoryExceeded) << to;
        EXPECT_EQ(pool.requested, 3000u);
        EXPECT_EQ(pool.in_use, 3000u);
        EXPECT_EQ(pool.upstream.bytes, 3000u);
        EXPECT_EQ(pool.live, 1u);
    }
    for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(p[i], 0x3C) << i;
    p = static_cast<unsigned char*>(pool.reallocate(p, 3000, 2000));
    EXPECT_EQ(scope.reserved(), 0u);
    EXPECT_EQ(pool.requested, 2000u);
    EXPECT_EQ(pool.upstream.bytes, 2000u);
    for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(p[i], 0x3C) << i;
    pool.deallocate(p, 2000, 1);
    EXPECT_EQ(pool.upstream.bytes, 0u);
}

// Every small blob is charged its class block when handed out, from a new chunk or from a block
// freed before: what stored data holds is what the ceiling counts, so freeing makes room again.
TEST(BlobPoolResourceTest, SmallBlobsChargeTheirBlockFreshOrReused) {
    detail::BlobPoolResource pool;
    BudgetScope scope(kRoomy);
    std::vector<void*> blobs;
    blobs.push_back(pool.allocate(100, 1));
    const std::uint64_t block = scope.reserved();
    EXPECT_GE(block, 100u);
    EXPECT_LT(block, 200u) << "the rest of the chunk is not charged";
    EXPECT_EQ(pool.in_use, block);

    for (int i = 0; i < 2000; ++i) blobs.push_back(pool.allocate(100, 1));
    EXPECT_EQ(scope.reserved(), block * blobs.size());
    EXPECT_EQ(pool.in_use, block * blobs.size());
    EXPECT_GE(pool.upstream.bytes, pool.in_use);
    EXPECT_EQ(pool.live, blobs.size());
    EXPECT_EQ(pool.requested, 100 * blobs.size());

    // Freed blocks are reused without going upstream, and charged again.
    const std::uint64_t allocations = pool.upstream.allocations;
    for (int i = 0; i < 1000; ++i) {
        pool.deallocate(blobs.back(), 100, 1);
        blobs.pop_back();
    }
    EXPECT_EQ(pool.in_use, block * blobs.size());
    const std::uint64_t charged = scope.reserved();
    for (int i = 0; i < 1000; ++i) blobs.push_back(pool.allocate(100, 1));
    EXPECT_EQ(scope.reserved(), charged + 1000 * block);
    EXPECT_EQ(pool.upstream.allocations, allocations);

    for (void* p : blobs) pool.deallocate(p, 100, 1);
    EXPECT_EQ(pool.live, 0u);
    EXPECT_EQ(pool.requested, 0u);
    EXPECT_EQ(pool.in_use, 0u);
    EXPECT_EQ(pool.upstream.allocations, allocations);
}

// A freed block is refused like a new one when the ceiling is full, and leaves the pool as it was.
TEST(BlobPoolResourceTest, ReusedBlockIsRefusedUnderAFullCeiling) {
    detail::BlobPoolResource pool;
    void* p;
    {
        BudgetScope scope(kRoomy);
        p = pool.allocate(100, 1);
    }
    pool.deallocate(p, 100, 1);
    BudgetScope scope(1);
    EXPECT_THROW((void)pool.allocate(100, 1), MaxMemoryExceeded);
    EXPECT_EQ(pool.live, 0u);
    EXPECT_EQ(pool.in_use, 0u);
}

TEST(BlobPoolResourceTest, RefusedChunkPropagatesAndLeavesCountersAlone) {
    detail::BlobPoolResource pool;
    const std::uint64_t bookkeeping = pool.upstream.bytes;
    BudgetScope scope(1);
    EXPECT_THROW((void)pool.allocate(100, 1), MaxMemoryExceeded);
    EXPECT_THROW((void)pool.allocate(5000, 1), MaxMemoryExceeded);
    EXPECT_EQ(pool.live, 0u);
    EXPECT_EQ(pool.requested, 0u);
    EXPECT_EQ(pool.upstream.bytes, bookkeeping);
}

// A client near the ceiling makes chunk charges fail at any moment; the pool must stay usable and
// hand out distinct, writable blocks afterwards (the standard pool resource is left corrupt).
TEST(BlobPoolResourceTest, RefusedChunksAtRandomMomentsLeaveThePoolSound) {
    detail::BlobPoolResource pool;
    std::mt19937_64 rng(7);
    struct Blob {
        unsigned char* p;
        std::size_t n;
        std::size_t alignment;
    };
    std::vector<Blob> blobs;
    for (int step = 0; step < 20000; ++step) {
        const bool refuse = rng() % 4 == 0;
        if (!blobs.empty() && rng() % 3 == 0) {
            const std::size_t at = rng() % blobs.size();
            const Blob b = blobs[at];
            for (std::size_t i = 0; i < b.n; ++i) ASSERT_EQ(b.p[i], static_cast<unsigned char>(b.n)) << step;
            pool.deallocate(b.p, b.n, b.alignment);
            blobs[at] = blobs.back();
            blobs.pop_back();
            continue;
        }
        const std::size_t n = 1 + rng() % 1100;
        const std::size_t alignment = std::size_t{1} << (rng() % 5);
        try {
            BudgetScope scope(refuse ? 1 : UINT64_MAX / 2);
            auto* p = static_cast<unsigned char*>(pool.allocate(n, alignment));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u);
            std::memset(p, static_cast<unsigned char>(n), n);
            blobs.push_back({p, n, alignment});
        } catch (const MaxMemoryExceeded&) {
            ASSERT_TRUE(refuse);
        }
        ASSERT_EQ(pool.live, blobs.size());
    }
    for (const Blob& b : blobs) pool.deallocate(b.p, b.n, b.alignment);
    EXPECT_EQ(pool.live, 0u);
    EXPECT_EQ(pool.requested, 0u);
}

TEST(BlobPoolResourceTest, ProcessWidePoolIsOneInstance) {
    detail::BlobPoolResource& pool = detail::blob_pool_resource();
    EXPECT_EQ(&pool, &detail::blob_pool_resource());
    const std::uint64_t live = pool.live;
    void* p = pool.allocate(33, 1);
    EXPECT_EQ(pool.live, live + 1);
    pool.deallocate(p, 33, 1);
    EXPECT_EQ(pool.live, live);
}

}  // namespace
}  // namespace skelda::core
