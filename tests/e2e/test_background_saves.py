"""Background saves against the real server when things go wrong: a server killed with -9 while its
save child writes, temporaries left behind by killed saves, a stop during a save, and what INFO tells
a monitoring tool about background saves."""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from test_persistence import start as start_server  # noqa: E402

STALE_LINE = "skelda-core: removed stale temporary file "


def start(workdir, args=()):
    proc, port = start_server(workdir, args)
    if proc.poll() is not None:
        raise RuntimeError("server exited with %d" % proc.returncode)
    return proc, port


def cli(port, *args):
    out = subprocess.run(["redis-cli", "-p", str(port)] + list(args), capture_output=True, text=True,
                         timeout=60).stdout
    return out.rstrip("\n") + "\n"


def fill(port, keys, value_bytes):
    value = "v" * value_bytes
    pipe = "".join("SET k%d %s\n" % (i, value) for i in range(keys))
    subprocess.run(["redis-cli", "-p", str(port)], input=pipe, capture_output=True, text=True, timeout=120)


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def alive(pid):
    """A process that exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, timeout=20.0, step=0.01):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def info(port):
    fields = {}
    for line in cli(port, "INFO").splitlines():
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def temporaries(directory):
    return sorted(n for n in os.listdir(directory) if ".tmp." in n)


class BackgroundSaves(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="skelda-bgsave-")
        self.procs = []
        self.strays = []

    def tearDown(self):
        for pid in self.strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def server(self, *args):
        proc, port = start(self.dir, args)
        self.procs.append(proc)
        return proc, port

    def log(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read().decode(errors="replace")

    def save_child(self, proc):
        """The pid of the server's save child, stopped once it has written its first bytes (so it
        is past its start-up and certainly still writing)."""
        found = []
        self.assertTrue(wait_until(lambda: found.extend(children(proc.pid)) or found, 10, 0.0005),
                        "no save child")
        child = found[0]
        self.strays.append(child)

        def writing():
            for name in temporaries(self.dir):
                try:
                    if os.path.getsize(os.path.join(self.dir, name)) > 0:
                        return True
                except OSError:
                    pass
            return False
        self.assertTrue(wait_until(writing, 10, 0.0005), "the save child never wrote")
        os.kill(child, signal.SIGSTOP)
        return child

    def load_and_get(self, path, *keys):
        proc, port = self.server("--load", path)
        values = [cli(port, "GET", k) for k in keys]
        proc.terminate()
        proc.wait(10)
        return values

    def test_orphaned_save_child_never_replaces_a_newer_snapshot(self):
        proc, port = self.server()
        # Enough data that the child is still writing when it is stopped.
        fill(port, 60000, 1000)
        self.assertEqual(cli(port, "BGSAVE"), "Background saving started\n")
        child = self.save_child(proc)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "dump.scsn")))
        proc.kill()
        proc.wait()
        # The child goes with its parent, even while stopped.
        died_with_parent = wait_until(lambda: not alive(child), 3)

        proc, port = self.server()
        self.assertEqual(cli(port, "SET", "m", "x"), "OK\n")
        self.assertEqual(cli(port, "SAVE"), "OK\n")
        # Whatever the old child might still do, the newer SAVE stays.
        try:
            os.kill(child, signal.SIGCONT)
        except OSError:
            pass
        self.assertTrue(wait_until(lambda: not alive(child), 60))
        proc.terminate()
        proc.wait(10)
        # The file is the newer save's: m, and none of the keys the orphan was writing.
        self.assertEqual(self.load_and_get("dump.scsn", "m", "k1"), ["x\n", "\n"])
        self.assertTrue(died_with_parent, "the orphaned save child outlived its parent")
        # Its temporary, unlocked once it died, was removed at the next start and the removal logged.
        self.assertEqual(temporaries(self.dir), [])
        self.assertEqual(self.log("stdout").count(STALE_LINE + "dump.scsn.tmp."), 1)

    def test_stale_temporaries_are_removed_at_start_and_before_a_save(self):
        d = self.dir
        os.mkdir(os.path.join(d, "sub"))
        os.mkdir(os.path.join(d, "d.tmp.cccccccccccccccc"))
        outside = tempfile.mkdtemp(prefix="skelda-bgsave-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        with open(os.path.join(outside, "target"), "wb") as f:
            f.write(b"SCSN target")
        os.symlink(os.path.join(outside, "target"), os.path.join(d, "link.scsn.tmp.bbbbbbbbbbbbbbbb"))
        files = {
            "dump.scsn.tmp.0123456789abcdef": b"SCSN\x04\x00\x00\x00partial",  # stale snapshot: removed
            "x.scsn.tmp.00000000000000ff": b"",  # killed before its first write: removed
            "dump.scsn.tmp.0123": b"SCSN",  # not the pattern
            "dump.scsn.tmp.0123456789abcdeg": b"SCSN",  # not hexadecimal
            "dump.scsn.tmp.0123456789ABCDEF": b"SCSN",  # not what the server writes
            "notes.tmp.0123456789abcdef": b"someone else's file",  # not a snapshot
            "held.scsn.tmp.aaaaaaaaaaaaaaaa": b"SCSN in progress",  # locked by a live writer
            "sub/dump.scsn.tmp.dddddddddddddddd": b"SCSN",  # another directory: only before a save there
        }
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        held = open(os.path.join(d, "held.scsn.tmp.aaaaaaaaaaaaaaaa"), "rb")
        self.addCleanup(held.close)
        fcntl.flock(held, fcntl.LOCK_EX)

        _, port = self.server()
        self.assertEqual(sorted(os.listdir(d)), sorted([
            "sub", "d.tmp.cccccccccccccccc", "link.scsn.tmp.bbbbbbbbbbbbbbbb", "dump.scsn.tmp.0123",
            "dump.scsn.tmp.0123456789abcdeg", "dump.scsn.tmp.0123456789ABCDEF", "notes.tmp.0123456789abcdef",
            "held.scsn.tmp.aaaaaaaaaaaaaaaa", "stdout", "stderr"]))
        out = self.log("stdout")
        self.assertIn(STALE_LINE + "dump.scsn.tmp.0123456789abcdef (15 bytes)\n", out)
        self.assertIn(STALE_LINE + "x.scsn.tmp.00000000000000ff (0 bytes)\n", out)
        self.assertEqual(out.count(STALE_LINE), 2)
        with open(os.path.join(outside, "target"), "rb") as f:
            self.assertEqual(f.read(), b"SCSN target")
        self.assertEqual(os.listdir(os.path.join(d, "sub")), ["dump.scsn.tmp.dddddddddddddddd"])

        # Before a save, in the directory it writes to.
        cli(port, "SET", "k", "v")
        self.assertEqual(cli(port, "SAVE", "sub/a.scsn"), "OK\n")
        self.assertEqual(os.listdir(os.path.join(d, "sub")), ["a.scsn"])
        self.assertIn(STALE_LINE + "sub/dump.scsn.tmp.dddddddddddddddd (4 bytes)\n", self.log("stdout"))
        # Once its writer is gone, the held one goes at the next save into its directory.
        held.close()
        with open(os.path.join(d, "bg.scsn.tmp.eeeeeeeeeeeeeeee"), "wb") as f:
            f.write(b"SCSN")
        self.assertEqual(cli(port, "BGSAVE", "bg.scsn"), "Background saving started\n")
        self.assertTrue(wait_until(lambda: "background save of bg.scsn completed" in self.log("stdout")))
        self.assertNotIn("held.scsn.tmp.aaaaaaaaaaaaaaaa", os.listdir(d))
        self.assertNotIn("bg.scsn.tmp.eeeeeeeeeeeeeeee", os.listdir(d))
        self.assertIn("dump.scsn.tmp.0123", os.listdir(d))
        self.assertEqual(self.log("stdout").count(STALE_LINE), 5)

    def test_server_killed_during_save_leaves_nothing_at_the_next_start(self):
        proc, port = self.server()
        fill(port, 60000, 1000)
        saver = subprocess.Popen(["redis-cli", "-p", str(port), "SAVE"], stdout=subprocess.DEVNULL)
        self.assertTrue(wait_until(lambda: temporaries(self.dir), 20), "the save never started")
        proc.kill()
        proc.wait()
        saver.wait(10)
        self.assertEqual(len(temporaries(self.dir)), 1)
        self.server()
        self.assertEqual(temporaries(self.dir), [])
        self.assertIn(STALE_LINE + "dump.scsn.tmp.", self.log("stdout"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "dump.scsn")))

    def test_stop_during_a_background_save_still_puts_the_file_in_place(self):
        proc, port = self.server()
        fill(port, 20000, 1000)
        self.assertEqual(cli(port, "BGSAVE", "stop.scsn"), "Background saving started\n")
        child = self.save_child(proc)
        proc.terminate()
        self.assertTrue(wait_until(lambda: "waiting for the background save" in self.log("stdout"), 10))
        os.kill(child, signal.SIGCONT)
        self.assertEqual(proc.wait(30), 0)
        self.assertIn("skelda-core: background save of stop.scsn completed\n", self.log("stdout"))
        self.assertEqual(temporaries(self.dir), [])
        self.assertEqual(self.load_and_get("stop.scsn", "k19999"), ["v" * 1000 + "\n"])

    def test_info_reports_background_saves(self):
        before = int(time.time())
        proc, port = self.server()
        fields = info(port)
        self.assertEqual(fields["rdb_bgsave_in_progress"], "0")
        self.assertEqual(fields["rdb_last_bgsave_status"], "ok")
        self.assertGreaterEqual(int(fields["rdb_last_save_time"]), before)
        self.assertIn("# Persistence", cli(port, "INFO"))
        fill(port, 20000, 1000)

        # A child that dies: in progress while it runs, then err, and the log line stays.
        self.assertEqual(cli(port, "BGSAVE", "a.scsn"), "Background saving started\n")
        child = self.save_child(proc)
        self.assertEqual(info(port)["rdb_bgsave_in_progress"], "1")
        os.kill(child, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: info(port)["rdb_bgsave_in_progress"] == "0"))
        fields = info(port)
        self.assertEqual(fields["rdb_last_bgsave_status"], "err")
        self.assertIn("skelda-core: background save of a.scsn FAILED\n", self.log("stderr"))
        self.assertEqual(sorted(os.listdir(self.dir)), ["stderr", "stdout"], "the killed child's file is gone")

        # A success clears it and moves the save time; a failure before any child is err again.
        time.sleep(1.1)
        self.assertEqual(cli(port, "BGSAVE", "b.scsn"), "Background saving started\n")
        self.assertTrue(wait_until(lambda: "background save of b.scsn completed" in self.log("stdout")))
        after = info(port)
        self.assertEqual(after["rdb_last_bgsave_status"], "ok")
        self.assertGreater(int(after["rdb_last_save_time"]), int(fields["rdb_last_save_time"]))
        self.assertEqual(cli(port, "BGSAVE", "missing/c.scsn"), "Background saving started\n")
        self.assertTrue(wait_until(lambda: "background save of missing/c.scsn FAILED" in self.log("stderr")))
        self.assertEqual(info(port)["rdb_last_bgsave_status"], "err")
        # A foreground SAVE moves the save time; the last background outcome stays.
        time.sleep(1.1)
        self.assertEqual(cli(port, "SAVE", "d.scsn"), "OK\n")
        last = info(port)
        self.assertGreater(int(last["rdb_last_save_time"]), int(after["rdb_last_save_time"]))
        self.assertEqual(last["rdb_last_bgsave_status"], "err")


if __name__ == "__main__":
    unittest.main()
