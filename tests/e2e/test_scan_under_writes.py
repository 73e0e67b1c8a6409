"""SCAN, HSCAN, SSCAN and ZSCAN through the real server while keys and elements are deleted and
added between the steps: the caller clearing what it was given (redis-py), another client
deleting behind the scan (redis-cli --scan piped into redis-cli DEL), and writers at random.
Whatever is present for the whole scan must be returned at least once."""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

KEYS = 100000


class ScanUnderWrites(harness.ServerTestCase):

    def fill_keys(self, n, prefix="k"):
        pipe = self.r.pipeline(transaction=False)
        for i in range(n):
            pipe.set("%s%d" % (prefix, i), "v")
            if i % 5000 == 4999:
                pipe.execute()
        pipe.execute()

    def clear(self):
        # Through the fixed scan itself; checked by the tests below.
        for key in list(self.r.scan_iter(count=1000)):
            self.r.delete(key)

    def setUp(self):
        self.clear()

    def test_deleting_every_batch_of_100000_keys_returns_them_all(self):
        r = self.r
        self.fill_keys(KEYS)
        self.assertEqual(r.dbsize(), KEYS)
        returned = 0
        cursor = 0
        while True:
            cursor, batch = r.scan(cursor, count=100)
            returned += len(batch)
            if batch:
                r.delete(*batch)
            if cursor == 0:
                break
        self.assertEqual(returned, KEYS)
        self.assertEqual(r.dbsize(), 0)

    def test_scan_iter_with_deletes_by_the_caller(self):
        r = self.r
        self.fill_keys(KEYS)
        seen = set()
        pipe = r.pipeline(transaction=False)
        for key in r.scan_iter(match="k*", count=500):
            seen.add(key)
            pipe.delete(key)
            if len(pipe) >= 1000:
                pipe.execute()
        pipe.execute()
        self.assertEqual(len(seen), KEYS)
        self.assertEqual(r.dbsize(), 0)

    def test_redis_cli_scan_piped_into_a_deleting_client(self):
        r = self.r
        self.fill_keys(KEYS)
        port = str(self.server.port)
        # The deleting client runs while the scan is still going: deletions by another client.
        pipeline = ("redis-cli -h 127.0.0.1 -p %s --scan | "
                    "xargs -n 200 redis-cli -h 127.0.0.1 -p %s del > /dev/null") % (port, port)
        subprocess.run(["sh", "-c", pipeline], check=True, timeout=300)
        self.assertEqual(r.dbsize(), 0)

    def test_keys_kept_throughout_are_seen_while_others_churn(self):
        r = self.r
        rng = random.Random(7)
        # Kept and churned keys interleaved, so that deletions move kept keys about.
        pipe = r.pipeline(transaction=False)
        for i in range(20000):
            pipe.set("keep%d" % i, "v")
            pipe.set("churn%d" % i, "v")
        pipe.execute()
        churn = ["churn%d" % i for i in range(20000)]
        next_new = 0
        seen = set()
        cursor = 0
        while True:
            cursor, batch = r.scan(cursor, count=rng.randint(1, 300))
            seen.update(batch)
            pipe = r.pipeline(transaction=False)
            for _ in range(rng.randint(0, 60)):
                if churn and rng.random() < 0.6:
                    pipe.delete(churn.pop(rng.randrange(len(churn))))
                else:
                    pipe.set("new%d" % next_new, "v")
                    next_new += 1
            pipe.execute()
            if cursor == 0:
                break
        missing = {"keep%d" % i for i in range(20000)} - seen
        self.assertEqual(missing, set())


