"""Large values are sent from where they are stored: the bytes a client receives must be the value
as it was when the GET ran, whatever happens to the key before the socket takes them (overwritten
with a value of the same length or another, appended to, deleted, expired, renamed),
over TCP and Unix sockets, with and without string encoding."""

import os
import random
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

command = harness.command


def bulk(value):
    return b"$%d\r\n%s\r\n" % (len(value), value)


NIL = b"$-1\r\n"
OK = b"+OK\r\n"


def integer(n):
    return b":%d\r\n" % n


def random_bytes(rng, n):
    return rng.randbytes(n)


def read_until(sock, suffix, timeout=30.0):
    sock.settimeout(timeout)
    data = b""
    while not data.endswith(suffix):
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise AssertionError("connection ended before %r" % suffix)
        data += chunk
    return data


# The slow reader's GETs must all run before the changes: reading stays on however much is queued.
SERVER_ARGS = ["--max-output-buffer-mib", "64"]


def read_exact(sock, n, timeout=30.0):
    data = harness.recv_exact(sock, n, timeout)
    if len(data) != n:
        raise AssertionError("connection ended after %d of %d bytes" % (len(data), n))
    return data


# Lengths around the size from which a value is sent by reference, and the largest raw value that
# takes the pipeline's APPEND.
SIZES = [16383, 16388, 16389, 16390, 20000, 61440, 65531]


