"""Sets, hashes and sorted sets through the real server while their member index grows past the
size where growth moves members over the following commands: scans with additions and removals
between their steps return every member present throughout, and snapshots saved at every stage
of the growth load back whole and keep working."""

import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


class IndexGrowth(harness.ServerTestCase):

    # (label, add members, scan step -> (cursor, members), remove members, count)
    def families(self):
        r = self.r
        return [
            ("set", lambda k, ms: r.sadd(k, *ms), lambda k, c: r.sscan(k, c, count=50),
             lambda k, ms: r.srem(k, *ms), r.scard),
            ("hash", lambda k, ms: r.hset(k, mapping={m: "v" for m in ms}),
             lambda k, c: (lambda res: (res[0], list(res[1])))(r.hscan(k, c, count=50)),
             lambda k, ms: r.hdel(k, *ms), r.hlen),
            ("sorted set", lambda k, ms: r.zadd(k, {m: len(m) for m in ms}),
             lambda k, c: (lambda res: (res[0], [m for m, _ in res[1]]))(r.zscan(k, c, count=50)),
             lambda k, ms: r.zrem(k, *ms), r.zcard),
        ]

    def test_scans_return_kept_members_while_the_index_grows(self):
        rng = random.Random(7)
        for label, add, step, remove, _ in self.families():
            with self.subTest(label):
                key = "scan:" + label
                kept = ["keep%d" % i for i in range(3000)]
                add(key, kept)
                churn = []
                seen = set()
                cursor = 0
                fresh = 0
                while True:
                    cursor, got = step(key, cursor)
                    seen.update(got)
                    # Between steps: grow by a few hundred (crossing several growths over the
                    # scan) and remove some of the churn.
                    batch = ["new%d" % (fresh + i) for i in range(rng.randint(50, 400))]
                    fresh += len(batch)
                    add(key, batch)
                    churn.extend(batch)
                    if churn and rng.random() < 0.5:
                        gone = [churn.pop(rng.randrange(len(churn))) for _ in range(min(len(churn), 40))]
                        remove(key, gone)
                    if cursor == 0:
                        break
                self.assertGreater(fresh, 8000)  # several growths past the size that drains
                self.assertEqual(set(kept) - seen, set())
                self.r.delete(key)

    def test_snapshots_at_every_stage_of_growth_load_back(self):
        families = self.families()
        added = 0
        for stage, target in enumerate(range(3800, 9000, 260)):
            for label, add, _, _, _ in families:
                add("snap:" + label, ["m%d" % i for i in range(added, target)])
            added = target
            name = "growth-%d.snap" % stage
            self.assertIn(self.r.execute_command("SAVE", name), ("OK", True))
            self.addCleanup(lambda n=name: os.path.exists(n) and os.remove(n))
            loaded = harness.Server(["--load", name])
            try:
                import redis
                r2 = redis.Redis(host="127.0.0.1", port=loaded.port, decode_responses=True)
                for label, _, _, _, count in families:
                    key = "snap:" + label
                    c = getattr(r2, count.__name__)
                    self.assertEqual(c(key), target, (label, target))
                self.assertTrue(all(r2.sismember("snap:set", "m%d" % i) for i in range(0, target, 53)))
                self.assertTrue(all(r2.hget("snap:hash", "m%d" % i) == "v" for i in range(0, target, 59)))
                self.assertTrue(all(r2.zscore("snap:sorted set", "m%d" % i) == len("m%d" % i)
                                    for i in range(0, target, 61)))
                # The loaded structures keep growing and shrinking.
                r2.sadd("snap:set", *["x%d" % i for i in range(2000)])
                r2.srem("snap:set", *["m%d" % i for i in range(0, target, 2)])
                self.assertEqual(r2.scard("snap:set"), target - (target + 1) // 2 + 2000)
                r2.close()
            finally:
                loaded.stop()


if __name__ == "__main__":
    unittest.main()
