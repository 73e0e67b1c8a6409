// The Tcl engine through the real command layer: conversions both ways with exact reply bytes,
// error shaping, the cache and its digests, call and pcall, blocked and removed commands, typed
// replies, the depth bounds, log output, and the nested dispatch (write hook, read-only, PUBLISH).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/engine_slots.h"
#include "scripting/script_harness.h"
#include "scripting/script_sha1.h"
#include "scripting/tcl_script.h"

namespace skelda::core::testing {
namespace {

const std::string kEmptySha = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

std::string digest(const std::string& body) {
    char hex[40];
    script_shared::sha1_hex_into(body, hex);
    return std::string(hex, sizeof hex);
}

class TclScript : public ::testing::Test {
protected:
    std::string eval(const std::string& body, std::vector<std::string> rest = {"0"}) {
        std::vector<std::string> request{"TCL.EVAL", body};
        request.insert(request.end(), rest.begin(), rest.end());
        return run(request);
    }
    // Through the parser and the execution frame, with the engine in its options slot.
    std::string run(const std::vector<std::string>& request) {
        slots.put(h.base_options, ScriptEngineKind::tcl, engine);
        return h.run(client, request);
    }
    std::string sha_of(const std::string& body) {
        const std::string reply = run({"TCL.SCRIPT", "LOAD", body});
        EXPECT_EQ(reply.size(), 47u) << reply;
        return reply.substr(5, 40);
    }

    RespHarness h;
    Connection& client = h.connect();
    DispatchProbe probe;
    TclEngine engine{h.store, probe.dispatch()};
    EngineSlots slots;
};

TEST_F(TclScript, ResultsBecomeRepliesByTheirText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"return 42", integer(42)},
        {"return -7", integer(-7)},
        {"return 9223372036854775807", integer(9223372036854775807LL)},
        {"return 9223372036854775808", bulk("9223372036854775808")},
        {"return 042", bulk("042")},
        {"return +5", bulk("+5")},
        {"return 0x10", bulk("0x10")},
        {"return 1e3", bulk("1e3")},
        {"return 4.5", bulk("4.5")},
        {"return -0", bulk("-0")},
        {"return { 5}", bulk(" 5")},
        {"return {}", bulk("")},
        {"set x 5", integer(5)},  // the last command's value, without return
        {"return [list a b c]", bulk("a b c")},
        {"return [redis call SET k v]", bulk("OK")},
        {"return [redis status [redis call SET k v]]", ok()},
        {"return [redis status \"a\\r\\nb\"]", simple("a  b")},
        {"return [redis error oops]", err("oops")},
        {"return [redis error \"WRONGTYPE x\\ny\"]", err("WRONGTYPE x y")},
        {"return [redis integer 12]", integer(12)},
        {"return [redis integer abc]", integer(0)},
        {"return [redis nil]", null2()},
        {"return [list [lindex [redis nil] 0] nil xyz]", null2()},
        {"return [redis array {}]", array(0)},
        {"return [redis array [list 1 x {}]]", array(3) + integer(1) + bulk("x") + bulk("")},
        {"return [redis array [list a 1 [redis nil]]]", array(3) + bulk("a") + integer(1) + null2()},
        {"return [redis array [list [redis error e] [redis status s] [redis array {7}]]]",
         array(3) + err("e") + simple("s") + array(1) + integer(7)},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(eval(body), reply) << body;

