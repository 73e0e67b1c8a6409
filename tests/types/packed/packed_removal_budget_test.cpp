// Batch removals on run-length packed sorted sets charge the memory budget for every byte they
// allocate: what the leaves' token arrays take while a long run of removals compacts, shrinks and
// rebalances them is counted on the budget, beyond any estimate made up front, and no allocation
// of the run is made with the budget switched off. This program watches the heap bytes requested
// during a removal by replacing the global allocation functions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/replaced_operator_new.h"
#include "types/packed/packed_zset.h"

namespace {
bool counting = false;
std::uint64_t counted = 0;
std::uint64_t unbudgeted = 0;  // bytes requested while no budget was in place
}  // namespace

void on_operator_new(std::size_t n) {
    if (counting) {
        counted += n;
        if (skelda::core::detail::active_memory_budget == nullptr) unbudgeted += n;
    }
}

namespace skelda::core {
namespace {

// A ceiling far away, so that nothing is refused and every charge is recorded.
struct RecordingBudget {
    MemoryCeiling ceiling;
    detail::ActiveMemoryBudget budget;
    detail::ActiveMemoryBudget* saved;
    RecordingBudget() {
        ceiling.limit = std::uint64_t{1} << 40;
        ceiling.user = nullptr;
        ceiling.usage = [](void*) -> std::uint64_t { return 0; };
        budget.ceiling = &ceiling;
        saved = detail::active_memory_budget;
        detail::active_memory_budget = &budget;
    }
    ~RecordingBudget() { detail::active_memory_budget = saved; }
};

std::string member_text(int kind, int i) {
    std::string t = std::to_string(i);
    if (kind >= 5) t = std::string(32 - t.size(), '0') + t;
    return t;
}

TEST(PackedZSetRemovalBudget, BatchRemovalsChargeWhatTheyAllocate) {
    for (const int kind : {1, 4, 6}) {
        for (int variant = 0; variant < 3; ++variant) {
            // The texts a pop returns are reply data, not stored data, and are not charged: only
            // integer kinds, whose texts need no heap of their own, count the pop's bytes here.
            if (variant == 2 && kind >= 5) continue;
            PackedZSet set(static_cast<PackedZSetKind>(kind), 0.5, true);
            std::vector<std::string> texts;
            std::vector<PackedZSetAddItem> items;
            constexpr int kMembers = 40000;
            for (int i = 0; i < kMembers; ++i) texts.push_back(member_text(kind, i));
            // Runs of equal scores broken up by single ones, so leaves hold both kinds of token.
            for (int i = 0; i < kMembers; ++i)
                items.push_back({i % 7 == 0 ? i * 0.5 : static_cast<double>(i / 40), texts[std::size_t(i)]});
            set.add(items, {});
            std::vector<std::string_view> every_other;
            for (int i = 0; i < kMembers; i += 2) every_other.push_back(texts[std::size_t(i)]);

            RecordingBudget scope;
            counted = 0;
            unbudgeted = 0;
            counting = true;
            std::uint64_t removed = 0;
            if (variant == 0) removed = set.remove_by_rank(100, kMembers - 100);
            if (variant == 1) removed = set.remove(every_other).removed;
            if (variant == 2) removed = set.pop(kMembers - 10, true).size();
            counting = false;
            ASSERT_GT(removed, 0u);
            set.check_invariants();
            EXPECT_EQ(unbudgeted, 0u) << "kind " << kind << " variant " << variant;
            EXPECT_GE(scope.budget.reserved, counted)
                << "kind " << kind << " variant " << variant << ": " << counted << " bytes allocated, "
                << scope.budget.reserved << " charged";
        }
    }
}

}  // namespace
}  // namespace skelda::core
