"""Scripts of the six engines against the real server: a script's null reaches each client as the
null of its connection's protocol (RESP2, RESP3, the binary protocol), and what a script leaves
for the collector (an object whose finaliser raises) cannot end the server when the engine
collects or frees its state: at SCRIPT FLUSH, after a script that reached the script memory
ceiling, or at shutdown."""

import os
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import sbe_wire as w  # noqa: E402
from harness import command, recv_exact  # noqa: E402

# engine byte of the binary protocol, eval command, a body answering a null (the key "missing"
# is KEYS[1]), a body answering an array that holds nulls and a bulk that reads like one.
ENGINES = [
    (0, "EVAL", "return redis.call('GET', KEYS[1])", "return {1, false, '$-1\\r\\n', {false}}"),
    (1, "LUAU.EVAL", "return redis.call('GET', KEYS[1])", "return {1, false, '$-1\\r\\n', {false}}"),
    (2, "WREN.EVAL", 'return Redis.call(["GET", KEYS[0]])', 'return [1, null, "$-1\\r\\n", [false]]'),
    (3, "TCL.EVAL", "return [redis nil]",
     'return [redis array [list 1 [redis nil] "\\$-1\\r\\n" [redis array [list [redis nil]]]]]'),
    (4, "UPYTHON.EVAL", "reply = redis.call('GET', KEYS[0])", "reply = [1, None, '$-1\\r\\n', [False]]"),
    (5, "QUICKJS.EVAL", "return redis.call('GET', KEYS[0])", "return [1, null, '$-1\\r\\n', [false]]"),
]

ARRAY_REPLY = "*4\r\n:1\r\n{null}$5\r\n$-1\r\n\r\n*1\r\n{null}"
NULLS = {2: "$-1\r\n", 3: "_\r\n"}


def hello(sock, version):
    if version == 3:
        sock.sendall(command("HELLO", "3"))
        sock.settimeout(10)
        reply = sock.recv(65536)
        assert reply.startswith(b"%"), reply


def expect(test, sock, wanted):
    got = recv_exact(sock, len(wanted))
    test.assertEqual(got, wanted)


