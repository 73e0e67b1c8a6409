/*
 * Checks three layers of storage: single page blocks, arenas that hand out byte runs from a list
 * of blocks, and columns that grow by segments. Most tests open a BudgetScope, which makes a
 * budget the active one for the thread, then allocate and compare the reserved amount with the
 * bytes the structure says it holds. Arena keeps the state that the reservation functions update
 * in place, and its check method asks the arena's own invariant checker after a step. Shared block
 * pointers stand in for forked children, whose bytes must survive later writes by the parent.
 * Refusals are provoked with small limits, after which the earlier state must still be intact.
 */
#include "foundation/page_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/huge_pages.h"
#include "foundation/memory.h"

#ifdef SKELDA_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace skelda::core {
namespace {

using detail::ActiveMemoryBudget;

// Makes a private budget the thread's active one for the lifetime of the object and puts the
// former pointer back at the end. Scopes may therefore nest, but they must end in reverse order of
// creation, on the thread that created them. The ceiling has no usage callback, so usage counts as
// zero and the limit is exactly the number of bytes that may be charged.
class BudgetScope {
public:
    explicit BudgetScope(std::uint64_t limit) : ceiling_{limit, nullptr, nullptr}, budget_{&ceiling_} {
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~BudgetScope() { detail::active_memory_budget = previous_; }
    std::uint64_t reserved() const { return budget_.reserved; }

private:
    MemoryCeiling ceiling_;
    ActiveMemoryBudget budget_;
    ActiveMemoryBudget* previous_ = nullptr;
};

// Large enough that the tests' charges fit, yet not 0: a zero limit means unlimited and reserves
// nothing, so reserved() would stay at 0 and could not be compared.
constexpr std::uint64_t kRoomy = std::uint64_t{1} << 40;
constexpr double kQuarterOctave = 1.189207115002721;  // 2^(1/4)

// One owner's arena state plus its fixed parameters.
struct Arena {
    std::vector<std::shared_ptr<char[]>> blocks;
    // The cursor is the location of the next free byte across all blocks: block index in the bits
    // above shift, offset below them.
    std::uint64_t cursor = 0;
    // This is the size of the last block alone, while accounted_bytes sums all blocks: after a
    // full 4096-byte block and a new one of 100 bytes they are 100 and 4196.
    std::uint64_t block_capacity = 0;
    std::uint64_t accounted_bytes = 0;
    unsigned shift;
    double growth;

    explicit Arena(unsigned s, double g = kQuarterOctave) : shift(s), growth(g) {}
    // The block size must be a power of two, since max_block() - 1 serves as the mask that
    // extracts the offset.
    std::uint64_t max_block() const { return std::uint64_t{1} << shift; }

    RunReservation reserve(std::uint64_t n) {
        // The first four arguments are updated by the call. The 64 is the smallest size a new
        // block opens with, so a 10-byte first run gets a 64-byte block.
        return reserve_run_bytes(blocks, cursor, block_capacity, accounted_bytes, max_block(), shift,
                                 max_block() - 1, growth, 64, n);
    }
    RunReservationSplit reserve_split(std::uint64_t n) {
        return reserve_run_bytes_split(blocks, cursor, block_capacity, accounted_bytes, max_block(), shift,
                                       max_block() - 1, growth, 64, n);
    }
    // With shift 12, location 4196 is block 1, offset 100. Nothing here checks the range, so the
    // location must come from an earlier reservation.
    const char* at(std::uint64_t location) const {
        return blocks[location >> shift].get() + (location & (max_block() - 1));
    }
    void check() const {
        // The checker returns null when the state is consistent and otherwise a text naming what
        // is broken. A failing ASSERT leaves only this method, so the calling test carries on.
        const char* broken =
            detail::check_run_arena(blocks, cursor, block_capacity, accounted_bytes, max_block(), shift);
        ASSERT_EQ(broken, nullptr) << broken;
    }
};

TEST(PageBlockTest, AllocBytesRoundsFromOnePageOn) {
    const std::uint64_t page = page_bytes();
    ASSERT_GE(page, 4096u);
    struct Case {
        std::uint64_t n, bytes;
    };
    // Sizes below a page stay as they are; from a page on they go up to whole pages, so one byte
    // over a page costs two.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{64, 64}, Case{page - 1, page - 1}, Case{page, page},
                         Case{page + 1, 2 * page}, Case{2 * page, 2 * page}}) {
        EXPECT_EQ(page_block_alloc_bytes(c.n), c.bytes) << c.n;
    }
}

