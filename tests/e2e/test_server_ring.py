"""Shared-memory rings served by the busy-poll loop, driven by a client in this (second) process."""

import mmap
import os
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402


def round64(n):
    return (n + 63) & ~63


class RingClient:
    """The client end of a ring file: attach handshake, request records out, reply records in."""

    def __init__(self, path, timeout=10.0):
        deadline = time.time() + timeout
        while True:
            try:
                self.file = open(path, "r+b")
                self.mm = mmap.mmap(self.file.fileno(), 0)
                if self.mm[0:4] == b"SRNG":
                    break
                self.mm.close()
                self.file.close()
            except (OSError, ValueError):
                pass
            if time.time() > deadline:
                raise RuntimeError("ring never appeared")
            time.sleep(0.01)
        # Shared words go through an aligned 64-bit view: struct packs and unpacks byte by byte,
        # which the other process could observe half written.
        self.words = memoryview(self.mm).cast("B").cast("Q")
        self.req_bytes, self.rep_bytes, self.req_off, self.rep_off = struct.unpack_from("<QQQQ", self.mm, 8)
        attach = self.u64(40) + 1
        self.put(40, attach)
        while self.u64(48) != attach:
            if time.time() > deadline:
                raise RuntimeError("attach not acknowledged")
            time.sleep(0.001)
        self.attach = attach
        self.mirrored = struct.unpack_from("<I", self.mm, 56)[0] != 0
        self.pending = b""

    def u64(self, off):
        return self.words[off // 8]

    def put(self, off, value):
        self.words[off // 8] = value

    def write_region(self, base, size, index, data):
        first = min(len(data), size - index)
        self.mm[base + index:base + index + first] = data[:first]
        if first < len(data):
            self.mm[base:base + len(data) - first] = data[first:]

    def read_region(self, base, size, index, n):
        first = min(n, size - index)
        data = self.mm[base + index:base + index + first]
        if first < n:
            data += self.mm[base:base + n - first]
        return data

    def send_record(self, payload, kind=0, length=None, timeout=10.0):
        size, mask = self.req_bytes, self.req_bytes - 1
        need = round64(64 + len(payload))
        deadline = time.time() + timeout
        while True:
            pos, read = self.u64(128), self.u64(64)
            index = pos & mask
            tail = size - index
            if not self.mirrored and tail < need:
                if read + size - pos >= tail + need:
                    self.write_region(self.req_off, size, index, struct.pack("<Q", 1 << 32))
                    pos += tail
                    index = 0
                    break
            elif read + size - pos >= need:
                break
            if time.time() > deadline:
                raise RuntimeError("no room in the request ring")
            time.sleep(0.0005)
        header = struct.pack("<II", len(payload) if length is None else length, kind)
        self.write_region(self.req_off, size, index, header)
        # Unmirrored, the record fits before the end; mirrored, its bytes may continue at the start.
        self.write_region(self.req_off, size, (index + 64) & mask, payload)
        self.put(128, pos + need)

    def send(self, data):
        limit = self.req_bytes // 2 - 64
        while data:
            self.send_record(data[:limit])
            data = data[limit:]

    def receive(self, n, timeout=10.0):
        size, mask = self.rep_bytes, self.rep_bytes - 1
        deadline = time.time() + timeout
        while len(self.pending) < n:
            pos, written = self.u64(192), self.u64(256)
            if pos == written:
                if time.time() > deadline:
                    break
                time.sleep(0.0002)
                continue
            index = pos & mask
            length, kind = struct.unpack("<II", self.read_region(self.rep_off, size, index, 8))
            if kind == 1:
                self.put(192, pos + size - index)
                continue
            self.pending += self.read_region(self.rep_off, size, (index + 64) & mask, length)
            self.put(192, pos + round64(64 + length))
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def close(self):
        self.words.release()
        self.mm.close()
        self.file.close()


class Rings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-ring-")
        cls.path = os.path.join(cls.dir, "ring")
        cls.server = harness.Server(["--ring", cls.path, "4096"])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_ready_line_and_file_mode(self):
        out = self.server.stdout()
        ready = "skelda-core: ring %s ready (4096 bytes/direction)\n" % self.path
        self.assertIn(ready, out)
        # The rings are made before the server listens: a client that can connect finds them.
        self.assertLess(out.index(ready), out.index("skelda-core listening on"), out)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o600)
        summary = ("skelda-core: polled mode -- busy-polling 1 ordered server target(s) ahead of sockets "
                   "(100% CPU by design)\n")
        deadline = time.time() + 10
        while summary not in self.server.stdout() and time.time() < deadline:
            time.sleep(0.01)
        self.assertIn(summary, self.server.stdout())

    def test_commands_over_the_ring(self):
        c = RingClient(self.path)
        c.send(command("SET", "rk", "rv") + command("GET", "rk"))
        self.assertEqual(c.receive(5 + 8), b"+OK\r\n$2\r\nrv\r\n")
        # A request larger than one record and a reply larger than one record.
        big = "b" * 5000
        c.send(command("SET", "rbig", big) + command("GET", "rbig"))
        expected = b"+OK\r\n$5000\r\n" + big.encode() + b"\r\n"
        self.assertEqual(c.receive(len(expected)), expected)
        c.close()

    def test_new_attach_drops_the_previous_clients_streams(self):
        a = RingClient(self.path)
        a.send(command("MULTI"))
        self.assertEqual(a.receive(5), b"+OK\r\n")
        a.close()
        b = RingClient(self.path)
        b.send(command("EXEC"))
        self.assertEqual(b.receive(25), b"-ERR EXEC without MULTI\r\n")
        b.close()

    def test_syntax_error_keeps_the_ring_open(self):
        c = RingClient(self.path)
        c.send(b"*1\r\n$x\r\n")
        self.assertEqual(c.receive(42), b"-ERR Protocol error: invalid bulk length\r\n")
        c.send(b"PING\r\n")
        self.assertEqual(c.receive(7), b"+PONG\r\n")
        c.close()

    def test_hostile_record_length_is_a_protocol_error(self):
        c = RingClient(self.path)
        c.send_record(b"PING\r\n", length=4000)  # claims more than the ring's largest record
        expected = b"-ERR Protocol error: invalid ring record\r\n"
        self.assertEqual(c.receive(len(expected)), expected)
        c.send(b"PING\r\n")
        self.assertEqual(c.receive(7), b"+PONG\r\n")
        c.close()

    def test_auth_record_is_wiped_after_use(self):
        c = RingClient(self.path)
        start = c.u64(128)
        c.send(command("HELLO", "2", "SETNAME", "very-secret-name"))
        reply = c.receive(1)
        self.assertTrue(reply)
        time.sleep(0.05)
        c.receive(100000, timeout=0.2)
        region = c.mm[c.req_off:c.req_off + c.req_bytes]
        self.assertNotIn(b"very-secret-name", region)
        self.assertGreater(c.u64(128), start)
        c.close()

    def test_quit_closes_until_the_next_attach(self):
        c = RingClient(self.path)
        c.send(command("QUIT"))
        self.assertEqual(c.receive(5), b"+OK\r\n")
        c.send(b"PING\r\n")
        self.assertEqual(c.receive(7, timeout=0.5), b"")
        c.close()
        d = RingClient(self.path)
        d.send(b"PING\r\n")
        self.assertEqual(d.receive(7), b"+PONG\r\n")
        d.close()

    def test_requests_behind_a_blocked_pop_run_when_it_ends(self):
        # One record carries BRPOP, SET and PING: once the pop ends (its timeout, or a push from a
        # socket client), the other two run without waiting for another record.
        c = RingClient(self.path)
        pusher = self.server.connect()
        for ending in ("timeout", "push"):
            key, flag = "ring-bq-" + ending, "ring-flag-" + ending
            c.send(command("BRPOP", key, "0.2" if ending == "timeout" else "0") + command("SET", flag, "1")
                   + command("PING"))
            if ending == "push":
                time.sleep(0.05)
                pusher.sendall(command("RPUSH", key, "v"))
                self.assertEqual(recv_exact(pusher, 4), b":1\r\n")
                popped = b"*2\r\n$%d\r\n%s\r\n$1\r\nv\r\n" % (len(key), key.encode())
            else:
                popped = b"*-1\r\n"
            want = popped + b"+OK\r\n+PONG\r\n"
            self.assertEqual(c.receive(len(want), timeout=3), want, ending)
        pusher.close()
        c.close()

    def test_sockets_are_still_served(self):
        s = self.server.connect()
        s.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(s, 7), b"+PONG\r\n")
        s.close()

    def test_second_server_refuses_a_live_ring(self):
        other = harness.Server(["--ring", self.path, "4096"], wait=False)
        self.assertEqual(other.proc.wait(10), 1)
        self.assertIn("skelda-core: ring %s is in use by another running server\n" % self.path, other.stderr())
        # It stopped before listening.
        self.assertNotIn("listening on", other.stdout())
        # The first server's ring is untouched.
        c = RingClient(self.path)
        c.send(b"PING\r\n")
        self.assertEqual(c.receive(7), b"+PONG\r\n")
        c.close()


if __name__ == "__main__":
    unittest.main()
