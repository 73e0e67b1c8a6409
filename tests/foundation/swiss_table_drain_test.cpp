// Growth of a large SwissTable: the new table takes insertions at once while the previous one
// drains a bounded number of slots per insertion; lookups, erases, iteration, copies, clears
// and budget refusals must see every entry exactly once meanwhile.

#include "foundation/swiss_table.h"
#include "foundation/page_block_reserve.h"
#include "foundation/scoped_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace skelda::core {
namespace {

using testing::ScopedBudget;

// Counts the hashes a table computes: each insertion hashes its key once, and each entry a
// growth moves is hashed again, so the count per insertion bounds the work it did.
inline thread_local std::uint64_t hashes = 0;
struct CountingHash {
    std::uint64_t operator()(std::int64_t k) const noexcept {
        ++hashes;
        return detail::mix_hash64(static_cast<std::uint64_t>(k));
    }
};
using IntTable = SwissTable<std::int64_t, std::int64_t, CountingHash, std::equal_to<std::int64_t>, 16>;

// Six-byte key ids and deadlines, as the TTL set stores them (12-byte slots).
struct U48 {
    unsigned char b[6];
    static U48 of(std::uint64_t v) {
        U48 u;
        for (int i = 0; i < 6; ++i) u.b[i] = static_cast<unsigned char>(v >> (8 * i));
        return u;
    }
    std::uint64_t value() const { return PackedU48Hash::load(*this); }
};
using TtlTable = SwissTable<U48, U48, PackedU48Hash, PackedU48Eq, 16>;

// Inserts keys next, next + 1, ... until the next new key would grow a table of at least
// kIncrementalSlots slots.
template <class Table, class Make>
void fill_to_growth(Table& t, std::int64_t& next, Make make) {
    while (!(t.capacity() >= Table::kIncrementalSlots && t.size() + t.tombstones() + 1 > Table::load_limit(t.capacity()))) {
        t.insert_or_assign(make(next), make(next));
        ++next;
    }
}

// Walks t erasing every entry whose value is a multiple of `every` (as the watch registry erases
// while iterating), mirrored in the model: every entry must be seen exactly once.
template <class Table, class Model>
void walk_erasing(Table& t, Model& model, std::int64_t every) {
    const std::uint64_t before = t.size();
    std::uint64_t seen = 0;
    for (auto it = t.begin(); it != t.end(); ++it) {
        ++seen;
        ASSERT_EQ(model.at(it->first), it->second);
        if (it->second % every == 0) {
            model.erase(it->first);
            t.erase_at(static_cast<std::int64_t>(it.index()));
        }
    }
    ASSERT_EQ(seen, before);
}

TEST(SwissTableDrain, GrowthMovesBoundedWorkPerInsertionAndEndsBeforeTheNext) {
    IntTable t;
    std::int64_t next = 0;
    auto same = [](std::int64_t k) { return k; };
    fill_to_growth(t, next, same);
    for (int growth = 0; growth < 3; ++growth) {
        SCOPED_TRACE("growth " + std::to_string(growth));
        const std::uint64_t old_capacity = t.capacity();
        const std::uint64_t entries = t.size();
        hashes = 0;
        t.insert_or_assign(next, next);
        ++next;
        ASSERT_TRUE(t.draining());
        EXPECT_EQ(t.draining_capacity(), old_capacity);
        EXPECT_GT(t.capacity(), old_capacity);
        EXPECT_EQ(t.size(), entries + 1);
        EXPECT_LT(hashes, 100u) << "the growing insertion moved too much at once";
        t.check_invariants();

        std::uint64_t most = 0;
        const std::uint64_t capacity = t.capacity();
        while (t.draining()) {
            hashes = 0;
            t.insert_or_assign(next, next);
            ++next;
            most = std::max(most, hashes);
            ASSERT_EQ(t.capacity(), capacity) << "grew again before the drain ended";
        }
        EXPECT_LT(most, 100u);
        // The drain ended within the first quarter of the new table's room.
        EXPECT_LE(t.size() + t.tombstones(), entries + (IntTable::load_limit(capacity) - entries) / 4 + 64);
        t.check_invariants();
        for (std::int64_t k = 0; k < next; ++k) ASSERT_EQ(*t.find(k), k) << k;
        fill_to_growth(t, next, same);
    }
}

TEST(SwissTableDrain, ErasesAloneFinishTheDrain) {
    IntTable t;
    std::int64_t next = 0;
    fill_to_growth(t, next, [](std::int64_t k) { return k; });
    t.insert_or_assign(next, next);
    ++next;
    ASSERT_TRUE(t.draining());
    std::int64_t k = 0;
    while (t.draining() && k < next) {
        ASSERT_TRUE(t.erase(k)) << k;
        t.after_erase();
        ++k;
    }
    EXPECT_FALSE(t.draining());
    EXPECT_LT(k, next) << "the drain needed every entry erased";
    t.check_invariants();
    for (std::int64_t i = 0; i < next; ++i) ASSERT_EQ(t.find(i) != nullptr, i >= k) << i;
}

TEST(SwissTableDrain, MemoryIsChargedWholeWhenTheGrowthStartsAndReportedForBothTables) {
    TtlTable t;
    std::int64_t next = 0;
    auto id = [](std::int64_t k) { return U48::of(static_cast<std::uint64_t>(k)); };
    fill_to_growth(t, next, id);
    const std::uint64_t before = t.allocated_bytes();
    ScopedBudget budget(std::uint64_t{1} << 40, 0);
    t.insert_or_assign(id(next), id(next));
    ++next;
    ASSERT_TRUE(t.draining());
    const std::uint64_t new_arrays = t.capacity() * (TtlTable::kSlotBytes + 1) + 16;
    EXPECT_EQ(budget.reserved(), new_arrays);
    EXPECT_EQ(t.allocated_bytes(), before + new_arrays);
    while (t.draining()) {
        t.insert_or_assign(id(next), id(next));
        ++next;
    }
    EXPECT_EQ(budget.reserved(), new_arrays) << "the drain charged again";
    EXPECT_EQ(t.allocated_bytes(), new_arrays);
}

// Gets a table of string keys into the middle of a drain; returns the keys it holds.
template <class Table>
std::map<std::string, std::int64_t> half_drained(Table& t) {
    std::map<std::string, std::int64_t> model;
    std::int64_t next = 0;
    auto key = [](std::int64_t k) { return "key:" + std::to_string(k); };
    while (!t.draining()) {
        t.insert_or_assign(key(next), next);
        model[key(next)] = next;
        ++next;
    }
    const std::uint64_t half = t.draining_live() / 2;
    while (t.draining_live() > half) {
        t.insert_or_assign(key(next), next);
        model[key(next)] = next;
        ++next;
    }
    return model;
}

using StringTable = SwissTable<std::string, std::int64_t, StringTableHash, StringTableEqual, 16>;

template <class Table, class Model>
void expect_same(const Table& t, const Model& model) {
    ASSERT_EQ(t.size(), model.size());
    for (const auto& [k, v] : model) {
        const auto* found = t.find(std::string_view(k));
        ASSERT_NE(found, nullptr) << k;
        ASSERT_EQ(*found, v) << k;
    }
    std::set<std::string> seen;
    for (const auto& [k, v] : t) ASSERT_TRUE(seen.insert(k).second) << "seen twice: " << k;
    ASSERT_EQ(seen.size(), model.size());
}

TEST(SwissTableDrain, BudgetRefusalsMidDrainLoseNothing) {
    StringTable t;
    auto model = half_drained(t);
    ASSERT_TRUE(t.draining());
    const std::uint64_t capacity = t.capacity();
    {
        // Nothing fits: insertions that need no growth still go in (they allocate no table
        // memory), the one that needs the next growth is refused whole.
        ScopedBudget budget(1000, 1000);
        std::int64_t k = 1000000;
        bool refused = false;
        for (; k < 2000000; ++k) {
            const std::string key = "more:" + std::to_string(k);
            try {
                t.insert_or_assign(key, k);
                model[key] = k;
            } catch (const MaxMemoryExceeded&) {
                refused = true;
                EXPECT_EQ(t.find(std::string_view(key)), nullptr);
                break;
            }
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(t.capacity(), capacity);
        t.check_invariants();
        expect_same(t, model);
        // Asking for more room at once while draining: refused, nothing lost.
        EXPECT_THROW(t.reserve_additional(100000), MaxMemoryExceeded);
        t.check_invariants();
        expect_same(t, model);
        // Present keys can still be assigned.
        t.insert_or_assign(std::string("key:1"), std::int64_t{-1});
        model["key:1"] = -1;
    }
    t.insert_or_assign(std::string("after"), std::int64_t{7});
    model["after"] = 7;
    t.check_invariants();
    expect_same(t, model);
}

TEST(SwissTableDrain, GrowthThatFitsOnlyAtOnceIsNotRefused) {
    TtlTable t;
    std::int64_t next = 0;
    auto id = [](std::int64_t k) { return U48::of(static_cast<std::uint64_t>(k)); };
    fill_to_growth(t, next, id);
    TtlTable probe = t;
    probe.insert_or_assign(id(next), id(next));
    const std::uint64_t grown = probe.capacity();
    const std::uint64_t net = grown * (TtlTable::kSlotBytes + 1) + 16 - t.allocated_bytes();
    // Room for the net growth of a rebuild at once, not for both tables side by side.
    ScopedBudget budget(net + 100, 0);
    t.insert_or_assign(id(next), id(next));
    EXPECT_EQ(t.capacity(), grown);
    EXPECT_FALSE(t.draining());
    EXPECT_EQ(budget.reserved(), net);
    t.check_invariants();
    for (std::int64_t k = 0; k <= next; ++k) ASSERT_EQ(t.find(id(k))->value(), static_cast<std::uint64_t>(k)) << k;
}

TEST(SwissTableDrain, CopyClearAndResetMidDrainHandleEveryEntryOnce) {
    auto token = std::make_shared<int>(0);
    using Shared = SwissTable<std::string, std::shared_ptr<int>, StringTableHash, StringTableEqual, 16>;
    Shared t;
    std::int64_t n = 0;
    while (!t.draining()) t.try_emplace("k" + std::to_string(n++), token);
    for (int i = 0; i < 50; ++i) t.try_emplace("k" + std::to_string(n++), token);
    ASSERT_TRUE(t.draining());
    ASSERT_EQ(token.use_count(), n + 1);
    const std::uint64_t held = t.size();
    {
        Shared copy = t;
        EXPECT_EQ(token.use_count(), 2 * n + 1);
        EXPECT_EQ(copy.allocated_bytes(), t.allocated_bytes());
        copy.check_invariants();
        // The copy drains on its own; the original is untouched by it.
        while (copy.draining()) copy.try_emplace("c" + std::to_string(n++), token);
        copy.check_invariants();
        EXPECT_TRUE(t.draining());
        EXPECT_EQ(t.size(), held);
        t.check_invariants();
        for (const auto& entry : t) ASSERT_NE(copy.find(std::string_view(entry.first)), nullptr) << entry.first;
    }
    EXPECT_EQ(token.use_count(), static_cast<long>(t.size()) + 1);
    Shared moved = std::move(t);
    EXPECT_TRUE(moved.draining());
    moved.check_invariants();
    moved.clear();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_FALSE(moved.draining());
    moved.check_invariants();
    for (int i = 0; i < 6000; ++i) moved.try_emplace("r" + std::to_string(i), token);
    while (!moved.draining()) moved.try_emplace("r" + std::to_string(n++), token);
    moved.reset();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(moved.allocated_bytes(), 0u);
    moved.check_invariants();
}

TEST(SwissTableDrain, LargeGrowthTakesTheArraysReadiedAhead) {
    // 12-byte slots: the slot array passes the size of a mapping of its own near 90,000 slots.
    TtlTable t;
    std::int64_t next = 0;
    auto id = [](std::int64_t k) { return U48::of(static_cast<std::uint64_t>(k)); };
    while (t.capacity() * TtlTable::kSlotBytes < (std::uint64_t{3} << 20)) {
        fill_to_growth(t, next, id);
        const std::uint64_t prepared = t.prepared_capacity();
        t.insert_or_assign(id(next), id(next));
        ++next;
        if (t.capacity() * TtlTable::kSlotBytes >= (std::uint64_t{1} << 20)) {
            EXPECT_EQ(prepared, t.capacity()) << "growth to " << t.capacity() << " made its arrays at once";
        }
    }
    t.check_invariants();
    for (std::int64_t k = 0; k < next; ++k) ASSERT_EQ(t.find(id(k))->value(), static_cast<std::uint64_t>(k));
}

// The table's own checks, then a walk that meets every model entry once with its value.
template <class Table, class Model>
void expect_walk_matches(Table& t, const Model& model) {
    t.check_invariants();
    std::size_t walked = 0;
    for (const auto& [k, v] : t) {
        ASSERT_EQ(model.at(k), v);
        ++walked;
    }
    ASSERT_EQ(walked, model.size());
}

// Random operations against std::unordered_map through many growths and drains; invariants
// at every drain boundary and every few hundred steps.
template <class Table, class Key, class MakeKey>
void run_model(std::uint64_t seed, int steps, MakeKey make_key) {
    Table t;
    std::unordered_map<Key, std::int64_t> model;
    std::mt19937_64 rng(seed);
    int drains = 0;
    bool was_draining = false;
    for (int step = 0; step < steps; ++step) {
        // The key range widens over the run, so the table keeps growing through churn.
        const std::uint64_t range = 2000 + static_cast<std::uint64_t>(step) / 2;
        const Key key = make_key(rng() % range);
        const auto value = static_cast<std::int64_t>(rng() % 1000);
        const unsigned op = static_cast<unsigned>(rng() % 1000);
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " + std::to_string(op));
        if (op < 450) {
            ASSERT_EQ(t.insert_or_assign(key, value), model.count(key) == 0);
            model[key] = value;
        } else if (op < 550) {
            auto slot = t.find_insert_slot(key);
            const auto it = model.find(key);
            ASSERT_EQ(slot.value != nullptr, it != model.end());
            if (slot.value == nullptr) {
                t.reserve_additional(1 + rng() % 3);
                t.insert_at(slot, key, value);
                model[key] = value;
            } else {
                ASSERT_EQ(*slot.value, it->second);
                *slot.value = value;
                it->second = value;
            }
        } else if (op < 800) {
            ASSERT_EQ(t.erase(key), model.erase(key) == 1);
            if (rng() % 2) t.after_erase();
        } else if (op < 990) {
            const auto* v = t.find(key);
            const auto it = model.find(key);
            ASSERT_EQ(v != nullptr, it != model.end());
            if (v != nullptr) {
                ASSERT_EQ(*v, it->second);
            }
        } else if (op < 994) {
            // Erase while iterating (as the watch registry does): every entry is seen once.
            ASSERT_NO_FATAL_FAILURE(walk_erasing(t, model, 7));
            std::uint64_t left = 0;
            for (const auto& entry : t) {
                ASSERT_NE(entry.second % 7, 0);
                ++left;
            }
            ASSERT_EQ(left, model.size());
        } else if (op < 998) {
            Table copy = t;
            copy.check_invariants();
            t = std::move(copy);
        } else if (rng() % 64 == 0) {
            t.clear();
            model.clear();
        } else if (rng() % 8 == 0) {
            t.rehash(rng() % 600);
        }
        ASSERT_EQ(t.size(), model.size());
        if (t.draining() != was_draining || step % 500 == 0) {
            if (t.draining() && !was_draining) ++drains;
            was_draining = t.draining();
            t.check_invariants();
        }
    }
    expect_walk_matches(t, model);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_GE(drains, 3) << "the run did not cross enough drains to mean much";
}

TEST(SwissTableDrain, ModelThroughManyDrains) {
    for (std::uint64_t seed : {11, 12, 13}) {
        run_model<IntTable, std::int64_t>(seed, 60000, [](std::uint64_t r) { return static_cast<std::int64_t>(r); });
    }
    run_model<StringTable, std::string>(14, 40000, [](std::uint64_t r) { return "m" + std::to_string(r); });
}

// ---- sweeps at the same capacity ----------------------------------------------------------
// Insert/erase churn at a steady size fills a table with tombstones and sweeps it at its own
// capacity over and over. The drained arrays of a sweep are kept in the page-block reserve, whole,
// for the next sweep, so that churn does not make (and fault in) fresh mappings each time.

// Empties the reserve and restores its default bound around each test.
struct SweepTest : ::testing::Test {
    void SetUp() override {
        detail::trim_page_block_reserve(0);
        detail::release_retired_mappings(~std::uint64_t{0});
        detail::set_page_block_reserve_limit(detail::kDefaultPageBlockReserveBytes);
    }
    void TearDown() override { SetUp(); }
};

// 80,000 slots of 16 bytes: the slot array is a mapping of its own (1.28 MB), the control array a
// heap block. 70,000 entries leave 3,600 insertions of room between sweeps.
constexpr std::uint64_t kSweptCapacity = 80000;
constexpr std::int64_t kSteadyEntries = 70000;

// Erases the oldest key and inserts a new one until `until` holds (or `limit` rounds passed).
template <class Until>
void churn(IntTable& t, std::int64_t& oldest, std::int64_t& next, Until until, int limit = 1000000) {
    for (int i = 0; i < limit && !until(); ++i) {
        ASSERT_TRUE(t.erase(oldest)) << oldest;
        ++oldest;
        t.insert_or_assign(next, next);
        ++next;
    }
    ASSERT_TRUE(until());
}

TEST_F(SweepTest, SweepKeepsItsDrainedArraysForTheNextSweep) {
    struct Case {
        const char* name;
        std::uint64_t reserve_limit;
        bool kept;
    };
    const Case cases[] = {
        {"the reserve can keep the arrays", detail::kDefaultPageBlockReserveBytes, true},
        {"the arrays pass the reserve's bound", 64u << 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        detail::set_page_block_reserve_limit(c.reserve_limit);
        IntTable t;
        t.rehash(kSweptCapacity);
        std::int64_t oldest = 0, next = 0;
        for (; next < kSteadyEntries; ++next) t.insert_or_assign(next, next);
        auto sweeping = [&] { return t.draining() && t.draining_capacity() == t.capacity(); };
        for (int sweep = 0; sweep < 3; ++sweep) {
            SCOPED_TRACE("sweep " + std::to_string(sweep));
            const auto before = detail::page_block_reserve_stats();
            churn(t, oldest, next, sweeping);
            EXPECT_EQ(t.capacity(), kSweptCapacity);
            EXPECT_EQ(t.tombstones(), 0u);
            t.check_invariants();
            const auto started = detail::page_block_reserve_stats();
            // From the second sweep on, the new slot array is the one the previous sweep kept.
            EXPECT_EQ(started.reused - before.reused, c.kept && sweep > 0 ? 1u : 0u);
            churn(t, oldest, next, [&] { return !t.draining(); });
            const auto ended = detail::page_block_reserve_stats();
            EXPECT_EQ(ended.idle_blocks, c.kept ? 1u : 0u) << "the drained slot array was not kept whole";
            t.check_invariants();
            ASSERT_EQ(t.size(), static_cast<std::uint64_t>(kSteadyEntries));
            for (std::int64_t k = oldest; k < next; ++k) ASSERT_EQ(*t.find(k), k) << k;
            for (std::int64_t k = oldest - 100; k < oldest; ++k) ASSERT_EQ(t.find(k), nullptr) << k;
        }
    }
}

TEST_F(SweepTest, GrowthDoesNotKeepItsDrainedArrays) {
    // Each growth wants larger arrays than the last; keeping the old ones would only hold memory.
    IntTable t;
    std::int64_t next = 0;
    while (t.capacity() < 200000) {
        fill_to_growth(t, next, [](std::int64_t k) { return k; });
        t.insert_or_assign(next, next);
        ++next;
        while (t.draining()) {
            t.insert_or_assign(next, next);
            ++next;
        }
        EXPECT_EQ(detail::page_block_reserve_stats().idle_blocks, 0u) << "after growth to " << t.capacity();
    }
}

TEST_F(SweepTest, SweepThatOnlyFitsAtOnceUnderAFullCeilingIsNotRefused) {
    IntTable t;
    t.rehash(kSweptCapacity);
    std::int64_t oldest = 0, next = 0;
    for (; next < kSteadyEntries; ++next) t.insert_or_assign(next, next);
    // Up to the insertion that sweeps.
    churn(t, oldest, next, [&] { return t.size() + t.tombstones() == IntTable::load_limit(t.capacity()); });
    ASSERT_TRUE(t.erase(oldest));
    ++oldest;
    {
        ScopedBudget budget(1000, 1000);
        t.insert_or_assign(next, next);
        ++next;
        EXPECT_EQ(budget.reserved(), 0u);
    }
    EXPECT_FALSE(t.draining()) << "a sweep without room for both tables is done at once";
    EXPECT_EQ(t.capacity(), kSweptCapacity);
    EXPECT_EQ(t.tombstones(), 0u);
    t.check_invariants();
    for (std::int64_t k = oldest; k < next; ++k) ASSERT_EQ(*t.find(k), k) << k;
}

// Random churn around a steady size through many sweeps, against std::unordered_map: erases
// while iterating, copies and budget refusals in the middle of sweeps; invariants at every
// sweep boundary.
template <class Table, class MakeKey>
void run_steady_model(std::uint64_t seed, int steps, MakeKey make_key) {
    using Key = std::decay_t<decltype(make_key(0))>;
    Table t;
    t.rehash(kSweptCapacity);
    std::unordered_map<Key, std::int64_t> model;
    std::vector<std::uint64_t> present;  // ids of the keys held, in no order
    std::mt19937_64 rng(seed);
    std::uint64_t fresh = 0;
    auto insert_new = [&] {
        const std::uint64_t id = fresh++;
        const auto value = static_cast<std::int64_t>(rng() % 1000);
        ASSERT_TRUE(t.insert_or_assign(make_key(id), value));
        model[make_key(id)] = value;
        present.push_back(id);
    };
    auto erase_at_random = [&] {
        const std::size_t at = rng() % present.size();
        const Key key = make_key(present[at]);
        ASSERT_TRUE(t.erase(key));
        model.erase(key);
        present[at] = present.back();
        present.pop_back();
    };
    // Closer to the load limit than kSteadyEntries: a sweep every thousand-odd insertions.
    const std::size_t steady = 72500;
    while (model.size() < steady) insert_new();
    int sweeps = 0, copies = 0, walks = 0, refusals = 0;
    bool was_draining = false;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        const unsigned op = static_cast<unsigned>(rng() % 1000);
        if (op < 440) {
            insert_new();
        } else if (op < 880) {
            erase_at_random();
            if (rng() % 2) t.after_erase();
        } else if (op < 990) {
            // Hits and misses, both tables while a sweep drains.
            const std::uint64_t id = rng() % (fresh + 1000);
            const auto it = model.find(make_key(id));
            const auto* v = t.find(make_key(id));
            ASSERT_EQ(v != nullptr, it != model.end());
            if (v != nullptr) {
                ASSERT_EQ(*v, it->second);
            }
            auto slot = t.find_insert_slot(make_key(id));
            ASSERT_EQ(slot.value != nullptr, it != model.end());
        } else if (t.draining() && op < 994 && walks < 12) {
            // Erase while iterating: every entry seen once, whichever table holds it.
            ++walks;
            ASSERT_NO_FATAL_FAILURE(walk_erasing(t, model, 53));
            present.erase(std::remove_if(present.begin(), present.end(),
                                         [&](std::uint64_t id) { return model.count(make_key(id)) == 0; }),
                          present.end());
            while (model.size() < steady) insert_new();
        } else if (t.draining() && op < 997 && copies < 12) {
            // A copy mid-sweep drains on its own and keeps the arrays it drains.
            ++copies;
            Table copy = t;
            copy.check_invariants();
            t = std::move(copy);
        } else if (t.draining() && refusals < 12) {
            ++refusals;
            ScopedBudget budget(1000, 1000);
            EXPECT_THROW(t.reserve_additional(kSweptCapacity), MaxMemoryExceeded);
            // The sweep made room: insertions need no memory.
            for (int i = 0; i < 10; ++i) insert_new();
            t.check_invariants();
        }
        ASSERT_EQ(t.size(), model.size());
        if (t.draining() != was_draining) {
            if (t.draining()) {
                ++sweeps;
                ASSERT_EQ(t.draining_capacity(), t.capacity()) << "grew at a steady size";
            }
            was_draining = t.draining();
            t.check_invariants();
        }
    }
    expect_walk_matches(t, model);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(t.capacity(), kSweptCapacity);
    EXPECT_GE(sweeps, 8) << "the run did not cross enough sweeps to mean much";
    EXPECT_GT(copies + walks + refusals, 6);
}

TEST_F(SweepTest, ModelThroughManySweeps) {
    const auto before = detail::page_block_reserve_stats();
    for (std::uint64_t seed : {21, 22}) {
        run_steady_model<IntTable>(seed, 60000, [](std::uint64_t r) { return static_cast<std::int64_t>(r); });
    }
    EXPECT_GT(detail::page_block_reserve_stats().reused, before.reused) << "no sweep took kept arrays";
    run_steady_model<StringTable>(23, 40000, [](std::uint64_t r) { return "m" + std::to_string(r); });
}

}  // namespace
}  // namespace skelda::core
