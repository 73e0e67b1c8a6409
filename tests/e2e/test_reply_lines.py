"""No text a client sends ends an error or status line early: an argument echoed in a reply with a
CR, an LF or CR LF inside still gives exactly one line, and the reply after it is the next
request's."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command  # noqa: E402

BREAKS = {"CR": "\r", "LF": "\n", "CRLF": "\r\n"}


def read_line(sock, buffered):
    while b"\r\n" not in buffered[0]:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed")
        buffered[0] += chunk
    line, _, rest = buffered[0].partition(b"\r\n")
    buffered[0] = rest
    return line


class EchoedArgumentsStayOnOneLine(harness.ServerTestCase):

    def test_every_echoing_error_and_status_is_one_line(self):
        s = self.server.connect()
        s.sendall(command("SET", "s", "v"))
        self.assertEqual(s.recv(64), b"+OK\r\n")
        # (request built from the hostile text, what the one line must start with)
        cases = [
            (lambda t: ("EXPIRE", "s", "100", t), b"-ERR Unsupported option a"),
            (lambda t: ("PEXPIRE", "s", "100", t), b"-ERR Unsupported option a"),
            (lambda t: ("EXPIREAT", "s", "4000000000", t), b"-ERR Unsupported option a"),
            (lambda t: ("PEXPIREAT", "s", "4000000000000", t), b"-ERR Unsupported option a"),
            (lambda t: ("NO" + t + "SUCH",), b"-ERR unknown command 'NO"),
            (lambda t: ("EVAL", "return redis.error_reply(ARGV[1])", "0", t), b"-a"),
            (lambda t: ("EVAL", "return redis.status_reply(ARGV[1])", "0", t), b"+a"),
        ]
        s.close()
        for name, brk in BREAKS.items():
            text = "a" + brk + "+INJ"
            for build, start in cases:
                request = build(text)
                with self.subTest(request=request[0], line_break=name), self.server.connect() as c:
                    buffered = [b""]
                    c.sendall(command(*request) + command("PING"))
                    line = read_line(c, buffered)
                    self.assertTrue(line.startswith(start), line)
                    self.assertNotIn(b"\r", line)
                    self.assertNotIn(b"\n", line)
                    self.assertIn(b"INJ", line)
                    self.assertEqual(read_line(c, buffered), b"+PONG")
                    self.assertEqual(buffered[0], b"")


if __name__ == "__main__":
    unittest.main()
