"""Scripts that grow without bound, in each of the six engines, against the real server: the script
fails with the script memory error, the server and the engine go on, and what the script held is
given back (INFO's script lines and the resident size fall again after the engine's flush).

Each server runs under an address-space limit, so a server that failed to stop a script would die
inside the limit instead of taking the test machine's memory."""

import os
import resource
import subprocess
import tempfile
import time
import unittest

import redis

import harness

MIB = 1 << 20
# Room for the server's own mappings plus several times the script ceilings used here.
ADDRESS_SPACE_LIMIT = 6 << 30
MEMORY_ERROR = "OOM script memory limit exceeded"

# engine prefix -> (script that grows without bound, script that answers 1)
HOGS = {
    "EVAL": ("local t = {} while true do t[#t + 1] = string.rep('x', 1048576) .. #t end",
             "return 1"),
    "LUAU.EVAL": ("local t = {} while true do t[#t + 1] = string.rep('x', 1048576) .. #t end",
                  "return 1"),
    "WREN.EVAL": ("var s = \"x\"\nfor (i in 0...20) s = s + s\nvar t = []\n"
                  "var i = 0\nwhile (true) {\n  t.add(s + i.toString)\n  i = i + 1\n}",
                  "return 1"),
    "TCL.EVAL": ("set t {}; while 1 { lappend t [string repeat x 1048576] }", "return 1"),
    "QUICKJS.EVAL": ("let t = []; for (;;) t.push('x'.repeat(1048576) + t.length);", "return 1"),
}
# Endless recursion grows the native-independent frames of the VM itself.
RECURSION = {
    "WREN.EVAL": "var f = null\nf = Fn.new {|n| f.call(n + 1) + 1 }\nreturn f.call(0)",
    "TCL.EVAL": "proc f {n} { return [f [expr {$n + 1}]] }; f 0",
}
# A reply that repeats one string of 0.5 to 1 MiB ARGV[1] times: the script holds one copy, the
# reply would hold them all.
REPEATED_REPLY = {
    "EVAL": "local s = string.rep('x', 1048576) local t = {} "
            "for i = 1, tonumber(ARGV[1]) do t[i] = s end return t",
    "LUAU.EVAL": "local s = string.rep('x', 1048576) local t = {} "
                 "for i = 1, tonumber(ARGV[1]) do t[i] = s end return t",
    "WREN.EVAL": "var s = \"x\" * 1048576\nreturn List.filled(Num.fromString(ARGV[0]), s)",
    "TCL.EVAL": "set s [string repeat x 1048576]; return [redis array [lrepeat [lindex $ARGV 0] $s]]",
    # The interpreter's fixed heap of 1 MiB has room for a smaller string only.
    "UPYTHON.EVAL": "s = 'x' * 500000\nreply = [s] * int(ARGV[0])",
    "QUICKJS.EVAL": "const s = 'x'.repeat(1048576); return new Array(Number(ARGV[0])).fill(s)",
}
# Scripts that catch the memory error three times and then end normally, answering 3.
CATCHING = {
    "EVAL": "local n = 0 for i = 1, 3 do if not pcall(function() local t = {} "
            "while true do t[#t + 1] = string.rep('x', 1048576) .. #t end end) then n = n + 1 end end return n",
    "LUAU.EVAL": "local n = 0 for i = 1, 3 do if not pcall(function() local t = {} "
                 "while true do t[#t + 1] = string.rep('x', 1048576) .. #t end end) then n = n + 1 end end return n",
    "QUICKJS.EVAL": "let n = 0; for (let i = 0; i < 3; i++) { try { const t = []; "
                    "for (;;) t.push('x'.repeat(1048576) + t.length); } catch (e) { n++; } } return n",
    "UPYTHON.EVAL": "n = 0\nfor i in range(3):\n    try:\n        t = []\n        while True:\n"
                    "            t.append('x' * 100000 + str(len(t)))\n    except MemoryError:\n        n += 1\nreply = n",
}
FLUSH = {
    "EVAL": "SCRIPT",
    "LUAU.EVAL": "LUAU.SCRIPT",
    "WREN.EVAL": "WREN.SCRIPT",
    "TCL.EVAL": "TCL.SCRIPT",
    "QUICKJS.EVAL": "QUICKJS.SCRIPT",
    "UPYTHON.EVAL": "UPYTHON.SCRIPT",
}
INFO_NAME = {
    "EVAL": "lua",
    "LUAU.EVAL": "luau",
    "WREN.EVAL": "wren",
    "TCL.EVAL": "tcl",
    "QUICKJS.EVAL": "quickjs",
    "UPYTHON.EVAL": "upython",
}


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_LIMIT, ADDRESS_SPACE_LIMIT))


