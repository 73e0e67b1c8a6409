// Scans under writes, against a model: for SCAN over keys, HSCAN over every hash form and
// implementation, SSCAN over both set forms, ZSCAN over both sorted-set forms and a packed sorted
// set. Between the steps of each scan the caller deletes what it was given, other elements are
// deleted, added and rewritten, and the value is driven across its change of form (and rebuilt);
// every element present from the first step to the last must have been returned at least once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/store.h"
#include "types/packed/packed_zset_types.h"

namespace skelda::core {
namespace {

// One family behind one key: add, remove, a rebuild, and a scan step that reports element names.
struct Family {
    std::function<void(const std::string&)> add;
    std::function<void(const std::string&)> remove;
    std::function<void()> rebuild;                        // may be empty
    std::function<void(const std::string&)> update;       // may be empty: rewrites an element in place
    using Step = std::uint64_t(std::uint64_t cursor, std::uint64_t count, std::vector<std::string>& out);
    std::function<Step> step;
};

struct ModelOptions {
    std::uint64_t seed = 1;
    int scans = 40;
    std::uint64_t low = 4;    // the population swings between low and high (across a change of form)
    std::uint64_t high = 90;
    bool name_is_number = false;
};

std::string name_of(std::uint64_t n, bool number) {
    return number ? std::to_string(n) : "m" + std::to_string(n);
}

void run_model(Family& f, const ModelOptions& o) {
    std::mt19937_64 rng(o.seed);
    std::set<std::string> live;
    std::uint64_t next = 0;
    auto add_one = [&] {
        const std::string n = name_of(next++, o.name_is_number);
        f.add(n);
        live.insert(n);
    };
    auto remove_one = [&](const std::string& n) {
        if (live.erase(n) != 0) f.remove(n);
    };
    auto random_live = [&]() -> std::string {
        auto it = live.begin();
        std::advance(it, static_cast<long>(rng() % live.size()));
        return *it;
    };
    while (live.size() < o.high / 2) add_one();
    std::uint64_t completed = 0;
    for (int s = 0; s < o.scans; ++s) {
        const std::set<std::string> at_start = live;
        std::set<std::string> gone;  // removed at some point of this scan
        std::set<std::string> seen;
        std::uint64_t cursor = 0;
        bool growing = (rng() & 1) != 0;
        int steps = 0;
        do {
            std::vector<std::string> got;
            const std::uint64_t count = 1 + rng() % 12;
            cursor = f.step(cursor, count, got);
            seen.insert(got.begin(), got.end());
            ASSERT_LT(++steps, 100000) << "scan does not end";
            // The caller deletes part or all of what it was given.
            const int mode = static_cast<int>(rng() % 3);
            for (const std::string& n : got) {
                if (mode == 0 || (mode == 1 && (rng() & 1) != 0)) {
                    if (live.count(n) != 0) gone.insert(n);
                    remove_one(n);
                }
            }
            // Others write: swing the population across the form limit, add and delete at random.
            if (live.size() >= o.high) growing = false;
            if (live.size() <= o.low) growing = true;
            const int writes = static_cast<int>(rng() % 8);
            for (int w = 0; w < writes; ++w) {
                if (growing || live.empty()) {
                    add_one();
                } else {
                    const std::string victim = random_live();
                    gone.insert(victim);
                    remove_one(victim);
                }
            }
            if (f.rebuild && rng() % 16 == 0) f.rebuild();
            // Elements that stay may still change (a new value, a new score).
            if (f.update && !live.empty()) {
                for (int u = static_cast<int>(rng() % 4); u > 0; --u) f.update(random_live());
            }
        } while (cursor != 0);
        for (const std::string& n : at_start) {
            if (gone.count(n) == 0) {
                ASSERT_TRUE(seen.count(n) != 0)
                    << "scan " << s << " missed " << n << " (seed " << o.seed << ")";
            }
        }
        ++completed;
        if (live.empty()) add_one();
    }
    EXPECT_EQ(completed, static_cast<std::uint64_t>(o.scans));
}

// ---------------------------------------------------------------- families

TEST(StoreScanModel, KeysUnderDeletionAndCreation) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        Store store{StoreOptions{}};
        Family f;
        f.add = [&](const std::string& n) { store.set(n, "v"); };
        f.remove = [&](const std::string& n) { store.erase_key(n); };
        f.update = [&](const std::string& n) { store.set(n, "a longer value than before " + n); };
        f.step = [&](std::uint64_t c, std::uint64_t count, std::vector<std::string>& out) {
            return store.scan(c, count, [&](std::string_view key, KeyType) { out.emplace_back(key); });
        };
        run_model(f, {.seed = seed, .scans = 30, .low = 1, .high = 300});
    }
}

