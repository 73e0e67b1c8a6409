#!/usr/bin/python3
"""PING latency of one client while others misbehave, for bench/load.sh.

usage: hostile_clients.py PORT idle N         (N idle connections held open)
       hostile_clients.py PORT pipeline N     (one connection sends N SETs in one write)
       hostile_clients.py PORT authflood N USER   (N unauthenticated connections, 8 wrong AUTHs each)
Env: PING_PASSWORD authenticates the measuring client first (AUTH USER PASSWORD).
Prints: "<mode> <N>: pings <count> p50 <ms> p99 <ms> max <ms>".
"""

import os
import sys
import threading
import time

from resp_client import command as enc, connect, recv_line


def pings(s, seconds=None, stop=None, count=2000):
    lat = []
    end = time.monotonic() + seconds if seconds else None
    while True:
        if stop is not None and stop.is_set():
            break
        if end is not None and time.monotonic() >= end:
            break
        if stop is None and end is None and len(lat) >= count:
            break
        t = time.monotonic()
        s.sendall(b"PING\r\n")
        if recv_line(s) != b"+PONG\r\n":
            raise RuntimeError("unexpected PING reply")
        lat.append(time.monotonic() - t)
        if stop is not None or end is not None:
            time.sleep(0.001)
    return lat


def report(mode, n, lat):
    lat = sorted(lat)
    if not lat:
        print("%s %d: no PING completed" % (mode, n))
        return
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] * 1000
    print("%s %d: pings %d p50 %.3f p99 %.3f max %.3f" % (mode, n, len(lat), q(0.5), q(0.99), lat[-1] * 1000))


def main():
    port, mode, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    probe = connect(port)
    password = os.environ.get("PING_PASSWORD")
    if password:
        probe.sendall(enc("AUTH", sys.argv[4], password))
        if recv_line(probe) != b"+OK\r\n":
            raise RuntimeError("AUTH of the measuring client failed")
    if mode == "idle":
        held = []
        for _ in range(n):
            held.append(connect(port))
        time.sleep(0.5)
        report(mode, n, pings(probe, count=2000))
        for h in held:
            h.close()
    elif mode == "pipeline":
        big = connect(port)
        want = 5 * n
        done = threading.Event()

        def reader():
            got = 0
            while got < want:
                data = big.recv(1 << 20)
                if not data:
                    break
                got += len(data)
            done.set()

        t = threading.Thread(target=reader)
        t.start()
        stop = threading.Event()
        result = []
        pinger = threading.Thread(target=lambda: result.extend(pings(probe, stop=stop)))
        pinger.start()
        big.sendall(enc("SET", "pipekey", "v") * n)
        done.wait(300)
        stop.set()
        pinger.join()
        t.join()
        report(mode, n, result)
    elif mode == "authflood":
        flood = [connect(port) for _ in range(n)]
        for f in flood:
            f.sendall(enc("AUTH", sys.argv[4], "wrong-password") * 8)
        report(mode, n, pings(probe, seconds=3.0))
        for f in flood:
            f.close()
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
