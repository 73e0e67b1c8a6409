"""The few RESP client pieces the bench scripts share: request encoding and INFO used_memory."""


def command(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def used_memory(sock):
    """INFO memory's used_memory, read over `sock` (the reply is read until used_memory's line ends)."""
    sock.sendall(command(b"INFO", b"memory"))
    data = b""
    while b"used_memory:" not in data or not data.endswith(b"\r\n"):
        data += sock.recv(65536)
    for line in data.split(b"\r\n"):
        if line.startswith(b"used_memory:"):
            return int(line.split(b":")[1])
    return -1
