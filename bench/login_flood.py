#!/usr/bin/python3
"""A legitimate login's wait under a flood of wrong AUTHs, and other clients' PING beside AUTHs
queued in a transaction. Loopback only; every wait is bounded.

usage: login_flood.py [--server BINARY] [--tool AUTH_TOOL] [N ...]   (default N: 4 64 400)
Starts BINARY (default build/bin/skelda-core) with an auth file made by AUTH_TOOL (default
build/bin/skelda-core-auth) on a free loopback port.
- For each N, N connections keep one wrong AUTH each outstanding ("steady": the next is sent as
  soon as the last is answered; "reconnect": each answered connection is closed and replaced, so
  every check is a new connection's first). After a second of flood, three new connections log in
  with the right password one after another; each login's wait is printed, with the checks the
  flood had answered meanwhile.
- "transaction": a logged-in client sends MULTI, 30 x AUTH (right password), EXEC while another
  client pings back to back; prints the EXEC's wait and the longest PING.
Prints: "<mode> <N>: login waits <ms> <ms> <ms> (flood answered <k> checks meanwhile)"; the lone
login's time first, to read the waits in checks on a loaded machine.
"""

import os
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time

from resp_client import WorstPing, command as enc, connect, free_port, recv_until, wait_until_listening

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "alice", "right-password"
LIMIT_S = 300


class Flood:
    """N connections, each with one wrong AUTH outstanding, served by one thread."""

    WRONG = enc("AUTH", USER, "wrong-password")

    def __init__(self, port, n, reconnect):
        self.port, self.reconnect = port, reconnect
        self.answered = 0
        self.stop = threading.Event()
        self.sel = selectors.DefaultSelector()
        for _ in range(n):
            self.open()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def open(self):
        s = connect(self.port, LIMIT_S)
        s.setblocking(False)
        s.sendall(self.WRONG)
        self.sel.register(s, selectors.EVENT_READ, [b""])

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.sel.select(0.05):
                s, buf = key.fileobj, key.data
                try:
                    chunk = s.recv(4096)
                except BlockingIOError:
                    continue
                if not chunk:
                    self.sel.unregister(s)
                    s.close()
                    self.open()
                    continue
                buf[0] += chunk
                while b"\r\n" in buf[0]:
                    _, buf[0] = buf[0].split(b"\r\n", 1)
                    self.answered += 1
                    if self.reconnect:
                        self.sel.unregister(s)
                        s.close()
                        self.open()
                        break
                    s.sendall(self.WRONG)

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def login_wait(port):
    s = connect(port, LIMIT_S)
    start = time.monotonic()
    s.sendall(enc("AUTH", USER, PASSWORD))
    try:
        reply = recv_until(s, b"\r\n")
    except socket.timeout:
        return "timed-out(%d s)" % LIMIT_S
    finally:
        s.close()
    waited = (time.monotonic() - start) * 1000
    if reply != b"+OK\r\n":
        return "refused (%s)" % reply.strip().decode(errors="replace")
    return "%.0f" % waited


def transaction(port):
    client, probe = connect(port, LIMIT_S), connect(port, LIMIT_S)
    for s in (client, probe):
        s.sendall(enc("AUTH", USER, PASSWORD))
        if recv_until(s, b"\r\n") != b"+OK\r\n":
            raise RuntimeError("login failed")
    with WorstPing(probe, pause=0.001) as ping:
        start = time.monotonic()
        client.sendall(enc("MULTI") + enc("AUTH", USER, PASSWORD) * 30 + enc("EXEC"))
        reply = recv_until(client, b"+OK\r\n" * 30)
        waited = (time.monotonic() - start) * 1000
    if not reply.startswith(b"+OK\r\n" + b"+QUEUED\r\n" * 30 + b"*30\r\n"):
        raise RuntimeError("unexpected EXEC reply %r" % reply[:200])
    print("transaction of 30 AUTHs: EXEC answered after %.0f ms, longest PING %.0f ms"
          % (waited, ping.worst), flush=True)


def main():
    args = sys.argv[1:]
    binary = os.path.join(HERE, "..", "build", "bin", "skelda-core")
    tool = os.path.join(HERE, "..", "build", "bin", "skelda-core-auth")
    while args[:1] in (["--server"], ["--tool"]):
        if args[0] == "--server":
            binary = args[1]
        else:
            tool = args[1]
        args = args[2:]
    sizes = [int(a) for a in args] or [4, 64, 400]
    work = tempfile.mkdtemp(prefix="login-flood-")
    os.chmod(work, 0o700)
    users = os.path.join(work, "users")
    subprocess.run([tool, "--file", users, "add", USER, PASSWORD], check=True, capture_output=True)
    port = free_port()
    log = open(os.path.join(work, "log"), "wb")
    server = subprocess.Popen(["prlimit", "--nofile=4096", binary, "--bind", "127.0.0.1", "--port",
                               str(port), "--auth-file", users], stdout=log, stderr=log, cwd=work)
    try:
        wait_until_listening(port)
        t = time.monotonic()
        print("one login alone: %s ms" % login_wait(port), flush=True)
        transaction(port)
        for n in sizes:
            for mode in ("steady", "reconnect"):
                flood = Flood(port, n, mode == "reconnect")
                time.sleep(1.0)
                before = flood.answered
                waits = [login_wait(port) for _ in range(3)]
                meanwhile = flood.answered - before
                flood.close()
                print("%s %d: login waits %s ms (flood answered %d checks meanwhile)"
                      % (mode, n, " ".join(waits), meanwhile), flush=True)
                time.sleep(0.5)
                if time.monotonic() - t > 20 * LIMIT_S:
                    raise RuntimeError("out of time")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
