#!/usr/bin/python3
"""What connections that never log in cost a server that requires AUTH.

Starts skelda-core with an auth file of one user, opens N connections that never send AUTH, and
reports what the server holds and whether it still serves others:

  partial  each connection sends a partial request of about 155 KB and waits
  capped   each connection sends a partial request of 3,973 bytes (one that fits the 4,096
           bytes a connection may hold before login) and waits
  idle     each connection only connects
  tls      each connection reaches a TLS listener and never starts the handshake
  tls-partial  each connection reaches a TLS listener and sends the first bytes of a handshake

Printed (one line each): the connections the server still holds, its locked memory (VmLck) and
resident memory (VmRSS) from /proc, INFO's connected_clients and mem_clients_normal when it has
them, whether a new client connecting now is served (AUTH, then PING) and how long that took, and
the PING p50 / p99 of a client that logged in before the flood. With --hold S the connections
are then held S more seconds and counted again (a login deadline shows there).

Usage: prelogin_flood.py SKELDA_BIN [--mode partial|capped|idle|tls|tls-partial] [--connections N]
                         [--maxmemory BYTES] [--server-nofile N] [--hold SECONDS]
Loopback only; the tls mode runs in a private network namespace (root, unshare) where the TLS
listener's address exists. Everything is bounded in time: connecting gives up after 60 s.
"""

import argparse
import os
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from resp_client import command as enc, free_port, recv_line, wait_until_listening

TLS_HOST = "10.77.0.1"
USER, PASSWORD = "bench", "bench-password"


