"""AUTH and HELLO AUTH against a server started with an auth file, through redis-py and redis-cli."""
import os
import subprocess
import sys
import unittest

import redis

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, make_auth_file, recv_exact  # noqa: E402

WRONGPASS = "WRONGPASS invalid username-password pair or user is disabled."


class AuthFlows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = make_auth_file([("default", "dflt"), ("alice", "secret-a")])
        cls.server = harness.Server(["--auth-file", cls.path])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def client(self, **kw):
        return redis.Redis(host="127.0.0.1", port=self.server.port, **kw)

    def test_noauth_then_one_and_two_argument_auth(self):
        r = self.client()
        with self.assertRaises(redis.exceptions.AuthenticationError):
            r.get("k")
        with self.assertRaises(redis.exceptions.ResponseError) as e:
            r.execute_command("AUTH", "secret-a")  # one argument means user "default"
        self.assertEqual(str(e.exception), WRONGPASS)
        self.assertTrue(r.execute_command("AUTH", "dflt"))
        self.assertTrue(r.set("k", "v"))
        r2 = self.client(username="alice", password="secret-a")
        self.assertEqual(r2.get("k"), b"v")

    def test_failed_auth_keeps_earlier_login(self):
        s = self.server.connect()
        s.sendall(command("AUTH", "alice", "secret-a") + command("AUTH", "alice", "nope") + command("PING"))
        expected = b"+OK\r\n-" + WRONGPASS.encode() + b"\r\n+PONG\r\n"
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.close()

    def test_hello_3_auth(self):
        s = self.server.connect()
        s.sendall(command("HELLO", "3", "AUTH", "alice", "wrong"))
        expected = b"-" + WRONGPASS.encode() + b"\r\n"
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.sendall(command("GET", "x"))
        self.assertEqual(recv_exact(s, 34), b"-NOAUTH Authentication required.\r\n")
        s.sendall(command("HELLO", "3", "AUTH", "alice", "secret-a"))
        self.assertEqual(recv_exact(s, 1), b"%")  # a RESP3 map
        s.recv(4096)
        s.sendall(command("GET", "missing"))
        self.assertEqual(recv_exact(s, 3), b"_\r\n")  # RESP3 null
        s.close()

    def test_redis_cli_wrong_password(self):
        p = subprocess.run(["redis-cli", "-p", str(self.server.port), "--user", "alice", "--pass", "bad",
                            "--no-auth-warning", "PING"], capture_output=True, timeout=30)
        self.assertIn(b"WRONGPASS", p.stdout + p.stderr)


if __name__ == "__main__":
    unittest.main()
