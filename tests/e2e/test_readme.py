"""Runs every console session of README.md against the real programs, so the guide cannot drift.

A ```console block is one shell session in a fresh temporary folder: each "$ " line (with its
backslash continuations) is a command, the lines after it until the next command are its output
(a line "..." stands for any number of lines). The block's commands are pasted into one bash at
once, as a reader pastes them into a terminal: nothing waits between them, so a block whose next
command would run before a background server listens, or before a background job wrote what a
`cat` shows, fails here as it would for the reader. The terminal is the shell's standard input and
output, so a command that reads its input would take the lines pasted after it, and redis-cli
formats its replies as a user sees them. What the whole session printed is compared with the
block's outputs, in order. What the runner changes, and only that:
- `build/bin/` is the build folder under test, and `.deps/` the repository's;
- the ports 6379 to 6389 become free ports (the same one each time within a block), and a bare
  `redis-cli` talks to the block's 6379;
- a block opened with ```console server starts a server on its 6379 first and waits until it
  listens, as a reader who ran `make run` in another terminal and saw its ready line;
- the whole run is in a private network namespace where 10.77.0.1 is a local address.
"""

import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")
DONE = "__readme_done__"


def console_blocks(text):
    """(info words, first line number, lines) of every ```console block."""
    blocks = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```console\b(.*)$", lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        body = []
        i += 1
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        blocks.append((m.group(1).split(), start + 1, body))
        i += 1
    return blocks


def commands_of(body):
    """[(command, expected output lines)] of one block."""
    steps = []
    i = 0
    while i < len(body):
        line = body[i]
        if not line.startswith("$ "):
            raise AssertionError("README console line outside a command's output: %r" % line)
        command = line[2:]
        while command.endswith("\\"):
            i += 1
            command = command + "\n" + body[i]
        i += 1
        expected = []
        while i < len(body) and not body[i].startswith("$ "):
            expected.append(body[i])
            i += 1
        steps.append((command, expected))
    return steps


def matches(expected, actual):
    # Trailing blanks (and the CR of replies such as INFO's) are not part of what a reader sees.
    actual = "\n".join(line.rstrip() for line in actual.split("\n"))
    pattern = ""
    for line in expected:
        pattern += r"(?:[^\n]*\n)*?" if line == "..." else re.escape(line.rstrip()) + r"\n"
    return re.fullmatch(pattern, actual) is not None


class Session:
    """One bash whose standard input and output are a terminal, as in a terminal window."""

    def __init__(self, cwd, ports):
        self.master, slave = pty.openpty()
        # What is pasted is not echoed: the comparison is with what the commands print.
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        env = dict(os.environ, PS1="", TERM="dumb")
        # The system's programs first, as on a Debian machine (python3 is Debian's, with python3-redis).
        env["PATH"] = "/usr/bin:/bin:" + os.environ.get("PATH", "")
        # A script read from the terminal: a shell without prompts or line editing, whose commands
        # share the terminal as their input.
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile", "/dev/stdin"], stdin=slave, stdout=slave,
                                     stderr=slave, cwd=cwd, env=env, start_new_session=True)
        os.close(slave)
        os.set_blocking(self.master, False)
        # A bare redis-cli reaches the block's own 6379.
        self.paste('redis-cli() { case " $* " in *" -p "*|*" -h "*|*" -s "*) command redis-cli "$@";; '
                   '*) command redis-cli -p %s "$@";; esac; }' % ports["6379"])

    def paste(self, text, timeout=120.0):
        """Writes `text` (and a line that marks its end) at once; returns what it printed."""
        pending = (text + "\necho " + DONE + "\n").encode()
        out = b""
        deadline = time.time() + timeout
        while (DONE + "\r\n").encode() not in out:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError("README block did not finish; output so far:\n%s" % out.decode(errors="replace"))
            ready, writable, _ = select.select([self.master], [self.master] if pending else [], [], left)
            if writable:
                try:
                    pending = pending[os.write(self.master, pending):]
                except BlockingIOError:
                    pass
            if ready:
                try:
                    out += os.read(self.master, 65536)
                except BlockingIOError:
                    pass
                except OSError:
                    break
        text = out.decode(errors="replace").replace("\r\n", "\n")
        return text[: text.rindex(DONE + "\n")]

    def close(self):
        try:
            self.paste('kill $(jobs -p) 2>/dev/null; wait', timeout=20)
        except AssertionError:
            pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()
        os.close(self.master)


class Readme(unittest.TestCase):
    def setUp(self):
        with open(README) as f:
            self.text = f.read()

    def test_opens_with_the_two_setup_commands(self):
        first = self.text.split("```")[1].split("\n")[1:]
        self.assertEqual([line.split("#")[0].strip() for line in first if line.strip()], ["make run", "make test"])

    def test_contributor_commands_name_real_tests(self):
        # The build line is what built this run; the ctest lines are listed, not run (that would be
        # the suite inside itself); the GoogleTest line runs.
        block = self.text.split("One test while you work:")[1].split("```")[1]
        build = os.path.dirname(harness.bin_dir().rstrip("/"))
        for line in block.split("\n"):
            command = line.split("#")[0].strip()
            if command.startswith("ctest "):
                args = command.split()[1:]
                args[args.index("build")] = build
                listed = subprocess.run(["ctest", "-N"] + [a for a in args if a != "--output-on-failure"],
                                        capture_output=True, text=True, timeout=60).stdout
                self.assertRegex(listed, r"Total Tests: [1-9]", command)
            elif command.startswith("build/"):
                real = build + command[len("build"):]
                out = subprocess.run(real, shell=True, capture_output=True, text=True, timeout=120)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                self.assertIn("[  PASSED  ] 1 test.", out.stdout)

    def test_every_console_session(self):
        blocks = console_blocks(self.text)
        self.assertGreater(len(blocks), 0)
        for words, line, body in blocks:
            with self.subTest(readme_line=line):
                self.run_block(words, body)

    def substitute(self, command, ports):
        command = command.replace("build/bin/", harness.bin_dir().rstrip("/") + "/")
        command = re.sub(r"(?<![\w/.])\.deps/", os.path.join(ROOT, ".deps") + "/", command)
        return re.sub(r"\b(63[78]\d)\b", lambda m: ports.get(m.group(1), m.group(1)), command)

    def run_block(self, words, body):
        cwd = tempfile.mkdtemp(prefix="skelda-readme-")
        ports = {str(p): str(harness.free_port()) for p in range(6379, 6390)}
        server = None
        if "server" in words:
            server = harness.Server(["--port", ports["6379"]], port=int(ports["6379"]))
        session = Session(cwd, ports)
        try:
            steps = commands_of(body)
            actual = session.paste("\n".join(self.substitute(command, ports) for command, _ in steps))
            expected = [line for _, output in steps for line in output]
            self.assertTrue(matches(expected, actual),
                            "README block pasted whole printed:\n%s\nexpected:\n%s" % (actual, "\n".join(expected)))
        finally:
            session.close()
            if server:
                server.stop()
            shutil.rmtree(cwd, ignore_errors=True)


if __name__ == "__main__":
    # The TLS session listens on a non-loopback address: a test host in a private network namespace.
    if not harness.run_in_private_network(__file__):
        print("test_readme: needs a private network namespace (root and unshare)", file=sys.stderr)
        sys.exit(1)
    unittest.main()