TEST(PageBlockTest, HeapBelowAPageMappedFromAPage) {
    const std::uint64_t page = page_bytes();
    struct Case {
        std::uint64_t n;
        bool mapped;
        std::uint64_t len;
    };
    // The expected length is the rounded one, and the budget is charged for it rather than for the
    // request: page + 904 bytes cost two pages. Zero bytes still give a non-null block with a
    // deleter.
    for (const Case c : {Case{0, false, 0}, Case{100, false, 100}, Case{page - 1, false, page - 1},
                         Case{page, true, page}, Case{page + 904, true, 2 * page}}) {
        SCOPED_TRACE(c.n);
        BudgetScope scope(kRoomy);
        std::shared_ptr<char[]> block = alloc_page_block(c.n);
        ASSERT_TRUE(block);
        // get_deleter returns null when the stored deleter has another type, so this also proves
        // that heap blocks and mapped blocks share one deleter type that records which kind it is.
        const PageBlockDeleter* deleter = std::get_deleter<PageBlockDeleter>(block);
        ASSERT_NE(deleter, nullptr);
        EXPECT_EQ(deleter->mapped, c.mapped);
        EXPECT_EQ(deleter->len, c.len);
        EXPECT_EQ(page_block_size(block), c.len);
        EXPECT_EQ(scope.reserved(), c.len);
        if (c.n > 0) {
            std::memset(block.get(), 0x5a, c.n);
            EXPECT_EQ(block[c.n - 1], 0x5a);
        }
    }
    EXPECT_EQ(page_block_size(nullptr), 0u);
}

TEST(PageBlockTest, UncheckedAllocationChargesNothing) {
    BudgetScope scope(1);
    // The three pages would break the limit of 1 if they were charged; the two-byte checked
    // allocation that follows is refused because 2 is more than 1.
    auto block = alloc_page_block_unchecked(3 * page_bytes());
    EXPECT_EQ(scope.reserved(), 0u);
    EXPECT_THROW(alloc_page_block(2), MaxMemoryExceeded);
}

TEST(PageBlockTest, GrowCopiesUsedBytesAndChargesOnlyTheGrowth) {
    const std::uint64_t page = page_bytes();
    struct Case {
        std::uint64_t old_size, used, n, charge;
    };
    // The charge is the new rounded size minus the old size, never below zero. From 64 to 76 it is
    // 12, asking 100 of a two-page block costs nothing, and with no old block the full 64 is
    // charged.
    for (const Case c : {Case{64, 10, 76, 12}, Case{200, 200, 5000, 2 * page - 200},
                         Case{2 * page, 100, 2 * page, 0}, Case{2 * page, 100, 100, 0}, Case{0, 0, 64, 64}}) {
        SCOPED_TRACE(std::to_string(c.old_size) + "->" + std::to_string(c.n));
        std::shared_ptr<char[]> old;
        if (c.old_size > 0) {
            old = alloc_page_block_unchecked(c.old_size);
            // A position-dependent pattern makes bytes copied to the wrong offset show up, and
            // gives the first byte the value 0 that is checked later.
            for (std::uint64_t i = 0; i < c.old_size; ++i) old[i] = static_cast<char>(i * 7);
        }
        BudgetScope scope(kRoomy);
        auto grown = grow_page_block(old, c.used, c.n);
        EXPECT_EQ(scope.reserved(), c.charge);
        EXPECT_EQ(page_block_size(grown), page_block_alloc_bytes(c.n));
        for (std::uint64_t i = 0; i < c.used; ++i) ASSERT_EQ(grown[i], static_cast<char>(i * 7)) << i;
        if (old) {
            EXPECT_EQ(old[0], 0) << "the old block is left as it was";
        }
        auto replacement = alloc_replacement_page_block(old, c.n);
        // The replacement is charged by the same rule as the growth before it, and both go to one
        // scope, so the total is twice the single charge.
        EXPECT_EQ(scope.reserved(), 2 * c.charge);
        EXPECT_EQ(page_block_size(replacement), page_block_alloc_bytes(c.n));
    }
}

