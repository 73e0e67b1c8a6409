"""Deleted data gives its memory back: the server's resident size after a DEL of a 10^6-field hash
comes back to within a bounded margin of what it was before the hash was written, rather than
staying near its peak in idle page blocks."""

import os
import sys
import time
import unittest

import redis

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server  # noqa: E402

FIELDS = 1000000
PER_COMMAND = 1000
MIB = 1 << 20
# What may stay after the delete: the idle block reserve the write path keeps (twice its bound at
# most inside a request) and what the C allocator holds in its locked heap.
MARGIN = 20 * MIB


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class DeletedHashGivesMemoryBack(unittest.TestCase):
    def test_rss_returns_after_del(self):
        with Server() as server:
            r = redis.Redis(port=server.port)
            pid = server.proc.pid
            r.ping()
            start = rss_bytes(pid)

            pipe = r.pipeline(transaction=False)
            for base in range(0, FIELDS, PER_COMMAND):
                pipe.hset("h", mapping={"field:%d" % i: "value:%d" % i for i in range(base, base + PER_COMMAND)})
                if len(pipe) == 50:
                    pipe.execute()
            pipe.execute()
            self.assertEqual(r.hlen("h"), FIELDS)
            filled = rss_bytes(pid)
            # The fixture must be large against the margin, or the test shows nothing.
            self.assertGreater(filled - start, 2 * MARGIN, (start, filled))

            self.assertEqual(r.delete("h"), 1)
            self.assertEqual(r.exists("h"), 0)
            # The release may wait for the loop's next turn: poll a few seconds.
            deadline = time.monotonic() + 5.0
            after = rss_bytes(pid)
            while after > start + MARGIN and time.monotonic() < deadline:
                r.ping()
                time.sleep(0.1)
                after = rss_bytes(pid)
            self.assertLessEqual(after, start + MARGIN, "start %d, filled %d, after DEL %d" % (start, filled, after))

            # Memory accounting stays exact: the deleted hash no longer counts, and the server
            # still takes writes into reused memory.
            used = int(r.info("memory")["used_memory"])
            self.assertLess(used, MIB, used)
            r.hset("h2", mapping={"f%d" % i: "v%d" % i for i in range(1000)})
            self.assertEqual(r.hget("h2", "f999"), b"v999")


if __name__ == "__main__":
    unittest.main()
