/*
 * Checks the string commands twice over, first by their replies and then by how large replies are
 * carried. The command tests send requests through a connection and compare the replies, with
 * later steps relying on the keys left by earlier ones; some switch the connection to RESP3. The
 * tests at the end call handle_command_into directly with a ReplyReferences list, which lets a
 * large value stay out of the output buffer. They splice the referenced bytes back in to check the
 * frame, and change the key afterwards to check that the referenced bytes hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <unistd.h>

#include "command/reply_references.h"
#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
const std::string kNotInteger = "ERR value is not an integer or out of range";
const std::string kSyntax = "ERR syntax error";
const std::string kNotFloat = "ERR value is not a valid float";
// Carries the leading '-' because it is matched against the start of the raw reply, not passed
// through err().
const std::string kTooLargePrefix = "-ERR value does not fit the 65,535-byte encoded limit; use ";

// A new harness and store for each test; c depends on h, so the declaration order matters.
class StringCommands : public ::testing::Test {
protected:
    RespHarness h;
    Connection& c = h.connect();
};

// A missing key and an empty value must stay distinct: null for the first, a bulk of length zero
// for the second. Command names are accepted in either case and are printed in lower case in the
// arity error.
TEST_F(StringCommands, SetAndGetBasics) {
    run_steps(h, c,
              {
                  {{"GET", "k"}, null2()},
                  {{"SET", "k", "v"}, ok()},
                  {{"GET", "k"}, bulk("v")},
                  {{"SET", "k", ""}, ok()},
                  {{"GET", "k"}, bulk("")},
                  {{"SET", "n", "12345"}, ok()},
                  {{"GET", "n"}, bulk("12345")},
                  {{"SET", "k"}, err("ERR wrong number of arguments for 'set' command")},
                  {{"get", "k", "x"}, err("ERR wrong number of arguments for 'get' command")},
              });
}

// A failed NX or XX replies null. With GET the reply is the old value whether or not the write
// happened, so null for "new" does not mean failure: the following GET finds d. The largest 64-bit
// number of seconds cannot be turned into milliseconds without overflow, and an absolute time of
// 281474976710656 ms is refused too, so the upper bound on expiry lies well below the 64-bit
// range.
TEST_F(StringCommands, SetConditionsAndGet) {
    run_steps(
        h, c,
        {
            {{"SET", "k", "a", "NX"}, ok()},
            {{"SET", "k", "b", "NX"}, null2()},
            {{"GET", "k"}, bulk("a")},
            {{"SET", "x", "b", "XX"}, null2()},
            {{"EXISTS", "x"}, integer(0)},
            {{"SET", "k", "c", "XX"}, ok()},
            {{"SET", "k", "d", "GET"}, bulk("c")},
            {{"SET", "new", "d", "GET"}, null2()},
            {{"GET", "new"}, bulk("d")},
            {{"SET", "k", "e", "NX", "GET"}, bulk("d")},
            {{"GET", "k"}, bulk("d")},  // NX GET on an existing key does not write
            {{"SET", "absent", "e", "XX", "GET"}, null2()},
            {{"EXISTS", "absent"}, integer(0)},
            {{"SET", "k", "v", "nx", "xx"}, err(kSyntax)},
            {{"SET", "k", "v", "KEEPTTL", "EX", "5"}, err(kSyntax)},
            {{"SET", "k", "v", "EX"}, err(kSyntax)},
            {{"SET", "k", "v", "EX", "ten"}, err(kNotInteger)},
            {{"SET", "k", "v", "BOGUS"}, err(kSyntax)},
            {{"SET", "k", "v", "EX", "9223372036854775807"}, err("ERR invalid expire time in 'set' command")},
            {{"SET", "k", "v", "PXAT", "281474976710656"}, err("ERR invalid expire time in 'set' command")},
        });
}

// A zero or negative lifetime is not an error for SET: it replies OK and leaves no key. EXAT 1 is
// one second after the Unix epoch, so it behaves the same way. PX 5000 reads back as a TTL of 5.
TEST_F(StringCommands, SetExpiryOptions) {
    run_steps(h, c,
              {
                  {{"SET", "k", "v", "EX", "0"}, ok()},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SET", "k", "v", "EX", "-5"}, ok()},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SET", "k", "v", "ex", "100"}, ok()},
                  {{"TTL", "k"}, integer(100)},
                  {{"SET", "k", "v", "EX", "10", "PX", "5000"}, ok()},  // the later option wins
                  {{"TTL", "k"}, integer(5)},
                  {{"SET", "k", "w", "KEEPTTL"}, ok()},
                  {{"TTL", "k"}, integer(5)},
                  {{"SET", "k", "w", "GET"}, bulk("w")},
                  {{"TTL", "k"}, integer(-1)},  // SET drops the expiry unless KEEPTTL
                  {{"SET", "k", "v", "EXAT", "1"}, ok()},
                  {{"EXISTS", "k"}, integer(0)},
              });
}

// The size check comes before every other outcome: NX with XX would be a syntax error, and the
// compare-and-set on a missing key would be a mismatch, yet both report the size.
TEST_F(StringCommands, OversizedValueIsRefusedBeforeOptions) {
    const std::string huge(70000, 'x');
    for (const std::vector<std::string>& request : std::vector<std::vector<std::string>>{
             {"SET", "k", huge},
             {"SET", "k", huge, "NX", "XX"},
             {"SETNX", "k", huge},
             {"GETSET", "k", huge},
             {"MSET", "a", "1", "k", huge},
             {"MSETNX", "a", "1", "k", huge},
             {"SKELDA.CAS", "k", "x", huge},
         }) {
        const std::string reply = h.run(c, request);
        // rfind with position 0 is a starts-with test, so the text after the prefix is left open.
        EXPECT_EQ(reply.rfind(kTooLargePrefix, 0), 0u) << request[0] << ": " << reply;
    }
    // a came before the oversized value in MSET and MSETNX, so finding neither key shows that
    // nothing is written until all the values have been checked.
    EXPECT_EQ(h.run(c, {"EXISTS", "k", "a"}), integer(0));
}

// A plain GETEX leaves the expiry alone. Unlike SET, it refuses EX 0 as an invalid time, but an
// absolute time in the past is accepted: EXAT 1 returns the value and the key is gone afterwards.
// A missing key gives null even with an option.
TEST_F(StringCommands, GetexShapes) {
    run_steps(h, c,
              {
                  {{"GETEX", "k"}, null2()},
                  {{"GETEX", "k", "PERSIST"}, null2()},
                  {{"SET", "k", "v", "EX", "100"}, ok()},
                  {{"GETEX", "k"}, bulk("v")},
                  {{"TTL", "k"}, integer(100)},
                  {{"GETEX", "k", "PERSIST"}, bulk("v")},
                  {{"TTL", "k"}, integer(-1)},
                  {{"GETEX", "k", "EX", "50"}, bulk("v")},
                  {{"TTL", "k"}, integer(50)},
                  {{"GETEX", "k", "EX", "0"}, err("ERR invalid expire time in 'getex' command")},
                  {{"GETEX", "k", "EX", "x"}, err(kNotInteger)},
                  {{"GETEX", "k", "FOO"}, err(kSyntax)},
                  {{"GETEX", "k", "EX"}, err(kSyntax)},
                  {{"GETEX", "k", "PERSIST", "1"}, err(kSyntax)},
                  {{"GETEX", "k", "EX", "1", "2"}, err(kSyntax)},
                  {{"GETEX", "k", "EXAT", "1"}, bulk("v")},
                  {{"EXISTS", "k"}, integer(0)},
              });
}

// SETNX does not touch an existing k, so APPEND works on "b" and "cd" makes it 3 bytes long.
// APPEND creates a missing key, STRLEN reports 0 for one, and GETDEL returns the value once and
// then null.
TEST_F(StringCommands, GetsetSetnxGetdelStrlenAppend) {
    run_steps(h, c,
              {
                  {{"GETSET", "k", "a"}, null2()},
                  {{"PEXPIRE", "k", "100000"}, integer(1)},
                  {{"GETSET", "k", "b"}, bulk("a")},
                  {{"TTL", "k"}, integer(100)},  // GETSET keeps the expiry
                  {{"SETNX", "k", "c"}, integer(0)},
                  {{"SETNX", "j", "c"}, integer(1)},
                  {{"STRLEN", "k"}, integer(1)},
                  {{"STRLEN", "nope"}, integer(0)},
                  {{"APPEND", "k", "cd"}, integer(3)},
                  {{"APPEND", "fresh", "xy"}, integer(2)},
                  {{"GET", "k"}, bulk("bcd")},
                  {{"GETDEL", "k"}, bulk("bcd")},
                  {{"GETDEL", "k"}, null2()},
                  {{"EXISTS", "k"}, integer(0)},
              });
}

// n goes 1, 42, 41, 50, the last step because subtracting -9 adds 9. DECRBY refuses the smallest
// 64-bit integer, whose negation does not fit. An increment past the maximum is an error and
// leaves the value as it was, and a leading plus sign is not accepted as an integer.
TEST_F(StringCommands, IncrFamily) {
    run_steps(h, c,
              {
                  {{"INCR", "n"}, integer(1)},
                  {{"INCRBY", "n", "41"}, integer(42)},
                  {{"DECR", "n"}, integer(41)},
                  {{"DECRBY", "n", "-9"}, integer(50)},
                  {{"DECRBY", "n", "-9223372036854775808"}, err(kNotInteger)},
                  {{"INCRBY", "n", "x"}, err(kNotInteger)},
                  {{"INCRBY", "n", "+1"}, err(kNotInteger)},
                  {{"SET", "m", "9223372036854775807"}, ok()},
                  {{"INCR", "m"}, err(kNotInteger)},
                  {{"GET", "m"}, bulk("9223372036854775807")},
                  {{"SET", "s", "abc"}, ok()},
                  {{"INCR", "s"}, err(kNotInteger)},
                  {{"GET", "n"}, bulk("50")},
              });
}

// Adding 1e308 to 1e308 goes past the largest double, about 1.8e308, and is refused with the same
// error as unparsable text.
TEST_F(StringCommands, IncrbyfloatRespVersions) {
    run_steps(h, c,
              {
                  {{"INCRBYFLOAT", "f", "1.5"}, bulk("1.5")},
                  {{"INCRBYFLOAT", "f", "+1"}, err(kNotFloat)},
                  {{"INCRBYFLOAT", "f", "abc"}, err(kNotFloat)},
                  {{"SET", "g", "1e308"}, ok()},
                  {{"INCRBYFLOAT", "g", "1e308"}, err(kNotFloat)},
                  {{"SET", "s", "abc"}, ok()},
                  {{"INCRBYFLOAT", "s", "1"}, err(kNotFloat)},
              });
    // In RESP3 the result is a double, marked by a comma, instead of a bulk string. The refused
    // increments left f at 1.5, so adding 1 gives 2.5.
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"INCRBYFLOAT", "f", "1"}), ",2.5\r\n");
}

// Both ends of GETRANGE are inclusive and -1 is the last byte; a missing key reads as an empty
// string, not null. SETRANGE overwrites in place, so "ip" at 1 turns hello into hiplo and the
// length stays 5. An empty patch never pads: at offset 9 it replies the current length 5. Writing
// x at 2 in a new key fills the gap with two zero bytes, and the expected string needs its
// explicit length because it starts with them.
TEST_F(StringCommands, Ranges) {
    run_steps(h, c,
              {
                  {{"GETRANGE", "k", "0", "-1"}, bulk("")},
                  {{"SET", "k", "hello"}, ok()},
                  {{"GETRANGE", "k", "0", "-1"}, bulk("hello")},
                  {{"GETRANGE", "k", "1", "2"}, bulk("el")},
                  {{"GETRANGE", "k", "5", "10"}, bulk("")},
                  {{"GETRANGE", "k", "a", "1"}, err(kNotInteger)},
                  {{"SETRANGE", "k", "-1", "x"}, err("ERR offset is out of range")},
                  {{"SETRANGE", "k", "x", "x"}, err(kNotInteger)},
                  {{"SETRANGE", "k", "1", "ip"}, integer(5)},
                  {{"GET", "k"}, bulk("hiplo")},
                  {{"SETRANGE", "empty", "3", ""}, integer(0)},
                  {{"EXISTS", "empty"}, integer(0)},  // an empty value creates nothing
                  {{"SETRANGE", "k", "9", ""}, integer(5)},
                  {{"SETRANGE", "pad", "2", "x"}, integer(3)},
                  {{"GET", "pad"}, bulk(std::string("\0\0x", 3))},
              });
    // The result would be 16777216 bytes long, so it must be refused from the offset and patch
    // length, not after padding.
    const std::string reply = h.run(c, {"SETRANGE", "k", "16777215", "x"});
    EXPECT_EQ(reply.rfind(kTooLargePrefix, 0), 0u) << reply;
}

// MSETNX writes all its pairs or none: a already exists, so c is not created either. MGET puts a
// null in the place of a missing key, which keeps the replies lined up with the request.
TEST_F(StringCommands, MsetMsetnxMget) {
    run_steps(h, c,
              {
                  {{"MSET", "a", "1", "b", "2"}, ok()},
                  {{"MSET", "a", "1", "b"}, err("ERR wrong number of arguments for 'mset' command")},
                  {{"MGET", "a", "nope", "b"}, array(3) + bulk("1") + null2() + bulk("2")},
                  {{"MSETNX", "a", "9", "c", "3"}, integer(0)},
                  {{"EXISTS", "c"}, integer(0)},
                  {{"MSETNX", "c", "3", "d", "4"}, integer(1)},
                  {{"MGET", "c", "d"}, array(2) + bulk("3") + bulk("4")},
                  {{"PEXPIRE", "c", "1"}, integer(1)},
              });
    // Lets the 1 ms expiry on c pass.
    usleep(5000);
    // MSETNX purges every due key first, so the expired c does not block it.
    EXPECT_EQ(h.run(c, {"MSETNX", "e", "5", "c", "33"}), integer(1));
    EXPECT_EQ(h.run(c, {"GET", "c"}), bulk("33"));
}

// A mismatch replies 0, while SKELDA.CAS replies OK on success and SKELDA.CAD replies 1. The bound
// applies to the result, even for a negative step: 10 - 3 = 7 is above 0 and refused with -1, but
// within 100 and stored. SKELDA.DECRPOS goes from 1 to 0 and then replies -1, as it does for a
// missing key. SKELDA.INCREX with 0 seconds still replies 1, though the key does not remain.
TEST_F(StringCommands, CompareAndSetFamily) {
    run_steps(h, c,
              {
                  {{"SET", "k", "old"}, ok()},
                  {{"SKELDA.CAS", "k", "wrong", "new"}, integer(0)},
                  {{"SKELDA.CAS", "k", "old", "new"}, ok()},
                  {{"GET", "k"}, bulk("new")},
                  {{"SKELDA.CAD", "k", "old"}, integer(0)},
                  {{"SKELDA.CAD", "k", "new"}, integer(1)},
                  {{"EXISTS", "k"}, integer(0)},
                  {{"SET", "b", "10"}, ok()},
                  {{"SKELDA.INCRBOUND", "b", "1", "10"}, integer(-1)},
                  {{"GET", "b"}, bulk("10")},
                  {{"SKELDA.INCRBOUND", "b", "-3", "0"}, integer(-1)},  // the bound caps from above
                  {{"SKELDA.INCRBOUND", "b", "-3", "100"}, integer(7)},
                  {{"SKELDA.INCRBOUND", "b", "x", "0"}, err(kNotInteger)},
                  {{"SET", "p", "1"}, ok()},
                  {{"SKELDA.DECRPOS", "p"}, integer(0)},
                  {{"SKELDA.DECRPOS", "p"}, integer(-1)},
                  {{"SKELDA.DECRPOS", "absent"}, integer(-1)},
                  {{"SET", "s", "abc"}, ok()},
                  {{"SKELDA.DECRPOS", "s"}, err(kNotInteger)},
                  {{"SKELDA.INCREX", "cnt", "100"}, integer(1)},
                  {{"TTL", "cnt"}, integer(100)},
                  {{"SKELDA.INCREX", "cnt", "5"}, integer(2)},
                  {{"TTL", "cnt"}, integer(100)},  // the expiry is set only at creation
                  {{"SKELDA.INCREX", "cnt", "x"}, err(kNotInteger)},
                  {{"SKELDA.INCREX", "gone", "0"}, integer(1)},
                  {{"EXISTS", "gone"}, integer(0)},
                  {{"SKELDA.INCREX", "cnt", "9223372036854775807"}, err("ERR invalid expire time")},
              });
}

// The first call takes the lock, stores the worker's name in it and gives it the lifetime in
// seconds. While the lock is held, another worker gets null until the result key has a value, and
// then that value. The lifetime is checked first, so 0 is an error even when a finished result
// could be returned.
TEST_F(StringCommands, Claim) {
    run_steps(h, c,
              {
                  {{"SKELDA.CLAIM", "lock", "result", "worker-1", "30"}, bulk("CLAIMED")},
                  {{"TTL", "lock"}, integer(30)},
                  {{"GET", "lock"}, bulk("worker-1")},
                  {{"SKELDA.CLAIM", "lock", "result", "worker-2", "30"}, null2()},
                  {{"SET", "result", "done"}, ok()},
                  {{"SKELDA.CLAIM", "lock", "result", "worker-2", "30"}, bulk("done")},
                  {{"SKELDA.CLAIM", "lock", "result", "worker-2", "0"},
                   err("ERR invalid expire time in 'skelda.claim' command")},
                  {{"SKELDA.CLAIM", "lock", "result", "worker-2", "x"}, err(kNotInteger)},
                  {{"SKELDA.CLAIM", "l2", "r2", "w", "9223372036854775807"},
                   err("ERR invalid expire time in 'skelda.claim' command")},
              });
}

TEST_F(StringCommands, KeysOfAnotherType) {
    // Needs a key that is not a string; without sorted sets there is nothing to test.
    if (!make_sorted_set(h, c, "z")) GTEST_SKIP() << "no sorted sets in this build";
    // Reading or changing the value demands a string, but commands that just test for existence do
    // not: NX and SETNX report the key as taken. MGET gives null for the wrong type, so one such
    // key does not spoil the whole reply. SKELDA.CLAIM ignores the type of the result key z while
    // the lock is free and reports it once the lock is held.
    run_steps(h, c,
              {
                  {{"GET", "z"}, err(kWrongType)},
                  {{"STRLEN", "z"}, err(kWrongType)},
                  {{"INCR", "z"}, err(kWrongType)},
                  {{"APPEND", "z", "x"}, err(kWrongType)},
                  {{"GETRANGE", "z", "0", "1"}, err(kWrongType)},
                  {{"SKELDA.CAS", "z", "a", "b"}, err(kWrongType)},
                  {{"SET", "z", "v", "GET"}, err(kWrongType)},
                  {{"SET", "z", "v", "NX"}, null2()},
                  {{"SETNX", "z", "v"}, integer(0)},
                  {{"MGET", "z", "nope"}, array(2) + null2() + null2()},
                  {{"TYPE", "z"}, simple("zset")},
                  {{"SKELDA.CLAIM", "lock", "z", "w", "30"}, bulk("CLAIMED")},
                  {{"SKELDA.CLAIM", "lock", "z", "w", "30"}, err(kWrongType)},
                  {{"SET", "z", "v", "XX"}, ok()},  // without GET the old value of any type is replaced
                  {{"GET", "z"}, bulk("v")},
              });
}

TEST_F(StringCommands, Resp3NullsAndWrongType) {
    // Checks that every way of answering "no value" uses the RESP3 null, including the elements
    // inside the MGET array.
    c.version = resp::Version::kResp3;
    run_steps(h, c,
              {
                  {{"GET", "k"}, null3()},
                  {{"SET", "k", "v", "XX"}, null3()},
                  {{"MGET", "k", "j"}, array(2) + null3() + null3()},
                  {{"GETDEL", "k"}, null3()},
              });
}

}  // namespace
}  // namespace skelda::core::testing

namespace skelda::core::testing {
namespace {

// GET and MGET into an output whose references are on: which values go by reference, and that the
// frame read back with the referenced bytes in place is the value.
struct ReferencedReplies : ::testing::Test {
    // Returns the full reply as the client would read it. Passing null for refs turns references
    // off, and the output is then already complete. The output buffer is local, so after the call
    // a caller should look at refs->items and not at refs->output.
    std::string run(Store& store, std::vector<std::string_view> request, ReplyReferences* refs) {
        std::string out;
        // Must be set before the command runs and must be the same buffer the command writes to,
        // because the positions in the items are offsets into it.
        if (refs != nullptr) refs->output = &out;
        CommandExecutionOptions options;
        options.references = refs;
        handle_command_into(store, request, out, options);
        if (refs == nullptr) return out;
        // The stream the writer sends: output bytes with every reference at its place.
        std::string stream;
        std::uint64_t at = 0;
        for (const ReplyReference& r : refs->items) {
            // Copies the output between the previous reference and this one. Items must be in
            // ascending order of at, or the length r.at - at would wrap around.
            stream.append(out, at, r.at - at);
            stream.append(r.data, r.size);
            // Continues from r.at, not r.at + r.size, because the referenced bytes were never
            // written to the output.
            at = r.at;
        }
        // The rest after the last reference, which includes the closing CRLF of the value.
        stream.append(out, at);
        return stream;
    }
};

TEST_F(ReferencedReplies, OnlyLargePlainValuesGoByReference) {
    // One value, the encoding options to store it with, and the number of references a single GET
    // should produce.
    struct Case {
        std::string name;
        std::string value;
        bool lz4;
        bool verbatim;
        std::size_t references;
    };
    const std::string big(40000, 'q');
    // The pairs sit on either side of the switch: raw values are copied at 16388 bytes and
    // referenced at 16389, and with the verbatim option the switch comes one byte later. A
    // compressed value is copied whatever its size, as its stored bytes are not the bytes of the
    // reply, and so is a number.
    const std::vector<Case> cases = {
        {"raw, below the size", std::string(16388, 'a'), false, false, 0},
        {"raw, at the size", std::string(16389, 'b'), false, false, 1},
        {"raw, largest", std::string(65534, 'c'), false, false, 1},
        {"verbatim, below the size", std::string(16389, 'd'), false, true, 0},
        {"verbatim, at the size", std::string(16390, 'e'), false, true, 1},
        {"compressed", big, true, false, 0},
        {"integer", "123456789", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StoreOptions options;
        if (c.lz4) options.string_encoding.set_lz4_threshold_from_option(100);
        if (c.verbatim) options.string_encoding.set_verbatim(true);
        // A store for each case, since the encoding options are given when it is constructed.
        Store store{options};
        store.set("k", c.value);
        ReplyReferences refs;
        const std::string frame = "$" + std::to_string(c.value.size()) + "\r\n" + c.value + "\r\n";
        EXPECT_EQ(run(store, {"GET", "k"}, &refs), frame);
        EXPECT_EQ(refs.items.size(), c.references);
        EXPECT_EQ(run(store, {"GET", "k"}, nullptr), frame) << "without references every reply copies";
        ReplyReferences mget_refs;
        // The same key twice with a null between them checks that the second reference lands at
        // the right offset after other output. Each occurrence gets its own reference, hence twice
        // the count.
        EXPECT_EQ(run(store, {"MGET", "k", "nothing", "k"}, &mget_refs), "*3\r\n" + frame + "$-1\r\n" + frame);
        EXPECT_EQ(mget_refs.items.size(), 2 * c.references);
    }
}

// Holds one reference to the first value while the key is overwritten, edited, renamed and
// deleted. The references must keep those bytes alive and unchanged by themselves, since the store
// no longer has that value after the first change.
TEST_F(ReferencedReplies, AReferenceKeepsTheBytesOfAChangedValue) {
    Store store{StoreOptions{}};
    const std::string first(30000, 'f');
    store.set("k", first);
    ReplyReferences refs;
    const std::string frame = "$30000\r\n" + first + "\r\n";
    std::string out;
    // Calls the handler directly instead of run(), so refs and the buffer it points at both live
    // to the end of the test.
    refs.output = &out;
    CommandExecutionOptions options;
    options.references = &refs;
    const std::vector<std::string_view> get = {"GET", "k"};
    handle_command_into(store, get, out, options);
    ASSERT_EQ(refs.items.size(), 1u);
    // Each change in turn: the referenced bytes stay those of the first value.
    const std::string second(30000, 'g');
    // The changes build on each other: DEL works on the j that RENAME made, and the last SET
    // creates k again, which could reuse freed memory. The views point into second, which must
    // outlive the loop.
    const std::vector<std::vector<std::string_view>> changes = {
        {"SET", "k", second}, {"SETRANGE", "k", "0", "zz"},
        {"APPEND", "k", "more"}, {"RENAME", "k", "j"}, {"DEL", "j"}, {"SET", "k", second},
    };
    for (const auto& change : changes) {
        std::string ignored;
        handle_command_into(store, change, ignored, CommandExecutionOptions{});
        // The reference holds the value's bytes after the few the slot keeps.
        const std::string_view held(refs.items[0].data, refs.items[0].size);
        // Compares with the tail of the first value of equal length, since the first few bytes
        // were copied into the output instead of referenced.
        const std::string_view rest = std::string_view(first).substr(first.size() - held.size());
        // Guards the comparison below, which an empty or very short reference would pass without
        // proving anything.
        EXPECT_GT(held.size(), 29000u);
        // A plain truth test keeps a failure from printing two strings of nearly 30000 bytes; the
        // message gives the change and the first differing offset instead.
        EXPECT_TRUE(held == rest) << change[0] << ": first difference at "
                                  << std::mismatch(held.begin(), held.end(), rest.begin()).first - held.begin();
    }
}

}  // namespace
}  // namespace skelda::core::testing
