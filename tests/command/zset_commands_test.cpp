// The sorted-set commands through the request parser and the execution frame, compared byte for
// byte in RESP2 and RESP3.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "command/resp_harness.h"
#include "command/zset_replies.h"
#include "types/zset/score_format.h"

namespace skelda::core::testing {
namespace {

// These constants hold the error text with its code word but without the RESP framing. Tests pass
// them through err(), so the same constant serves in both protocols.
const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
const std::string kNotInteger = "ERR value is not an integer or out of range";
const std::string kSyntax = "ERR syntax error";
const std::string kNotFloat = "ERR value is not a valid float";
const std::string kNaN = "ERR resulting score is not a number (NaN)";
const std::string kMinMax = "ERR min or max is not a float";

// RESP3 double frame.
std::string dbl(std::string_view text) { return "," + std::string(text) + "\r\n"; }
// A flat RESP2 list of bulk strings.
std::string bulks(const std::vector<std::string>& items) {
    // The header counts strings, not members, so a WITHSCORES reply of 3 members needs 6 items
    // here: name and score text alternate in one flat list.
    std::string s = array(items.size());
    for (const auto& i : items) s += bulk(i);
    return s;
}
// RESP3 WITHSCORES: pairs of (member, score text).
std::string pairs3(const std::vector<std::pair<std::string, std::string>>& items) {
    // The header counts pairs, and each pair is an array of 2 holding a bulk member and a double
    // frame. Three members give an outer count of 3, where the RESP2 form of the same reply gives
    // 6.
    std::string s = array(items.size());
    for (const auto& [m, sc] : items) s += array(2) + bulk(m) + dbl(sc);
    return s;
}

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with its own
// harness and no keys carry over. Within one test the state does carry over from step to step, and
// many expected replies depend on the steps before them.
class ZSetCommands : public ::testing::Test {
protected:
    // Sets the version on the connection directly, without a command. It stays in force until the
    // test ends or sets it back, so steps that expect RESP2 nulls or bulk scores must run before
    // this.
    void resp3() { c.version = resp::Version::kResp3; }
    // Expects 3 new members, so it fails if a, b or c is already in k. A test that has used k must
    // have emptied it before calling this.
    void abc() { run_steps(h, c, {{{"ZADD", "k", "1", "a", "2", "b", "3", "c"}, integer(3)}}); }
    // Members are initialised in the order they are declared, and c is obtained from h, so h must
    // stay above c.
    RespHarness h;
    Connection& c = h.connect();
};

// The first group of steps is meant to leave k absent. The EXISTS after the bad scores proves that
// ZADD parses every score before it writes: in "1 a nan b" the first pair is valid, yet a is not
// stored.
TEST_F(ZSetCommands, ZaddOptionsAndReplies) {
    // Scores traced: a is added at 1 and CH counts its move to 2. INCR 5 makes it 7. GT with CH
    // leaves a at 7 and raises b from 3 to 10, so the reply is 1. LT lowers a to 1 without
    // counting it and adds new, so the reply is 1 again. Without CH, updates are not counted. The
    // set ends with a, b and new, hence ZCARD 3.
    run_steps(h, c,
              {
                  {{"ZADD", "k", "XX", "GT", "1", "a"}, integer(0)},  // accepted; XX creates nothing
                  {{"EXISTS", "k"}, integer(0)},
                  {{"ZADD", "k", "NX", "GT", "1", "a"}, err(kSyntax)},
                  {{"ZADD", "k", "GT", "LT", "1", "a"}, err(kSyntax)},
                  {{"ZADD", "k", "NX", "NX", "1", "a"}, err(kSyntax)},
                  {{"ZADD", "k", "NX", "XX", "1", "a"}, err(kSyntax)},
                  {{"ZADD", "k", "1", "a", "2"}, err(kSyntax)},
                  {{"ZADD", "k", "INCR", "1", "a", "2", "b"}, err(kSyntax)},
                  {{"ZADD", "k", "CH", "NX"}, err(kSyntax)},
                  {{"ZADD", "k", "1"}, err("ERR wrong number of arguments for 'zadd' command")},
                  {{"ZADD", "k", "1", "a", "nan", "b"}, err(kNotFloat)},
                  {{"ZADD", "k", "1", "a", "1x", "b"}, err(kNotFloat)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"ZADD", "k", "CH", "1", "a"}, integer(1)},
                  {{"ZADD", "k", "CH", "1", "a"}, integer(0)},
                  {{"ZADD", "k", "CH", "2", "a"}, integer(1)},
                  {{"ZADD", "k", "2", "a", "3", "b"}, integer(1)},
                  {{"ZADD", "k", "nx", "incr", "5", "a"}, null2()},
                  {{"ZADD", "k", "xx", "incr", "5", "zz"}, null2()},
                  {{"ZADD", "k", "INCR", "5", "a"}, bulk("7")},
                  {{"ZADD", "k", "GT", "CH", "1", "a", "10", "b"}, integer(1)},
                  {{"ZADD", "k", "LT", "1", "a", "100", "new"}, integer(1)},  // new members are always added
                  {{"ZADD", "k", "XX", "5", "ghost"}, integer(0)},
                  {{"ZSCORE", "k", "a"}, bulk("1")},
                  {{"ZSCORE", "k", "b"}, bulk("10")},
                  {{"ZSCORE", "k", "ghost"}, null2()},
                  {{"ZCARD", "k"}, integer(3)},
                  // A word after the first pair is read as a score.
                  {{"ZADD", "k", "1", "a", "NX", "b"}, err(kNotFloat)},
              });
    // Continues on the same k, where a stands at 1, so INCR 0.5 gives 1.5. Scores now come as
    // double frames, and a refused INCR or an absent member as the RESP3 null.
    resp3();
    run_steps(h, c,
              {
                  {{"ZADD", "k", "INCR", "0.5", "a"}, dbl("1.5")},
                  {{"ZADD", "k", "NX", "INCR", "1", "a"}, null3()},
                  {{"ZSCORE", "k", "a"}, dbl("1.5")},
                  {{"ZSCORE", "k", "none"}, null3()},
              });
}

TEST_F(ZSetCommands, ScoreTextAndInfinities) {
    // The score argument as a client sends it, and the text the server must give back for it.
    struct Case {
        std::string in;
        std::string text;
    };
    // The texts show that input spelling is not kept: 1e3 returns as 1000, +inf loses its sign and
    // -INF its capitals. Negative zero keeps its sign, 9007199254740992 (2 to the power 53) is
    // written in full, and very large or small values switch to exponent form with at least two
    // exponent digits.
    const std::vector<Case> cases = {
        {"1", "1"},
        {"-3", "-3"},
        {"1.5", "1.5"},
        {"0.1", "0.1"},
        {"+inf", "inf"},
        {"-INF", "-inf"},
        {"inf", "inf"},
        {"1e3", "1000"},
        {"-0", "-0"},
        {"9007199254740992", "9007199254740992"},
        {"123456789.125", "123456789.125"},
        {"1e300", "1e+300"},
        {"0.000001", "1e-06"},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.in);
        // All cases write the same member m, so only the first ZADD adds one and later ones update
        // it and reply 0. The count has to be read before the command runs, because afterwards it
        // would be 1 in every round.
        const std::string added = integer(h.store.zcard("t") == 0 ? 1 : 0);
        EXPECT_EQ(h.run(c, {"ZADD", "t", cs.in, "m"}), added);
        EXPECT_EQ(h.run(c, {"ZSCORE", "t", "m"}), bulk(cs.text));
        // Reads the same stored score again, now as a double frame. Both protocols must carry the
        // same text.
        c.version = resp::Version::kResp3;
        EXPECT_EQ(h.run(c, {"ZSCORE", "t", "m"}), dbl(cs.text));
        // Set back because the next round and the steps after the loop expect bulk scores.
        c.version = resp::Version::kResp2;
    }
    // An absent member counts as 0 before the increment, so +inf creates it at inf. Adding -inf
    // would give NaN: the command is refused and the ZSCORE after it still reads inf. On j, 2.5
    // plus 2.5 prints as 5, without a fraction.
    run_steps(h, c,
              {
                  {{"ZINCRBY", "i", "+inf", "a"}, bulk("inf")},
                  {{"ZINCRBY", "i", "-inf", "a"}, err(kNaN)},
                  {{"ZSCORE", "i", "a"}, bulk("inf")},
                  {{"ZINCRBY", "i", "x", "a"}, err(kNotFloat)},
                  {{"ZINCRBY", "i", "nan", "a"}, err(kNotFloat)},
                  {{"ZINCRBY", "j", "2.5", "a"}, bulk("2.5")},
                  {{"ZINCRBY", "j", "2.5", "a"}, bulk("5")},
                  {{"ZINCRBY", "j", "1"}, err("ERR wrong number of arguments for 'zincrby' command")},
              });
}

