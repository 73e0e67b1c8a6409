"""QUICKJS.EVAL, QUICKJS.EVALSHA and QUICKJS.SCRIPT through the real server with redis-cli and
redis-py; the script log on standard error."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


class QuickJsScripts(harness.ServerTestCase):

    def cli(self, *args):
        done = subprocess.run(["redis-cli", "-p", str(self.server.port)] + list(args),
                              capture_output=True, timeout=15, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_eval_and_evalsha_with_redis_cli(self):
        self.assertEqual(self.cli("QUICKJS.EVAL", "return redis.call('SET', KEYS[0], ARGV[0])",
                                  "1", "js:k", "v1"), "OK\n")
        self.assertEqual(self.cli("QUICKJS.EVAL", "return [redis.call('GET', KEYS[0]), 2, 2.5]",
                                  "1", "js:k"), "v1\n2\n2.5\n")
        sha = self.cli("QUICKJS.SCRIPT", "LOAD", "return ARGV.length").strip()
        self.assertEqual(len(sha), 40)
        self.assertEqual(self.cli("QUICKJS.EVALSHA", sha.upper(), "0", "a", "b"), "2\n")
        self.assertEqual(self.cli("QUICKJS.SCRIPT", "FLUSH"), "OK\n")
        self.assertIn("NOSCRIPT No matching script. Please use QUICKJS.EVAL.",
                      self.cli("QUICKJS.EVALSHA", sha, "0"))

    def test_errors_and_limits_with_redis_py(self):
        r = self.r
        for body, text in [("var a = []; a[0] = a; return a", "resp return too deep"),
                           ("function f() { return f(); } return f()", "RangeError"),
                           ("return redis.call('EVAL', 'return 1', 0)", "not allowed from script")]:
            with self.assertRaises(Exception) as caught:
                r.execute_command("QUICKJS.EVAL", body, 0)
            self.assertIn(text, str(caught.exception))
        self.assertEqual(r.execute_command("QUICKJS.EVAL", "return 'alive'", 0), "alive")

    def test_push_onto_array_with_trailing_holes(self):
        # A length set past the last element leaves holes that a push must not fill with
        # uninitialized values; many pushes and a collection afterwards must find sound objects.
        with self.server.connect() as sock:
            body = "var a = [1]; a.length = 3; a.push(2); return a"
            self.assertEqual(harness.raw(sock, "QUICKJS.EVAL", body, "0",
                                         expected=b"*4\r\n:1\r\n$-1\r\n$-1\r\n:2\r\n"),
                             b"*4\r\n:1\r\n$-1\r\n$-1\r\n:2\r\n")
            body = ("var a = [1,,,,]; for (var i = 0; i < 100000; i++) a.push([i]); "
                    "a = null; return 'done'")
            for _ in range(3):
                self.assertEqual(harness.raw(sock, "QUICKJS.EVAL", body, "0", expected=b"$4\r\ndone\r\n"),
                                 b"$4\r\ndone\r\n")
        self.assertEqual(self.r.ping(), True)

    def test_log_line_cannot_forge_server_lines(self):
        self.r.execute_command("QUICKJS.EVAL", "redis.log(3, 'js-mark\\nskelda-core: forged')", 0)
        self.assertIn("skelda-core quickjs script (level 3): js-mark skelda-core: forged\n",
                      self.server.stderr())


if __name__ == "__main__":
    unittest.main()