TEST(PageBlockTest, RefusedGrowthAllocatesNothing) {
    auto old = alloc_page_block_unchecked(64);
    old[0] = 'k';
    BudgetScope scope(10);
    // Growing from 64 to 100 bytes needs 36, more than the limit of 10, and the exception must
    // come before the old block or the reserved total changes.
    EXPECT_THROW(grow_page_block(old, 1, 100), MaxMemoryExceeded);
    EXPECT_EQ(old[0], 'k');
    EXPECT_EQ(scope.reserved(), 0u);
}

// Each step: arena set up by `prepare`, then a reservation of n, then the expected state.
TEST(ByteRunArenaTest, ReservationSteps) {
    const std::uint64_t page = page_bytes();
    struct Case {
        const char* name;
        unsigned shift;
        std::vector<std::uint64_t> prepare;
        std::uint64_t n;
        // The charge column covers block bytes only; pointer slots of the block vector are added
        // at the comparison, because their number depends on how the vector grows.
        std::uint64_t location, cursor, block_capacity, accounted, blocks, charge;
    };
    // For {60} and then 10 bytes, the 64-byte block must hold 70: 64 times the factor is about
    // 76.1, so it becomes 76 and 12 bytes are charged. When the need exceeds that, as with 60 +
    // 140 = 200, the need wins. For {4000, 46} and then 100 bytes, 4146 would pass the 4096-byte
    // block, so the run starts at 4096 and the last 50 bytes stay unused.
    const std::vector<Case> cases = {
        {"first reservation opens a 64-byte block", 20, {}, 10, 0, 10, 64, 64, 1, 64},
        {"first reservation larger than 64 bytes", 20, {}, 100, 0, 100, 100, 100, 1, 100},
        {"fits the block", 20, {10}, 54, 10, 64, 64, 64, 1, 0},
        {"grows by the factor", 20, {60}, 10, 60, 70, 76, 76, 1, 12},
        {"grows to exactly what is needed", 20, {60}, 140, 60, 200, 200, 200, 1, 136},
        {"growth from a page on is whole pages",
         20,
         {4000},
         1000,
         4000,
         5000,
         2 * page,
         2 * page,
         1,
         2 * page - 4000},
        {"growth is capped at the block size", 10, {900}, 100, 900, 1000, 1024, 1024, 1, 124},
        {"a run that cannot fit a full block starts the next",
         12,
         {4000, 46},
         100,
         4096,
         4196,
         100,
         4096 + 100,
         2,
         100},
        {"a run at the end of a full block starts the next",
         12,
         {4000, 96},
         10,
         4096,
         4106,
         64,
         4096 + 64,
         2,
         64},
        {"zero bytes change nothing", 20, {30}, 0, 30, 30, 64, 64, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.shift == 12 && page != 4096) GTEST_SKIP() << "cases assume 4 KiB pages";
        Arena arena(c.shift);
        {
            // Preparation runs under its own scope, so the one opened afterwards sees only what
            // the tested reservation charges.
            BudgetScope unlimited(kRoomy);
            for (std::uint64_t n : c.prepare) arena.reserve(n);
        }
        // The vector's capacity is taken before the reservation because new pointer slots are
        // charged too, and only the gained ones belong to this step.
        const std::uint64_t slots_before = arena.blocks.capacity();
        BudgetScope scope(kRoomy);
        const RunReservation r = arena.reserve(c.n);
        EXPECT_EQ(r.location, c.location);
        EXPECT_EQ(r.data == nullptr, c.n == 0);
        if (r.data != nullptr) {
            EXPECT_EQ(r.data, arena.at(r.location));
        }
        EXPECT_EQ(arena.cursor, c.cursor);
        EXPECT_EQ(arena.block_capacity, c.block_capacity);
        EXPECT_EQ(arena.accounted_bytes, c.accounted);
        EXPECT_EQ(arena.blocks.size(), c.blocks);
        // Block bytes plus the pointer slots the block vector gained.
        EXPECT_EQ(scope.reserved(),
                  c.charge + (arena.blocks.capacity() - slots_before) * sizeof(std::shared_ptr<char[]>));
        arena.check();
    }
}

