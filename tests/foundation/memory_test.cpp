/*
 * Checks the limit arithmetic of ActiveMemoryBudget and MemoryCeiling against a fake usage source
 * that counts its calls. A test usually builds a store, a ceiling pointing at the store and a
 * budget pointing at the ceiling, in that order, so each outlives what refers to it. The budget
 * asks for usage at the first charge that needs it, keeps that answer for its lifetime and adds
 * accepted charges to its reserved total. allows only answers, while ensure reserves or throws, so
 * tests can ask both about one charge and expect the same verdict.
 */
#include "foundation/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace skelda::core {
namespace {

using detail::ActiveMemoryBudget;

// A usage source that counts how often the budget asks.
struct FakeStore {
    std::uint64_t usage = 0;
    int calls = 0;
    static std::uint64_t report(void* user) {
        auto* self = static_cast<FakeStore*>(user);
        ++self->calls;
        return self->usage;
    }
};

// The ceiling keeps the store's address, not its usage, so a test can change store.usage later and
// the next measurement sees the new value.
MemoryCeiling ceiling_for(FakeStore& store, std::uint64_t limit) {
    return MemoryCeiling{limit, &store, &FakeStore::report};
}

// Only MaxMemoryExceeded counts as a refusal; another exception passes through and fails the test.
// With a nonzero limit, a true result means n is now reserved.
bool try_ensure(ActiveMemoryBudget& budget, std::uint64_t n) {
    try {
        budget.ensure(n);
        return true;
    } catch (const MaxMemoryExceeded&) {
        return false;
    }
}

TEST(MaxMemoryExceededTest, IsABadAllocWithTheFixedText) {
    try {
        detail::throw_max_memory_exceeded();
        FAIL() << "did not throw";
    } catch (const std::bad_alloc& e) {
        EXPECT_EQ(std::string(e.what()), "maxmemory limit exceeded");
        // The object is caught through its base class, so the cast checks that the thrown type is
        // the derived one that callers such as try_ensure catch.
        EXPECT_NE(dynamic_cast<const MaxMemoryExceeded*>(&e), nullptr);
    }
}

struct ChargeCase {
    const char* name;
    std::uint64_t limit;
    std::uint64_t usage;
    // Charges and accepted are read in parallel by index, so they must have equal length. The
    // expected reservation is the sum of the accepted charges alone.
    std::vector<std::uint64_t> charges;
    std::vector<bool> accepted;
    std::uint64_t reserved_after;
};

TEST(ActiveMemoryBudgetTest, ChargeSequences) {
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // In the first case 1000 - 100 leaves 900 bytes: 500 and 300 fit, 101 would make 901, and 100
    // lands on 900. In the wrap case a plain 64-bit sum of kMax - 10 and kMax would come out as
    // kMax - 11 and look as if it fitted.
    const std::vector<ChargeCase> cases = {
        {"fills to the byte", 1000, 100, {500, 300, 101, 100}, {true, true, false, true}, 900},
        {"usage counts against the limit", 1000, 100, {500, 400, 100}, {true, true, false}, 900},
        {"nothing left after the ceiling is full", 1000, 100, {900, 1}, {true, false}, 900},
        {"usage equal to the limit refuses any byte", 1000, 1000, {1}, {false}, 0},
        {"usage above the limit refuses any byte", 1000, 5000, {1, 0}, {false, true}, 0},
        {"zero charges are free even when full", 1000, 1000, {0, 0}, {true, true}, 0},
        {"one charge of the whole headroom", 1000, 0, {1000, 1}, {true, false}, 1000},
        {"a refused charge reserves nothing", 1000, 0, {1001, 999, 1}, {false, true, true}, 1000},
        {"huge charges do not wrap", kMax, kMax - 10, {kMax, 10, 1}, {false, true, false}, 10},
        {"huge usage does not wrap", 100, kMax, {1}, {false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStore store{c.usage};
        const MemoryCeiling ceiling = ceiling_for(store, c.limit);
        ActiveMemoryBudget budget{&ceiling};
        for (std::size_t i = 0; i < c.charges.size(); ++i) {
            // Asking allows first leaves the state for ensure untouched, so both answers are for
            // the same headroom.
            const bool allowed = budget.allows(c.charges[i]);
            EXPECT_EQ(allowed, c.accepted[i]) << "allows, charge " << i;
            EXPECT_EQ(try_ensure(budget, c.charges[i]), c.accepted[i]) << "ensure, charge " << i;
        }
        EXPECT_EQ(budget.reserved, c.reserved_after);
        // The bound is not an exact one because a case made only of zero charges never asks for
        // usage.
        EXPECT_LE(store.calls, 1) << "usage is measured at most once per scope";
    }
}

TEST(ActiveMemoryBudgetTest, NoLimitNeverMeasures) {
    FakeStore store{1u << 30};
    const MemoryCeiling ceiling = ceiling_for(store, 0);
    ActiveMemoryBudget budget{&ceiling};
    // A limit of 0 means unlimited, so even the largest 64-bit charge passes, and nothing is
    // summed that could overflow.
    for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        EXPECT_TRUE(budget.allows(n));
        budget.ensure(n);
    }
    EXPECT_EQ(store.calls, 0);
    EXPECT_FALSE(budget.usage_known);
    EXPECT_EQ(budget.reserved, 0u);
}

TEST(ActiveMemoryBudgetTest, NoCeilingChargesNothing) {
    ActiveMemoryBudget budget;
    budget.ensure(123);
    EXPECT_TRUE(budget.allows(~std::uint64_t{0}));
    EXPECT_EQ(budget.reserved, 0u);
}

TEST(ActiveMemoryBudgetTest, ZeroChargesNeverMeasure) {
    FakeStore store{10};
    const MemoryCeiling ceiling = ceiling_for(store, 5);  // already over
    ActiveMemoryBudget budget{&ceiling};
    EXPECT_TRUE(budget.allows(0));
    budget.ensure(0);
    EXPECT_EQ(store.calls, 0);
    EXPECT_FALSE(budget.usage_known);
}

TEST(ActiveMemoryBudgetTest, AllowsThenEnsureMeasuresOnceAndAgrees) {
    FakeStore store{100};
    const MemoryCeiling ceiling = ceiling_for(store, 1000);
    ActiveMemoryBudget budget{&ceiling};
    ASSERT_TRUE(budget.allows(900));
    EXPECT_EQ(budget.reserved, 0u) << "allows reserves nothing";
    EXPECT_NO_THROW(budget.ensure(900));
    EXPECT_EQ(store.calls, 1);
    // The measured 100 plus the reserved 900 fill the limit, so one more byte would make 1001.
    EXPECT_FALSE(budget.allows(1));
}

TEST(ActiveMemoryBudgetTest, EmptyUsageCallbackCountsAsZero) {
    const MemoryCeiling ceiling{100, nullptr, nullptr};
    ActiveMemoryBudget budget{&ceiling};
    EXPECT_TRUE(try_ensure(budget, 100));
    EXPECT_FALSE(try_ensure(budget, 1));
    // Usage is marked as known even though there was no callback to ask, so the zero stands as the
    // measured value.
    EXPECT_TRUE(budget.usage_known);
    EXPECT_EQ(budget.usage, 0u);
}

TEST(ActiveMemoryBudgetTest, FreesDuringTheScopeAreNotCredited) {
    // The command deletes a large value after its first charge: the usage measured at the start
    // still holds, so the smaller write does not fit.
    FakeStore store{900};
    const MemoryCeiling ceiling = ceiling_for(store, 1000);
    ActiveMemoryBudget budget{&ceiling};
    budget.ensure(50);
    store.usage = 100;  // the delete released 800 bytes
    // The sum is 900 + 50 + 51 = 1001, one over the limit; with the new usage of 100 it would have
    // been 201.
    EXPECT_FALSE(try_ensure(budget, 51));
    EXPECT_EQ(store.calls, 1);
    // The next command measures afresh and sees the release.
    ActiveMemoryBudget next{&ceiling};
    EXPECT_TRUE(try_ensure(next, 51));
    EXPECT_EQ(store.calls, 2);
}

TEST(ActiveMemoryBudgetTest, ActivePointerIsPerThreadAndOptional) {
    EXPECT_EQ(detail::active_memory_budget, nullptr);
    EXPECT_NO_THROW(detail::charge_active_budget(~std::uint64_t{0}));
    EXPECT_TRUE(detail::active_budget_allows(~std::uint64_t{0}));

    FakeStore store{0};
    const MemoryCeiling ceiling = ceiling_for(store, 10);
    ActiveMemoryBudget budget{&ceiling};
    detail::active_memory_budget = &budget;
    detail::charge_active_budget(10);
    EXPECT_FALSE(detail::active_budget_allows(1));
    EXPECT_THROW(detail::charge_active_budget(1), MaxMemoryExceeded);
    // Starting from a non-null value proves that the other thread really read null; join makes its
    // write visible here.
    ActiveMemoryBudget* seen_elsewhere = &budget;
    std::thread([&] { seen_elsewhere = detail::active_memory_budget; }).join();
    EXPECT_EQ(seen_elsewhere, nullptr);
    // The budget is a local object, so the pointer must be cleared before it goes out of scope, or
    // later charges on this thread would reach a dead object.
    detail::active_memory_budget = nullptr;
    EXPECT_EQ(budget.reserved, 10u);
}

TEST(MemoryCeilingTest, EnsureCurrentFits) {
    struct Case {
        std::uint64_t limit, usage;
        bool throws;
        int calls;
    };
    // Usage equal to the limit still fits and only 101 of 100 throws, whereas a budget at that
    // same point refuses the next byte.
    for (const Case c : {Case{0, 1u << 30, false, 0}, Case{100, 99, false, 1}, Case{100, 100, false, 1},
                         Case{100, 101, true, 1}}) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.usage));
        FakeStore store{c.usage};
        const MemoryCeiling ceiling = ceiling_for(store, c.limit);
        if (c.throws) {
            EXPECT_THROW(ceiling.ensure_current_fits(), MaxMemoryExceeded);
        } else {
            EXPECT_NO_THROW(ceiling.ensure_current_fits());
        }
        EXPECT_EQ(store.calls, c.calls);
    }
}

