#!/usr/bin/env python3
"""PUBLISH throughput and delivery delay with 1, 100 and 1,000 subscribers, on one channel and on
a pattern, for each server given as NAME=PORT. Throughput counts publishes per second until every
subscriber has received every message; the delay is PUBLISH to receipt at one extra subscriber,
p50/p99 over paced publishes, once with that subscriber subscribed before the others and once after
them (a server that writes a fan-out in one order reaches one of the two first). Bounded in count
and time; loopback only."""

import selectors
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def cmd(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def read_n(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data


def subscribe(port, count, pattern):
    socks = []
    verb, name = ("PSUBSCRIBE", b"c*") if pattern else ("SUBSCRIBE", b"ch")
    for _ in range(count):
        s = connect(port)
        s.sendall(cmd(verb, name))
        socks.append(s)
    for s in socks:
        ack = b"*3\r\n$%d\r\n%s\r\n$2\r\n%s\r\n:1\r\n" % (len(verb), verb.lower().encode(), name)
        if read_n(s, len(ack)) != ack:
            raise RuntimeError("unexpected acknowledgement")
    return socks


def frame_bytes(payload, pattern):
    if pattern:
        return len(b"*4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\nch\r\n$%d\r\n%s\r\n" % (len(payload), payload))
    return len(b"*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$%d\r\n%s\r\n" % (len(payload), payload))


def throughput(port, subscribers, pattern, messages, deadline_s=120):
    socks = subscribe(port, subscribers, pattern)
    payload = b"x" * 32
    expected = frame_bytes(payload, pattern) * messages
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, [0])
    pub = connect(port)
    pub.setblocking(False)
    batch = cmd("PUBLISH", "ch", payload) * 100
    sent = 0
    reply_bytes = 0
    done = 0
    start = time.perf_counter()
    end_by = start + deadline_s
    pending = b""
    window = 1000
    counters = [sel.get_key(s).data for s in socks]

    def slowest():
        return min(c[0] for c in counters)

    while done < len(socks) and time.perf_counter() < end_by:
        # Window of at most `window` messages in flight to the slowest subscriber, so that the run
        # measures steady delivery rather than a queue that overflows and drops the subscriber.
        if sent < messages and not pending and sent - slowest() * messages // expected <= window:
            pending = batch
            sent += 100
        if pending:
            try:
                n = pub.send(pending)
                pending = pending[n:]
            except BlockingIOError:
                pass
        try:
            reply_bytes += len(pub.recv(1 << 20))
        except BlockingIOError:
            pass
        for key, _ in sel.select(timeout=0.001):
            try:
                got = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            key.data[0] += len(got)
            if key.data[0] >= expected:
                sel.unregister(key.fileobj)
                done += 1
    elapsed = time.perf_counter() - start
    for s in socks:
        s.close()
    pub.close()
    if done < len(socks):
        return None
    return messages / elapsed


def delay(port, subscribers, pattern, messages, probe_first):
    if probe_first:
        probe = subscribe(port, 1, pattern)[0]
        socks = subscribe(port, subscribers, pattern)
    else:
        socks = subscribe(port, subscribers, pattern)
        probe = subscribe(port, 1, pattern)[0]
    pub = connect(port)
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    payload = b"y" * 32
    size = frame_bytes(payload, pattern)
    samples = []
    reply = b":%d\r\n" % (subscribers + 1)
    for _ in range(messages):
        t0 = time.perf_counter()
        pub.sendall(cmd("PUBLISH", "ch", payload))
        read_n(probe, size)
        samples.append(time.perf_counter() - t0)
        read_n(pub, len(reply))
        for key, _ in sel.select(timeout=0):
            try:
                key.fileobj.recv(1 << 20)
            except BlockingIOError:
                pass
    for s in socks + [probe, pub]:
        s.close()
    samples.sort()
    return samples[len(samples) // 2] * 1e3, samples[int(len(samples) * 0.99)] * 1e3


def main():
    servers = [arg.split("=") for arg in sys.argv[1:]]
    print("%-14s %-8s %5s %14s %9s %9s %9s %9s" % ("server", "on", "subs", "publishes/s", "1st p50", "1st p99",
                                                   "last p50", "last p99"))
    for subscribers, messages in ((1, 50000), (100, 5000), (1000, 500)):
        for pattern in (False, True):
            for name, port in servers:
                port = int(port)
                rate = throughput(port, subscribers, pattern, messages)
                paced = 1000 if subscribers < 1000 else 200
                first = delay(port, subscribers, pattern, paced, True)
                last = delay(port, subscribers, pattern, paced, False)
                print("%-14s %-8s %5d %14s %9.3f %9.3f %9.3f %9.3f" % (name, "pattern" if pattern else "channel",
                      subscribers, "timeout" if rate is None else "%.0f" % rate, *first, *last))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
