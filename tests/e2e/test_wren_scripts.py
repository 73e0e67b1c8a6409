"""WREN.EVAL, WREN.EVALSHA and WREN.SCRIPT through the real server with redis-cli and redis-py;
print and log output on standard error."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402


class WrenScripts(harness.ServerTestCase):

    def cli(self, *args):
        done = subprocess.run(["redis-cli", "-p", str(self.server.port)] + list(args),
                              capture_output=True, timeout=15, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_eval_and_evalsha_with_redis_cli(self):
        self.assertEqual(self.cli("WREN.EVAL", "return Redis.call([\"SET\", KEYS[0], ARGV[0]])",
                                  "1", "wren:k", "v1"), "OK\n")
        self.assertEqual(self.cli("WREN.EVAL", "return [Redis.call([\"GET\", KEYS[0]]), 2]", "1",
                                  "wren:k"), "v1\n2\n")
        sha = self.cli("WREN.SCRIPT", "LOAD", "return ARGV.count").strip()
        self.assertEqual(len(sha), 40)
        self.assertEqual(self.cli("WREN.EVALSHA", sha.upper(), "0", "a", "b"), "2\n")
        self.assertEqual(self.cli("WREN.SCRIPT", "FLUSH"), "OK\n")
        self.assertIn("NOSCRIPT No matching script. Please use WREN.EVAL.",
                      self.cli("WREN.EVALSHA", sha, "0"))

    def test_errors_with_redis_py(self):
        r = self.r
        with self.assertRaises(Exception) as caught:
            r.execute_command("WREN.EVAL", "return 1\n}).call())\n})\nSystem.print(\"x\")\n"
                              "Redis.stash_(Fn.new{\nRedis.setReply_((Fn.new{", 0)
        self.assertIn("Error compiling script", str(caught.exception))
        with self.assertRaises(Exception) as caught:
            r.execute_command("WREN.EVAL", "var l = []\nl.add(l)\nreturn l", 0)
        self.assertIn("resp return too deep", str(caught.exception))
        self.assertEqual(r.execute_command("WREN.EVAL", "return \"alive\"", 0), "alive")

    def test_print_and_log_lines(self):
        self.r.execute_command("WREN.EVAL", "System.print(\"wren-mark\\nskelda-core: forged\")\n"
                               "Redis.log(3, \"wren-log\\r\\nline\")", 0)
        err = self.server.stderr()
        self.assertIn("skelda-core wren print: wren-mark\nskelda-core wren print: skelda-core: forged\n",
                      err)
        self.assertIn("skelda-core wren script (level 3): wren-log  line\n", err)


if __name__ == "__main__":
    unittest.main()
