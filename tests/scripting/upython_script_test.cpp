// The MicroPython engine through the real command layer: conversions both ways with exact reply
// bytes, exception shaping, the cache and its digests, call and pcall, blocked commands, the
// module `redis`, the heap, and the faults the engine must not have: cached functions freed by a
// script, deep recursion overflowing the server's stack, and self-containing replies.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/engine_slots.h"
#include "scripting/script_harness.h"
#include "scripting/script_sha1.h"
#include "scripting/upython_script.h"

namespace skelda::core::testing {
namespace {

// Sends UPYTHON requests to an engine and compares the reply strings with RESP bytes built by
// helpers such as bulk and integer. In the fixture, eval puts a body and its key count into a
// request, and run places the engine in the options slot before passing the request to the
// harness. Nested commands leave the engine through the dispatch of the probe, whose list of
// writes shows what really ran. Store, cache and interpreter live as long as one test, so inside a
// test later bodies can read keys that earlier ones wrote. The last test builds its engines by
// hand, because it needs several at once.
std::string digest(const std::string& body) {
    char hex[40];
    script_shared::sha1_hex_into(body, hex);
    // The buffer holds forty digits and no terminating zero, so the length has to be given;
    // reading it as a C string would run past its end.
    return std::string(hex, sizeof hex);
}

class UPythonScript : public ::testing::Test {
protected:
    // What follows the body starts with the key count: the default "0" gives a script no keys and
    // no arguments, while {"1", "a", "b"} makes KEYS ['a'] and ARGV ['b'].
    std::string eval(const std::string& body, std::vector<std::string> rest = {"0"}) {
        std::vector<std::string> request{"UPYTHON.EVAL", body};
        request.insert(request.end(), rest.begin(), rest.end());
        return run(request);
    }
    // Through the parser and the execution frame, with the engine in its options slot.
    std::string run(const std::vector<std::string>& request) {
        slots.put(h.base_options, ScriptEngineKind::upython, engine);
        return h.run(client, request);
    }

    // The order of these members matters. The engine takes the store from h and the dispatch from
    // probe, so both must be built before it, and as members are destroyed in reverse order, both
    // outlive it.
    RespHarness h;
    Connection& client = h.connect();
    DispatchProbe probe;
    UPythonEngine engine{h.store, probe.dispatch()};
    EngineSlots slots;
};

// A script answers through the global `reply`, not through its return value: `return 5` gives
// null, and a bare return ends the body but keeps what `reply` held by then. Floats become bulk
// strings with up to 17 significant digits, so 0.1 reads 0.10000000000000001 and 3.0 reads 3. In a
// dict a string under 'err' wins over one under 'ok', and a value that is not a string is passed
// over. Types without a RESP form, such as a range or a function, become null.
TEST_F(UPythonScript, RepliesFromPythonValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"reply = 42", integer(42)},
        {"reply = -7", integer(-7)},
        {"reply = 9223372036854775807", integer(9223372036854775807LL)},
        {"reply = -9223372036854775807", integer(-9223372036854775807LL)},
        {"reply = True", integer(1)},
        {"reply = False", null2()},
        {"reply = None", null2()},
        {"x = 42", null2()},
        {"return 5", null2()},
        {"reply = 1\nif True:\n  return\nreply = 2", integer(1)},
        {"reply = 3.0", bulk("3")},
        {"reply = 2.5", bulk("2.5")},
        {"reply = 0.1", bulk("0.10000000000000001")},
        {"reply = -0.0", bulk("-0")},
        {"reply = float('inf')", bulk("inf")},
        {"reply = ''", bulk("")},
        {"reply = b'a\\x00b'", bulk(std::string("a\0b", 3))},
        {"reply = 'x' * 300", bulk(std::string(300, 'x'))},
        {"reply = ['a', 1, None]", array(3) + bulk("a") + integer(1) + null2()},
        {"reply = (1, 2)", array(2) + integer(1) + integer(2)},
        {"reply = []", array(0)},
        {"reply = redis.error('oops')", err("oops")},
        {"reply = redis.error('WRONGTYPE x')", err("WRONGTYPE x")},
        {"reply = redis.status('fine')", simple("fine")},
        {"reply = redis.status('a\\r\\nb')", simple("a  b")},
        {"reply = {'err': 5}", null2()},
        {"reply = {'err': 5, 'ok': 'x'}", simple("x")},
        {"reply = {'err': 'e', 'ok': 'x'}", err("e")},
        {"reply = {}", null2()},
        {"reply = {'a': 1}", null2()},
        {"reply = [redis.error('a'), redis.status('b')]", array(2) + err("a") + simple("b")},
        {"reply = range(3)", null2()},
        {"def f(): pass\nreply = f", null2()},
        {"class C: pass\nreply = C()", null2()},
        {"reply = 1j", null2()},
        {"reply = KEYS[0] + ARGV[0]", bulk("ab")},
    };
    for (const auto& [body, reply] : cases) {
        // The one body that reads KEYS is sent with key "a" and argument "b", which it joins to
        // "ab"; the others run with a key count of zero.
        const bool with_keys = body.find("KEYS") != std::string::npos;
        EXPECT_EQ(with_keys ? eval(body, {"1", "a", "b"}) : eval(body), reply) << body;
    }
    // An int beyond the signed 64-bit range fails the whole answer.
    for (const std::string body :
         {"reply = 9223372036854775808", "reply = -9223372036854775808", "reply = [1, 2**64]"}) {
        // The accepted range is symmetric: -9223372036854775807 passes in the table above, but one
        // less is refused although int64_t could hold it. The list fails as a whole, so its first
        // element does not go out ahead of the error.
        EXPECT_EQ(eval(body), err("ERR OverflowError: overflow converting long int to machine word")) << body;
    }
}

