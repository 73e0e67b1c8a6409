/*
 * Runs command lines, single value texts and small files through the server's option handling and
 * compares results and messages exactly. Most tests are tables: a row holds arguments plus either
 * an expected status and text or a callback that inspects the parsed record. Handling has two
 * stages that must run in order. parse_command_line reads arguments left to right and records
 * them, then complete_configuration checks options against each other and fills in derived
 * settings such as TLS and the implicit loopback listener. Password-file tests need real files,
 * which a temporary directory object creates and removes.
 */
#include "app/options.h"
#include "app/usage.h"
#include "app/value_parsers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace skelda::core {
namespace {

// Builds an argv as main would receive it, with the program name first. The pointers borrow from
// args and the vector dies on return, so a ParseResult must own the text it keeps. No null pointer
// follows the last argument, which leaves argc as the only bound for the parser.
ParseResult parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"skelda-core"};
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Quotes each argument so that failure messages show empty values and values with spaces. For
// example, --listen with an empty value prints as '--listen' ''.
std::string join(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + ("'" + a + "'");
    return s;
}

// Must be built from the same program name that parse puts in argv[0], because the expected
// outputs compare the usage text byte for byte.
const std::string kUsage = app::usage_text("skelda-core");

// Pins what each stage adds: parsing nothing leaves the default record without listeners, and
// completion then appends the loopback one.
TEST(CommandLine, NoArgumentsKeepEveryDefault) {
    ParseResult r = parse({});
    EXPECT_FALSE(r.exit_status);
    EXPECT_EQ(r.error_output, "");
    EXPECT_EQ(r.command_line.config, ServerConfig{});
    const StoreOptions defaults;
    EXPECT_EQ(r.command_line.store.maxmemory, defaults.maxmemory);
    EXPECT_EQ(r.command_line.startup.simd_model, "auto");

    std::string err;
    // An empty optional means the configuration was accepted; a value is the exit status.
    EXPECT_FALSE(complete_configuration(r.command_line, err));
    EXPECT_EQ(err, "");
    ServerConfig expected;
    // The third field marks TLS and the fourth a listener added with --trusted-listen, as the
    // later listener cases show. The implicit listener has neither.
    expected.listeners.emplace_back(TcpListenerConfig{"127.0.0.1", 6379, false, false});
    EXPECT_EQ(r.command_line.config, expected);
}

// One rejected or help-only command line. The expected text covers the whole error output, so a
// row must also include any warning printed before the failure, as the trusted-listener duplicate
// does.
struct FailureCase {
    std::vector<std::string> args;
    // 2 for a rejected command line, 0 when help was requested.
    int status;
    std::string stderr_text;  // exact
};

