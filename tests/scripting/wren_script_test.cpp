// WREN.EVAL, WREN.EVALSHA and WREN.SCRIPT through the real command layer, with exact reply bytes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.h"
#include "scripting/script_sha1.h"
#include "scripting/wren_script.h"

namespace skelda::core {
namespace {

using testing::array;
using testing::bulk;
using testing::err;
using testing::integer;
using testing::null2;
using testing::ok;

// Runs Wren bodies through the fixture's send and compares the replies byte for byte. eval sends a
// body without keys, and sha_of loads one and cuts the digest out of the reply for a later
// EVALSHA. Two small classes derive from this one and differ only in whether the server is a
// replica. Engine and store last for one test, so its bodies share cache, keys and VM, and several
// tests depend on that: they break something in one run and check in the next that it has been
// restored.
class WrenScriptFixture : public testing::EngineFixture<WrenEngine> {
protected:
    explicit WrenScriptFixture(bool replica) : EngineFixture(replica) {}

    std::string eval(std::string_view body) { return send({"WREN.EVAL", std::string(body), "0"}); }
    std::string sha_of(std::string_view body) {
        const std::string reply = send({"WREN.SCRIPT", "LOAD", std::string(body)});
        // The header "$40\r\n" takes five bytes and the digest the next forty. ASSERT macros need
        // a void function, so a failed load is recorded here and the test goes on.
        EXPECT_EQ(reply.substr(0, 5), "$40\r\n") << reply;
        return reply.substr(5, 40);
    }
};

class WrenScriptTest : public WrenScriptFixture {
protected:
    // TEST_F needs a fixture with a default constructor, so this class fixes the replica flag to
    // false and the tests here may write.
    WrenScriptTest() : WrenScriptFixture(false) {}
};

struct ReplyCase {
    const char* body;
    // In the first table an empty string means that only the start of the reply is compared.
    std::string expected;
};

// A body answers with its return value, and without one the reply is null. Numbers lose their
// fraction towards zero, so -3.9 gives -3; values too large for 64 bits stop at the nearest limit,
// but infinity and NaN give 0. In a map a string under "err" wins over "ok", and other value types
// are passed over. The body that ends in a comment without a line feed shows that the text placed
// after it must not land on the same line.
TEST_F(WrenScriptTest, ReturnValuesConvertToResp2) {
    const ReplyCase cases[] = {
        {"", null2()},
        {"var x = 1", null2()},
        {"return null", null2()},
        {"return 3.9", integer(3)},
        {"return -3.9", integer(-3)},
        {"return 1e300", integer(9223372036854775807LL)},
        {"return -1e300", ":-9223372036854775808\r\n"},
        {"return 0/0", integer(0)},
        {"return 1/0", integer(0)},
        {"return true", integer(1)},
        {"return false", null2()},
        {"return \"a\\0b\"", bulk(std::string_view("a\0b", 3))},
        {"return [1, \"a\", null, [true]]",
         array(4) + integer(1) + bulk("a") + null2() + array(1) + integer(1)},
        {"return []", array(0)},
        {"return Redis.status(\"PONG\")", "+PONG\r\n"},
        {"return Redis.error(\"MYERR bad\")", err("MYERR bad")},
        {"return {\"err\": \"E\", \"ok\": \"O\"}", err("E")},
        {"return {\"err\": 42, \"ok\": \"fine\"}", "+fine\r\n"},
        {"return {\"other\": 1}", null2()},
        {"return {\"err\": \"a\\r\\nb\"}", err("a  b")},
        {"return Fn.new { 1 }", null2()},
        {"return Redis", null2()},
        {"return 1..3", null2()},
        {"return \"%(1 + 2) and %(\"}\")\"", bulk("3 and }")},
        {"return 5 // a trailing comment without a line feed", integer(5)},
        {"/* a { block } */ return \"\"\"raw ( text\"\"\"", bulk("raw ( text")},
        {"var t = []\nvar c = t\nfor (i in 1..299) {\n var n = []\n c.add(n)\n c = n\n}\nreturn t", ""},
    };
    for (const ReplyCase& c : cases) {
        const std::string reply = eval(c.body);
        if (c.expected.empty()) {
            // The last body nests 299 lists inside t, 300 levels in all. Its start is enough to
            // tell an array from the error that deeper results get.
            EXPECT_EQ(reply.substr(0, 4), "*1\r\n") << c.body;
        } else {
            EXPECT_EQ(reply, c.expected) << c.body;
        }
    }
}

TEST_F(WrenScriptTest, KeysArgumentsAndIsolation) {
    EXPECT_EQ(send({"WREN.EVAL", "return [KEYS[0], ARGV[0], KEYS.count, ARGV.count]", "1", "k", "a"}),
              array(4) + bulk("k") + bulk("a") + integer(1) + integer(1));
    const std::string body = "var mine = ARGV[0]\nreturn [mine, KEYS.count]";
    // Both requests carry the same text and so the same digest, yet the second run sees its own
    // argument and key count and nothing of `mine` from the first.
    EXPECT_EQ(send({"WREN.EVAL", body, "0", "first"}), array(2) + bulk("first") + integer(0));
    EXPECT_EQ(send({"WREN.EVAL", body, "1", "k", "second"}), array(2) + bulk("second") + integer(1));
    // The views of a request are gone once its run ends: a compile sees no keys.
    EXPECT_EQ(send({"WREN.EVAL", "return Redis.keys", "1", "secret"}), array(1) + bulk("secret"));
    // The request before it had one key; this one has neither keys nor arguments, so both lists
    // must be empty again.
    EXPECT_EQ(eval("return Redis.keys.count + Redis.argv.count"), integer(0));
}

// Arguments go in as one List. A status comes back as a map with "ok" and an error under pcall as
// a map with "err", so returning such a map gives the original reply again. call aborts the fiber
// instead, and Fiber.try can catch that. Whole numbers are sent without a fraction, others with up
// to 17 significant digits. INCR gives 1, plus 0.5 is 1.5, and the reply cuts it to 1. Forbidden
// commands are matched in either case.
TEST_F(WrenScriptTest, NestedCalls) {
    const ReplyCase cases[] = {
        {"return Redis.call([\"SET\", \"k\", 1])", ok()},
        {"return Redis.call([\"GET\", \"k\"])", bulk("1")},
        {"Redis.call([\"SET\", \"f\", 1.5])\nreturn Redis.call([\"GET\", \"f\"])", bulk("1.5")},
        {"Redis.call([\"SET\", \"f\", 0.1])\nreturn Redis.call([\"GET\", \"f\"])",
         bulk("0.10000000000000001")},
        {"Redis.call([\"SET\", \"f\", 1e20])\nreturn Redis.call([\"GET\", \"f\"])", bulk("1e+20")},
        {"return Redis.call([\"GET\", \"missing\"]) == null", integer(1)},
        {"return Redis.call([\"SET\", \"k\", \"v\"])[\"ok\"]", bulk("OK")},
        {"return Redis.call([\"INCR\", \"n\"]) + 0.5", integer(1)},
        {"Redis.call([\"RPUSH\", \"l\", \"a\", \"b\"])\nreturn Redis.call([\"LRANGE\", \"l\", 0, -1])",
         array(2) + bulk("a") + bulk("b")},
        {"return Redis.call([\"SET\", \"k\", true])",
         err("ERR redis call arguments must be strings or numbers")},
        {"return Redis.pcall(\"GET\")", err("ERR Redis.call/pcall expects a List of arguments")},
        {"return Redis.call([])", err("ERR Please specify at least one argument for a redis call")},
        {"return Redis.call([\"wren.eval\", \"return 1\", \"0\"])",
         err("ERR This Redis command is not allowed from script")},
        {"return Redis.pcall([\"Subscribe\", \"c\"])",
         err("ERR This Redis command is not allowed from script")},
        {"return Redis.pcall([\"GET\"])[\"err\"]", bulk("ERR wrong number of arguments for 'get' command")},
        {"return Redis.call([\"GET\"])", err("ERR wrong number of arguments for 'get' command")},
        {"Redis.call([\"RPUSH\", \"list\", \"x\"])\nreturn Redis.call([\"GET\", \"list\"])",
         err("WRONGTYPE Operation against a key holding the wrong kind of value")},
        {"var f = Fiber.new { Redis.call([\"GET\"]) }\nf.try()\nreturn f.error",
         bulk("ERR wrong number of arguments for 'get' command")},
        {"return Redis.sha1hex(\"abc\")", bulk("a9993e364706816aba3e25717850c26c9cd0d89d")},
        {"return Redis.sha1hex(5)", err("ERR Redis.sha1hex expects a String")},
        {"return Redis.call([\"PUBLISH\", \"news\", \"hi\"])", integer(7)},
    };
    // The rows run in order on one store: the second reads the "1" that the first one set.
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(eval(c.body), c.expected) << c.body;
    }
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].channel, "news");
    const std::string unknown = send({"nosuch"});
    // The expected text is taken from the reply a client gets for the same command. Dropping the
    // leading minus and the final CR LF removes three bytes, hence size() - 3.
    EXPECT_EQ(eval("return Redis.pcall([\"nosuch\"])[\"err\"]"), bulk(unknown.substr(1, unknown.size() - 3)));
}