    // A kind outside the five, or a list of another length led by the marker, is plain text.
    const std::string marker{"\x1e\x1fSKELDA-REPLY\x1f\x1e", 16};
    EXPECT_EQ(eval("return [list [lindex [redis nil] 0] frob bar]"), bulk(marker + " frob bar"));
    EXPECT_EQ(eval("return [list [lindex [redis nil] 0] status a b]"), bulk(marker + " status a b"));
}

TEST_F(TclScript, ServerRepliesBecomeTclValues) {
    ASSERT_EQ(h.run(h.connect(), {"RPUSH", "l", "a", "b c"}), integer(2));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"return [redis call LRANGE l 0 -1]", bulk("a {b c}")},
        {"return [lindex [redis call LRANGE l 0 -1] 1]", bulk("b c")},
        {"return [llength [redis call LRANGE missing 0 -1]]", integer(0)},
        {"return [string length [redis call GET missing]]", integer(0)},
        {"return [expr {[redis call INCR n] + 10}]", integer(11)},
        {"return [redis call PING]", bulk("PONG")},
        // Error replies nested in an array (EXEC is blocked; MGET never errs) do not occur from
        // server commands a script can run, so a top-level error is what call and pcall see.
        {"return [redis pcall GET]", bulk("ERR wrong number of arguments for 'get' command")},
        {"redis call GET", err("ERR wrong number of arguments for 'get' command")},
        {"redis call SET l x; redis call LPUSH l y",
         err("WRONGTYPE Operation against a key holding the wrong kind of value")},
        {"return [catch {redis call NOSUCH} msg]", integer(1)},
        {"return [redis sha1hex {}]", bulk(kEmptySha)},
        {"return [redis sha1hex abc]", bulk("a9993e364706816aba3e25717850c26c9cd0d89d")},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(eval(body), reply) << body;
    // Arguments pass as their string forms: numbers and lists included.
    EXPECT_EQ(eval("redis call SET num [expr {2 * 21}]; redis call SET lst [list a b]; return ok"),
              bulk("ok"));
    EXPECT_EQ(h.run(h.connect(), {"MGET", "num", "lst"}), array(2) + bulk("42") + bulk("a b"));
}

TEST_F(TclScript, ErrorsAreShapedIntoOneLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"error \"two\nlines\"", err("ERR two lines")},
        {"error \"WRONGTYPE kept\"", err("WRONGTYPE kept")},
        {"error {}", err("ERR script error")},
        {"error CODE", err("CODE")},
        {"error {Mixed case}", err("ERR Mixed case")},
        {"redis", err("ERR wrong # args: should be \"redis subcommand ?arg ...?\"")},
        {"redis call", err("ERR wrong # args: should be \"redis call command ?arg ...?\"")},
        {"redis pcall", err("ERR wrong # args: should be \"redis pcall command ?arg ...?\"")},
        {"redis status", err("ERR wrong # args: should be \"redis status value\"")},
        {"redis array a b", err("ERR wrong # args: should be \"redis array value\"")},
        {"redis sha1hex", err("ERR wrong # args: should be \"redis sha1hex string\"")},
        {"redis frob", err("ERR unknown redis subcommand \"frob\"")},
        {"redis CALL PING", err("ERR unknown redis subcommand \"CALL\"")},
        {"redis call EVAL {return 1} 0", err("ERR This Redis command is not allowed from script")},
        {"redis pcall tcl.eval x 0", err("ERR This Redis command is not allowed from script")},
        {"return [catch {redis pcall Multi} msg]$msg",
         bulk("1This Redis command is not allowed from script")},
        {"return [redis pcall NOSUCH]", bulk("ERR unknown command 'NOSUCH'")},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(eval(body), reply) << body;
}

// Nothing in the interpreter reaches files, the environment or other processes.
TEST_F(TclScript, CommandsThatReachOutsideAreGone) {
    for (const std::string command :
         {"puts hi", "exit", "source /etc/passwd", "popen ls", "env HOME", "package require foo", "exec ls",
          "open /etc/passwd", "file exists /", "load x.so", "glob *", "os.fork", "readdir /"}) {
        const std::string reply = eval(command);
        EXPECT_EQ(reply.rfind("-ERR invalid command name", 0), 0u) << command << ": " << reply;
    }
    // tclcompat's pid wrapper is left, but only forwards to a pid command that does not exist.
    EXPECT_EQ(eval("pid"), err("ERR no previous command: \"pid\""));
    EXPECT_EQ(eval("return [info exists ::env]"), integer(0));
    EXPECT_EQ(eval("return [info exists env]"), integer(0));
    // The interpreter still works after each refusal.
    EXPECT_EQ(eval("return [string toupper ok]"), bulk("OK"));
}

