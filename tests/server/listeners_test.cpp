/*
 * Checks how a server configuration turns into listening sockets, from address rules to bound
 * descriptors. The early tests work on plain data: the listener list is completed, buffer sizes
 * are derived and the result is judged by the rules. The later ones open real Unix and TCP sockets
 * and build an OpenSSL context, using paths under /tmp that carry the process id so that parallel
 * runs do not collide. Diagnostics are compared as captured stderr or stdout text, which makes the
 * wording of those messages part of what is tested.
 */
#include "server/config_rules.h"
#include "server/listeners.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace skelda::core {
namespace {

// Both flags default to false, so a two-argument call stands for a plaintext listener that is not
// marked trusted.
TcpListenerConfig tcp(std::string a, std::uint16_t p, bool tls = false, bool trusted = false) {
    return TcpListenerConfig{std::move(a), p, tls, trusted};
}

TEST(ListenerRule, CompletesEveryPortWithPlaintextLoopback) {
    struct Case {
        const char* name;
        ServerConfig in;
        std::vector<ListenerConfig> expected;
    };
    std::vector<Case> cases;
    {
        ServerConfig c;
        c.bind_address = "127.0.0.1";
        c.port = 6379;
        cases.push_back({"default", c, {tcp("127.0.0.1", 6379)}});
    }
    {
        ServerConfig c;
        c.bind_address = "10.1.2.3";
        c.port = 7000;
        cases.push_back({"remote bind", c, {tcp("10.1.2.3", 7000, true), tcp("127.0.0.1", 7000)}});
    }
    {
        ServerConfig c;
        c.bind_address = "0.0.0.0";
        // The port is not set here, so this case also pins the default of 6379.
        cases.push_back({"wildcard", c, {tcp("0.0.0.0", 6379, true), tcp("127.0.0.1", 6379)}});
    }
    {
        ServerConfig c;
        c.unix_socket_path = "/tmp/s.sock";
        c.port = 6380;
        cases.push_back({"unix only", c, {UdsListenerConfig{"/tmp/s.sock"}, tcp("127.0.0.1", 6380)}});
    }
    {
        ServerConfig c;
        c.listeners = {tcp("10.0.0.5", 7000, false, true), tcp("10.0.0.6", 7001, true),
                       tcp("127.0.0.1", 7000)};
        cases.push_back({"trusted and tls",
                         c,
                         {tcp("10.0.0.5", 7000, false, true), tcp("10.0.0.6", 7001, true),
                          tcp("127.0.0.1", 7000), tcp("127.0.0.1", 7001)}});
    }
    {
        ServerConfig c;
        c.listeners = {tcp("::1", 7002)};
        cases.push_back({"ipv6 loopback", c, {tcp("::1", 7002), tcp("127.0.0.1", 7002)}});
    }
    {
        ServerConfig c;
        c.listeners = {tcp("127.0.0.1", 7003, true)};
        cases.push_back(
            {"loopback requiring tls", c, {tcp("127.0.0.1", 7003, true), tcp("127.0.0.1", 7003)}});
    }
    for (auto& c : cases) {
        complete_listeners(c.in);
        EXPECT_EQ(c.in.listeners, c.expected) << c.name;
        // Completion must be idempotent: a second pass over a finished list may not append
        // duplicates.
        complete_listeners(c.in);
        EXPECT_EQ(c.in.listeners, c.expected) << c.name << " (second application)";
    }
}

TEST(DerivedSizes, PagesAndWaterMarks) {
    const std::uint64_t page = 4096;
    EXPECT_EQ(round_up_to_page(1, page), 4096u);
    EXPECT_EQ(round_up_to_page(4096, page), 4096u);
    EXPECT_EQ(round_up_to_page(4097, page), 8192u);
    // Rounding the largest 64-bit value up would wrap past zero, so the result is the highest page
    // multiple that fits, 2^64 - 4096.
    EXPECT_EQ(round_up_to_page(~std::uint64_t{0}, page), (~std::uint64_t{0} / page) * page);
    struct Case {
        std::uint64_t high, low, initial, want_low, want_initial;
    };
    // A low mark equal to the high mark of 1000 becomes a quarter of it, 250, while a low mark of
    // 0 stays 0. An initial size of 5000 is capped at the high mark of 1000, but a high mark of 0
    // sets no cap, so 9 survives.
    for (const Case c : {Case{1000, 1000, 0, 250, 0}, Case{1000, 0, 0, 0, 0}, Case{1000, 0, 5000, 0, 1000},
                         Case{0, 5, 9, 0, 9}}) {
        ServerConfig config;
        config.output_high_water = c.high;
        config.output_low_water = c.low;
        config.initial_output_bytes = c.initial;
        derive_buffer_sizes(config);
        EXPECT_EQ(config.output_low_water, c.want_low) << c.high << "/" << c.low;
        EXPECT_EQ(config.initial_output_bytes, c.want_initial) << c.high << "/" << c.initial;
    }
    ServerConfig config;
    derive_buffer_sizes(config);
    EXPECT_EQ(config.replication_buffer_bytes, 1048576u);
    EXPECT_GT(config.unsolicited_output_bytes, 0u);
    EXPECT_EQ(config.transaction_buffer_bytes, config.unsolicited_output_bytes);
}

TEST(ListenerText, EndpointsAndLoopback) {
    EXPECT_EQ(format_tcp_endpoint("127.0.0.1", 6379), "127.0.0.1:6379");
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    EXPECT_EQ(format_tcp_endpoint("::1", 6379), "[::1]:6379");
    struct Case {
        const char* address;
        bool loopback;
    };
    for (const Case c : {Case{"127.0.0.1", true}, Case{"127.255.0.9", true}, Case{"::1", true},
                         Case{"::ffff:127.0.0.1", false}, Case{"0:0:0:0:0:0:0:2", false},
                         Case{"localhost", false}, Case{"10.0.0.1", false}, Case{"", false}}) {
        EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
    }
}

// Capture starts on construction and ends in text(), so text() is called once per object and
// before the next one is made: GoogleTest allows a single stderr capture at a time.
struct CapturedStderr {
    CapturedStderr() { ::testing::internal::CaptureStderr(); }
    std::string text() { return ::testing::internal::GetCapturedStderr(); }
};

TEST(ListenerChecks, WildcardAndMissingTlsIdentity) {
    ServerConfig c;
    // The listener is marked trusted and a TLS identity is set, which leaves the wildcard address
    // as the reason for the refusal.
    c.listeners = {tcp("0.0.0.0", 6379, false, true)};
    c.tls = TlsConfig{"a", "b"};
    {
        CapturedStderr err;
        EXPECT_FALSE(check_listener_rules(c));
        EXPECT_EQ(err.text(),
                  "skelda-core: 0.0.0.0 cannot preserve the mandatory plaintext 127.0.0.1 listener; specify "
                  "concrete "
                  "interface addresses instead\n");
    }
    // The IPv6 wildcard passes while the identity is present; the same list fails once the
    // identity is reset.
    c.listeners = {tcp("::", 6379, true)};
    EXPECT_TRUE(check_listener_rules(c));
    c.tls.reset();
    CapturedStderr err;
    EXPECT_FALSE(check_listener_rules(c));
    EXPECT_EQ(err.text(),
              "skelda-core: non-loopback TCP listeners require a TLS certificate and private key\n");
}

TEST(Listeners, UnixPathLimitsAndCleanupOnFailure) {
    const std::string dir = "/tmp/skl-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    const std::string base = dir + "/";
    // Linux gives a Unix socket path 108 bytes including the terminating zero, so 107 characters
    // is the longest that fits. With a 15-character base, 92 letters are added.
    std::string p107 = base + std::string(107 - base.size(), 'a');
    std::string p108 = p107 + "b";
    ServerConfig c;
    c.listeners = {UdsListenerConfig{p107}};
    auto ok = create_socket_listeners(c);
    ASSERT_TRUE(ok);
    EXPECT_EQ((*ok)[0].description, "unix:" + p107);
    close_socket_listeners(*ok);
    EXPECT_NE(::access(p107.c_str(), F_OK), 0) << "closing unlinks the path";
    c.listeners = {UdsListenerConfig{p108}};
    {
        CapturedStderr err;
        EXPECT_FALSE(create_socket_listeners(c));
        EXPECT_EQ(err.text(), "skelda-core: unix socket path too long: " + p108 + "\n");
    }
    // The second listener fails: the first one's socket is closed and its path removed.
    const std::string first = base + "first.sock";
    c.listeners = {UdsListenerConfig{first}, tcp("not-a-number", 1)};
    {
        CapturedStderr err;
        EXPECT_FALSE(create_socket_listeners(c));
        // Only the start of the message is pinned; the reason after the last colon is left open.
        EXPECT_NE(err.text().find("skelda-core: invalid TCP bind address not-a-number:1: "),
                  std::string::npos);
    }
    EXPECT_NE(::access(first.c_str(), F_OK), 0);
    ::rmdir(dir.c_str());
}

TEST(Listeners, UnixListenerReplacesOnlyAStaleSocket) {
    const std::string path = "/tmp/skl-file-" + std::to_string(::getpid());
    { std::ofstream(path) << "precious"; }
    ServerConfig c;
    c.listeners = {UdsListenerConfig{path}};
    {
        CapturedStderr err;
        EXPECT_FALSE(create_socket_listeners(c));
        EXPECT_NE(err.text().find("skelda-core: bind(unix " + path + ") failed: "), std::string::npos);
    }
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "precious") << "a regular file at the path is left alone";
    ::unlink(path.c_str());
    // A stale socket file (left by a killed server) is replaced.
    auto first = create_socket_listeners(c);
    ASSERT_TRUE(first);
    ::close((*first)[0].fd);  // the path stays behind, as after a crash
    // Binding to an existing path fails, so success here shows that the dead socket file was
    // removed first.
    auto second = create_socket_listeners(c);
    ASSERT_TRUE(second);
    // Only the second set is closed this way. The first descriptor is already closed, and closing
    // its number again could hit a descriptor opened since.
    close_socket_listeners(*second);
}

