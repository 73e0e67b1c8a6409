// The set commands through the request parser and the execution frame, compared byte for byte
// in RESP2 and RESP3.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
const std::string kNotInteger = "ERR value is not an integer or out of range";
const std::string kSyntax = "ERR syntax error";
// Compared in full, link included, because err(kTooLarge) must equal the whole reply.
const std::string kTooLarge =
    "ERR value does not fit the 65,535-byte encoded limit; use https://docs.skelda.dev/limits/encoded-values";

// Builds the expected reply in the order given, so a test that uses it also fixes the order of the
// members, not just which ones are present. Where the order is random, the tests go through
// parse_bulks instead.
std::string bulks(const std::vector<std::string>& items) {
    std::string s = array(items.size());
    for (const auto& i : items) s += bulk(i);
    return s;
}
std::string arity(const char* name) {
    return err(std::string("ERR wrong number of arguments for '") + name + "' command");
}

// The bulk strings of an array reply of bulk strings (no nesting).
std::vector<std::string> parse_bulks(const std::string& reply, std::size_t from = 0) {
    // Reads by length, not by searching for separators, so a payload may itself contain CRLF. For
    // "*2\r\n$1\r\na\r\n$1\r\nb\r\n" the header is skipped to p = 4, the length line ends at eol =
    // 6, n is 1, the payload starts at 8 and the next element at 6 + 2 + 1 + 2 = 11. Neither the
    // header's type nor its count is checked; callers compare the size of the result.
    std::vector<std::string> out;
    std::size_t p = reply.find("\r\n", from) + 2;
    while (p < reply.size()) {
        const std::size_t eol = reply.find("\r\n", p);
        // p + 1 steps over the '$', leaving just the digits. An integer or null element would be
        // misread here, so pass in plain bulk strings alone.
        const std::size_t n = std::stoul(reply.substr(p + 1, eol - p - 1));
        out.push_back(reply.substr(eol + 2, n));
        p = eol + 2 + n + 2;
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so no keys carry over between tests. h must stay
// declared before c, since c is initialised from h.connect() and members are initialised in
// declaration order.
class SetCommands : public ::testing::Test {
protected:
    RespHarness h;
    Connection& c = h.connect();
};

// A repeated argument counts once, so SADD a b a replies 2. A member of 70000 bytes is treated as
// absent by the membership reads but is an error when added. That refusal covers the whole
// request: "c" comes first in the failing SADD, yet SCARD stays at 1 and the next SADD counts c as
// new. SMEMBERS then lists b, c, 12 in the order they were added.
TEST_F(SetCommands, AddRemoveAndMembership) {
    run_steps(h, c,
              {
                  {{"SADD", "k", "a", "b", "a"}, integer(2)},
                  {{"SREM", "k", "a", "c"}, integer(1)},
                  {{"SADD", "k"}, arity("sadd")},
                  {{"SCARD", "k"}, integer(1)},
                  {{"SCARD", "missing"}, integer(0)},
                  {{"SISMEMBER", "k", "b"}, integer(1)},
                  {{"SISMEMBER", "k", "a"}, integer(0)},
                  {{"SMISMEMBER", "k", "a", "b", std::string(70000, 'x')},
                   array(3) + integer(0) + integer(1) + integer(0)},
                  {{"SMISMEMBER", "missing", "a", "b"}, array(2) + integer(0) + integer(0)},
                  {{"SADD", "k", "c", std::string(70000, 'x')}, err(kTooLarge)},
                  {{"SCARD", "k"}, integer(1)},
                  {{"SMEMBERS", "missing"}, array(0)},
                  {{"SADD", "k", "c", "12"}, integer(2)},
                  {{"SMEMBERS", "k"}, bulks({"b", "c", "12"})},
                  {{"SET", "s", "v"}, ok()},
                  {{"SADD", "s", "a"}, err(kWrongType)},
                  {{"SCARD", "s"}, err(kWrongType)},
                  {{"SMEMBERS", "s"}, err(kWrongType)},
              });
}

// The report is eight name and value pairs. RESP2 sends them as a flat array of 16 strings, and
// RESP3 as a map whose header counts pairs, hence %8.
TEST_F(SetCommands, MemoryReportFieldsBothProtocols) {
    run_steps(h, c, {{{"SADD", "k", "a", "b"}, integer(2)}});
    const std::string r2 = h.run(c, {"SKELDA.MEMORY", "k"});
    const auto fields = parse_bulks(r2);
    // Fatal on purpose, because the checks below index up to fields[15].
    ASSERT_EQ(fields.size(), 16u);
    EXPECT_EQ(r2.substr(0, 5), "*16\r\n");
    const std::vector<std::string> names = {"member_count",
                                            "member_live_bytes",
                                            "member_dead_bytes",
                                            "member_allocated_bytes",
                                            "member_index_capacity",
                                            "member_index_tombstones",
                                            "member_index_allocated_bytes",
                                            "total_allocated_bytes"};
    // Names sit at even indexes and their values one after, so the last name, number 7, is at 14
    // and its value at 15.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fields[2 * i], names[i]);
    EXPECT_EQ(fields[1], "2");
    // Small form: blob of 4 + 3 x 2 + (1 + 2) x 2 bytes, plus the set object.
    EXPECT_EQ(fields[3], "16");
    // This is 48 more than the 16 live bytes, so a change to the layout of the set object changes
    // this number too.
    EXPECT_EQ(fields[15], "64");
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"SKELDA.MEMORY", "k"}).substr(0, 5), "%8\r\n$");
}

