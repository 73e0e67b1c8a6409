"""Lua scripts through the real server: EVAL, EVALSHA and SCRIPT with redis-py (its Script
helper included), redis-cli and raw RESP2/RESP3 bytes; PUBLISH from a script reaches a
subscriber; script log lines reach standard error on one line each."""

import hashlib
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import command, recv_exact  # noqa: E402

import redis  # noqa: E402


def expect(sock, reply):
    got = recv_exact(sock, len(reply))
    if got != reply:
        raise AssertionError("%r != %r" % (got, reply))


class LuaScripting(harness.ServerTestCase):
    def cli(self, *args):
        out = subprocess.run(["redis-cli", "-p", str(self.server.port)] + list(args),
                             capture_output=True, timeout=30)
        return out.stdout.decode()

    def test_redis_py_eval_evalsha_and_script_helper(self):
        r = self.r
        body = "return redis.call('SET', KEYS[1], ARGV[1])"
        self.assertEqual(r.eval(body, 1, "py:k", "v1"), "OK")
        self.assertEqual(r.get("py:k"), "v1")
        sha = r.script_load("return {KEYS[1], ARGV[1], tonumber(ARGV[2]) + 1}")
        self.assertEqual(sha, hashlib.sha1(b"return {KEYS[1], ARGV[1], tonumber(ARGV[2]) + 1}").hexdigest())
        self.assertEqual(r.evalsha(sha, 1, "a", "b", "41"), ["a", "b", 42])
        self.assertEqual(r.evalsha(sha.upper(), 1, "a", "b", "1"), ["a", "b", 2])
        self.assertEqual(r.script_exists(sha, "0" * 40), [True, False])
        # The Script helper runs EVALSHA and falls back to EVAL on NOSCRIPT.
        incr = r.register_script("return redis.call('INCRBY', KEYS[1], ARGV[1])")
        r.script_flush()
        self.assertEqual(incr(keys=["py:n"], args=[5]), 5)
        self.assertEqual(incr(keys=["py:n"], args=[5]), 10)
        with self.assertRaises(redis.exceptions.NoScriptError):
            r.evalsha("f" * 40, 0)
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.eval("return redis.call('INCR', KEYS[1])", 1, "py:k")
        self.assertEqual(str(caught.exception), "value is not an integer or out of range")
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.eval("undeclared = 1", 0)
        self.assertIn("Script attempted to create global variable 'undeclared'", str(caught.exception))

    def test_redis_cli(self):
        self.assertEqual(self.cli("EVAL", "return {1, 'two', {3}}", "0"), "1\ntwo\n3\n")
        self.assertEqual(self.cli("SCRIPT", "LOAD", "return 'x'"),
                         hashlib.sha1(b"return 'x'").hexdigest() + "\n")
        self.assertEqual(self.cli("EVALSHA", hashlib.sha1(b"return 'x'").hexdigest(), "0"), "x\n")
        self.assertEqual(self.cli("EVAL", "return redis.call('nosuch')", "0").strip(),
                         "ERR unknown command 'nosuch'")

    def test_exact_bytes_in_both_protocols(self):
        s = self.server.connect()
        s.sendall(command("EVAL", "return {1, false, 'x', redis.status_reply('FINE')}", "0"))
        expect(s, b"*4\r\n:1\r\n$-1\r\n$1\r\nx\r\n+FINE\r\n")
        s.sendall(command("EVAL", "return 1", "1"))
        expect(s, b"-ERR Number of keys can't be greater than number of args\r\n")
        s.sendall(command("HELLO", "3"))
        self.assertTrue(s.recv(4096).startswith(b"%"))
        # Script replies are RESP2 frames on a RESP3 connection, but for the null, which is the
        # connection's own.
        s.sendall(command("EVAL", "return nil", "0"))
        expect(s, b"_\r\n")
        s.sendall(command("EVAL", "return redis.call('HGETALL', 'nohash')", "0"))
        expect(s, b"*0\r\n")
        s.close()

    def test_publish_from_a_script_reaches_subscribers(self):
        sub = self.server.connect()
        sub.sendall(command("SUBSCRIBE", "lua:ch"))
        expect(sub, b"*3\r\n$9\r\nsubscribe\r\n$6\r\nlua:ch\r\n:1\r\n")
        self.assertEqual(self.r.eval("return redis.call('PUBLISH', 'lua:ch', ARGV[1])", 0, "hi"), 1)
        expect(sub, b"*3\r\n$7\r\nmessage\r\n$6\r\nlua:ch\r\n$2\r\nhi\r\n")
        sub.close()

    def test_transaction_with_scripts(self):
        p = self.r.pipeline(transaction=True)
        p.eval("return redis.call('INCR', KEYS[1])", 1, "tx:n")
        p.incr("tx:n")
        p.eval("return redis.call('GET', KEYS[1])", 1, "tx:n")
        self.assertEqual(p.execute(), [1, 2, "2"])

    def test_log_lines_are_one_line_each(self):
        self.r.eval("redis.log(redis.LOG_NOTICE, 'first\\nskelda-core forged', 7)", 0)
        deadline = time.time() + 5
        while time.time() < deadline and "forged" not in self.server.stderr():
            time.sleep(0.02)
        self.assertIn("skelda-core script (level 2): first skelda-core forged 7\n", self.server.stderr())
        self.assertNotIn("\nskelda-core forged", self.server.stderr())

    def test_hex_digit_counts_at_the_ends_of_the_range(self):
        # A count that reads as -2^31 has no positive counterpart: it asks for as many upper-case
        # digits as any count of that size.
        cases = [("bit.tohex(0xabcdef)", "00abcdef"), ("bit.tohex(0xabcdef, -3)", "DEF"),
                 ("bit.tohex(0xabcdef, 20)", "00abcdef"), ("bit.tohex(0xabcdef, -2^31)", "00ABCDEF"),
                 ("bit.tohex(0xabcdef, 2^31)", "00ABCDEF"), ("bit.tohex(0xabcdef, 2^31 + 2^32)", "00ABCDEF"),
                 ("bit.tohex(0xabcdef, '-2147483648')", "00ABCDEF")]
        for expression, digits in cases:
            with self.subTest(expression=expression):
                self.assertEqual(self.r.eval("return " + expression, 0), digits)
        self.assertIsNone(self.server.proc.poll(), self.server.stderr())

    def test_finalizers_cannot_reenter_cjson(self):
        # A finalizer runs at whatever allocation the collector steps in, which may be inside
        # cjson.encode while it fills its kept buffer; one that resets that buffer there would
        # pull it from under the encode. Such calls are refused, so the encode either completes
        # whole or fails with that error.
        body = """
            -- A collector that steps often and far, so that finalizers run inside the encodes.
            collectgarbage('setpause', 0) collectgarbage('setstepmul', 10000)
            local t = {} for i = 1, 2000 do t[i] = string.rep('x', 1000) .. i end
            local whole = #cjson.encode(t)
            local function trap()
              local p = newproxy(true)
              getmetatable(p).__gc = function()
                cjson.encode_keep_buffer(false) cjson.encode_keep_buffer(true)
              end
            end
            local done, refused = 0, 0
            for round = 1, 30 do
              for i = 1, 200 do trap() end
              local ok, s = pcall(cjson.encode, t)
              if ok then
                assert(#s == whole, 'encode came back damaged')
                done = done + 1
              else
                assert(string.find(s, 'cjson is in use', 1, true), s)
                refused = refused + 1
              end
            end
            collectgarbage()
            return {done + refused, cjson.encode({1, 'a'})}
        """
        for _ in range(3):
            self.assertEqual(self.r.eval(body, 0), [30, '[1,"a"]'])
        self.assertIsNone(self.server.proc.poll(), self.server.stderr())

    def test_finalizers_that_call_cjson_late_leak_nothing(self):
        # Finalizers that call a run's cjson instance after that instance was finalized, or read
        # cjson while the state closes at server stop (a new instance then is never finalized):
        # the sanitized server's leak check at stop sees every buffer freed.
        server = harness.Server()
        r = redis.Redis(host="127.0.0.1", port=server.port, decode_responses=True)
        try:
            for kept in ("local c = cjson", "local c = nil"):
                body = kept + """
                    for i = 1, 300 do
                      local p = newproxy(true)
                      getmetatable(p).__gc = function()
                        local m = c or cjson
                        m.encode_keep_buffer(false) m.encode_keep_buffer(true)
                      end
                    end
                    return 'made'"""
                for _ in range(3):
                    self.assertEqual(r.eval(body, 0), "made")
                self.assertEqual(r.eval("collectgarbage() collectgarbage() return 1", 0), 1)
            self.assertEqual(r.eval(body, 0), "made")
        finally:
            r.close()
        self.assertEqual(server.stop(), 0)

    def test_bad_scripts_leave_the_server_serving(self):
        s = self.server.connect()
        for body in ["local t = {} t[1] = t return t", "\x1bLua", "return +", "error({})",
                     "return string.rep('x', 100000)"]:
            s.sendall(command("EVAL", body, "0"))
            reply = s.recv(1 << 20)
            self.assertTrue(reply[:1] in (b"-", b"$"), reply[:80])
            while reply[:1] == b"$" and not reply.endswith(b"\r\n"):
                reply += s.recv(1 << 20)
        s.sendall(command("PING"))
        expect(s, b"+PONG\r\n")
        s.close()


if __name__ == "__main__":
    unittest.main()
