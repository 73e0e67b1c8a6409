#!/usr/bin/python3
"""The longest stall a reconnecting follower puts on its own clients.

A follower is started against an upstream that never answers (a TCP listener that accepts and
stays silent, plain and with --replica-tls, and a Unix socket that is never accepted), so it keeps
reconnecting; meanwhile one client sends PING every millisecond and records the slowest answer.
A loop iteration blocked by a connect, a handshake or an AUTH would show up as a PING answered
late by up to the 250 ms connection time limit.

Usage: replica_reconnect_stall.py SKELDA_BIN [SECONDS]."""

import os
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(binary, replica_args, seconds, work):
    port = free_port()
    base = os.path.join(work, "base.scsn")
    log = open(os.path.join(work, "follower.log"), "ab")
    proc = subprocess.Popen([binary, "--bind", "127.0.0.1", "--port", str(port)] + replica_args +
                            (["--load", base] if os.path.exists(base) else []), stdout=log, stderr=log, cwd=work)
    try:
        for _ in range(200):
            try:
                c = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.02)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        worst, n = 0.0, 0
        end = time.time() + seconds
        while time.time() < end:
            t0 = time.perf_counter()
            c.sendall(b"*1\r\n$4\r\nPING\r\n")
            got = b""
            while len(got) < 7:
                got += c.recv(64)
            worst = max(worst, time.perf_counter() - t0)
            n += 1
            time.sleep(0.001)
        c.close()
        info = subprocess.run(["redis-cli", "-p", str(port), "INFO"], capture_output=True, text=True).stdout
        attempts = [l for l in info.splitlines() if l.startswith("replica_reconnect_attempts:")]
        return worst * 1e3, n, attempts[0].split(":")[1].strip() if attempts else "?"
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 4.0
    work = tempfile.mkdtemp(prefix="skelda-stall-")
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    held = []
    silent.setblocking(False)
    unheard = os.path.join(work, "never-accepted.sock")
    u = socket.socket(socket.AF_UNIX)
    u.bind(unheard)
    u.listen(64)
    tport = str(silent.getsockname()[1])
    cases = [
        ("no replica source (baseline)", []),
        ("TCP, upstream silent", ["--replica-tcp", "127.0.0.1", tport]),
        ("TLS, handshake never answered", ["--replica-tcp", "127.0.0.1", tport, "--replica-tls"]),
        ("TCP by name (localhost), silent", ["--replica-tcp", "localhost", tport]),
        ("Unix socket, never accepted", ["--replica-uds", unheard]),
    ]
    for name, args in cases:
        # Accept in the background so the listener's backlog never fills.
        import threading
        stop = threading.Event()

        def accept_loop():
            while not stop.is_set():
                try:
                    held.append(silent.accept()[0])
                except BlockingIOError:
                    time.sleep(0.005)
        t = threading.Thread(target=accept_loop)
        t.start()
        worst, n, attempts = measure(binary, args, seconds, work)
        stop.set()
        t.join()
        print("%-34s longest PING %.2f ms over %d PINGs, %s reconnect attempts" % (name, worst, n, attempts))


if __name__ == "__main__":
    main()