// The rows share one store and run in order: RPUSH answers 2, which the script raises to 3, and
// the next row reads that list back. A status reply reaches Python as a plain str, so returning it
// gives a bulk string until redis.status wraps it again. An error raises Exception under call,
// which puts "ERR Exception: " before the server's own text, while pcall hands back that text as a
// str.
TEST_F(UPythonScript, ServerRepliesAndCallArguments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"reply = redis.call('SET', 'k', 'v')", bulk("OK")},
        {"reply = redis.status(redis.call('SET', 'k', 'v'))", ok()},
        {"reply = redis.call('GET', 'missing') is None", integer(1)},
        {"reply = redis.call('LRANGE', 'missing', 0, -1) == []", integer(1)},
        {"reply = redis.call('RPUSH', 'l', 'a', 'b') + 1", integer(3)},
        {"reply = redis.call('LRANGE', 'l', 0, -1)", array(2) + bulk("a") + bulk("b")},
        {"redis.call('SET', 'f', 2.5)\nreply = redis.call('GET', 'f')", bulk("2.5")},
        {"redis.call('SET', 'f', 10)\nreply = redis.call('GET', 'f')", bulk("10")},
        {"redis.call('SET', 'f', 0.1)\nreply = redis.call('GET', 'f')", bulk("0.10000000000000001")},
        {"redis.call('SET', 'f', b'by')\nreply = redis.call('GET', 'f')", bulk("by")},
        {"reply = redis.pcall('GET')", bulk("ERR wrong number of arguments for 'get' command")},
        {"redis.call('GET')", err("ERR Exception: ERR wrong number of arguments for 'get' command")},
        {"try:\n  redis.call('NOSUCH')\nexcept Exception as e:\n  reply = str(e)",
         bulk("ERR unknown command 'NOSUCH'")},
        {"redis.call('UPYTHON.EVAL', 'x', 0)",
         err("ERR Exception: This Redis command is not allowed from script")},
        {"reply = redis.pcall('eval', 'x', 0)", bulk("This Redis command is not allowed from script")},
        {"redis.call('SET', 'k', 2**70)",
         err("ERR OverflowError: overflow converting long int to machine word")},
        {"redis.call()", err("ERR TypeError: function missing 1 required positional arguments")},
        {"redis.call('GET', key='k')", err("ERR TypeError: function doesn't take keyword arguments")},
        {"reply = redis.sha1hex('abc')", bulk("a9993e364706816aba3e25717850c26c9cd0d89d")},
        {"reply = redis.sha1hex(b'')", bulk("da39a3ee5e6b4b0d3255bfef95601890afd80709")},
        {"redis.sha1hex(5)", err("ERR TypeError: can't convert 'int' object to str implicitly")},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(eval(body), reply) << body;

    // A refused argument runs nothing, under pcall too.
    probe.writes.clear();
    // The refusal is a TypeError raised by the function itself, so pcall does not turn it into a
    // value, and the text names redis.call for both functions.
    for (const std::string bad : {"True", "None", "[1]", "{}"}) {
        for (const std::string fn : {"call", "pcall"}) {
            EXPECT_EQ(eval("redis." + fn + "('SET', 'z', " + bad + ")"),
                      err("ERR TypeError: redis.call arguments must be str, bytes, int or float"))
                << fn << " " << bad;
        }
    }
    // The list was cleared after the table above, whose rows had written keys, so it is empty only
    // if none of the eight refused calls got as far as the dispatch.
    EXPECT_TRUE(probe.writes.empty());

    // Any byte a value holds comes back unchanged.
    const std::string binary("\x00\xff\r\n\x80z", 6);
    // The value holds a zero byte, hence the explicit length of 6. It also holds a CR LF pair and
    // bytes that are not valid UTF-8; a bulk string carries its length, so these need no
    // replacement, unlike line breaks in a status or error.
    ASSERT_EQ(h.run(h.connect(), {"SET", "bin", binary}), ok());
    EXPECT_EQ(eval("reply = redis.call('GET', KEYS[0])", {"1", "bin"}), bulk(binary));
}

