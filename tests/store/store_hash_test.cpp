// The Store's hash operations against a std::unordered_map model, their failure behaviour under
// the memory ceiling, the hook contract and the snapshot payload.

#include <gtest/gtest.h>

#include <cstdint>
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

using testing::Headroom;
using Model = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// Counts the change hook's calls per key. The callback is a plain function with a user pointer, so
// record is static and gets the log back through that pointer, which must stay valid while the
// store is written to.
struct HookLog {
    std::map<std::string, int> calls;
    static void record(void* user, std::string_view key) {
        static_cast<HookLog*>(user)->calls[std::string(key)]++;
    }
    // Returns the calls since the last take and removes the entry, so each step sees only its own
    // announcements.
    int take(const std::string& key) {
        const int n = calls[key];
        calls.erase(key);
        return n;
    }
};

// Copies the fields out through the iteration. A map alone would hide a field reported twice, so
// the insertion result is checked as well.
std::unordered_map<std::string, std::string> contents(const Store& store, std::string_view key) {
    std::unordered_map<std::string, std::string> out;
    store.hash_for_each(key, [&](std::string_view f, EncodedStringView v) {
        EXPECT_TRUE(out.emplace(std::string(f), v.to_string()).second) << "field visited twice";
    });
    return out;
}

// Compares the store with the model. A model entry without fields stands for a key that must not
// exist, which lets the tests erase fields from the model without removing the key's entry.
void check_all(const Store& store, const Model& model) {
    store.check_invariants();  // includes the running memory total against the full report
    for (const auto& [key, fields] : model) {
        const Hash* h = store.find_hash(key);
        if (fields.empty()) {
            ASSERT_EQ(h, nullptr) << "empty hash left as key " << key;
            ASSERT_FALSE(store.keyspace().find_id(key).has_value());
            continue;
        }
        ASSERT_NE(h, nullptr) << key;
        h->check_invariants();
        // The store's running figure is the hash's own report.
        if (h->is_full()) {
            ASSERT_EQ(h->value_bytes(), h->memory_stats().total_allocated_bytes) << key;
        }
        ASSERT_EQ(store.hlen(key), fields.size());
        ASSERT_EQ(contents(store, key), fields) << key;
    }
}

// One set of store settings for the randomized test. With a listpack_max of 4 a hash leaves the
// small form when it gets a fifth field, and with 0 it is in the full form from its first field.
struct Config {
    const char* name;
    std::int64_t listpack_max;
    HashImplementation implementation;
    bool verbatim;
    std::size_t long_value;  // length of the occasional long value
};

StoreOptions options_for(const Config& c) {
    StoreOptions o;
    o.hash_listpack_max_entries = c.listpack_max;
    o.hash_implementation = c.implementation;
    o.hash_chunk_bytes = 131072;  // the smallest chunk: records spread over many chunks
    o.string_encoding.set_verbatim(c.verbatim);
    return o;
}

class HashModel : public ::testing::TestWithParam<Config> {};

// Picks among value shapes that can be stored differently: small integers from -1000 to 999, the
// empty string, a run of one letter at least long_value bytes long, a 32-digit hex text, and in
// the remaining third of the draws a short text.
std::string random_value(std::mt19937_64& rng, std::size_t long_value) {
    switch (rng() % 6) {
        case 0: return std::to_string(static_cast<std::int64_t>(rng() % 2000) - 1000);  // packs as an integer
        case 1: return "";
        case 2: return std::string(long_value + rng() % 64, static_cast<char>('a' + rng() % 26));
        case 3: return "0123456789abcdef0123456789abcdef";  // a UUID-like hex text
        default: return "v" + std::to_string(rng() % 100000);
    }
}