TEST_F(WrenScriptTest, CompileAndRunErrors) {
    const std::string first_line = eval("var = 3");
    EXPECT_EQ(first_line.rfind("-ERR Error compiling script: at line 5: ", 0), 0u) << first_line;
    // The first line feed must be the last byte: whatever the compiler reports, the error reply
    // stays one line.
    EXPECT_EQ(first_line.find('\n'), first_line.size() - 1);
    EXPECT_EQ(eval("\n\nvar = 3").rfind("-ERR Error compiling script: at line 7: ", 0), 0u);
    // A message gets "ERR " in front unless it already starts with an error code such as
    // WRONGTYPE, and a line break in it becomes a space.
    EXPECT_EQ(eval("Fiber.abort(\"plain words\")"), err("ERR plain words"));
    EXPECT_EQ(eval("Fiber.abort(\"WRONGTYPE kept\")"), err("WRONGTYPE kept"));
    EXPECT_EQ(eval("Fiber.abort(\"two\\nlines\")"), err("ERR two lines"));
    EXPECT_EQ(eval("return 1 + \"a\"").rfind("-ERR ", 0), 0u);
    // A body that fails at run time stays cached.
    const std::string body = "Fiber.abort(\"late\")";
    // The digest is computed here and not with sha_of, because SCRIPT LOAD would put the body in
    // the cache itself and the check below would prove nothing about EVAL.
    script_shared::DigestHex digest;
    script_shared::sha1_hex_into(body, digest.data());
    const std::string sha(digest.data(), digest.size());
    EXPECT_EQ(eval(body), err("ERR late"));
    EXPECT_EQ(send({"WREN.EVALSHA", sha, "0"}), err("ERR late"));
    EXPECT_EQ(eval("return \"alive\""), bulk("alive"));
}

