"""The server under hostile and careless clients: slow password checks, descriptor exhaustion,
one huge pipeline, and unsafe files at the ring and auth-file paths. Timing bounds are loose on
purpose (shared machines); the figures themselves are measured in bench/load.sh."""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, cpu_seconds, make_auth_file, recv_exact  # noqa: E402

PONG = b"+PONG\r\n"
WRONGPASS = b"-WRONGPASS invalid username-password pair or user is disabled.\r\n"


def ping_latencies(sock, count, pause=0.01):
    out = []
    for _ in range(count):
        start = time.monotonic()
        sock.sendall(b"PING\r\n")
        assert recv_exact(sock, len(PONG)) == PONG
        out.append(time.monotonic() - start)
        time.sleep(pause)
    return out


class AuthFlood(unittest.TestCase):
    """Argon2id runs beside the loop: wrong passwords pipelined by several unauthenticated
    clients leave an authenticated client's PING fast, and every connection still gets its
    replies in the order of its requests."""

    @classmethod
    def setUpClass(cls):
        cls.path = make_auth_file([("alice", "secret-a")])
        cls.server = harness.Server(["--auth-file", cls.path])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_flood_beside_a_fast_ping_and_replies_in_order(self):
        fast = self.server.connect()
        fast.sendall(command("AUTH", "alice", "secret-a"))
        self.assertEqual(recv_exact(fast, 5), b"+OK\r\n")
        # One verification costs about 0.2 s: four clients of eight wrong AUTHs each are seconds
        # of hashing, which on the serving thread would hold every PING for that long.
        flooders = [self.server.connect(timeout=60) for _ in range(4)]
        for i, f in enumerate(flooders):
            user = "alice" if i % 2 == 0 else "nobody"  # unknown users cost a verification too
            f.sendall(command("AUTH", user, "wrong") * 8)
        started = time.monotonic()
        latencies = ping_latencies(fast, 30)
        self.assertLess(max(latencies), 0.15, "PING waited for password checks: %r" % latencies)
        for f in flooders:
            self.assertEqual(recv_exact(f, len(WRONGPASS) * 8, timeout=60), WRONGPASS * 8)
        self.assertGreater(time.monotonic() - started, 0.3, "the flood finished too fast to prove anything")
        # Requests behind an AUTH wait for it: a wrong password, the right one, then a command.
        mixed = self.server.connect(timeout=30)
        mixed.sendall(command("AUTH", "alice", "bad") + command("AUTH", "alice", "secret-a") + command("PING"))
        expected = WRONGPASS + b"+OK\r\n" + PONG
        self.assertEqual(recv_exact(mixed, len(expected), timeout=30), expected)
        # HELLO with AUTH takes the same road and answers with its map.
        mixed.sendall(command("HELLO", "3", "AUTH", "alice", "nope") + command("HELLO", "3", "AUTH", "alice", "secret-a"))
        self.assertEqual(recv_exact(mixed, len(WRONGPASS), timeout=30), WRONGPASS)
        self.assertEqual(recv_exact(mixed, 1, timeout=30), b"%")
        for s in flooders + [fast, mixed]:
            s.close()

    def test_closing_while_the_check_runs_is_harmless(self):
        for _ in range(5):
            s = self.server.connect()
            s.sendall(command("AUTH", "alice", "wrong") * 3)
            s.close()
        s = self.server.connect(timeout=30)
        s.sendall(command("AUTH", "alice", "secret-a") + command("PING"))
        self.assertEqual(recv_exact(s, 5 + len(PONG), timeout=30), b"+OK\r\n" + PONG)
        s.close()


class DescriptorExhaustion(unittest.TestCase):
    def test_excess_connections_are_refused_without_spinning(self):
        server = harness.Server()
        self.addCleanup(server.stop)
        kept = [server.connect() for _ in range(4)]
        for c in kept:
            c.sendall(b"PING\r\n")
            self.assertEqual(recv_exact(c, len(PONG)), PONG)
        open_now = len(os.listdir("/proc/%d/fd" % server.proc.pid))
        soft, hard = resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (open_now + 2, hard))
        extra = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            extra.append(s)
        cpu_before = cpu_seconds(server.proc.pid)
        time.sleep(2.0)
        cpu_used = cpu_seconds(server.proc.pid) - cpu_before
        # The clients that were in keep being served.
        for c in kept:
            c.sendall(b"PING\r\n")
            self.assertEqual(recv_exact(c, len(PONG)), PONG)
        refused = 0
        for s in extra:
            s.settimeout(0.2)
            try:
                data = s.recv(100)
            except socket.timeout:
                continue
            if data == b"-ERR max number of clients reached\r\n":
                refused += 1
        self.assertGreater(refused, 0, "no excess connection was told why it is refused")
        self.assertLess(cpu_used, 0.8, "the loop spun while descriptors ran out")
        lines = [l for l in server.stderr().splitlines() if "accept failed: Too many open files" in l]
        self.assertGreaterEqual(len(lines), 1)
        self.assertLessEqual(len(lines), 6, "accept failures logged %d times" % len(lines))
        # Once descriptors come back, waiting connections are taken again.
        for s in extra:
            s.close()
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (soft, hard))
        late = server.connect()
        late.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(late, len(PONG)), PONG)
        for c in kept + [late]:
            c.close()
        self.assertEqual(server.stop(), 0, server.stderr())


