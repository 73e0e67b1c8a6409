// The sorted-set commands on packed sorted sets, through the request parser, the routing of the
// execution frame and the Store, compared byte for byte in RESP2 and RESP3.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

// Replies are compared byte for byte, so the wording, capitals and punctuation of these texts are
// part of what the tests fix. A changed message in the server has to be changed here too.
const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
const std::string kNotRepresentable = "ERR resulting score is not representable";
const std::string kOom = "OOM command not allowed when used memory exceeds 'maxmemory'.";
const std::string kInt32 = "ERR member is not a valid INT32";
const std::string kInt64 = "ERR member is not a valid INT64";
const std::string kUuid = "ERR member is not a valid UUID";

// The trailing dot lets a test form a full command by appending the bare name: I32F + "ZADD" is
// SKELDA.PACKED_INT32_FLOAT32.ZADD. The first half of the name sets which member texts are
// accepted, the second half how scores are rounded and limited.
const std::string I32F = "SKELDA.PACKED_INT32_FLOAT32.";
const std::string I32D = "SKELDA.PACKED_INT32_FLOAT64.";
const std::string I64F = "SKELDA.PACKED_INT64_FLOAT32.";
const std::string I64D = "SKELDA.PACKED_INT64_FLOAT64.";
const std::string UF = "SKELDA.PACKED_UUID_FLOAT32.";
const std::string UD = "SKELDA.PACKED_UUID_FLOAT64.";

// A RESP3 double is its text between a comma and CRLF, so "1.5" becomes ",1.5\r\n". RESP2 has no
// such type, which is why the same scores are expected as bulk strings there.
std::string dbl(std::string_view text) { return "," + std::string(text) + "\r\n"; }
// Builds one flat array. With scores, members and scores alternate and both count in the header,
// so two members with scores give an array of four.
std::string bulks(const std::vector<std::string>& items) {
    std::string s = array(items.size());
    for (const auto& i : items) s += bulk(i);
    return s;
}

// Gives each test its own harness, store and connection, so keys never carry over between tests.
// The connection reference is initialised from the harness, and members are initialised in
// declaration order, so h must stay declared before c.
class PackedZSetCommands : public ::testing::Test {
protected:
    // Checks the store's structure after the last step, even when an assertion ended the test
    // early. This can reveal damage that the compared replies did not show.
    void TearDown() override { h.store.check_invariants(); }
    RespHarness h;
    Connection& c = h.connect();
};

TEST_F(PackedZSetCommands, PrefixRoutingAndUnknownNames) {
    // GET is unknown under a packed prefix, and the error repeats the full name as it was sent.
    // The lower-case ZADD then creates the key, which shows that the prefix is matched without
    // regard to case.
    run_steps(h, c,
              {
                  {{I32F + "GET", "k"}, err("ERR unknown command '" + I32F + "GET'")},
                  {{"skelda.packed_int32_float32.zadd", "k", "1", "5"}, integer(1)},
                  {{"TYPE", "k"}, simple("zset")},
                  {{"ZCARD", "k"}, integer(1)},  // no prefix needed once the key exists
                  {{"ZADD", "k", "2", "6"}, integer(1)},
                  {{"ZADD", "k", "2", "x"}, err(kInt32)},  // the key's own kind applies
              });
}

// Covers the limits of each member kind. 2147483648 is one above the INT32 maximum and is refused
// there, yet it is an ordinary INT64 member, while -2147483648 still fits INT32. A leading plus, a
// fraction and an empty text are refused. UUIDs pass with hyphens or as 32 plain hex digits, in
// either letter case, but not in braces.
TEST_F(PackedZSetCommands, InvalidMembersPerKind) {
    struct Case {
        std::string prefix;
        std::string member;
        std::string reply;
    };
    const Case cases[] = {
        {I32F, "abc", err(kInt32)},
        {I32F, "4294967296", err(kInt32)},
        {I32D, "2147483648", err(kInt32)},
        {I32F, "+1", err(kInt32)},
        {I32F, "", err(kInt32)},
        {I32F, "-2147483648", integer(1)},
        {I64F, "2147483648", integer(1)},
        {I64F, "1.5", err(kInt64)},
        {I64D, "9223372036854775808", err(kInt64)},
        {I64D, "-9223372036854775808", integer(1)},
        {UF, "01234567-89AB-CDEF-0123-456789ABCDEF", integer(1)},
        {UF, "0123456789abcdef0123456789abcdef", integer(1)},
        {UD, "{01234567-89ab-cdef-0123-456789abcdef}", err(kUuid)},
        {UD, "7", err(kUuid)},
    };
    int n = 0;
    for (const Case& cs : cases) {
        // A fresh key per case lets the EXISTS check at the end of the loop tell whether this very
        // ZADD created something.
        const std::string key = "k" + std::to_string(n++);
        SCOPED_TRACE(cs.prefix + " '" + cs.member + "'");
        EXPECT_EQ(h.run(c, {cs.prefix + "ZADD", key, "1", cs.member}), cs.reply);
        // Reads parse the member before the key is looked up.
        const bool bad = cs.reply[0] == '-';
        // On the missing key a well-formed member gets the usual answer, null or 0, while a
        // malformed one gets the parse error. Looking the key up first would hide the error behind
        // that null.
        EXPECT_EQ(h.run(c, {cs.prefix + "ZSCORE", "missing", cs.member}), bad ? cs.reply : null2());
        EXPECT_EQ(h.run(c, {cs.prefix + "ZRANK", "missing", cs.member}), bad ? cs.reply : null2());
        EXPECT_EQ(h.run(c, {cs.prefix + "ZREM", "missing", cs.member}), bad ? cs.reply : integer(0));
        // A refused ZADD must not leave an empty set behind, so the key exists exactly when the
        // member was accepted.
        EXPECT_EQ(h.run(c, {"EXISTS", key}), integer(bad ? 0 : 1));
    }
}