TEST(MemoryCeilingTest, FootprintEqualToLimitLetsNoByteIn) {
    FakeStore store{4096};
    const MemoryCeiling ceiling = ceiling_for(store, 4096);
    EXPECT_NO_THROW(ceiling.ensure_current_fits());
    ActiveMemoryBudget budget{&ceiling};
    EXPECT_FALSE(try_ensure(budget, 1));
}

// Random scopes against exact wide arithmetic: a charge fits when usage < limit and
// usage + reserved + n <= limit, with values chosen to sit near the 64-bit edges.
TEST(ActiveMemoryBudgetTest, RandomChargesMatchWideArithmetic) {
    std::mt19937_64 rng(12345);
    const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The four branches give tiny values, values below the scope's scale, the top 16 values of the
    // range and unrestricted ones, so sums fall on both sides of the limit and of 64-bit overflow.
    auto pick = [&](std::uint64_t scale) -> std::uint64_t {
        switch (rng() % 4) {
            case 0: return rng() % 16;
            case 1: return rng() % scale;
            case 2: return kMax - rng() % 16;
            default: return rng();
        }
    };
    for (int scope = 0; scope < 2000; ++scope) {
        // The exponent runs from 1 to 63, which keeps the shift defined and the scale nonzero for
        // the modulo in pick.
        const std::uint64_t scale = std::uint64_t{1} << (rng() % 63 + 1);
        FakeStore store{pick(scale)};
        const MemoryCeiling ceiling = ceiling_for(store, pick(scale));
        ActiveMemoryBudget budget{&ceiling};
        // Widening to 128 bits keeps the reference sum from wrapping. The reserved part never
        // exceeds the limit, so casting it back to 64 bits loses nothing.
        unsigned __int128 model_reserved = 0;
        for (int step = 0; step < 20; ++step) {
            const std::uint64_t n = pick(scale);
            bool expect = true;
            if (n != 0 && ceiling.limit != 0) {
                expect = store.usage < ceiling.limit &&
                         static_cast<unsigned __int128>(store.usage) + model_reserved + n <= ceiling.limit;
            }
            ASSERT_EQ(budget.allows(n), expect) << "scope " << scope << " step " << step;
            ASSERT_EQ(try_ensure(budget, n), expect) << "scope " << scope << " step " << step;
            if (expect && n != 0 && ceiling.limit != 0) model_reserved += n;
            ASSERT_EQ(budget.reserved, static_cast<std::uint64_t>(model_reserved));
        }
        ASSERT_LE(store.calls, 1);
    }
}

}  // namespace
}  // namespace skelda::core
