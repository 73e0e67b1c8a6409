#!/usr/bin/python3
"""Replication delay: for each of N writes, the time from the leader's reply to the value being
readable at the follower (the follower polled with GET on its own connection).

Usage: replication_delay.py LEADER_PORT FOLLOWER_PORT [COUNT]. Prints p50, p99 and max in
microseconds. Raw RESP over two sockets, so the client adds one loopback round trip per poll."""

import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def request(sock, *words):
    out = b"*%d\r\n" % len(words)
    for w in words:
        out += b"$%d\r\n%s\r\n" % (len(w), w)
    sock.sendall(out)


def read_reply(sock, buf):
    while b"\r\n" not in buf[0]:
        buf[0] += sock.recv(65536)
    line, _, rest = buf[0].partition(b"\r\n")
    if line[:1] == b"$" and line != b"$-1":
        n = int(line[1:])
        while len(rest) < n + 2:
            rest += sock.recv(65536)
        buf[0] = rest[n + 2:]
        return rest[:n]
    buf[0] = rest
    return None if line == b"$-1" else line


def main():
    leader_port, follower_port = int(sys.argv[1]), int(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
    leader, follower = connect(leader_port), connect(follower_port)
    lbuf, fbuf = [b""], [b""]
    delays = []
    deadline = time.time() + 120
    for i in range(count):
        key = b"delay:%d" % (i % 1000)
        value = b"v%d" % i
        request(leader, b"SET", key, value)
        read_reply(leader, lbuf)
        t0 = time.perf_counter_ns()
        while True:
            request(follower, b"GET", key)
            if read_reply(follower, fbuf) == value:
                break
            if time.time() > deadline:
                sys.exit("replication_delay: the follower never caught up")
        delays.append((time.perf_counter_ns() - t0) / 1000.0)
    delays.sort()
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))]
    print("replication delay over %d writes: p50 %.1f us, p99 %.1f us, max %.1f us" %
          (count, pick(0.50), pick(0.99), delays[-1]))


if __name__ == "__main__":
    main()
