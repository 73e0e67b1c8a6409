"""A stop request (SIGTERM, SIGINT) against the real server: it logs one line and ends the process
with status 0, also while a script that never returns runs in any of the six engines. An engine
that can be interrupted ends the script with an error reply first; one that cannot (and a script
that catches the interruption) is ended by the process's own deadline. A Ctrl-C that reaches a
background save's child as well still leaves the save to finish and be put in place."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness
from test_background_saves import children, fill, temporaries, wait_until
from test_persistence import start

# How long the process may take to end after the request: the engines' interruption acts at
# once, the deadline for a script that cannot be interrupted is two seconds.
STOP_BOUND = 6.0

STOP_LINE = "skelda-core: stop requested (%s): stopping without a save"

# (command, endless script, engine name in the log, interrupted): interrupted scripts end with an
# error reply; the others hold the loop until the deadline ends the process.
ENDLESS = [
    ("EVAL", "while true do end", "Lua", True),
    ("EVAL", "while true do pcall(function() while true do end end) end", "Lua", True),
    # Hooks are per coroutine: the one running must be reached, and its resumer after it.
    ("EVAL", "coroutine.wrap(function() while true do end end)()", "Lua", True),
    ("EVAL", "local co = coroutine.create(function() while true do end end)\n"
             "while true do coroutine.resume(co) end", "Lua", True),
    ("LUAU.EVAL", "while true do end", "Luau", True),
    ("LUAU.EVAL", "coroutine.wrap(function() while true do end end)()", "Luau", True),
    ("LUAU.EVAL", "while true do pcall(function() while true do end end) end", "Luau", True),
    # Bodies that run no command of their own: {} and a lone incr.
    ("TCL.EVAL", "while 1 {}", "Tcl", True),
    ("TCL.EVAL", "set a 0; while 1 {incr a}", "Tcl", True),
    ("TCL.EVAL", "while 1 { catch { while 1 {} } }", "Tcl", True),
    ("UPYTHON.EVAL", "while True:\n    pass", "MicroPython", True),
    ("UPYTHON.EVAL", "while True:\n    try:\n        while True:\n            pass\n    except Exception:\n"
                     "        pass", "MicroPython", True),
    ("QUICKJS.EVAL", "for (;;) {}", "JavaScript", True),
    ("QUICKJS.EVAL", "for (;;) { try { for (;;) {} } catch (e) {} }", "JavaScript", True),
    ("WREN.EVAL", "while (true) {}", "Wren", False),
    # Catching every exception, the interruption included, leaves only the deadline.
    ("UPYTHON.EVAL", "while True:\n    try:\n        while True:\n            pass\n    except:\n"
                     "        pass", "MicroPython", False),
]


def read_reply_line(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    try:
        while not data.endswith(b"\r\n"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


class StopRequestTest(unittest.TestCase):
    def stop_and_wait(self, server, sig):
        started = time.monotonic()
        server.proc.send_signal(sig)
        try:
            status = server.proc.wait(STOP_BOUND * (3 if harness.sanitized() else 1))
        except Exception:
            server.proc.kill()
            server.proc.wait()
            self.fail("the server was still running %.0f s after %s" % (STOP_BOUND, sig.name))
        return status, time.monotonic() - started

    def test_idle_server_logs_the_stop_and_exits_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                server = harness.Server()
                status, _ = self.stop_and_wait(server, sig)
                self.assertEqual(status, 0)
                self.assertIn(STOP_LINE % sig.name + "\n", server.stdout())
                self.assertNotIn("script was running", server.stdout() + server.stderr())
                server.stop()

    def test_ctrl_c_reaching_a_save_child_too(self):
        # A terminal's Ctrl-C goes to the whole process group: the save child gets SIGINT as well,
        # must go on writing, and the server waits for it and puts the file in place.
        workdir = tempfile.mkdtemp(prefix="skelda-stop-")
        self.addCleanup(shutil.rmtree, workdir, True)
        proc, port = start(workdir)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        fill(port, 20000, 1000)
        saved = subprocess.run(["redis-cli", "-p", str(port), "BGSAVE", "ctrlc.scsn"], capture_output=True,
                               text=True, timeout=10).stdout
        self.assertEqual(saved, "Background saving started\n")
        child = []
        self.assertTrue(wait_until(lambda: child.extend(children(proc.pid)) or child, 10, 0.0005), "no save child")
        self.addCleanup(lambda: os.path.exists("/proc/%d" % child[0]) and os.kill(child[0], signal.SIGKILL))
        # Held once it writes, so that both signals land while it still has work to do.
        self.assertTrue(wait_until(lambda: any(os.path.getsize(os.path.join(workdir, n)) > 0
                                               for n in temporaries(workdir)), 10, 0.0005))
        os.kill(child[0], signal.SIGSTOP)
        os.kill(child[0], signal.SIGINT)
        proc.send_signal(signal.SIGINT)
        log = lambda: open(os.path.join(workdir, "stdout"), errors="replace").read()
        self.assertTrue(wait_until(lambda: "waiting for the background save" in log(), 10, 0.01))
        os.kill(child[0], signal.SIGCONT)
        self.assertEqual(proc.wait(30), 0)
        self.assertIn("skelda-core: background save of ctrlc.scsn completed\n", log())
        self.assertEqual(temporaries(workdir), [])

    def test_endless_script_in_every_engine(self):
        for index, (command, body, engine, interrupted) in enumerate(ENDLESS):
            # The two signals alternate over the table.
            sig = signal.SIGTERM if index % 2 == 0 else signal.SIGINT
            with self.subTest(command=command, body=body, signal=sig.name):
                server = harness.Server()
                client = server.connect()
                # A second script waits behind the first in the same request batch: it must not
                # run to the end either.
                client.sendall(harness.command(command, body, "0") + harness.command(command, body, "0"))
                time.sleep(0.3)
                self.assertIsNone(server.proc.poll())
                status, _ = self.stop_and_wait(server, sig)
                reply = read_reply_line(client, 2.0)
                client.close()
                out, err = server.stdout(), server.stderr()
                self.assertEqual(status, 0, err)
                if interrupted:
                    self.assertTrue(reply.startswith(b"-"), reply)
                    self.assertIn("skelda-core: stop requested (%s) while a %s script was running: "
                                  "the script was ended with an error\n" % (sig.name, engine), out)
                    self.assertIn(STOP_LINE % sig.name + "\n", out)
                    self.assertNotIn("did not end", err)
                else:
                    self.assertEqual(reply, b"")
                    self.assertIn("skelda-core: stop requested (%s) while a %s script was running: "
                                  "the script did not end within 2 s; exiting now\n" % (sig.name, engine),
                                  err)
                server.stop()


if __name__ == "__main__":
    unittest.main()
