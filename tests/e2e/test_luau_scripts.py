"""LUAU.EVAL, LUAU.EVALSHA and LUAU.SCRIPT through the real server with redis-cli, redis-py and raw
RESP bytes; the script log on standard error."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import raw  # noqa: E402


class LuauScripts(harness.ServerTestCase):

    def cli(self, *args):
        done = subprocess.run(["redis-cli", "-p", str(self.server.port)] + list(args),
                              capture_output=True, timeout=15, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_eval_and_evalsha_with_redis_cli(self):
        self.assertEqual(self.cli("LUAU.EVAL", "return redis.call('SET', KEYS[1], ARGV[1])", "1",
                                  "cli:k", "v1"), "OK\n")
        self.assertEqual(self.cli("LUAU.EVAL", "return {redis.call('GET', KEYS[1]), 2}", "1",
                                  "cli:k"), "v1\n2\n")
        sha = self.cli("LUAU.SCRIPT", "LOAD", "return #ARGV").strip()
        self.assertEqual(len(sha), 40)
        self.assertEqual(self.cli("LUAU.EVALSHA", sha.upper(), "0", "a", "b"), "2\n")
        self.assertEqual(self.cli("LUAU.SCRIPT", "FLUSH"), "OK\n")
        self.assertIn("NOSCRIPT No matching script. Please use LUAU.EVAL.",
                      self.cli("LUAU.EVALSHA", sha, "0"))

    def test_exact_bytes_for_both_protocols(self):
        with self.server.connect() as s:
            self.assertEqual(raw(s, "LUAU.EVAL", "return nil", "0", expected=b"$-1\r\n"), b"$-1\r\n")
            expected = b"-ERR This Redis command is not allowed from script\r\n"
            self.assertEqual(raw(s, "LUAU.EVAL", "return redis.call('EVAL', 'return 1', '0')", "0",
                                 expected=expected), expected)
            hello = raw(s, "HELLO", "3", expected=b"%")
            self.assertEqual(hello, b"%")
            s.settimeout(0.5)
            try:
                while s.recv(65536):
                    pass
            except OSError:
                pass
            self.r.hset("e2e:h", "f", "1")
            expected = b"*2\r\n$1\r\nf\r\n$1\r\n1\r\n"
            self.assertEqual(raw(s, "LUAU.EVAL", "return redis.call('HGETALL', 'e2e:h')", "0",
                                 expected=expected), expected)

    def test_errors_and_isolation_with_redis_py(self):
        r = self.r
        self.assertEqual(r.execute_command("LUAU.EVAL", "leaked = 1 return leaked", 0), 1)
        self.assertIsNone(r.execute_command("LUAU.EVAL", "return leaked", 0))
        with self.assertRaises(Exception) as caught:
            r.execute_command("LUAU.EVAL", "return +", 0)
        self.assertIn("Error compiling script (new function): ", str(caught.exception))
        with self.assertRaises(Exception) as caught:
            r.execute_command("LUAU.EVAL", "local t = {} t[1] = t return t", 0)
        self.assertIn("resp return too deep", str(caught.exception))
        self.assertEqual(r.execute_command("LUAU.EVAL", "return 'alive'", 0), "alive")

    def test_log_line_cannot_forge_server_lines(self):
        self.r.execute_command("LUAU.EVAL",
                               "redis.log(redis.LOG_WARNING, 'e2e-mark\\nskelda-core: forged')", 0)
        self.assertIn("skelda-core luau script (level 3): e2e-mark skelda-core: forged\n",
                      self.server.stderr())


if __name__ == "__main__":
    unittest.main()