TEST_P(HashModel, RandomOperationsMatchTheModel) {
    const Config cfg = GetParam();
    Store store(options_for(cfg));
    HookLog hooks;
    store.set_change_hooks({&hooks, &HookLog::record, nullptr});
    Model model;
    // The seed is fixed for each size limit, so a failing step comes up again at the same number.
    std::mt19937_64 rng(0x5eed + cfg.listpack_max);
    const std::vector<std::string> keys = {"h0", "h1", "h2"};
    // One draw in 400 gives the empty field name, which must work like any other. The rest are f1
    // to f399, few enough that writes, removals and reads often meet the same field.
    auto field = [&] {
        const std::uint64_t r = rng() % 400;
        return r == 0 ? std::string() : "f" + std::to_string(r);
    };
    for (int step = 0; step < 3000; ++step) {
        const std::string& key = keys[rng() % keys.size()];
        // Creates an empty entry for a key not seen yet, which check_all reads as a key that must
        // be absent.
        auto& m = model[key];
        const unsigned op = static_cast<unsigned>(rng() % 100);
        bool changed = false;
        if (op < 30) {
            const std::string f = field(), v = random_value(rng, cfg.long_value);
            // Looked up before the model is updated, since the assignment below adds the field.
            const bool is_new = !m.count(f);
            ASSERT_EQ(store.hset(key, f, v), is_new ? 1 : 0);
            m[f] = v;
            changed = true;
        } else if (op < 45) {
            // Owns the names and values. The views into it are taken only after the last
            // push_back, because growth moves the strings and would leave views of short ones
            // dangling.
            std::vector<std::string> texts;
            const int pairs = 1 + static_cast<int>(rng() % 12);
            for (int i = 0; i < pairs; ++i) {
                texts.push_back(field());
                texts.push_back(random_value(rng, cfg.long_value));
            }
            std::vector<std::pair<std::string_view, std::string_view>> span;
            std::uint64_t added = 0;
            // Fields are counted as added against a copy that grows along the way. Setting f1 to a
            // and then f1 to b on an empty hash adds one field, and b is what remains.
            auto before = m;
            for (int i = 0; i < pairs; ++i) {
                span.emplace_back(texts[2 * i], texts[2 * i + 1]);
                if (!before.count(texts[2 * i])) {
                    ++added;
                    before[texts[2 * i]];
                }
                m[texts[2 * i]] = texts[2 * i + 1];
            }
            ASSERT_EQ(store.hset_many(key, span), added);
            changed = true;
        } else if (op < 52) {
            const std::string f = field(), v = random_value(rng, cfg.long_value);
            const bool absent = !m.count(f);
            ASSERT_EQ(store.hsetnx(key, f, v), absent ? 1 : 0);
            if (absent) m[f] = v;
            changed = absent;
        } else if (op < 60) {
            // The fields n0 to n7 are written by this operation alone, so their text is always an
            // integer that stoll can read, and the sums stay far from overflow.
            const std::string f = "n" + std::to_string(rng() % 8);
            const std::int64_t d = static_cast<std::int64_t>(rng() % 100) - 50;
            const auto r = store.hincrby(key, f, d);
            const std::int64_t cur = m.count(f) ? std::stoll(m[f]) : 0;
            ASSERT_EQ(r, cur + d);
            m[f] = std::to_string(cur + d);
            changed = true;
        } else if (op < 80) {
            std::vector<std::string> names;
            const int n = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < n; ++i)
                names.push_back(rng() % 3 == 0 && !m.empty() ? m.begin()->first : field());
            std::vector<std::string_view> views(names.begin(), names.end());
            std::uint64_t expected = 0;
            for (const auto& f : names) expected += m.erase(f);
            ASSERT_EQ(store.hdel_many(key, views), expected);
            changed = expected != 0;
        } else if (op < 85) {
            if (m.empty()) continue;
            const auto it = m.begin();
            const bool right = rng() % 2 == 0;
            // The added x makes the expected value differ from the stored one whatever it is. The
            // field name is copied because the erase below destroys the map node it comes from.
            const std::string f = it->first, expected = right ? it->second : it->second + "x";
            ASSERT_EQ(store.hash_compare_and_delete(key, f, expected), right);
            if (right) m.erase(f);
            changed = right;
        } else if (op < 90) {
            // Optimising may rearrange the hash but must not change its contents, which the check
            // at the end of the step confirms. Whether it runs the hook is left open here.
            if (store.find_hash(key) != nullptr) {
                ASSERT_TRUE(store.optimize(key, 0.5).has_value());
            }
        } else if (op < 95) {
            // Snapshot round trip through the payload, with and without the accelerator.
            if (store.find_hash(key) == nullptr) continue;
            const bool accel = rng() % 2 == 0;
            std::string payload;
            snapshot::Writer w{&payload};
            store.save_hash_payload(*store.keyspace().find_id(key), w, accel);
            // The key has to go before its record is loaded under the same name, so the contents
            // checked afterwards come from the payload alone.
            ASSERT_TRUE(store.erase_key(key));
            snapshot::Reader r(payload);
            store.load_hash_payload(key, r, accel, true);
            // The loader must consume the record exactly, as leftover bytes would be taken for the
            // start of whatever follows.
            ASSERT_EQ(r.remaining(), 0u);
            // Drops the calls made by the erase and the load, which are not part of this step's
            // expectation.
            hooks.take(key);
        } else {
            const std::string f = field();
            const auto v = store.hget(key, f);
            ASSERT_EQ(v.has_value(), m.count(f) == 1);
            if (v) {
                ASSERT_EQ(v->to_string(), m[f]);
            }
            ASSERT_EQ(store.hexists(key, f), m.count(f) == 1);
            ASSERT_EQ(store.hstrlen(key, f), m.count(f) ? m[f].size() : 0u);
        }
        // Taken on every step that gets here, so calls cannot leak into a later step on the same
        // key. A change needs at least one call; a write that changed nothing needs none.
        // Optimising, reloading and reading are not held to the second rule.
        const int calls = hooks.take(key);
        if (changed) {
            ASSERT_GE(calls, 1) << "step " << step << ": a change was not announced";
        } else if (op < 85) {
            ASSERT_EQ(calls, 0) << "step " << step << ": no change, yet the hook ran";
        }
        ASSERT_NO_FATAL_FAILURE(check_all(store, model)) << "step " << step;
    }
}

// The configuration's name becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, HashModel,
    ::testing::Values(Config{"blob", -1, HashImplementation::efficient, false, 200},
                      Config{"four_entries", 4, HashImplementation::efficient, false, 40},
                      Config{"always_full", 0, HashImplementation::efficient, false, 40},
                      Config{"realtime", -1, HashImplementation::rt, false, 40},
                      Config{"verbatim_blob", 16, HashImplementation::efficient, true, 1200},
                      Config{"large_values", 16, HashImplementation::efficient, false, 20000}),
    [](const auto& info) { return std::string(info.param.name); });

// Many small hashes rewritten in turn leave enough dead blobs that the key arena compacts, which
// moves every live blob: the hashes must still read back.
TEST(StoreHash, KeyArenaCompactionMovesSmallBlobs) {
    Store store(StoreOptions{});
    Model model;
    std::mt19937_64 rng(7);
    // At most 1200 fields exist, so 6000 writes rewrite each about five times on average, and each
    // rewrite that changes a blob's size can leave the old blob dead in the arena.
    for (int step = 0; step < 6000; ++step) {
        const std::string key = "k" + std::to_string(rng() % 200);
        const std::string f = "f" + std::to_string(rng() % 6);
        const std::string v(1 + rng() % 60, 'x');  // size changes rebuild the blob
        store.hset(key, f, v);
        model[key][f] = v;
    }
    ASSERT_NO_FATAL_FAILURE(check_all(store, model));
    EXPECT_LT(store.keyspace().storage().dead_bytes, store.keyspace().storage().appended_bytes);
}