// Uses a=1, b=2, c=3 to tell open from closed bounds. "(1" to "3" counts b and c, "(1" to "(3"
// counts b alone, and "(2" to "2" is empty although 2 is stored. Bounds in the wrong order give 0,
// not an error.
TEST_F(ZSetCommands, CountRankAndScoreBounds) {
    abc();
    // Ranks start at 0 from the end the command reads, so c has rank 2 going up and 0 going down.
    // An absent member or key gives null for a rank, while counts on a missing key give 0.
    run_steps(h, c,
              {
                  {{"ZCOUNT", "k", "-inf", "+inf"}, integer(3)},
                  {{"ZCOUNT", "k", "(1", "3"}, integer(2)},
                  {{"ZCOUNT", "k", "(1", "(3"}, integer(1)},
                  {{"ZCOUNT", "k", "2", "2"}, integer(1)},
                  {{"ZCOUNT", "k", "(2", "2"}, integer(0)},
                  {{"ZCOUNT", "k", "3", "1"}, integer(0)},
                  {{"ZCOUNT", "k", "x", "1"}, err(kMinMax)},
                  {{"ZCOUNT", "k", "1", "(nan"}, err(kMinMax)},
                  {{"ZCOUNT", "missing", "0", "1"}, integer(0)},
                  {{"ZRANK", "k", "a"}, integer(0)},
                  {{"ZRANK", "k", "c"}, integer(2)},
                  {{"ZREVRANK", "k", "c"}, integer(0)},
                  {{"ZRANK", "k", "zz"}, null2()},
                  {{"ZREVRANK", "missing", "a"}, null2()},
                  {{"ZCARD", "missing"}, integer(0)},
              });
}