TEST(ByteRunArenaTest, SplitFormGivesBlockAndOffset) {
    Arena arena(12);
    BudgetScope scope(kRoomy);
    arena.reserve(4000);
    // The run ends at offset 4050 and still fits; the next 100 bytes would reach 4150, so they
    // open block 1 at offset 0.
    const RunReservationSplit a = arena.reserve_split(50);
    EXPECT_EQ(a.block, 0u);
    EXPECT_EQ(a.offset, 4000u);
    const RunReservationSplit b = arena.reserve_split(100);
    EXPECT_EQ(b.block, 1u);
    EXPECT_EQ(b.offset, 0u);
    EXPECT_EQ(b.data, arena.blocks[1].get());
    // A zero-byte request reports the current cursor position, here just past the 100 bytes in
    // block 1, with no data pointer to write through.
    const RunReservationSplit none = arena.reserve_split(0);
    EXPECT_EQ(none.block, 1u);
    EXPECT_EQ(none.offset, 100u);
    EXPECT_EQ(none.data, nullptr);
}

TEST(ByteRunArenaTest, RunLargerThanABlockIsRefused) {
    Arena arena(10);
    // One byte more than the block size can never fit, as a run may not span blocks. The refusal
    // must come before any block is opened, while exactly 1024 bytes are accepted.
    EXPECT_THROW(arena.reserve(1025), std::length_error);
    EXPECT_TRUE(arena.blocks.empty());
    EXPECT_EQ(arena.cursor, 0u);
    arena.reserve(1024);
    EXPECT_EQ(arena.block_capacity, 1024u);
    arena.check();
}

// A copied owner (a child sharing every block) must keep its bytes while the parent writes.
TEST(ByteRunArenaTest, SharedLastBlockIsCopiedBeforeWriting) {
    Arena parent(20);
    BudgetScope scope(kRoomy);
    RunReservation first = parent.reserve(5);
    std::memcpy(first.data, "hello", 5);
    // Copying the vector copies the shared pointers, so each block now has two owners. That second
    // owner is what obliges the parent to copy before it writes.
    const std::vector<std::shared_ptr<char[]>> child = parent.blocks;  // shares block 0
    const char* child_bytes = child[0].get();

    const std::uint64_t before = scope.reserved();
    // Ten bytes fit in the 64-byte block, so no growth is needed here and the copy is due to the
    // sharing alone.
    RunReservation second = parent.reserve(5);
    EXPECT_EQ(scope.reserved(), before) << "a same-size private copy charges nothing";
    EXPECT_NE(parent.blocks[0].get(), child_bytes) << "the parent writes into its own copy";
    std::memcpy(second.data, "world", 5);
    EXPECT_EQ(std::string(parent.at(0), 10), "helloworld");
    // A count of one shows that the parent gave up its share of the old block, which now lives
    // only as long as the child.
    EXPECT_EQ(child[0].use_count(), 1);
    // The child still sees what it had and nothing of the parent's write.
    EXPECT_EQ(std::string(child_bytes, 5), "hello");
    std::string child_tail(child_bytes + 5, 5);
    EXPECT_NE(child_tail, "world");
    parent.check();

    // A grow of a shared block leaves the other holder alone too.
    const std::vector<std::shared_ptr<char[]>> child2 = parent.blocks;
    // The cursor is at 10, so 110 bytes are needed and the 64-byte block has to grow; the ten used
    // bytes must be carried into the new block.
    parent.reserve(100);
    EXPECT_NE(parent.blocks[0].get(), child2[0].get());
    EXPECT_EQ(std::string(child2[0].get(), 10), "helloworld");
    EXPECT_EQ(std::string(parent.at(0), 10), "helloworld");
    parent.check();
}