TEST_F(TclScript, CacheDigestsAndScriptSubcommands) {
    const std::string body = "return [lindex $KEYS 0][lindex $ARGV 0]";
    EXPECT_EQ(eval(body, {"1", "a", "b"}), bulk("ab"));
    const std::string sha = sha_of(body);
    std::string upper = sha;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(run({"TCL.EVALSHA", upper, "1", "x", "y"}), bulk("xy"));
    EXPECT_EQ(run({"TCL.SCRIPT", "EXISTS", sha, upper, "nope"}),
              array(3) + integer(1) + integer(1) + integer(0));
    EXPECT_EQ(run({"TCL.SCRIPT", "exists"}), array(0));
    EXPECT_EQ(run({"TCL.SCRIPT", "load", "return 1"}), bulk(digest("return 1")));
    EXPECT_EQ(run({"TCL.SCRIPT", "FLUSH", "ASYNC", "extra"}), ok());
    EXPECT_EQ(run({"TCL.EVALSHA", sha, "0"}), err("NOSCRIPT No matching script. Please use TCL.EVAL."));
    EXPECT_EQ(run({"TCL.SCRIPT", "EXISTS", sha}), array(1) + integer(0));

    // A script that failed at run time stays cached.
    EXPECT_EQ(eval("error boom"), err("ERR boom"));
    EXPECT_EQ(run({"TCL.SCRIPT", "EXISTS", sha_of("error boom")}), array(1) + integer(1));

    const std::vector<ScriptCase> refusals = {
        {{"TCL.EVAL", "return 1"}, err("ERR wrong number of arguments for 'tcl.eval' command")},
        {{"TCL.EVALSHA", "abc"}, err("ERR wrong number of arguments for 'tcl.evalsha' command")},
        {{"TCL.SCRIPT"}, err("ERR wrong number of arguments for 'tcl.script' command")},
        {{"TCL.SCRIPT", "LOAD"}, err("ERR Unknown SCRIPT subcommand or wrong number of arguments")},
        {{"TCL.SCRIPT", "LOAD", "a", "b"}, err("ERR Unknown SCRIPT subcommand or wrong number of arguments")},
        {{"TCL.SCRIPT", "FOO"}, err("ERR Unknown SCRIPT subcommand or wrong number of arguments")},
        {{"TCL.EVALSHA", "unknown", "0"}, err("NOSCRIPT No matching script. Please use TCL.EVAL.")},
        // The key count is checked before the digest is looked up.
        {{"TCL.EVALSHA", "unknown", "x"}, err("ERR value is not an integer or out of range")},
        {{"TCL.EVAL", "return 1", "+1", "k"}, err("ERR value is not an integer or out of range")},
        {{"TCL.EVAL", "return 1", " 1", "k"}, err("ERR value is not an integer or out of range")},
        {{"TCL.EVAL", "return 1", ""}, err("ERR value is not an integer or out of range")},
        {{"TCL.EVAL", "return 1", "1x"}, err("ERR value is not an integer or out of range")},
        {{"TCL.EVAL", "return 1", "99999999999999999999"},
         err("ERR value is not an integer or out of range")},
        {{"TCL.EVAL", "return 1", "-1"}, err("ERR Number of keys can't be negative")},
        {{"TCL.EVAL", "return 1", "1"}, err("ERR Number of keys can't be greater than number of args")},
        {{"TCL.EVAL", "return [llength $KEYS]", "-0"}, integer(0)},
        {{"TCL.EVAL", "return [llength $KEYS]", "007", "1", "2", "3", "4", "5", "6", "7"}, integer(7)},
    };
    for (const ScriptCase& c : refusals) {
        EXPECT_EQ(run(c.request), c.reply) << c.request.front() << " " << c.request.back();
    }
    std::vector<std::string> many{"TCL.SCRIPT", "EXISTS"};
    for (int i = 0; i < 300; ++i) many.push_back(sha);
    EXPECT_EQ(run(many).substr(0, 6), "*300\r\n");
}

// A body that does not parse is answered with Jim's parse error and never filed, by TCL.EVAL
// (which files every other body before running it) and by TCL.SCRIPT LOAD alike.
TEST_F(TclScript, BodiesThatDoNotParseAreNotCached) {
    const std::string unclosed = "set x {a";
    EXPECT_EQ(run({"TCL.SCRIPT", "LOAD", unclosed}),
              err("ERR Error compiling script: script is not complete (unbalanced braces, "
                  "brackets, or quotes)"));
    const std::string reply = eval(unclosed);
    EXPECT_EQ(reply.rfind("-ERR ", 0), 0u) << reply;
    EXPECT_NE(reply.find("missing close-brace"), std::string::npos) << reply;

    const std::string extra = "set x {a}b";
    EXPECT_EQ(eval(extra), err("ERR extra characters after close-brace"));
    EXPECT_EQ(run({"TCL.SCRIPT", "LOAD", extra}),
              err("ERR Error compiling script: extra characters after close-brace"));

    // Neither body is known to EVALSHA or EXISTS.
    const std::string digests[2] = {digest(unclosed), digest(extra)};
    EXPECT_EQ(run({"TCL.SCRIPT", "EXISTS", digests[0], digests[1]}), array(2) + integer(0) + integer(0));
    EXPECT_EQ(run({"TCL.EVALSHA", digests[0], "0"}),
              err("NOSCRIPT No matching script. Please use TCL.EVAL."));
}

