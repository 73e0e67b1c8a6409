"""Saves that the system refuses to let finish: a file-size limit on the server, and a full disk.
The failure is reported to the client, the server goes on serving, the previous snapshot stays
whole and no temporary is left behind."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

SAVE_FAILED = "ERR snapshot save failed\n"
STARTED = "Background saving started\n"


def cli(port, *args, stdin=None):
    out = subprocess.run(["redis-cli", "-p", str(port)] + list(args), input=stdin, capture_output=True,
                         text=True, timeout=60).stdout
    return out.rstrip("\n") + "\n"


def wait_until(predicate, timeout=20.0):
    deadline = time.time() + timeout * (3 if harness.sanitized() else 1)
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class SaveBeyondALimit(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="skelda-save-limit-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def server(self, workdir, prefix=(), args=()):
        port = harness.free_port()
        err = open(os.path.join(self.dir, "stderr"), "ab")
        proc = subprocess.Popen(list(prefix) + [harness.server_binary(), "--bind", "127.0.0.1", "--port", str(port)] + list(args),
                                cwd=workdir, stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        self.procs.append(proc)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return proc.poll() is not None
        self.assertTrue(wait_until(listening, 10))
        self.assertIsNone(proc.poll(), self.log())
        return proc, port

    def log(self):
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read().decode(errors="replace")

    def check_failed_saves(self, workdir, proc, port):
        """A small snapshot fits; after the keyspace grew, SAVE and BGSAVE of it must fail."""
        self.assertEqual(cli(port, "SET", "old", "1"), "OK\n")
        self.assertEqual(cli(port, "SAVE"), "OK\n")
        cli(port, stdin="".join("SET k%d %s\n" % (i, "v" * 1000) for i in range(300)))
        self.assertEqual(cli(port, "SAVE"), SAVE_FAILED)
        self.assertEqual(cli(port, "PING"), "PONG\n", self.log())
        self.assertEqual(cli(port, "BGSAVE"), STARTED)
        self.assertTrue(wait_until(lambda: "background save of dump.scsn FAILED" in self.log()), self.log())
        self.assertIn("rdb_last_bgsave_status:err", cli(port, "INFO"))
        self.assertEqual(cli(port, "PING"), "PONG\n", self.log())
        self.assertEqual(sorted(os.listdir(workdir)), ["dump.scsn"])
        # The snapshot from before the failures still loads, with what it held then.
        proc.terminate()
        proc.wait(30)
        self.assertIsNone(harness.sanitizer_report(self.log()))
        _, port = self.server(workdir, args=["--load", "dump.scsn"])
        self.assertEqual(cli(port, "DBSIZE"), "1\n")
        self.assertEqual(cli(port, "GET", "old"), "1\n")

    def test_a_file_size_limit_fails_the_save_and_keeps_the_server(self):
        work = os.path.join(self.dir, "work")
        os.mkdir(work)
        proc, port = self.server(work, ["prlimit", "--fsize=65536"])
        self.check_failed_saves(work, proc, port)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "needs root to mount a small file system")
    def test_a_full_disk_fails_the_save_and_keeps_the_server(self):
        work = os.path.join(self.dir, "disk")
        os.mkdir(work)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", work], capture_output=True).returncode:
            self.skipTest("cannot mount a tmpfs here")
        try:
            proc, port = self.server(work)
            self.check_failed_saves(work, proc, port)
        finally:
            for p in self.procs:
                if p.poll() is None:
                    p.kill()
                p.wait()
            subprocess.run(["umount", work], check=True)


if __name__ == "__main__":
    unittest.main()