TEST(Listeners, TcpIpv4AndIpv6Loopback) {
    ServerConfig c;
    // Port 0 lets the kernel choose a free port, which avoids clashes; the descriptions below
    // still show the configured 0.
    c.listeners = {tcp("127.0.0.1", 0), tcp("::1", 0)};
    auto l = create_socket_listeners(c);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 2u);
    EXPECT_EQ((*l)[0].description, "tcp://127.0.0.1:0");
    EXPECT_EQ((*l)[1].description, "tcp://[::1]:0");
    EXPECT_TRUE((*l)[0].tcp);
    close_socket_listeners(*l);
}

TEST(TlsContext, FailuresNameTheStepAndOpenSslReason) {
    const std::string dir = "/tmp/skl-tls-" + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    // Two self-signed pairs are made so that k2.pem is a valid key that simply does not belong to
    // c1.pem. The openssl command must be on the PATH.
    const std::string cmd =
        "cd " + dir +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k1.pem -out c1.pem -days 1 -subj "
        "/CN=a >/dev/null 2>&1 && openssl req -x509 -newkey rsa:2048 -nodes -keyout k2.pem -out "
        "c2.pem -days 1 -subj /CN=b >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    {
        ::testing::internal::CaptureStdout();
        SSL_CTX* ctx = create_tls_server_context(TlsConfig{dir + "/c1.pem", dir + "/k1.pem"});
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "skelda-core: TLS 1.2+ enabled for non-loopback TCP listeners\n");
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        SSL_CTX_free(ctx);
    }
    struct Case {
        std::string cert, key, prefix;
    };
    // Each case gets one step further than the one before: certificate chain, private key, then
    // the match between them.
    const Case cases[] = {
        {dir + "/missing.pem", dir + "/k1.pem",
         "skelda-core: TLS setup failed: could not load TLS certificate chain: "},
        {dir + "/c1.pem", dir + "/missing.pem",
         "skelda-core: TLS setup failed: could not load TLS private key: "},
        {dir + "/c1.pem", dir + "/k2.pem",
         "skelda-core: TLS setup failed: TLS private key does not match the certificate: "},
    };
    for (const Case& c : cases) {
        CapturedStderr err;
        EXPECT_EQ(create_tls_server_context(TlsConfig{c.cert, c.key}), nullptr);
        const std::string text = err.text();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the OpenSSL reason may follow freely.
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_EQ(text.back(), '\n');
    }
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace skelda::core