TEST_F(ZSetCommands, RangeRepliesBothProtocols) {
    abc();
    // These replies are empty arrays or an error, whose bytes do not depend on the protocol, so
    // the same list runs in both versions. LIMIT 3 5 skips exactly the three members present. The
    // last step shows that score bounds are parsed before the key is looked up: a bad bound is an
    // error even when the key does not exist.
    const std::vector<Step> empty_everywhere = {
        {{"ZRANGE", "missing", "0", "-1"}, array(0)},
        {{"ZRANGE", "k", "5", "1"}, array(0)},
        {{"ZRANGEBYSCORE", "k", "2", "1"}, array(0)},
        {{"ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "0", "0"}, array(0)},
        {{"ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "3", "5"}, array(0)},
        {{"ZRANGE", "k", "0", "-1", "BYSCORE", "WITHSCORES"}, array(0)},  // 0 and -1 as scores
        {{"ZRANGEBYSCORE", "nokey", "x", "1"}, err(kMinMax)},
    };
    run_steps(h, c, empty_everywhere);
    // Reversed score ranges take the higher bound first, and LIMIT applies in reply order: from 3
    // down to 1, skipping one passes over c and gives b. A LIMIT count of -1 means no limit. Rank
    // -2 is b, and -100 is clamped to the first member. None of these steps changes k, including
    // the removal with an empty range, so the RESP3 steps below still find a, b and c.
    run_steps(
        h, c,
        {
            {{"ZREVRANGE", "k", "0", "0"}, bulks({"c"})},
            {{"ZRANGE", "k", "3", "1", "BYSCORE", "REV"}, bulks({"c", "b", "a"})},
            {{"ZRANGE", "k", "(1", "3", "BYSCORE", "LIMIT", "1", "5"}, bulks({"c"})},
            {{"ZREVRANGEBYSCORE", "k", "3", "1", "LIMIT", "1", "1"}, bulks({"b"})},
            {{"ZRANGE", "k", "0", "-1", "WITHSCORES"}, bulks({"a", "1", "b", "2", "c", "3"})},
            {{"ZRANGE", "k", "-2", "-1"}, bulks({"b", "c"})},
            {{"ZRANGE", "k", "-100", "1"}, bulks({"a", "b"})},
            {{"ZRANGEBYSCORE", "k", "(1", "+inf"}, bulks({"b", "c"})},
            {{"ZRANGEBYSCORE", "k", "-inf", "+inf", "WITHSCORES", "LIMIT", "1", "-1"},
             bulks({"b", "2", "c", "3"})},
            {{"ZREVRANGE", "k", "0", "-1", "withscores"}, bulks({"c", "3", "b", "2", "a", "1"})},
            {{"ZRANGE", "k", "+inf", "-inf", "BYSCORE", "REV", "LIMIT", "0", "2", "WITHSCORES"},
             bulks({"c", "3", "b", "2"})},
            // Extreme ranks, offsets and counts are clamped, never overflowed.
            {{"ZRANGE", "k", "-9223372036854775808", "9223372036854775807"}, bulks({"a", "b", "c"})},
            {{"ZRANGE", "k", "9223372036854775807", "-9223372036854775808"}, array(0)},
            {{"ZREVRANGE", "k", "-9223372036854775808", "-9223372036854775808"}, array(0)},
            {{"ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "9223372036854775807", "9223372036854775807"},
             array(0)},
            {{"ZRANGEBYSCORE", "k", "-inf", "+inf", "LIMIT", "2", "9223372036854775807"}, bulks({"c"})},
            {{"ZREMRANGEBYRANK", "k", "9223372036854775807", "-9223372036854775808"}, integer(0)},
            {{"ZPOPMIN", "nokey", "18446744073709551615"}, array(0)},
            // A small set is given whole in one step, whatever the cursor.
            {{"ZSCAN", "k", "18446744073709551615", "COUNT", "18446744073709551615"},
             array(2) + bulk("0") + bulks({"a", "1", "b", "2", "c", "3"})},
        });
    resp3();
    // Repeats the shared list to prove that the version switch does not alter empty or error
    // replies.
    run_steps(h, c, empty_everywhere);
    // WITHSCORES now nests each member with its score. A range without scores keeps the flat list
    // of bulk strings it has in RESP2.
    run_steps(h, c,
              {
                  {{"ZRANGE", "k", "0", "-1", "WITHSCORES"}, pairs3({{"a", "1"}, {"b", "2"}, {"c", "3"}})},
                  {{"ZREVRANGEBYSCORE", "k", "+inf", "(1", "WITHSCORES"}, pairs3({{"c", "3"}, {"b", "2"}})},
                  {{"ZRANGE", "k", "0", "1"}, bulks({"a", "b"})},
              });
}

// Fixes which error wins. Repeated flags, LIMIT without BYSCORE and options given to the older
// range commands are syntax errors. A negative LIMIT offset is reported as a bad integer instead.
TEST_F(ZSetCommands, RangeOptionErrors) {
    abc();
    // The two argument-count errors differ in how they name the command: ZRANGE sent in capitals
    // is named in lower case, while zRangeByScore is repeated with the spelling the client used.
    run_steps(
        h, c,
        {
            {{"ZRANGE", "k", "0", "-1", "LIMIT", "0", "1"}, err(kSyntax)},
            {{"ZRANGEBYSCORE", "k", "0", "1", "BYSCORE"}, err(kSyntax)},
            {{"ZREVRANGE", "k", "0", "-1", "REV"}, err(kSyntax)},
            {{"ZRANGE", "k", "0", "1", "BYLEX"}, err(kSyntax)},
            {{"ZRANGE", "k", "0", "1", "REV", "REV"}, err(kSyntax)},
            {{"ZRANGE", "k", "0", "1", "WITHSCORES", "WITHSCORES"}, err(kSyntax)},
            {{"ZRANGE", "k", "0", "-1", "LIMIT", "-1", "5", "BYSCORE"}, err(kNotInteger)},
            {{"ZRANGE", "k", "0", "-1", "BYSCORE", "LIMIT", "0"}, err(kSyntax)},
            {{"ZRANGE", "k", "a", "-1"}, err(kNotInteger)},
            {{"ZRANGE", "k", "0"}, err("ERR wrong number of arguments for 'zrange' command")},
            {{"zRangeByScore", "k", "0"}, err("ERR wrong number of arguments for 'zRangeByScore' command")},
            {{"ZRANGE", "k", "(a", "1", "BYSCORE"}, err(kMinMax)},
        });
}

// More than one chunk of 16 pairs, large and fractional scores: the chunked writer gives exactly
// the bytes of entry-by-entry formatting, with and without the score text cache.
TEST(ZSetRangeChunks, WithscoresMatchesEntryByEntryFormatting) {
    // The whole comparison runs once for each setting, each time on a new store, so a difference
    // caused by the cache shows up under its own trace name.
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "score text cache" : "no cache");
        StoreOptions options;
        options.score_string_cache = cache;
        RespHarness h(options);
        Connection& c = h.connect();
        std::vector<std::pair<std::string, double>> entries;
        // 41 members make two full chunks of 16 and a rest of 9, so both the chunk edges and a
        // partly filled last chunk are covered. The score kinds take turns: i=3 gives 3/7, i=4
        // gives 4e15 and i=5 gives -5.
        for (int i = 0; i < 41; ++i) {
            const double score = i % 3 == 0 ? i / 7.0 : (i % 3 == 1 ? i * 1e15 : -i);
            entries.emplace_back("member:" + std::to_string(i), score);
            // The score is sent as its formatted text, the same text the expected replies are
            // built from. The comparison therefore relies on formatting, parsing and formatting
            // again giving the same string.
            h.run(c, {"ZADD", "k", score_format::format(score), entries.back().first});
        }
        // Rebuilds the set's order, by score and then by member name. The scores here all differ,
        // so the name never decides, but it keeps the rule complete if the scores are changed.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second < b.second : a.first < b.first;
        });
        // The RESP2 headers announce 82 strings and the RESP3 header 41 pairs.
        std::string want2 = array(2 * entries.size());
        std::string want3 = array(entries.size());
        std::string rev2 = array(2 * entries.size());
        for (const auto& [m, s] : entries) {
            want2 += bulk(m) + bulk(score_format::format(s));
            want3 += array(2) + bulk(m) + dbl(score_format::format(s));
        }
        // The descending reply is the exact reverse of the ascending one, with each member still
        // in front of its score.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            rev2 += bulk(it->first) + bulk(score_format::format(it->second));
        }
        // Reads the full set by rank upwards, by rank downwards and by score, so each of these
        // paths is compared with text built without the server's writer.
        EXPECT_EQ(h.run(c, {"ZRANGE", "k", "0", "-1", "WITHSCORES"}), want2);
        EXPECT_EQ(h.run(c, {"ZREVRANGE", "k", "0", "-1", "WITHSCORES"}), rev2);
        EXPECT_EQ(h.run(c, {"ZRANGEBYSCORE", "k", "-inf", "+inf", "WITHSCORES"}), want2);
        c.version = resp::Version::kResp3;
        EXPECT_EQ(h.run(c, {"ZRANGE", "k", "0", "-1", "WITHSCORES"}), want3);
        // Checks the store after the reads, once for each cache setting.
        h.store.check_invariants();
    }
}