// Options whose value is missing fall into two groups: some print the usage alone, others a line
// of their own without the usage. Unknown options print both a line and the usage. Moving an
// option between groups changes user-visible output and breaks its row here.
TEST(CommandLine, FailuresPrintExactlyOneLineOrTheUsage) {
    // Numeric rows sit just outside a limit. 17592186044416 MiB is 2^44 times 2^20, which
    // overflows 64 bits. Ring size 8589934593g is 2^63 plus 2^30, above the accepted 2^63. Chunk
    // size 98304 is not a power of two, while 4294967296 is one but too large for a zset chunk and
    // gets a different message. The rows on unavailable transports expect a build configured
    // without them; --replica-rdma and --efa get that answer even with no values after them.
    const std::vector<FailureCase> cases = {
        // Unknown options and stray values.
        {{"--bogus"}, 2, "skelda-core: unknown option: --bogus\n" + kUsage},
        {{"--port", "7000", "7001"}, 2, "skelda-core: unknown option: 7001\n" + kUsage},
        {{"--listen=:7000"}, 2, "skelda-core: unknown option: --listen=:7000\n" + kUsage},
        {{"-p"}, 2, "skelda-core: unknown option: -p\n" + kUsage},
        // Missing values: the usage alone or the option's own line.
        {{"--bind"}, 2, kUsage},
        {{"--port"}, 2, kUsage},
        {{"--unixsocket"}, 2, kUsage},
        {{"--cpu"}, 2, kUsage},
        {{"--numa"}, 2, kUsage},
        {{"--load"}, 2, kUsage},
        {{"--zset-chunk-bytes"}, 2, kUsage},
        {{"--max-output-buffer-mib"}, 2, kUsage},
        {{"--listen"}, 2, "skelda-core: --listen requires ADDRESS:PORT\n"},
        {{"--tcp-listen"}, 2, "skelda-core: --tcp-listen requires ADDRESS:PORT\n"},
        {{"--trusted-listen"}, 2, "skelda-core: --trusted-listen requires ADDRESS:PORT\n"},
        {{"--uds-listen"}, 2, "skelda-core: --uds-listen requires PATH\n"},
        {{"--tls-cert"}, 2, "skelda-core: --tls-cert requires a path\n"},
        {{"--tls-key-file"}, 2, "skelda-core: --tls-key-file requires a path\n"},
        {{"--auth-file"}, 2, "skelda-core: --auth-file requires a path\n"},
        {{"--maxmemory"}, 2, "skelda-core: --maxmemory requires a byte count\n"},
        {{"--simd"}, 2, "skelda-core: --simd requires a model\n"},
        {{"--ring", "/tmp/a"}, 2, "skelda-core: --ring requires PATH and SIZE\n"},
        {{"--pubsub-listener-tcp", "h"}, 2, "skelda-core: --pubsub-listener-tcp requires HOST and PORT\n"},
        {{"--replica-ring", "/r", "--replica-tcp", "h"},
         2,
         "skelda-core: --replica-tcp requires HOST and PORT\n"},
        {{"--replica-auth-user"}, 2, "skelda-core: --replica-auth-user requires a username\n"},
        {{"--replica-tls-server-name"}, 2, "skelda-core: --replica-tls-server-name requires a name\n"},
        {{"--kafka-time-buffer"}, 2, "skelda-core: --kafka-time-buffer requires seconds\n"},
        {{"--kafka-ack-mode"}, 2, "skelda-core: --kafka-ack-mode requires queued or broker\n"},
        {{"--efa-heartbeat-timeout-ms"},
         2,
         "skelda-core: --efa-heartbeat-timeout-ms requires milliseconds\n"},
        // Listener endpoints.
        {{"--listen", "::1:7000"},
         2,
         "skelda-core: invalid --listen '::1:7000': IPv6 addresses must use [ADDRESS]:PORT\n"},
        {{"--listen", "10.0.0.1:"}, 2, "skelda-core: invalid --listen '10.0.0.1:': expected ADDRESS:PORT\n"},
        {{"--listen", ""}, 2, "skelda-core: invalid --listen '': expected ADDRESS:PORT\n"},
        {{"--tcp-listen", "[]:7000"},
         2,
         "skelda-core: invalid --tcp-listen '[]:7000': expected bracketed IPv6 endpoint [ADDRESS]:PORT\n"},
        {{"--listen", "[::1]7000"},
         2,
         "skelda-core: invalid --listen '[::1]7000': expected bracketed IPv6 endpoint [ADDRESS]:PORT\n"},
        {{"--listen", "10.0.0.1:0"},
         2,
         "skelda-core: invalid --listen '10.0.0.1:0': port must be an integer from 1 through 65535\n"},
        {{"--listen", "127.0.0.1:7000", "--trusted-listen", ":7000"},
         2,
         "skelda-core: warning: trusted plaintext TCP listener 127.0.0.1:7000 has no transport encryption\n"
         "skelda-core: duplicate TCP listener 127.0.0.1:7000\n"},
        {{"--listen", "[::1]:7000", "--listen", "[::1]:7000"},
         2,
         "skelda-core: duplicate TCP listener [::1]:7000\n"},
        {{"--uds-listen", ""}, 2, "skelda-core: --uds-listen path must not be empty\n"},
        {{"--unixsocket", ""}, 2, "skelda-core: --unixsocket path must not be empty\n"},
        {{"--uds-listen", "/tmp/s", "--unixsocket", "/tmp/s"},
         2,
         "skelda-core: duplicate UDS listener path: /tmp/s\n"},
        {{"--port", "0"}, 2, "skelda-core: invalid port\n"},
        {{"--port", "+80"}, 2, "skelda-core: invalid port\n"},
        // Once-only options.
        {{"--tls-cert", "a.pem", "--tls-cert-file", "b.pem"},
         2,
         "skelda-core: configure only one TLS certificate file\n"},
        {{"--tls-key-file", "a", "--tls-key", "b"},
         2,
         "skelda-core: configure only one TLS private-key file\n"},
        {{"--auth-file", "a", "--auth-file", "b"}, 2, "skelda-core: configure only one --auth-file\n"},
        {{"--pubsub-listener-uds", "/s", "--pubsub-listener-ring", "/r"},
         2,
         "skelda-core: configure only one Pub/Sub listener\n"},
        {{"--replica-uds", "/s", "--replica-ring", "/r"},
         2,
         "skelda-core: configure only one replica source\n"},
        {{"--replica-auth-user", "a", "--replica-auth-user", "b"},
         2,
         "skelda-core: configure only one replica auth user\n"},
        {{"--replica-auth-password-file", "a", "--replica-auth-password-file", "b"},
         2,
         "skelda-core: configure only one replica password file\n"},
        {{"--replica-tls-ca-file", "a", "--replica-tls-ca-file", "b"},
         2,
         "skelda-core: configure only one replica TLS CA file\n"},
        {{"--replica-tls-server-name", "a", "--replica-tls-server-name", "b"},
         2,
         "skelda-core: configure only one replica TLS server name\n"},
        {{"--kafka", "a", "--kafka", "b"}, 2, "skelda-core: configure only one --kafka source\n"},
        // Buffers and placement.
        {{"--max-output-buffer-mib", "17592186044416"}, 2, "skelda-core: invalid max output buffer MiB\n"},
        {{"--initial-output-buffer-kib", "-1"}, 2, "skelda-core: invalid initial output buffer KiB\n"},
        {{"--client-read-buffer-kib", "0"}, 2, "skelda-core: invalid client read buffer KiB\n"},
        {{"--unsolicited-output-buffer-bytes", "0"},
         2,
         "skelda-core: invalid unsolicited output buffer byte count\n"},
        {{"--transaction-buffer-bytes", "1k"}, 2, "skelda-core: invalid transaction buffer byte count\n"},
        {{"--replication-buffer-bytes", ""}, 2, "skelda-core: invalid replication buffer byte count\n"},
        {{"--cpu", "-1"}, 2, "skelda-core: invalid --cpu value: -1\n"},
        {{"--cpu", "2147483648"}, 2, "skelda-core: invalid --cpu value: 2147483648\n"},
        // Engine options.
        {{"--maxmemory", "0kb"}, 2, "skelda-core: invalid --maxmemory byte count\n"},
        {{"--maxmemory", "00"}, 2, "skelda-core: invalid --maxmemory byte count\n"},
        {{"--script-memory-bytes"}, 2, "skelda-core: --script-memory-bytes requires a byte count\n"},
        {{"--script-memory-bytes", "1048575"},
         2,
         "skelda-core: invalid --script-memory-bytes byte count (at least 1mb)\n"},
        {{"--script-memory-bytes", "0"}, 2, "skelda-core: invalid --script-memory-bytes byte count (at least 1mb)\n"},
        {{"--rank-cache-mode", "Exact"}, 2, "skelda-core: invalid rank cache mode\n"},
        {{"--member-index-growth", "1"}, 2, "skelda-core: --member-index-growth must be > 1\n"},
        {{"--load-factor", "0"}, 2, "skelda-core: --load-factor must be a positive integer\n"},
        {{"--zset-implementation", "Int32-Float32"},
         2,
         "skelda-core: --zset-implementation must be standard or one of "
         "packed-{int32,int64,uuid}-{float32,float64}\n"},
        {{"--packed-zset-merge-exponent", "1.5"},
         2,
         "skelda-core: --packed-zset-merge-exponent must be between 0 and 1 inclusive\n"},
        {{"--block-shrink", "TRUE"}, 2, "skelda-core: --block-shrink must be on or off\n"},
        {{"--zset-chunk-bytes", "98304"},
         2,
         "skelda-core: --zset-chunk-bytes must be a power of two >= 65536 bytes\n"},
        {{"--zset-chunk-bytes", "4294967296"},
         2,
         "skelda-core: --zset-chunk-bytes must be a power of two >= 65536 and <= 2147483648 bytes\n"},
        {{"--hash-chunk-bytes", "65536"},
         2,
         "skelda-core: --hash-chunk-bytes must be a power of two >= 131072 bytes\n"},
        {{"--hash-compaction-work-budget", "1048577"},
         2,
         "skelda-core: --hash-compaction-work-budget must be in [1, 1048576]\n"},
        {{"--hash-listpack-max-entries", "-1"},
         2,
         "skelda-core: --hash-listpack-max-entries must be a non-negative integer or blob\n"},
        {{"--hash-implementation", "real-time2"},
         2,
         "skelda-core: --hash-implementation must be efficient or rt\n"},
        {{"--rt-hash-index-bytes", "0"}, 2, "skelda-core: invalid RT hash index arena size\n"},
        {{"--list-implementation", "PMA"},
         2,
         "skelda-core: --list-implementation must be pma or segmented\n"},
        {{"--list-chunk-bytes", "8589934592"},
         2,
         "skelda-core: --list-chunk-bytes must be a power of two >= 65536 and <= 4294967296 bytes\n"},
        {{"--list-max-density", "0"}, 2, "skelda-core: --list-max-density must be in (0, 1]\n"},
        {{"--list-resize-growth", "inf"}, 2, "skelda-core: --list-resize-growth must be > 1\n"},
        {{"--array-slice-slots", "3"}, 2, "skelda-core: --array-slice-slots must be a power of two >= 2\n"},
        {{"--array-initial-depth", "17"}, 2, "skelda-core: --array-initial-depth must be in [1, 16]\n"},
        {{"--array-chunk-bytes", "32768"},
         2,
         "skelda-core: --array-chunk-bytes must be a power of two >= 65536 bytes\n"},
        {{"--rt-array-arena-growth", "nan"}, 2, "skelda-core: --rt-array-arena-growth must be > 1\n"},
        {{"--use-lz4", "-1"}, 2, "skelda-core: --use-lz4 must be a non-negative integer\n"},
        {{"--lz4-compress-level", "-9"},
         2,
         "skelda-core: --lz4-compress-level must be 0, 3..12, or -1..-8\n"},
        {{"--lz4-compress-level", "1"}, 2, "skelda-core: --lz4-compress-level must be 0, 3..12, or -1..-8\n"},
        {{"--lz4-compress-level", "13"},
         2,
         "skelda-core: --lz4-compress-level must be 0, 3..12, or -1..-8\n"},
        // Polled targets, upstreams and refused transports.
        {{"--ring", "/tmp/a", "0"}, 2, "skelda-core: invalid --ring size: 0\n"},
        {{"--ring", "/tmp/a", "4 kb"}, 2, "skelda-core: invalid --ring size: 4 kb\n"},
        {{"--ring", "/tmp/a", "9223372036854775809"},
         2,
         "skelda-core: invalid --ring size: 9223372036854775809\n"},
        {{"--ring", "/tmp/a", "8589934593g"}, 2, "skelda-core: invalid --ring size: 8589934593g\n"},
        {{"--pubsub-listener-tcp", "h", "0"}, 2, "skelda-core: invalid --pubsub-listener-tcp port: 0\n"},
        {{"--replica-tcp", "10.0.0.2", "0"}, 2, "skelda-core: invalid --replica-tcp port: 0\n"},
        {{"--kafka-time-buffer", "9223372036854776"},
         2,
         "skelda-core: --kafka-time-buffer must be a non-negative integer number of seconds\n"},
        {{"--kafka-ack-mode", "Broker"}, 2, "skelda-core: --kafka-ack-mode must be queued or broker\n"},
        {{"--kafka-pending-bytes", "0"}, 2, "skelda-core: invalid --kafka-pending-bytes byte count\n"},
        {{"--efa-heartbeat-timeout-ms", "4294967296"},
         2,
         "skelda-core: invalid --efa-heartbeat-timeout-ms value\n"},
        {{"--pubsub-listener-rdma", "1.2.3.4", "1", "1mb"},
         2,
         "skelda-core: --pubsub-listener-rdma is unavailable in this build (requires SBE, Linux, libibverbs, "
         "and librdmacm)\n"},
        {{"--replica-rdma"}, 2, "skelda-core: --replica-rdma is unavailable in this build\n"},
        {{"--exasock", "1.2.3.4", "80"},
         2,
         "skelda-core: --exasock is unavailable in this build (configure with "
         "-DSKELDA_CORE_ENABLE_EXASOCK=ON and an installed ExaSock SDK)\n"},
        {{"--xlio"},
         2,
         "skelda-core: --xlio is unavailable in this build (configure with -DSKELDA_CORE_ENABLE_XLIO=ON)\n"},
        {{"--rdma", "10.88.88.1", "6380", "1mb"},
         2,
         "skelda-core: --rdma is unavailable in this build (requires Linux, libibverbs, and librdmacm; "
         "-DSKELDA_CORE_ENABLE_RDMA=ON)\n"},
        {{"--efa"},
         2,
         "skelda-core: --efa is unavailable in this build (configure with "
         "-DSKELDA_CORE_ENABLE_LIBFABRIC=ON)\n"},
        {{"--libfabric", "p", "a", "1"},
         2,
         "skelda-core: --libfabric is unavailable in this build (configure with "
         "-DSKELDA_CORE_ENABLE_LIBFABRIC=ON)\n"},
        {{"--libfabric-force-send"},
         2,
         "skelda-core: --libfabric-force-send is unavailable in this build (configure with "
         "-DSKELDA_CORE_ENABLE_LIBFABRIC=ON)\n"},
        {{"--aeron-dir", "/x"},
         2,
         "skelda-core: --aeron-dir is unavailable in this build (configure with "
         "-DSKELDA_CORE_ENABLE_AERON=ON)\n"},
        {{"--aeron-ipc"},
         2,
         "skelda-core: --aeron-ipc is unavailable in this build (configure with "
         "-DSKELDA_CORE_ENABLE_AERON=ON)\n"},
        {{"--aeron-udp", "a", "1", "b", "2"},
         2,
         "skelda-core: --aeron-udp is unavailable in this build (configure with "
         "-DSKELDA_CORE_ENABLE_AERON=ON)\n"},
        // The first failure ends parsing, even before a later -h.
        {{"--port", "x", "-h"}, 2, "skelda-core: invalid port\n"},
        // Help anywhere else wins over what follows it.
        {{"-h"}, 0, kUsage},
        {{"--port", "7000", "--help", "--bogus"}, 0, kUsage},
        {{"--listen", "::1:7000", "-h"},
         2,
         "skelda-core: invalid --listen '::1:7000': IPv6 addresses must use [ADDRESS]:PORT\n"},
    };
    // Each row is parsed afresh, so no state passes from one row to the next.
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        // Must be fatal, since the next line dereferences the optional. A row that is wrongly
        // accepted therefore ends the whole test, and later rows do not run.
        ASSERT_TRUE(r.exit_status.has_value()) << join(c.args);
        EXPECT_EQ(*r.exit_status, c.status) << join(c.args);
        // The text is compared even for help, which exits with 0 but still delivers the usage
        // through error_output.
        EXPECT_EQ(r.error_output, c.stderr_text) << join(c.args);
    }
}

