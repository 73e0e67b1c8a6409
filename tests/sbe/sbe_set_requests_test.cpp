// The set templates through the SBE dispatcher, side by side with the same commands over RESP.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sbe/sbe_type_request_support.h"

namespace skelda::core::testing {
namespace {

constexpr std::uint16_t kSAdd = 102, kSRem = 103, kSCard = 104, kSIsMember = 105, kSMIsMember = 106,
                        kSMembers = 107, kSPop = 108, kSRandMember = 109, kSMove = 110, kSInter = 111,
                        kSUnion = 112, kSDiff = 113, kSInterStore = 114, kSUnionStore = 115,
                        kSDiffStore = 116, kSInterCard = 117, kSScan = 118;

const std::string kWrongType = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
// Also the answer for counts that are integers but not allowed: a negative SPOP count other than
// -1, a negative SINTERCARD limit, or an SSCAN count below 1.
const std::string kNotInteger = "-ERR value is not an integer or out of range\r\n";
const std::string kArity = "-ERR wrong number of arguments for set command\r\n";
const std::string kTooLarge = "-ERR result too large for one SBE array reply\r\n";

Frame members(std::uint16_t id, const std::string& key, const std::vector<std::string>& items) {
    return Frame(id).list(items).var(key);
}
// For SPOP and SRANDMEMBER, -1 stands for the command without a count, so the reply is one bulk
// string or nil, not an array. Other negative counts are refused by SPOP, while SRANDMEMBER draws
// that many members with repeats.
Frame counted(std::uint16_t id, const std::string& key, std::int64_t count) {
    return Frame(id).i64(count).var(key);
}
Frame keys(std::uint16_t id, const std::vector<std::string>& ks) { return Frame(id).list(ks); }
// The destination follows the source keys on the wire, the reverse of the RESP argument order,
// because groups come before var-data.
Frame stored(std::uint16_t id, const std::string& destination, const std::vector<std::string>& ks) {
    return Frame(id).list(ks).var(destination);
}
Frame sscan(const std::string& key, std::uint64_t cursor, std::int64_t count, const std::string& pattern) {
    return Frame(kSScan).u64(cursor).i64(count).var(key).var(pattern);
}

// Both stores see the same writes, so their sets hold the same members in the same storage order
// and whole-set replies compare byte for byte.
TEST(SbeSetRequests, MatchTheRespCommands) {
    SbeTwin twin;
    // Later numbers depend on earlier rows. After the SREM, s is a b c d and t is b c x, so they
    // share 2 members and their union has 5; the doubled a in the first SADD counts once. The
    // first SMOVE takes a out of s, so the second finds nothing. The SMISMEMBER rows run SCARD
    // over RESP, a read that leaves that store as it was, and spell out the SBE reply themselves.
    run_twin(twin,
             {
                 {members(kSAdd, "s", {"a", "b", "a"}), {"SADD", "s", "a", "b", "a"}, ":2\r\n"},
                 {members(kSAdd, "s", {"c", "d", "e"}), {"SADD", "s", "c", "d", "e"}, ":3\r\n"},
                 {members(kSAdd, "t", {"b", "c", "x"}), {"SADD", "t", "b", "c", "x"}, ":3\r\n"},
                 {members(kSRem, "s", {"e", "zz"}), {"SREM", "s", "e", "zz"}, ":1\r\n"},
                 {Frame(kSCard).var("s"), {"SCARD", "s"}, ":4\r\n"},
                 {Frame(kSCard).var("nope"), {"SCARD", "nope"}, ":0\r\n"},
                 {Frame(kSIsMember).var("s").var("a"), {"SISMEMBER", "s", "a"}, ":1\r\n"},
                 {Frame(kSIsMember).var("s").var("zz"), {"SISMEMBER", "s", "zz"}, ":0\r\n"},
                 {members(kSMIsMember, "s", {"a", "zz"}), {"SCARD", "s"}, "*2\r\n$1\r\n1\r\n$1\r\n0\r\n"},
                 {members(kSMIsMember, "nope", {"a", "b"}), {"SCARD", "s"}, "*2\r\n$1\r\n0\r\n$1\r\n0\r\n"},
                 {members(kSMIsMember, "s", {}), {"SCARD", "s"}, "*0\r\n"},
                 {Frame(kSMembers).var("s"), {"SMEMBERS", "s"}, ""},
                 {Frame(kSMembers).var("nope"), {"SMEMBERS", "nope"}, "*0\r\n"},
                 {keys(kSInter, {"s", "t"}), {"SINTER", "s", "t"}, ""},
                 {keys(kSInter, {"s", "nope"}), {"SINTER", "s", "nope"}, "*0\r\n"},
                 {keys(kSUnion, {"s", "t", "nope"}), {"SUNION", "s", "t", "nope"}, ""},
                 {keys(kSDiff, {"s", "t"}), {"SDIFF", "s", "t"}, ""},
                 {Frame(kSInterCard).i64(0).list({"s", "t"}), {"SINTERCARD", "2", "s", "t"}, ":2\r\n"},
                 {Frame(kSInterCard).i64(1).list({"s", "t"}),
                  {"SINTERCARD", "2", "s", "t", "LIMIT", "1"},
                  ":1\r\n"},
                 {stored(kSInterStore, "i", {"s", "t"}), {"SINTERSTORE", "i", "s", "t"}, ":2\r\n"},
                 {stored(kSUnionStore, "u", {"s", "t"}), {"SUNIONSTORE", "u", "s", "t"}, ":5\r\n"},
                 {stored(kSDiffStore, "u", {"s", "s"}), {"SDIFFSTORE", "u", "s", "s"}, ":0\r\n"},
                 {Frame(kSMove).var("s").var("t").var("a"), {"SMOVE", "s", "t", "a"}, ":1\r\n"},
                 {Frame(kSMove).var("s").var("t").var("a"), {"SMOVE", "s", "t", "a"}, ":0\r\n"},
                 {counted(kSPop, "nope", -1), {"SPOP", "nope"}, "$-1\r\n"},
                 {counted(kSPop, "s", 0), {"SPOP", "s", "0"}, "*0\r\n"},
                 {counted(kSRandMember, "nope", -1), {"SRANDMEMBER", "nope"}, "$-1\r\n"},
                 {counted(kSRandMember, "nope", -3), {"SRANDMEMBER", "nope", "-3"}, "*0\r\n"},
             });
    // Compares contents as well as counts. Key u matters most: its five members were replaced by
    // the empty result of SDIFFSTORE s s, and both sides must show the same outcome.
    for (const char* key : {"s", "t", "i", "u"}) twin.expect_same({"SMEMBERS", key});
}

TEST(SbeSetRequests, RandomMembersAndPops) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    store.sadd("one", std::vector<std::string_view>{"a"});
    store.sadd("s", std::vector<std::string_view>{"a", "b", "c"});
    // A negative count draws with repeats, so a set of one member still gives three. A single
    // member also makes the random reply predictable.
    EXPECT_EQ(twin.sbe(counted(kSRandMember, "one", -3)), "*3\r\n$1\r\na\r\n$1\r\na\r\n$1\r\na\r\n");
    // A positive count draws distinct members and therefore stops at the size of the set.
    EXPECT_EQ(twin.sbe(counted(kSRandMember, "one", 3)), "*1\r\n$1\r\na\r\n");
    EXPECT_EQ(twin.sbe(counted(kSRandMember, "one", -1)), "$1\r\na\r\n");
    EXPECT_EQ(twin.sbe(counted(kSRandMember, "s", 0)), "*0\r\n");
    EXPECT_EQ(twin.sbe(counted(kSPop, "s", -5)), kNotInteger);
    // The drawn members are random, so just the array header is compared; the scard call below
    // proves that two were removed.
    EXPECT_EQ(twin.sbe(counted(kSPop, "s", 2)).substr(0, 4), "*2\r\n");
    EXPECT_EQ(store.scard("s"), 1u);
    EXPECT_EQ(twin.sbe(counted(kSPop, "s", -1)).substr(0, 4), "$1\r\n");
    EXPECT_FALSE(store.type_of("s").has_value()) << "the emptied set is deleted";
}

TEST(SbeSetRequests, RefusalsComeBeforeTheStore) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    store.set("str", "text");
    store.sadd("s", std::vector<std::string_view>{"a"});
    std::string noise(70000, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string too_large =
        "-ERR value does not fit the 65,535-byte encoded limit; use https://docs.skelda.dev/limits/encoded-values\r\n";
    // Rows that break two rules fix the order of the checks: SADD to str without members reports
    // the wrong type, not the missing arguments. An SADD with one oversized member is refused as a
    // whole, so the a before it must not be stored.
    struct Case {
        Frame frame;
        std::string reply;
    } cases[] = {
        {members(kSAdd, "str", {}), kWrongType},
        {members(kSAdd, "new", {}), kArity},
        {members(kSRem, "s", {}), kArity},
        {members(kSAdd, "new", {"a", noise}), too_large},
        {members(kSMIsMember, "str", {"a"}), kWrongType},
        {Frame(kSMove).var("missing").var("str").var("a"), kWrongType},  // destination checked too
        {Frame(kSMove).var("s").var("new").var(noise), too_large},
        {keys(kSInter, {}), kArity},
        {stored(kSUnionStore, "new", {}), kArity},
        {keys(kSUnion, {"s", "str"}), kWrongType},
        {stored(kSInterStore, "new", {"s", "str"}), kWrongType},
        {Frame(kSInterCard).i64(0).list({}), "-ERR wrong number of arguments for 'sintercard' command\r\n"},
        {Frame(kSInterCard).i64(-1).list({"s"}), kNotInteger},
        {sscan("s", 0, 0, ""), kNotInteger},
        {sscan("s", 0, -4, ""), kNotInteger},
        {Frame(kSCard).var("str"), kWrongType},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(twin.sbe(cases[i].frame), cases[i].reply) << "case " << i;
    // This key is the target of refused SADD, SMOVE and store frames, so its absence shows that
    // none of them wrote before the checks were done.
    EXPECT_FALSE(store.type_of("new").has_value());
    EXPECT_EQ(store.scard("s"), 1u);
    EXPECT_TRUE(twin.take_replicated().empty());
}

// The feed names the members a command touched, not whether they were added or removed: SREM and
// SPOP appear as SADD too. SMOVE feeds two entries, the source first and then the destination. The
// store forms feed their own command even when the result is empty, while pops and moves that find
// nothing feed nothing.
TEST(SbeSetRequests, WritesFeedOneSaddNamingEveryTouchedMember) {
    SbeTwin twin;
    struct Case {
        Frame frame;
        std::vector<std::string> replicated;
    } cases[] = {
        {members(kSAdd, "s", {"a", "b", "a"}), {"SADD s a b a"}},
        {members(kSRem, "s", {"x"}), {"SADD s x"}},  // removed nothing: the hook turns it into SREM
        {counted(kSPop, "nope", -1), {}},
        {counted(kSPop, "s", 0), {}},
        {Frame(kSMove).var("s").var("d").var("zz"), {}},
        {Frame(kSMove).var("s").var("d").var("a"), {"SADD s a", "SADD d a"}},
        {stored(kSDiffStore, "e", {"s", "s"}), {"SDIFFSTORE e s s"}},
        {stored(kSInterStore, "e", {"s", "d"}), {"SINTERSTORE e s d"}},
        {stored(kSUnionStore, "e", {"s", "d", "nope"}), {"SUNIONSTORE e s d nope"}},
        {counted(kSPop, "s", -1), {"SADD s b"}},
        {Frame(kSMembers).var("e"), {}},
    };
    // The order of the cases matters. The first leaves a and b in s and the SMOVE takes a away, so
    // the later SPOP can draw just b and its feed text is known in advance.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        twin.sbe(cases[i].frame);
        EXPECT_EQ(twin.take_replicated(), cases[i].replicated) << "case " << i;
    }
}

TEST(SbeSetRequests, AFullScanReturnsEveryMemberOnce) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    std::vector<std::string> owned;
    for (int i = 0; i < 300; ++i) owned.push_back((i % 3 == 0 ? "x" : "y") + std::to_string(i));
    store.sadd("s", std::vector<std::string_view>(owned.begin(), owned.end()));