// MaxMemoryExceeded at each growth path leaves the arena exactly as it was.
TEST(ByteRunArenaTest, RefusedChargeLeavesTheArenaUnchanged) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> prepare;
        std::uint64_t n;
    };
    // With a limit of 5 each case fails on its block: 64 bytes for the first one, 12 to grow from
    // 64 to 76, and at least 100 when 1000 + 100 passes the 1024-byte block.
    for (const Case& c : {Case{"first block", {}, 10}, Case{"grow the last block", {60}, 10},
                          Case{"open the next block", {1000}, 100}}) {
        SCOPED_TRACE(c.name);
        Arena arena(10);
        for (std::uint64_t n : c.prepare) {
            BudgetScope unlimited(kRoomy);
            std::memset(arena.reserve(n).data, 'x', n);
        }
        arena.blocks.reserve(arena.blocks.size() + 1);  // leave only the block charge to fail
        // Keeping copies of the pointers lets the later comparison detect a replaced block, since
        // shared pointers compare by address and not by content.
        const auto blocks = arena.blocks;
        const std::uint64_t cursor = arena.cursor, capacity = arena.block_capacity,
                            accounted = arena.accounted_bytes;
        BudgetScope tight(5);
        EXPECT_THROW(arena.reserve(c.n), MaxMemoryExceeded);
        EXPECT_EQ(arena.blocks, blocks);
        EXPECT_EQ(arena.cursor, cursor);
        EXPECT_EQ(arena.block_capacity, capacity);
        EXPECT_EQ(arena.accounted_bytes, accounted);
        for (std::uint64_t i = 0; i < cursor && !c.prepare.empty(); ++i) ASSERT_EQ(arena.at(i)[0], 'x');
    }
}

