"""Pub/Sub through the real server: redis-py's pubsub, redis-cli SUBSCRIBE and raw RESP2/RESP3
bytes; a slow subscriber that overflows is cut off while the others keep receiving."""

import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402


def expect(sock, reply):
    """Reads exactly the bytes of the expected reply and compares them."""
    got = recv_exact(sock, len(reply))
    if got != reply:
        raise AssertionError("%r != %r" % (got, reply))


def wait_for(pred, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.01)
    return False


class PubSubEndToEnd(harness.ServerTestCase):
    # A small pushed-output queue so that a subscriber that does not read overflows quickly.
    server_args = ["--unsolicited-output-buffer-bytes", "262144"]

    def test_raw_acknowledgements_and_messages_in_both_protocols(self):
        sub2 = self.server.connect()
        sub3 = self.server.connect()
        sub3.sendall(command("HELLO", "3"))
        hello = sub3.recv(4096)
        self.assertTrue(hello.startswith(b"%"))
        sub2.sendall(command("SUBSCRIBE", "ch"))
        expect(sub2, b"*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n")
        sub3.sendall(command("PSUBSCRIBE", "c*"))
        expect(sub3, b">3\r\n$10\r\npsubscribe\r\n$2\r\nc*\r\n:1\r\n")
        self.assertEqual(self.r.publish("ch", "hello"), 2)
        expect(sub2, b"*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nhello\r\n")
        expect(sub3, b">4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\nch\r\n$5\r\nhello\r\n")
        # RESP2 subscribed mode refuses other commands; RESP3 does not.
        sub2.sendall(command("GET", "k"))
        expect(sub2, b"-ERR Can't execute this command while subscribed to a channel\r\n")
        sub3.sendall(command("GET", "nokey"))
        expect(sub3, b"_\r\n")
        sub3.sendall(command("UNSUBSCRIBE"))
        expect(sub3, b">3\r\n$11\r\nunsubscribe\r\n_\r\n:1\r\n")
        sub2.close()
        sub3.close()
        # Closed subscribers leave every table.
        self.assertTrue(wait_for(lambda: self.r.publish("ch", "x") == 0))
        self.assertEqual(self.r.pubsub_numpat(), 0)

    def test_confirmations_of_requests_naming_thousands(self):
        """One request naming thousands of channels (or patterns), repeats included: each
        confirmation carries the count after its own change, in RESP2 and RESP3, and UNSUBSCRIBE
        with no names confirms the rest in the order the removals left them."""
        def ack(resp3, kind, name, count):
            head = b">3\r\n" if resp3 else b"*3\r\n"
            body = b"$%d\r\n%s\r\n" % (len(kind), kind)
            body += b"$%d\r\n%s\r\n" % (len(name), name) if name is not None else (b"_\r\n" if resp3 else b"$-1\r\n")
            return head + body + b":%d\r\n" % count

        n = 6000
        for resp3 in (False, True):
            sock = self.server.connect()
            if resp3:
                sock.sendall(command("HELLO", "3"))
                self.assertTrue(sock.recv(4096).startswith(b"%"))
            channels = [b"ch%d" % i for i in range(n)]
            # Every tenth name repeated at once within the same request.
            named = [c for i, c in enumerate(channels) for _ in range(2 if i % 10 == 0 else 1)]
            listed, expected = [], b""
            for c in named:
                if c not in listed[-1:]:
                    listed.append(c)
                expected += ack(resp3, b"subscribe", c, len(listed))
            sock.sendall(command("SUBSCRIBE", *named))
            expect(sock, expected)
            patterns = [b"p%d*" % i for i in range(n // 2)]
            sock.sendall(command("PSUBSCRIBE", *patterns))
            expect(sock, b"".join(ack(resp3, b"psubscribe", p, n + i + 1) for i, p in enumerate(patterns)))
            # Unsubscribe every third channel, one of them twice, and one never subscribed.
            gone = channels[::3] + [channels[0], b"never"]
            expected, total = b"", n + n // 2
            for c in gone:
                if c in listed:
                    i = listed.index(c)
                    listed[i] = listed[-1]
                    listed.pop()
                    total -= 1
                expected += ack(resp3, b"unsubscribe", c, total)
            sock.sendall(command("UNSUBSCRIBE", *gone))
            expect(sock, expected)
            sock.sendall(command("UNSUBSCRIBE"))
            expect(sock, b"".join(ack(resp3, b"unsubscribe", c, total - i - 1) for i, c in enumerate(listed)))
            sock.sendall(command("UNSUBSCRIBE"))
            expect(sock, ack(resp3, b"unsubscribe", None, n // 2))
            sock.sendall(command("PUNSUBSCRIBE"))
            expect(sock, b"".join(ack(resp3, b"punsubscribe", p, n // 2 - i - 1) for i, p in enumerate(patterns)))
            sock.close()
        self.assertEqual(self.r.pubsub_numpat(), 0)
        self.assertEqual(self.r.pubsub_channels(), [])

    def test_redis_py_pubsub_patterns_and_numsub(self):
        p = self.r.pubsub()
        p.subscribe("news", "sport")
        p.psubscribe("n*")
        for _ in range(3):
            self.assertIsNotNone(p.get_message(timeout=5))
        self.assertEqual(self.r.pubsub_numsub("news", "none"), [("news", 1), ("none", 0)])
        self.assertEqual(sorted(self.r.pubsub_channels()), ["news", "sport"])
        self.assertEqual(self.r.pubsub_channels("s*"), ["sport"])
        self.assertEqual(self.r.publish("news", "a"), 2)
        got = [p.get_message(timeout=5) for _ in range(2)]
        self.assertEqual({m["type"] for m in got}, {"message", "pmessage"})
        self.assertEqual({m["data"] for m in got}, {"a"})
        p.close()

    def test_redis_cli_subscribe_receives_published_messages(self):
        cli = subprocess.Popen(["redis-cli", "-p", str(self.server.port), "SUBSCRIBE", "cli-ch"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: self.r.pubsub_numsub("cli-ch")[0][1] == 1))
            self.assertEqual(self.r.publish("cli-ch", "from-test"), 1)
            lines = []
            deadline = time.time() + 10
            while time.time() < deadline and b"from-test" not in b"".join(lines):
                lines.append(cli.stdout.readline())
            self.assertIn(b"from-test\n", lines)
        finally:
            cli.kill()
            cli.wait()

    def test_slow_subscriber_is_cut_off_while_others_keep_receiving(self):
        slow = self.server.connect()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.sendall(command("SUBSCRIBE", "flood"))
        recv_exact(slow, 34)
        fast = self.r.pubsub()
        fast.subscribe("flood")
        fast.get_message(timeout=5)
        payload = "x" * 16384
        received = 0
        counts = []
        for i in range(400):
            counts.append(self.r.publish("flood", payload))
            while fast.get_message(timeout=0) is not None:
                received += 1
        while fast.get_message(timeout=1) is not None:
            received += 1
        self.assertEqual(received, 400)
        # Once its queue overflowed the slow subscriber is no longer counted nor subscribed.
        self.assertEqual(counts[0], 2)
        self.assertEqual(counts[-1], 1)
        self.assertEqual(self.r.pubsub_numsub("flood"), [("flood", 1)])
        slow.close()
        fast.close()
        info = self.r.info("memory")
        self.assertLess(info["used_memory"], 64 * 1024 * 1024)


class FanOutWithoutInterestSwitches(unittest.TestCase):
    """Subscribers whose sockets take every message get them written before the loop's wait: a
    paced fan-out to 50 subscribers makes no epoll_ctl call per message (two per subscriber and
    message when each waited for its writable event), and every subscriber gets every message in
    order."""

    def test_paced_fan_out(self):
        with harness.Server() as server:
            subscribers = [server.connect() for _ in range(50)]
            for s in subscribers:
                s.sendall(command("SUBSCRIBE", "fan"))
            for s in subscribers:
                expect(s, b"*3\r\n$9\r\nsubscribe\r\n$3\r\nfan\r\n:1\r\n")
            publisher = server.connect()
            with harness.SyscallCounter(server.proc.pid, ("epoll_ctl",)) as traced:
                for i in range(100):
                    payload = b"m%03d" % i
                    publisher.sendall(command("PUBLISH", "fan", payload))
                    expect(publisher, b":50\r\n")
                    for s in subscribers:
                        expect(s, b"*3\r\n$7\r\nmessage\r\n$3\r\nfan\r\n$4\r\n%s\r\n" % payload)
            if traced.counts is not None:
                self.assertLess(traced.counts.get("epoll_ctl", 0), 100, traced.counts)
            for s in subscribers + [publisher]:
                s.close()


if __name__ == "__main__":
    unittest.main()