// Runs of writes to one small hash rewrite its blob where it lies while it is the last run of the
// arena's block; strings and other hashes written between them, and a holder of the block (as a
// snapshot holds it), send the blob elsewhere, and the held bytes never change.
TEST(StoreHash, WriteRunsOnOneKeyKeepTheArenaConsistent) {
    Store store(StoreOptions{});
    Model model;
    std::mt19937_64 rng(21);
    // A reference and not a copy, so the current block and its fill are read as they stand at each
    // step.
    const KeyspaceStorage& arena = store.keyspace().storage();
    PageBlock held;
    std::string held_bytes;
    for (int step = 0; step < 3000; ++step) {
        const std::string key = "h" + std::to_string(rng() % 40);
        const std::uint64_t run = 1 + rng() % 8;
        for (std::uint64_t i = 0; i < run; ++i) {
            const std::string f = "f" + std::to_string(rng() % 12);
            if (rng() % 5 == 0) {
                store.hdel(key, f);
                // The model keeps the key even when its last field goes; check_all then expects
                // the store to have deleted it.
                model[key].erase(f);
            } else {
                const std::string v(rng() % 40, static_cast<char>('a' + rng() % 26));
                store.hset(key, f, v);
                model[key][f] = v;
            }
        }
        // Strings from the same arena land between the runs, so a blob is not always the last
        // thing in its block.
        if (rng() % 4 == 0) store.set("s" + std::to_string(rng() % 30), std::string(rng() % 50, 's'));
        if (held) {
            // Compared on each step while the block is held, so a write into the held range shows
            // up at the step that made it.
            ASSERT_EQ(std::string(held.get(), held_bytes.size()), held_bytes) << step;
            if (rng() % 3 == 0) held.reset();
        } else if (rng() % 10 == 0 && arena.current != KeyspaceStorage::kNoBlock) {
            held = arena.blocks[arena.current];
            // Only the bytes filled so far are remembered. Appending behind them in the same block
            // is allowed; changing them is not.
            held_bytes.assign(held.get(), arena.fill);
        }
        if (step % 250 == 0) {
            ASSERT_NO_FATAL_FAILURE(check_all(store, model));
        }
    }
    held.reset();
    ASSERT_NO_FATAL_FAILURE(check_all(store, model));
}

// Writes that leave a full hash mostly dead drive compaction a bounded step at a time: the
// report shows the cycle while it runs, the dead bytes fall, and every value reads back.
TEST(StoreHash, WritesDriveIncrementalCompaction) {
    // The whole scenario runs with either way of choosing the chunks to compact.
    for (const bool knapsack : {false, true}) {
        StoreOptions o;
        o.hash_listpack_max_entries = 0;
        o.hash_chunk_bytes = 131072;
        o.hash_compaction_knapsack = knapsack;
        o.hash_compaction_work_budget = 8;
        o.string_encoding.set_verbatim(true);
        Store store(o);
        Model model;
        // Sixty-four values of 30000 bytes make 1,920,000 live bytes, enough for their replacement
        // to leave more than one MiB dead.
        for (int i = 0; i < 64; ++i) {
            const std::string f = "f" + std::to_string(i), v(30000, static_cast<char>('a' + i % 26));
            store.hset("h", f, v);
            model["h"][f] = v;
        }
        std::uint64_t peak_dead = 0, cycles = 0;
        bool active_before = false, saw_candidates = false;
        for (int step = 0; step < 3000; ++step) {
            // Each write replaces a field by a 100-byte value. On the first pass that leaves about
            // 30000 bytes dead a time, so without compaction the 35th write passes 1 MiB: 35 times
            // 30000 is 1,050,000. Later passes kill only small values while driving the cycle on.
            const std::string f = "f" + std::to_string(step % 64), v(100, step % 2 == 0 ? 'p' : 'q');
            ASSERT_EQ(store.hset("h", f, v), 0);
            model["h"][f] = v;
            const HashMemoryStats m = *store.hash_memory_stats("h");
            peak_dead = std::max(peak_dead, m.field_value_dead_bytes);
            saw_candidates |= m.field_compaction_candidates_remaining != 0;
            ASSERT_LE(m.field_compaction_fields_scanned, m.field_compaction_fields_total);
            // A cycle is counted when the report goes from active to inactive between two writes,
            // so one that began and ended within a single write is not seen.
            if (active_before && m.field_compaction_active == 0) ++cycles;
            active_before = m.field_compaction_active != 0;
            if (step % 97 == 0) {
                ASSERT_NO_FATAL_FAILURE(check_all(store, model)) << "step " << step;
            }
        }
        ASSERT_NO_FATAL_FAILURE(check_all(store, model));
        const HashMemoryStats end = *store.hash_memory_stats("h");
        // The dead bytes must first have passed 1 MiB and then end below it; without the first
        // condition the second would hold even if nothing had been compacted.
        EXPECT_GE(peak_dead, 1u << 20);
        EXPECT_LT(end.field_value_dead_bytes, 1u << 20) << "knapsack " << knapsack;
        EXPECT_GE(cycles, 1u);
        EXPECT_TRUE(saw_candidates);
        EXPECT_GT(end.field_compaction_selection_nanoseconds, 0u);
        // OPTIMIZE finishes the job: no dead byte is left.
        ASSERT_TRUE(store.optimize("h", 0.5).has_value());
        EXPECT_EQ(store.hash_memory_stats("h")->field_value_dead_bytes, 0u);
        EXPECT_EQ(store.hash_memory_stats("h")->field_compaction_active, 0u);
        ASSERT_NO_FATAL_FAILURE(check_all(store, model));
    }
}

