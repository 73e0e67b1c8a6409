// The hash templates through the SBE dispatcher, side by side with the same commands over RESP.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sbe/sbe_type_request_support.h"

namespace skelda::core::testing {
namespace {

// These are the template ids passed to Frame to say which command a frame carries. HSCAN's id
// stands apart from the consecutive run, so it can't be derived by counting on from the others.
constexpr std::uint16_t kHSet = 46, kHSetNx = 47, kHGet = 48, kHMGet = 49, kHDel = 50, kHGetAll = 51,
                        kHKeys = 52, kHVals = 53, kHLen = 54, kHExists = 55, kHStrLen = 56, kHIncrBy = 57,
                        kHScan = 127;

const std::string kWrongType = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
const std::string kTooLarge =
    "-ERR value does not fit the 65,535-byte encoded limit; use https://docs.skelda.dev/limits/encoded-values\r\n";

// The pairs go in as a repeating group ahead of the key, because an SBE message carries its groups
// before its variable-length data. An empty list still writes a group, just with no entries.
Frame hset(const std::string& key, const std::vector<std::vector<std::string>>& pairs) {
    return Frame(kHSet).group(pairs).var(key);
}
Frame key_field(std::uint16_t id, const std::string& key, const std::string& field) {
    return Frame(id).var(key).var(field);
}
// The order of the calls is the order on the wire: cursor, count and the two flag bytes make up
// the fixed block, then come key and pattern. The pattern is sent even when has_pattern is false,
// so a test can show that the flag, not the text, decides whether it applies.
Frame hscan(const std::string& key, std::uint64_t cursor, std::uint64_t count, bool has_pattern,
            const std::string& pattern, bool no_values = false) {
    return Frame(kHScan).u64(cursor).u64(count).u8(has_pattern).u8(no_values).var(key).var(pattern);
}

// The rows run in order against the same hash, so each depends on the ones before it. For example,
// f2 is set to "12", HINCRBY 30 makes it 42, and adding INT64_MAX to that overflows. HLEN gives 3
// because f1, f2 and f3 exist by then and n does not. Inserting or moving a row can change later
// replies. An HSET frame without pairs is matched with HLEN on an absent key, since both answer 0.
TEST(SbeHashRequests, MatchTheRespCommands) {
    SbeTwin twin;
    run_twin(
        twin,
        {
            {hset("h", {{"f1", "v1"}}), {"HSET", "h", "f1", "v1"}, ":1\r\n"},
            {hset("h", {{"f1", "v1b"}, {"f2", "12"}}), {"HSET", "h", "f1", "v1b", "f2", "12"}, ":1\r\n"},
            {hset("h", {}), {"HLEN", "nothing"}, ":0\r\n"},
            {Frame(kHSetNx).var("h").var("f1").var("x"), {"HSETNX", "h", "f1", "x"}, ":0\r\n"},
            {Frame(kHSetNx).var("h").var("f3").var("v3"), {"HSETNX", "h", "f3", "v3"}, ":1\r\n"},
            {key_field(kHGet, "h", "f1"), {"HGET", "h", "f1"}, "$3\r\nv1b\r\n"},
            {key_field(kHGet, "h", "f2"), {"HGET", "h", "f2"}, ""},  // stored as an integer, sent as text
            {key_field(kHGet, "h", "nope"), {"HGET", "h", "nope"}, "$-1\r\n"},
            {key_field(kHGet, "missing", "f"), {"HGET", "missing", "f"}, "$-1\r\n"},
            {Frame(kHMGet).list({"f1", "nope", "f1"}).var("h"),
             {"HMGET", "h", "f1", "nope", "f1"},
             "*3\r\n$3\r\nv1b\r\n$-1\r\n$3\r\nv1b\r\n"},
            {Frame(kHLen).var("h"), {"HLEN", "h"}, ":3\r\n"},
            {key_field(kHExists, "h", "f3"), {"HEXISTS", "h", "f3"}, ":1\r\n"},
            {key_field(kHExists, "h", "nope"), {"HEXISTS", "h", "nope"}, ":0\r\n"},
            {key_field(kHStrLen, "h", "f1"), {"HSTRLEN", "h", "f1"}, ":3\r\n"},
            {key_field(kHStrLen, "h", "nope"), {"HSTRLEN", "h", "nope"}, ":0\r\n"},
            {Frame(kHIncrBy).i64(-5).var("h").var("n"), {"HINCRBY", "h", "n", "-5"}, ":-5\r\n"},
            {Frame(kHIncrBy).i64(30).var("h").var("f2"), {"HINCRBY", "h", "f2", "30"}, ":42\r\n"},
            {Frame(kHIncrBy).i64(1).var("h").var("f1"),
             {"HINCRBY", "h", "f1", "1"},
             "-ERR hash value is not an integer or out of range\r\n"},
            {Frame(kHIncrBy).i64(INT64_MAX).var("h").var("f2"),
             {"HINCRBY", "h", "f2", "9223372036854775807"},
             ""},
            {Frame(kHDel).list({"f3", "nope"}).var("h"), {"HDEL", "h", "f3", "nope"}, ":1\r\n"},
            {Frame(kHGetAll).var("h"), {"HGETALL", "h"}, ""},
            {Frame(kHKeys).var("h"), {"HKEYS", "h"}, ""},
            {Frame(kHVals).var("h"), {"HVALS", "h"}, ""},
            {Frame(kHGetAll).var("missing"), {"HGETALL", "missing"}, "*0\r\n"},
            {hscan("h", 0, 100, false, "ignored"), {"HSCAN", "h", "0", "COUNT", "100"}, ""},
            {hscan("h", 0, 100, true, "f?"), {"HSCAN", "h", "0", "MATCH", "f?", "COUNT", "100"}, ""},
            {hscan("h", 0, 100, false, "", true), {"HSCAN", "h", "0", "COUNT", "100", "NOVALUES"}, ""},
            {hscan("h", 0, 1, false, ""), {"HSCAN", "h", "0", "COUNT", "1"}, ""},
            {hscan("missing", 0, 0, false, ""),
             {"HLEN", "missing"},
             "-ERR value is not an integer or out of range\r\n"},
        });
    // Matching replies could still hide different stored data, so the final hash is compared too.
    // It should hold f1, f2 and n, with f3 deleted and the failed increments leaving no trace.
    for (const char* read : {"HGETALL", "HLEN"}) twin.expect_same({read, "h"});
    twin.expect_same({"EXISTS", "nothing"});
}

TEST(SbeHashRequests, RefusalsLeaveTheHashUnchanged) {
    SbeTwin twin;
    // One byte over the 65,535-byte limit, the smallest size that must be refused.
    const std::string big_field(65536, 'f');
    const std::string& too_large = kTooLarge;
    // The string has to exist on both sides, otherwise the wrong-type rows would be acting on an
    // absent key.
    twin.resp({"SET", "s", "text"});
    twin.sbe_store.set("s", "text");
    run_twin(
        twin,
        {
            {Frame(kHSet).list({}).var("s"), {"HSET", "s"}, kWrongType},
            // The second of three pairs is too large: none of them is stored.
            {hset("h", {{"a", "1"}, {big_field, "2"}, {"c", "3"}}),
             {"HSET", "h", "a", "1", big_field, "2", "c", "3"},
             too_large},
            {Frame(kHSetNx).var("h").var(big_field).var("v"), {"HSETNX", "h", big_field, "v"}, too_large},
            {Frame(kHIncrBy).i64(1).var("h").var(big_field), {"HINCRBY", "h", big_field, "1"}, too_large},
            // The type check comes before the size check.
            {hset("s", {{big_field, "v"}}), {"HSET", "s", big_field, "v"}, kWrongType},
            {key_field(kHGet, "s", "f"), {"HGET", "s", "f"}, kWrongType},
            {Frame(kHMGet).list({"f"}).var("s"), {"HMGET", "s", "f"}, kWrongType},
            {Frame(kHDel).list({"f"}).var("s"), {"HDEL", "s", "f"}, kWrongType},
            {Frame(kHLen).var("s"), {"HLEN", "s"}, kWrongType},
            {hscan("s", 0, 10, false, ""), {"HSCAN", "s", "0"}, kWrongType},
        });
    // No row writes to h successfully, so the key must not exist. If the first pair of the refused
    // HSET had been stored before the second was checked, h would show up here.
    twin.expect_same({"EXISTS", "h"});
    twin.expect_same({"GET", "s"});
    EXPECT_TRUE(twin.take_replicated().empty());
}

// The expected entries name the key and field but no value. A delete is also fed as HSET, once for
// each requested field, even for zz, which was never in the hash. Reads, refused increments and an
// HSETNX that finds its field feed nothing.
TEST(SbeHashRequests, WritesFeedOneHsetPerTouchedField) {
    SbeTwin twin;
    struct Case {
        Frame frame;
        std::vector<std::string> replicated;
    } cases[] = {
        {hset("h", {{"a", "1"}}), {"HSET h a "}},
        {hset("h", {{"a", "1"}}), {"HSET h a "}},  // not new: still named
        {hset("h", {{"b", "2"}, {"c", "3"}}), {"HSET h b ", "HSET h c "}},
        {hset("h", {}), {}},
        {Frame(kHSetNx).var("h").var("a").var("x"), {}},
        {Frame(kHSetNx).var("h").var("d").var("4"), {"HSET h d "}},
        {Frame(kHIncrBy).i64(2).var("h").var("a"), {"HSET h a "}},
        {Frame(kHIncrBy).i64(2).var("h").var("missing-but-text"), {"HSET h missing-but-text "}},
        {Frame(kHIncrBy).i64(INT64_MAX).var("h").var("a"), {}},  // overflow: refused
        {Frame(kHDel).list({"a", "zz"}).var("h"), {"HSET h a ", "HSET h zz "}},
        {key_field(kHGet, "h", "b"), {}},
    };
    // The cases share one twin and build on each other: a is 1, becomes 3 after the increment, and
    // only then can adding INT64_MAX overflow. The feed is taken after every frame so that each
    // case sees just its own entries.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        twin.sbe(cases[i].frame);
        EXPECT_EQ(twin.take_replicated(), cases[i].replicated) << "case " << i;
    }
}

TEST(SbeHashRequests, DeletingTheLastFieldRemovesTheKey) {
    SbeTwin twin;
    EXPECT_EQ(twin.sbe(hset("h", {{"a", "1"}, {"b", "2"}})), ":2\r\n");
    EXPECT_EQ(twin.sbe(Frame(kHDel).list({"a", "b"}).var("h")), ":2\r\n");
    // HLEN would answer 0 for an absent key as well as for an empty hash, so the store is asked
    // directly whether the key is still there.
    EXPECT_FALSE(twin.sbe_store.type_of("h").has_value());
}

TEST(SbeHashRequests, ADueKeyIsAbsent) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    store.hset("h", "f", "old");
    store.set("s", "text");
    // The deadline is 1 ms ahead and the sleep lasts 5 ms, so both keys are due by the time the
    // first frame is sent.
    store.expire_at_ms("h", store.now_ms() + 1, store.now_ms(), 0);
    store.expire_at_ms("s", store.now_ms() + 1, store.now_ms(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This is a precondition for the rest: the expired hash must still be physically in the store.
    // Had it already been removed, the checks below would pass without exercising the handling of
    // due keys.
    ASSERT_TRUE(store.type_of("h").has_value()) << "still waiting for active expiry";

    EXPECT_EQ(twin.sbe(key_field(kHGet, "h", "f")), "$-1\r\n");
    EXPECT_EQ(twin.sbe(Frame(kHLen).var("h")), ":0\r\n");
    // A reply of 1 shows that the old value of f did not count as present, though it was still
    // stored a moment earlier.
    EXPECT_EQ(twin.sbe(Frame(kHSetNx).var("h").var("f").var("new")), ":1\r\n");
    EXPECT_EQ(store.pttl_ms("h", store.now_ms()), -1) << "a fresh hash, without the old deadline";
    // A due key of another type is no longer in the way.
    EXPECT_EQ(twin.sbe(key_field(kHGet, "s", "f")), "$-1\r\n");
    EXPECT_EQ(twin.sbe(hset("s", {{"f", "v"}})), ":1\r\n");
}

TEST(SbeHashRequests, MalformedFramesGetOneErrorAndChangeNothing) {
    SbeTwin twin;
    std::string truncated = key_field(kHGet, "h", "field").bytes();
    // Counting back from the end, "field" takes 5 bytes and its length prefix 4, so this is the
    // low byte of the length, which changes from 5 to 100.
    truncated[truncated.size() - 9] = 100;  // the field's length now runs past the frame
    // Group count says two entries; the frame holds one.
    std::string short_group = hset("h", {{"a", "1"}}).bytes();
    // HSET has no fixed block here, so the group header directly follows the first 4 bytes and the
    // 8-byte message header. Two more bytes skip the entry block length and reach the low byte of
    // the count. A fixed block added to hset() would shift this offset.
    short_group[4 + 8 + 2] = 2;
    const std::string short_buffer = "-ERR buffer too short [E100]\r\n";
    // In the last case the key's length prefix, 1 in four bytes, reads as a group with block
    // length 1 and count 0. That leaves only the byte "h" where the key's own length should be.
    const Frame cases[] = {
        Frame(kHIncrBy).u8(1).var("h").var("f"),  // a fixed block shorter than the increment
        Frame(kHScan).u64(0).u64(10),             // no room for the flags
        Frame(kHSet).var("h"),                    // the key is read as a group header, then runs short
    };
    EXPECT_EQ(twin.sbe_bytes(truncated), short_buffer);
    EXPECT_EQ(twin.sbe_bytes(short_group), short_buffer);
    for (const Frame& f : cases) EXPECT_EQ(twin.sbe(f), short_buffer);
    // This has to come before the final HSET, which is valid and does create h.
    EXPECT_FALSE(twin.sbe_store.type_of("h").has_value());
    EXPECT_TRUE(twin.take_replicated().empty());
    // A larger blockLength than the template's is skipped; group entry blocks likewise.
    EXPECT_EQ(twin.sbe(Frame(kHSet).u64(0).group({{"a", "1"}}, 3).var("h")), ":1\r\n");
}

TEST(SbeHashRequests, WholeHashRepliesAreRefusedWhenTheyCannotFitOneArray) {
    SbeTwin twin;
    Store& store = twin.sbe_store;
    std::vector<std::pair<std::string, std::string>> owned;
    for (int i = 0; i < 32768; ++i) owned.emplace_back("f" + std::to_string(i), "v");
    // The views point into the strings of owned, so owned must stay alive and unmodified until
    // hset_many returns.
    std::vector<std::pair<std::string_view, std::string_view>> pairs(owned.begin(), owned.end());
    store.hset_many("h", pairs);
    const std::string too_large = "-ERR result too large for one SBE array reply\r\n";
    // HGETALL returns a name and a value per field, 2 x 32,768 = 65,536 strings, one more than a
    // 16-bit count can hold. HKEYS on the same hash needs half of that.
    EXPECT_EQ(twin.sbe(Frame(kHGetAll).var("h")), too_large);  // 65,536 strings
    EXPECT_NE(twin.sbe(Frame(kHKeys).var("h")), too_large);    // 32,768 fields fit
}

}  // namespace
}  // namespace skelda::core::testing
