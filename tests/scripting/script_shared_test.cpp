#include "scripting/script_commands.h"
#include "scripting/script_keys.h"
#include "scripting/script_nested_call.h"
#include "scripting/script_sha1.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace skelda::core::script_shared {
namespace {

// DigestHex holds the digest characters with no terminator, so the string is built from pointer
// and size.
std::string hex(std::string_view text) {
    DigestHex d;
    sha1_hex_into(text, d.data());
    return std::string(d.data(), d.size());
}

// The lengths matter as much as the texts. A 56-byte message cannot fit the padding byte and the
// 8-byte length into its own 64-byte block, so a second block follows. A million bytes is exactly
// 15625 blocks, so the padding fills a block of its own.
TEST(Sha1, StandardVectors) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmno"
         "pqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"5", "ac3478d69a3c81fa62e60f5c3696165a4e5e6ac4"},
    };
    // Only the first 20 characters are printed, which keeps the million-byte input out of a
    // failure message.
    for (const Case& c : cases) EXPECT_EQ(hex(c.input), c.digest) << c.input.substr(0, 20);
}

TEST(Sha1, FeedingInPiecesMatchesOneUpdate) {
    // Splits around the 55/56/64-byte padding boundaries.
    const std::string text(130, 'x');
    // The text is two blocks and 2 bytes long. Cut 0 makes the first update empty, 64 ends it on a
    // block edge, and 65 leaves it one byte into the second block, which the next update must
    // carry on from.
    for (std::size_t cut : {0, 1, 55, 56, 63, 64, 65, 119, 128}) {
        Sha1 sha;
        sha.update(std::string_view(text).substr(0, cut));
        sha.update(std::string_view(text).substr(cut));
        DigestHex d;
        sha.finalize_hex(d.data());
        EXPECT_EQ(std::string(d.data(), d.size()), hex(text)) << cut;
    }
    // Single-byte updates fill each block gradually. 55 is the longest message that still shares
    // its block with the padding: 55 + 1 + 8 = 64. From 56 on, finalize_hex has to run one more
    // block.
    for (std::size_t n : {55, 56, 57, 63, 64, 65}) {
        Sha1 a;
        for (std::size_t i = 0; i < n; ++i) a.update("y", 1);
        DigestHex d;
        a.finalize_hex(d.data());
        EXPECT_EQ(std::string(d.data(), d.size()), hex(std::string(n, 'y'))) << n;
    }
}

// A message keeps its first word as the error code only if that word, up to the first space, is
// made of capital letters alone. Otherwise "ERR " goes in front: the digit in ERR2 and the
// underscore in MY_CODE both disqualify the word. A leading space makes the first word empty,
// hence the two spaces after ERR, and an empty message gets a fixed text.
TEST(ErrorCode, FirstWordRule) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", "ERR script error"},
        {"something bad", "ERR something bad"},
        {" leading space", "ERR  leading space"},
        {"LONELY", "LONELY"},
        {"READONLY You can't write against a read-only replica.",
         "READONLY You can't write against a read-only replica."},
        {"WRONGTYPE Operation", "WRONGTYPE Operation"},
        {"Mixed case", "ERR Mixed case"},
        {"ERR2 digit", "ERR ERR2 digit"},
        {"MY_CODE x", "ERR MY_CODE x"},
        {"TAB\tword", "ERR TAB\tword"},  // only a space ends the first word
        {"user_script:1: oops", "ERR user_script:1: oops"},
    };
    for (const Case& c : cases) EXPECT_EQ(ensure_error_code(c.in), c.out) << c.in;
}

