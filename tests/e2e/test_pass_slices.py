"""A long pipeline does not hold the server until it ends: another client's request is answered
between slices of it, while the pipeline's own replies still come back whole and in order.

The pipeline is a few hundred LREMs that each scan a long list for a value it does not hold (much
work, a short reply) and ends with a SET of a marker. It is far below the requests one pass may
take, so a server that bounds a pass by its count alone runs it to the end at once: its first
reply bytes come only after the marker is set. A second client that asks for the marker once
the first reply bytes have arrived must therefore find it unset, whatever the machine's speed,
as long as the pipeline's work lasts longer than a few of the server's time slices."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server, command, recv_exact  # noqa: E402

LIST_LENGTH = 200000
PER_PUSH = 1000
SCANS = 300


def fill_list(sock, length=LIST_LENGTH):
    for base in range(0, length, PER_PUSH):
        sock.sendall(command("RPUSH", "long", *[str(i) for i in range(base, base + PER_PUSH)]))
        reply = recv_exact(sock, len(b":%d\r\n" % (base + PER_PUSH)))
        assert reply == b":%d\r\n" % (base + PER_PUSH), reply


def pipeline_serves_another_client_first(test, server, first, scans, timeout):
    """Sends `scans` LREMs of the long list and a SET of the marker on `first`; once their first
    reply bytes are back, a second client must find the marker unset. Returns that client after
    the pipeline's replies have all come back whole and in order."""
    pipeline = command("LREM", "long", "0", "absent") * scans + command("SET", "marker", "1")
    expected = b":0\r\n" * scans + b"+OK\r\n"
    first.sendall(pipeline)
    # The first replies show the pipeline has begun to run.
    first.settimeout(timeout)
    got = first.recv(len(expected))
    test.assertTrue(got, "the server closed the connection")
    second = server.connect(timeout=timeout)
    second.sendall(command("GET", "marker"))
    test.assertEqual(recv_exact(second, 5, timeout=timeout), b"$-1\r\n")
    got += recv_exact(first, len(expected) - len(got), timeout=timeout)
    test.assertEqual(got, expected)
    return second


class LongPipelineIsServedInSlices(unittest.TestCase):
    def test_other_client_answered_before_the_pipeline_ends(self):
        with Server() as server:
            first = server.connect(timeout=60)
            fill_list(first)
            second = pipeline_serves_another_client_first(self, server, first, SCANS, 60)
            # The marker request came after the pipeline's last: it sees the SET now.
            second.sendall(command("GET", "marker"))
            self.assertEqual(recv_exact(second, 7, timeout=60), b"$1\r\n1\r\n")


class SlowRequestsEndTheSliceEarly(unittest.TestCase):
    """Fewer slow requests than a pass checks its clock after: the slice still ends within them,
    so another client is answered before the last of them runs."""

    def test_other_client_answered_within_a_short_pipeline_of_slow_requests(self):
        with Server() as server:
            first = server.connect(timeout=120)
            fill_list(first, 5 * LIST_LENGTH)
            # Each LREM scans a million elements: milliseconds each, on any machine.
            pipeline_serves_another_client_first(self, server, first, 24, 120)


class ShortRequestIsAnsweredBeforeTheNextSlice(unittest.TestCase):
    """A short request that arrives while a long pipeline runs is answered before the pipeline's
    next slice begins, not after it.

    Each request of the pipeline is one LREM that scans a million elements to remove one "x" at
    the list's end: one per slice, and the list's length counts them. A second client asks for
    the length and, on the reply, asks again. A server that sends the reply only after the
    pipeline's next slice has run (or serves the pipeline first) lets two LREMs run between the
    two answers; a prompt reply lets one run while the second question travels."""

    def test_reply_goes_out_before_the_pipeline_runs_on(self):
        removals = 80
        with Server() as server:
            first = server.connect(timeout=120)
            fill_list(first, 5 * LIST_LENGTH)
            first.sendall(command("RPUSH", "long", *(["x"] * removals)))
            self.assertEqual(recv_exact(first, 10, timeout=120), b":%d\r\n" % (5 * LIST_LENGTH + removals))
            pipeline = command("LREM", "long", "1", "x") * removals
            first.sendall(pipeline)
            first.settimeout(120)
            got = first.recv(4)
            self.assertTrue(got, "the server closed the connection")
            second = server.connect(timeout=120)

            def length():
                second.sendall(command("LLEN", "long"))
                reply = b""
                while not reply.endswith(b"\r\n"):
                    chunk = second.recv(64)
                    self.assertTrue(chunk, "the server closed the connection")
                    reply += chunk
                return int(reply[1:-2])

            gaps = []
            for _ in range(8):
                before = length()
                after = length()
                if after <= 5 * LIST_LENGTH:
                    break  # the pipeline has ended: nothing left to count by
                gaps.append(before - after)
            self.assertTrue(gaps, "the pipeline ended before the lengths could be compared")
            self.assertEqual(min(gaps), 1, gaps)
            got += recv_exact(first, 4 * removals - len(got), timeout=120)
            self.assertEqual(got, b":1\r\n" * removals)


if __name__ == "__main__":
    unittest.main()