TEST(StoreScanModel, HashEveryFormAndImplementation) {
    struct Case {
        const char* name;
        std::int64_t listpack_limit;
        std::optional<HashImplementation> implementation;
    };
    const Case cases[] = {
        {"small form only", -1, std::nullopt},
        {"efficient, small and full", 16, HashImplementation::efficient},
        {"efficient, full only", 0, HashImplementation::efficient},
        {"real-time", 16, HashImplementation::rt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            StoreOptions so;
            so.hash_listpack_max_entries = c.listpack_limit;
            Store store{so};
            Family f;
            f.add = [&](const std::string& n) { store.hset("h", n, "value-" + n, c.implementation); };
            f.remove = [&](const std::string& n) { store.hdel("h", n); };
            f.rebuild = [&] { store.optimize("h", 0); };
            std::uint64_t version = 0;
            f.update = [&](const std::string& n) {
                store.hset("h", n, std::string(1 + (++version % 40), 'u'), c.implementation);
            };
            f.step = [&](std::uint64_t cur, std::uint64_t count, std::vector<std::string>& out) {
                return store.hscan(
                    "h", cur, count, [](std::string_view) { return true; },
                    [&](std::string_view field, EncodedStringView) { out.emplace_back(field); });
            };
            run_model(f, {.seed = seed, .scans = 30, .low = 3, .high = 60});
        }
    }
}

TEST(StoreScanModel, SetBothForms) {
    for (const std::uint64_t limit : {std::uint64_t{16}, std::uint64_t{1000}}) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            StoreOptions so;
            so.set_listpack_max_entries = limit;
            Store store{so};
            Family f;
            f.add = [&](const std::string& n) {
                const std::string_view v[] = {n};
                store.sadd("s", v);
            };
            f.remove = [&](const std::string& n) {
                const std::string_view v[] = {n};
                store.srem("s", v);
            };
            f.rebuild = [&] { store.optimize("s", 0); };
            f.step = [&](std::uint64_t cur, std::uint64_t count, std::vector<std::string>& out) {
                return store.sscan(
                    "s", cur, count, [](std::string_view) { return true; },
                    [&](std::string&& m) { out.push_back(std::move(m)); });
            };
            run_model(f, {.seed = seed, .scans = 30, .low = 3, .high = 60});
        }
    }
}

TEST(StoreScanModel, SortedSetBothFormsAndRebuilds) {
    for (const std::uint64_t limit : {std::uint64_t{16}, std::uint64_t{0}}) {
        for (std::uint64_t seed = 1; seed <= 4; ++seed) {
            StoreOptions so;
            so.zset_listpack_max_entries = limit;
            Store store{so};
            std::mt19937_64 scores(seed);
            Family f;
            // Scores at random, so that adds land anywhere in score order.
            f.add = [&](const std::string& n) { store.zadd("z", static_cast<double>(scores() % 1000), n); };
            f.remove = [&](const std::string& n) {
                const std::string_view v[] = {n};
                store.zrem("z", v);
            };
            f.rebuild = [&] { store.optimize("z", 0); };  // renumbers the members in score order
            f.update = [&](const std::string& n) {
                store.zadd("z", static_cast<double>(scores() % 1000), n);
            };
            f.step = [&](std::uint64_t cur, std::uint64_t count, std::vector<std::string>& out) {
                return store.zscan("z", cur, count, [&](std::string_view m, double) { out.emplace_back(m); });
            };
            run_model(f, {.seed = seed, .scans = 30, .low = 3, .high = 60});
        }
    }
}

TEST(StoreScanModel, PackedSortedSet) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        Store store{StoreOptions{}};
        std::mt19937_64 scores(seed);
        Family f;
        f.add = [&](const std::string& n) {
            const PackedZSetAddItem item{static_cast<double>(scores() % 1000), n};
            store.packed_zadd("p", PackedZSetKind::int64_float64, std::span(&item, 1),
                              PackedZSetAddOptions{});
        };
        f.remove = [&](const std::string& n) {
            const std::string_view v[] = {n};
            store.packed_zrem("p", PackedZSetKind::int64_float64, v);
        };
        f.update = [&](const std::string& n) {
            const PackedZSetAddItem item{static_cast<double>(scores() % 1000), n};
            store.packed_zadd("p", PackedZSetKind::int64_float64, std::span(&item, 1),
                              PackedZSetAddOptions{});
        };
        f.step = [&](std::uint64_t cur, std::uint64_t count, std::vector<std::string>& out) {
            const PackedZSetScanResult r = store.packed_zscan("p", cur, count);
            for (const PackedZSetEntry& e : r.entries) out.push_back(e.member);
            return r.cursor;
        };
        run_model(f, {.seed = seed, .scans = 20, .low = 3, .high = 200, .name_is_number = true});
    }
}

