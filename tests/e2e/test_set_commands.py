"""Set commands through the real server: redis-py and redis-cli as clients, a randomized run
against a Python set, and raw RESP bytes for both protocol versions."""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, raw, recv_exact  # noqa: E402


class SetsWithClients(harness.ServerTestCase):

    def setUp(self):
        self.r.delete("s", "t", "d", "w", "big", "str")

    def test_members_algebra_and_moves(self):
        r = self.r
        self.assertEqual(r.sadd("s", "a", "b", "a", "12"), 3)
        self.assertEqual(r.smembers("s"), {"a", "b", "12"})
        self.assertEqual(r.scard("s"), 3)
        self.assertTrue(r.sismember("s", "12"))
        self.assertEqual(r.smismember("s", ["a", "zz"]), [1, 0])
        self.assertEqual(r.sadd("t", "b", "c"), 2)
        self.assertEqual(r.sinter("s", "t"), {"b"})
        self.assertEqual(r.sunion("s", "t"), {"a", "b", "c", "12"})
        self.assertEqual(r.sdiff("s", "t"), {"a", "12"})
        self.assertEqual(r.sintercard(2, ["s", "t"]), 1)
        self.assertEqual(r.sunionstore("d", "s", "t"), 4)
        self.assertEqual(r.type("d"), "set")
        self.assertTrue(r.smove("s", "t", "a"))
        self.assertFalse(r.smove("s", "t", "nope"))
        self.assertEqual(r.srem("s", "b", "12", "x"), 2)
        self.assertEqual(r.exists("s"), 0)
        r.set("str", "v")
        with self.assertRaises(Exception) as caught:
            r.sadd("str", "a")
        self.assertIn("WRONGTYPE", str(caught.exception))

    def test_pops_random_members_and_scan(self):
        r = self.r
        members = {"m%d" % i for i in range(300)}
        r.sadd("big", *members)
        self.assertEqual(len(r.srandmember("big", 10)), 10)
        self.assertEqual(len(set(r.srandmember("big", 1000))), 300)
        self.assertEqual(len(r.srandmember("big", -400)), 400)
        seen = set()
        cursor = 0
        while True:
            cursor, batch = r.sscan("big", cursor, count=17)
            seen.update(batch)
            if cursor == 0:
                break
        self.assertEqual(seen, members)
        self.assertEqual(set(r.sscan("big", 0, match="m29?", count=1000)[1]), {"m29%d" % i for i in range(10)})
        popped = r.spop("big", 290)
        self.assertEqual(len(set(popped)), 290)
        self.assertEqual(r.scard("big"), 10)
        self.assertEqual(set(r.smembers("big")) | set(popped), members)
        memory = r.execute_command("SKELDA.MEMORY", "big")
        self.assertEqual(memory[0], "member_count")
        self.assertEqual(len(memory), 16)

    def test_random_workload_matches_a_python_set(self):
        r = self.r
        rng = random.Random(11)
        model = {"w": set(), "d": set()}
        for _ in range(1500):
            op = rng.randrange(6)
            m = "e%d" % rng.randrange(80)
            if op <= 1:
                batch = ["e%d" % rng.randrange(80) for _ in range(rng.randrange(1, 8))]
                self.assertEqual(r.sadd("w", *batch), len(set(batch) - model["w"]))
                model["w"].update(batch)
            elif op == 2:
                self.assertEqual(r.srem("w", m), 1 if m in model["w"] else 0)
                model["w"].discard(m)
            elif op == 3:
                got = r.spop("w")
                if got is None:
                    self.assertFalse(model["w"])
                else:
                    model["w"].remove(got)
            elif op == 4:
                moved = r.smove("w", "d", m)
                self.assertEqual(moved, m in model["w"])
                if moved:
                    model["w"].remove(m)
                    model["d"].add(m)
            else:
                self.assertEqual(r.sinterstore("d", "w", "d"), len(model["w"] & model["d"]))
                model["d"] = model["w"] & model["d"]
            for key in ("w", "d"):
                self.assertEqual(r.smembers(key), model[key])
                self.assertEqual(r.exists(key), 1 if model[key] else 0)

    def test_removals_and_pops_while_the_member_arena_compacts(self):
        # Megabytes of members, then removals until the dead bytes pass the live ones: the arena
        # compacts over the later commands, and every read meanwhile sees exactly the members.
        r = self.r
        r.delete("arena", "other")
        model = set()
        for start in range(0, 120000, 1000):
            batch = ["arena-member-%07d" % i for i in range(start, start + 1000)]
            self.assertEqual(r.sadd("arena", *batch), 1000)
            model.update(batch)
        r.sadd("other", *["arena-member-%07d" % i for i in range(0, 120000, 3)])

        def dead():
            fields = r.execute_command("SKELDA.MEMORY", "arena")
            return int(dict(zip(fields[::2], fields[1::2]))["member_dead_bytes"])

        peak = 0
        dropped = False
        order = sorted(model)
        rng = random.Random(5)
        rng.shuffle(order)
        for start in range(0, 90000, 3000):
            p = r.pipeline(transaction=False)
            for at in range(start, start + 3000, 300):
                p.srem("arena", *order[at:at + 300])
            removed = set(order[start:start + 3000])
            self.assertEqual(sum(p.execute()), len(removed & model))  # some were popped before
            model -= removed
            popped = r.spop("arena", 200)
            self.assertEqual(len(set(popped)), 200)
            self.assertTrue(set(popped) <= model)
            model.difference_update(popped)
            for m in r.srandmember("arena", 20):
                self.assertIn(m, model)
            now = dead()
            peak = max(peak, now)
            dropped = dropped or now < peak // 2
            if start % 15000 == 0:
                self.assertEqual(r.smembers("arena"), model)
                self.assertEqual(r.sinter("arena", "other"), model & r.smembers("other"))
                seen = set()
                cursor = 0
                while True:
                    cursor, batch = r.sscan("arena", cursor, count=500)
                    seen.update(batch)
                    if cursor == 0:
                        break
                self.assertEqual(seen, model)
        self.assertTrue(dropped, "no compaction ended (peak dead bytes %d)" % peak)
        self.assertEqual(r.scard("arena"), len(model))
        self.assertEqual(r.smembers("arena"), model)
        self.assertEqual(r.smismember("arena", sorted(model)[:50] + order[:50]), [1] * 50 + [0] * 50)

    def test_redis_cli_sees_the_same_replies(self):
        port = str(self.server.port)

        def cli(*args):
            return subprocess.run(["redis-cli", "-p", port] + list(args), capture_output=True, timeout=15,
                                  text=True).stdout

        self.assertEqual(cli("SADD", "s", "x", "y"), "2\n")
        self.assertEqual(cli("SMEMBERS", "s"), "x\ny\n")
        self.assertEqual(cli("SSCAN", "s", "0"), "0\nx\ny\n")
        self.assertIn("ERR numkeys should be greater than 0", cli("SINTERCARD", "0", "s"))
        self.assertIn("ERR invalid cursor", cli("SSCAN", "s", "-1"))


class SetReplyBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_resp2_and_resp3_bytes(self):
        s = self.server.connect()
        for version in ("2", "3"):
            s.sendall(command("HELLO", version))
            s.recv(65536)  # the HELLO map
            null = b"$-1\r\n" if version == "2" else b"_\r\n"
            self.assertEqual(raw(s, "SADD", "k", "a", "b", expected=b":2\r\n"), b":2\r\n")
            expected = b"*2\r\n$1\r\na\r\n$1\r\nb\r\n"
            self.assertEqual(raw(s, "SMEMBERS", "k", expected=expected), expected)
            expected = b"*2\r\n:1\r\n:0\r\n"
            self.assertEqual(raw(s, "SMISMEMBER", "k", "b", "z", expected=expected), expected)
            self.assertEqual(raw(s, "SPOP", "none", expected=null), null)
            self.assertEqual(raw(s, "SMEMBERS", "none", expected=b"*0\r\n"), b"*0\r\n")
            # Positions are walked from the top down: the first step of one takes the last.
            expected = b"*2\r\n$1\r\n1\r\n*1\r\n$1\r\nb\r\n"
            self.assertEqual(raw(s, "SSCAN", "k", "0", "COUNT", "1", expected=expected), expected)
            expected = b"-ERR value is not an integer or out of range\r\n"
            self.assertEqual(raw(s, "SPOP", "k", "-1", expected=expected), expected)
            self.assertEqual(raw(s, "DEL", "k", expected=b":1\r\n"), b":1\r\n")
        s.close()


if __name__ == "__main__":
    unittest.main()
