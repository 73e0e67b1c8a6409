// The hash commands through the request parser and the execution frame, compared byte for byte
// in RESP2 and RESP3.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

// These constants hold the error text without any RESP framing; err() is given the bare text at
// each use.
const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
// Reported when an argument of the request fails to parse, as in HINCRBY k f x. kHashNotInteger
// below concerns the value already stored in the field, or a sum that leaves the 64-bit range.
const std::string kNotInteger = "ERR value is not an integer or out of range";
const std::string kHashNotInteger = "ERR hash value is not an integer or out of range";
const std::string kNotFloat = "ERR value is not a valid float";
// Also the reply when the stored value is a valid number but the sum is not finite, as with 1e308
// + 1e308.
const std::string kHashNotFloat = "ERR hash value is not a float";
const std::string kSyntax = "ERR syntax error";
// Expected for an oversized field name as well as for an oversized value: 65,536 bytes is the
// first length over the limit.
const std::string kTooLarge =
    "ERR value does not fit the 65,535-byte encoded limit; use https://docs.skelda.dev/limits/encoded-values";

// Builds one flat array, so field and value pairs count twice: {"a", "1", "b", "2"} has an array
// length of 4. An empty list gives the empty array, not a null.
std::string bulks(const std::vector<std::string>& items) {
    std::string s = array(items.size());
    for (const auto& i : items) s += bulk(i);
    return s;
}
// The cursor travels as a bulk string, not as an integer, and the items sit in a nested array of
// their own. The RESP3 steps expect this same shape.
std::string scan_reply(const std::string& cursor, const std::vector<std::string>& items) {
    return array(2) + bulk(cursor) + bulks(items);
}

// GoogleTest builds a new fixture for each test, so keys and the protocol version set in one test
// do not reach the next.
class HashCommands : public ::testing::Test {
protected:
    // Must stay declared before c: members are initialised in declaration order, and c is obtained
    // from h.
    RespHarness h;
    // A reference to the harness's own connection, so assigning c.version in a test changes how
    // later replies on it are encoded.
    Connection& c = h.connect();
};

// The steps share the key k, so their order matters. HSET counts fields created, not fields
// written: 2 at first, then 0 for the same pairs. HDEL counts fields removed, so naming a twice
// adds 1 and the absent zz adds nothing. Deleting the last three fields removes the key itself,
// which the closing EXISTS confirms.
TEST_F(HashCommands, WritesAndTheirReplies) {
    run_steps(h, c,
              {
                  {{"HSET", "k", "a", "1", "b", "2"}, integer(2)},
                  {{"HSET", "k", "a", "1", "b", "2"}, integer(0)},
                  {{"HMSET", "k", "c", "3"}, ok()},
                  {{"HSETNX", "k", "c", "9"}, integer(0)},
                  {{"HSETNX", "k", "d", "4"}, integer(1)},
                  {{"HLEN", "k"}, integer(4)},
                  {{"HLEN", "missing"}, integer(0)},
                  {{"HGET", "k", "a"}, bulk("1")},
                  {{"HGET", "k", "zz"}, null2()},
                  {{"HMGET", "k", "a", "zz", "a"}, array(3) + bulk("1") + null2() + bulk("1")},
                  {{"HMGET", "missing", "a", "b"}, array(2) + null2() + null2()},
                  {{"HEXISTS", "k", "a"}, integer(1)},
                  {{"HEXISTS", "k", "zz"}, integer(0)},
                  {{"HSTRLEN", "k", "a"}, integer(1)},
                  {{"HSTRLEN", "k", "zz"}, integer(0)},
                  {{"HDEL", "k", "a", "a", "zz"}, integer(1)},
                  {{"HDEL", "k", "b", "c", "d"}, integer(3)},
                  {{"EXISTS", "k"}, integer(0)},
              });
}

