"""Room freed under a full memory ceiling is writable again: fill --maxmemory 16mb until writes are
refused, delete half of the keys, and about half of the ceiling takes new writes."""

import os
import sys
import unittest

import redis

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server  # noqa: E402

OOM = "OOM command not allowed when used memory exceeds 'maxmemory'."


def fill(client, write, prefix, batch=200, limit=500000):
    """Writes keys prefix0, prefix1, ... in pipelined batches until the first OOM; returns how
    many were accepted. Every refusal must be the OOM error."""
    accepted = 0
    while accepted < limit:
        pipe = client.pipeline(transaction=False)
        for i in range(accepted, accepted + batch):
            write(pipe, "%s%d" % (prefix, i))
        for reply in pipe.execute(raise_on_error=False):
            if isinstance(reply, Exception):
                assert str(reply) == OOM, str(reply)
                return accepted
            accepted += 1
    raise AssertionError("the ceiling never refused a write")


def delete(client, names):
    pipe = client.pipeline(transaction=False)
    for name in names:
        pipe.delete(name)
    assert all(n == 1 for n in pipe.execute())


class FreedRoomIsWritableAgain(unittest.TestCase):
    def check(self, write, after):
        with Server(["--maxmemory", "16mb"]) as server:
            client = redis.Redis(port=server.port)
            first = fill(client, write, "a:")
            self.assertGreater(first, 1000)
            delete(client, ["a:%d" % i for i in range(0, first, 2)])
            again = fill(client, write, "b:")
            # Half of the keys went, so about half of them fit again (fragmentation aside).
            self.assertGreater(again, first * 0.4)
            self.assertLess(again, first * 0.6)
            # Every surviving key is intact.
            pipe = client.pipeline(transaction=False)
            for i in range(1, first, 2):
                pipe.exists("a:%d" % i)
            self.assertEqual(sum(pipe.execute()), len(range(1, first, 2)))
            after(client)

    def test_strings(self):
        value = b"v" * 1000
        self.check(lambda pipe, key: pipe.set(key, value),
                   lambda client: self.assertEqual(client.get("b:0"), value))

    def test_sorted_sets(self):
        members = {"m%d" % j: j for j in range(20)}
        self.check(lambda pipe, key: pipe.zadd(key, members),
                   lambda client: self.assertEqual(client.zcard("b:0"), 20))

    def test_used_memory_falls_after_deleting_strings(self):
        value = b"v" * 1000
        with Server(["--maxmemory", "16mb"]) as server:
            client = redis.Redis(port=server.port)
            first = fill(client, lambda pipe, key: pipe.set(key, value), "a:")
            full = client.info("memory")["used_memory"]
            delete(client, ["a:%d" % i for i in range(0, first, 2)])
            self.assertLess(client.info("memory")["used_memory"], full * 0.7)


if __name__ == "__main__":
    unittest.main()
