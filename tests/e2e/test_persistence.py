"""Snapshots through the real server: SAVE and --load, path confinement, BGSAVE, the streamed
snapshot of SKELDA.DUMPWORLD to a slow reader, and RDB files written by Debian's redis-server."""

import os
import random
import shutil
import signal
import socket
import string
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import command, free_port, recv_exact, server_binary  # noqa: E402


def start(workdir, args=()):
    port = free_port()
    with open(os.path.join(workdir, "stdout"), "ab") as out, open(os.path.join(workdir, "stderr"), "ab") as err:
        proc = subprocess.Popen([server_binary(), "--bind", "127.0.0.1", "--port", str(port)] + list(args),
                                cwd=workdir, stdout=out, stderr=err)
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            return proc, port
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server did not start")


LOAD_REFUSED = "ERR SKELDA.LOAD is disabled on a running replicated server; use --load at startup\n"


def dbsize_after_load(case, path):
    """DBSIZE of a second server started from the snapshot."""
    _, port = case.server("--load", path)
    return cli(port, "DBSIZE")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cli(port, *args):
    out = subprocess.run(["redis-cli", "-p", str(port)] + list(args), capture_output=True, text=True,
                         timeout=30).stdout
    # redis-cli ends an error reply with an empty line.
    return out.rstrip("\n") + "\n"


def pairs(text):
    """ZRANGE ... WITHSCORES output as (member, score) pairs; both servers print scores in their
    own shortest form, so scores compare as numbers."""
    words = text.split("\n")[:-1]
    return [(words[i], float(words[i + 1])) for i in range(0, len(words), 2)]


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