    for (const std::string pattern : {"", "x*"}) {
        // A multiset keeps duplicates, so a member returned by two steps makes the final
        // comparison fail; a plain set would hide it.
        std::multiset<std::string> seen;
        std::uint64_t cursor = 0;
        // Ends the loop if the cursor does not come back to 0. With at most 7 members a step, the
        // 300 members need at least 43 steps, well below the bound of 1000.
        int steps = 0;
        do {
            std::string out;
            sbe_dispatch_one(store, sscan("s", cursor, 7, pattern).bytes(), out, twin.options);
            // ArrayReply: the cursor first, then this step's members.
            const std::string resp = ReplyReader(out).to_resp();
            std::vector<std::string> items;
            // Starts after the array header and takes one bulk string per round. For $2, CR LF,
            // x0, CR LF at p = 0, eol is 2 and n is 2, so the text starts at 4 and the next item
            // at 8.
            for (std::size_t p = resp.find("\r\n") + 2; p < resp.size();) {
                const std::size_t eol = resp.find("\r\n", p);
                const std::size_t n = std::stoul(resp.substr(p + 1, eol - p - 1));
                items.push_back(resp.substr(eol + 2, n));
                p = eol + 2 + n + 2;
            }
            // Even a step without members must carry the cursor, and items[0] is read next.
            ASSERT_FALSE(items.empty());
            cursor = std::stoull(items[0]);
            seen.insert(items.begin() + 1, items.end());
            ASSERT_LE(items.size() - 1, 7u);
        } while (cursor != 0 && ++steps < 1000);
        std::multiset<std::string> expected;
        for (const auto& m : owned) {
            // An empty pattern filters nothing; x* keeps the 100 members whose number is divisible
            // by 3.
            if (pattern.empty() || m[0] == 'x') expected.insert(m);
        }
        EXPECT_EQ(seen, expected) << "pattern '" << pattern << "'";
    }
    EXPECT_EQ(twin.sbe(sscan("nope", 0, 10, "")), "*1\r\n$1\r\n0\r\n");
}

