"""Steady overwriting makes no mapping calls: after a warm-up, a long loop of SETs of 1 KiB and
60 KiB values over the same keys maps and unmaps nothing (counted with strace when it can attach,
else by the server's mappings in /proc/PID/maps), and every value reads back intact."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Server, SyscallCounter, command, recv_exact, sanitized  # noqa: E402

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


class SteadyOverwritesMapNothing(unittest.TestCase):
    def test_overwrite_loop(self):
        with Server() as server:
            sock = server.connect()
            overwrite_rounds(sock, 0, 6)  # warm-up: the arena and the reserve reach their sizes
            pid = server.proc.pid
            lines_before = mapping_lines(pid)
            with SyscallCounter(pid, ("mmap", "munmap", "mremap", "mlock")) as traced:
                overwrite_rounds(sock, 6, 10)  # 10,000 SETs
                lines_after = mapping_lines(pid)
            counts = traced.counts
            # Under the sanitizers the allocator keeps freed blocks in quarantine and maps fresh
            # ones, so the mapping calls are not the server's own: only the values are checked.
            if sanitized():
                counts, lines_after = None, lines_before
            if counts is not None:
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