// A body cannot close the wrapper and run code of its own while it is compiled.
TEST_F(WrenScriptTest, BodiesThatEscapeTheWrapperAreRefused) {
    const std::string refused =
        err("ERR Error compiling script: script body must keep its brackets, strings and "
            "comments closed");
    const char* escapes[] = {
        // closes the wrapper, runs a nested write at compile time, reopens it
        ("return 1\n}).call())\n})\nRedis.call([\"SET\", \"escaped\", \"1\"])\n"
         "Redis.stash_(Fn.new{\nRedis.setReply_((Fn.new{"),
        "}",
        ")",
        "return [1}",
        "return \"unterminated",
        "return \"%(1 + 2\"",
        "/* swallows the tail",
        "return \"\"\"raw",
        "return 1 }\0 padding",
    };
    for (const char* body : escapes) {
        // LOAD and EVAL must both refuse, since both compile the body.
        EXPECT_EQ(send({"WREN.SCRIPT", "LOAD", body}), refused) << body;
        EXPECT_EQ(eval(body), refused) << body;
    }
    // The first body holds a SET of this key outside the wrapper; the key's absence shows that
    // none of it ran.
    EXPECT_EQ(send({"EXISTS", "escaped"}), integer(0));
    // The built-in modules would compile source while the script runs.
    for (const char* body :
         {"import \"meta\" for Meta\nreturn Meta.eval(\"1\")", "return 1\nimport \"random\" for Random"}) {
        EXPECT_EQ(eval(body), err("ERR Error compiling script: scripts cannot import modules"));
    }
    // Only the keyword itself is refused: a longer name that starts with it, a string and a
    // comment may contain the word.
    EXPECT_EQ(eval("var important = \"import\" // import\nreturn important"), bulk("import"));
    // These 300 brackets all close, yet the body is refused with the same text, so the check also
    // limits how deeply brackets may nest.
    std::string deep(300, '[');
    deep += std::string(300, ']');
    EXPECT_EQ(eval("return " + deep), refused);
    // Brackets inside strings, interpolations and comments are text, not structure.
    EXPECT_EQ(eval("return \"}) \\\" %(\"(\" + \"]\") /* \" // }"), bulk("}) \" (] /* "));
}