// Rewriting every field of a large hash with values of new sizes, round after round, leaves dead
// bytes behind in every chunk; compaction driven by the writes must keep what is allocated within
// a small factor of what is live, with either donor choice.
TEST(StoreHash, ChurnKeepsAllocationNearLiveData) {
    for (const bool knapsack : {false, true}) {
        StoreOptions o;
        o.hash_compaction_knapsack = knapsack;
        o.string_encoding.set_verbatim(true);
        Store store(o);
        std::mt19937_64 rng(40);
        // Sizes average 700 bytes, so 4000 fields hold about 2.8 million live bytes, and the bound
        // below then allows about 8.4 million allocated.
        std::uniform_int_distribution<int> size(400, 1000);
        Model model;
        for (int round = 0; round < 16; ++round) {
            for (int i = 0; i < 4000; ++i) {
                const std::string f = "field:" + std::to_string(i);
                const auto letter = static_cast<char>('a' + (i + round) % 26);
                const std::string v(static_cast<std::size_t>(size(rng)), letter);
                store.hset("h", f, v);
                model["h"][f] = v;
            }
            // Measured at the end of each round without an OPTIMIZE before it, so the bound rests
            // on the compaction that the writes themselves drive.
            const HashMemoryStats m = *store.hash_memory_stats("h");
            EXPECT_LE(m.field_value_allocated_bytes, 3 * m.field_value_live_bytes)
                << "knapsack " << knapsack << " round " << round << ": " << m.field_value_allocated_bytes
                << " allocated for " << m.field_value_live_bytes << " live";
        }
        ASSERT_NO_FATAL_FAILURE(check_all(store, model));
    }
}

// ---------------------------------------------------------------- the memory ceiling

struct OomCase {
    const char* name;
    std::int64_t listpack_max;
    HashImplementation implementation;
    int fields;  // the hash's size before the operation
};

class HashOom : public ::testing::TestWithParam<OomCase> {};

// Every operation, at every headroom from 0 until it succeeds: a failure leaves the hash as it was
// or with a prefix of its changes (set_many, hdel_many), announces any change, and never leaves an
// empty key; the store stays consistent.
TEST_P(HashOom, EveryChargePointLeavesAConsistentHash) {
    const OomCase c = GetParam();
    // The loop below counts from the first to the last enumerator, so a new operation belongs
    // between kSet and kCreate and needs its own case in the switch.
    enum Op { kSet, kSetNew, kSetMany, kSetNx, kIncr, kDelMany, kCad, kCreate };
    for (int op = kSet; op <= kCreate; ++op) {
        bool done = false;
        // Fine steps of 8 bytes up to 512 catch the small charges one by one; then the headroom
        // grows by a quarter, 512 to 640 to 800, so large allocations are reached in few rounds.
        // An operation that still fails near 4 MiB is reported after the loop.
        for (std::uint64_t headroom = 0; !done && headroom < (1u << 22);
             headroom = headroom < 512 ? headroom + 8 : headroom + headroom / 4) {
            StoreOptions o;
            o.hash_listpack_max_entries = c.listpack_max;
            o.hash_implementation = c.implementation;
            Store store(o);
            HookLog hooks;
            store.set_change_hooks({&hooks, &HookLog::record, nullptr});
            for (int i = 0; i < c.fields; ++i) store.hset("k", "f" + std::to_string(i), std::string(20, 'a'));
            const auto before = contents(store, "k");
            // Forgets the calls of the setup writes, so that an entry for the key later on means
            // this operation announced something.
            hooks.calls.clear();
            std::vector<std::string> texts;
            for (int i = 0; i < 40; ++i) texts.push_back("g" + std::to_string(i));
            std::vector<std::pair<std::string_view, std::string_view>> pairs;
            for (int i = 0; i < 40; ++i)
                pairs.emplace_back(texts[i], std::string_view("a longer value that grows"));
            // After forty new fields comes a change to an existing one, so the last step of the
            // batch is an overwrite, and a refusal before it leaves f0 as it was.
            pairs.emplace_back("f0", "updated");
            std::vector<std::string_view> doomed;
            for (int i = 0; i < c.fields; ++i)
                doomed.push_back(store.find_hash("k") ? std::string_view(texts[0]) : "");
            std::vector<std::string> names;
            for (int i = 0; i < c.fields; ++i) names.push_back("f" + std::to_string(i));
            // Names every field of the hash, so a removal that completes also deletes the key.
            std::vector<std::string_view> all_fields(names.begin(), names.end());
            try {
                // Limits the operation alone: the setup ran before it, and the scope ends with the
                // try block, before the checks read the store.
                Headroom scope(store, headroom);
                switch (op) {
                    case kSet: store.hset("k", "f0", std::string(300, 'z')); break;
                    case kSetNew: store.hset("k", "new", std::string(300, 'z')); break;
                    case kSetMany: store.hset_many("k", pairs); break;
                    case kSetNx: store.hsetnx("k", "new", "v"); break;
                    case kIncr: store.hincrby("k", "n", 5); break;
                    case kDelMany: store.hdel_many("k", all_fields); break;
                    case kCad: store.hash_compare_and_delete("k", "f0", std::string(20, 'a')); break;
                    // Works on a second key, so k must come out unchanged and only fresh can be
                    // left part-way.
                    case kCreate: store.hset_many("fresh", pairs); break;
                }
                done = true;
            } catch (const MaxMemoryExceeded&) {
            }
            ASSERT_NO_THROW(store.check_invariants()) << c.name << " op " << op << " headroom " << headroom;
            if (const Hash* h = store.find_hash("k")) h->check_invariants();
            // The new key may be missing or hold a prefix of the pairs, but it must not exist
            // without fields.
            if (const Hash* h = store.find_hash("fresh")) {
                h->check_invariants();
                ASSERT_GT(h->size(), 0u);
            }
            const auto after = contents(store, "k");
            // The rest applies to failures only; after a success the loop condition ends the
            // search.
            if (done) continue;
            if (after != before) {
                // The readers of the store rely on the hook to learn of changes, so an operation
                // that throws still has to announce what it already did.
                ASSERT_GE(hooks.calls["k"], 1) << "a part-way change was not announced";
                // Only prefixes of the operation's own changes are allowed.
                for (const auto& [f, v] : after) {
                    const auto old = before.find(f);
                    if (old != before.end() && old->second == v) continue;
                    // Only the two operations that overwrite may leave a new or different value
                    // behind after a refusal; the others must not have touched any value.
                    ASSERT_TRUE(op == kSetMany || op == kSet) << "unexpected change of " << f;
                }
                for (const auto& [f, v] : before) {
                    if (!after.count(f)) {
                        // Likewise a field may be gone only after an operation that deletes. A
                        // refused write that lost a field fails here.
                        ASSERT_TRUE(op == kDelMany || op == kCad) << f << " lost";
                    }
                }
            } else {
                // Asks with count because the index operator would create the entry. An entry here
                // means the hook ran although nothing changed.
                ASSERT_EQ(hooks.calls.count("k"), 0u) << "hook without a change";
            }
            // A key with zero fields would be visible as an existing empty hash, which no
            // operation may leave.
            ASSERT_FALSE(store.keyspace().find_id("k").has_value() && store.hlen("k") == 0);
        }
        ASSERT_TRUE(done) << c.name << " op " << op << " never succeeded";
    }
}