TEST(SbeSetRequests, ADueKeyIsAbsent) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    store.sadd("s", std::vector<std::string_view>{"a", "b"});
    store.sadd("t", std::vector<std::string_view>{"a"});
    store.set("str", "text");
    for (const char* key : {"s", "str"}) store.expire_at_ms(key, store.now_ms() + 1, store.now_ms(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both due keys were set up alike, and s is still in the store. The zeros below therefore come
    // from the request path treating it as absent, not from an earlier removal.
    ASSERT_TRUE(store.type_of("s").has_value());

    EXPECT_EQ(twin.sbe(Frame(kSCard).var("s")), ":0\r\n");
    EXPECT_EQ(twin.sbe(Frame(kSIsMember).var("s").var("a")), ":0\r\n");
    EXPECT_EQ(twin.sbe(keys(kSInter, {"t", "s"})), "*0\r\n");
    // A live string as destination would be refused with the wrong-type error, so this move works
    // only because the due key is dropped first.
    EXPECT_EQ(twin.sbe(Frame(kSMove).var("t").var("str").var("a")), ":1\r\n") << "the due string is gone";
    EXPECT_EQ(store.type_of("str"), KeyType::set);
}

TEST(SbeSetRequests, OversizedResultsAreRefusedBeforeDrawingOrRemoving) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    std::vector<std::string> owned;
    for (int i = 0; i < 65535; ++i) owned.push_back(std::to_string(i));
    store.sadd("big", std::vector<std::string_view>(owned.begin(), owned.end()));
    store.sadd("one", std::vector<std::string_view>{"a"});

    // big holds 65535 members, one above the reply limit. A negative SRANDMEMBER count asks for
    // its full size whatever the set holds, so INT64_MIN on one must be refused before drawing
    // starts, and its magnitude does not fit in a signed 64-bit integer. A positive count is
    // capped by the set, so INT64_MAX on one gives one member, and a missing key gives an empty
    // array.
    struct Case {
        Frame frame;
        std::string reply;
    } cases[] = {
        {counted(kSPop, "big", INT64_MAX), kTooLarge},
        {counted(kSPop, "big", 65535), kTooLarge},
        {counted(kSRandMember, "big", 65535), kTooLarge},
        {counted(kSRandMember, "one", INT64_MIN), kTooLarge},
        {counted(kSRandMember, "one", -65535), kTooLarge},
        {counted(kSRandMember, "nope", INT64_MIN), "*0\r\n"},
        {counted(kSRandMember, "one", INT64_MAX), "*1\r\n$1\r\na\r\n"},
        {Frame(kSMembers).var("big"), kTooLarge},
        {keys(kSUnion, {"big", "one"}), kTooLarge},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(twin.sbe(cases[i].frame), cases[i].reply) << "case " << i;
    EXPECT_EQ(store.scard("big"), 65535u);
    EXPECT_TRUE(twin.take_replicated().empty());
    // 65534 repeats of one member is the largest draw that fits, one below the refused -65535.
    EXPECT_EQ(twin.sbe(counted(kSRandMember, "one", -65534)).substr(0, 8), "*65534\r\n");
    EXPECT_EQ(twin.sbe(counted(kSPop, "big", 3)).substr(0, 4), "*3\r\n");
}

}  // namespace
}  // namespace skelda::core::testing