TEST_F(WrenScriptTest, ResultsThatNestTooDeeplyFailAndTheEngineRecovers) {
    // The first list contains itself and the second is a chain of 5001 lists. Both pass the depth
    // limit of the conversion, while 300 levels were accepted in the conversion table.
    for (const char* body :
         {"var l = []\nl.add(l)\nreturn l",
          "var t = []\nvar c = t\nfor (i in 1..5000) {\n var n = []\n c.add(n)\n c = n\n}\n"
          "return t"}) {
        EXPECT_EQ(eval(body), err("ERR resp return too deep")) << body;
    }
    EXPECT_EQ(eval("return [[1]]"), array(1) + array(1) + integer(1));
}

// The engine's repetition replaces the core's Wren loop: same results, same refusals.
TEST_F(WrenScriptTest, StringRepetition) {
    const std::string count_error = err("ERR Count must be a non-negative integer.");
    // A count of -0 is zero, and an empty string repeated a billion times is still empty. For
    // 1000001 copies of three bytes the length is 3000003, and the last three bytes must again be
    // "abc". Fractions, infinity, NaN and values that are no numbers share one error. Two bytes
    // times 3000000000 would need six billion bytes and are refused for their length.
    const ReplyCase cases[] = {
        {"return \"ab\" * 3", bulk("ababab")},
        {"return \"ab\" * 1", bulk("ab")},
        {"return \"ab\" * 0", bulk("")},
        {"return \"ab\" * -0", bulk("")},
        {"return \"\" * 1000000000", bulk("")},
        {"return \"\u00e9\" * 2", bulk("\xc3\xa9\xc3\xa9")},
        {"return (\"abc\" * 1000001).count", integer(3000003)},
        {"return (\"abc\" * 1000001)[3000000..3000002]", bulk("abc")},
        {"return \"ab\" * 3 == \"ababab\"", integer(1)},
        {"return {\"ababab\": 1}[\"ab\" * 3]", integer(1)},  // the result hashes as a string
        {"return \"ab\" * -1", count_error},
        {"return \"ab\" * 1.5", count_error},
        {"return \"ab\" * (1/0)", count_error},
        {"return \"ab\" * (0/0)", count_error},
        {"return \"ab\" * \"2\"", count_error},
        {"return \"ab\" * null", count_error},
        {"return \"ab\" * 3000000000", err("ERR Result of string repetition is too long.")},
    };
    for (const ReplyCase& c : cases) EXPECT_EQ(eval(c.body), c.expected) << c.body;
}

// A script may assign the variables of module main for its own run; the next run finds them
// as they were.
TEST_F(WrenScriptTest, ModuleVariablesComeBackAfterEveryRun) {
    // The assignment holds for the rest of this run, so List reads 5 here, while the next body
    // finds the classes Fn and List working again.
    EXPECT_EQ(eval("Redis = null\nFn = null\nList = 5\nreturn List"), integer(5));
    EXPECT_EQ(eval("return [Fn.new { 1 }.call(), List.filled(2, 0).count]"),
              array(2) + integer(1) + integer(2));
    EXPECT_EQ(eval("return Redis.call([\"ECHO\", \"x\"])"), bulk("x"));
    // This run fails on its own change to Redis. The variables must be put back after an abort
    // too, which the next line checks.
    EXPECT_EQ(eval("Redis = null\nreturn Redis.call([\"PING\"])"),
              err("ERR Null does not implement 'call(_)'."));
    EXPECT_EQ(eval("return Redis.status(\"fine\")"), "+fine\r\n");
}