// The expected name in an arity error differs by command: HSET echoes the spelling that was sent,
// prefix included, while HGET is reported in lower case. The two EXISTS steps prove that refused
// requests leave no empty key behind; in the 70,000-byte case even the valid first pair a=1 must
// not be stored.
TEST_F(HashCommands, ArityAndErrors) {
    run_steps(
        h, c,
        {
            {{"hset", "k", "a"}, err("ERR wrong number of arguments for 'hset' command")},
            {{"SKELDA.RT.HSET", "k", "a"}, err("ERR wrong number of arguments for 'SKELDA.RT.HSET' command")},
            {{"HSET", "k", "a", "1", "b"}, err("ERR wrong number of arguments for 'HSET' command")},
            {{"HGET", "k"}, err("ERR wrong number of arguments for 'hget' command")},
            {{"SET", "s", "v"}, ok()},
            {{"HGET", "s", "a"}, err(kWrongType)},
            {{"HSET", "s", "a", "1"}, err(kWrongType)},
            // The whole request is checked before anything is written.
            {{"HSET", "k", "a", "1", "b", std::string(70000, 'x')}, err(kTooLarge)},
            {{"HSET", "k", std::string(65536, 'f'), "1"}, err(kTooLarge)},
            {{"EXISTS", "k"}, integer(0)},
            {{"HINCRBY", "k", "f", "x"}, err(kNotInteger)},
            {{"HINCRBYFLOAT", "k", "f", "nan"}, err(kNotFloat)},
            {{"HINCRBYFLOAT", "k", "f", "inf"}, err(kNotFloat)},
            {{"SKELDA.HSETGT", "k", "f", "abc"}, err(kNotFloat)},
            {{"EXISTS", "k"}, integer(0)},
        });
}

// A missing field counts from zero, so 5 and then -7 give 5 and -2. A refused overflow leaves the
// old value in place. HSETGT compares as numbers but stores the text it was given: 10.0 does not
// beat 10, while 1e2 does and is read back as 1e2. HCAD compares the text, so 100 does not match
// 1e2; once it matches, the only field goes and the key with it.
TEST_F(HashCommands, IncrementsAndExtensions) {
    run_steps(h, c,
              {
                  {{"HINCRBY", "k", "n", "5"}, integer(5)},
                  {{"HINCRBY", "k", "n", "-7"}, integer(-2)},
                  {{"HSET", "k", "max", "9223372036854775807"}, integer(1)},
                  {{"HINCRBY", "k", "max", "1"}, err(kHashNotInteger)},
                  {{"HGET", "k", "max"}, bulk("9223372036854775807")},
                  {{"HINCRBYFLOAT", "k", "x", "1.5"}, bulk("1.5")},
                  {{"HINCRBYFLOAT", "k", "x", "0.1"}, bulk("1.6")},
                  {{"HINCRBYFLOAT", "k", "y", "1e308"}, bulk("1" + std::string(308, '0'))},
                  {{"HINCRBYFLOAT", "k", "y", "1e308"}, err(kHashNotFloat)},
                  {{"HSET", "k", "word", "abc"}, integer(1)},
                  {{"HINCRBYFLOAT", "k", "word", "1"}, err(kHashNotFloat)},
                  {{"HINCRBY", "k", "word", "1"}, err(kHashNotInteger)},
                  {{"SKELDA.HSETGT", "g", "f", "10"}, integer(1)},
                  {{"SKELDA.HSETGT", "g", "f", "5"}, integer(0)},
                  {{"SKELDA.HSETGT", "g", "f", "10.0"}, integer(0)},
                  {{"SKELDA.HSETGT", "g", "f", "1e2"}, integer(1)},
                  {{"HGET", "g", "f"}, bulk("1e2")},
                  {{"SKELDA.HSETGT", "k", "word", "1"}, err(kHashNotFloat)},
                  {{"SKELDA.HCAD", "g", "f", "100"}, integer(0)},
                  {{"SKELDA.HCAD", "g", "f", "1e2"}, integer(1)},
                  {{"EXISTS", "g"}, integer(0)},
                  {{"SKELDA.HCAD", "g", "f", "1e2"}, integer(0)},
              });
}