def proc_status(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmLck", "VmRSS"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


def info_fields(port, names):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(enc("AUTH", USER, PASSWORD))
    if recv_line(s) != b"+OK\r\n":
        raise RuntimeError("AUTH failed")
    s.sendall(enc("INFO"))
    header = recv_line(s)
    size = int(header[1:-2])
    body = b""
    while len(body) < size + 2:
        body += s.recv(size + 2 - len(body))
    s.close()
    out = {}
    for line in body.decode().split("\r\n"):
        key, _, value = line.partition(":")
        if key in names:
            out[key] = value
    return out


def partial_request():
    # Ten elements of 16,384 bytes, the last one cut short: the largest a server that frames one
    # request per element count and bulk size before login would wait for.
    bulk = b"x" * 16384
    head = b"*10\r\n" + (b"$16384\r\n" + bulk + b"\r\n") * 9
    return head + b"$16384\r\n" + bulk[:4000]


def open_flood(mode, n, port, tls_port):
    # A TLS record header announcing a 16 KB handshake record, and only part of it.
    payload = {"partial": partial_request(), "capped": b"*2\r\n$4\r\nECHO\r\n$4000\r\n" + b"x" * 3950,
               "tls-partial": b"\x16\x03\x01\x40\x00" + b"\x01" * 3000}.get(mode, b"")
    held = []
    refused = 0
    deadline = time.monotonic() + 60
    for _ in range(n):
        if time.monotonic() > deadline:
            break
        try:
            if mode.startswith("tls"):
                s = socket.create_connection((TLS_HOST, tls_port), timeout=5)
            else:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            refused += 1
            continue
        if payload:
            s.setblocking(False)
            try:
                s.send(payload)
            except OSError:
                pass
        held.append(s)
    return held, refused


def still_open(held):
    # A connection the server closed reads as end of file (or a reset); one it holds has nothing.
    poller = select.poll()
    by_fd = {}
    for s in held:
        poller.register(s, select.POLLIN)
        by_fd[s.fileno()] = s
    readable = {fd for fd, _ in poller.poll(0)}
    alive = len(held) - len(readable)
    for fd in readable:
        s = by_fd[fd]
        s.setblocking(False)
        try:
            while True:
                if not s.recv(65536):
                    break
        except BlockingIOError:
            alive += 1  # bytes (an error line) but no end yet
        except OSError:
            pass
    return alive


def new_client(port):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.settimeout(10)
        s.sendall(enc("AUTH", USER, PASSWORD) + b"PING\r\n")
        ok = recv_line(s) == b"+OK\r\n" and recv_line(s) == b"+PONG\r\n"
        s.close()
    except OSError:
        ok = False
    return ok, time.monotonic() - start


def ping_stats(s, count=500):
    lat = []
    for _ in range(count):
        t = time.monotonic()
        s.sendall(b"PING\r\n")
        if recv_line(s) != b"+PONG\r\n":
            raise RuntimeError("unexpected PING reply")
        lat.append(time.monotonic() - t)
        time.sleep(0.001)
    lat.sort()
    return lat[len(lat) // 2] * 1000, lat[min(len(lat) - 1, int(0.99 * len(lat)))] * 1000


def report(pid, port, held, label):
    status = proc_status(pid)
    try:
        info = info_fields(port, ("connected_clients", "mem_clients_normal"))
    except (OSError, RuntimeError):
        info = {}
    print("%s: flood connections open %d of %d, VmLck %.1f MB, VmRSS %.1f MB, connected_clients %s, "
          "mem_clients_normal %s" % (label, still_open(held), len(held), status.get("VmLck", 0) / 1e6,
                                     status.get("VmRSS", 0) / 1e6, info.get("connected_clients", "-"),
                                     info.get("mem_clients_normal", "-")))
    sys.stdout.flush()


def run(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="skelda-flood-")
    auth = os.path.join(work, "users")
    tool = os.path.join(os.path.dirname(args.binary), "skelda-core-auth")
    subprocess.run([tool, "--file", auth, "add", USER, PASSWORD], check=True, capture_output=True)
    port = free_port()
    tls_port = free_port()
    cmd = [args.binary, "--port", str(port), "--auth-file", auth]
    if args.maxmemory:
        cmd += ["--maxmemory", args.maxmemory]
    if args.mode.startswith("tls"):
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=" + TLS_HOST], check=True, capture_output=True)
        cmd += ["--listen", "127.0.0.1:%d" % port, "--listen", "%s:%d" % (TLS_HOST, tls_port),
                "--tls-cert-file", cert, "--tls-key-file", key]
    if args.server_nofile:
        cmd = ["prlimit", "--nofile=%d:%d" % (args.server_nofile, hard)] + cmd
    log = open(os.path.join(work, "server.log"), "wb")
    proc = subprocess.Popen(cmd, stdout=log, stderr=log, cwd=work)
    try:
        wait_until_listening(port)
        probe = socket.create_connection(("127.0.0.1", port), timeout=30)
        probe.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        probe.sendall(enc("AUTH", USER, PASSWORD))
        if recv_line(probe) != b"+OK\r\n":
            raise RuntimeError("AUTH of the measuring client failed")
        base = proc_status(proc.pid)
        print("mode %s, %d connections%s%s; before the flood: VmLck %.1f MB, VmRSS %.1f MB" %
              (args.mode, args.connections, ", --maxmemory " + args.maxmemory if args.maxmemory else "",
               ", server descriptor limit %d" % args.server_nofile if args.server_nofile else "",
               base.get("VmLck", 0) / 1e6, base.get("VmRSS", 0) / 1e6))
        started = time.monotonic()
        held, refused = open_flood(args.mode, args.connections, port, tls_port)
        print("flood opened in %.1f s (%d connects failed)" % (time.monotonic() - started, refused))
        time.sleep(2.0)
        report(proc.pid, port, held, "after 2 s")
        ok, took = new_client(port)
        print("new client served: %s (%.1f ms)" % ("yes" if ok else "no", took * 1000))
        p50, p99 = ping_stats(probe)
        print("logged-in client PING p50 %.3f ms p99 %.3f ms" % (p50, p99))
        if args.hold:
            time.sleep(args.hold)
            report(proc.pid, port, held, "after %d s more" % args.hold)
            ok, took = new_client(port)
            print("new client served: %s (%.1f ms)" % ("yes" if ok else "no", took * 1000))
        for s in held:
            s.close()
        probe.close()
    finally:
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()
        with open(os.path.join(work, "server.log"), "rb") as f:
            lines = f.read().decode(errors="replace").splitlines()
        for line in lines:
            if "descriptor" in line or "login" in line:
                print("server log: " + line)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--mode", choices=("partial", "capped", "idle", "tls", "tls-partial"), default="partial")
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--maxmemory")
    parser.add_argument("--server-nofile", type=int)
    parser.add_argument("--hold", type=int, default=0)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.mode.startswith("tls") and os.environ.get("SKELDA_FLOOD_NETNS") != "1":
        setup = "ip link set lo up && ip addr add %s/32 dev lo" % TLS_HOST
        env = dict(os.environ, SKELDA_FLOOD_NETNS="1")
        argv = [sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        sys.exit(subprocess.run(["unshare", "-n", "sh", "-c", setup + ' && exec "$@"', "sh"] + argv,
                                env=env).returncode)
    run(args)


if __name__ == "__main__":
    main()
