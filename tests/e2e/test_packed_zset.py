"""Packed sorted sets through the real server: prefixed commands, routing of plain commands on
packed keys and with a packed default kind, exact reply bytes, and a pipelined batch."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server, command, recv_exact  # noqa: E402

P32 = "SKELDA.PACKED_INT32_FLOAT32."
P64F = "SKELDA.PACKED_INT64_FLOAT32."
PU = "SKELDA.PACKED_UUID_FLOAT64."


class Client(object):
    def __init__(self, server):
        self.sock = server.connect()

    def call(self, *args, expect):
        expected = expect if isinstance(expect, bytes) else expect.encode()
        self.sock.sendall(command(*args))
        got = recv_exact(self.sock, len(expected))
        return got, expected

    def close(self):
        self.sock.close()


class PackedZSetThroughTheServer(unittest.TestCase):
    def check(self, client, steps):
        for args, expect in steps:
            got, expected = client.call(*args, expect=expect)
            self.assertEqual(got, expected, " ".join(args))

    def test_prefixed_commands_and_routing(self):
        with Server() as server:
            c = Client(server)
            self.check(c, [
                ((P32 + "ZADD", "k", "1", "007", "2", "-5"), ":2\r\n"),
                (("ZRANGE", "k", "0", "-1", "WITHSCORES"), "*4\r\n$1\r\n7\r\n$1\r\n1\r\n$2\r\n-5\r\n$1\r\n2\r\n"),
                (("ZADD", "k", "1", "abc"), "-ERR member is not a valid INT32\r\n"),
                (("SKELDA.PACKED_INT32_FLOAT64.ZCARD", "k"),
                 "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"),
                (("TYPE", "k"), "+zset\r\n"),
                ((P64F + "ZADD", "f", "0.1", "5"), ":1\r\n"),
                (("ZSCORE", "f", "5"), "$19\r\n0.10000000149011612\r\n"),
                ((P64F + "ZADD", "f", "1e39", "6"), "-ERR resulting score is not representable\r\n"),
                ((PU + "ZADD", "u", "1", "0123456789ABCDEF0123456789ABCDEF"), ":1\r\n"),
                (("ZPOPMIN", "u"), "*2\r\n$36\r\n01234567-89ab-cdef-0123-456789abcdef\r\n$1\r\n1\r\n"),
                (("EXISTS", "u"), ":0\r\n"),
                ((P32 + "GET", "k"), "-ERR unknown command '" + P32 + "GET'\r\n"),
            ])
            c.close()

    def test_default_kind_and_a_pipelined_batch(self):
        with Server(["--zset-implementation", "packed-int64-float64"]) as server:
            c = Client(server)
            n = 2000
            batch = b"".join(command("ZADD", "big", str(i % 17), str(i)) for i in range(n))
            c.sock.sendall(batch)
            self.assertEqual(recv_exact(c.sock, 4 * n), b":1\r\n" * n)
            self.check(c, [
                (("ZCARD", "big"), ":%d\r\n" % n),
                (("ZCOUNT", "big", "0", "(1"), ":%d\r\n" % len([i for i in range(n) if i % 17 == 0])),
                (("ZRANGE", "big", "0", "2"), "*3\r\n$1\r\n0\r\n$2\r\n17\r\n$2\r\n34\r\n"),
                (("ZREMRANGEBYSCORE", "big", "-inf", "+inf"), ":%d\r\n" % n),
                (("EXISTS", "big"), ":0\r\n"),
            ])
            c.close()


if __name__ == "__main__":
    unittest.main()
