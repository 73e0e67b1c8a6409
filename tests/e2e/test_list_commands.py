"""List commands through the real server: redis-py and redis-cli as clients, raw RESP bytes for
exact replies, and the blocking pops with two real clients (wake order, timeouts, a key that
changes type, a client that disconnects while parked, BLMOVE into a list another client waits on)."""

import os
import random
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402


def raw(sock, *args, expected):
    sock.sendall(command(*args))
    return recv_exact(sock, len(expected))


def bulk(s):
    s = s.encode() if isinstance(s, str) else s
    return b"$%d\r\n%s\r\n" % (len(s), s)


def no_reply_within(sock, seconds):
    """True when nothing arrives on the socket for the given time."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b"" and False
    except socket.timeout:
        return True


class ListsWithClients(harness.ServerTestCase):

    def setUp(self):
        self.r.delete("k", "d", "w", "s", "big")

    def test_pushes_pops_and_ranges(self):
        r = self.r
        self.assertEqual(r.lpush("k", "a", "b", "c"), 3)
        self.assertEqual(r.lrange("k", 0, -1), ["c", "b", "a"])
        self.assertEqual(r.rpush("k", "1", "-7", ""), 6)
        self.assertEqual(r.lindex("k", -2), "-7")
        self.assertEqual(r.lpop("k", 2), ["c", "b"])
        self.assertEqual(r.rpop("k"), "")
        self.assertEqual(r.lmove("k", "d", "LEFT", "RIGHT"), "a")
        self.assertEqual(r.rpoplpush("k", "d"), "-7")
        self.assertEqual(r.lrange("d", 0, -1), ["-7", "a"])
        self.assertEqual(r.linsert("d", "BEFORE", "a", "x"), 3)
        self.assertTrue(r.lset("d", 0, "y"))
        self.assertEqual(r.lrem("d", 0, "x"), 1)
        self.assertTrue(r.ltrim("d", 1, -1))
        self.assertEqual(r.lrange("d", 0, -1), ["a"])
        self.assertEqual(r.type("d"), "list")
        self.assertEqual(r.llen("missing"), 0)

    def test_random_workload_against_a_model(self):
        r = self.r
        rng = random.Random(5)
        model = []
        for _ in range(600):
            op = rng.randrange(6)
            if op == 0:
                vals = [str(rng.randrange(100)) if rng.random() < 0.5 else "v" * rng.randrange(1, 300)
                        for _ in range(rng.randrange(1, 60))]
                self.assertEqual(r.rpush("w", *vals), len(model) + len(vals))
                model.extend(vals)
            elif op == 1:
                vals = ["h%d" % rng.randrange(50) for _ in range(rng.randrange(1, 40))]
                self.assertEqual(r.lpush("w", *vals), len(model) + len(vals))
                model[:0] = list(reversed(vals))
            elif op == 2:
                n = rng.randrange(0, 70)
                got = r.lpop("w", n)
                want = model[:n]
                del model[:n]
                self.assertEqual(got, want if got is not None or want else None)
            elif op == 3 and model:
                v = model[rng.randrange(len(model))]
                cnt = rng.randrange(-2, 3)
                got = r.lrem("w", cnt, v)
                removed = 0
                if cnt >= 0:
                    out = []
                    for x in model:
                        if x == v and (cnt == 0 or removed < cnt):
                            removed += 1
                        else:
                            out.append(x)
                    model = out
                else:
                    out = []
                    for x in reversed(model):
                        if x == v and removed < -cnt:
                            removed += 1
                        else:
                            out.append(x)
                    model = list(reversed(out))
                self.assertEqual(got, removed)
            elif op == 4:
                a, b = rng.randrange(-20, 20), rng.randrange(-20, 200)
                self.assertEqual(r.lrange("w", a, b), self.slice(model, a, b))
            else:
                a, b = rng.randrange(-5, 10), rng.randrange(-10, 400)
                r.ltrim("w", a, b)
                model = self.slice(model, a, b)
            self.assertEqual(r.exists("w"), 1 if model else 0)
        self.assertEqual(r.lrange("w", 0, -1), model)

    @staticmethod
    def slice(model, a, b):
        n = len(model)
        if b < 0:
            b += n
        if b < 0:
            return []
        if a < 0:
            a = max(a + n, 0)
        b = min(b, n - 1)
        return model[a:b + 1] if a <= b and a < n else []

    def test_redis_cli_sees_the_same_replies(self):
        port = str(self.server.port)

        def cli(*args):
            return subprocess.run(["redis-cli", "-p", port] + list(args), capture_output=True, timeout=15,
                                  text=True).stdout

        self.assertEqual(cli("RPUSH", "k", "a", "b"), "2\n")
        self.assertEqual(cli("LRANGE", "k", "0", "-1"), "a\nb\n")
        self.assertIn("ERR index out of range", cli("LSET", "k", "9", "x"))
        self.assertIn("WRONGTYPE", cli("SET", "s", "v") and cli("LPUSH", "s", "x"))


class ListReplyBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_resp2_and_resp3_nulls_and_arrays(self):
        s = self.server.connect()
        self.assertEqual(raw(s, "RPUSH", "k", "a", "b", expected=b":2\r\n"), b":2\r\n")
        self.assertEqual(raw(s, "LPOP", "missing", expected=b"$-1\r\n"), b"$-1\r\n")
        self.assertEqual(raw(s, "LMPOP", "1", "missing", "LEFT", expected=b"*-1\r\n"), b"*-1\r\n")
        want = b"*2\r\n" + bulk("k") + b"*2\r\n" + bulk("a") + bulk("b")
        self.assertEqual(raw(s, "LMPOP", "1", "k", "LEFT", "COUNT", "5", expected=want), want)
        self.assertEqual(raw(s, "BLPOP", "missing", "0.05", expected=b"*-1\r\n"), b"*-1\r\n")
        s.sendall(command("HELLO", "3"))
        time.sleep(0.1)
        s.recv(65536)
        self.assertEqual(raw(s, "LPOP", "missing", expected=b"_\r\n"), b"_\r\n")
        self.assertEqual(raw(s, "BLPOP", "missing", "0.05", expected=b"_\r\n"), b"_\r\n")
        self.assertEqual(raw(s, "BLMOVE", "missing", "x", "LEFT", "LEFT", "0.05", expected=b"_\r\n"), b"_\r\n")
        s.close()


class BlockingClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.control = self.server.connect()
        raw(self.control, "DEL", "q", "q2", "dst", "t", expected=b":0\r\n")
        time.sleep(0.01)
        self.control.settimeout(0.2)
        try:
            self.control.recv(65536)
        except socket.timeout:
            pass

    def tearDown(self):
        self.control.close()

    def test_first_parked_client_is_served_first(self):
        a, b = self.server.connect(), self.server.connect()
        a.sendall(command("BLPOP", "q", "0"))
        time.sleep(0.05)
        b.sendall(command("BLPOP", "q", "0"))
        time.sleep(0.05)
        self.assertEqual(raw(self.control, "RPUSH", "q", "one", expected=b":1\r\n"), b":1\r\n")
        want = b"*2\r\n" + bulk("q") + bulk("one")
        self.assertEqual(recv_exact(a, len(want), timeout=5), want)
        self.assertTrue(no_reply_within(b, 0.2))
        self.assertEqual(raw(self.control, "RPUSH", "q", "two", expected=b":1\r\n"), b":1\r\n")
        want = b"*2\r\n" + bulk("q") + bulk("two")
        self.assertEqual(recv_exact(b, len(want), timeout=5), want)
        a.close()
        b.close()

    def test_timeout_answers_null_and_the_session_goes_on(self):
        a = self.server.connect()
        start = time.time()
        a.sendall(command("BRPOP", "q", "0.3"))
        self.assertEqual(recv_exact(a, 5, timeout=5), b"*-1\r\n")
        self.assertGreaterEqual(time.time() - start, 0.25)
        self.assertEqual(raw(a, "PING", expected=b"+PONG\r\n"), b"+PONG\r\n")
        a.close()

    def test_commands_sent_while_parked_run_after_the_answer(self):
        a = self.server.connect()
        a.sendall(command("BLPOP", "q", "0") + command("PING"))
        time.sleep(0.1)
        self.assertTrue(no_reply_within(a, 0.1))
        raw(self.control, "RPUSH", "q", "v", expected=b":1\r\n")
        want = b"*2\r\n" + bulk("q") + bulk("v") + b"+PONG\r\n"
        self.assertEqual(recv_exact(a, len(want), timeout=5), want)
        a.close()

    def test_requests_buffered_behind_a_blocked_pop_run_when_it_ends(self):
        """A pipeline of BRPOP, SET and PING sent at once: when the pop ends, by its timeout or by
        a push, the SET and PING behind it run at once, with and without a subscription and in
        both protocols (RESP2 subscribed mode refuses the pop and the SET, and answers the PING
        as a message)."""
        refused = b"-ERR Can't execute this command while subscribed to a channel\r\n"
        cases = [  # (protocol, subscribed, ending)
            (p, sub, end) for p in (2, 3) for sub in (False, True) for end in ("timeout", "push")]
        for i, (protocol, subscribed, ending) in enumerate(cases):
            with self.subTest(protocol=protocol, subscribed=subscribed, ending=ending):
                key, flag = "bq%d" % i, "flag%d" % i
                a = self.server.connect()
                if protocol == 3:
                    a.sendall(command("HELLO", "3"))
                    self.assertEqual(a.recv(4096)[:1], b"%")
                if subscribed:
                    a.sendall(command("SUBSCRIBE", "ch"))
                    head = b">3" if protocol == 3 else b"*3"
                    want = head + b"\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"
                    self.assertEqual(recv_exact(a, len(want)), want)
                timeout = "0.2" if ending == "timeout" else "0"
                a.sendall(command("BRPOP", key, timeout) + command("SET", flag, "1") + command("PING"))
                if protocol == 2 and subscribed:
                    want = refused + refused + b"*2\r\n$4\r\npong\r\n$0\r\n\r\n"
                else:
                    if ending == "push":
                        time.sleep(0.1)
                        raw(self.control, "RPUSH", key, "v", expected=b":1\r\n")
                        popped = b"*2\r\n" + bulk(key) + bulk("v")
                    else:
                        popped = b"_\r\n" if protocol == 3 else b"*-1\r\n"
                    want = popped + b"+OK\r\n+PONG\r\n"
                self.assertEqual(recv_exact(a, len(want), timeout=3), want)
                expected_flag = b"$-1\r\n" if protocol == 2 and subscribed else bulk("1")
                self.assertEqual(raw(self.control, "GET", flag, expected=expected_flag), expected_flag)
                a.close()

    def test_key_that_changes_type_answers_wrongtype(self):
        a = self.server.connect()
        a.sendall(command("BLPOP", "t", "0"))
        time.sleep(0.05)
        raw(self.control, "SET", "t", "string", expected=b"+OK\r\n")
        want = b"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"
        self.assertEqual(recv_exact(a, len(want), timeout=5), want)
        a.close()

    def test_client_that_disconnects_while_parked_is_forgotten(self):
        a = self.server.connect()
        a.sendall(command("BLPOP", "q", "0"))
        time.sleep(0.05)
        a.close()
        time.sleep(0.05)
        b = self.server.connect()
        b.sendall(command("BLPOP", "q", "0"))
        time.sleep(0.05)
        raw(self.control, "RPUSH", "q", "x", expected=b":1\r\n")
        want = b"*2\r\n" + bulk("q") + bulk("x")
        self.assertEqual(recv_exact(b, len(want), timeout=5), want)
        b.close()
        self.assertEqual(raw(self.control, "EXISTS", "q", expected=b":0\r\n"), b":0\r\n")

    def test_blmove_feeds_a_client_waiting_on_its_destination(self):
        waiter, mover = self.server.connect(), self.server.connect()
        waiter.sendall(command("BLPOP", "dst", "0"))
        time.sleep(0.05)
        mover.sendall(command("BLMOVE", "q2", "dst", "LEFT", "RIGHT", "0"))
        time.sleep(0.05)
        raw(self.control, "RPUSH", "q2", "item", expected=b":1\r\n")
        self.assertEqual(recv_exact(mover, len(bulk("item")), timeout=5), bulk("item"))
        want = b"*2\r\n" + bulk("dst") + bulk("item")
        self.assertEqual(recv_exact(waiter, len(want), timeout=5), want)
        self.assertEqual(raw(self.control, "EXISTS", "dst", expected=b":0\r\n"), b":0\r\n")
        waiter.close()
        mover.close()

    def test_parked_input_is_bounded(self):
        a = self.server.connect()
        a.sendall(command("BLPOP", "q", "0"))
        time.sleep(0.05)
        # Far more than a parked session buffers: the server stops reading, so the send blocks.
        a.setblocking(False)
        sent = 0
        chunk = b"*1\r\n$4\r\nPING\r\n" * 4096
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                sent += a.send(chunk)
            except BlockingIOError:
                time.sleep(0.05)
                try:
                    sent += a.send(chunk)
                except BlockingIOError:
                    break
        self.assertLess(sent, 64 << 20, "the server kept reading from a parked client")
        self.assertEqual(raw(self.control, "PING", expected=b"+PONG\r\n"), b"+PONG\r\n")
        a.close()


if __name__ == "__main__":
    unittest.main()
