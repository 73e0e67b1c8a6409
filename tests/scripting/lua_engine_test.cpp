// The Lua 5.1 engine through the real command layer: exact reply bytes of EVAL, EVALSHA and
// SCRIPT, the conversions both ways, error shaping, nested calls and their hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/resp_harness.h"
#include "scripting/engine_slots.h"
#include "scripting/script.h"
#include "scripting/script_sha1.h"

namespace skelda::core::testing {
namespace {

// The digest is written straight into a fixed array of characters, so the string is built from its
// pointer and size instead of relying on a terminating zero.
std::string digest_of(std::string_view body) {
    script_shared::DigestHex d;
    script_shared::sha1_hex_into(body, d.data());
    return std::string(d.data(), d.size());
}

// Changes just the letters a to z, by their ASCII distance of 32 ('a' is 97, 'A' is 65). The
// digits of a hex digest stay as they are, so the result is the same digest in upper case.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

// Records the nested writes the engine hands to the write hook and the messages published.
struct Hooks {
    std::vector<std::string> writes;
    std::vector<std::string> published;
    // Builds one line from the command name, its arguments and the raw reply, whose line ending is
    // kept: a nested INCR of b is recorded as "INCR b -> :1\r\n". Everything is copied into a
    // string, so the record does not depend on how long the command's views stay valid.
    static void write(void* self, Store&, const Command& command, std::string_view reply) {
        std::string line(command.name);
        for (auto a : command.args) line += " " + std::string(a);
        line += " -> " + std::string(reply);
        static_cast<Hooks*>(self)->writes.push_back(line);
    }
    static std::uint64_t publish(void* self, std::string_view channel, std::string_view message) {
        static_cast<Hooks*>(self)->published.push_back(std::string(channel) + ":" + std::string(message));
        // A fixed count that a script's PUBLISH must return, which shows that the number came from
        // this function.
        return 3;
    }
};

class LuaEngineTest : public ::testing::Test {
protected:
    // Initialization follows the declaration order of the members, not this list: the harness and
    // the hooks exist before the engine that is given their addresses, and they are destroyed
    // after it. The engine becomes reachable by EVAL once it is put into the harness options in
    // the body.
    explicit LuaEngineTest(bool read_only = false)
        : engine(h.store, dispatch_for(&hooks, read_only)), c(h.connect()) {
        slots.put(h.base_options, ScriptEngineKind::lua, engine);
    }

    // Static because it runs while the fixture is still being constructed. Both context pointers
    // lead to the same Hooks object, which has to outlive the engine.
    static NestedCommandDispatch dispatch_for(Hooks* hooks, bool read_only) {
        NestedCommandDispatch d;
        d.publish_context = hooks;
        d.publish = &Hooks::publish;
        d.write_hook_context = hooks;
        d.write_hook = &Hooks::write;
        d.read_only = read_only;
        return d;
    }

    // The tail begins with the key count, then the keys, then the other arguments. The default "0"
    // therefore runs a script with neither.
    std::string eval(const std::string& body, std::vector<std::string> rest = {"0"}) {
        std::vector<std::string> request{"EVAL", body};
        request.insert(request.end(), rest.begin(), rest.end());
        return h.run(c, request);
    }

