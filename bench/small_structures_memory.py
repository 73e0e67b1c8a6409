#!/usr/bin/python3
"""used_memory per element of many small structures, for the servers on the given ports (each
run in turn, every shape under its own key names, measured as a difference of INFO used_memory):

  hash10-multi   N/10 hashes of 10 fields, one HSET of all ten fields per key
  hash10-byfield N/10 hashes of 10 fields, ten HSETs of one field per key, key after key
  hash10-rounds  N/10 hashes of 10 fields, field f0 of every key, then f1 of every key, ...
  intlist-one    one list of the integers 0 .. N-1 (RPUSH of 100 values per command)
  intlist        N/100 lists of 100 integers (RPUSH of 100 values per key)

usage: bench/small_structures_memory.py PORT[,PORT...] [N] [SHAPE,...]   (default N 1000000, every
shape; give one shape per run of fresh servers to keep the shapes' arena blocks apart)"""

import socket
import sys

from resp_client import command, used_memory


def drain(sock, replies):
    data = b""
    while data.count(b"\r\n") < replies:
        data += sock.recv(1 << 16)
    if b"-" in data.split(b"\r\n")[0][:1]:
        raise SystemExit("error reply: %r" % data[:200])


def send_batches(sock, requests):
    batch = []
    for r in requests:
        batch.append(r)
        if len(batch) == 1000:
            sock.sendall(b"".join(batch))
            drain(sock, len(batch))
            batch = []
    if batch:
        sock.sendall(b"".join(batch))
        drain(sock, len(batch))


def shapes(n):
    keys = n // 10
    yield "hash10-multi", n, (command(b"HSET", b"hm:%d" % k, *[x for f in range(10) for x in
                                                             (b"f%d" % f, b"value-%d" % f)])
                              for k in range(keys))
    yield "hash10-byfield", n, (command(b"HSET", b"hb:%d" % k, b"f%d" % f, b"value-%d" % f)
                                for k in range(keys) for f in range(10))
    yield "hash10-rounds", n, (command(b"HSET", b"hr:%d" % k, b"f%d" % f, b"value-%d" % f)
                               for f in range(10) for k in range(keys))
    yield "intlist-one", n, (command(b"RPUSH", b"io", *[b"%d" % (k * 100 + i) for i in range(100)])
                             for k in range(n // 100))
    yield "intlist", n, (command(b"RPUSH", b"il:%d" % k, *[b"%d" % (k * 100 + i) for i in range(100)])
                         for k in range(n // 100))


def main():
    ports = [int(p) for p in sys.argv[1].split(",")]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    wanted = sys.argv[3].split(",") if len(sys.argv) > 3 else None
    socks = [socket.create_connection(("127.0.0.1", p)) for p in ports]
    for name, elements, _ in shapes(n):
        if wanted is not None and name not in wanted:
            continue
        for port, sock in zip(ports, socks):
            requests = next(s for s in shapes(n) if s[0] == name)[2]
            before = used_memory(sock)
            send_batches(sock, requests)
            after = used_memory(sock)
            print("%-16s port %5d: %d elements, used_memory +%d, %.2f B per element" %
                  (name, port, elements, after - before, (after - before) / elements))


if __name__ == "__main__":
    main()
