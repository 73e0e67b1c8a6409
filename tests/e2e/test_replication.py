"""Leader and followers through the real server: Unix socket, TCP, a chained follower and a ring,
restarts from snapshots, a slow replica evicted, AUTH on the replica link."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402

READONLY = "READONLY You can't write against a read-only replica."


class Node:
    """A server process with its own working directory (snapshot paths are confined to it)."""

    def __init__(self, workdir, args, port=None, wait_unix=None):
        self.workdir = workdir
        self.port = port or harness.free_port()
        self.args = ["--bind", "127.0.0.1", "--port", str(self.port)] + list(args)
        self.tag = tempfile.mkdtemp(prefix="node-", dir=workdir)
        self.out_path = os.path.join(self.tag, "stdout")
        self.err_path = os.path.join(self.tag, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([harness.server_binary()] + self.args, cwd=workdir, stdout=out, stderr=err)
        deadline = time.time() + 10
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + self.stderr())
            try:
                if wait_unix:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.connect(wait_unix)
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("server did not start: " + self.stderr())
                time.sleep(0.02)

    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.port)] + [str(a) for a in args], capture_output=True,
                             timeout=10)
        return out.stdout.decode()

    def info(self):
        import redis
        r = redis.Redis(host="127.0.0.1", port=self.port, decode_responses=True)
        try:
            return r.info()
        finally:
            r.close()

    def offset(self):
        return int(self.info()["master_repl_offset"])

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


# Generous: a loaded CI machine can delay a follower by seconds; a passing wait returns at once.
def wait_for(predicate, what, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def snapshot_of(node, keys):
    """Every key's type, value and absolute deadline, read with redis-py."""
    import redis
    r = redis.Redis(host="127.0.0.1", port=node.port)
    try:
        out = {}
        for k in keys:
            t = r.type(k).decode()
            if t == "string":
                v = r.get(k)
            elif t == "hash":
                v = sorted(r.hgetall(k).items())
            elif t == "zset":
                v = r.zrange(k, 0, -1, withscores=True)
            elif t == "set":
                v = sorted(r.smembers(k))
            elif t == "list":
                v = r.lrange(k, 0, -1)
            else:
                v = None
            out[k] = (t, v, r.pexpiretime(k) if t != "none" else None)
        return out
    finally:
        r.close()


WORKLOAD = [
    ("SET", "s1", "v1"), ("SET", "s2", "v2"), ("INCR", "n"), ("INCRBY", "n", "41"), ("APPEND", "s1", "+"),
    ("HSET", "h", "a", "1", "b", "2"), ("HINCRBY", "h", "a", "10"), ("HDEL", "h", "b"),
    ("ZADD", "z", "1", "m1", "2.5", "m2", "3", "m3"), ("ZINCRBY", "z", "1", "m1"), ("ZREM", "z", "m3"),
    ("SADD", "st", "x", "y", "z"), ("SREM", "st", "y"), ("LPUSH", "l", "a", "b"), ("RPUSH", "l", "c"),
    ("LPOP", "l"), ("EXPIRE", "s2", "1000"), ("PEXPIREAT", "n", "99999999999999"), ("DEL", "gone"),
    ("SET", "gone", "x"), ("DEL", "gone"), ("MSET", "m1", "a", "m2", "b"), ("SETNX", "m1", "zz"),
]
KEYS = ["s1", "s2", "n", "h", "z", "st", "l", "gone", "m1", "m2"]