// The converting case starts with 8 fields at a limit of 8, so the next new field has to change
// the form while memory is limited. The full and real-time cases start with 30 fields already in
// the full form.
INSTANTIATE_TEST_SUITE_P(Forms, HashOom,
                         ::testing::Values(OomCase{"small", -1, HashImplementation::efficient, 6},
                                           OomCase{"converting", 8, HashImplementation::efficient, 8},
                                           OomCase{"full", 0, HashImplementation::efficient, 30},
                                           OomCase{"realtime", -1, HashImplementation::rt, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// HDEL of several fields that runs out of memory part-way (a full hash needs a relocation block
// for the field it moves) keeps the removed fields removed, announces them and deletes the key
// when it became empty.
TEST(StoreHash, PartialRemovalStillAnnouncesAndDeletes) {
    StoreOptions o;
    o.hash_listpack_max_entries = 0;
    Store store(o);
    HookLog hooks;
    store.set_change_hooks({&hooks, &HookLog::record, nullptr});
    // 66 fields; f65's value grows, so it is relocated (a block for ids 64-127). Removing f64
    // moves f65 into id 64 within that block; removing f0 then moves the relocated last field into
    // group 0, which needs a block of its own: the charge fails after the first removal.
    for (int i = 0; i < 66; ++i) store.hset("k", "f" + std::to_string(i), "v");
    store.hset("k", "f65", std::string(100, 'g'));
    hooks.calls.clear();
    const std::string_view fields[] = {"f64", "f0"};
    bool threw = false;
    try {
        // No further byte may be charged, so the first removal passes only because it needs no
        // memory, and the second fails at its first charge.
        Headroom scope(store, 0);
        store.hdel_many("k", fields);
    } catch (const MaxMemoryExceeded&) {
        threw = true;
    }
    ASSERT_TRUE(threw);
    EXPECT_FALSE(store.hexists("k", "f64"));
    // f65 was moved into the place of f64, so its long value must still be found under its own
    // name.
    EXPECT_EQ(store.hget("k", "f65")->to_string(), std::string(100, 'g'));
    // The refused removal leaves its field in place; it is not half removed.
    EXPECT_TRUE(store.hexists("k", "f0"));
    // One call covers the whole HDEL, although it ended in an exception.
    EXPECT_EQ(hooks.take("k"), 1);
    store.check_invariants();
}

// ---------------------------------------------------------------- hooks and results

TEST(StoreHash, HookContract) {
    Store store(StoreOptions{});
    HookLog hooks;
    store.set_change_hooks({&hooks, &HookLog::record, nullptr});
    store.hset("k", "a", "1");
    EXPECT_EQ(hooks.take("k"), 1);
    EXPECT_EQ(store.hset("k", "a", "1"), 0);  // same value: still announced
    EXPECT_EQ(hooks.take("k"), 1);
    EXPECT_EQ(store.hsetnx("k", "a", "2"), 0);
    EXPECT_EQ(hooks.take("k"), 0);
    // 1 plus the largest 64-bit integer would overflow, so the increment is refused, nothing is
    // announced and the old value stays.
    EXPECT_EQ(store.hincrby("k", "a", std::numeric_limits<std::int64_t>::max()), std::nullopt);
    EXPECT_EQ(hooks.take("k"), 0);
    EXPECT_EQ(store.hget("k", "a")->to_string(), "1");
    EXPECT_FALSE(store.hdel("k", "zz"));
    EXPECT_EQ(hooks.take("k"), 0);
    EXPECT_TRUE(store.hdel("k", "a"));  // the last field: the key goes, one call
    EXPECT_EQ(hooks.take("k"), 1);
    EXPECT_FALSE(store.keyspace().find_id("k"));
    // A failed increment on a missing key creates nothing.
    store.hset("s", "x", "letters");
    EXPECT_EQ(store.hincrby("new", "x", 1), 1);
    // The stored text is not a number, so both kinds of increment give no result and leave it
    // alone.
    EXPECT_EQ(store.hincrbyfloat("s", "x", 1.0), std::nullopt);
    EXPECT_EQ(store.hincrby("s", "x", 1), std::nullopt);
    store.check_invariants();
}

TEST(StoreHash, IncrementTextsAndBounds) {
    Store store(StoreOptions{});
    struct Case {
        const char* start;  // null: absent field
        double increment;
        const char* expected;  // null: refused
    };
    // Plain decimal notation, never an exponent.
    const std::string one_e300 = "1" + std::string(300, '0');
    // The sum is computed in doubles: 5 + 1e300 rounds back to 1e300 and is written as a 1 and 300
    // zeros. A negative zero is written as 0. Twice the largest double is infinite, so it is
    // refused, as are a text that is no number and one with a leading space.
    const Case cases[] = {
        {nullptr, 0.1, "0.1"},
        {nullptr, -0.0, "0"},
        {nullptr, 1.5, "1.5"},
        {"10.5", 0.1, "10.6"},
        {"1e3", 1.0, "1001"},
        {"5", 1e300, one_e300.c_str()},
        {"abc", 1.0, nullptr},
        {" 1", 1.0, nullptr},
        {"1.7976931348623157e308", 1.7976931348623157e308, nullptr},
        {"3", -3.0, "0"},
    };
    for (const Case& c : cases) {
        // Removes what the previous case stored, so a case with a null start meets a missing
        // field.
        store.erase_key("k");
        if (c.start) store.hset("k", "f", c.start);
        const auto r = store.hincrbyfloat("k", "f", c.increment);
        if (!c.expected) {
            EXPECT_EQ(r, std::nullopt) << (c.start ? c.start : "absent");
            continue;
        }
        ASSERT_TRUE(r) << (c.start ? c.start : "absent");
        EXPECT_EQ(*r, c.expected);
        // The returned text must also be the stored one, so a later read sees the same digits.
        EXPECT_EQ(store.hget("k", "f")->to_string(), c.expected);
    }
    const std::int64_t max = std::numeric_limits<std::int64_t>::max(),
                       min = std::numeric_limits<std::int64_t>::min();
    struct ICase {
        const char* start;
        std::int64_t increment;
        std::optional<std::int64_t> expected;
    };
    // Both ends of the range can be reached but not passed. The integer parser takes leading
    // zeros, so 007 plus 1 is 8, but refuses a leading space, a plus sign and a decimal point.
    const ICase icases[] = {
        {nullptr, 5, 5},
        {"9223372036854775806", 1, max},
        {"9223372036854775807", 1, std::nullopt},
        {"-9223372036854775807", -1, min},
        {"-9223372036854775808", -1, std::nullopt},
        {" 1", 1, std::nullopt},
        {"+1", 1, std::nullopt},
        {"1.0", 1, std::nullopt},
        {"007", 1, 8},
    };
    for (const ICase& c : icases) {
        store.erase_key("k");
        if (c.start) store.hset("k", "f", c.start);
        EXPECT_EQ(store.hincrby("k", "f", c.increment), c.expected) << (c.start ? c.start : "absent");
    }
}

TEST(StoreHash, SetIfGreaterAndCompareAndDelete) {
    Store store(StoreOptions{});
    // An absent field counts as minus infinity, and the comparison is strict, so this write does
    // not happen and no key may be left behind.
    EXPECT_EQ(store.hash_set_if_greater("k", "f", -std::numeric_limits<double>::infinity(), "-inf"), false);
    EXPECT_FALSE(store.keyspace().find_id("k"));
    EXPECT_EQ(store.hash_set_if_greater("k", "f", 5, "5"), true);
    // The number 5 is not greater than the stored 5, so the new text 5.0 is not stored either.
    EXPECT_EQ(store.hash_set_if_greater("k", "f", 5, "5.0"), false);
    // The comparison is numeric: as texts, 10 would sort before 5.
    EXPECT_EQ(store.hash_set_if_greater("k", "f", 10, "10"), true);
    EXPECT_EQ(store.hget("k", "f")->to_string(), "10");
    EXPECT_EQ(store.hash_set_if_greater("k", "g", -1e300, "x"), true);  // absent counts as -inf
    store.hset("k", "letter", "q");
    // A stored value that is not a number gives no result, which differs from false, the answer
    // for a number that is not greater.
    EXPECT_EQ(store.hash_set_if_greater("k", "letter", 1, "1"), std::nullopt);
    // Deletion compares texts and not numbers, so 10.0 does not match the stored 10.
    EXPECT_FALSE(store.hash_compare_and_delete("k", "f", "10.0"));
    EXPECT_TRUE(store.hash_compare_and_delete("k", "f", "10"));
    // The third argument only decides the comparison; what was stored for g is the text x.
    EXPECT_TRUE(store.hash_compare_and_delete("k", "g", "x"));
    EXPECT_TRUE(store.hash_compare_and_delete("k", "letter", "q"));
    // The three deletions removed the last fields, and the key went with them.
    EXPECT_FALSE(store.keyspace().find_id("k"));
}

TEST(StoreHash, ImplementationChoice) {
    Store store(StoreOptions{});
    store.hset("rt", "f", "v", HashImplementation::rt);
    store.hset("plain", "f", "v");
    EXPECT_EQ(store.hash_memory_stats("rt")->implementation, 1);
    // A real-time hash has the full form even with a single field, while the default one starts
    // small.
    EXPECT_TRUE(store.find_hash("rt")->is_full());
    EXPECT_FALSE(store.find_hash("plain")->is_full());
    store.hset("plain", "g", "v", HashImplementation::rt);  // an existing hash keeps its form
    EXPECT_EQ(store.hash_memory_stats("plain")->implementation, 0);
    store.hdel("rt", "f");
    EXPECT_FALSE(store.keyspace().find_id("rt"));
    // With the store-wide option, a write that names no implementation creates a real-time hash.
    StoreOptions o;
    o.real_time = true;
    Store rt_store(o);
    rt_store.hset("k", "f", "v");
    EXPECT_EQ(rt_store.hash_memory_stats("k")->implementation, 1);
    rt_store.check_invariants();
    store.check_invariants();
}

TEST(StoreHash, ScanWindows) {
    // Runs once for the small and once for the full form, which must return the same cursors.
    for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{0}}) {
        StoreOptions o;
        o.hash_listpack_max_entries = limit;
        Store store(o);
        for (int i = 0; i < 25; ++i) store.hset("k", "f" + std::to_string(i), "v");
        std::vector<std::uint64_t> cursors;
        std::uint64_t cursor = 0, seen = 0;
        // A do loop, because 0 is both the cursor that starts a scan and the one that ends it.
        do {
            cursor = store.hscan(
                "k", cursor, 0, [](std::string_view) { return true; },
                [&](std::string_view, EncodedStringView) { ++seen; });
            cursors.push_back(cursor);
        } while (cursor != 0);
        // Positions are walked from the top down, each step ending at the cursor it returns.
        EXPECT_EQ(cursors, (std::vector<std::uint64_t>{15, 5, 0}));
        EXPECT_EQ(seen, 25u);
        // A cursor beyond the field count (the hash shrank since) resumes at the top.
        seen = 0;
        EXPECT_EQ(store.hscan(
                      "k", 99, 10, [](std::string_view) { return true; },
                      [&](std::string_view, EncodedStringView) { ++seen; }),
                  15u);
        EXPECT_EQ(seen, 10u);
        int visited = 0;
        int examined = 0;
        // The filter accepts only the second field it is shown. Three fields are examined, 24, 23
        // and 22, so the cursor is 22 with one visit: the count limits what is examined, not what
        // matches.
        EXPECT_EQ(store.hscan(
                      "k", 0, 3, [&](std::string_view) { return examined++ == 1; },
                      [&](std::string_view, EncodedStringView) { ++visited; }),
                  22u);
        EXPECT_EQ(visited, 1);
    }
}

// A full hash whose fields fit the small form again returns to it on removal or optimisation; a
// hash of 8,192 fields never does.
TEST(StoreHash, DemotionRules) {
    StoreOptions o;
    o.hash_listpack_max_entries = 8;
    Store store(o);
    // The ninth field passes the limit of 8 and turns the hash into the full form.
    for (int i = 0; i < 9; ++i) store.hset("k", "f" + std::to_string(i), "v");
    EXPECT_TRUE(store.find_hash("k")->is_full());
    // Back at 8 fields, the removal itself returns the hash to the small form, without an
    // OPTIMIZE.
    store.hdel("k", "f8");
    EXPECT_FALSE(store.find_hash("k")->is_full());
    EXPECT_EQ(store.hlen("k"), 8u);
    store.check_invariants();

    Store blob{StoreOptions{}};
    std::vector<std::string> names;
    // One field above 8,192, so the single removal below leaves exactly the count at which the
    // full form stays.
    for (int i = 0; i < 8193; ++i) names.push_back(std::to_string(i));
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& n : names) pairs.emplace_back(n, "");
    blob.hset_many("k", pairs);
    EXPECT_TRUE(blob.find_hash("k")->is_full());
    blob.hdel("k", "0");
    ASSERT_TRUE(blob.optimize("k", 0).has_value());
    EXPECT_TRUE(blob.find_hash("k")->is_full());
    // Integer arithmetic for the index rebuilt for 8192 fields: 8192 * 32 / 31 is 8456, plus 16 is
    // 8472, rounded down to a multiple of 16 is 8464 slots. At 5 bytes a slot and 16 more this
    // gives 42336 bytes.
    EXPECT_EQ(blob.hash_memory_stats("k")->field_index_allocated_bytes,
              (8192 * 32 / 31 + 16) / 16 * 16 * 5 + 16);
    blob.check_invariants();
}

