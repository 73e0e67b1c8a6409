"""The skelda-core command line through the real program: exact messages on the
right stream and the exit status for every kind of option error, refusals of
transports this build lacks, help anywhere, and the rules that need the whole
line."""

import os
import subprocess
import tempfile
import unittest

from harness import bin_dir, free_port

PROGRAM = os.path.join(bin_dir(), "skelda-core")

# Everything of the usage text after "usage: " and the program name.
USAGE_AFTER_PROGRAM = """ [--listen ADDRESS:PORT]... [--trusted-listen ADDRESS:PORT]...
       [--uds-listen PATH]...
       [--simd auto|scalar|sse2|avx2|avx512|neon|lsx|lasx]
       [--tls-cert-file FILE --tls-key-file FILE]
       [--tcp-listen ADDRESS:PORT]... (compatibility alias)
       [--bind ADDRESS] [--port PORT] [--unixsocket PATH]...
       [--rank-cache|--no-rank-cache]
       [--maxmemory BYTES]    (0/unset means unlimited; no eviction)
       [--script-memory-bytes BYTES] (per script engine; default 256mb)
       [--rank-cache-mode off|exact|block-hint]
       [--score-string-cache|--no-score-string-cache]
       [--member-index-growth FACTOR] [--load-factor N]
       [--zset-implementation standard|packed-int32-float32|
        packed-int32-float64|packed-int64-float32|
        packed-int64-float64|packed-uuid-float32|
        packed-uuid-float64] (default: standard)
       [--packed-zset-merge-exponent K] (0 <= K <= 1)
       [--packed-zset-score-rle|--no-packed-zset-score-rle] (default: on)
       [--block-shrink on|off]
       [--zset-chunk-bytes BYTES] [--hash-chunk-bytes BYTES]
       [--hash-compaction-knapsack|--no-hash-compaction-knapsack]
       [--hash-compaction-work-budget N]
       [--hash-listpack-max-entries N|blob]
       [--hash-implementation efficient|rt]
       [--rt-hash-index-bytes BYTES] (fixed prefaulted pool)
       [--real-time]         (RT hashes and keyspace index)
       [--list-implementation pma|segmented] (default: segmented)
       [--list-chunk-bytes BYTES]
       [--array-slice-slots N]   (power of two; leaf width ≤ 65536)
       [--array-initial-depth N] (Classic: start depth; RT: hard depth)
       [--array-chunk-bytes BYTES] (element arena; power of two)
       [--rt-array-arena-growth FACTOR] (default: 2.0)
       [--realtime-arrays]       (unqualified AR* → RT; default Classic)
       [--list-max-density FRACTION]
       [--list-resize-growth FACTOR]
       [--disable-encoding]
       [--use-lz4 BYTES] [--lz4-compress-level LEVEL]
       [--load SNAPSHOT]
       [--kafka CONNECTION] [--kafka-time-buffer SECONDS]
       [--kafka-ack-mode queued|broker] [--kafka-pending-bytes BYTES]
       [--auth-file FILE]
       [--enable-sbe] [--no-auth-ring] [--no-auth-rdma]
       [--no-auth-libfabric] [--no-auth-xlio] [--no-auth-aeron]
       [--max-output-buffer-mib MIB]
       [--initial-output-buffer-kib KIB]
       [--unsolicited-output-buffer-bytes BYTES]
       [--transaction-buffer-bytes BYTES]
       [--client-read-buffer-kib KIB]
       [--ring PATH SIZE]...  (e.g. --ring /tmp/a 4kb; repeatable)
       [--exasock ADDRESS PORT]... (priority TCP; -DSKELDA_CORE_ENABLE_EXASOCK=ON;
                               run under `exasock` for SmartNIC bypass)
       [--xlio ADDRESS PORT]... (native XLIO Ultra TCP; repeatable;
                               requires -DSKELDA_CORE_ENABLE_XLIO=ON)
       [--rdma ADDRESS PORT SIZE]... (e.g. --rdma 10.88.88.1 6380 1mb; repeatable;
                               requires -DSKELDA_CORE_ENABLE_RDMA=ON)
       [--efa ADDRESS PORT]... (AWS EFA FI_EP_RDM; PORT bootstraps opaque addresses)
       [--libfabric PROVIDER ADDRESS PORT]... (provider-neutral qualification)
       [--libfabric-force-send] (disable fi_inject; use TX completions)
       [--efa-heartbeat-timeout-ms MS] (default: 3000; 0 disables)
       [--aeron-dir PATH] (local Aeron Media Driver directory)
       [--aeron-ipc REQUEST-STREAM RESPONSE-STREAM]...
       [--aeron-udp REQUEST-CHANNEL REQUEST-STREAM RESPONSE-CHANNEL RESPONSE-STREAM]...
       [--pubsub-listener-ring PATH]
       [--pubsub-listener-rdma ADDRESS PORT SIZE]
       [--pubsub-listener-uds PATH]
       [--pubsub-listener-tcp HOST PORT]
       [--pubsub-listener-pattern GLOB] (default: *)
       [--replica-ring PATH]
       [--replica-rdma ADDRESS PORT SIZE]
       [--replica-uds PATH] [--replica-tcp HOST PORT]
       [--replica-auth-user USER --replica-auth-password-file FILE]
       [--replica-tls] [--replica-tls-ca-file FILE]
       [--replica-tls-server-name NAME]
       [--replication-buffer-bytes BYTES] (default: 1 MiB)
       [--ring-hugetlb]       (Linux: back rings with huge pages)
       [--arena-hugetlb]      (back arena blocks with huge pages;
                               disables fork-COW BGSAVE)
       [--cpu N]              (Linux: pin to CPU N; ring must be NUMA-local)
       [--numa TARGET]        (Linux: node, NIC, InfiniBand device, or auto)
       [--numa-arena]         (Linux: also prefer that node for arenas)

Polled-target order is literal CLI order and is the busy-poll priority
before plain sockets. Example:
  --ring /tmp/a 64kb --aeron-ipc 1001 1002 --rdma 10.88.88.1 6380 1mb
  --ring /tmp/b 1mb
scans A, Aeron, RDMA, B, then the sparse plain-socket pass.

Every configured TCP port also has a plaintext 127.0.0.1 listener.
With no explicit TCP endpoint, the default is 127.0.0.1:6379.
Listeners are repeatable and may be mixed. :PORT means
127.0.0.1:PORT; IPv6 uses
[ADDRESS]:PORT. Non-loopback --listen endpoints require TLS;
--trusted-listen is an explicit plaintext exception for isolated
fabrics. --tcp-listen is an alias for --listen.
--tls-cert-file and --tls-key-file provide the shared identity.
Legacy --bind/--port selects one TCP listener only when no explicit
socket listener is configured; legacy
--unixsocket is a repeatable alias for --uds-listen.
Kafka CONNECTION is kafka://BROKER[,BROKER...]/TOPIC or
bootstrap.servers=BROKERS;topic=TOPIC[;PROPERTY=VALUE...]. The topic
must have one partition. Skelda replays it and journals RESP writes.
--kafka-ack-mode broker withholds write replies and firehose batches
until the broker acknowledges every record in the atomic batch; queued
keeps the lower-latency local-enqueue contract (the default).
--auth-file protects RESP. SBE requires --enable-sbe and never
authenticates; --no-auth-ring/--no-auth-rdma/--no-auth-libfabric/
--no-auth-xlio/--no-auth-aeron explicitly trust RESP
on those fabrics.
"""
USAGE = "usage: " + PROGRAM + USAGE_AFTER_PROGRAM