// Random runs against a byte-exact reference: every run keeps its bytes, the invariants hold after
// each step, snapshots taken along the way (children sharing blocks) never change, and every byte
// charged is either a block byte or a pointer slot.
TEST(ByteRunArenaTest, RandomRunsMatchReference) {
    std::mt19937_64 rng(99);
    // The shifts give blocks of 256, 1024 and 8192 bytes. The largest exceeds a 4 KiB page, so
    // there the rounding to whole pages takes part as well.
    for (unsigned shift : {8u, 10u, 13u}) {
        SCOPED_TRACE(shift);
        Arena arena(shift, rng() % 2 ? kQuarterOctave : 2.0);
        BudgetScope scope(kRoomy);
        std::map<std::uint64_t, std::string> runs;
        struct Child {
            std::vector<std::shared_ptr<char[]>> blocks;
            std::map<std::uint64_t, std::string> runs;
        };
        std::vector<Child> children;
        for (int step = 0; step < 600; ++step) {
            // About one request in five may be anything up to a full block, which often forces a
            // new block; the rest are 0 to 39 bytes and mostly fill the current one.
            const std::uint64_t n = rng() % 5 == 0 ? rng() % (arena.max_block() + 1) : rng() % 40;
            const std::uint64_t cursor_before = arena.cursor;
            const RunReservation r = arena.reserve(n);
            if (n == 0) {
                ASSERT_EQ(r.data, nullptr);
                ASSERT_EQ(arena.cursor, cursor_before);
            } else {
                // The location may lie beyond the old cursor, because a run that does not fit
                // skips the rest of the block.
                ASSERT_GE(r.location, cursor_before);
                ASSERT_EQ((r.location & (arena.max_block() - 1)) + n <= arena.max_block(), true)
                    << "a run never spans two blocks";
                std::string bytes(n, '\0');
                for (auto& ch : bytes) ch = static_cast<char>(rng());
                std::memcpy(r.data, bytes.data(), n);
                runs[r.location] = bytes;
            }
            arena.check();
            // This exact balance needs the scope to be opened before the first reservation, and it
            // holds across snapshots because a same-size private copy of a shared block is not
            // charged.
            ASSERT_EQ(scope.reserved(),
                      arena.accounted_bytes + arena.blocks.capacity() * sizeof(std::shared_ptr<char[]>));
            // The snapshot takes the block pointers together with the runs written so far; from
            // here on the arena's last block is shared, so the next write into it must go to a
            // copy.
            if (rng() % 50 == 0) children.push_back({arena.blocks, runs});
            if (step % 50 == 49) {
                for (const auto& [location, bytes] : runs) {
                    ASSERT_EQ(std::string(arena.at(location), bytes.size()), bytes) << location;
                }
                for (const Child& child : children) {
                    for (const auto& [location, bytes] : child.runs) {
                        // The child is read through its own block list, since the arena may have
                        // replaced the last block after the snapshot.
                        const char* p =
                            child.blocks[location >> shift].get() + (location & (arena.max_block() - 1));
                        ASSERT_EQ(std::string(p, bytes.size()), bytes) << "child run at " << location;
                    }
                }
            }
        }
    }
}

TEST(ArenaCompactionSuspensionsTest, CountsForkedChildren) {
    // The test counts from zero and must bring the counter back there, because it is shared state
    // outside the test.
    ASSERT_FALSE(detail::arena_compaction_suspended());
    detail::arena_compaction_suspensions.fetch_add(1, std::memory_order_relaxed);
    EXPECT_TRUE(detail::arena_compaction_suspended());
    // Two additions and one removal leave a count of 1, which must still suspend compaction; a
    // plain flag would already have been cleared.
    detail::arena_compaction_suspensions.fetch_add(1, std::memory_order_relaxed);
    detail::arena_compaction_suspensions.fetch_sub(1, std::memory_order_relaxed);
    EXPECT_TRUE(detail::arena_compaction_suspended()) << "one child is still running";
    detail::arena_compaction_suspensions.fetch_sub(1, std::memory_order_relaxed);
    EXPECT_FALSE(detail::arena_compaction_suspended());
}

TEST(ArenaInvariantsTest, CheckNamesBrokenInvariants) {
    Arena arena(10);
    arena.reserve(100);
    arena.check();
    // Each call spoils one value of a valid arena holding a single 100-byte block: the accounted
    // sum, then the block capacity, then the cursor, where 5000 >> 10 points at block 4 although
    // only block 0 exists.
    EXPECT_NE(detail::check_run_arena(arena.blocks, arena.cursor, arena.block_capacity,
                                      arena.accounted_bytes + 1, 1024, 10),
              nullptr);
    EXPECT_NE(detail::check_run_arena(arena.blocks, arena.cursor, arena.block_capacity + 1,
                                      arena.accounted_bytes, 1024, 10),
              nullptr);
    EXPECT_NE(
        detail::check_run_arena(arena.blocks, 5000, arena.block_capacity, arena.accounted_bytes, 1024, 10),
        nullptr);
}