// Members are stored as values and printed in one canonical form. "007" is stored as 7 and "-0" as
// 0, so a later ZADD of "7" updates the existing member and answers 0 for nothing added. An
// upper-case UUID without hyphens comes back in lower case with hyphens, and either spelling finds
// it.
TEST_F(PackedZSetCommands, CanonicalMembersAndScores) {
    // Float kinds round to the nearest float: 0.1 reads back as 0.10000000149011612, and adding 1
    // gives 1.100000023841858. 1e39 is above the float maximum of about 3.4e38 and refuses the
    // whole batch, so member 7 is not added and ZCARD stays 1, though explicit infinities are
    // accepted. -1e-50 rounds to zero and prints without a sign. Adding -inf to +inf has no
    // numeric result. In the last step GT blocks lowering member 5 to 0, so CH counts just the new
    // member 8.
    run_steps(h, c,
              {
                  {{I32F + "ZADD", "k", "1", "007", "2", "-0"}, integer(2)},
                  {{I32F + "ZADD", "k", "3", "7"}, integer(0)},
                  {{"ZRANGE", "k", "0", "-1", "WITHSCORES"}, bulks({"0", "2", "7", "3"})},
                  {{UD + "ZADD", "u", "1", "0123456789ABCDEF0123456789ABCDEF"}, integer(1)},
                  {{"ZRANGE", "u", "0", "-1"}, bulks({"01234567-89ab-cdef-0123-456789abcdef"})},
                  {{"ZSCORE", "u", "01234567-89ab-cdef-0123-456789ABCDEF"}, bulk("1")},
                  {{I64F + "ZADD", "f", "0.1", "5"}, integer(1)},
                  {{"ZSCORE", "f", "5"}, bulk("0.10000000149011612")},
                  {{I64F + "ZADD", "f", "1e39", "6"}, err(kNotRepresentable)},
                  {{I64F + "ZADD", "f", "1", "7", "1e39", "6"}, err(kNotRepresentable)},
                  {{"ZCARD", "f"}, integer(1)},
                  {{I64F + "ZADD", "f", "+inf", "6", "-inf", "7"}, integer(2)},
                  {{I64D + "ZADD", "d", "1e39", "6"}, integer(1)},
                  {{"ZSCORE", "d", "6"}, bulk("1e+39")},
                  {{I64F + "ZADD", "z", "-1e-50", "1"}, integer(1)},
                  {{"ZSCORE", "z", "1"}, bulk("0")},
                  {{I64F + "ZINCRBY", "f", "-inf", "6"}, err(kNotRepresentable)},
                  {{I64F + "ZINCRBY", "f", "1e300", "5"}, err(kNotRepresentable)},
                  {{I64F + "ZINCRBY", "f", "abc", "5"}, err("ERR value is not a valid float")},
                  {{I64F + "ZINCRBY", "f", "1", "5"}, bulk("1.100000023841858")},
                  {{I64F + "ZADD", "f", "INCR", "1", "x"}, err(kInt64)},
                  {{I64F + "ZADD", "f", "XX", "INCR", "1", "99"}, null2()},
                  {{I64F + "ZADD", "f", "CH", "GT", "0", "5", "9", "8"}, integer(1)},
              });
}

// A packed set of another kind counts as a wrong type, even for ZCARD, which reads neither members
// nor scores. Kinds are not converted into each other on the way in.
TEST_F(PackedZSetCommands, WrongTypeAndKindMismatch) {
    // For the unions the rule covers the sources: a standard set or another packed kind is refused
    // under a prefix, while a missing source counts as empty, so "p" and "nope" give one member.
    // The refused unions come first and the successful one then creates "d".
    run_steps(h, c,
              {
                  {{"SET", "s", "v"}, ok()},
                  {{"ZADD", "std", "1", "a"}, integer(1)},
                  {{I32F + "ZADD", "p", "1", "1"}, integer(1)},
                  {{I32D + "ZADD", "p", "1", "1"}, err(kWrongType)},
                  {{I32D + "ZCARD", "p"}, err(kWrongType)},
                  {{I32F + "ZADD", "std", "1", "1"}, err(kWrongType)},
                  {{I32F + "ZSCORE", "s", "1"}, err(kWrongType)},
                  {{"ZSCORE", "s", "1"}, err(kWrongType)},
                  {{"SKELDA.ZWINDOW", "p", "1", "10", "5", "1"}, err(kWrongType)},
                  {{I32F + "ZUNIONSTORE", "d", "1", "std"}, err(kWrongType)},
                  {{I32D + "ZUNIONSTORE", "d", "1", "p"}, err(kWrongType)},
                  {{I32F + "ZUNIONSTORE", "d", "2", "p", "nope"}, integer(1)},
                  {{I32F + "ZUNIONSTORE", "s", "1", "p"},
                   integer(1)},  // the destination is replaced whatever it held
                  {{"TYPE", "s"}, simple("zset")},
              });
}