SIMD_PREFIX = "skelda-core SIMD caps: selected="


def run(args, timeout=20):
    proc = subprocess.run([PROGRAM] + list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


class UsageText(unittest.TestCase):
    def test_help_prints_usage_on_stderr_and_exits_0(self):
        for args in (["-h"], ["--help"], ["--port", "7000", "-h", "--bogus"], ["--ring", "/tmp/x", "4kb", "--help"]):
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual(rc, 0)
                self.assertEqual(out, "")
                self.assertEqual(err, USAGE)

    def test_usage_names_the_program_as_invoked(self):
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "my-core")
            os.symlink(os.path.abspath(PROGRAM), link)
            proc = subprocess.run([link, "-h"], capture_output=True, timeout=20)
            self.assertEqual(proc.stderr.decode("utf-8"), "usage: " + link + USAGE_AFTER_PROGRAM)


# (arguments, exit status, exact standard error). Standard output stays empty:
# every one of these ends before the SIMD line.
USAGE_ERRORS = [
    (["--bogus"], 2, "skelda-core: unknown option: --bogus\n" + USAGE),
    (["7000"], 2, "skelda-core: unknown option: 7000\n" + USAGE),
    (["--port=7000"], 2, "skelda-core: unknown option: --port=7000\n" + USAGE),
    (["--Port", "7000"], 2, "skelda-core: unknown option: --Port\n" + USAGE),
    (["--bind"], 2, USAGE),
    (["--port"], 2, USAGE),
    (["--unixsocket"], 2, USAGE),
    (["--cpu"], 2, USAGE),
    (["--numa"], 2, USAGE),
    (["--load"], 2, USAGE),
    (["--use-lz4"], 2, USAGE),
    (["--block-shrink"], 2, USAGE),
    (["--client-read-buffer-kib"], 2, USAGE),
    (["--listen"], 2, "skelda-core: --listen requires ADDRESS:PORT\n"),
    (["--trusted-listen"], 2, "skelda-core: --trusted-listen requires ADDRESS:PORT\n"),
    (["--uds-listen"], 2, "skelda-core: --uds-listen requires PATH\n"),
    (["--auth-file"], 2, "skelda-core: --auth-file requires a path\n"),
    (["--tls-cert"], 2, "skelda-core: --tls-cert requires a path\n"),
    (["--tls-key"], 2, "skelda-core: --tls-key requires a path\n"),
    (["--maxmemory"], 2, "skelda-core: --maxmemory requires a byte count\n"),
    (["--simd"], 2, "skelda-core: --simd requires a model\n"),
    (["--ring", "/tmp/a"], 2, "skelda-core: --ring requires PATH and SIZE\n"),
    (["--pubsub-listener-ring"], 2, "skelda-core: --pubsub-listener-ring requires PATH\n"),
    (["--pubsub-listener-uds"], 2, "skelda-core: --pubsub-listener-uds requires PATH\n"),
    (["--pubsub-listener-pattern"], 2, "skelda-core: --pubsub-listener-pattern requires GLOB\n"),
    (["--replica-uds"], 2, "skelda-core: --replica-uds requires PATH\n"),
    (["--replica-ring", "/r", "--replica-tcp", "h"], 2, "skelda-core: --replica-tcp requires HOST and PORT\n"),
    (["--replica-auth-password-file"], 2, "skelda-core: --replica-auth-password-file requires a path\n"),
    (["--replica-tls-ca-file"], 2, "skelda-core: --replica-tls-ca-file requires a path\n"),
    (["--kafka"], 2, "skelda-core: --kafka requires a connection string\n"),
    (["--kafka-pending-bytes"], 2, "skelda-core: --kafka-pending-bytes requires a byte count\n"),
    (["--listen", "::1:7000"], 2, "skelda-core: invalid --listen '::1:7000': IPv6 addresses must use [ADDRESS]:PORT\n"),
    (["--tcp-listen", "10.0.0.1:"], 2, "skelda-core: invalid --tcp-listen '10.0.0.1:': expected ADDRESS:PORT\n"),
    (["--listen", "[]:7000"], 2,
     "skelda-core: invalid --listen '[]:7000': expected bracketed IPv6 endpoint [ADDRESS]:PORT\n"),
    (["--listen", "10.0.0.1:65536"], 2,
     "skelda-core: invalid --listen '10.0.0.1:65536': port must be an integer from 1 through 65535\n"),
    (["--listen", "127.0.0.1:7000", "--trusted-listen", ":7000"], 2,
     "skelda-core: warning: trusted plaintext TCP listener 127.0.0.1:7000 has no transport encryption\n"
     "skelda-core: duplicate TCP listener 127.0.0.1:7000\n"),
    (["--uds-listen", ""], 2, "skelda-core: --uds-listen path must not be empty\n"),
    (["--uds-listen", "/tmp/s", "--unixsocket", "/tmp/s"], 2, "skelda-core: duplicate UDS listener path: /tmp/s\n"),
    (["--port", "-1"], 2, "skelda-core: invalid port\n"),
    (["--tls-cert", "a.pem", "--tls-cert-file", "b.pem"], 2, "skelda-core: configure only one TLS certificate file\n"),
    (["--tls-key", "a.pem", "--tls-key-file", "b.pem"], 2, "skelda-core: configure only one TLS private-key file\n"),
    (["--auth-file", "a", "--auth-file", "b"], 2, "skelda-core: configure only one --auth-file\n"),
    (["--pubsub-listener-tcp", "h", "1", "--pubsub-listener-uds", "/u"], 2,
     "skelda-core: configure only one Pub/Sub listener\n"),
    (["--replica-tcp", "h", "1", "--replica-uds", "/u"], 2, "skelda-core: configure only one replica source\n"),
    (["--replica-auth-user", "a", "--replica-auth-user", "b"], 2, "skelda-core: configure only one replica auth user\n"),
    (["--kafka", "a", "--kafka", "b"], 2, "skelda-core: configure only one --kafka source\n"),
    (["--max-output-buffer-mib", "1x"], 2, "skelda-core: invalid max output buffer MiB\n"),
    (["--initial-output-buffer-kib", "+1"], 2, "skelda-core: invalid initial output buffer KiB\n"),
    (["--client-read-buffer-kib", "0"], 2, "skelda-core: invalid client read buffer KiB\n"),
    (["--unsolicited-output-buffer-bytes", "0"], 2, "skelda-core: invalid unsolicited output buffer byte count\n"),
    (["--transaction-buffer-bytes", "-5"], 2, "skelda-core: invalid transaction buffer byte count\n"),
    (["--replication-buffer-bytes", "1mb"], 2, "skelda-core: invalid replication buffer byte count\n"),
    (["--cpu", "-1"], 2, "skelda-core: invalid --cpu value: -1\n"),
    (["--maxmemory", "00"], 2, "skelda-core: invalid --maxmemory byte count\n"),
    (["--rank-cache-mode", "fast"], 2, "skelda-core: invalid rank cache mode\n"),
    (["--member-index-growth", "nan"], 2, "skelda-core: --member-index-growth must be > 1\n"),
    (["--load-factor", "-3"], 2, "skelda-core: --load-factor must be a positive integer\n"),
    (["--zset-implementation", "Int32-Float32"], 2,
     "skelda-core: --zset-implementation must be standard or one of packed-{int32,int64,uuid}-{float32,float64}\n"),
    (["--packed-zset-merge-exponent", "inf"], 2,
     "skelda-core: --packed-zset-merge-exponent must be between 0 and 1 inclusive\n"),
    (["--block-shrink", "TRUE"], 2, "skelda-core: --block-shrink must be on or off\n"),
    (["--zset-chunk-bytes", "32768"], 2, "skelda-core: --zset-chunk-bytes must be a power of two >= 65536 bytes\n"),
    (["--zset-chunk-bytes", "4294967296"], 2,
     "skelda-core: --zset-chunk-bytes must be a power of two >= 65536 and <= 2147483648 bytes\n"),
    (["--hash-chunk-bytes", "98304"], 2, "skelda-core: --hash-chunk-bytes must be a power of two >= 131072 bytes\n"),
    (["--hash-compaction-work-budget", "0"], 2, "skelda-core: --hash-compaction-work-budget must be in [1, 1048576]\n"),
    (["--hash-listpack-max-entries", "Blob"], 2,
     "skelda-core: --hash-listpack-max-entries must be a non-negative integer or blob\n"),
    (["--hash-implementation", "RT"], 2, "skelda-core: --hash-implementation must be efficient or rt\n"),
    (["--rt-hash-index-bytes", "1.5m"], 2, "skelda-core: invalid RT hash index arena size\n"),
    (["--list-implementation", "list"], 2, "skelda-core: --list-implementation must be pma or segmented\n"),
    (["--list-chunk-bytes", "8589934592"], 2,
     "skelda-core: --list-chunk-bytes must be a power of two >= 65536 and <= 4294967296 bytes\n"),
    (["--list-max-density", "1.5"], 2, "skelda-core: --list-max-density must be in (0, 1]\n"),
    (["--list-resize-growth", "1"], 2, "skelda-core: --list-resize-growth must be > 1\n"),
    (["--array-slice-slots", "1"], 2, "skelda-core: --array-slice-slots must be a power of two >= 2\n"),
    (["--array-initial-depth", "0"], 2, "skelda-core: --array-initial-depth must be in [1, 16]\n"),
    (["--array-chunk-bytes", "65537"], 2, "skelda-core: --array-chunk-bytes must be a power of two >= 65536 bytes\n"),
    (["--rt-array-arena-growth", "0.5"], 2, "skelda-core: --rt-array-arena-growth must be > 1\n"),
    (["--use-lz4", "1k"], 2, "skelda-core: --use-lz4 must be a non-negative integer\n"),
    (["--lz4-compress-level", "2"], 2, "skelda-core: --lz4-compress-level must be 0, 3..12, or -1..-8\n"),
    (["--ring", "/tmp/a", "0"], 2, "skelda-core: invalid --ring size: 0\n"),
    (["--ring", "/tmp/a", "18446744073709551615"], 2, "skelda-core: invalid --ring size: 18446744073709551615\n"),
    (["--pubsub-listener-tcp", "h", "x"], 2, "skelda-core: invalid --pubsub-listener-tcp port: x\n"),
    (["--replica-tcp", "10.0.0.2", "0"], 2, "skelda-core: invalid --replica-tcp port: 0\n"),
    (["--kafka-time-buffer", "1.5"], 2,
     "skelda-core: --kafka-time-buffer must be a non-negative integer number of seconds\n"),
    (["--kafka-ack-mode", "sync"], 2, "skelda-core: --kafka-ack-mode must be queued or broker\n"),
    (["--kafka-pending-bytes", "0"], 2, "skelda-core: invalid --kafka-pending-bytes byte count\n"),
    (["--efa-heartbeat-timeout-ms", "4294967296"], 2, "skelda-core: invalid --efa-heartbeat-timeout-ms value\n"),
    # A bad option before -h ends the start before -h is reached.
    (["--port", "0", "-h"], 2, "skelda-core: invalid port\n"),
    # Unknown SIMD names are judged after parsing.
    (["--simd", "mmx"], 2,
     "skelda-core: unknown SIMD model 'mmx'; choose auto, scalar, sse2, avx2, avx512, neon, lsx, or lasx\n"),
    (["--simd", "lasx"], 2, "skelda-core: SIMD model 'lasx' is not compiled or is incompatible with this CPU/OS\n"),
    (["--simd", "Scalar"], 2,
     "skelda-core: unknown SIMD model 'Scalar'; choose auto, scalar, sse2, avx2, avx512, neon, lsx, or lasx\n"),
]