// The expected replies fix the order of the fields to the order of insertion, and HKEYS and HVALS
// must follow the same order as HGETALL.
TEST_F(HashCommands, WholeHashRepliesBothProtocols) {
    run_steps(h, c,
              {
                  {{"HGETALL", "missing"}, array(0)},
                  {{"HKEYS", "missing"}, array(0)},
                  {{"HVALS", "missing"}, array(0)},
                  {{"HSET", "k", "a", "1", "b", "2"}, integer(2)},
                  {{"HGETALL", "k"}, bulks({"a", "1", "b", "2"})},
                  {{"HKEYS", "k"}, bulks({"a", "b"})},
                  {{"HVALS", "k"}, bulks({"1", "2"})},
              });
    // Set directly on the connection, with no HELLO request. From here HGETALL answers a map whose
    // header counts pairs, %2 where RESP2 had an array of 4, and nulls change form, while HKEYS,
    // HMGET and HSCAN keep their arrays.
    c.version = resp::Version::kResp3;
    run_steps(h, c,
              {
                  {{"HGETALL", "missing"}, "%0\r\n"},
                  {{"HGETALL", "k"}, "%2\r\n" + bulk("a") + bulk("1") + bulk("b") + bulk("2")},
                  {{"HKEYS", "missing"}, array(0)},
                  {{"HGET", "k", "zz"}, null3()},
                  {{"HMGET", "k", "zz"}, array(1) + null3()},
                  {{"HRANDFIELD", "missing"}, null3()},
                  {{"HSCAN", "k", "0"}, scan_reply("0", {"a", "1", "b", "2"})},
              });
}

// With 25 fields and a default step of 10, three calls cover the hash: positions 15 to 24, then 5
// to 14, then 0 to 4. Cursor 0 both starts a scan and marks its end.
TEST_F(HashCommands, ScanCursorsAndOptions) {
    std::vector<std::string> request = {"HSET", "k"};
    // Insertion order makes field fN sit at position N, which lets the expected replies be written
    // as position ranges.
    for (int i = 0; i < 25; ++i) {
        request.push_back("f" + std::to_string(i));
        request.push_back("v");
    }
    h.run(c, request);
    // Expected items for the half-open range [from, to), in ascending order within a step although
    // the steps themselves move downward.
    auto fields = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i < to; ++i) {
            out.push_back("f" + std::to_string(i));
            out.push_back("v");
        }
        return out;
    };
    // COUNT bounds the positions visited, not the items returned: from cursor 12 a count of 3
    // visits 9, 10 and 11, the pattern f1* then drops f9, and the cursor is still 9. NOVALUES
    // leaves only the names. Option names are accepted in lower case too.
    run_steps(h, c,
              {
                  // Positions from the top down, each step ending at the cursor it returns.
                  {{"HSCAN", "k", "0"}, scan_reply("15", fields(15, 25))},
                  {{"HSCAN", "k", "15"}, scan_reply("5", fields(5, 15))},
                  {{"HSCAN", "k", "5"}, scan_reply("0", fields(0, 5))},
                  // A cursor past the count (the hash shrank since) resumes at the top.
                  {{"HSCAN", "k", "99"}, scan_reply("15", fields(15, 25))},
                  {{"HSCAN", "missing", "0"}, scan_reply("0", {})},
                  {{"HSCAN", "k", "12", "COUNT", "3", "MATCH", "f1*", "NOVALUES"},
                   scan_reply("9", {"f10", "f11"})},
                  {{"HSCAN", "k", "0", "match", "", "count", "100"}, scan_reply("0", {})},
                  {{"HSCAN", "k", "0", "COUNT", "0"}, err(kSyntax)},
                  {{"HSCAN", "k", "0", "COUNT"}, err(kSyntax)},
                  {{"HSCAN", "k", "0", "MATCH"}, err(kSyntax)},
                  {{"HSCAN", "k", "0", "BOGUS"}, err(kSyntax)},
                  {{"HSCAN", "k", "abc"}, err("ERR invalid cursor")},
                  {{"HSCAN", "k", "-1"}, err("ERR invalid cursor")},
              });
}