// One accepted command line with a callback that inspects the record. A callback lets a row look
// at just the fields its options should touch.
struct EffectCase {
    std::vector<std::string> args;
    std::function<void(const CommandLine&)> check;
};

// Covers parsing alone: complete_configuration is not called, so derived settings are still unset
// and values it would judge are stored as given.
TEST(CommandLine, AcceptedValuesReachTheirFields) {
    // Repeated options are mostly about order. With --rank-cache-mode block followed by
    // --rank-cache the later one wins and gives mode 1, while a final block-hint gives 2. Size
    // suffixes are binary and ignore case, so 4Kb is 4096 and 1g is 1073741824. A zero --maxmemory
    // is accepted as plain 0, although the failure table refuses both 00 and 0kb.
    const std::vector<EffectCase> cases = {
        {{"--listen", ":7000", "--listen", "[::1]:7001", "--trusted-listen", "10.0.0.5:7002", "--uds-listen",
          "/tmp/u", "--tcp-listen", "10.0.0.6:7003"},
         [](const CommandLine& cl) {
             const std::vector<ListenerConfig> expected = {TcpListenerConfig{"127.0.0.1", 7000, false, false},
                                                           TcpListenerConfig{"::1", 7001, false, false},
                                                           TcpListenerConfig{"10.0.0.5", 7002, false, true},
                                                           UdsListenerConfig{"/tmp/u"},
                                                           TcpListenerConfig{"10.0.0.6", 7003, false, false}};
             EXPECT_EQ(cl.config.listeners, expected);
         }},
        {{"--listen", "[fe80::1%eth0]:80"},
         [](const CommandLine& cl) {
             // The zone suffix after the percent sign stays part of the address. The get call
             // throws if the first listener is not a TCP one.
             EXPECT_EQ(std::get<TcpListenerConfig>(cl.config.listeners.at(0)).address, "fe80::1%eth0");
         }},
        {{"--unixsocket", "/tmp/a", "--unixsocket", "/tmp/b"},
         [](const CommandLine& cl) {
             // Repeating --unixsocket keeps both sockets as listeners, but the single path field
             // holds only the last. A repeat of the same path is refused elsewhere as a duplicate.
             EXPECT_EQ(cl.config.unix_socket_path, "/tmp/b");
             EXPECT_EQ(cl.config.listeners.size(), 2u);
         }},
        {{"--port", "1", "--port", "65535", "--bind", "--port"},
         [](const CommandLine& cl) {
             // Both ends of the port range are accepted and the later value wins.
             EXPECT_EQ(cl.config.port, 65535);
             // A value is the next argument whatever it looks like, so --bind swallows the text
             // --port instead of reporting a missing value.
             EXPECT_EQ(cl.config.bind_address, "--port");
         }},
        {{"--max-output-buffer-mib", "8"},
         [](const CommandLine& cl) {
             // The option sets two limits at once: 8 MiB is 8388608 bytes for the high mark, and
             // the low mark is a quarter of that, 2097152.
             EXPECT_EQ(cl.config.output_high_water, 8388608u);
             EXPECT_EQ(cl.config.output_low_water, 2097152u);
         }},
        {{"--max-output-buffer-mib", "0", "--initial-output-buffer-kib", "0", "--client-read-buffer-kib",
          "64"},
         [](const CommandLine& cl) {
             // Zero is a legal value for the output buffers, and the low mark follows it to zero.
             // The read buffer differs: 64 KiB gives 65536 bytes here, while 0 is refused in the
             // failure table.
             EXPECT_EQ(cl.config.output_high_water, 0u);
             EXPECT_EQ(cl.config.output_low_water, 0u);
             EXPECT_EQ(cl.config.initial_output_bytes, 0u);
             EXPECT_EQ(cl.config.read_chunk_bytes, 65536u);
         }},
        {{"--unsolicited-output-buffer-bytes", "1", "--transaction-buffer-bytes", "007",
          "--replication-buffer-bytes", "18446744073709551615"},
         [](const CommandLine& cl) {
             // One byte is the smallest accepted value, because this option refuses zero.
             EXPECT_EQ(cl.config.unsolicited_output_bytes, 1u);
             // Leading zeros do not mean octal; 007 is read as decimal 7.
             EXPECT_EQ(cl.config.transaction_buffer_bytes, 7u);
             // The largest unsigned 64-bit value must survive without wrapping or being taken as
             // an overflow.
             EXPECT_EQ(cl.config.replication_buffer_bytes, 18446744073709551615u);
         }},
        {{"--enable-sbe", "--no-auth-ring", "--no-auth-rdma", "--no-auth-libfabric", "--no-auth-xlio",
          "--no-auth-aeron", "--numa-arena", "--ring-hugetlb", "--cpu", "3", "--numa", "node1", "--numa",
          "eth0"},
         [](const CommandLine& cl) {
             // The flags are combined in one expectation, so a failure tells that some flag was
             // not set but not which one.
             EXPECT_TRUE(cl.config.enable_sbe && cl.config.no_auth_ring && cl.config.no_auth_rdma &&
                         cl.config.no_auth_libfabric && cl.config.no_auth_xlio && cl.config.no_auth_aeron &&
                         cl.config.numa_arena && cl.config.ring_hugetlb);
             EXPECT_EQ(cl.config.cpu, 3);
             // The target is kept as text, and the later --numa replaces node1 with eth0, so both
             // a node name and an interface name pass the parser.
             EXPECT_EQ(cl.startup.numa_target, "eth0");
         }},
        {{"--auth-file", "/etc/users", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
         [](const CommandLine& cl) {
             EXPECT_EQ(cl.config.auth_file, "/etc/users");
             // The short spelling --tls-cert writes the same field as --tls-cert-file, which is
             // why giving both counts as a repeat in the failure table.
             EXPECT_EQ(cl.startup.tls_cert_file, "c.pem");
             EXPECT_EQ(cl.startup.tls_key_file, "k.pem");
             EXPECT_FALSE(cl.config.tls);  // filled after parsing
         }},
        {{"--maxmemory", "0"}, [](const CommandLine& cl) { EXPECT_EQ(cl.store.maxmemory, 0u); }},
        {{"--maxmemory", "1g"}, [](const CommandLine& cl) { EXPECT_EQ(cl.store.maxmemory, 1073741824u); }},
        {{"--maxmemory", "4Kb"}, [](const CommandLine& cl) { EXPECT_EQ(cl.store.maxmemory, 4096u); }},
        {{"--script-memory-bytes", "1mb"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.script_memory_bytes, 1048576u); }},
        {{"--script-memory-bytes", "3g"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.script_memory_bytes, 3221225472u); }},
        {{"--rank-cache-mode", "block", "--rank-cache"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.rank_cache_mode, 1); }},
        {{"--rank-cache", "--rank-cache-mode", "location", "--no-rank-cache", "--rank-cache-mode",
          "block-hint"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.rank_cache_mode, 2); }},
        {{"--score-string-cache"}, [](const CommandLine& cl) { EXPECT_TRUE(cl.store.score_string_cache); }},
        {{"--score-string-cache", "--no-score-string-cache"},
         [](const CommandLine& cl) { EXPECT_FALSE(cl.store.score_string_cache); }},
        {{"--member-index-growth", "1e1", "--load-factor", "007"},
         [](const CommandLine& cl) {
             // Growth factors accept exponent notation, so 1e1 is 10. The integer option next to
             // it takes digits only.
             EXPECT_EQ(cl.store.member_index_growth, 10.0);
             EXPECT_EQ(cl.store.load_factor, 7u);
         }},
        {{"--zset-implementation", "INT32_FLOAT32"},
         [](const CommandLine& cl) {
             // The packed- prefix may be left out, and names may be all upper case with
             // underscores. Mixed case is refused, as the failure table shows.
             EXPECT_EQ(cl.store.zset_implementation, PackedZSetKind::int32_float32);
         }},
        {{"--zset-implementation", "packed_uuid_float64"},
         [](const CommandLine& cl) {
             EXPECT_EQ(cl.store.zset_implementation, PackedZSetKind::uuid_float64);
         }},
        {{"--packed-zset-merge-exponent", "-0", "--no-packed-zset-score-rle"},
         [](const CommandLine& cl) {
             // This comparison alone cannot tell the two zeros apart, since -0.0 equals 0.0.
             EXPECT_EQ(cl.store.packed_zset_merge_exponent, 0.0);
             // The sign check proves that -0 is stored as positive zero.
             EXPECT_FALSE(std::signbit(cl.store.packed_zset_merge_exponent));
             EXPECT_FALSE(cl.store.packed_zset_score_rle);
         }},
        {{"--block-shrink", "off"}, [](const CommandLine& cl) { EXPECT_EQ(cl.startup.block_shrink, false); }},
        {{"--block-shrink", "0", "--block-shrink", "true"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.startup.block_shrink, true); }},
        {{"--arena-hugetlb"}, [](const CommandLine& cl) { EXPECT_TRUE(cl.startup.arena_hugetlb); }},
        {{"--zset-chunk-bytes", "2147483648", "--hash-chunk-bytes", "131072", "--array-chunk-bytes", "65536",
          "--list-chunk-bytes", "4294967296"},
         [](const CommandLine& cl) {
             // These values sit on the accepted edges: the largest zset and list chunks, and the
             // smallest hash and array chunks. The hash minimum is twice that of the others, so
             // 65536 is valid for arrays but refused for hashes.
             EXPECT_EQ(cl.store.zset_chunk_bytes, 2147483648u);
             EXPECT_EQ(cl.store.hash_chunk_bytes, 131072u);
             EXPECT_EQ(cl.store.array_chunk_bytes, 65536u);
             EXPECT_EQ(cl.store.list_chunk_bytes, 4294967296u);
         }},
        {{"--hash-listpack-max-entries", "0"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.hash_listpack_max_entries, 0); }},
        {{"--hash-listpack-max-entries", "7", "--hash-listpack-max-entries", "blob"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.hash_listpack_max_entries, -1); }},
        {{"--hash-compaction-knapsack", "--hash-compaction-work-budget", "1048576"},
         [](const CommandLine& cl) {
             EXPECT_TRUE(cl.store.hash_compaction_knapsack);
             // The top of the range is included; 1048577 is refused in the failure table.
             EXPECT_EQ(cl.store.hash_compaction_work_budget, 1048576u);
         }},
        {{"--real-time", "--hash-implementation", "efficient"},
         [](const CommandLine& cl) {
             // The later --hash-implementation decides the hash field but does not undo
             // --real-time, so real_time stays true.
             EXPECT_EQ(cl.store.hash_implementation, HashImplementation::efficient);
             EXPECT_TRUE(cl.store.real_time);
         }},
        {{"--hash-implementation", "real-time", "--rt-hash-index-bytes", "1m"},
         [](const CommandLine& cl) {
             // The value real-time is another spelling of rt. It selects the hash implementation
             // only and must not turn on the separate real_time setting.
             EXPECT_EQ(cl.store.hash_implementation, HashImplementation::rt);
             EXPECT_FALSE(cl.store.real_time);
             EXPECT_EQ(cl.store.rt_hash_index_bytes, 1048576u);
         }},
        {{"--list-implementation", "pma", "--list-max-density", "1", "--list-resize-growth", "2"},
         [](const CommandLine& cl) {
             EXPECT_EQ(cl.store.list_implementation, ListImplementation::pma);
             // A density of exactly 1 is allowed, while 0 is not.
             EXPECT_EQ(cl.store.list_max_density, 1.0);
             EXPECT_EQ(cl.store.list_resize_growth, 2.0);
         }},
        {{"--array-slice-slots", "131072", "--array-initial-depth", "16", "--rt-array-arena-growth", "1.5",
          "--realtime-arrays"},
         [](const CommandLine& cl) {
             EXPECT_EQ(cl.store.array_slice_slots, 131072u);
             // 16 is the deepest accepted initial depth; 17 is refused.
             EXPECT_EQ(cl.store.array_initial_depth, 16u);
             EXPECT_EQ(cl.store.rt_array_arena_growth, 1.5);
             EXPECT_TRUE(cl.store.realtime_arrays);
         }},
        {{"--use-lz4", "20000000"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.string_encoding.bits, 16777217u); }},
        {{"--use-lz4", "0"}, [](const CommandLine& cl) { EXPECT_EQ(cl.store.string_encoding.bits, 1u); }},
        // Options on the encoding word apply in order, each to what the others left.
        {{"--disable-encoding", "--lz4-compress-level", "12", "--use-lz4", "100", "--use-lz4", "5"},
         [](const CommandLine& cl) {
             // Several options share this word. --disable-encoding sets bit 30, level 12 is stored
             // as 18 in the bits from 25 up, and --use-lz4 stores its value plus one in the low
             // bits. So 100 first leaves 101 there, then 5 replaces it with 6 without touching the
             // other parts. The neighbouring rows fit this: 0 gives 1, 20000000 is capped at 2^24
             // and gives 16777217, level -8 gives 8 shifted by 25, and a final level 0 clears the
             // level bits.
             EXPECT_EQ(cl.store.string_encoding.bits, (1u << 30) | (18u << 25) | 6u);
         }},
        {{"--lz4-compress-level", "-8"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.string_encoding.bits, 8u << 25); }},
        {{"--lz4-compress-level", "3", "--lz4-compress-level", "0"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.store.string_encoding.bits, 0u); }},
        {{"--load", "/tmp/snap", "--simd", "scalar", "--simd", "bogus"},
         [](const CommandLine& cl) {
             EXPECT_EQ(cl.startup.snapshot_path, "/tmp/snap");
             EXPECT_EQ(cl.startup.simd_model, "bogus");  // judged after parsing
         }},
        {{"--ring", "/tmp/a", "64kb", "--ring", "/tmp/b", "1MB", "--ring", "/tmp/c", "9223372036854775808"},
         [](const CommandLine& cl) {
             // Targets keep their command-line order. 64kb is 65536 and 1MB is 1048576, while a
             // bare number counts bytes. The last size is 2^63, the largest accepted; one byte
             // more is refused in the failure table.
             const std::vector<PolledTargetConfig> expected = {RingConfig{"/tmp/a", 65536},
                                                               RingConfig{"/tmp/b", 1048576},
                                                               RingConfig{"/tmp/c", 9223372036854775808u}};
             EXPECT_EQ(cl.config.polled_targets, expected);
         }},
        {{"--pubsub-listener-tcp", "upstream.example", "6380", "--pubsub-listener-pattern", "news.*"},
         [](const CommandLine& cl) {
             EXPECT_EQ(cl.config.pubsub_listener,
                       PubSubListenerConfig(PubSubListenerTcpConfig{"upstream.example", 6380}));
             EXPECT_EQ(cl.config.pubsub_listener_pattern, "news.*");
             // That a pattern was given is recorded apart from its text, so giving the option can
             // be told from leaving the pattern at its default.
             EXPECT_TRUE(cl.startup.pubsub_pattern_given);
         }},
        {{"--replica-tcp", "h", "1", "--replica-auth-user", "u", "--replica-auth-password-file", "/p",
          "--replica-tls-ca-file", "ca.pem"},
         [](const CommandLine& cl) {
             // TLS is still unset here even though a CA file was given. complete_configuration
             // attaches it to the source later.
             EXPECT_EQ(cl.config.replica_source, ReplicaSourceConfig(ReplicaTcpConfig{"h", 1, std::nullopt}));
             EXPECT_EQ(cl.startup.replica_auth_user, "u");
             EXPECT_EQ(cl.startup.replica_password_file, "/p");
             // Naming a CA file is enough to request TLS; --replica-tls itself is not needed.
             EXPECT_TRUE(cl.startup.replica_tls_requested);
             EXPECT_FALSE(cl.config.replica_auth);  // read after parsing
         }},
        {{"--kafka-ack-mode", "broker", "--kafka-pending-bytes", "1m", "--kafka-time-buffer", "0"},
         [](const CommandLine& cl) {
             EXPECT_EQ(cl.startup.kafka_ack_mode, KafkaAckMode::broker);
             EXPECT_EQ(cl.startup.kafka_pending_bytes, 1048576u);
             // The flag records that the option was used, whatever its value. Completion refuses
             // --kafka-pending-bytes without --kafka.
             EXPECT_TRUE(cl.startup.kafka_pending_bytes_given);
             EXPECT_EQ(cl.startup.kafka_time_buffer_seconds, 0u);
         }},
        {{"--efa-heartbeat-timeout-ms", "0"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.config.efa_heartbeat_timeout_ms, 0u); }},
        {{"--efa-heartbeat-timeout-ms", "4294967295"},
         [](const CommandLine& cl) { EXPECT_EQ(cl.config.efa_heartbeat_timeout_ms, 4294967295u); }},
    };
    // Failures inside a callback would not name the row by themselves, so the loop supplies the
    // arguments as context.
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        // Prints the parser's own message when a row is wrongly refused, since that explains the
        // failure better than the missing status.
        ASSERT_FALSE(r.exit_status) << join(c.args) << "\n" << r.error_output;
        // Must come before the callback runs; the trace is attached to failures only while this
        // scope is active.
        SCOPED_TRACE(join(c.args));
        c.check(r.command_line);
    }
}