# Options of transports this build lacks: refused by name, whatever follows.
REFUSED = [
    (["--exasock", "10.0.0.1", "80"],
     "--exasock is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_EXASOCK=ON and an installed "
     "ExaSock SDK)"),
    (["--xlio", "10.0.0.1", "80"], "--xlio is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_XLIO=ON)"),
    (["--rdma", "10.88.88.1", "6380", "1mb"],
     "--rdma is unavailable in this build (requires Linux, libibverbs, and librdmacm; -DSKELDA_CORE_ENABLE_RDMA=ON)"),
    (["--efa", "10.0.0.1", "80"], "--efa is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_LIBFABRIC=ON)"),
    (["--libfabric", "tcp", "10.0.0.1", "80"],
     "--libfabric is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_LIBFABRIC=ON)"),
    (["--libfabric-force-send"],
     "--libfabric-force-send is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_LIBFABRIC=ON)"),
    (["--aeron-dir", "/dev/shm/aeron"],
     "--aeron-dir is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_AERON=ON)"),
    (["--aeron-ipc", "1001", "1002"], "--aeron-ipc is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_AERON=ON)"),
    (["--aeron-udp", "a", "1", "b", "2"],
     "--aeron-udp is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_AERON=ON)"),
    (["--pubsub-listener-rdma", "10.0.0.1", "1", "1mb"],
     "--pubsub-listener-rdma is unavailable in this build (requires SBE, Linux, libibverbs, and librdmacm)"),
    (["--replica-rdma", "10.0.0.1", "1", "1mb"], "--replica-rdma is unavailable in this build"),
]


