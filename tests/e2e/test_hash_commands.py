"""Hash commands through the real server: redis-py and redis-cli as clients, and raw RESP bytes
for the exact RESP2 and RESP3 replies."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, raw, recv_exact  # noqa: E402


class HashesWithClients(harness.ServerTestCase):
    # A small entry limit, so that the tests cross both forms.
    server_args = ["--hash-listpack-max-entries", "8"]

    def setUp(self):
        self.r.delete("h", "big", "copy", "n")

    def test_small_and_full_forms_read_back(self):
        r = self.r
        self.assertEqual(r.hset("h", mapping={"a": "1", "b": "2"}), 2)
        self.assertEqual(r.hgetall("h"), {"a": "1", "b": "2"})
        big = {"f%d" % i: "v%d" % i for i in range(500)}
        self.assertEqual(r.hset("big", mapping=big), 500)
        self.assertEqual(r.hgetall("big"), big)
        self.assertEqual(r.hlen("big"), 500)
        self.assertEqual(r.hdel("big", *["f%d" % i for i in range(495)]), 495)
        self.assertEqual(r.hgetall("big"), {"f%d" % i: "v%d" % i for i in range(495, 500)})
        self.assertEqual(r.hmget("big", ["f499", "nope"]), ["v499", None])
        self.assertEqual(r.hdel("big", "f495", "f496", "f497", "f498", "f499"), 5)
        self.assertEqual(r.exists("big"), 0)

    def test_increments_scan_and_random_fields(self):
        r = self.r
        self.assertEqual(r.hincrby("n", "c", 5), 5)
        self.assertEqual(r.hincrbyfloat("n", "x", 1.5), 1.5)
        r.hset("h", mapping={"f%d" % i: str(i) for i in range(25)})
        seen = {}
        cursor = 0
        cursors = []
        while True:
            cursor, page = r.hscan("h", cursor)
            cursors.append(cursor)
            seen.update(page)
            if cursor == 0:
                break
        self.assertEqual(cursors, [15, 5, 0])  # positions from the top down
        self.assertEqual(len(seen), 25)
        self.assertEqual(len(r.hrandfield("h", -30)), 30)
        self.assertEqual(len(set(r.hrandfield("h", 30))), 25)
        self.assertEqual(r.copy("h", "copy"), True)
        self.assertEqual(r.hgetall("copy"), r.hgetall("h"))
        self.assertEqual(r.type("copy"), "hash")

    def test_redis_cli_and_extensions(self):
        port = str(self.server.port)

        def cli(*args):
            out = subprocess.run(["redis-cli", "-p", port] + list(args), capture_output=True, timeout=15, text=True)
            return out.stdout

        self.assertEqual(cli("SKELDA.HSETGT", "h", "f", "10"), "1\n")
        self.assertEqual(cli("SKELDA.HSETGT", "h", "f", "5"), "0\n")
        self.assertEqual(cli("SKELDA.HCAD", "h", "f", "10"), "1\n")
        self.assertEqual(cli("EXISTS", "h"), "0\n")
        self.assertEqual(cli("SKELDA.RT.HSET", "h", "a", "1"), "1\n")
        self.assertIn("rt", cli("SKELDA.MEMORY", "h"))
        self.assertIn("ERR wrong number of arguments for 'SKELDA.RT.HSET' command", cli("SKELDA.RT.HSET", "h", "a"))
        self.assertIn("ERR hash value is not an integer or out of range",
                      cli("HINCRBY", "h", "a", "9223372036854775807"))
        self.assertIn("hash_heap_allocated_bytes:", cli("INFO", "memory"))

    def test_exact_reply_bytes(self):
        s = self.server.connect()
        self.assertEqual(raw(s, "HSET", "h", "a", "1", "b", "2", expected=b":2\r\n"), b":2\r\n")
        expected = b"*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n"
        self.assertEqual(raw(s, "HGETALL", "h", expected=expected), expected)
        self.assertEqual(raw(s, "HGETALL", "nope", expected=b"*0\r\n"), b"*0\r\n")
        self.assertEqual(raw(s, "HGET", "h", "zz", expected=b"$-1\r\n"), b"$-1\r\n")
        s.sendall(command("HELLO", "3"))
        s.recv(65536)  # the HELLO map
        expected = b"%2\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\nb\r\n$1\r\n2\r\n"
        self.assertEqual(raw(s, "HGETALL", "h", expected=expected), expected)
        self.assertEqual(raw(s, "HGETALL", "nope", expected=b"%0\r\n"), b"%0\r\n")
        self.assertEqual(raw(s, "HGET", "h", "zz", expected=b"_\r\n"), b"_\r\n")
        expected = b"*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$1\r\nb\r\n"
        self.assertEqual(raw(s, "HSCAN", "h", "0", "NOVALUES", expected=expected), expected)
        expected = b"$3\r\n1.5\r\n"
        self.assertEqual(raw(s, "HINCRBYFLOAT", "h", "x", "1.5", expected=expected), expected)
        s.close()


if __name__ == "__main__":
    unittest.main()