// One reservation per range reply, capped at the connection's output limit; an estimate that
// cannot fit in a string is refused before anything is written.
TEST(ZSetRangeReserve, GrowsOnceTowardsTheEstimateWithinTheCap) {
    // The buffer already holds 5 bytes, and room for the estimate must come on top of them: 5 + 48
    // * 1000 + 16 = 48021. The last argument is the cap, and the 0 passed here does not limit the
    // reservation.
    std::string out = "+OK\r\n";
    detail::reserve_range_reply(out, 1000, true, 0);
    EXPECT_GE(out.capacity(), out.size() + 48 * 1000 + 16);
    // A million members without scores would need far more than 4096 bytes. The reservation must
    // reach the cap but stay well below the full estimate. The upper bound is loose because a
    // string may round its capacity up.
    std::string capped;
    detail::reserve_range_reply(capped, 1'000'000, false, 4096);
    EXPECT_GE(capped.capacity(), 4096u);
    EXPECT_LT(capped.capacity(), 32u * 1'000'000);
    // 64 KiB is ample for 100 scored entries, which come to 48 * 100 + 16 = 4816 bytes by the
    // measure used above.
    std::string roomy;
    roomy.reserve(1 << 16);
    const std::size_t before = roomy.capacity();
    detail::reserve_range_reply(roomy, 100, true, 0);  // already covered: unchanged
    EXPECT_EQ(roomy.capacity(), before);
    // 48 times 2 to the power 60 is a multiple of 2 to the power 64, so an unchecked 64-bit
    // product would wrap to 0 and look like a tiny reply. The size must be tested before
    // multiplying. A try block is used because the message is compared as well as the type.
    try {
        detail::reserve_range_reply(out, std::uint64_t{1} << 60, true, 0);
        FAIL() << "no length_error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "RESP output too large");
    }
    // Neither the successful reservation nor the refused one may alter bytes already queued for
    // the client.
    EXPECT_EQ(out, "+OK\r\n");
}

// Follows k until it is empty, twice, because a sorted set that loses its last member must
// disappear as a key, whether a pop or ZREM took it.
TEST_F(ZSetCommands, RemovalsAndPops) {
    // After ZREM takes a, counted once although named twice, the open bound "(2" spares b and c
    // and removes d. ZPOPMAX 2 then gives e and c: b and c tie at 2, and from the top the later
    // name comes first. That leaves b for the last ZPOPMIN. In the second round ranks 0 to -2
    // cover a and b, and c goes by ZREM.
    run_steps(h, c,
              {
                  {{"ZADD", "k", "1", "a", "2", "b", "2", "c", "4", "d", "5", "e"}, integer(5)},
                  {{"ZREM", "k", "a", "a", "zz"}, integer(1)},
                  {{"ZREMRANGEBYSCORE", "k", "(2", "4"}, integer(1)},
                  {{"ZREMRANGEBYSCORE", "k", "x", "4"}, err(kMinMax)},
                  {{"ZREMRANGEBYRANK", "k", "x", "1"}, err(kNotInteger)},
                  {{"ZREMRANGEBYRANK", "k", "5", "1"}, integer(0)},
                  {{"ZPOPMAX", "k", "2"}, bulks({"e", "5", "c", "2"})},
                  {{"ZPOPMIN", "k", "0"}, array(0)},
                  {{"ZPOPMIN", "k", "-1"}, err(kNotInteger)},
                  {{"ZPOPMIN", "k", "1", "2"}, err("ERR wrong number of arguments for 'ZPOPMIN' command")},
                  {{"zpopmax", "k", "1", "2"}, err("ERR wrong number of arguments for 'zpopmax' command")},
                  {{"ZPOPMIN", "k"}, bulks({"b", "2"})},
                  {{"EXISTS", "k"}, integer(0)},  // the last pop deleted the key
                  {{"ZPOPMIN", "k"}, array(0)},
                  {{"ZADD", "k", "1", "a", "2", "b", "3", "c"}, integer(3)},
                  {{"ZREMRANGEBYRANK", "k", "0", "-2"}, integer(2)},
                  {{"ZREM", "k", "c"}, integer(1)},
                  {{"TYPE", "k"}, simple("none")},
              });
    resp3();
    // Works here because the steps above left k deleted, so all three members are new again.
    abc();
    // The nesting depends on whether a count was given, not on its value: a count of 1 still wraps
    // the pair in an outer array. Asking for 5 when b alone is left returns that one pair, and a
    // missing key gives an empty array even without a count.
    run_steps(h, c,
              {
                  // Without a count the one pair itself; with a count an array of pairs.
                  {{"ZPOPMIN", "k"}, array(2) + bulk("a") + dbl("1")},
                  {{"ZPOPMAX", "k", "1"}, array(1) + array(2) + bulk("c") + dbl("3")},
                  {{"ZPOPMAX", "k", "5"}, array(1) + array(2) + bulk("b") + dbl("2")},
                  {{"ZPOPMIN", "k"}, array(0)},
              });
}

