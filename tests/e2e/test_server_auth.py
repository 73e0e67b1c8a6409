"""The authentication gate and the limits on what an unauthenticated connection may send."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, cpu_seconds, make_auth_file, recv_exact, recv_until_closed  # noqa: E402


def authenticate(test, sock, user, password):
    """AUTH on `sock`, which must succeed."""
    sock.sendall(command("AUTH", user, password))
    test.assertEqual(recv_exact(sock, 5), b"+OK\r\n")


class AuthGate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = make_auth_file([("alice", "secret-a"), ("bob", "secret-b"), ("carol", "secret-c")])
        cls.server = harness.Server(["--auth-file", cls.path])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_startup_line_counts_users(self):
        self.assertIn("skelda-core: RESP authentication enabled (3 user(s))\n", self.server.stdout())

    def test_commands_before_auth_get_noauth(self):
        s = self.server.connect()
        s.sendall(command("PING") + command("GET", "k"))
        expected = b"-NOAUTH Authentication required.\r\n" * 2
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.sendall(command("AUTH", "alice", "wrong"))
        reply = s.recv(4096)
        self.assertTrue(reply.startswith(b"-WRONGPASS"), reply)
        authenticate(self, s, "alice", "secret-a")
        s.sendall(command("PING"))
        self.assertEqual(recv_exact(s, 7), b"+PONG\r\n")
        s.close()

    def test_auth_pipelined_with_large_values(self):
        # Each request is checked with the authentication state of its own moment: a value above
        # the pre-authentication limit right behind a successful AUTH is accepted.
        probe = self.server.connect()
        authenticate(self, probe, "bob", "secret-b")
        probe.close()
        s = self.server.connect()
        big = "v" * 50000
        s.sendall(command("AUTH", "bob", "secret-b") + command("SET", "big", big) + command("GET", "big"))
        expected = b"+OK\r\n+OK\r\n$50000\r\n" + big.encode() + b"\r\n"
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.close()

    def test_quit_passes_the_gate(self):
        s = self.server.connect()
        s.sendall(command("QUIT"))
        self.assertEqual(recv_until_closed(s), b"+OK\r\n")

    def test_oversized_requests_before_auth_are_refused_and_closed(self):
        cases = [
            (command(*(["SET"] + ["a"] * 10)), b"-ERR Protocol error: multibulk length is too large\r\n"),
            (command("AUTH", "alice", "p" * 16385), b"-ERR Protocol error: bulk length is too large\r\n"),
            # Only the header has arrived: refused without waiting for the body.
            (b"*2\r\n$4\r\nAUTH\r\n$1000000\r\n", b"-ERR Protocol error: bulk length is too large\r\n"),
        ]
        for request, error in cases:
            s = self.server.connect()
            s.sendall(request)
            self.assertEqual(recv_until_closed(s), error, request[:40])
            s.close()
        # At the limits themselves the requests are served (and refused by the gate): nine
        # arguments, and a request of exactly the 4,096 bytes a connection may hold before login.
        get = command("GET", "g" * 4000)
        get = command("GET", "g" * (4000 + 4096 - len(get)))
        self.assertEqual(len(get), 4096)
        s = self.server.connect()
        s.sendall(command(*(["DEL"] + ["a"] * 9)) + get)
        expected = b"-NOAUTH Authentication required.\r\n" * 2
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.close()

    def test_long_inline_line_before_auth_is_refused_and_closed(self):
        # Whether the line end has arrived or not, more than the 4,096 bytes a connection may hold
        # before login is refused.
        refused = b"-ERR Protocol error: a request before AUTH may hold at most 4096 bytes\r\n"
        for request in (b"GET " + b"k" * 4093, b"GET " + b"k" * 4093 + b"\r\n", b"x" * 20000):
            s = self.server.connect()
            s.sendall(request)
            self.assertEqual(recv_until_closed(s), refused, request[:20])
            s.close()
        # A line of exactly 4,096 bytes still reaches the gate; after AUTH longer inline lines are
        # served.
        s = self.server.connect()
        s.sendall(b"GET " + b"k" * 4090 + b"\r\n")
        self.assertEqual(recv_exact(s, 34), b"-NOAUTH Authentication required.\r\n")
        authenticate(self, s, "alice", "secret-a")
        s.sendall(b"GET " + b"k" * 20000 + b"\r\n")
        self.assertEqual(recv_exact(s, 5), b"$-1\r\n")
        s.close()

    def test_redis_cli_with_user_and_password(self):
        probe = self.server.connect()
        authenticate(self, probe, "carol", "secret-c")
        probe.close()
        out = subprocess.run(["redis-cli", "-p", str(self.server.port), "--user", "carol", "--pass", "secret-c",
                              "--no-auth-warning", "PING"], capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"PONG\n", out.stderr)


class AuthInsideTransactions(unittest.TestCase):
    """AUTH and HELLO AUTH queued in a transaction are checked by the same worker as outside one:
    the EXEC waits for its checks while every other client is served, then answers each queued
    request in order, as it would have outside."""

    WRONGPASS = b"-WRONGPASS invalid username-password pair or user is disabled.\r\n"

    @classmethod
    def setUpClass(cls):
        cls.path = make_auth_file([("alice", "secret-a"), ("default", "secret-d")])
        cls.server = harness.Server(["--auth-file", cls.path])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def logged_in(self):
        s = self.server.connect()
        authenticate(self, s, "alice", "secret-a")
        return s

    def test_others_are_served_while_exec_waits_for_its_checks(self):
        import select
        a, b = self.logged_in(), self.logged_in()
        # (request, reply inside the EXEC array): ten distinct wrong pairs keep the worker busy.
        queued = [(("AUTH", "alice", "wrong-%d" % i), self.WRONGPASS) for i in range(10)] + [
            (("AUTH", "alice", "secret-a"), b"+OK\r\n"),
            (("AUTH", "secret-d"), b"+OK\r\n"),  # the user "default"
            (("AUTH", "nobody", "secret-a"), self.WRONGPASS),
            (("AUTH", "alice", "wrong-0"), self.WRONGPASS),  # a repeated pair
            (("SET", "tx-k", "v"), b"+OK\r\n"),
            (("HELLO", "2", "AUTH", "alice", "wrong-1"), self.WRONGPASS),
        ]
        pipeline = command("MULTI") + b"".join(command(*r) for r, _ in queued) + command("EXEC")
        head = b"+OK\r\n" + b"+QUEUED\r\n" * len(queued)
        exec_reply = b"*%d\r\n" % len(queued) + b"".join(reply for _, reply in queued)
        a.sendall(pipeline)
        self.assertEqual(recv_exact(a, len(head)), head)
        b.sendall(command("PING"))
        # B's answer comes first: the EXEC holds no one while its pairs are checked.
        readable, _, _ = select.select([a, b], [], [], 60)
        self.assertNotIn(a, readable, "the EXEC answered before another client's PING")
        self.assertEqual(recv_exact(b, 7), b"+PONG\r\n")
        self.assertEqual(recv_exact(a, len(exec_reply), timeout=60), exec_reply)
        a.sendall(command("GET", "tx-k"))
        self.assertEqual(recv_exact(a, 7), b"$1\r\nv\r\n")
        a.close()
        b.close()

    def test_hello_inside_a_transaction_and_a_connection_closed_while_exec_waits(self):
        a = self.logged_in()
        a.sendall(command("MULTI") + command("HELLO", "3", "AUTH", "alice", "secret-a") + command("EXEC"))
        reply = recv_until_closed_or(a, b"modules\r\n*0\r\n")
        self.assertTrue(reply.startswith(b"+OK\r\n+QUEUED\r\n*1\r\n%7\r\n"), reply)
        a.sendall(command("GET", "missing"))
        self.assertEqual(recv_exact(a, 3), b"_\r\n")  # the connection speaks RESP3 now
        a.close()
        # A connection that goes away while its EXEC waits is forgotten; the others go on.
        c = self.logged_in()
        c.sendall(command("MULTI") + b"".join(command("AUTH", "alice", "w%d" % i) for i in range(4))
                  + command("EXEC"))
        c.close()
        d = self.server.connect()
        authenticate(self, d, "alice", "secret-a")
        d.sendall(command("PING"))
        self.assertEqual(recv_exact(d, 7), b"+PONG\r\n")
        d.close()


def recv_until_closed_or(sock, ending, timeout=60):
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(ending):
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class AuthFileErrors(unittest.TestCase):
    def test_missing_auth_file_fails_with_status_1(self):
        server = harness.Server(["--auth-file", "/nonexistent/skelda/users"], wait=False)
        self.assertEqual(server.proc.wait(10), 1)
        self.assertIn("skelda-core: cannot load auth file: ", server.stderr())


class LoginFairness(unittest.TestCase):
    """Password checks are shared out by connection: a flood of wrong AUTHs pipelined on many
    connections delays a new client's AUTH by a few checks, not by the whole flood."""

    def test_a_new_login_overtakes_pipelined_wrong_ones(self):
        import select
        path = make_auth_file([("alice", "secret-a")])
        connections, pipelined = 16, 8
        with harness.Server(["--auth-file", path]) as server:
            flood = [server.connect() for _ in range(connections)]
            wrong = command("AUTH", "alice", "wrong") * pipelined
            for s in flood:
                s.sendall(wrong)
            answered = {s: 0 for s in flood}

            def pump(extra=()):
                readable, _, _ = select.select(list(flood) + list(extra), [], [], 1.0)
                for s in readable:
                    if s in answered:
                        data = s.recv(65536)
                        self.assertTrue(data, "a flooding connection was closed")
                        answered[s] += data.count(b"-WRONGPASS")
                return readable

            deadline = time.time() + 240
            while min(answered.values()) == 0:  # every connection has had its first check
                self.assertLess(time.time(), deadline)
                pump()
            before = sum(answered.values())
            client = server.connect()
            client.sendall(command("AUTH", "alice", "secret-a"))
            reply = b""
            while not reply.endswith(b"\r\n"):
                self.assertLess(time.time(), deadline)
                if client in pump([client]):
                    chunk = client.recv(64)
                    self.assertTrue(chunk)
                    reply += chunk
            overtaken_by = sum(answered.values()) - before
            self.assertEqual(reply, b"+OK\r\n")
            # The checks already handed to the worker (and one that may have raced the AUTH) go
            # first; the other connections' remaining wrong AUTHs wait behind it.
            self.assertLessEqual(overtaken_by, 4)
            self.assertLess(sum(answered.values()), connections * pipelined)
            client.close()
            for s in flood:
                s.close()

    def test_new_connections_cannot_starve_a_connections_later_check(self):
        """Connections that each send one wrong AUTH and are replaced by a new one as soon as it
        is answered: a logged-in connection's next AUTH still gets its turn, after about as many
        checks as connections were waiting (twice that at most), not after the flood ends."""
        import select
        path = make_auth_file([("alice", "secret-a")])
        waiting = 4
        with harness.Server(["--auth-file", path]) as server:
            client = server.connect()
            client.sendall(command("AUTH", "alice", "secret-a"))
            self.assertEqual(recv_exact(client, 5, timeout=60), b"+OK\r\n")
            flood = set()

            def open_one():
                s = server.connect()
                s.sendall(command("AUTH", "alice", "wrong"))
                flood.add(s)

            for _ in range(waiting):
                open_one()
            time.sleep(0.05)  # the flood's checks are queued first
            client.sendall(command("AUTH", "alice", "secret-a"))
            answered, reply = 0, b""
            while not reply.endswith(b"\r\n"):
                self.assertLessEqual(answered, 3 * waiting + 4, "the later check was starved")
                readable, _, _ = select.select(list(flood) + [client], [], [], 60)
                self.assertTrue(readable, "nothing answered within 60 s")
                for s in readable:
                    if s is client:
                        reply += client.recv(64)
                        continue
                    self.assertTrue(s.recv(4096).startswith(b"-WRONGPASS"))
                    answered += 1
                    flood.discard(s)
                    s.close()
                    open_one()
            self.assertEqual(reply, b"+OK\r\n")
            self.assertGreaterEqual(answered, 1)
            client.close()
            for s in flood:
                s.close()

    def test_checks_of_connections_that_hung_up_are_dropped(self):
        """Connections that send a wrong AUTH and close at once: their checks are dropped when their
        turn comes instead of run. Counted through the server's CPU time, in units of one check."""
        path = make_auth_file([("alice", "secret-a")])
        with harness.Server(["--auth-file", path]) as server:
            def cpu():
                return cpu_seconds(server.proc.pid)

            start = cpu()
            for _ in range(3):
                s = server.connect()
                s.sendall(command("AUTH", "alice", "wrong"))
                self.assertTrue(recv_exact(s, 10, timeout=60).startswith(b"-WRONGPASS"))
                s.close()
            unit = (cpu() - start) / 3
            start = cpu()
            dead = 24
            for _ in range(dead):
                s = server.connect()
                s.sendall(command("AUTH", "alice", "wrong"))
                s.close()
            client = server.connect()
            authenticate(self, client, "alice", "secret-a")
            spent = (cpu() - start) / unit
            client.close()
            # The checks the worker had already taken and the login itself, not all of them.
            self.assertLess(spent, dead / 2, "%.1f checks' worth of CPU for %d dead and one live" % (spent, dead))


if __name__ == "__main__":
    unittest.main()
