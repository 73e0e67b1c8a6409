"""The hash, sorted-set, list and set templates of the binary protocol end to end, over a real Unix
socket and a real ring, each compared with the same operation over RESP on keys of their own; the
store holds the same values afterwards; a pipeline whose failures sit in the middle is answered in
order; and a follower of a leader written to over SBE ends with the leader's keys."""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import sbe_wire as w  # noqa: E402
from test_replication import Node, snapshot_of, wait_for  # noqa: E402
from test_server_ring import RingClient  # noqa: E402

import redis  # noqa: E402


def score_text(x):
    """The server's text of a score, for the small scores used here."""
    if x != x:
        return "nan"
    if x in (float("inf"), float("-inf")):
        return "inf" if x > 0 else "-inf"
    if x.is_integer() and abs(x) <= 2 ** 53:
        return str(int(x))
    return repr(x)


def scored_entries(reader):
    flat = []
    for fixed in reader.group():
        (score,) = struct.unpack_from("<d", fixed, 0)
        flat += [reader.var().decode(), score_text(score)]
    return flat


def plain(reply):
    """An SBE reply in the shape the raw RESP2 reply has."""
    kind, value = reply
    if kind in ("status", "bulk"):
        return value.decode()
    if kind == "double":
        return score_text(value)
    if kind == "error":
        return "error: " + value[1].decode()
    if kind == "array":
        return [v.decode() for v in value]
    if kind == "nullable":
        return [None if v is None else v.decode() for v in value]
    if kind == "string_scan":
        cursor, items = value
        return [str(cursor), [i.decode() for i in items]]
    if kind == "scored":
        return scored_entries(w.Reader(value))
    if kind == "scored_scan":
        r = w.Reader(value)
        cursor = r.fixed("Q", 0)
        return [str(cursor), scored_entries(r)]
    if kind == "nullable_double":
        out = []
        for fixed in w.Reader(value).group():
            present, score = struct.unpack_from("<Bd", fixed, 0)
            out.append(score_text(score) if present else None)
        return out
    return value


def resp(r, *args):
    try:
        return r.execute_command(*args)
    except redis.ResponseError as e:
        # redis-py drops "ERR " itself; a code word such as WRONGTYPE stays in the text.
        code, _, rest = str(e).partition(" ")
        return "error: " + (rest if code.isupper() and rest else str(e))


# ---- request encoders -------------------------------------------------------------------------

def key_fields(template_id, *fields, fixed=b""):
    return w.frame(template_id, fixed, b"".join(w.var(f) for f in fields))


def grouped(template_id, items, *after, fixed=b""):
    return w.frame(template_id, fixed, w.var_group(items) + b"".join(w.var(a) for a in after))


def hset(key, pairs):
    return w.frame(46, body=w.group([w.var(f) + w.var(v) for f, v in pairs]) + w.var(key))


def zadd(key, items, flags=0):
    entries = [struct.pack("<d", s) + w.var(m) for s, m in items]
    return w.frame(17, struct.pack("<B", flags), w.group(entries, entry_block=8) + w.var(key))


def push(template_id, key, values, implementation=0, only_existing=0):
    return grouped(template_id, values, key, fixed=struct.pack("<BB", implementation, only_existing))


