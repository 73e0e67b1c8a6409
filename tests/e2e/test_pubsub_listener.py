"""The Pub/Sub listener: a downstream skelda-core follows an upstream skelda-core over its ring,
its Unix socket and TCP, and republishes what the upstream publishes to its own RESP and SBE
subscribers; set-up and upstream failures stop the downstream with their log lines."""

import os
import shutil
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402


def sbe_frame(template_id, block=b"", groups=(), var_data=()):
    """One SBE request frame: header, fixed block, groups of var-data entries, var-data fields."""
    body = block
    for entries in groups:
        body += struct.pack("<HH", 0, len(entries))
        for e in entries:
            body += struct.pack("<I", len(e)) + e
    for v in var_data:
        body += struct.pack("<I", len(v)) + v
    message = struct.pack("<HHHH", len(block), template_id, 7, 2) + body
    return struct.pack("<I", len(message)) + message


def push_frame(kind, count, pattern, channel, payload):
    """The PushReply frame the server pushes to SBE subscribers."""
    body = struct.pack("<BI", kind, count)
    for v in (pattern, channel, payload):
        body += struct.pack("<I", len(v)) + v
    message = struct.pack("<HHHH", 5, 12, 7, 2) + body
    return struct.pack("<I", len(message)) + message


def expect(test, sock, reply):
    test.assertEqual(recv_exact(sock, len(reply)), reply)


def wait_for(pred, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.01)
    return False


def wait_exit(server, timeout=15.0):
    try:
        return server.proc.wait(timeout)
    except Exception:
        return None


