"""Frames of the binary protocol for end-to-end tests: request encoders, a reply decoder, and a
client over a socket or a shared-memory ring.

A frame is u32 length L, then L bytes: u16 blockLength, u16 templateId, u16 schemaId (7),
u16 version (2), the fixed block, then groups and var-data fields in schema order.
"""

import socket
import struct
import time

MAGIC = b"SKELDAS!"


def var(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack("<I", len(data)) + data


def group(entries, entry_block=0):
    """entries: list of bytes, each one entry's fixed part followed by its var-data."""
    return struct.pack("<HH", entry_block, len(entries)) + b"".join(entries)


def var_group(items):
    return group([var(i) for i in items])


def frame(template_id, fixed=b"", body=b"", block_length=None):
    block = len(fixed) if block_length is None else block_length
    message = struct.pack("<HHHH", block, template_id, 7, 2) + fixed + body
    return struct.pack("<I", len(message)) + message


# ---- requests by name ---------------------------------------------------------------------

def key_only(template_id, key):
    return frame(template_id, body=var(key))


def ping():
    return frame(16)


def get(key):
    return key_only(22, key)


def set_(key, value, flags=0, unit=0, expiry=0):
    return frame(23, struct.pack("<BBq", flags, unit, expiry), var(key) + var(value))


def incr_by(key, n):
    return frame(31, struct.pack("<q", n), var(key))


def del_(*keys):
    return frame(34, body=var_group(keys))


def exists(*keys):
    return frame(35, body=var_group(keys))


def mset(pairs):
    return frame(63, body=group([var(k) + var(v) for k, v in pairs]))


def mget(*keys):
    return frame(64, body=var_group(keys))


def pexpire(key, ms, flags=0):
    return frame(38, struct.pack("<qB", ms, flags), var(key))


def scan(cursor, count, pattern=None, type_name=None):
    fixed = struct.pack("<QQBB", cursor, count, pattern is not None, type_name is not None)
    return frame(126, fixed, var(pattern or "") + var(type_name or ""))


def eval_(script, keys=(), args=(), engine=0, sha=False):
    return frame(80 if sha else 79, struct.pack("<B", engine), var_group(keys) + var_group(args) + var(script))


def subscribe(*channels):
    return frame(96, body=var_group(channels))


def publish(channel, payload):
    return frame(100, body=var(channel) + var(payload))


# ---- replies ------------------------------------------------------------------------------

REPLY_NAMES = {1: "nil", 2: "status", 3: "error", 4: "int", 5: "double", 6: "bulk", 7: "array",
               8: "scored", 9: "nullable", 10: "script", 11: "map", 12: "push", 13: "numsub",
               14: "nullable_double", 15: "scored_scan", 125: "string_scan"}


class Reader:
    def __init__(self, message):
        self.m = message
        self.block, self.template, _, _ = struct.unpack_from("<HHHH", message, 0)
        self.pos = 8 + self.block

    def fixed(self, fmt, offset):
        return struct.unpack_from("<" + fmt, self.m, 8 + offset)[0]

    def var(self):
        (n,) = struct.unpack_from("<I", self.m, self.pos)
        data = self.m[self.pos + 4:self.pos + 4 + n]
        self.pos += 4 + n
        return data

    def group(self):
        block, count = struct.unpack_from("<HH", self.m, self.pos)
        self.pos += 4
        for _ in range(count):
            start = self.pos
            self.pos += block
            yield self.m[start:start + block]


def decode(message):
    """One reply message (without its length word) as (kind, value)."""
    r = Reader(message)
    kind = REPLY_NAMES.get(r.template, r.template)
    if kind == "nil":
        return kind, None
    if kind in ("status", "bulk"):
        return kind, r.var()
    if kind == "error":
        return kind, (r.var(), r.var())
    if kind == "int":
        return kind, r.fixed("q", 0)
    if kind == "double":
        return kind, r.fixed("d", 0)
    if kind == "array":
        return kind, [r.var() for _ in r.group()]
    if kind == "nullable":
        out = []
        for fixed in r.group():
            value = r.var()
            out.append(value if fixed[0] else None)
        return kind, out
    if kind == "map":
        out = []
        for _ in r.group():
            out.append((r.var(), r.var()))
        return kind, out
    if kind == "string_scan":
        cursor = r.fixed("Q", 0)
        return kind, (cursor, [r.var() for _ in r.group()])
    if kind == "script":
        nodes = []
        for fixed in r.group():
            node_kind, integer, count = struct.unpack_from("<BqI", fixed, 0)
            nodes.append((node_kind, integer, count, r.var()))
        return kind, nodes
    if kind == "push":
        push_kind, count = r.fixed("B", 0), r.fixed("I", 1)
        return kind, (push_kind, count, r.var(), r.var(), r.var())
    return kind, message


# ---- clients ------------------------------------------------------------------------------

class SocketClient:
    """An SBE session over a connected stream socket (Unix or TCP)."""

    def __init__(self, sock, send_preamble=True):
        self.sock = sock
        self.buffer = b""
        if send_preamble:
            sock.sendall(MAGIC)

    @classmethod
    def unix(cls, path, timeout=10.0):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(path)
        return cls(s)

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk

    def read_frame(self):
        self._fill(4)
        (n,) = struct.unpack_from("<I", self.buffer, 0)
        self._fill(4 + n)
        message, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
        return decode(message)

    def call(self, request):
        self.send(request)
        return self.read_frame()

    def close(self):
        self.sock.close()


class RingSession:
    """An SBE session over a ring file, on top of the ring e2e tests' record client."""

    def __init__(self, ring_client):
        self.ring = ring_client
        self.ring.send_record(MAGIC)

    def send(self, data):
        self.ring.send(data)

    def read_frame(self, timeout=10.0):
        head = self.ring.receive(4, timeout)
        if len(head) < 4:
            raise TimeoutError("no reply on the ring")
        (n,) = struct.unpack("<I", head)
        return decode(self.ring.receive(n, timeout))

    def call(self, request):
        self.send(request)
        return self.read_frame()

    def close(self):
        self.ring.close()


def wait_for(predicate, timeout=5.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False