class HugePipeline(unittest.TestCase):
    def test_second_client_is_served_while_a_huge_pipeline_runs(self):
        server = harness.Server()
        self.addCleanup(server.stop)
        count = 1000000
        one = command("SET", "key", "value")
        reply = b"+OK\r\n"
        big = server.connect(timeout=60)
        received = {"n": 0, "done_at": None}

        def reader():
            want = len(reply) * count
            got = 0
            while got < want:
                data = big.recv(1 << 20)
                if not data:
                    break
                got += len(data)
                received["n"] = got
            received["done_at"] = time.monotonic()

        t = threading.Thread(target=reader)
        t.start()
        sender = threading.Thread(target=lambda: big.sendall(one * count))
        sender.start()
        other = server.connect()
        while received["n"] == 0:
            time.sleep(0.001)
        # PING for as long as the pipeline runs: every one is answered between its batches.
        latencies = []
        while received["done_at"] is None and len(latencies) < 100000:
            latencies += ping_latencies(other, 1, pause=0.0)
        sender.join(60)
        t.join(60)
        self.assertEqual(received["n"], len(reply) * count)
        self.assertGreater(len(latencies), 5, "too few PINGs ran beside the pipeline")
        self.assertLess(max(latencies), 0.25, "PING held behind the pipeline: max %.3f s" % max(latencies))
        big.close()
        other.close()


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class AnnouncedArguments(unittest.TestCase):
    def test_a_header_alone_buys_no_memory(self):
        # Connections that announce a 20 MB argument and then send only its first bytes: the
        # server makes room as the bytes arrive, not for what a header claims, so 100 of them hold
        # a few megabytes at most (not 100 x 20 MB), and each still completes when the rest comes.
        server = harness.Server()
        self.addCleanup(server.stop)
        probe = server.connect()
        probe.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(probe, len(PONG)), PONG)
        before = rss_bytes(server.proc.pid)
        header = b"*2\r\n$4\r\nECHO\r\n$20000000\r\n"
        peers = []
        for _ in range(100):
            s = server.connect()
            s.sendall(header + b"x" * 20000)
            peers.append(s)
        probe.sendall(b"PING\r\n")  # every peer's bytes have been read once this answers
        time.sleep(0.2)
        probe.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(probe, 2 * len(PONG)), 2 * PONG)
        grown = rss_bytes(server.proc.pid) - before
        self.assertLess(grown, 64 << 20, "100 announced arguments grew the server by %d bytes" % grown)
        # The rest of one argument arrives: it is answered whole.
        rest = 20000000 - 20000
        done = threading.Thread(target=lambda: peers[0].sendall(b"y" * rest + b"\r\n"))
        done.start()
        head = recv_exact(peers[0], len(b"$20000000\r\n") + 20000, timeout=60)
        self.assertEqual(head, b"$20000000\r\n" + b"x" * 20000)
        got = 0
        peers[0].settimeout(60)
        while got < rest + 2:
            chunk = peers[0].recv(1 << 20)
            self.assertTrue(chunk)
            got += len(chunk)
        done.join(60)
        for s in peers:
            s.close()


class UnsafeFiles(unittest.TestCase):
    def test_ring_file_others_may_use_is_refused(self):
        d = tempfile.mkdtemp(prefix="skelda-hardening-")
        path = os.path.join(d, "ring")
        with open(path, "wb"):
            pass
        os.chmod(path, 0o666)
        proc = subprocess.run([harness.server_binary(), "--bind", "127.0.0.1", "--port", str(harness.free_port()),
                               "--ring", path, "4096"], capture_output=True, timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"skelda-core: ring %s must not be accessible by group or other users (use chmod 600)\n"
                      % path.encode(), proc.stderr)
        self.assertEqual(os.stat(path).st_size, 0, "the refused file was used")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o666)

    def test_fifo_auth_file_is_refused_at_once(self):
        d = tempfile.mkdtemp(prefix="skelda-hardening-")
        path = os.path.join(d, "users")
        os.mkfifo(path, 0o600)
        started = time.monotonic()
        proc = subprocess.run([harness.server_binary(), "--bind", "127.0.0.1", "--port", str(harness.free_port()),
                               "--auth-file", path], capture_output=True, timeout=20)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"skelda-core: cannot load auth file: auth path is not a regular file\n", proc.stderr)
        self.assertLess(time.monotonic() - started, 10)


if __name__ == "__main__":
    unittest.main()