class Snapshots(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="skelda-persist-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    def server(self, *args):
        proc, port = start(self.dir, args)
        self.procs.append(proc)
        return proc, port

    def log(self, name):
        return read_file(os.path.join(self.dir, name)).decode(errors="replace")

    def test_save_and_load_at_start(self):
        _, port = self.server()
        cli(port, "SET", "s", "v")
        cli(port, "ZADD", "z", "1", "a", "2", "b")
        cli(port, "SKELDA.PACKED_INT32_FLOAT32.ZADD", "p", "1.5", "7")
        cli(port, "EXPIRE", "s", "1000")
        self.assertEqual(cli(port, "SAVE"), "OK\n")
        self.assertEqual(cli(port, "SAVE", "x.scsn", "NOACCEL"), "OK\n")
        self.assertEqual(cli(port, "SAVE", "x.scsn", "fast"), "ERR syntax error, expected ACCEL or NOACCEL\n")
        proc, port2 = self.server("--load", "dump.scsn")
        self.assertIn("skelda-core: loaded 3 members across 3 keys from dump.scsn (accelerated)\n", self.log("stdout"))
        self.assertEqual(cli(port2, "ZRANGE", "z", "0", "-1", "WITHSCORES"), "a\n1\nb\n2\n")
        self.assertEqual(cli(port2, "GET", "s"), "v\n")
        self.assertGreater(int(cli(port2, "TTL", "s")), 900)
        # A running server refuses SKELDA.LOAD (its followers would not see the keyspace replaced);
        # snapshots are loaded at start.
        cli(port2, "SET", "extra", "1")
        self.assertEqual(cli(port2, "SKELDA.LOAD", "x.scsn"), LOAD_REFUSED)
        self.assertEqual(cli(port2, "GET", "extra"), "1\n")
        self.assertEqual(dbsize_after_load(self, "x.scsn"), "3\n")

    def test_load_failures_at_start(self):
        proc, _ = self.server("--load", "missing.scsn")
        self.assertEqual(proc.wait(10), 1)
        self.assertIn("skelda-core: cannot open snapshot: missing.scsn", self.log("stderr"))
        with open(os.path.join(self.dir, "junk"), "wb") as f:
            f.write(b"SCS")
        proc, _ = self.server("--load", "junk")
        self.assertEqual(proc.wait(10), 1)
        self.assertIn("skelda-core: failed to load snapshot: snapshot truncated", self.log("stderr"))

    def test_client_paths_are_confined(self):
        outside = tempfile.mkdtemp(prefix="skelda-outside-")
        try:
            os.symlink(outside, os.path.join(self.dir, "link"))
            _, port = self.server()
            cli(port, "SET", "k", "v")
            refused = "ERR snapshot path must be relative to the working directory, without '..' or symlinks\n"
            for args in (["SAVE", os.path.join(outside, "a")], ["BGSAVE", "../a"], ["SKELDA.SAVE", "x/../../a"],
                         ["SKELDA.BGSAVE", "/tmp/a", "NOACCEL"]):
                self.assertEqual(cli(port, *args), refused, args)
            self.assertEqual(cli(port, "SAVE", "link/a"), "ERR snapshot save failed\n")
            self.assertEqual(cli(port, "SKELDA.LOAD", "/etc/passwd"), LOAD_REFUSED)
            self.assertEqual(os.listdir(outside), [])
        finally:
            shutil.rmtree(outside)

    def test_bgsave_while_writes_continue(self):
        _, port = self.server()
        pipe = "".join("SET k%d %d\n" % (i, i) for i in range(20000))
        subprocess.run(["redis-cli", "-p", str(port)], input=pipe, capture_output=True, text=True, timeout=60)
        self.assertEqual(cli(port, "BGSAVE", "bg.scsn"), "Background saving started\n")
        cli(port, "SET", "late", "1")
        deadline = time.time() + 20
        while "completed" not in self.log("stdout") and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("skelda-core: background save of bg.scsn completed\n", self.log("stdout"))
        self.assertEqual(dbsize_after_load(self, "bg.scsn"), "20000\n")

    def test_bgsave_while_small_hashes_are_rewritten(self):
        # Hashes built field by field, key after key, are rewritten where their blobs lie; the save
        # holds the state of the moment it began, and the server the state after the rewrites.
        _, port = self.server()
        keys = 3000
        build = "".join("HSET h%d f%d value-%d-%d\n" % (k, f, k, f) for k in range(keys) for f in range(6))
        subprocess.run(["redis-cli", "-p", str(port)], input=build, capture_output=True, text=True, timeout=60)
        self.assertEqual(cli(port, "BGSAVE", "h.scsn"), "Background saving started\n")
        rewrite = "".join("HSET h%d f1 %s\nHDEL h%d f4\nHSET h%d g x\n" % (k, "w" * (1 + k % 40), k, k)
                          for k in range(keys))
        subprocess.run(["redis-cli", "-p", str(port)], input=rewrite, capture_output=True, text=True, timeout=60)
        deadline = time.time() + 20
        while "completed" not in self.log("stdout") and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("skelda-core: background save of h.scsn completed\n", self.log("stdout"))
        _, loaded = self.server("--load", "h.scsn")
        for k in (0, 1, 17, 1234, keys - 1):
            saved = ["f%d\nvalue-%d-%d\n" % (f, k, f) for f in range(6)]
            self.assertEqual(cli(loaded, "HGETALL", "h%d" % k), "".join(saved), k)
            now = ["f0\nvalue-%d-0\n" % k, "f1\n%s\n" % ("w" * (1 + k % 40)), "f2\nvalue-%d-2\n" % k,
                   "f3\nvalue-%d-3\n" % k, "f5\nvalue-%d-5\n" % k, "g\nx\n"]
            self.assertEqual(cli(port, "HGETALL", "h%d" % k), "".join(now), k)

    def test_dumpworld_streams_to_a_slow_reader(self):
        _, port = self.server()
        # More than the socket buffers hold, so that the stream has to wait for the reader.
        pipe = "".join("ZADD z %d member-%d\n" % (i, i) for i in range(30000))
        pipe += "".join("SET pad%d %s\n" % (i, "p" * 8000) for i in range(3000))
        subprocess.run(["redis-cli", "-p", str(port)], input=pipe, capture_output=True, text=True, timeout=60)

        resp2 = socket.create_connection(("127.0.0.1", port))
        resp2.sendall(command("SKELDA.DUMPWORLD"))
        refusal = b"-ERR SKELDA.DUMPWORLD requires HELLO 3\r\n"
        self.assertEqual(recv_exact(resp2, len(refusal)), refusal)
        resp2.sendall(command("PING"))
        self.assertEqual(recv_exact(resp2, 7), b"+PONG\r\n")

        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(command("HELLO", "3"))
        s.settimeout(5)
        hello = s.recv(65536)
        self.assertTrue(hello.startswith(b"%"))
        s.sendall(command("SKELDA.DUMPWORLD", "noaccel"))
        self.assertEqual(recv_exact(s, 4), b"$?\r\n")
        # The reader stalls; the server keeps serving and a second stream is refused meanwhile.
        time.sleep(0.3)
        self.assertEqual(cli(port, "PING"), "PONG\n")
        other = socket.create_connection(("127.0.0.1", port))
        other.sendall(command("HELLO", "3"))
        other.recv(65536)
        other.sendall(command("SKELDA.DUMPWORLD"))
        busy = b"-ERR background snapshot already in progress\r\n"
        self.assertEqual(recv_exact(other, len(busy)), busy)
        other.close()
        resp2.close()
        data = bytearray()
        s.settimeout(20)
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
        data = bytes(data)
        parts, at, sizes = [], 0, []
        while True:
            end = data.index(b"\r\n", at)
            n = int(data[at + 1:end])
            self.assertEqual(data[at:at + 1], b";")
            if n == 0:
                self.assertEqual(end + 2, len(data))
                break
            sizes.append(n)
            parts.append(data[end + 2:end + 2 + n])
            self.assertEqual(data[end + 2 + n:end + 4 + n], b"\r\n")
            at = end + 4 + n
        snapshot = b"".join(parts)
        self.assertTrue(all(1 <= n <= 65536 for n in sizes))
        self.assertGreater(len(sizes), 1)
        with open(os.path.join(self.dir, "streamed.scsn"), "wb") as f:
            f.write(snapshot)
        self.assertEqual(dbsize_after_load(self, "streamed.scsn"), "3001\n")
        self.assertIn("skelda-core: streamed %d snapshot bytes\n" % len(snapshot), self.log("stdout"))
        s.close()
        # The stream's child is gone: a new one can start.
        self.assertEqual(cli(port, "BGSAVE", "after.scsn"), "Background saving started\n")


class RdbFromRedisServer(unittest.TestCase):
    """RDB files written by Debian's redis-server, imported through --load."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="skelda-rdb-")
        self.port = free_port()
        self.redis = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir, "--save", "",
             "--appendonly", "no", "--dbfilename", "dump.rdb"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        self.procs = []

    def tearDown(self):
        stop(self.redis)
        for p in self.procs:
            stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)

    def redis_cli(self, *args):
        return cli(self.port, *args)

    def save_rdb(self, name):
        self.assertEqual(self.redis_cli("SAVE"), "OK\n")
        os.rename(os.path.join(self.dir, "dump.rdb"), os.path.join(self.dir, name))

    def test_sorted_sets_import_and_other_types_are_skipped(self):
        r = self.redis_cli
        r("ZADD", "small", "1.5", "a", "-2", "b", "3", "12345")  # listpack
        pipe = "".join("ZADD large %s m%d\n" % (repr(i / 7.0), i) for i in range(300))  # skiplist
        subprocess.run(["redis-cli", "-p", str(self.port)], input=pipe, capture_output=True, text=True, timeout=60)
        r("ZADD", "inf", "inf", "top", "-inf", "bottom")
        r("ZADD", "long", "1", "x" * 200)  # a long member, LZF-compressed
        r("EXPIRE", "small", "1000")
        r("SELECT", "0")
        r("SET", "str", "y" * 500)
        r("SET", "num", "42")
        r("HSET", "h", "f", "v")
        r("SADD", "set", "1", "2")
        r("SADD", "strset", "a", "b")
        self.save_rdb("zsets.rdb")
        proc, port = start(self.dir, ["--load", "zsets.rdb"])
        self.procs.append(proc)
        self.assertIsNone(proc.poll(), read_file(os.path.join(self.dir, "stderr")))
        self.assertIn("members across 4 keys from zsets.rdb (rebuilt)", read_file(os.path.join(self.dir, "stdout")).decode())
        for key in ("small", "large", "long"):
            self.assertEqual(pairs(cli(port, "ZRANGE", key, "0", "-1", "WITHSCORES")),
                             pairs(r("ZRANGE", key, "0", "-1", "WITHSCORES")), key)
        self.assertEqual(cli(port, "ZSCORE", "inf", "top"), "1.7976931348623157e+308\n")
        self.assertEqual(cli(port, "ZSCORE", "inf", "bottom"), "-1.7976931348623157e+308\n")
        self.assertEqual(cli(port, "TTL", "small"), "-1\n")
        self.assertEqual(cli(port, "DBSIZE"), "4\n")

    def test_lists_in_every_encoding_import(self):
        r = self.redis_cli
        r("RPUSH", "small", "a", "12", "-7", "b" * 40)  # one listpack node
        pipe = "".join("RPUSH large e%d\n" % i for i in range(5000))  # many nodes
        subprocess.run(["redis-cli", "-p", str(self.port)], input=pipe, capture_output=True, text=True, timeout=60)
        r("RPUSH", "plain", "x" * 20000, "y")  # a node that holds one large element
        r("RPUSH", "both", "db0")
        subprocess.run(["redis-cli", "-p", str(self.port), "-n", "1", "RPUSH", "both", "db1"], capture_output=True,
                       timeout=30)
        r("ZADD", "z", "1", "m")
        self.save_rdb("lists.rdb")
        proc, port = start(self.dir, ["--load", "lists.rdb"])
        self.procs.append(proc)
        self.assertIsNone(proc.poll(), read_file(os.path.join(self.dir, "stderr")))
        for key in ("small", "large", "plain"):
            self.assertEqual(cli(port, "LRANGE", key, "0", "-1"), r("LRANGE", key, "0", "-1"), key)
        self.assertEqual(cli(port, "LRANGE", "both", "0", "-1"), "db0\ndb1\n")
        self.assertEqual(cli(port, "ZSCORE", "z", "m"), "1\n")
    def test_import_says_what_it_does_not_keep(self):
        r = self.redis_cli
        r("SET", "str", "y")
        r("SET", "num", "42")
        r("HSET", "h", "f", "v")
        r("SADD", "set", "1", "2")
        r("SADD", "strset", "a", "b")
        r("RPUSH", "l", "a", "b")
        r("EXPIRE", "l", "100000")
        r("ZADD", "z", "1", "m")
        r("RPUSH", "gone", "x")
        r("ZADD", "gone-z", "1", "m")
        for key in ("gone", "gone-z"):
            r("PEXPIRE", key, "1500")
        saved_at = time.time()
        self.save_rdb("mixed.rdb")
        time.sleep(max(0.0, saved_at + 1.7 - time.time()))
        proc, port = start(self.dir, ["--load", "mixed.rdb"])
        self.procs.append(proc)
        self.assertIsNone(proc.poll(), read_file(os.path.join(self.dir, "stderr")))
        self.assertIn("skelda-core: loaded 3 members across 2 keys from mixed.rdb (rebuilt); RDB import keeps lists "
                      "and sorted sets only: skipped 2 strings, 2 sets, 1 hash, 2 expired keys; ignored the expiry "
                      "of 1 key\n", read_file(os.path.join(self.dir, "stdout")).decode())
        self.assertEqual(cli(port, "EXISTS", "gone", "gone-z", "str", "h", "set"), "0\n")
        self.assertEqual(cli(port, "LRANGE", "l", "0", "-1"), "a\nb\n")
        self.assertEqual(cli(port, "TTL", "l"), "-1\n")
        self.assertEqual(cli(port, "DBSIZE"), "2\n")

    def test_list_element_above_the_value_limit_names_the_key_and_the_limit(self):
        rng = random.Random(7)
        big = "".join(rng.choice(string.ascii_letters) for _ in range(70000))
        subprocess.run(["redis-cli", "-p", str(self.port), "-x", "RPUSH", "biglist"], input=big, text=True,
                       capture_output=True, timeout=30)
        self.assertEqual(self.redis_cli("LLEN", "biglist"), "1\n")
        self.save_rdb("big.rdb")
        proc, _ = start(self.dir, ["--load", "big.rdb"])
        self.assertEqual(proc.wait(10), 1)
        self.assertIn("skelda-core: failed to load snapshot: list element of 70000 bytes exceeds the 65535-byte "
                      "limit of a stored value in key 'biglist'\n", read_file(os.path.join(self.dir, "stderr")).decode())


if __name__ == "__main__":
    unittest.main()
