"""Expiries through the real server while the table of keys with a deadline grows past the size
where growth moves entries over the following commands: SET ... EX, PERSIST, EXPIRE, deletions
(which move the last key into the freed id) and expiry itself keep each key's own deadline."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

N = 12000  # several growths of the table past the size that drains


def seconds_for(i):
    # Deadlines 50 s apart across neighbouring keys, so one key taking another's shows even on
    # a slow run.
    return 1000 + 50 * (i % 97)


class ExpiryGrowth(harness.ServerTestCase):

    def setUp(self):
        self.started = time.monotonic()

    def slack(self):
        # Seconds a deadline set since the test began may have run down by now.
        return int(time.monotonic() - self.started) + 2

    def expect_ttls(self, expected, label):
        """expected: {key: seconds or -1 (no deadline) or -2 (gone)}"""
        keys = sorted(expected)
        pipe = self.r.pipeline(transaction=False)
        for k in keys:
            pipe.ttl(k)
        got = pipe.execute()
        wrong = []
        for k, ttl in zip(keys, got):
            want = expected[k]
            ok = ttl == want if want < 0 else want - self.slack() <= ttl <= want
            if not ok:
                wrong.append((k, want, ttl))
        self.assertEqual(wrong[:10], [], label)

    def test_deadlines_follow_their_keys_through_growth(self):
        r = self.r
        expected = {}
        short = []
        for start in range(0, N, 1000):
            pipe = r.pipeline(transaction=False)
            for i in range(start, start + 1000):
                k = "t:%d" % i
                if i % 11 == 3:
                    pipe.set(k, "v", px=400)
                    short.append(k)
                    expected[k] = -2
                else:
                    pipe.set(k, "v", ex=seconds_for(i))
                    expected[k] = seconds_for(i)
                if i % 10 == 0:
                    pipe.persist(k)
                    expected[k] = -1
                    if short and short[-1] == k:
                        short.pop()
            pipe.execute()
            # Deletions amid the growth: the last key moves into each freed id with its deadline.
            pipe = r.pipeline(transaction=False)
            for i in range(start + 6, start + 1000, 97):
                k = "t:%d" % i
                pipe.delete(k)
                expected[k] = -2
            pipe.execute()
            # Every key set so far, checked while the table drains.
            self.expect_ttls({k: v for k, v in expected.items() if k not in short}, "after %d" % start)

        # Take deadlines off and put them back on a third of the keys, then check all again.
        pipe = r.pipeline(transaction=False)
        for i in range(1, N, 3):
            k = "t:%d" % i
            if expected[k] == -2 or k in short:
                continue
            pipe.persist(k)
            if i % 2:
                pipe.expire(k, seconds_for(i + 1))
                expected[k] = seconds_for(i + 1)
            else:
                expected[k] = -1
        pipe.execute()
        self.expect_ttls({k: v for k, v in expected.items() if k not in short}, "after persist/expire")

        # The short deadlines pass: those keys go, by active expiry, and nothing else does.
        live = sum(1 for k, v in expected.items() if v != -2)
        deadline = time.monotonic() + 10
        while r.dbsize() != live and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(r.dbsize(), live)
        self.expect_ttls(expected, "after the short deadlines passed")
        self.assertEqual(sum(r.exists(k) for k in short[:200]), 0)

    def test_snapshots_at_every_stage_of_growth_keep_the_deadlines(self):
        import redis
        r = self.r
        added = 0
        for stage, target in enumerate(range(3500, 9000, 500)):
            pipe = r.pipeline(transaction=False)
            for i in range(added, target):
                pipe.set("s:%d" % i, "v", ex=seconds_for(i))
            pipe.execute()
            added = target
            name = "expiry-growth-%d.snap" % stage
            self.assertIn(r.execute_command("SAVE", name), ("OK", True))
            self.addCleanup(lambda n=name: os.path.exists(n) and os.remove(n))
            loaded = harness.Server(["--load", name])
            try:
                r2 = redis.Redis(host="127.0.0.1", port=loaded.port, decode_responses=True)
                pipe = r2.pipeline(transaction=False)
                for i in range(target):
                    pipe.ttl("s:%d" % i)
                got = pipe.execute()
                wrong = [(i, t) for i, t in enumerate(got)
                         if not seconds_for(i) - self.slack() <= t <= seconds_for(i)]
                self.assertEqual(wrong[:10], [], "stage %d (%d keys)" % (stage, target))
                r2.close()
            finally:
                loaded.stop()
        r.delete(*["s:%d" % i for i in range(added)])


if __name__ == "__main__":
    unittest.main()
