"""Helpers for end-to-end tests: start skelda-core on a free loopback port, talk raw RESP."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest


def bin_dir():
    return os.environ.get("SKELDA_BIN_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


def server_binary():
    path = os.path.join(bin_dir(), "skelda-core")
    if os.access(path, os.X_OK):
        return path
    raise RuntimeError("no server binary in " + bin_dir())


def sanitized():
    """True when the programs under test are the ASan+UBSan build (set by its CTest entries)."""
    return os.environ.get("SKELDA_SANITIZED") == "1"


def skip_if_sanitized(reason):
    """Skips a test that only the release build can show; `reason` says why."""
    return unittest.skipIf(sanitized(), "sanitizer build: " + reason)


# What a sanitizer prints when it finds a fault (it then ends the program, or fails its exit).
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def sanitizer_report(text):
    """The first sanitizer report in a program's standard error, or None."""
    for marker in SANITIZER_REPORTS:
        at = text.find(marker)
        if at >= 0:
            return text[max(0, at - 200):at + 4000]
    return None


def make_auth_file(users):
    """A users file of (user, password) pairs made by skelda-core-auth in a private temp dir."""
    tool = os.path.join(bin_dir(), "skelda-core-auth")
    if not os.access(tool, os.X_OK):
        raise unittest.SkipTest("skelda-core-auth is not built")
    d = tempfile.mkdtemp(prefix="skelda-auth-")
    os.chmod(d, 0o700)
    path = os.path.join(d, "users")
    for user, password in users:
        subprocess.run([tool, "--file", path, "add", user, password], check=True, capture_output=True, timeout=60)
    return path


def cpu_seconds(pid):
    """User and system CPU of a process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The address a test uses as "another host": it exists only on the loopback device of a network
# namespace private to the test, so traffic to it never leaves the test's own sandbox.
TEST_HOST_ADDRESS = "10.77.0.1"


def run_in_private_network(test_file):
    """Re-runs the calling test file inside a private network namespace that has TEST_HOST_ADDRESS.

    Returns True in the namespace (go on with the tests); in the parent it waits for the child and
    exits with its status. Returns False when no namespace can be made (not root, no unshare): the
    caller skips the tests that need a non-loopback address."""
    import sys
    if os.environ.get("SKELDA_PRIVATE_NETNS") == "1":
        return True
    setup = "ip link set lo up && ip addr add %s/32 dev lo" % TEST_HOST_ADDRESS
    probe = subprocess.run(["unshare", "-n", "sh", "-c", setup], capture_output=True)
    if probe.returncode != 0:
        return False
    env = dict(os.environ, SKELDA_PRIVATE_NETNS="1")
    argv = [sys.executable, os.path.abspath(test_file)] + sys.argv[1:]
    script = setup + ' && exec "$@"'
    rc = subprocess.run(["unshare", "-n", "sh", "-c", script, "sh"] + argv, env=env).returncode
    sys.exit(rc)


class Server:
    """A running server process; use as a context manager."""

    def __init__(self, args=None, port=None, wait_unix=None, wait=True):
        self.port = port or free_port()
        self.args = ["--bind", "127.0.0.1", "--port", str(self.port)] + list(args or [])
        self.dir = tempfile.mkdtemp(prefix="skelda-e2e-")
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([server_binary()] + self.args, stdout=out, stderr=err)
        if wait:
            self.wait_ready(wait_unix)

    def wait_ready(self, unix_path=None, timeout=10.0):
        deadline = time.time() + timeout * (3 if sanitized() else 1)
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %d: %s" % (self.proc.returncode, self.stderr()))
            try:
                if unix_path:
                    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                        s.connect(unix_path)
                else:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("server did not start listening: " + self.stderr())

    def connect(self, timeout=10.0):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout * (3 if sanitized() else 1))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if sanitized():
            report = sanitizer_report(self.stderr())
            if report is not None:
                raise AssertionError("the server reported a fault:\n" + report)
        return self.proc.returncode

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SyscallCounter:
    """Counts the given system calls of a running process with `strace -c` while in the block;
    `counts` is then a dict of name -> calls, or None when strace is missing or cannot attach."""

    def __init__(self, pid, calls):
        self.pid, self.calls, self.counts = pid, calls, None
        self.tracer, self.out = None, None

    def __enter__(self):
        if shutil.which("strace"):
            fd, self.out = tempfile.mkstemp(prefix="skelda-strace-")
            os.close(fd)
            self.tracer = subprocess.Popen(
                ["strace", "-f", "-c", "-e", "trace=" + ",".join(self.calls), "-o", self.out, "-p", str(self.pid)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            if self.tracer.poll() is not None:  # no permission to attach
                self.tracer = None
        return self

    def __exit__(self, *exc):
        if self.tracer is not None:
            self.tracer.send_signal(signal.SIGINT)
            self.tracer.wait(10)
            self.counts = {}
            with open(self.out) as f:
                for line in f:
                    m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
                    if m:
                        self.counts[m.group(2)] = int(m.group(1))
        if self.out is not None:
            os.unlink(self.out)


def command(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def recv_exact(sock, n, timeout=10.0):
    sock.settimeout(timeout)
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(n - len(data), 1 << 20))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def recv_until_closed(sock, timeout=10.0):
    sock.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def roundtrip(sock, request, expected_len):
    sock.sendall(request)
    return recv_exact(sock, expected_len)


def raw(sock, *args, expected):
    """Sends one command and returns as many reply bytes as expected."""
    sock.sendall(command(*args))
    return recv_exact(sock, len(expected))


class ServerTestCase(unittest.TestCase):
    """One server for the whole class (started with `server_args`) and a redis-py client `r` on it."""

    server_args = []

    @classmethod
    def setUpClass(cls):
        cls.server = Server(cls.server_args)
        import redis

        cls.r = redis.Redis(host="127.0.0.1", port=cls.server.port, decode_responses=True)

    @classmethod
    def tearDownClass(cls):
        cls.r.close()
        cls.server.stop()
