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

Interleaved: growth_run.py --interleave [--skelda BIN] [--elements N] [--batch 100,1000]
[--cases ZADD,...] [--chunk BATCHES] [--core C] [--client-core C] [--ping-core C]
[--time-limit SECONDS]. The script starts skelda-core and redis-server (persistence off) on free
loopback ports, both pinned to the same core, and the servers take turns: each chunk is the next
CHUNK batches of the same case, sent to one server and then, byte for byte, to the other (the
order swapping every chunk), so that both meet the machine in the same state. One PING
connection per server sends PING every millisecond to whichever server holds the turn. Per
batch size, server and case it prints PING p50/p90/p99/max; the worst batch; the server's CPU
per command over the whole case, in the top decade (growth: from a tenth of ELEMENTS up; pops:
while the key shrinks from full to half) and in the top tenth of the sizes (all its CPU from
one of its turns to the next, so work it leaves for its idle time counts), and while its
batches were in flight only ("in-batch"); how often the server was preempted during its turns
(involuntary context switches: another task took its core, which a shared machine does); and
how many TCP segments its connections retransmitted. Every socket has a timeout and the whole
run a time limit; a run that reaches it prints what it measured and says so.
"""

import argparse
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

from resp_client import connect, free_port, recv_until

HOST = "127.0.0.1"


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


def timed_ping(s, ping):
    t0 = time.perf_counter()
    s.sendall(ping)
    recv_until(s, b"\r\n", 64)
    return time.perf_counter() - t0


def wait_next_ms(next_at):
    """Sleeps to the next millisecond tick after `next_at`; a late tick starts the count anew."""
    next_at += 0.001
    pause = next_at - time.perf_counter()
    if pause > 0:
        time.sleep(pause)
        return next_at
    return time.perf_counter()


def pinger(port, stop, results):
    s = connect(port)
    ping = command("PING").encode()
    latencies = []
    next_at = time.perf_counter()
    while not stop.is_set():
        latencies.append(timed_ping(s, ping))
        next_at = wait_next_ms(next_at)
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


# --- Interleaved mode -----------------------------------------------------------------------------

SERVERS = ("skelda", "redis")
# The command whose reply is the key's size, per key.
SIZE_COMMANDS = {"growth:z": "ZCARD", "growth:h": "HLEN", "growth:s": "SCARD", "growth:r": "LLEN",
                 "growth:l": "LLEN"}
# The case that fills the key a pop drains.
FILLED_BY = {"ZPOPMIN": "ZADD", "SPOP": "SADD", "LPOP": "RPUSH"}


def process_cpu_ns(pid):
    """CPU time of every thread of the process, in ns (schedstat of each task)."""
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return cpu_ns(pid)
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended between the listing and the read
    return total


def involuntary_switches(pid):
    """Times the server's main thread was taken off its core by another task (preemption)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("nonvoluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return 0


def tcp_retransmissions(port):
    """Segments retransmitted so far on the server's loopback connections, both ways (ss): a
    loopback segment dropped under load costs a retransmission timeout (200 ms and up), which
    shows as a worst batch that the PING connection did not see."""
    try:
        out = subprocess.run(["ss", "-tinH", "( sport = :%d or dport = :%d )" % (port, port)],
                             capture_output=True, text=True, timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return 0
    total = 0
    for word in out.split():
        if word.startswith("retrans:") and "/" in word:
            total += int(word.split("/")[1])
    return total


def settled_cpu_ns(pid, deadline):
    """The process's CPU time once it has gone idle (under 1 % of a core over 100 ms), waiting
    at most 20 s or until the run's deadline."""
    last = process_cpu_ns(pid)
    end = min(time.monotonic() + 20.0, deadline)
    while time.monotonic() < end:
        time.sleep(0.1)
        now = process_cpu_ns(pid)
        if now - last < 1_000_000:
            return now
        last = now
    return last


def wait_ready(port, proc, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the server on port %d exited (%s)" % (port, proc.returncode))
        try:
            s = connect(port)
            s.sendall(command("PING").encode())
            if s.recv(64).startswith(b"+PONG"):
                s.close()
                return
            s.close()
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("the server on port %d did not answer PING" % port)


def interleaved_pinger(ports, active, stop, results, core):
    """PING every millisecond to the server whose turn it is; latencies by the turn's tag."""
    if core is not None:
        os.sched_setaffinity(0, {core})
    socks = [connect(p) for p in ports]
    ping = command("PING").encode()
    latencies = {}
    next_at = time.perf_counter()
    while not stop.is_set():
        tag = active.value
        if tag < 0:
            time.sleep(0.0005)
            next_at = time.perf_counter()
            continue
        s = socks[tag % len(socks)]
        latencies.setdefault(tag, []).append(timed_ping(s, ping))
        next_at = wait_next_ms(next_at)
    for s in socks:
        s.close()
    results.send(latencies)


def percentile(sorted_values, q):
    if not sorted_values:
        return 0.0
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * q))]


