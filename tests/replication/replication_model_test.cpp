// Random write workloads of every type run through the real command layer on a leader; every
// request's mutations travel as an encoded batch and are applied to a follower, and the two
// Stores are compared key by key: types, absolute deadlines and contents. Some writes of many
// items run under a ceiling just above the leader's usage, so they stop part-way (never ARINSERT
// or ARSEEK, on which the leader runtime fails instead); some keys get deadlines a few
// milliseconds away and are then left alone until both sides have expired them on their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "replication/replication_apply.h"
#include "replication/replication_fixture.h"
#include "types/zset/score_format.h"

namespace skelda::core {
namespace {

using testing::Leader;
using Words = std::vector<std::string>;

// Everything a reader can tell about one key, as text.
std::string describe(const Store& s, const std::string& key) {
    // The early return covers a key with no type, so the dereferenced results of get and
    // packed_zset_kind below are reached just for a key of that type.
    const auto type = s.type_of(key);
    if (!type) return "none";
    // The deadline goes in as the absolute time, not as the time left. A follower that restarted a
    // relative TTL on its own clock would show another number here, even with the same contents.
    std::string d = "type " + std::to_string(static_cast<int>(*type)) + " ttl " +
                    std::to_string(s.expiretime_ms(key)) + ":";
    switch (*type) {
        case KeyType::string: d += s.get(key)->to_string(); break;
        case KeyType::hash: {
            // Sorted before printing, since two Stores can hold equal hashes and still visit the
            // fields in different orders.
            std::map<std::string, std::string> fields;
            s.hash_for_each(key, [&](std::string_view f, const EncodedStringView& v) {
                fields[std::string(f)] = v.to_string();
            });
            for (const auto& [f, v] : fields) d += " " + f + "=" + v;
            break;
        }
        case KeyType::list:
            // A list's order is part of its contents, so its items are printed as visited and
            // never sorted. The first callback receives a count that is not needed here.
            s.lrange_for_each(
                key, 0, -1, [](std::uint64_t) {},
                [&](const EncodedStringView& v) { d += " " + v.to_string(); });
            break;
        case KeyType::set: {
            // Sorted for the same reason as the hash fields: visiting order says nothing about
            // whether two sets are equal.
            std::set<std::string> members;
            s.smembers_for_each(
                key, [](std::uint64_t) {},
                [&](const EncodedStringView& v) { members.insert(v.to_string()); });
            for (const std::string& m : members) d += " " + m;
            break;
        }
        case KeyType::zset:
            // Entries keep their visiting order, so two zsets with the same scores but another
            // ordering compare as different.
            s.for_each_zset_entry(key, [&](std::string_view m, double score) {
                d += " " + std::string(m) + "@" + format_score(score);
            });
            break;
        case KeyType::packed_zset:
            // The kind is printed because two packed keys could list the same entries and still
            // differ in it.
            d += " kind " + std::to_string(static_cast<int>(*s.packed_zset_kind(key)));
            s.for_each_packed_zset_entry(key, [&](std::string_view m, double score) {
                d += " " + std::string(m) + "@" + format_score(score);
            });
            break;
        case KeyType::array:
            // The next position can change without any element changing, so reading the elements
            // alone would miss a difference in it.
            d += " len " + std::to_string(s.arlen(key)) + " count " + std::to_string(s.arcount(key)) +
                 " next " + std::to_string(s.arnext(key));
            // Covers each index the workload names itself, the highest being 39 in the large
            // ARMSET. An element that lands further out shows only through the length and count
            // above.
            for (std::uint64_t i = 0; i < 40; ++i) {
                if (const auto v = s.arget(key, i)) d += " " + std::to_string(i) + "=" + v->to_string();
            }
            break;
    }
    return d;
}

// Text per key in a sorted map, so two Stores compare with one == and a failed assertion prints
// the keys in a stable order.
std::map<std::string, std::string> snapshot(const Store& s) {
    std::map<std::string, std::string> keys;
    std::uint64_t cursor = 0;
    // Cursor 0 both starts a scan and marks its end, hence the test after the call. A key reported
    // twice just overwrites its own entry.
    do {
        cursor = s.scan(cursor, 100, [&](std::string_view key, KeyType) {
            keys[std::string(key)] = describe(s, std::string(key));
        });
    } while (cursor != 0);
    return keys;
}

// Never two draws in one expression (the arguments of a call, the operands of `+`): C++ leaves
// their order to the compiler, and a seed must make the same workload under every compiler.
class Workload {
public:
    explicit Workload(std::uint64_t seed) : rng_(seed) {}

