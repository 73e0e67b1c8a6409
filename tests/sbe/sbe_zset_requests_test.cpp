// The sorted-set templates through the SBE dispatcher, on standard and packed sorted sets, side by
// side with the same commands over RESP.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sbe/sbe_type_request_support.h"

namespace skelda::core::testing {
namespace {

constexpr std::uint16_t kZAdd = 17, kZCard = 18, kZScore = 19, kZRank = 20, kZRange = 21, kZRevRank = 58,
                        kZRem = 59, kZRemRangeByScore = 60, kZIncrBy = 119, kZRangeByScore = 120,
                        kZCount = 121, kZMScore = 122, kZPop = 123, kZScan = 124;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kSyntax = "-ERR syntax error\r\n";
const std::string kNotInteger = "-ERR value is not an integer or out of range\r\n";
const std::string kBoundNotFloat = "-ERR min or max is not a float\r\n";
const std::string kTooLarge = "-ERR result too large for one SBE array reply\r\n";

// The flag bits, as the cases below pair them with RESP words: 0x01 NX, 0x02 XX, 0x04 GT, 0x08 LT,
// 0x10 CH, 0x20 INCR. So 0x21 is NX with INCR, and 64 lies outside the set and is refused. Frame
// calls follow SBE's layout: fixed fields, then the group, then variable-length data.
Frame zadd(std::uint8_t flags, const std::string& key,
           const std::vector<std::pair<double, std::string>>& items) {
    return Frame(kZAdd).u8(flags).scored(items).var(key);
}
Frame key_member(std::uint16_t id, const std::string& key, const std::string& member) {
    return Frame(id).var(key).var(member);
}
// Start and stop are ranks, with negative ones counted from the end. With reverse set they count
// from the highest score, as in ZREVRANGE.
Frame zrange(const std::string& key, std::int64_t start, std::int64_t stop, bool scores, bool reverse) {
    return Frame(kZRange).i64(start).i64(stop).u8(scores).u8(reverse).var(key);
}
// The lower bound goes first even when reverse is set, whereas ZREVRANGEBYSCORE names the upper
// bound first. A count of -1 means no limit, and -2 is refused. The exclusive flags stand for the
// "(" prefix of the text form.
Frame by_score(const std::string& key, double min, double max, std::uint64_t offset, std::int64_t count,
               bool min_ex, bool max_ex, bool reverse, bool scores) {
    return Frame(kZRangeByScore)
        .f64(min)
        .f64(max)
        .u64(offset)
        .i64(count)
        .u8(min_ex)
        .u8(max_ex)
        .u8(reverse)
        .u8(scores)
        .var(key);
}
Frame zcount(const std::string& key, double min, double max, bool min_ex, bool max_ex) {
    return Frame(kZCount).f64(min).f64(max).u8(min_ex).u8(max_ex).var(key);
}
// Here each bound is followed at once by its own exclusive flag, unlike the range and count
// templates, which send both bounds before the flags. Swapping the calls would shift every later
// field.
Frame remrange(const std::string& key, double min, bool min_ex, double max, bool max_ex) {
    return Frame(kZRemRangeByScore).f64(min).u8(min_ex).f64(max).u8(max_ex).var(key);
}
Frame zpop(const std::string& key, std::uint64_t count, bool highest) {
    return Frame(kZPop).u64(count).u8(highest).var(key);
}
// The pattern is written even when has_pattern is 0, because the variable-length field is part of
// the layout. The flag decides whether it is used: one case sends "x" with the flag off and
// matches a ZSCAN without MATCH.
Frame zscan(const std::string& key, std::uint64_t cursor, std::uint64_t count, bool has_pattern,
            const std::string& pattern) {
    return Frame(kZScan).u64(cursor).u64(count).u8(has_pattern).var(key).var(pattern);
}

TEST(SbeZSetRequests, MatchTheRespCommandsOnStandardSets) {
    SbeTwin twin;
    // The rows form one sequence on a single key, so their order matters. After the first three
    // writes the set is a=5, b=2, c=3, d=4, e=6; then INCR lifts a to 6.5 and XX GT lifts c to
    // 100, answering 0 because CH is absent. ZCOUNT over (2..6 finds d and e. Once b is 4.5, the
    // removal over 4..(6 takes b and d but leaves e at exactly 6.
    run_twin(
        twin,
        {
            {zadd(0, "z", {{1, "a"}, {2, "b"}, {3, "c"}}),
             {"ZADD", "z", "1", "a", "2", "b", "3", "c"},
             ":3\r\n"},
            {zadd(0x10, "z", {{5, "a"}, {2, "b"}, {4, "d"}}),
             {"ZADD", "z", "CH", "5", "a", "2", "b", "4", "d"},
             ":2\r\n"},
            {zadd(0x11, "z", {{9, "a"}, {6, "e"}}), {"ZADD", "z", "NX", "CH", "9", "a", "6", "e"}, ":1\r\n"},
            {zadd(0x20, "z", {{1.5, "a"}}), {"ZADD", "z", "INCR", "1.5", "a"}, "$3\r\n6.5\r\n"},
            {zadd(0x21, "z", {{1, "a"}}), {"ZADD", "z", "NX", "INCR", "1", "a"}, "$-1\r\n"},
            {zadd(0x06, "z", {{100, "c"}}), {"ZADD", "z", "XX", "GT", "100", "c"}, ":0\r\n"},
            {Frame(kZCard).var("z"), {"ZCARD", "z"}, ":5\r\n"},
            {Frame(kZCard).var("missing"), {"ZCARD", "missing"}, ":0\r\n"},
            {key_member(kZScore, "z", "c"), {"ZSCORE", "z", "c"}, "$3\r\n100\r\n"},
            {key_member(kZScore, "z", "nope"), {"ZSCORE", "z", "nope"}, "$-1\r\n"},
            {key_member(kZRank, "z", "b"), {"ZRANK", "z", "b"}, ":0\r\n"},
            {key_member(kZRevRank, "z", "b"), {"ZREVRANK", "z", "b"}, ":4\r\n"},
            {key_member(kZRank, "z", "nope"), {"ZRANK", "z", "nope"}, "$-1\r\n"},
            {zrange("z", 0, -1, true, false), {"ZRANGE", "z", "0", "-1", "WITHSCORES"}, ""},
            {zrange("z", 0, -1, false, true), {"ZREVRANGE", "z", "0", "-1"}, ""},
            {zrange("z", 1, 2, true, true), {"ZREVRANGE", "z", "1", "2", "WITHSCORES"}, ""},
            {zrange("z", 7, 9, false, false), {"ZRANGE", "z", "7", "9"}, "*0\r\n"},
            {by_score("z", 2, 6, 0, -1, false, false, false, false), {"ZRANGEBYSCORE", "z", "2", "6"}, ""},
            {by_score("z", 2, 6, 1, 1, true, false, true, true),
             {"ZREVRANGEBYSCORE", "z", "6", "(2", "WITHSCORES", "LIMIT", "1", "1"},
             ""},
            {by_score("z", -kInf, kInf, 0, 2, false, false, false, true),
             {"ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES", "LIMIT", "0", "2"},
             ""},
            {zcount("z", 2, 6, true, false), {"ZCOUNT", "z", "(2", "6"}, ":2\r\n"},
            {Frame(kZMScore).list({"a", "nope", "a"}).var("z"), {"ZMSCORE", "z", "a", "nope", "a"}, ""},
            {Frame(kZIncrBy).f64(2.5).var("z").var("b"), {"ZINCRBY", "z", "2.5", "b"}, "$3\r\n4.5\r\n"},
            {Frame(kZIncrBy).f64(-kInf).var("z").var("new"), {"ZINCRBY", "z", "-inf", "new"}, ""},
            {Frame(kZRem).list({"new", "nope"}).var("z"), {"ZREM", "z", "new", "nope"}, ":1\r\n"},
            {zscan("z", 0, 100, false, "x"), {"ZSCAN", "z", "0", "COUNT", "100"}, ""},
            {zscan("z", 0, 100, true, "[ad]*"), {"ZSCAN", "z", "0", "MATCH", "[ad]*", "COUNT", "100"}, ""},
            {remrange("z", 4, false, 6, true), {"ZREMRANGEBYSCORE", "z", "4", "(6"}, ":2\r\n"},
            {zpop("z", 2, true), {"ZPOPMAX", "z", "2"}, ""},
            {zpop("z", 1, false), {"ZPOPMIN", "z", "1"}, ""},
            {zpop("missing", 3, false), {"ZPOPMIN", "missing", "3"}, "*0\r\n"},
        });
    // The last two pops on z took c and a, then e, so this compares how both sides answer for a
    // key that has become empty.
    twin.expect_same({"ZRANGE", "z", "0", "-1", "WITHSCORES"});
}

// Bad requests are aimed at keys whose state would give a different answer, which shows which
// check runs first. A NaN score on the string key "s" answers the float error, while a valid score
// there answers WRONGTYPE. An empty ZMSCORE list and a zero ZSCAN count are refused even though
// their key is missing.
TEST(SbeZSetRequests, RequestChecksComeBeforeTheStore) {
    SbeTwin twin;
    twin.sbe_store.set("s", "text");
    twin.sbe_store.zadd("z", 1, "a");
    struct Case {
        Frame frame;
        std::string reply;
    } cases[] = {
        {zadd(64, "z", {{1, "a"}}), kSyntax},
        {zadd(0x05, "z", {{1, "a"}}), kSyntax},  // NX with GT
        {zadd(0x03, "z", {{1, "a"}}), kSyntax},  // NX with XX
        {zadd(0x0C, "z", {{1, "a"}}), kSyntax},  // GT with LT
        {zadd(0, "z", {}), kSyntax},
        {zadd(0x20, "z", {{1, "a"}, {2, "b"}}), kSyntax},
        {zadd(0, "s", {{kNaN, "a"}}), "-ERR value is not a valid float\r\n"},  // before the type check
        {zadd(0, "s", {{1, "a"}}), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
        {Frame(kZIncrBy).f64(kNaN).var("z").var("a"), "-ERR value is not a valid float\r\n"},
        {Frame(kZIncrBy).f64(kInf).var("z").var("a"), "$3\r\ninf\r\n"},
        {Frame(kZIncrBy).f64(-kInf).var("z").var("a"), "-ERR resulting score is not a number (NaN)\r\n"},
        {by_score("z", kNaN, 1, 0, -1, false, false, false, false), kBoundNotFloat},
        {by_score("z", 0, 1, 0, -2, false, false, false, false), kNotInteger},
        {by_score("z", 0, kInf, 0, -1, false, false, false, false), "*1\r\n$1\r\na\r\n"},
        {zcount("z", 0, kNaN, false, false), kBoundNotFloat},
        {Frame(kZMScore).list({}).var("missing"), "-ERR wrong number of arguments for 'zmscore' command\r\n"},
        {zscan("missing", 0, 0, false, ""), kNotInteger},
        {Frame(kZRem).list({"a"}).var("s"),
         "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
    };
    // The cases share one store, so later rows rely on earlier ones. Adding +inf to a gives inf;
    // adding -inf to that would be NaN and is refused, so the score stays inf and the range up to
    // an inclusive +inf still finds a.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(twin.sbe(cases[i].frame), cases[i].reply) << "case " << i;
    // Both checks read the store directly: the refused writes neither changed the score left by
    // the +inf increment nor added a member.
    EXPECT_EQ(twin.sbe_store.zscore("z", "a"), kInf);
    EXPECT_EQ(twin.sbe_store.zcard("z"), 1u);
}

TEST(SbeZSetRequests, PackedSetsByDefaultAndByKey) {
    StoreOptions options;
    // In this store a new sorted set is created packed, with 32-bit integer members and 32-bit
    // float scores. The scores used below, such as 1.5 and 2.5, are exact in that width, so their
    // text matches on both sides.
    options.zset_implementation = PackedZSetKind::int32_float32;
    SbeTwin twin(options);
    const std::string invalid = "-ERR member is not a valid INT32\r\n";
    // Where SBE is refused for its member text, the RESP side gets a ZCARD, which writes nothing,
    // so the two stores stay alike for later rows. The accepted members are 7=1.5, -3=-2 and 12=4.
    // Counting strictly between -2 and 4 finds just 7, which then rises to 2.5; the score removal
    // takes -3 and the pop takes 12.
    run_twin(twin,
             {
                 {zadd(0, "p", {{1, "abc"}}), {"ZCARD", "p"}, invalid},
                 {key_member(kZScore, "p", "abc"), {"ZCARD", "p"}, invalid},
                 {zadd(0, "p", {{1.5, "7"}, {-2, "-3"}, {4, "12"}}),
                  {"ZADD", "p", "1.5", "7", "-2", "-3", "4", "12"},
                  ":3\r\n"},
                 {key_member(kZScore, "p", "7"), {"ZSCORE", "p", "7"}, "$3\r\n1.5\r\n"},
                 {key_member(kZScore, "p", "8"), {"ZSCORE", "p", "8"}, "$-1\r\n"},
                 {key_member(kZRank, "p", "abc"), {"ZCARD", "p"}, invalid},
                 {key_member(kZRevRank, "p", "7"), {"ZREVRANK", "p", "7"}, ":1\r\n"},
                 {Frame(kZCard).var("p"), {"ZCARD", "p"}, ":3\r\n"},
                 {zrange("p", 0, -1, true, false), {"ZRANGE", "p", "0", "-1", "WITHSCORES"}, ""},
                 {by_score("p", 0, 10, 0, -1, false, false, true, false),
                  {"ZREVRANGEBYSCORE", "p", "10", "0"},
                  ""},
                 {zcount("p", -2, 4, true, true), {"ZCOUNT", "p", "(-2", "(4"}, ":1\r\n"},
                 {Frame(kZMScore).list({"7", "8"}).var("p"), {"ZMSCORE", "p", "7", "8"}, ""},
                 {Frame(kZMScore).list({"7", "x"}).var("p"), {"ZCARD", "p"}, invalid},
                 {Frame(kZIncrBy).f64(1).var("p").var("7"), {"ZINCRBY", "p", "1", "7"}, "$3\r\n2.5\r\n"},
                 // One invalid member text: nothing is removed.
                 {Frame(kZRem).list({"7", "x"}).var("p"), {"ZCARD", "p"}, invalid},
                 {zscan("p", 0, 10, false, ""), {"ZSCAN", "p", "0", "COUNT", "10"}, ""},
                 {remrange("p", -10, false, 0, false), {"ZREMRANGEBYSCORE", "p", "-10", "0"}, ":1\r\n"},
                 {zpop("p", 1, true), {"ZPOPMAX", "p", "1"}, ""},
             });
    // Member 7 with score 2.5 is what remains, so the key still exists and its type can be checked
    // next.
    twin.expect_same({"ZRANGE", "p", "0", "-1", "WITHSCORES"});
    EXPECT_EQ(twin.sbe_store.type_of("p"), KeyType::packed_zset);

    // A key that already holds a standard sorted set keeps taking any member text.
    twin.sbe_store.zadd("std", 1, "seed");
    // Everything below depends on the seed having made a standard set despite the packed default,
    // so a different type ends the test here.
    ASSERT_EQ(twin.sbe_store.type_of("std"), KeyType::zset);
    EXPECT_EQ(twin.sbe(zadd(0, "std", {{2, "abc"}})), ":1\r\n");
    EXPECT_EQ(twin.sbe(key_member(kZScore, "std", "abc")), "$1\r\n2\r\n");
}

// Each row lists what its own request feeds to replication. The commands carry score 0 whatever
// was written (b is added with 2 but appears as "ZADD z 0 b"), so they name the touched members
// rather than their new values. A removal names an absent member too, and a range removal is fed
// as one command even for a missing key.
TEST(SbeZSetRequests, WritesFeedOneZaddPerTouchedMember) {
    SbeTwin twin;
    struct Case {
        Frame frame;
        std::vector<std::string> replicated;
    } cases[] = {
        {zadd(0, "z", {{1, "a"}, {2, "b"}, {3, "c"}}), {"ZADD z 0 a", "ZADD z 0 b", "ZADD z 0 c"}},
        {zadd(0x21, "z", {{1, "a"}}), {"ZADD z 0 a"}},  // the condition left a alone: still named
        {zadd(64, "z", {{1, "a"}}), {}},
        {Frame(kZIncrBy).f64(1).var("z").var("b"), {"ZADD z 0 b"}},
        {Frame(kZRem).list({"a", "nope"}).var("z"), {"ZADD z 0 a", "ZADD z 0 nope"}},
        {remrange("z", 1.5, true, kInf, false), {"ZREMRANGEBYSCORE z (1.5 inf"}},
        {remrange("missing", -kInf, false, 2, true), {"ZREMRANGEBYSCORE missing -inf (2"}},
        {zadd(0, "z", {{1, "x"}, {2, "y"}}), {"ZADD z 0 x", "ZADD z 0 y"}},
        {zpop("z", 3, false), {"ZADD z 0 x", "ZADD z 0 y"}},
        {zpop("z", 3, false), {}},
        {key_member(kZScore, "z", "x"), {}},
    };
    // State carries over between rows: a is removed by name, and the range above 1.5 then takes b,
    // now 3, and c, also 3. The next add starts again with x and y, which the first pop of up to
    // three removes; the second pop finds nothing and feeds nothing.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        twin.sbe(cases[i].frame);
        // Taking the list after each request keeps one row's commands out of the next row's
        // comparison.
        EXPECT_EQ(twin.take_replicated(), cases[i].replicated) << "case " << i;
    }
    EXPECT_FALSE(twin.sbe_store.type_of("z").has_value()) << "popping the last members deletes the key";
}

TEST(SbeZSetRequests, ADueKeyIsAbsent) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    store.zadd("z", 1, "a");
    store.set("s", "text");
    // The deadline is one millisecond ahead and the sleep lasts at least five, so both keys are
    // due before the first request.
    for (const char* key : {"z", "s"}) store.expire_at_ms(key, store.now_ms() + 1, store.now_ms(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The entry is still physically in the store although its time has passed. Without this the
    // requests below might merely be meeting a key that had already been removed.
    ASSERT_TRUE(store.type_of("z").has_value());

    EXPECT_EQ(twin.sbe(Frame(kZCard).var("z")), ":0\r\n");
    EXPECT_EQ(twin.sbe(key_member(kZScore, "z", "a")), "$-1\r\n");
    // Had the old member a still counted, NX would have left it alone and the answer would be 0.
    EXPECT_EQ(twin.sbe(zadd(0x01, "z", {{5, "a"}})), ":1\r\n") << "NX adds to what is now a new set";
    // An answer of -1 means no expiry: the new set does not inherit the old key's deadline.
    EXPECT_EQ(store.pttl_ms("z", store.now_ms()), -1);
    // The due key held a string, so 0 rather than WRONGTYPE shows that expiry is settled before
    // the type is looked at.
    EXPECT_EQ(twin.sbe(Frame(kZCard).var("s")), ":0\r\n");
}

// The limit counts entries rather than array elements: 65535 members are refused even without
// scores, while 65534 members with scores pass as an array of 131068 elements.
TEST(SbeZSetRequests, PopsThatCannotFitOneReplyRemoveNothing) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    std::vector<std::string> members;
    for (int i = 0; i < 65535; ++i) members.push_back("m" + std::to_string(i));
    std::vector<ZAddItem> items;
    for (const auto& m : members) items.push_back({1.0, m});
    store.zadd("z", items, {});

    // An oversized count is no shortcut past the limit; the set has 65535 members to give, which
    // is one too many.
    EXPECT_EQ(twin.sbe(zpop("z", UINT64_MAX, false)), kTooLarge);
    EXPECT_EQ(twin.sbe(zpop("z", 65535, true)), kTooLarge);
    // The size has to be judged before anything is popped. A pop that removed first and then
    // failed to encode would lose members the client never received, and would also have fed
    // replication.
    EXPECT_EQ(store.zcard("z"), 65535u);
    EXPECT_TRUE(twin.take_replicated().empty());
    EXPECT_EQ(twin.sbe(zrange("z", 0, -1, false, false)), kTooLarge);
    EXPECT_EQ(twin.sbe(by_score("z", 0, 2, 0, -1, false, false, false, true)), kTooLarge);
    // Skipping one member leaves 65534, and each brings its score: 65534 * 2 = 131068.
    EXPECT_EQ(twin.sbe(by_score("z", 0, 2, 1, -1, false, false, false, true)).substr(0, 8), "*131068\r");
    // With equal scores, members come in byte order, so m0 and m1 are first and m10 follows them.
    EXPECT_EQ(twin.sbe(zpop("z", 2, false)), "*4\r\n$2\r\nm0\r\n$1\r\n1\r\n$2\r\nm1\r\n$1\r\n1\r\n");
}

TEST(SbeZSetRequests, EntriesTooSmallForTheirScoreAreRefused) {
    SbeTwin twin;
    // A score is an eight-byte double, so entries declared four bytes long cannot hold one. The
    // refusal comes before the key is created.
    EXPECT_EQ(twin.sbe(Frame(kZAdd).u8(0).scored({{1, "a"}}, 4).var("z")),
              "-ERR buffer too short for next group index [E108]\r\n");
    EXPECT_FALSE(twin.sbe_store.type_of("z").has_value());
    // Of the twelve bytes, the first eight are the score and the other four are stepped over to
    // reach the member.
    EXPECT_EQ(twin.sbe(Frame(kZAdd).u8(0).scored({{1, "a"}}, 12).var("z")), ":1\r\n")
        << "longer entries are skipped";
    // The four one-byte flags after the count are left out, so the fixed part is too short for
    // this template.
    EXPECT_EQ(twin.sbe(Frame(kZRangeByScore).f64(0).f64(1).u64(0).i64(-1).var("z")),
              "-ERR buffer too short [E100]\r\n");
}

// NaN compares false with every number, so an ordinary range test can let it through. It is tried
// as the window and as the score, and neither attempt may create the key or feed replication.
TEST(SbeZSetRequests, AWindowThatIsNotANumberIsRefused) {
    SbeTwin twin;
    const auto zwindow = [](double score, double window, std::int64_t max_size, const std::string& member) {
        return Frame(71).f64(score).f64(window).i64(max_size).var("w").var(member);
    };
    EXPECT_EQ(twin.sbe(zwindow(100, kNaN, 10, "a")), "-ERR invalid expire time\r\n");
    EXPECT_EQ(twin.sbe(zwindow(kNaN, 5, 10, "a")), "-ERR invalid expire time\r\n");
    EXPECT_FALSE(twin.sbe_store.type_of("w").has_value());
    EXPECT_TRUE(twin.take_replicated().empty());
    // The same request with real numbers is accepted, so the refusals above came from the NaN
    // alone.
    EXPECT_EQ(twin.sbe(zwindow(100, 5, 10, "a")), ":1\r\n");
    EXPECT_EQ(twin.sbe_store.zscore("w", "a"), 100.0);
}

// Positions at the edges of 64 bits have to be clamped to a set of three members without overflow:
// INT64_MIN as the start means the first member, and INT64_MAX as the stop means the last.
TEST(SbeZSetRequests, ExtremeRanksAndOffsetsMatchResp) {
    SbeTwin twin;
    const std::string lo = std::to_string(INT64_MIN), hi = std::to_string(INT64_MAX);
    // The SBE offset is unsigned and can exceed what the RESP side sends, so UINT64_MAX is paired
    // with the largest signed value. Both skip past all three members and give an empty array.
    run_twin(twin,
             {
                 {zadd(0, "z", {{1, "a"}, {2, "b"}, {3, "c"}}),
                  {"ZADD", "z", "1", "a", "2", "b", "3", "c"},
                  ":3\r\n"},
                 {zrange("z", INT64_MIN, INT64_MAX, true, false), {"ZRANGE", "z", lo, hi, "WITHSCORES"}, ""},
                 {zrange("z", INT64_MAX, INT64_MIN, false, true), {"ZREVRANGE", "z", hi, lo}, "*0\r\n"},
                 {zrange("z", -1, INT64_MAX, false, true), {"ZREVRANGE", "z", "-1", hi}, ""},
                 {by_score("z", -kInf, kInf, UINT64_MAX, -1, false, false, false, false),
                  {"ZRANGEBYSCORE", "z", "-inf", "+inf", "LIMIT", hi, "-1"},
                  "*0\r\n"},
                 {by_score("z", -kInf, kInf, 1, INT64_MAX, false, false, true, true),
                  {"ZREVRANGEBYSCORE", "z", "+inf", "-inf", "WITHSCORES", "LIMIT", "1", hi},
                  ""},
                 {zscan("z", UINT64_MAX, UINT64_MAX, false, ""), {"ZSCAN", "z", "18446744073709551615"}, ""},
             });
}

}  // namespace
}  // namespace skelda::core::testing
