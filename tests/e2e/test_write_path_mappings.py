"""Steady overwriting makes no mapping calls: after a warm-up, a long loop of SETs of 1 KiB and
60 KiB values over the same keys maps and unmaps nothing (counted with strace when it can attach,
else by the server's mappings in /proc/PID/maps), and every value reads back intact."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server, command, recv_exact  # noqa: E402

KEYS = 1000
SIZES = (1024, 60 * 1024)


def value(i, rnd):
    size = SIZES[(i + rnd) % len(SIZES)]
    head = b"%d:%d:" % (i, rnd)
    return head + b"v" * (size - len(head))


def overwrite_rounds(sock, first, count):
    """count rounds of SET over every key, 50 commands to a write; checks every reply."""
    for rnd in range(first, first + count):
        for start in range(0, KEYS, 50):
            batch = b"".join(command("SET", "key:%d" % i, value(i, rnd)) for i in range(start, start + 50))
            sock.sendall(batch)
            assert recv_exact(sock, 5 * 50) == b"+OK\r\n" * 50


def mapping_lines(pid):
    with open("/proc/%d/maps" % pid) as f:
        return sum(1 for _ in f)


def strace_counts(path):
    counts = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
            if m:
                counts[m.group(2)] = int(m.group(1))
    return counts


class SteadyOverwritesMapNothing(unittest.TestCase):
    def test_overwrite_loop(self):
        with Server() as server:
            sock = server.connect()
            overwrite_rounds(sock, 0, 6)  # warm-up: the arena and the reserve reach their sizes
            pid = server.proc.pid
            lines_before = mapping_lines(pid)
            tracer, out = None, None
            if shutil.which("strace"):
                out = tempfile.mktemp(prefix="skelda-strace-")
                tracer = subprocess.Popen(
                    ["strace", "-f", "-c", "-e", "trace=mmap,munmap,mremap,mlock", "-o", out, "-p", str(pid)],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                if tracer.poll() is not None:  # no permission to attach
                    tracer, out = None, None
            overwrite_rounds(sock, 6, 10)  # 10,000 SETs
            lines_after = mapping_lines(pid)
            if tracer is not None:
                tracer.send_signal(signal.SIGINT)
                tracer.wait(10)
                counts = strace_counts(out)
                os.unlink(out)
                self.assertEqual(counts.get("mmap", 0), 0, counts)
                self.assertEqual(counts.get("munmap", 0), 0, counts)
                self.assertEqual(counts.get("mremap", 0), 0, counts)
            self.assertEqual(lines_after, lines_before)
            # Every key holds the value of the last round.
            for i in range(KEYS):
                v = value(i, 15)
                sock.sendall(command("GET", "key:%d" % i))
                expected = b"$%d\r\n%s\r\n" % (len(v), v)
                self.assertEqual(recv_exact(sock, len(expected)), expected)
            sock.close()


if __name__ == "__main__":
    unittest.main()