class OptionErrors(unittest.TestCase):
    def test_option_errors(self):
        for args, status, stderr in USAGE_ERRORS:
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual(rc, status)
                self.assertEqual(out, "")
                self.assertEqual(err, stderr)

    def test_refused_transports(self):
        for args, text in REFUSED:
            for line in (args, args[:1]):
                with self.subTest(args=line):
                    rc, out, err = run(line)
                    self.assertEqual((rc, out, err), (2, "", "skelda-core: " + text + "\n"))


class CrossOptionRules(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)
        return path

    def test_rules_that_need_the_whole_line(self):
        missing = os.path.join(self.dir.name, "missing")
        two_lines = self.write("two", b"a\nb\n")
        lone_cr = self.write("cr", b"secret\r")
        big = self.write("big", b"x" * 65537)
        # Held to the auth file's rule: closed to group and others, the server user's, no link.
        group_readable = self.write("group", b"secret\n")
        os.chmod(group_readable, 0o640)
        world_readable = self.write("world", b"secret\n")
        os.chmod(world_readable, 0o644)
        link = os.path.join(self.dir.name, "link")
        os.symlink(two_lines, link)
        foreign = self.write("foreign", b"secret\n")
        owner_case = []
        if os.geteuid() == 0:
            os.chown(foreign, 65534, 65534)
            owner_case = [(["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", foreign],
                           "replica password file must be owned by the server user: " + foreign)]
        loose = "replica password file must not be accessible by group or other users (use chmod 600): "
        cases = [
            (["--tls-cert-file", "c.pem"], "TLS requires both --tls-cert-file and --tls-key-file"),
            (["--listen", "10.0.0.1:7000"], "non-loopback endpoints require --tls-cert-file and --tls-key-file"),
            (["--bind", "10.0.0.1"], "non-loopback endpoints require --tls-cert-file and --tls-key-file"),
            (["--replica-auth-password-file", "p"],
             "replica authentication requires both --replica-auth-user and --replica-auth-password-file"),
            (["--replica-auth-user", "u", "--replica-auth-password-file", "p"],
             "replica authentication requires a --replica-* source"),
            (["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", missing],
             "cannot open replica password file: " + missing),
            (["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", two_lines],
             "replica password file must contain one non-empty line: " + two_lines),
            (["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", lone_cr],
             "replica password file must contain one non-empty line: " + lone_cr),
            (["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", big],
             "cannot read replica password file or file is too large: " + big),
            (["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", group_readable],
             loose + group_readable),
            (["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", world_readable],
             loose + world_readable),
            (["--replica-uds", "/u", "--replica-auth-user", "u", "--replica-auth-password-file", link],
             "replica password file must not be a symbolic link: " + link),
            (["--replica-uds", "/u", "--replica-tls"], "replica TLS options require --replica-tcp"),
            (["--replica-tls-ca-file", "ca.pem"], "replica TLS options require --replica-tcp"),
            (["--kafka-time-buffer", "10"], "--kafka-time-buffer requires --kafka"),
            (["--kafka", "kafka://b/t", "--kafka-time-buffer", "10"],
             "--kafka-time-buffer requires --load; without a snapshot Kafka starts at the earliest retained record"),
            (["--kafka", "kafka://b/t", "--load", "/tmp/s"], "--kafka requires a build with -DSKELDA_CORE_ENABLE_KAFKA=ON"),
            (["--kafka", "kafka://b/t"], "--kafka requires a build with -DSKELDA_CORE_ENABLE_KAFKA=ON"),
            (["--kafka-ack-mode", "broker"], "--kafka-ack-mode and --kafka-pending-bytes require --kafka"),
            (["--pubsub-listener-pattern", "news.*"],
             "--pubsub-listener-pattern requires a --pubsub-listener-* transport"),
            (["--ring", "/tmp/r", "4kb", "--pubsub-listener-ring", "/tmp/r"],
             "Pub/Sub listener ring must not be one of this server's --ring paths"),
            (["--ring", "/tmp/r", "4kb", "--replica-ring", "/tmp/r"],
             "replica ring must not be one of this server's --ring paths"),
            (["--uds-listen", "/tmp/u", "--replica-uds", "/tmp/u"],
             "replica UDS must not be one of this server's --uds-listen paths"),
            (["--unixsocket", "/tmp/u", "--pubsub-listener-uds", "/tmp/u"],
             "Pub/Sub listener UDS path must not be one of this server's --uds-listen/--unixsocket paths"),
            (["--port", "7000", "--pubsub-listener-tcp", "127.0.0.1", "7000"],
             "Pub/Sub listener TCP endpoint must not be one of this server's --listen endpoints"),
        ] + owner_case
        for args, line in cases:
            with self.subTest(args=args):
                rc, out, err = run(args)
                self.assertEqual((rc, out, err), (2, "", "skelda-core: " + line + "\n"))


