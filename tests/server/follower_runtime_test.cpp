/*
 * Exercises one ReplicationFollowerRuntime connection directly, with no Store or retry logic
 * around it. Constructing the runtime connects, authenticates if asked and reads the hello, and a
 * failure on the way is thrown, which connect_error turns into text. Once constructed, the runtime
 * delivers batches through buffer_available and try_next, which return false and fill an error
 * string when the stream goes bad. The last test swaps the scripted upstream for a bare TCP
 * listener to stall a TLS handshake.
 */
#include "replication/follower/follower_runtime.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "fake_upstream.h"
#include "replication/follower/replica_tls.h"

namespace skelda::core {
namespace {

using testing::FakeUpstream;
using testing::Script;

ReplicationId id_of(std::uint8_t b) {
    ReplicationId id;
    id.bytes.fill(b);
    return id;
}

// Holds a single SET and so takes up one offset; a continuous stream is made by joining batches
// whose first offsets are 1, 2, 3.
std::string batch(const ReplicationId& id, std::uint64_t first, std::string_view value) {
    ReplicationBatch b;
    b.id = id;
    b.first_offset = first;
    const std::string_view words[] = {"SET", "k", value};
    b.mutations.push_back({{}, encode_resp2_command(words)});
    return encode_firehose_batch(b);
}

// Returns the exception text, or an empty string if the connection succeeds, in which case the
// runtime is destroyed again before the return. The 250 ms limit keeps a silent upstream from
// stalling the test.
std::string connect_error(const ReplicaSourceConfig& source, const ReplicaAuthConfig* auth = nullptr,
                          std::size_t buffer = 1 << 16) {
    try {
        ReplicationFollowerRuntime f(source, buffer, auth, std::chrono::milliseconds(250));
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ReplicaSourceDescription, NamesEveryKind) {
    EXPECT_EQ(describe_replica_source(ReplicaRingConfig{"/r"}), "ring /r");
    EXPECT_EQ(describe_replica_source(ReplicaRdmaConfig{"10.0.0.1", 9, 4096}), "RDMA 10.0.0.1:9");
    EXPECT_EQ(describe_replica_source(ReplicaUdsConfig{"/s"}), "Unix socket /s");
    EXPECT_EQ(describe_replica_source(ReplicaTcpConfig{"h", 7, std::nullopt}), "TCP h:7");
    // The presence of a TLS config, even a default one, is what changes the name from TCP to TLS
    // TCP.
    EXPECT_EQ(describe_replica_source(ReplicaTcpConfig{"h", 7, ReplicaTlsConfig{}}), "TLS TCP h:7");
}

TEST(FollowerConnection, ConnectFailuresNameTheSource) {
    EXPECT_EQ(connect_error(ReplicaRingConfig{"/nonexistent/ring"}),
              "could not connect to upstream ring /nonexistent/ring");
    EXPECT_EQ(
        connect_error(ReplicaUdsConfig{"/nonexistent/sock"}),
        "could not connect to upstream Unix socket /nonexistent/sock: connect: No such file or directory");
    // On Linux a socket path has room for 108 bytes, so 200 characters must be refused by a length
    // check, not cut short and tried as some other path.
    EXPECT_EQ(connect_error(ReplicaUdsConfig{std::string(200, 'p')}),
              "could not connect to upstream Unix socket " + std::string(200, 'p') +
                  ": Unix socket path is too long");
    // Holds only for a build without RDMA support, and this message does not name the source.
    EXPECT_EQ(connect_error(ReplicaRdmaConfig{"a", 1, 1}), "RDMA replication is unavailable in this build");
}

TEST(FollowerConnection, HelloAndAuthReplies) {
    const ReplicationId lineage = id_of(0x61);
    const ReplicaAuthConfig auth{"repl", "pw"};
    struct Case {
        Script script;
        bool with_auth;
        std::string error;
    };
    // A refused AUTH gives a fixed message without the upstream's own words, while an error line
    // in place of the hello is quoted without its leading dash. The carriage return inside
    // "two\rlines" becomes a space, which keeps the message on one line. A well-formed hello that
    // carries a default-constructed id is still refused.
    const Case cases[] = {
        {{"+OK\r\n", encode_firehose_hello({lineage, 9}), ""}, true, ""},
        {{"-WRONGPASS invalid username-password pair\r\n", "", ""},
         true,
         "upstream firehose authentication failed"},
        // An upstream's own refusal is the reason shown.
        {{"", "-NOAUTH Authentication required.\r\n", ""},
         false,
         "invalid upstream firehose hello: upstream replied: NOAUTH Authentication required."},
        {{"", "-ERR replication source is not live\r\n", ""},
         false,
         "invalid upstream firehose hello: upstream replied: ERR replication source is not live"},
        {{"", "-ERR two\rlines\r\n", ""}, false, "invalid upstream firehose hello: upstream replied: ERR two lines"},
        {{"", "+OK\r\n", ""}, false, "invalid upstream firehose hello: firehose frame is not a RESP2 array"},
        {{"", encode_firehose_hello({ReplicationId{}, 0}), ""},
         false,
         "invalid upstream firehose hello: invalid firehose replication id"},
        {{"", "", ""}, false, "upstream firehose response timed out"},
    };
    for (const Case& c : cases) {
        FakeUpstream up({c.script});
        const ReplicaSourceConfig source = ReplicaUdsConfig{up.path()};
        // An empty error marks the case that must connect; it is built directly below because
        // connect_error would discard the runtime before its hello could be read.
        if (!c.error.empty()) {
            EXPECT_EQ(connect_error(source, c.with_auth ? &auth : nullptr), c.error);
            continue;
        }
        ReplicationFollowerRuntime f(source, 1 << 16, c.with_auth ? &auth : nullptr,
                                     std::chrono::milliseconds(250));
        EXPECT_EQ(f.hello().id, lineage);
        EXPECT_EQ(f.hello().offset, 9u);
        // A Unix-socket source offers a descriptor to wait on and does not report itself as
        // polled.
        EXPECT_FALSE(f.polled());
        EXPECT_GE(f.notification_fd(), 0);
    }
}

TEST(FollowerConnection, BatchesArriveInOrderThroughTheCatchUpBuffer) {
    const ReplicationId lineage = id_of(0x62);
    // The fake sends the hello and all three batches in one call, so they may arrive in a single
    // read and the follower must split them itself.
    const std::string stream = batch(lineage, 1, "a") + batch(lineage, 2, "b") + batch(lineage, 3, "c");
    FakeUpstream up({{"", encode_firehose_hello({lineage, 0}), stream}});
    ReplicationFollowerRuntime f(ReplicaUdsConfig{up.path()}, 1 << 16, nullptr,
                                 std::chrono::milliseconds(250));
    std::string error;
    std::uint64_t expected = 1;
    for (int spins = 0; spins < 100000 && expected <= 3; ++spins) {
        // Moves whatever has arrived into the catch-up buffer; try_next then hands out one batch
        // at a time. Having nothing yet is not a failure, so both calls return true and available
        // stays false.
        ASSERT_TRUE(f.buffer_available(error)) << error;
        ReplicationBatch b;
        bool available = false;
        ASSERT_TRUE(f.try_next(b, available, error)) << error;
        if (!available) continue;
        // Checks and advances in one step, so a skipped or repeated batch fails here; after
        // offsets 1, 2 and 3 the counter stands at 4.
        EXPECT_EQ(b.first_offset, expected++);
    }
    EXPECT_EQ(expected, 4u);
    EXPECT_FALSE(f.has_buffered());
}

TEST(FollowerConnection, StreamFailures) {
    const ReplicationId lineage = id_of(0x63);
    struct Case {
        std::string stream;
        std::size_t buffer;
        std::string error;
    };
    // The streams fail in different ways: a batch whose lineage differs from the hello's, a
    // command that is no batch, a 6000-byte value that cannot fit a 4096-byte buffer, and an error
    // line after a valid batch.
    const Case cases[] = {
        {batch(id_of(0x64), 1, "x"), 1 << 16, "upstream firehose changed replication lineage"},
        {"*1\r\n$3\r\nGET\r\n", 1 << 16, "firehose batch must contain at least one mutation"},
        {batch(lineage, 1, std::string(6000, 'v')), 4096,
         "replication catch-up buffer exhausted (4096 bytes)"},
        // An upstream that ends the stream with an error line is heard.
        {batch(lineage, 1, "a") + "-ERR replication source is not live\r\n", 1 << 16,
         "upstream replied: ERR replication source is not live"},
    };
    for (const Case& c : cases) {
        FakeUpstream up({{"", encode_firehose_hello({lineage, 0}), c.stream}});
        ReplicationFollowerRuntime f(ReplicaUdsConfig{up.path()}, c.buffer, nullptr,
                                     std::chrono::milliseconds(250));
        std::string error;
        bool failed = false;
        // Only buffers and never takes a batch out, so the fault must be found while data is being
        // collected, even behind a good batch.
        for (int spins = 0; spins < 100000 && !failed; ++spins) failed = !f.buffer_available(error);
        EXPECT_TRUE(failed) << c.error;
        EXPECT_EQ(error, c.error);
    }
    // The same line read while live, batch by batch.
    FakeUpstream up({{"", encode_firehose_hello({lineage, 0}),
                      batch(lineage, 1, "a") + "-ERR replication output buffer exhausted\r\n"}});
    ReplicationFollowerRuntime f(ReplicaUdsConfig{up.path()}, 1 << 16, nullptr, std::chrono::milliseconds(250));
    std::string error;
    std::uint64_t batches = 0;
    bool failed = false;
    for (int spins = 0; spins < 100000 && !failed; ++spins) {
        ReplicationBatch b;
        bool available = false;
        // Calls try_next without buffer_available, so it has to read the socket itself. The good
        // batch must be delivered before the error line ends the stream, which is why the count
        // below is exactly 1.
        failed = !f.try_next(b, available, error);
        if (available) ++batches;
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(batches, 1u);
    EXPECT_EQ(error, "upstream replied: ERR replication output buffer exhausted");
}

// An upstream that takes the TCP connection but never answers the handshake.
TEST(ReplicaTls, AHandshakeThatNeverCompletesTimesOut) {
    // accept() is never called on this listener. The kernel still completes TCP connections into
    // the backlog, so connecting succeeds and it is the handshake that waits for an answer.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The port was left at 0, so the kernel picked a free one at bind, and it has to be read back
    // before the config can name it.
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const ReplicaTcpConfig config{"127.0.0.1", ntohs(a.sin_port), ReplicaTlsConfig{}};
    std::string error;
    EXPECT_FALSE(ReplicaTlsSocket::open(config, std::chrono::milliseconds(100), error));
    EXPECT_EQ(error, "replica TLS handshake timed out");
    // The same stall through the runtime, which puts the source's description in front of the
    // socket's own error.
    const std::string text = connect_error(config);
    EXPECT_EQ(text, "could not connect to upstream TLS TCP 127.0.0.1:" + std::to_string(config.port) +
                        ": replica TLS handshake timed out");
    ::close(listener);
}

}  // namespace
}  // namespace skelda::core