TEST_F(TclScript, InterpreterStateOutlivesScriptsAndFlush) {
    EXPECT_EQ(eval("set ::n 5; proc twice {x} {expr {$x * 2}}; return ok"), bulk("ok"));
    EXPECT_EQ(run({"TCL.SCRIPT", "FLUSH"}), ok());
    EXPECT_EQ(eval("return [twice $::n]"), integer(10));
    // KEYS and ARGV are replaced by every run.
    EXPECT_EQ(eval("return [llength $ARGV]", {"0", "a", "b"}), integer(2));
    EXPECT_EQ(eval("return [llength $ARGV]"), integer(0));
}

// The commands there when the interpreter was made cannot be replaced or removed; a script's
// own procedures can, as before.
TEST_F(TclScript, BuiltInCommandsCannotBeReplaced) {
    const char* refused[] = {
        "proc redis args {return x}", "proc ::set args {}",  "proc :::set args {}", "rename set {}",
        "rename set other",           "rename twice_x set",  "alias list string",   "local proc list {} {}",
        "proc unknown args {}",       "rename proc {}",      "rename rename {}",    "proc alias args {}",
    };
    for (const char* body : refused) {
        const std::string reply = eval(body);
        EXPECT_NE(reply.find("cannot replace or remove the built-in command"), std::string::npos)
            << body << ": " << reply;
    }
    EXPECT_EQ(eval("return [list [set x 1] [llength {a b}] [redis call ECHO e]]"), bulk("1 2 e"));
    EXPECT_EQ(eval("proc mine {} {return 1}; proc mine {} {return 2}; rename mine again; return [again]"),
              integer(2));
    EXPECT_EQ(eval("rename again {}; alias al list; return [al a b]"), bulk("a b"));
    EXPECT_EQ(eval("return [catch {no_such_command}]"), integer(1));
    // The guarded commands keep their argument counts: a short call is refused before the
    // original reads words that are not there.
    for (const char* body : {"proc f {a b}", "proc f", "rename x", "alias"}) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR wrong # args", 0), 0u) << body << ": " << reply;
    }
}

TEST_F(TclScript, DeepNestingIsRefusedNotOverflowed) {
    EXPECT_EQ(eval("set v 1; for {set i 0} {$i < 300} {incr i} {set v [redis array [list $v]]};"
                   " return $v"),
              err("ERR script reply is nested too deeply"));
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += array(1);
    EXPECT_EQ(eval("set v 1; for {set i 0} {$i < 100} {incr i} {set v [redis array [list $v]]};"
                   " return $v"),
              nested + integer(1));
    // Unbounded recursion in Tcl code ends with the interpreter's own error.
    const std::string recursion = eval("proc f {n} {f [incr n]}; f 0");
    EXPECT_EQ(recursion.rfind("-ERR ", 0), 0u) << recursion;
    // Nested command substitution recurses in Jim without a command invocation; it is bounded
    // like eval recursion instead of running off the stack. Jim needs about 1 GB on the way to
    // its recursion bound here, so the script memory ceiling ends it first.
    const std::string brackets = "return " + std::string(100000, '[') + "list 1" + std::string(100000, ']');
    EXPECT_EQ(eval(brackets), err(kScriptMemoryExceededText));
    const std::string shallower = "return " + std::string(20000, '[') + "list 1" + std::string(20000, ']');
    EXPECT_EQ(eval(shallower), err("ERR Infinite eval recursion"));
    EXPECT_EQ(eval("proc down {n} {if {$n == 0} {return 0}; return [expr {[down [incr n -1]] + 1}]};"
                   " return [down 500]"),
              integer(500));
    EXPECT_EQ(eval("return alive"), bulk("alive"));
}