// The reply is "ERR ", the exception's type, a colon, a space and the message, so ValueError
// without arguments ends in that space. A line break in the message becomes a space, since a RESP
// error is one line. An error code inside the message stays plain text because the type name comes
// first.
TEST_F(UPythonScript, ExceptionsBecomeOneErrorLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"raise Exception('boom')", err("ERR Exception: boom")},
        {"raise ValueError", err("ERR ValueError: ")},
        // A message of several lines is kept whole, so the reply names what went wrong.
        {"raise Exception('two\\nlines')", err("ERR Exception: two lines")},
        {"raise Exception('first\\nWRONGTYPE kept')", err("ERR Exception: first WRONGTYPE kept")},
        {"n", err("ERR NameError: name 'n' isn't defined")},
        {"import json", err("ERR ImportError: no module named 'json'")},
        {"open('/etc/passwd')", err("ERR NameError: name 'open' isn't defined")},
        {"input()", err("ERR NameError: name 'input' isn't defined")},
        {"redis.log('hello')", err("ERR TypeError: function takes 2 positional arguments but 1 were given")},
        {"import redis as r\nreply = r is redis", integer(1)},
        {"import gc\ngc.collect()\nreply = gc.isenabled()", integer(1)},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(eval(body), reply) << body;
    // The body's syntax is checked once, when it is first seen.
    const std::string bad = "reply = (";
    const std::string compile = eval(bad);
    EXPECT_EQ(compile.rfind("-ERR Error compiling script: SyntaxError: ", 0), 0u) << compile;
    EXPECT_EQ(eval("break"), err("ERR Error compiling script: SyntaxError: 'break'/'continue' outside loop"));
    // A body that fails to compile is not kept, so its digest stays unknown. The body below
    // compiles and raises only when it runs, so it is in the cache despite its error.
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "EXISTS", digest(bad)}), array(1) + integer(0));
    EXPECT_EQ(eval("raise Exception('late')"), err("ERR Exception: late"));
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "EXISTS", digest("raise Exception('late')")}), array(1) + integer(1));
}

TEST_F(UPythonScript, CacheDigestsAndScriptSubcommands) {
    const std::string body = "reply = ARGV[0]";
    const std::string sha = digest(body);
    // Subcommand names match in either case, and loading the same body twice gives the same
    // digest.
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "load", body}), bulk(sha));
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "LOAD", body}), bulk(sha));
    std::string upper = sha;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(run({"UPYTHON.EVALSHA", upper, "0", "x"}), bulk("x"));
    // Upper-case digests match as well, and a string that is no digest counts as absent instead of
    // failing the command.
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "EXISTS", upper, "nope"}), array(2) + integer(1) + integer(0));
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "EXISTS"}), array(0));
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "LOAD", "reply = ("}).rfind("-ERR Error compiling script: ", 0), 0u);
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "FLUSH", "x", "y"}), ok());
    EXPECT_EQ(run({"UPYTHON.EVALSHA", sha, "0"}),
              err("NOSCRIPT No matching script. Please use UPYTHON.EVAL."));

    // The key count is checked before the digest is looked up, so an unknown digest with -1
    // reports the count and not NOSCRIPT. "+0" is no integer here, but "-0" is read as zero, so
    // the last row succeeds.
    const std::vector<ScriptCase> refusals = {
        {{"UPYTHON.EVAL", "reply = 1"}, err("ERR wrong number of arguments for 'upython.eval' command")},
        {{"UPYTHON.EVALSHA", "a"}, err("ERR wrong number of arguments for 'upython.evalsha' command")},
        {{"UPYTHON.SCRIPT"}, err("ERR wrong number of arguments for 'upython.script' command")},
        {{"UPYTHON.SCRIPT", "LOAD", "a", "b"},
         err("ERR Unknown SCRIPT subcommand or wrong number of arguments")},
        {{"UPYTHON.SCRIPT", "FOO"}, err("ERR Unknown SCRIPT subcommand or wrong number of arguments")},
        {{"UPYTHON.EVALSHA", "nope", "-1"}, err("ERR Number of keys can't be negative")},
        {{"UPYTHON.EVAL", "reply = 1", "2", "k"},
         err("ERR Number of keys can't be greater than number of args")},
        {{"UPYTHON.EVAL", "reply = 1", "+0"}, err("ERR value is not an integer or out of range")},
        {{"UPYTHON.EVAL", "reply = len(KEYS)", "-0"}, integer(0)},
    };
    for (const ScriptCase& c : refusals) EXPECT_EQ(run(c.request), c.reply) << c.request.back();
}