TEST(StoreHash, CopyAndRenameKeepIndependentHashes) {
    for (const std::int64_t limit : {std::int64_t{-1}, std::int64_t{0}}) {
        StoreOptions o;
        o.hash_listpack_max_entries = limit;
        Store store(o);
        for (int i = 0; i < 20; ++i) store.hset("src", "f" + std::to_string(i), std::to_string(i));
        ASSERT_EQ(store.copy("src", "dst", false, 0), CopyResult::copied);
        // Each side is changed after the copy, one by an overwrite and one by a removal, and
        // neither change may show on the other side.
        store.hset("src", "f0", "changed");
        store.hdel("dst", "f1");
        EXPECT_EQ(store.hget("dst", "f0")->to_string(), "0");
        EXPECT_TRUE(store.hexists("src", "f1"));
        ASSERT_EQ(store.rename("dst", "moved", false, 0), RenameResult::moved);
        // Twenty fields were copied and one removed, and the rename carries the remaining 19
        // along.
        EXPECT_EQ(store.hlen("moved"), 19u);
        EXPECT_EQ(store.type_of("moved"), KeyType::hash);
        store.check_invariants();
    }
}

// ---------------------------------------------------------------- snapshot payload

std::string payload_of(const std::vector<std::pair<std::string, std::string>>& pairs, std::uint8_t impl = 0) {
    // Builds a record by hand: the implementation byte, a double, the pair count and the pairs.
    // The flag byte that ends a complete record is left out, so the tests can add a right one, a
    // wrong one or none.
    std::string p;
    snapshot::Writer w{&p};
    w.u8(impl);
    w.f64(1.189207115002721);
    w.u64(pairs.size());
    for (const auto& [f, v] : pairs) {
        w.str(f);
        w.str(v);
    }
    return p;
}

