"""Files another user planted, or an operator left open: the ring a follower attaches to, the auth
file's lock and the replica password file are held to the rules of the files the programs make
themselves."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SECRET = b"Replica-Ring-Secret"
NOBODY = 65534


def wait_for(predicate, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


class AuthLockThroughALink(unittest.TestCase):
    def test_the_tool_never_creates_a_lock_through_a_symlink(self):
        tool = os.path.join(harness.bin_dir(), "skelda-core-auth")
        d = tempfile.mkdtemp(prefix="skelda-planted-lock-")
        auth = os.path.join(d, "users.auth")
        target = os.path.join(d, "elsewhere")
        os.symlink(target, auth + ".lock")
        p = subprocess.run([tool, "--file", auth, "add", "alice", "pw"], capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr.decode(), "skelda-core-auth: cannot open auth lock file '" + auth +
                         ".lock': Too many levels of symbolic links\n")
        self.assertFalse(os.path.lexists(target), "the link's target was created")
        self.assertFalse(os.path.lexists(auth), "the auth file was written without the lock")


@unittest.skipUnless(os.geteuid() == 0, "needs root to hand a file to another owner")
class FollowerOverAPlantedRing(unittest.TestCase):
    def test_follower_refuses_and_writes_nothing_into_the_ring(self):
        d = tempfile.mkdtemp(prefix="skelda-planted-ring-")
        password = os.path.join(d, "password")
        with open(password, "wb") as f:
            f.write(SECRET + b"\n")
        os.chmod(password, 0o600)
        ring = os.path.join(d, "leader.ring")
        link = os.path.join(d, "link.ring")
        leader = harness.Server(["--ring", ring, "1mb"])
        os.symlink(ring, link)
        cases = [
            ("another owner", ring, lambda: os.chown(ring, NOBODY, NOBODY),
             "the ring file is owned by another user (uid 65534)"),
            ("loose mode", ring, lambda: os.chmod(ring, 0o644),
             "the ring file is open to group or other users (mode 0644)"),
            ("symlink", link, lambda: None, "the ring file is a symbolic link"),
        ]
        try:
            for name, path, plant, reason in cases:
                with self.subTest(name):
                    os.chown(ring, 0, 0)
                    os.chmod(ring, 0o600)
                    plant()
                    follower = harness.Server(["--replica-ring", path, "--replica-auth-user", "alice",
                                               "--replica-auth-password-file", password])
                    try:
                        line = "could not connect to upstream ring " + path + ": " + reason
                        self.assertTrue(wait_for(lambda: line in follower.stderr()), follower.stderr())
                        with open(ring, "rb") as f:
                            self.assertNotIn(SECRET, f.read(), "the password reached the planted file")
                    finally:
                        follower.stop()
        finally:
            leader.stop()


if __name__ == "__main__":
    unittest.main()