// The text of every number reads back as the same double; the extremes fit the buffer.
TEST(NumberArgument, ExactTextOfEveryNumber) {
    struct Case {
        double value;
        std::string text;
    };
    // Whole numbers print as plain digits up to a limit below 2^63: -9.19e18 does, while 9.2e18
    // already takes an exponent although a signed 64-bit integer could hold it. Fractions use the
    // shortest digits that read back as the same double, so the smallest subnormal is just 5e-324.
    // Negative zero loses its sign.
    const std::vector<Case> cases = {
        {0.0, "0"},
        {-0.0, "0"},
        {10.0, "10"},
        {123456789012345.0, "123456789012345"},
        {9007199254740993.0, "9007199254740992"},  // the double nearest to it
        {-9.19e18, "-9190000000000000000"},
        {9.2e18, "9.2e+18"},  // from here on outside the plain-integer range
        {1e20, "1e+20"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {4.9406564584124654e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        // The returned view may point into this buffer, so both stay in the same scope while the
        // text is compared.
        std::array<char, kNumberTextBytes> buffer;
        const std::string_view text = number_argument_text(c.value, buffer);
        EXPECT_EQ(text, c.text) << c.text;
        // NaN is unequal even to itself, so the read-back is limited to finite values. Negative
        // zero passes although its text is 0, because the two zeros compare equal. strtod needs a
        // terminated string, hence the copy of the view.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(std::string(text).c_str(), nullptr), c.value) << c.text;
        }
    }
}

// The first argument is the body or digest, the second the key count, and that many of the
// following ones are keys, with the rest going to argv: "2", "k1", "k2", "a1" gives two keys and
// one argument. Leading zeros and "-0" are accepted, but a plus sign, a space or trailing text is
// not. The largest signed 64-bit value still parses and fails as too many keys; one more is no
// longer an integer.
TEST(KeyCount, Rule) {
    struct Case {
        std::vector<std::string_view> args;
        std::string reply;  // empty: accepted
        // Both counts are compared only for accepted cases, so the refused ones leave them at
        // zero.
        std::size_t keys = 0;
        std::size_t argv = 0;
    };
    // The constants hold the bare error text; the leading minus and the line end are added here to
    // match the full reply.
    const std::string not_int = "-" + std::string(kNotAnInteger) + "\r\n";
    const std::string negative = "-" + std::string(kNegativeKeys) + "\r\n";
    const std::string too_many = "-" + std::string(kTooManyKeys) + "\r\n";
    const std::vector<Case> cases = {
        {{"b", "0"}, "", 0, 0},
        {{"b", "0", "a1", "a2"}, "", 0, 2},
        {{"b", "2", "k1", "k2", "a1"}, "", 2, 1},
        {{"b", "007", "1", "2", "3", "4", "5", "6", "7"}, "", 7, 0},
        {{"b", "-0", "a"}, "", 0, 1},
        {{"b", "1"}, too_many},
        {{"b", "-1"}, negative},
        {{"b", "-9223372036854775808"}, negative},
        {{"b", "9223372036854775807"}, too_many},
        {{"b", "9223372036854775808"}, not_int},
        {{"b", "+1", "k"}, not_int},
        {{"b", " 1", "k"}, not_int},
        {{"b", "1x", "k"}, not_int},
        {{"b", "-"}, not_int},
        {{"b", ""}, not_int},
        {{"b", "12345678901234567890"}, not_int},
    };
    for (const Case& c : cases) {
        // A fresh reply for each case shows that split_keys writes nothing to it when it accepts
        // the arguments.
        std::string out;
        KeysAndArguments split;
        const bool ok = split_keys(c.args, split, out);
        EXPECT_EQ(out, c.reply) << c.args[1];
        EXPECT_EQ(ok, c.reply.empty()) << c.args[1];
        if (ok) {
            EXPECT_EQ(split.keys.size(), c.keys) << c.args[1];
            EXPECT_EQ(split.argv.size(), c.argv) << c.args[1];
        }
    }
}

// Nine single commands plus an EVAL, EVALSHA and SCRIPT trio for each of six prefixes, counting
// the empty one, would be 27 with those nine not including a trio: 9 + 6 * 3.
TEST(Blocklist, TheTwentySevenNamesInAnyCase) {
    const std::vector<std::string> blocked = {"HELLO",        "MULTI",           "EXEC",
                                              "WATCH",        "SUBSCRIBE",       "UNSUBSCRIBE",
                                              "PSUBSCRIBE",   "PUNSUBSCRIBE",    "PUBSUB",
                                              "EVAL",         "EVALSHA",         "SCRIPT",
                                              "LUAU.EVAL",    "LUAU.EVALSHA",    "LUAU.SCRIPT",
                                              "WREN.EVAL",    "WREN.EVALSHA",    "WREN.SCRIPT",
                                              "TCL.EVAL",     "TCL.EVALSHA",     "TCL.SCRIPT",
                                              "UPYTHON.EVAL", "UPYTHON.EVALSHA", "UPYTHON.SCRIPT",
                                              "QUICKJS.EVAL", "QUICKJS.EVALSHA", "QUICKJS.SCRIPT"};
    ASSERT_EQ(blocked.size(), 27U);
    // The loop takes a copy because the name is lowered in place for the second check; adding 32
    // turns an ASCII capital into its small letter and leaves the dots alone.
    for (std::string name : blocked) {
        EXPECT_TRUE(command_blocked_in_script(name)) << name;
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        EXPECT_TRUE(command_blocked_in_script(name)) << name;
    }
    // Names one letter longer or shorter than a blocked one must pass, which rules out prefix
    // matching. UNWATCH and DISCARD pass even though WATCH and MULTI are blocked.
    for (std::string_view name : {"PUBLISH", "UNWATCH", "DISCARD", "EVALX", "EVA", "", "SCRIPTS",
                                  "LUAU.EVALSHA1", "QUICKJS.EVALSH", "AUTH", "GET"}) {
        EXPECT_FALSE(command_blocked_in_script(name)) << name;
    }
}

// The write hook, its context and the read-only flag must appear twice: in the options for the
// nested command itself and in the dispatch they carry on. The context is only an address to
// compare.
TEST(NestedOptions, CarryOnlyTheDispatch) {
    int context = 0;
    NestedCommandDispatch dispatch;
    dispatch.publish_context = &context;
    // Lambdas without captures convert to plain function pointers, which is what lets the checks
    // below compare them with ==.
    dispatch.publish = [](void*, std::string_view, std::string_view) -> std::uint64_t { return 7; };
    dispatch.write_hook_context = &context;
    dispatch.write_hook = [](void*, Store&, const Command&, std::string_view) {};
    dispatch.read_only = true;
    const CommandExecutionOptions o = nested_options(dispatch);
    EXPECT_EQ(o.hook_context, &context);
    EXPECT_EQ(o.write_hook, dispatch.write_hook);
    EXPECT_TRUE(o.read_only);
    EXPECT_EQ(o.nested.publish, dispatch.publish);
    EXPECT_EQ(o.nested.publish_context, &context);
    EXPECT_EQ(o.nested.write_hook, dispatch.write_hook);
    EXPECT_TRUE(o.nested.read_only);
    // Whatever the dispatch does not supply must stay null in the options.
    EXPECT_EQ(o.resp_version, nullptr);
    EXPECT_EQ(o.script_engines, nullptr);
    EXPECT_EQ(o.park_hook, nullptr);
    EXPECT_EQ(o.authenticated, nullptr);
    EXPECT_EQ(o.role_hook, nullptr);
    EXPECT_EQ(o.info_hook, nullptr);
}

// ---- the shared eval, evalsha and script commands over a stand-in engine ---------------------

// Compiled forms say which compile made them, so a test sees whether an entry was replaced.
struct StandInEngine {
    int compiles = 0;
    std::vector<std::string> runs;  // the compiled forms run, in order

    // On failure the error reply is already in out and compiled is left untouched, so the caller
    // has only to return. Failed attempts count as compiles too.
    bool compile(std::string_view body, std::string& compiled, std::string& out) {
        ++compiles;
        if (body == "bad") {
            resp::append_error(out, "ERR bad body");
            return false;
        }
        // The first compile of "return 1" gives "return 1#1"; a second one would give "return
        // 1#2".
        compiled = std::string(body) + "#" + std::to_string(compiles);
        return true;
    }
    // The reply joins the compiled form and the number of keys, so "return 1#1/0" means the first
    // compile, run without keys.
    void run(const std::string& compiled, std::span<const std::string_view> keys,
             std::span<const std::string_view>, std::string& out) {
        runs.push_back(compiled);
        resp::append_bulk_string(out, compiled + "/" + std::to_string(keys.size()));
    }
};

// With this flag, EVAL and LOAD compile a body again even when the cache already has it.
struct RecompilingEngine : StandInEngine {
    static constexpr bool kRecompilesKnownBodies = true;
};

// When ready returns false it has already written the error reply. Nothing but ready looks at
// can_start; compile works either way.
struct ReadyEngine : StandInEngine {
    bool can_start = false;
    bool ready(std::string& out) {
        if (!can_start) resp::append_error(out, "ERR no interpreter");
        return can_start;
    }
};

// The cache is borrowed, so the pointer must be set before the first flush.
struct FlushingEngine : StandInEngine {
    ScriptCache<std::string>* cache = nullptr;
    int flushes = 0;
    void flush() {
        ++flushes;
        cache->clear();
    }
};

// Each text is different, so a reply shows which of them the command picked.
constexpr ScriptCommandTexts kStandInTexts{"ERR eval arity", "ERR evalsha arity", "ERR script arity",
                                           "NOSCRIPT none"};

// The argument lists start after the command name. They hold views, so temporaries such as
// hex("x") are fine inside a call: they live until the whole expression ends.
template <class Engine>
struct Commands {
    Engine engine;
    ScriptCache<std::string> cache;

    std::string eval(std::vector<std::string_view> args) {
        std::string out;
        eval_command(engine, cache, kStandInTexts, args, out);
        return out;
    }
    std::string eval_sha(std::vector<std::string_view> args) {
        std::string out;
        eval_sha_command(engine, cache, kStandInTexts, args, out);
        return out;
    }
    std::string script(std::vector<std::string_view> args) {
        std::string out;
        script_command(engine, cache, kStandInTexts, args, out);
        return out;
    }
};

// The "#1" in each reply shows that the first compiled form is reused, while the key count after
// the slash follows each call. The bulk length 12 is 8 for the body plus 2 for "#1" and 2 for the
// key count.
TEST(ScriptCommands, EvalCompilesABodyOnceAndEvalshaFindsItInAnyCase) {
    Commands<StandInEngine> c;
    EXPECT_EQ(c.eval({"return 1", "1", "k", "a"}), "$12\r\nreturn 1#1/1\r\n");
    EXPECT_EQ(c.eval({"return 1", "0"}), "$12\r\nreturn 1#1/0\r\n");
    EXPECT_EQ(c.engine.compiles, 1);
    std::string digest = hex("return 1");
    EXPECT_EQ(c.eval_sha({digest, "0"}), "$12\r\nreturn 1#1/0\r\n");
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(c.eval_sha({digest, "0"}), "$12\r\nreturn 1#1/0\r\n");
    EXPECT_EQ(c.script({"EXISTS", hex("return 1"), digest, "nope"}), "*3\r\n:1\r\n:1\r\n:0\r\n");
}

TEST(ScriptCommands, ABodyThatDoesNotCompileIsNeitherRunNorFiled) {
    Commands<StandInEngine> c;
    EXPECT_EQ(c.eval({"bad", "0"}), "-ERR bad body\r\n");
    EXPECT_EQ(c.script({"LOAD", "bad"}), "-ERR bad body\r\n");
    EXPECT_TRUE(c.engine.runs.empty());
    EXPECT_TRUE(c.cache.empty());
    EXPECT_EQ(c.eval_sha({hex("bad"), "0"}), "-NOSCRIPT none\r\n");
}

// The engine here is not ready, so EVALSHA would answer "ERR no interpreter" if it asked the
// engine before checking its arguments.
TEST(ScriptCommands, ArgumentErrorsComeBeforeAnyCompileOrLookup) {
    Commands<ReadyEngine> c;
    struct Case {
        std::vector<std::string_view> args;
        std::string eval, eval_sha;
    };
    const std::vector<Case> cases = {
        {{"x"}, "-ERR eval arity\r\n", "-ERR evalsha arity\r\n"},
        {{"x", "2", "k"}, "-ERR Number of keys can't be greater than number of args\r\n",
         "-ERR Number of keys can't be greater than number of args\r\n"},
        {{"x", "-1"},
         "-ERR Number of keys can't be negative\r\n",
         "-ERR Number of keys can't be negative\r\n"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.eval(k.args), k.eval) << k.args.size();
        EXPECT_EQ(c.eval_sha(k.args), k.eval_sha) << k.args.size();
    }
    EXPECT_EQ(c.engine.compiles, 0);
    EXPECT_EQ(c.script({}), "-ERR script arity\r\n");
    const std::string unknown = "-ERR Unknown SCRIPT subcommand or wrong number of arguments\r\n";
    EXPECT_EQ(c.script({"LOAD"}), unknown);
    EXPECT_EQ(c.script({"LOAD", "a", "b"}), unknown);
}

// The subcommand matches in any case, and EVAL runs the form that LOAD filed, hence "#1" and a
// single compile after three calls.
TEST(ScriptCommands, LoadCompilesOnlyABodyNotYetKnown) {
    Commands<StandInEngine> c;
    const std::string bulk_digest = "$40\r\n" + hex("return 2") + "\r\n";
    EXPECT_EQ(c.script({"load", "return 2"}), bulk_digest);
    EXPECT_EQ(c.script({"LOAD", "return 2"}), bulk_digest);
    EXPECT_EQ(c.eval({"return 2", "0"}), "$12\r\nreturn 2#1/0\r\n");
    EXPECT_EQ(c.engine.compiles, 1);
    EXPECT_EQ(c.engine.runs.size(), 1u);  // LOAD does not run the script
}

// EVAL makes compiles 1 and 2 and LOAD makes the third; EVALSHA then runs "#3" without compiling.
// The size stays 1 because each new form replaces the one under the same digest.
TEST(ScriptCommands, AnEngineThatRecompilesReplacesTheEntryEachTime) {
    Commands<RecompilingEngine> c;
    EXPECT_EQ(c.eval({"return 3", "0"}), "$12\r\nreturn 3#1/0\r\n");
    EXPECT_EQ(c.eval({"return 3", "0"}), "$12\r\nreturn 3#2/0\r\n");
    c.script({"LOAD", "return 3"});
    EXPECT_EQ(c.eval_sha({hex("return 3"), "0"}), "$12\r\nreturn 3#3/0\r\n");
    EXPECT_EQ(c.cache.size(), 1u);
    // A body that no longer compiles leaves the entry it had.
    EXPECT_EQ(c.eval({"bad", "0"}), "-ERR bad body\r\n");
    EXPECT_EQ(c.cache.size(), 1u);
}

// The digest is unknown throughout, so the change from the engine's error to NOSCRIPT comes from
// can_start alone and shows that ready is asked first.
TEST(ScriptCommands, EvalshaAsksAnEngineThatHasReadyBeforeItsCache) {
    Commands<ReadyEngine> c;
    EXPECT_EQ(c.eval_sha({hex("x"), "0"}), "-ERR no interpreter\r\n");
    c.engine.can_start = true;
    EXPECT_EQ(c.eval_sha({hex("x"), "0"}), "-NOSCRIPT none\r\n");
    // An engine without the hook answers from its cache alone.
    Commands<StandInEngine> plain;
    EXPECT_EQ(plain.eval_sha({hex("x"), "0"}), "-NOSCRIPT none\r\n");
}

TEST(ScriptCommands, FlushGoesThroughTheEngineWhenItHasAFlush) {
    Commands<FlushingEngine> c;
    // The pointer refers to a member of c itself, so c must stay where it is while the engine uses
    // it.
    c.engine.cache = &c.cache;
    c.eval({"return 4", "0"});
    EXPECT_EQ(c.script({"flush", "async"}), "+OK\r\n");
    EXPECT_EQ(c.engine.flushes, 1);
    EXPECT_TRUE(c.cache.empty());
    // Without a flush method on the engine, the shared command has to empty the cache itself.
    Commands<StandInEngine> plain;
    plain.eval({"return 4", "0"});
    EXPECT_EQ(plain.script({"FLUSH"}), "+OK\r\n");
    EXPECT_TRUE(plain.cache.empty());
}

}  // namespace
}  // namespace skelda::core::script_shared
