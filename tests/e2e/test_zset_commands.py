"""Sorted-set commands through the real server: redis-py and redis-cli as clients, and raw RESP
bytes for the RESP3 replies and the exact score texts."""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, raw, recv_exact  # noqa: E402


class SortedSetsWithClients(harness.ServerTestCase):

    def setUp(self):
        self.r.delete("z", "y", "d", "w", "big")

    def test_add_score_rank_and_ranges(self):
        r = self.r
        self.assertEqual(r.zadd("z", {"a": 1, "b": 2.5, "c": 3}), 3)
        self.assertEqual(r.zadd("z", {"a": 1}, ch=True), 0)
        self.assertEqual(r.zadd("z", {"a": 4}, ch=True), 1)
        self.assertEqual(r.zscore("z", "b"), 2.5)
        self.assertEqual(r.zincrby("z", 0.5, "b"), 3.0)
        self.assertEqual(r.zrank("z", "b"), 0)
        self.assertEqual(r.zrevrank("z", "a"), 0)
        self.assertEqual(r.zcard("z"), 3)
        self.assertEqual(r.zcount("z", "(3", "+inf"), 1)
        self.assertEqual(r.zrange("z", 0, -1, withscores=True), [("b", 3.0), ("c", 3.0), ("a", 4.0)])
        self.assertEqual(r.zrevrange("z", 0, 0), ["a"])
        self.assertEqual(r.zrangebyscore("z", 3, 3), ["b", "c"])
        self.assertEqual(r.zrevrangebyscore("z", "+inf", "-inf", start=1, num=1), ["c"])
        self.assertEqual(r.zmscore("z", ["a", "nope"]), [4.0, None])
        self.assertEqual(r.type("z"), "zset")

    def test_removals_pops_and_deletion_of_emptied_keys(self):
        r = self.r
        r.zadd("z", {"m%d" % i: i for i in range(50)})
        self.assertEqual(r.zrem("z", "m0", "m0", "zz"), 1)
        self.assertEqual(r.zremrangebyscore("z", 10, "(20"), 10)
        self.assertEqual(r.zremrangebyrank("z", 0, 4), 5)
        self.assertEqual(r.zpopmax("z", 2), [("m49", 49.0), ("m48", 48.0)])
        self.assertEqual(r.zpopmin("z"), [("m6", 6.0)])
        self.assertEqual(r.zcard("z"), 31)
        r.zpopmin("z", 100)
        self.assertEqual(r.exists("z"), 0)

    def test_union_intersection_and_scan(self):
        r = self.r
        r.zadd("z", {"a": 1, "b": 2})
        r.zadd("y", {"b": 3, "c": 4})
        self.assertEqual(r.zunionstore("d", {"z": 2, "y": 1}, aggregate="MIN"), 3)
        self.assertEqual(r.zrange("d", 0, -1, withscores=True), [("a", 2.0), ("b", 3.0), ("c", 4.0)])
        self.assertEqual(r.zinterstore("d", ["z", "y"]), 1)
        self.assertEqual(r.zrange("d", 0, -1, withscores=True), [("b", 5.0)])
        members = {"s%d" % i: i for i in range(120)}
        r.zadd("big", members)
        self.assertEqual(dict(r.zscan_iter("big")), {k: float(v) for k, v in members.items()})
        self.assertEqual(sorted(m for m, _ in r.zscan_iter("big", match="s1?")), ["s%d" % i for i in range(10, 20)])

    def test_random_workload_against_a_model(self):
        r = self.r
        rng = random.Random(5)
        model = {}
        for _ in range(600):
            op = rng.randrange(4)
            if op == 0:
                items = {"m%d" % rng.randrange(80): rng.randrange(-50, 50) / 4 for _ in range(rng.randrange(1, 6))}
                added = sum(1 for m in items if m not in model)
                self.assertEqual(r.zadd("w", items), added)
                model.update(items)
            elif op == 1:
                m = "m%d" % rng.randrange(80)
                self.assertEqual(r.zrem("w", m), 1 if model.pop(m, None) is not None else 0)
            elif op == 2:
                n = rng.randrange(4)
                want = sorted(model.items(), key=lambda kv: (kv[1], kv[0]))[:n]
                got = r.zpopmin("w", n) if n else []
                self.assertEqual(got, [(m, float(s)) for m, s in want])
                for m, _ in want:
                    del model[m]
            else:
                want = sorted(model.items(), key=lambda kv: (kv[1], kv[0]))
                self.assertEqual(r.zrange("w", 0, -1, withscores=True), [(m, float(s)) for m, s in want])
            self.assertEqual(r.exists("w"), 1 if model else 0)

    def test_redis_cli_sees_the_same_replies(self):
        port = str(self.server.port)

        def cli(*args):
            out = subprocess.run(["redis-cli", "-p", port] + list(args), capture_output=True, timeout=15, text=True)
            return out.stdout

        # Without a terminal redis-cli prints the raw values, one per line.
        self.assertEqual(cli("ZADD", "z", "1.5", "a", "+inf", "b"), "2\n")
        self.assertEqual(cli("ZRANGE", "z", "0", "-1", "WITHSCORES"), "a\n1.5\nb\ninf\n")
        self.assertIn("ERR resulting score is not a number (NaN)", cli("ZADD", "z", "INCR", "-inf", "b"))
        self.assertIn("ERR syntax error", cli("ZRANGE", "z", "0", "1", "BYLEX"))
        self.assertEqual(cli("ZSCORE", "z", "b"), "inf\n")


class SortedSetReplyBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_resp2_and_resp3_bytes(self):
        s = self.server.connect()
        self.assertEqual(raw(s, "ZADD", "k", "1", "a", "2", "b", "3", "c", expected=b":3\r\n"), b":3\r\n")
        expected = b"*6\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n$1\r\nc\r\n$1\r\n3\r\n"
        self.assertEqual(raw(s, "ZRANGE", "k", "0", "-1", "WITHSCORES", expected=expected), expected)
        s.sendall(command("HELLO", "3"))
        s.recv(65536)  # the HELLO map
        expected = b"*3\r\n*2\r\n$1\r\na\r\n,1\r\n*2\r\n$1\r\nb\r\n,2\r\n*2\r\n$1\r\nc\r\n,3\r\n"
        self.assertEqual(raw(s, "ZRANGE", "k", "0", "-1", "WITHSCORES", expected=expected), expected)
        # Without a count RESP3 answers the one [member, score] pair itself.
        expected = b"*2\r\n$1\r\na\r\n,1\r\n"
        self.assertEqual(raw(s, "ZPOPMIN", "k", expected=expected), expected)
        expected = b"*2\r\n,2\r\n_\r\n"
        self.assertEqual(raw(s, "ZMSCORE", "k", "b", "zz", expected=expected), expected)
        expected = b"*2\r\n$1\r\n0\r\n*4\r\n$1\r\nb\r\n$1\r\n2\r\n$1\r\nc\r\n$1\r\n3\r\n"
        self.assertEqual(raw(s, "ZSCAN", "k", "0", expected=expected), expected)
        self.assertEqual(raw(s, "SKELDA.ZWINDOW", "win", "100", "30", "2", "m", expected=b":1\r\n"), b":1\r\n")
        self.assertEqual(raw(s, "TTL", "win", expected=b":30\r\n"), b":30\r\n")
        s.close()


if __name__ == "__main__":
    unittest.main()
