"""Replication where it could silently differ: a follower restarted onto a history that its leader
rewrote after a restart from an older snapshot, writes stopped part-way by the memory ceiling over
RESP and over SBE, and a chained follower whose upstream is not live."""

import os
import signal
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import sbe_wire as w  # noqa: E402
from harness import command, recv_exact  # noqa: E402
from test_replication import NodeDirectory, wait_for  # noqa: E402

import redis  # noqa: E402


class Nodes(NodeDirectory, unittest.TestCase):
    dir_prefix = "skelda-repl-faults-"

    @staticmethod
    def kill(node):
        node.proc.send_signal(signal.SIGKILL)
        node.proc.wait()


def write_until(node, offset, prefix):
    """One SET per offset until the node's offset is exactly `offset`."""
    i = 0
    while node.offset() < offset:
        node.cli("SET", "%s%d" % (prefix, i), "x")
        i += 1
    assert node.offset() == offset


class History(Nodes):
    def test_a_rewritten_history_at_the_same_offset_is_refused(self):
        sock = os.path.join(self.dir, "l.sock")
        leader = self.node(["--uds-listen", sock], wait_unix=sock)
        self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
        follower = self.node(["--replica-uds", sock, "--load", "base.scsn"])
        wait_for(lambda: follower.info()["replica_state"] == "live", "follower live")
        for i in range(30):
            leader.cli("SET", "k%d" % i, "first")
        self.assertEqual(leader.cli("SAVE", "mid.scsn"), "OK\n")
        for i in range(30, 60):
            leader.cli("SET", "k%d" % i, "first")
        n2 = leader.offset()
        wait_for(lambda: follower.offset() == n2, "follower caught up")
        self.assertEqual(follower.cli("SAVE", "follower.scsn"), "OK\n")
        self.kill(leader)
        self.kill(follower)

        # The leader comes back from the older snapshot and writes other data up to the same offset.
        leader = self.node(["--uds-listen", sock, "--load", "mid.scsn"], wait_unix=sock)
        write_until(leader, n2, "other")
        follower = self.node(["--replica-uds", sock, "--load", "follower.scsn"])
        self.assertEqual(follower.offset(), n2)
        info = follower.info()
        self.assertEqual(info["replica_state"], "degraded")
        # The start's text, or already a retry's.
        self.assertRegex(info["replica_last_error"],
                         "^(local|upstream replication) history [0-9a-f]{16} does not match (upstream|local) "
                         "history [0-9a-f]{16} at replication offset %d; a current snapshot is required$" % n2)
        self.assertIn("skelda-core: initial replica is degraded: local history ", follower.stderr())
        wait_for(lambda: "replica degraded: upstream replication history " in follower.stderr(), "retry line")
        self.assertEqual(follower.info()["replica_state"], "degraded")
        # Nothing of the other history reached it.
        self.assertEqual(follower.cli("EXISTS", "other0"), "0\n")
        follower.stop()

        # A current snapshot of the leader is followed at once, and so is the leader restarted from
        # its own snapshot together with a follower restarted from its own, both at one offset.
        self.assertEqual(leader.cli("SAVE", "current.scsn"), "OK\n")
        follower = self.node(["--replica-uds", sock, "--load", "current.scsn"])
        wait_for(lambda: follower.info()["replica_state"] == "live", "follower live from a current snapshot")
        leader.cli("SET", "after", "1")
        n3 = leader.offset()
        wait_for(lambda: follower.offset() == n3, "follower caught up again")
        self.assertEqual(leader.cli("SAVE", "leader2.scsn"), "OK\n")
        self.assertEqual(follower.cli("SAVE", "follower2.scsn"), "OK\n")
        self.kill(leader)
        self.kill(follower)
        leader = self.node(["--uds-listen", sock, "--load", "leader2.scsn"], wait_unix=sock)
        follower = self.node(["--replica-uds", sock, "--load", "follower2.scsn"])
        self.assertEqual(follower.info()["replica_state"], "live")
        leader.cli("SET", "later", "2")
        wait_for(lambda: follower.cli("GET", "later") == "2\n", "a write after both restarted")

    def test_the_hello_carries_the_digest_and_writer(self):
        leader = self.node([])
        s = socket.create_connection(("127.0.0.1", leader.port), timeout=10)
        s.sendall(command("SKELDA.FIREHOSE"))
        replid = leader.info()["master_replid"].encode()
        head = b"*6\r\n$15\r\nSKELDA.FIREHOSE\r\n$1\r\n1\r\n$32\r\n" + replid + b"\r\n$1\r\n0\r\n"
        self.assertEqual(recv_exact(s, len(head)), head)
        rest = recv_exact(s, 2 * 23)
        self.assertEqual(rest[:23], b"$16\r\n0000000000000000\r\n")  # nothing written: the empty history
        self.assertRegex(rest[23:], rb"^\$16\r\n[0-9a-f]{16}\r\n$")
        s.close()


OOM = "OOM command not allowed when used memory exceeds 'maxmemory'."
FIELDS = 400
VALUE = "v" * 1000


def fill(client, settle=None):
    """Strings until the ceiling refuses one; returns their keys. `settle` runs every 64 keys
    (256 KiB): a follower that falls further behind than its leader's 1 MiB queue for it is
    dropped and cannot catch up without a snapshot, which a loaded machine must not turn into a
    failure here."""
    keys = []
    while True:
        key = "fill%d" % len(keys)
        try:
            client.set(key, "f" * 4000)
        except redis.exceptions.ResponseError as e:
            assert str(e) == OOM, e
            return keys
        keys.append(key)
        if settle is not None and len(keys) % 64 == 0:
            settle()


