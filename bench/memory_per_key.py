#!/usr/bin/python3
"""used_memory per key of a server loaded with N string keys ("key:%07d") of one value size,
written in pipelined batches of 1000 SETs; prints the growth of INFO used_memory per key.

usage: bench/memory_per_key.py PORT [N] [VALUE_BYTES]   (defaults 1000000 and 16)"""

import socket
import sys

from resp_client import command, used_memory


def recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        data += sock.recv(min(n - len(data), 1 << 20))
    return bytes(data)


def main():
    port = int(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    sock = socket.create_connection(("127.0.0.1", port))
    before = used_memory(sock)
    value = b"v" * size
    for start in range(0, n, 1000):
        stop = min(n, start + 1000)
        sock.sendall(b"".join(command(b"SET", b"key:%07d" % i, value) for i in range(start, stop)))
        assert recv_exact(sock, 5 * (stop - start)) == b"+OK\r\n" * (stop - start)
    after = used_memory(sock)
    print("%d keys of %d B: used_memory %d -> %d, %.1f B per key" % (n, size, before, after, (after - before) / n))


if __name__ == "__main__":
    main()