TEST_F(PackedZSetCommands, BatchCommandsCheckEveryMemberFirst) {
    // In the second ZADD member 1 is valid and comes before the bad "x", yet its score stays 1
    // because nothing is applied until the whole batch has parsed. ZREM of "1", "01" and "9"
    // answers 1: the first two are the same member and the third is absent. Removing the last two
    // members deletes the key itself.
    run_steps(h, c,
              {
                  {{I32F + "ZADD", "k", "1", "1", "2", "2", "3", "3"}, integer(3)},
                  {{I32F + "ZADD", "k", "5", "1", "5", "x"}, err(kInt32)},
                  {{"ZSCORE", "k", "1"}, bulk("1")},
                  {{"ZMSCORE", "k", "1", "x", "2"}, err(kInt32)},
                  {{"ZMSCORE", "k", "1", "9", "2"}, array(3) + bulk("1") + null2() + bulk("2")},
                  {{"ZREM", "k", "1", "x"}, err(kInt32)},
                  {{"ZCARD", "k"}, integer(3)},
                  {{"ZREM", "k", "1", "01", "9"}, integer(1)},
                  {{"ZREM", "k", "2", "3"}, integer(2)},
                  {{"EXISTS", "k"}, integer(0)},
              });
}

TEST_F(PackedZSetCommands, ReadsAndRemovalsInBothProtocols) {
    // Equal scores are ordered by numeric member, so -1 ranks before 1 although both score 1. "(1"
    // excludes both of them, which leaves scores 2 and 3 for ZCOUNT. LIMIT 1 2 skips -1 and
    // returns 1 and 2. The pops then take -1, 4 and 3, and the two range removals take 2 and
    // finally 1, so the key is gone at the end.
    run_steps(h, c,
              {
                  {{I32D + "ZADD", "k", "1", "1", "1", "-1", "2", "2", "3", "3", "4", "4"}, integer(5)},
                  {{"ZRANK", "k", "-1"}, integer(0)},
                  {{"ZREVRANK", "k", "-1"}, integer(4)},
                  {{"ZRANK", "k", "9"}, null2()},
                  {{"ZCOUNT", "k", "(1", "3"}, integer(2)},
                  {{"ZCOUNT", "k", "x", "3"}, err("ERR min or max is not a float")},
                  {{"ZRANGEBYSCORE", "k", "1", "3", "LIMIT", "1", "2"}, bulks({"1", "2"})},
                  {{"ZREVRANGEBYSCORE", "k", "3", "(1"}, bulks({"3", "2"})},
                  {{"ZRANGE", "k", "3", "1", "BYSCORE", "REV", "WITHSCORES"},
                   bulks({"3", "3", "2", "2", "1", "1", "-1", "1"})},
                  {{"ZREVRANGE", "k", "0", "1"}, bulks({"4", "3"})},
                  // A COUNT above the set's table reads it whole in one step (a leaf in
                  // (score, member) order).
                  {{"ZSCAN", "k", "0", "COUNT", "100"},
                   array(2) + bulk("0") + bulks({"-1", "1", "1", "1", "2", "2", "3", "3", "4", "4"})},
                  {{"ZSCAN", "k", "0", "MATCH", "4*", "COUNT", "100"},
                   array(2) + bulk("0") + bulks({"4", "4"})},
                  {{"ZSCAN", "k", "x"}, err("ERR invalid cursor")},
                  {{"ZPOPMIN", "k"}, bulks({"-1", "1"})},
                  {{"ZPOPMAX", "k", "2"}, bulks({"4", "4", "3", "3"})},
                  {{"ZPOPMAX", "k", "0"}, array(0)},
                  {{"ZPOPMAX", "k", "-1"}, err("ERR value is not an integer or out of range")},
                  {{"ZREMRANGEBYRANK", "k", "x", "1"}, err("ERR value is not an integer or out of range")},
                  {{"ZREMRANGEBYSCORE", "k", "2", "2"}, integer(1)},
                  {{"ZREMRANGEBYRANK", "k", "0", "-1"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"ZPOPMIN", "k"}, array(0)},
              });
    // The protocol is switched by setting the field on the same connection. The steps above
    // emptied and deleted "k", which is what allows the next ZADD to create it again with a
    // different kind; a remaining key would answer WRONGTYPE.
    c.version = resp::Version::kResp3;
    // RESP3 turns scores into doubles and nests each member with its score, but ZSCAN keeps a flat
    // list with scores as bulk strings. For the pops the shape depends on whether a count was
    // given, not on how many members come back: a count of 1 still yields an array holding one
    // pair.
    run_steps(h, c,
              {
                  {{I32F + "ZADD", "k", "1.5", "1", "2", "2"}, integer(2)},
                  {{"ZSCORE", "k", "1"}, dbl("1.5")},
                  {{"ZSCORE", "k", "9"}, null3()},
                  {{"ZMSCORE", "k", "9", "2"}, array(2) + null3() + dbl("2")},
                  {{"ZRANGE", "k", "0", "-1", "WITHSCORES"},
                   array(2) + array(2) + bulk("1") + dbl("1.5") + array(2) + bulk("2") + dbl("2")},
                  {{"ZINCRBY", "k", "1", "2"}, dbl("3")},
                  {{"ZSCAN", "k", "0"}, array(2) + bulk("0") + bulks({"1", "1.5", "2", "3"})},
                  {{"ZPOPMIN", "k", "5"},
                   array(2) + array(2) + bulk("1") + dbl("1.5") + array(2) + bulk("2") + dbl("3")},
                  {{I32F + "ZADD", "k", "1.5", "1", "2", "2"}, integer(2)},
                  // Without a count the one pair itself.
                  {{"ZPOPMAX", "k"}, array(2) + bulk("2") + dbl("2")},
                  {{"ZPOPMIN", "k", "1"}, array(1) + array(2) + bulk("1") + dbl("1.5")},
                  {{I32F + "ZPOPMIN", "k"}, array(0)},
              });
}

