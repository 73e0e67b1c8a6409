// The Store's array operations: a randomized workload over several keys against a reference,
// with the running memory total checked against the full report after every step; the
// key-changed hook; failed writes that must not leave empty keys; memory exhaustion at every
// charge point; COPY and RENAME of arrays.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "store/store.h"
#include "store/store_headroom.h"

namespace skelda::core {
namespace {

using Elements = std::map<std::uint64_t, std::string>;
// The expected state of one key. Elements are ordered by index, so the last entry gives the
// length. A key exists in the model exactly when the store must hold it, and an array that was
// only seeked has an entry with a cursor and no elements.
struct ModelArray {
    Elements elements;
    std::uint64_t cursor = 0;
};

// Counts the change hook's calls per key. The store is handed a raw pointer to this log, so the
// log must stay in place while writes run. Reading a count through the map's index operator adds a
// zero entry, which the comparisons here tolerate.
struct HookLog {
    std::map<std::string, int> calls;
    void attach(Store& store) {
        store.set_change_hooks(
            {this,
             [](void* user, std::string_view key) { ++static_cast<HookLog*>(user)->calls[std::string(key)]; },
             nullptr});
    }
};

// The assertion leaves only this helper when it fails, so a caller that must stop at the first bad
// step wraps the call in ASSERT_NO_FATAL_FAILURE.
void expect_consistent(const Store& store) {
    ASSERT_EQ(store.tracked_usage(), store.memory_report().total);
    store.check_invariants();
}

// Returns an empty map both for a missing key and for an array without elements; a test that must
// tell them apart also asks type_of or find_array.
Elements elements_of(const Store& store, std::string_view key) {
    Elements e;
    if (const Array* a = store.find_array(key)) {
        // The array reports a broken invariant as text and a sound state as null. Null is mapped
        // to an empty string first, because a std::string cannot be built from a null pointer.
        const char* broken = a->check_invariants();
        EXPECT_EQ(std::string(broken == nullptr ? "" : broken), "");
        a->for_each([&](std::uint64_t i, const EncodedStringView& v) { e[i] = v.to_string(); });
    }
    return e;
}

constexpr ArrayImplementation kClassic = ArrayImplementation::classic;
constexpr ArrayImplementation kRealtime = ArrayImplementation::realtime;

TEST(StoreArray, RandomWorkloadMatchesReference) {
    StoreOptions o;
    // With 16 slots to a slice, the usual classic range of 300 indexes already spreads over 19
    // slices, so short runs cross slice borders often.
    o.array_slice_slots = 16;
    o.array_initial_depth = 2;
    Store store(o);
    HookLog hooks;
    hooks.attach(store);
    std::map<std::string, ModelArray> model;
    // The first letter of the key fixes its implementation for the whole run: c for classic, r for
    // real-time.
    const std::vector<std::string> keys = {"c1", "c2", "r1", "r2"};
    std::mt19937_64 rng(7);
    for (int step = 0; step < 3000; ++step) {
        const std::string& key = keys[rng() % keys.size()];
        const ArrayImplementation impl = key[0] == 'r' ? kRealtime : kClassic;
        // Real-time keys stay below 4096. Classic keys mostly use a dense range of 300, and one
        // time in four a range of 2^40, which puts far-apart indexes into the same array.
        const std::uint64_t span = impl == kRealtime ? 16 * 16 * 16 : (rng() % 4 == 0 ? (1ull << 40) : 300);
        const std::uint64_t index = rng() % span;
        const int before_hooks = hooks.calls[key];
        // Must be read before the cases below touch model[key], since that access creates the
        // entry.
        const bool existed = model.count(key) != 0;
        switch (rng() % 6) {
            case 0: {
                const std::string v = std::to_string(rng() % 100000);
                const std::string_view values[] = {v, "next"};
                // A second value is written only if its index is still inside the range: with a
                // span of 300, index 299 gets one value and index 298 gets two.
                const std::uint64_t n = index + 1 < span ? 2 : 1;
                EXPECT_EQ(store.arset(key, index, std::span(values, n), impl), n);
                model[key].elements[index] = v;
                if (n == 2) model[key].elements[index + 1] = "next";
                // One ARSET announces the key once, however many values it wrote.
                EXPECT_EQ(hooks.calls[key], before_hooks + 1);
                break;
            }
            case 1: {
                // Both items can name the same index: with a span of 300 and index 50, 350 % 300
                // is 50 again. The call still returns 2, as it counts items, and the later value
                // wins, as in the model.
                const ArrayItem items[] = {{index, "m1"}, {(index * 7) % span, "m2"}};
                EXPECT_EQ(store.armset(key, items, impl), 2u);
                model[key].elements[index] = "m1";
                model[key].elements[(index * 7) % span] = "m2";
                break;
            }
            case 2: {
                // The list may name one index twice, when the random index is also the highest
                // one. The second model erase then returns 0, so the element counts once.
                std::vector<std::uint64_t> del = {index};
                if (existed && !model[key].elements.empty())
                    del.push_back(model[key].elements.rbegin()->first);
                std::uint64_t expected = 0;
                if (existed) {
                    for (const std::uint64_t i : del) expected += model[key].elements.erase(i);
                }
                EXPECT_EQ(store.ardel(key, del), expected);
                // This also covers an array holding only a cursor: nothing is removed and the
                // count is 0, yet the key goes and the hook runs once.
                if (existed && model[key].elements.empty()) {
                    model.erase(key);  // an emptied, unreserved array is deleted
                    EXPECT_EQ(hooks.calls[key], before_hooks + 1);
                } else {
                    EXPECT_EQ(hooks.calls[key], before_hooks + (expected > 0 ? 1 : 0));
                }
                break;
            }
            case 3: {
                ModelArray& m = model[key];
                // Two values are about to be inserted, so a cursor too near the end of this step's
                // range goes back to 0 first. For a real-time key, 4094 + 2 reaches 4096 and
                // resets. The extra seek is a write of its own, so this case compares no hook
                // count.
                if (m.cursor + 2 >= span) m.cursor = 0, store.arseek(key, 0, impl);
                const std::string_view values[] = {"i1", "i2"};
                // The result is the index of the first inserted value, which is the cursor before
                // the call.
                EXPECT_EQ(store.arinsert(key, values, impl), m.cursor);
                m.elements[m.cursor] = "i1";
                m.elements[m.cursor + 1] = "i2";
                m.cursor += 2;
                break;
            }
            // A seek alone creates the key, and it is announced even if the cursor does not move.
            case 4:
                store.arseek(key, index, impl);
                model[key].cursor = index;
                EXPECT_EQ(hooks.calls[key], before_hooks + 1);
                break;
            default: {
                const auto got = store.arget(key, index);
                const bool want = existed && model[key].elements.count(index) != 0;
                ASSERT_EQ(got.has_value(), want);
                if (want) {
                    EXPECT_EQ(got->to_string(), model[key].elements[index]);
                }
                if (!existed) model.erase(key);
                break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_consistent(store)) << "step " << step;
        for (const std::string& k : keys) {
            const auto it = model.find(k);
            ASSERT_EQ(store.find_array(k) != nullptr, it != model.end()) << k << " step " << step;
            if (it == model.end()) continue;
            const Elements& e = it->second.elements;
            ASSERT_EQ(store.arcount(k), e.size());
            // The length is the highest index plus one and not the number of elements: elements at
            // 3 and 10 give a length of 11 and a count of 2.
            ASSERT_EQ(store.arlen(k), e.empty() ? 0 : e.rbegin()->first + 1);
            ASSERT_EQ(store.arnext(k), it->second.cursor);
            ASSERT_EQ(store.find_array(k)->implementation(), k[0] == 'r' ? kRealtime : kClassic);
        }
    }
    for (const auto& [k, m] : model) EXPECT_EQ(elements_of(store, k), m.elements);
}

TEST(StoreArray, FailedWritesKeepWhatTheyWroteAndLeaveNoEmptyKey) {
    Store store(StoreOptions{});
    HookLog hooks;
    hooks.attach(store);
    const std::uint64_t limit = 16777216;  // the default real-time capacity
    const std::string_view values[] = {"a", "b", "c"};

    // Refused at the first value on a new key: no key, no hook.
    EXPECT_THROW(store.arset("k", limit, values, kRealtime), std::length_error);
    EXPECT_FALSE(store.type_of("k").has_value());
    EXPECT_EQ(hooks.calls["k"], 0);

    // Refused part-way: the values before the refusal stay and the hook runs once.
    EXPECT_THROW(store.arset("k", limit - 1, values, kRealtime), std::length_error);
    // The first value lands on the last valid index, 16777215; the second would need 16777216 and
    // is refused.
    EXPECT_EQ(elements_of(store, "k"), (Elements{{limit - 1, "a"}}));
    EXPECT_EQ(hooks.calls["k"], 1);

    const ArrayItem items[] = {{1, "x"}, {limit, "y"}};
    EXPECT_THROW(store.armset("m", items, kRealtime), std::length_error);
    EXPECT_EQ(elements_of(store, "m"), (Elements{{1, "x"}}));
    EXPECT_EQ(hooks.calls["m"], 1);

    store.arseek("i", limit - 1, kRealtime);
    EXPECT_THROW(store.arinsert("i", values, kRealtime), std::length_error);
    EXPECT_EQ(elements_of(store, "i"), (Elements{{limit - 1, "a"}}));
    // The cursor moved past the one value that was stored and now stands one beyond the last valid
    // index.
    EXPECT_EQ(store.arnext("i"), limit);
    // One call for the seek and one for the insert that failed part-way.
    EXPECT_EQ(hooks.calls["i"], 2);

    // A reservation refused on a new key leaves no key; on an existing one, the array as it was.
    EXPECT_THROW(store.arreserve("r", limit, 10, 100), std::length_error);
    EXPECT_FALSE(store.type_of("r").has_value());
    EXPECT_THROW(store.arreserve("k", 10, 10, 100), std::length_error);  // below its highest index
    EXPECT_EQ(elements_of(store, "k"), (Elements{{limit - 1, "a"}}));
    store.arset("c", 0, values, kClassic);
    // A classic array holding values refuses the reservation as well and keeps all three of them.
    EXPECT_THROW(store.arreserve("c", 10, 10, 100), std::length_error);
    EXPECT_EQ(store.arcount("c"), 3u);
    expect_consistent(store);
}

TEST(StoreArray, ReservedArrayStaysAsAnEmptyKey) {
    Store store(StoreOptions{});
    store.arreserve("r", 100, 10, 1000);
    const std::uint64_t five = 5;
    store.arset("r", 5, std::span<const std::string_view>({"v"}), kClassic);
    // The only element is removed, but the reservation keeps the key alive, unlike the unreserved
    // arrays of the random workload.
    EXPECT_EQ(store.ardel("r", std::span(&five, 1)), 1u);
    ASSERT_NE(store.find_array("r"), nullptr);
    EXPECT_TRUE(store.find_array("r")->realtime());  // the prefix of a later write does not matter

    // An empty, unreserved array (cursor only) goes with any ARDEL, which removes nothing.
    store.arseek("s", 3, kClassic);
    EXPECT_EQ(store.ardel("s", std::span(&five, 1)), 0u);
    EXPECT_FALSE(store.type_of("s").has_value());
    expect_consistent(store);
}

TEST(StoreArray, CopyKeepsReservationCursorAndElements) {
    Store store(StoreOptions{});
    store.arreserve("src", 5000, 100, 100000);
    // A short number, a text, an empty value and a 20-digit number too large for a signed 64-bit
    // integer, so the copy meets values of different kinds.
    const std::string_view values[] = {"1", "two", "", "12345678901234567890"};
    store.arset("src", 4090, values, kRealtime);
    // Moves the cursor away from the written range, so that finding 42 in the copy can only come
    // from the source's cursor.
    store.arseek("src", 42, kRealtime);
    ASSERT_EQ(store.copy("src", "dst", false, store.now_ms()), CopyResult::copied);
    const Array* d = store.find_array("dst");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->realtime_reserved());
    EXPECT_EQ(d->reserved_max_index(), 5000u);
    EXPECT_EQ(d->storage().reserved_values(), 100u);
    EXPECT_EQ(d->insert_cursor, 42u);
    EXPECT_EQ(elements_of(store, "dst"), elements_of(store, "src"));
    // The copy is independent of its source.
    const std::uint64_t i = 4090;
    store.ardel("src", std::span(&i, 1));
    EXPECT_EQ(store.arget("dst", 4090)->to_string(), "1");
    ASSERT_EQ(store.rename("dst", "moved", false, store.now_ms()), RenameResult::moved);
    EXPECT_EQ(store.arcount("moved"), 4u);
    expect_consistent(store);
    store.erase_key("moved");
    store.erase_key("src");
    expect_consistent(store);
}

// Every write under every headroom up to the point where it succeeds: a refusal leaves either no
// key (when the write created it and stored nothing) or a consistent array with a prefix of the
// writes, and the running total stays exact.
TEST(StoreArray, MemoryCeilingAtEveryChargePoint) {
    struct Case {
        const char* name;
        ArrayImplementation impl;
        bool preset;  // the key exists before the write
    };
    const Case cases[] = {{"classic new", kClassic, false},
                          {"classic existing", kClassic, true},
                          {"realtime new", kRealtime, false},
                          {"realtime existing", kRealtime, true}};
    std::vector<std::string> values;
    // Lengths grow from 50 to 1610 bytes in steps of 40, and neighbours differ in their letter, so
    // a value found at the wrong index does not pass for the right one.
    for (int i = 0; i < 40; ++i) values.push_back(std::string(50 + i * 40, char('a' + i % 26)));
    // The views point into the strings, so the vector must not change from here on.
    std::vector<std::string_view> views(values.begin(), values.end());
    for (const Case& c : cases) {
        bool succeeded = false;
        // Each headroom starts from a new store, so a refusal never builds on the remains of an
        // earlier one. The loop ends only when the write succeeds.
        for (std::uint64_t headroom = 0; !succeeded; headroom += 64) {
            StoreOptions o;
            o.array_slice_slots = 64;
            Store store(o);
            HookLog hooks;
            hooks.attach(store);
            if (c.preset) {
                // Elements at 0, 11, 22 up to 319. Those at 66, 77, 88 and 99 lie inside the range
                // written below, so the write both overwrites and adds.
                for (std::uint64_t i = 0; i < 30; ++i)
                    store.arset("k", i * 11, std::span(&views[0], 1), c.impl);
            }
            const Elements before = elements_of(store, "k");
            const int hooks_before = hooks.calls["k"];
            try {
                // Created after the preset writes, so these are not limited, and gone at the end
                // of the try block, before the checks.
                testing::Headroom scope(store, headroom);
                store.arset("k", 60, views, c.impl);  // crosses slices, tables and blocks
                succeeded = true;
            } catch (const MaxMemoryExceeded&) {
            }
            ASSERT_NO_FATAL_FAILURE(expect_consistent(store)) << c.name << " headroom " << headroom;
            const Elements after = elements_of(store, "k");
            if (!c.preset && after.empty()) {
                EXPECT_FALSE(store.type_of("k").has_value()) << c.name << " headroom " << headroom;
                EXPECT_EQ(hooks.calls["k"], 0);
                continue;
            }
            // A prefix of the values, in order, on top of what was there.
            Elements expected = before;
            std::size_t written = 0;
            // An old element inside the range does not extend the prefix: index 66 held the first
            // value, while the write puts the seventh there.
            while (written < views.size() && after.count(60 + written) &&
                   after.at(60 + written) == values[written])
                ++written;
            // Anything stored beyond the prefix, or an old element lost, makes the comparison
            // below fail.
            for (std::size_t w = 0; w < written; ++w) expected[60 + w] = values[w];
            EXPECT_EQ(after, expected) << c.name << " headroom " << headroom;
            EXPECT_EQ(hooks.calls["k"], hooks_before + (written > 0 ? 1 : 0))
                << c.name << " headroom " << headroom;
        }
    }
}

TEST(StoreArray, MemoryCeilingDuringReservationAndCopy) {
    for (std::uint64_t headroom = 0;; headroom += 4096) {
        Store store(StoreOptions{});
        // Written before the ceiling applies, so the element at 3 must survive every refusal that
        // follows.
        store.arset("src", 3, std::span<const std::string_view>({"x"}), kRealtime);
        bool done = false;
        try {
            testing::Headroom scope(store, headroom);
            store.arreserve("src", 50000, 1000, 200000);
            store.arreserve("fresh", 50000, 1000, 200000);
            ASSERT_EQ(store.copy("src", "dst", false, store.now_ms()), CopyResult::copied);
            done = true;
        } catch (const MaxMemoryExceeded&) {
        }
        ASSERT_NO_FATAL_FAILURE(expect_consistent(store)) << headroom;
        EXPECT_EQ(store.arget("src", 3)->to_string(), "x");
        // A reservation completes or changes nothing; a refused new key is gone again.
        const Array* fresh = store.find_array("fresh");
        if (fresh != nullptr) {
            EXPECT_TRUE(fresh->realtime_reserved());
        }
        const Array* dst = store.find_array("dst");
        if (dst != nullptr) {
            EXPECT_EQ(dst->count(), 1u);
        }
        // The loop has no upper limit on the headroom; only a round in which all three operations
        // succeed ends it.
        if (done) break;
    }
}

TEST(StoreArray, SnapshotRecordsRoundTripUnderTheLoadingServersEncoding) {
    Store source(StoreOptions{});
    const std::string_view values[] = {"42", "hello", ""};
    source.arset("a", 10, values, kClassic);
    source.arseek("a", 99, kClassic);
    source.arseek("empty", 7, kRealtime);
    std::vector<std::string> records;
    // Key ids run from 0 to the key count without gaps here, so counting up reaches both arrays.
    for (std::uint64_t id = 0; id < source.keyspace().size(); ++id) {
        std::string payload;
        snapshot::Writer w{&payload};
        source.save_array_payload(id, w);
        records.push_back(payload);
    }
    StoreOptions verbatim;
    verbatim.string_encoding.set_verbatim(true);
    Store target(verbatim);
    std::uint64_t keys = 0, members = 0;
    // Both counters are passed by reference and add up over the records: two keys, and three
    // members from the one array that has elements.
    for (const std::string& r : records) target.load_array_payload(r, keys, members);
    EXPECT_EQ(keys, 2u);
    EXPECT_EQ(members, 3u);
    EXPECT_EQ(elements_of(target, "a"), elements_of(source, "a"));
    EXPECT_EQ(target.arnext("a"), 99u);
    EXPECT_EQ(target.arnext("empty"), 7u);
    EXPECT_TRUE(target.find_array("empty")->realtime());
    // The key of the first record is already loaded, so a second record for it is refused, and the
    // check below finds the store still consistent.
    EXPECT_THROW(target.load_array_payload(records[0], keys, members), snapshot::snapshot_error);
    expect_consistent(target);
}

}  // namespace
}  // namespace skelda::core
