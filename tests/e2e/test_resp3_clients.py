"""Replies whose shape differs between RESP2 and RESP3, read by a real RESP3 client: redis-py 5
with protocol=3 (Debian's python3-redis speaks only RESP2; scripts/install-deps puts redis-py 5
into .deps/ and this file runs itself under that interpreter). Every case is also read by the
same library over RESP2, whose replies must keep their shapes."""

import math
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RESP3_PYTHON = os.path.join(HERE, "..", "..", ".deps", "redis-py-5.3.1", "bin", "python")


def redis_major():
    try:
        import redis
    except ImportError:
        return 0
    return int(redis.__version__.split(".")[0])


if redis_major() < 5:
    if os.environ.get("SKELDA_RESP3_REEXEC") != "1" and os.access(RESP3_PYTHON, os.X_OK):
        os.environ["SKELDA_RESP3_REEXEC"] = "1"
        os.execv(RESP3_PYTHON, [RESP3_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    sys.exit("test_resp3_clients: redis-py 5 is missing from %s; run scripts/install-deps" % RESP3_PYTHON)

sys.path.insert(0, HERE)
import redis  # noqa: E402

import harness  # noqa: E402


class Resp3Case(unittest.TestCase):
    server_args = []

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(cls.server_args)
        cls.r3 = redis.Redis(host="127.0.0.1", port=cls.server.port, protocol=3, decode_responses=True)
        cls.r2 = redis.Redis(host="127.0.0.1", port=cls.server.port, protocol=2, decode_responses=True)

    @classmethod
    def tearDownClass(cls):
        cls.r3.close()
        cls.r2.close()
        cls.server.stop()

    def setUp(self):
        self.r3.execute_command("DEL", "z", "p", "h", "f", "l", "big", "w")


# The same sorted-set commands on a standard set and on a packed set (through its prefix once,
# then by plain names).
def fill_standard(r):
    r.zadd("z", {"10": 1, "20": 2.5, "30": 3})
    return "z"


def fill_packed(r):
    r.execute_command("SKELDA.PACKED_INT32_FLOAT64.ZADD", "p", 1, 10, 2.5, 20, 3, 30)
    return "p"


class SortedSetReplies(Resp3Case):
    def test_pops_without_a_count_are_one_pair(self):
        for fill in (fill_standard, fill_packed):
            with self.subTest(kind=fill.__name__):
                key = fill(self.r3)
                self.assertEqual(self.r3.zpopmin(key), ["10", 1.0])
                self.assertEqual(self.r3.zpopmax(key), ["30", 3.0])
                self.assertEqual(self.r3.zpopmax(key), ["20", 2.5])
                self.assertEqual(self.r3.zpopmin(key), [])
                fill(self.r3)
                self.assertEqual(self.r3.zpopmin(key, 1), [["10", 1.0]])
                self.assertEqual(self.r3.zpopmax(key, 5), [["30", 3.0], ["20", 2.5]])
                # RESP2 keeps the flat list, which the library pairs up.
                fill(self.r2)
                self.assertEqual(self.r2.zpopmin(key), [("10", 1.0)])
                self.assertEqual(self.r2.zpopmax(key, 2), [("30", 3.0), ("20", 2.5)])

    def test_ranges_scores_and_increments(self):
        for fill in (fill_standard, fill_packed):
            with self.subTest(kind=fill.__name__):
                key = fill(self.r3)
                for r in (self.r3, self.r2):
                    pairs = [(m, s) for m, s in r.zrange(key, 0, -1, withscores=True)]
                    self.assertEqual(pairs, [("10", 1.0), ("20", 2.5), ("30", 3.0)])
                    pairs = [(m, s) for m, s in r.zrevrangebyscore(key, "+inf", "-inf", withscores=True)]
                    self.assertEqual(pairs, [("30", 3.0), ("20", 2.5), ("10", 1.0)])
                    self.assertEqual(r.zscore(key, "20"), 2.5)
                    self.assertIsNone(r.zscore(key, "99"))
                    self.assertIsNone(r.zrank(key, "99"))
                    self.assertEqual(r.zmscore(key, ["10", "99", "30"]), [1.0, None, 3.0])
                self.assertEqual(self.r3.zincrby(key, 0.5, "10"), 1.5)
                self.assertEqual(self.r3.zadd(key, {"10": 1}, incr=True), 2.5)
                self.assertIsNone(self.r3.zadd(key, {"10": 1}, incr=True, nx=True))
                self.assertEqual(self.r2.zincrby(key, -0.5, "10"), 2.0)
                self.r3.delete(key)

    def test_long_ranges_infinities_and_scans(self):
        members = {"m%03d" % i: i / 4 for i in range(40)}
        members["top"] = float("inf")
        members["bottom"] = float("-inf")
        self.r3.zadd("big", members)
        want = sorted(members.items(), key=lambda kv: (kv[1], kv[0]))
        for r in (self.r3, self.r2):
            got = [(m, s) for m, s in r.zrange("big", 0, -1, withscores=True)]
            self.assertEqual(got, want)
            self.assertEqual(r.zscore("big", "top"), math.inf)
        cursor, seen = 0, {}
        while True:
            cursor, page = self.r3.zscan("big", cursor)
            seen.update(dict(page))
            if cursor == 0:
                break
        self.assertEqual(seen, members)


class SortedSetRepliesWithCachedScoreText(SortedSetReplies):
    server_args = ["--score-string-cache"]


class HashAndStringReplies(Resp3Case):
    def test_random_fields_with_values_are_pairs(self):
        self.r3.hset("h", mapping={"a": "1", "b": "2", "c": "3"})
        stored = {"a": "1", "b": "2", "c": "3"}
        picks = self.r3.hrandfield("h", 10, withvalues=True)
        self.assertEqual(len(picks), 3)
        self.assertEqual({f: v for f, v in picks}, stored)
        picks = self.r3.hrandfield("h", -7, withvalues=True)
        self.assertEqual(len(picks), 7)
        for f, v in picks:
            self.assertEqual(stored[f], v)
        self.assertEqual(len(self.r3.hrandfield("h", -7)), 7)
        self.assertIn(self.r3.hrandfield("h"), stored)
        # RESP2: fields and values flat.
        flat = self.r2.hrandfield("h", 2, withvalues=True)
        self.assertEqual(len(flat), 4)
        self.assertEqual(stored[flat[0]], flat[1])

    def test_maps_and_nulls(self):
        r3 = self.r3
        r3.hset("h", mapping={"a": "1", "b": "2"})
        self.assertEqual(r3.hgetall("h"), {"a": "1", "b": "2"})
        self.assertEqual(r3.hgetall("nope"), {})
        self.assertEqual(r3.config_get("maxmemory*"), {"maxmemory": "0", "maxmemory-policy": "noeviction"})
        self.assertEqual(r3.execute_command("SKELDA.MEMORY", "h")["implementation"], "efficient")
        self.assertIsNone(r3.execute_command("SKELDA.MEMORY", "nope"))
        self.assertEqual(r3.execute_command("HELLO", "3")["proto"], 3)
        self.assertIsNone(r3.get("nope"))
        self.assertIsNone(r3.hget("h", "nope"))
        self.assertEqual(r3.hmget("h", ["a", "nope"]), ["1", None])
        self.assertIsNone(r3.blpop("l", 0.05))
        self.assertIsNone(r3.lpop("l"))
        self.assertIsNone(r3.client_getname())
        with r3.pipeline() as pipe:
            pipe.watch("w")
            r3.set("w", "changed")
            pipe.multi()
            pipe.get("w")
            with self.assertRaises(redis.WatchError):
                pipe.execute()

    def test_float_increments(self):
        for r in (self.r3, self.r2):
            r.delete("f", "h")
            self.assertEqual(r.incrbyfloat("f", 1000000), 1000000.0)
            self.assertEqual(r.incr("f"), 1000001)
            self.assertEqual(r.incrbyfloat("f", 0.5), 1000001.5)
            self.assertEqual(r.hincrbyfloat("h", "x", 2e6), 2000000.0)
            self.assertEqual(r.hincrby("h", "x", 1), 2000001)


if __name__ == "__main__":
    unittest.main()