TEST(PackedZSetDefaultKind, PlainCommandsCreatePackedSetsOnMissingKeysOnly) {
    StoreOptions options;
    // This option makes a plain ZADD on a missing key create a packed set of the given kind.
    // Existing keys keep the form they already have.
    options.zset_implementation = PackedZSetKind::int32_float64;
    RespHarness h(options);
    Connection& c = h.connect();
    // The refused first step must leave "std" missing, because the test goes on to create that
    // same key as a standard set.
    run_steps(h, c,
              {
                  {{"ZADD", "std", "1", "a"}, err(kInt32)},  // missing key: the default kind applies
                  {{"ZADD", "p", "1", "5"}, integer(1)},
                  {{"SKELDA.PACKED_INT32_FLOAT32.ZCARD", "p"}, err(kWrongType)},
              });
    // A standard set made elsewhere keeps using the standard path.
    const ZAddItem item{1, "a"};
    // Going straight to the store avoids the command path, which would apply the default kind to
    // the missing key and refuse "a" as an INT32.
    h.store.zadd("std", std::span<const ZAddItem>(&item, 1), ZAddOptions{});
    // The union with "std" fails because "a" cannot become an INT32 member. The last step shows
    // that the failure left the earlier result, 5 and 7, in "u".
    run_steps(
        h, c,
        {
            {{"ZADD", "std", "2", "b"}, integer(1)},
            {{"ZRANGE", "std", "0", "-1"}, bulks({"a", "b"})},
            // Without a prefix the union takes standard and packed sources and member texts through the kind.
            {{"ZADD", "p2", "2", "7"}, integer(1)},
            {{"ZUNIONSTORE", "u", "2", "p", "p2"}, integer(2)},
            {{"ZUNIONSTORE", "u", "2", "p", "std"}, err(kInt32)},
            {{"ZRANGE", "u", "0", "-1"}, bulks({"5", "7"})},
        });
    // The union had no prefix and its destination did not exist, so the kind can only have come
    // from the store option.
    EXPECT_EQ(h.store.packed_zset_kind("u"), PackedZSetKind::int32_float64);
    h.store.check_invariants();
}