    // Keep this order: reordering the members would let the engine start with the address of a
    // store or a hook object that does not exist yet.
    RespHarness h;
    Hooks hooks;
    ScriptEngine engine;
    EngineSlots slots;
    Connection& c;
};

// ---- the command contract --------------------------------------------------------------------

TEST_F(LuaEngineTest, EvalCachesByDigestAndScriptSubcommandsSeeIt) {
    const std::string body = "return 1";
    const std::string sha = digest_of(body);
    // The steps build on each other. The digest is accepted in either case, for EXISTS and EVALSHA
    // alike, and SCRIPT LOAD caches a body without running it. FLUSH ignores extra words and drops
    // both cached scripts, which is why the first digest then answers NOSCRIPT.
    run_steps(
        h, c,
        {
            {{"EVAL", body, "0"}, integer(1)},
            {{"EVAL", body, "0"}, integer(1)},
            {{"SCRIPT", "EXISTS", sha, upper(sha), "0000"}, array(3) + integer(1) + integer(1) + integer(0)},
            {{"EVALSHA", upper(sha), "0"}, integer(1)},
            {{"script", "load", "return 2"}, bulk(digest_of("return 2"))},
            {{"EVALSHA", digest_of("return 2"), "0"}, integer(2)},
            {{"SCRIPT", "FLUSH", "ASYNC", "extra"}, ok()},
            {{"EVALSHA", sha, "0"}, err("NOSCRIPT No matching script. Please use EVAL.")},
            {{"SCRIPT", "EXISTS"}, array(0)},
        });
    EXPECT_EQ(engine.cached_scripts(), 0U);
}

TEST_F(LuaEngineTest, RunFailuresStayCachedCompileFailuresDoNot) {
    const std::string failing = "error('boom')";
    const std::string broken = "return +";
    // This body compiles and fails when it runs, so its digest stays known and EVALSHA fails in
    // the same way instead of answering NOSCRIPT.
    EXPECT_EQ(eval(failing), err("ERR user_script:1: boom"));
    EXPECT_EQ(h.run(c, {"SCRIPT", "EXISTS", digest_of(failing)}), array(1) + integer(1));
    EXPECT_EQ(h.run(c, {"EVALSHA", digest_of(failing), "0"}), err("ERR user_script:1: boom"));
    const std::string reply = eval(broken);
    // Comparing rfind at position 0 with 0 asks whether the reply starts with this text. The rest
    // of the message is the compiler's own wording and is left open.
    EXPECT_EQ(reply.rfind("-ERR Error compiling script (new function): user_script:1:", 0), 0U) << reply;
    // The first line feed must also be the last byte. An earlier one would end the error reply too
    // soon and leave the client reading the remainder as another reply.
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
    EXPECT_EQ(h.run(c, {"SCRIPT", "EXISTS", digest_of(broken)}), array(1) + integer(0));
    // A message with a line break of its own comes out on one line.
    const std::string multi = eval("return 'unfinished\nstring'");
    EXPECT_EQ(multi.find('\n'), multi.size() - 1) << multi;
    // The first carriage return sits just before the closing line feed, so none is left inside the
    // message.
    EXPECT_EQ(multi.find("\r"), multi.size() - 2) << multi;
}

TEST_F(LuaEngineTest, ArityKeyCountAndSubcommandErrors) {
    const std::string unknown_sub = err("ERR Unknown SCRIPT subcommand or wrong number of arguments");
    // The key count has to be a plain integer that is not negative and not above the number of
    // arguments that follow. "+1" is refused, "007" is read as 7, and "-0" is read as 0, which
    // leaves "x" as an argument, so the lengths add up to 0 + 1 = 1.
    run_steps(h, c,
              {
                  {{"EVAL", "return 1"}, err("ERR wrong number of arguments for 'eval' command")},
                  {{"EVALSHA", "abc"}, err("ERR wrong number of arguments for 'evalsha' command")},
                  {{"SCRIPT"}, err("ERR wrong number of arguments for 'script' command")},
                  {{"EVAL", "return 1", "1"}, err("ERR Number of keys can't be greater than number of args")},
                  {{"EVAL", "return 1", "-1"}, err("ERR Number of keys can't be negative")},
                  {{"EVAL", "return 1", "+1", "k"}, err("ERR value is not an integer or out of range")},
                  {{"EVAL", "return #KEYS", "007", "a", "b", "c", "d", "e", "f", "g"}, integer(7)},
                  {{"EVAL", "return #KEYS + #ARGV", "-0", "x"}, integer(1)},
                  // The key count is checked before the digest is looked up.
                  {{"EVALSHA", "nosuchdigest", "x"}, err("ERR value is not an integer or out of range")},
                  {{"EVALSHA", "nosuchdigest", "0"}, err("NOSCRIPT No matching script. Please use EVAL.")},
                  {{"SCRIPT", "LOAD"}, unknown_sub},
                  {{"SCRIPT", "LOAD", "return 1", "return 2"}, unknown_sub},
                  {{"SCRIPT", "FOO"}, unknown_sub},
              });
    std::vector<std::string> exists{"SCRIPT", "EXISTS"};
    for (int i = 0; i < 300; ++i) exists.push_back("x");
    // One zero is expected for each of the 300 digests, so a long argument list is neither cut
    // short nor refused.
    std::string expected = "*300\r\n";
    for (int i = 0; i < 300; ++i) expected += integer(0);
    EXPECT_EQ(h.run(c, exists), expected);
}

TEST_F(LuaEngineTest, EvalshaAndExistsFindNothingWithoutMakingTheState) {
    // Nothing but a digest lookup: a server that never compiled a script has no Lua state yet.
    EXPECT_EQ(h.run(c, {"EVALSHA", "ab", "0"}), err("NOSCRIPT No matching script. Please use EVAL."));
    EXPECT_EQ(h.run(c, {"SCRIPT", "EXISTS", "ab"}), array(1) + integer(0));
    EXPECT_EQ(h.run(c, {"SCRIPT", "FLUSH"}), ok());
    // The first compile comes after lookups and a flush that had nothing to work on, and it has to
    // succeed as it would on a fresh engine.
    EXPECT_EQ(eval("return 5"), integer(5));
}

TEST_F(LuaEngineTest, PrecompiledChunksAreRefused) {
    // A real precompiled chunk, made by the engine's own string.dump.
    const std::string dumped = eval("return string.dump(function() return 42 end)");
    ASSERT_EQ(dumped[0], '$');
    // Cuts the content out of the bulk reply: skip the length line and its line break, and drop
    // the two closing bytes. For "$3\r\nabc\r\n", 9 bytes with the break at 2, this takes 9 - 2 -
    // 4 = 3 bytes from position 4.
    const std::string chunk = dumped.substr(dumped.find("\r\n") + 2, dumped.size() - dumped.find("\r\n") - 4);
    // Confirms that the text really is a Lua chunk; otherwise the refusals below could come from
    // an ordinary syntax error.
    ASSERT_EQ(chunk.substr(0, 4), "\x1bLua");
    const std::string refused =
        err("ERR Error compiling script (new function): precompiled chunks are not accepted");
    EXPECT_EQ(eval(chunk), refused);
    EXPECT_EQ(h.run(c, {"SCRIPT", "LOAD", chunk}), refused);
    // The refused chunk was not cached by either EVAL or SCRIPT LOAD, so EVALSHA cannot reach it
    // later.
    EXPECT_EQ(h.run(c, {"SCRIPT", "EXISTS", digest_of(chunk)}), array(1) + integer(0));
    // The escape byte alone is enough for the refusal, so the decision does not wait for a
    // complete chunk header.
    EXPECT_EQ(eval("\x1b"), refused);
}

// RESP2 frames (a hash's fields as a flat array, as the script saw them), but the connection's own
// null wherever one is.
TEST_F(LuaEngineTest, RespThreeClientsGetRespTwoFramesWithTheirNull) {
    // The protocol version is set directly on the connection, so no HELLO exchange is needed
    // before the scripts run.
    c.version = resp::Version::kResp3;
    EXPECT_EQ(eval("return nil"), null3());
    // The missing value reaches the script as false, and false goes out as the connection's null,
    // here the RESP3 one.
    EXPECT_EQ(eval("redis.call('SET','k','v') return redis.call('GET','missing')"), null3());
    // Nulls are translated at both levels of nesting, while the string '$-1' stays a bulk string.
    // A plain text replacement of the RESP2 null in the finished reply would risk damaging such
    // content.
    EXPECT_EQ(eval("return {1, false, {false}, '$-1'}"),
              array(4) + integer(1) + null3() + array(1) + null3() + bulk("$-1"));
    EXPECT_EQ(h.run(c, {"HSET", "h", "f", "v"}), integer(1));
    // A native HGETALL would give a RESP3 client a map. The script received a flat list of field
    // and value, and that is what is passed on.
    EXPECT_EQ(eval("return redis.call('HGETALL','h')"), array(2) + bulk("f") + bulk("v"));
}

// No engine is put into the harness options, so every engine's EVAL has to answer with an error
// rather than follow an empty slot.
TEST(LuaEngineSlots, NullEngineIsUnavailable) {
    RespHarness h;
    Connection& c = h.connect();
    const std::string unavailable = err("ERR This Redis command is not available");
    for (const char* name : {"EVAL", "LUAU.EVAL", "WREN.EVAL", "TCL.EVAL", "UPYTHON.EVAL", "QUICKJS.EVAL"}) {
        EXPECT_EQ(h.run(c, {name, "return 1", "0"}), unavailable) << name;
    }
    // The other Lua entry points share the guard: neither the digest lookup nor the flush may
    // assume that an engine exists.
    EXPECT_EQ(h.run(c, {"EVALSHA", "x", "0"}), unavailable);
    EXPECT_EQ(h.run(c, {"SCRIPT", "FLUSH"}), unavailable);
}

// ---- Lua to RESP ------------------------------------------------------------------------------

TEST_F(LuaEngineTest, ScriptResultsToReplies) {
    std::string deep = "*300\r\n";
    struct Case {
        std::string body;
        std::string reply;
    };
    std::string nested;
    // 299 arrays of one element around an empty one make 300 levels, the same shape as the Lua
    // case that starts with one table and nests 299 more inside it.
    for (int i = 0; i < 299; ++i) nested += array(1);
    nested += array(0);
    std::string three_hundred = "*300\r\n";
    for (int i = 1; i <= 300; ++i) three_hundred += integer(i);
    // Numbers are cut toward zero (-3.99 gives -3) and clamped to the 64-bit range, while NaN and
    // infinity give 0. The lowest integer is spelled as text because C++ has no literal for it. A
    // list ends at its first nil, so {1, 2, nil, 4} gives two elements. A string in err wins over
    // ok and over list elements; {err = 5} holds no string there and counts as an empty list. In
    // status and error text each CR or LF becomes one space, hence the two in "a  b".
    const std::vector<Case> cases = {
        {"return 3.7", integer(3)},
        {"return -3.99", integer(-3)},
        {"return -0.5", integer(0)},
        {"return 1e300", integer(9223372036854775807LL)},
        {"return -1e300", ":-9223372036854775808\r\n"},
        {"return 0/0", integer(0)},
        {"return 1/0", integer(0)},
        {"return true", integer(1)},
        {"return false", null2()},
        {"return nil", null2()},
        {"", null2()},
        {"return '12'", bulk("12")},
        {"return 'a\\0b'", bulk(std::string("a\0b", 3))},
        {"return {1, 2, nil, 4}", array(2) + integer(1) + integer(2)},
        {"return {a = 1}", array(0)},
        {"return redis.error_reply('no code here')", err("no code here")},
        {"return redis.error_reply('line\\nbreak')", err("line break")},
        {"return redis.status_reply('FINE')", simple("FINE")},
        {"return {ok = 'a\\r\\nb'}", simple("a  b")},
        {"return {err = 5}", array(0)},
        {"return {err = 'E1', ok = 'O1'}", err("E1")},
        {"return {err = 'E2', 7}", err("E2")},
        {"return setmetatable({}, {__index = function(t, k) if k == 'ok' then return 'META' end end})",
         simple("META")},
        {"return print", null2()},
        {"return coroutine.create(function() end)", null2()},
        {"local t = {} for i = 1, 300 do t[i] = i end return t", three_hundred},
        {"local t = {} local c = t for i = 1, 299 do c[1] = {} c = c[1] end return t", nested},
        {"return {'x', {true, false, 'y'}}",
         array(2) + bulk("x") + array(3) + integer(1) + null2() + bulk("y")},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.body), k.reply) << k.body;
}

// One table contains itself and would never end; the other is finite but 100000 levels deep. Both
// must hit a depth limit rather than exhaust the native stack. The 300 levels of the previous test
// stay below that limit.
TEST_F(LuaEngineTest, DeepAndSelfReferencingResultsFailCleanly) {
    for (const std::string body :
         {"local t = {} t[1] = t return t",
          "local t = {} local c = t for i = 1, 100000 do c[1] = {} c = c[1] end return t"}) {
        const std::string reply = eval(body);
        EXPECT_EQ(reply.rfind("-ERR ", 0), 0U) << reply;
        // The wording is checked as well as the error mark, so a failure for some other reason
        // does not pass.
        EXPECT_NE(reply.find("resp return too deep"), std::string::npos) << reply;
        EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
    }
    // The state is still usable.
    EXPECT_EQ(eval("return 'after'"), bulk("after"));
}

// ---- RESP to Lua ------------------------------------------------------------------------------

TEST_F(LuaEngineTest, NestedRepliesToLuaValues) {
    run_steps(h, c,
              {
                  {{"SET", "s", "text"}, ok()},
                  {{"RPUSH", "l", "a", "b"}, integer(2)},
              });
    struct Case {
        std::string body;
        std::string reply;
    };
    // A missing value becomes false, an integer a number, a status a table with ok, and an error a
    // table with err, without the leading mark or line ending. Rows share the store: INCR creates
    // n as 1, so adding 41 gives 42. In the last row tostring shows fourteen significant digits,
    // as Lua 5.1 does.
    const std::vector<Case> cases = {
        {"return type(redis.call('GET', 'missing'))", bulk("boolean")},
        {"return redis.call('GET', 'missing') == false", integer(1)},
        {"return redis.call('GET', 's')", bulk("text")},
        {"return type(redis.call('INCR', 'n'))", bulk("number")},
        {"return redis.call('INCRBY', 'n', 41)", integer(42)},
        {"local t = redis.call('LRANGE', 'l', 0, -1) return {#t, t[1], t[2]}",
         array(3) + integer(2) + bulk("a") + bulk("b")},
        {"local r = redis.call('SET', 'x', 'y') return {type(r), r.ok}",
         array(2) + bulk("table") + bulk("OK")},
        {"return redis.call('PING')", simple("PONG")},
        {"return redis.pcall('GET', 'l').err",
         bulk("WRONGTYPE Operation against a key holding the wrong kind of value")},
        // Integers beyond 2^53 lose their low digits in the double.
        {"redis.call('SET', 'big', '9007199254740993') return tostring(redis.call('INCRBY', 'big', 0))",
         bulk("9.007199254741e+15")},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.body), k.reply) << k.body;
}