// A hash with a single field makes a random pick predictable, so most replies can be compared
// exactly. Negative counts allow repeats and return exactly that many picks. The lowest 64-bit
// integer is refused as out of range, since its magnitude has no positive 64-bit counterpart; the
// next one up parses and fails on reply size instead.
TEST_F(HashCommands, RandomFields) {
    run_steps(
        h, c,
        {
            {{"HRANDFIELD", "missing"}, null2()},
            {{"HRANDFIELD", "missing", "3"}, array(0)},
            {{"HSET", "one", "only", "v"}, integer(1)},
            {{"HRANDFIELD", "one"}, bulk("only")},
            {{"HRANDFIELD", "one", "-5"}, bulks({"only", "only", "only", "only", "only"})},
            {{"HRANDFIELD", "one", "-2", "withvalues"}, bulks({"only", "v", "only", "v"})},
            {{"HRANDFIELD", "one", "0"}, array(0)},
            {{"HRANDFIELD", "one", "1", "foo"}, err(kSyntax)},
            {{"HRANDFIELD", "one", "x"}, err(kNotInteger)},
            {{"HRANDFIELD", "one", "-9223372036854775808"}, err(kNotInteger)},
            // A negative count whose reply could never fit is refused before anything is written.
            {{"HRANDFIELD", "one", "-9223372036854775807"}, err("ERR count would not fit the reply buffer")},
            {{"HSET", "three", "a", "1", "b", "2", "c", "3"}, integer(3)},
        });
    // Positive counts give distinct fields, each once.
    const std::string reply = h.run(c, {"HRANDFIELD", "three", "10", "WITHVALUES"});
    // The count of 10 is capped at the three fields, and RESP2 lays them out flat: 3 names + 3
    // values = 6 elements.
    ASSERT_EQ(reply.substr(0, 4), "*6\r\n");
    std::set<std::string> seen;
    // The order of the picks is random, so each pair is searched for anywhere in the reply rather
    // than compared at a position.
    for (const char* f : {"a", "b", "c"}) {
        // Derives the value stored above from the field letter: for b, '1' + 1 gives "2". Finding
        // name and value side by side shows that they were not mismatched.
        const std::string pair = bulk(f) + bulk(std::string(1, static_cast<char>('1' + (f[0] - 'a'))));
        EXPECT_NE(reply.find(pair), std::string::npos) << f;
    }
    const std::string two = h.run(c, {"HRANDFIELD", "three", "2"});
    ASSERT_EQ(two.substr(0, 4), "*2\r\n");
    // Each one-letter bulk string takes 7 bytes ($1, CRLF, letter, CRLF) after the 4-byte array
    // header, so the two picks start at 4 and 11. They must differ because a positive count never
    // repeats a field.
    EXPECT_NE(two.substr(4, 7), two.substr(11, 7));
    // RESP3 answers each pick with values as one [field, value] pair; without values it stays flat.
    c.version = resp::Version::kResp3;
    run_steps(h, c,
              {
                  {{"HRANDFIELD", "one", "-2", "WITHVALUES"},
                   array(2) + bulks({"only", "v"}) + bulks({"only", "v"})},
                  {{"HRANDFIELD", "one", "5", "WITHVALUES"}, array(1) + bulks({"only", "v"})},
                  {{"HRANDFIELD", "one", "-2"}, bulks({"only", "only"})},
                  {{"HRANDFIELD", "one", "0", "WITHVALUES"}, array(0)},
                  {{"HRANDFIELD", "missing", "2", "WITHVALUES"}, array(0)},
              });
    const std::string pairs = h.run(c, {"HRANDFIELD", "three", "10", "WITHVALUES"});
    // Three pairs are three outer elements here, where the flat RESP2 form had six.
    ASSERT_EQ(pairs.substr(0, 4), "*3\r\n");
    for (const char* f : {"a", "b", "c"}) {
        const std::string value(1, static_cast<char>('1' + (f[0] - 'a')));
        const std::string pair = array(2) + bulk(f) + bulk(value);
        EXPECT_NE(pairs.find(pair), std::string::npos) << f;
    }
}