TEST(CommandLine, TrustedListenerWarnsEvenOnLoopback) {
    ParseResult r = parse({"--trusted-listen", "127.0.0.1:7000"});
    EXPECT_FALSE(r.exit_status);
    EXPECT_EQ(
        r.error_output,
        "skelda-core: warning: trusted plaintext TCP listener 127.0.0.1:7000 has no transport encryption\n");
}

// A path as program name shows that the text uses the name exactly as passed, without cutting it
// to its last component.
TEST(Usage, NamesTheProgramAndHasTheFixedShape) {
    const std::string text = app::usage_text("/opt/bin/skelda-core");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(
        text.rfind(
            "usage: /opt/bin/skelda-core [--listen ADDRESS:PORT]... [--trusted-listen ADDRESS:PORT]...\n", 0),
        0u);
    // Adding or removing a line of the usage text must be matched by a change to this count.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 108);
    EXPECT_NE(text.find("\n\nPolled-target order is literal CLI order"), std::string::npos);
    EXPECT_NE(text.find("\n\nEvery configured TCP port also has a plaintext 127.0.0.1 listener.\n"),
              std::string::npos);
    // The escapes are the UTF-8 bytes of the less-than-or-equal sign. The space after the last
    // escape ends it, because a hex escape would otherwise absorb the digits that follow.
    EXPECT_NE(text.find("(power of two; leaf width \xE2\x89\xA4 65536)"), std::string::npos);
    // Here the bytes spell a right arrow in UTF-8.
    EXPECT_NE(text.find("(unqualified AR* \xE2\x86\x92 RT; default Classic)"), std::string::npos);
    EXPECT_NE(text.find("run under `exasock` for SmartNIC bypass)\n"), std::string::npos);
    const std::string tail = "--no-auth-xlio/--no-auth-aeron explicitly trust RESP\non those fabrics.\n";
    // Compares the very end of the text, so anything appended after the last sentence fails,
    // including an extra newline.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// Tests the number parsers directly, without the command line, so that the edge of each range can
// be tried on both sides.
TEST(ValueParsers, SizesCountsAndPorts) {
    using app::parse_nonnegative_size;
    EXPECT_EQ(parse_nonnegative_size("007"), 7u);
    // This is 2^64 - 1; the list below holds the next number, which must be refused rather than
    // wrap to 0.
    EXPECT_EQ(parse_nonnegative_size("18446744073709551615"), 18446744073709551615u);
    // The whole text must be digits. Signs, surrounding spaces, exponents and hex prefixes fail
    // even when a standard conversion function would accept part of them.
    for (std::string_view bad : {"", "-1", "1e3", "+1", " 1", "1 ", "18446744073709551616", "0x10"}) {
        EXPECT_FALSE(parse_nonnegative_size(bad)) << bad;
    }
    EXPECT_FALSE(app::parse_positive_size("0"));
    // The largest number of seconds whose thousandfold still fits a signed 64-bit integer. One
    // more second would give 9223372036854776000, above 9223372036854775807.
    EXPECT_EQ(app::parse_nonnegative_seconds("9223372036854775"), 9223372036854775u);
    EXPECT_FALSE(app::parse_nonnegative_seconds("9223372036854776"));
    EXPECT_EQ(app::parse_mib("0"), 0u);
    // The input is 2^44 - 1, so the result is 2^64 - 2^20, the largest whole number of MiB that
    // fits. The next input would give exactly 2^64 and is refused.
    EXPECT_EQ(app::parse_mib("17592186044415"), 18446744073708503040u);
    EXPECT_FALSE(app::parse_mib("17592186044416"));
    // The same edge for KiB: 2^54 - 1 still fits after multiplying by 1024, and 2^54 does not.
    EXPECT_EQ(app::parse_kib("18014398509481983"), 18014398509481983u * 1024u);
    EXPECT_FALSE(app::parse_kib("18014398509481984"));
    // The second argument is the smallest accepted size, and that size itself is allowed.
    EXPECT_EQ(app::parse_chunk_bytes("65536", 65536), 65536u);
    EXPECT_EQ(app::parse_chunk_bytes("131072", 65536), 131072u);
    // Each text fails for its own reason: zero is no power of two, 98304 is 65536 plus 32768, and
    // 32768 is a power of two but below the minimum.
    for (std::string_view bad : {"0", "98304", "32768"})
        EXPECT_FALSE(app::parse_chunk_bytes(bad, 65536)) << bad;
    EXPECT_EQ(app::parse_port("1"), 1);
    EXPECT_EQ(app::parse_port("65535"), 65535);
    // Leading zeros are ignored, so a text longer than five characters can still be a valid port.
    EXPECT_EQ(app::parse_port("00080"), 80);
    // 4294967297 is 2^32 + 1 and would turn into port 1 if it were narrowed to 32 bits before the
    // range check. The text -0 is refused for its sign, not for its value.
    for (std::string_view bad : {"0", "65536", "-1", "+80", "80a", "", "-0", "4294967297"}) {
        EXPECT_FALSE(app::parse_port(bad)) << bad;
    }
}

// Covers the floating-point ranges, whose ends differ from parser to parser, and the names that
// map to small integer codes.
TEST(ValueParsers, FloatsAndNames) {
    EXPECT_EQ(app::parse_growth("2"), 2.0);
    EXPECT_EQ(app::parse_growth("1e1"), 10.0);
    // The bound is strict, so 1 itself fails. Infinity is above 1 but must be refused too, and NaN
    // has to fail although ordinary comparisons with it are false.
    for (std::string_view bad : {"1", "inf", "nan", "-3", "2x", "", " 2"})
        EXPECT_FALSE(app::parse_growth(bad)) << bad;
    EXPECT_EQ(app::parse_density("1"), 1.0);
    EXPECT_EQ(app::parse_density("0.5"), 0.5);
    // Zero is outside this range, unlike the closed interval below, where both ends are accepted.
    for (std::string_view bad : {"0", "1.0001", "nan", "-0.5"}) EXPECT_FALSE(app::parse_density(bad)) << bad;
    EXPECT_EQ(app::parse_closed_unit_interval("0"), 0.0);
    EXPECT_EQ(app::parse_closed_unit_interval("1"), 1.0);
    // Negative zero compares equal to 0 and so passes the range check.
    auto negative_zero = app::parse_closed_unit_interval("-0");
    // Fatal, because the value is dereferenced on the next line.
    ASSERT_TRUE(negative_zero);
    EXPECT_FALSE(std::signbit(*negative_zero));
    for (std::string_view bad : {"nan", "-0.1", "1.1", "inf"})
        EXPECT_FALSE(app::parse_closed_unit_interval(bad)) << bad;

    // Code 0 is a valid answer, distinct from the empty optional that reports an unknown name.
    // Callers must test for a value, not for a non-zero result.
    EXPECT_EQ(parse_zset_implementation("standard"), 0);
    EXPECT_EQ(parse_zset_implementation("string-float64"), 0);
    // Codes 3, 4 and 5 are checked as plain numbers, so reordering the packed kinds would show up
    // here.
    EXPECT_EQ(parse_zset_implementation("int64-float32"), 3);
    EXPECT_EQ(parse_zset_implementation("INT64_FLOAT64"), 4);
    EXPECT_EQ(parse_zset_implementation("packed-uuid-float32"), 5);
    EXPECT_FALSE(parse_zset_implementation("Int32-Float32"));
    // One name must use a single separator style; a hyphen and an underscore together are refused.
    EXPECT_FALSE(parse_zset_implementation("packed-int32_float32"));
    EXPECT_EQ(app::parse_rank_cache_mode("none"), 0);
    EXPECT_EQ(app::parse_rank_cache_mode("exact"), 1);
    // The full option accepts block-hint as well, and both names give 2.
    EXPECT_EQ(app::parse_rank_cache_mode("block"), 2);
    EXPECT_EQ(app::parse_hash_implementation("rt"), 1);
    // Upper case is refused here, although the zset names accept it.
    EXPECT_FALSE(app::parse_hash_implementation("RT"));
    EXPECT_EQ(app::parse_list_implementation("segmented"), 1);
}

// Random short texts from a small alphabet against a reference over 128-bit
// arithmetic: the count parsers take digits only and refuse overflow.
TEST(ValueParsers, RandomTextsAgainstReference) {
    // The fixed seed and the standard's exact definition of this generator give the same texts on
    // each run, so a failure can be reproduced.
    std::mt19937 rng(777);
    // The ten digits must come first: the digits-only branch below picks from the first ten
    // positions.
    const std::string alphabet = "0123456789-+ xk";
    // A slow but simple model of the expected parser. It returns nothing for an empty text, for
    // any character that is not a digit and for values above 64 bits.
    auto reference = [](const std::string& t) -> std::optional<unsigned __int128> {
        if (t.empty()) return std::nullopt;
        unsigned __int128 v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
            // Checking after each digit keeps v within 64 bits before the next multiplication, so
            // the 128-bit arithmetic itself cannot overflow however long the text is.
            if (v > UINT64_MAX) return std::nullopt;
        }
        return v;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        // Lengths run from 0 to 21. The largest 64-bit value has 20 digits, so the range includes
        // the empty text, the edge itself and certain overflow when 21 digits start with a
        // non-zero one.
        const int length = static_cast<int>(rng() % 22);
        // With the full alphabet a long text is almost sure to hold a character that is no digit.
        // Half the texts use digits alone so that the overflow edge is reached as well.
        const bool digits_only = rng() % 2 == 0;
        for (int k = 0; k < length; ++k) t += alphabet[rng() % (digits_only ? 10 : alphabet.size())];
        const auto ref = reference(t);
        const auto size = app::parse_nonnegative_size(t);
        // Acceptance is compared first and is fatal on mismatch, so the dereference of size below
        // is valid.
        ASSERT_EQ(size.has_value(), ref.has_value()) << t;
        if (ref) {
            ASSERT_EQ(*size, static_cast<std::uint64_t>(*ref)) << t;
            ASSERT_EQ(app::parse_positive_size(t).has_value(), *ref > 0) << t;
            const auto mib = app::parse_mib(t);
            // Multiplying by 2^20 fits in 64 bits exactly when the count is below 2^44.
            ASSERT_EQ(mib.has_value(), *ref < (1ULL << 44)) << t;
            if (mib) {
                ASSERT_EQ(*mib, static_cast<std::uint64_t>(*ref) << 20) << t;
            }
            const auto port = app::parse_port(t);
            // The comparison uses the 128-bit value, so a large number cannot slip into the port
            // range by narrowing.
            ASSERT_EQ(port.has_value(), *ref >= 1 && *ref <= 65535) << t;
        } else {
            // A text that is no valid count must also fail in the parsers that scale it.
            ASSERT_FALSE(app::parse_mib(t)) << t;
            ASSERT_FALSE(app::parse_kib(t)) << t;
        }
    }
}

