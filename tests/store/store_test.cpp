/*
 * Exercises Store through fixed expected values, from construction limits through string, expiry
 * and key operations to memory accounting and the parse_double helper. No Store is shared between
 * tests, so a failure in one leaves no state behind for another. Many calls take the current time
 * as an argument, which lets a test pass a deadline by handing over a larger now instead of
 * sleeping. Results are checked three ways: by return value, by reading the store back, and by the
 * change events HookLog collects. Several tests that delete, rename or expire keys finish with
 * check_invariants, so damage that no return value shows still fails the test.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/memory.h"

namespace skelda::core {
namespace {

std::string value_of(const Store& s, std::string_view key) {
    const auto v = s.get(key);
    return v ? v->to_string() : std::string("<none>");
}

// Records the store's notifications in call order. The hooks receive the address of this object as
// their user pointer, so a log must stay at the same address while the store can still call it.
struct HookLog {
    std::vector<std::string> changed;
    int cleared = 0;
    // Static, so it can be passed as a plain function pointer; the instance comes back through u.
    // The key is copied into a std::string, so the log does not depend on the view staying valid
    // after the callback.
    static void on_changed(void* u, std::string_view key) {
        static_cast<HookLog*>(u)->changed.emplace_back(key);
    }
    static void on_cleared(void* u) { ++static_cast<HookLog*>(u)->cleared; }
    void attach(Store& s) { s.set_change_hooks({this, &on_changed, &on_cleared}); }
};

// ---------------------------------------------------------------- construction

TEST(StoreConstruction, CeilingAgainstInitialFootprint) {
    // The baseline is measured, not written as a number, so the boundary follows whatever an empty
    // store really allocates. A limit equal to the footprint is accepted and one byte less is
    // refused.
    const std::uint64_t footprint = Store(StoreOptions{}).tracked_usage();
    StoreOptions exact;
    exact.maxmemory = footprint;
    EXPECT_NO_THROW(Store{exact});
    // Without this guard a footprint of 0 would make the unsigned subtraction wrap to the largest
    // 64-bit value.
    if (footprint > 0) {
        StoreOptions below;
        below.maxmemory = footprint - 1;
        EXPECT_THROW(Store{below}, MaxMemoryExceeded);
    }
}

TEST(StoreConstruction, MergeExponentRange) {
    // Both ends of the range are allowed values.
    for (double e : {0.0, 1.0, 0.5}) {
        StoreOptions o;
        o.packed_zset_merge_exponent = e;
        EXPECT_NO_THROW(Store{o}) << e;
    }
    // NaN has its own case because every ordered comparison with it is false: a test of the form e
    // < 0 || e > 1 would let it through.
    for (double e : {-0.01, 1.01, std::nan("")}) {
        StoreOptions o;
        o.packed_zset_merge_exponent = e;
        try {
            Store s(o);
            // Reached only when the constructor accepts a bad exponent. The try block is used in
            // place of EXPECT_THROW so that the message text can be compared too.
            ADD_FAILURE() << e;
        } catch (const std::invalid_argument& err) {
            EXPECT_STREQ(err.what(), "packed zset merge exponent must be between 0 and 1");
        }
    }
}

TEST(StoreConstruction, DerivedOptionsAndRealTimePools) {
    StoreOptions o;
    o.score_string_cache = true;
    Store cached(o);
    // Turning on the score string cache brings the listpack entry limit down to 0 in the options
    // the store works with, although the test never sets that limit itself.
    EXPECT_EQ(cached.zset_options.listpack_max_entries, 0u);
    EXPECT_EQ(cached.keyspace().index_implementation(), MemberIndexImplementation::classic);
    const MemoryReport plain = cached.memory_report();
    EXPECT_EQ(plain.realtime_hash_index_pool_bytes, 0u);
    EXPECT_EQ(plain.realtime_keyspace_index_pool_bytes, 0u);

    StoreOptions rt;
    rt.real_time = true;
    rt.hash_implementation = HashImplementation::rt;
    Store real_time(rt);
    EXPECT_EQ(real_time.keyspace().index_implementation(), MemberIndexImplementation::realtime);
    const MemoryReport r = real_time.memory_report();
    // 8 units of the default 16 MiB: 917,504 + 1,146,880 bytes (hash) and 753,664 +
    // 1,318,912 bytes (key index) per unit, plus their pools and vectors.
    EXPECT_GE(r.realtime_hash_index_pool_bytes, 8u * (917504 + 1146880));
    // The two lower bounds work out to 8 * 2,064,384 = 16,515,072 bytes for the hash pool and 8 *
    // 2,072,576 = 16,580,608 for the key index pool. They are minimums because the pools' own
    // bookkeeping comes on top.
    EXPECT_GE(r.realtime_keyspace_index_pool_bytes, 8u * (753664 + 1318912));
    EXPECT_GE(r.total, r.realtime_hash_index_pool_bytes + r.realtime_keyspace_index_pool_bytes);
    EXPECT_EQ(real_time.tracked_usage(), r.total);

    // The hash implementation and the real_time flag are separate choices: asking only for the rt
    // hash allocates its pool but leaves the key index classic.
    StoreOptions hash_rt;
    hash_rt.hash_implementation = HashImplementation::rt;
    Store only_hash(hash_rt);
    EXPECT_EQ(only_hash.keyspace().index_implementation(), MemberIndexImplementation::classic);
    EXPECT_GT(only_hash.memory_report().realtime_hash_index_pool_bytes, 0u);
}

TEST(StoreConstruction, ReplicationIdentityAndClear) {
    Store a(StoreOptions{}), b(StoreOptions{});
    // A new store already has an identity, with -1 as its Kafka offset, and two stores built from
    // equal options still get different ids.
    EXPECT_TRUE(a.replication_identity().present);
    EXPECT_EQ(a.replication_identity().kafka_offset, -1);
    EXPECT_NE(a.replication_id(), b.replication_id());
    EXPECT_EQ(a.next_replication_offset(), 1u);
    HookLog log;
    log.attach(a);
    a.set("k", "v");
    // Gives the key an expiry so that clear has to empty the expiry index as well as the keyspace.
    // The allocated_bytes check below also requires the index to release its memory, not just its
    // entries.
    a.expire_at_ms("k", a.now_ms() + 100000, a.now_ms(), 0);
    a.clear();
    EXPECT_EQ(log.cleared, 1);
    EXPECT_EQ(a.keyspace().size(), 0u);
    EXPECT_EQ(a.ttl().size(), 0u);
    EXPECT_EQ(a.ttl().allocated_bytes(), 0u);
    EXPECT_TRUE(b.keyspace().size() == 0);
}

// ---------------------------------------------------------------- strings

TEST(StoreStrings, GetRange) {
    Store s(StoreOptions{});
    s.set("k", "Hello World");
    struct C {
        long long start, end;
        const char* want;
    };
    // An end before the first byte is raised to it; a range crossed while both indexes are
    // negative is empty.
    for (C c : {C{0, 4, "Hello"}, C{-5, -1, "World"}, C{6, 100, "World"}, C{5, 2, ""}, C{-100, 1, "He"},
                C{0, -100, "H"}, C{-100, -100, "H"}, C{-100, -12, "H"}, C{-11, -12, ""}, C{-12, -100, ""},
                C{3, -100, ""}, C{20, 30, ""}, C{LLONG_MIN, LLONG_MIN, "H"}, C{-1, LLONG_MIN, ""},
                C{0, LLONG_MIN, "H"}, C{LLONG_MAX, -1, ""}}) {
        // The value has 11 bytes. For {-100, -12} the start becomes 0 and the end, 11 - 12 = -1,
        // is raised to 0, giving "H". For {-11, -12} both are negative and the start lies after
        // the end, so the result is empty before any raising. {3, -100} ends at 0, which is before
        // 3, so it is empty too. The LLONG_MIN and LLONG_MAX rows check that index arithmetic does
        // not overflow.
        EXPECT_EQ(s.getrange("k", c.start, c.end), c.want) << c.start << "," << c.end;
    }
    EXPECT_EQ(s.getrange("missing", 0, -1), "");
    s.set("e", "");
    EXPECT_EQ(s.getrange("e", 0, -1), "");
}

TEST(StoreStrings, SetFamilyAndExpiry) {
    Store s(StoreOptions{});
    // Deadlines here build on the store's own clock because set, set_keep_ttl and get_set take no
    // time argument. The 100-second margin keeps the key from falling due during the test.
    const std::uint64_t now = s.now_ms();
    s.set("k", "1");
    ASSERT_TRUE(s.expire_at_ms("k", now + 100000, now, 0));
    s.set_keep_ttl("k", "2");
    EXPECT_GT(s.pttl_ms("k", now), 0);
    EXPECT_EQ(*s.get_set("k", "3"), "2");
    EXPECT_GT(s.pttl_ms("k", now), 0);  // GETSET keeps the expiry
    s.set("k", "4");
    EXPECT_EQ(s.pttl_ms("k", now), -1);  // SET drops it
    // The refused write must leave "4" in place, which the get_del below confirms.
    EXPECT_FALSE(s.set_nx("k", "5"));
    EXPECT_TRUE(s.set_nx("n", "5"));
    EXPECT_EQ(*s.get_del("k"), "4");
    EXPECT_FALSE(s.get("k"));
    EXPECT_FALSE(s.get_del("k"));
    EXPECT_EQ(s.strlen("n"), std::optional<std::size_t>(1));
    EXPECT_FALSE(s.strlen("k"));
}

TEST(StoreStrings, MsetNx) {
    Store s(StoreOptions{});
    s.set("b", "old");
    const std::pair<std::string_view, std::string_view> clash[] = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    // One existing key refuses the whole batch. The check on "a", which comes before the clash,
    // shows that no pair was left written.
    EXPECT_FALSE(s.mset_nx(clash));
    EXPECT_FALSE(s.get("a"));
    EXPECT_EQ(value_of(s, "b"), "old");
    // "x" appears twice. The repeat does not count as an existing key, since the test is against
    // the keys held before the call, and the later pair wins.
    const std::pair<std::string_view, std::string_view> fresh[] = {{"x", "1"}, {"y", "2"}, {"x", "3"}};
    EXPECT_TRUE(s.mset_nx(fresh));
    EXPECT_EQ(value_of(s, "x"), "3");
}

TEST(StoreStrings, AppendAndSetRangeLimits) {
    Store s(StoreOptions{});
    EXPECT_EQ(s.append("a", "abc"), std::optional<std::size_t>(3));
    EXPECT_EQ(s.append("a", "de"), std::optional<std::size_t>(5));
    EXPECT_EQ(value_of(s, "a"), "abcde");
    // Past the raw limit without LZ4: refused, value kept.
    EXPECT_FALSE(s.append("a", std::string(65530, 'x')));
    // The refused append would have brought the value to 5 + 65,530 = 65,535 bytes.
    EXPECT_EQ(value_of(s, "a"), "abcde");

    StoreOptions lz4;
    lz4.string_encoding.set_lz4_threshold_from_option(0);
    Store c(lz4);
    c.set("big", std::string(1000000, 'z'));  // LZ4-compressed
    EXPECT_EQ(c.append("big", std::string(1000000, 'z')), std::optional<std::size_t>(2000000));
    EXPECT_FALSE(c.append("big", std::string(16777216 - 2000000, 'z')));  // past the 24-bit length
    // The refused append would have reached exactly 16,777,216 bytes, one more than the 16,777,215
    // a 24-bit length can hold. The old length must survive the refusal.
    EXPECT_EQ(c.strlen("big"), std::optional<std::size_t>(2000000));

    EXPECT_EQ(s.setrange("nope", 5, ""), std::optional<std::size_t>(0));
    EXPECT_FALSE(s.keyspace().find_id("nope"));
    // Offset 16,777,215 plus one byte would need 16,777,216 bytes, so the write is refused.
    EXPECT_FALSE(s.setrange("nope", 16777215, "x"));
    // Writing past the end fills the gap with zero bytes: 3 of padding plus 2 written gives 5. The
    // expected strings below carry an explicit length because a plain literal would stop at the
    // first zero byte.
    EXPECT_EQ(s.setrange("r", 3, "xy"), std::optional<std::size_t>(5));
    EXPECT_EQ(value_of(s, "r"), std::string("\0\0\0xy", 5));
    EXPECT_EQ(s.setrange("r", 1, "Q"), std::optional<std::size_t>(5));
    EXPECT_EQ(value_of(s, "r"), std::string("\0Q\0xy", 5));
}

TEST(StoreStrings, Counters) {
    Store s(StoreOptions{});
    // A missing key counts as 0, so the first increment stores the delta itself.
    EXPECT_EQ(s.incr_by("c", -5), std::optional<long long>(-5));
    s.set("max", "9223372036854775807");
    // Overflow is reported as no value, and the stored number stays as it was instead of wrapping.
    EXPECT_FALSE(s.incr_by("max", 1));
    EXPECT_EQ(value_of(s, "max"), "9223372036854775807");
    s.set("txt", "abc");
    EXPECT_FALSE(s.incr_by("txt", 1));
    // Leading zeros are accepted when reading the number, 7 + 1 = 8, while a leading plus sign is
    // refused.
    s.set("lead", "007");
    EXPECT_EQ(s.incr_by("lead", 1), std::optional<long long>(8));
    s.set("plus", "+1");
    EXPECT_FALSE(s.incr_by("plus", 1));

    s.set("b", "10");
    // 10 + 1 would pass the bound of 10, so the call answers -1 and writes nothing.
    EXPECT_EQ(s.incr_bound("b", 1, 10), std::optional<long long>(-1));
    EXPECT_EQ(value_of(s, "b"), "10");
    // Here -1 is the real new value, 0 - 1, and it is stored. The return value alone cannot tell
    // this from a refusal; a caller has to read the key or know the range.
    EXPECT_EQ(s.incr_bound("nb", -1, 0), std::optional<long long>(-1));
    EXPECT_EQ(value_of(s, "nb"), "-1");
    s.set("min", "-9223372036854775808");
    EXPECT_FALSE(s.incr_bound("min", -1, 0));

    s.set("z", "0");
    s.set("neg", "-3");
    // Zero, absent and negative keys all answer -1 without a write, and the absent one is not
    // created. Text that is no number gives an empty result instead, so the two outcomes can be
    // told apart.
    for (const char* k : {"z", "absent", "neg"}) {
        EXPECT_EQ(s.decr_positive(k), std::optional<long long>(-1)) << k;
    }
    EXPECT_EQ(value_of(s, "z"), "0");
    EXPECT_FALSE(s.keyspace().find_id("absent"));
    EXPECT_FALSE(s.decr_positive("txt"));
    s.set("two", "2");
    EXPECT_EQ(s.decr_positive("two"), std::optional<long long>(1));

    const std::uint64_t now = s.now_ms();
    EXPECT_EQ(s.incr_expire("ie", now + 5000, now), std::optional<long long>(1));
    EXPECT_EQ(s.expiretime_ms("ie"), static_cast<std::int64_t>(now + 5000));
    // The increment goes through, but the later deadline passed with it does not replace the one
    // set by the first call.
    EXPECT_EQ(s.incr_expire("ie", now + 9000, now), std::optional<long long>(2));
    EXPECT_EQ(s.expiretime_ms("ie"), static_cast<std::int64_t>(now + 5000));
}

TEST(StoreStrings, IncrByFloat) {
    Store s(StoreOptions{});
    struct C {
        const char* start;
        double delta;
        const char* want;
    };
    // Results come out in plain decimal notation with at most 17 digits after the point and no
    // trailing zeros. 1.5e-17 rounds up to 2 in the 17th place, and 9.5e-17 rounds to 10 units of
    // that place, which trims to 0.0000000000000001. Values that round to nothing, such as -1e-18,
    // print as 0 without a minus sign.
    for (C c : {C{"10.5", 0.1, "10.6"}, C{"0.1", 0.2, "0.30000000000000004"}, C{"1", 2.0, "3"},
                C{"1e21", 0, "1000000000000000000000"}, C{nullptr, 2.5, "2.5"}, C{nullptr, 1e6, "1000000"},
                C{nullptr, 1e-7, "0.0000001"}, C{"-0", 0, "0"}, C{nullptr, 1e-17, "0.00000000000000001"},
                C{nullptr, 5e-324, "0"}, C{nullptr, -5e-324, "0"}, C{nullptr, -1e-18, "0"},
                C{nullptr, 1.5e-17, "0.00000000000000002"},
                C{nullptr, -1.2345678901234568e-5, "-0.00001234567890123"},
                C{nullptr, 9.5e-17, "0.0000000000000001"}}) {
        // A null start stands for a missing key, which must be erased because the previous row
        // left a value in "f".
        if (c.start) {
            s.set("f", c.start);
        } else {
            s.erase_key("f");
        }
        EXPECT_EQ(s.incr_by_float("f", c.delta), std::optional<std::string>(c.want)) << c.want;
    }
    s.set("f", "1e308");
    // The sum 2e308 is beyond the largest double, about 1.8e308, so the call refuses rather than
    // storing infinity.
    EXPECT_FALSE(s.incr_by_float("f", 1e308));
    for (const char* bad : {"inf", "nan", "+1", " 1", "0x10", "", "1e400"}) {
        s.set("f", bad);
        EXPECT_FALSE(s.incr_by_float("f", 1)) << bad;
    }
}

TEST(StoreStrings, CompareAndClaim) {
    Store s(StoreOptions{});
    HookLog log;
    log.attach(s);
    s.set("k", "12345");
    // The comparison covers the whole value: a matching prefix is not enough.
    EXPECT_FALSE(s.compare_and_set("k", "1234", "x"));
    EXPECT_TRUE(s.compare_and_set("k", "12345", "x"));
    EXPECT_FALSE(s.compare_and_delete("k", "y"));
    EXPECT_TRUE(s.compare_and_delete("k", "x"));
    EXPECT_FALSE(s.get("k"));

    const std::uint64_t now = s.now_ms();
    s.set("other", "owner-1");
    // The claim is granted although "other" exists, because "lock" itself is free. The second key
    // matters only when a claim is refused.
    ClaimResult r = s.claim("lock", "other", "me", now + 1000, now);
    EXPECT_TRUE(r.claimed);
    EXPECT_EQ(s.expiretime_ms("lock"), static_cast<std::int64_t>(now + 1000));
    r = s.claim("lock", "other", "you", now + 1000, now);
    EXPECT_FALSE(r.claimed);
    EXPECT_EQ(r.value, std::optional<std::string>("owner-1"));  // what other_key holds
    // A refused claim with nothing under the second key carries no value, so the caller learns
    // only that the lock is held.
    r = s.claim("lock", "missing", "you", now + 1000, now);
    EXPECT_FALSE(r.claimed || r.wrong_type || r.value);
    // Once the lock is due, the claim succeeds.
    r = s.claim("lock", "other", "you", now + 5000, now + 1000);
    // now + 1000 is exactly the deadline set by the first claim, so a key counts as due as soon as
    // now reaches its deadline, not one millisecond later.
    EXPECT_TRUE(r.claimed);
    EXPECT_EQ(value_of(s, "lock"), "you");
}

// ---------------------------------------------------------------- expiry

TEST(StoreExpiry, ConditionFlagsTable) {
    struct C {
        const char* name;
        bool has_expiry;
        std::uint64_t when_offset;  // against a current deadline of now + 1000
        std::uint32_t flags;
        bool applies;
    };
    // Every flag given must hold on its own. A key without an expiry behaves as if its deadline
    // were infinitely far away, so GT fails and LT passes. Both comparisons are strict: against
    // now + 1000, an offset of 1000 fails GT and LT alike, while 1001 passes GT and 999 passes LT.
    // Pairs that cannot both hold, such as NX with XX or GT with LT, therefore never apply.
    const C cases[] = {
        {"NX with expiry", true, 2000, kExpireNx, false},
        {"NX without expiry", false, 2000, kExpireNx, true},
        {"NX+XX", false, 2000, kExpireNx | kExpireXx, false},
        {"NX+GT", false, 2000, kExpireNx | kExpireGt, false},
        {"NX+LT without expiry", false, 2000, kExpireNx | kExpireLt, true},
        {"XX without expiry", false, 2000, kExpireXx, false},
        {"XX with expiry", true, 2000, kExpireXx, true},
        {"XX+GT later", true, 2000, kExpireXx | kExpireGt, true},
        {"XX+GT earlier", true, 500, kExpireXx | kExpireGt, false},
        {"XX+GT+LT", true, 2000, kExpireXx | kExpireGt | kExpireLt, false},
        {"XX+LT earlier", true, 500, kExpireXx | kExpireLt, true},
        {"XX+LT equal", true, 1000, kExpireXx | kExpireLt, false},
        {"GT without expiry", false, 2000, kExpireGt, false},
        {"GT equal", true, 1000, kExpireGt, false},
        {"GT later", true, 1001, kExpireGt, true},
        {"GT+LT", true, 2000, kExpireGt | kExpireLt, false},
        {"LT without expiry", false, 2000, kExpireLt, true},
        {"LT later", true, 2000, kExpireLt, false},
        {"LT earlier", true, 999, kExpireLt, true},
        {"none", true, 3, 0, true},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per row keeps a deadline from one case from deciding the next.
        Store s(StoreOptions{});
        const std::uint64_t now = 1'000'000;
        s.set("k", "v");
        if (c.has_expiry) {
            ASSERT_TRUE(s.expire_at_ms("k", now + 1000, now, 0));
        }
        // Holds -1 when the key has no expiry and now + 1000 otherwise. A refused call must leave
        // this exact value behind.
        const std::int64_t before = s.expiretime_ms("k");
        EXPECT_EQ(s.expire_at_ms("k", now + c.when_offset, now, c.flags), c.applies);
        EXPECT_EQ(s.expiretime_ms("k"), c.applies ? static_cast<std::int64_t>(now + c.when_offset) : before);
    }
    Store s(StoreOptions{});
    EXPECT_FALSE(s.expire_at_ms("missing", 5, 1, 0));
}

TEST(StoreExpiry, DeadlinesAtAndAroundNow) {
    Store s(StoreOptions{});
    HookLog log;
    log.attach(s);
    const std::uint64_t now = 5'000'000;
    s.set("a", "1");
    s.set("b", "2");
    EXPECT_TRUE(s.expire_at_ms("a", now, now, 0));  // not in the future: deleted now
    EXPECT_FALSE(s.keyspace().find_id("a"));
    EXPECT_TRUE(s.expire_at_ms("b", now + 1, now, 0));
    EXPECT_EQ(s.pttl_ms("b", now), 1);
    EXPECT_EQ(s.pttl_ms("b", now + 1), -2);  // due, yet not deleted by this call
    EXPECT_TRUE(s.keyspace().find_id("b"));
    // expiretime_ms takes no now, so it still reports the stored deadline of a key that pttl_ms
    // already treats as gone. In both calls -2 stands for no key and -1 for a key without expiry.
    EXPECT_EQ(s.expiretime_ms("b"), static_cast<std::int64_t>(now + 1));
    EXPECT_EQ(s.expiretime_ms("nope"), -2);
    s.set("c", "3");
    EXPECT_EQ(s.expiretime_ms("c"), -1);
    // Drops the events from the setup so that only the persist calls are judged: one with no
    // expiry to remove fires no hook, one that removes an expiry fires exactly one.
    log.changed.clear();
    EXPECT_FALSE(s.persist("c"));
    EXPECT_TRUE(log.changed.empty());
    EXPECT_TRUE(s.persist("b"));
    EXPECT_EQ(log.changed, std::vector<std::string>{"b"});
}

TEST(StoreExpiry, TouchPurgeAndActiveExpire) {
    Store s(StoreOptions{});
    const std::uint64_t now = 1000;
    // Insertion order fixes the ids: a is 0, b is 1, c is 2, d is 3. The next lines give b its
    // deadline before a, so id order and the order of the expiry calls differ.
    for (const char* k : {"a", "b", "c", "d"}) s.set(k, k);
    s.expire_at_ms("b", 2000, now, 0);
    s.expire_at_ms("a", 2000, now, 0);  // same deadline: expires in key-id order (a is id 0)
    s.expire_at_ms("d", 3000, now, 0);
    const std::string_view keys[] = {"c", "c", "b", "zz"};
    // Counts per argument, not per distinct key: "c" twice and "b" once make 3, and the unknown
    // "zz" adds nothing.
    EXPECT_EQ(s.touch(keys, now), 3u);
    EXPECT_EQ(s.touch(keys, 2000), 2u);  // b is due and is gone
    EXPECT_FALSE(s.keyspace().find_id("b"));
    EXPECT_FALSE(s.purge_if_expired("c", 99999));  // no expiry
    // The second argument caps the number of deletions. At 5000 both a and d are due, yet a cap of
    // 0 removes neither.
    EXPECT_EQ(s.active_expire(5000, 0), 0u);
    // At 2500 only a is due, since b was removed by touch and d waits until 3000.
    EXPECT_EQ(s.active_expire(2500, 10), 1u);  // a
    EXPECT_FALSE(s.keyspace().find_id("a"));
    EXPECT_TRUE(s.keyspace().find_id("d"));
    EXPECT_TRUE(s.compare_and_expire("d", "d", 500, now));  // past deadline, matching: deleted
    EXPECT_FALSE(s.keyspace().find_id("d"));
    EXPECT_FALSE(s.compare_and_expire("c", "x", 50000, now));
    s.check_invariants();
}

TEST(StoreExpiry, MovedKeyKeepsExpiryUnderNewId) {
    Store s(StoreOptions{});
    s.set("first", "1");
    s.set("mid", "2");
    s.set("last", "3");
    s.expire_at_ms("last", 9000, 1, 0);
    // Erasing id 0 moves the last key, id 2, into the gap so that ids stay dense. The expiry entry
    // has to follow from 2 to 0; an entry left under the old id would point at no key, or later at
    // a different one.
    EXPECT_TRUE(s.erase_key("first"));
    EXPECT_EQ(*s.keyspace().find_id("last"), 0u);
    EXPECT_EQ(s.expiretime_ms("last"), 9000);
    EXPECT_FALSE(s.ttl().expiry(2));
    EXPECT_EQ(s.ttl().entries().first()->key_id.value(), 0u);
    s.check_invariants();
}

// ---------------------------------------------------------------- key operations

TEST(StoreKeys, Rename) {
    Store s(StoreOptions{});
    HookLog log;
    log.attach(s);
    s.set("dst", "x");
    EXPECT_EQ(s.rename("missing", "dst", false, 1), RenameResult::no_source);
    s.set("src", "v");
    s.expire_at_ms("src", 90000, 1, 0);
    s.expire_at_ms("dst", 80000, 1, 0);
    // Renaming a key to itself succeeds, but with the third argument true the key counts as its
    // own existing destination and the call is refused.
    EXPECT_EQ(s.rename("src", "src", false, 1), RenameResult::moved);
    EXPECT_EQ(s.rename("src", "src", true, 1), RenameResult::destination_exists);
    EXPECT_EQ(s.rename("src", "dst", true, 1), RenameResult::destination_exists);
    log.changed.clear();
    EXPECT_EQ(s.rename("src", "dst", false, 1), RenameResult::moved);
    // Replacing an existing destination gives three events in this order. Changing the order of
    // the steps inside rename shows up here.
    EXPECT_EQ(log.changed, (std::vector<std::string>{"dst", "src", "dst"}));
    EXPECT_FALSE(s.get("src"));
    EXPECT_EQ(value_of(s, "dst"), "v");
    EXPECT_EQ(s.expiretime_ms("dst"), 90000);  // the source's expiry; the destination's is gone
    // Exactly one expiry entry may remain; a second would mean that the replaced destination's
    // deadline was left behind.
    EXPECT_EQ(s.ttl().size(), 1u);
    try {
        // A 65,536-byte name is too long. The check after the catch shows that the source still
        // exists, so the failure must not leave a half-done rename.
        s.rename("dst", std::string(65536, 'n'), false, 1);
        ADD_FAILURE();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "keyspace key too large");
    }
    EXPECT_EQ(value_of(s, "dst"), "v");
    s.check_invariants();
}

TEST(StoreKeys, Copy) {
    Store s(StoreOptions{});
    // Neither key exists, yet the answer is same_key: equal names are tested before the source is
    // looked up.
    EXPECT_EQ(s.copy("nothing", "nothing", false, 1), CopyResult::same_key);
    EXPECT_EQ(s.copy("nothing", "b", false, 1), CopyResult::no_source);
    s.set("a", std::string(500, 'a'));
    s.set("b", "keep");
    EXPECT_EQ(s.copy("a", "b", false, 1), CopyResult::destination_exists);
    EXPECT_EQ(value_of(s, "b"), "keep");
    s.expire_at_ms("a", 70000, 1, 0);
    EXPECT_EQ(s.copy("a", "c", false, 1), CopyResult::copied);
    EXPECT_EQ(value_of(s, "c"), std::string(500, 'a'));
    EXPECT_EQ(s.expiretime_ms("c"), 70000);
    s.set("plain", "p");
    // The source has no expiry, so the copy must also remove the 70000 deadline that "c" got from
    // the earlier copy; otherwise the new value would expire on the old schedule.
    EXPECT_EQ(s.copy("plain", "c", true, 1), CopyResult::copied);  // over a key with expiry
    EXPECT_EQ(value_of(s, "c"), "p");
    EXPECT_EQ(s.expiretime_ms("c"), -1);
    s.check_invariants();
}

TEST(StoreKeys, ScanCursors) {
    Store s(StoreOptions{});
    for (int i = 0; i < 25; ++i) s.set("k" + std::to_string(i), "v");
    std::vector<std::uint64_t> cursors;
    std::uint64_t c = 0;
    int seen = 0;
    do {
        // A count of 0 falls back to 10 keys per step. With 25 keys the steps cover ids 24 to 15,
        // 14 to 5 and 4 to 0. The returned cursor is the number of ids still to visit, and 0
        // serves as both the start and the end marker.
        c = s.scan(c, 0, [&](std::string_view, KeyType) { ++seen; });
        cursors.push_back(c);
    } while (c != 0);
    // Ids are walked from the top down, each step ending at the cursor it returns.
    EXPECT_EQ(cursors, (std::vector<std::uint64_t>{15, 5, 0}));
    EXPECT_EQ(seen, 25);
    // A cursor beyond the key count (the store shrank since) resumes at the top.
    seen = 0;
    EXPECT_EQ(s.scan(99, 10, [&](std::string_view, KeyType) { ++seen; }), 15u);
    EXPECT_EQ(seen, 10);
    // A due key is skipped but its id still counts against COUNT.
    s.expire_at_ms("k24", 1, 0, 0);
    seen = 0;
    // The step covers ids 24 to 20 and returns 20, but k24 is due, so only four keys reach the
    // callback. A caller must go by the cursor, not by the number of keys received, to know when
    // the scan is over.
    EXPECT_EQ(s.scan(0, 5, [&](std::string_view, KeyType) { ++seen; }), 20u);
    EXPECT_EQ(seen, 4);
}

TEST(StoreKeys, RandomKeyAndDbsizeSweepDueKeys) {
    Store s(StoreOptions{});
    EXPECT_FALSE(s.random_key(0, 7));
    EXPECT_EQ(s.dbsize(0), 0u);
    for (const char* k : {"a", "b", "c"}) {
        s.set(k, "1");
        s.expire_at_ms(k, 100, 0, 0);
    }
    s.set("d", "1");
    EXPECT_EQ(s.dbsize(50), 4u);
    // The second argument is reduced modulo the key count, 5 % 4 = 1, so the caller supplies the
    // randomness and the pick is repeatable.
    EXPECT_EQ(*s.random_key(50, 5), std::string(s.keyspace().key_at(5 % 4)));
    // At 100 three of the four keys are due, and counting removes them first, so the answer covers
    // live keys only.
    EXPECT_EQ(s.dbsize(100), 1u);
    s.expire_at_ms("d", 200, 100, 0);
    // The last key is due at 200, so there is nothing to return. The size check below shows that
    // the call deleted it, not merely skipped it.
    EXPECT_FALSE(s.random_key(200, 3));
    EXPECT_EQ(s.keyspace().size(), 0u);
}

TEST(StoreMemory, ReportTracksDeletionsAndOptimize) {
    Store s(StoreOptions{});
    for (int i = 0; i < 50; ++i) s.set("key:" + std::to_string(i), std::string(100, 'x'));
    const MemoryReport before = s.memory_report();
    EXPECT_EQ(before.total, s.tracked_usage());
    s.erase_key("key:7");
    const MemoryReport after = s.memory_report();
    // Deletion does not hand the bytes back at once; they move into the reclaimable figure.
    // "key:7" is 5 bytes long, and 95 of the value's 100 bytes are counted with it.
    EXPECT_EQ(after.reclaimable, before.reclaimable + 5 + 95);  // key bytes and the value's tail
    EXPECT_EQ(after.total, s.tracked_usage());
    EXPECT_FALSE(s.optimize("key:1", 0.9));
    EXPECT_FALSE(s.optimize("missing", 0.9));
    const StoreMemoryStats stats = s.memory_stats();
    EXPECT_EQ(stats.key_count, 49u);
    EXPECT_EQ(stats.total_bytes, stats.keyspace_bytes);
}

// The store's own ceiling measures the running total: a command scope on it
// refuses the write that would pass --maxmemory and accepts the one that fits.
TEST(StoreMemory, OwnCeilingRefusesWritesPastTheLimit) {
    StoreOptions o;
    o.maxmemory = 4u << 20;
    Store s(o);
    // Runs f as one command under the store's limit by pointing the active budget at a local
    // object. The previous pointer has to be restored on both the normal and the throwing path, or
    // it would keep pointing at a budget that no longer exists.
    auto in_scope = [&](auto&& f) {
        detail::ActiveMemoryBudget budget;
        budget.ceiling = &s.memory_ceiling();
        detail::ActiveMemoryBudget* previous = detail::active_memory_budget;
        detail::active_memory_budget = &budget;
        try {
            f();
        } catch (...) {
            detail::active_memory_budget = previous;
            throw;
        }
        detail::active_memory_budget = previous;
    };
    int written = 0;
    try {
        // Only the exception ends this loop. The counter goes up after a write has succeeded, so
        // at the end it equals the number of keys stored, which the size check below uses to show
        // that the refused write left no key.
        for (;; ++written) {
            in_scope([&] { s.set("key:" + std::to_string(written), std::string(5000, 'w')); });
        }
    } catch (const MaxMemoryExceeded&) {
    }
    EXPECT_GT(written, 100);
    EXPECT_LE(s.tracked_usage(), o.maxmemory);
    EXPECT_EQ(s.keyspace().size(), static_cast<std::uint64_t>(written));
    // The ceiling's running total must agree with the full memory report; drift between them would
    // move the real limit.
    EXPECT_EQ(s.memory_ceiling().usage(s.memory_ceiling().user), s.memory_report().total);
    // Deleting frees room for the next command (not for the same one).
    for (int i = 0; i < 50; ++i) s.erase_key("key:" + std::to_string(i));
    // Erased bytes are only marked reclaimable, so the arena is compacted before the next write is
    // measured against the limit.
    s.keyspace().compact_arena();
    EXPECT_NO_THROW(in_scope([&] { s.set("again", std::string(5000, 'a')); }));
    s.check_invariants();
}

TEST(StoreKeys, HooksFireOncePerWrite) {
    Store s(StoreOptions{});
    HookLog log;
    log.attach(s);
    s.set("a", "1");
    s.append("a", "2");
    s.incr_by("n", 1);
    s.expire_at_ms("a", 100, 0, 0);
    EXPECT_EQ(s.active_expire(1000, 10), 1u);
    EXPECT_FALSE(s.compare_and_set("n", "5", "6"));
    // Five events for five changes, with expiry setting and active expiry counted as changes. The
    // failed compare_and_set adds no sixth.
    EXPECT_EQ(log.changed, (std::vector<std::string>{"a", "a", "n", "a", "a"}));
}

TEST(ParseDouble, Forms) {
    EXPECT_EQ(parse_double("1.5"), std::optional<double>(1.5));
    EXPECT_EQ(parse_double("-2e3"), std::optional<double>(-2000));
    EXPECT_EQ(parse_double(".5"), std::optional<double>(0.5));
    // The whole text must be a finite decimal number: no surrounding spaces, plus sign,
    // hexadecimal form or named values. 1e309 is too large for a double and is refused instead of
    // becoming infinity.
    for (const char* bad : {"", "+1", " 1", "1 ", "inf", "-inf", "nan", "0x1p3", "1e309", "abc"}) {
        EXPECT_FALSE(parse_double(bad)) << bad;
    }
}

}  // namespace
}  // namespace skelda::core