// The first steps are refused requests, and EXISTS then shows that none of them created the
// destination. Later steps check what happens to an existing destination: a failed command leaves
// it alone, an empty result deletes it, and a successful one replaces it together with its type
// and expiry.
TEST_F(ZSetCommands, UnionAndIntersectionStores) {
    // With x holding a=1, b=2 and y holding b=3, c=4, the plain union sums b to 5, which moves it
    // behind c. Weights 2 and 1 with MIN give a=2, b=min(4, 3)=3 and c=4. Infinities of opposite
    // sign fail under SUM but not under MAX. The last union reads x twice while also writing it,
    // so both reads must see the old scores: a=1+1 and b=2+2.
    run_steps(h, c,
              {
                  {{"ZADD", "x", "1", "a", "2", "b"}, integer(2)},
                  {{"ZADD", "y", "3", "b", "4", "c"}, integer(2)},
                  {{"ZINTERSTORE", "d", "0", "x"}, err("ERR at least 1 input key is needed")},
                  {{"ZINTERSTORE", "d", "2", "x"}, err(kSyntax)},
                  {{"ZINTERSTORE", "d", "z", "x"}, err(kNotInteger)},
                  {{"ZUNIONSTORE", "d", "1", "x", "WEIGHTS", "2", "WEIGHTS", "3"}, err(kSyntax)},
                  {{"ZUNIONSTORE", "d", "1", "x", "WEIGHTS", "x"}, err("ERR weight value is not a float")},
                  {{"ZUNIONSTORE", "d", "2", "x", "y", "WEIGHTS", "1"}, err(kSyntax)},
                  {{"ZUNIONSTORE", "d", "1", "x", "AGGREGATE", "avg"}, err(kSyntax)},
                  {{"ZUNIONSTORE", "d", "1", "x", "AGGREGATE"}, err(kSyntax)},
                  {{"ZUNIONSTORE", "d", "1", "x", "AGGREGATE", "SUM", "AGGREGATE", "MAX"}, err(kSyntax)},
                  {{"ZUNIONSTORE", "d", "1", "x", "BOGUS"}, err(kSyntax)},
                  {{"zunionstore", "d", "1"}, err("ERR wrong number of arguments for 'zunionstore' command")},
                  {{"EXISTS", "d"}, integer(0)},
                  {{"ZUNIONSTORE", "d", "2", "x", "y"}, integer(3)},
                  {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"a", "1", "c", "4", "b", "5"})},
                  {{"ZUNIONSTORE", "d", "2", "x", "y", "weights", "2", "1", "aggregate", "min"}, integer(3)},
                  {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"a", "2", "b", "3", "c", "4"})},
                  {{"ZINTERSTORE", "d", "2", "x", "y"}, integer(1)},
                  {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"b", "5"})},
                  {{"ZINTERSTORE", "d", "2", "x", "y", "AGGREGATE", "MAX"}, integer(1)},
                  {{"ZSCORE", "d", "b"}, bulk("3")},
                  {{"ZINTERSTORE", "d", "2", "x", "missing"}, integer(0)},
                  {{"EXISTS", "d"}, integer(0)},
                  // NaN: the destination keeps its value and expiry.
                  {{"ZADD", "p", "+inf", "m"}, integer(1)},
                  {{"ZADD", "q", "-inf", "m"}, integer(1)},
                  {{"SET", "d", "old", "EX", "1000"}, ok()},
                  {{"ZUNIONSTORE", "d", "2", "p", "q"}, err(kNaN)},
                  {{"GET", "d"}, bulk("old")},
                  {{"ZUNIONSTORE", "d", "2", "p", "q", "AGGREGATE", "MAX"}, integer(1)},
                  {{"ZSCORE", "d", "m"}, bulk("inf")},
                  {{"TTL", "d"}, integer(-1)},
                  {{"ZUNIONSTORE", "d", "1", "x", "WEIGHTS", "0"}, integer(2)},
                  {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"a", "0", "b", "0"})},
                  // A source of the wrong type: WRONGTYPE, and the destination is untouched.
                  {{"SET", "s", "text"}, ok()},
                  {{"ZUNIONSTORE", "d", "2", "x", "s"}, err(kWrongType)},
                  {{"ZINTERSTORE", "d", "2", "s", "x"}, err(kWrongType)},
                  {{"ZCARD", "d"}, integer(2)},
                  // The destination is not type-checked: a string destination is replaced.
                  {{"ZUNIONSTORE", "s", "1", "x"}, integer(2)},
                  {{"TYPE", "s"}, simple("zset")},
                  {{"ZUNIONSTORE", "x", "2", "x", "x"}, integer(2)},
                  {{"ZRANGE", "x", "0", "-1", "WITHSCORES"}, bulks({"a", "2", "b", "4"})},
              });
}

// A packed source is read through its member texts; the result is a standard sorted set.
TEST_F(ZSetCommands, StoresOverPackedSources) {
    // The union keeps "00123" and "123" apart because their texts differ. The intersection depends
    // on the order of the sources: with std first, 00123 is found in the packed set and stored
    // under that text with max(1, 2) = 2. With pk first, the text 123 is not in std, so the result
    // is empty and d is deleted. The last two commands refuse a packed set as the wrong type.
    run_steps(h, c,
              {
                  {{"SKELDA.PACKED_INT32_FLOAT32.ZADD", "pk", "2", "123"}, integer(1)},
                  {{"ZADD", "std", "1", "00123"}, integer(1)},
                  {{"ZUNIONSTORE", "d", "2", "std", "pk"}, integer(2)},
                  {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"00123", "1", "123", "2"})},
                  {{"ZINTERSTORE", "d", "2", "std", "pk", "AGGREGATE", "MAX"}, integer(1)},
                  {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, bulks({"00123", "2"})},
                  {{"ZINTERSTORE", "d", "2", "pk", "std"}, integer(0)},
                  {{"EXISTS", "d"}, integer(0)},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "pk", "100", "10", "3", "step"}, err(kWrongType)},
                  {{"SKELDA.ZWINDOW", "pk", "1", "10", "5", "o"}, err(kWrongType)},
              });
}