// Member texts of standard sources are taken through the destination's kind: 007 and 7 are one
// member, and the intersection does not depend on which source is smaller.
TEST(PackedZSetDefaultKind, StandardTextsMeetPackedMembersAsOneMember) {
    StoreOptions options;
    options.zset_implementation = PackedZSetKind::int32_float64;
    RespHarness h(options);
    Connection& c = h.connect();
    // The standard set keeps "007" as literal text. It becomes the number 7 only when a packed
    // destination reads it as a source.
    for (const ZAddItem& item : {ZAddItem{1, "007"}, ZAddItem{10, "1"}, ZAddItem{20, "2"}}) {
        h.store.zadd("std", std::span<const ZAddItem>(&item, 1), ZAddOptions{});
    }
    const ZAddItem small{1, "007"};
    h.store.zadd("std_small", std::span<const ZAddItem>(&small, 1), ZAddOptions{});
    // In the first union 007 with score 1 meets 7 with score 2, giving one member with score 3 and
    // three members in total. The intersections swap which side is smaller: one standard member
    // against four packed, then three against one. The self-union weighs 7 as 2 times 1 from "p"
    // and 2 times 2 from "p_big", and MAX keeps 4. The final intersection doubles the standard
    // scores 1, 10 and 20.
    run_steps(
        h, c,
        {
            {{"ZADD", "p", "2", "7"}, integer(1)},
            {{"ZADD", "p_big", "2", "7", "3", "8", "4", "9", "5", "10"}, integer(4)},
            {{"ZUNIONSTORE", "u", "2", "std", "p"}, integer(3)},
            {{"ZSCORE", "u", "7"}, bulk("3")},
            // standard drives (smaller) and packed drives (smaller): the same one member
            {{"ZINTERSTORE", "i1", "2", "std_small", "p_big"}, integer(1)},
            {{"ZINTERSTORE", "i2", "2", "std", "p"}, integer(1)},
            {{"ZSCORE", "i1", "7"}, bulk("3")},
            {{"ZSCORE", "i2", "7"}, bulk("3")},
            {{"ZINTERSTORE", "i3", "2", "std", "missing"}, integer(0)},
            {{"EXISTS", "i3"}, integer(0)},
            // a destination that is also a source is replaced by the result from its old contents
            {{"ZUNIONSTORE", "p", "2", "p", "p_big", "WEIGHTS", "1", "2", "AGGREGATE", "MAX"}, integer(4)},
            {{"ZSCORE", "p", "7"}, bulk("4")},
            {{"ZINTERSTORE", "p", "1", "std", "WEIGHTS", "2"}, integer(3)},
            {{"ZRANGE", "p", "0", "-1", "WITHSCORES"}, bulks({"7", "2", "1", "20", "2", "40"})},
        });
    // +inf meets -inf under SUM: nothing is written.
    run_steps(h, c,
              {
                  {{"ZADD", "a", "+inf", "1"}, integer(1)},
                  {{"ZADD", "b", "-inf", "1"}, integer(1)},
                  {{"ZUNIONSTORE", "p", "2", "a", "b"}, err(kNotRepresentable)},
                  {{"ZINTERSTORE", "p", "2", "a", "b"}, err(kNotRepresentable)},
                  {{"ZUNIONSTORE", "p", "1", "a", "WEIGHTS", "0"}, err(kNotRepresentable)},
                  {{"ZCARD", "p"}, integer(3)},
              });
    // A weight of 0 on an infinite score is refused like the opposite infinities, since that
    // product is not a number either. "p" kept its three members through all three refusals.
    h.store.check_invariants();
}

// Both inputs fit a float, but their sum of 6e38 does not, although a double would hold it. The
// range therefore has to be checked on the aggregated score and not just on the sources, and the
// refused commands must not create "d".
TEST(PackedZSetFloatKinds, AggregatesBeyondTheFloatRangeAreRefused) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{I32F + "ZADD", "a", "3e38", "1"}, integer(1)},
                  {{I32F + "ZADD", "b", "3e38", "1"}, integer(1)},
                  {{I32F + "ZUNIONSTORE", "d", "2", "a", "b"}, err(kNotRepresentable)},
                  {{I32F + "ZINTERSTORE", "d", "2", "a", "b"}, err(kNotRepresentable)},
                  {{"EXISTS", "d"}, integer(0)},
              });
}

// Near the ceiling: a refused command answers OOM and never leaves half a result or an empty key.
TEST(PackedZSetMemoryCeiling, RefusedWritesKeepTheStoreSound) {
    StoreOptions options;
    // One mebibyte is small enough for the loop below to reach the ceiling well before its bound
    // of 400000 members.
    options.maxmemory = 1u << 20;
    RespHarness h(options);
    Connection& c = h.connect();
    // Created while there is still room, so that a later union has an existing destination to
    // replace.
    EXPECT_EQ(h.run(c, {I64D + "ZADD", "small", "1", "1"}), integer(1));
    std::string reply;
    int i = 0;
    // Members are distinct, so a batch that fits answers exactly 50 and any other reply ends the
    // loop. If the ceiling were never reached, the last reply would still be 50 and the OOM check
    // after the loop would fail.
    for (; i < 400000; i += 50) {
        std::vector<std::string> request = {I64D + "ZADD", "k"};
        for (int j = i; j < i + 50; ++j) {
            request.push_back(std::to_string(j % 97));
            request.push_back(std::to_string(j));
        }
        reply = h.run(c, request);
        if (reply != integer(50)) break;
    }
    EXPECT_EQ(reply, err(kOom));
    h.store.check_invariants();
    // The count is read back instead of being derived from i, because the refused batch may have
    // been applied in part.
    const std::string card = h.run(c, {"ZCARD", "k"});
    // A pop whose reply does not fit removes nothing.
    const std::string popped = h.run(c, {"ZPOPMIN", "k", "100000"});
    // Only a refused pop has to leave the count unchanged, so the check is conditional. The unions
    // below copy "k" and are refused only while it is still large.
    if (popped == err(kOom)) {
        EXPECT_EQ(h.run(c, {"ZCARD", "k"}), card);
    }
    // A copy of "k" would need room that is already taken. The missing destination must stay
    // missing, with no partly built set under its name.
    EXPECT_EQ(h.run(c, {I64D + "ZUNIONSTORE", "copy", "1", "k"}), err(kOom));
    EXPECT_EQ(h.run(c, {"EXISTS", "copy"}), integer(0));
    // Replacing an existing destination that does not fit keeps it.
    EXPECT_EQ(h.run(c, {I64D + "ZUNIONSTORE", "small", "1", "k"}), err(kOom));
    EXPECT_EQ(h.run(c, {"ZCARD", "small"}), integer(1));
    h.store.check_invariants();
}