TEST_F(WrenScriptTest, ScriptSubcommandsAndCache) {
    const std::string body = "return \"cached\"";
    const std::string sha = sha_of(body);
    std::string upper = sha;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(send({"WREN.EVALSHA", upper, "0"}), bulk("cached"));
    // A digest must be complete: 39 of its 40 digits find nothing.
    EXPECT_EQ(send({"WREN.EVALSHA", sha.substr(0, 39), "0"}),
              err("NOSCRIPT No matching script. Please use WREN.EVAL."));
    EXPECT_EQ(send({"wren.script", "load", body}), bulk(sha));
    EXPECT_EQ(send({"WREN.SCRIPT", "EXISTS"}), array(0));
    EXPECT_EQ(send({"WREN.SCRIPT", "EXISTS", upper, "x"}), array(2) + integer(1) + integer(0));
    const std::string unknown = err("ERR Unknown SCRIPT subcommand or wrong number of arguments");
    EXPECT_EQ(send({"WREN.SCRIPT", "LOAD", body, body}), unknown);
    EXPECT_EQ(send({"WREN.SCRIPT", "LOAD"}), unknown);
    EXPECT_EQ(send({"WREN.SCRIPT", "NOPE"}), unknown);
    EXPECT_EQ(send({"WREN.SCRIPT"}), err("ERR wrong number of arguments for 'wren.script' command"));
    EXPECT_EQ(send({"WREN.EVAL", body}), err("ERR wrong number of arguments for 'wren.eval' command"));
    EXPECT_EQ(send({"WREN.EVALSHA", sha}), err("ERR wrong number of arguments for 'wren.evalsha' command"));
    EXPECT_EQ(send({"WREN.EVAL", body, "2", "k"}),
              err("ERR Number of keys can't be greater than number of args"));
    // The key count is parsed before the digest is looked up, so the error is about the count
    // although the digest is unknown too.
    EXPECT_EQ(send({"WREN.EVALSHA", "nope", "x"}), err("ERR value is not an integer or out of range"));
    EXPECT_EQ(send({"WREN.SCRIPT", "FLUSH", "whatever"}), ok());
    EXPECT_EQ(send({"WREN.EVALSHA", sha, "0"}), err("NOSCRIPT No matching script. Please use WREN.EVAL."));
    // After the flush, EVAL compiles the body again and caches it, so EXISTS finds its digest once
    // more.
    EXPECT_EQ(eval(body), bulk("cached"));
    EXPECT_EQ(send({"WREN.SCRIPT", "EXISTS", sha}), array(1) + integer(1));
}

TEST_F(WrenScriptTest, WritesStayWhenTheScriptFails) {
    EXPECT_EQ(eval("Redis.call([\"SET\", \"a\", \"1\"])\nRedis.call([\"SET\", \"b\", \"2\"])\n"
                   "Fiber.abort(\"late\")"),
              err("ERR late"));
    EXPECT_EQ(send({"MGET", "a", "b"}), array(2) + bulk("1") + bulk("2"));
    // The two writes are passed on as separate commands, and the later abort takes neither of them
    // back.
    EXPECT_EQ(replicated, (std::vector<std::string>{"SET", "SET"}));
}

