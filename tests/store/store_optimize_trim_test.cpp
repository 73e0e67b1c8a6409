// SKELDA.OPTIMIZE hands the heap memory a compaction freed back to the system: the C library's
// trim runs after a hash, a set, a list or a packed sorted set is compacted, in every form. This
// program counts the calls by defining the trim itself, which the dynamic linker then binds in
// place of the C library's.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "types/packed/packed_zset_types.h"

namespace {
int trims = 0;
}  // namespace

extern "C" int malloc_trim(std::size_t) {
    ++trims;
    return 0;
}

namespace skelda::core {
namespace {

TEST(StoreOptimize, HashesGiveFreedHeapBack) {
    StoreOptions o;
    o.hash_listpack_max_entries = 8;
    o.string_encoding.set_verbatim(true);
    Store store(o);
    for (int i = 0; i < 2000; ++i) store.hset("full", "f" + std::to_string(i), std::string(200, 'v'));
    for (int i = 0; i < 1900; ++i) store.hset("full", "f" + std::to_string(i), "x");
    store.hset("small", "f", "v");

    for (const char* key : {"full", "small"}) {
        trims = 0;
        ASSERT_TRUE(store.optimize(key, 0).has_value()) << key;
        EXPECT_GE(trims, 1) << key;
    }
    // The reads see the compacted hash unchanged.
    EXPECT_EQ(store.hget("full", "f1999")->to_string(), std::string(200, 'v'));
    EXPECT_EQ(store.hget("full", "f0")->to_string(), "x");
    EXPECT_EQ(store.hget("small", "f")->to_string(), "v");
}

// Every type the compaction handles, in its small and its full form (and both list forms, and a
// real-time hash): one trim at least after each.
TEST(StoreOptimize, EveryCompactedTypeGivesFreedHeapBack) {
    for (const ListImplementation list_form : {ListImplementation::segmented, ListImplementation::pma}) {
        StoreOptions o;
        o.list_implementation = list_form;
        o.set_listpack_max_entries = 8;
        o.list_listpack_max_entries = 8;
        o.hash_listpack_max_entries = 8;
        Store store(o);
        std::vector<std::string> members;
        for (int i = 0; i < 3000; ++i) {
            members.push_back("member-" + std::to_string(i) + std::string(40, 'm'));
        }
        const std::vector<std::string_view> views(members.begin(), members.end());
        store.sadd("set", views);
        store.rpush("list", views, false);
        for (int i = 0; i < 2900; ++i) {
            store.srem("set", std::span(&views[static_cast<std::size_t>(i)], 1));
            store.rpop("list");
        }
        store.sadd("small-set", std::span(views.data(), 2));
        store.rpush("small-list", std::span(views.data(), 2), false);
        std::vector<std::string> numbers;
        for (int i = 0; i < 5000; ++i) numbers.push_back(std::to_string(i));
        std::vector<PackedZSetAddItem> items;
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            items.push_back(PackedZSetAddItem{static_cast<double>(i), numbers[i]});
        }
        store.packed_zadd("packed", PackedZSetKind::int64_float64, items, PackedZSetAddOptions{});
        for (int i = 0; i < 4000; i += 2) {
            const std::string m = std::to_string(i);
            const std::string_view v[] = {m};
            store.packed_zrem("packed", PackedZSetKind::int64_float64, v);
        }
        for (int i = 0; i < 500; ++i)
            store.hset("rt-hash", "f" + std::to_string(i), "v", HashImplementation::rt);

        for (const char* key : {"set", "small-set", "list", "small-list", "packed", "rt-hash"}) {
            trims = 0;
            ASSERT_TRUE(store.optimize(key, 0).has_value()) << key;
            EXPECT_GE(trims, 1) << key << " (list form " << static_cast<int>(list_form) << ")";
        }
        // The compacted values read as before.
        EXPECT_EQ(store.scard("set"), 100u);
        EXPECT_TRUE(store.sismember("set", members[2999]));
        ASSERT_TRUE(store.lindex("list", 99).has_value());
        EXPECT_EQ(store.lindex("list", 99)->to_string(), members[99]);
        EXPECT_EQ(store.packed_zcard("packed"), 3000u);
        EXPECT_EQ(store.hlen("rt-hash"), 500u);
        store.check_invariants();
    }
}

}  // namespace
}  // namespace skelda::core