// A batch that stops at the ceiling part-way keeps what it applied, and says so to the watchers.
TEST(PackedZSetMemoryCeiling, PartlyAppliedBatchesFireTheHook) {
    StoreOptions options;
    options.packed_zset_score_rle = false;
    Store store(options);
    // Static storage lets the lambda count without capturing anything. The value survives a
    // repeated run of the test in the same process, hence the explicit reset.
    static int fired;
    fired = 0;
    store.set_change_hooks({nullptr, [](void*, std::string_view) { ++fired; }, nullptr});
    // One full leaf (256 entries of int64 members with double scores).
    std::vector<std::string> texts;
    // There is one text more than the leaf holds. The first 256 fill it, and the last, "256", is
    // kept for the item that must cause the split.
    for (int i = 0; i < 257; ++i) texts.push_back(std::to_string(i));
    std::vector<PackedZSetAddItem> items;
    for (int i = 0; i < 256; ++i)
        items.push_back({static_cast<double>(i), texts[static_cast<std::size_t>(i)]});
    store.packed_zadd("k", PackedZSetKind::int64_float64, items, {});
    // The rest of the test depends on this layout: with one full leaf, a new member cannot be
    // added without a split. A different leaf capacity would stop the test here.
    ASSERT_EQ(store.packed_zset_memory_stats("k")->leaf_count, 1u);
    // Item one re-scores in place; item two needs a leaf split, which the budget refuses.
    const PackedZSetAddItem batch[] = {{1000, texts[0]}, {2000, texts[256]}};
    MemoryCeiling ceiling{1'000'000'000, nullptr, [](void*) -> std::uint64_t { return 0; }};
    detail::ActiveMemoryBudget budget;
    budget.ceiling = &ceiling;
    // Leaves 1024 bytes below the limit, too little for the split. The set was filled before the
    // budget was installed, so building it is not affected.
    budget.usage = ceiling.limit - 1024;
    budget.usage_known = true;
    // The global pointer now refers to a local variable. It has to be cleared before this function
    // returns, or later store calls would use a dead object.
    detail::active_memory_budget = &budget;
    const int before = fired;
    // EXPECT_THROW continues after a failure, so the reset on the next statement still runs.
    // ASSERT_THROW would return with the pointer still set.
    EXPECT_THROW(store.packed_zadd("k", PackedZSetKind::int64_float64, batch, {}), MaxMemoryExceeded);
    detail::active_memory_budget = nullptr;
    // Items are applied in order: member 0 moved from score 0 to 1000 before the second item was
    // refused, and that change is not rolled back.
    EXPECT_EQ(store.packed_zscore("k", PackedZSetKind::int64_float64, "0").score, 1000.0);
    EXPECT_FALSE(store.packed_zscore("k", PackedZSetKind::int64_float64, "256").found);
    // The hook fires once for the call, not once per item, and it does so even though the call
    // ends in an exception.
    EXPECT_EQ(fired, before + 1);
    store.check_invariants();
}

TEST_F(PackedZSetCommands, CopyOptimizeAndSnapshotPayload) {
    std::vector<std::string> request = {I64F + "ZADD", "k"};
    // Ten scores over 1000 distinct members put 100 members on each score, so the listings
    // compared below depend heavily on the order among equal scores.
    for (int i = 0; i < 1000; ++i) {
        request.push_back(std::to_string(i % 10));
        request.push_back(std::to_string(i * 7));
    }
    EXPECT_EQ(h.run(c, request), integer(1000));
    const std::string all = h.run(c, {"ZRANGE", "k", "0", "-1", "WITHSCORES"});
    // The copy must have the same kind, since the prefixed ZCARD accepts it, and must be
    // independent: removing a member from "k2" leaves "k" at 1000.
    run_steps(h, c,
              {
                  {{"COPY", "k", "k2"}, integer(1)},
                  {{"ZRANGE", "k2", "0", "-1", "WITHSCORES"}, all},
                  {{I64F + "ZCARD", "k2"}, integer(1000)},
                  {{"ZREM", "k2", "0"}, integer(1)},
                  {{"ZCARD", "k"}, integer(1000)},
              });
    std::uint64_t visited = 0;
    EXPECT_TRUE(h.store.for_each_packed_zset_entry("k", [&](std::string_view, double) { ++visited; }));
    EXPECT_EQ(visited, 1000u);
    EXPECT_FALSE(h.store.for_each_packed_zset_entry("missing", [&](std::string_view, double) { ++visited; }));
    // Without unsorted entries beforehand, finding none after SKELDA.OPTIMIZE would prove nothing.
    ASSERT_GT(h.store.packed_zset_memory_stats("k")->unsorted_entries, 0u);
    // Any integer reply is accepted here. What counts is that the unsorted entries are gone while
    // the listing stays byte for byte the same.
    EXPECT_TRUE(h.run(c, {"SKELDA.OPTIMIZE", "k"})[0] == ':');
    EXPECT_EQ(h.store.packed_zset_memory_stats("k")->unsorted_entries, 0u);
    EXPECT_EQ(h.run(c, {"ZRANGE", "k", "0", "-1", "WITHSCORES"}), all);
    h.store.check_invariants();

    // Section-9 payload: written from the key, loaded into a store with other settings.
    const std::uint64_t id = *h.store.keyspace().find_id("k");
    // The writer is given a pointer to this string, so the string has to outlive it.
    std::string payload;
    snapshot::Writer writer{&payload};
    h.store.save_packed_zset_payload(id, writer);
    StoreOptions other;
    other.packed_zset_score_rle = false;
    other.packed_zset_merge_exponent = 1.0;
    RespHarness h2(other);
    Connection& c2 = h2.connect();
    // Loading adds to these two counters, so they start at zero and then read 1 key and 1000
    // members.
    std::uint64_t keys = 0, members = 0;
    h2.store.load_packed_zset_payload(payload, keys, members);
    EXPECT_EQ(keys, 1u);
    EXPECT_EQ(members, 1000u);
    EXPECT_EQ(h2.run(c2, {"ZRANGE", "k", "0", "-1", "WITHSCORES"}), all);
    // The loaded set follows the settings of the store that receives it, not those of the store
    // that wrote it: score_rle is off and the merge threshold reflects the exponent of 1.0.
    const auto stats = *h2.store.packed_zset_memory_stats("k");
    EXPECT_FALSE(stats.score_rle);
    EXPECT_EQ(stats.merge_threshold, 256u);
    // Caught by hand so that the message can be compared as well as the type. The refused load
    // must not advance the key counter, which is checked after the handler.
    try {
        h2.store.load_packed_zset_payload(payload, keys, members);
        ADD_FAILURE() << "a key already present was loaded again";
    } catch (const snapshot::snapshot_error& e) {
        EXPECT_STREQ(e.what(), "snapshot packed zset key is already present");
    }
    EXPECT_EQ(keys, 1u);
    h2.store.check_invariants();
}

// A union or intersection refused at any charge, the last one (the new value object) included,
// leaves the destination as it was; with enough room it replaces it.
TEST(PackedZSetMemoryCeiling, RefusedStoresKeepTheDestination) {
    // With a single source, union and intersection give the same 300 members, so one set of
    // expectations serves both. A new store per pass keeps the first result out of the second.
    for (const bool is_union : {true, false}) {
        Store store(StoreOptions{});
        std::vector<std::string> texts;
        for (int i = 0; i < 300; ++i) texts.push_back(std::to_string(i));
        std::vector<PackedZSetAddItem> items;
        for (int i = 0; i < 300; ++i)
            items.push_back({static_cast<double>(i), texts[static_cast<std::size_t>(i)]});
        store.packed_zadd("src", PackedZSetKind::int32_float64, items, {});
        const PackedZSetAddItem old_item{5, "1"};
        // The old destination is easy to tell from the result: one member against 300, and member
        // 1 at score 5 where the source has it at 1.
        store.packed_zadd("dst", PackedZSetKind::int32_float64,
                          std::span<const PackedZSetAddItem>(&old_item, 1), {});
        const std::string_view sources[] = {"src"};
        MemoryCeiling ceiling{1'000'000'000, nullptr, [](void*) -> std::uint64_t { return 0; }};
        bool stored = false;
        // The room grows by 64 bytes per attempt, starting from none, so successive attempts get
        // further through the operation before being refused. The first success ends the loop, and
        // the bound stops it if none comes.
        for (std::uint64_t allowance = 0; allowance < 400000 && !stored; allowance += 64) {
            // A new budget for each attempt keeps the charges of a refused attempt from counting
            // against the next one.
            detail::ActiveMemoryBudget budget;
            budget.ceiling = &ceiling;
            budget.usage = ceiling.limit - allowance;
            budget.usage_known = true;
            detail::active_memory_budget = &budget;
            try {
                const PackedZSetStoreResult r =
                    is_union ? store.packed_zunionstore("dst", PackedZSetKind::int32_float64, sources, {},
                                                        ZSetAggregate::sum)
                             : store.packed_zinterstore("dst", PackedZSetKind::int32_float64, sources, {},
                                                        ZSetAggregate::sum);
                EXPECT_EQ(r.count, 300u);
                stored = true;
            } catch (const MaxMemoryExceeded&) {
                // Cleared before the assertions because a failing ASSERT returns at once and would
                // skip the reset after the handler, leaving the pointer on a destroyed budget.
                detail::active_memory_budget = nullptr;
                ASSERT_EQ(store.packed_zcard("dst"), 1u) << "allowance " << allowance;
                ASSERT_EQ(store.packed_zscore("dst", PackedZSetKind::int32_float64, "1").score, 5.0);
            }
            detail::active_memory_budget = nullptr;
        }
        // If every attempt were refused, the loop would still end quietly; this check makes that a
        // failure.
        EXPECT_TRUE(stored);
        EXPECT_EQ(store.packed_zcard("dst"), 300u);
        store.check_invariants();
    }
}

}  // namespace
}  // namespace skelda::core::testing