class LargeReplies:
    """The cases, run against the server a subclass starts (`self.connect()` opens a socket)."""

    def pipeline_case(self, size, seed):
        """One pipeline: GETs of the key interleaved with every change of the same key."""
        rng = random.Random(seed)
        a, b, c = (random_bytes(rng, size) for _ in range(3))
        key = b"k%d" % seed
        steps = [
            (command(b"SET", key, a), OK),
            (command(b"GET", key), bulk(a)),
            (command(b"SET", key, b), OK),  # the same length: must not write over a's bytes
            (command(b"GET", key), bulk(b)),
            (command(b"GET", key), bulk(b)),
            (command(b"APPEND", key, b"xyz"), integer(size + 3)),
            (command(b"GET", key), bulk(b + b"xyz")),
            (command(b"SETRANGE", key, b"0", b"!!"), integer(size + 3)),
            (command(b"GET", key), bulk(b"!!" + b[2:] + b"xyz")),
            (command(b"DEL", key), integer(1)),
            (command(b"GET", key), NIL),
            (command(b"SET", key, c), OK),
            (command(b"MGET", key, b"absent", key), b"*3\r\n" + bulk(c) + NIL + bulk(c)),
            (command(b"SET", key, a), OK),
            (command(b"GETSET", key, b), bulk(a)),
            (command(b"GET", key), bulk(b)),
            (command(b"DEL", key, b"absent"), integer(1)),
            (command(b"GET", key), NIL),
        ]
        with self.connect() as s:
            s.sendall(b"".join(req for req, _ in steps))
            want = b"".join(rep for _, rep in steps)
            got = read_exact(s, len(want))
        self.assertEqual(len(got), len(want))
        self.assertTrue(got == want, "reply bytes differ at %d" % next(
            (i for i, (x, y) in enumerate(zip(got, want)) if x != y), len(want)))

    def test_pipelined_changes_of_the_key_being_read(self):
        for i, size in enumerate(SIZES):
            with self.subTest(size=size):
                self.pipeline_case(size, i)

    def test_a_slow_reader_receives_the_values_it_asked_for(self):
        # The reader asks for far more than the socket buffers take and reads nothing while other
        # clients change every key it read; what arrives later must be the values of its GETs.
        rng = random.Random(7)
        keys = [b"slow%d" % i for i in range(8)]
        values = {k: random_bytes(rng, 61440 - i * 3) for i, k in enumerate(keys)}
        changes = [
            lambda w, k: w.sendall(command(b"SET", k, b"x" * len(values[k]))),  # same length
            lambda w, k: w.sendall(command(b"SET", k, b"short")),
            lambda w, k: w.sendall(command(b"APPEND", k, b"tail")),
            lambda w, k: w.sendall(command(b"DEL", k)),
            lambda w, k: w.sendall(command(b"PEXPIRE", k, b"1")),
            lambda w, k: w.sendall(command(b"SET", k, b"y" * 61440, b"PX", b"1")),
            lambda w, k: w.sendall(command(b"GETDEL", k)),
            lambda w, k: w.sendall(command(b"RENAME", k, k + b"moved")),
        ]
        with self.connect() as writer:
            for k in keys:
                writer.sendall(command(b"SET", k, values[k]))
            read_exact(writer, len(OK) * len(keys))
            with self.connect() as reader:
                order = [keys[i % len(keys)] for i in range(64)]
                reader.sendall(b"".join(command(b"GET", k) for k in order) +
                               command(b"MGET", *keys) + command(b"SET", b"mark", b"1"))
                # The mark is set once every GET before it has run (their replies stay queued).
                deadline = time.time() + 30
                while True:
                    writer.sendall(command(b"EXISTS", b"mark"))
                    if read_exact(writer, 4) == integer(1):
                        break
                    self.assertLess(time.time(), deadline, "the reader's requests never ran")
                    time.sleep(0.01)
                for k, change in zip(keys, changes):
                    change(writer, k)
                time.sleep(0.05)
                # Fresh large values take the freed memory, they go, then more values.
                for i in range(40):
                    writer.sendall(command(b"SET", b"fill%d" % i, random_bytes(rng, 61440)))
                writer.sendall(command(b"DEL", *[b"fill%d" % i for i in range(40)] + keys +
                                       [k + b"moved" for k in keys]))
                for i in range(40):
                    writer.sendall(command(b"SET", b"fill%d" % i, b"z" * 61440))
                writer.sendall(command(b"ECHO", b"done"))
                read_until(writer, bulk(b"done"))
                want = b"".join(bulk(values[k]) for k in order) + b"*%d\r\n" % len(keys) + b"".join(
                    bulk(values[k]) for k in keys) + OK
                got = read_exact(reader, len(want))
                self.assertTrue(got == want)
                reader.sendall(command(b"GET", b"fill0"))
                self.assertEqual(read_exact(reader, len(bulk(b"z" * 61440))), bulk(b"z" * 61440))

    def test_big_mget_of_mixed_values(self):
        rng = random.Random(11)
        pairs = []
        for i in range(300):
            size = rng.choice([0, 5, 100, 16388, 16389, 30000, 61440, 65534])
            pairs.append((b"m%d" % i, random_bytes(rng, size)))
        with self.connect() as s:
            for k, v in pairs:
                s.sendall(command(b"SET", k, v))
            read_exact(s, len(OK) * len(pairs))
            keys = [k for k, _ in pairs] + [b"nokey"] + [k for k, _ in pairs[:50]]
            table = dict(pairs)
            s.sendall(command(b"MGET", *keys) + command(b"DEL", *[k for k, _ in pairs]) +
                      command(b"MGET", *keys[:3]))
            want = b"*%d\r\n" % len(keys) + b"".join(bulk(table[k]) if k in table else NIL for k in keys)
            want += integer(len(pairs)) + b"*3\r\n" + NIL * 3
            got = read_exact(s, len(want))
            self.assertTrue(got == want)

    def test_a_failed_transaction_and_a_type_error_between_large_replies(self):
        rng = random.Random(5)
        v = random_bytes(rng, 40000)
        with self.connect() as s:
            s.sendall(command(b"SET", b"t", v) + command(b"MULTI") + command(b"GET", b"t") +
                      command(b"SET", b"t", b"other") + command(b"GET", b"t") + command(b"EXEC") +
                      command(b"LPUSH", b"t", b"x") + command(b"GET", b"t"))
            want = (OK + OK + b"+QUEUED\r\n" * 3 + b"*3\r\n" + bulk(v) + OK + bulk(b"other") +
                    b"-WRONGTYPE Operation against a key holding the wrong kind of value\r\n" +
                    bulk(b"other"))
            self.assertEqual(read_exact(s, len(want)), want)


class OverTcp(LargeReplies, unittest.TestCase):
    server_args = SERVER_ARGS

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server(cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self):
        return self.server.connect(timeout=30)

    def test_redis_py_reads_large_values_while_they_change(self):
        import redis
        r = redis.Redis(host="127.0.0.1", port=self.server.port)
        rng = random.Random(3)
        values = [random_bytes(rng, 50000) for _ in range(4)]
        p = r.pipeline(transaction=False)
        for v in values:
            p.set("rp", v)
            p.get("rp")
        got = p.execute()
        self.assertEqual(got[1::2], values)
        r.close()


class WithoutEncoding(OverTcp):
    server_args = SERVER_ARGS + ["--disable-encoding"]


class OverUnixSocket(LargeReplies, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-e2e-uds-")
        cls.path = os.path.join(cls.dir, "s.sock")
        cls.server = harness.Server(SERVER_ARGS + ["--unixsocket", cls.path], wait_unix=cls.path)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connect(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(self.path)
        return s


if __name__ == "__main__":
    unittest.main()