// Loads under the fixed key k, which the tests then look up, either to compare the contents or to
// make sure nothing was left.
void load(Store& store, const std::string& payload, bool accel = true) {
    snapshot::Reader r(payload);
    store.load_hash_payload("k", r, accel, true);
}

TEST(StoreHash, SnapshotRoundTripAcrossSettings) {
    StoreOptions full;
    full.hash_listpack_max_entries = 0;
    Store source(full);
    for (int i = 0; i < 100; ++i) source.hset("k", "f" + std::to_string(i), std::to_string(i * 1000));
    // Removing a field before saving leaves 99 of the 100, so the saved index is one that has seen
    // a deletion.
    source.hdel("k", "f7");
    std::string payload;
    snapshot::Writer w{&payload};
    source.save_hash_payload(*source.keyspace().find_id("k"), w, true);
    for (const bool accel : {true, false}) {
        Store target(StoreOptions{});  // would keep 99 fields small, but the accelerator forces full
        load(target, payload, accel);
        EXPECT_TRUE(target.find_hash("k")->is_full());
        EXPECT_EQ(contents(target, "k"), contents(source, "k"));
        target.check_invariants();
        target.find_hash("k")->check_invariants();
    }
    // A real-time record stays real-time whatever the loader's default.
    Store rt_source(StoreOptions{});
    rt_source.hset("k", "a", "1", HashImplementation::rt);
    std::string rt_payload;
    snapshot::Writer rw{&rt_payload};
    // The real-time hash is the only key of its store, so its id is 0.
    rt_source.save_hash_payload(0, rw, true);
    EXPECT_EQ(rt_payload.back(), 0);  // no accelerator for a real-time index
    Store loader(StoreOptions{});
    load(loader, rt_payload);
    EXPECT_EQ(loader.hash_memory_stats("k")->implementation, 1);
    loader.check_invariants();
}

