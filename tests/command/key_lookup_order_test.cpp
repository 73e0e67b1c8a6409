// The order in which one request's key is expired, type-tested and its arguments refused, and
// requests whose operation changes the keyspace between the frame's lookup of the key and the
// operation's own use of it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

const std::string kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";
const std::string kNotInteger = "ERR value is not an integer or out of range";
const std::string kSyntax = "ERR syntax error";
const std::string kNotFloat = "ERR value is not a valid float";

// A request on "k" whose arguments the command refuses, and the refusal.
struct Refused {
    std::vector<std::string> request;
    std::string argument_error;
    bool holder_is_string;         // else "k" is held by a hash
    bool arguments_first = false;  // range bounds are read at parsing, before any key is looked at
};

const std::vector<Refused>& refused_requests() {
    static const std::vector<Refused> cases = {
        {{"GETEX", "k", "EX", "x"}, kNotInteger, false},
        {{"INCRBY", "k", "x"}, kNotInteger, false},
        {{"GETRANGE", "k", "a", "1"}, kNotInteger, false},
        {{"SETRANGE", "k", "-1", "x"}, "ERR offset is out of range", false},
        {{"HINCRBY", "k", "f", "x"}, kNotInteger, true},
        {{"HRANDFIELD", "k", "x"}, kNotInteger, true},
        {{"LRANGE", "k", "a", "1"}, kNotInteger, true, true},
        {{"LPOP", "k", "-1"}, "ERR value is out of range, must be positive", true},
        {{"SRANDMEMBER", "k", "x"}, kNotInteger, true},
        {{"SPOP", "k", "-1"}, kNotInteger, true},
        {{"ZADD", "k", "x", "m"}, kNotFloat, true},
        {{"ZRANGE", "k", "a", "1"}, kNotInteger, true, true},
        {{"ZINCRBY", "k", "x", "m"}, kNotFloat, true},
    };
    return cases;
}

void make_holder(RespHarness& h, Connection& c, bool as_string) {
    if (as_string) {
        ASSERT_EQ(h.run(c, {"SET", "k", "v"}), ok());
    } else {
        ASSERT_EQ(h.run(c, {"HSET", "k", "f", "v"}), integer(1));
    }
}

// A deadline in the past that no active expiry has reached: the key is still stored.
void make_due(RespHarness& h, std::string_view key) {
    ASSERT_TRUE(h.store.expire_at_ms(key, 1, 0, 0));
    ASSERT_TRUE(h.store.keyspace().find_id(key).has_value());
}

std::string shown(const std::vector<std::string>& request) {
    std::string text;
    for (const auto& a : request) text += (text.empty() ? "" : " ") + a;
    return text;
}

TEST(FirstKeyOrder, WrongTypeBeforeArgumentErrorsAndExpiryBeforeBoth) {
    for (const Refused& r : refused_requests()) {
        SCOPED_TRACE(shown(r.request));
        RespHarness h;
        Connection& c = h.connect();
        EXPECT_EQ(h.run(c, r.request), err(r.argument_error));  // absent key: the arguments decide
        make_holder(h, c, r.holder_is_string);
        EXPECT_EQ(h.run(c, r.request), err(r.arguments_first ? r.argument_error : kWrongType));
        make_due(h, "k");
        EXPECT_EQ(h.run(c, r.request), err(r.argument_error));  // the due holder went first
        EXPECT_EQ(h.run(c, {"EXISTS", "k"}), integer(0));
        EXPECT_EQ(h.store.keyspace().size(), 0u);
    }
}

TEST(FirstKeyOrder, ArityErrorsComeBeforeTheTypeTest) {
    RespHarness h;
    Connection& c = h.connect();
    make_holder(h, c, false);
    EXPECT_EQ(h.run(c, {"GET", "k", "x"}), err("ERR wrong number of arguments for 'get' command"));
    EXPECT_EQ(h.run(c, {"HGET", "k"}), err("ERR wrong number of arguments for 'hget' command"));
    EXPECT_EQ(h.run(c, {"GET", "k"}), err(kWrongType));
}

TEST(FirstKeyOrder, SetChecksItsOptionsBeforeTheOldValuesType) {
    RespHarness h;
    Connection& c = h.connect();
    make_holder(h, c, false);
    run_steps(h, c,
              {
                  {{"SET", "k", "v", "GET", "EX", "x"}, err(kNotInteger)},
                  {{"SET", "k", "v", "GET", "NX", "XX"}, err(kSyntax)},
                  {{"SET", "k", "v", "GET"}, err(kWrongType)},
                  {{"HGET", "k", "f"}, bulk("v")},
                  {{"SET", "k", "w", "NX", "GET"}, err(kWrongType)},
                  {{"SET", "k", "w"}, ok()},  // a plain SET replaces a value of any type
                  {{"GET", "k"}, bulk("w")},
              });
    make_due(h, "k");
    EXPECT_EQ(h.run(c, {"SET", "k", "x", "NX", "GET"}), null2());
    EXPECT_EQ(h.run(c, {"GET", "k"}), bulk("x"));
}

