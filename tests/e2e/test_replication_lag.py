"""A follower behind a slow link: the leader's INFO shows, for its replica, the offset written to it
and the bytes still queued for it, and the follower does not claim a lag of 0 it cannot know.

The link is a throttling TCP proxy on loopback between follower and leader, with small socket
buffers, so that what the follower has not yet received stays queued in the leader."""

import os
import select
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402
from test_replication import Node, wait_for  # noqa: E402

RATE = 50 * 1024  # bytes per second from leader to follower while throttled
WRITES = 100000
SOCKET_BUFFER = 8192


class ThrottlingProxy:
    """Forwards one TCP connection at a time to `port`; leader-to-follower bytes at `rate` bytes
    per second (None: as fast as they come). It holds at most one small chunk in memory."""

    def __init__(self, port):
        self.upstream_port = port
        self.rate = RATE
        self.stopping = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.threads = [threading.Thread(target=self.accept_loop, daemon=True)]
        self.threads[0].start()

    def accept_loop(self):
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                down, _ = self.listener.accept()
            except socket.timeout:
                continue
            down.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
            up = socket.socket()
            up.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
            up.connect(("127.0.0.1", self.upstream_port))
            for src, dst, throttled in ((down, up, False), (up, down, True)):
                t = threading.Thread(target=self.pump, args=(src, dst, throttled), daemon=True)
                t.start()
                self.threads.append(t)

    def pump(self, src, dst, throttled):
        sent, began = 0, time.monotonic()
        try:
            while not self.stopping.is_set():
                if not select.select([src], [], [], 0.1)[0]:
                    continue
                rate = self.rate if throttled else None
                data = src.recv(1024 if rate else 65536)
                if not data:
                    break
                dst.sendall(data)
                if rate:
                    sent += len(data)
                    ahead = sent / rate - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
                else:
                    sent, began = 0, time.monotonic()
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self.stopping.set()
        for t in self.threads:
            t.join(5)
        self.listener.close()


def info_fields(node):
    """INFO as name -> text, the replica lines as name -> {field: text}."""
    out = {}
    for line in node.cli("INFO").splitlines():
        name, sep, value = line.strip().partition(":")
        if not sep:
            continue
        if name.startswith("slave") and name[5:].isdigit():
            value = dict(item.split("=", 1) for item in value.split(","))
        out[name] = value
    return out


class FollowerBehindASlowLink(unittest.TestCase):
    def test_lag_is_visible_on_the_leader_and_not_denied_on_the_follower(self):
        d = tempfile.mkdtemp(prefix="skelda-lag-")
        # Room for every batch, so the replica is slow but never evicted.
        leader = Node(d, ["--replication-buffer-bytes", str(32 << 20)])
        nodes = [leader]
        proxy = None
        try:
            self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
            info = info_fields(leader)
            self.assertEqual(info["connected_slaves"], "0")
            proxy = ThrottlingProxy(leader.port)
            follower = Node(d, ["--replica-tcp", "127.0.0.1", str(proxy.port), "--load", "base.scsn"])
            nodes.append(follower)
            wait_for(lambda: info_fields(follower).get("replica_state") == "live", "follower live")
            joined = info_fields(leader)
            self.assertEqual(joined["connected_slaves"], "1")
            replica = joined["slave0"]
            self.assertEqual((replica["ip"], replica["state"], replica["lag"], replica["queued_bytes"]),
                             ("127.0.0.1", "online", "0", "0"))
            self.assertGreater(int(replica["port"]), 0)
            self.assertEqual(replica["offset"], joined["master_repl_offset"])

            # Every write acknowledged by the leader before anything is read from either side.
            s = socket.create_connection(("127.0.0.1", leader.port))
            s.sendall(b"".join(command("SET", "lag:%06d" % i, "v") for i in range(WRITES)))
            self.assertEqual(recv_exact(s, 5 * WRITES, timeout=60), b"+OK\r\n" * WRITES)
            s.close()
            time.sleep(1.5)  # the replica's queue has now held batches for over a second

            info = info_fields(leader)
            master = int(info["master_repl_offset"])
            replica = info["slave0"]
            self.assertLess(int(replica["offset"]), master, replica)
            self.assertGreater(int(replica["queued_bytes"]), 50 * (master - int(replica["offset"])), replica)
            self.assertGreaterEqual(int(replica["lag"]), 1, replica)
            behind = info_fields(follower)
            self.assertEqual(behind["master_link_status"], "up")
            self.assertLess(int(behind["slave_repl_offset"]), master)
            self.assertNotEqual(behind["replica_lag"], "0", "the follower cannot know it is in sync")
            self.assertEqual(follower.cli("GET", "lag:%06d" % (WRITES - 1)), "\n")  # not there yet

            # Unthrottled, the follower catches up, and the leader's figures come back to nothing
            # queued, with the offset written equal to its own.
            proxy.rate = None
            wait_for(lambda: follower.offset() == master, "follower caught up", timeout=60)
            wait_for(lambda: info_fields(leader)["slave0"]["queued_bytes"] == "0", "queue drained")
            replica = info_fields(leader)["slave0"]
            self.assertEqual((replica["offset"], replica["lag"]), (str(master), "0"))
            self.assertEqual(follower.cli("GET", "lag:%06d" % (WRITES - 1)), "v\n")
        finally:
            for n in reversed(nodes):
                n.stop()
            if proxy is not None:
                proxy.close()
        for n in nodes:
            self.assertIsNone(harness.sanitizer_report(n.stderr()))


if __name__ == "__main__":
    unittest.main()
