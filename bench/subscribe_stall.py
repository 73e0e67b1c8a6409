#!/usr/bin/python3
"""How long one SUBSCRIBE (or PSUBSCRIBE) naming many channels holds the loop from other clients.

usage: subscribe_stall.py [--server BINARY] [N ...]      (default N: 8000 32000)
Starts BINARY (default build/bin/skelda-core) on a free loopback port. For each N and each of
SUBSCRIBE and PSUBSCRIBE, one client sends the command naming N distinct names (then the same
names unsubscribed, then UNSUBSCRIBE with none), while a second client pings back to back: its
longest wait is how long the command held everyone else.
Prints: "<command> <N>: confirmations <ms>, longest PING <ms>". Every wait is bounded (60 s).
"""

import os
import subprocess
import sys
import tempfile
import time

from resp_client import WorstPing, command as enc, connect, free_port, wait_until_listening

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(sub, probe, request, confirmations):
    """Sends `request` on `sub` while `probe` pings back to back; returns the milliseconds until
    the last confirmation and the longest PING wait meanwhile."""
    with WorstPing(probe) as ping:
        start = time.monotonic()
        sub.sendall(request)
        got = b""
        while got.count(b"*3\r\n") < confirmations:
            chunk = sub.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            got += chunk
        done = time.monotonic()
        time.sleep(0.01)
    return (done - start) * 1000, ping.worst


def main():
    args = sys.argv[1:]
    binary = os.path.join(HERE, "..", "build", "bin", "skelda-core")
    if args[:1] == ["--server"]:
        binary, args = args[1], args[2:]
    sizes = [int(a) for a in args] or [8000, 32000]
    port = free_port()
    log = tempfile.TemporaryFile()
    work = tempfile.mkdtemp(prefix="subscribe-stall-")  # whatever the server writes stays there
    server = subprocess.Popen([binary, "--bind", "127.0.0.1", "--port", str(port)], stdout=log, stderr=log,
                              cwd=work)
    try:
        wait_until_listening(port)
        for n in sizes:
            for sub_cmd, unsub_cmd in (("SUBSCRIBE", "UNSUBSCRIBE"), ("PSUBSCRIBE", "PUNSUBSCRIBE")):
                names = ["bench:%s:%d*" % (sub_cmd.lower(), i) for i in range(n)]
                sub, probe = connect(port), connect(port)
                for label, request, count in (
                        (sub_cmd, enc(sub_cmd, *names), n),
                        (unsub_cmd, enc(unsub_cmd, *names[: n // 2]), n // 2),
                        (unsub_cmd + " (no names)", enc(unsub_cmd), n - n // 2)):
                    total, ping = timed(sub, probe, request, count)
                    print("%s %d: confirmations %.1f ms, longest PING %.1f ms" % (label, n, total, ping),
                          flush=True)
                sub.close()
                probe.close()
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