// Temporary files for the password and configuration tests.
class TempDir {
public:
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable array and
    // not a pointer to a literal. The finished name is copied into path_ before the array goes out
    // of scope.
    TempDir() {
        char pattern[] = "/tmp/skelda-options-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    // Removes whatever the test left behind, including links and FIFOs. A link is removed itself
    // and its target is not followed.
    ~TempDir() { std::filesystem::remove_all(path_); }
    // Creates or overwrites a file holding exactly these bytes and returns its full path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string path = path_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the mode changes or a reader opens it. Binary mode keeps carriage returns and
        // line feeds as given.
        std::ofstream(path, std::ios::binary) << bytes;
        // Replaces whatever mode the umask produced with 0600, which read_password_file demands.
        // Without it the content tests could fail on permissions instead.
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One final LF, or CR LF, is removed and the rest must be a single non-empty line. Spaces and tabs
// belong to the password. For example, the text secret followed by CR CR LF loses the LF and one
// CR, and the CR that remains makes it invalid.
TEST(PasswordFile, OneLineWithItsLineEndDropped) {
    TempDir dir;
    // An accepted file has a password and an empty error; a refused one has no password and the
    // exact message.
    struct Case {
        std::string bytes;
        std::optional<std::string> password;
        std::string error;
    };
    const std::string kEmpty = "replica password file must contain one non-empty line";
    // The last two rows mark the size limit: 65536 bytes are accepted and 65537 are refused with a
    // message of their own.
    const std::vector<Case> cases = {
        {"secret", "secret", ""},
        {"secret\n", "secret", ""},
        {"secret\r\n", "secret", ""},
        {" s e\tc ", " s e\tc ", ""},
        {"", std::nullopt, kEmpty},
        {"\n", std::nullopt, kEmpty},
        {"\r\n", std::nullopt, kEmpty},
        {"two\nlines", std::nullopt, kEmpty},
        {"two\nlines\n", std::nullopt, kEmpty},
        {"secret\n\n", std::nullopt, kEmpty},
        // A carriage return counts as a line end only before the final LF.
        {"secret\r", std::nullopt, kEmpty},
        {"\r", std::nullopt, kEmpty},
        {"sec\rret", std::nullopt, kEmpty},
        {"secret\r\r\n", std::nullopt, kEmpty},
        {std::string(65536, 'x'), std::string(65536, 'x'), ""},
        {std::string(65537, 'x'), std::nullopt, "cannot read replica password file or file is too large"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto path = dir.write("pw" + std::to_string(i), cases[i].bytes);
        // Starts empty for each case, so the comparison also proves that a successful read leaves
        // no message.
        std::string error;
        auto password = read_password_file(path, error);
        EXPECT_EQ(password, cases[i].password) << "case " << i;
        EXPECT_EQ(error, cases[i].error) << "case " << i;
    }
    std::string error;
    EXPECT_FALSE(read_password_file(dir.path() + "/missing", error));
    // The message has no path in it. complete_configuration adds the path when it reports the
    // failure.
    EXPECT_EQ(error, "cannot open replica password file");
}

TEST(PasswordFile, HeldToTheAuthFileRule) {
    // A file others may read (or write), another user's file, a link or anything but a regular
    // file is refused before a byte of it is read.
    TempDir dir;
    const std::string path = dir.write("pw", "secret\n");
    std::string error;
    const std::string kLoose = "replica password file must not be accessible by group or other users (use chmod 600)";
    // Each mode keeps owner access and opens the file to group or others for reading, writing or
    // both. A single extra bit is enough to refuse it, and write access counts as much as read
    // access.
    for (const mode_t mode : {0640, 0604, 0620, 0602, 0644, 0660}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_FALSE(read_password_file(path, error)) << std::oct << mode;
        EXPECT_EQ(error, kLoose) << std::oct << mode;
    }
    // Read-only for the owner is accepted as well, so the rule concerns group and other bits and
    // does not demand exactly 0600.
    for (const mode_t mode : {0600, 0400}) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(read_password_file(path, error), "secret") << std::oct << mode;
    }
    // Giving a file to another user needs root, so this part is skipped otherwise. 65534 only has
    // to differ from the effective user, which is 0 here.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(read_password_file(path, error));
        EXPECT_EQ(error, "replica password file must be owned by the server user");
        // Ownership is restored so that the link made next points to an acceptable file and can be
        // refused only for being a link.
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }
    const std::string link = dir.path() + "/link";
    // The target would pass on its own, which shows that the path itself is examined and not just
    // what it leads to.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_FALSE(read_password_file(link, error));
    EXPECT_EQ(error, "replica password file must not be a symbolic link");
    const std::string fifo = dir.path() + "/fifo";
    // A mode of 0600 passes the permission rule, leaving the file type as the reason for refusal.
    // A plain blocking open for reading would wait for a writer and hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_password_file(fifo, error)) << "a FIFO with no writer neither blocks nor passes";
    EXPECT_EQ(error, "replica password file is not a regular file");
    // The directory is private to its owner, as mkdtemp creates it, so it too is refused for its
    // type.
    EXPECT_FALSE(read_password_file(dir.path(), error));
    EXPECT_EQ(error, "replica password file is not a regular file");
}

TEST(PasswordFile, WipeLeavesNoSecretBytes) {
    // 64 characters exceed the inline buffer of common string implementations, so the bytes live
    // in a separate allocation.
    std::string secret(64, 's');
    // Taken before the wipe and read after it, so wipe_secret must empty the string without
    // releasing or replacing its storage. Clearing the string alone would zero only the first
    // byte, which the 64-byte comparison below would catch.
    const char* data = secret.data();
    wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(std::string(data, 64), std::string(64, '\0'));
}

// A command line that parses but may break a rule between options. The text is what should stand
// in err after both stages, so a warning from parsing counts as well.
struct CrossCase {
    std::vector<std::string> args;
    std::string stderr_text;  // empty: accepted
};

// The rules are checked in a fixed order and only the first violation is reported, so rows that
// break two rules pin that order.
TEST(CrossOptionRules, FirstViolatedRuleIsReported) {
    TempDir dir;
    const std::string pw = dir.write("pw", "hunter2\n");
    const std::vector<CrossCase> cases = {
        {{"--tls-cert-file", "c.pem"}, "skelda-core: TLS requires both --tls-cert-file and --tls-key-file\n"},
        {{"--tls-key", "k.pem", "--listen", "10.0.0.1:7000"},
         "skelda-core: TLS requires both --tls-cert-file and --tls-key-file\n"},
        {{"--listen", "10.0.0.1:7000"},
         "skelda-core: non-loopback endpoints require --tls-cert-file and --tls-key-file\n"},
        {{"--bind", "0.0.0.0"},
         "skelda-core: non-loopback endpoints require --tls-cert-file and --tls-key-file\n"},
        {{"--trusted-listen", "10.0.0.1:7000"},
         "skelda-core: warning: trusted plaintext TCP listener 10.0.0.1:7000 has no transport encryption\n"},
        {{"--listen", "10.0.0.1:7000", "--tls-cert", "c", "--tls-key", "k"}, ""},
        {{"--replica-auth-user", "u"},
         "skelda-core: replica authentication requires both --replica-auth-user and "
         "--replica-auth-password-file\n"},
        {{"--replica-auth-user", "u", "--replica-auth-password-file", pw},
         "skelda-core: replica authentication requires a --replica-* source\n"},
        {{"--replica-uds", "/s", "--replica-auth-user", "u", "--replica-auth-password-file",
          dir.path() + "/none"},
         "skelda-core: cannot open replica password file: " + dir.path() + "/none\n"},
        {{"--replica-uds", "/s", "--replica-tls"},
         "skelda-core: replica TLS options require --replica-tcp\n"},
        {{"--replica-tls-server-name", "leader"}, "skelda-core: replica TLS options require --replica-tcp\n"},
        {{"--kafka-time-buffer", "5"}, "skelda-core: --kafka-time-buffer requires --kafka\n"},
        {{"--kafka-time-buffer", "5", "--kafka", "kafka://b/t"},
         "skelda-core: --kafka-time-buffer requires --load; without a snapshot Kafka starts at the earliest "
         "retained "
         "record\n"},
        {{"--kafka-time-buffer", "5", "--kafka", "kafka://b/t", "--load", "/s"},
         "skelda-core: --kafka requires a build with -DSKELDA_CORE_ENABLE_KAFKA=ON\n"},
        {{"--kafka-ack-mode", "queued"},
         "skelda-core: --kafka-ack-mode and --kafka-pending-bytes require --kafka\n"},
        {{"--kafka-pending-bytes", "1k"},
         "skelda-core: --kafka-ack-mode and --kafka-pending-bytes require --kafka\n"},
        {{"--kafka", "kafka://b/t"},
         "skelda-core: --kafka requires a build with -DSKELDA_CORE_ENABLE_KAFKA=ON\n"},
        {{"--kafka", "kafka://b/t", "--load", "/s", "--kafka-ack-mode", "broker"},
         "skelda-core: --kafka requires a build with -DSKELDA_CORE_ENABLE_KAFKA=ON\n"},
        {{"--pubsub-listener-pattern", "*"},
         "skelda-core: --pubsub-listener-pattern requires a --pubsub-listener-* transport\n"},
        {{"--ring", "/r", "4kb", "--pubsub-listener-ring", "/r"},
         "skelda-core: Pub/Sub listener ring must not be one of this server's --ring paths\n"},
        {{"--ring", "/r", "4kb", "--replica-ring", "/r"},
         "skelda-core: replica ring must not be one of this server's --ring paths\n"},
        {{"--ring", "/r", "4kb", "--replica-ring", "/r/"}, ""},
        {{"--uds-listen", "/u", "--replica-uds", "/u"},
         "skelda-core: replica UDS must not be one of this server's --uds-listen paths\n"},
        {{"--unixsocket", "/u", "--pubsub-listener-uds", "/u"},
         "skelda-core: Pub/Sub listener UDS path must not be one of this server's --uds-listen/--unixsocket "
         "paths\n"},
        {{"--port", "7000", "--pubsub-listener-tcp", "127.0.0.1", "7000"},
         "skelda-core: Pub/Sub listener TCP endpoint must not be one of this server's --listen endpoints\n"},
        {{"--listen", "[::1]:7000", "--pubsub-listener-tcp", "::1", "7000"},
         "skelda-core: Pub/Sub listener TCP endpoint must not be one of this server's --listen endpoints\n"},
        // The implicit 127.0.0.1 listener counts as one of the server's own.
        {{"--listen", "[::1]:7000", "--pubsub-listener-tcp", "127.0.0.1", "7000"},
         "skelda-core: Pub/Sub listener TCP endpoint must not be one of this server's --listen endpoints\n"},
        {{"--pubsub-listener-tcp", "localhost", "6379"}, ""},
        // Pattern check comes before the ring check.
        {{"--ring", "/r", "4kb", "--replica-ring", "/r", "--pubsub-listener-pattern", "x"},
         "skelda-core: --pubsub-listener-pattern requires a --pubsub-listener-* transport\n"},
    };
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        // Parsing must succeed here, since these rules belong to the second stage.
        ASSERT_FALSE(r.exit_status) << join(c.args) << r.error_output;
        // Starts from the parser's output, so a warning must still be there after successful
        // completion.
        std::string err = r.error_output;
        auto status = complete_configuration(r.command_line, err);
        EXPECT_EQ(err, c.stderr_text) << join(c.args);
        // Rejection is expected when there is a text and it holds no warning. A row that mixes a
        // warning with an error would be judged as accepted and does not fit this table.
        EXPECT_EQ(status.has_value(),
                  !c.stderr_text.empty() && c.stderr_text.find("warning") == std::string::npos)
            << join(c.args);
        if (status) {
            EXPECT_EQ(*status, 2) << join(c.args);
        }
    }
}

