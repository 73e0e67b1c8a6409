"""The few RESP client pieces the bench scripts share: request encoding, line reads, ports and INFO used_memory."""

import socket
import threading
import time


def command(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a.encode() if isinstance(a, str) else a
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def recv_line(s):
    """One reply line, read a byte at a time so nothing after it is consumed."""
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = s.recv(1)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data


def wait_until_listening(port, seconds=10):
    """Returns once the server on `port` accepts a connection (a server just started)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


class WorstPing:
    """PINGs `probe` back to back in a thread while the `with` block runs; `worst` is the longest
    wait for +PONG, in milliseconds."""

    def __init__(self, probe, pause=0.0005):
        self.probe, self.pause, self.worst = probe, pause, 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._ping)

    def _ping(self):
        while not self._stop.is_set():
            t = time.monotonic()
            self.probe.sendall(b"PING\r\n")
            if recv_line(self.probe) != b"+PONG\r\n":
                raise RuntimeError("unexpected PING reply")
            self.worst = max(self.worst, (time.monotonic() - t) * 1000)
            time.sleep(self.pause)

    def __enter__(self):
        self._thread.start()
        time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, timeout=120):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_until(s, ending=b"\r\n", size=65536):
    """Reads until the data ends with `ending` (a reply, the only one in flight)."""
    data = b""
    while not data.endswith(ending):
        chunk = s.recv(size)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        data += chunk
    return data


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