// ---- redis.call and redis.pcall -------------------------------------------------------------

TEST_F(LuaEngineTest, CallAndPcallErrors) {
    const std::string not_int = "ERR value is not an integer or out of range";
    // A value that is not a number makes INCR fail inside the command itself, which gives the
    // cases an error that comes from the server and not from the engine's argument checks.
    EXPECT_EQ(h.run(c, {"SET", "str", "abc"}), ok());
    struct Case {
        std::string body;
        std::string reply;
    };
    // redis.call raises and redis.pcall returns, but either way the client sees the same error
    // line. A failed command is raised as a table, so a script that catches it reads e.err. The
    // refusal of a command is raised as a plain string without a code, and ERR is added when it
    // becomes a reply. Forbidden names are matched whatever their case.
    const std::vector<Case> cases = {
        {"return redis.call()", err("ERR Please specify at least one argument for this redis lib call")},
        {"return redis.pcall()", err("ERR Please specify at least one argument for this redis lib call")},
        {"return redis.call('SET', 'k', {})",
         err("ERR Lua redis lib command arguments must be strings or integers")},
        {"return redis.pcall('SET', 'k', true)",
         err("ERR Lua redis lib command arguments must be strings or integers")},
        {"return redis.call('SET', 'k', nil)",
         err("ERR Lua redis lib command arguments must be strings or integers")},
        {"return redis.call('eval', 'return 1', 0)",
         err("ERR This Redis command is not allowed from script")},
        {"return redis.pcall('EvalSha', 'x', 0)", err("ERR This Redis command is not allowed from script")},
        {"return redis.call('script', 'flush')", err("ERR This Redis command is not allowed from script")},
        {"return redis.call('LUAU.EVAL', 'x', 0)", err("ERR This Redis command is not allowed from script")},
        {"return redis.call('multi')", err("ERR This Redis command is not allowed from script")},
        {"return redis.call('subscribe', 'ch')", err("ERR This Redis command is not allowed from script")},
        {"return redis.call('INCR', 'str')", err(not_int)},
        {"local r = redis.pcall('INCR', 'str') return r.err", bulk(not_int)},
        {"return redis.pcall('INCR', 'str')", err(not_int)},
        {"return redis.call('NOSUCH', 'a')", err("ERR unknown command 'NOSUCH'")},
        {"return redis.pcall('NOSUCH', 'a').err", bulk("ERR unknown command 'NOSUCH'")},
        {"local ok, e = pcall(redis.call, 'INCR', 'str') return e.err", bulk(not_int)},
        {"local ok, e = pcall(redis.call, 'EVAL') return e",
         bulk("This Redis command is not allowed from script")},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.body), k.reply) << k.body;
    // Refused arguments ran nothing.
    EXPECT_EQ(h.run(c, {"EXISTS", "k"}), integer(0));
}