class ListenerFollowsUpstream(unittest.TestCase):
    """One upstream serving a ring, a Unix socket and TCP; one downstream per transport."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-listener-")
        cls.ring = os.path.join(cls.dir, "ring")
        cls.uds = os.path.join(cls.dir, "up.sock")
        cls.upstream = harness.Server(["--enable-sbe", "--uds-listen", cls.uds, "--ring", cls.ring, "65536"])

    @classmethod
    def tearDownClass(cls):
        cls.upstream.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def downstream(self, source_args, pattern=None):
        args = ["--enable-sbe"] + source_args + (["--pubsub-listener-pattern", pattern] if pattern else [])
        server = harness.Server(args)
        self.addCleanup(server.stop)
        self.assertTrue(wait_for(lambda: "Pub/Sub listener connected" in server.stdout()), server.stderr())
        return server

    def upstream_publish(self, channel, payload):
        up = self.upstream.connect()
        up.sendall(command("PUBLISH", channel, payload))
        reply = up.recv(64)
        up.close()
        return reply

    def check_republishing(self, source_args, description):
        down = self.downstream(source_args)
        self.assertIn(
            "skelda-core: Pub/Sub listener connected to %s and subscribed to pattern '*' over SBE\n" % description,
            down.stdout(),
        )
        # The busy-poll summary counts the listener beside the (here absent) rings.
        summary = ("skelda-core: polled mode -- busy-polling 0 ordered server target(s) plus one Pub/Sub "
                   "listener ahead of sockets (100% CPU by design)\n")
        self.assertTrue(wait_for(lambda: summary in down.stdout()), down.stdout())
        resp = down.connect()
        resp.sendall(command("SUBSCRIBE", "news"))
        expect(self, resp, b"*3\r\n$9\r\nsubscribe\r\n$4\r\nnews\r\n:1\r\n")
        pattern = down.connect()
        pattern.sendall(command("PSUBSCRIBE", "n*"))
        expect(self, pattern, b"*3\r\n$10\r\npsubscribe\r\n$2\r\nn*\r\n:1\r\n")
        sbe = down.connect()
        sbe.sendall(b"SKELDAS!" + sbe_frame(96, groups=[[b"news"]]))
        ack = push_frame(2, 1, b"", b"news", b"")
        expect(self, sbe, ack)

        # The upstream counts the listener as one receiver (it matches "*").
        self.assertEqual(self.upstream_publish("news", "first"), b":1\r\n")
        self.assertEqual(self.upstream_publish("news", "second"), b":1\r\n")
        for payload in (b"first", b"second"):
            expect(self, resp, b"*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$%d\r\n%s\r\n" % (len(payload), payload))
            # A pmessage upstream arrives as a message here; local patterns match on their own.
            expected = b"*4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$4\r\nnews\r\n$%d\r\n%s\r\n" % (len(payload), payload)
            expect(self, pattern, expected)
            expect(self, sbe, push_frame(0, 0, b"", b"news", payload))
        for s in (resp, pattern, sbe):
            s.close()

    def test_over_the_ring(self):
        self.check_republishing(["--pubsub-listener-ring", self.ring], "ring " + self.ring)

    def test_over_a_unix_socket(self):
        self.check_republishing(["--pubsub-listener-uds", self.uds], "Unix socket " + self.uds)

    def test_over_tcp_with_a_host_name(self):
        self.check_republishing(
            ["--pubsub-listener-tcp", "localhost", str(self.upstream.port)],
            "TCP localhost:%d" % self.upstream.port,
        )

    def test_pattern_limits_what_is_followed(self):
        down = self.downstream(["--pubsub-listener-uds", self.uds], pattern="keep.*")
        sub = down.connect()
        sub.sendall(command("PSUBSCRIBE", "*"))
        expect(self, sub, b"*3\r\n$10\r\npsubscribe\r\n$1\r\n*\r\n:1\r\n")
        self.upstream_publish("drop.me", "x")
        self.upstream_publish("keep.me", "y")
        expected = b"*4\r\n$8\r\npmessage\r\n$1\r\n*\r\n$7\r\nkeep.me\r\n$1\r\ny\r\n"
        expect(self, sub, expected)
        sub.close()


class ListenerFailures(unittest.TestCase):
    def test_unreachable_upstreams_keep_the_server_from_starting(self):
        d = tempfile.mkdtemp(prefix="skelda-listener-")
        self.addCleanup(shutil.rmtree, d, True)
        port = harness.free_port()
        cases = [
            (["--pubsub-listener-tcp", "127.0.0.1", str(port)],
             "skelda-core: Pub/Sub listener setup failed: could not connect over TCP to 127.0.0.1:%d: "
             "connect: Connection refused\n" % port),
            (["--pubsub-listener-uds", os.path.join(d, "none.sock")],
             "skelda-core: Pub/Sub listener setup failed: could not connect to Unix socket %s: "
             "connect: No such file or directory\n" % os.path.join(d, "none.sock")),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                server = harness.Server(["--enable-sbe"] + args, wait=False)
                self.assertEqual(wait_exit(server), 1)
                self.assertIn(line, server.stderr())

    def test_missing_ring_fails_after_the_attach_deadline(self):
        d = tempfile.mkdtemp(prefix="skelda-listener-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "absent")
        server = harness.Server(["--enable-sbe", "--pubsub-listener-ring", path], wait=False)
        self.assertEqual(wait_exit(server), 1)
        self.assertIn("skelda-core: Pub/Sub listener setup failed: could not connect to ring %s\n" % path,
                      server.stderr())

    def test_listener_needs_sbe(self):
        server = harness.Server(["--pubsub-listener-uds", "/nonexistent.sock"], wait=False)
        self.assertNotEqual(wait_exit(server), 0)
        self.assertIn("--enable-sbe", server.stderr())

    def test_upstream_going_away_stops_the_downstream(self):
        d = tempfile.mkdtemp(prefix="skelda-listener-")
        self.addCleanup(shutil.rmtree, d, True)
        uds = os.path.join(d, "up.sock")
        upstream = harness.Server(["--enable-sbe", "--uds-listen", uds])
        down = harness.Server(["--enable-sbe", "--pubsub-listener-uds", uds])
        self.addCleanup(down.stop)
        self.assertTrue(wait_for(lambda: "Pub/Sub listener connected" in down.stdout()))
        upstream.stop()
        self.assertEqual(wait_exit(down), 1)
        self.assertIn("skelda-core: Pub/Sub listener failed: upstream SBE socket closed\n", down.stderr())


if __name__ == "__main__":
    unittest.main()