// Keys after the first are expired and type-tested by the command itself, each in turn.
TEST(FirstKeyOrder, LaterKeysOfMultiKeyCommands) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"SADD", "s", "x"}, integer(1)},
                  {{"ZADD", "z", "1", "x"}, integer(1)},
                  {{"RPUSH", "l", "x"}, integer(1)},
                  {{"SET", "v", "1"}, ok()},
                  {{"SINTERSTORE", "d", "s", "v"}, err(kWrongType)},
                  {{"ZUNIONSTORE", "d", "2", "z", "v"}, err(kWrongType)},
                  {{"LMOVE", "l", "v", "LEFT", "LEFT"}, err(kWrongType)},
                  {{"MGET", "v", "s", "nothing"}, array(3) + bulk("1") + null2() + null2()},
                  {{"EXISTS", "d"}, integer(0)},
              });
    make_due(h, "v");
    EXPECT_EQ(h.run(c, {"SINTERSTORE", "d", "s", "v"}), integer(0));
    EXPECT_EQ(h.store.keyspace().size(), 3u);  // the due "v" went before the empty result was stored
    ASSERT_EQ(h.run(c, {"SET", "v", "1"}), ok());
    make_due(h, "v");
    EXPECT_EQ(h.run(c, {"ZUNIONSTORE", "d", "2", "z", "v"}), integer(1));
    ASSERT_EQ(h.run(c, {"SET", "v", "1"}), ok());
    make_due(h, "v");
    EXPECT_EQ(h.run(c, {"LMOVE", "l", "v", "LEFT", "LEFT"}), bulk("x"));
    EXPECT_EQ(h.run(c, {"TYPE", "v"}), simple("list"));
    run_steps(h, c,
              {
                  {{"SET", "a", "1"}, ok()},
                  {{"SET", "b", "2"}, ok()},
              });
    make_due(h, "a");
    EXPECT_EQ(h.run(c, {"MGET", "b", "a"}), array(2) + bulk("2") + null2());
    make_due(h, "b");
    EXPECT_EQ(h.run(c, {"DEL", "s", "b", "s"}), integer(1));  // the due one is not counted
    ASSERT_EQ(h.run(c, {"SET", "a", "1"}), ok());
    make_due(h, "a");
    EXPECT_EQ(h.run(c, {"MSETNX", "n", "1", "a", "2"}), integer(1));
    EXPECT_EQ(h.run(c, {"MGET", "n", "a"}), array(2) + bulk("1") + bulk("2"));
    EXPECT_EQ(h.run(c, {"MSETNX", "fresh", "1", "a", "3"}), integer(0));
    EXPECT_EQ(h.run(c, {"EXISTS", "fresh"}), integer(0));
    h.store.check_invariants();
}

// The frame finds the first key once; these operations add, delete, rename or retype keys
// before they are done with it.
TEST(FirstKeyOrder, OperationsThatChangeTheKeyspaceMidRequest) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  // Created by the write, then given a deadline by the same request.
                  {{"SET", "a", "1", "EX", "100"}, ok()},
                  {{"TTL", "a"}, integer(100)},
                  {{"SET", "a", "2", "GET", "PX", "100000"}, bulk("1")},
                  {{"GETEX", "a", "PERSIST"}, bulk("2")},
                  {{"TTL", "a"}, integer(-1)},
                  // The destination (the first key, a string) is deleted and recreated as a set.
                  {{"SADD", "s1", "x", "y"}, integer(2)},
                  {{"SADD", "s2", "y", "z"}, integer(2)},
                  {{"SINTERSTORE", "a", "s1", "s2"}, integer(1)},
                  {{"TYPE", "a"}, simple("set")},
                  {{"SMEMBERS", "a"}, array(1) + bulk("y")},
                  // The destination is one of the sources.
                  {{"SUNIONSTORE", "s1", "s1", "s2"}, integer(3)},
                  {{"SCARD", "s1"}, integer(3)},
                  // The source empties and is deleted, which moves other keys' ids.
                  {{"SET", "filler", "f"}, ok()},
                  {{"SADD", "one", "m"}, integer(1)},
                  {{"SMOVE", "one", "s2", "m"}, integer(1)},
                  {{"EXISTS", "one"}, integer(0)},
                  {{"SISMEMBER", "s2", "m"}, integer(1)},
                  {{"GET", "filler"}, bulk("f")},
                  {{"RPUSH", "l", "only"}, integer(1)},
                  {{"LMOVE", "l", "l2", "LEFT", "RIGHT"}, bulk("only")},
                  {{"EXISTS", "l"}, integer(0)},
                  {{"LRANGE", "l2", "0", "-1"}, array(1) + bulk("only")},
                  // Renamed over an existing destination, then read under both names.
                  {{"SET", "b", "old"}, ok()},
                  {{"RENAME", "filler", "b"}, ok()},
                  {{"GET", "b"}, bulk("f")},
                  {{"GET", "filler"}, null2()},
                  {{"COPY", "b", "c"}, integer(1)},
                  {{"GET", "c"}, bulk("f")},
                  // The same key twice in one request, through two views.
                  {{"MSET", "m", "1", "m", "2"}, ok()},
                  {{"GET", "m"}, bulk("2")},
                  {{"GETDEL", "m"}, bulk("2")},
                  {{"EXISTS", "m"}, integer(0)},
              });
    h.store.check_invariants();
}

TEST(FirstKeyOrder, QueuedCommandsEachFindTheirKeyAfresh) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"MULTI"}, ok()},
                  {{"SET", "k", "v"}, simple("QUEUED")},
                  {{"DEL", "k"}, simple("QUEUED")},
                  {{"HSET", "k", "f", "1"}, simple("QUEUED")},
                  {{"GET", "k"}, simple("QUEUED")},
                  {{"HINCRBY", "k", "f", "2"}, simple("QUEUED")},
                  {{"EXEC"}, array(5) + ok() + integer(1) + integer(1) + err(kWrongType) + integer(3)},
              });
    make_due(h, "k");
    EXPECT_EQ(h.run(c, {"HGET", "k", "f"}), null2());
}

}  // namespace
}  // namespace skelda::core::testing