// Nothing one script binds reaches the next: its globals are emptied, and the module redis,
// shared by all, cannot be changed.
TEST_F(UPythonScript, GlobalsResetAndTheModuleCannotBeChanged) {
    EXPECT_EQ(eval("n = 1\nreply = n"), integer(1));
    EXPECT_EQ(eval("reply = n"), err("ERR NameError: name 'n' isn't defined"));
    // The same module object is tried by assignment, replacement, deletion, setattr and an alias
    // from import; each way must end in AttributeError.
    for (const std::string body : {"redis.n = 5", "redis.call = len", "del redis.call",
                                   "setattr(redis, 'pcall', 1)", "import redis as r\nr.call = None"}) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR AttributeError: ", 0), 0u) << body << ": " << reply;
    }
    EXPECT_EQ(run({"UPYTHON.SCRIPT", "FLUSH"}), ok());
    // The refused changes left no trace: `n` is absent, which shows as null, and call and pcall
    // still reach the server, also after the flush.
    EXPECT_EQ(eval("reply = [hasattr(redis, 'n'), redis.call('PING'), redis.pcall('PING')]"),
              array(3) + null2() + bulk("PONG") + bulk("PONG"));
}

// The roots that keep cached functions alive are out of every script's reach: a script that
// tries to empty them and then churns the heap leaves every cached script runnable.
TEST_F(UPythonScript, ScriptsCannotFreeCachedFunctions) {
    std::vector<std::string> digests;
    for (int i = 0; i < 40; ++i) {
        const std::string body = "reply = 'script " + std::to_string(i) + " ' + ARGV[0]";
        digests.push_back(digest(body));
        ASSERT_EQ(run({"UPYTHON.SCRIPT", "LOAD", body}), bulk(digests.back()));
    }
    EXPECT_EQ(eval("reply = [hasattr(redis, '__scripts__'), hasattr(redis, '__globals__')]"),
              array(2) + null2() + null2());
    // Both getattr calls raise AttributeError, which the body catches, so it goes on to collect
    // and then allocates 2000 blocks of 200 bytes. Had a cached function been freed, these blocks
    // could take its memory.
    const std::string attack =
        "for name in ['__scripts__', '__globals__']:\n"
        "  try:\n"
        "    getattr(redis, name).clear()\n"
        "  except AttributeError:\n"
        "    pass\n"
        "import gc\n"
        "gc.collect()\n"
        "junk = [bytes(200) for i in range(2000)]\n"
        "reply = len(junk)";
    EXPECT_EQ(eval(attack), integer(2000));
    // Each round collects, fills the heap with strings of 20 to 80 characters, and then runs all
    // 40 scripts. Every body returns its own number, so a function replaced by another would show
    // as well as a lost one.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(eval("import gc\ngc.collect()\njunk = [str(i) * 20 for i in range(3000)]"), null2());
        for (int i = 0; i < 40; ++i) {
            ASSERT_EQ(run({"UPYTHON.EVALSHA", digests[i], "0", "ok"}),
                      bulk("script " + std::to_string(i) + " ok"))
                << "round " << round << " script " << i;
        }
    }
}

TEST_F(UPythonScript, RecursionAndNestingAreBounded) {
    EXPECT_EQ(eval("def f(n):\n  return f(n + 1)\nf(0)"),
              err("ERR RuntimeError: maximum recursion depth exceeded"));
    // A list that contains itself has no end to convert, so the conversion has to stop at a depth
    // limit. The next two cases show that nesting as such is allowed: 100 levels around a number
    // come back in full.
    EXPECT_EQ(eval("a = []\na.append(a)\nreply = a"),
              err("ERR RuntimeError: script reply is nested too deeply"));
    EXPECT_EQ(eval("a = [1]\nfor i in range(100):\n  a = [a]\nreply = len(a)"), integer(1));
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += array(1);
    EXPECT_EQ(eval("a = 1\nfor i in range(100):\n  a = [a]\nreply = a"), nested + integer(1));
    // Values built in a loop deeper than the C stack could recurse: printing them meets the
    // stack check, and dropping them is the collector's work, which marks without recursion.
    const std::string too_deep = err("ERR RuntimeError: maximum recursion depth exceeded");
    EXPECT_EQ(eval("a = []\nfor i in range(12000):\n  a = [a]\nreply = len(repr(a))"), too_deep);
    EXPECT_EQ(eval("d = {}\nfor i in range(8000):\n  d = {1: d}\nreply = len(str(d))"), too_deep);
    // Collecting once the deep chains have been dropped must return normally, and the body after
    // it shows that the engine still answers.
    EXPECT_EQ(eval("a = None\nd = None\nimport gc\ngc.collect()\nreply = 1"), integer(1));
    EXPECT_EQ(eval("reply = 'alive'"), bulk("alive"));
}

