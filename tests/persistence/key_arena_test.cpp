// The key arena under long write loops: values of every size class overwritten, appended to,
// shortened and deleted, keys renamed and small hashes rewritten, with the arena's invariants
// (including the per-block live-byte counts) checked after every step; evacuation refused by the
// ceiling half-way; snapshots taken while blocks are being evacuated.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>

#include "foundation/memory.h"
#include "foundation/page_block_reserve.h"
#include "store/keyspace.h"
#include "store/store.h"

namespace skelda::core {
namespace {

class Budget {
public:
    explicit Budget(std::uint64_t limit) {
        ceiling_.limit = limit;
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~Budget() { detail::active_memory_budget = previous_; }

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

std::unique_ptr<Keyspace> make_keyspace() {
    HashOptions h;
    h.rt_index_bytes = 2u << 20;
    return std::make_unique<Keyspace>(h, ListOptions{}, SetOptions{}, ArrayOptions{}, StringEncodingOptions{},
                                      MemberIndexImplementation::classic, false);
}

// Sizes around every boundary of the arena: inline, shared blocks, the last tail below and the
// first at the own-block size (a tail is the text less 5 bytes), the largest value.
constexpr std::size_t kSizes[] = {16, 100, 1024, 4000, 16388, 16389, 30000, 61440, 65534};

std::string value_of(std::mt19937_64& rng, std::size_t n) {
    std::string v(n, static_cast<char>('a' + rng() % 26));
    for (std::size_t i = 0; i < n; i += 97) v[i] = static_cast<char>('A' + rng() % 26);
    return v;
}

struct Model {
    std::map<std::string, std::string> strings;
    std::map<std::string, std::map<std::string, std::string>> hashes;
};

void expect_same(const Store& store, const Model& m) {
    EXPECT_EQ(store.keyspace().size(), m.strings.size() + m.hashes.size());
    for (const auto& [key, value] : m.strings) {
        const auto got = store.get(key);
        ASSERT_TRUE(got.has_value()) << key;
        ASSERT_EQ(got->to_string(), value) << key;
    }
    for (const auto& [key, fields] : m.hashes) {
        for (const auto& [field, value] : fields) {
            const auto got = store.hget(key, field);
            ASSERT_TRUE(got.has_value()) << key << " " << field;
            ASSERT_EQ(got->to_string(), value) << key << " " << field;
        }
    }
}

// Random writes of mixed sizes over a few dozen keys: every step keeps the arena's counts equal
// to what the keys refer to, and the values equal the model's. Halfway and at the end, a snapshot
// of the store loads back into the same keys and values.
TEST(KeyArena, MixedWriteLoopKeepsEveryValueAndTheCounts) {
    Store store{StoreOptions{}};
    Model m;
    std::mt19937_64 rng(42);
    auto key_of = [&](int k) { return "key:" + std::to_string(k); };
    auto round_trip = [&] {
        std::stringstream out;
        store.save(out, false);
        Store back{StoreOptions{}};
        std::istringstream in(out.str());
        back.load(in);
        expect_same(back, m);
        back.keyspace().check_invariants();
    };
    const int steps = 3000;
    for (int step = 0; step < steps; ++step) {
        const int k = static_cast<int>(rng() % 48);
        const std::string key = key_of(k);
        const unsigned op = rng() % 10;
        if (op < 4) {
            if (m.hashes.erase(key)) store.erase_key(key);
            const std::string v = value_of(rng, kSizes[rng() % std::size(kSizes)]);
            store.set(key, v);
            m.strings[key] = v;
        } else if (op == 4 && m.strings.count(key)) {
            const std::string more = value_of(rng, 1 + rng() % 3000);
            if (m.strings[key].size() + more.size() <= 65534) {
                store.append(key, more);
                m.strings[key] += more;
            }
        } else if (op == 5 && m.strings.count(key)) {
            const std::size_t at = rng() % (m.strings[key].size() + 1);
            const std::string bytes = value_of(rng, 1 + rng() % 200);
            if (at + bytes.size() <= 65534) {
                store.setrange(key, at, bytes);
                std::string& s = m.strings[key];
                if (s.size() < at + bytes.size()) s.resize(at + bytes.size(), '\0');
                s.replace(at, bytes.size(), bytes);
            }
        } else if (op == 6) {
            const bool had = m.strings.erase(key) + m.hashes.erase(key) != 0;
            EXPECT_EQ(store.erase_key(key), had);
        } else if (op == 7) {
            if (m.strings.erase(key)) store.erase_key(key);
            const std::string field = "f" + std::to_string(rng() % 6);
            const std::string v = value_of(rng, 1 + rng() % 40);
            store.hset(key, field, v);
            m.hashes[key][field] = v;
        } else if (op == 8 && m.strings.count(key)) {
            // A rename onto another key, which may exist (and is then replaced).
            const std::string to = key_of(static_cast<int>(rng() % 48)) + (rng() % 2 ? "" : ":r");
            if (to != key && !m.hashes.count(to)) {
                store.rename(key, to, false, 0);
                m.strings.erase(to);
                m.strings[to] = m.strings[key];
                m.strings.erase(key);
            }
        } else if (op == 9) {
            // A short value over a long one: the long one's bytes all become dead.
            if (m.hashes.erase(key)) store.erase_key(key);
            store.set(key, "short");
            m.strings[key] = "short";
        }
        ASSERT_NO_THROW(store.keyspace().check_invariants()) << "step " << step;
        if (step % 250 == 0) expect_same(store, m);
        if (step == steps / 2) round_trip();
    }
    expect_same(store, m);
    round_trip();
    EXPECT_GT(store.keyspace().storage().moved_bytes, 0u);  // evacuations ran
    // What the arena holds stays near what the keys hold: dead bytes are given back as they go.
    const auto& s = store.keyspace().storage();
    EXPECT_LE(s.accounted_bytes, 3 * (s.appended_bytes - s.dead_bytes) + 2 * s.max_block_bytes);
}

// Deleting a large arena's keys frees their blocks within bounded steps: no single step copies
// more than about a step's bytes, and the arena ends near its live size.
TEST(KeyArena, EvacuationRunsInBoundedSteps) {
    auto ks = make_keyspace();
    const std::string v(1000, 'x');
    for (int i = 0; i < 20000; ++i) ks->set_string("key:" + std::to_string(i), v);
    const auto& s = ks->storage();
    const std::uint64_t full = s.accounted_bytes;
    std::uint64_t largest_step = 0;
    for (int i = 0; i < 20000; ++i) {
        if (i % 3 == 0) continue;
        ks->erase_at(*ks->find_id("key:" + std::to_string(i)));
        const std::uint64_t live = s.appended_bytes - s.dead_bytes;
        const std::uint64_t moved = s.moved_bytes;
        ks->compact_arena_if_needed();
        ASSERT_EQ(s.appended_bytes - s.dead_bytes, live) << i;  // a move retires what it copies
        largest_step = std::max(largest_step, s.moved_bytes - moved);
    }
    EXPECT_GT(s.moved_bytes, 0u);
    EXPECT_LE(largest_step, kCompactionStepBytes + 1100);
    // Drive the pass to its end, as the writes would.
    for (int i = 0; i < 2000 && ks->compaction_due(); ++i) ks->compact_arena_if_needed();
    EXPECT_FALSE(ks->compaction_due());
    EXPECT_LT(s.accounted_bytes, full / 2);
    for (int i = 0; i < 20000; i += 3) {
        ASSERT_EQ(ks->get_string("key:" + std::to_string(i))->to_string(), v) << i;
    }
    ks->check_invariants();
}

// A compaction refused by the ceiling part-way (the moves need a new block and a longer block
// list, more than the one small victim gives back) keeps every value readable and the counts
// exact; without the ceiling it finishes.
TEST(KeyArena, RefusedEvacuationLosesNothing) {
    auto ks = make_keyspace();
    const auto& s = ks->storage();
    std::map<std::string, std::string> model;
    // Keys of 190 bytes, up to a full block list and a current block without room for one more.
    auto name = [](int i) {
        std::string key = "k" + std::to_string(i);
        return key + std::string(190 - key.size(), 'p');
    };
    for (int i = 0; !(s.blocks.size() == s.blocks.capacity() && s.blocks.size() >= 32 &&
                      s.fill + 190 > s.block_capacity);
         ++i) {
        ASSERT_LT(i, 100000);
        model[name(i)] = std::string(100 + i % 50, static_cast<char>('a' + i % 26));
        ks->set_string(name(i), model[name(i)]);
    }
    // A tail dies beside its live key: that block alone has dead bytes.
    std::string victim;
    for (std::uint64_t id = 0; id < ks->size() && victim.empty(); ++id) {
        const StringValue& v = ks->string_at(id);
        if (v.tail_block() == s.key_block[id] && v.tail_block() != s.current) victim = ks->key_at(id);
    }
    ASSERT_FALSE(victim.empty());
    ks->set_string(victim, "s");
    model[victim] = "s";
    const std::uint64_t held = s.accounted_bytes;
    {
        Budget b(1);
        EXPECT_THROW(ks->compact_arena(), MaxMemoryExceeded);
    }
    EXPECT_EQ(s.accounted_bytes, held);
    ks->check_invariants();
    for (const auto& [key, value] : model) ASSERT_EQ(ks->get_string(key)->to_string(), value) << key;
    ks->compact_arena();
    EXPECT_EQ(s.dead_bytes, 0u);
    ks->check_invariants();
    for (const auto& [key, value] : model) ASSERT_EQ(ks->get_string(key)->to_string(), value) << key;
}

// Overwrites of one large value take the block the previous value gave back: after the first
// round, no page block is mapped.
TEST(KeyArena, LargeOverwritesReuseTheirBlocks) {
    auto ks = make_keyspace();
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100; ++i) ks->set_string("big:" + std::to_string(i % 10), value_of(rng, 61440));
    const auto before = detail::page_block_reserve_stats();
    for (int i = 0; i < 2000; ++i) ks->set_string("big:" + std::to_string(i % 10), value_of(rng, 61440));
    const auto after = detail::page_block_reserve_stats();
    EXPECT_EQ(after.map_calls, before.map_calls);
    EXPECT_EQ(after.unmap_calls, before.unmap_calls);
    // Ten values of 15 pages, ten keys and the block list: nothing else is held.
    EXPECT_LE(ks->storage().accounted_bytes, 10 * 61440u + 4096);
    ks->check_invariants();
}

}  // namespace
}  // namespace skelda::core