// ZMSCORE answers by position: one entry per requested member, in request order, with repeats
// answered again and a null for each absent one. A missing key still gives an array of full
// length, not an empty one.
TEST_F(ZSetCommands, MscoreAndScan) {
    // A cursor must parse as an unsigned number, so -1 is an invalid cursor, while a bad COUNT is
    // a syntax error. This set is small, so cursor 7 returns everything with a next cursor of 0,
    // just as cursor 0 does.
    run_steps(
        h, c,
        {
            {{"ZMSCORE", "missing", "a", "b", "c"}, array(3) + null2() + null2() + null2()},
            {{"ZADD", "k", "1.5", "a", "2", "b"}, integer(2)},
            {{"ZMSCORE", "k", "b", "zz", "a", "b"}, array(4) + bulk("2") + null2() + bulk("1.5") + bulk("2")},
            {{"ZMSCORE", "k"}, err("ERR wrong number of arguments for 'zmscore' command")},
            {{"ZSCAN", "k", "x"}, err("ERR invalid cursor")},
            {{"ZSCAN", "k", "-1"}, err("ERR invalid cursor")},
            {{"ZSCAN", "k", "0", "COUNT", "0"}, err(kSyntax)},
            {{"ZSCAN", "k", "0", "COUNT", "x"}, err(kSyntax)},
            {{"ZSCAN", "k", "0", "MATCH"}, err(kSyntax)},
            {{"ZSCAN", "k", "0", "NOPE", "1"}, err(kSyntax)},
            {{"ZSCAN", "k", "0"}, array(2) + bulk("0") + bulks({"a", "1.5", "b", "2"})},
            {{"ZSCAN", "missing", "0"}, array(2) + bulk("0") + array(0)},
            {{"ZSCAN", "k", "7"}, array(2) + bulk("0") + bulks({"a", "1.5", "b", "2"})},
        });
    // From here ZMSCORE switches to double frames and RESP3 nulls.
    resp3();
    run_steps(h, c,
              {
                  {{"ZMSCORE", "missing", "a", "b", "c"}, array(3) + null3() + null3() + null3()},
                  {{"ZMSCORE", "k", "a", "zz"}, array(2) + dbl("1.5") + null3()},
                  // ZSCAN answers the same bytes in RESP3.
                  {{"ZSCAN", "k", "0", "MATCH", "b"}, array(2) + bulk("0") + bulks({"b", "2"})},
              });
}

// ZSCAN walks a full set in storage order, 10 at a time by default; MATCH filters after COUNT.
TEST_F(ZSetCommands, ScanCursorsOverAFullSet) {
    // Scores fall as the index rises, from 100 for m0 to 56 for m44, so storage order and score
    // order differ and the test can tell which one the scan follows.
    for (int i = 0; i < 45; ++i) {
        h.run(c, {"ZADD", "k", std::to_string(100 - i), "m" + std::to_string(i)});
    }
    // The cursor checks below hold only for the full representation. A small set would answer
    // whole in one step, so the test stops here if the promotion did not take place.
    ASSERT_TRUE(h.store.find_zset("k")->is_full());
    std::string cursor = "0";
    std::vector<std::string> cursors;
    std::set<std::string> seen;
    // Cursor 0 both starts and ends a scan, so the end can be tested only after a request has been
    // made.
    do {
        std::vector<std::string_view> replies;
        const std::string out = h.run(c, {"ZSCAN", "k", cursor});
        // "*2\r\n$<n>\r\n<cursor>\r\n*<2m>\r\n..." ; parse the cursor and members.
        std::size_t pos = out.find("\r\n", 4) + 2;
        // The cursor is copied as text and sent back unchanged, as a client would do.
        const std::size_t end = out.find("\r\n", pos);
        cursor = out.substr(pos, end - pos);
        cursors.push_back(cursor);
        pos = end + 2;
        const std::size_t header_end = out.find("\r\n", pos);
        // Skips the '*' and reads the number of strings, which is twice the number of members
        // because each one is followed by its score.
        const int n = std::stoi(out.substr(pos + 1, header_end - pos - 1));
        pos = header_end + 2;
        // Walks the bulk strings by their declared lengths: read the number after '$', step over
        // its line end, take that many bytes, then skip the closing line end. Even positions are
        // members and odd ones scores, so only the even ones are collected.
        for (int j = 0; j < n; ++j) {
            const std::size_t len_end = out.find("\r\n", pos);
            const int len = std::stoi(out.substr(pos + 1, len_end - pos - 1));
            if (j % 2 == 0) seen.insert(out.substr(len_end + 2, len));
            pos = len_end + 2 + len + 2;
        }
    } while (cursor != "0");
    // Ids from the top down; the cursor carries the set's numbering above the position.
    const std::uint64_t epoch = std::uint64_t{h.store.find_zset("k")->full().scan_epoch} << 32;
    // Builds the cursor for a position: the numbering in the upper 32 bits, the position in the
    // lower 32.
    auto at = [&](std::uint64_t position) { return std::to_string(epoch | position); };
    // Ids run from 44 down to 0. The first step returns 44 to 35 and hands out 35, the lowest id
    // it gave, and the next one continues with 34. After 5 only ids 4 to 0 remain, so the fifth
    // cursor is 0.
    EXPECT_EQ(cursors, (std::vector<std::string>{at(35), at(25), at(15), at(5), "0"}));
    // The step sizes add up to 45, so 45 distinct names mean that no member was missed or returned
    // twice.
    EXPECT_EQ(seen.size(), 45u);
    // Storage order: the promotion at the 33rd member gave the first 32 ids in score order
    // (m31 lowest, m0 at id 31), later members follow; MATCH filters the entries COUNT chose.
    EXPECT_EQ(h.run(c, {"ZSCAN", "k", at(33), "COUNT", "3", "MATCH", "m3*"}),
              array(2) + bulk(at(30)) + bulks({"m32", "68"}));
    // A cursor of another numbering (here a bare position) starts again from the top.
    EXPECT_EQ(h.run(c, {"ZSCAN", "k", "33", "COUNT", "1"}), array(2) + bulk(at(44)) + bulks({"m44", "56"}));
}

