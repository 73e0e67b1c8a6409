"""skelda-core-auth through the real binary: command line, messages, exit statuses, files."""
import os
import stat
import subprocess
import tempfile
import time
import unittest

BIN = os.path.abspath(os.path.join(os.environ.get("SKELDA_BIN_DIR", "build/bin"), "skelda-core-auth"))
SYNOPSIS = " [--file PATH] add|remove USERNAME PASSWORD\n"


def run(args, cwd, stdin=None):
    p = subprocess.run([BIN] + args, cwd=cwd, input=stdin, capture_output=True)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class AuthToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.cwd = self.dir.name

    def tearDown(self):
        self.dir.cleanup()

    def test_usage_errors(self):
        cases = [
            [],
            ["add"],
            ["add", "alice"],
            ["ADD", "alice", "pw"],
            ["Remove", "alice", "pw"],
            ["--FILE", "x", "add", "alice", "pw"],
            ["--file=x", "add", "alice", "pw"],
            ["--file", "x", "add", "alice"],
            ["add", "alice", "pw", "extra"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(run(args, self.cwd), (2, "", "usage: " + BIN + SYNOPSIS))
        self.assertEqual(os.listdir(self.cwd), [])

    def test_add_update_remove_round_trip(self):
        self.assertEqual(run(["add", "alice", "pw1"], self.cwd), (0, "added alice in skelda-core.auth\n", ""))
        self.assertEqual(run(["add", "alice", "pw2"], self.cwd), (0, "updated alice in skelda-core.auth\n", ""))
        path = os.path.join(self.cwd, "skelda-core.auth")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        custom = os.path.join(self.cwd, "custom")
        self.assertEqual(run(["--file", custom, "add", "bob", "-"], self.cwd, stdin=b"from stdin\r\n"),
                         (0, "added bob in " + custom + "\n", ""))
        self.assertEqual(run(["--file", custom, "add", "carol", "c"], self.cwd)[0], 0)
        err = "skelda-core-auth: username or password does not match\n"
        self.assertEqual(run(["--file", custom, "remove", "bob", "from stdin\r"], self.cwd), (1, "", err))
        self.assertEqual(run(["--file", custom, "remove", "nobody", "x"], self.cwd), (1, "", err))
        self.assertEqual(run(["--file", custom, "remove", "bob", "-"], self.cwd, stdin=b"from stdin\n"),
                         (0, "removed bob from " + custom + "\n", ""))
        self.assertEqual(run(["--file", custom, "remove", "carol", "c"], self.cwd),
                         (1, "", "skelda-core-auth: cannot remove the last auth user\n"))
        with open(custom) as f:
            self.assertEqual([line.split("\t")[0] for line in f.read().splitlines()],
                             ["skelda-core-auth-v1", "carol"])

    def test_refusals(self):
        self.assertEqual(run(["add", "alice", ""], self.cwd),
                         (1, "", "skelda-core-auth: password must not be empty\n"))
        self.assertEqual(run(["add", "alice", "-"], self.cwd, stdin=b""),
                         (1, "", "skelda-core-auth: password must not be empty\n"))
        # "--file" is an ordinary word after the first position: here it is the user name.
        self.assertEqual(run(["add", "--file", "pw"], self.cwd), (0, "added --file in skelda-core.auth\n", ""))
        self.assertEqual(run(["add", "bad name", "pw"], self.cwd),
                         (1, "", "skelda-core-auth: username must be 1-256 printable, non-whitespace ASCII bytes\n"))
        self.assertEqual(run(["remove", "alice", "pw"], self.cwd)[0], 1)

    def test_password_argument_is_wiped_while_hashing(self):
        secret = "very-secret-password"
        lock = os.path.join(self.cwd, "skelda-core.auth.lock")
        p = subprocess.Popen([BIN, "add", "alice", secret], cwd=self.cwd,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The lock file appears after the argument was wiped and before hashing starts, so
        # the command line read after it shows what other users see during the hashing.
        seen = None
        deadline = time.time() + 10
        while p.poll() is None and time.time() < deadline:
            if os.path.exists(lock):
                try:
                    with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                        seen = f.read()
                except OSError:
                    pass
                break
            time.sleep(0.001)
        p.communicate()
        self.assertEqual(p.returncode, 0)
        if seen:
            self.assertIn(b"alice", seen)
            self.assertNotIn(secret.encode(), seen)

    def test_concurrent_adds_both_land(self):
        procs = [subprocess.Popen([BIN, "add", name, "pw"], cwd=self.cwd,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for name in ("alice", "bob")]
        for p in procs:
            out, err = p.communicate()
            self.assertEqual(p.returncode, 0, err)
        with open(os.path.join(self.cwd, "skelda-core.auth")) as f:
            names = [line.split("\t")[0] for line in f.read().splitlines()[1:]]
        self.assertEqual(names, ["alice", "bob"])


if __name__ == "__main__":
    unittest.main()
