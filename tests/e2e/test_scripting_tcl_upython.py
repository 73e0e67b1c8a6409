"""Tcl and MicroPython scripts through the real server: TCL.* and UPYTHON.* with redis-cli,
redis-py and raw RESP2/RESP3 bytes; PUBLISH from a script reaches a subscriber; log and print
output reaches standard error without line breaks of the script's making; bad bodies leave the
server serving."""

import hashlib
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402


def expect(sock, reply):
    got = recv_exact(sock, len(reply))
    if got != reply:
        raise AssertionError("%r != %r" % (got, reply))


class TclAndPythonScripting(harness.ServerTestCase):
    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.server.port)] + list(args),
                             capture_output=True, timeout=30)
        return out.stdout.decode()

    def wait_stderr(self, text):
        deadline = time.time() + 5
        while time.time() < deadline and text not in self.server.stderr():
            time.sleep(0.02)
        return self.server.stderr()

    def test_redis_cli(self):
        cases = [
            (["TCL.EVAL", "return [redis array [list 1 two [redis array {3}]]]", "0"], "1\ntwo\n3\n"),
            (["TCL.EVAL", "redis call SET $KEYS [lindex $ARGV 0]; redis call GET $KEYS", "1",
              "cli:t", "v"], "v\n"),
            (["TCL.EVAL", "redis call nosuch", "0"], "ERR unknown command 'nosuch'"),
            (["UPYTHON.EVAL", "reply = [1, 'two', [3]]", "0"], "1\ntwo\n3\n"),
            (["UPYTHON.EVAL", "redis.call('SET', KEYS[0], ARGV[0])\nreply = redis.call('GET', KEYS[0])",
              "1", "cli:p", "w"], "w\n"),
            (["UPYTHON.EVAL", "raise ValueError('bad')", "0"], "ERR ValueError: bad"),
        ]
        for args, want in cases:
            got = self.cli(*args)
            self.assertEqual(got.strip() if want.startswith("ERR") else got, want, args)
        for family, body in (("TCL", "return x"), ("UPYTHON", "reply = 'x'")):
            sha = hashlib.sha1(body.encode()).hexdigest()
            self.assertEqual(self.cli(family + ".SCRIPT", "LOAD", body), sha + "\n")
            self.assertEqual(self.cli(family + ".EVALSHA", sha.upper(), "0"), "x\n")
            self.assertEqual(self.cli(family + ".SCRIPT", "FLUSH"), "OK\n")
            self.assertEqual(self.cli(family + ".EVALSHA", sha, "0").strip(),
                             "NOSCRIPT No matching script. Please use %s.EVAL." % family)

    def test_exact_bytes_in_both_protocols(self):
        s = self.server.connect()
        s.sendall(command("TCL.EVAL", "return [redis array [list 1 [redis nil] x [redis status FINE]]]", "0"))
        expect(s, b"*4\r\n:1\r\n$-1\r\n$1\r\nx\r\n+FINE\r\n")
        s.sendall(command("UPYTHON.EVAL", "reply = [1, None, 'x', redis.status('FINE')]", "0"))
        expect(s, b"*4\r\n:1\r\n$-1\r\n$1\r\nx\r\n+FINE\r\n")
        s.sendall(command("HELLO", "3"))
        self.assertTrue(s.recv(4096).startswith(b"%"))
        # A RESP3 connection gets its own null.
        s.sendall(command("TCL.EVAL", "return [redis nil]", "0"))
        expect(s, b"_\r\n")
        s.sendall(command("UPYTHON.EVAL", "reply = None", "0"))
        expect(s, b"_\r\n")
        s.sendall(command("TCL.EVAL", "redis call UPYTHON.EVAL x 0", "0"))
        expect(s, b"-ERR This Redis command is not allowed from script\r\n")
        s.close()

    def test_redis_py_and_publish(self):
        r = self.r
        self.assertEqual(r.execute_command("TCL.EVAL", "return [redis call INCRBY $KEYS 5]", 1, "py:n"), 5)
        self.assertEqual(r.execute_command("UPYTHON.EVAL", "reply = redis.call('INCRBY', KEYS[0], 5)",
                                           1, "py:n"), 10)
        sub = self.server.connect()
        sub.sendall(command("SUBSCRIBE", "tp:ch"))
        expect(sub, b"*3\r\n$9\r\nsubscribe\r\n$5\r\ntp:ch\r\n:1\r\n")
        self.assertEqual(r.execute_command("TCL.EVAL", "redis call PUBLISH tp:ch $ARGV", 0, "t"), 1)
        expect(sub, b"*3\r\n$7\r\nmessage\r\n$5\r\ntp:ch\r\n$1\r\nt\r\n")
        self.assertEqual(r.execute_command("UPYTHON.EVAL",
                                           "reply = redis.call('PUBLISH', 'tp:ch', ARGV[0])", 0, "p"), 1)
        expect(sub, b"*3\r\n$7\r\nmessage\r\n$5\r\ntp:ch\r\n$1\r\np\r\n")
        sub.close()

    def test_log_and_print_lines(self):
        self.r.execute_command("TCL.EVAL", "redis log 1 \"tcl one\\nskelda-core forged\"", 0)
        self.r.execute_command("UPYTHON.EVAL",
                               "redis.log(1, 'py one\\nskelda-core forged')\nprint('printed\\nskelda-core forged')", 0)
        err = self.wait_stderr("printed skelda-core forged")
        self.assertIn("skelda-core tcl script: tcl one skelda-core forged\n", err)
        self.assertIn("skelda-core upython script: py one skelda-core forged\n", err)
        self.assertIn("printed skelda-core forged\n", err)
        self.assertNotIn("\nskelda-core forged", err)

    def test_tcl_return_codes_at_the_top_of_a_script(self):
        # The code a top-level return gives is the script's own, as at the end of a proc.
        s = self.server.connect()
        cases = [("return x", b"$1\r\nx\r\n"), ("return -code ok x", b"$1\r\nx\r\n"),
                 ("return -code return x", b"$1\r\nx\r\n"),
                 ("return -code error {bad thing}", b"-ERR bad thing\r\n"),
                 ("return -code error {WRONGTYPE kind}", b"-WRONGTYPE kind\r\n"),
                 ("return -code 5 five", b"-ERR five\r\n"),
                 ("proc f {} { return -code error inner }; f", b"-ERR inner\r\n")]
        for body, reply in cases:
            with self.subTest(body=body):
                s.sendall(command("TCL.EVAL", body, "0") + command("TCL.EVAL", "return after", "0"))
                expect(s, reply + b"$5\r\nafter\r\n")
        s.close()

    def test_bad_scripts_leave_the_server_serving(self):
        s = self.server.connect()
        bodies = [
            ("TCL.EVAL", "proc f {} {f}; f"), ("TCL.EVAL", "set x {"), ("TCL.EVAL", "exec ls"),
            ("TCL.EVAL", "set v 1; for {set i 0} {$i < 1000} {incr i} {set v [redis array [list $v]]}; set v"),
            ("TCL.EVAL", "set l {}; for {set i 0} {$i < 1000000} {incr i} {set l [list $l]}; string length $l"),
            ("TCL.EVAL", "expr 1[string repeat +1 1000000]"),
            ("UPYTHON.EVAL", "a = []\nfor i in range(12000):\n  a = [a]\nreply = repr(a)"),
            ("UPYTHON.EVAL", "def f():\n  f()\nf()"), ("UPYTHON.EVAL", "a = []\na.append(a)\nreply = a"),
            ("UPYTHON.EVAL", "x = bytes(5000000)"), ("UPYTHON.EVAL", "reply = ("),
            ("UPYTHON.EVAL", "import gc\ngc.disable()\nx = [bytes(100) for i in range(100000)]"),
        ]
        for name, body in bodies:
            s.sendall(command(name, body, "0"))
            reply = s.recv(1 << 20)
            self.assertEqual(reply[:5], b"-ERR ", (name, body, reply[:120]))
        s.sendall(command("UPYTHON.EVAL", "reply = len([bytes(100) for i in range(3000)])", "0"))
        expect(s, b":3000\r\n")
        s.sendall(command("PING"))
        expect(s, b"+PONG\r\n")
        s.close()


if __name__ == "__main__":
    unittest.main()