def sbe_error_code(reply):
    kind, value = reply
    if kind != "error":
        return None
    code = value[0]
    return code.decode() if isinstance(code, bytes) else code


def hset_frame(key, pairs):
    return w.frame(46, body=w.group([w.var(f) + w.var(v) for f, v in pairs]) + w.var(key))


def sadd_frame(key, members):
    return w.frame(102, body=w.var_group(members) + w.var(key))


def zadd_frame(key, pairs):
    entries = [struct.pack("<d", score) + w.var(member) for score, member in pairs]
    return w.frame(17, struct.pack("<B", 0), w.group(entries, entry_block=8) + w.var(key))


def rpush_frame(key, values):
    return w.frame(86, struct.pack("<BB", 0, 0), w.var_group(values) + w.var(key))


class StoppedWrites(Nodes):
    def test_a_write_stopped_by_the_ceiling_replicates_what_it_applied(self):
        sock = os.path.join(self.dir, "l.sock")
        leader = self.node(["--enable-sbe", "--uds-listen", sock, "--maxmemory", "16mb"], wait_unix=sock)
        self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
        follower = self.node(["--replica-uds", sock, "--load", "base.scsn"])
        wait_for(lambda: follower.info()["replica_state"] == "live", "follower live")
        lr = redis.Redis(host="127.0.0.1", port=leader.port)
        fr = redis.Redis(host="127.0.0.1", port=follower.port)
        filled = fill(lr, lambda: wait_for(lambda: follower.offset() == leader.offset(), "follower caught up"))
        session = w.SocketClient.unix(sock)

        def room():
            # Room for part of the next write only.
            for _ in range(12):
                lr.delete(filled.pop())

        pairs = [("f%d" % i, VALUE) for i in range(FIELDS)]
        members = ["m%d-%s" % (i, VALUE) for i in range(FIELDS)]
        # (name, type, write, whether the write is seen to stop part-way; sets and lists charge a
        # whole batch before adding any of it, and are compared all the same)
        cases = [
            ("resp hset", "hash", lambda k: lr.execute_command("HSET", k, *[x for p in pairs for x in p]), True),
            ("sbe hset", "hash", lambda k: session.call(hset_frame(k, pairs)), True),
            ("sbe sadd", "set", lambda k: session.call(sadd_frame(k, members)), False),
            ("sbe zadd", "zset",
             lambda k: session.call(zadd_frame(k, [(float(i), m) for i, m in enumerate(members)])), True),
            ("sbe rpush", "list", lambda k: session.call(rpush_frame(k, members)), False),
            ("sbe mset", "string",
             lambda k: session.call(w.mset([("%s:%d" % (k, i), VALUE) for i in range(FIELDS)])), True),
        ]
        for name, kind, write, partial in cases:
            with self.subTest(name):
                key = name.replace(" ", "-")
                room()
                try:
                    reply = write(key)
                except redis.exceptions.ResponseError as e:
                    reply = ("error", ["OOM", str(e)])
                self.assertEqual(sbe_error_code(reply), "OOM", reply)

                def state(r):
                    if kind == "hash":
                        return r.hgetall(key)
                    if kind == "set":
                        return r.smembers(key)
                    if kind == "zset":
                        return r.zrange(key, 0, -1, withscores=True)
                    if kind == "list":
                        return r.lrange(key, 0, -1)
                    return r.mget(["%s:%d" % (key, i) for i in range(FIELDS)])

                held = state(lr)
                count = len(held) if kind != "string" else sum(v is not None for v in held)
                self.assertLess(count, FIELDS)
                if partial:
                    self.assertGreater(count, 0, "a partial write")
                target = leader.offset()
                wait_for(lambda: follower.offset() == target, "follower at offset %d" % target)
                self.assertEqual(state(fr), held)
        session.close()


class Chain(Nodes):
    def test_a_follower_shows_why_its_upstream_refused_it(self):
        head = os.path.join(self.dir, "absent.sock")  # no leader ever listens here
        mid_sock = os.path.join(self.dir, "mid.sock")
        self.node(["--uds-listen", mid_sock, "--replica-uds", head], wait_unix=mid_sock)
        tail = self.node(["--replica-uds", mid_sock])
        reason = "invalid upstream firehose hello: upstream replied: ERR replication source is not live"
        self.assertIn("skelda-core: initial replica connection failed: " + reason + "; starting unready and retrying",
                      tail.stderr())
        self.assertEqual(tail.info()["replica_last_error"], reason)
        wait_for(lambda: "skelda-core: replica reconnecting: " + reason + "; retrying in " in tail.stderr(),
                 "the reason on a retry")

    def test_a_live_follower_shows_why_its_upstream_dropped_it(self):
        head = os.path.join(self.dir, "head.sock")
        mid_sock = os.path.join(self.dir, "mid.sock")
        leader = self.node(["--uds-listen", head], wait_unix=head)
        self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
        mid = self.node(["--uds-listen", mid_sock, "--replica-uds", head, "--load", "base.scsn"], wait_unix=mid_sock)
        tail = self.node(["--replica-uds", mid_sock, "--load", "base.scsn"])
        wait_for(lambda: tail.info()["replica_state"] == "live", "chain live")
        leader.stop()
        wait_for(lambda: "skelda-core: replica reconnecting: upstream replied: ERR replication source is not live; "
                 "retrying in " in tail.stderr(), "the middle's reason at the chain's end")
        self.assertNotIn("firehose frame is not a RESP2 array", tail.stderr())
        self.assertEqual(mid.info()["replica_state"], "reconnecting")


if __name__ == "__main__":
    unittest.main()