// Columns of per-id values: segments of 8, 8, 16, ... elements up to one chunk, then whole chunks;
// growing never moves an element, and the column is charged exactly what it holds.
TEST(ChunkedColumnTest, GrowthKeepsEveryElementWhereItIs) {
    using Column = ChunkedColumn<std::uint32_t>;
    BudgetScope scope(kRoomy);
    Column column;
    std::vector<std::uint64_t> capacities;
    std::vector<const std::uint32_t*> addresses;
    // Five elements past three whole chunks force a fourth chunk, which stays almost empty.
    const std::uint64_t n = 3 * Column::kPerChunk + 5;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t before = column.capacity();
        // Room must be made before push_back. The call may be repeated for every element, as it
        // adds a segment only when the column is full; the capacity list records just those steps.
        column.grow_for_one();
        if (column.capacity() != before) capacities.push_back(column.capacity());
        column.push_back(static_cast<std::uint32_t>(i * 2654435761u));
        addresses.push_back(&column[i]);
    }
    ASSERT_EQ(column.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(&column[i], addresses[i]) << i;
        ASSERT_EQ(column[i], static_cast<std::uint32_t>(i * 2654435761u)) << i;
        // Neighbours within a segment are adjacent.
        if (i % 8 != 0) {
            // Segments begin at multiples of 8, so an index that is not a multiple of 8 has its
            // predecessor in the same segment.
            ASSERT_EQ(addresses[i], addresses[i - 1] + 1) << i;
        }
    }
    std::vector<std::uint64_t> expected;
    // Capacities double from 8 up to one chunk and from then on rise by a whole chunk, giving 2, 3
    // and 4 chunks.
    for (std::uint64_t c = 8; c <= Column::kPerChunk; c *= 2) expected.push_back(c);
    for (std::uint64_t c = 2; c <= 4; ++c) expected.push_back(c * Column::kPerChunk);
    EXPECT_EQ(capacities, expected);
    // Four chunks' worth of elements and a table of 15 segment addresses.
    EXPECT_GE(column.allocated_bytes(), 4 * Column::kChunkBytes + 15 * sizeof(PageBlock));
    // The upper bound leaves room for spare slots in the address table but not for another chunk
    // of elements.
    EXPECT_LT(column.allocated_bytes(), 4 * Column::kChunkBytes + 32 * sizeof(PageBlock));
    EXPECT_EQ(scope.reserved(), column.allocated_bytes());

    column.pop_back();
    // After the pop the last index is n - 2, so its value follows from the pattern used for
    // filling.
    EXPECT_EQ(column.back(), static_cast<std::uint32_t>((n - 2) * 2654435761u));
    Column other;
    other.swap(column);
    EXPECT_EQ(other.size(), n - 1);
    EXPECT_EQ(column.size(), 0u);
    EXPECT_EQ(column.allocated_bytes(), 0u);
    const std::uint64_t held = other.allocated_bytes();
    other.clear();  // keeps its segments for the next elements
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(other.capacity(), 4 * Column::kPerChunk);
    EXPECT_EQ(other.allocated_bytes(), held);
    other.release();  // gives them back
    EXPECT_EQ(other.capacity(), 0u);
    EXPECT_EQ(other.allocated_bytes(), 0u);
}