def steps(p):
    """(SBE request, RESP command) pairs of the same operations on the keys of prefix p."""
    h, z, l, s, t = p + "h", p + "z", p + "l", p + "s", p + "t"
    return [
        # hashes
        (hset(h, [("f1", "v1"), ("f2", "12")]), ["HSET", h, "f1", "v1", "f2", "12"]),
        (key_fields(47, h, "f1", "x"), ["HSETNX", h, "f1", "x"]),
        (key_fields(48, h, "f2"), ["HGET", h, "f2"]),
        (key_fields(48, h, "none"), ["HGET", h, "none"]),
        (grouped(49, ["f1", "none", "f2"], h), ["HMGET", h, "f1", "none", "f2"]),
        (key_fields(57, h, "f2", fixed=struct.pack("<q", 30)), ["HINCRBY", h, "f2", "30"]),
        (key_fields(57, h, "f1", fixed=struct.pack("<q", 1)), ["HINCRBY", h, "f1", "1"]),
        (key_fields(51, h), ["HGETALL", h]),
        (key_fields(52, h), ["HKEYS", h]),
        (key_fields(53, h), ["HVALS", h]),
        (key_fields(54, h), ["HLEN", h]),
        (key_fields(55, h, "f1"), ["HEXISTS", h, "f1"]),
        (key_fields(56, h, "f1"), ["HSTRLEN", h, "f1"]),
        (key_fields(127, h, "f*", fixed=struct.pack("<QQBB", 0, 100, 1, 0)), ["HSCAN", h, "0", "MATCH", "f*", "COUNT", "100"]),
        (grouped(50, ["f1", "none"], h), ["HDEL", h, "f1", "none"]),
        # sorted sets
        (zadd(z, [(1, "a"), (2.5, "b"), (3, "c")]), ["ZADD", z, "1", "a", "2.5", "b", "3", "c"]),
        (zadd(z, [(0.5, "a")], flags=0x20), ["ZADD", z, "INCR", "0.5", "a"]),
        (zadd(z, [(9, "a"), (4, "d")], flags=0x11), ["ZADD", z, "NX", "CH", "9", "a", "4", "d"]),
        (key_fields(18, z), ["ZCARD", z]),
        (key_fields(19, z, "b"), ["ZSCORE", z, "b"]),
        (key_fields(20, z, "c"), ["ZRANK", z, "c"]),
        (key_fields(58, z, "c"), ["ZREVRANK", z, "c"]),
        (key_fields(21, z, fixed=struct.pack("<qqBB", 0, -1, 1, 0)), ["ZRANGE", z, "0", "-1", "WITHSCORES"]),
        (key_fields(21, z, fixed=struct.pack("<qqBB", 0, 1, 0, 1)), ["ZREVRANGE", z, "0", "1"]),
        (key_fields(120, z, fixed=struct.pack("<ddQqBBBB", 1, 3, 0, -1, 1, 0, 0, 1)),
         ["ZRANGEBYSCORE", z, "(1", "3", "WITHSCORES"]),
        (key_fields(121, z, fixed=struct.pack("<ddBB", 1, 4, 0, 0)), ["ZCOUNT", z, "1", "4"]),
        (grouped(122, ["a", "none"], z), ["ZMSCORE", z, "a", "none"]),
        (key_fields(119, z, "b", fixed=struct.pack("<d", 1)), ["ZINCRBY", z, "1", "b"]),
        (key_fields(124, z, "", fixed=struct.pack("<QQB", 0, 100, 0)), ["ZSCAN", z, "0", "COUNT", "100"]),
        (grouped(59, ["d", "none"], z), ["ZREM", z, "d", "none"]),
        (key_fields(60, z, fixed=struct.pack("<dBdB", 3, 0, 3.5, 0)), ["ZREMRANGEBYSCORE", z, "3", "3.5"]),
        (key_fields(123, z, fixed=struct.pack("<QB", 1, 1)), ["ZPOPMAX", z, "1"]),
        # lists
        (push(85, l, ["a", "b", "c"]), ["LPUSH", l, "a", "b", "c"]),
        (push(86, l, ["d"], only_existing=1), ["RPUSHX", l, "d"]),
        (push(85, p + "nolist", ["x"], only_existing=1), ["LPUSHX", p + "nolist", "x"]),
        (key_fields(89, l), ["LLEN", l]),
        (key_fields(90, l, fixed=struct.pack("<q", -1)), ["LINDEX", l, "-1"]),
        (key_fields(91, l, fixed=struct.pack("<qq", 0, -1)), ["LRANGE", l, "0", "-1"]),
        (key_fields(92, l, "B", fixed=struct.pack("<q", 1)), ["LSET", l, "1", "B"]),
        (key_fields(92, l, "B", fixed=struct.pack("<q", 10)), ["LSET", l, "10", "B"]),
        (key_fields(95, l, "a", "after-a", fixed=struct.pack("<B", 0)), ["LINSERT", l, "AFTER", "a", "after-a"]),
        (key_fields(94, l, "a", fixed=struct.pack("<q", 0)), ["LREM", l, "0", "a"]),
        (key_fields(87, l, fixed=struct.pack("<q", -1)), ["LPOP", l]),
        (key_fields(88, l, fixed=struct.pack("<q", 2)), ["RPOP", l, "2"]),
        (key_fields(93, l, fixed=struct.pack("<qq", 0, 0)), ["LTRIM", l, "0", "0"]),
        # sets
        (grouped(102, ["a", "b", "c", "a"], s), ["SADD", s, "a", "b", "c", "a"]),
        (grouped(102, ["b", "x"], t), ["SADD", t, "b", "x"]),
        (grouped(103, ["c", "none"], s), ["SREM", s, "c", "none"]),
        (key_fields(104, s), ["SCARD", s]),
        (key_fields(105, s, "a"), ["SISMEMBER", s, "a"]),
        (key_fields(107, s), ["SMEMBERS", s]),
        (grouped(111, [s, t]), ["SINTER", s, t]),
        (grouped(112, [s, t]), ["SUNION", s, t]),
        (grouped(113, [s, t]), ["SDIFF", s, t]),
        (grouped(115, [s, t], p + "u"), ["SUNIONSTORE", p + "u", s, t]),
        (grouped(117, [s, t], fixed=struct.pack("<q", 0)), ["SINTERCARD", "2", s, t]),
        (key_fields(110, s, t, "a"), ["SMOVE", s, t, "a"]),
        (key_fields(109, p + "noset", fixed=struct.pack("<q", -1)), ["SRANDMEMBER", p + "noset"]),
        # type errors, as RESP answers them
        (key_fields(48, s, "f"), ["HGET", s, "f"]),
        (zadd(h, [(1, "a")]), ["ZADD", h, "1", "a"]),
        (push(86, z, ["a"]), ["RPUSH", z, "a"]),
        (grouped(102, ["a"], l), ["SADD", l, "a"]),
    ]