def until_pong(sock, timeout=10.0):
    """Every reply byte up to and including the PONG sent last, so one wrong reply cannot shift
    the ones after it."""
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"+PONG\r\n"):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class ScriptNullsFollowTheProtocol(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-script-nulls-")
        cls.uds = os.path.join(cls.dir, "sock")
        cls.server = harness.Server(["--enable-sbe", "--uds-listen", cls.uds])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_every_engine_answers_its_nulls_in_the_connections_protocol(self):
        for version in (2, 3):
            s = self.server.connect()
            hello(s, version)
            null = NULLS[version]
            for _, eval_command, nil_body, array_body in ENGINES:
                with self.subTest(engine=eval_command, resp=version):
                    s.sendall(command(eval_command, nil_body, "1", "missing") +
                              command(eval_command, array_body, "1", "missing") + command("PING"))
                    self.assertEqual(until_pong(s), (null + ARRAY_REPLY.format(null=null) + "+PONG\r\n").encode())
            s.close()

    def test_a_queued_script_answers_the_protocols_null_inside_exec(self):
        for version in (2, 3):
            with self.subTest(resp=version):
                s = self.server.connect()
                hello(s, version)
                s.sendall(command("MULTI") + command("EVAL", "return nil", "0") +
                          command("UPYTHON.EVAL", "reply = [None]", "0") + command("EXEC") + command("PING"))
                null = NULLS[version]
                self.assertEqual(until_pong(s),
                                 ("+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n%s*1\r\n%s+PONG\r\n" % (null, null)).encode())
                s.close()

    def test_what_a_script_sees_of_a_nested_null_stays_as_it_was(self):
        # The script receives nested replies in RESP2 whatever the client speaks: a missing key
        # is Lua's false, and type() names it.
        s = self.server.connect()
        hello(s, 3)
        s.sendall(command("EVAL", "return type(redis.call('GET', KEYS[1]))", "1", "missing"))
        expect(self, s, b"$7\r\nboolean\r\n")
        s.close()

    def test_binary_protocol_script_replies_carry_null_nodes(self):
        client = w.SocketClient.unix(self.uds)
        null_node = (0, 0, 0, b"")
        for engine, eval_command, nil_body, array_body in ENGINES:
            with self.subTest(engine=eval_command):
                self.assertEqual(client.call(w.eval_(nil_body, keys=["missing"], engine=engine)),
                                 ("script", [null_node]))
                self.assertEqual(client.call(w.eval_(array_body, keys=["missing"], engine=engine)),
                                 ("script", [(5, 0, 4, b""), (1, 1, 0, b""), null_node, (2, 0, 0, b"$-1\r\n"),
                                             (5, 0, 1, b""), null_node]))
        client.close()


# eval command, its SCRIPT command, a body that leaves an object whose finaliser raises (where the
# language has one), and a body that grows until it reaches the script memory ceiling.
FINALISERS = [
    ("EVAL", "SCRIPT",
     "local p = newproxy(true) getmetatable(p).__gc = function() error('gc-fault') end return 1",
     # The collector stopped, the finaliser is still pending when the refused script ends.
     "collectgarbage('stop') local p = newproxy(true) getmetatable(p).__gc = function() error('gc-fault') end "
     "p = nil local t = {} for i = 1, 1e8 do t[i] = i end return 1"),
    ("LUAU.EVAL", "LUAU.SCRIPT",
     "local p = newproxy(true) getmetatable(p).__gc = function() error('gc-fault') end return 1",
     "local t = {} for i = 1, 1e8 do t[i] = string.rep('x', 100) .. i end return 1"),
    ("WREN.EVAL", "WREN.SCRIPT",
     'var f = Fiber.new { Fiber.abort("gc-fault") }\nf.try()\nreturn 1',
     'var t = []\nfor (i in 0...100000000) t.add("x" * 100 + i.toString)\nreturn 1'),
    ("TCL.EVAL", "TCL.SCRIPT",
     "proc fin {r v} { error gc-fault }\nref abc tag fin\nref def tag fin\ncollect\nreturn 1",
     "set t {}\nfor {set i 0} {$i < 100000000} {incr i} { lappend t [string repeat x 100]$i }\nreturn 1"),
    ("UPYTHON.EVAL", "UPYTHON.SCRIPT",
     "class A:\n    def __del__(self):\n        raise ValueError('gc-fault')\nfor i in range(100):\n    A()\nreply = 1",
     "t = []\nfor i in range(100000000):\n    t.append('x' * 100 + str(i))\nreply = 1"),
    ("QUICKJS.EVAL", "QUICKJS.SCRIPT",
     "const r = new FinalizationRegistry(() => { throw new Error('gc-fault') });\n"
     "(function () { r.register({}, 1) })();\nglobalThis.registry = r;\nreturn 1",
     "const t = []; for (let i = 0; i < 1e8; i++) t.push('x'.repeat(100) + i); return 1"),
]


def one_reply(sock, timeout=60.0):
    """The next reply line (these replies are one line each)."""
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    return data


class FinaliserFaultsLeaveTheServerServing(unittest.TestCase):

    def alive_after(self, server, sock, eval_command):
        ok_body = "reply = 2" if eval_command == "UPYTHON.EVAL" else "return 2"
        sock.sendall(command(eval_command, ok_body, "0"))
        self.assertEqual(one_reply(sock), b":2\r\n")
        sock.sendall(command("SET", "after", eval_command))
        self.assertEqual(one_reply(sock), b"+OK\r\n")
        self.assertIsNone(server.proc.poll(), server.stderr())

    def test_flush_after_a_raising_finaliser(self):
        with harness.Server([]) as server:
            s = server.connect()
            for eval_command, script_command, leave_body, _ in FINALISERS:
                with self.subTest(engine=eval_command):
                    s.sendall(command(eval_command, leave_body, "0"))
                    self.assertEqual(one_reply(s), b":1\r\n")
                    s.sendall(command(script_command, "FLUSH"))
                    self.assertEqual(one_reply(s), b"+OK\r\n")
                    self.alive_after(server, s, eval_command)
            s.close()
            self.assertEqual(server.stop(), 0, server.stderr())
            # The fault is reported, not swallowed.
            self.assertIn("gc-fault", server.stderr())

    def test_a_script_at_the_memory_ceiling_after_a_raising_finaliser(self):
        with harness.Server(["--script-memory-bytes", "8mb"]) as server:
            s = server.connect()
            for eval_command, _, leave_body, grow_body in FINALISERS:
                with self.subTest(engine=eval_command):
                    s.sendall(command(eval_command, leave_body, "0"))
                    self.assertEqual(one_reply(s), b":1\r\n")
                    s.sendall(command(eval_command, grow_body, "0"))
                    self.assertTrue(one_reply(s).startswith(b"-"))
                    self.alive_after(server, s, eval_command)
            s.close()
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_lua_reports_failures_once_and_closes_a_state_it_cannot_collect(self):
        def leave(count, text):
            return ("collectgarbage('stop') for i = 1, %d do local p = newproxy(true) "
                    "getmetatable(p).__gc = function() error('%s') end end return 1" % (count, text))
        # Each finaliser leaves a new failing one behind: each collection runs one generation.
        endless = ("local function leave() local p = newproxy(true) "
                   "getmetatable(p).__gc = function() leave() error('endless-fault') end end leave() return 1")
        with harness.Server([]) as server:
            s = server.connect()
            for body in (leave(300, "many-fault"), endless):
                s.sendall(command("EVAL", body, "0"))
                self.assertEqual(one_reply(s), b":1\r\n")
                for _ in range(3):
                    s.sendall(command("SCRIPT", "FLUSH"))
                    self.assertEqual(one_reply(s), b"+OK\r\n")
            self.assertEqual(server.stderr().count("many-fault"), 1, server.stderr())
            self.assertIn("299 more Lua finalisers failed", server.stderr())
            self.assertEqual(server.stderr().count("endless-fault"), 3, server.stderr())
            self.assertNotIn("closed", server.stderr())

            s.sendall(command("SCRIPT", "LOAD", "return 3"))
            sha = one_reply(s).split(b"\r\n")[1]
            s.sendall(command("EVAL", leave(5000, "too-many"), "0"))
            self.assertEqual(one_reply(s), b":1\r\n")
            s.sendall(command("SCRIPT", "FLUSH"))
            self.assertEqual(one_reply(s), b"+OK\r\n")
            self.assertIn("the Lua state was closed", server.stderr())
            # A new state serves the next scripts.
            s.sendall(command("EVAL", "return 3", "0"))
            self.assertEqual(one_reply(s), b":3\r\n")
            s.sendall(command("EVALSHA", sha, "0"))
            self.assertEqual(one_reply(s), b":3\r\n")
            s.close()
            self.assertEqual(server.stop(), 0, server.stderr())

    def test_shutdown_with_raising_finalisers_pending(self):
        with harness.Server([]) as server:
            s = server.connect()
            for eval_command, _, leave_body, _ in FINALISERS:
                s.sendall(command(eval_command, leave_body, "0"))
                self.assertEqual(one_reply(s), b":1\r\n")
            s.close()
            self.assertEqual(server.stop(signal.SIGTERM), 0, server.stderr())


if __name__ == "__main__":
    unittest.main()