TEST_F(WrenScriptTest, LogAndPrintGoToStandardErrorOneLineEach) {
    // A level is cut to a whole number, so 2.9 prints as 2, and one that is no number prints as 0.
    // redis.log turns CR and LF into spaces and keeps one line, while print splits its text at
    // line feeds and puts the prefix before every part. In both cases a script cannot write a line
    // that looks like the server's own. Text written without a line feed gets one.
    const struct {
        const char* body;
        std::string text;
    } cases[] = {
        {"Redis.log(2.9, \"x\")", "skelda-core wren script (level 2): x\n"},
        {"Redis.log(\"3\", 5)", "skelda-core wren script (level 0): \n"},
        {"Redis.log(1, \"forged\\nskelda-core: listening\\r\")",
         "skelda-core wren script (level 1): forged skelda-core: listening \n"},
        {"System.print(\"a\\nskelda-core: b\")",
         "skelda-core wren print: a\nskelda-core wren print: skelda-core: b\n"},
        {"System.write(\"no line feed\")", "skelda-core wren print: no line feed\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        // Output is captured around the run alone and read back before the checks, so their
        // failure messages do not end up in it.
        const std::string reply = eval(c.body);
        const std::string text = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(reply, null2()) << c.body;
        EXPECT_EQ(text, c.text) << c.body;
    }
}

// Foreign methods run at every depth of the fiber's stack, so any growth of the stack inside
// one would meet its capacity somewhere in this range.
TEST_F(WrenScriptTest, ForeignMethodsAtEveryStackDepth) {
    EXPECT_EQ(send({"RPUSH", "deep", "a", "b", "c"}), integer(3));
    // At the bottom of each descent the body adds 3 list elements, 1 key, 1 argument and 1 for the
    // caught error, which makes 6. `down` is declared before the function is assigned, so that the
    // function can refer to itself.
    const std::string body =
        "var total = 0\n"
        "var down = null\n"
        "down = Fn.new {|n|\n"
        "  if (n == 0) {\n"
        "    var r = Redis.call([\"LRANGE\", KEYS[0], 0, -1])\n"
        "    var e = Redis.pcall([\"GET\"])\n"
        "    return r.count + Redis.keys.count + Redis.argv.count + (e[\"err\"] == null ? 0 : 1)\n"
        "  }\n"
        "  return down.call(n - 1)\n"
        "}\n"
        "for (depth in 0..300) total = total + down.call(depth)\n"
        "return total";
    // The range 0..300 includes both ends, so there are 301 descents and the total is 1806.
    EXPECT_EQ(send({"WREN.EVAL", body, "1", "deep", "x"}), integer(301 * 6));
}

// Thousands of compiles in one VM, each setting up nested functions: a collection inside the
// compiler's set-up of a function would mark an uninitialised pointer.
TEST_F(WrenScriptTest, ManyCompilesInOneVm) {
    for (int i = 0; i < 3000; ++i) {
        // The number makes each source unique, so no load is answered from the cache, and the
        // string of 0 to 96 characters varies the sizes allocated while compiling.
        const std::string body = "var f = Fn.new { [" + std::to_string(i) + ", Fn.new { \"" +
                                 std::string(static_cast<std::size_t>(i % 97), 'x') +
                                 "\" }] }\nreturn f.call()[0]";
        ASSERT_EQ(send({"WREN.SCRIPT", "LOAD", body}).substr(0, 5), "$40\r\n") << i;
        if (i % 100 == 0) {
            ASSERT_EQ(eval(body), integer(i)) << i;
        }
    }
}

// A compiler that recursed without bound on a long operator chain would overflow the stack.
TEST_F(WrenScriptTest, LongExpressionChainsDoNotCrash) {
    // An even number of minus signs leaves 1 as it is, and an odd number of negations turns false
    // into true, so the replies also prove that the whole chain was evaluated.
    EXPECT_EQ(eval("return " + std::string(100000, '-') + "1"), integer(1));
    EXPECT_EQ(eval("return " + std::string(100001, '!') + "false"), integer(1));
}

class WrenScriptOnReplicaTest : public WrenScriptFixture {
protected:
    // The same fixture with the server as a read-only replica.
    WrenScriptOnReplicaTest() : WrenScriptFixture(true) {}
};

TEST_F(WrenScriptOnReplicaTest, WritesAreRefused) {
    EXPECT_EQ(eval("return Redis.call([\"SET\", \"k\", \"v\"])"),
              err("READONLY You can't write against a read-only replica."));
    // Reading still works on the replica, and the null shows that the refused SET stored nothing.
    EXPECT_EQ(eval("return Redis.call([\"GET\", \"k\"])"), null2());
}

// Wren cannot fail an allocation: past the ceiling the VM is left by an exception and replaced
// whole; the loaded scripts are compiled again and the engine goes on.
TEST_F(WrenScriptTest, MemoryCeilingReplacesTheVmAndKeepsLoadedScripts) {
    ScriptHeapUsage& heaps = harness.store.script_heaps();
    // Sets a ceiling of 16 MiB, which the three bodies below soon exceed.
    heaps.engine_limit = 16 << 20;
    const std::string kept = sha_of("return \"kept\"");
    // Measured after the load, so it includes the kept script and serves as the base for the
    // comparison after each failure.
    const std::uint64_t idle = heaps.bytes[static_cast<std::size_t>(ScriptEngineKind::wren)];
    // The bodies reach the ceiling in different ways: through many growing strings that stay
    // referenced, through one huge list, and through endless recursion that makes the fiber's
    // stack grow.
    const std::string_view bodies[] = {
        "var s = \"x\"\nvar t = []\nwhile (true) {\n  t.add(s + t.count.toString)\n  s = s + \"xxxxxxxx\"\n}",
        "return List.filled(100000000, 0)",
        "var f = null\nf = Fn.new {|n| f.call(n + 1) + 1 }\nreturn f.call(0)",
    };
    for (const std::string_view body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(eval(body), err(kScriptMemoryExceededText));
        // Usage must fall back to within 1 MiB of the idle figure, which it can do only if the
        // memory of the abandoned VM has been given back.
        EXPECT_LT(heaps.bytes[static_cast<std::size_t>(ScriptEngineKind::wren)], idle + (1 << 20));
        // The digest from before the failure still runs although the VM that first compiled it is
        // gone, and the caller does not have to load it again.
        EXPECT_EQ(send({"WREN.EVALSHA", kept, "0"}), bulk("kept"));
        EXPECT_EQ(eval("return \"alive\""), bulk("alive"));
    }
}

}  // namespace
}  // namespace skelda::core
