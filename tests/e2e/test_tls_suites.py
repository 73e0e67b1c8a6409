"""TLS 1.2 is offered only with forward-secret AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305),
by the listener and by the replica's client alike; TLS 1.3 is unchanged. The listener's
non-loopback address is a test host inside a private network namespace."""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

IN_PRIVATE_NETWORK = harness.run_in_private_network(__file__) if __name__ == "__main__" else False

FORWARD_SECRET = ["ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"]
# Static RSA key exchange (no forward secrecy), a finite-field DHE suite and CBC suites.
REFUSED = ["AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA256", "AES256-SHA256", "AES128-SHA",
           "AES256-SHA", "DHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-SHA256", "ECDHE-RSA-AES128-SHA"]


def make_certificate(directory, san):
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=skelda-test", "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def tls12_context(side, suite):
    ctx = ssl.SSLContext(side)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.set_ciphers(suite + ":@SECLEVEL=0")
    return ctx


class ListenerSuites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not IN_PRIVATE_NETWORK:
            raise unittest.SkipTest("no private network namespace for a non-loopback address")
        cls.address = harness.TEST_HOST_ADDRESS
        cls.dir = tempfile.mkdtemp(prefix="skelda-tls-suites-")
        cert, key = make_certificate(cls.dir, "IP:" + cls.address)
        cls.port = harness.free_port()
        cls.server = harness.Server(["--listen", "%s:%d" % (cls.address, cls.port), "--tls-cert-file", cert,
                                     "--tls-key-file", key], port=cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def handshake(self, ctx):
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection((self.address, self.port), timeout=10) as raw:
            with ctx.wrap_socket(raw) as s:
                s.sendall(b"PING\r\n")
                self.assertEqual(s.recv(7), b"+PONG\r\n")
                return s.version(), s.cipher()[0]

    def test_only_forward_secret_aead_suites_in_tls12(self):
        for suite in FORWARD_SECRET:
            with self.subTest(suite=suite):
                self.assertEqual(self.handshake(tls12_context(ssl.PROTOCOL_TLS_CLIENT, suite)), ("TLSv1.2", suite))
        for suite in REFUSED:
            with self.subTest(suite=suite):
                with self.assertRaises(ssl.SSLError):
                    self.handshake(tls12_context(ssl.PROTOCOL_TLS_CLIENT, suite))
        # A client listing a refused suite first still gets a forward-secret one.
        both = tls12_context(ssl.PROTOCOL_TLS_CLIENT, "AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256")
        self.assertEqual(self.handshake(both)[1], "ECDHE-RSA-AES128-GCM-SHA256")
        modern = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.assertEqual(self.handshake(modern)[0], "TLSv1.3")


class ReplicaClientSuites(unittest.TestCase):
    """A TLS 1.2 peer standing in for a leader, offering one suite: the follower completes the
    handshake only with a forward-secret one."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-replica-suites-")
        cls.cert, cls.key = make_certificate(cls.dir, "IP:127.0.0.1")

    def follower_handshake(self, suite):
        ctx = tls12_context(ssl.PROTOCOL_TLS_SERVER, suite)
        ctx.load_cert_chain(self.cert, self.key)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        outcome = []

        def serve():
            try:
                conn, _ = listener.accept()
            except OSError as e:
                outcome.append("no connection: %s" % e)
                return
            try:
                with ctx.wrap_socket(conn, server_side=True) as s:
                    outcome.append(s.cipher()[0])
            except (ssl.SSLError, OSError) as e:
                outcome.append("refused: %s" % e)

        t = threading.Thread(target=serve)
        t.start()
        follower = harness.Server(["--replica-tcp", "127.0.0.1", str(listener.getsockname()[1]), "--replica-tls",
                                   "--replica-tls-ca-file", self.cert])
        try:
            t.join(15)
        finally:
            follower.stop()
            listener.close()
        return outcome[0] if outcome else "nothing", follower.stderr()

    def test_follower_offers_only_forward_secret_aead_suites_in_tls12(self):
        for suite in FORWARD_SECRET[:2]:
            with self.subTest(suite=suite):
                self.assertEqual(self.follower_handshake(suite)[0], suite)
        for suite in ("AES128-GCM-SHA256", "AES256-SHA", "ECDHE-RSA-AES128-SHA"):
            with self.subTest(suite=suite):
                outcome, stderr = self.follower_handshake(suite)
                self.assertTrue(outcome.startswith("refused: "), outcome)
                self.assertIn("replica TLS handshake failed", stderr)


if __name__ == "__main__":
    unittest.main()