// Integers a double holds exactly go as plain integers, other numbers in their shortest exact
// form: no digit the script computed is lost.
TEST_F(LuaEngineTest, NumbersKeepEveryDigit) {
    struct Case {
        std::string value, stored;
    };
    // Plain digits apply within the 64-bit range: 9.3e18 lies just above its top of about 9.22e18
    // and takes the exponent form, and so does 1e20. Negative zero is sent as "0". One third needs
    // sixteen digits to be read back as the same double, and infinities go as words.
    const std::vector<Case> cases = {{"2.5", "2.5"},
                                     {"10", "10"},
                                     {"1e20", "1e+20"},
                                     {"123456789012345", "123456789012345"},
                                     {"2^53 - 1", "9007199254740991"},
                                     {"-0", "0"},
                                     {"0.1", "0.1"},
                                     {"1/3", "0.3333333333333333"},
                                     {"9.3e18", "9.3e+18"},
                                     {"1/0", "inf"},
                                     {"-1/0", "-inf"},
                                     {"-0.125", "-0.125"}};
    for (const Case& k : cases) {
        // The value is pasted into the script as source, so Lua evaluates expressions such as 2^53
        // - 1 before the number is turned into an argument.
        EXPECT_EQ(eval("return redis.call('SET', 'n', " + k.value + ")"), ok()) << k.value;
        EXPECT_EQ(h.run(c, {"GET", "n"}), bulk(k.stored)) << k.value;
    }
    // Any byte, the zero byte included, passes through a string argument.
    EXPECT_EQ(eval("return redis.call('SET', 'z', 'a\\0b')"), ok());
    // The three bytes are a, zero and b; an argument treated as a C string would have been stored
    // with length 1.
    EXPECT_EQ(h.run(c, {"STRLEN", "z"}), integer(3));
}