def node_of_cpu0():
    try:
        for entry in sorted(os.listdir("/sys/devices/system/node")):
            if entry.startswith("node") and entry[4:].isdigit():
                with open(os.path.join("/sys/devices/system/node", entry, "cpulist")) as f:
                    first = f.readline().strip().split(",")[0].split("-")[0]
                if first == "0":
                    return int(entry[4:])
    except OSError:
        pass
    return None


class RunTimeFailures(unittest.TestCase):
    """Failures after the SIMD line: placement, the memory ceiling, the snapshot."""

    def assert_simd_line(self, out):
        self.assertTrue(out.startswith(SIMD_PREFIX), out)
        self.assertRegex(out.splitlines()[0],
                         r"^skelda-core SIMD caps: selected=(scalar|sse2|avx2|avx512|neon) sse2=[01] neon=[01] "
                         r"avx2=[01] avx512f=[01] avx512bw=[01] avx512vl=[01] lsx=[01] lasx=[01] crc32=[01]$")

    def test_selected_simd_model_is_named(self):
        rc, out, err = run(["--simd", "scalar", "--port", str(free_port()), "--maxmemory", "1", "--real-time"])
        self.assertEqual(rc, 1)
        self.assertTrue(out.startswith(SIMD_PREFIX + "scalar "), out)

    def test_ceiling_below_the_empty_footprint(self):
        # The real-time indexes take their pools up front, so the empty store has a footprint.
        rc, out, err = run(["--maxmemory", "1", "--real-time", "--port", str(free_port())])
        self.assertEqual(rc, 1)
        self.assert_simd_line(out)
        self.assertIn("skelda-core: --maxmemory is below the server's initial tracked memory footprint\n", err)
        self.assertTrue(err.endswith("skelda-core: --maxmemory is below the server's initial tracked memory footprint\n"))

    def test_snapshot_that_cannot_be_opened(self):
        rc, out, err = run(["--load", "/nonexistent/snapshot.scsn", "--port", str(free_port())])
        self.assertEqual(rc, 1)
        self.assert_simd_line(out)
        self.assertTrue(err.endswith("skelda-core: cannot open snapshot: /nonexistent/snapshot.scsn\n"), err)

    def test_snapshot_that_cannot_be_loaded(self):
        with tempfile.NamedTemporaryFile(prefix="skelda-snap-") as f:
            f.write(b"SCSN\x04junk")
            f.flush()
            rc, out, err = run(["--load", f.name, "--port", str(free_port())])
        self.assertEqual(rc, 1)
        self.assert_simd_line(out)
        self.assertRegex(err, r"skelda-core: failed to load snapshot: .+\n$")

    def test_endpoint_on_no_local_interface(self):
        # 198.51.100.0/24 is a documentation range: no interface of a test machine carries it.
        rc, out, err = run(["--trusted-listen", "198.51.100.7:7000", "--numa", "auto"])
        self.assertEqual(rc, 1)
        self.assert_simd_line(out)
        lines = err.splitlines()
        self.assertEqual(lines[0], "skelda-core: warning: trusted plaintext TCP listener 198.51.100.7:7000 has no "
                                   "transport encryption")
        self.assertEqual(lines[1], "skelda-core: NUMA discovery for socket bind 198.51.100.7:7000: address "
                                   "'198.51.100.7' does not identify a local NUMA-resolvable network interface")
        self.assertEqual(lines[2], "Available NUMA slices and hardware targets:")

    def test_numa_targets_that_name_nothing(self):
        rc, out, err = run(["--numa", "node4095", "--port", str(free_port())])
        self.assertEqual(rc, 1)
        self.assert_simd_line(out)
        self.assertTrue(err.startswith("skelda-core: --numa node4095: NUMA node 4095 is not present\n"
                                       "Available NUMA slices and hardware targets:\n"), err)
        rc, out, err = run(["--numa", "no-such-nic0", "--port", str(free_port())])
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("skelda-core: --numa no-such-nic0: unknown NUMA target 'no-such-nic0'\n"), err)

    def test_cpu_in_no_node(self):
        rc, out, err = run(["--cpu", "2147483647", "--port", str(free_port())])
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("skelda-core: --cpu 2147483647 does not belong to a discovered NUMA node\n"
                                       "Available NUMA slices and hardware targets:\n"), err)

    def test_cpu_pins_and_reports_its_node(self):
        node = node_of_cpu0()
        if node is None:
            self.skipTest("no NUMA information in /sys")
        rc, out, err = run(["--cpu", "0", "--port", str(free_port()), "--maxmemory", "1", "--real-time"])
        self.assertEqual(rc, 1)  # stops at the ceiling, after placement
        self.assertEqual(out.splitlines()[1], "skelda-core NUMA: node %d selected explicitly, CPU 0" % node)


if __name__ == "__main__":
    unittest.main()
