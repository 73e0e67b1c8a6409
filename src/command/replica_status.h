#pragma once
// What this server knows of its own upstream while it follows one: the follower's control
// writes it, INFO, ROLE and HELLO read it. It belongs to the server run, not to the data: a
// snapshot load or FLUSHALL leaves it as it is.
//
// Invariant: `is_replica` stays false, and every other field at its initial value, in a server
// without a replica source.

#include <cstdint>
#include <string>
#include <string_view>

namespace skelda::core {

enum class ReplicaState : std::uint8_t {
    kDisabled = 0,
    kConnecting = 1,
    kReplayingKafka = 2,
    kBufferingFirehose = 3,
    kLive = 4,
    kReconnecting = 5,
    kDegraded = 6,
};

// The name INFO and the log lines give the state.
constexpr std::string_view replica_state_name(ReplicaState state) {
    switch (state) {
        case ReplicaState::kDisabled: return "disabled";
        case ReplicaState::kConnecting: return "connecting";
        case ReplicaState::kReplayingKafka: return "replaying_kafka";
        case ReplicaState::kBufferingFirehose: return "buffering_firehose";
        case ReplicaState::kLive: return "live";
        case ReplicaState::kReconnecting: return "reconnecting";
        case ReplicaState::kDegraded: return "degraded";
    }
    return "degraded";
}

struct ReplicaStatus {
    bool is_replica = false;     // a replica source is configured and the follower has started
    std::string replica_source;  // the upstream's description
    ReplicaState replica_state = ReplicaState::kDisabled;
    std::uint64_t upstream_offset = 0;  // the newest offset the upstream has announced
    std::uint64_t reconnect_attempts = 0;
    std::uint64_t successful_reconnects = 0;
    std::uint64_t last_io_ms = 0;  // 0 before the first exchange with the upstream
    std::string last_error;

    bool live() const noexcept { return replica_state == ReplicaState::kLive; }
    // The initial sync (Kafka replay or firehose buffering) is running.
    bool syncing() const noexcept {
        return replica_state == ReplicaState::kReplayingKafka ||
               replica_state == ReplicaState::kBufferingFirehose;
    }
};

}  // namespace skelda::core