namespace skelda::core::testing {
namespace {

// Each sorted-set command reads its arguments once, whichever set it then runs on: a bad argument
// gets the same error on a standard set, on a packed set reached by its own name and under a
// packed prefix, and a key of another type under a prefix is refused before any argument is read.
TEST_F(PackedZSetCommands, ArgumentErrorsAreTheSameOnEveryForm) {
    const std::string kNotFloat = "ERR value is not a valid float";
    const std::string kMinMax = "ERR min or max is not a float";
    const std::string kNotInt = "ERR value is not an integer or out of range";
    const std::string kSyntax = "ERR syntax error";
    struct Case {
        std::vector<std::string> args;  // after the command name; the key is "K"
        std::string command;
        std::string reply;
    };
    // The members in these cases are valid integers wherever the arguments parse that far, so the
    // expected error comes from the bad argument and not from the member kind. For the two store
    // commands "D" is the destination and "K" the source.
    const std::vector<Case> cases = {
        {{"K", "x", "1"}, "ZADD", err(kNotFloat)},
        {{"K", "NX", "XX", "1", "1"}, "ZADD", err(kSyntax)},
        {{"K", "INCR", "1", "1", "2", "2"}, "ZADD", err(kSyntax)},
        {{"K", "x", "1"}, "ZINCRBY", err(kNotFloat)},
        {{"K", "a", "2"}, "ZCOUNT", err(kMinMax)},
        {{"K", "1", "(b"}, "ZRANGEBYSCORE", err(kMinMax)},
        {{"K", "1", "b"}, "ZREVRANGEBYSCORE", err(kMinMax)},
        {{"K", "1", "b", "BYSCORE"}, "ZRANGE", err(kMinMax)},
        {{"K", "a", "2"}, "ZREMRANGEBYSCORE", err(kMinMax)},
        {{"K", "0", "x"}, "ZREMRANGEBYRANK", err(kNotInt)},
        {{"K", "-1"}, "ZPOPMIN", err(kNotInt)},
        {{"K", "x"}, "ZPOPMAX", err(kNotInt)},
        {{"K", "x"}, "ZSCAN", err("ERR invalid cursor")},
        {{"K", "0", "COUNT", "0"}, "ZSCAN", err(kSyntax)},
        {{"K", "0", "MATCH"}, "ZSCAN", err(kSyntax)},
        {{"D", "x", "K"}, "ZUNIONSTORE", err(kNotInt)},
        {{"D", "0", "K"}, "ZINTERSTORE", err("ERR at least 1 input key is needed")},
        {{"D", "1", "K", "WEIGHTS", "x"}, "ZUNIONSTORE", err("ERR weight value is not a float")},
        {{"D", "1", "K", "AGGREGATE", "AVG"}, "ZINTERSTORE", err(kSyntax)},
    };
    ASSERT_EQ(h.run(c, {"ZADD", "std", "1", "1"}), integer(1));
    ASSERT_EQ(h.run(c, {I32F + "ZADD", "packed", "1", "1"}), integer(1));
    ASSERT_EQ(h.run(c, {"SET", "str", "v"}), ok());
    // Takes the arguments by value, so the shared case table stays unchanged while "K" is replaced
    // for one key after another.
    const auto with_key = [](std::vector<std::string> args, const std::string& key) {
        for (std::string& a : args) {
            if (a == "K") a = key;
        }
        return args;
    };
    for (const Case& cs : cases) {
        // Each case has at least two arguments, which makes this index valid; a shorter new case
        // would break it.
        SCOPED_TRACE(cs.command + " " + cs.args[1]);
        const auto run = [&](const std::string& name, const std::string& key) {
            std::vector<std::string> request = {name};
            for (const std::string& a : with_key(cs.args, key)) request.push_back(a);
            return h.run(c, request);
        };
        EXPECT_EQ(run(cs.command, "std"), cs.reply);
        EXPECT_EQ(run(cs.command, "packed"), cs.reply);
        EXPECT_EQ(run(I32F + cs.command, "packed"), cs.reply);
        EXPECT_EQ(run(I32F + cs.command, "missing"), cs.reply);
        // A store command replaces its destination; every other command refuses the string key
        // under a prefix before reading its arguments.
        const bool stores = cs.command == "ZUNIONSTORE" || cs.command == "ZINTERSTORE";
        if (!stores) {
            // The arguments are still the bad ones, so getting WRONGTYPE proves that the key's
            // type is checked first. The same holds for a packed set of another kind.
            EXPECT_EQ(run(I32F + cs.command, "str"), err(kWrongType));
            EXPECT_EQ(run(I32D + cs.command, "packed"), err(kWrongType));
        }
    }
    // None of the failed commands may have written anything: both sets keep their single member,
    // and neither "D" nor "missing" was created.
    EXPECT_EQ(h.run(c, {"ZCARD", "std"}), integer(1));
    EXPECT_EQ(h.run(c, {"ZCARD", "packed"}), integer(1));
    EXPECT_EQ(h.run(c, {"EXISTS", "D", "missing"}), integer(0));
}

}  // namespace
}  // namespace skelda::core::testing
