"""TLS on non-loopback listeners, with the plaintext loopback listener on the same port.

The non-loopback address is a test host inside a private network namespace."""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402


IN_PRIVATE_NETWORK = harness.run_in_private_network(__file__) if __name__ == "__main__" else False


def non_loopback_ipv4():
    return harness.TEST_HOST_ADDRESS if IN_PRIVATE_NETWORK else None


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.address = non_loopback_ipv4()
        if cls.address is None:
            raise unittest.SkipTest("no non-loopback IPv4 address")
        cls.dir = tempfile.mkdtemp(prefix="skelda-tls-")
        cls.cert = os.path.join(cls.dir, "cert.pem")
        cls.key = os.path.join(cls.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key, "-out",
                        cls.cert, "-days", "1", "-subj", "/CN=skelda-test"], check=True, capture_output=True,
                       timeout=60)
        cls.port = harness.free_port()
        cls.server = harness.Server(["--listen", "%s:%d" % (cls.address, cls.port), "--tls-cert-file", cls.cert,
                                     "--tls-key-file", cls.key], port=cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def tls_connect(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection((self.address, self.port), timeout=10)
        return ctx.wrap_socket(raw)

    def test_startup_lines(self):
        out = self.server.stdout()
        self.assertIn("skelda-core: TLS 1.2+ enabled for non-loopback TCP listeners\n", out)
        self.assertIn("skelda-core listening on tls://%s:%d\n" % (self.address, self.port), out)
        self.assertIn("skelda-core listening on tcp://127.0.0.1:%d\n" % self.port, out)

    def test_redis_cli_over_tls(self):
        out = subprocess.run(["redis-cli", "--tls", "--insecure", "-h", self.address, "-p", str(self.port),
                              "SET", "tls", "works"], capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"OK\n", out.stderr)
        out = subprocess.run(["redis-cli", "--tls", "--cacert", self.cert, "--insecure", "-h", self.address,
                              "-p", str(self.port), "GET", "tls"], capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"works\n", out.stderr)

    def test_pipelined_large_replies_over_tls(self):
        s = self.tls_connect()
        value = "t" * 60000
        s.sendall(command("SET", "tbig", value))
        self.assertEqual(recv_exact(s, 5), b"+OK\r\n")
        n = 50
        s.sendall(command("GET", "tbig") * n)
        one = b"$60000\r\n" + value.encode() + b"\r\n"
        self.assertEqual(recv_exact(s, len(one) * n, timeout=20), one * n)
        s.close()

    def test_plaintext_loopback_on_the_same_port(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        s.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(s, 7), b"+PONG\r\n")
        s.close()

    def test_plaintext_on_the_tls_port_is_not_served(self):
        s = socket.create_connection((self.address, self.port), timeout=10)
        s.sendall(b"PING\r\n")
        s.settimeout(5)
        try:
            data = s.recv(100)
        except (ConnectionResetError, socket.timeout):
            data = b""
        self.assertNotIn(b"PONG", data)
        s.close()
        # The server survives the bad handshake.
        t = self.tls_connect()
        t.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(t, 7), b"+PONG\r\n")
        t.close()


class TlsSetupFailures(unittest.TestCase):
    def test_non_loopback_listener_without_identity_fails(self):
        address = non_loopback_ipv4()
        if address is None:
            self.skipTest("no non-loopback IPv4 address")
        server = harness.Server(["--listen", "%s:%d" % (address, harness.free_port())], wait=False)
        self.assertIn(server.proc.wait(10), (1, 2))
        # Start-up or the server refuses it, each in its own words.
        self.assertRegex(server.stderr(), r"skelda-core: non-loopback .*require")

    def test_missing_certificate_fails_with_status_1(self):
        server = harness.Server(["--tls-cert-file", "/nonexistent.pem", "--tls-key-file", "/nonexistent.key"],
                                wait=False)
        self.assertEqual(server.proc.wait(10), 1)
        self.assertIn("skelda-core: TLS setup failed: could not load TLS certificate chain", server.stderr())


if __name__ == "__main__":
    unittest.main()
