#!/usr/bin/env python3
"""Growth run: one key grown by pipelined batches while another client pings.

One client sends batches of BATCH commands (ZADD, HSET, SADD, RPUSH, LPUSH) into one key until
it holds ELEMENTS elements, and drains the sets, sorted sets and lists again (SPOP, ZPOPMIN,
LPOP); a second process sends PING every millisecond meanwhile. For each case it prints the
worst batch (from the first byte sent to the last reply byte read), the PING p99 and maximum,
and the server's CPU per operation in the decade below 1e5, 1e6 and 1e7 elements (for the pops:
while the key shrinks from those sizes to half of them).

Usage: growth_run.py NAME PORT PID [ELEMENTS [BATCH]]  (traffic to 127.0.0.1 only; every step
is bounded by the element count and by a timeout on each socket).
"""

import multiprocessing
import socket
import sys
import time

HOST = "127.0.0.1"
TIMEOUT = 120.0


def cpu_ns(pid):
    """Time the process has run on a CPU, in ns (schedstat; stat's ticks are too coarse)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 10_000_000


def command(*args):
    out = ["*%d\r\n" % len(args)]
    for a in args:
        a = str(a)
        out.append("$%d\r\n%s\r\n" % (len(a), a))
    return "".join(out)


def connect(port):
    s = socket.create_connection((HOST, port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def pinger(port, stop, results):
    s = connect(port)
    ping = command("PING").encode()
    latencies = []
    next_at = time.perf_counter()
    while not stop.is_set():
        t0 = time.perf_counter()
        s.sendall(ping)
        got = b""
        while not got.endswith(b"\r\n"):
            chunk = s.recv(64)
            if not chunk:
                raise RuntimeError("the server closed the PING connection")
            got += chunk
        latencies.append(time.perf_counter() - t0)
        next_at += 0.001
        pause = next_at - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
        else:
            next_at = time.perf_counter()
    s.close()
    results.send(latencies)


def run_batch(s, payload, lines):
    """Sends one batch and reads until its replies' CRLF count is reached; seconds taken."""
    t0 = time.perf_counter()
    s.sendall(payload)
    seen = 0
    tail = b""
    while seen < lines:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        data = tail + chunk
        seen += data.count(b"\r\n") - tail.count(b"\r\n")
        if data.startswith(b"-") or b"\r\n-" in data:
            raise RuntimeError("error reply: %r" % data[:200])
        tail = data[-1:]
    return time.perf_counter() - t0


# (case, key, command builder for element i, CRLFs per reply, grows)
CASES = [
    ("ZADD", "growth:z", lambda k, i: command("ZADD", k, i, "m%d" % i), 1, True),
    ("ZPOPMIN", "growth:z", lambda k, i: command("ZPOPMIN", k), 5, False),
    ("HSET", "growth:h", lambda k, i: command("HSET", k, "f%d" % i, "v"), 1, True),
    ("SADD", "growth:s", lambda k, i: command("SADD", k, "m%d" % i), 1, True),
    ("SPOP", "growth:s", lambda k, i: command("SPOP", k), 2, False),
    ("RPUSH", "growth:r", lambda k, i: command("RPUSH", k, i), 1, True),
    ("LPOP", "growth:r", lambda k, i: command("LPOP", k), 2, False),
    ("LPUSH", "growth:l", lambda k, i: command("LPUSH", k, i), 1, True),
]


def main():
    name, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    elements = int(sys.argv[4]) if len(sys.argv) > 4 else 10_000_000
    batch = int(sys.argv[5]) if len(sys.argv) > 5 else 1000
    checkpoints = [c for c in (100_000, 1_000_000, 10_000_000) if c <= elements]
    s = connect(port)
    rows = []
    for case, key, build, crlfs, grows in CASES:
        stop = multiprocessing.Event()
        receiver, sender = multiprocessing.Pipe(duplex=False)
        ping = multiprocessing.Process(target=pinger, args=(port, stop, sender))
        ping.start()
        worst = 0.0
        worst_at = 0
        cpu = {}  # checkpoint -> [ns at window start, ops in window]
        window_cpu = {}
        size = 0 if grows else elements
        while (size < elements) if grows else (size > 0):
            n = min(batch, elements - size) if grows else min(batch, size)
            payload = "".join(build(key, size + j) for j in range(n)).encode()
            # The decade window of each checkpoint: [c/10, c) while growing, (c/2, c] draining.
            for c in checkpoints:
                lo, hi = (c // 10, c) if grows else (c // 2, c)
                inside = lo <= size < hi if grows else lo < size <= hi
                if inside and c not in cpu:
                    cpu[c] = [cpu_ns(pid), 0]
                if inside:
                    cpu[c][1] += n
                elif c in cpu and c not in window_cpu:
                    window_cpu[c] = (cpu_ns(pid) - cpu[c][0]) / max(cpu[c][1], 1) / 1000.0
            took = run_batch(s, payload, n * crlfs)
            if took > worst:
                worst, worst_at = took, size
            size = size + n if grows else size - n
        for c in checkpoints:
            if c in cpu and c not in window_cpu:
                window_cpu[c] = (cpu_ns(pid) - cpu[c][0]) / max(cpu[c][1], 1) / 1000.0
        stop.set()
        latencies = sorted(receiver.recv())
        ping.join(timeout=10)
        if case in ("HSET", "LPUSH"):
            s.sendall(command("DEL", key).encode())
            s.recv(64)
        p99 = latencies[int(len(latencies) * 0.99)] if latencies else 0.0
        top = latencies[-1] if latencies else 0.0
        rows.append((case, worst * 1000, worst_at, p99 * 1000, top * 1000,
                     [window_cpu.get(c) for c in checkpoints]))
        print("growth %s %s: worst batch %.2f ms at %d elements, PING p99 %.2f ms max %.2f ms" %
              (name, case, worst * 1000, worst_at, p99 * 1000, top * 1000), flush=True)
    head = "%-8s %-8s %10s %12s %9s %9s" % ("server", "case", "worst ms", "at elements", "PING p99",
                                            "PING max")
    head += "".join(" %11s" % ("us/op %s" % ("%.0e" % c).replace("+0", "")) for c in checkpoints)
    print(head)
    for case, worst, at, p99, top, cpus in rows:
        line = "%-8s %-8s %10.2f %12d %9.2f %9.2f" % (name, case, worst, at, p99, top)
        line += "".join(" %11s" % ("%.3f" % v if v is not None else "-") for v in cpus)
        print(line)


if __name__ == "__main__":
    main()