// The case that was reported: the caller deletes every batch it gets until the cursor is 0.
TEST(StoreScanModel, DeletingEveryBatchEmptiesTheStore) {
    Store store{StoreOptions{}};
    for (int i = 0; i < 5000; ++i) store.set("k" + std::to_string(i), "v");
    std::uint64_t cursor = 0;
    std::uint64_t returned = 0;
    do {
        std::vector<std::string> got;
        cursor = store.scan(cursor, 100, [&](std::string_view key, KeyType) { got.emplace_back(key); });
        returned += got.size();
        for (const std::string& k : got) store.erase_key(k);
    } while (cursor != 0);
    EXPECT_EQ(returned, 5000u);
    EXPECT_EQ(store.keyspace().size(), 0u);
}

// A sorted set rebuilt between two steps numbers its members afresh: the old cursor starts over
// instead of resuming at a position that now holds other members.
TEST(StoreScanModel, SortedSetCursorOfAnotherNumberingStartsOver) {
    StoreOptions so;
    so.zset_listpack_max_entries = 0;
    Store store{so};
    for (int i = 0; i < 50; ++i) store.zadd("z", 50 - i, "m" + std::to_string(i));
    std::vector<std::string> first;
    const std::uint64_t cursor =
        store.zscan("z", 0, 10, [&](std::string_view m, double) { first.emplace_back(m); });
    ASSERT_NE(cursor, 0u);
    store.optimize("z", 0);
    std::set<std::string> rest;
    std::uint64_t c = cursor;
    do {
        c = store.zscan("z", c, 10, [&](std::string_view m, double) { rest.emplace(m); });
    } while (c != 0);
    EXPECT_EQ(rest.size(), 50u);
}

// A packed sorted set of any kind answers each step with about COUNT members, not the whole set,
// and a walk gives every member exactly once; a set whose table has grown sparse (most members
// removed) still ends in steps of bounded work.
TEST(StoreScanModel, PackedSetStepsAreBoundedByTheirCount) {
    constexpr int kMembers = 20000;
    for (const PackedZSetKind kind :
         {PackedZSetKind::int32_float32, PackedZSetKind::int32_float64, PackedZSetKind::int64_float32,
          PackedZSetKind::int64_float64, PackedZSetKind::uuid_float32, PackedZSetKind::uuid_float64}) {
        const bool uuid = kind == PackedZSetKind::uuid_float32 || kind == PackedZSetKind::uuid_float64;
        Store store{StoreOptions{}};
        std::vector<std::string> names;
        for (int i = 0; i < kMembers; ++i) {
            char text[40];
            if (uuid) {
                std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
            } else {
                std::snprintf(text, sizeof text, "%d", i * 7 - 5000);
            }
            names.emplace_back(text);
        }
        std::vector<PackedZSetAddItem> items;
        // Few distinct scores: a walk in score order could not resume inside a run of ties.
        for (std::size_t i = 0; i < names.size(); ++i) {
            items.push_back({static_cast<double>(i % 3), names[i]});
        }
        store.packed_zadd("p", kind, items, PackedZSetAddOptions{});
        const auto walk = [&](std::uint64_t count, std::size_t& largest, std::uint64_t& steps) {
            std::multiset<std::string> seen;
            std::uint64_t cursor = 0;
            largest = 0;
            steps = 0;
            do {
                const PackedZSetScanResult r = store.packed_zscan("p", cursor, count);
                largest = std::max(largest, r.entries.size());
                for (const PackedZSetEntry& e : r.entries) seen.insert(e.member);
                cursor = r.cursor;
                if (++steps > 1000000) break;
            } while (cursor != 0);
            return seen;
        };
        std::size_t largest = 0;
        std::uint64_t steps = 0;
        const std::multiset<std::string> seen = walk(10, largest, steps);
        EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end())) << static_cast<int>(kind);
        EXPECT_LE(largest, 100u) << static_cast<int>(kind);
        EXPECT_LE(steps, 2u * kMembers / 10) << static_cast<int>(kind);
        // Most members gone and the table not shrunk: steps stay small and the walk still ends.
        std::vector<std::string_view> gone(names.begin(), names.begin() + kMembers - 100);
        store.packed_zrem("p", kind, gone);
        const std::multiset<std::string> rest = walk(10, largest, steps);
        EXPECT_EQ(rest, std::multiset<std::string>(names.end() - 100, names.end())) << static_cast<int>(kind);
        EXPECT_LE(largest, 100u) << static_cast<int>(kind);
        EXPECT_LT(steps, 1000000u) << static_cast<int>(kind);
    }
}

}  // namespace
}  // namespace skelda::core