# Reads that must agree between the SBE keys and the RESP keys afterwards.
def reads(p):
    return [["HGETALL", p + "h"], ["ZRANGE", p + "z", "0", "-1", "WITHSCORES"], ["LRANGE", p + "l", "0", "-1"],
            ["SMEMBERS", p + "s"], ["SMEMBERS", p + "t"], ["SMEMBERS", p + "u"], ["EXISTS", p + "nolist"]]


class SbeTypeTemplates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="skelda-sbe-types-")
        cls.uds = os.path.join(cls.dir, "sock")
        cls.ring = os.path.join(cls.dir, "ring")
        port = harness.free_port()
        cls.server = harness.Server(["--enable-sbe", "--listen", "127.0.0.1:%d" % port, "--uds-listen", cls.uds,
                                     "--ring", cls.ring, "65536"], port=port)
        # The replies as the server sent them, not as redis-py reshapes them per command.
        cls.raw = redis.Redis(host="127.0.0.1", port=cls.server.port, decode_responses=True)
        cls.raw.response_callbacks.clear()

    @classmethod
    def tearDownClass(cls):
        cls.raw.close()
        cls.server.stop()

    def sessions(self):
        yield "unix", w.SocketClient.unix(self.uds)
        yield "ring", w.RingSession(RingClient(self.ring))

    def test_templates_answer_like_their_resp_commands(self):
        for name, session in self.sessions():
            with self.subTest(transport=name):
                sbe_prefix, resp_prefix = name + ":sbe:", name + ":resp:"
                for (request, command), (_, resp_command) in zip(steps(sbe_prefix), steps(resp_prefix)):
                    got = plain(session.call(request))
                    want = resp(self.raw, *resp_command)
                    if isinstance(want, list) and command[0] in ("SMEMBERS", "SINTER", "SUNION", "SDIFF"):
                        got, want = sorted(got), sorted(want)
                    self.assertEqual(got, want, command)
                for sbe_read, resp_read in zip(reads(sbe_prefix), reads(resp_prefix)):
                    got, want = resp(self.raw, *sbe_read), resp(self.raw, *resp_read)
                    if sbe_read[0] == "SMEMBERS":
                        got, want = sorted(got), sorted(want)
                    self.assertEqual(got, want, sbe_read)
                session.close()

    def test_pipeline_with_failures_in_the_middle(self):
        session = w.SocketClient.unix(self.uds)
        self.raw.execute_command("SET", "pipe:text", "abc")
        requests = [
            grouped(102, ["a", "b"], "pipe:s"),
            zadd("pipe:z", [(1, "a")], flags=64),                      # syntax error
            grouped(102, ["a"], "pipe:text"),                          # WRONGTYPE
            w.frame(17, struct.pack("<B", 0), w.group([struct.pack("<f", 1) + w.var("a")], entry_block=4)
                    + w.var("pipe:z")),                                # entry too small for its score
            key_fields(108, "pipe:s", fixed=struct.pack("<q", -7)),    # SPop count below -1
            key_fields(104, "pipe:s"),
        ]
        session.send(b"".join(requests))
        replies = [session.read_frame() for _ in requests]
        self.assertEqual([r[0] for r in replies], ["int", "error", "error", "error", "error", "int"])
        self.assertEqual([r[1][1] for r in replies[1:5]], [
            b"syntax error", b"Operation against a key holding the wrong kind of value",
            b"buffer too short for next group index [E108]", b"value is not an integer or out of range"])
        self.assertEqual(replies[5][1], 2)
        self.assertEqual(self.raw.execute_command("EXISTS", "pipe:z"), 0)
        session.close()


