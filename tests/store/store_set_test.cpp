// The Store's set operations: a randomized workload against an unordered_set reference with the
// memory total checked after every step, hook counts, the algebra's orders, and memory exhaustion
// at every charge point of the writes (nothing lost, SMOVE and the STORE forms all or nothing).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/memory.h"
#include "store/store.h"
#include "store/store_headroom.h"

namespace skelda::core {
namespace {

using Members = std::unordered_set<std::string>;
using Views = std::vector<std::string_view>;

// Collects the keys passed to the store's change hook, one entry per call and in call order, so
// tests can check both how often and in what sequence keys were reported. attach registers this
// object's address, so a copied or moved log receives nothing until it is attached itself.
struct HookLog {
    std::vector<std::string> keys;
    void attach(Store& store) {
        store.set_change_hooks(
            {this,
             [](void* user, std::string_view key) { static_cast<HookLog*>(user)->keys.emplace_back(key); },
             nullptr});
    }
    // Compares whole keys, so "a" does not count calls for "ab". Tests that need the order of
    // calls compare keys directly instead.
    std::size_t count(std::string_view key) const {
        return std::count(keys.begin(), keys.end(), std::string(key));
    }
};

// The limit decides how many members a set may hold in its small form; the other options keep
// their defaults.
StoreOptions options_with_limit(std::uint64_t limit) {
    StoreOptions o;
    o.set_listpack_max_entries = limit;
    return o;
}

// Copies the members out in the order the store walks them, for the tests that pin an order. The
// first callback receives a number that is not needed here.
std::vector<std::string> ordered(const Store& store, std::string_view key) {
    std::vector<std::string> out;
    store.smembers_for_each(
        key, [](std::uint64_t) {}, [&](const EncodedStringView& v) { out.push_back(v.to_string()); });
    return out;
}

// Drops the order, and would also fold a duplicate into one entry; the model test therefore
// compares scard separately.
Members contents(const Store& store, std::string_view key) {
    const std::vector<std::string> v = ordered(store, key);
    return Members(v.begin(), v.end());
}

// The views borrow from v and own nothing: the strings must stay alive and unmoved while the
// result is used. A temporary argument is fine only within the same full expression.
Views views(const std::vector<std::string>& v) { return Views(v.begin(), v.end()); }

// ---------------------------------------------------------------- model

class SetModelTest : public ::testing::TestWithParam<std::uint64_t> {};

// Applies each random operation to the store and to a plain map of unordered sets, compares the
// return values, then compares all four keys. An empty set in the model stands for a key that must
// not exist in the store.
TEST_P(SetModelTest, RandomWorkloadMatchesTheReference) {
    Store store(options_with_limit(GetParam()));
    HookLog hooks;
    hooks.attach(store);
    std::map<std::string, Members> model;
    const std::vector<std::string> keys = {"a", "b", "c", "d"};
    // The parameter is both the small form's limit and the source of the seed, so each instance
    // replays its own fixed sequence: limit 4 seeds with 31677, 32 with 253409 and 0 with 1.
    std::mt19937_64 rng(GetParam() * 7919 + 1);
    auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
    // Draws from a pool of 260 names: 150 long ones (50 lengths of 3 letters), 40 integers and 70
    // short names. The small pool makes adds of present members and removals of existing ones
    // common, while the long and numeric names vary how members are stored.
    auto member = [&]() -> std::string {
        const std::uint64_t r = pick(100);
        if (r < 5) return std::string(200 + pick(50), static_cast<char>('a' + pick(3)));  // long
        if (r < 20) return std::to_string(pick(40));                                      // integers
        return "m" + std::to_string(pick(70));
    };
    // Creates an empty entry for a key not seen yet, which the checks below treat as absent.
    // std::map keeps its references valid across later insertions, so two keys can be used side by
    // side.
    auto set_of = [&](const std::string& k) -> Members& { return model[k]; };

    for (int step = 0; step < 4000; ++step) {
        const std::string key = keys[pick(keys.size())];
        const std::string other = keys[pick(keys.size())];
        // Taken before the operation, so the adds and removals can check how many hook calls this
        // step alone caused.
        const std::size_t hooks_before = hooks.keys.size();
        const std::uint64_t op = pick(11);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
        if (op <= 2) {
            std::vector<std::string> batch;
            // Operations 0 and 1 add 1 to 4 members, operation 2 adds 1 to 40, so a single call
            // can carry a set past a limit of 4 or 32.
            for (std::uint64_t i = 0, n = 1 + pick(op == 2 ? 40 : 4); i < n; ++i) batch.push_back(member());
            std::uint64_t expect = 0;
            // Inserting one by one counts a name repeated in the batch once, as sadd must: a, b, a
            // into an empty set gives 2. The hook is then expected once for the whole call, or not
            // at all if nothing was new.
            for (const std::string& m : batch) expect += set_of(key).insert(m).second ? 1 : 0;
            EXPECT_EQ(store.sadd(key, views(batch)), expect);
            EXPECT_EQ(hooks.keys.size() - hooks_before, expect > 0 ? 1u : 0u);
        } else if (op == 3) {
            std::vector<std::string> batch;
            for (std::uint64_t i = 0, n = 1 + pick(6); i < n; ++i) batch.push_back(member());
            std::uint64_t expect = 0;
            // A name repeated in the batch is erased, and counted, only the first time. Removing
            // the last member still has to give exactly one hook call.
            for (const std::string& m : batch) expect += set_of(key).erase(m);
            EXPECT_EQ(store.srem(key, views(batch)), expect);
            EXPECT_EQ(hooks.keys.size() - hooks_before, expect > 0 ? 1u : 0u);
        } else if (op == 4) {
            const std::uint64_t count = pick(5);
            const std::vector<std::string> popped = store.spop(key, count);
            EXPECT_EQ(popped.size(), std::min<std::uint64_t>(count, set_of(key).size()));
            // The choice of members is the store's, so the model follows it. Erasing must succeed
            // for each one, which proves that it was present and was not returned twice.
            for (const std::string& m : popped) EXPECT_EQ(set_of(key).erase(m), 1u) << m;
        } else if (op == 5) {
            const auto popped = store.spop(key);
            EXPECT_EQ(popped.has_value(), !set_of(key).empty());
            if (popped) {
                EXPECT_EQ(set_of(key).erase(*popped), 1u);
            }
        } else if (op == 6) {
            // Picks an existing member about half the time, since random names alone would often
            // miss. It is copied because the model erases the original below.
            const std::string m = pick(2) == 0 && !set_of(key).empty() ? *set_of(key).begin() : member();
            const bool present = set_of(key).count(m) != 0;
            EXPECT_EQ(store.smove(key, other, m), present);
            // Moving within one key reports whether the member is present but changes nothing.
            // With two keys, a member already in the destination still leaves the source.
            if (present && key != other) {
                set_of(key).erase(m);
                set_of(other).insert(m);
            }
        } else if (op == 7) {
            // The destination may equal either source, and both sources may be the same key. In
            // that last case the difference is empty and the destination must disappear.
            const std::string dest = keys[pick(keys.size())];
            const std::vector<std::string_view> sources = {key, other};
            Members result;
            const std::uint64_t kind = pick(3);
            if (kind == 0) {
                for (const std::string& m : set_of(key)) {
                    if (set_of(other).count(m)) result.insert(m);
                }
                EXPECT_EQ(store.sinterstore(dest, sources), result.size());
            } else if (kind == 1) {
                result = set_of(key);
                result.insert(set_of(other).begin(), set_of(other).end());
                EXPECT_EQ(store.sunionstore(dest, sources), result.size());
            } else {
                for (const std::string& m : set_of(key)) {
                    if (!set_of(other).count(m)) result.insert(m);
                }
                EXPECT_EQ(store.sdiffstore(dest, sources), result.size());
            }
            // Assigned only after the result is complete, because dest may be one of the sources
            // and those must be read with their old contents.
            model[dest] = result;
        } else if (op == 8) {
            const std::uint64_t count = pick(8);
            // With true the sample is distinct: its size is capped by the set's, and folding it
            // into a set must not shrink it. With false repeats are allowed, so just membership is
            // checked; for an empty set any returned name would fail.
            const auto sample = store.srandmember(key, count, true);
            EXPECT_EQ(sample.size(), std::min<std::uint64_t>(count, set_of(key).size()));
            EXPECT_EQ(Members(sample.begin(), sample.end()).size(), sample.size());
            for (const std::string& m : sample) EXPECT_EQ(set_of(key).count(m), 1u);
            for (const std::string& m : store.srandmember(key, count, false))
                EXPECT_EQ(set_of(key).count(m), 1u);
        } else if (op == 9) {
            // A full scan with a small count visits every member exactly once.
            std::vector<std::string> seen;
            std::uint64_t cursor = 0;
            do {
                cursor = store.sscan(
                    key, cursor, 1 + pick(4), [](std::string_view) { return true; },
                    [&](std::string&& m) { seen.push_back(std::move(m)); });
            } while (cursor != 0);
            // Nothing writes during this scan, so the plain list must have exactly the set's size.
            // This catches a repeated member, which the comparison as sets would hide.
            EXPECT_EQ(seen.size(), set_of(key).size());
            EXPECT_EQ(Members(seen.begin(), seen.end()), set_of(key));
        } else {
            // Must not alter any contents; the comparison below is what verifies it.
            store.optimize(key, 0.9);
        }
        store.check_invariants();
        // Checks all keys and not just the one operated on, since a move or a STORE form also
        // writes to another key and a wrong write could land anywhere.
        for (const std::string& k : keys) {
            const Members& expected = model[k];
            EXPECT_EQ(store.scard(k), expected.size()) << k;
            EXPECT_EQ(contents(store, k), expected) << k;
            EXPECT_EQ(store.type_of(k).has_value(), !expected.empty()) << k;
            const Set* s = store.find_set(k);
            if (s == nullptr) continue;
            s->check_invariants();
            // The store's running figure is the set's own report (a small set's blob is the pool's).
            if (!s->is_small()) {
                ASSERT_EQ(s->value_bytes(), s->memory_stats().total_allocated_bytes) << k;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SmallFormLimits, SetModelTest, ::testing::Values(4u, 32u, 0u));

// ---------------------------------------------------------------- examples

TEST(StoreSet, SaddAndSremEdgeCasesAndHooks) {
    // The hook counts are cumulative here: calls that add or remove nothing must leave them as
    // they were, and a call that removes the last members adds one.
    Store store(StoreOptions{});
    HookLog hooks;
    hooks.attach(store);
    // An empty member list must not create the key.
    EXPECT_EQ(store.sadd("k", {}), 0u);
    EXPECT_FALSE(store.type_of("k"));
    EXPECT_EQ(store.sadd("k", Views{"a", "b", "a"}), 2u);
    EXPECT_EQ(store.sadd("k", Views{"a", "b"}), 0u);
    EXPECT_EQ(hooks.count("k"), 1u);
    EXPECT_EQ(store.srem("k", Views{"x"}), 0u);
    EXPECT_EQ(hooks.count("k"), 1u);
    EXPECT_EQ(store.srem("k", Views{"a", "b", "c"}), 2u);
    EXPECT_EQ(hooks.count("k"), 2u);
    EXPECT_FALSE(store.type_of("k"));
    // A member that cannot be encoded leaves no key behind.
    const std::string huge(70000, 'h');
    // The valid "ok" comes first, so the failure on the 70000-byte member arrives when there is
    // already something to add.
    EXPECT_THROW(store.sadd("n", Views{"ok", huge}), std::length_error);
    EXPECT_FALSE(store.type_of("n"));
    store.set("s", "v");
    // A key of another type makes sadd throw, while srem treats it as holding no members and
    // returns 0.
    EXPECT_THROW(store.sadd("s", Views{"a"}), std::logic_error);
    EXPECT_EQ(store.srem("s", Views{"a"}), 0u);
    store.check_invariants();
}

// Six names are sent but f1 is already present, so 5 are added and the set grows from 30 to 35
// members. The final comparison requires that the change of form keeps insertion order, old
// members first.
TEST(StoreSet, ThirtyMembersPlusFiveNewConvertToTheFullForm) {
    Store store(StoreOptions{});
    std::vector<std::string> first;
    for (int i = 0; i < 30; ++i) first.push_back("f" + std::to_string(i));
    store.sadd("k", views(first));
    ASSERT_TRUE(store.find_set("k")->is_small());
    const std::vector<std::string> more = {"f1", "n1", "n2", "n3", "n4", "n5"};
    EXPECT_EQ(store.sadd("k", views(more)), 5u);
    EXPECT_FALSE(store.find_set("k")->is_small());
    std::vector<std::string> expected = first;
    expected.insert(expected.end(), {"n1", "n2", "n3", "n4", "n5"});
    EXPECT_EQ(ordered(store, "k"), expected);
    store.check_invariants();
}

TEST(StoreSet, AlgebraOrders) {
    Store store(StoreOptions{});
    store.sadd("s3", Views{"x", "y", "z"});
    store.sadd("s2", Views{"z", "y"});
    store.sadd("t2", Views{"y", "z"});
    store.set("str", "v");
    // The first smallest set drives: the result follows s2's order.
    EXPECT_EQ(store.sinter(Views{"s3", "s2", "t2"}), (std::vector<std::string>{"z", "y"}));
    // A missing key counts as an empty set, and so does a key holding a string, so either one
    // empties the intersection.
    EXPECT_EQ(store.sinter(Views{"s3", "missing"}), std::vector<std::string>{});
    EXPECT_EQ(store.sinter(Views{"str", "s3"}), std::vector<std::string>{});
    // A limit of 0 means no limit and gives the full count of 2; a limit of 1 caps the answer at
    // 1.
    EXPECT_EQ(store.sintercard(Views{"s3", "s2"}, 0), 2u);
    EXPECT_EQ(store.sintercard(Views{"s3", "s2"}, 1), 1u);
    EXPECT_EQ(store.sintercard(Views{"s3", "missing"}, 0), 0u);
    store.sadd("ab", Views{"a", "b"});
    store.sadd("bc", Views{"b", "c"});
    // Members come out in order of first appearance across the sources, so b is listed once, at
    // its place in ab.
    EXPECT_EQ(store.sunion(Views{"ab", "missing", "bc"}), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(store.sunion(Views{"none1", "none2"}), std::vector<std::string>{});
    // Only the first source supplies members: x, y, z less s2's z and y leaves x, and the missing
    // key subtracts nothing. With the missing key first there is nothing to start from.
    EXPECT_EQ(store.sdiff(Views{"s3", "missing", "s2"}), std::vector<std::string>{"x"});
    EXPECT_EQ(store.sdiff(Views{"missing", "s3"}), std::vector<std::string>{});
    store.check_invariants();
}

TEST(StoreSet, StoreFormsReplaceTheDestination) {
    Store store(StoreOptions{});
    HookLog hooks;
    hooks.attach(store);
    store.sadd("a", Views{"1", "2", "3"});
    store.sadd("b", Views{"3", "4"});
    store.set("d", "string");
    // Gives the old string an expiry, so the checks below can show that the replacing set does not
    // inherit it: pttl_ms must answer -1. The log is then cleared so that it covers the STORE
    // calls alone.
    store.expire_at_ms("d", store.now_ms() + 100000, store.now_ms(), 0);
    hooks.keys.clear();
    EXPECT_EQ(store.sunionstore("d", Views{"a", "b"}), 4u);
    EXPECT_EQ(store.type_of("d"), KeyType::set);
    EXPECT_EQ(store.pttl_ms("d", store.now_ms()), -1);
    // Replacing an existing key is reported twice for that key, unlike a plain sadd, which reports
    // once.
    EXPECT_EQ(hooks.count("d"), 2u);
    // The destination among the sources: computed from the old contents.
    EXPECT_EQ(store.sinterstore("a", Views{"a", "b"}), 1u);
    EXPECT_EQ(ordered(store, "a"), std::vector<std::string>{"3"});
    // An empty result deletes whatever was there.
    EXPECT_EQ(store.sinterstore("d", Views{"a", "missing"}), 0u);
    EXPECT_FALSE(store.type_of("d"));
    const std::size_t before = hooks.keys.size();
    // With an empty result and no destination to delete nothing changes, so no hook may run.
    EXPECT_EQ(store.sdiffstore("never", Views{"missing"}), 0u);
    EXPECT_EQ(hooks.keys.size(), before);
    store.check_invariants();
}

TEST(StoreSet, SmoveCases) {
    Store store(StoreOptions{});
    HookLog hooks;
    hooks.attach(store);
    store.sadd("src", Views{"m", "n"});
    store.sadd("dst", Views{"m"});
    // Source and destination are the same key: the answer is just whether the member exists. The
    // two hook calls counted below come from the sadd calls above.
    EXPECT_TRUE(store.smove("src", "src", "m"));
    EXPECT_FALSE(store.smove("src", "src", "zz"));
    EXPECT_TRUE(hooks.keys.size() == 2u);
    // A member that is not in the source must not bring an empty destination into being.
    EXPECT_FALSE(store.smove("src", "fresh", "zz"));
    EXPECT_FALSE(store.type_of("fresh"));
    EXPECT_TRUE(store.smove("src", "dst", "m"));  // already in the destination: still leaves
    EXPECT_EQ(ordered(store, "src"), std::vector<std::string>{"n"});
    hooks.keys.clear();
    EXPECT_TRUE(store.smove("src", "fresh", "n"));
    EXPECT_FALSE(store.type_of("src"));
    EXPECT_EQ(ordered(store, "fresh"), std::vector<std::string>{"n"});
    // The source is reported before the destination, even though losing its last member deletes
    // it.
    EXPECT_EQ(hooks.keys, (std::vector<std::string>{"src", "fresh"}));
    store.set("str", "v");
    // The wrong type of the destination must be found before the member leaves the source, which
    // is why fresh is checked to still hold n.
    EXPECT_THROW(store.smove("fresh", "str", "n"), std::logic_error);
    EXPECT_EQ(ordered(store, "fresh"), std::vector<std::string>{"n"});
    store.check_invariants();
}

TEST(StoreSet, PopsAndHooks) {
    Store store(StoreOptions{});
    HookLog hooks;
    hooks.attach(store);
    store.sadd("one", Views{"only"});
    // Sampling leaves the member in place, so the spop after it can still return it.
    EXPECT_EQ(store.srandmember("one"), "only");
    hooks.keys.clear();
    EXPECT_EQ(store.spop("one"), "only");
    EXPECT_FALSE(store.type_of("one"));
    EXPECT_EQ(hooks.count("one"), 1u);
    store.sadd("k", Views{"a", "b", "c"});
    hooks.keys.clear();
    EXPECT_TRUE(store.spop("k", 0).empty());
    EXPECT_TRUE(hooks.keys.empty());
    // A count above the size takes all three members and deletes the key, with one hook call for
    // the whole batch.
    const auto all = store.spop("k", 10);
    EXPECT_EQ(Members(all.begin(), all.end()), (Members{"a", "b", "c"}));
    EXPECT_EQ(hooks.count("k"), 1u);
    EXPECT_FALSE(store.type_of("k"));
    EXPECT_FALSE(store.spop("missing"));
    EXPECT_TRUE(store.srandmember("missing", 3, true).empty());
    store.check_invariants();
}

// ---------------------------------------------------------------- memory exhaustion

// Runs `op` with every headroom from 0 up to the first that lets it finish; after each refusal
// checks the store's invariants and `after_refusal`.
// Returns the number of refusals.
int sweep(const std::function<void(Store&)>& setup, const std::function<void(Store&)>& op,
          const std::function<void(const Store&, const Store&)>& after_refusal) {
    int refusals = 0;
    // Steps of 8 from 0 move the refusal from one charge point to a later one. An operation that
    // first succeeds with a headroom of 24 has been refused at 0, 8 and 16, so the result is 3.
    for (std::uint64_t headroom = 0;; headroom += 8) {
        // Both stores are built anew each round, so a partly done write from an earlier refusal
        // cannot carry over. The reference never sees the operation and shows the state before it.
        Store store(StoreOptions{});
        Store reference(StoreOptions{});
        setup(store);
        setup(reference);
        bool refused = false;
        {
            // The restriction covers the operation alone: the setup runs before it and the checks
            // run after the scope has ended. Exceptions other than MaxMemoryExceeded are not
            // caught and fail the test.
            testing::Headroom scope(store, headroom);
            try {
                op(store);
            } catch (const MaxMemoryExceeded&) {
                refused = true;
            }
        }
        store.check_invariants();
        if (!refused) return refusals;
        ++refusals;
        after_refusal(store, reference);
        // Stops an operation that is refused however much headroom it gets; without this bound of
        // 4194304 the loop would not end.
        if (headroom > (1u << 22)) {
            ADD_FAILURE() << "never finished";
            return refusals;
        }
    }
}

std::vector<std::string> many(const char* prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// A refused sadd may keep part of its batch, so the reference is ignored: x must survive, and
// anything else must come from the batch. If "new" exists after a refusal, it must hold at least
// one member.
TEST(StoreSetOom, SaddKeepsWhatItAddedAndLeavesNoEmptyKey) {
    const std::vector<std::string> batch = many("b", 300);
    sweep([](Store& s) { s.sadd("k", Views{"x"}); },
          [&](Store& s) {
              s.sadd("k", views(batch));
              s.sadd("new", views(batch));
          },
          [&](const Store& s, const Store&) {
              const Members k = contents(s, "k");
              EXPECT_TRUE(k.count("x"));
              for (const std::string& m : k) EXPECT_TRUE(m == "x" || m[0] == 'b');
              if (s.type_of("new")) {
                  EXPECT_GT(s.scard("new"), 0u);
              }
          });
}

TEST(StoreSetOom, PopsAndRemovalsLoseNothing) {
    // Long members make every small blob bigger than the pool's blocks, so each rebuild is
    // charged; the full form's removals have nothing to charge but optional upkeep.
    for (const int size : {10, 200}) {
        std::vector<std::string> members = many("p", size);
        for (std::string& m : members) m.append(150, '.');
        auto setup = [&](Store& s) { s.sadd("k", views(members)); };
        auto unchanged = [](const Store& s, const Store& r) {
            EXPECT_EQ(contents(s, "k"), contents(r, "k"));
        };
        // Adds up the refusals of three removals. The random pops can be checked as well, because
        // a refused call must leave the set equal to the untouched reference, whichever members it
        // would have taken.
        const int refused = sweep(
                                setup, [](Store& s) { s.spop("k", 7); }, unchanged) +
                            sweep(
                                setup, [](Store& s) { s.spop("k"); }, unchanged) +
                            sweep(
                                setup,
                                [&](Store& s) {
                                    s.srem("k", Views{members[1], members[3], "nope"});
                                },
                                unchanged);
        // Requires a refusal for the small set, as otherwise the check of unchanged contents would
        // never have run. The 200-member set must succeed even at headroom 0.
        if (size == 10) {
            EXPECT_GT(refused, 0);
        }
        if (size == 200) {
            EXPECT_EQ(refused, 0);
        }
    }
}

// Of 400 members 390 are removed and 3 popped with no headroom at all, leaving 7. A thrown
// MaxMemoryExceeded would fail the test.
TEST(StoreSetOom, RemovalsNeedNoHeadroom) {
    Store store(StoreOptions{});
    const std::vector<std::string> members = many("r", 400);
    store.sadd("k", views(members));
    const std::vector<std::string> gone(members.begin(), members.begin() + 390);
    {
        testing::Headroom none(store, 0);
        EXPECT_EQ(store.srem("k", views(gone)), 390u);
        EXPECT_EQ(store.spop("k", 3).size(), 3u);
    }
    EXPECT_EQ(store.scard("k"), 7u);
    store.check_invariants();
    store.find_set("k")->check_invariants();
}

TEST(StoreSetOom, SmoveAndStoreFormsAreAllOrNothing) {
    const std::vector<std::string> big = many("s", 100);
    // Runs with a source of 101 members and with one of 2. Either way m is not the last member, so
    // a completed move leaves src in place.
    for (const int small_source : {0, 1}) {
        auto setup = [&](Store& s) {
            if (small_source) {
                s.sadd("src", Views{"m", "o"});
            } else {
                s.sadd("src", views(big));
                s.sadd("src", Views{"m"});
            }
            s.sadd("dst", views(many("d", 32)));  // full after one more member
        };
        // Unlike sadd, these operations may not stop halfway: after a refusal the member must not
        // be lost, present in both sets, or leave a new key behind.
        auto both_unchanged = [](const Store& s, const Store& r) {
            EXPECT_EQ(contents(s, "src"), contents(r, "src"));
            EXPECT_EQ(contents(s, "dst"), contents(r, "dst"));
            EXPECT_FALSE(s.type_of("fresh"));
        };
        sweep(
            setup, [](Store& s) { s.smove("src", "dst", "m"); }, both_unchanged);
        sweep(
            setup, [](Store& s) { s.smove("src", "fresh", "m"); }, both_unchanged);
        sweep(
            setup,
            [](Store& s) {
                // The destination is also a source, so its old contents must survive until the
                // union of 133 or 34 members is complete.
                s.sunionstore("dst", Views{"src", "dst"});
            },
            both_unchanged);
    }
}

}  // namespace
}  // namespace skelda::core