TEST_F(UPythonScript, HeapExhaustionFailsOnlyThatScript) {
    // Only the start is compared, because the text goes on with the size of the failed allocation.
    const std::string reply = eval("x = bytes(2000000)");
    EXPECT_EQ(reply.rfind("-ERR MemoryError: memory allocation failed, allocating ", 0), 0u) << reply;
    EXPECT_EQ(eval("reply = len([i for i in range(1000)])"), integer(1000));
    // A script that turns collection off and fills the heap fails alone: later bodies still
    // compile and run, and collection is on again for them.
    const std::string hog = eval("import gc\ngc.disable()\nx = [bytes(100) for i in range(100000)]");
    EXPECT_EQ(hog.rfind("-ERR MemoryError: ", 0), 0u) << hog;
    EXPECT_EQ(eval("import gc\nreply = [gc.isenabled(), len([bytes(100) for i in range(3000)])]"),
              array(2) + integer(1) + integer(3000));
}

TEST_F(UPythonScript, LogAndPrintWriteToStandardError) {
    ::testing::internal::CaptureStderr();
    // redis.log does not print its level, and a message that is not a str leaves the text empty.
    // CR and LF become one space each, also inside print, so a script's text cannot start a line
    // of its own.
    EXPECT_EQ(eval("redis.log(1, 'hello')\nredis.log(1, 5)\nredis.log(2, 'a\\r\\nb')\n"
                   "print('hi')\nprint('x\\ny', 2)\nreply = 1"),
              integer(1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "skelda-core upython script: hello\nskelda-core upython script: \n"
              "skelda-core upython script: a  b\nhi\nx y 2\n");
}

TEST_F(UPythonScript, NestedCommandsUseTheDispatch) {
    EXPECT_EQ(eval("redis.call('SET', 'a', 1)\nreply = redis.call('INCR', 'a')"), integer(2));
    EXPECT_EQ(probe.writes, (std::vector<std::string>{"SET", "INCR"}));
    // No client in this test subscribes to the channel, so the 3 is the answer of the dispatch and
    // not a count of real receivers.
    EXPECT_EQ(eval("reply = redis.call('PUBLISH', 'ch', 'm')"), integer(3));
    EXPECT_EQ(eval("redis.call('SET', 'b', 1)\nraise Exception('late')"), err("ERR Exception: late"));
    // An exception does not roll back: the SET made before it is visible to another connection.
    EXPECT_EQ(h.run(h.connect(), {"GET", "b"}), bulk("1"));
}

TEST(UPythonEngines, OneInterpreterPerProcess) {
    RespHarness h;
    {
        UPythonEngine first{h.store, {}};
        EXPECT_EQ(run_script(first, {"UPYTHON.EVAL", "reply = 1", "0"}), integer(1));
        // The first engine has run a body and still exists, so this one can be constructed but
        // cannot get an interpreter, and its EVAL reports that as an error reply.
        UPythonEngine second{h.store, {}};
        EXPECT_EQ(run_script(second, {"UPYTHON.EVAL", "reply = 1", "0"}),
                  err("ERR could not initialize scripting engine"));
        // The first engine has this body cached, but the second looks in its own cache and answers
        // NOSCRIPT before it needs an interpreter.
        EXPECT_EQ(run_script(second, {"UPYTHON.EVALSHA", digest("reply = 1"), "0"}),
                  err("NOSCRIPT No matching script. Please use UPYTHON.EVAL."));
    }
    // Leaving the block destroyed both engines and released the interpreter, so a new engine in
    // the same process can start one.
    UPythonEngine after{h.store, {}};
    EXPECT_EQ(run_script(after, {"UPYTHON.EVAL", "reply = 2", "0"}), integer(2));
}

}  // namespace
}  // namespace skelda::core::testing