class Topology(unittest.TestCase):
    """A leader, a follower over a Unix socket, one over TCP and one chained behind the first."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-repl-")
        cls.leader_sock = os.path.join(cls.dir, "leader.sock")
        cls.f1_sock = os.path.join(cls.dir, "f1.sock")
        cls.leader = Node(cls.dir, ["--uds-listen", cls.leader_sock], wait_unix=cls.leader_sock)
        # A follower starts from a snapshot of its upstream's lineage.
        assert cls.leader.cli("SAVE", "base.scsn") == "OK\n"
        base = ["--load", "base.scsn"]
        cls.f1 = Node(cls.dir, ["--uds-listen", cls.f1_sock, "--replica-uds", cls.leader_sock] + base,
                      wait_unix=cls.f1_sock)
        cls.f2 = Node(cls.dir, ["--replica-tcp", "127.0.0.1", str(cls.leader.port)] + base)
        cls.chained = Node(cls.dir, ["--replica-uds", cls.f1_sock] + base)
        cls.nodes = [cls.leader, cls.f1, cls.f2, cls.chained]
        # No write before every follower is live: on a loaded machine a first connection can time
        # out, and a follower that reconnects after a write has a gap to a snapshot it cannot fill.
        for f in cls.nodes[1:]:
            wait_for(lambda f=f: f.info()["replica_state"] == "live", "follower on port %d live" % f.port)

    @classmethod
    def tearDownClass(cls):
        for n in reversed(cls.nodes):
            n.stop()

    def converge(self):
        target = self.leader.offset()
        for f in (self.f1, self.f2, self.chained):
            wait_for(lambda f=f: f.offset() == target, "offset %d on port %d" % (target, f.port))

    def test_followers_mirror_every_type_and_deadline(self):
        for c in WORKLOAD:
            self.leader.cli(*c)
        self.converge()
        expected = snapshot_of(self.leader, KEYS)
        self.assertEqual(expected["gone"][0], "none")
        self.assertGreater(expected["s2"][2], 0)
        for f in (self.f1, self.f2, self.chained):
            self.assertEqual(snapshot_of(f, KEYS), expected, "port %d" % f.port)

    def test_a_write_that_changes_nothing_uses_no_offset(self):
        self.leader.cli("SET", "k-nx", "1")
        before = self.leader.offset()
        self.assertEqual(self.leader.cli("SETNX", "k-nx", "2"), "0\n")
        self.assertEqual(self.leader.offset(), before)
        self.leader.cli("SET", "k-word", "abc")
        before = self.leader.offset()
        self.assertIn("ERR", self.leader.cli("INCR", "k-word"))
        self.assertEqual(self.leader.offset(), before)

    def test_followers_refuse_writes_and_serve_reads(self):
        self.leader.cli("SET", "ro", "leader")
        self.converge()
        for f in (self.f1, self.f2, self.chained):
            self.assertEqual(f.cli("SET", "ro", "x").strip(), READONLY)
            self.assertEqual(f.cli("GET", "ro"), "leader\n")

    def test_script_writes_replicate_and_a_follower_refuses_them(self):
        self.assertEqual(self.leader.cli("EVAL", "redis.call('SET','ea','1'); redis.call('SET','eb','2'); return 1",
                                         "0"), "1\n")
        # A script that wrote and then failed: the client gets the error, the write still replicates.
        self.assertIn("boom", self.leader.cli("EVAL", "redis.call('SET','ec','3'); error('boom')", "0"))
        self.converge()
        for f in (self.f1, self.f2, self.chained):
            self.assertEqual(f.cli("MGET", "ea", "eb", "ec"), "1\n2\n3\n")
            self.assertEqual(f.cli("EVAL", "return redis.call('SET','ed','x')", "0").strip(), READONLY)

    def test_info_and_role_lines(self):
        self.converge()
        info = self.f1.info()
        self.assertEqual(info["role"], "slave")
        self.assertEqual(info["replica_state"], "live")
        self.assertEqual(info["master_link_status"], "up")
        self.assertEqual(info["master_replid"], self.leader.info()["master_replid"])
        self.assertEqual(self.f1.cli("ROLE").splitlines()[:2], ["slave", "Unix socket " + self.leader_sock])
        self.assertEqual(self.f2.cli("ROLE").splitlines()[1], "TCP 127.0.0.1:%d" % self.leader.port)
        text = subprocess.run(["redis-cli", "-p", str(self.leader.port), "INFO"], capture_output=True).stdout
        self.assertTrue(text.replace(b"\r\n", b"\n").rstrip().endswith(
            b"# Kafka\nkafka_journal_enabled:0\nkafka_ack_mode:off"), text[-120:])
        for line in ("connected replica source Unix socket " + self.leader_sock, "replica is live at replication offset 0"):
            self.assertIn("skelda-core: " + line, self.f1.stdout())

    def test_firehose_hello_and_stream_bytes(self):
        s = socket.create_connection(("127.0.0.1", self.leader.port), timeout=10)
        # A request behind SKELDA.FIREHOSE in the same write is never run.
        s.sendall(command("SKELDA.FIREHOSE") + command("SET", "never", "1"))
        offset = self.leader.offset()
        replid = self.leader.info()["master_replid"]
        digits = str(offset).encode()
        expected = (b"*6\r\n$15\r\nSKELDA.FIREHOSE\r\n$1\r\n1\r\n$32\r\n" + replid.encode() + b"\r\n$" +
                    str(len(digits)).encode() + b"\r\n" + digits + b"\r\n")
        self.assertEqual(recv_exact(s, len(expected)), expected)
        # Then the history digest and the writer token, 16 hex digits each.
        self.assertRegex(recv_exact(s, 46), rb"^(\$16\r\n[0-9a-f]{16}\r\n){2}$")
        self.leader.cli("DEL", "k")
        payload = b"*2\r\n$3\r\nDEL\r\n$1\r\nk\r\n"
        first = str(offset + 1).encode()
        frame = (b"*5\r\n$11\r\nSKELDA.REPL\r\n$1\r\n1\r\n$32\r\n" + replid.encode() + b"\r\n$" +
                 str(len(first)).encode() + b"\r\n" + first + b"\r\n$20\r\n" + payload + b"\r\n")
        self.assertEqual(recv_exact(s, len(frame)), frame)
        s.close()
        self.assertEqual(self.leader.cli("EXISTS", "never"), "0\n")


class NodeDirectory:
    """Nodes in one temporary directory, stopped in reverse order after each test (a mixin, so
    that modules importing it do not run this module's tests again)."""

    dir_prefix = "skelda-nodes-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.dir_prefix)
        self.nodes = []

    def tearDown(self):
        for n in reversed(self.nodes):
            n.stop()

    def node(self, args, **kw):
        n = Node(self.dir, args, **kw)
        self.nodes.append(n)
        return n


class Restarts(NodeDirectory, unittest.TestCase):
    """A leader restarted from its snapshot, a follower restarted, the chain losing its head."""

    dir_prefix = "skelda-restart-"

    def test_leader_restart_from_snapshot_and_a_chain_losing_its_head(self):
        sock = os.path.join(self.dir, "l.sock")
        b_sock = os.path.join(self.dir, "b.sock")
        leader = self.node(["--uds-listen", sock], wait_unix=sock)
        self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
        b = self.node(["--uds-listen", b_sock, "--replica-uds", sock, "--load", "base.scsn"], wait_unix=b_sock)
        c = self.node(["--replica-uds", b_sock, "--load", "base.scsn"])
        for i in range(50):
            leader.cli("SET", "k%d" % i, "v%d" % i)
        wait_for(lambda: c.offset() == leader.offset(), "chain caught up")
        self.assertEqual(leader.cli("SAVE", "snap.scsn"), "OK\n")
        offset = leader.offset()
        leader.stop()
        # B is no longer live: it drops C and refuses new replicas.
        wait_for(lambda: b.info()["replica_state"] in ("reconnecting", "degraded"), "b notices")
        wait_for(lambda: c.info()["replica_state"] != "live", "c is dropped")
        s = socket.socket(socket.AF_UNIX)
        s.connect(b_sock)
        s.sendall(command("SKELDA.FIREHOSE"))
        self.assertEqual(recv_exact(s, 37), b"-ERR replication source is not live\r\n")
        s.sendall(command("PING"))  # a refused client stays an ordinary one
        self.assertEqual(recv_exact(s, 7), b"+PONG\r\n")
        s.close()

        leader2 = self.node(["--uds-listen", sock, "--load", "snap.scsn"], wait_unix=sock)
        self.assertEqual(leader2.offset(), offset)
        wait_for(lambda: b.info()["replica_state"] == "live", "b live again")
        self.assertIn("skelda-core: replica reconnected and live at replication offset %d" % offset, b.stdout())
        self.assertGreaterEqual(int(b.info()["replica_successful_reconnects"]), 1)
        wait_for(lambda: c.info()["replica_state"] == "live", "c live again", timeout=30)
        leader2.cli("SET", "after", "restart")
        wait_for(lambda: c.cli("GET", "after") == "restart\n", "write after restart reaches the chain end")

    def test_follower_restart_needs_a_current_snapshot(self):
        sock = os.path.join(self.dir, "l.sock")
        leader = self.node(["--uds-listen", sock], wait_unix=sock)
        for i in range(20):
            leader.cli("HSET", "h", "f%d" % i, i)
        self.assertEqual(leader.cli("SAVE", "lead.scsn"), "OK\n")
        offset = leader.offset()
        # Its own fresh lineage: degraded, retrying.
        stray = self.node(["--replica-uds", sock])
        wait_for(lambda: "replica degraded: upstream replication lineage" in stray.stderr(), "retry line")
        self.assertIn("skelda-core: initial replica is degraded: local lineage ", stray.stderr())
        self.assertEqual(stray.info()["replica_state"], "degraded")
        stray.stop()
        # From the leader's current snapshot: live at once.
        f = self.node(["--replica-uds", sock, "--load", "lead.scsn"])
        self.assertIn("skelda-core: replica is live at replication offset %d" % offset, f.stdout())
        leader.cli("HSET", "h", "new", "1")
        wait_for(lambda: f.cli("HGET", "h", "new") == "1\n", "write after follower start")
        f.stop()
        # Restarted from the same, now stale, snapshot: the upstream is ahead.
        f2 = self.node(["--replica-uds", sock, "--load", "lead.scsn"])
        self.assertIn("upstream is at replication offset %d, but local state is at %d" % (offset + 1, offset),
                      f2.stderr())
        wait_for(lambda: "firehose gap from local offset %d to upstream offset %d" % (offset, offset + 1) in f2.stderr(),
                 "gap line on retry")


class SlowReplica(unittest.TestCase):
    def test_a_replica_that_does_not_read_is_evicted_and_the_others_keep_up(self):
        d = tempfile.mkdtemp(prefix="skelda-slow-")
        leader = Node(d, ["--replication-buffer-bytes", "65536"])
        self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
        follower = Node(d, ["--replica-tcp", "127.0.0.1", str(leader.port), "--replication-buffer-bytes", "8388608",
                            "--load", "base.scsn"])
        try:
            slow = socket.socket()
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            slow.connect(("127.0.0.1", leader.port))
            slow.sendall(command("SKELDA.FIREHOSE"))
            time.sleep(0.1)
            wait_for(lambda: "replica is live" in follower.stdout(), "healthy follower live")
            value = "x" * 30000
            s = leader_conn = socket.create_connection(("127.0.0.1", leader.port))
            for i in range(300):
                s.sendall(command("SET", "big%d" % (i % 10), value))
                recv_exact(s, 5)
                # The healthy follower reads as the writes come: one value behind at most, far inside
                # the leader's 64 KiB per replica however slow this machine is at the moment.
                wait_for(lambda: follower.offset() == leader.offset(), "healthy follower keeping up")
            leader_conn.close()
            data = harness.recv_until_closed(slow, timeout=20)
            self.assertTrue(data.endswith(b"-ERR replication output buffer exhausted\r\n"), data[-80:])
            wait_for(lambda: follower.offset() == leader.offset(), "healthy follower caught up")
            self.assertEqual(follower.cli("STRLEN", "big3"), "30000\n")
        finally:
            follower.stop()
            leader.stop()


class ReplicaAuth(unittest.TestCase):
    def test_auth_on_the_replica_link(self):
        tool = os.path.join(harness.bin_dir(), "skelda-core-auth")
        if not os.access(tool, os.X_OK):
            raise unittest.SkipTest("skelda-core-auth is not built")
        d = tempfile.mkdtemp(prefix="skelda-rauth-")
        users = os.path.join(d, "users")
        subprocess.run([tool, "--file", users, "add", "repl", "s3cret"], check=True, capture_output=True)
        good = os.path.join(d, "good")
        bad = os.path.join(d, "bad")
        with open(good, "w") as f:
            f.write("s3cret\n")
        with open(bad, "w") as f:
            f.write("wrong\n")
        os.chmod(good, 0o600)
        os.chmod(bad, 0o600)
        leader = Node(d, ["--auth-file", users])
        nodes = [leader]
        try:
            self.assertEqual(leader.cli("--user", "repl", "--pass", "s3cret", "SAVE", "base.scsn").strip(), "OK")
            ok = Node(d, ["--replica-tcp", "127.0.0.1", str(leader.port), "--replica-auth-user", "repl",
                          "--replica-auth-password-file", good, "--load", "base.scsn"])
            nodes.append(ok)
            self.assertIn("replica is live at replication offset 0", ok.stdout())
            refused = Node(d, ["--replica-tcp", "127.0.0.1", str(leader.port), "--replica-auth-user", "repl",
                               "--replica-auth-password-file", bad])
            nodes.append(refused)
            self.assertIn("initial replica connection failed: upstream firehose authentication failed", refused.stderr())
            anonymous = Node(d, ["--replica-tcp", "127.0.0.1", str(leader.port)])
            nodes.append(anonymous)
            self.assertIn("invalid upstream firehose hello: ", anonymous.stderr())
            self.assertNotIn("s3cret", ok.stdout() + ok.stderr())
        finally:
            for n in reversed(nodes):
                n.stop()


class Ring(unittest.TestCase):
    def test_follower_over_a_ring(self):
        d = tempfile.mkdtemp(prefix="skelda-rring-")
        path = os.path.join(d, "ring")
        leader = Node(d, ["--ring", path, "1mb"])
        self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
        follower = Node(d, ["--replica-ring", path, "--load", "base.scsn"])
        try:
            self.assertIn("connected replica source ring " + path, follower.stdout())
            for i in range(100):
                leader.cli("ZADD", "z", i, "m%d" % i)
            wait_for(lambda: follower.offset() == leader.offset(), "ring follower caught up")
            self.assertEqual(follower.cli("ZCARD", "z"), "100\n")
            leader.stop()
            wait_for(lambda: follower.info()["replica_state"] != "live", "ring owner gone noticed")
            self.assertRegex(follower.stderr(), "upstream ring (owner exited|was removed or replaced)")
        finally:
            follower.stop()
            leader.stop()


if __name__ == "__main__":
    unittest.main()