// Jim frees a list's elements and builds a list's text by recursion on its nesting, and an
// expression's tree is evaluated the same way: values a script nests without bound must end in
// an error reply, never a stack overflow. Each body crashed the server before the bounds.
TEST_F(TclScript, DeepValuesAreRefusedNotOverflowed) {
    const std::string too_deep = err("ERR list or dict nested too deeply");
    const std::string million = "for {set i 0} {$i < 1000000} {incr i} ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"set l {}; " + million + "{set l [list $l]}; string length $l", too_deep},
        {"set l {}; " + million + "{set l [list $l]}; set l {}", too_deep},
        {"set d {}; " + million + "{set d [dict create k $d]}; string length $d", too_deep},
        {"set l {}; " + million + "{set l [linsert $l 0 $l]}", too_deep},
        {"set l {}; " + million + "{set d {}; dict lappend d k $l; set l [dict get $d k]}", too_deep},
        {"set d {}; dict set d {*}[lrepeat 100000 k] v; string length $d", too_deep},
        {"set l {{{a}}}; lset l {*}[lrepeat 100000 0] v; string length $l", too_deep},
        // A procedure's args list wraps its arguments one level deeper.
        {"proc p args {set ::g $args}; set ::g {}; " + million + "{p $::g}; string length $::g", too_deep},
        {"expr 1[string repeat +1 1000000]", err("ERR Expression too complex")},
        {"expr [string repeat - 1000000]1", err("ERR Expression too complex")},
        {"expr [string repeat ( 100000]1[string repeat ) 100000]", err("ERR Expression too complex")},
        {"expr [string repeat 1? 100000]1[string repeat :0 100000]", err("ERR Expression too complex")},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(eval(body), reply) << body.substr(0, 60);

    // A caught refusal leaves the value as it was, so it cannot be repeated to nest deeper.
    EXPECT_EQ(eval("set l {}; set fails 0; for {set i 0} {$i < 3000} {incr i} {"
                   " set y {}; if {[catch {lappend y $l}]} {incr fails; continue}; set l $y };"
                   " return [list $fails [string length $l]]"),
              bulk("2000 2000"));
    // Values within the bound keep working: text, sorting, joining, dropping, error traces.
    EXPECT_EQ(eval("set l {}; for {set i 0} {$i < 999} {incr i} {set l [list $l]};"
                   " return [list [string length $l] [llength [lsort [list $l $l]]]"
                   " [string length [join [list $l $l] ,]] [catch {error boom $l} m] $m]"),
              bulk("1998 2 3997 1 boom"));
    EXPECT_EQ(eval("return [expr 1[string repeat +1 1500]]"), integer(1501));
    // A flag left by a script whose last act was refused does not fail the next script.
    EXPECT_EQ(eval("set l {}; for {set i 0} {$i < 999} {incr i} {set l [list $l]}; proc q args {};"
                   " q $l"),
              bulk(""));
    EXPECT_EQ(eval("return alive"), bulk("alive"));
}

// Jim keeps string lengths in int: a text past 2 GiB overflowed the sum and the copy ran past a
// short buffer. Texts are bounded well inside int and a longer one fails the command. The list of
// 450 references to one 10 MB string crashed the server before the bound; with it the refusal
// comes before any large allocation.
TEST_F(TclScript, LongTextsAreRefusedNotOverflowed) {
    const std::string too_long = err("ERR string too long");
    const std::string big = "set s [string repeat [string repeat x 10000] 1000]; set l [lrepeat 450 $s]; ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {big + "string length $l", too_long},
        {big + "set d [dict create k $l]; string length $d", too_long},
        {big + "set y \"a$l\"", too_long},
        {big + "concat $s $l", too_long},
        {big + "append l x", too_long},
        {big + "string repeat $l 2", too_long},
        {"string repeat x 3000000000", too_long},
        {"string repeat xy 1073741824", too_long},
        {"lrepeat 3000000000 x", too_long},
        {"lrepeat 300000000 x y", too_long},
        {"format %2000000000s x", err("ERR format too long")},
    };
    for (const auto& [body, reply] : cases) EXPECT_EQ(eval(body), reply) << body;

    // The refused value stays whole and keeps no text: asking again fails again, caught or not.
    EXPECT_EQ(eval(big + "set a [catch {string length $l} m]; set b [catch {string length $l}];"
                         " return [list $a $m $b [llength $l] [string length [lindex $l 449]]]"),
              bulk("1 {string too long} 1 450 10000000"));
    // Texts within the bound are built as before.
    EXPECT_EQ(eval("return [string length [lrepeat 3 [string repeat x 1000000]]]"), integer(3000002));
    EXPECT_EQ(eval("return [string length [format %1000000s x]]"), integer(1000000));
    EXPECT_EQ(eval("return alive"), bulk("alive"));
}

