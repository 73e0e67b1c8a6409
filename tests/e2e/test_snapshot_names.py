"""A snapshot name a client sends never forges a log line: a name holding a control character is
refused with an error reply by every command that takes one, and nothing is saved or logged."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command  # noqa: E402

REFUSED = b"-ERR snapshot path must not contain control characters\r\n"


class ControlCharactersInSnapshotNames(harness.ServerTestCase):

    def test_every_name_taking_command_refuses_them(self):
        s = self.server.connect()
        s.settimeout(10)
        reader = s.makefile("rb")
        names = ["x\nskelda-core: FORGED", "x\rskelda-core: FORGED", "x\tFORGED", "x\x1b[2KFORGED",
                 "x\x7fFORGED", "sub/x\x00FORGED"]
        # (SKELDA.LOAD is refused on a running server before it looks at the name.)
        for cmd in ("SAVE", "BGSAVE", "SKELDA.SAVE", "SKELDA.BGSAVE"):
            for name in names:
                with self.subTest(command=cmd, name=name):
                    s.sendall(command(cmd, name))
                    self.assertEqual(reader.readline(), REFUSED)
        # A plain name still saves (and the refusals above did not start a save).
        s.sendall(command("BGSAVE", "plain.scsn"))
        self.assertEqual(reader.readline(), b"+Background saving started\r\n")
        deadline = time.time() + 10
        while "plain.scsn completed" not in self.server.stdout() and time.time() < deadline:
            time.sleep(0.05)
        s.close()
        os.unlink(os.path.join(os.readlink("/proc/%d/cwd" % self.server.proc.pid), "plain.scsn"))
        logs = self.server.stdout() + self.server.stderr()
        self.assertIn("background save of plain.scsn completed", logs)
        self.assertNotIn("FORGED", logs)


if __name__ == "__main__":
    unittest.main()