// Reserving ahead adds the segments that growing one by one would add (so a column reserved
// for a batch looks as if it had grown to it), charged as they come; a refusal keeps the
// segments already added and every element.
TEST(ChunkedColumnTest, ReserveAddsTheSegmentsGrowthWouldAdd) {
    using Column = ChunkedColumn<std::uint32_t>;
    struct Case {
        const char* name;
        std::uint64_t held;  // elements pushed first
        std::uint64_t wanted;
    };
    const Case cases[] = {
        {"nothing to add", 5, 8},
        {"from empty, inside the first chunk", 0, 1000},
        {"across the first whole chunk", 10, Column::kPerChunk + 1},
        {"several whole chunks", Column::kPerChunk, 3 * Column::kPerChunk + 7},
    };
    for (const Case& c : cases) {
        BudgetScope scope(kRoomy);
        Column reserved, grown;
        for (std::uint64_t i = 0; i < c.held; ++i) {
            reserved.grow_for_one();
            reserved.push_back(static_cast<std::uint32_t>(i));
            grown.grow_for_one();
            grown.push_back(static_cast<std::uint32_t>(i));
        }
        reserved.reserve(c.wanted);
        while (grown.capacity() < c.wanted) {
            // Growth adds a segment only once the column is full, so the free slots are filled
            // first; without this the loop would never raise the capacity.
            for (std::uint64_t i = grown.size(); i < grown.capacity(); ++i) grown.push_back(0);
            grown.grow_for_one();
        }
        EXPECT_EQ(reserved.capacity(), grown.capacity()) << c.name;
        EXPECT_EQ(reserved.size(), c.held) << c.name;
        for (std::uint64_t i = 0; i < c.held; ++i) ASSERT_EQ(reserved[i], i) << c.name;
        EXPECT_EQ(reserved.allocated_bytes(), grown.allocated_bytes()) << c.name;
    }
    Column column;
    {
        BudgetScope roomy(kRoomy);
        column.reserve(Column::kPerChunk);
        for (std::uint64_t i = 0; i < 100; ++i) column.push_back(static_cast<std::uint32_t>(i));
    }
    // The scope starts at zero, so the chunk reserved earlier is not counted. One and a half
    // chunks admit the second chunk and refuse the third, which is why the capacity ends at two.
    BudgetScope tight(Column::kChunkBytes + Column::kChunkBytes / 2);  // one more chunk, not two
    EXPECT_THROW(column.reserve(3 * Column::kPerChunk), MaxMemoryExceeded);
    EXPECT_EQ(column.capacity(), 2 * Column::kPerChunk);
    EXPECT_EQ(column.size(), 100u);
    for (std::uint64_t i = 0; i < 100; ++i) ASSERT_EQ(column[i], i);
}

TEST(ChunkedColumnTest, RefusedGrowthLeavesTheColumnUnchanged) {
    using Column = ChunkedColumn<std::uint16_t>;
    Column column;
    {
        BudgetScope roomy(kRoomy);
        for (std::uint64_t i = 0; i < Column::kPerChunk; ++i) {
            column.grow_for_one();
            column.push_back(static_cast<std::uint16_t>(i));
        }
    }
    // The column is exactly full, so the next element needs a whole new chunk, and the limit is
    // one byte short of that.
    BudgetScope tight(Column::kChunkBytes - 1);
    EXPECT_THROW(column.grow_for_one(), MaxMemoryExceeded);
    EXPECT_EQ(column.capacity(), Column::kPerChunk);
    EXPECT_EQ(column.size(), Column::kPerChunk);
    for (std::uint64_t i = 0; i < Column::kPerChunk; ++i) ASSERT_EQ(column[i], static_cast<std::uint16_t>(i));
}

#ifdef SKELDA_LEAK_CHECKED
// The value slots' column holds the only pointers to the values; its page blocks are mappings,
// which the leak checker scans only when told to.
TEST(ChunkedColumnTest, PointersInItsPageBlocksAreSeenByTheLeakChecker) {
    struct Slot {
        void* value;
        std::uint64_t tag;
    };
    using Column = ChunkedColumn<Slot>;
    BudgetScope scope(kRoomy);
    Column column;
    // Two chunks' worth of slots makes sure that many of the pointers sit in large mapped segments
    // and not only in small heap ones.
    const std::uint64_t n = 2 * Column::kPerChunk;
    for (std::uint64_t i = 0; i < n; ++i) {
        column.grow_for_one();
        column.push_back(Slot{std::malloc(24), i});
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    // The column stores plain pointers and does not own their targets, so the values must be freed
    // while the slots can still be read, before release gives the segments back.
    for (std::uint64_t i = 0; i < n; ++i) std::free(column[i].value);
    column.release();
}
#endif

}  // namespace
}  // namespace skelda::core
