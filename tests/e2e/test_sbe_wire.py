"""The binary protocol end to end: string, key, expiry and Pub/Sub templates over a real Unix socket
and a real ring, each compared with the same operation over RESP; pipelines with failures in the
middle; and the rule that the binary protocol, which has no login, is never a way around AUTH."""

import os
import re
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import sbe_wire as w  # noqa: E402
from test_server_ring import RingClient  # noqa: E402
from harness import make_auth_file  # noqa: E402

import redis  # noqa: E402


def plain(reply):
    """An SBE reply in the shape redis-py gives the RESP one."""
    kind, value = reply
    if kind in ("status", "bulk"):
        return value.decode()
    if kind == "error":
        return "error: " + value[1].decode()
    if kind == "array":
        return [v.decode() for v in value]
    if kind == "nullable":
        return [None if v is None else v.decode() for v in value]
    return value


def resp(r, *args):
    try:
        value = r.execute_command(*args)
    except redis.ResponseError as e:
        text = str(e)
        return "error: " + (text[4:] if text.startswith("ERR ") else text)
    if isinstance(value, list):
        return [None if v is None else v for v in value]
    return value


# Each step: the SBE request and the RESP command of the same operation, for key prefix p.
def steps(p):
    k = p + "k"
    return [
        (w.set_(k, "10"), ["SET", k, "10"]),
        (w.get(k), ["GET", k]),
        (w.incr_by(k, 5), ["INCRBY", k, "5"]),
        (w.key_only(29, k), ["INCR", k]),
        (w.key_only(27, k), ["STRLEN", k]),
        (w.frame(28, body=w.var(k) + w.var("x")), ["APPEND", k, "x"]),
        (w.key_only(29, k), ["INCR", k]),
        (w.set_(k, "v", flags=1), ["SET", k, "v", "NX"]),
        (w.set_(k, "w", flags=4), ["SET", k, "w", "GET"]),
        (w.mset([(p + "a", "1"), (p + "b", "2")]), ["MSET", p + "a", "1", p + "b", "2"]),
        (w.mget(p + "a", p + "missing", p + "b"), ["MGET", p + "a", p + "missing", p + "b"]),
        (w.exists(p + "a", p + "a", p + "zz"), ["EXISTS", p + "a", p + "a", p + "zz"]),
        (w.del_(p + "a", p + "a"), ["DEL", p + "a", p + "a"]),
        (w.key_only(36, p + "b"), ["TYPE", p + "b"]),
        (w.key_only(36, p + "none"), ["TYPE", p + "none"]),
        (w.pexpire(p + "b", 100000), ["PEXPIRE", p + "b", "100000"]),
        (w.key_only(43, p + "b"), ["PERSIST", p + "b"]),
        (w.key_only(41, p + "b"), ["TTL", p + "b"]),
        (w.frame(61, struct.pack("<qq", 0, 0), w.var(k)), ["GETRANGE", k, "0", "0"]),
        (w.frame(62, struct.pack("<q", 1), w.var(k) + w.var("Z")), ["SETRANGE", k, "1", "Z"]),
        (w.frame(65, body=w.var("hi")), ["ECHO", "hi"]),
        (w.ping(), ["PING"]),
        (w.key_only(26, k), ["GETDEL", k]),
        (w.key_only(42, k), ["PTTL", k]),
        (w.frame(32, struct.pack("<q", 3), w.var(p + "c")), ["DECRBY", p + "c", "3"]),
        # Extension templates and their SKELDA. commands.
        (w.set_(p + "x", "5"), ["SET", p + "x", "5"]),
        (w.frame(68, body=w.var(p + "x") + w.var("5") + w.var("6")), ["SKELDA.CAS", p + "x", "5", "6"]),
        (w.frame(68, body=w.var(p + "x") + w.var("5") + w.var("7")), ["SKELDA.CAS", p + "x", "5", "7"]),
        (w.frame(66, body=w.var(p + "x") + w.var("7")), ["SKELDA.CAD", p + "x", "7"]),
        (w.frame(72, struct.pack("<qq", 5, 10), w.var(p + "x")), ["SKELDA.INCRBOUND", p + "x", "5", "10"]),
        (w.frame(72, struct.pack("<qq", 4, 10), w.var(p + "x")), ["SKELDA.INCRBOUND", p + "x", "4", "10"]),
        (w.key_only(73, p + "x"), ["SKELDA.DECRPOS", p + "x"]),
        (w.key_only(73, p + "nothing"), ["SKELDA.DECRPOS", p + "nothing"]),
        (w.frame(70, struct.pack("<q", 60), w.var(p + "n")), ["SKELDA.INCREX", p + "n", "60"]),
        (w.frame(76, struct.pack("<q", 10), w.var(p + "l") + w.var(p + "x") + w.var("v")),
         ["SKELDA.CLAIM", p + "l", p + "x", "v", "10"]),
        (w.frame(76, struct.pack("<q", 10), w.var(p + "l") + w.var(p + "x") + w.var("v")),
         ["SKELDA.CLAIM", p + "l", p + "x", "v", "10"]),
        (w.frame(75, body=w.var(p + "h") + w.var("f") + w.var("7")), ["SKELDA.HSETGT", p + "h", "f", "7"]),
        (w.frame(75, body=w.var(p + "h") + w.var("f") + w.var("3")), ["SKELDA.HSETGT", p + "h", "f", "3"]),
        (w.frame(74, body=w.var(p + "h") + w.var("f") + w.var("7")), ["SKELDA.HCAD", p + "h", "f", "7"]),
    ]


