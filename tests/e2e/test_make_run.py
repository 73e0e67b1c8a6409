"""`make run` (its run step, on programs already built): PORT and BIND choose the listener, and a
port that another program holds is named plainly instead of a bind failure deep in the log."""

import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def make_run(*variables):
    # -o programs: the programs under test are taken as built, so only the run step runs.
    build = os.path.dirname(os.path.abspath(harness.bin_dir()).rstrip("/"))
    return subprocess.Popen(["make", "-s", "-C", ROOT, "-o", "programs", "run", "BUILD=" + build] + list(variables),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    return proc.communicate(timeout=30)[0]


class MakeRun(unittest.TestCase):
    def test_port_and_bind_choose_the_listener(self):
        port = harness.free_port()
        proc = make_run("PORT=%d" % port, "BIND=127.0.0.1")
        try:
            deadline = time.time() + 20
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                        s.sendall(b"PING\r\n")
                        self.assertEqual(s.recv(64), b"+PONG\r\n")
                    break
                except ConnectionRefusedError:
                    self.assertIsNone(proc.poll(), "make run ended early")
                    self.assertLess(time.time(), deadline, "make run did not listen on its PORT")
                    time.sleep(0.05)
        finally:
            out = stop(proc)
        self.assertIn("skelda-core listening on tcp://127.0.0.1:%d" % port, out)

    def test_a_taken_port_is_named_plainly(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            proc = make_run("PORT=%d" % port)
            try:
                out = proc.communicate(timeout=30)[0]
            finally:
                stop(proc)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("make run: 127.0.0.1:%d is already in use by another program" % port, out)
        self.assertIn("make run PORT=", out)
        self.assertNotIn("SIMD caps", out)  # refused before the server starts


if __name__ == "__main__":
    unittest.main()
