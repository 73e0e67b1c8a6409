// Steady overwriting, appending and deleting of string values reuses the memory the process already
// holds: after a warm-up, no page block is mapped or unmapped, and every value reads back intact. A
// growing store finds the next arena block and column chunk readied between its writes.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/page_block_reserve.h"
#include "store/store.h"
#include "store/store_headroom.h"

namespace skelda::core {
namespace {

TEST(WritePath, SteadyOverwritesMakeNoMappingCalls) {
    Store store{StoreOptions{}};
    std::map<std::string, std::string> model;
    const std::size_t sizes[] = {16, 1024, 60 * 1024};

    // Every key walks the same cycle of six writes (three value sizes, an append, a delete, a short
    // value), each key at its own phase: the live bytes stay level and the arena is rebuilt again and
    // again, from records of every size.
    int pass_no = 0;
    auto round = [&] {
        for (int pass = 0; pass < 6; ++pass, ++pass_no) {
            for (int k = 0; k < 40; ++k) {
                const std::string key = "k" + std::to_string(k);
                const int phase = (k + pass_no) % 6;
                if (phase < 3) {
                    std::string value(sizes[(k + phase) % 3], static_cast<char>('a' + (k + pass) % 26));
                    value[0] = static_cast<char>('A' + phase);
                    store.set(key, value);
                    model[key] = value;
                } else if (phase == 3) {
                    const std::string tail(1 + (k * 37) % 2000, 'x');
                    const auto length = store.append(key, tail);
                    model[key] += tail;
                    EXPECT_EQ(length, model[key].size());
                } else if (phase == 4) {
                    EXPECT_EQ(store.erase_key(key), model.erase(key) == 1);
                } else {
                    store.set(key, std::string(16, 'z'));
                    model[key] = std::string(16, 'z');
                }
            }
        }
    };
    auto verify = [&] {
        for (const auto& [key, value] : model) {
            auto got = store.get(key);
            ASSERT_TRUE(got.has_value()) << key;
            ASSERT_EQ(got->to_string(), value) << key;
        }
        store.keyspace().check_invariants();
    };

    for (int i = 0; i < 12; ++i) round();  // warm-up: the reserve comes to hold every size the arena uses
    verify();
    const auto before = detail::page_block_reserve_stats();
    {
        // Under a ceiling as well: charging must not change where the blocks come from.
        testing::Headroom headroom(store, 1ull << 30);
        for (int i = 0; i < 6; ++i) round();
    }
    for (int i = 0; i < 6; ++i) round();
    const auto after = detail::page_block_reserve_stats();
    verify();
    EXPECT_EQ(after.map_calls - before.map_calls, 0u);
    EXPECT_EQ(after.unmap_calls - before.unmap_calls, 0u);
    EXPECT_GT(after.reused, before.reused);
}

// Between writes the server loop readies the arena block and the column chunk that come next, so the
// write that begins one maps nothing itself: only the loop's steps map.
TEST(WritePath, GrowingStoreBeginsBlocksAndChunksTheLoopReadied) {
    Store store{StoreOptions{}};
    const std::string value(200, 'v');
    std::uint64_t in_writes = 0;
    std::uint64_t key = 0;
    auto grow = [&](std::uint64_t keys) {
        for (std::uint64_t i = 0; i < keys; ++i, ++key) {
            const auto before = detail::page_block_reserve_stats().map_calls;
            store.set("key:" + std::to_string(key), value);
            in_writes += detail::page_block_reserve_stats().map_calls - before;
            store.keyspace().prepare_next_block();
        }
    };
    // Until every column's first chunk is whole, its doublings map small blocks in the write.
    grow(70000);
    in_writes = 0;
    const auto before = detail::page_block_reserve_stats();
    const std::uint64_t bytes_before = store.keyspace().structure_bytes();
    grow(70000);
    const auto after = detail::page_block_reserve_stats();
    EXPECT_EQ(in_writes, 0u);
    // 14 MB of new keys and values: a dozen 1 MiB blocks and seven column chunks were begun.
    EXPECT_GE(after.prepared - before.prepared, 12u);
    EXPECT_GE(after.map_calls - before.map_calls, 12u);
    EXPECT_GT(store.keyspace().structure_bytes(), bytes_before + (12u << 20));
    EXPECT_EQ(store.get("key:139999")->to_string(), value);
    store.keyspace().check_invariants();
}

}  // namespace
}  // namespace skelda::core