// ---- run errors -----------------------------------------------------------------------------

TEST_F(LuaEngineTest, RunErrorShaping) {
    struct Case {
        std::string body;
        std::string reply;
    };
    // An error level of 0 keeps Lua from adding the position, which exposes the shaping itself. A
    // first word in capitals is taken as the error code, and other strings get ERR in front. A
    // raised table's err goes out unchanged apart from line breaks, with no ERR added, and a table
    // without a usable err gives "script error". The last case concatenates a table because SET
    // returned its status as one.
    const std::vector<Case> cases = {
        {"error('plain')", err("ERR user_script:1: plain")},
        {"error('CODE message', 0)", err("CODE message")},
        {"error('lower message', 0)", err("ERR lower message")},
        {"error('', 0)", err("ERR script error")},
        {"error(42, 0)", err("ERR 42")},
        {"error(nil)", err("ERR script error")},
        {"error(true)", err("ERR script error")},
        {"error({err = 'no code word'})", err("no code word")},
        {"error({err = 'two\\nlines'})", err("two lines")},
        {"error({err = 7})", err("7")},
        {"error({})", err("script error")},
        {"error({err = {}})", err("script error")},
        // A raised table is read raw: a hostile metatable cannot run outside the protection.
        {"error(setmetatable({}, {__index = function() error('x') end}))", err("script error")},
        {"error('line1\\nline2', 0)", err("ERR line1 line2")},
        {"local x = nil; return x.y", err("ERR user_script:1: attempt to index local 'x' (a nil value)")},
        {"return redis.call('SET', 'a', '1') .. nil",
         err("ERR user_script:1: attempt to concatenate a table value")},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.body), k.reply) << k.body;
}

// ---- the environment --------------------------------------------------------------------------

TEST_F(LuaEngineTest, GlobalGuard) {
    run_steps(h, c,
              {
                  {{"EVAL", "newglobal = 1", "0"},
                   err("ERR user_script:1: Script attempted to create global variable 'newglobal'")},
                  {{"EVAL", "\n_G[5] = 1", "0"},
                   err("ERR user_script:2: Script attempted to create global variable '5'")},
                  {{"EVAL", "_G[true] = 1", "0"},
                   err("ERR user_script:1: Script attempted to create global variable '?'")},
                  // What a script changes or adds is its own run's: the next run finds none of it.
                  {{"EVAL", "redis.myfield = 7 return server.myfield", "0"}, integer(7)},
                  {{"EVAL", "return server.myfield", "0"}, null2()},
                  {{"EVAL", "rawset(_G, 'viaraw', 3) return viaraw", "0"}, integer(3)},
                  {{"EVAL", "return viaraw", "0"}, null2()},
                  {{"EVAL", "tostring = 1 return tostring", "0"}, integer(1)},
                  {{"EVAL", "return tostring(2)", "0"}, bulk("2")},
                  {{"EVAL", "return newglobal", "0"}, null2()},
                  {{"EVAL", "local l = 1 return l", "0"}, integer(1)},
                  {{"SCRIPT", "FLUSH"}, ok()},
                  {{"EVAL", "return {viaraw == nil, redis.myfield == nil}", "0"},
                   array(2) + integer(1) + integer(1)},
              });
}