// Each member's score is read as a time, and its age is taken from the given present, here 100.
// The limit cuts the list after ranking by the new score, and the results are reply values: the
// later requests on k still work from 90, 95 and 100.
TEST_F(ZSetCommands, TimeDecayRescore) {
    // With 10 as the scale, mid has age 5 and old has age 10. EXP halves per 10 units, so mid gets
    // 2 to the power -0.5, about 0.7071. LINEAR is 1 / (1 + age / 10), giving 1/1.5 for mid and
    // 1/2 for old. STEP gives 1 up to and including age 10, so in1 at 90 counts and out at 89 gets
    // 0. Fractions are printed with 14 digits.
    run_steps(h, c,
              {
                  {{"ZADD", "k", "90", "old", "95", "mid", "100", "now"}, integer(3)},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "0", "linear"}, array(0)},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "2", "EXP"},
                   bulks({"now", "1", "mid", "0.70710678118655"})},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "5", "SIGMOID"},
                   err("ERR mode must be LINEAR, EXP or STEP")},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "inf", "10", "5", "STEP"}, err(kNotFloat)},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "x", "STEP"}, err(kNotInteger)},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "1", "linear"}, bulks({"now", "1"})},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "3", "linear"},
                   bulks({"now", "1", "mid", "0.66666666666667", "old", "0.5"})},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "missing", "100", "10", "3", "step"}, array(0)},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "3"},
                   err("ERR wrong number of arguments for 'skelda.td_leaderboard_rescore' command")},
                  // STEP: ties keep ascending score order, the member outside the window drops out.
                  {{"ZADD", "s", "89", "out", "90", "in1", "95", "in2", "99", "in3"}, integer(4)},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "s", "100", "10", "2", "STEP"},
                   bulks({"in1", "1", "in2", "1"})},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "s", "100", "10", "9", "STEP"},
                   bulks({"in1", "1", "in2", "1", "in3", "1", "out", "0"})},
                  {{"SET", "str", "v"}, ok()},
                  {{"SKELDA.TD_LEADERBOARD_RESCORE", "str", "100", "10", "3", "step"}, err(kWrongType)},
              });
    resp3();
    // This command keeps its flat list of bulk strings in RESP3, without double frames or nested
    // pairs.
    run_steps(h, c, {{{"SKELDA.TD_LEADERBOARD_RESCORE", "k", "100", "10", "1", "exp"}, bulks({"now", "1"})}});
}

// The arguments after the key are score, window, limit and member. The command trims old entries
// first, then adds the member if fewer than the limit remain, and sets the key's expiry to the
// window only when it has added.
TEST_F(ZSetCommands, SlidingWindow) {
    // At score 120 with window 50 the cut is 70, so m at 100 and n at 110 stay, the limit of 2 is
    // reached and o is refused. At 130 with window 30 the cut is exactly 100, which removes m and
    // makes room for o. A limit of 0 on a missing key adds nothing and creates no key.
    run_steps(h, c,
              {
                  {{"SKELDA.ZWINDOW", "k", "100", "30", "2", "m"}, integer(1)},
                  {{"ZSCORE", "k", "m"}, bulk("100")},
                  {{"TTL", "k"}, integer(30)},
                  {{"SKELDA.ZWINDOW", "k", "110", "1000", "2", "n"}, integer(1)},
                  {{"TTL", "k"}, integer(1000)},
                  // Full after the trim: refused, the expiry stays as it was.
                  {{"SKELDA.ZWINDOW", "k", "120", "50", "2", "o"}, integer(0)},
                  {{"TTL", "k"}, integer(1000)},
                  {{"ZCARD", "k"}, integer(2)},
                  // The trim removes scores at or below score - window.
                  {{"SKELDA.ZWINDOW", "k", "130", "30", "2", "o"}, integer(1)},
                  {{"ZRANGE", "k", "0", "-1"}, bulks({"n", "o"})},
                  {{"SKELDA.ZWINDOW", "k", "200", "1e16", "2", "o"}, err("ERR invalid expire time")},
                  {{"SKELDA.ZWINDOW", "k", "200", "-1e16", "2", "o"}, err("ERR invalid expire time")},
                  {{"SKELDA.ZWINDOW", "k", "inf", "10", "2", "o"}, err(kNotFloat)},
                  {{"SKELDA.ZWINDOW", "k", "1", "10", "x", "o"}, err(kNotInteger)},
                  {{"SKELDA.ZWINDOW", "new", "1", "10", "0", "o"}, integer(0)},
                  {{"EXISTS", "new"}, integer(0)},
                  // Half a second truncates to 0 s: added, then deleted at once.
                  {{"SKELDA.ZWINDOW", "half", "1", "0.5", "5", "o"}, integer(1)},
                  {{"EXISTS", "half"}, integer(0)},
                  {{"SKELDA.ZWINDOW", "k", "1", "10", "5"},
                   err("ERR wrong number of arguments for 'skelda.zwindow' command")},
                  {{"SET", "str", "v"}, ok()},
                  {{"SKELDA.ZWINDOW", "str", "1", "10", "5", "o"}, err(kWrongType)},
              });
}

