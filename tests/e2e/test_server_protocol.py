"""RESP over TCP and Unix sockets: pipelining, partial I/O, back-pressure, protocol errors,
shutdown, and real clients (redis-py, hiredis through redis-cli)."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact, recv_until_closed  # noqa: E402


class Pipelining(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_thousands_of_commands_in_one_write_answer_in_order(self):
        s = self.server.connect()
        n = 5000
        request = b"".join(command("SET", "k%d" % i, "v%d" % i) for i in range(n))
        request += b"".join(command("GET", "k%d" % i) for i in range(n))
        expected = b"+OK\r\n" * n + b"".join(b"$%d\r\nv%d\r\n" % (len("v%d" % i), i) for i in range(n))
        s.sendall(request)
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.close()

    def test_one_byte_at_a_time(self):
        s = self.server.connect()
        request = command("SET", "slow", "value") + command("GET", "slow") + b"PING\r\n"
        for b in request:
            s.sendall(bytes([b]))
        self.assertEqual(recv_exact(s, 5 + 11 + 7), b"+OK\r\n$5\r\nvalue\r\n+PONG\r\n")
        s.close()

    def test_large_arguments_in_any_pieces_arrive_intact(self):
        # Arguments around and far above the read size, pipelined back to back and sent in pieces
        # that end anywhere (inside a header, inside an argument, right after its CR): every value
        # reads back byte for byte and the small requests between them are answered in order.
        # Values up to the default string limit are stored; larger arguments are echoed.
        import random
        rnd = random.Random(7)
        stored = [16383, 16384, 16385, 32768, 61440, 65000]
        echoed = [65536 + 3, 300000, 1 << 20, 3 * (1 << 20) + 1]
        s = self.server.connect()
        for piece_limit in (1 << 20, 70000, 4099):
            request, expected = bytearray(), bytearray()
            values = []
            for i, size in enumerate(stored + echoed):
                v = bytes(rnd.getrandbits(8) for _ in range(64)) * (size // 64) + b"z" * (size % 64)
                if size in stored:
                    values.append(v)
                    request += command("SET", "large:%d" % i, v)
                    expected += b"+OK\r\n"
                else:
                    request += command("ECHO", v)
                    expected += b"$%d\r\n" % len(v) + v + b"\r\n"
                request += b"PING\r\n"
                expected += b"+PONG\r\n"
            request += b"".join(command("GET", "large:%d" % i) for i in range(len(stored)))
            expected += b"".join(b"$%d\r\n" % len(v) + v + b"\r\n" for v in values)
            pieces, pos = [], 0
            while pos < len(request):
                n = rnd.randint(1, piece_limit)
                pieces.append(bytes(request[pos:pos + n]))
                pos += n
            # Sent from a thread: the replies are read meanwhile, as a server that holds back reading
            # while its replies wait expects of a client.
            import threading
            sender = threading.Thread(target=lambda: [s.sendall(p) for p in pieces])
            sender.start()
            got = recv_exact(s, len(expected), timeout=30)
            sender.join()
            self.assertEqual(got, bytes(expected))
        s.close()

    def test_slow_reader_gets_every_reply_byte(self):
        # Large replies to a reader that drains slowly: the server must pause reading and deliver
        # all bytes in order, without losing or duplicating any.
        s = self.server.connect()
        value = "x" * 60000
        s.sendall(command("SET", "big", value))
        self.assertEqual(recv_exact(s, 5), b"+OK\r\n")
        n = 200
        s.sendall(command("GET", "big") * n)
        one = b"$60000\r\n" + value.encode() + b"\r\n"
        got = bytearray()
        s.settimeout(10)
        while len(got) < len(one) * n:
            chunk = s.recv(4096 if len(got) < 500000 else 262144)
            self.assertTrue(chunk)
            got += chunk
            if len(got) < 500000:
                time.sleep(0.001)
        self.assertEqual(bytes(got), one * n)
        # The connection still works afterwards.
        s.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(s, 7), b"+PONG\r\n")
        s.close()

    def test_client_that_disconnects_mid_reply_does_not_hurt_others(self):
        s = self.server.connect()
        s.sendall(command("SET", "big2", "y" * 60000))
        self.assertEqual(recv_exact(s, 5), b"+OK\r\n")
        s.sendall(command("GET", "big2") * 100)
        s.recv(100)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
        t = self.server.connect()
        t.sendall(b"PING\r\n")
        self.assertEqual(recv_exact(t, 7), b"+PONG\r\n")
        t.close()

    def test_protocol_error_answers_then_closes(self):
        cases = [
            (b"*2\r\n$3\r\nGET\r\n$x\r\n", b"-ERR Protocol error: invalid bulk length\r\n"),
            (b"*abc\r\n", b"-ERR Protocol error: invalid multibulk length\r\n"),
            (b"*1\r\n+PING\r\n", b"-ERR Protocol error: expected bulk string\r\n"),
        ]
        for request, error in cases:
            s = self.server.connect()
            s.sendall(b"PING\r\n")
            self.assertEqual(recv_exact(s, 7), b"+PONG\r\n")
            s.sendall(request + b"PING\r\n")
            self.assertEqual(recv_until_closed(s), error, request)
            s.close()

    def test_error_replies_never_carry_raw_line_ends_or_whole_long_names(self):
        s = self.server.connect()
        long_name = "n" * 1048576
        cases = [
            (b"*1\r\n$16\r\nfoo\r\n+INJECTED\r\n\r\n", b"-ERR unknown command 'foo  +INJECTED  '\r\n"),
            (command(long_name), b"-ERR unknown command '" + b"n" * 128 + b"'\r\n"),
            # The arity error quotes the name as sent for HSET.
            (command("hS\net", "k"), b"-ERR unknown command 'hS et'\r\n"),
            (command("hSeT", "k"), b"-ERR wrong number of arguments for 'hSeT' command\r\n"),
        ]
        for request, reply in cases:
            s.sendall(request + b"PING\r\n")
            self.assertEqual(recv_exact(s, len(reply) + 7), reply + b"+PONG\r\n", request[:40])
        s.close()

    def test_quit_answers_ok_and_closes(self):
        s = self.server.connect()
        s.sendall(b"QUIT\r\nPING\r\n")
        self.assertEqual(recv_until_closed(s), b"+OK\r\n")

    def test_sessions_ready_together_get_their_own_replies_and_endings(self):
        # Forty connections' requests reach the server before it reads any of them, so many are
        # served in one pass; each must get exactly its own replies, and a QUIT or a protocol error
        # ends only its own connection, after its reply, with nothing behind it run.
        ends = {7: (command("QUIT"), b"+OK\r\n"),
                19: (b"*1\r\n+PING\r\n", b"-ERR Protocol error: expected bulk string\r\n")}
        conns, expected = [], []
        for i in range(40):
            s = self.server.connect()
            request = b"".join(command("SET", "pass:%d:%d" % (i, j), "v%d" % j) for j in range(20))
            request += command("INCRBY", "pass:count:%d" % i, str(i + 1)) + command("GET", "pass:%d:19" % i)
            reply = b"+OK\r\n" * 20 + b":%d\r\n" % (i + 1) + b"$3\r\nv19\r\n"
            if i in ends:
                request += ends[i][0] + command("SET", "pass:after:%d" % i, "ran")
                reply += ends[i][1]
            conns.append((s, request))
            expected.append(reply)
        for s, request in conns:
            s.sendall(request)
        for i, (s, _) in enumerate(conns):
            if i in ends:
                self.assertEqual(recv_until_closed(s), expected[i], i)
            else:
                self.assertEqual(recv_exact(s, len(expected[i])), expected[i], i)
                s.sendall(b"PING\r\n")
                self.assertEqual(recv_exact(s, 7), b"+PONG\r\n", i)
            s.close()
        t = self.server.connect()
        t.sendall(command("EXISTS", "pass:after:7", "pass:after:19"))
        self.assertEqual(recv_exact(t, 4), b":0\r\n")
        t.close()

    def test_transactions_queue_and_exec(self):
        s = self.server.connect()
        s.sendall(command("MULTI") + command("SET", "tx", "1") + command("NOSUCHCMD") + command("EXEC"))
        got = recv_exact(s, 5 + 9 + 0)
        self.assertEqual(got, b"+OK\r\n+QUEUED\r\n")
        rest = s.recv(4096)
        self.assertTrue(rest.startswith(b"-ERR unknown command"), rest)
        self.assertTrue(rest.endswith(b"-EXECABORT Transaction discarded because of previous errors.\r\n"), rest)
        s.sendall(command("MULTI") + command("SET", "tx", "2") + command("GET", "tx") + command("EXEC"))
        self.assertEqual(recv_exact(s, 5 + 9 + 9 + 4 + 5 + 7), b"+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n$1\r\n2\r\n")
        s.sendall(command("EXEC") + command("DISCARD"))
        expected = b"-ERR EXEC without MULTI\r\n-ERR DISCARD without MULTI\r\n"
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.close()

    def test_watch_sees_another_connections_write(self):
        a, b = self.server.connect(), self.server.connect()
        a.sendall(command("WATCH", "w"))
        self.assertEqual(recv_exact(a, 5), b"+OK\r\n")
        b.sendall(command("SET", "w", "changed"))
        self.assertEqual(recv_exact(b, 5), b"+OK\r\n")
        a.sendall(command("MULTI") + command("SET", "w", "mine") + command("EXEC"))
        self.assertEqual(recv_exact(a, 5 + 9 + 5), b"+OK\r\n+QUEUED\r\n*-1\r\n")
        a.close()
        b.close()

    def test_redis_py_client(self):
        import redis
        r = redis.Redis(host="127.0.0.1", port=self.server.port)
        self.assertTrue(r.set("py", "hello"))
        self.assertEqual(r.get("py"), b"hello")
        self.assertEqual(r.incr("counter"), 1)
        pipe = r.pipeline(transaction=False)
        for i in range(100):
            pipe.set("p%d" % i, i)
        self.assertEqual(pipe.execute(), [True] * 100)
        r.close()

    def test_hiredis_through_redis_cli(self):
        out = subprocess.run(["redis-cli", "-p", str(self.server.port), "SET", "cli", "v1"],
                             capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"OK\n")
        out = subprocess.run(["redis-cli", "-p", str(self.server.port), "GET", "cli"],
                             capture_output=True, timeout=10)
        self.assertEqual(out.stdout, b"v1\n")

    def test_blank_lines_get_no_reply(self):
        # A blank inline line is a keep-alive, not a request: answering it would leave every later
        # reply one behind its request. An empty array is still an empty command.
        s = self.server.connect()
        s.sendall(b"\r\nPING\r\n \t\r\n\r\nECHO hi\r\n\r\n*0\r\n\r\nPING\r\n")
        expected = b"+PONG\r\n$2\r\nhi\r\n-ERR empty command\r\n+PONG\r\n"
        self.assertEqual(recv_exact(s, len(expected)), expected)
        s.sendall(b"\r\n" * 1000 + b"PING\r\n")
        self.assertEqual(recv_exact(s, 7), b"+PONG\r\n")
        s.close()

    def test_redis_cli_pipe_mass_insertion(self):
        # redis-cli --pipe ends its input with a blank line and an ECHO it waits for; it counts
        # every error reply and exits 1 when there is one.
        data = b"".join(command("SET", "pipe:%d" % i, "v%d" % i) for i in range(2000))
        out = subprocess.run(["redis-cli", "-p", str(self.server.port), "--pipe"], input=data,
                             capture_output=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn(b"errors: 0, replies: 2000", out.stdout)
        s = self.server.connect()
        s.sendall(command("GET", "pipe:1999"))
        self.assertEqual(recv_exact(s, 11), b"$5\r\nv1999\r\n")
        s.close()

    def test_hiredis_pipelined_c_client(self):
        source = r"""
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char** argv) {
    redisContext* c = redisConnect("127.0.0.1", atoi(argv[1]));
    if (c == NULL || c->err) return 2;
    for (int i = 0; i < 1000; i++) redisAppendCommand(c, "SET hk%d %d", i, i * 7);
    for (int i = 0; i < 1000; i++) redisAppendCommand(c, "GET hk%d", i);
    for (int i = 0; i < 2000; i++) {
        redisReply* r;
        if (redisGetReply(c, (void**)&r) != REDIS_OK) return 3;
        char want[32];
        if (i < 1000) {
            if (r->type != REDIS_REPLY_STATUS || strcmp(r->str, "OK") != 0) return 4;
        } else {
            snprintf(want, sizeof want, "%d", (i - 1000) * 7);
            if (r->type != REDIS_REPLY_STRING || strcmp(r->str, want) != 0) return 5;
        }
        freeReplyObject(r);
    }
    redisFree(c);
    puts("ok");
    return 0;
}
"""
        d = tempfile.mkdtemp(prefix="skelda-hiredis-")
        src, exe = os.path.join(d, "client.c"), os.path.join(d, "client")
        with open(src, "w") as f:
            f.write(source)
        build = subprocess.run(["cc", "-O1", "-o", exe, src, "-lhiredis"], capture_output=True, timeout=120)
        if build.returncode != 0:
            self.skipTest("cannot build a hiredis client: " + build.stderr.decode(errors="replace")[:200])
        run = subprocess.run([exe, str(self.server.port)], capture_output=True, timeout=30)
        self.assertEqual((run.returncode, run.stdout), (0, b"ok\n"))


class Shutdown(unittest.TestCase):
    def test_sigterm_and_sigint_stop_cleanly_and_unlink_the_socket(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            path = os.path.join(tempfile.mkdtemp(prefix="skelda-uds-"), "s.sock")
            server = harness.Server(["--unixsocket", path], wait_unix=path)
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.connect(path)
            c.sendall(b"PING\r\n")
            self.assertEqual(recv_exact(c, 7), b"+PONG\r\n")
            self.assertEqual(server.stop(sig), 0, server.stderr())
            self.assertFalse(os.path.exists(path), "socket path left behind after %s" % sig)
            c.close()

    @harness.skip_if_sanitized("UBSan's type check probes memory through a pipe; with no descriptor "
                               "to spare it reports valid objects as faults")
    def test_descriptor_limit_lowered_under_the_server_keeps_clients_served(self):
        # The wait does not depend on the descriptor limit: connections already open go on.
        import resource
        server = harness.Server()
        clients = [server.connect() for _ in range(3)]
        for c in clients:
            c.sendall(b"PING\r\n")
            self.assertEqual(recv_exact(c, 7), b"+PONG\r\n")
        resource.prlimit(server.proc.pid, resource.RLIMIT_NOFILE, (2, 2))
        for c in clients:
            c.sendall(b"PING\r\n")
            self.assertEqual(recv_exact(c, 7), b"+PONG\r\n")
        self.assertIsNone(server.proc.poll())
        for c in clients:
            c.close()
        self.assertEqual(server.stop(), 0, server.stderr())

    def test_unix_listener_refuses_to_replace_a_regular_file(self):
        path = os.path.join(tempfile.mkdtemp(prefix="skelda-uds-"), "data")
        with open(path, "w") as f:
            f.write("precious")
        server = harness.Server(["--unixsocket", path], wait=False)
        self.assertEqual(server.proc.wait(10), 1)
        self.assertIn("skelda-core: bind(unix " + path + ") failed: ", server.stderr())
        with open(path) as f:
            self.assertEqual(f.read(), "precious")

    def test_occupied_port_fails_with_status_1(self):
        with harness.Server() as first:
            second = harness.Server(port=first.port, wait=False)
            self.assertEqual(second.proc.wait(10), 1)
            self.assertIn("skelda-core: bind/listen 127.0.0.1:%d failed: " % first.port, second.stderr())


if __name__ == "__main__":
    unittest.main()
