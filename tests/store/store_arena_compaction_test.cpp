// The key arena compaction of a large keyspace, spread over commands: keys, string tails and
// small-hash blobs keep reading back while keys are written, created and deleted between the
// steps, also when steps fail for memory, and a cycle ends by returning the old blocks.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/memory.h"
#include "store/store.h"
#include "store/store_headroom.h"

namespace skelda::core {
namespace {

struct Model {
    std::unordered_map<std::string, std::map<std::string, std::string>> hashes;
    std::unordered_map<std::string, std::string> strings;
};

void check_all(const Store& store, const Model& m) {
    ASSERT_NO_THROW(store.check_invariants());
    for (const auto& [key, fields] : m.hashes) {
        ASSERT_EQ(store.hlen(key), fields.size()) << key;
        for (const auto& [f, v] : fields) {
            const auto got = store.hget(key, f);
            ASSERT_TRUE(got.has_value()) << key << " " << f;
            ASSERT_EQ(got->to_string(), v) << key << " " << f;
        }
    }
    for (const auto& [key, v] : m.strings) {
        const auto got = store.get(key);
        ASSERT_TRUE(got.has_value()) << key;
        ASSERT_EQ(got->to_string(), v) << key;
    }
}

TEST(StoreArenaCompaction, SpreadOverCommandsWhileKeysChange) {
    Store store(StoreOptions{});
    Model m;
    std::mt19937_64 rng(99);
    auto text = [&](std::size_t n) {
        std::string s(n, 'a');
        for (char& c : s) c = static_cast<char>('a' + rng() % 26);
        return s;
    };
    std::vector<std::string> hash_keys, string_keys;
    for (int i = 0; i < 20000; ++i) {
        hash_keys.push_back("hash:" + std::to_string(i));
        for (int f = 0; f < 8; ++f) {
            const std::string v = text(8 + rng() % 8);
            store.hset(hash_keys.back(), "f" + std::to_string(f), v);
            m.hashes[hash_keys.back()]["f" + std::to_string(f)] = v;
        }
    }
    for (int i = 0; i < 15000; ++i) {
        string_keys.push_back("str:" + std::to_string(i));
        const std::string v = text(40 + rng() % 80);  // a tail in the arena
        store.set(string_keys.back(), v);
        m.strings[string_keys.back()] = v;
    }
    ASSERT_NO_FATAL_FAILURE(check_all(store, m));
    const auto& arena = store.keyspace().storage();
    ASSERT_GT(arena.appended_bytes - arena.dead_bytes, kSpreadCompactionLiveBytes);

    int running_calls = 0, cycles = 0, failed = 0;
    bool was_running = false;
    std::uint64_t peak_accounted = 0, created = 0;
    for (int step = 0; step < 100000; ++step) {
        const unsigned op = static_cast<unsigned>(rng() % 100);
        const bool tight = step % 10000 >= 9800;  // stretches where memory is refused
        try {
            std::unique_ptr<testing::Headroom> limit;
            if (tight) limit = std::make_unique<testing::Headroom>(store, 0);
            if (op < 50) {
                const std::string& key = hash_keys[rng() % hash_keys.size()];
                const std::string f = "f" + std::to_string(rng() % 8), v = text(4 + rng() % 20);
                store.hset(key, f, v);
                m.hashes[key][f] = v;
            } else if (op < 75) {
                const std::string& key = string_keys[rng() % string_keys.size()];
                const std::string v = text(20 + rng() % 100);
                store.set(key, v);
                m.strings[key] = v;
            } else if (op < 88 || store.keyspace().arena_compaction_running()) {
                // No key is created while a cycle runs, so the last id, which a deletion moves
                // into the freed one, is an old key the cursor has not reached yet.
                if (rng() % 2 == 0) {
                    const std::string& key = hash_keys[rng() % hash_keys.size()];
                    store.erase_key(key);
                    m.hashes.erase(key);
                } else {
                    const std::string& key = string_keys[rng() % string_keys.size()];
                    store.erase_key(key);
                    m.strings.erase(key);
                }
            } else {
                const std::string key = "new:" + std::to_string(created++);
                const std::string v = text(30 + rng() % 30);
                store.set(key, v);
                m.strings[key] = v;
                string_keys.push_back(key);
            }
        } catch (const MaxMemoryExceeded&) {
            ++failed;  // the write did not happen; the model did not change either
        }
        const bool running = store.keyspace().arena_compaction_running();
        running_calls += running ? 1 : 0;
        if (was_running && !running) {
            // The old blocks are gone: nothing may refer to them.
            ++cycles;
            ASSERT_NO_FATAL_FAILURE(check_all(store, m)) << "step " << step;
        }
        was_running = running;
        peak_accounted = std::max(peak_accounted, arena.accounted_bytes);
        if (step % 10000 == 9999) {
            ASSERT_NO_FATAL_FAILURE(check_all(store, m)) << "step " << step;
        }
    }
    ASSERT_NO_FATAL_FAILURE(check_all(store, m));
    EXPECT_GE(cycles, 1);
    EXPECT_GT(running_calls, 20);  // a cycle spans many commands
    EXPECT_GT(failed, 0);
    EXPECT_LT(arena.accounted_bytes, peak_accounted);
    // Finish any cycle: what is left is the live bytes and fresh dead ones only.
    for (int i = 0; i < 100000 && store.keyspace().arena_compaction_running(); ++i) {
        store.keyspace().compact_arena_step();
    }
    EXPECT_FALSE(store.keyspace().arena_compaction_running());
    ASSERT_NO_FATAL_FAILURE(check_all(store, m));
}

}  // namespace
}  // namespace skelda::core
