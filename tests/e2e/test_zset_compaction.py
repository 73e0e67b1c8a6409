"""A sorted set whose member arena is being rewritten in steps, through the real server: a
background save forked in the middle of the rewrite writes exactly the set as it was at the fork
(the steps stop while the child shares the blocks), the writes made meanwhile and afterwards lose
nothing, the rewrite then finishes and OPTIMIZE still compacts in one call."""

import os
import shutil
import sys
import tempfile
import time
import unittest

import redis

sys.path.insert(0, os.path.dirname(__file__))
from test_persistence import start  # noqa: E402

MEMBERS = 40000


def member(i):
    # Long members, so that removing most of them passes the dead bytes that start a rewrite.
    return "member:%06d:" % i + "x" * 120


def wait_until(predicate, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class SortedSetCompactionThroughTheServer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="skelda-zset-compaction-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def server(self, *args):
        proc, port = start(self.dir, args)
        self.procs.append(proc)
        self.assertIsNone(proc.poll())
        return redis.Redis(port=port)

    def test_save_mid_rewrite_and_writes_around_it(self):
        r = self.server()
        model = {}
        pipe = r.pipeline(transaction=False)
        for base in range(0, MEMBERS, 1000):
            batch = {member(i): i + 0.5 for i in range(base, base + 1000)}
            model.update(batch)
            pipe.zadd("z", batch)
        pipe.execute()
        # Remove the lowest half: the last of these removals leaves as many dead bytes as live ones
        # (over 1 MiB), which starts the rewrite; 200 more removals take it 1,600 ids further, of
        # the 19,800 it has to move.
        for count in [1000] * (MEMBERS // 2 // 1000) + [200]:
            for m, s in r.zpopmin("z", count):
                self.assertEqual(model.pop(m.decode()), s)
        at_fork = sorted((s, m) for m, s in model.items())
        self.assertTrue(r.execute_command("BGSAVE", "mid.scsn"))
        # Writes while the child runs: removals that move members, additions and new scores.
        for m, s in r.zpopmax("z", 500):
            self.assertEqual(model.pop(m.decode()), s)
        extra = {member(MEMBERS + i): float(i) for i in range(2000)}
        r.zadd("z", extra)
        model.update(extra)
        r.zadd("z", {member(30000): 1e6})
        model[member(30000)] = 1e6
        self.assertTrue(wait_until(lambda: r.info("persistence")["rdb_bgsave_in_progress"] == 0))
        self.assertEqual(r.info("persistence")["rdb_last_bgsave_status"], "ok")
        # More writes after the child: the rewrite goes on and ends.
        for m, s in r.zpopmin("z", 3000):
            self.assertEqual(model.pop(m.decode()), s)
        for i in range(3000):
            r.zadd("z", {member(2 * MEMBERS + i): i + 0.25})
            model[member(2 * MEMBERS + i)] = i + 0.25
        want = sorted((s, m) for m, s in model.items())
        got = [(s, m.decode()) for m, s in r.zrange("z", 0, -1, withscores=True)]
        self.assertEqual(got, want)
        self.assertEqual(r.zscore("z", member(30000)), 1e6)
        for m in sorted(model)[::97]:
            self.assertEqual(r.zscore("z", m), model[m])
        self.assertIsNone(r.zscore("z", member(0)))

        # The snapshot holds the set as it was at the fork, and loads.
        loaded = self.server("--load", "mid.scsn")
        got = [(s, m.decode()) for m, s in loaded.zrange("z", 0, -1, withscores=True)]
        self.assertEqual(got, at_fork)

        # OPTIMIZE compacts in one call; the set stays.
        self.assertGreaterEqual(r.execute_command("SKELDA.OPTIMIZE", "z"), 0)
        got = [(s, m.decode()) for m, s in r.zrange("z", 0, -1, withscores=True)]
        self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