class ElementScansUnderWrites(harness.ServerTestCase):

    def setUp(self):
        self.r.delete("h", "s", "z", "p", "hrt")

    def drain(self, step, delete):
        """Runs a scan to its end, deleting each batch as it comes; returns what was seen."""
        seen = []
        cursor = 0
        while True:
            cursor, batch = step(cursor)
            seen.extend(batch)
            if batch:
                delete(batch)
            if cursor == 0:
                break
        return seen

    def test_each_family_cleared_by_its_own_scan(self):
        r = self.r
        n = 3000
        names = ["f%d" % i for i in range(n)]
        cases = {
            "hash": (lambda: r.hset("h", mapping={f: "v" for f in names}),
                     lambda c: (lambda res: (res[0], list(res[1])))(r.hscan("h", c, count=37)),
                     lambda b: r.hdel("h", *b), "h"),
            "real-time hash": (lambda: [r.execute_command("SKELDA.RT.HSET", "hrt", f, "v") for f in names],
                               lambda c: (lambda res: (res[0], list(res[1])))(
                                   r.hscan("hrt", c, count=37)),
                               lambda b: r.hdel("hrt", *b), "hrt"),
            "set": (lambda: r.sadd("s", *names),
                    lambda c: r.sscan("s", c, count=37),
                    lambda b: r.srem("s", *b), "s"),
            "sorted set": (lambda: r.zadd("z", {f: i % 97 for i, f in enumerate(names)}),
                           lambda c: (lambda res: (res[0], [m for m, _ in res[1]]))(r.zscan("z", c, count=37)),
                           lambda b: r.zrem("z", *b), "z"),
        }
        for label, (fill, step, delete, key) in cases.items():
            with self.subTest(label):
                fill()
                seen = self.drain(step, delete)
                self.assertEqual(set(seen), set(names))
                self.assertEqual(r.exists(key), 0)

    def test_packed_sorted_set_cleared_by_its_own_scan(self):
        r = self.r
        members = [str(i * 7) for i in range(2000)]
        args = []
        for i, m in enumerate(members):
            args += [i % 13, m]
        r.execute_command("SKELDA.PACKED_INT64_FLOAT64.ZADD", "p", *args)

        def step(c):
            cursor, flat = r.execute_command("SKELDA.PACKED_INT64_FLOAT64.ZSCAN", "p", c, "COUNT", 25)
            return int(cursor), flat[0::2]

        seen = self.drain(step, lambda b: r.execute_command("SKELDA.PACKED_INT64_FLOAT64.ZREM", "p", *b))
        self.assertEqual(set(seen), set(members))
        self.assertEqual(r.exists("p"), 0)

    def test_packed_sorted_set_steps_follow_their_count(self):
        # ZSCAN of a packed set answers COUNT 10 with a reply of a few dozen members at most, not
        # the whole set, and the walk gives every member exactly once (scores with many ties).
        r = self.r
        n = 100000
        for kind, member in (("INT64_FLOAT64", lambda i: str(i * 7 - 30000)),
                             ("UUID_FLOAT32", lambda i: "00000000-0000-4000-8000-%012d" % i)):
            with self.subTest(kind):
                r.delete("p")
                members = [member(i) for i in range(n)]
                pipe = r.pipeline(transaction=False)
                for first in range(0, n, 5000):
                    args = []
                    for i in range(first, first + 5000):
                        args += [i % 5, members[i]]
                    pipe.execute_command("SKELDA.PACKED_%s.ZADD" % kind, "p", *args)
                pipe.execute()
                self.assertEqual(r.zcard("p"), n)
                s = self.server.connect()
                first_reply = harness.raw(s, "ZSCAN", "p", "0", "COUNT", "10", expected=b"*2\r\n")
                s.settimeout(2.0)
                rest = b""
                try:
                    while True:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        rest += chunk
                        s.settimeout(0.2)
                except OSError:
                    pass
                s.close()
                self.assertEqual(first_reply, b"*2\r\n")
                self.assertLess(len(rest), 4096)
                seen = []
                cursor = 0
                largest = 0
                while True:
                    cursor, pairs = r.zscan("p", cursor, count=10)
                    largest = max(largest, len(pairs))
                    seen.extend(m for m, _ in pairs)
                    if cursor == 0:
                        break
                self.assertLessEqual(largest, 100)
                self.assertEqual(len(seen), n)
                self.assertEqual(sorted(seen), sorted(members))


if __name__ == "__main__":
    unittest.main()
