/*
 * Tests the choice of a huge page size, the switch for using huge pages in arenas, and the move of
 * a finished block into huge pages. Size and availability are read from scratch directories, so
 * those results do not depend on the machine. The block tests use the machine's real huge page
 * size and cover both outcomes where it varies. Switch and memory budget are shared state outside
 * the tests, so tests that change them put them back.
 */
#include "foundation/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/page_block.h"

namespace skelda::core {
namespace {

// A scratch directory laid out like /sys/kernel/mm/hugepages.
class HugepageDir {
public:
    HugepageDir() {
        char tmpl[] = "/tmp/skelda-hugepages-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    // rmdir removes only empty directories, so the files go first, then the entries, then the
    // root.
    ~HugepageDir() {
        for (const auto& file : files_) ::unlink(file.c_str());
        for (const auto& name : made_) ::rmdir((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
    }
    void add(const std::string& name) {
        ASSERT_EQ(::mkdir((path_ + "/" + name).c_str(), 0700), 0) << name;
        // Recorded only after mkdir succeeded, so the destructor removes just what was made here.
        made_.push_back(name);
    }
    // A counter file such as free_hugepages inside entry `name` (added first).
    void write(const std::string& name, const std::string& file, const std::string& text) {
        const std::string path = path_ + "/" + name + "/" + file;
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
        files_.push_back(path);
    }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
    std::vector<std::string> made_;
    std::vector<std::string> files_;
};

// Sets the arena switch for one scope and then restores the value it found, also when an ASSERT
// returns early. Without it, a test that switches arenas on would break the one expecting them off
// by default.
class SwitchGuard {
public:
    explicit SwitchGuard(bool on) : was_(hugetlb::arena_enabled()) { hugetlb::set_arena_enabled(on); }
    ~SwitchGuard() { hugetlb::set_arena_enabled(was_); }

private:
    bool was_;
};

TEST(HugepageBytesTest, SmallestSizeAboveTheBasePage) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::uint64_t base, expected;
    };
    // Sizes come from the entry names, in kB: 2048 kB is 2 << 20 bytes. A size must be strictly
    // above the base page, so 64 kB with a base of 65536 gives 0, and a name has to match in full,
    // so a missing or extra ending rules it out.
    const std::vector<Case> cases = {
        {"none", {}, 4096, 0},
        {"one size", {"hugepages-2048kB"}, 4096, 2u << 20},
        {"smallest wins", {"hugepages-1048576kB", "hugepages-2048kB", "hugepages-32768kB"}, 4096, 2u << 20},
        {"not above the base page", {"hugepages-4kB", "hugepages-64kB"}, 65536, 0},
        {"foreign names ignored", {"hugepages-2048", "hugepages-xkB", "hugepages-2048kBx", "other"}, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HugepageDir dir;
        for (const auto& e : c.entries) dir.add(e);
        EXPECT_EQ(hugetlb::detail::smallest_hugepage_bytes(dir.path(), c.base), c.expected);
    }
    // A directory that does not exist reads as having no huge pages, not as an error.
    EXPECT_EQ(hugetlb::detail::smallest_hugepage_bytes("/nonexistent/skelda", 4096), 0u);
}

// Huge pages can be had when the size's entry has free pages or may overcommit surplus ones.
TEST(HugepageBytesTest, AvailableWhenFreeOrOvercommitted) {
    struct Case {
        const char* name;
        const char* free;        // nullptr: no such file
        const char* overcommit;  // nullptr: no such file
        std::uint64_t huge;
        bool expected;
    };
    // The counters belong to one size: asking for 1 GiB looks for another entry, so the 3 free
    // pages of 2048 kB do not help. A missing or unreadable counter counts as none.
    const std::vector<Case> cases = {
        {"none reserved", "0\n", "0\n", 2u << 20, false},
        {"free pages", "3\n", "0\n", 2u << 20, true},
        {"surplus allowed", "0\n", "8\n", 2u << 20, true},
        {"counters unreadable", nullptr, nullptr, 2u << 20, false},
        {"counter not a number", "x\n", nullptr, 2u << 20, false},
        {"other size asked", "3\n", "0\n", 1u << 30, false},
        {"no huge page size", "3\n", "0\n", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HugepageDir dir;
        dir.add("hugepages-2048kB");
        if (c.free) dir.write("hugepages-2048kB", "free_hugepages", c.free);
        if (c.overcommit) dir.write("hugepages-2048kB", "nr_overcommit_hugepages", c.overcommit);
        EXPECT_EQ(hugetlb::detail::hugepages_available(dir.path(), c.huge), c.expected);
    }
    EXPECT_FALSE(hugetlb::detail::hugepages_available("/nonexistent/skelda", 2u << 20));
}

TEST(HugepageBytesTest, CachedValueIsStable) {
    const std::uint64_t first = hugetlb::hugepage_bytes();
    EXPECT_EQ(hugetlb::hugepage_bytes(), first);
    // Zero means that this machine offers no huge page size, and then there is nothing to compare.
    if (first != 0) {
        EXPECT_GT(first, page_bytes());
    }
}

TEST(ArenaSwitchTest, OffByDefaultAndSettable) {
    // Holds only if tests run earlier in this process have restored the switch.
    EXPECT_FALSE(hugetlb::arena_enabled());
    {
        SwitchGuard on(true);
        EXPECT_TRUE(hugetlb::arena_enabled());
    }
    EXPECT_FALSE(hugetlb::arena_enabled());
}

// Every refusal keeps the block, the accounting and the budget as they were.
TEST(FreezeBlockTest, RefusalsKeepTheBlock) {
    const std::uint64_t huge = hugetlb::hugepage_bytes();
    struct Case {
        const char* name;
        bool enabled;
        std::uint64_t target;
        std::uint64_t limit;  // 0: no budget installed
    };
    // On a machine without huge pages the size is 0, so the cases then use constant targets of 2
    // MiB or 4096. The budget case fails because growing from 64 bytes to a huge page goes far
    // beyond its limit of 100.
    const std::vector<Case> cases = {
        {"switch off", false, huge == 0 ? 2u << 20 : huge, 0},
        {"target not a multiple of the huge page", true, huge == 0 ? 4096 : huge + 4096, 0},
        {"target zero", true, 0, 0},
        {"budget refuses the growth", true, huge == 0 ? 2u << 20 : huge, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SwitchGuard sw(c.enabled);
        // Allocated before a budget is installed, so its 64 bytes are not charged and reserved is
        // expected to stay 0.
        std::shared_ptr<char[]> block = alloc_page_block_unchecked(64);
        std::memcpy(block.get(), "keep", 4);
        const char* original = block.get();
        std::uint64_t accounted = 64;
        MemoryCeiling ceiling{c.limit, nullptr, nullptr};
        detail::ActiveMemoryBudget budget{&ceiling};
        // The global points at a local object, so it must be cleared before this round of the loop
        // ends.
        if (c.limit != 0) detail::active_memory_budget = &budget;
        EXPECT_FALSE(maybe_freeze_block_to_huge(block, 4, c.target, 64, accounted));
        detail::active_memory_budget = nullptr;
        EXPECT_EQ(block.get(), original);
        EXPECT_EQ(accounted, 64u);
        EXPECT_EQ(budget.reserved, 0u);
    }
}

// With huge pages present the move may still fail for want of reserved pages; either way the
// result must be consistent.
TEST(FreezeBlockTest, MoveIsAllOrNothing) {
    const std::uint64_t huge = hugetlb::hugepage_bytes();
    if (huge == 0) GTEST_SKIP() << "no huge page sizes on this machine";
    SwitchGuard sw(true);
    std::shared_ptr<char[]> block = alloc_page_block_unchecked(4096);
    std::memcpy(block.get(), "frozen bytes", 12);
    const char* original = block.get();
    std::uint64_t accounted = 4096;
    // One TiB, so the ceiling does not refuse the move and a shortage of pages can be told apart
    // from a shortage of budget.
    MemoryCeiling ceiling{std::uint64_t{1} << 40, nullptr, nullptr};
    detail::ActiveMemoryBudget budget{&ceiling};
    detail::active_memory_budget = &budget;
    const bool moved = maybe_freeze_block_to_huge(block, 12, huge, 4096, accounted);
    detail::active_memory_budget = nullptr;
    if (moved) {
        EXPECT_NE(block.get(), original);
        EXPECT_EQ(page_block_size(block), huge);
        EXPECT_EQ(accounted, huge);
        // Only the growth is charged, as the old block was already accounted: for 2 MiB pages that
        // is 2097152 - 4096 = 2093056.
        EXPECT_EQ(budget.reserved, huge - 4096);
    } else {
        EXPECT_EQ(block.get(), original);
        EXPECT_EQ(accounted, 4096u);
        EXPECT_EQ(budget.reserved, 0u);
    }
    // The 12 used bytes must read the same whether or not the block was moved.
    EXPECT_EQ(std::string(block.get(), 12), "frozen bytes");
}

// Closing a block with the switch on but no usable huge pages keeps the arena as an ordinary one.
TEST(FreezeBlockTest, ArenaCloseWithoutHugePagesKeepsBlocks) {
    SwitchGuard sw(true);
    std::vector<std::shared_ptr<char[]>> blocks;
    std::uint64_t cursor = 0, capacity = 0, accounted = 0;
    // The arena's state lives in the captured variables, which the call updates. The sizes belong
    // together: 1 << 10 is 1024, and 1023 is one less.
    auto reserve = [&](std::uint64_t n) {
        return reserve_run_bytes(blocks, cursor, capacity, accounted, 1024, 10, 1023, 2.0, 64, n);
    };
    // At most 24 of 1024 bytes remain after this, so the next run of 100 cannot fit and needs a
    // second block.
    reserve(1000);
    const char* first = blocks[0].get();
    reserve(100);  // closes block 0; 1024 is never a multiple of a huge page
    EXPECT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].get(), first);
    // A null result means that the checker found nothing inconsistent.
    EXPECT_EQ(detail::check_run_arena(blocks, cursor, capacity, accounted, 1024, 10), nullptr);
}

// Closing a short block never throws from the optional move: a ceiling too tight for the move is
// asked with `allows` first. The run that closed the block is larger than the move would have
// been, so here it is the new block's charge that fails, and the arena stays as it was.
TEST(FreezeBlockTest, TightCeilingRefusesTheMoveAndLeavesTheArena) {
    const std::uint64_t huge = hugetlb::hugepage_bytes() != 0 ? hugetlb::hugepage_bytes() : 2u << 20;
    // Ends as the exponent of the block size, for example 21 for 2 MiB, so block size and shift
    // agree.
    unsigned shift = 0;
    while ((std::uint64_t{1} << shift) < huge) ++shift;
    const std::uint64_t max_block = std::uint64_t{1} << shift;
    SwitchGuard sw(true);
    std::vector<std::shared_ptr<char[]>> blocks;
    std::uint64_t cursor = 0, capacity = 0, accounted = 0;
    auto reserve = [&](std::uint64_t n) {
        return reserve_run_bytes(blocks, cursor, capacity, accounted, max_block, shift, max_block - 1, 2.0,
                                 64, n);
    };
    // Filled to its last byte, so the final checks can tell whether the contents survived. No
    // budget is active yet.
    std::memset(reserve(max_block / 2).data, 'h', max_block / 2);  // a half-size block
    // Makes room for a second pointer beforehand, so the vector need not grow during the refused
    // call.
    blocks.reserve(2);
    const char* first = blocks[0].get();
    const std::uint64_t cursor_before = cursor, capacity_before = capacity, accounted_before = accounted;
    // With 2 MiB blocks the ceiling is 512 KiB, while growing the half-size block to full size
    // would take another 1 MiB.
    MemoryCeiling ceiling{max_block / 4, nullptr, nullptr};
    detail::ActiveMemoryBudget budget{&ceiling};
    detail::active_memory_budget = &budget;
    // One byte too many for the current block: 1048576 used plus 1048577 asked is 2097153, against
    // a maximum of 2097152. A new block is therefore needed, and its charge is refused.
    EXPECT_THROW(reserve(max_block / 2 + 1), MaxMemoryExceeded);
    detail::active_memory_budget = nullptr;
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].get(), first);
    EXPECT_EQ(page_block_size(blocks[0]), max_block / 2);
    EXPECT_EQ(cursor, cursor_before);
    EXPECT_EQ(capacity, capacity_before);
    EXPECT_EQ(accounted, accounted_before);
    EXPECT_EQ(budget.reserved, 0u);
    EXPECT_EQ(blocks[0][max_block / 2 - 1], 'h');
    EXPECT_EQ(detail::check_run_arena(blocks, cursor, capacity, accounted, max_block, shift), nullptr);
}

}  // namespace
}  // namespace skelda::core
