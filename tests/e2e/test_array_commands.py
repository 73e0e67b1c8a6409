"""Array commands through the real server: redis-cli and redis-py as clients, raw RESP bytes for
the exact replies in RESP2 and RESP3, and the --realtime-arrays default."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, raw, recv_exact  # noqa: E402

NOT_INTEGER = b"-ERR value is not an integer or out of range\r\n"
RT_CAPACITY = b"-ERR array index exceeds fixed RT capacity (raise --array-slice-slots / --array-initial-depth)\r\n"


class ArraysWithClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.server.port)] + list(args),
                             capture_output=True, timeout=15, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def test_redis_cli_session(self):
        self.cli("DEL", "cli")
        self.assertEqual(self.cli("ARSET", "cli", "5", "a", "b", "c"), "3\n")
        self.assertEqual(self.cli("ARLEN", "cli"), "8\n")
        self.assertEqual(self.cli("ARCOUNT", "cli"), "3\n")
        # Without a terminal redis-cli prints raw values, one per line (an empty line for null).
        self.assertEqual(self.cli("ARMGET", "cli", "4", "5", "7"), "\na\nc\n")
        self.assertEqual(self.cli("ARSEEK", "cli", "100"), "1\n")
        self.assertEqual(self.cli("ARINSERT", "cli", "x", "y"), "100\n")
        self.assertEqual(self.cli("ARNEXT", "cli"), "102\n")
        self.assertEqual(self.cli("TYPE", "cli"), "array\n")
        self.assertEqual(self.cli("ARDEL", "cli", "5", "6", "7", "100", "101"), "5\n")
        self.assertEqual(self.cli("EXISTS", "cli"), "0\n")

    def test_redis_py_pipeline(self):
        import redis

        r = redis.Redis(host="127.0.0.1", port=self.server.port, decode_responses=True)
        try:
            r.delete("py")
            p = r.pipeline(transaction=False)
            for i in range(0, 2000, 7):
                p.execute_command("ARSET", "py", i, "v%d" % i)
            p.execute_command("ARCOUNT", "py")
            replies = p.execute()
            self.assertEqual(replies[-1], len(range(0, 2000, 7)))
            self.assertEqual(r.execute_command("ARGET", "py", 1995), "v1995")
            self.assertIsNone(r.execute_command("ARGET", "py", 1996))
            self.assertEqual(r.execute_command("COPY", "py", "py2"), 1)
            self.assertEqual(r.execute_command("ARLEN", "py2"), 1996)
        finally:
            r.close()

    def test_top_of_the_index_range_survives_save_and_reload(self):
        # Nothing is stored where ARGET and ARDEL cannot reach, and lengths and cursors read back
        # as the positive numbers they are, also after SAVE and a restart from the snapshot.
        top = "9223372036854775807"
        self.cli("DEL", "hi", "seek")
        self.assertIn("ERR array index out of range", self.cli("ARSET", "hi", top, "v"))
        self.assertEqual(self.cli("ARSET", "hi", "9223372036854775806", "v"), "1\n")
        self.assertEqual(self.cli("ARLEN", "hi"), top + "\n")
        self.assertEqual(self.cli("ARSEEK", "seek", "9223372036854775806"), "1\n")
        self.assertEqual(self.cli("ARINSERT", "seek", "a"), "9223372036854775806\n")
        self.assertIn("ERR array index out of range", self.cli("ARINSERT", "seek", "b"))
        self.assertEqual(self.cli("ARNEXT", "seek"), top + "\n")
        self.assertEqual(self.cli("ARCOUNT", "seek"), "1\n")
        self.assertIn("'skelda.rt.arlen'", self.cli("SKELDA.RT.ARLEN"))
        # Snapshot paths are relative to the server's working directory, which is ours.
        snap = "skelda-e2e-arrays-%d.scsn" % os.getpid()
        try:
            self.assertEqual(self.cli("SAVE", snap), "OK\n")
            with harness.Server(["--load", snap]) as again:
                def cli2(*args):
                    return subprocess.run(["redis-cli", "-p", str(again.port)] + list(args),
                                          capture_output=True, timeout=15, text=True).stdout
                self.assertEqual(cli2("ARLEN", "hi"), top + "\n")
                self.assertEqual(cli2("ARNEXT", "seek"), top + "\n")
                self.assertEqual(cli2("ARGET", "seek", "9223372036854775806"), "a\n")
                self.assertEqual(cli2("ARDEL", "seek", "9223372036854775806"), "1\n")
        finally:
            if os.path.exists(snap):
                os.remove(snap)

    def test_exact_replies_in_both_protocols(self):
        s = self.server.connect()
        try:
            self.assertEqual(raw(s, "ARGET", "missing", "0", expected=b"$-1\r\n"), b"$-1\r\n")
            self.assertEqual(raw(s, "ARGET", "missing", "-1", expected=NOT_INTEGER), NOT_INTEGER)
            self.assertEqual(raw(s, "ARMGET", "m", "1", "x", "2", expected=NOT_INTEGER), NOT_INTEGER)
            self.assertEqual(raw(s, "SKELDA.RT.ARSET", "rt", "16777216", "v", expected=RT_CAPACITY), RT_CAPACITY)
            self.assertEqual(raw(s, "EXISTS", "rt", expected=b":0\r\n"), b":0\r\n")
            self.assertEqual(raw(s, "SKELDA.RT.ARRESERVE", "res", "100", "4", "65536", expected=b":1\r\n"), b":1\r\n")
            self.assertEqual(raw(s, "ARMSET", "res", "1", "a", "1", "b", expected=b":2\r\n"), b":2\r\n")
            self.assertEqual(raw(s, "ARGET", "res", "1", expected=b"$1\r\nb\r\n"), b"$1\r\nb\r\n")
            s.sendall(command("HELLO", "3"))
            s.recv(65536)  # the HELLO map
            expected = b"*2\r\n_\r\n$1\r\nb\r\n"
            self.assertEqual(raw(s, "ARMGET", "res", "0", "1", expected=expected), expected)
            head = b"%17\r\n$14\r\nimplementation\r\n$8\r\nrealtime\r\n"
            self.assertEqual(raw(s, "SKELDA.MEMORY", "res", expected=head), head)
        finally:
            s.close()


class RealtimeDefault(unittest.TestCase):
    def test_unprefixed_commands_create_realtime_arrays(self):
        with harness.Server(["--realtime-arrays", "--array-slice-slots", "16", "--array-initial-depth", "2"]) as server:
            s = server.connect()
            try:
                # 16 x 16^2 indexes: 4096 is the first one past the fixed capacity.
                self.assertEqual(raw(s, "ARSET", "k", "4095", "v", expected=b":1\r\n"), b":1\r\n")
                self.assertEqual(raw(s, "ARSET", "k", "4096", "v", expected=RT_CAPACITY), RT_CAPACITY)
                ok = b":1\r\n"
                self.assertEqual(raw(s, "SKELDA.CLASSIC.ARSET", "c", "4096", "v", expected=ok), ok)
            finally:
                s.close()


if __name__ == "__main__":
    unittest.main()
