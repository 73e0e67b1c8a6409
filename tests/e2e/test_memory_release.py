"""Deleted data gives its memory back: the server's resident size after a DEL of a 10^6-field hash,
or after a 10^6-member sorted set is drained by ZPOPMIN, comes back to within a bounded margin of
what it was before the data was written, rather than staying near its peak in idle page blocks or
in the locked heap.

The server's heap is locked, so the C allocator gives back only what lies above the highest chunk
still in use; where that chunk ends up depends on the order of the requests the server ran. The
writes therefore go one request at a time, each awaited: pipelined, the server takes as many
requests per read as have arrived, which a loaded machine changes from run to run (the same
pipelined fill left 6.6 to 13 MiB). Each request is large enough for the connection's input buffer
to be a mapping of its own rather than a heap chunk among the data's."""

import os
import sys
import time
import unittest

import redis

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server, skip_if_sanitized  # noqa: E402

ELEMENTS = 1000000
PER_COMMAND = 10000
MIB = 1 << 20
# What may stay: the idle block reserve the write path keeps and the C allocator's small remnants.
MARGIN = 12 * MIB


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def fill_hash(r):
    for base in range(0, ELEMENTS, PER_COMMAND):
        fields = {"field:%d" % i: "value:%d" % i for i in range(base, base + PER_COMMAND)}
        assert r.hset("k", mapping=fields) == PER_COMMAND
    assert r.hlen("k") == ELEMENTS


def delete_key(r):
    assert r.delete("k") == 1


def fill_zset(r):
    for base in range(0, ELEMENTS, PER_COMMAND):
        assert r.zadd("k", {"member:%d" % i: i for i in range(base, base + PER_COMMAND)}) == PER_COMMAND
    assert r.zcard("k") == ELEMENTS


def drain_zset(r):
    popped = 0
    while True:
        got = r.zpopmin("k", 10000)
        if not got:
            break
        assert got[0][1] == popped, (got[0], popped)  # lowest scores first, none lost
        popped += len(got)
    assert popped == ELEMENTS


@skip_if_sanitized("the sanitizer's allocator keeps freed memory in its quarantine, so the resident "
                   "size cannot fall back")
class DeletedDataGivesMemoryBack(unittest.TestCase):
    def check(self, fill, remove):
        with Server() as server:
            r = redis.Redis(port=server.port)
            pid = server.proc.pid
            r.ping()
            start = rss_bytes(pid)
            fill(r)
            filled = rss_bytes(pid)
            # The fixture must be large against the margin, or the test shows nothing.
            self.assertGreater(filled - start, 3 * MARGIN, (start, filled))

            remove(r)
            self.assertEqual(r.exists("k"), 0)
            # The release may wait for the loop's next turn: poll a few seconds.
            deadline = time.monotonic() + 5.0
            after = rss_bytes(pid)
            while after > start + MARGIN and time.monotonic() < deadline:
                r.ping()
                time.sleep(0.1)
                after = rss_bytes(pid)
            self.assertLessEqual(after, start + MARGIN,
                                 "start %d, filled %d, after removal %d" % (start, filled, after))

            # The accounting no longer counts the removed data, and the freed memory takes writes.
            used = int(r.info("memory")["used_memory"])
            self.assertLess(used, MIB, used)
            r.hset("h2", mapping={"f%d" % i: "v%d" % i for i in range(1000)})
            self.assertEqual(r.hget("h2", "f999"), b"v999")

    def test_del_of_a_large_hash(self):
        self.check(fill_hash, delete_key)

    def test_drain_of_a_large_sorted_set(self):
        self.check(fill_zset, drain_zset)


if __name__ == "__main__":
    unittest.main()
