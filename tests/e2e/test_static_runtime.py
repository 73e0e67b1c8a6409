"""Both programs carry the C++ standard library and the compiler's run-time support inside them,
so that they run on a machine whose shared libstdc++ is older or missing."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

RUNTIME_LIBRARIES = ("libstdc++", "libgcc_s")


def needed_libraries(path):
    out = subprocess.run(["readelf", "--dynamic", "--wide", path], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("[", 1)[1].split("]", 1)[0] for line in out.splitlines() if "(NEEDED)" in line]


class StaticRuntime(unittest.TestCase):
    @harness.skip_if_sanitized("the sanitizer runtimes are not what ships")
    def test_programs_need_no_shared_cxx_runtime(self):
        for program in ("skelda-core", "skelda-core-auth"):
            with self.subTest(program=program):
                needed = needed_libraries(os.path.join(harness.bin_dir(), program))
                self.assertIn("libc.so.6", needed)  # the reading worked
                self.assertEqual([n for n in needed if n.startswith(RUNTIME_LIBRARIES)], [])


if __name__ == "__main__":
    unittest.main()
