"""Scripts against the real server as a careless or hostile user writes them: what one script
does to its engine must not change what a later script (of any client) runs; numbers reach the
server with every digit; a nested call either fails before it runs or its reply reaches the
script; errors name what went wrong; string repetition is linear."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

import redis  # noqa: E402


class NumbersAndNestedCalls(harness.ServerTestCase):

    def test_numbers_passed_to_the_server_keep_every_digit(self):
        r = self.r
        # (script number, stored text): integers a double holds exactly go as plain integers,
        # other numbers with enough digits to read back the same double.
        cases = [
            ("123456789012345", "123456789012345"),
            ("2^53", "9007199254740992"),
            ("-2^53", "-9007199254740992"),
            ("10", "10"),
            ("-0", "0"),
            ("2.5", "2.5"),
            ("0.1", "0.1"),
            ("1/3", "0.3333333333333333"),
            ("1e20", "1e+20"),
            ("123456789.123", "123456789.123"),
        ]
        for expression, stored in cases:
            for eval_command in ("EVAL", "LUAU.EVAL"):
                with self.subTest(engine=eval_command, number=expression):
                    r.delete("num:k")
                    r.execute_command(eval_command, "redis.call('SET', KEYS[1], %s)" % expression, 1, "num:k")
                    # Luau keeps its own formatting, which already loses nothing.
                    if eval_command == "EVAL":
                        self.assertEqual(r.get("num:k"), stored)
                    self.assertEqual(float(r.get("num:k")), eval(expression.replace("^", "**")))

    def test_a_call_with_thousands_of_arguments_returns_its_reply(self):
        r = self.r
        # The write and the script's own rest both happen, or neither: here both.
        for eval_command in ("EVAL", "LUAU.EVAL"):
            for count in (7990, 7993, 8100, 20000):
                with self.subTest(engine=eval_command, count=count):
                    r.delete("wide:list", "wide:after")
                    body = ("local t = {'RPUSH', KEYS[1]} "
                            "for i = 1, tonumber(ARGV[1]) do t[#t + 1] = 'x' end "
                            "local n = redis.call(unpack(t)) "
                            "redis.call('SET', KEYS[2], n) return n")
                    if eval_command == "LUAU.EVAL":
                        body = body.replace("unpack(t)", "table.unpack(t)")
                    try:
                        reply = r.execute_command(eval_command, body, 2, "wide:list", "wide:after", count)
                    except redis.exceptions.ResponseError as error:
                        # Refused before the call ran: nothing was written.
                        self.assertEqual(r.exists("wide:list"), 0, str(error))
                        self.assertEqual(r.exists("wide:after"), 0)
                        continue
                    self.assertEqual(reply, count)
                    self.assertEqual(r.llen("wide:list"), count)
                    self.assertEqual(r.get("wide:after"), str(count))


class ErrorsAndRepetition(harness.ServerTestCase):

    def test_wren_string_repetition_is_linear(self):
        r = self.r
        started = time.monotonic()
        self.assertEqual(r.execute_command("WREN.EVAL", "return (\"xy\" * 2000000).count", 0), 4000000)
        # Quadratic repetition took seconds for a twentieth of this.
        self.assertLess(time.monotonic() - started, 5.0)
        self.assertEqual(r.execute_command("WREN.EVAL", "return \"ab\" * 3", 0), "ababab")
        self.assertEqual(r.execute_command("WREN.EVAL", "return \"ab\" * 0", 0), "")
        self.assertEqual(r.execute_command("WREN.EVAL", "return \"\" * 5", 0), "")
        for bad in ("-1", "1.5", "\"2\""):
            with self.subTest(count=bad):
                with self.assertRaises(redis.exceptions.ResponseError) as caught:
                    r.execute_command("WREN.EVAL", "return \"ab\" * %s" % bad, 0)
                self.assertIn("Count must be a non-negative integer.", str(caught.exception))
        # A script can still catch the failure in a fiber of its own.
        self.assertEqual(r.execute_command(
            "WREN.EVAL", "var f = Fiber.new { \"a\" * -1 }\nf.try()\nreturn f.error", 0),
            "Count must be a non-negative integer.")

    def test_quickjs_deep_reply_names_the_failure(self):
        r = self.r
        body = "var a = []; for (var i = 0; i < 1000000; i++) a = [a]; return a"
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("QUICKJS.EVAL", body, 0)
        text = str(caught.exception)
        self.assertNotEqual(text.strip(), "null")
        self.assertIn("out of memory", text)
        self.assertEqual(r.execute_command("QUICKJS.EVAL", "return 1", 0), 1)

    def test_micropython_multi_line_error_keeps_every_line(self):
        r = self.r
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "raise ValueError('first line\\nsecond line')", 0)
        self.assertEqual(str(caught.exception), "ValueError: first line second line")
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "raise Exception('two\\nlines')", 0)
        self.assertEqual(str(caught.exception), "Exception: two lines")
        # The one-line forms stay as they were.
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "raise ValueError()", 0)
        self.assertEqual(str(caught.exception).strip(), "ValueError:")
        with self.assertRaises(redis.exceptions.ResponseError) as caught:
            r.execute_command("UPYTHON.EVAL", "redis.call('GET')", 0)
        self.assertEqual(str(caught.exception),
                         "Exception: ERR wrong number of arguments for 'get' command")


if __name__ == "__main__":
    unittest.main()
