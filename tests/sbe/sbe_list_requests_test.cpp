// The list templates through the SBE dispatcher, side by side with the same commands over RESP.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sbe/sbe_type_request_support.h"

namespace skelda::core::testing {
namespace {

constexpr std::uint16_t kLPush = 85, kRPush = 86, kLPop = 87, kRPop = 88, kLLen = 89, kLIndex = 90,
                        kLRange = 91, kLSet = 92, kLTrim = 93, kLRem = 94, kLInsert = 95;

const std::string kWrongType = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
const std::string kTooLarge = "-ERR result too large for one SBE array reply\r\n";

// Writes in wire order: two fixed bytes, the group of values, then the key, because var-data
// follows groups in an SBE message. With only_existing set the frame means LPUSHX or RPUSHX; the
// implementation byte picks a form only when the push creates the list.
Frame push(std::uint16_t id, const std::string& key, const std::vector<std::string>& values,
           std::uint8_t implementation = 0, bool only_existing = false) {
    return Frame(id).u8(implementation).u8(only_existing).list(values).var(key);
}
// A count of -1 stands for the command without a count, which answers one bulk string or nil.
// Other negative counts are refused, and 0 or more is the counted form.
Frame pop(std::uint16_t id, const std::string& key, std::int64_t count) {
    return Frame(id).i64(count).var(key);
}
Frame range(std::uint16_t id, const std::string& key, std::int64_t start, std::int64_t stop) {
    return Frame(id).i64(start).i64(stop).var(key);
}
Frame linsert(const std::string& key, bool before, const std::string& pivot, const std::string& value) {
    return Frame(kLInsert).u8(before).var(key).var(pivot).var(value);
}

TEST(SbeListRequests, MatchTheRespCommands) {
    SbeTwin twin;
    // Rows run top to bottom on one list, so a new row shifts the numbers after it. The pushes
    // give c b a d e f, LSET puts B at index 1, and the inserts and the RPUSH bring the length to
    // 10. LREM -2 then takes two a's from the tail and keeps the one in the middle. The LPOP row
    // with count -2 runs LLEN over RESP, a read that keeps the two stores alike.
    run_twin(
        twin,
        {
            {push(kLPush, "l", {"a", "b", "c"}), {"LPUSH", "l", "a", "b", "c"}, ":3\r\n"},
            {push(kRPush, "l", {"d", "e"}), {"RPUSH", "l", "d", "e"}, ":5\r\n"},
            {push(kLPush, "nope", {"a"}, 0, true), {"LPUSHX", "nope", "a"}, ":0\r\n"},
            {push(kRPush, "l", {"f"}, 0, true), {"RPUSHX", "l", "f"}, ":6\r\n"},
            {range(kLRange, "l", 0, -1),
             {"LRANGE", "l", "0", "-1"},
             "*6\r\n$1\r\nc\r\n$1\r\nb\r\n$1\r\na\r\n$1\r\nd\r\n$1\r\ne\r\n$1\r\nf\r\n"},
            {range(kLRange, "l", -2, 100), {"LRANGE", "l", "-2", "100"}, ""},
            {range(kLRange, "l", 4, 2), {"LRANGE", "l", "4", "2"}, "*0\r\n"},
            {Frame(kLLen).var("l"), {"LLEN", "l"}, ":6\r\n"},
            {Frame(kLIndex).i64(-1).var("l"), {"LINDEX", "l", "-1"}, "$1\r\nf\r\n"},
            {Frame(kLIndex).i64(6).var("l"), {"LINDEX", "l", "6"}, "$-1\r\n"},
            {Frame(kLIndex).i64(-7).var("l"), {"LINDEX", "l", "-7"}, "$-1\r\n"},
            {Frame(kLSet).i64(1).var("l").var("B"), {"LSET", "l", "1", "B"}, "+OK\r\n"},
            {Frame(kLSet).i64(50).var("l").var("x"), {"LSET", "l", "50", "x"}, "-ERR index out of range\r\n"},
            {Frame(kLSet).i64(0).var("nope").var("x"), {"LSET", "nope", "0", "x"}, "-ERR no such key\r\n"},
            {linsert("l", true, "a", "before-a"), {"LINSERT", "l", "BEFORE", "a", "before-a"}, ":7\r\n"},
            {linsert("l", false, "a", "after-a"), {"LINSERT", "l", "AFTER", "a", "after-a"}, ":8\r\n"},
            {linsert("l", true, "zz", "x"), {"LINSERT", "l", "BEFORE", "zz", "x"}, ":-1\r\n"},
            {linsert("nope", true, "a", "x"), {"LINSERT", "nope", "BEFORE", "a", "x"}, ":0\r\n"},
            {push(kRPush, "l", {"a", "a"}), {"RPUSH", "l", "a", "a"}, ":10\r\n"},
            {Frame(kLRem).i64(-2).var("l").var("a"), {"LREM", "l", "-2", "a"}, ":2\r\n"},
            {pop(kLPop, "l", -1), {"LPOP", "l"}, "$1\r\nc\r\n"},
            {pop(kRPop, "l", 2), {"RPOP", "l", "2"}, "*2\r\n$1\r\nf\r\n$1\r\ne\r\n"},
            {pop(kLPop, "l", 0), {"LPOP", "l", "0"}, ""},
            {pop(kLPop, "nope", -1), {"LPOP", "nope"}, "$-1\r\n"},
            {pop(kLPop, "nope", 5), {"LPOP", "nope", "5"}, "$-1\r\n"},
            {pop(kLPop, "l", -2), {"LLEN", "l"}, "-ERR value is out of range, must be positive\r\n"},
            {range(kLTrim, "l", 1, -2), {"LTRIM", "l", "1", "-2"}, "+OK\r\n"},
            {range(kLTrim, "nope", 0, 1), {"LTRIM", "nope", "0", "1"}, "+OK\r\n"},
        });
    // Equal replies alone would not prove equal contents. LTRIM 1 -2 cut off B and d, so before-a,
    // a and after-a should be left.
    twin.expect_same({"LRANGE", "l", "0", "-1"});
}

TEST(SbeListRequests, RefusalsLeaveTheKeyspaceUnchanged) {
    SbeTwin twin;
    twin.sbe_store.sadd("s", std::vector<std::string_view>{"m"});
    // The form must differ from pma, which byte 1 selects, so that the push with byte 1 further
    // down can show whether an existing list is converted.
    twin.sbe_store.rpush("l", std::vector<std::string_view>{"x"}, false, ListImplementation::segmented);
    // Varied bytes: a run of one byte would compress below the limit.
    std::string noise(70000, '\0');
    // The cast keeps the low byte of the shifted product: index 0 gives 0, index 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string too_large =
        "-ERR value does not fit the 65,535-byte encoded limit; use https://docs.skelda.dev/limits/encoded-values\r\n";
    // Some rows fix more than the reply text. In {a, noise, c} the first value would fit, yet it
    // must not be pushed, because a frame is refused as a whole. Implementation byte 7 is refused
    // on l even though an existing list would keep its own form.
    struct Case {
        Frame frame;
        std::string reply;
    } cases[] = {
        {push(kLPush, "s", {}), kWrongType},  // the type check comes first
        {push(kLPush, "new", {}), "-ERR wrong number of arguments for list push command\r\n"},
        {push(kLPush, "new", {"a", noise, "c"}), too_large},
        {push(kLPush, "new", {"a"}, 3), "-ERR invalid list implementation\r\n"},
        {push(kLPush, "l", {"a"}, 7), "-ERR invalid list implementation\r\n"},
        {Frame(kLSet).i64(0).var("l").var(noise), too_large},
        {linsert("l", true, "x", noise), too_large},
        {pop(kLPop, "s", 1), kWrongType},
        {Frame(kLLen).var("s"), kWrongType},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(twin.sbe(cases[i].frame), cases[i].reply) << "case " << i;
    EXPECT_FALSE(twin.sbe_store.type_of("new").has_value());
    EXPECT_EQ(twin.sbe_store.llen("l"), 1u);
    EXPECT_TRUE(twin.take_replicated().empty());

    // An existing list keeps its form whatever a valid implementation byte says.
    EXPECT_EQ(twin.sbe(push(kLPush, "l", {"y"}, 1)), ":2\r\n");
    EXPECT_EQ(twin.sbe_store.list_memory_stats("l")->implementation, ListImplementation::segmented);
    EXPECT_EQ(twin.sbe(push(kLPush, "made-pma", {"y"}, 1)), ":1\r\n");
    // The same byte on a new key does choose pma, so the result for l comes from the list already
    // being there, not from an ignored byte.
    EXPECT_EQ(twin.sbe_store.list_memory_stats("made-pma")->implementation, ListImplementation::pma);
}

// Whether a write that changes nothing is fed depends on the command and its form. LPOP on a
// missing key is fed without a count but not with count 5; LTRIM on a missing key, and LREM or
// LINSERT without a match, are fed. Refused frames and reads feed nothing.
TEST(SbeListRequests, WritesFeedTheEquivalentCommand) {
    SbeTwin twin;
    struct Case {
        Frame frame;
        std::vector<std::string> replicated;
    } cases[] = {
        {push(kLPush, "nope", {"a", "b"}, 0, true), {"LPUSHX nope a b"}},  // nothing pushed: still fed
        {push(kLPush, "l", {"a", "b"}, 2), {"LPUSH l a b"}},               // no implementation prefix
        {push(kRPush, "l", {"c"}), {"RPUSH l c"}},
        {push(kRPush, "l", {"d"}, 0, true), {"RPUSHX l d"}},
        {push(kRPush, "l", {}), {}},
        {pop(kLPop, "nope", -1), {"LPOP nope"}},
        {pop(kLPop, "nope", 5), {}},
        {pop(kLPop, "l", 0), {"LPOP l 0"}},
        {pop(kRPop, "l", 1), {"RPOP l 1"}},
        {pop(kRPop, "l", -5), {}},
        {Frame(kLSet).i64(-1).var("l").var("z"), {"LSET l -1 z"}},
        {Frame(kLSet).i64(9).var("l").var("z"), {}},
        {range(kLTrim, "missing", -3, 7), {"LTRIM missing -3 7"}},
        {Frame(kLRem).i64(0).var("l").var("absent"), {"LREM l 0 absent"}},
        {linsert("l", false, "absent", "v"), {"LINSERT l AFTER absent v"}},
        {range(kLRange, "l", 0, -1), {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        twin.sbe(cases[i].frame);
        // Taking the feed has to empty it as well, or a case would also see the commands of the
        // cases before it.
        EXPECT_EQ(twin.take_replicated(), cases[i].replicated) << "case " << i;
    }
}

TEST(SbeListRequests, ADueKeyIsAbsent) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    store.rpush("l", std::vector<std::string_view>{"old"}, false);
    store.expire_at_ms("l", store.now_ms() + 1, store.now_ms(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The entry is still stored although its deadline passed during the sleep. Without this check,
    // the zero replies below could come from a key that was already removed.
    ASSERT_TRUE(store.type_of("l").has_value());

    EXPECT_EQ(twin.sbe(Frame(kLLen).var("l")), ":0\r\n");
    EXPECT_EQ(twin.sbe(push(kRPush, "l", {"x"}, 0, true)), ":0\r\n") << "RPUSHX finds no list";
    EXPECT_FALSE(store.type_of("l").has_value());
}

TEST(SbeListRequests, PopsAndRangesThatCannotFitOneReplyRemoveNothing) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    std::vector<std::string> owned;
    for (int i = 0; i < 65535; ++i) owned.push_back(std::to_string(i));
    std::vector<std::string_view> values(owned.begin(), owned.end());
    store.rpush("l", values, false);

    // Both counts come to the whole list: INT64_MAX is more than it holds and 65535 is its exact
    // length. That is one element above the 65534 that one array reply can carry.
    EXPECT_EQ(twin.sbe(pop(kLPop, "l", INT64_MAX)), kTooLarge);
    EXPECT_EQ(twin.sbe(pop(kRPop, "l", 65535)), kTooLarge);
    // The size has to be checked before the pop, since elements removed for a reply that cannot be
    // sent would be lost.
    EXPECT_EQ(store.llen("l"), 65535u);
    EXPECT_TRUE(twin.take_replicated().empty());
    EXPECT_EQ(twin.sbe(range(kLRange, "l", 0, -1)), kTooLarge);
    EXPECT_EQ(twin.sbe(range(kLRange, "l", 1, -1)).substr(0, 8), "*65534\r\n");
    EXPECT_EQ(twin.sbe(pop(kRPop, "l", 2)), "*2\r\n$5\r\n65534\r\n$5\r\n65533\r\n");
}

TEST(SbeListRequests, TheDocumentedPushFrameIsServed) {
    SbeTwin twin;
    // The length 0x1D is 29: the 33 bytes without the length field's own 4. Then come block length
    // 2, template 0x55 (85), schema 7, version 2, two zero fixed bytes, a group header with entry
    // block 0 and count 2, and a, b and k, each behind a 4-byte length. The explicit 33 is needed
    // because the literal contains zero bytes.
    const std::string frame(
        "\x1D\x00\x00\x00\x02\x00\x55\x00\x07\x00\x02\x00\x00\x00\x00\x00\x02\x00"
        "\x01\x00\x00\x00\x61\x01\x00\x00\x00\x62\x01\x00\x00\x00\x6B",
        33);
    EXPECT_EQ(frame, push(kLPush, "k", {"a", "b"}).bytes());
    EXPECT_EQ(twin.sbe_bytes(frame), ":2\r\n");
    EXPECT_EQ(twin.sbe(range(kLRange, "k", 0, -1)), "*2\r\n$1\r\nb\r\n$1\r\na\r\n");
}

TEST(SbeListRequests, ExtremePositionsMatchResp) {
    SbeTwin twin;
    const std::string lo = std::to_string(INT64_MIN), hi = std::to_string(INT64_MAX);
    // These limits probe the index and count arithmetic. The negative of INT64_MIN does not fit in
    // a signed 64-bit integer, so LREM cannot simply negate its count; it must still remove the
    // single a.
    run_twin(twin, {
                       {push(kRPush, "l", {"a", "b", "c"}), {"RPUSH", "l", "a", "b", "c"}, ":3\r\n"},
                       {range(kLRange, "l", INT64_MIN, INT64_MAX), {"LRANGE", "l", lo, hi}, ""},
                       {range(kLRange, "l", INT64_MAX, INT64_MIN), {"LRANGE", "l", hi, lo}, "*0\r\n"},
                       {range(kLRange, "l", -2, INT64_MIN), {"LRANGE", "l", "-2", lo}, "*0\r\n"},
                       {Frame(kLIndex).i64(INT64_MIN).var("l"), {"LINDEX", "l", lo}, "$-1\r\n"},
                       {Frame(kLSet).i64(INT64_MIN).var("l").var("x"), {"LSET", "l", lo, "x"}, ""},
                       {Frame(kLRem).i64(INT64_MIN).var("l").var("a"), {"LREM", "l", lo, "a"}, ":1\r\n"},
                       {range(kLTrim, "l", INT64_MIN, INT64_MAX), {"LTRIM", "l", lo, hi}, "+OK\r\n"},
                       {pop(kRPop, "l", INT64_MAX), {"RPOP", "l", hi}, ""},
                   });
    // The last pop asks for far more than the two elements left after LREM, b and c. Both sides
    // must agree on whether the key still exists.
    twin.expect_same({"EXISTS", "l"});
}

}  // namespace
}  // namespace skelda::core::testing