// The prefix matters only when the write creates the key. The third step sends an RT write to e,
// which already exists: the field is added but e keeps its first implementation, as the checks on
// the store confirm.
TEST_F(HashCommands, PrefixesChooseTheImplementationOfNewKeys) {
    run_steps(h, c,
              {
                  {{"SKELDA.RT.HSET", "r", "f", "v"}, integer(1)},
                  {{"SKELDA.EFFICENT.HSET", "e", "f", "v"}, integer(1)},
                  {{"SKELDA.RT.HSET", "e", "g", "v"}, integer(1)},
                  {{"SKELDA.RT.HGET", "r", "f"}, bulk("v")},
                  {{"TYPE", "r"}, simple("hash")},
              });
    // Read from the store, because TYPE answers hash whichever implementation is in use.
    EXPECT_EQ(h.store.hash_memory_stats("r")->implementation, 1);
    EXPECT_EQ(h.store.hash_memory_stats("e")->implementation, 0);
    const std::string memory = h.run(c, {"SKELDA.MEMORY", "e"});
    // The same 20 name and value pairs give *40 in RESP2 and %20 in RESP3, so adding a statistic
    // changes both numbers. Including the \r in the comparison keeps a longer count such as *400
    // from passing.
    EXPECT_EQ(memory.substr(0, 4), "*40\r");
    EXPECT_NE(memory.find(bulk("implementation") + bulk("efficient")), std::string::npos);
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"SKELDA.MEMORY", "r"}).substr(0, 4), "%20\r");
}

// WATCH sees every hash write that took effect, and none that did not.
TEST_F(HashCommands, WatchSeesChanges) {
    // The write has to come from a second connection: after MULTI, a command sent on c would be
    // queued instead of run.
    Connection& other = h.connect();
    h.run(c, {"HSET", "k", "a", "1"});
    struct Case {
        std::vector<std::string> write;
        bool aborts;
    };
    // The cases run in order on one value. HINCRBY turns a from 1 into 2, so HSETGT with 0 is not
    // greater and HCAD with "wrong" does not match. The hash keeps exactly one field throughout,
    // which is why HLEN is expected to be 1.
    const Case cases[] = {
        {{"HSET", "k", "a", "1"}, true},  // same value: still a write
        {{"HSETNX", "k", "a", "2"}, false},
        {{"HDEL", "k", "zz"}, false},
        {{"HINCRBY", "k", "a", "1"}, true},
        {{"SKELDA.HSETGT", "k", "a", "0"}, false},
        {{"SKELDA.HCAD", "k", "a", "wrong"}, false},
    };
    for (const Case& w : cases) {
        // WATCH is repeated in each round because EXEC drops the watches whether or not it aborts.
        run_steps(h, c, {{{"WATCH", "k"}, ok()}, {{"MULTI"}, ok()}, {{"HLEN", "k"}, simple("QUEUED")}});
        h.run(other, w.write);
        // An aborted transaction answers the RESP2 null array; otherwise the array holds the
        // single reply of the queued HLEN.
        EXPECT_EQ(h.run(c, {"EXEC"}), w.aborts ? "*-1\r\n" : array(1) + integer(1)) << w.write[0];
    }
}

}  // namespace
}  // namespace skelda::core::testing