TEST_F(TclScript, LogWritesOneLineToStandardError) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(eval("redis log 1 hello; redis log hello; redis log 2 \"a\\r\\nb\" ignored; return 1"),
              integer(1));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "skelda-core tcl script: hello\nskelda-core tcl script: a  b\n");
}

TEST_F(TclScript, NestedCommandsUseTheDispatch) {
    EXPECT_EQ(eval("redis call SET a 1; redis call INCR a; redis call GET a"), integer(2));
    EXPECT_EQ(probe.writes, (std::vector<std::string>{"SET", "INCR"}));
    EXPECT_EQ(eval("return [redis call PUBLISH ch msg]"), integer(3));
    EXPECT_EQ(probe.publishes, 1);
    // Writes already made stay when the script then fails.
    EXPECT_EQ(eval("redis call SET b 1; error late"), err("ERR late"));
    EXPECT_EQ(h.run(h.connect(), {"GET", "b"}), bulk("1"));

    RespHarness replica;
    DispatchProbe replica_probe;
    TclEngine read_only{replica.store, replica_probe.dispatch(true)};
    EXPECT_EQ(run_script(read_only, {"TCL.EVAL", "redis call SET k v", "0"}),
              err("READONLY You can't write against a read-only replica."));
    EXPECT_EQ(run_script(read_only, {"TCL.EVAL", "return [redis pcall GET k]", "0"}), bulk(""));
}

TEST_F(TclScript, RepliesAreResp2ForResp3ClientsButForTheNull) {
    client.version = resp::Version::kResp3;
    EXPECT_EQ(eval("return [redis nil]"), null3());
    EXPECT_EQ(eval("return [redis array [list 1 [redis nil]]]"), array(2) + integer(1) + null3());
    EXPECT_EQ(eval("return [redis array [list [redis call HGETALL missing]]]"), array(1) + bulk(""));
}

TEST_F(TclScript, EvalShaAndExistsMakeNoInterpreter) {
    // A fresh engine answers these without ever creating Jim: its destructor has nothing to free.
    RespHarness fresh;
    TclEngine idle{fresh.store, {}};
    EXPECT_EQ(run_script(idle, {"TCL.EVALSHA", kEmptySha, "0"}),
              err("NOSCRIPT No matching script. Please use TCL.EVAL."));
    EXPECT_EQ(run_script(idle, {"TCL.SCRIPT", "EXISTS", kEmptySha}), array(1) + integer(0));
    EXPECT_EQ(run_script(idle, {"TCL.SCRIPT", "FLUSH"}), ok());
    EXPECT_EQ(run_script(idle, {"TCL.EVAL", "", "0"}), bulk(""));
    EXPECT_EQ(run_script(idle, {"TCL.EVALSHA", kEmptySha, "0"}), bulk(""));
}

// At the memory ceiling a growing script is stopped after the command that nears it, one block
// too large is thrown out of Jim; either way the interpreter is replaced whole, the loaded scripts
// stay and the engine goes on.
TEST_F(TclScript, MemoryCeilingStopsScriptsAndTheEngineGoesOn) {
    ScriptHeapUsage& heaps = h.store.script_heaps();
    heaps.engine_limit = 16 << 20;
    const std::string kept = sha_of("return kept");
    const std::uint64_t idle = heaps.bytes[static_cast<std::size_t>(ScriptEngineKind::tcl)];
    const std::string bodies[] = {
        "set t {}; while 1 { lappend t [string repeat x 65536] }",
        "set ::t {}; while 1 { lappend ::t [string repeat x 65536] }",
        "string repeat x 100000000",
        "proc grow {s} { return [grow $s$s] }; grow x",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(eval(body), err(kScriptMemoryExceededText));
        EXPECT_LT(heaps.bytes[static_cast<std::size_t>(ScriptEngineKind::tcl)], idle + (1 << 20));
        EXPECT_EQ(run({"TCL.EVALSHA", kept, "0"}), bulk("kept"));
        EXPECT_EQ(eval("return alive"), bulk("alive"));
    }
}

}  // namespace
}  // namespace skelda::core::testing