TEST_F(ZSetCommands, WrongTypeAndKeyCommands) {
    run_steps(h, c, {{{"SET", "s", "v"}, ok()}});
    // Every request is otherwise well formed, with valid numbers and enough arguments, so that the
    // type of the key is the one thing left to refuse.
    const std::vector<std::vector<std::string>> on_string = {
        {"ZADD", "s", "1", "a"},
        {"ZINCRBY", "s", "1", "a"},
        {"ZCARD", "s"},
        {"ZCOUNT", "s", "0", "1"},
        {"ZRANGE", "s", "0", "-1"},
        {"ZRANGEBYSCORE", "s", "0", "1"},
        {"ZREVRANGEBYSCORE", "s", "1", "0"},
        {"ZRANK", "s", "a"},
        {"ZREVRANGE", "s", "0", "1"},
        {"ZREVRANK", "s", "a"},
        {"ZREM", "s", "a"},
        {"ZREMRANGEBYSCORE", "s", "0", "1"},
        {"ZREMRANGEBYRANK", "s", "0", "1"},
        {"ZMSCORE", "s", "a"},
        {"ZPOPMIN", "s"},
        {"ZPOPMAX", "s"},
        {"ZSCAN", "s", "0"},
        {"ZSCORE", "s", "a"},
    };
    // The command name is printed on a mismatch, since the loop would not otherwise show which
    // request failed.
    for (const auto& request : on_string) EXPECT_EQ(h.run(c, request), err(kWrongType)) << request[0];
    abc();
    // Adding z to the copy must leave k at three members, which proves that COPY does not share
    // the set. The type filter of SCAN leaves out the string s, which is still in the store.
    run_steps(h, c,
              {
                  {{"TYPE", "k"}, simple("zset")},
                  {{"GET", "k"}, err(kWrongType)},
                  {{"COPY", "k", "k2"}, integer(1)},
                  {{"ZADD", "k2", "9", "z"}, integer(1)},
                  {{"ZCARD", "k"}, integer(3)},
                  {{"ZRANGE", "k2", "0", "-1"}, bulks({"a", "b", "c", "z"})},
                  {{"SCAN", "0", "TYPE", "zset"}, array(2) + bulk("0") + bulks({"k", "k2"})},
                  {{"DEL", "k2"}, integer(1)},
                  {{"RENAME", "k", "r"}, ok()},
                  {{"ZSCORE", "r", "c"}, bulk("3")},
              });
}

TEST_F(ZSetCommands, MemoryReportOfASortedSet) {
    abc();
    const std::string out = h.run(c, {"SKELDA.MEMORY", "k"});
    // RESP2 has no map type, so 19 fields arrive as a flat array of 38 entries. RESP3 sends the
    // same report as a map of 19, and adding a field changes both headers.
    EXPECT_EQ(out.substr(0, 5), "*38\r\n");
    // Searches for three neighbouring fields as one byte run, so their order and adjacency are
    // checked along with their values. The whole-number scores 1, 2 and 3 are reported with an i16
    // width.
    EXPECT_NE(out.find(bulk("member_count") + bulk("3") + bulk("rank_cache_mode") + bulk("off") +
                       bulk("score_width") + bulk("i16")),
              std::string::npos);
    EXPECT_NE(out.find(bulk("total_allocated_bytes")), std::string::npos);
    resp3();
    EXPECT_EQ(h.run(c, {"SKELDA.MEMORY", "k"}).substr(0, 5), "%19\r\n");
}

TEST_F(ZSetCommands, WatchSeesSortedSetChanges) {
    // The second connection makes the change between WATCH and MULTI on the first, as a competing
    // client would.
    Connection& other = h.connect();
    abc();
    // A request and whether it must make the watching transaction fail.
    struct Case {
        std::vector<std::string> change;
        bool aborts;
    };
    // What counts is whether the key was modified, not whether a write command ran. Rewriting the
    // same score, removing an absent member or popping 0 leaves the watch intact. A union of k
    // onto itself does count, although the members and scores stay the same.
    const std::vector<Case> cases = {
        {{"ZADD", "k", "1", "a"}, false},  // same score: no change
        {{"ZADD", "k", "5", "a"}, true},
        {{"ZREM", "k", "zz"}, false},
        {{"ZREM", "k", "a"}, true},
        {{"ZPOPMIN", "k", "0"}, false},
        {{"ZPOPMAX", "k"}, true},
        {{"ZUNIONSTORE", "k", "1", "k"}, true},
        {{"SKELDA.ZWINDOW", "k", "10", "100", "0", "m"}, false},  // full, nothing trimmed
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.change[0]);
        // Puts a, b and c back to 1, 2 and 3 after the previous case. The reply varies with what
        // that case removed, so it is not checked. This must come before WATCH, so that the reset
        // is not itself a change to a watched key.
        h.run(c, {"ZADD", "k", "1", "a", "2", "b", "3", "c"});
        ASSERT_EQ(h.run(c, {"WATCH", "k"}), ok());
        h.run(other, cs.change);
        ASSERT_EQ(h.run(c, {"MULTI"}), ok());
        ASSERT_EQ(h.run(c, {"ZCARD", "k"}), simple("QUEUED"));
        const std::string exec = h.run(c, {"EXEC"});
        // An aborted EXEC replies null, accepted here as either a null bulk string or a null
        // array. A transaction that ran replies with an array holding the ZCARD result, which
        // matches neither.
        EXPECT_EQ(exec == null2() || exec == "*-1\r\n", cs.aborts) << exec;
    }
}

TEST(ZSetCommandsMemory, OutOfMemoryRepliesAndKeepsTheStoreSound) {
    StoreOptions options;
    // 1 MiB, small enough to be used up by the loop below.
    options.maxmemory = 1u << 20;
    RespHarness h(options);
    Connection& c = h.connect();
    std::string reply;
    int i = 0;
    // The upper bound stops the loop if the limit never takes effect. In that case the last reply
    // is still 1 and the check for the memory error fails. On a refusal i is left at the number of
    // members stored, because the refused one had that index.
    for (; i < 200000; ++i) {
        reply = h.run(c, {"ZADD", "k", std::to_string(i), "member-with-a-longer-name-" + std::to_string(i)});
        if (reply != integer(1)) break;
    }
    EXPECT_EQ(reply, err("OOM command not allowed when used memory exceeds 'maxmemory'."));
    // The refusal may come while the set is growing, so the structure is checked before it is used
    // again.
    h.store.check_invariants();
    // The refused ZADD must not count: members 0 to i - 1 were stored, which makes i.
    EXPECT_EQ(h.run(c, {"ZCARD", "k"}), integer(i));
    // Removal has to work at the limit, as it is a way to free memory.
    EXPECT_EQ(h.run(c, {"ZREM", "k", "member-with-a-longer-name-0"}), integer(1));
    // Removing one member frees far less than a second copy of the set needs, so the union is
    // still refused, and it must not leave a partly built destination behind.
    EXPECT_EQ(h.run(c, {"ZUNIONSTORE", "copy", "1", "k"}),
              err("OOM command not allowed when used memory exceeds 'maxmemory'."));
    EXPECT_EQ(h.run(c, {"EXISTS", "copy"}), integer(0));
    h.store.check_invariants();
}

}  // namespace
}  // namespace skelda::core::testing