    // The distribution's bounds are both inclusive, so n - 1 gives 0 to n - 1. n must be at least
    // 1: with 0 the upper bound would wrap round to the largest 64-bit number.
    std::uint64_t pick(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    // pick(100) gives 0 to 99, so chance(5) holds for 0 to 4, which is five draws in a hundred.
    bool chance(int percent) { return pick(100) < static_cast<std::uint64_t>(percent); }
    // Both ends are included: num(-50, 50) picks 0 to 100 and adds it to -50. hi must not be below
    // lo.
    std::string num(int lo, int hi) {
        return std::to_string(lo + static_cast<int>(pick(static_cast<std::uint64_t>(hi - lo + 1))));
    }

    // A key of the family (string, hash, ...) that is not waiting for its deadline; now and then
    // a key of another family, for WRONGTYPE answers.
    std::string key(char family) {
        static const std::string kFamilies = "shlzpat";
        // Seven families of four keys give 28 names. When all four of one family are doomed, the
        // 5% draw from the other letters still lets the loop finish.
        for (;;) {
            const char f = chance(5) ? kFamilies[pick(kFamilies.size())] : family;
            std::string k = std::string(1, f) + std::to_string(pick(4));
            if (!doomed.count(k)) return k;
        }
    }
    // Just twelve names, so later commands often hit a member that exists, and one command can
    // name the same member twice.
    std::string member() { return "m" + std::to_string(pick(12)); }
    // Four shapes: a small integer that arithmetic commands can work on, a run of 1 to 80 equal
    // letters, a 36-character UUID form, and bytes with CR, LF and NUL.
    std::string value() {
        switch (pick(4)) {
            case 0: return num(-50, 50);
            case 1: {
                const char c = static_cast<char>('a' + pick(26));
                return std::string(pick(80) + 1, c);
            }
            case 2: return "00112233-4455-6677-8899-aabbccddee" + num(10, 99);
            // The NUL is added as a string of length one, because inside the literal it would end
            // the text early.
            default: return std::string("bin\r\n") + std::string(1, '\0') + num(0, 9);
        }
    }
    std::string score() {
        // pick(9) below must match the number of entries here. The list mixes both signs of zero,
        // both infinities and a fraction with no exact binary form.
        static const char* kScores[] = {"0", "-0", "1.5", "-2", "1e300", "inf", "-inf", "0.1", "3"};
        return chance(50) ? num(-20, 20) : kScores[pick(9)];
    }
    // Each spelling is drawn one time in three, so over a run the same list key is written under
    // all three names.
    std::string list_name(const char* plain) {
        switch (pick(3)) {
            case 0: return std::string("SKELDA.PMA.") + plain;
            case 1: return std::string("SKELDA.SEGMENTED.") + plain;
            default: return plain;
        }
    }

    Words next() {
        switch (pick(9)) {
            case 0: return string_write();
            case 1: return hash_write();
            case 2: return list_write();
            case 3: return set_write();
            case 4: return zset_write();
            case 5: return packed_write();
            case 6: return array_write();
            case 7: return key_write();
            default: return expiry_write();
        }
    }

    // A write of many items, for the runs under a tight ceiling.
    Words big_write() {
        Words w;
        const std::uint64_t n = 20 + pick(60);
        // Adds 0 to 59 bytes, so items differ in size. Its own draw comes after the argument has
        // been evaluated, which keeps the order of draws fixed in calls such as pad(value()).
        auto pad = [&](std::string v) { return v + std::string(pick(60), 'p'); };
        switch (pick(7)) {
            case 0:
                w = {"SADD", key('t')};
                // Names come from 200 rather than the twelve of member(), so many items are new
                // and the write keeps asking for memory.
                for (std::uint64_t i = 0; i < n; ++i) w.push_back(pad("m" + std::to_string(pick(200))));
                break;
            case 1:
                w = {"HSET", key('h')};
                for (std::uint64_t i = 0; i < n; ++i) {
                    w.push_back(pad("f" + std::to_string(pick(200))));
                    w.push_back(value());
                }
                break;
            case 2:
                w = {"ZADD", key('z')};
                for (std::uint64_t i = 0; i < n; ++i) {
                    w.push_back(score());
                    w.push_back(pad("m" + std::to_string(pick(200))));
                }
                break;
            case 3:
                // Members in this family are integers as well as the scores, unlike the "m" names
                // used for plain zsets.
                w = {"SKELDA.PACKED_INT64_FLOAT64.ZADD", key('p')};
                for (std::uint64_t i = 0; i < n; ++i) {
                    w.push_back(num(-20, 20));
                    w.push_back(num(0, 100000));
                }
                break;
            case 4:
                w = {"ARMSET", key('a')};
                for (std::uint64_t i = 0; i < n; ++i) {
                    w.push_back(num(0, 39));
                    w.push_back(pad(value()));
                }
                break;
            case 5:
                w = {list_name("RPUSH"), key('l')};
                for (std::uint64_t i = 0; i < n; ++i) w.push_back(pad(value()));
                break;
            default:
                w = {"MSET"};
                // Eight pairs over four string keys: almost every such MSET names some key more
                // than once, and the later pair has to win on both sides.
                for (std::uint64_t i = 0; i < 8; ++i) {
                    w.push_back(key('s'));
                    w.push_back(pad(value()));
                }
                break;
        }
        return w;
    }

    // Filled by expiry_write and avoided wherever a key is picked. run_model may empty it only
    // once both sides are past the deadlines, or a write could meet a key that one side still
    // holds.
    std::set<std::string> doomed;  // keys with a deadline a few milliseconds away

private:
    Words string_write() {
        const std::string k = key('s');
        // Several draws may stand in one braced list below: C++ evaluates the items of such a list
        // from left to right, unlike the arguments of an ordinary call. The default is case 11.
        switch (pick(22)) {
            case 12: return {"GETEX", k, "EX", "3600"};
            case 13: return {"GETEX", k, "PERSIST"};
            // The range 0 to 3 is narrow on purpose of matching: the values stored by case 21 come
            // from the same range, so comparisons can go either way.
            case 14: return {"SKELDA.CAS", k, num(0, 3), num(0, 3)};
            case 15: return {"SKELDA.CAD", k, num(0, 3)};
            case 16: return {"SKELDA.CAEXPIRE", k, num(0, 3), "3600000"};
            case 17: return {"SKELDA.INCREX", k, "3600"};
            case 18: return {"SKELDA.INCRBOUND", k, num(-2, 2), num(0, 5)};
            case 19: return {"SKELDA.DECRPOS", k};
            case 20: return {"SKELDA.CLAIM", k, key('s'), num(0, 3), "3600"};
            case 21: return {"SET", k, num(0, 3), chance(50) ? "NX" : "XX", "GET"};
            case 0: return {"SET", k, value()};
            case 1: return {"SET", k, value(), "EX", "3600"};
            case 2: return {"SET", k, value(), "KEEPTTL"};
            case 3: return {"INCRBY", k, num(-5, 5)};
            case 4: return {"INCRBYFLOAT", k, "0.5"};
            case 5: return {"APPEND", k, value()};
            case 6: return {"SETRANGE", k, num(0, 10), value()};
            case 7: return {"GETSET", k, value()};
            case 8: return {"GETDEL", k};
            case 9: return {"SETNX", k, value()};
            // The second key is drawn separately, so it can equal k and the command then carries
            // two values for one key.
            case 10: return {"MSETNX", k, value(), key('s'), value()};
            default: return {"MSET", k, value(), key('s'), value()};
        }
    }
    Words hash_write() {
        const std::string k = key('h');
        switch (pick(7)) {
            case 5: return {"SKELDA.HSETGT", k, member(), num(-5, 5)};
            case 6: return {"SKELDA.HCAD", k, member(), num(-5, 5)};
            case 0: {
                Words w{chance(30) ? "SKELDA.RT.HSET" : "HSET", k};
                // The count, 1 to 6, is drawn once in the loop's initialiser. In the condition it
                // would be drawn again on each round.
                for (std::uint64_t i = pick(6) + 1; i > 0; --i) {
                    w.push_back(member());
                    w.push_back(value());
                }
                return w;
            }
            case 1: return {"HSETNX", k, member(), value()};
            case 2: return {"HDEL", k, member(), member()};
            case 3: return {"HINCRBY", k, member(), num(-3, 3)};
            default: return {"HINCRBYFLOAT", k, member(), "1.25"};
        }
    }
    Words list_write() {
        const std::string k = key('l');
        switch (pick(9)) {
            case 0:
            case 1: {
                Words w{list_name(chance(50) ? "LPUSH" : "RPUSH"), k};
                for (std::uint64_t i = pick(8) + 1; i > 0; --i) w.push_back(value());
                return w;
            }
            case 2: return {list_name("RPOP"), k, num(1, 3)};
            case 3: return {list_name("LPOP"), k};
            // Source and destination can be the same list.
            case 4: return {list_name("LMOVE"), k, key('l'), chance(50) ? "LEFT" : "RIGHT", "RIGHT"};
            // Start can lie beyond stop, as in 2 and 1, so some trims select an empty range.
            case 5: return {list_name("LTRIM"), k, num(0, 2), num(-3, 5)};
            case 6: return {list_name("LREM"), k, num(-1, 1), value()};
            case 7: return {list_name("LINSERT"), k, "BEFORE", value(), value()};
            default: return {list_name("LSET"), k, num(-2, 2), value()};
        }
    }
    Words set_write() {
        const std::string k = key('t');
        switch (pick(8)) {
            case 0:
            case 1: {
                Words w{"SADD", k};
                for (std::uint64_t i = pick(6) + 1; i > 0; --i) w.push_back(member());
                return w;
            }
            case 2: return {"SREM", k, member(), member()};
            // SPOP removes members at random, so the follower can match reliably only if it is
            // told which ones the leader took.
            case 3: return {"SPOP", k};
            case 4: return {"SPOP", k, num(0, 4)};
            case 5: return {"SMOVE", k, key('t'), member()};
            case 6: return {"SRANDMEMBER", k, num(-3, 3)};
            default: {
                static const char* kStores[] = {"SINTERSTORE", "SUNIONSTORE", "SDIFFSTORE"};
                // The destination can also be one of the sources, and either source may be missing
                // or empty.
                return {kStores[pick(3)], k, key('t'), key('t')};
            }
        }
    }
    Words zset_write() {
        const std::string k = key('z');
        switch (pick(9)) {
            case 0:
            case 1: {
                Words w{"ZADD", k};
                if (chance(30)) w.push_back(chance(50) ? "GT" : "CH");
                for (std::uint64_t i = pick(5) + 1; i > 0; --i) {
                    w.push_back(score());
                    w.push_back(member());
                }
                return w;
            }
            case 2: return {"ZINCRBY", k, num(-2, 2), member()};
            case 3: return {"ZREM", k, member(), member()};
            // The lower bound is at most 0 and the upper at least 0, so the range is never
            // inverted.
            case 4: return {"ZREMRANGEBYSCORE", k, num(-5, 0), num(0, 5)};
            case 5: return {"ZREMRANGEBYRANK", k, "0", num(0, 1)};
            case 6: return {chance(50) ? "ZPOPMIN" : "ZPOPMAX", k, num(1, 2)};
            case 7: return {"SKELDA.ZWINDOW", k, num(0, 20), "3600", num(3, 8), member()};
            // The "2" is the number of source keys and must agree with the two keys that follow.
            default: return {chance(50) ? "ZUNIONSTORE" : "ZINTERSTORE", k, "2", key('z'), key('z')};
        }
    }
    Words packed_write() {
        const std::string k = key('p');
        const std::string prefix = "SKELDA.PACKED_INT64_FLOAT64.";
        switch (pick(5)) {
            case 0:
            case 1: {
                Words w{prefix + "ZADD", k};
                for (std::uint64_t i = pick(5) + 1; i > 0; --i) {
                    w.push_back(num(-20, 20));
                    w.push_back(num(0, 30));
                }
                return w;
            }
            case 2: return {"ZADD", k, num(-9, 9), num(0, 30)};  // no prefix on a packed key
            case 3: return {"ZREM", k, num(0, 30), num(0, 30)};
            default: return {prefix + "ZPOPMIN", k, "2"};
        }
    }
    Words array_write() {
        const std::string k = key('a');
        switch (pick(5)) {
            case 0: return {"ARSET", k, num(0, 30), value(), value()};
            case 1: return {"ARMSET", k, num(0, 30), value(), num(0, 30), value()};
            case 2: return {"ARDEL", k, num(0, 30), num(0, 30)};
            case 3: return {"ARINSERT", k, value()};
            default: return {"ARSEEK", k, num(0, 30)};
        }
    }
    Words key_write() {
        static const std::string kFamilies = "shlzpat";
        auto any = [&] {
            for (;;) {
                // The digit gets its own statement because the letter is a second draw, and the
                // two may not share one +.
                const std::string n = std::to_string(pick(4));
                std::string k = std::string(1, kFamilies[pick(kFamilies.size())]) + n;
                if (!doomed.count(k)) return k;
            }
        };
        const std::string a = any();
        // The target keeps the source's letter, "h2" giving "h0" to "h3", so a rename or copy does
        // not move values into another family's names.
        std::string b = std::string(1, a[0]) + std::to_string(pick(4));
        // A doomed target is replaced by the source itself, which also gives commands whose two
        // names are equal.
        if (doomed.count(b)) b = a;
        switch (pick(4)) {
            case 0: return {"DEL", a, any()};
            case 1: return {"RENAME", a, b};
            case 2: return {"RENAMENX", a, b};
            default: return {"COPY", a, b, "REPLACE"};
        }
    }
    Words expiry_write() {
        static const std::string kFamilies = "shlzpat";
        std::string k;
        do {
            const std::string n = std::to_string(pick(4));
            k = std::string(1, kFamilies[pick(kFamilies.size())]) + n;
        } while (doomed.count(k));
        switch (pick(5)) {
            case 0: return {"EXPIRE", k, "3600"};
            case 1: return {"PERSIST", k};
            // This and the next case set a deadline already in the past: one second ago, and the
            // first millisecond of the epoch. Neither has to wait for the clock, so the key is not
            // marked as doomed.
            case 2: return {"EXPIRE", k, "-1"};
            case 3: return {"PEXPIREAT", k, "1"};
            default:
                // Expires on its own soon: the key is left alone until both sides have dropped it.
                doomed.insert(k);
                // At most 3 ms, less than the 5 ms that run_model sleeps before it expires keys. A
                // longer deadline here needs a longer sleep there.
                return {"PEXPIRE", k, num(1, 3)};
        }
    }

    // The one source of randomness: an added or removed draw changes everything that a given seed
    // produces after it.
    std::mt19937_64 rng_;
};

void run_model(std::uint64_t seed, int steps) {
    Leader leader;
    Store follower{StoreOptions{}};
    // The follower takes over the leader's id and current offset, so the first batch follows on
    // from where it stands. The comparison below checks offsets, not digests.
    follower.set_replication_identity(
        {leader.store.replication_id(), leader.store.replication_offset(), -1, true});
    Workload work(seed);
    std::uint64_t batches = 0, part_way = 0;

    // Contents are compared before offsets, so a mismatch is reported with the keys that differ.
    // Each Store then also checks its own structure, which equal text cannot prove sound.
    auto compare = [&](int step) {
        const auto ls = snapshot(leader.store);
        const auto fs = snapshot(follower);
        ASSERT_EQ(ls, fs) << "seed " << seed << " step " << step;
        ASSERT_EQ(leader.store.replication_offset(), follower.replication_offset());
        leader.store.check_invariants();
        follower.check_invariants();
    };

    for (int step = 1; step <= steps; ++step) {
        const bool squeeze = work.chance(10);
        const Words w = squeeze ? work.big_write() : work.next();
        // Read before the command, to tell later whether a write that ended in an error had
        // already changed something.
        const std::uint64_t before = leader.store.key_change_count();
        // Set after the command is built and just before it runs: 1 to 8000 bytes of headroom let
        // some large writes begin and then run out.
        if (squeeze) leader.store.memory_ceiling().limit = leader.store.tracked_usage() + work.pick(8000) + 1;
        const std::string reply = leader.run(w);
        // Lifted at once, so the ceiling bears on this one command and not on the commit or the
        // steps after it.
        leader.store.memory_ceiling().limit = 0;
        ASSERT_EQ(leader.builder_error, "") << "step " << step << " " << w[0];
        ASSERT_EQ(leader.count_mismatch, "") << "seed " << seed << " step " << step;
        // The rfind at position 0 is a prefix test. An -OOM reply with an unchanged count means
        // the command was refused before it wrote anything, which does not count as stopping
        // part-way.
        if (squeeze && reply.rfind("-OOM", 0) == 0 && leader.store.key_change_count() != before) ++part_way;

        // Reached after an error reply too, because whatever a write changed before it stopped
        // must still get to the follower.
        if (auto batch = leader.commit()) {
            std::string error;
            // The follower is given the decoded copy, never the leader's own object, so a value
            // lost in the encoding shows up as a difference.
            const auto decoded = decode_firehose_batch(encode_firehose_batch(*batch), error);
            ASSERT_TRUE(decoded) << error;
            ASSERT_TRUE(apply_firehose_batch(follower, *decoded, error))
                << "seed " << seed << " step " << step << " " << w[0] << ": " << error;
            ++batches;
        }
        if (step % 100 == 0) {
            // Comparing while a short deadline is still running could fail by timing alone, with
            // one side having dropped the key and the other not.
            if (!work.doomed.empty()) {
                // Past every short deadline; the leader drops those keys by active expiry (no
                // mutation), the follower lazily or by its own active expiry.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const std::uint64_t now = leader.store.now_ms();
                leader.store.active_expire(now, 1000);
                // At step 100 just the leader sweeps, at step 200 both do, so the rounds alternate
                // between the follower's two ways of expiring. Both sweeps use the same time.
                if (step % 200 == 0) follower.active_expire(now, 1000);
                work.doomed.clear();
            }
            compare(step);
        }
    }
    // With 2000 steps this repeats the check just made in the loop. For a count that is no
    // multiple of 100 it is the sole check of the last steps, without the sleep and the sweep.
    compare(steps);
    // For 2000 steps at least 667 batches are needed. Without this floor, a workload whose
    // commands mostly failed would leave two nearly empty Stores that match.
    EXPECT_GT(batches, static_cast<std::uint64_t>(steps) / 3);
    EXPECT_GT(part_way, 0u) << "no write stopped part-way under the ceiling";
}

TEST(ReplicationModel, FollowerMatchesLeaderKeyByKey) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        run_model(seed, 2000);
        // A fatal assertion returns from run_model but not from this test, so without the check
        // the next seed would still run.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace skelda::core