class Tally:
    """One server's figures for one case at one batch size."""

    def __init__(self):
        self.worst = 0.0
        self.worst_at = 0
        # window -> [ns, commands]: all the server's CPU from one of its turns to its next, so
        # work it defers to its idle time (while the other server has the turn) counts too.
        self.cpu = {"all": [0, 0], "decade": [0, 0], "top": [0, 0]}
        self.in_batches = [0, 0]  # only the CPU while a batch was in flight
        self.batches = 0
        self.turn = None  # (CPU at the start of the last turn, its commands, its windows)
        self.preempted = 0  # involuntary context switches of the server during its turns
        self.retransmitted = 0  # TCP segments retransmitted on its connections during the case

    def add(self, took, size, n, cpu):
        if took > self.worst:
            self.worst, self.worst_at = took, size
        self.batches += 1
        self.in_batches[0] += cpu
        self.in_batches[1] += n

    def start_turn(self, cpu, n, windows):
        """Charges the last turn with the CPU since it began; this turn is charged at the next."""
        self.end_turn(cpu)
        self.turn = (cpu, n, windows)

    def end_turn(self, cpu):
        if self.turn is not None:
            start, n, windows = self.turn
            for w in windows:
                self.cpu[w][0] += cpu - start
                self.cpu[w][1] += n
        self.turn = None

    def per_command_us(self, window):
        ns, n = self.in_batches if window == "batches" else self.cpu[window]
        return ns / n / 1000.0 if n else None


def windows_of(size, elements, grows):
    """The CPU windows a batch that starts at `size` counts in."""
    out = ["all"]
    if grows:
        if size >= elements // 10:
            out.append("decade")
        if size >= elements - elements // 10:
            out.append("top")
    else:
        if size > elements // 2:
            out.append("decade")
        if size > elements - elements // 10:
            out.append("top")
    return out


def send_plain(s, *args):
    s.sendall(command(*args).encode())
    return recv_until(s, b"\r\n", 4096)