def refusal_lines(stderr):
    """(line, refusals it stands for beyond itself) of each logged SBE refusal."""
    out = []
    for line in stderr.splitlines():
        if "SBE refused on " in line:
            m = re.search(r" \((\d+) more since the last report\)$", line)
            out.append((line, int(m.group(1)) if m else 0))
    return out


class SbeSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-sbe-")
        cls.uds = os.path.join(cls.dir, "sock")
        cls.ring = os.path.join(cls.dir, "ring")
        port = harness.free_port()
        cls.server = harness.Server(["--enable-sbe", "--listen", "127.0.0.1:%d" % port, "--uds-listen", cls.uds,
                                     "--ring", cls.ring, "65536"], port=port)
        cls.r = redis.Redis(host="127.0.0.1", port=cls.server.port, decode_responses=True)
        # The replies as the server sent them, not as redis-py reshapes them per command.
        cls.raw = redis.Redis(host="127.0.0.1", port=cls.server.port, decode_responses=True)
        cls.raw.response_callbacks.clear()

    @classmethod
    def tearDownClass(cls):
        cls.r.close()
        cls.raw.close()
        cls.server.stop()

    def sessions(self):
        yield "unix", w.SocketClient.unix(self.uds)
        yield "ring", w.RingSession(RingClient(self.ring))

    def test_templates_answer_like_their_resp_commands(self):
        for name, s in self.sessions():
            with self.subTest(transport=name):
                sbe_prefix, resp_prefix = name + ":sbe:", name + ":resp:"
                for (request, command), (_, resp_command) in zip(steps(sbe_prefix), steps(resp_prefix)):
                    got = plain(s.call(request))
                    want = resp(self.raw, *resp_command)
                    self.assertEqual(got, want, command)
                # Same store state afterwards, read back over RESP.
                for suffix in ("k", "a", "b", "c", "x", "n", "l"):
                    self.assertEqual(self.r.get(sbe_prefix + suffix), self.r.get(resp_prefix + suffix), suffix)
                s.close()

    def test_error_texts_match_resp(self):
        s = w.SocketClient.unix(self.uds)
        self.r.hset("hashkey", "f", "v")
        self.r.set("text", "abc")
        cases = [
            (w.key_only(27, "hashkey"), ["STRLEN", "hashkey"]),
            (w.key_only(29, "text"), ["INCR", "text"]),
            (w.frame(62, struct.pack("<q", -1), w.var("text") + w.var("x")), ["SETRANGE", "text", "-1", "x"]),
        ]
        for request, command in cases:
            kind, value = s.call(request)
            self.assertEqual(kind, "error")
            self.assertEqual("error: " + value[1].decode(), resp(self.r, *command).replace(
                "error: WRONGTYPE ", "error: "), command)
        s.close()

    def test_scan_uses_the_resp_glob(self):
        s = w.SocketClient.unix(self.uds)
        self.r.set("*glob", "1")
        kind, (cursor, keys) = s.call(w.scan(0, 100000, pattern="*glob"))
        self.assertEqual(kind, "string_scan")
        self.assertEqual(cursor, 0)
        resp_keys = [k.encode() for k in self.r.scan_iter(match="*glob", count=100000)]
        self.assertEqual(sorted(keys), sorted(resp_keys))
        self.assertIn(b"*glob", keys)
        s.close()

    def test_pipeline_with_failures_in_the_middle(self):
        for name, s in self.sessions():
            with self.subTest(transport=name):
                bad_key = w.frame(22, body=struct.pack("<I", 1000) + b"k")  # length past the frame
                short_block = w.frame(31, body=w.var("p"))                  # IncrBy without its i64
                k = name + ":pipe"
                requests = [w.set_(k, "1"), bad_key, w.frame(200), w.key_only(29, k), short_block,
                            w.subscribe(), w.get(k), w.ping()]
                s.send(b"".join(requests))
                replies = [s.read_frame() for _ in requests]
                self.assertEqual([r[0] for r in replies],
                                 ["status", "error", "error", "int", "error", "error", "bulk", "status"])
                self.assertEqual(replies[1][1][1], b"buffer too short [E100]")
                self.assertEqual(replies[2][1][1], b"unknown SBE template id 200")
                self.assertEqual(replies[3][1], 2)
                self.assertEqual(replies[6][1], b"2")
                self.assertEqual(replies[7][1], b"PONG")
                s.close()

    def test_scripts_run_in_the_engine_the_request_names(self):
        s = w.SocketClient.unix(self.uds)
        kind, nodes = s.call(w.eval_("return {tonumber(ARGV[1]), KEYS[1]}", keys=["k1"], args=["5"]))
        self.assertEqual(kind, "script")
        self.assertEqual(nodes, [(5, 0, 2, b""), (1, 5, 0, b""), (2, 0, 0, b"k1")])
        self.assertEqual(self.raw.execute_command("EVAL", "return {tonumber(ARGV[1]), KEYS[1]}", "1", "k1", "5"),
                         [5, "k1"])
        # An engine error travels as an error node; an unknown engine is an ErrorReply.
        kind, nodes = s.call(w.eval_("0123456789012345678901234567890123456789", sha=True))
        self.assertEqual((kind, nodes[0][0]), ("script", 4))
        self.assertTrue(nodes[0][3].startswith(b"NOSCRIPT"))
        self.assertEqual(s.call(w.eval_("return 1", engine=6)),
                         ("error", (b"ERR", b"This Redis command is not available")))
        s.close()

    def test_administration_templates(self):
        s = w.SocketClient.unix(self.uds)
        kind, text = s.call(w.frame(78))
        self.assertEqual(kind, "bulk")
        self.assertIn(b"# Server", text)
        self.r.hset("mem:h", "f", "v")
        kind, pairs = s.call(w.key_only(82, "mem:h"))
        self.assertEqual(kind, "map")
        resp_pairs = self.raw.execute_command("SKELDA.MEMORY", "mem:h")
        self.assertEqual([p[0].decode() for p in pairs], resp_pairs[0::2])
        # A snapshot path a client names stays under the server's working directory.
        for path in ("/tmp/sbe-escape.snap", "../sbe-escape.snap"):
            self.assertEqual(s.call(w.frame(83, b"\x00", w.var(path))),
                             ("error", (b"ERR", b"snapshot path must be relative to the working directory, "
                                                b"without '..' or symlinks")))
        self.assertFalse(os.path.exists("/tmp/sbe-escape.snap"))
        # SkeldaLoad never reads a file outside it either: refused outright while a replication
        # hook is installed, else refused for the path.
        kind, (code, text) = s.call(w.frame(84, body=w.var("/etc/passwd")))
        self.assertIn(text, (b"SKELDA.LOAD is disabled on a running replicated server; use --load at startup",
                             b"snapshot path must be relative to the working directory, without '..' or symlinks"))
        s.close()

    def test_framing_error_closes_the_connection(self):
        s = w.SocketClient.unix(self.uds)
        s.send(struct.pack("<I", 3) + b"abc" + w.ping())
        kind, value = s.read_frame()
        self.assertEqual(kind, "error")
        self.assertEqual(value[1], b"Protocol error: invalid SBE frame length")
        with self.assertRaises(ConnectionError):
            s.read_frame()
        s.close()

    def test_preamble_split_over_two_reads_and_a_frame_in_the_same_read(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(self.uds)
        sock.sendall(w.MAGIC[:3])
        time.sleep(0.05)
        sock.sendall(w.MAGIC[3:] + w.ping())
        s = w.SocketClient(sock, send_preamble=False)
        self.assertEqual(s.read_frame(), ("status", b"PONG"))
        s.close()

    def test_subscriber_receives_a_resp_publish_as_a_push_frame(self):
        for name, s in self.sessions():
            with self.subTest(transport=name):
                channel = name + ":news"
                kind, (push_kind, count, pattern, ch, payload) = s.call(w.subscribe(channel))
                self.assertEqual((kind, push_kind, count, ch), ("push", 2, 1, channel.encode()))
                self.assertEqual(self.r.publish(channel, "hello"), 1)
                kind, (push_kind, _, _, ch, payload) = s.read_frame()
                self.assertEqual((kind, push_kind, ch, payload), ("push", 0, channel.encode(), b"hello"))
                # Still served while subscribed.
                self.assertEqual(s.call(w.ping()), ("status", b"PONG"))
                s.close()


class WithoutSbe(unittest.TestCase):
    def test_the_preamble_is_plain_resp_without_enable_sbe(self):
        with harness.Server([]) as server:
            sock = server.connect()
            sock.sendall(w.MAGIC + b"\r\n")
            self.assertTrue(harness.recv_exact(sock, 1).startswith(b"-"))
            sock.close()


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class AuthRule(unittest.TestCase):
    """With an auth file, SBE is accepted only where no login is needed anyway: trusted listeners,
    and rings only with --no-auth-ring. Elsewhere it is answered with one error and closed."""

    @classmethod
    def setUpClass(cls):
        cls.auth = make_auth_file([("alice", "secret-a")])
        cls.dir = tempfile.mkdtemp(prefix="skelda-sbe-auth-")
        cls.uds = os.path.join(cls.dir, "sock")
        cls.ring = os.path.join(cls.dir, "ring")
        cls.trusted = harness.free_port()
        cls.port = harness.free_port()
        cls.server = harness.Server(["--enable-sbe", "--auth-file", cls.auth, "--uds-listen", cls.uds,
                                     "--trusted-listen", "127.0.0.1:%d" % cls.trusted,
                                     "--listen", "127.0.0.1:%d" % cls.port, "--ring", cls.ring, "65536"],
                                    port=cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def assert_refused(self, sock):
        # The preamble and the request in one write: the server refuses on the preamble alone and
        # closes, and a second write could then meet the closed socket.
        s = w.SocketClient(sock, send_preamble=False)
        s.send(w.MAGIC + w.set_("auth:bypass", "1"))
        kind, (code, text) = s.read_frame()
        self.assertEqual((kind, code), ("error", b"NOAUTH"))
        self.assertIn(b"no login", text)
        # Closed at once, not left open for the peer to give up on.
        sock.settimeout(5)
        self.assertEqual(sock.recv(1), b"")
        s.close()

    def unix_socket(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.connect(self.uds)
        return sock

    def test_plain_listeners_answer_sbe_with_an_error_and_close(self):
        before = open_fds(self.server.proc.pid)
        logged_before = len(refusal_lines(self.server.stderr()))
        started = time.monotonic()
        for _ in range(10):
            self.assert_refused(self.server.connect())
            self.assert_refused(self.unix_socket())
        elapsed = time.monotonic() - started
        # One line a second at most, and the next line written counts the refusals held back: a
        # flood of preambles cannot flood the log, and none goes uncounted.
        time.sleep(1.1)
        self.assert_refused(self.server.connect())

        def new_lines():
            return refusal_lines(self.server.stderr())[logged_before:]

        self.assertTrue(w.wait_for(lambda: sum(1 + held for _, held in new_lines()) == 21), new_lines())
        lines = new_lines()
        self.assertLessEqual(len(lines), 2 + int(elapsed), lines)
        self.assertGreaterEqual(lines[-1][1], 1, "the held-back count is reported")
        # No descriptor is left behind by the refused sessions.
        self.assertTrue(w.wait_for(lambda: open_fds(self.server.proc.pid) <= before))
        # Nothing was written around AUTH.
        r = redis.Redis(host="127.0.0.1", port=self.trusted, username="alice", password="secret-a")
        self.assertIsNone(r.get("auth:bypass"))
        r.close()

    def test_a_preamble_split_across_reads_is_refused_too(self):
        sock = self.server.connect()
        sock.sendall(w.MAGIC[:3])
        time.sleep(0.05)
        s = w.SocketClient(sock, send_preamble=False)
        s.send(w.MAGIC[3:] + w.get("auth:bypass"))
        self.assertEqual(s.read_frame()[0], "error")
        sock.settimeout(5)
        self.assertEqual(sock.recv(1), b"")
        s.close()

    def test_trusted_listener_serves_sbe_and_a_login_ring_refuses_it(self):
        s = w.SocketClient(socket.create_connection(("127.0.0.1", self.trusted), timeout=10))
        self.assertEqual(s.call(w.set_("auth:trusted", "1")), ("status", b"OK"))
        s.close()
        # RESP on this ring must log in, so SBE, which cannot, is refused there.
        ring = w.RingSession(RingClient(self.ring))
        kind, (code, _) = ring.call(w.set_("auth:ring", "1"))
        self.assertEqual((kind, code), ("error", b"NOAUTH"))
        ring.close()
        r = redis.Redis(host="127.0.0.1", port=self.trusted, username="alice", password="secret-a")
        self.assertIsNone(r.get("auth:ring"))
        self.assertEqual(r.get("auth:trusted"), b"1")
        r.close()

    def test_start_up_lines_say_where_sbe_is_accepted_and_refused(self):
        out = self.server.stdout()
        self.assertIn("skelda-core: SBE enabled as a trusted, unauthenticated fabric\n", out)
        self.assertIn("skelda-core: SBE accepted on tcp://127.0.0.1:%d\n" % self.trusted, out)
        for where in ("tcp://127.0.0.1:%d" % self.port, "unix:" + self.uds, "ring " + self.ring):
            self.assertIn("skelda-core: SBE refused on %s: it requires AUTH and the binary protocol has "
                          "no login\n" % where, out)


class AuthRuleWithoutTrustedPaths(unittest.TestCase):
    def test_no_fabric_line_when_sbe_is_refused_everywhere(self):
        auth = make_auth_file([("alice", "secret-a")])
        with harness.Server(["--enable-sbe", "--auth-file", auth]) as server:
            out = server.stdout()
            self.assertNotIn("trusted, unauthenticated fabric", out)
            self.assertNotIn("SBE accepted on", out)
            self.assertIn("skelda-core: SBE refused on tcp://127.0.0.1:%d: it requires AUTH" % server.port, out)

    def test_a_ring_without_login_serves_sbe(self):
        auth = make_auth_file([("alice", "secret-a")])
        d = tempfile.mkdtemp(prefix="skelda-sbe-auth-")
        ring_path = os.path.join(d, "ring")
        with harness.Server(["--enable-sbe", "--auth-file", auth, "--no-auth-ring",
                             "--ring", ring_path, "65536"]) as server:
            ring = w.RingSession(RingClient(ring_path))
            self.assertEqual(ring.call(w.set_("ring:k", "1")), ("status", b"OK"))
            self.assertEqual(ring.call(w.get("ring:k")), ("bulk", b"1"))
            ring.close()
            out = server.stdout()
            self.assertIn("skelda-core: SBE enabled as a trusted, unauthenticated fabric\n", out)
            self.assertIn("skelda-core: SBE accepted on ring " + ring_path + "\n", out)


if __name__ == "__main__":
    unittest.main()
