// LUAU.EVAL, LUAU.EVALSHA and LUAU.SCRIPT through the real command layer, with exact reply bytes.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"
#include "scripting/luau_script.h"
#include "scripting/script_sha1.h"

namespace skelda::core {
namespace {

using testing::array;
using testing::bulk;
using testing::err;
using testing::integer;
using testing::null2;
using testing::null3;
using testing::ok;

// SHA-1 of the empty input in lower-case hex, the form redis.sha1hex must return. The arity test
// also borrows it as a well-formed digest argument.
constexpr std::string_view kEmptySha = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Shared helpers for the suites that run scripts through the command layer. TEST_F needs a
// default-constructible fixture, so the replica flag stays a constructor parameter here and each
// derived class fixes it to one value.
class LuauScriptFixture : public testing::EngineFixture<LuauEngine> {
protected:
    explicit LuauScriptFixture(bool replica) : EngineFixture(replica) {}

    // LUAU.EVAL body 0 (no keys, no arguments).
    std::string eval(std::string_view body) { return send({"LUAU.EVAL", std::string(body), "0"}); }
    // Files the body in the script cache and returns its digest. LOAD answers with a bulk string,
    // so the 5 bytes of "$40\r\n" are skipped and the 40 hex digits after them kept. The check is
    // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value;
    // after a failure the returned text is not a digest.
    std::string sha_of(std::string_view body) {
        const std::string reply = send({"LUAU.SCRIPT", "LOAD", std::string(body)});
        EXPECT_EQ(reply.substr(0, 5), "$40\r\n") << reply;
        return reply.substr(5, 40);
    }
};

class LuauScriptTest : public LuauScriptFixture {
protected:
    LuauScriptTest() : LuauScriptFixture(false) {}
};

// One table row: a script body and the reply it must give, compared byte for byte. RunErrorShaping
// gives an empty expected text a meaning of its own.
struct ReplyCase {
    const char* body;
    std::string expected;
};

// A script's first return value to RESP2.
TEST_F(LuauScriptTest, ReturnValuesConvertToResp2) {
    // 299 one-element headers around one empty array make 300 levels, matching the script that
    // starts from one table and hangs 299 more below it. This depth must still convert, while the
    // test for overly deep results expects 20000 links to fail.
    std::string nested300;
    for (int i = 0; i < 299; ++i) nested300 += "*1\r\n";
    nested300 += "*0\r\n";
    std::string wide300 = "*300\r\n";
    for (int i = 1; i <= 300; ++i) wide300 += integer(i);
    // Numbers are cut toward zero, so 3.7 gives 3 and -0.5 gives 0. Finite values beyond 64 bits
    // stop at the nearest limit, but NaN and infinity give 0. An array ends at its first nil, so
    // {1, 2, nil, 3} has two elements. A string err field wins over ok, a non-string one is
    // ignored, and each line-break byte in a status or error turns into a space.
    const ReplyCase cases[] = {
        {"return 1", integer(1)},
        {"return", null2()},
        {"return nil", null2()},
        {"return true", integer(1)},
        {"return false", null2()},
        {"return 3.7", integer(3)},
        {"return -3.99", integer(-3)},
        {"return -0.5", integer(0)},
        {"return 1e300", integer(9223372036854775807LL)},
        {"return -1e300", ":-9223372036854775808\r\n"},
        {"return 0/0", integer(0)},
        {"return math.huge", integer(0)},
        {"return '12'", bulk("12")},
        {"return 'a\\0b'", bulk(std::string_view("a\0b", 3))},
        {"return {1, 2, nil, 3}", array(2) + integer(1) + integer(2)},
        {"return {a = 1}", array(0)},
        {"return {err = 5}", array(0)},
        {"return {err = 'E1', ok = 'fine'}", err("E1")},
        {"return {ok = 'fine\\r\\nline'}", "+fine  line\r\n"},
        {"return redis.error_reply('my error')", err("my error")},
        {"return redis.error_reply('a\\nb')", err("a b")},
        {"return redis.status_reply('FINE')", "+FINE\r\n"},
        {"return vector.create(1, 2, 3)", null2()},
        {"return buffer.create(4)", null2()},
        {"return function() end", null2()},
        {"return coroutine.create(function() end)", null2()},
        {"return {'x', {true, false}}", array(2) + bulk("x") + array(2) + integer(1) + null2()},
        {"local t = {} local c = t for i = 1, 299 do local n = {} c[1] = n c = n end return t", nested300},
        {"local t = {} for i = 1, 300 do t[i] = i end return t", wide300},
    };
    for (const ReplyCase& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the streamed body tells which
        // row failed.
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
}

// The redis library, its two names, its constants and its no-op functions.
TEST_F(LuauScriptTest, RedisLibrary) {
    // The log levels are weighted by powers of ten so that each has its own digit: 0 + 1*10 +
    // 2*100 + 3*1000 = 3210, and a wrong or swapped constant changes the sum. REPL_SLAVE and
    // REPL_REPLICA must be the same value, 2. sha1hex hashes a number as its text, so 5 and '5'
    // agree.
    const ReplyCase cases[] = {
        {"return server.call == redis.call and server == redis", integer(1)},
        {"return redis.LOG_DEBUG + redis.LOG_VERBOSE * 10 + redis.LOG_NOTICE * 100 +"
         " redis.LOG_WARNING * 1000",
         integer(3210)},
        {"return {redis.REPL_NONE, redis.REPL_AOF, redis.REPL_SLAVE, redis.REPL_REPLICA,"
         " redis.REPL_ALL}",
         array(5) + integer(0) + integer(1) + integer(2) + integer(2) + integer(3)},
        {"return redis.sha1hex('')", bulk(kEmptySha)},
        {"return redis.sha1hex('abc')", bulk("a9993e364706816aba3e25717850c26c9cd0d89d")},
        {"return redis.sha1hex(5) == redis.sha1hex('5')", integer(1)},
        {"return redis.replicate_commands()", integer(1)},
        {"return redis.breakpoint()", null2()},
        {"return redis.debug('anything', 1)", null2()},
        {"return redis.set_repl(redis.REPL_ALL)", null2()},
        {"redis.setresp(3) return redis.call('PING')", "+PONG\r\n"},
        {"redis.setresp(2) return 1", integer(1)},
        {"return type(print) == 'function' and type(string.rep) == 'function'", integer(1)},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
    for (const char* body : {"redis.setresp(4)", "redis.setresp(1)"}) {
        const std::string reply = eval(body);
        // rfind with position 0 can only match at the start, so this is a prefix test. The start
        // and end of the reply are checked separately, which leaves the text between them, such as
        // a script position, open.
        EXPECT_EQ(reply.rfind("-ERR ", 0), 0u) << body << reply;
        EXPECT_NE(reply.find("RESP version must be 2 or 3.\r\n"), std::string::npos) << reply;
    }
}

TEST_F(LuauScriptTest, KeysAndArgumentsAreFreshStringTables) {
    // The count 2 sends k1 and k2 to KEYS and leaves the rest to ARGV. The 7 must come back as a
    // bulk string, not an integer, because arguments are not converted to numbers.
    EXPECT_EQ(send({"LUAU.EVAL", "return {KEYS[1], KEYS[2], ARGV[1], #KEYS, #ARGV}", "2", "k1", "k2", "7"}),
              array(5) + bulk("k1") + bulk("k2") + bulk("7") + integer(2) + integer(1));
    EXPECT_EQ(send({"LUAU.EVAL", "return {#KEYS, #ARGV, type(ARGV[1])}", "0", "a"}),
              array(3) + integer(0) + integer(1) + bulk("string"));
    // Earlier runs on this engine filled both tables. They must exist and be empty here, so
    // nothing is carried over from one run to the next.
    EXPECT_EQ(eval("return {#KEYS, #ARGV}"), array(2) + integer(0) + integer(0));
}

// The key-count rule, in its order, for eval and evalsha alike.
TEST_F(LuauScriptTest, KeyCountRule) {
    const std::string not_integer = err("ERR value is not an integer or out of range");
    // The text must parse as an integer first, then must not be negative, then must not exceed the
    // arguments that follow. A plus sign, a space or a trailing letter fails the parse, and so
    // does 12345678901234567890, which is above the signed 64-bit maximum. Leading zeros and -0
    // pass: "007" takes seven keys, and "-0" takes none and leaves "a" as an argument.
    const struct {
        std::vector<std::string> tail;  // key count and what follows it
        std::string expected;
    } cases[] = {
        {{"+1", "k"}, not_integer},
        {{" 1", "k"}, not_integer},
        {{"1a", "k"}, not_integer},
        {{""}, not_integer},
        {{"12345678901234567890"}, not_integer},
        {{"-1"}, err("ERR Number of keys can't be negative")},
        {{"1"}, err("ERR Number of keys can't be greater than number of args")},
        {{"2", "a"}, err("ERR Number of keys can't be greater than number of args")},
        {{"007", "1", "2", "3", "4", "5", "6", "7"}, array(2) + integer(7) + integer(0)},
        {{"-0", "a"}, array(2) + integer(0) + integer(1)},
    };
    const std::string body = "return {#KEYS, #ARGV}";
    // Loading the body first lets the EVALSHA half find a cached script, so the rows with a valid
    // count run the same code as under EVAL.
    const std::string sha = sha_of(body);
    for (const auto& c : cases) {
        std::vector<std::string> request = {"LUAU.EVAL", body};
        request.insert(request.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(send(request), c.expected) << "eval " << c.tail[0];
        // Only the command name and the script slot are replaced. The tail stays as it was, so
        // both commands are judged on identical key-count input.
        request[0] = "LUAU.EVALSHA";
        request[1] = sha;
        EXPECT_EQ(send(request), c.expected) << "evalsha " << c.tail[0];
    }
    // The key count is checked before the digest is looked at.
    EXPECT_EQ(send({"LUAU.EVALSHA", "0000", "-1"}), err("ERR Number of keys can't be negative"));
}

TEST_F(LuauScriptTest, ArityTexts) {
    EXPECT_EQ(send({"LUAU.EVAL", "return 1"}), err("ERR wrong number of arguments for 'luau.eval' command"));
    EXPECT_EQ(send({"LUAU.EVALSHA", std::string(kEmptySha)}),
              err("ERR wrong number of arguments for 'luau.evalsha' command"));
    EXPECT_EQ(send({"LUAU.SCRIPT"}), err("ERR wrong number of arguments for 'luau.script' command"));
    // The engine's own checks, for callers that bypass the command table (the SBE path).
    std::string out;
    // These spans leave out the command name, so a single element is a script without its key
    // count. All three calls append to the same string, and the joined expectation checks that
    // each one adds its error without clearing what is already there.
    const std::string_view one[] = {"return 1"};
    engine.eval(one, out);
    engine.eval_sha(one, out);
    engine.script({}, out);
    EXPECT_EQ(out, err("ERR wrong number of arguments for 'luau.eval' command") +
                       err("ERR wrong number of arguments for 'luau.evalsha' command") +
                       err("ERR wrong number of arguments for 'luau.script' command"));
}

TEST_F(LuauScriptTest, ScriptSubcommandsAndCache) {
    const std::string body = "return 'cached'";
    const std::string sha = sha_of(body);
    EXPECT_EQ(sha.size(), 40u);
    std::string upper = sha;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(send({"LUAU.EVALSHA", upper, "0"}), bulk("cached"));
    EXPECT_EQ(send({"luau.script", "load", body}), bulk(sha));
    // EXISTS with no digests is an empty array, not an error, while LOAD insists on exactly one
    // body. With digests, it answers one flag for each in request order, and upper-case hex finds
    // the same entry.
    EXPECT_EQ(send({"LUAU.SCRIPT", "EXISTS"}), array(0));
    EXPECT_EQ(send({"LUAU.SCRIPT", "exists", upper, "nope", sha}),
              array(3) + integer(1) + integer(0) + integer(1));

    const std::string unknown = err("ERR Unknown SCRIPT subcommand or wrong number of arguments");
    EXPECT_EQ(send({"LUAU.SCRIPT", "LOAD"}), unknown);
    EXPECT_EQ(send({"LUAU.SCRIPT", "LOAD", body, body}), unknown);
    EXPECT_EQ(send({"LUAU.SCRIPT", "FOO"}), unknown);

    // LOAD compiles without running.
    const std::string writer_sha = sha_of("redis.call('SET', 'loaded', '1')");
    EXPECT_EQ(send({"EXISTS", "loaded"}), integer(0));

    // FLUSH accepts trailing words, even one it has no use for, and still empties the cache.
    EXPECT_EQ(send({"LUAU.SCRIPT", "FLUSH", "ASYNC", "extra"}), ok());
    EXPECT_EQ(send({"LUAU.SCRIPT", "EXISTS", sha, writer_sha}), array(2) + integer(0) + integer(0));
    EXPECT_EQ(send({"LUAU.EVALSHA", sha, "0"}), err("NOSCRIPT No matching script. Please use LUAU.EVAL."));
    // EVAL files the body again after the flush, which is why the EVALSHA that follows succeeds
    // without another LOAD.
    EXPECT_EQ(eval(body), bulk("cached"));
    EXPECT_EQ(send({"LUAU.EVALSHA", sha, "0"}), bulk("cached"));
}

TEST_F(LuauScriptTest, EvalFilesTheBodyEvenWhenItsRunFails) {
    const std::string body = "error('always')";
    const std::string first = eval(body);
    EXPECT_EQ(first.rfind("-ERR user_script:1: always", 0), 0u) << first;
    std::array<char, 40> digest{};
    // The digest is computed here and not taken from sha_of, because sha_of runs LOAD and would
    // put the body in the cache itself. EVALSHA would then succeed even if the failed EVAL had
    // filed nothing.
    script_shared::sha1_hex_into(body, digest.data());
    EXPECT_EQ(send({"LUAU.EVALSHA", std::string(digest.data(), 40), "0"}), first);
}

TEST_F(LuauScriptTest, CompileErrorsAreRepliedAndNeverCached) {
    const char* bodies[] = {
        "return +", "local x = \n\n = 1",
        "\x1bLua\x51",           // a precompiled chunk is compiled as text like any body
        "\x06\x03\x00\x00\x01",  // so is something shaped like Luau bytecode
    };
    for (const char* body : bodies) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR Error compiling script (new function): ", 0), 0u) << reply;
        // The first line feed must be the last byte and the first carriage return the one before
        // it. Compiler messages or quoted source with line breaks must therefore be flattened, or
        // the client would see the reply end early.
        EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
        EXPECT_EQ(reply.find('\r'), reply.size() - 2) << reply;
        const std::string load = send({"LUAU.SCRIPT", "LOAD", body});
        EXPECT_EQ(load, reply);
        std::array<char, 40> digest{};
        // LOAD answered with an error and gave no digest, so it is computed here to ask whether
        // either attempt left an entry behind.
        script_shared::sha1_hex_into(body, digest.data());
        EXPECT_EQ(send({"LUAU.SCRIPT", "EXISTS", std::string(digest.data(), 40)}), array(1) + integer(0));
    }
}

// Run errors: a table's err text as it is, everything else through the error-code rule.
TEST_F(LuauScriptTest, RunErrorShaping) {
    // A table's err text is sent without an added code, even in lower case, and a number there
    // becomes text. A string error keeps its first word if that is an upper-case code like
    // WRONGTYPE, otherwise ERR goes in front. Looking up err may run a metamethod: its value is
    // used, and if it raises, the reply falls back to "script error". Passing level 0 to error
    // keeps the script position out of the text.
    const ReplyCase cases[] = {
        {"error({err = 'lower case text'})", err("lower case text")},
        {"error({err = 'a\\r\\nb'})", err("a  b")},
        {"error({err = 42})", err("42")},
        {"error({})", err("script error")},
        {"error({err = true})", err("script error")},
        {"error(setmetatable({}, {__index = function() error('inner') end}))", err("script error")},
        {"error(setmetatable({}, {__index = function() return 'FROM META' end}))", err("FROM META")},
        {"error('WRONGTYPE custom', 0)", err("WRONGTYPE custom")},
        {"error('plain', 0)", err("ERR plain")},
        {"error(nil)", err("ERR script error")},
        {"error(true)", err("ERR script error")},
        {"error('line\\nbreak', 0)", err("ERR line break")},
        {"coroutine.yield()", ""},  // filled below: any error, never a crash
    };
    for (const ReplyCase& c : cases) {
        const std::string reply = eval(c.body);
        // An empty expectation means that the wording is left open and only an error reply is
        // required.
        if (c.expected.empty()) {
            EXPECT_EQ(reply.rfind("-ERR ", 0), 0u) << c.body << reply;
        } else {
            EXPECT_EQ(reply, c.expected) << c.body;
        }
    }
    EXPECT_EQ(eval("return 'still serving'"), bulk("still serving"));
}

// Joins copies of a multi-character piece, which std::string's fill constructor cannot do. Zero or
// negative times gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Bodies that would make a recursive compiler overflow the native stack.
TEST_F(LuauScriptTest, DeeplyNestedBodiesDoNotCrash) {
    // The three bodies nest through different grammar rules: a chain of unary operators,
    // parentheses and table constructors. Each must end in a normal compile error, since a native
    // stack overflow would take down the whole test process.
    for (const std::string& body :
         {"return " + repeat("not ", 50000) + "1", "return " + std::string(100000, '(') + "1",
          "return " + std::string(100000, '{')}) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR Error compiling script (new function): ", 0), 0u) << reply;
    }
    EXPECT_EQ(eval("return 1"), integer(1));
}

TEST_F(LuauScriptTest, ResultsThatNestTooDeeplyFailAndTheEngineRecovers) {
    // The first table contains itself, so converting it would never end without a depth limit. The
    // second is finite but 20000 links deep, so detecting cycles alone would not be enough.
    for (const char* body : {"local t = {} t[1] = t return t",
                             "local t = {} local c = t for i = 1, 20000 do local n = {} c[1] = n"
                             " c = n end return t"}) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR ", 0), 0u) << reply;
        EXPECT_NE(reply.find("resp return too deep"), std::string::npos) << reply;
    }
    // Comparing the exact bytes right after the two failures shows that no partly built reply is
    // left in front of the next one.
    EXPECT_EQ(eval("return {{1}}"), array(1) + array(1) + integer(1));
}

// Each run has its own globals; the shared environment is read-only.
TEST_F(LuauScriptTest, SandboxIsolatesRuns) {
    EXPECT_EQ(eval("counter = 5 return counter"), integer(5));
    EXPECT_EQ(eval("return counter"), null2());
    // A plain global assignment lands in the run's own table, as with counter above, but writing
    // through _G or into a library table reaches the shared environment and must raise.
    for (const char* body : {"redis.call = nil", "redis.extra = 1", "string.len = nil", "_G.shared = 1",
                             "server.pcall = print"}) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR user_script:1: ", 0), 0u) << body << reply;
        EXPECT_NE(reply.find("readonly"), std::string::npos) << body << reply;
    }
    // redis.extra is nil and ends the array, so only the first two values are sent. They show that
    // redis.call and string.len survived the attempts to remove them.
    EXPECT_EQ(eval("return {redis.call('PING').ok, string.len('abc'), redis.extra, shared}"),
              array(2) + bulk("PONG") + integer(3));
    EXPECT_EQ(eval("return getmetatable('').__index == string"), integer(1));
}

// redis.call and redis.pcall: arguments, the blocklist and error replies.
TEST_F(LuauScriptTest, NestedCalls) {
    // Rows share one keyspace and depend on their order: a later row reads the k set by the first,
    // and the rows on s need the 'abc' stored before them. A status arrives as a table with an ok
    // field and a missing value as false. INCR on 10 gives 11, and 11 + 0.5 is cut back to 11. A
    // failed command raises a table with err, but a bad argument raises a plain string, which
    // gains ERR only when it becomes the reply.
    const ReplyCase cases[] = {
        {"return redis.call('SET', 'k', 'v')", ok()},
        {"return redis.call('GET', 'k')", bulk("v")},
        {"return redis.call('GET', 'missing') == false", integer(1)},
        {"return redis.call('SET', 'k', 'v').ok", bulk("OK")},
        {"redis.call('SET', 'n', 10) return redis.call('INCR', 'n') + 0.5", integer(11)},
        {"redis.call('SET', 'f', 1.5) return redis.call('GET', 'f')", bulk("1.5")},
        {"redis.call('RPUSH', 'l', 'a', 'b') return redis.call('LRANGE', 'l', 0, -1)",
         array(2) + bulk("a") + bulk("b")},
        {"return redis.call('SET', 'k', true)",
         err("ERR Lua redis lib command arguments must be strings or integers")},
        {"return redis.pcall('SET', 'k', {})",
         err("ERR Lua redis lib command arguments must be strings or integers")},
        {"return redis.call('SET', 'k', vector.create(1, 2, 3))",
         err("ERR Lua redis lib command arguments must be strings or integers")},
        {"return redis.call()", err("ERR Please specify at least one argument for this redis lib call")},
        {"return redis.pcall()", err("ERR Please specify at least one argument for this redis lib call")},
        {"return redis.call('Luau.Eval', 'return 1', '0')",
         err("ERR This Redis command is not allowed from script")},
        {"return redis.pcall('eval', 'return 1', '0')",
         err("ERR This Redis command is not allowed from script")},
        {"return redis.call('quickjs.script', 'flush')",
         err("ERR This Redis command is not allowed from script")},
        {"return redis.call('multi')", err("ERR This Redis command is not allowed from script")},
        {"redis.call('SET', 's', 'abc') return redis.call('INCR', 's')",
         err("ERR value is not an integer or out of range")},
        {"local r = redis.pcall('INCR', 's') return {type(r), r.err}",
         array(2) + bulk("table") + bulk("ERR value is not an integer or out of range")},
        {"local ok, e = pcall(redis.call, 'INCR', 's') return {ok, e.err}",
         array(2) + null2() + bulk("ERR value is not an integer or out of range")},
        {"return pcall(redis.call, 'SET', 'k', false)", null2()},
        {"return select(2, pcall(redis.call, 'SET', 'k', false))",
         bulk("Lua redis lib command arguments must be strings or integers")},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
    // The reply to the same command sent directly is the reference, so the script must pass the
    // error through unchanged whether it was raised or returned.
    const std::string unknown = send({"nosuch"});
    EXPECT_EQ(unknown.rfind("-ERR unknown command", 0), 0u) << unknown;
    EXPECT_EQ(eval("return redis.pcall('nosuch')"), unknown);
    EXPECT_EQ(eval("return redis.call('nosuch')"), unknown);
}

TEST_F(LuauScriptTest, WritesStayAndReachTheWriteHookWhenTheScriptFails) {
    // Both writes come before the error. There is no rollback, so the keys stay and the hook must
    // have been given both, or a replica would drift from this engine.
    const std::string reply = eval("redis.call('SET', 'a', '1') redis.call('SET', 'b', '2') error('late')");
    EXPECT_EQ(reply.rfind("-ERR user_script:1: late", 0), 0u) << reply;
    EXPECT_EQ(send({"MGET", "a", "b"}), array(2) + bulk("1") + bulk("2"));
    EXPECT_EQ(replicated, (std::vector<std::string>{"SET", "SET"}));
    // Reads are not handed to the hook, and neither is the script command itself.
    EXPECT_EQ(eval("return redis.call('GET', 'a')"), bulk("1"));
    EXPECT_EQ(replicated.size(), 2u);
}

TEST_F(LuauScriptTest, PublishFromAScriptReturnsTheReceiverCount) {
    EXPECT_EQ(eval("return redis.call('PUBLISH', 'news', 'hello')"), integer(7));
    // ASSERT stops the test here on a wrong count, because indexing an empty vector below would be
    // undefined behaviour.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].channel, "news");
    EXPECT_EQ(published[0].message, "hello");
}

TEST_F(LuauScriptTest, RepliesAreResp2ForAResp3ClientButForTheNull) {
    // A map reply, marked by %, confirms that the connection now speaks RESP3. The later requests
    // rely on that.
    EXPECT_EQ(send({"HELLO", "3"}).substr(0, 1), "%");
    EXPECT_EQ(send({"HSET", "h", "f", "1"}), integer(1));
    EXPECT_EQ(eval("return nil"), null3());
    // A direct RESP3 client would get HGETALL as a map. Through a script it is a flat array of
    // field and value, and only nulls take the RESP3 form, also inside an array.
    EXPECT_EQ(eval("return redis.call('HGETALL', 'h')"), array(2) + bulk("f") + bulk("1"));
    EXPECT_EQ(eval("return redis.call('GET', 'none')"), null3());
    EXPECT_EQ(eval("return {1, false}"), array(2) + integer(1) + null3());
}

class LuauScriptOnReplicaTest : public LuauScriptFixture {
protected:
    LuauScriptOnReplicaTest() : LuauScriptFixture(true) {}
};

TEST_F(LuauScriptOnReplicaTest, WritesAreRefusedAndReadsWork) {
    // The refusal keeps READONLY as its error code with no ERR in front, so clients can still
    // recognise it. The GET afterwards also shows that the refused write stored nothing.
    EXPECT_EQ(eval("return redis.call('SET', 'k', 'v')"),
              err("READONLY You can't write against a read-only replica."));
    EXPECT_EQ(eval("return redis.call('GET', 'k')"), null2());
}

// redis.log writes one line per call to standard error, line breaks flattened.
TEST_F(LuauScriptTest, Log) {
    // Values that are neither strings nor numbers are left out, but a separator before the next
    // one stays, which explains the double space when the first is a table. Levels are cut toward
    // zero and held to the 32-bit range, so -7.9 logs as -7 and 1e20 as 2147483647, while NaN logs
    // as 0. Each line-break byte becomes a space, so a message cannot start a second log line, and
    // a zero byte ends the text.
    const struct {
        const char* body;
        std::string line;
    } cases[] = {
        {"redis.log(redis.LOG_WARNING, 'a', {}, 'b')", "skelda-core luau script (level 3): a b\n"},
        {"redis.log(3, {}, 'b')", "skelda-core luau script (level 3):  b\n"},
        {"redis.log(0, 'n', 5, 2.5)", "skelda-core luau script (level 0): n 5 2.5\n"},
        {"redis.log(-7.9, 'x')", "skelda-core luau script (level -7): x\n"},
        {"redis.log(1e20, 'big')", "skelda-core luau script (level 2147483647): big\n"},
        {"redis.log(0/0, 'nan')", "skelda-core luau script (level 0): nan\n"},
        {"redis.log(2, 'forged\\nskelda-core: listening\\r\\n')",
         "skelda-core luau script (level 2): forged skelda-core: listening  \n"},
        {"redis.log(2, 'cut\\0here')", "skelda-core luau script (level 2): cut\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const std::string reply = eval(c.body);
        // The capture is closed before the checks, so it holds only what this one script wrote and
        // the next row can start a new one.
        const std::string line = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply, null2()) << c.body;
        EXPECT_EQ(line, c.line) << c.body;
    }
    // Naming std::pair turns both literals into const char*, so the rows have one type despite
    // their different lengths. The string '3' is refused as a level, with no conversion to a
    // number.
    for (const auto& [body, text] :
         {std::pair{"redis.log('3', 'a')", "First argument must be a number (log level).\r\n"},
          std::pair{"redis.log(3)", "redis.log() requires two arguments or more.\r\n"}}) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR ", 0), 0u) << reply;
        EXPECT_NE(reply.find(text), std::string::npos) << reply;
    }
}

}  // namespace
}  // namespace skelda::core
