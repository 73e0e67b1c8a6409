/*
 * Runs key-management commands through a test harness and compares each reply with the exact
 * expected bytes. Most tests feed run_steps a table of requests that runs in order against one
 * keyspace, so a row relies on the keys and deadlines left by the rows above it, and inserting or
 * moving a row can change later answers. SCAN needs a cursor loop instead, so scan_all parses the
 * raw replies and hands back a sorted list that can be compared directly. The last two tests call
 * the type-name and deadline helpers without any store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "command/key_commands.h"
#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

const std::string kNotInteger = "ERR value is not an integer or out of range";
const std::string kSyntax = "ERR syntax error";
const std::string kInvalidExpire = "ERR invalid expire time";

// GoogleTest builds a new fixture object for every TEST_F, so no key or protocol setting carries
// over from one test to the next.
class KeyCommands : public ::testing::Test {
protected:
    RespHarness h;
    // Must stay below h: members are initialised in declaration order, and this reference is bound
    // by calling h.connect().
    Connection& c = h.connect();
};

// Repeats are handled differently by reading and deleting: EXISTS looks up each argument
// separately, so "a a nope" gives 2, while the second DEL of "a" finds it already gone and gives
// 1. The arity error for DBSIZE repeats the name as the client typed it, whereas DEL sent in upper
// case is still reported as 'del'.
TEST_F(KeyCommands, DelExistsTouchDbsize) {
    run_steps(h, c,
              {
                  {{"MSET", "a", "1", "b", "2", "c", "3"}, ok()},
                  {{"EXISTS", "a", "a", "nope"}, integer(2)},  // named twice counts twice
                  {{"TOUCH", "a", "b", "nope"}, integer(2)},
                  {{"DBSIZE"}, integer(3)},
                  {{"DBSIZE", "x"}, err("ERR wrong number of arguments for 'DBSIZE' command")},
                  {{"dbsize", "x"}, err("ERR wrong number of arguments for 'dbsize' command")},
                  {{"DEL", "a", "a", "nope"}, integer(1)},  // named twice counts once
                  {{"DEL", "b", "c"}, integer(2)},
                  {{"DBSIZE"}, integer(0)},
                  {{"DEL"}, err("ERR wrong number of arguments for 'del' command")},
              });
}

TEST_F(KeyCommands, DelCountsOnlyLiveKeys) {
    run_steps(h, c,
              {
                  {{"SET", "live", "1"}, ok()},
                  {{"SET", "due1", "1", "PX", "1"}, ok()},
                  {{"SET", "due2", "1", "PX", "1"}, ok()},
              });
    // Sleeps 5 ms so that both 1 ms deadlines have passed before DEL runs.
    usleep(5000);
    // Only the first argument gets the frame's lazy expiry; DEL purges the others itself, so due
    // keys anywhere in the list count as absent.
    EXPECT_EQ(h.run(c, {"DEL", "due1", "live", "due2"}), integer(1));
    // The due keys were left out of DEL's count but must still have been removed, otherwise DBSIZE
    // would report them here.
    EXPECT_EQ(h.run(c, {"DBSIZE"}), integer(0));
}

// The value "1" travels from a to b to d, so GET d proves that the refused RENAMENX b c left its
// source intact. Renaming a key to itself succeeds with RENAME but gives 0 with RENAMENX, because
// the destination already exists.
TEST_F(KeyCommands, RenameAndCopy) {
    // COPY x x is refused although x does not exist, so the same-name test comes before the
    // lookup. Without REPLACE an existing destination gives 0 and is kept; with it, e changes to
    // "3". DB accepts only index 0 here, option names ignore case, and giving REPLACE or DB twice
    // is a syntax error, even when both DB values agree.
    run_steps(h, c,
              {
                  {{"RENAME", "nope", "x"}, err("ERR no such key")},
                  {{"RENAMENX", "nope", "x"}, err("ERR no such key")},
                  {{"SET", "a", "1", "EX", "100"}, ok()},
                  {{"RENAME", "a", "a"}, ok()},
                  {{"RENAMENX", "a", "a"}, integer(0)},
                  {{"RENAME", "a", "b"}, ok()},
                  {{"TTL", "b"}, integer(100)},  // the expiry moves with the key
                  {{"SET", "c", "3"}, ok()},
                  {{"RENAMENX", "b", "c"}, integer(0)},
                  {{"RENAMENX", "b", "d"}, integer(1)},
                  {{"GET", "d"}, bulk("1")},
                  {{"rename", "d"}, err("ERR wrong number of arguments for 'rename' command")},
                  {{"COPY", "x", "x"}, err("ERR source and destination objects are the same")},
                  {{"COPY", "d", "e"}, integer(1)},
                  {{"COPY", "d", "e"}, integer(0)},
                  {{"COPY", "nope", "f"}, integer(0)},
                  {{"COPY", "c", "e", "REPLACE"}, integer(1)},
                  {{"GET", "e"}, bulk("3")},
                  {{"COPY", "c", "e", "DB", "0", "replace"}, integer(1)},
                  {{"COPY", "c", "e", "DB", "1"}, err("ERR DB index is out of range")},
                  {{"COPY", "c", "e", "DB", "x"}, err(kNotInteger)},
                  {{"COPY", "c", "e", "REPLACE", "REPLACE"}, err(kSyntax)},
                  {{"COPY", "c", "e", "DB", "0", "DB", "0"}, err(kSyntax)},
                  {{"COPY", "c", "e", "DB"}, err(kSyntax)},
                  {{"COPY", "c", "e", "BOGUS"}, err(kSyntax)},
              });
}

TEST_F(KeyCommands, TypeAndRandomKey) {
    run_steps(h, c,
              {
                  {{"RANDOMKEY"}, null2()},
                  {{"TYPE", "k"}, simple("none")},
                  {{"SET", "k", "v"}, ok()},
                  {{"TYPE", "k"}, simple("string")},
                  {{"RANDOMKEY"}, bulk("k")},
              });
    // Sets the protocol on the connection directly, so the same empty-keyspace answer can be
    // checked in its RESP3 null form after the RESP2 form above.
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"DEL", "k"}), integer(1));
    EXPECT_EQ(h.run(c, {"RANDOMKEY"}), null3());
}

// The amount is parsed before the options, so "abc" with "bogus" reports the bad integer. From the
// first accepted NX the deadline goes 100 s, then 200 s through GT, then 100 s through LT; the
// refused 50 s and 300 s requests between them change nothing. TTL and its relatives answer -1 for
// a key without a deadline and -2 for a missing key.
TEST_F(KeyCommands, ExpireFamily) {
    // The largest accepted deadline is 281474976710655 ms, which is 2^48 - 1. EXPIREAT with
    // 281474976711 s becomes 281474976711000 ms and is refused. EXPIRETIME cuts off the fraction,
    // giving 281474976710 where rounding to nearest would give 281474976711. Refused requests
    // leave the key in place, which is why EXPIRE k 0 can still answer 1. A zero, negative or past
    // deadline counts as success and removes the key, so each such case needs its own SET first.
    run_steps(h, c,
              {
                  {{"EXPIRE", "nope", "10"}, integer(0)},
                  {{"SET", "k", "v"}, ok()},
                  {{"EXPIRE", "k", "abc", "bogus"}, err(kNotInteger)},
                  {{"EXPIRE", "k", "10", "foo"}, err("ERR Unsupported option foo")},
                  {{"EXPIRE", "k", "10", "nx", "xx"},
                   err("ERR NX and XX, GT or LT options at the same time are not compatible")},
                  {{"EXPIRE", "k", "10", "gt", "lt"},
                   err("ERR GT and LT options at the same time are not compatible")},
                  {{"EXPIRE", "k", "10", "xx", "gt"}, integer(0)},  // accepted; no expiry yet, XX fails
                  {{"EXPIRE", "k", "100", "NX"}, integer(1)},
                  {{"EXPIRE", "k", "50", "NX"}, integer(0)},
                  {{"EXPIRE", "k", "50", "GT"}, integer(0)},
                  {{"EXPIRE", "k", "200", "GT"}, integer(1)},
                  {{"TTL", "k"}, integer(200)},
                  {{"PEXPIRE", "k", "300000", "XX", "LT"}, integer(0)},
                  {{"PEXPIRE", "k", "100000", "XX", "LT"}, integer(1)},
                  {{"TTL", "k"}, integer(100)},
                  {{"PERSIST", "k"}, integer(1)},
                  {{"PERSIST", "k"}, integer(0)},
                  {{"TTL", "k"}, integer(-1)},
                  {{"PTTL", "k"}, integer(-1)},
                  {{"TTL", "nope"}, integer(-2)},
                  {{"PTTL", "nope"}, integer(-2)},
                  {{"EXPIRETIME", "k"}, integer(-1)},
                  {{"PEXPIRETIME", "nope"}, integer(-2)},
                  {{"PEXPIREAT", "k", "281474976710655"}, integer(1)},
                  {{"PEXPIRETIME", "k"}, integer(281474976710655)},
                  {{"EXPIRETIME", "k"}, integer(281474976710)},
                  {{"PEXPIREAT", "k", "281474976710656"}, err(kInvalidExpire)},
                  {{"EXPIREAT", "k", "281474976711"}, err(kInvalidExpire)},
                  {{"EXPIREAT", "k", "9223372036854775807"}, err(kInvalidExpire)},
                  {{"EXPIRE", "k", "9223372036854775807"}, err(kInvalidExpire)},
                  {{"PEXPIRE", "k"}, err("ERR wrong number of arguments for 'expire' command")},
                  {{"PERSIST"}, err("ERR wrong number of arguments for 'ttl' command")},
                  {{"EXPIRE", "k", "0"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SET", "k", "v"}, ok()},
                  {{"EXPIRE", "k", "-5"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SET", "k", "v"}, ok()},
                  {{"PEXPIREAT", "k", "0"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SET", "k", "v"}, ok()},
                  {{"EXPIREAT", "k", "-9223372036854775807"}, integer(1)},  // negative deadline is 0
                  {{"EXISTS", "k"}, integer(0)},
              });
}

// Other tests depend on this rounding too: a key set with EX 100 has slightly less than 100 s left
// when TTL is read, and cutting off the fraction would report 99. The 1700 ms case still gives 2
// as long as no more than 200 ms pass between SET and TTL.
TEST_F(KeyCommands, TtlRoundsToNearestSecond) {
    run_steps(h, c,
              {
                  {{"SET", "k", "v", "PX", "1700"}, ok()},
                  {{"TTL", "k"}, integer(2)},  // 1.7 s rounds up, not down
                  {{"SET", "k", "v", "PX", "1300"}, ok()},
                  {{"TTL", "k"}, integer(1)},
              });
}

// The deadline is applied only if the stored value equals the given one; a mismatch gives 0 and
// TTL stays -1. The amount is in milliseconds, so 100000 shows as a TTL of 100, and 0 removes the
// key as it does for EXPIRE.
TEST_F(KeyCommands, CompareAndExpire) {
    run_steps(h, c,
              {
                  {{"SET", "k", "v"}, ok()},
                  {{"SKELDA.CAEXPIRE", "k", "other", "100000"}, integer(0)},
                  {{"TTL", "k"}, integer(-1)},
                  {{"SKELDA.CAEXPIRE", "k", "v", "100000"}, integer(1)},
                  {{"TTL", "k"}, integer(100)},
                  {{"SKELDA.CAEXPIRE", "k", "v", "x"}, err(kNotInteger)},
                  {{"SKELDA.CAEXPIRE", "k", "v", "9223372036854775807"}, err(kInvalidExpire)},
                  {{"SKELDA.CAEXPIRE", "k", "v", "0"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SKELDA.CAEXPIRE", "k", "v"},
                   err("ERR wrong number of arguments for 'skelda.caexpire' command")},
              });
}

// The keyspace is empty throughout, so the last two rows show the shape of a finished scan: cursor
// "0" and no keys. A numeric cursor that no earlier reply handed out, such as 99999, ends the scan
// instead of raising an error.
TEST_F(KeyCommands, ScanOptionsAndErrors) {
    run_steps(h, c,
              {
                  {{"SCAN", "-1"}, err("ERR invalid cursor")},
                  {{"SCAN", "x"}, err("ERR invalid cursor")},
                  {{"SCAN", "0", "COUNT", "0"}, err(kSyntax)},
                  {{"SCAN", "0", "COUNT", "-1"}, err(kSyntax)},
                  {{"SCAN", "0", "MATCH"}, err(kSyntax)},
                  {{"SCAN", "0", "BOGUS", "1"}, err(kSyntax)},
                  {{"SCAN", "0"}, array(2) + bulk("0") + array(0)},
                  {{"SCAN", "99999"}, array(2) + bulk("0") + array(0)},
              });
}

// Collects every key a full SCAN reports with the given options.
std::vector<std::string> scan_all(RespHarness& h, Connection& c, std::vector<std::string> options) {
    std::vector<std::string> keys;
    std::string cursor = "0";
    // The cursor "0" both starts and ends a scan, so the test has to come after the first request;
    // a plain while loop would send nothing.
    do {
        std::vector<std::string> request = {"SCAN", cursor};
        request.insert(request.end(), options.begin(), options.end());
        const std::string reply = h.run(c, request);
        // *2 $n cursor *m {$len key}...
        std::size_t at = reply.find("\r\n", 4);
        // Searching from offset 4 skipped "*2\r\n", so at is the end of the cursor's length header
        // and next is the end of the cursor itself. For "*2\r\n$1\r\n0\r\n*1\r\n$1\r\nk\r\n", at
        // is 6, next is 9 and the cursor is the one character at 8.
        std::size_t next = reply.find("\r\n", at + 2);
        cursor = reply.substr(at + 2, next - at - 2);
        at = reply.find("\r\n", next + 2);
        // Adding 3 to next steps over "\r\n" and the "*". In the same example at is now 13, so the
        // count is the single character at 12.
        const int count = std::stoi(reply.substr(next + 3, at - next - 3));
        // At the top of each pass at points to the "\r\n" just before the next key's "$" header.
        for (int i = 0; i < count; ++i) {
            const std::size_t header_end = reply.find("\r\n", at + 2);
            const int length = std::stoi(reply.substr(at + 3, header_end - at - 3));
            // The key is cut out by its stated length, not by looking for the next line break, so
            // its bytes cannot upset the parsing. The example gives header_end 17, length 1 and
            // "k" at 19, which leaves at on 20 for the next pass.
            keys.push_back(reply.substr(header_end + 2, length));
            at = header_end + 2 + length;
        }
    } while (cursor != "0");
    // Callers do not depend on the order SCAN reports keys in. Repeats are kept on purpose of the
    // comparison: a key reported twice makes the result differ from the expected list.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Of the 57 keys, the 19 whose number divides by 3 start with "user:" and the other 38 with
// "item:". The COUNT values 7 and 5 are far below 57, so a walk that pages by COUNT must carry its
// cursor over several requests without losing or repeating a key.
TEST_F(KeyCommands, ScanWalksEveryKeyWithMatchAndType) {
    std::vector<std::string> all;
    for (int i = 0; i < 57; ++i) {
        const std::string key = (i % 3 == 0 ? "user:" : "item:") + std::to_string(i);
        ASSERT_EQ(h.run(c, {"SET", key, "v"}), ok());
        all.push_back(key);
    }
    // Sorted as text, so "item:10" comes before "item:2", in agreement with the sort in scan_all.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(scan_all(h, c, {"COUNT", "7"}), all);
    std::vector<std::string> users;
    for (const auto& k : all) {
        if (k.rfind("user:", 0) == 0) users.push_back(k);
    }
    EXPECT_EQ(scan_all(h, c, {"MATCH", "user:*", "COUNT", "5"}), users);
    EXPECT_EQ(scan_all(h, c, {"MATCH", "x*", "MATCH", "user:*"}), users);  // the later one wins
    EXPECT_EQ(scan_all(h, c, {"TYPE", "STRING"}), all);
    EXPECT_TRUE(scan_all(h, c, {"TYPE", "zset"}).empty());
    // A type name that does not exist filters out everything; it is not an error.
    EXPECT_TRUE(scan_all(h, c, {"TYPE", "nosuchtype"}).empty());
}

TEST_F(KeyCommands, KeysOfEveryTypeAreCounted) {
    // The rest of the test needs a sorted set under "z", so a build that cannot make one skips it
    // instead of failing.
    if (!make_sorted_set(h, c, "z")) GTEST_SKIP() << "no sorted sets in this build";
    run_steps(h, c,
              {
                  {{"SET", "s", "v"}, ok()},
                  {{"TYPE", "z"}, simple("zset")},
                  {{"EXISTS", "z", "s"}, integer(2)},
                  {{"COPY", "z", "z2"}, integer(1)},
                  {{"TYPE", "z2"}, simple("zset")},
                  {{"RENAME", "z2", "z3"}, ok()},
                  {{"SKELDA.CAEXPIRE", "z", "v", "1000"},
                   err("WRONGTYPE Operation against a key holding the wrong kind of value")},
                  {{"EXPIRE", "z", "100"}, integer(1)},
                  {{"TTL", "z"}, integer(100)},
              });
    // z2 must be missing from the list because RENAME moved it to z3. The upper-case filter
    // matches the same keys as the lower-case name would.
    EXPECT_EQ(scan_all(h, c, {"TYPE", "ZSET"}), (std::vector<std::string>{"z", "z3"}));
    EXPECT_EQ(scan_all(h, c, {"TYPE", "string"}), (std::vector<std::string>{"s"}));
    EXPECT_EQ(h.run(c, {"DEL", "z", "z3", "s"}), integer(3));
}

TEST(KeyTypeName, EveryType) {
    EXPECT_EQ(key_type_name(KeyType::string), "string");
    EXPECT_EQ(key_type_name(KeyType::zset), "zset");
    EXPECT_EQ(key_type_name(KeyType::hash), "hash");
    EXPECT_EQ(key_type_name(KeyType::list), "list");
    EXPECT_EQ(key_type_name(KeyType::set), "set");
    EXPECT_EQ(key_type_name(KeyType::array), "array");
    // Both sorted-set forms share one public name, so a client cannot tell them apart through
    // TYPE.
    EXPECT_EQ(key_type_name(KeyType::packed_zset), "zset");
    // A value outside the types above falls back to "none", the word TYPE also gives for a missing
    // key.
    EXPECT_EQ(key_type_name(static_cast<KeyType>(7)), "none");
}

// Checks base + amount * unit in milliseconds. A result below zero becomes 0, as in 1000 - 5 *
// 1000, and one above 2^48 - 1 gives no value, as when a base of 1 is added to that maximum. The
// INT64_MAX and INT64_MIN rows would overflow a plain 64-bit multiplication by 1000. In the last
// row a base read as signed would be -1 and end up as 0 instead of being refused.
TEST(ComputeWhenMs, Table) {
    struct Case {
        std::uint64_t base;
        std::int64_t amount;
        std::int64_t unit;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {1000, 5, 1000, 6000},
        {1000, -5, 1000, 0},
        {0, 281474976710655, 1, 281474976710655},
        {0, 281474976710656, 1, std::nullopt},
        {1, 281474976710655, 1, std::nullopt},
        {0, INT64_MAX, 1000, std::nullopt},
        {0, INT64_MIN, 1000, 0},
        {UINT64_MAX, -1, 1, std::nullopt},  // base taken as unsigned, no wrap
    };
    for (const Case& c : cases) {
        // All rows share this one check, so the message carries the inputs to show which row
        // failed.
        EXPECT_EQ(compute_when_ms(c.base, c.amount, c.unit), c.expected)
            << c.base << " + " << c.amount << " * " << c.unit;
    }
}

}  // namespace
}  // namespace skelda::core::testing
