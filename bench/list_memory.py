#!/usr/bin/python3
"""Resident-memory growth per element of one list pushed to N elements, for a server whose pid is
given: RPUSH (or LPUSH) of 100 values per command in pipelined batches of 100 commands. Values are
the integers 0 .. N-1 as decimal text ("int") or 16-byte texts ("text16"). Prints the growth of
VmRSS per element.

usage: bench/list_memory.py PORT PID [N] [int|text16] [RPUSH|LPUSH]   (defaults 1000000 int RPUSH)"""

import socket
import sys

from resp_client import command


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return -1


def recv_replies(sock, count):
    data = b""
    while data.count(b"\r\n") < count:
        data += sock.recv(1 << 16)


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000000
    kind = sys.argv[4] if len(sys.argv) > 4 else "int"
    verb = (sys.argv[5] if len(sys.argv) > 5 else "RPUSH").encode()
    sock = socket.create_connection(("127.0.0.1", port))
    key = b"listmem:%s" % kind.encode()
    sock.sendall(command(b"DEL", key))
    recv_replies(sock, 1)
    before = rss_bytes(pid)

    def value(i):
        return b"%d" % i if kind == "int" else b"%016d" % i

    i = 0
    while i < n:
        batch = []
        for _ in range(100):
            if i >= n:
                break
            stop = min(n, i + 100)
            batch.append(command(verb, key, *[value(j) for j in range(i, stop)]))
            i = stop
        sock.sendall(b"".join(batch))
        recv_replies(sock, len(batch))
    after = rss_bytes(pid)
    print("%s %d %s elements: RSS %d -> %d, %.2f B per element" % (verb.decode(), n, kind, before, after,
                                                                 (after - before) / n))


if __name__ == "__main__":
    main()
