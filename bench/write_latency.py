#!/usr/bin/python3
"""Largest single-request latency while a store grows: one client sends SETs one at a time (no
pipelining), a new key and then two overwrites of random earlier keys, until GIB GiB of values
have been written (a third of them live at the end); prints the largest and the 99.99th percentile
round trip of every GiB written and the server's used_memory.

usage: bench/write_latency.py PORT [GIB] [VALUE_BYTES]   (defaults 2 and 4096)"""

import random
import socket
import sys
import time

from resp_client import command, used_memory


def main():
    port = int(sys.argv[1])
    gib = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 4096
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    value = b"v" * size
    total = int(gib * (1 << 30) / size)
    rng = random.Random(1)
    keys = 0
    worst, lat = 0.0, []
    per_gib = max(1, int((1 << 30) / size))
    for n in range(total):
        if n % 3 == 0:
            key = b"key:%d" % keys
            keys += 1
        else:
            key = b"key:%d" % rng.randrange(keys)
        req = command(b"SET", key, value)
        t0 = time.perf_counter()
        sock.sendall(req)
        got = b""
        while len(got) < 5:
            got += sock.recv(5 - len(got))
        dt = time.perf_counter() - t0
        assert got == b"+OK\r\n", got
        lat.append(dt)
        worst = max(worst, dt)
        if (n + 1) % per_gib == 0 or n + 1 == total:
            lat.sort()
            p9999 = lat[min(len(lat) - 1, int(len(lat) * 0.9999))]
            print("%6.2f GiB written  max %7.3f ms  p99.99 %7.3f ms  used_memory %d" %
                  ((n + 1) * size / (1 << 30), worst * 1e3, p9999 * 1e3, used_memory(sock)), flush=True)
            worst, lat = 0.0, []


if __name__ == "__main__":
    main()
