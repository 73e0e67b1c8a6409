// SKELDA.OPTIMIZE hands the heap memory a compaction freed back to the system: the C library's
// trim runs after the hash is compacted. This program counts the calls by defining the trim
// itself, which the dynamic linker then binds in place of the C library's.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "store/store.h"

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

}  // namespace
}  // namespace skelda::core
