"""A follower reaching its leader over TLS, verified against a CA file; the non-loopback address is a
test host inside a private network namespace."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from test_replication import Node, wait_for  # noqa: E402

IN_PRIVATE_NETWORK = harness.run_in_private_network(__file__) if __name__ == "__main__" else False


def make_certificate(directory, name, san):
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True, timeout=60)
    return cert, key


class ReplicaTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not IN_PRIVATE_NETWORK:
            raise unittest.SkipTest("no private network namespace for a non-loopback address")
        cls.address = harness.TEST_HOST_ADDRESS
        cls.dir = tempfile.mkdtemp(prefix="skelda-rtls-")
        cls.cert, cls.key = make_certificate(cls.dir, "leader", "IP:%s,DNS:leader.test" % cls.address)
        cls.other_ca, _ = make_certificate(cls.dir, "stranger", "DNS:stranger.test")
        cls.tls_port = harness.free_port()
        cls.leader = Node(cls.dir, ["--listen", "%s:%d" % (cls.address, cls.tls_port), "--tls-cert-file", cls.cert,
                                    "--tls-key-file", cls.key], port=cls.tls_port)
        assert cls.leader.cli("SAVE", "base.scsn") == "OK\n"
        cls.nodes = [cls.leader]

    @classmethod
    def tearDownClass(cls):
        for n in reversed(getattr(cls, "nodes", [])):
            n.stop()

    def follower(self, *extra):
        n = Node(self.dir, ["--replica-tcp", self.address, str(self.tls_port), "--load", "base.scsn"] + list(extra))
        self.nodes.append(n)
        return n

    def test_verified_by_address_and_by_name(self):
        by_ip = self.follower("--replica-tls-ca-file", self.cert)
        by_name = self.follower("--replica-tls-ca-file", self.cert, "--replica-tls-server-name", "leader.test")
        for f in (by_ip, by_name):
            self.assertIn("connected replica source TLS TCP %s:%d" % (self.address, self.tls_port), f.stdout())
        self.leader.cli("SET", "secure", "yes")
        for f in (by_ip, by_name):
            wait_for(lambda f=f: f.cli("GET", "secure") == "yes\n", "TLS follower sees the write")

    def test_untrusted_or_misnamed_certificates_are_refused(self):
        cases = [
            (["--replica-tls-ca-file", self.other_ca], "could not connect to upstream TLS TCP %s:%d: " %
             (self.address, self.tls_port)),
            (["--replica-tls-ca-file", self.cert, "--replica-tls-server-name", "wrong.test"],
             "replica TLS certificate verification failed: "),
        ]
        for extra, text in cases:
            f = self.follower(*extra)
            self.assertIn("initial replica connection failed: ", f.stderr(), extra)
            self.assertIn(text, f.stderr(), extra)
            self.assertEqual(f.info()["replica_state"], "reconnecting")
            f.stop()


if __name__ == "__main__":
    unittest.main()