class LimitedServer(harness.Server):
    """harness.Server, started under the address-space limit."""

    def __init__(self, args):
        self.port = harness.free_port()
        self.args = ["--bind", "127.0.0.1", "--port", str(self.port)] + list(args)
        self.dir = tempfile.mkdtemp(prefix="skelda-e2e-")
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        env, preexec = None, limit_address_space
        if harness.sanitized():
            # AddressSanitizer reserves terabytes of shadow address space, so no address-space
            # limit can be set; its own resident-size limit ends a runaway server instead.
            env = dict(os.environ)
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":hard_rss_limit_mb=%d" % (
                ADDRESS_SPACE_LIMIT // MIB)
            preexec = None
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([harness.server_binary()] + self.args, stdout=out, stderr=err,
                                         env=env, preexec_fn=preexec)
        self.wait_ready()


class ScriptMemoryCeiling:
    """The cases, run against a server started with `server_args` (set by the subclasses)."""

    server_args = []
    ceiling = 0  # the bytes an engine may hold on that server

    @classmethod
    def setUpClass(cls):
        cls.server = LimitedServer(cls.server_args)
        cls.r = redis.Redis(host="127.0.0.1", port=cls.server.port, decode_responses=True,
                            socket_timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.r.close()
        cls.server.stop()

    def info(self):
        return self.r.info("memory")

    def assert_alive(self, engine, ok_script):
        self.assertIsNone(self.server.proc.poll(), self.server.stderr())
        self.assertTrue(self.r.ping())
        self.assertEqual(self.r.execute_command(engine, ok_script, 0), 1)

    def assert_stopped(self, engine, body):
        with self.assertRaises(redis.ResponseError) as caught:
            self.r.execute_command(engine, body, 0)
        text = str(caught.exception)
        if engine == "QUICKJS.EVAL" and text == "InternalError: out of memory":
            return  # the runtime's own 64 MiB limit came first
        self.assertTrue(text.startswith(MEMORY_ERROR), text)

    def assert_given_back(self, engine, rss_before):
        self.assertEqual(self.r.execute_command(FLUSH[engine], "FLUSH"), "OK")
        info = self.info()
        held = info["used_memory_script_" + INFO_NAME[engine]]
        self.assertLess(held, 8 * MIB, "%s still holds %d bytes after its flush" % (engine, held))
        self.assertEqual(info["used_memory_scripts"],
                         sum(info["used_memory_script_" + n] for n in INFO_NAME.values()))
        # The resident size falls back to near where it was before the script (not under the
        # sanitizers, whose allocator keeps freed blocks in its quarantine).
        if not harness.sanitized():
            self.assertLess(info["used_memory_rss"], rss_before + 24 * MIB)

    def test_growing_scripts_stop_at_the_ceiling(self):
        for engine, (hog, ok_script) in HOGS.items():
            with self.subTest(engine=engine):
                self.assert_alive(engine, ok_script)
                rss_before = self.info()["used_memory_rss"]
                self.assert_stopped(engine, hog)
                self.assert_alive(engine, ok_script)
                # Stopped again the same way: nothing of the first run was left in the way.
                self.assert_stopped(engine, hog)
                self.assert_alive(engine, ok_script)
                self.assert_given_back(engine, rss_before)
                self.assert_alive(engine, ok_script)

    def test_a_reply_repeating_one_value_is_held_to_the_ceiling(self):
        # Far more copies than either ceiling holds: refused with the script memory error, not
        # built (it would take hundreds of MiB for a few bytes of script).
        copies = 600
        for engine, body in REPEATED_REPLY.items():
            with self.subTest(engine=engine):
                ok_script = "reply = 1" if engine == "UPYTHON.EVAL" else "return 1"
                with self.assertRaises(redis.ResponseError) as caught:
                    self.r.execute_command(engine, body, 0, copies)
                self.assertTrue(str(caught.exception).startswith(MEMORY_ERROR), str(caught.exception))
                # A reply well inside the ceiling is whole.
                reply = self.r.execute_command(engine, body, 0, 4)
                self.assertEqual([len(v) for v in reply], [len(reply[0])] * 4)
                self.assertGreaterEqual(len(reply[0]), 500000)
                self.assert_alive(engine, ok_script)

    def test_a_script_that_catches_the_memory_error_leaves_the_room_free(self):
        # What the caught attempts built is garbage once the script ends: the engine holds little
        # after it, and the next script has the room.
        for engine, body in CATCHING.items():
            with self.subTest(engine=engine):
                self.assertEqual(self.r.execute_command(engine, body, 0), 3)
                held = self.info()["used_memory_script_" + INFO_NAME[engine]]
                self.assertLess(held, 8 * MIB, "%s holds %d bytes after the script" % (engine, held))
                self.assertEqual(self.r.execute_command(engine, body, 0), 3)
                self.assert_alive(engine, "reply = 1" if engine == "UPYTHON.EVAL" else "return 1")

    def test_endless_recursion_stops_at_the_ceiling(self):
        for engine, body in RECURSION.items():
            with self.subTest(engine=engine):
                try:
                    self.r.execute_command(engine, body, 0)
                    self.fail("endless recursion answered a value")
                except redis.ResponseError as e:
                    # Tcl bounds its nesting itself; Wren has only the memory ceiling.
                    pass
                self.assert_alive(engine, HOGS[engine][1])

    def test_loaded_scripts_survive_a_stopped_one(self):
        # Wren and Tcl make a new interpreter after a stop; the scripts they had stay runnable.
        for engine in ("WREN.EVAL", "TCL.EVAL"):
            with self.subTest(engine=engine):
                script = FLUSH[engine]
                sha = self.r.execute_command(script, "LOAD", HOGS[engine][1])
                self.assert_stopped(engine, HOGS[engine][0])
                self.assertEqual(self.r.execute_command(engine + "SHA", sha, 0), 1)

    def test_micropython_heap_is_counted_and_fails_cleanly(self):
        engine = "UPYTHON.EVAL"
        self.assertEqual(self.r.execute_command(engine, "reply = 1", 0), 1)
        self.assert_fixed_heap()
        with self.assertRaises(redis.ResponseError) as caught:
            self.r.execute_command(engine, "t = []\nwhile True:\n    t.append('x' * 100000)\n", 0)
        self.assertIn("MemoryError", str(caught.exception))
        self.assertEqual(self.r.execute_command(engine, "reply = 1", 0), 1)
        self.assert_fixed_heap()

    def assert_fixed_heap(self):
        # One block of 1 MiB, counted with the allocator's own overhead.
        held = self.info()["used_memory_script_upython"]
        self.assertGreaterEqual(held, 1048576)
        self.assertLess(held, 1048576 + 4096)

    def test_info_reports_the_ceiling(self):
        info = self.info()
        self.assertEqual(info["script_memory_limit"], self.engine_limit)
        for name in INFO_NAME.values():
            self.assertIn("used_memory_script_" + name, info)


class PerEngineCeiling(ScriptMemoryCeiling, unittest.TestCase):
    """No --maxmemory: each engine's own ceiling guards the process."""

    engine_limit = 48 * MIB
    server_args = ["--script-memory-bytes", "48mb"]


class SharedWithMaxmemory(ScriptMemoryCeiling, unittest.TestCase):
    """--maxmemory below the per-engine default: scripts count against it with the data."""

    engine_limit = 256 * MIB
    server_args = ["--maxmemory", "96mb"]

    def test_scripts_and_data_share_the_ceiling(self):
        r = self.r
        for script in FLUSH.values():
            r.execute_command(script, "FLUSH")
        # A script that holds much of the room (a Tcl global, kept on success) leaves less for data.
        r.execute_command("TCL.EVAL", "set ::big [string repeat y 30000000]; return 1", 0)
        held = self.info()["used_memory_script_tcl"]
        self.assertGreater(held, 30000000)
        with self.assertRaises(redis.ResponseError) as caught:
            r.set("data", "z" * 60000)
            for i in range(1000):
                r.set("data%d" % i, "z" * 60000)
        self.assertIn("OOM", str(caught.exception))
        # With the data near the ceiling the next Tcl script may itself be stopped at the margin;
        # either way what the engine held is given back and the room is the data's again.
        try:
            r.execute_command("TCL.EVAL", "unset ::big; return 1", 0)
        except redis.ResponseError as e:
            self.assertTrue(str(e).startswith(MEMORY_ERROR), str(e))
        self.assertLess(self.info()["used_memory_script_tcl"], 8 * MIB)
        r.delete("data", *["data%d" % i for i in range(1000)])
        for i in range(100):
            r.set("data%d" % i, "z" * 60000)
        r.delete(*["data%d" % i for i in range(100)])


class TclInterpreterFreedNearTheCeiling(unittest.TestCase):
    """A reply whose conversion grows the Tcl heap into the margin below its ceiling leaves the
    heap marked as near it; the interpreter freed after that, at the server's stop, must not be
    written to once its own block is gone (the sanitized build reports such a write)."""

    def test_the_server_stops_cleanly_after_a_reply_built_near_the_ceiling(self):
        server = LimitedServer(["--script-memory-bytes", "1mb"])
        try:
            r = redis.Redis(host="127.0.0.1", port=server.port, decode_responses=True, socket_timeout=60)
            # The integers get their text only while the reply is written, after the script ran.
            reply = r.execute_command("TCL.EVAL", "return [lrepeat 40000 12345]", 0)
            self.assertEqual(reply.split(), ["12345"] * 40000)
            r.close()
        finally:
            self.assertEqual(server.stop(), 0, server.stderr())


# engine prefix -> a body answering 1 that compares ARGV with a text of n bytes (distinct for each i),
# so that its compiled form keeps the text
LOADED_BODY = {
    "EVAL": lambda i, n: "if ARGV[1] == '%d%s' then return 0 end return 1" % (i, "x" * n),
    "LUAU.EVAL": lambda i, n: "if ARGV[1] == '%d%s' then return 0 end return 1" % (i, "x" * n),
    "WREN.EVAL": lambda i, n: "if (ARGV.count > 0 && ARGV[0] == \"%d%s\") return 0\nreturn 1" % (i, "x" * n),
    "TCL.EVAL": lambda i, n: "if {[lindex $ARGV 0] eq \"%d%s\"} { return 0 }; return 1" % (i, "x" * n),
    "UPYTHON.EVAL": lambda i, n: "reply = 0 if ARGV and ARGV[0] == '%d%s' else 1" % (i, "x" * n),
    "QUICKJS.EVAL": lambda i, n: "if (ARGV[0] === '%d%s') return 0; return 1" % (i, "x" * n),
}


class LuaModuleBuffersNearTheCeiling(unittest.TestCase):
    """cmsgpack, cjson.encode and cjson.decode build their output in buffers of their own; a
    Lua memory error raised while one is in use (the input already fills most of the ceiling)
    must leave the server running and the buffer freed, run after run."""

    # Each body builds an input that grows with ARGV[1], then packs, encodes or decodes it under
    # pcall; 1 when that worked, 0 when it failed.
    BODIES = {
        "cmsgpack.pack": "local t = {} for i = 1, tonumber(ARGV[1]) do t[i] = string.rep('x', 1000) .. i end "
                         "local ok = pcall(cmsgpack.pack, t) t = nil return ok and 1 or 0",
        "cjson.encode": "cjson.encode_keep_buffer(false) "
                        "local t = {} for i = 1, tonumber(ARGV[1]) do t[i] = string.rep('x', 1000) .. i end "
                        "local ok = pcall(cjson.encode, t) t = nil return ok and 1 or 0",
        # Numbers: each takes two bytes of text and sixteen in the decoded table.
        "cjson.decode": "local s = '[' .. string.rep('1,', tonumber(ARGV[1]) * 600) .. '1]' collectgarbage() "
                        "local ok = pcall(cjson.decode, s) s = nil return ok and 1 or 0",
    }

    def test_buffers_are_freed_after_memory_errors(self):
        for name, body in self.BODIES.items():
            with self.subTest(module=name):
                server = LimitedServer(["--script-memory-bytes", "48mb"])
                r = redis.Redis(host="127.0.0.1", port=server.port, decode_responses=True, socket_timeout=120)
                try:
                    def run(count):
                        try:
                            outcome = r.execute_command("EVAL", body, 0, count)
                        except redis.ResponseError as e:
                            self.assertTrue(str(e).startswith(MEMORY_ERROR), str(e))
                            outcome = "error"
                        self.assertIsNone(server.proc.poll(), server.stderr())
                        return outcome

                    # The first size at which the module itself fails (pcall answers false).
                    failing = next((count for count in range(10000, 40001, 1000) if run(count) == 0), None)
                    self.assertIsNotNone(failing, "%s never failed inside the ceiling" % name)
                    rss_after_first = r.info("memory")["used_memory_rss"]
                    for _ in range(8):
                        run(failing)
                    self.assertEqual(r.execute_command("EVAL", "return 1", 0), 1)
                    # More failing runs leave the resident size where the first left it, give
                    # or take the allocator's caches (not under the sanitizers, whose allocator
                    # keeps freed blocks; their leak check covers it there).
                    if not harness.sanitized():
                        rss = r.info("memory")["used_memory_rss"]
                        self.assertLess(rss, rss_after_first + 64 * MIB,
                                        "%s: %d bytes resident, %d after its first failure"
                                        % (name, rss, rss_after_first))
                finally:
                    r.close()
                    server.stop()


class LoadedScriptsCountAgainstTheCeiling(unittest.TestCase):
    """SCRIPT LOAD of ever new bodies: what the cache keeps is the engine's memory too, so loading
    stops with an error before the loaded bodies pass the ceiling, and a flush gives the room
    back."""

    BODY_BYTES = 512 * 1024
    CEILING = 8 * MIB

    def test_loading_stops_at_the_ceiling(self):
        for args in (["--script-memory-bytes", "8mb"], ["--maxmemory", "8mb"]):
            server = LimitedServer(args)
            r = redis.Redis(host="127.0.0.1", port=server.port, decode_responses=True, socket_timeout=60)
            try:
                for engine, body in LOADED_BODY.items():
                    with self.subTest(args=args, engine=engine):
                        script = FLUSH[engine]
                        loaded = 0
                        for i in range(3 * self.CEILING // self.BODY_BYTES):
                            try:
                                r.execute_command(script, "LOAD", body(i, self.BODY_BYTES))
                            except redis.ResponseError:
                                break
                            loaded += self.BODY_BYTES
                        self.assertLess(loaded, self.CEILING, "%s cached %d bytes of bodies" % (engine, loaded))
                        self.assertEqual(r.execute_command(script, "FLUSH"), "OK")
                        sha = r.execute_command(script, "LOAD", body(0, 10))
                        self.assertEqual(r.execute_command(engine + "SHA", sha, 0), 1)
                        self.assertEqual(r.execute_command(script, "FLUSH"), "OK")
            finally:
                r.close()
                server.stop()


if __name__ == "__main__":
    unittest.main()
