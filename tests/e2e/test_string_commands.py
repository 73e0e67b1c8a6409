"""String commands through the real server with redis-py: number texts that read back as numbers,
index ranges whose end lies before their start, checked against a model for every range
command that takes start and stop indexes (GETRANGE against the answers of common servers), and
multi-key sets that write all of their pairs or none."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import sbe_wire as w  # noqa: E402

import redis  # noqa: E402

I64_MIN = -(2 ** 63)
I64_MAX = 2 ** 63 - 1


def model_range(n, start, stop):
    """Positions [start, stop] of a sequence of n: negative indexes count from the end, the range
    is clamped to the sequence, and a range whose end lies before its start is empty."""
    if start < 0:
        start += n
    if stop < 0:
        stop += n
    start = max(start, 0)
    stop = min(stop, n - 1)
    if start > stop:
        return range(0)
    return range(start, stop + 1)


# (start, stop) pairs around the edges of a six-element value.
RANGES = [
    (0, -1), (0, 5), (2, 3), (-6, -1), (-3, -2), (5, 10), (6, 10), (-100, 100), (0, 0), (-1, -1),
    (-6, -7), (-100, -9), (-100, I64_MIN), (I64_MIN, I64_MIN), (I64_MIN, I64_MAX), (0, -7), (0, -100),
    (3, 2), (-1, -2), (2, -5), (I64_MAX, I64_MAX), (1, I64_MIN), (-7, -6), (-7, 0),
]


class RangesEndingBeforeTheyStart(harness.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        r = cls.r
        r.set("s", "abcdef")
        r.rpush("l", *"abcdef")
        r.zadd("z", {c: i for i, c in enumerate("abcdef")})
        r.execute_command("SKELDA.PACKED_INT32_FLOAT64.ZADD", "p", *sum(([i, 10 + i] for i in range(6)), []))

    def test_getrange_answers_as_common_servers_do(self):
        # GETRANGE differs from the list and sorted-set ranges: an end before the first byte is
        # raised to it, and only a range crossed while both indexes are negative is empty.
        # The answers were collected once from redis-server 7.0 for the value "abcdef".
        cases = [
            (0, -1, "abcdef"), (0, 5, "abcdef"), (2, 3, "cd"), (-6, -1, "abcdef"), (-3, -2, "de"),
            (5, 10, "f"), (6, 10, ""), (-100, 100, "abcdef"), (0, 0, "a"), (-1, -1, "f"),
            (-6, -7, ""), (-100, -9, "a"), (-100, I64_MIN, ""), (I64_MIN, I64_MIN, "a"),
            (I64_MIN, I64_MAX, "abcdef"), (0, -7, "a"), (0, -100, "a"), (3, 2, ""), (-1, -2, ""),
            (2, -5, ""), (I64_MAX, I64_MAX, ""), (1, I64_MIN, ""), (-7, -6, "a"), (-7, 0, "a"),
            (-100, -100, "a"), (-7, -7, "a"), (3, -100, ""), (-3, -100, ""), (-100, -3, "abcd"),
            (5, -100, ""), (-1, -100, ""), (I64_MAX, -1, ""), (0, I64_MIN, "a"), (-7, -100, ""),
        ]
        for start, stop, want in cases:
            with self.subTest(start=start, stop=stop):
                self.assertEqual(self.r.getrange("s", start, stop), want)
        self.r.set("five", "abcde")
        for start, stop, want in [(0, -100, "a"), (-100, -100, "a"), (-6, -7, "")]:
            with self.subTest(value="abcde", start=start, stop=stop):
                self.assertEqual(self.r.getrange("five", start, stop), want)
        self.assertEqual(self.r.getrange("absent", 0, -100), "")

    def test_lrange_and_zrange_by_rank_match_the_model(self):
        for start, stop in RANGES:
            with self.subTest(start=start, stop=stop):
                want = ["abcdef"[i] for i in model_range(6, start, stop)]
                self.assertEqual(self.r.lrange("l", start, stop), want)
                self.assertEqual(self.r.zrange("z", start, stop), want)
                self.assertEqual(self.r.zrevrange("z", start, stop), [
                    "fedcba"[i] for i in model_range(6, start, stop)])
                self.assertEqual(self.r.zrange("p", start, stop), [
                    str(10 + i) for i in model_range(6, start, stop)])

    def test_removals_by_rank_match_the_model(self):
        r = self.r
        for start, stop in RANGES:
            with self.subTest(start=start, stop=stop):
                r.delete("zz", "pp", "ll")
                r.zadd("zz", {c: i for i, c in enumerate("abcdef")})
                r.execute_command("SKELDA.PACKED_INT32_FLOAT64.ZADD", "pp",
                                  *sum(([i, 10 + i] for i in range(6)), []))
                gone = set(model_range(6, start, stop))
                self.assertEqual(r.zremrangebyrank("zz", start, stop), len(gone))
                self.assertEqual(r.zrange("zz", 0, -1), [c for i, c in enumerate("abcdef") if i not in gone])
                self.assertEqual(r.zremrangebyrank("pp", start, stop), len(gone))
                self.assertEqual(r.zrange("pp", 0, -1), [str(10 + i) for i in range(6) if i not in gone])
                # LTRIM keeps exactly what LRANGE shows.
                r.rpush("ll", *"abcdef")
                r.ltrim("ll", start, stop)
                self.assertEqual(r.lrange("ll", 0, -1), ["abcdef"[i] for i in model_range(6, start, stop)])


class FloatIncrementsReadBackAsNumbers(harness.ServerTestCase):
    def setUp(self):
        self.r.delete("f", "h")

    def test_integral_sums_stay_integers(self):
        r = self.r
        cases = [
            (1000000, "1000000"), (100000, "100000"), (1e21, "1000000000000000000000"),
            (2 ** 53, "9007199254740992"), (-3e6, "-3000000"), (1e300, "1" + "0" * 300),
        ]
        for delta, text in cases:
            with self.subTest(delta=delta):
                r.delete("f", "h")
                self.assertEqual(r.incrbyfloat("f", delta), float(text))
                self.assertEqual(r.get("f"), text)
                self.assertEqual(r.hincrbyfloat("h", "x", delta), float(text))
                self.assertEqual(r.hget("h", "x"), text)
                if abs(float(text)) < 2 ** 62:
                    self.assertEqual(r.incr("f"), int(text) + 1)
                    self.assertEqual(r.incrby("f", 9), int(text) + 10)
                    self.assertEqual(r.hincrby("h", "x", 5), int(text) + 5)

    def test_fractions_are_plain_decimals_of_the_shortest_digits(self):
        r = self.r
        cases = [
            (0.1, "0.1"), (1e-7, "0.0000001"), (1.5e-10, "0.00000000015"), (1234567.5, "1234567.5"),
            (-0.000123, "-0.000123"), (1.2345678901234566e17, "123456789012345660"), (1e23, "1" + "0" * 23),
            (1e-17, "0.00000000000000001"),
        ]
        for delta, text in cases:
            with self.subTest(delta=delta):
                r.delete("f", "h")
                r.incrbyfloat("f", delta)
                self.assertEqual(r.get("f"), text)
                self.assertEqual(float(r.get("f")), delta)
                r.hincrbyfloat("h", "x", delta)
                self.assertEqual(r.hget("h", "x"), text)
        r.set("f", "10.5")
        self.assertEqual(r.incrbyfloat("f", 0.1), 10.6)
        self.assertEqual(r.get("f"), "10.6")
        r.set("f", "0.1")
        r.incrbyfloat("f", 0.2)
        self.assertEqual(r.get("f"), "0.30000000000000004")

    def test_results_keep_at_most_seventeen_fraction_digits(self):
        # Answers collected once from redis-server 7.0 (which sums in extended precision; the
        # sums here are exact in double too). A result too small for 17 fraction digits is
        # rounded to them, so the tiniest double is stored and answered as "0".
        r = self.r
        cases = [
            (None, "5e-324", "0"), (None, "-5e-324", "0"), (None, "1e-18", "0"), (None, "-0.0", "0"),
            (None, "1.5e-17", "0.00000000000000002"), (None, "1e-16", "0.0000000000000001"),
            (None, "1e-7", "0.0000001"), (None, "-1e-7", "-0.0000001"), (None, "3.0e3", "3000"),
            (None, "1e21", "1000000000000000000000"), (None, "-1e21", "-1000000000000000000000"),
            (None, "-2.5", "-2.5"), ("10.5", "0.1", "10.6"), ("-0", "0", "0"), ("1", "2", "3"),
            (None, "-0.000123", "-0.000123"), (None, "1.5e-10", "0.00000000015"),
        ]
        s = self.server.connect()
        for start, delta, text in cases:
            with self.subTest(start=start, delta=delta):
                r.delete("f", "h")
                if start is not None:
                    r.set("f", start)
                    r.hset("h", "x", start)
                reply = b"$%d\r\n%s\r\n" % (len(text), text.encode())
                self.assertEqual(harness.raw(s, "INCRBYFLOAT", "f", delta, expected=reply), reply)
                self.assertEqual(r.get("f"), text)
                self.assertEqual(harness.raw(s, "HINCRBYFLOAT", "h", "x", delta, expected=reply), reply)
                self.assertEqual(r.hget("h", "x"), text)
        s.close()
        r.set("f", "0")
        r.incrbyfloat("f", 5e-324)
        self.assertEqual(r.incr("f"), 1)

    def test_reply_bytes_carry_the_stored_text(self):
        with harness.Server() as server:
            s = server.connect()
            self.assertEqual(harness.raw(s, "INCRBYFLOAT", "f", "1000000", expected=b"$7\r\n1000000\r\n"),
                             b"$7\r\n1000000\r\n")
            self.assertEqual(harness.raw(s, "HINCRBYFLOAT", "h", "x", "2e6", expected=b"$7\r\n2000000\r\n"),
                             b"$7\r\n2000000\r\n")
            s.close()


class MultiKeySetsWriteAllOrNothing(harness.ServerTestCase):
    """A key longer than the keyspace takes, anywhere among the pairs, refuses the whole request
    before any pair is stored, like a value that does not fit."""

    server_args = ["--enable-sbe"]

    def send_resp(self, name, pairs):
        try:
            return self.r.execute_command(name, *[x for pair in pairs for x in pair])
        except redis.ResponseError as e:
            return "error: " + str(e)

    def send_sbe(self, pairs):
        s = w.SocketClient(socket.create_connection(("127.0.0.1", self.server.port), timeout=10))
        kind, value = s.call(w.mset(pairs))
        s.close()
        return "error: " + value[1].decode() if kind == "error" else value.decode()

    def test_an_overlong_key_anywhere_stores_no_pair(self):
        forms = [
            ("MSET", lambda pairs: self.send_resp("MSET", pairs), True),
            ("MSETNX", lambda pairs: self.send_resp("MSETNX", pairs), True),
            ("SBE MSet", self.send_sbe, "OK"),
        ]
        for name, send, stored in forms:
            for position in range(3):
                with self.subTest(form=name, position=position):
                    keys = ["%s:%d:%d" % (name, position, i) for i in range(3)]
                    keys[position] = "k" * 65536
                    got = send([(k, "v") for k in keys])
                    self.assertEqual(got, "error: keyspace key too large")
                    self.assertEqual(self.r.exists(*[k for k in keys if len(k) < 65536]), 0)
            with self.subTest(form=name, longest_key=True):
                keys = [name + ":fits", (name + ":").ljust(65535, "k")]
                self.addCleanup(self.r.delete, *keys)
                self.assertEqual(send([(k, "v") for k in keys]), stored)
                self.assertEqual(self.r.exists(*keys), 2)


if __name__ == "__main__":
    unittest.main()
