#pragma once
// The follower's control inside the server loop: the first connection at start, the decision
// from each hello whether the local state can follow the upstream (lineage and offset), the
// handoff to live, one step per call from the loop (take a batch, apply it, forward it to this
// server's own replicas), failure reports, and reconnects with jittered exponential back-off.
// The follower's status lives in the server's ReplicaStatus, where INFO and ROLE read it.
//
// Reconnects never hold the loop: a new connection is begun and then advanced one
// non-blocking step per call; the loop waits on its descriptor (active_fd()/active_events())
// and wakes for its deadline (shorten_timeout()).
//
// Invariants:
//   (1) at most one of `follower_` (live) and `connecting_` (a reconnect in flight) exists;
//   (2) `follower_` exists exactly while the state is live;
//   (3) once the upstream was seen behind the local state under the local lineage
//       (`forked_lineage_`), that lineage is never followed again by this process: its histories
//       may have diverged even where the offsets later agree.
// Failure: failures are reported (state, last error, log line, back-off), never thrown; only a
// failed start handoff makes start() return false (the server exits with status 1).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/replica_status.h"
#include "replication/follower/follower_runtime.h"
#include "replication/follower/replica_config.h"

namespace skelda::core {

class Store;
class ReplicationRuntime;

class FollowerControl {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTimeout{250};

    FollowerControl(const FollowerConfig& config, Store& store, ReplicaStatus& status);
    ~FollowerControl();
    FollowerControl(const FollowerControl&) = delete;
    FollowerControl& operator=(const FollowerControl&) = delete;

    bool configured() const { return config_.replica_source.has_value(); }
    // The first connection and handoff (may wait; runs before any client is served). False when
    // the handoff failed and the server must stop with status 1.
    bool start();
    // Connects the leader runtime: forwarding and the source-live flag.
    void attach(ReplicationRuntime& leader);

    // One step; true when it did work.
    bool follow_upstream();
    void report_replica_failure(const std::string& reason, bool degraded);

    // The descriptor the loop waits on for the follower (-1 none) and the poll events it wants.
    int active_fd() const;
    short active_events() const;
    // Shortens a poll timeout (ms, -1 for none) to the follower's next deadline.
    int shorten_timeout(int timeout_ms) const;
    // Called with a descriptor just before the connection that owns it is destroyed.
    void set_forget_fd(std::function<void(int)> forget) { forget_fd_ = std::move(forget); }

    bool live() const;
    std::uint32_t failure_count() const { return failure_count_; }
    Clock::time_point retry_deadline() const { return retry_deadline_; }
    // The back-off after `failures` earlier consecutive failures at reconnect attempt count
    // `attempts` (exposed for tests).
    static std::uint64_t backoff_ms(std::uint32_t failures, std::uint64_t attempts, std::uint64_t pid);

private:
    // The steps of start(): the first connection and its lineage check; with a connection left,
    // the history check and the handoff of the batches buffered meanwhile (false when it failed).
    void connect_initially();
    bool hand_off_initially();
    bool apply_handoff_batches();
    void drop(std::unique_ptr<ReplicationFollowerRuntime>& connection);
    void begin_reconnect();
    bool finish_reconnect();
    bool apply_and_forward(const ReplicationBatch& batch, std::string& error);
    bool lineage_forked() const;
    void set_state(ReplicaState state);

    const FollowerConfig config_;
    Store& store_;
    ReplicaStatus& status_;
    const ReplicaSourceConfig& source() const { return *config_.replica_source; }
    const ReplicaAuthConfig* auth() const { return config_.replica_auth ? &*config_.replica_auth : nullptr; }
    ReplicationRuntime* leader_ = nullptr;
    std::unique_ptr<ReplicationFollowerRuntime> follower_;
    std::unique_ptr<ReplicationFollowerRuntime> connecting_;
    std::uint32_t failure_count_ = 0;
    Clock::time_point retry_deadline_ = Clock::time_point::max();
    std::optional<ReplicationId> forked_lineage_;
    std::function<void(int)> forget_fd_;
};

}  // namespace skelda::core
