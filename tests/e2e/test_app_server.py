"""skelda-core started the way operators start it: the documented invocation
serves redis-cli, prints its start-up lines on the right streams and exits 0
on SIGTERM; engine options reach a running store."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import bin_dir, free_port, skip_if_sanitized  # noqa: E402

PROGRAM = os.path.join(bin_dir(), "skelda-core")


class Running(object):
    def __init__(self, args, ready_port=None, ready_unix=None, launcher=()):
        self.dir = tempfile.mkdtemp(prefix="skelda-app-")
        self.out_path = os.path.join(self.dir, "out")
        self.err_path = os.path.join(self.dir, "err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(list(launcher) + [PROGRAM] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("exited %d: %s" % (self.proc.returncode, self.err()))
            if self.cli(ready_port, ready_unix, "PING", check=False) == "PONG":
                return
            time.sleep(0.05)
        self.stop()
        raise AssertionError("never answered PING: " + self.err())

    @staticmethod
    def cli(port, unix, *args, check=True):
        where = ["-s", unix] if unix else ["-h", "127.0.0.1", "-p", str(port)]
        proc = subprocess.run(["redis-cli"] + where + list(args), capture_output=True, timeout=15,
                              stdin=subprocess.DEVNULL)
        if check:
            assert proc.returncode == 0, proc.stderr
        return proc.stdout.decode().rstrip("\n")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode()

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode()


class DocumentedInvocation(unittest.TestCase):
    def test_bind_and_port_serve_redis_cli(self):
        port = free_port()
        server = Running(["--bind", "127.0.0.1", "--port", str(port)], ready_port=port)
        try:
            cli = lambda *a: Running.cli(port, None, *a)  # noqa: E731
            self.assertEqual(cli("SET", "greeting", "hello"), "OK")
            self.assertEqual(cli("GET", "greeting"), "hello")
            self.assertEqual(cli("INCR", "counter"), "1")
            self.assertEqual(cli("DEL", "greeting"), "1")
            self.assertEqual(cli("EXISTS", "greeting"), "0")
        finally:
            status = server.stop()
        self.assertEqual(status, 0)
        lines = server.out().splitlines()
        self.assertRegex(lines[0], r"^skelda-core SIMD caps: selected=\w+ sse2=[01] neon=[01] avx2=[01] avx512f=[01] "
                                   r"avx512bw=[01] avx512vl=[01] lsx=[01] lasx=[01] crc32=[01]$")
        # A loopback-only configuration places nothing and prints no NUMA line.
        self.assertFalse(any(l.startswith("skelda-core NUMA:") for l in lines), lines)
        self.assertIn("skelda-core listening on tcp://127.0.0.1:%d" % port, server.out())
        self.assertNotIn("error", server.err().lower())

    def test_unix_socket_alone_still_gets_the_loopback_port(self):
        port = free_port()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "s.sock")
            server = Running(["--unixsocket", path, "--port", str(port)], ready_unix=path)
            try:
                self.assertEqual(Running.cli(None, path, "SET", "k", "v"), "OK")
                self.assertEqual(Running.cli(port, None, "GET", "k"), "v")
            finally:
                self.assertEqual(server.stop(), 0)

    def test_engine_options_reach_the_store(self):
        port = free_port()
        server = Running(["--port", str(port), "--maxmemory", "64mb", "--use-lz4", "16", "--lz4-compress-level", "3",
                          "--list-implementation", "pma", "--hash-listpack-max-entries", "blob",
                          "--block-shrink", "off", "--max-output-buffer-mib", "8", "--cpu", "0"],
                         ready_port=port)
        try:
            value = "x" * 5000
            self.assertEqual(Running.cli(port, None, "SET", "big", value), "OK")
            self.assertEqual(Running.cli(port, None, "GET", "big"), value)
            self.assertEqual(Running.cli(port, None, "STRLEN", "big"), "5000")
        finally:
            self.assertEqual(server.stop(), 0)
        self.assertRegex(server.out(), r"skelda-core NUMA: node \d+ selected explicitly, CPU 0\n")

    @skip_if_sanitized("AddressSanitizer intercepts mlockall and reports success without locking, so "
                       "the warning cannot appear")
    def test_failed_memory_lock_only_warns(self):
        # Without CAP_IPC_LOCK and with a tiny RLIMIT_MEMLOCK, mlockall fails.
        wrapper = ["setpriv", "--bounding-set=-ipc_lock", "--inh-caps=-ipc_lock", "prlimit", "--memlock=65536"]
        if subprocess.run(wrapper + ["true"], capture_output=True).returncode != 0:
            self.skipTest("cannot drop the memory-lock capability here")
        port = free_port()
        server = Running(["--port", str(port)], ready_port=port, launcher=wrapper)
        try:
            self.assertEqual(Running.cli(port, None, "SET", "k", "v"), "OK")
        finally:
            self.assertEqual(server.stop(), 0)
        self.assertIn("skelda-core: warning: mlockall failed: Cannot allocate memory; memory may be swapped (raise "
                      "RLIMIT_MEMLOCK or grant the process permission to lock memory)\n", server.err())


def local_interface_address():
    """(interface, IPv4 address) of a non-loopback interface of this machine, or None."""
    proc = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True)
    for line in proc.stdout.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[1] != "lo" and fields[2] == "inet":
            return fields[1].rstrip(":"), fields[3].split("/")[0]
    return None


def single_node():
    try:
        nodes = [e for e in os.listdir("/sys/devices/system/node") if e.startswith("node") and e[4:].isdigit()]
    except OSError:
        return None
    return int(nodes[0][4:]) if len(nodes) == 1 else None


class Placement(unittest.TestCase):
    def test_single_node_machine_places_on_its_node_from_the_interface(self):
        found, node = local_interface_address(), single_node()
        if found is None or node is None:
            self.skipTest("needs one NUMA node and a non-loopback interface")
        _, address = found
        port = free_port()
        # Served on the interface address (never contacted here) and on 127.0.0.1.
        server = Running(["--trusted-listen", "%s:%d" % (address, port)], ready_port=port)
        try:
            self.assertEqual(Running.cli(port, None, "PING"), "PONG")
        finally:
            self.assertEqual(server.stop(), 0)
        self.assertIn("skelda-core NUMA: node %d selected from transport hardware\n" % node, server.out())
        self.assertIn("skelda-core: warning: trusted plaintext TCP listener %s:%d has no transport encryption\n"
                      % (address, port), server.err())


if __name__ == "__main__":
    unittest.main()
