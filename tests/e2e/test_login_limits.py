"""What a connection may hold and how long it may stay before it logs in, and how the server
treats connections it cannot serve: a few connections stand in for thousands where the mechanism
is the same, descriptor limits are set with prlimit on the server. The TLS cases run in a private
network namespace where the test host address exists."""

import os
import resource
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, cpu_seconds, recv_exact, recv_until_closed  # noqa: E402

IN_PRIVATE_NETWORK = harness.run_in_private_network(__file__) if __name__ == "__main__" else False

PONG = b"+PONG\r\n"
NOAUTH = b"-NOAUTH Authentication required.\r\n"
TOO_LARGE = b"-ERR Protocol error: a request before AUTH may hold at most 4096 bytes\r\n"
DEADLINE = b"-ERR no login within 30 seconds of connecting\r\n"
NO_ROOM = b"-ERR max number of clients reached\r\n"
USER, PASSWORD = "alice", "secret-a"
# A TLS record header announcing a 16 KiB handshake record, and the first bytes of it.
PARTIAL_HANDSHAKE = b"\x16\x03\x01\x40\x00" + b"\x01" * 100


def make_auth_file():
    return harness.make_auth_file([(USER, PASSWORD)])


def make_certificate():
    d = tempfile.mkdtemp(prefix="skelda-login-tls-")
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=skelda-test"], check=True, capture_output=True, timeout=60)
    return cert, key


def log_in(sock):
    sock.sendall(command("AUTH", USER, PASSWORD))
    assert recv_exact(sock, 5, timeout=30) == b"+OK\r\n"


def info(sock):
    sock.sendall(command("INFO"))
    header = b""
    while not header.endswith(b"\r\n"):
        header += recv_exact(sock, 1)
    body = recv_exact(sock, int(header[1:-2]) + 2).decode()
    fields = {}
    for line in body.split("\r\n"):
        name, sep, value = line.partition(":")
        if sep:
            fields[name] = value
    return fields


def client_memory(sock):
    return int(info(sock)["mem_clients_normal"])


def is_open(sock):
    """The server still holds the connection: nothing to read and no end of stream (over TLS,
    nothing but the records the handshake leaves, such as session tickets)."""
    if isinstance(sock, ssl.SSLSocket):
        sock.setblocking(False)
        try:
            return sock.recv(1) != b""
        except ssl.SSLWantReadError:
            return True
        except (ssl.SSLError, OSError):
            return False
        finally:
            sock.settimeout(10)
    readable, _, _ = select.select([sock], [], [], 0)
    return not readable