// Inspects what completion writes into the record: the password read from its file, TLS on the
// replica source and on listeners, and the implicit loopback listener at the end of the list.
TEST(CrossOptionRules, CompletedRecordHoldsTheDerivedSettings) {
    TempDir dir;
    // The CR LF ending must be gone from the stored password, which the first case compares with
    // the bare text.
    const std::string pw = dir.write("pw", "hunter2\r\n");
    struct Case {
        std::vector<std::string> args;
        std::function<void(const ServerConfig&)> check;
    };
    const std::vector<Case> cases = {
        {{"--replica-tcp", "127.0.0.1", "7000", "--replica-auth-user", "u", "--replica-auth-password-file",
          pw},
         [](const ServerConfig& c) {
             EXPECT_FALSE(std::get<ReplicaTcpConfig>(*c.replica_source).tls);
             EXPECT_EQ(c.replica_auth, (ReplicaAuthConfig{"u", "hunter2"}));
         }},
        {{"--replica-tcp", "leader.internal", "7000"},
         [](const ServerConfig& c) {
             // A host that is not a loopback address gets TLS without being asked. The empty CA
             // file and server name show that the user gave neither.
             EXPECT_EQ(std::get<ReplicaTcpConfig>(*c.replica_source).tls, (ReplicaTlsConfig{"", ""}));
         }},
        {{"--replica-tcp", "127.0.0.1", "7000", "--replica-tls"},
         [](const ServerConfig& c) {
             // An explicit --replica-tls switches TLS on for loopback too, with the same empty
             // settings.
             EXPECT_EQ(std::get<ReplicaTcpConfig>(*c.replica_source).tls, (ReplicaTlsConfig{"", ""}));
         }},
        {{"--replica-tcp", "::1", "7000", "--replica-tls-ca-file", "ca.pem", "--replica-tls-server-name",
          "l"},
         [](const ServerConfig& c) {
             // Either of these options requests TLS, so ::1 uses it here without --replica-tls.
             EXPECT_EQ(std::get<ReplicaTcpConfig>(*c.replica_source).tls, (ReplicaTlsConfig{"ca.pem", "l"}));
         }},
        {{"--listen", "10.0.0.1:7000", "--tls-cert-file", "c", "--tls-key-file", "k", "--uds-listen", "/u"},
         [](const ServerConfig& c) {
             EXPECT_EQ(c.tls, (TlsConfig{"c", "k"}));
             // The certificate turns TLS on for the listener at 10.0.0.1. The added loopback
             // listener uses the same port, stays in plain text and comes last, after the Unix
             // socket, so the user's order is kept.
             const std::vector<ListenerConfig> expected = {
                 TcpListenerConfig{"10.0.0.1", 7000, true, false}, UdsListenerConfig{"/u"},
                 TcpListenerConfig{"127.0.0.1", 7000, false, false}};
             EXPECT_EQ(c.listeners, expected);
         }},
        {{"--unixsocket", "/u", "--port", "6380"},
         [](const ServerConfig& c) {
             // With only a Unix socket given, the TCP listener is still added and takes its port
             // from --port.
             const std::vector<ListenerConfig> expected = {
                 UdsListenerConfig{"/u"}, TcpListenerConfig{"127.0.0.1", 6380, false, false}};
             EXPECT_EQ(c.listeners, expected);
             EXPECT_EQ(c.unix_socket_path, "/u");
         }},
    };
    for (const auto& c : cases) {
        ParseResult r = parse(c.args);
        ASSERT_FALSE(r.exit_status) << join(c.args);
        std::string err;
        // Completion changes the record in place, so this call has to succeed before the callback
        // inspects the record.
        ASSERT_FALSE(complete_configuration(r.command_line, err)) << join(c.args) << err;
        SCOPED_TRACE(join(c.args));
        c.check(r.command_line.config);
    }
}

}  // namespace
}  // namespace skelda::core
