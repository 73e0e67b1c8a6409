// Memory exhaustion at every charge point: each operation runs under a
// ceiling of usage + k bytes for k = 0, 1, ... until it succeeds. Every
// refused attempt must leave the keys, values and expiries exactly as they
// were and the keyspace invariants intact.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "store/store_headroom.h"
#include "foundation/memory.h"
#include "store/store.h"

namespace skelda::core {
namespace {

using Dump = std::map<std::string, std::pair<std::string, std::int64_t>>;

Dump dump(Store& store) {
    Dump d;
    store.scan(0, ~0ull >> 1, [&](std::string_view key, KeyType) {
        d[std::string(key)] = {store.get(key)->to_string(), store.expiretime_ms(key)};
    });
    return d;
}

using testing::Headroom;

constexpr std::uint64_t kFar = 4'000'000'000'000ull;  // deadlines that never come due here

struct Case {
    const char* name;
    std::function<void(Store&)> setup;
    std::function<void(Store&)> op;
    std::function<void(Store&)> check_after;  // state once the operation succeeded
};

void fill(Store& s, int n, bool with_ttl, std::size_t value_bytes = 3) {
    for (int i = 0; i < n; ++i) {
        const std::string key = "key:" + std::to_string(i);
        s.set(key, std::string(value_bytes, static_cast<char>('a' + i % 26)));
        if (with_ttl) s.expire_at_ms(key, kFar + static_cast<std::uint64_t>(i), 0, 0);
    }
}

// Fills the TTL table exactly to its load limit: the next new expiry must rebuild it.
void fill_ttl_to_limit(Store& s) {
    int i = 0;
    for (;;) {
        const auto& t = s.ttl().deadlines();
        if (t.capacity() != 0 && t.size() + t.tombstones() + 1 > t.capacity() * 92 / 100) break;
        const std::string key = "key:" + std::to_string(i);
        s.set(key, "v");
        s.expire_at_ms(key, kFar + static_cast<std::uint64_t>(i % 5), 0, 0);
        ++i;
    }
}

std::vector<Case> cases() {
    const std::string long_value(3000, 'L');
    const std::string long_name(4000, 'n');
    return {
        {"set new key at every growth boundary", [](Store& s) { fill(s, 16, false); },
         [](Store& s) { s.set("fresh", "value"); },
         [](Store& s) { EXPECT_EQ(s.get("fresh")->to_string(), "value"); }},
        {"set new key with a tail", [](Store& s) { fill(s, 8, true); },
         [long_value](Store& s) { s.set("fresh", long_value); },
         [long_value](Store& s) { EXPECT_EQ(s.get("fresh")->to_string(), long_value); }},
        {"overwrite with a tail keeps the expiry", [](Store& s) { fill(s, 8, true, 40); },
         [long_value](Store& s) { s.set_keep_ttl("key:3", long_value); },
         [long_value](Store& s) {
             EXPECT_EQ(s.get("key:3")->to_string(), long_value);
             EXPECT_EQ(s.expiretime_ms("key:3"), static_cast<std::int64_t>(kFar + 3));
         }},
        {"set_nx of a new key", [](Store& s) { fill(s, 16, false); },
         [](Store& s) { EXPECT_TRUE(s.set_nx("nx", "01234567-89ab-cdef-0123-456789abcdef")); },
         [](Store& s) { EXPECT_TRUE(s.get("nx")); }},
        {"rename over an existing destination", [](Store& s) { fill(s, 16, true); },
         [long_name](Store& s) { s.rename("key:2", "key:5", false, 0); },
         [](Store& s) {
             EXPECT_FALSE(s.get("key:2"));
             EXPECT_EQ(s.get("key:5")->to_string(), "ccc");
             EXPECT_EQ(s.expiretime_ms("key:5"), static_cast<std::int64_t>(kFar + 2));
         }},
        {"rename to a long new name over an existing key",
         [long_name](Store& s) {
             fill(s, 16, true);
             s.set(long_name, "old");
         },
         [long_name](Store& s) { s.rename("key:15", long_name, false, 0); },
         [long_name](Store& s) { EXPECT_EQ(s.get(long_name)->to_string(), "ppp"); }},
        {"copy onto an existing destination with expiry",
         [long_value](Store& s) {
             s.set("src", long_value);
             s.expire_at_ms("src", kFar + 99, 0, 0);
             s.set("dst", "old");
             fill_ttl_to_limit(s);  // giving dst an expiry must grow the TTL table
         },
         [](Store& s) { s.copy("src", "dst", true, 0); },
         [long_value](Store& s) {
             EXPECT_EQ(s.get("dst")->to_string(), long_value);
             EXPECT_EQ(s.expiretime_ms("dst"), static_cast<std::int64_t>(kFar + 99));
         }},
        {"copy of a long value to a new key with expiry",
         [long_value](Store& s) {
             s.set("src", long_value);
             s.expire_at_ms("src", kFar + 99, 0, 0);
             fill_ttl_to_limit(s);
         },
         [](Store& s) { s.copy("src", "dst", false, 0); },
         [long_value](Store& s) {
             EXPECT_EQ(s.get("dst")->to_string(), long_value);
             EXPECT_EQ(s.expiretime_ms("dst"), static_cast<std::int64_t>(kFar + 99));
         }},
        {"first expiry that grows the TTL set",
         [](Store& s) {
             fill_ttl_to_limit(s);
             s.set("plain", "x");
         },
         [](Store& s) { s.expire_at_ms("plain", kFar + 7, 0, 0); },
         [](Store& s) { EXPECT_EQ(s.expiretime_ms("plain"), static_cast<std::int64_t>(kFar + 7)); }},
        {"append and incr", [](Store& s) { fill(s, 8, false, 10); },
         [](Store& s) {
             s.append("key:0", std::string(200, '+'));
             s.incr_by("counter", 5);
         },
         [](Store& s) { EXPECT_EQ(s.get("counter")->to_string(), "5"); }},
    };
}

TEST(StoreOom, EveryChargePointLeavesStateIntact) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Store store(StoreOptions{});
        c.setup(store);
        bool done = false;
        std::uint64_t failures = 0;
        for (std::uint64_t headroom = 0; headroom < 200000 && !done;) {
            const Dump before = dump(store);
            try {
                Headroom scope(store, headroom);
                c.op(store);
                done = true;
            } catch (const MaxMemoryExceeded&) {
                ++failures;
                store.check_invariants();
                // Multi-step operations may finish earlier steps; the single-step ones
                // must leave everything as it was.
                if (std::string_view(c.name) != "append and incr") {
                    ASSERT_EQ(dump(store), before) << "headroom " << headroom;
                }
            }
            // Every byte while charges are small (each charge point fails at least once),
            // then steps of an eighth: the large charges (whole blocks, tables) are far apart.
            headroom = headroom < 256 ? headroom + 1 : headroom + headroom / 8;
        }
        ASSERT_TRUE(done);
        EXPECT_GT(failures, 0u) << "the operation never needed memory";
        store.check_invariants();
        c.check_after(store);
    }
}

