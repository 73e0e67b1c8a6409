// QUICKJS.EVAL, QUICKJS.EVALSHA and QUICKJS.SCRIPT through the real command layer, with exact
// reply bytes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"
#include "scripting/quickjs_script.h"
#include "scripting/script_sha1.h"

namespace skelda::core {
namespace {

using testing::array;
using testing::bulk;
using testing::err;
using testing::integer;
using testing::null2;
using testing::ok;

// Rows pairing a script body with its expected reply run one after another on a single engine per
// test, so keys, cached scripts and globals left by one row are visible to the next. The shared
// fixture takes a replica flag, and two thin subclasses fix its value because gtest builds
// fixtures without arguments. EVALSHA tests hash the body locally, so the digest the engine
// reports can be checked against an independent result. Where a reply can't show a side effect,
// the tests read the keyspace, the published and replicated records, or captured stderr.
class QuickJsScriptFixture : public testing::EngineFixture<QuickJsEngine> {
protected:
    explicit QuickJsScriptFixture(bool replica) : EngineFixture(replica) {}

    // The trailing "0" is the key count, so bodies run this way get no keys and no arguments.
    std::string eval(std::string_view body) { return send({"QUICKJS.EVAL", std::string(body), "0"}); }
    std::string sha_of(std::string_view body) {
        script_shared::DigestHex digest;
        script_shared::sha1_hex_into(body, digest.data());
        return std::string(digest.data(), digest.size());
    }
};

class QuickJsScriptTest : public QuickJsScriptFixture {
protected:
    QuickJsScriptTest() : QuickJsScriptFixture(false) {}
};

struct ReplyCase {
    const char* body;
    // Holds the full wire form. array(n) supplies only the header, so nested replies are built by
    // appending the elements after it.
    std::string expected;
};

TEST_F(QuickJsScriptTest, ReturnValuesConvertToResp2) {
    // Whole numbers become integer replies only while they fit 64 bits: 2**53 does, while 9.3e18
    // lies above the maximum of about 9.22e18 and goes out as text. Fractions print with 17
    // significant digits, hence 0.10000000000000001. An array hole becomes a null element. A
    // string err wins over ok, but a non-string err or a throwing getter falls through to ok. CR
    // and LF each turn into one space, which is why "boom  x" has two.
    const ReplyCase cases[] = {
        {"", null2()},
        {"return 1", integer(1)},
        {"return 3.5", bulk("3.5")},
        {"return 0.1", bulk("0.10000000000000001")},
        {"return 9.3e18", bulk("9.3e+18")},
        {"return 2**53", integer(9007199254740992LL)},
        {"return -0", integer(0)},
        {"return NaN", bulk("nan")},
        {"return Infinity", bulk("inf")},
        {"return true", integer(1)},
        {"return false", null2()},
        {"return null", null2()},
        {"return undefined", null2()},
        {"return 'h\\u00e9'", bulk("h\xc3\xa9")},
        {"var a = []; a[0] = 1; a[2] = 3; return a", array(3) + integer(1) + null2() + integer(3)},
        {"return []", array(0)},
        {"return [[1, 'a'], []]", array(2) + array(2) + integer(1) + bulk("a") + array(0)},
        {"return {err: 'boom\\r\\nx'}", err("boom  x")},
        {"return {err: 'E', ok: 'O'}", err("E")},
        {"return {err: 5, ok: 'fine'}", "+fine\r\n"},
        {"return {}", null2()},
        {"return function() {}", null2()},
        {"return new Map()", null2()},
        {"return 10n", null2()},
        {"return new Uint8Array(2)", null2()},
        {"return Promise.resolve(1)", null2()},
        {"return redis.error(5)", "-\r\n"},
        {"return redis.status('PONG')", "+PONG\r\n"},
        {"return {get err() { throw new Error('x'); }, ok: 'getter threw'}", "+getter threw\r\n"},
        {"return redis.sha1hex('abc')", bulk("a9993e364706816aba3e25717850c26c9cd0d89d")},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
}

TEST_F(QuickJsScriptTest, ResultsBeyondTheBoundsFailAndTheEngineRecovers) {
    // A self-containing array and 5000 nested ones hit the same depth limit. The 4e9 row holds no
    // elements at all, so its declared length alone is enough to be refused. Endless recursion
    // surfaces as an ordinary RangeError.
    const ReplyCase cases[] = {
        {"var a = []; a[0] = a; return a", err("ERR resp return too deep")},
        {"var t = []; var c = t; for (var i = 0; i < 5000; i++) { var n = []; c.push(n); c = n; }"
         " return t",
         err("ERR resp return too deep")},
        {"var a = []; a.length = 4e9; return a", err("ERR resp return too large")},
        {"function f(n) { return f(n + 1); } return f(0)",
         err("ERR RangeError: Maximum call stack size exceeded")},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
    // Doubling exhausts memory quickly: thirty rounds already ask for 2^30 characters. Only the
    // error prefix is compared, which leaves the wording of the failure open.
    const std::string memory = eval("var s = 'x'; while (true) s = s + s;");
    EXPECT_EQ(memory.rfind("-ERR ", 0), 0u) << memory;
    // Runs on the engine that just failed, so it shows that the failure did not poison later
    // scripts.
    EXPECT_EQ(eval("return 'alive'"), bulk("alive"));
}

TEST_F(QuickJsScriptTest, NestedCalls) {
    // Number arguments are turned into text by the same rules as returned numbers, so 5.0 is
    // stored as "5" and 0.1 with 17 digits. Integer replies become JavaScript doubles:
    // 9007199254740993 is 2^53 + 1, which a double can't hold, so the script sees
    // 9007199254740992. A failing call throws an Error whose message is the error text, while
    // pcall hands back a value that converts to the same error reply.
    const ReplyCase cases[] = {
        {"return redis.call('SET', 'k', 'v').ok", bulk("OK")},
        {"return redis.call('GET', 'missing')", null2()},
        {"return redis.call('GET', 'missing') === null", integer(1)},
        {"return typeof redis.call('INCR', 'n')", bulk("number")},
        {"redis.call('SET', 'k', 0.1); return redis.call('GET', 'k')", bulk("0.10000000000000001")},
        {"redis.call('SET', 'k', 5.0); return redis.call('GET', 'k')", bulk("5")},
        {"redis.call('SET', 'k', -0); return redis.call('GET', 'k')", bulk("0")},
        {"redis.call('SET', 'k', 1e19); return redis.call('GET', 'k')", bulk("1e+19")},
        {"redis.call('SET', 'k', NaN); return redis.call('GET', 'k')", bulk("nan")},
        {"redis.call('SET', 'k', Infinity); return redis.call('GET', 'k')", bulk("inf")},
        {"redis.call('SET', 'big', '9007199254740993'); return redis.call('INCRBY', 'big', 0)",
         integer(9007199254740992LL)},
        {"redis.call('RPUSH', 'l', 'a', 'b'); return redis.call('LRANGE', 'l', 0, -1)",
         array(2) + bulk("a") + bulk("b")},
        {"return redis.call('SET', 'k', true)",
         err("ERR TypeError: redis call arguments must be strings or numbers")},
        {"return redis.call()", err("ERR TypeError: Please specify at least one argument for a redis call")},
        {"return redis.call('QUICKJS.EVAL', 'return 1', 0)",
         err("ERR TypeError: This Redis command is not allowed from script")},
        {"return redis.pcall('eval', 'return 1', 0)",
         err("ERR TypeError: This Redis command is not allowed from script")},
        {"return redis.pcall('GET')", err("ERR wrong number of arguments for 'get' command")},
        {"return redis.call('GET')", err("ERR wrong number of arguments for 'get' command")},
        {"try { redis.call('GET'); } catch (e) { return e.name + '/' + e.message; }",
         bulk("Error/ERR wrong number of arguments for 'get' command")},
        {"return redis.sha1hex(5)", err("ERR TypeError: redis.sha1hex expects a string")},
        {"return redis.call('PUBLISH', 'news', 'hi')", integer(7)},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
    // Only the last row publishes. This is an ASSERT because the next line indexes the first
    // element, which must exist.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].message, "hi");
}

TEST_F(QuickJsScriptTest, ExceptionTexts) {
    // A plain Error contributes just its message, while other error types keep their name in
    // front. ERR is added unless the message already opens with a code, as "NOPE custom" does.
    // Thrown objects are stringified, so throwing redis.error('x') loses the x. Newlines become
    // spaces because a RESP error must stay on one line.
    const ReplyCase cases[] = {
        {"throw new Error('plain words')", err("ERR plain words")},
        {"throw new Error('NOPE custom')", err("NOPE custom")},
        {"throw new TypeError('bad')", err("ERR TypeError: bad")},
        {"throw 'thrown string'", err("ERR thrown string")},
        {"throw 42", err("ERR 42")},
        {"throw new Error()", err("ERR Error")},
        {"throw {a: 1}", err("ERR [object Object]")},
        {"throw redis.error('x')", err("ERR [object Object]")},
        {"throw new Error('two\\nlines')", err("ERR two lines")},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
    // The text after the prefix comes from the JavaScript parser, so it is not compared.
    const std::string syntax = eval("return (");
    EXPECT_EQ(syntax.rfind("-ERR Error compiling script: SyntaxError: ", 0), 0u) << syntax;
    // A body that fails to compile must not enter the cache, unlike one that compiles and then
    // throws.
    EXPECT_EQ(send({"QUICKJS.EVALSHA", sha_of("return ("), "0"}),
              err("NOSCRIPT No matching script. Please use QUICKJS.EVAL."));
}

TEST_F(QuickJsScriptTest, CacheAndScriptSubcommands) {
    // A body that throws stays cached.
    EXPECT_EQ(eval("throw new Error('again')"), err("ERR again"));
    EXPECT_EQ(send({"QUICKJS.EVALSHA", sha_of("throw new Error('again')"), "0"}), err("ERR again"));

    // LOAD neither writes nor logs; the later EVALSHA does.
    const std::string body = "redis.call('SET', 'loaded', ARGV[0]); return KEYS.length";
    // The uppercase digest is used for the later lookups to show that matching ignores case.
    std::string upper = sha_of(body);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(send({"QUICKJS.SCRIPT", "load", body}), bulk(sha_of(body)));
    EXPECT_EQ(send({"EXISTS", "loaded"}), integer(0));
    // The key count of 1 makes "k" the only key and "v" the first argument, ARGV[0], since these
    // arrays count from zero.
    EXPECT_EQ(send({"QUICKJS.EVALSHA", upper, "1", "k", "v"}), integer(1));
    EXPECT_EQ(send({"GET", "loaded"}), bulk("v"));
    EXPECT_EQ(send({"QUICKJS.SCRIPT", "EXISTS", upper, "nope"}), array(2) + integer(1) + integer(0));
    // With no digests to look up, EXISTS answers with an empty array, whereas LOAD insists on
    // exactly one body.
    EXPECT_EQ(send({"QUICKJS.SCRIPT", "EXISTS"}), array(0));

    const std::string unknown = err("ERR Unknown SCRIPT subcommand or wrong number of arguments");
    EXPECT_EQ(send({"QUICKJS.SCRIPT", "LOAD"}), unknown);
    EXPECT_EQ(send({"QUICKJS.SCRIPT", "LOAD", body, body}), unknown);
    EXPECT_EQ(send({"QUICKJS.SCRIPT", "OTHER"}), unknown);
    EXPECT_EQ(send({"QUICKJS.SCRIPT"}), err("ERR wrong number of arguments for 'quickjs.script' command"));
    EXPECT_EQ(send({"QUICKJS.EVAL", body}), err("ERR wrong number of arguments for 'quickjs.eval' command"));
    EXPECT_EQ(send({"QUICKJS.EVALSHA", "x"}),
              err("ERR wrong number of arguments for 'quickjs.evalsha' command"));
    // The digest is unknown as well, so this reply shows that the key count is parsed before the
    // cache lookup.
    EXPECT_EQ(send({"QUICKJS.EVALSHA", "unknown", "x"}), err("ERR value is not an integer or out of range"));

    // The global object persists across runs and FLUSH.
    const std::string counter = "globalThis.n = (globalThis.n || 0) + 1; return n";
    EXPECT_EQ(eval(counter), integer(1));
    EXPECT_EQ(eval(counter), integer(2));
    EXPECT_EQ(eval(counter), integer(3));
    EXPECT_EQ(send({"QUICKJS.SCRIPT", "FLUSH", "extra"}), ok());
    // FLUSH dropped the loaded script even though it was given a surplus argument.
    EXPECT_EQ(send({"QUICKJS.EVALSHA", upper, "0"}),
              err("NOSCRIPT No matching script. Please use QUICKJS.EVAL."));
    // The count goes on from 3 to 4: flushing discards scripts but keeps the global object.
    EXPECT_EQ(eval(counter), integer(4));
}

// The then callback is only queued as a job. Neither the end of its own script nor the next eval
// drains that queue, so the key must still be absent after both.
TEST_F(QuickJsScriptTest, PromiseReactionsNeverRun) {
    EXPECT_EQ(eval("Promise.resolve().then(() => redis.call('SET', 'later', '1')); return 1"), integer(1));
    EXPECT_EQ(eval("return 2"), integer(2));
    EXPECT_EQ(send({"EXISTS", "later"}), integer(0));
}

TEST_F(QuickJsScriptTest, Log) {
    // A non-numeric level logs as 0, and a missing or non-string message logs as empty text. CR
    // and LF become spaces so that a message can't begin a log line of its own, and a NUL ends the
    // message early.
    const struct {
        const char* body;
        std::string line;
    } cases[] = {
        {"redis.log(3, 'x')", "skelda-core quickjs script (level 3): x\n"},
        {"redis.log('a')", "skelda-core quickjs script (level 0): \n"},
        {"redis.log(1, 7)", "skelda-core quickjs script (level 1): \n"},
        {"redis.log(2, 'forged\\nskelda-core: listening\\r')",
         "skelda-core quickjs script (level 2): forged skelda-core: listening \n"},
        {"redis.log(2, 'cut\\0here')", "skelda-core quickjs script (level 2): cut\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        const std::string reply = eval(c.body);
        // This also ends the capture, which has to happen before the next row starts one, as gtest
        // allows a single stderr capturer at a time.
        const std::string line = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply, null2()) << c.body;
        EXPECT_EQ(line, c.line) << c.body;
    }
}

class QuickJsScriptOnReplicaTest : public QuickJsScriptFixture {
protected:
    QuickJsScriptOnReplicaTest() : QuickJsScriptFixture(true) {}
};

TEST_F(QuickJsScriptOnReplicaTest, WritesAreRefusedAndEarlierWritesStay) {
    EXPECT_EQ(eval("return redis.call('SET', 'k', 'v')"),
              err("READONLY You can't write against a read-only replica."));
    // Reads the key back to show that the refused SET left nothing behind. Reads stay allowed on a
    // replica.
    EXPECT_EQ(eval("return redis.call('GET', 'k')"), null2());
}

TEST_F(QuickJsScriptTest, WritesStayWhenTheScriptThrows) {
    EXPECT_EQ(eval("redis.call('SET', 'a', '1'); redis.call('SET', 'b', '2'); throw new Error('late')"),
              err("ERR late"));
    EXPECT_EQ(send({"MGET", "a", "b"}), array(2) + bulk("1") + bulk("2"));
    // Each nested write is replicated as its own command, in order, so the later throw neither
    // rolls back the data nor withdraws what was recorded.
    EXPECT_EQ(replicated, (std::vector<std::string>{"SET", "SET"}));
}

}  // namespace
}  // namespace skelda::core