TEST_F(LuaEngineTest, WhatAScriptFinds) {
    struct Case {
        std::string body;
        std::string reply;
    };
    // A list ends at its first nil, so in the row that starts with replicate_commands the two
    // nulls are values such as false, and set_repl contributes nothing. REPL_SLAVE and
    // REPL_REPLICA share the value 2, and REPL_ALL is 3, the sum of the AOF and replica values.
    // sha1hex turns the number 5 into the text "5" before hashing it.
    const std::vector<Case> cases = {
        {"return {type(print), type(loadstring), type(load), type(dofile), type(loadfile)}",
         array(5) + bulk("nil") + bulk("nil") + bulk("nil") + bulk("nil") + bulk("nil")},
        {"return {type(os.execute), type(os.exit), type(os.getenv), type(os.remove), type(os.rename), "
         "type(os.setlocale), type(os.tmpname)}",
         array(7) + bulk("nil") + bulk("nil") + bulk("nil") + bulk("nil") + bulk("nil") + bulk("nil") +
             bulk("nil")},
        {"return {type(os.time()), type(os.clock()), type(os.date), type(os.difftime)}",
         array(4) + bulk("number") + bulk("number") + bulk("function") + bulk("function")},
        {"return {type(io), type(package), type(require)}",
         array(3) + bulk("nil") + bulk("nil") + bulk("nil")},
        {"return {type(string.rep), type(table.concat), type(math.floor), type(debug.traceback), "
         "type(coroutine.wrap)}",
         array(5) + bulk("function") + bulk("function") + bulk("function") + bulk("function") +
             bulk("function")},
        {"return redis == server", integer(1)},
        {"return server.call('PING')", simple("PONG")},
        {"return {#KEYS, #ARGV}", array(2) + integer(0) + integer(0)},
        {"return {redis.LOG_DEBUG, redis.LOG_VERBOSE, redis.LOG_NOTICE, redis.LOG_WARNING}",
         array(4) + integer(0) + integer(1) + integer(2) + integer(3)},
        {"return {redis.REPL_NONE, redis.REPL_AOF, redis.REPL_SLAVE, redis.REPL_REPLICA, redis.REPL_ALL}",
         array(5) + integer(0) + integer(1) + integer(2) + integer(2) + integer(3)},
        {"return {redis.replicate_commands(), redis.breakpoint(), redis.debug('x'), "
         "redis.set_repl(redis.REPL_ALL)}",
         array(3) + integer(1) + null2() + null2()},
        {"redis.setresp(3) redis.setresp(2) return redis.call('HGETALL', 'nope')", array(0)},
        {"redis.setresp(4)", err("ERR user_script:1: RESP version must be 2 or 3.")},
        {"redis.setresp(1)", err("ERR user_script:1: RESP version must be 2 or 3.")},
        {"return redis.sha1hex('')", bulk("da39a3ee5e6b4b0d3255bfef95601890afd80709")},
        {"return redis.sha1hex(5)", bulk(digest_of("5"))},
        {"return redis.sha1hex()",
         err("ERR user_script:1: bad argument #1 to 'sha1hex' (string expected, got no value)")},
        {"redis.log(redis.LOG_WARNING)",
         err("ERR user_script:1: redis.log() requires two arguments or more.")},
        {"redis.log('x', 'y')", err("ERR user_script:1: First argument must be a number (log level).")},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.body), k.reply) << k.body;
    // The count of 2 splits the tail: k1 and k2 become KEYS, and what is left, a1, becomes ARGV.
    EXPECT_EQ(eval("return {KEYS[1], KEYS[2], ARGV[1], #KEYS, #ARGV}", {"2", "k1", "k2", "a1"}),
              array(5) + bulk("k1") + bulk("k2") + bulk("a1") + integer(2) + integer(1));
    // Every run gets new KEYS and ARGV tables.
    EXPECT_EQ(eval("KEYS[5] = 'left' return 1"), integer(1));
    EXPECT_EQ(eval("return KEYS[5]"), null2());
}

TEST_F(LuaEngineTest, DebugLibraryCannotRedirectTheEngine) {
    // The debug library can rewrite a C closure's upvalue; the engine must not trust it.
    EXPECT_EQ(eval("debug.setupvalue(redis.call, 1, 42) debug.setupvalue(redis.pcall, 1, nil) "
                   "return {redis.call('PING'), redis.pcall('PING')}"),
              array(2) + simple("PONG") + simple("PONG"));
    // Here the upvalue is replaced with something obtained from another module's function, and the
    // nested call must again reach the right engine.
    EXPECT_EQ(eval("local c = debug.getupvalue(cjson.encode, 1) "
                   "debug.setupvalue(redis.call, 1, c) return redis.call('ECHO', 'x')"),
              bulk("x"));
    // The registry holds what every run shares: scripts cannot reach it, and later runs work.
    EXPECT_EQ(eval("local r = debug.getregistry() for k in pairs(r) do "
                   "if type(k) == 'number' and k > 0 then rawset(r, k, 1) end end return 1"),
              err("ERR user_script:1: debug.getregistry is not available to scripts"));
    EXPECT_EQ(eval("return 2"), integer(2));
}

