#pragma once
// One connection of a follower to its upstream: over a shared-memory ring, a Unix socket, TCP or
// TLS; optionally authenticated; the stream asked for with SKELDA.FIREHOSE; the upstream's hello
// kept; then the upstream's batches handed out one at a time, decoded and checked against the
// hello's lineage. Nothing is applied here: the follower control applies, forwards and decides.
//
// Connecting is a sequence of non-blocking steps (name lookup, connect, TLS handshake, ring
// attach, AUTH, SKELDA.FIREHOSE, hello), so that a follower reconnecting from the server loop
// never holds that loop: start() begins, connect_step() advances, and the loop waits on
// notification_fd() for what waits_for() says. The constructor is the waiting form, used before
// the server serves any client.
//
// Invariants:
//   (1) exactly one of the ring, the socket and the TLS session is set once connecting began;
//   (2) the catch-up buffer holds whole batch frames of the hello's lineage, in upstream order,
//       and is always drained before new bytes are read;
//   (3) `reply_offset_ <= reply_buffer_.size()`; bytes before it were handed out.
// Failure: construction and start() throw std::runtime_error (std::bad_alloc when the catch-up
// buffer cannot be mapped) with nothing left open; connect_step, buffer_available and try_next
// report failure as false/kFailed with the reason, after which the owner destroys the runtime.
// Secrets: the AUTH request is wiped from memory once it is sent, and on destruction.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "replication/replication_frames.h"
#include "replication/follower/follower_transport.h"
#include "replication/follower/replica_config.h"

namespace skelda::core {

// The text that names a replica source in logs, INFO and ROLE.
std::string describe_replica_source(const ReplicaSourceConfig& source);

class ReplicationFollowerRuntime {
public:
    using Clock = std::chrono::steady_clock;

    // Connects and waits for the hello (the waiting form).
    ReplicationFollowerRuntime(const ReplicaSourceConfig& source, std::size_t replication_buffer_bytes,
                               const ReplicaAuthConfig* auth, std::chrono::milliseconds timeout);
    // Begins connecting without waiting; connect_step() carries it on.
    static std::unique_ptr<ReplicationFollowerRuntime> start(const ReplicaSourceConfig& source,
                                                             std::size_t replication_buffer_bytes,
                                                             const ReplicaAuthConfig* auth,
                                                             std::chrono::milliseconds timeout);
    ~ReplicationFollowerRuntime();
    ReplicationFollowerRuntime(const ReplicationFollowerRuntime&) = delete;
    ReplicationFollowerRuntime& operator=(const ReplicationFollowerRuntime&) = delete;

    // One step of connecting: kDone once the hello is in, kFailed with the reason (already
    // prefixed with the source where the connection itself failed).
    detail::StepResult connect_step(std::string& error);
    bool connected() const;
    // What the connection waits for on notification_fd() (kRead once streaming).
    detail::WaitFor waits_for() const;
    // The moment the current connecting phase times out; the loop wakes up for it.
    Clock::time_point connect_deadline() const;

    const ReplicationState& hello() const;
    const std::string& description() const;
    bool polled() const;
    int notification_fd() const;
    bool has_buffered() const;

    // Moves every batch frame available now into the catch-up buffer.
    bool buffer_available(std::string& error);
    // The next batch, if one is available (`available`); false with the reason on failure.
    bool try_next(ReplicationBatch& batch, bool& available, std::string& error);

    struct Impl;

private:
    ReplicationFollowerRuntime() = default;
    std::unique_ptr<Impl> impl_;
};

// Texts of the follower connection.
namespace follower_text {
inline constexpr std::string_view kRdmaUnavailable = "RDMA replication is unavailable in this build";
inline constexpr std::string_view kRingConnect = "could not connect to upstream ring ";
inline constexpr std::string_view kRingStat = "could not stat upstream ring ";
inline constexpr std::string_view kUnixConnect = "could not connect to upstream Unix socket ";
inline constexpr std::string_view kTlsConnect = "could not connect to upstream TLS TCP ";
inline constexpr std::string_view kTcpConnect = "could not connect to upstream TCP ";
inline constexpr std::string_view kResponseTimedOut = "upstream firehose response timed out";
inline constexpr std::string_view kAuthFailed = "upstream firehose authentication failed";
inline constexpr std::string_view kBadHello = "invalid upstream firehose hello: ";
inline constexpr std::string_view kUpstreamReplied = "upstream replied: ";
inline constexpr std::string_view kRequestTimedOut = "firehose request timed out";
inline constexpr std::string_view kTlsRequestTimedOut = "firehose TLS request timed out";
inline constexpr std::string_view kRingRemoved = "upstream ring was removed or replaced";
inline constexpr std::string_view kRingOwnerExited = "upstream ring owner exited";
inline constexpr std::string_view kRingReassigned = "upstream ring was recreated or reassigned";
inline constexpr std::string_view kRingBadRecord = "upstream ring sent a malformed record";
inline constexpr std::string_view kLineageChanged = "upstream firehose changed replication lineage";
inline constexpr std::string_view kCatchUpExhaustedPrefix = "replication catch-up buffer exhausted (";
inline constexpr std::string_view kCatchUpExhaustedSuffix = " bytes)";
inline constexpr std::string_view kConnectTimedOut = "connect timed out";
}  // namespace follower_text

}  // namespace skelda::core
