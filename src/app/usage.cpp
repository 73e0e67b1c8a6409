/*
 * Builds the command-line help as one string from three pieces: a fixed prefix, the program name
 * handed in, and a constant block holding the option list and the notes below it. The block is
 * plain text compiled into the program, and nothing here derives it from the option parser, so a
 * new option, a changed default or a renamed value has to be written into it by hand. No output
 * happens here: the caller receives the finished string and decides where it goes. The function
 * keeps no state between calls, so it can be called at any time and in any order.
 */
#include "app/usage.h"

namespace skelda::core::app {

namespace {

// Everything after "usage: " and the program name.
constexpr std::string_view kUsageAfterProgram =
    R"usage( [--listen ADDRESS:PORT]... [--trusted-listen ADDRESS:PORT]...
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
)usage";

}  // namespace

// The result owns its characters, so it stays valid after the buffer behind `program` is gone;
// that view has to live only for the length of the call. For the name skelda-core the first line
// becomes "usage: skelda-core [--listen ADDRESS:PORT]... [--trusted-listen ADDRESS:PORT]...". The
// text already ends with a line break, since the raw literal closes on a line of its own, so a
// caller that adds another prints a blank line. Running out of memory while the string grows
// surfaces as an exception, not as a short text.
std::string usage_text(std::string_view program) {
    // The prefix is seven characters long, and the option lines in the block are indented by seven
    // spaces to line up under the program name. A change to the prefix's length calls for the same
    // change to that indentation.
    std::string text = "usage: ";
    // The name goes in exactly as given, with no path stripped and no quoting. The append uses the
    // view's own length, so the name needs no terminating zero. An empty name is accepted and
    // leaves two spaces between the colon and the first option.
    text.append(program);
    // No separator is added here because the block itself begins with a space; without that space
    // the name would run into the first bracket. The block is a raw string, so its line breaks,
    // backquotes and backslashes reach the reader as typed, and an escape such as \n written into
    // it would show up as two characters. Its text may hold quotes and parentheses, but not the
    // closing sequence of the literal.
    text.append(kUsageAfterProgram);
    return text;
}

}  // namespace skelda::core::app