def interleave_main(argv):
    ap = argparse.ArgumentParser(prog="growth_run.py --interleave")
    ap.add_argument("--interleave", action="store_true")
    ap.add_argument("--skelda", default="build/bin/skelda-core", help="the skelda-core binary")
    ap.add_argument("--redis", default="redis-server", help="the redis-server binary")
    ap.add_argument("--elements", type=int, default=2_000_000)
    ap.add_argument("--batch", default="100,1000", help="batch sizes, comma-separated")
    ap.add_argument("--cases", default=",".join(c[0] for c in CASES))
    ap.add_argument("--chunk", type=int, default=10, help="batches per turn of one server")
    ap.add_argument("--core", type=int, default=0, help="the core both servers are pinned to")
    ap.add_argument("--client-core", type=int, default=None)
    ap.add_argument("--ping-core", type=int, default=None)
    ap.add_argument("--idle-pings", type=int, default=500, help="PINGs per server with no load")
    ap.add_argument("--time-limit", type=float, default=1800.0, help="seconds for the whole run")
    args = ap.parse_args(argv)
    batches = [int(b) for b in args.batch.split(",") if b]
    wanted = [c.strip().upper() for c in args.cases.split(",") if c.strip()]
    known = {c[0] for c in CASES}
    for c in wanted:
        if c not in known:
            ap.error("unknown case %s (known: %s)" % (c, ", ".join(sorted(known))))
    cases = [c for c in CASES if c[0] in wanted]
    if args.elements < 1 or args.chunk < 1 or not batches or min(batches) < 1:
        ap.error("elements, chunk and batch sizes must be positive")
    for tool in ("taskset", args.redis):
        if shutil.which(tool) is None:
            ap.error("%s is not installed" % tool)
    if not os.access(args.skelda, os.X_OK):
        ap.error("%s is not an executable" % args.skelda)
    if args.client_core is not None:
        os.sched_setaffinity(0, {args.client_core})

    started = time.time()
    deadline = time.monotonic() + args.time_limit
    print("growth interleaved: %s UTC, load average %s, servers on core %d, client core %s, "
          "PING core %s" % (time.strftime("%Y-%m-%d %H:%M", time.gmtime(started)),
                            " ".join("%.2f" % v for v in os.getloadavg()), args.core,
                            args.client_core, args.ping_core), flush=True)
    print("growth interleaved: %d elements, batches %s, chunk %d batches, cases %s" %
          (args.elements, args.batch, args.chunk, ",".join(c[0] for c in cases)), flush=True)

    work = tempfile.mkdtemp(prefix="growth-")
    procs = []
    pinger = None
    stop = multiprocessing.Event()
    try:
        ports = [free_port(), free_port()]
        procs.append(subprocess.Popen(
            ["taskset", "-c", str(args.core), os.path.abspath(args.skelda), "--bind", HOST,
             "--port", str(ports[0])], cwd=work, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(work, "skelda.log"), "w")))
        procs.append(subprocess.Popen(
            ["taskset", "-c", str(args.core), args.redis, "--bind", HOST, "--port", str(ports[1]),
             "--save", "", "--appendonly", "no", "--dir", work], cwd=work,
            stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        for port, proc in zip(ports, procs):
            wait_ready(port, proc)
        pids = [p.pid for p in procs]
        socks = [connect(p) for p in ports]

        tags = []  # tag -> (batch, case, server index); the pinger sees the tag only

        def tag_of(batch, case, server):
            key = (batch, case, server)
            if key not in tags:
                tags.append(key)
            return tags.index(key)

        active = multiprocessing.Value("i", -1, lock=False)
        receiver, sender = multiprocessing.Pipe(duplex=False)
        pinger = multiprocessing.Process(target=interleaved_pinger,
                                         args=(ports, active, stop, sender, args.ping_core))
        pinger.start()
        # The floor: PINGs with nothing else to do, in turns like the cases below.
        for turn in range(max(1, args.idle_pings // 50)):
            for server in (0, 1) if turn % 2 == 0 else (1, 0):
                active.value = tag_of(0, "idle", server) * 2 + server
                time.sleep(0.05)
        active.value = -1

        tallies = {}  # (batch, case, server) -> Tally
        truncated = False
        for batch in batches:
            sizes = {}
            for case, key, build, crlfs, grows in cases:
                if truncated:
                    break
                size = sizes.get(key, 0)
                if not grows and size == 0:
                    # The pop's key was not grown just before: fill it, untimed.
                    fill = next(c for c in CASES if c[0] == FILLED_BY[case])[2]
                    while size < args.elements:
                        n = min(1000, args.elements - size)
                        payload = "".join(fill(key, size + j) for j in range(n)).encode()
                        for s in socks:
                            run_batch(s, payload, n)
                        size += n
                if grows and size != 0:
                    raise RuntimeError("%s's key %s is not empty" % (case, key))
                for server in (0, 1):
                    tallies[(batch, case, server)] = Tally()
                    settled_cpu_ns(pids[server], deadline)  # the fill's or last case's leftovers
                retrans_start = [tcp_retransmissions(p) for p in ports]
                chunk_no = 0
                while (size < args.elements) if grows else (size > 0):
                    if time.monotonic() > deadline:
                        truncated = True
                        break
                    # The chunk's payloads, made once and sent to both servers.
                    plan = []
                    at = size
                    # A chunk ends early where the CPU windows change, so that each counts whole
                    # turns.
                    first_windows = windows_of(at, args.elements, grows)
                    for _ in range(args.chunk):
                        if (at >= args.elements) if grows else (at <= 0):
                            break
                        if plan and windows_of(at, args.elements, grows) != first_windows:
                            break
                        n = min(batch, args.elements - at) if grows else min(batch, at)
                        plan.append((at, n, "".join(build(key, at + j) for j in range(n)).encode()))
                        at = at + n if grows else at - n
                    order = (0, 1) if chunk_no % 2 == 0 else (1, 0)
                    for server in order:
                        tally = tallies[(batch, case, server)]
                        s, pid = socks[server], pids[server]
                        active.value = tag_of(batch, case, server) * 2 + server
                        switches = involuntary_switches(pid)
                        before = process_cpu_ns(pid)
                        tally.start_turn(before, sum(n for _, n, _ in plan),
                                         windows_of(plan[0][0], args.elements, grows))
                        for start, n, payload in plan:
                            took = run_batch(s, payload, n * crlfs)
                            after = process_cpu_ns(pid)
                            tally.add(took, start, n, after - before)
                            before = after
                        tally.preempted += involuntary_switches(pid) - switches
                    active.value = -1
                    size = at
                    chunk_no += 1
                sizes[key] = size
                for server in (0, 1):
                    tally = tallies[(batch, case, server)]
                    tally.retransmitted = tcp_retransmissions(ports[server]) - retrans_start[server]
                    # What the server still does for this case once its last turn is over
                    # (draining an index while idle) counts for the case.
                    tally.end_turn(settled_cpu_ns(pids[server], deadline))
                if truncated:
                    break
                print("growth interleaved: batch %d %s done at %s UTC (worst batch %s ms)" % (
                    batch, case, time.strftime("%H:%M:%S", time.gmtime()), " / ".join(
                        "%s %.2f" % (SERVERS[i], tallies[(batch, case, i)].worst * 1000)
                        for i in (0, 1))), flush=True)
                # Both servers hold the same key: check its size, and drop it when nothing
                # drains it next.
                for s, name in zip(socks, SERVERS):
                    got = send_plain(s, SIZE_COMMANDS[key], key)
                    if got != (":%d\r\n" % size).encode():
                        raise RuntimeError("%s: %s %s is %r, expected %d" %
                                           (name, SIZE_COMMANDS[key], key, got, size))
                drained_by = next((pop for pop, fill in FILLED_BY.items() if fill == case), None)
                if grows and drained_by not in wanted:
                    for s in socks:
                        send_plain(s, "DEL", key)
                    sizes[key] = 0
        stop.set()
        latencies = receiver.recv()
        pinger.join(timeout=10)
        pinger = None
    finally:
        stop.set()
        if pinger is not None:
            pinger.join(timeout=5)
            if pinger.is_alive():
                pinger.terminate()
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(work, ignore_errors=True)

    by_key = {}
    for tag, values in latencies.items():
        by_key[tags[tag // 2]] = sorted(values)

    def ping_cells(key):
        values = by_key.get(key, [])
        return "%6d %8.3f %8.3f %8.3f %8.2f" % (len(values), percentile(values, 0.5) * 1000,
                                                percentile(values, 0.9) * 1000,
                                                percentile(values, 0.99) * 1000,
                                          (values[-1] if values else 0.0) * 1000)

    def us(v):
        return "%.3f" % v if v is not None else "-"

    print()
    print("PING floor (no load): " + "; ".join(
        "%s n %d p50 %.3f p99 %.3f max %.2f ms" % (
            SERVERS[i], len(by_key.get((0, "idle", i), [])),
            percentile(by_key.get((0, "idle", i), []), 0.5) * 1000,
            percentile(by_key.get((0, "idle", i), []), 0.99) * 1000,
            (by_key.get((0, "idle", i)) or [0.0])[-1] * 1000) for i in (0, 1)))
    head = "%5s %-8s %-6s %6s %8s %8s %8s %8s %9s %11s %9s %9s %9s %9s %8s %8s" % (
        "batch", "case", "server", "pings", "p50 ms", "p90 ms", "p99 ms", "max ms", "worst ms",
        "at",
        "us/cmd", "decade", "top 10%", "in-batch", "preempt", "retrans")
    print(head)
    for batch in batches:
        for case, _key, _b, _c, _g in cases:
            for server in (0, 1):
                t = tallies.get((batch, case, server))
                if t is None or t.batches == 0:
                    continue
                print("%5d %-8s %-6s %s %9.2f %11d %9s %9s %9s %9s %8d %8d" % (
                    batch, case, SERVERS[server], ping_cells((batch, case, server)),
                    t.worst * 1000, t.worst_at, us(t.per_command_us("all")),
                    us(t.per_command_us("decade")), us(t.per_command_us("top")),
                    us(t.per_command_us("batches")), t.preempted,
                    t.retransmitted))
    print("growth interleaved: done %s UTC, %.0f s, load average %s%s" % (
        time.strftime("%H:%M", time.gmtime()), time.time() - started,
        " ".join("%.2f" % v for v in os.getloadavg()),
        "; TIME LIMIT REACHED, the run is incomplete" if truncated else ""), flush=True)
    return 1 if truncated else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1].startswith("-"):
        sys.exit(interleave_main(sys.argv[1:]))
    main()