def replicated_writes():
    """SBE writes of every family whose synthetic commands the write hook turns into mutations."""
    i64 = lambda v: struct.pack("<q", v)  # noqa: E731
    return [
        hset("h", [("a", "1"), ("b", "2")]), key_fields(47, "h", "c", "3"), key_fields(57, "h", "a", fixed=i64(10)),
        grouped(50, ["b", "zz"], "h"),
        zadd("z", [(1, "m1"), (2.5, "m2"), (3, "m3"), (4, "m4"), (5, "m5")]), zadd("z", [(0.5, "m2")], flags=0x20),
        key_fields(119, "z", "m1", fixed=struct.pack("<d", 1)), grouped(59, ["m3", "none"], "z"),
        key_fields(60, "z", fixed=struct.pack("<dBdB", 3.5, 1, 4, 0)), key_fields(123, "z", fixed=struct.pack("<QB", 1, 1)),
        push(85, "l", ["a", "b"]), push(86, "l", ["c", "d", "e", "f"]), push(86, "l", ["g"], implementation=1),
        key_fields(87, "l", fixed=i64(-1)), key_fields(88, "l", fixed=i64(2)), key_fields(92, "l", "X", fixed=i64(0)),
        key_fields(95, "l", "X", "W", fixed=struct.pack("<B", 1)), key_fields(94, "l", "c", fixed=i64(0)),
        key_fields(93, "l", fixed=struct.pack("<qq", 0, 2)),
        grouped(102, ["x", "y", "z", "w", "v"], "st"), grouped(103, ["y", "none"], "st"),
        key_fields(108, "st", fixed=i64(1)), key_fields(108, "st", fixed=i64(-1)),
        grouped(102, ["x", "q"], "st2"), key_fields(110, "st", "st2", "w"), key_fields(110, "st", "st2", "x"),
        grouped(114, ["st", "st2"], "dst"), grouped(115, ["st", "st2"], "u"), grouped(116, ["st2", "st"], "d"),
        grouped(116, ["st", "st"], "u"),
    ]


REPLICATED_KEYS = ["h", "z", "l", "st", "st2", "dst", "u", "d"]


class SbeWritesReplicate(unittest.TestCase):
    def test_a_follower_ends_with_the_leaders_keys(self):
        workdir = tempfile.mkdtemp(prefix="skelda-sbe-repl-")
        sock = os.path.join(workdir, "leader.sock")
        leader = Node(workdir, ["--enable-sbe", "--uds-listen", sock], wait_unix=sock)
        nodes = [leader]
        try:
            self.assertEqual(leader.cli("SAVE", "base.scsn"), "OK\n")
            follower = Node(workdir, ["--replica-uds", sock, "--load", "base.scsn"])
            nodes.append(follower)
            wait_for(lambda: follower.info()["replica_state"] == "live", "the follower is live")
            session = w.SocketClient.unix(sock)
            for request in replicated_writes():
                kind, value = session.call(request)
                self.assertNotEqual(kind, "error", value)
            session.close()
            target = leader.offset()
            wait_for(lambda: follower.offset() == target, "offset %d on the follower" % target)
            expected = snapshot_of(leader, REPLICATED_KEYS)
            self.assertEqual(expected["u"][0], "none")
            self.assertEqual(snapshot_of(follower, REPLICATED_KEYS), expected)
        finally:
            for n in reversed(nodes):
                n.stop()


if __name__ == "__main__":
    unittest.main()