// Without a count a missing key gives null, with a count an empty array. A negative SRANDMEMBER
// count allows repeats, so -3 on a set of one returns x three times, while SPOP refuses negative
// counts. The smallest 64-bit integer is refused because its magnitude does not fit in the same
// type. Popping the last member removes the key, which EXISTS confirms.
TEST_F(SetCommands, PopAndRandomMember) {
    run_steps(h, c,
              {
                  {{"SPOP", "missing"}, null2()},
                  {{"SRANDMEMBER", "missing"}, null2()},
                  {{"SRANDMEMBER", "missing", "5"}, array(0)},
                  {{"SPOP", "missing", "5"}, array(0)},
                  {{"SADD", "one", "x"}, integer(1)},
                  {{"SRANDMEMBER", "one", "-3"}, bulks({"x", "x", "x"})},
                  {{"SRANDMEMBER", "one", "0"}, array(0)},
                  {{"SPOP", "one", "0"}, array(0)},
                  {{"SPOP", "one", "-1"}, err(kNotInteger)},
                  {{"SPOP", "one", "x"}, err(kNotInteger)},
                  {{"SRANDMEMBER", "one", "-9223372036854775808"}, err(kNotInteger)},
                  {{"SRANDMEMBER", "one", "1.5"}, err(kNotInteger)},
                  {{"SPOP", "one", "1", "2"}, arity("spop")},
                  {{"SPOP", "one"}, bulk("x")},
                  {{"EXISTS", "one"}, integer(0)},
              });
    // Switches the same connection to RESP3 in place, so the same missing key is now answered with
    // the RESP3 null.
    c.version = resp::Version::kResp3;
    run_steps(h, c, {{{"SPOP", "missing"}, null3()}, {{"SRANDMEMBER", "missing"}, null3()}});
    run_steps(h, c, {{{"SADD", "k", "a", "b", "c"}, integer(3)}});
    // A positive count larger than the set returns each member once. The order is random, so the
    // contents are compared as a std::set, and the size is checked apart because the std::set
    // would hide duplicates.
    const auto five = parse_bulks(h.run(c, {"SRANDMEMBER", "k", "5"}));
    EXPECT_EQ(std::set<std::string>(five.begin(), five.end()), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(five.size(), 3u);
    // Which two members leave is random, so just the number popped and the one remaining are
    // checked.
    const auto popped = parse_bulks(h.run(c, {"SPOP", "k", "2"}));
    EXPECT_EQ(popped.size(), 2u);
    run_steps(h, c, {{{"SCARD", "k"}, integer(1)}});
}

// One trillion copies of "a" at 7 bytes each would need about 7 TB, so the request has to be
// refused from the count, before the reply is built. A missing key still gets its empty array
// whatever the count, and -2 shows that small negative counts keep working under the same limit.
TEST_F(SetCommands, HugeNegativeCountIsRefusedAgainstTheOutputLimit) {
    // The fixture has already connected c, so this relies on the harness reading base_options when
    // a command runs.
    h.base_options.max_output_bytes = 1 << 20;
    run_steps(h, c,
              {
                  {{"SADD", "k", "a"}, integer(1)},
                  {{"SRANDMEMBER", "k", "-1000000000000"},
                   err("ERR reply would exceed the client output buffer limit")},
                  {{"SRANDMEMBER", "missing", "-1000000000000"}, array(0)},
                  {{"SRANDMEMBER", "k", "-2"}, bulks({"a", "a"})},
              });
}

// Moving a member onto its own set changes nothing and just reports whether it was there. The
// failed moves must leave m in k, which the later successful SMOVE proves by replying 1. An absent
// member does not create dst, and moving the last member out deletes k.
TEST_F(SetCommands, Move) {
    run_steps(h, c,
              {
                  {{"SADD", "k", "m"}, integer(1)},
                  {{"SMOVE", "k", "k", "m"}, integer(1)},
                  {{"SMOVE", "k", "k", "zz"}, integer(0)},
                  {{"SET", "str", "v"}, ok()},
                  {{"SMOVE", "k", "str", "m"}, err(kWrongType)},
                  {{"SMOVE", "k", "dst", std::string(70000, 'x')}, err(kTooLarge)},
                  {{"SMOVE", "k", "dst", "nope"}, integer(0)},
                  {{"EXISTS", "dst"}, integer(0)},
                  {{"SMOVE", "k", "dst", "m"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SMEMBERS", "dst"}, bulks({"m"})},
                  {{"SMOVE", "str", "dst", "m"}, err(kWrongType)},
                  {{"SMOVE", "k", "dst"}, arity("smove")},
              });
}

// SINTER lists z before y, the order of the smaller set b, while SUNION keeps the order of first
// appearance. A source of the wrong type is an error even for a store form, but a destination of
// another type is simply replaced, as str and s2 show. An empty result deletes the destination, so
// d is gone after the second SINTERSTORE.
TEST_F(SetCommands, AlgebraAndStoreForms) {
    run_steps(h, c,
              {
                  {{"SADD", "a", "x", "y", "z"}, integer(3)},
                  {{"SADD", "b", "z", "y"}, integer(2)},
                  {{"SINTER", "a", "b"}, bulks({"z", "y"})},
                  {{"SINTER", "a", "missing"}, array(0)},
                  {{"SUNION", "a", "b", "missing"}, bulks({"x", "y", "z"})},
                  {{"SDIFF", "a", "b"}, bulks({"x"})},
                  {{"SDIFF", "missing", "a"}, array(0)},
                  {{"SET", "str", "v"}, ok()},
                  {{"SINTER", "a", "str"}, err(kWrongType)},
                  {{"SUNION", "str"}, err(kWrongType)},
                  {{"SDIFF", "a", "str"}, err(kWrongType)},
                  {{"SUNIONSTORE", "str", "a", "b"}, integer(3)},
                  {{"TYPE", "str"}, simple("set")},
                  {{"SINTERSTORE", "d", "a", "b"}, integer(2)},
                  {{"SMEMBERS", "d"}, bulks({"z", "y"})},
                  {{"SINTERSTORE", "d", "a", "missing"}, integer(0)},
                  {{"EXISTS", "d"}, integer(0)},
                  {{"SET", "s2", "v"}, ok()},
                  {{"SDIFFSTORE", "d", "a", "s2"}, err(kWrongType)},
                  {{"SDIFFSTORE", "s2", "a", "b"}, integer(1)},
                  {{"SMEMBERS", "s2"}, bulks({"x"})},
                  {{"SINTERSTORE", "d"}, arity("sinterstore")},
              });
}

// Zero and non-numeric numkeys share one error, and a count larger than the arguments left is an
// arity error, including the largest 64-bit value, which must not overflow that comparison. The
// LIMIT value is parsed before trailing words are rejected: "x extra" gives the integer error, "1
// extra" the syntax error. LIMIT 0 means no limit, and LIMIT 1 caps the intersection of 2 at 1.
TEST_F(SetCommands, IntercardArgumentRules) {
    run_steps(h, c,
              {
                  {{"SADD", "a", "x", "y", "z"}, integer(3)},
                  {{"SADD", "b", "z", "y"}, integer(2)},
                  {{"SET", "str", "v"}, ok()},
                  {{"SINTERCARD", "0", "a"}, err("ERR numkeys should be greater than 0")},
                  {{"SINTERCARD", "x", "a"}, err("ERR numkeys should be greater than 0")},
                  {{"SINTERCARD", "2", "a"}, arity("sintercard")},
                  {{"SINTERCARD", "9223372036854775807", "a"}, arity("sintercard")},
                  {{"SINTERCARD", "1", "a", "LIMIT"}, err(kSyntax)},
                  {{"SINTERCARD", "1", "a", "FOO", "1"}, err(kSyntax)},
                  {{"SINTERCARD", "1", "a", "LIMIT", "-1"}, err(kNotInteger)},
                  {{"SINTERCARD", "1", "a", "LIMIT", "x", "extra"}, err(kNotInteger)},
                  {{"SINTERCARD", "1", "a", "LIMIT", "1", "extra"}, err(kSyntax)},
                  {{"SINTERCARD", "2", "a", "b"}, integer(2)},
                  {{"SINTERCARD", "2", "a", "b", "limit", "1"}, integer(1)},
                  {{"SINTERCARD", "2", "a", "b", "LIMIT", "0"}, integer(2)},
                  {{"SINTERCARD", "2", "a", "missing"}, integer(0)},
                  {{"SINTERCARD", "2", "a", "str"}, err(kWrongType)},
                  {{"SINTERCARD", "1"}, arity("sintercard")},
              });
}

TEST_F(SetCommands, ScanCursorCountAndMatch) {
    std::vector<std::string> add = {"SADD", "k"};
    // Members are added in number order, so mN sits at position N and the cursors below can be
    // read straight off the names.
    for (int i = 0; i < 100; ++i) add.push_back("m" + std::to_string(i));
    // A cursor c covers the positions just below it and the reply carries the lowest one visited,
    // so 98 with COUNT 5 returns m93 to m97 and cursor 93. Cursor 0 starts at the top, and 0 in a
    // reply means the walk is done. The default count is 10, and the last of repeated options
    // wins. Each page is listed in ascending order although the pages go downwards.
    run_steps(
        h, c,
        {
            {add, integer(100)},
            {{"SSCAN", "k", "-1"}, err("ERR invalid cursor")},
            {{"SSCAN", "k", "x"}, err("ERR invalid cursor")},
            {{"SSCAN", "k", "0", "COUNT", "0"}, err(kNotInteger)},
            {{"SSCAN", "k", "0", "COUNT"}, err(kSyntax)},
            {{"SSCAN", "k", "0", "MATCH"}, err(kSyntax)},
            {{"SSCAN", "k", "0", "NOVALUES", "1"}, err(kSyntax)},
            // Positions from the top down; a cursor past the count resumes at the top.
            {{"SSCAN", "k", "100"},
             array(2) + bulk("90") +
                 bulks({"m90", "m91", "m92", "m93", "m94", "m95", "m96", "m97", "m98", "m99"})},
            {{"SSCAN", "missing", "0"}, array(2) + bulk("0") + array(0)},
            // Nothing matches: count 2 visits 20 positions; count 10 visits all 100.
            {{"SSCAN", "k", "0", "MATCH", "zz*", "COUNT", "2"}, array(2) + bulk("80") + array(0)},
            {{"SSCAN", "k", "0", "MATCH", "zz*"}, array(2) + bulk("0") + array(0)},
            {{"SSCAN", "k", "0", "COUNT", "3"}, array(2) + bulk("97") + bulks({"m97", "m98", "m99"})},
            {{"SSCAN", "k", "98", "count", "5", "match", ""},
             array(2) + bulk("93") + bulks({"m93", "m94", "m95", "m96", "m97"})},
            {{"SSCAN", "k", "0", "MATCH", "m9?", "COUNT", "1000"},
             array(2) + bulk("0") +
                 bulks({"m90", "m91", "m92", "m93", "m94", "m95", "m96", "m97", "m98", "m99"})},
            {{"SSCAN", "k", "0", "COUNT", "5", "COUNT", "1"}, array(2) + bulk("99") + bulks({"m99"})},
        });
    // Cursor 1 leaves position 0 alone to visit. The nested member list keeps its array header in
    // RESP3.
    c.version = resp::Version::kResp3;
    run_steps(h, c, {{{"SSCAN", "k", "1"}, array(2) + bulk("0") + bulks({"m0"})}});
}

// The key old holds a string, so a command that still saw it would answer WRONGTYPE. Once expired
// it counts as missing: the union is just x, and SMOVE creates a new set under that name.
TEST_F(SetCommands, ExpiredKeysAreGoneBeforeTheTypeTest) {
    run_steps(h, c,
              {
                  {{"SET", "old", "v"}, ok()},
                  {{"PEXPIRE", "old", "1"}, integer(1)},
                  {{"SADD", "a", "x"}, integer(1)},
              });
    // 5 ms, comfortably past the 1 ms expiry.
    usleep(5000);
    run_steps(h, c,
              {
                  {{"SUNIONSTORE", "d", "a", "old"}, integer(1)},
                  {{"SMOVE", "a", "old", "x"}, integer(1)},
                  {{"SMEMBERS", "old"}, bulks({"x"})},
              });
}

// Sets passing through the generic key commands. COPY must be deep: removing b0 from big leaves
// big2 with 60 members and b0 still in it. RENAME keeps the members and their order, and SCAN with
// TYPE finds all three sets in one call, so its cursor is 0.
TEST_F(SetCommands, KeyspaceSeams) {
    std::vector<std::string> add = {"SADD", "big"};
    for (int i = 0; i < 60; ++i) add.push_back("b" + std::to_string(i));
    run_steps(h, c,
              {
                  {add, integer(60)},
                  {{"SADD", "small", "a", "b"}, integer(2)},
                  {{"TYPE", "small"}, simple("set")},
                  {{"COPY", "big", "big2"}, integer(1)},
                  {{"SREM", "big", "b0"}, integer(1)},
                  {{"SCARD", "big2"}, integer(60)},
                  {{"SISMEMBER", "big2", "b0"}, integer(1)},
                  {{"RENAME", "small", "moved"}, ok()},
                  {{"SMEMBERS", "moved"}, bulks({"a", "b"})},
                  {{"SCAN", "0", "TYPE", "set", "COUNT", "100"},
                   array(2) + bulk("0") + bulks({"big", "moved", "big2"})},
                  {{"DEL", "big2"}, integer(1)},
              });
    h.store.check_invariants();
    // Removing most members leaves dead bytes; OPTIMIZE demotes what fits the small form.
    std::vector<std::string> rem = {"SREM", "big"};
    // b0 is already gone, so this removes b1 to b49, 49 members, and leaves b50 to b59.
    for (int i = 1; i < 50; ++i) rem.push_back("b" + std::to_string(i));
    run_steps(h, c, {{rem, integer(49)}});
    ASSERT_TRUE(h.store.find_set("big")->is_small());  // the SREM demoted it already
    // The reply is an integer whose value is not fixed here; the invariant check after it matters
    // more.
    const std::string optimized = h.run(c, {"SKELDA.OPTIMIZE", "moved"});
    EXPECT_EQ(optimized.substr(0, 1), ":");
    h.store.check_invariants();
}

}  // namespace
}  // namespace skelda::core::testing
