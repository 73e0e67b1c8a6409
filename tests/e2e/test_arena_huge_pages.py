"""--arena-hugetlb on a machine where no huge pages can be had: the server starts and serves, and
says at start that arena blocks stay on ordinary pages (a huge-page ring is refused instead)."""

import glob
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

NOTICE = ("skelda-core: --arena-hugetlb: no huge pages available (no huge page size, or none reserved -- "
          "see /proc/meminfo HugePages_Free); arena blocks stay on ordinary pages, and BGSAVE stays refused\n")


def huge_pages_to_be_had():
    for entry in glob.glob("/sys/kernel/mm/hugepages/hugepages-*kB"):
        for name in ("free_hugepages", "nr_overcommit_hugepages"):
            try:
                with open(os.path.join(entry, name)) as f:
                    if int(f.read().split()[0]) > 0:
                        return True
            except (OSError, ValueError, IndexError):
                pass
    return False


class ArenaHugePages(unittest.TestCase):
    @unittest.skipIf(huge_pages_to_be_had(), "this machine has huge pages to give")
    def test_start_without_huge_pages_says_so(self):
        with harness.Server(["--arena-hugetlb"]) as server:
            s = server.connect()
            s.sendall(harness.command("SET", "k", "v") + harness.command("BGSAVE"))
            reply = harness.recv_exact(s, 5)
            self.assertEqual(reply, b"+OK\r\n")
            self.assertTrue(harness.recv_exact(s, 1) == b"-")  # BGSAVE refused, as the line says
            s.close()
            self.assertEqual(server.stderr().count(NOTICE), 1, server.stderr())


if __name__ == "__main__":
    unittest.main()