// Deleting a key moves the last key into the freed id and re-keys its expiry;
// with the TTL table at its load limit and no headroom at all, the deletion
// still completes and the moved key keeps its deadline under its new id.
TEST(StoreOom, DeletionNeedsNoMemoryForTheReKey) {
    for (const bool victim_has_expiry : {true, false}) {
        SCOPED_TRACE(victim_has_expiry);
        Store store(StoreOptions{});
        fill_ttl_to_limit(store);
        if (!victim_has_expiry) store.persist("key:0");
        const std::uint64_t n = store.keyspace().size();
        const std::string last = std::string(store.keyspace().key_at(n - 1));
        const std::int64_t deadline = store.expiretime_ms(last);
        ASSERT_GT(deadline, 0);
        {
            Headroom scope(store, 0);
            EXPECT_TRUE(store.erase_key("key:0"));
        }
        store.check_invariants();
        EXPECT_EQ(*store.keyspace().find_id(last), 0u);
        EXPECT_EQ(store.expiretime_ms(last), deadline);
        EXPECT_EQ(store.ttl().size(), victim_has_expiry ? n - 1 : n - 1);
    }
}

// A RENAME or COPY that cannot complete keeps its destination.
TEST(StoreOom, RenameAndCopyKeepDestination) {
    Store store(StoreOptions{});
    fill(store, 16, false);
    store.set("dst", "precious");
    store.expire_at_ms("dst", kFar, 0, 0);
    // The key arena's current block full: the new name needs room.
    const auto& arena = store.keyspace().storage();
    for (int i = 0; arena.fill + 3 <= arena.block_capacity; ++i) store.set("f:" + std::to_string(i), "x");
    {
        Headroom scope(store, 0);
        EXPECT_THROW(store.rename("key:1", "dst", false, 0), MaxMemoryExceeded);
    }
    EXPECT_EQ(store.get("dst")->to_string(), "precious");
    EXPECT_EQ(store.get("key:1")->to_string(), "bbb");
    store.set("big", std::string(5000, 'B'));
    {
        Headroom scope(store, 0);
        EXPECT_THROW(store.copy("big", "dst", true, 0), MaxMemoryExceeded);
    }
    EXPECT_EQ(store.get("dst")->to_string(), "precious");
    EXPECT_EQ(store.expiretime_ms("dst"), static_cast<std::int64_t>(kFar));
    store.check_invariants();
}

// With the real-time key index's arena exhausted, a RENAME over an existing
// key either completes or fails with both keys as they were.
TEST(StoreOom, RenameWithExhaustedRealTimeArena) {
    StoreOptions o;
    o.real_time = true;
    o.rt_hash_index_bytes = 1;  // the smallest arena: one unit
    Store store(o);
    std::uint64_t n = 0;
    try {
        for (;; ++n) store.set("key:" + std::to_string(n), std::to_string(n));
    } catch (const std::length_error&) {
    }
    ASSERT_GT(n, 2u);
    store.check_invariants();
    try {
        EXPECT_EQ(store.rename("key:0", "key:1", false, 0), RenameResult::moved);
        EXPECT_FALSE(store.get("key:0"));
        EXPECT_EQ(store.get("key:1")->to_string(), "0");
    } catch (const std::length_error&) {
        EXPECT_EQ(store.get("key:0")->to_string(), "0");
        EXPECT_EQ(store.get("key:1")->to_string(), "1");
    }
    store.check_invariants();
}

}  // namespace
}  // namespace skelda::core