def settle(probe):
    # Once a PING on another connection is answered, the server has served what was sent before.
    probe.sendall(b"PING\r\n")
    assert recv_exact(probe, len(PONG)) == PONG
    time.sleep(0.2)
    probe.sendall(b"PING\r\n")
    assert recv_exact(probe, len(PONG)) == PONG


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class BeforeLogin(unittest.TestCase):
    """A server with an auth file: what a connection may send and leave unread before it logs in."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(["--auth-file", make_auth_file()])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.probe = self.server.connect(timeout=30)
        log_in(self.probe)
        self.addCleanup(self.probe.close)

    def test_a_request_that_cannot_fit_is_refused_and_the_connection_closed(self):
        bulk = b"x" * 16384
        cases = [
            # Ten arguments of 16 KiB, the last cut short: each within the per-argument limits, the
            # whole far above what a stranger may hold.
            b"*10\r\n" + (b"$16384\r\n" + bulk + b"\r\n") * 9 + b"$16384\r\n" + bulk[:100],
            # Only a header has arrived, announcing an argument that cannot fit: refused at once.
            b"*2\r\n$4\r\nAUTH\r\n$5000\r\n",
            # Three arguments that fit one by one but not together.
            command("AUTH", "a" * 2000, "b" * 2000, "c" * 200),
        ]
        for request in cases:
            s = self.server.connect()
            try:
                s.sendall(request)
            except (BrokenPipeError, ConnectionResetError):
                pass  # closed while the rest was still being sent
            self.assertEqual(recv_until_closed(s, timeout=5), TOO_LARGE, request[:30])
            s.close()
        settle(self.probe)
        # Nothing of them stays behind.
        self.assertEqual(info(self.probe)["connected_clients"], "1")
        # A login that fits is served, and a client that has logged in sends what it likes.
        s = self.server.connect()
        s.sendall(command("AUTH", USER, "p" * 4000) + command("AUTH", USER, PASSWORD) +
                  command("SET", "big", "v" * 60000) + command("STRLEN", "big"))
        expected = b"-WRONGPASS invalid username-password pair or user is disabled.\r\n+OK\r\n+OK\r\n:60000\r\n"
        self.assertEqual(recv_exact(s, len(expected), timeout=30), expected)
        s.close()

    def test_strangers_hold_little_and_get_their_buffers_at_login(self):
        settle(self.probe)
        base = info(self.probe)
        self.assertEqual(base["connected_clients"], "1")
        strangers = [self.server.connect() for _ in range(40)]
        for s in strangers:
            s.sendall(command("HELLO", "2"))
        for s in strangers:
            self.assertEqual(recv_exact(s, 1), b"*")  # HELLO's reply before login
        settle(self.probe)
        now = info(self.probe)
        self.assertEqual(now["connected_clients"], "41")
        per_stranger = (int(now["mem_clients_normal"]) - int(base["mem_clients_normal"])) / 40
        self.assertLess(per_stranger, 4096, "a connection that has not logged in holds %d bytes" % per_stranger)
        # Logged in, each holds its unsolicited and transaction buffers too (a page each here).
        for s in strangers:
            s.recv(65536)
            log_in(s)
        settle(self.probe)
        logged_in = (int(info(self.probe)["mem_clients_normal"]) - int(now["mem_clients_normal"])) / 40
        self.assertGreaterEqual(logged_in, 2 * 4096)
        for s in strangers:
            s.close()
        # What the first requests after a login need is there at once: a subscription (whose
        # messages go through the unsolicited queue) and a transaction, pipelined behind the AUTH
        # in one write.
        s = self.server.connect(timeout=30)
        s.sendall(command("AUTH", USER, PASSWORD) + command("SUBSCRIBE", "news"))
        expected = b"+OK\r\n*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n"
        self.assertEqual(recv_exact(s, len(expected), timeout=30), expected)
        self.probe.sendall(command("PUBLISH", "news", "m"))
        self.assertEqual(recv_exact(self.probe, 4), b":1\r\n")
        message = b"*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$1\r\nm\r\n"
        self.assertEqual(recv_exact(s, len(message)), message)
        s.close()
        s = self.server.connect(timeout=30)
        s.sendall(command("AUTH", USER, PASSWORD) + command("MULTI") + command("INCR", "n") + command("EXEC"))
        expected = b"+OK\r\n+OK\r\n+QUEUED\r\n*1\r\n:1\r\n"
        self.assertEqual(recv_exact(s, len(expected), timeout=30), expected)
        s.close()

    def test_unread_replies_before_login_stay_small_and_none_is_lost(self):
        settle(self.probe)
        base = client_memory(self.probe)
        s = self.server.connect()
        count = 20000
        s.sendall(b"PING\r\n" * count)  # fits the socket buffers; its replies are not read yet
        time.sleep(0.5)
        settle(self.probe)
        held = client_memory(self.probe) - base
        self.assertLess(held, 32 << 10, "a stranger's unread replies hold %d bytes" % held)
        self.assertEqual(recv_exact(s, len(NOAUTH) * count, timeout=30), NOAUTH * count)
        s.close()


class StrangersTogether(unittest.TestCase):
    """Connections that never finish their TLS handshake, each holding the buffers of a record:
    the oldest are closed once together they hold more than the server allows, the newest stay."""

    def test_the_oldest_go_when_together_they_hold_too_much(self):
        if not IN_PRIVATE_NETWORK:
            self.skipTest("no non-loopback IPv4 address")
        cert, key = make_certificate()
        address, port = harness.TEST_HOST_ADDRESS, harness.free_port()
        server = harness.Server(["--auth-file", make_auth_file(), "--listen", "%s:%d" % (address, port),
                                 "--tls-cert-file", cert, "--tls-key-file", key], port=port)
        self.addCleanup(server.stop)
        probe = server.connect(timeout=30)
        log_in(probe)
        strangers = []
        for _ in range(450):
            s = socket.create_connection((address, port), timeout=10)
            s.sendall(PARTIAL_HANDSHAKE)
            strangers.append(s)
            if len(strangers) % 50 == 0:
                settle(probe)
        settle(probe)
        open_flags = [is_open(s) for s in strangers]
        closed = open_flags.count(False)
        self.assertGreater(closed, 0, "450 unfinished handshakes were all kept")
        self.assertEqual(open_flags, [False] * closed + [True] * (len(strangers) - closed),
                         "the connections closed are not the oldest")
        self.assertGreater(len(strangers) - closed, 300)
        self.assertLessEqual(client_memory(probe), (32 << 20) + (128 << 10))
        # A new client is served meanwhile, over TLS too.
        late = tls_context().wrap_socket(socket.create_connection((address, port), timeout=10))
        log_in(late)
        late.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(late, len(PONG)), PONG)
        for s in strangers + [late, probe]:
            s.close()


class LoginDeadline(unittest.TestCase):
    """One wait of the 30-second deadline, for every kind of connection at once."""

    def test_connections_that_owe_a_login_or_a_handshake_are_closed_after_30_seconds(self):
        tls = IN_PRIVATE_NETWORK
        auth_file = make_auth_file()
        args = []
        if tls:
            cert, key = make_certificate()
            address = harness.TEST_HOST_ADDRESS
            tls_args = lambda port: ["--listen", "%s:%d" % (address, port), "--tls-cert-file", cert,
                                     "--tls-key-file", key]
        with_auth_port, open_port = harness.free_port(), harness.free_port()
        with_auth = harness.Server(["--auth-file", auth_file] + (tls_args(with_auth_port) if tls else args),
                                   port=with_auth_port)
        self.addCleanup(with_auth.stop)
        no_auth = harness.Server(tls_args(open_port) if tls else args, port=open_port)
        self.addCleanup(no_auth.stop)

        def tls_raw(server):
            return socket.create_connection((address, server.port), timeout=10)

        # (connection, what becomes of it: "line" closed with the deadline line, "closed" closed
        # without one, "open" kept and served).
        cases = {}
        cases["idle stranger"] = (with_auth.connect(), "line")
        partial = with_auth.connect()
        partial.sendall(b"*2\r\n$4\r\nAUTH\r\n$8\r\nsec")
        cases["stranger with a partial request"] = (partial, "line")
        hello = with_auth.connect()
        hello.sendall(command("HELLO", "3"))
        self.assertEqual(recv_exact(hello, 1), b"%")
        hello.recv(65536)
        cases["stranger after HELLO"] = (hello, "line")
        logged_in = with_auth.connect()
        log_in(logged_in)
        cases["logged in"] = (logged_in, "open")
        cases["idle without an auth file"] = (no_auth.connect(), "open")
        if tls:
            cases["TLS before its handshake"] = (tls_raw(with_auth), "closed")
            half = tls_raw(with_auth)
            half.sendall(PARTIAL_HANDSHAKE)
            cases["TLS in its handshake"] = (half, "closed")
            cases["TLS stranger after its handshake"] = (tls_context().wrap_socket(tls_raw(with_auth)), "closed")
            cases["TLS before its handshake, no auth file"] = (tls_raw(no_auth), "closed")
            shaken = tls_context().wrap_socket(tls_raw(no_auth))
            shaken.sendall(b"PING\r\n")
            self.assertEqual(recv_exact(shaken, len(PONG)), PONG)
            cases["TLS after its handshake, no auth file"] = (shaken, "open")
        started = time.monotonic()
        cpu_before = cpu_seconds(with_auth.proc.pid)
        time.sleep(20)
        for name, (s, _) in cases.items():
            self.assertTrue(is_open(s), name + ": closed before its deadline")
        time.sleep(max(0.0, 31.5 - (time.monotonic() - started)))
        self.assertLess(cpu_seconds(with_auth.proc.pid) - cpu_before, 1.0, "the loop spun while waiting")
        for name, (s, fate) in cases.items():
            if fate == "open":
                self.assertTrue(is_open(s), name)
                s.sendall(b"PING\r\n")
                self.assertEqual(recv_exact(s, len(PONG)), PONG, name)
            elif fate == "line":
                self.assertEqual(recv_until_closed(s, timeout=5), DEADLINE, name)
            else:
                s.settimeout(5)
                try:
                    data = s.recv(100)
                except ssl.SSLError:
                    data = b""  # the peer went away mid-record
                except ConnectionResetError:
                    data = b""
                self.assertEqual(data, b"", name)
            s.close()
        # New connections are still taken and served.
        s = with_auth.connect(timeout=30)
        log_in(s)
        s.close()


class Descriptors(unittest.TestCase):
    def server_under(self, soft, hard):
        # The server's own limits as it starts.
        port = harness.free_port()
        cmd = ["prlimit", "--nofile=%d:%d" % (soft, hard), harness.server_binary(), "--bind", "127.0.0.1",
               "--port", str(port)]
        d = tempfile.mkdtemp(prefix="skelda-login-")
        out = open(os.path.join(d, "out"), "wb")
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: (proc.terminate(), proc.wait(10), out.close()))
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        with open(os.path.join(d, "out"), "rb") as f:
            return port, f.read().decode()

    def test_the_soft_limit_is_raised_to_the_hard_one_at_start(self):
        port, log = self.server_under(64, 2048)
        self.assertIn("skelda-core: descriptor limit 2048 (raised from 64)\n", log)
        # Far more clients than the soft limit allowed are served.
        clients = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(150)]
        for c in clients:
            c.sendall(b"PING\r\n")
        for c in clients:
            self.assertEqual(recv_exact(c, len(PONG)), PONG)
            c.close()
        _, log = self.server_under(256, 256)
        self.assertIn("skelda-core: descriptor limit 256\n", log)

    def test_connections_waiting_while_descriptors_are_out_are_all_told_promptly(self):
        server = harness.Server()
        self.addCleanup(server.stop)
        kept = server.connect()
        self.addCleanup(kept.close)
        kept.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(kept, len(PONG)), PONG)
        # The lowest free descriptor number as the limit: no new descriptor can be had at all.
        used = {int(fd) for fd in os.listdir("/proc/%d/fd" % server.proc.pid)}
        lowest_free = next(n for n in range(len(used) + 1) if n not in used)
        soft, hard = resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
        self.addCleanup(lambda: resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (soft, hard)))
        # A descriptor the server closed just before the count (the harness's readiness probe) may
        # still be free: one more connection takes it, or is refused.
        filler = server.connect()
        filler.sendall(b"PING\r\n")
        self.assertIn(recv_exact(filler, len(PONG)), (PONG, NO_ROOM[:len(PONG)]))
        self.addCleanup(filler.close)
        extra = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(100)]
        # Each is answered within seconds, not one per back-off interval while the rest wait (the
        # bound is loose: a hundred refusals are a few turns of the loop).
        deadline = time.monotonic() + 5
        told = 0
        for s in extra:
            try:
                told += recv_until_closed(s, timeout=max(0.05, deadline - time.monotonic())) == NO_ROOM
            except socket.timeout:
                pass
            s.close()
        self.assertEqual(told, len(extra), "connections left waiting while descriptors were out")
        kept.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(kept, len(PONG)), PONG)

    def test_a_connection_without_room_for_its_buffers_is_told_so(self):
        with open("/proc/sys/vm/overcommit_memory") as f:
            if f.read().strip() != "0":
                self.skipTest("only a heuristic overcommit refuses a 64 TiB mapping")
        server = harness.Server(["--unsolicited-output-buffer-bytes", str(64 << 40)])
        self.addCleanup(server.stop)
        for _ in range(3):
            s = server.connect()
            self.assertEqual(recv_until_closed(s, timeout=5), NO_ROOM)
            s.close()
        self.assertIn("skelda-core: unable to map client buffers\n", server.stderr())
        self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    unittest.main()