TEST_F(LuaEngineTest, LogLinesGoToStandardErrorOnOneLine) {
    ::testing::internal::CaptureStderr();
    // The arguments after the level are joined with single spaces, and the number 5 is written as
    // text.
    EXPECT_EQ(eval("redis.log(redis.LOG_WARNING, 'a', 5)"), null2());
    // A table has no text and is skipped, but its separator stays, so the expected line has two
    // spaces before "after skip".
    EXPECT_EQ(eval("redis.log(1, {}, 'after skip')"), null2());
    // The level may be a numeric string. The line feed and the carriage return in the text each
    // become a space, so one call cannot produce what looks like a separate line of server output.
    EXPECT_EQ(eval("redis.log('2', 'fake\\nskelda-core listening on x\\r')"), null2());
    const std::string captured = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(captured,
              "skelda-core script (level 3): a 5\n"
              "skelda-core script (level 1):  after skip\n"
              "skelda-core script (level 2): fake skelda-core listening on x \n");
}

TEST_F(LuaEngineTest, ModuleRoundTrips) {
    struct Case {
        std::string body;
        std::string reply;
    };
    // Some results worked out: 258 is 1 * 256 + 2, so its big-endian form is the bytes 1 and 2.
    // struct.unpack also returns the position after what it read, 4 + 1 = 5. Packing 1 and 2 with
    // cmsgpack gives two values back to back, not a list. The bit functions work on signed 32-bit
    // numbers, so 0xffffffff is -1. A failed decode makes pcall return false, which replies as
    // null.
    const std::vector<Case> cases = {
        {"return cjson.encode({1, 2, 'x'})", bulk("[1,2,\"x\"]")},
        {"local t = cjson.decode('{\"a\":[1,2,{\"b\":true}]}') return {t.a[1], t.a[2], t.a[3].b}",
         array(3) + integer(1) + integer(2) + integer(1)},
        {"return cjson.decode(cjson.encode({k = 'v'})).k", bulk("v")},
        {"local ok = pcall(cjson.decode, '{bad') return ok", null2()},
        {"local p = cmsgpack.pack({1, 'two', {3}}) local t = cmsgpack.unpack(p) return {t[1], t[2], t[3][1]}",
         array(3) + integer(1) + bulk("two") + integer(3)},
        {"return cmsgpack.pack(1, 2)", bulk("\x01\x02")},
        {"return {cmsgpack.unpack(cmsgpack.pack('a', 300))}", array(2) + bulk("a") + integer(300)},
        {"return struct.pack('>I2', 258)", bulk("\x01\x02")},
        {"return {struct.unpack('<i4', struct.pack('<i4', -7))}", array(2) + integer(-7) + integer(5)},
        {"return struct.size('>I4i2')", integer(6)},
        {"return {bit.band(0xff, 0x0f), bit.bor(1, 2), bit.bxor(5, 1), bit.lshift(1, 4), bit.rshift(256, 4), "
         "bit.tohex(255)}",
         array(6) + integer(15) + integer(3) + integer(4) + integer(16) + integer(16) + bulk("000000ff")},
        {"return bit.tobit(0xffffffff)", integer(-1)},
        // A size with more digits than an int holds is refused, not wrapped into a huge copy.
        {"return struct.pack('>i' .. string.rep('9', 40) .. '4', 1)",
         err("ERR user_script:1: integral size overflow")},
        {"return struct.pack('c' .. string.rep('9', 12), 'x')",
         err("ERR user_script:1: integral size overflow")},
    };
    for (const Case& k : cases) EXPECT_EQ(eval(k.body), k.reply) << k.body;
}

// ---- nested commands against the server ------------------------------------------------------

TEST_F(LuaEngineTest, NestedWritesReachTheWriteHookOneByOneAndStayAfterAFailure) {
    // The error comes after two writes have been applied. A script is not rolled back, so both
    // keys keep their values although the client is told of a failure.
    EXPECT_EQ(eval("redis.call('SET', 'a', '1') redis.call('INCR', 'b') error('late')"),
              err("ERR user_script:1: late"));
    EXPECT_EQ(h.run(c, {"MGET", "a", "b"}), array(2) + bulk("1") + bulk("1"));
    ASSERT_EQ(hooks.writes.size(), 2U);
    // The hook is called for each nested write with that command's own reply, in the order the
    // script made them. The script itself is not recorded.
    EXPECT_EQ(hooks.writes[0], "SET a 1 -> +OK\r\n");
    EXPECT_EQ(hooks.writes[1], "INCR b -> :1\r\n");
    // A read-only script makes no write; PUBLISH goes through the dispatch and returns its count.
    hooks.writes.clear();
    // The 3 is the value returned by Hooks::publish. The GET before it changes nothing and so must
    // not reach the write hook.
    EXPECT_EQ(eval("redis.call('GET', 'a') return redis.call('PUBLISH', 'ch', 'hi')"), integer(3));
    EXPECT_TRUE(hooks.writes.empty());
    ASSERT_EQ(hooks.published.size(), 1U);
    EXPECT_EQ(hooks.published[0], "ch:hi");
}

