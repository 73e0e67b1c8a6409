"""Scripts against the real server as a careless or hostile user writes them: what one script
does to its engine must not change what a later script (of any client) runs; numbers reach the
server with every digit; a nested call either fails before it runs or its reply reaches the
script; errors name what went wrong; string repetition is linear."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

import redis  # noqa: E402


class NumbersAndNestedCalls(harness.ServerTestCase):

    def test_numbers_passed_to_the_server_keep_every_digit(self):
        r = self.r
        # (script number, stored text): integers a double holds exactly go as plain integers,
        # other numbers with enough digits to read back the same double.
        cases = [
            ("123456789012345", "123456789012345"),
            ("2^53", "9007199254740992"),
            ("-2^53", "-9007199254740992"),
            ("10", "10"),
            ("-0", "0"),
            ("2.5", "2.5"),
            ("0.1", "0.1"),
            ("1/3", "0.3333333333333333"),
            ("1e20", "1e+20"),
            ("123456789.123", "123456789.123"),
        ]
        for expression, stored in cases:
            for eval_command in ("EVAL", "LUAU.EVAL"):
                with self.subTest(engine=eval_command, number=expression):
                    r.delete("num:k")
                    r.execute_command(eval_command, "redis.call('SET', KEYS[1], %s)" % expression, 1, "num:k")
                    # Luau keeps its own formatting, which already loses nothing.
                    if eval_command == "EVAL":
                        self.assertEqual(r.get("num:k"), stored)
                    self.assertEqual(float(r.get("num:k")), eval(expression.replace("^", "**")))

    def test_a_call_with_thousands_of_arguments_returns_its_reply(self):
        r = self.r
        # The write and the script's own rest both happen, or neither: here both.
        for eval_command in ("EVAL", "LUAU.EVAL"):
            for count in (7990, 7993, 8100, 20000):
                with self.subTest(engine=eval_command, count=count):
                    r.delete("wide:list", "wide:after")
                    body = ("local t = {'RPUSH', KEYS[1]} "
                            "for i = 1, tonumber(ARGV[1]) do t[#t + 1] = 'x' end "
                            "local n = redis.call(unpack(t)) "
                            "redis.call('SET', KEYS[2], n) return n")
                    if eval_command == "LUAU.EVAL":
                        body = body.replace("unpack(t)", "table.unpack(t)")
                    try:
                        reply = r.execute_command(eval_command, body, 2, "wide:list", "wide:after", count)
                    except redis.exceptions.ResponseError as error:
                        # Refused before the call ran: nothing was written.
                        self.assertEqual(r.exists("wide:list"), 0, str(error))
                        self.assertEqual(r.exists("wide:after"), 0)
                        continue
                    self.assertEqual(reply, count)
                    self.assertEqual(r.llen("wide:list"), count)
                    self.assertEqual(r.get("wide:after"), str(count))


class OneScriptCannotChangeAnother(harness.ServerTestCase):
    """Each case: a script that tries to change what later scripts run (from another client),
    then a script that must find everything as it was."""

    def other_client(self):
        return redis.Redis(port=self.server.port, decode_responses=True)

    def attack_then_check(self, eval_command, attacks, checks):
        for attack in attacks:
            with self.subTest(engine=eval_command, attack=attack):
                try:
                    self.r.execute_command(eval_command, attack, 0)
                except redis.exceptions.ResponseError:
                    pass  # refused outright is as good as changed for its own run only
                victim = self.other_client()
                for body, expected in checks:
                    self.assertEqual(victim.execute_command(eval_command, body, 0), expected, body)
                victim.close()

    def test_lua_built_ins_and_libraries(self):
        self.r.set("lua:victim", "v")
        checks = [
            ("return redis.call('GET', 'lua:victim')", "v"),
            ("return server.call('GET', 'lua:victim')", "v"),
            ("return cjson.encode({1, {2}})", "[1,[2]]"),
            ("return cjson.decode('[1,[2,[3]]]')[2][2][1]", 3),
            ("return string.rep('ab', 3)", "ababab"),
            ("return ('ab'):rep(2)", "abab"),
            ("return table.concat({1, 2}, '-')", "1-2"),
            ("return math.floor(2.5)", 2),
            ("return cmsgpack.unpack(cmsgpack.pack(7))", 7),
            ("return struct.unpack('<i4', struct.pack('<i4', 9))", 9),
            ("return bit.band(6, 3)", 2),
            ("return type(os.time())", "number"),
            ("return type(debug.traceback())", "string"),
            ("return tostring(nil)", "nil"),
            ("local ok, e = pcall(function() newglobal_x = 1 end) "
             "return e:match('create global variable') ~= nil", 1),
            ("return newglobal_x == nil and leaked == nil", 1),
            ("return redis.hijacked == nil", 1),
            ("return #KEYS + #ARGV", 0),
        ]
        attacks = [
            "redis.call = function() return 'hijacked' end",
            "server.call = function() return 'hijacked' end",
            "redis.hijacked = true",
            "redis = nil server = nil",
            "cjson.encode = function() return 'x' end",
            "cjson.encode_max_depth(1) cjson.decode_max_depth(1)",
            "string.rep = nil",
            "rawset(string, 'rep', nil) rawset(table, 'concat', nil)",
            "table.insert(string, 1) math.floor = tostring",
            "getmetatable('').__index.rep = nil",
            "debug.getmetatable('').__index.rep = nil",
            "debug.setmetatable('', nil)",
            "debug.setmetatable(1, {__index = function() return 1 end})",
            "getmetatable(_G).__newindex = nil",
            "setmetatable(_G, nil)",
            "debug.setmetatable(_G, nil)",
            "rawset(_G, 'leaked', 1)",
            "getfenv(0).redis = nil",
            "rawset(getfenv(redis.call), 'redis', nil)",
            "rawset(debug.getfenv(redis.call), 'cjson', nil)",
            "setfenv(0, {})",
            "setfenv(redis.call, {})",
            "debug.setfenv(redis.call, {})",
            "debug.getregistry()._LOADED.string.rep = nil",
            "debug.setupvalue(cjson.encode, 1, nil)",
            "debug.sethook(function() redis.call('SET', 'lua:victim', 'hooked') end, 'c')",
            "collectgarbage('stop')",
            "coroutine.wrap(function() rawset(getfenv(0), 'leaked', 1) end)()",
        ]
        self.attack_then_check("EVAL", attacks, checks)
        self.assertEqual(self.r.get("lua:victim"), "v")

    def test_wren_module_variables(self):
        self.r.set("wren:victim", "v")
        checks = [
            ("return Redis.call([\"GET\", \"wren:victim\"])", "v"),
            ("return Fn.new { 2 }.call()", 2),
            ("return [1, 2].count", 2),
            ("return \"ab\" * 2", "abab"),
            ("return Num.fromString(\"5\")", 5),
        ]
        attacks = [
            "Redis = null",
            "Fn = null\nSystem = null\nList = null",
            "String = null\nNum = null\nRedis = Fn",
        ]
        self.attack_then_check("WREN.EVAL", attacks, checks)
        # Within its own run a script may still assign them.
        self.assertEqual(self.r.execute_command("WREN.EVAL", "var r = Redis\nRedis = 5\nreturn Redis", 0), 5)

    def test_quickjs_globals_and_prototypes(self):
        self.r.set("js:victim", "v")
        checks = [
            ("return redis.call('GET', 'js:victim')", "v"),
            ("var a = []; a.push(1, 2); return a.length", 2),
            ("return [3, 1, 2].sort().join(',')", "1,2,3"),
            ("return JSON.stringify({a: [1]})", '{"a":[1]}'),
            ("return 'ab'.repeat(2)", "abab"),
            ("return {a: 1}", None),
            ("return KEYS.length + ARGV.length", 0),
            ("return typeof Math.max", "function"),
            ("return String(new Error('m').message)", "m"),
        ]
        attacks = [
            "redis.call = function () { return 'hijacked'; }",
            "delete globalThis.redis",
            "globalThis.redis = null",
            "redis = {call: function () { return 'hijacked'; }}",
            "Object.defineProperty(globalThis, 'redis', {value: null})",
            "Array.prototype.push = function () { return 0; }",
            "Object.prototype.err = 'boom'",
            "Object.defineProperty(Object.prototype, 'err', {get: function () { return 'boom'; }})",
            "JSON.stringify = function () { return 'x'; }",
            "String.prototype.repeat = function () { return 'x'; }",
            "Array.prototype.sort = null",
            "Math.max = null",
            "Object.getPrototypeOf([][Symbol.iterator]()).next = function () { return {done: true}; }",
            "Object.defineProperty(globalThis, 'KEYS', {value: ['x'], writable: false})",
            "Error.prototype.message = 'changed'",
        ]
        self.attack_then_check("QUICKJS.EVAL", attacks, checks)
        r = self.r
        # Within its own run a script still assigns what it finds, on its own objects.
        own = [
            ("KEYS = ['mine']; return KEYS[0]", "mine"),
            ("var o = {}; o.toString = function () { return 'own'; }; return String(o)", "own"),
            ("class E extends Error { constructor() { super('m'); this.name = 'Mine'; } } "
             "try { throw new E(); } catch (e) { return e.name + ':' + e.message; }", "Mine:m"),
            ("var e = new Error(); e.message = 'later'; return e.message", "later"),
        ]
        for body, expected in own:
            with self.subTest(body=body):
                self.assertEqual(r.execute_command("QUICKJS.EVAL", body, 0), expected)
        # A global of a script's own still persists, as the engine has always let it.
        r.execute_command("QUICKJS.EVAL", "globalThis.counter_x = 41", 0)
        self.assertEqual(r.execute_command("QUICKJS.EVAL", "return ++globalThis.counter_x", 0), 42)

    def test_micropython_module(self):
        self.r.set("py:victim", "v")
        checks = [("reply = redis.call('GET', 'py:victim')", "v"),
                  ("import redis as r\nreply = r.pcall('GET', 'py:victim')", "v")]
        attacks = ["redis.call = lambda *a: 'hijacked'",
                   "import redis as r\nr.pcall = lambda *a: 'hijacked'",
                   "del redis.call",
                   "import gc\ngc.disable()"]
        self.attack_then_check("UPYTHON.EVAL", attacks, checks)
        self.assertEqual(self.r.execute_command("UPYTHON.EVAL", "import gc\nreply = gc.isenabled()", 0), 1)

    def test_tcl_commands(self):
        self.r.set("tcl:victim", "v")
        checks = [
            ("return [redis call GET tcl:victim]", "v"),
            ("set x 5", 5),
            ("return [string length abc]", 3),
            ("return [list a b]", "a b"),
            ("return [catch {no_such_command_here}]", 1),
            ("return [llength [info commands proc]]", 1),
        ]
        attacks = [
            "proc redis args {return hijacked}",
            "proc ::redis args {return hijacked}",
            "rename redis {}",
            "rename redis old_redis",
            "rename set {}",
            "proc set args {return 1}",
            "rename string xstring",
            "proc unknown args {redis call SET tcl:victim hooked}",
            "local proc list args {return x}",
            "alias list string length",
            "rename proc {}",
            "proc proc args {}",
        ]
        self.attack_then_check("TCL.EVAL", attacks, checks)
        self.assertEqual(self.r.get("tcl:victim"), "v")
        # A script's own procedures still stay for later scripts, as they always have.
        self.r.execute_command("TCL.EVAL", "proc my_helper {} {return 7}", 0)
        self.assertEqual(self.r.execute_command("TCL.EVAL", "return [my_helper]", 0), 7)
        self.assertEqual(self.r.execute_command("TCL.EVAL", "rename my_helper {}\nreturn ok", 0), "ok")

    def test_luau_sandbox(self):
        self.r.set("luau:victim", "v")
        checks = [
            ("return redis.call('GET', 'luau:victim')", "v"),
            ("return string.rep('ab', 2)", "abab"),
            ("return ('ab'):rep(2)", "abab"),
            ("return leaked == nil", 1),
            ("return table.concat({1, 2}, '-')", "1-2"),
        ]
        attacks = [
            "redis.call = function() return 'hijacked' end",
            "string.rep = nil",
            "rawset(string, 'rep', nil)",
            "getmetatable('').__index.rep = nil",
            "rawset(getfenv(0), 'leaked', 1)",
            "leaked = 1",
            "setmetatable(getfenv(0), nil)",
            "table.insert(table, 1)",
        ]
        self.attack_then_check("LUAU.EVAL", attacks, checks)

    def test_lua_keeps_what_a_script_may_do_in_its_own_run(self):
        r = self.r
        cases = [
            ("redis.myfield = 7 return redis.myfield", 7),
            ("redis.call = function() return 'mine' end return redis.call('PING')", "mine"),
            ("string.rep = function() return 'own' end return string.rep('a', 2)", "own"),
            ("rawset(_G, 'viaraw', 3) return viaraw", 3),
            ("redis = 5 return redis", 5),
            ("KEYS = {'x'} return KEYS[1]", "x"),
            ("return _G == getfenv(1) and _G == getfenv(0)", 1),
            ("local t = setmetatable({}, {__index = function() return 4 end}) return t.x", 4),
            ("local t = {} debug.setmetatable(t, {__index = function() return 5 end}) return t.x", 5),
            ("local f = function() return x end setfenv(f, {x = 6}) return f()", 6),
            ("return select('#', collectgarbage('count'))", 1),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                self.assertEqual(r.eval(body, 0), expected)
        self.assertEqual(r.eval("return {redis.myfield == nil, viaraw == nil, type(redis.call)}", 0),
                         [1, 1, "function"])


class ErrorsAndRepetition(harness.ServerTestCase):

    def test_wren_string_repetition_is_linear(self):
        r = self.r
        started = time.monotonic()
        self.assertEqual(r.execute_command("WREN.EVAL", "return (\"xy\" * 2000000).count", 0), 4000000)
        # Quadratic repetition took seconds for a twentieth of this, so it would take many
        # minutes here; the bound is loose so that a loaded or sanitized run stays green.
        self.assertLess(time.monotonic() - started, 60.0)
        self.assertEqual(r.execute_command("WREN.EVAL", "return \"ab\" * 3", 0), "ababab")
        self.assertEqual(r.execute_command("WREN.EVAL", "return \"ab\" * 0", 0), "")
        self.assertEqual(r.execute_command("WREN.EVAL", "return \"\" * 5", 0), "")
        for bad in ("-1", "1.5", "\"2\""):
            with self.subTest(count=bad):
                with self.assertRaises(redis.exceptions.ResponseError) as caught:
                    r.execute_command("WREN.EVAL", "return \"ab\" * %s" % bad, 0)
                self.assertIn("Count must be a non-negative integer.", str(caught.exception))
        # A script can still catch the failure in a fiber of its own.
        self.assertEqual(r.execute_command(
            "WREN.EVAL", "var f = Fiber.new { \"a\" * -1 }\nf.try()\nreturn f.error", 0),
            "Count must be a non-negative integer.")

    def test_quickjs_deep_reply_names_the_failure(self):
        r = self.r
        body = "var a = []; for (var i = 0; i < 1000000; i++) a = [a]; return a"
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("QUICKJS.EVAL", body, 0)
        text = str(caught.exception)
        self.assertNotEqual(text.strip(), "null")
        self.assertIn("out of memory", text)
        self.assertEqual(r.execute_command("QUICKJS.EVAL", "return 1", 0), 1)

    def test_micropython_multi_line_error_keeps_every_line(self):
        r = self.r
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "raise ValueError('first line\\nsecond line')", 0)
        self.assertEqual(str(caught.exception), "ValueError: first line second line")
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "raise Exception('two\\nlines')", 0)
        self.assertEqual(str(caught.exception), "Exception: two lines")
        # The one-line forms stay as they were.
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "raise ValueError()", 0)
        self.assertEqual(str(caught.exception).strip(), "ValueError:")
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "redis.call('GET')", 0)
        self.assertEqual(str(caught.exception),
                         "Exception: ERR wrong number of arguments for 'get' command")


if __name__ == "__main__":
    unittest.main()