TEST(StoreHash, HostileSnapshotRecordsAreRefused) {
    // Adds the byte that tells the loader whether an accelerator follows the pairs.
    auto with_flag = [](std::string p, std::uint8_t flag) {
        p.push_back(static_cast<char>(flag));
        return p;
    };
    // Two well-formed pairs without the flag byte, the common start of most cases below.
    const auto two = payload_of({{"a", "1"}, {"b", "2"}});
    // An accelerator: capacity, size, tombstones, control bytes, ids.
    auto accel = [&](std::uint64_t cap, std::uint64_t size, std::uint64_t tomb,
                     std::vector<std::uint8_t> control, std::vector<std::uint32_t> ids) {
        std::string p = with_flag(two, 1);
        snapshot::Writer w{&p};
        w.u64(cap);
        w.u64(size);
        w.u64(tomb);
        for (auto c : control) w.u8(c);
        for (auto id : ids) w.u32(id);
        return p;
    };
    // A capacity of 16 goes with 32 control bytes: one for each slot and 16 more behind them.
    std::vector<std::uint8_t> ctl(32, 0x80);
    // A valid-looking table whose two occupied slots both claim id 1 (a field is never found).
    std::vector<std::uint8_t> bad_ids = ctl;
    // The bytes at 16 and 17 repeat those of slots 0 and 1. They have to agree, or the record
    // would be wrong in more than the one way the case is about.
    bad_ids[0] = bad_ids[16] = 0x01;
    bad_ids[1] = bad_ids[17] = 0x02;
    std::vector<std::uint32_t> ids(16, 0);
    ids[0] = 1;
    ids[1] = 1;
    std::vector<std::uint32_t> out_of_range(16, 0);
    // The record has two fields, so only ids 0 and 1 exist and 7 points past them.
    out_of_range[0] = 7;
    out_of_range[1] = 0;
    struct Case {
        const char* name;
        std::string payload;
    };
    // Each record should fail for the reason in its name. The one with capacity 20, for example,
    // brings 36 control bytes and 20 ids, which fit that capacity, so the capacity itself is what
    // is wrong.
    const Case cases[] = {
        {"implementation byte 2", with_flag(payload_of({{"a", "1"}}, 2), 0)},
        {"truncated pair", two.substr(0, two.size() - 1)},
        {"missing flag", two},
        {"flag 2", with_flag(two, 2)},
        {"duplicate small field", with_flag(payload_of({{"a", "1"}, {"a", "2"}}), 0)},
        {"count beyond the record",
         [] {
             std::string p;
             snapshot::Writer w{&p};
             w.u8(0);
             w.f64(1.2);
             // Claims 2^40 pairs and then ends, so the count has to be held against the bytes that
             // remain.
             w.u64(std::uint64_t{1} << 40);
             return p;
         }()},
        {"capacity not a multiple of 16",
         accel(20, 2, 0, std::vector<std::uint8_t>(36, 0x80), std::vector<std::uint32_t>(20))},
        {"size above capacity", accel(16, 17, 0, ctl, std::vector<std::uint32_t>(16))},
        {"counts disagree with control", accel(16, 2, 0, ctl, std::vector<std::uint32_t>(16))},
        {"id out of range", accel(16, 2, 0, bad_ids, out_of_range)},
        {"ids not matching fields", accel(16, 2, 0, bad_ids, ids)},
        {"short accelerator", accel(16, 0, 0, {0x80, 0x80}, {})},
    };
    for (const Case& c : cases) {
        Store store(StoreOptions{});
        EXPECT_THROW(load(store, c.payload), snapshot::snapshot_error) << c.name;
        // A refused record must not leave a key behind, even if some pairs were read before the
        // fault was found.
        EXPECT_FALSE(store.keyspace().find_id("k")) << c.name;
        store.check_invariants();
    }
    // Duplicates are refused in the full form too.
    StoreOptions full;
    full.hash_listpack_max_entries = 0;
    Store store(full);
    // The same duplicate as among the cases above, but with a limit of 0, so it has to be found
    // while the full form is built.
    EXPECT_THROW(load(store, with_flag(payload_of({{"a", "1"}, {"a", "2"}}), 0)), snapshot::snapshot_error);
    EXPECT_FALSE(store.keyspace().find_id("k"));
    store.check_invariants();
}

}  // namespace
}  // namespace skelda::core