TEST_F(LuaEngineTest, CommandsThatNeedAConnectionAnswerWithoutOne) {
    // The nested options carry no connection state: each of these must answer (error or not)
    // without touching a session, and the engine stays usable.
    const std::vector<std::string> commands = {"'QUIT'",
                                               "'AUTH', 'u', 'p'",
                                               "'CLIENT', 'SETNAME', 'n'",
                                               "'CLIENT', 'ID'",
                                               "'CLIENT', 'GETNAME'",
                                               "'DISCARD'",
                                               "'UNWATCH'",
                                               "'BLPOP', 'nolist', '0'",
                                               "'SKELDA.FIREHOSE'",
                                               "'SKELDA.DUMPWORLD'",
                                               "'ROLE'",
                                               "'INFO'",
                                               "'COMMAND', 'COUNT'",
                                               "'ECHO', 'e'",
                                               "'TIME'",
                                               "'SELECT', '0'",
                                               "'DBSIZE'",
                                               "'PUBLISH', 'c', 'm'",
                                               "'SKELDA.OPTIMIZE', 'k'"};
    for (const std::string& args : commands) {
        // The script returns the type name of whatever the call gave, so an error table and a
        // normal value both arrive as a bulk string. A reply that starts with anything else means
        // the failure escaped redis.pcall.
        const std::string reply = eval("local r = redis.pcall(" + args + ") return type(r)");
        EXPECT_EQ(reply[0], '$') << args << ": " << reply;
    }
    // After QUIT, DISCARD, a blocking pop and the rest, a plain command still works from a script
    // on the same connection.
    EXPECT_EQ(eval("return redis.call('PING')"), simple("PONG"));
}

// TEST_F constructs its fixture without arguments, so the read-only setting needs a class of its
// own that passes true down to the dispatch.
class ReadOnlyLuaEngineTest : public LuaEngineTest {
protected:
    ReadOnlyLuaEngineTest() : LuaEngineTest(true) {}
};

TEST_F(ReadOnlyLuaEngineTest, WritesAreRefusedReadsWork) {
    const std::string readonly = "READONLY You can't write against a read-only replica.";
    // The refusal is raised by redis.call and returned as a table by redis.pcall, with its
    // READONLY code kept in both forms.
    EXPECT_EQ(eval("return redis.call('SET', 'k', 'v')"), err(readonly));
    EXPECT_EQ(eval("return redis.pcall('SET', 'k', 'v').err"), bulk(readonly));
    // The key is still absent, so the read works and also shows that neither refused SET stored
    // anything.
    EXPECT_EQ(eval("return redis.call('GET', 'k')"), null2());
    EXPECT_TRUE(hooks.writes.empty());
}

TEST_F(LuaEngineTest, MemoryCeilingRefusesTheNestedCommandOnly) {
    // The script tries to store 1000 values of 200 bytes, about 200,000 in all, so 4096 bytes of
    // room run out early in the loop. The limit is taken from present usage, so what the harness
    // already holds does not count.
    h.store.memory_ceiling().limit = h.store.tracked_usage() + 4096;
    const std::string reply = eval(
        "local ok = 0 for i = 1, 1000 do local r = redis.pcall('SET', 'k' .. i, string.rep('x', 200)) "
        "if r.err then return {ok, r.err} end ok = ok + 1 end return ok");
    // How many writes fit depends on the store's bookkeeping, so the count is left open and just
    // the message is looked for. That the script could return it shows that it kept running after
    // the refusal.
    EXPECT_NE(reply.find("OOM command not allowed when used memory exceeds 'maxmemory'."), std::string::npos)
        << reply;
    // A limit of 0 lifts the ceiling, and the same engine can write again.
    h.store.memory_ceiling().limit = 0;
    EXPECT_EQ(eval("return redis.call('SET', 'after', 'v')"), ok());
}

// Three transactions run on one connection while a second one interferes. In the middle one, n is
// missing at first: the script raises it to 1, the plain INCR to 2, and the last script reads it
// back as the string "2", so the replies show the order of execution.
TEST_F(LuaEngineTest, TransactionsAndWatch) {
    Connection& other = h.connect();
    run_steps(h, c,
              {
                  {{"WATCH", "w"}, ok()},
              });
    // A script of another connection changes the watched key: the transaction aborts.
    EXPECT_EQ(h.run(other, {"EVAL", "return redis.call('SET', KEYS[1], 'x')", "1", "w"}), ok());
    // The queued GET is accepted as usual; the conflict shows at EXEC, which answers a null array
    // and runs nothing.
    run_steps(h, c,
              {
                  {{"MULTI"}, ok()},
                  {{"GET", "w"}, simple("QUEUED")},
                  {{"EXEC"}, "*-1\r\n"},
              });
    // Scripts queue inside MULTI and run at EXEC, in order with the other commands.
    run_steps(h, c,
              {
                  {{"MULTI"}, ok()},
                  {{"EVAL", "return redis.call('INCR', KEYS[1])", "1", "n"}, simple("QUEUED")},
                  {{"INCR", "n"}, simple("QUEUED")},
                  {{"EVAL", "return redis.call('GET', KEYS[1])", "1", "n"}, simple("QUEUED")},
                  {{"EXEC"}, array(3) + integer(1) + integer(2) + bulk("2")},
              });
    // A script that only reads a watched key leaves the transaction alone.
    run_steps(h, c, {{{"WATCH", "n"}, ok()}});
    EXPECT_EQ(h.run(other, {"EVAL", "return redis.call('GET', 'n')", "0"}), bulk("2"));
    // The watch on n is still intact, so EXEC runs the queued GET and returns its value in an
    // array of one.
    run_steps(h, c,
              {
                  {{"MULTI"}, ok()},
                  {{"GET", "n"}, simple("QUEUED")},
                  {{"EXEC"}, array(1) + bulk("2")},
              });
}

}  // namespace
}  // namespace skelda::core::testing
