#pragma once

// The server-side settings, carried from the command line to the running
// server as one plain value record. Engine settings live in StoreOptions.
//
// Invariants once start-up has finished with the record:
// - a TCP listener requires TLS exactly when it is not trusted and its
//   address is not a loopback address;
// - TCP listeners are unique by (address text, port), Unix-socket listeners
//   by path, and no Unix-socket path is empty;
// - `tls` is present whenever some TCP listener requires TLS;
// - `replica_auth` is present only together with `replica_source`;
// - `pubsub_listener_pattern` differs from "*" only with a `pubsub_listener`;
// - upstream sources never name one of the server's own endpoints;
// - `polled_targets` holds only rings, the upstream sources never hold their
//   RDMA alternatives, `kafka` is absent, `aeron_dir` is empty and
//   `libfabric_force_send` is false (this build carries no other transport).
//
// Destroying a record wipes nothing: the running server clears the replica
// password of its own copy itself.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pubsub/pubsub_listener_config.h"
#include "replication/follower/replica_config.h"

namespace skelda::core {

struct TcpListenerConfig {
    std::string address;  // numeric IPv4 or IPv6 text, without brackets
    std::uint16_t port = 0;
    bool requires_tls = false;
    bool trusted = false;
    bool operator==(const TcpListenerConfig&) const = default;
};

struct UdsListenerConfig {
    std::string path;
    bool operator==(const UdsListenerConfig&) const = default;
};

using ListenerConfig = std::variant<TcpListenerConfig, UdsListenerConfig>;

struct TlsConfig {
    std::string cert_file;
    std::string key_file;
    bool operator==(const TlsConfig&) const = default;
};

struct RingConfig {
    std::string path;
    std::uint64_t size = 0;  // bytes, as given on the command line
    bool operator==(const RingConfig&) const = default;
};

struct RdmaConfig {
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t size = 0;
    bool operator==(const RdmaConfig&) const = default;
};

struct LibfabricConfig {
    std::string provider;
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const LibfabricConfig&) const = default;
};

struct ExasockConfig {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const ExasockConfig&) const = default;
};

struct XlioConfig {
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const XlioConfig&) const = default;
};

struct AeronConfig {
    std::uint8_t mode = 0;
    std::string request_channel;
    std::int32_t request_stream = 0;
    std::string response_channel;
    std::int32_t response_stream = 0;
    bool operator==(const AeronConfig&) const = default;
};

// Only RingConfig is ever created by this build; the other alternatives keep
// the variant's indices stable across builds.
using PolledTargetConfig =
    std::variant<RingConfig, RdmaConfig, LibfabricConfig, ExasockConfig, XlioConfig, AeronConfig>;

// Never filled by this build: every Kafka option ends start-up with an error.
struct KafkaConfig {
    std::string connection;
    std::int64_t replay_start = 0;
    std::uint8_t ack_mode = 0;
    std::uint64_t max_pending_bytes = 0;
    bool operator==(const KafkaConfig&) const = default;
};

struct ServerConfig {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 6379;
    std::string unix_socket_path;
    std::vector<ListenerConfig> listeners;
    std::optional<TlsConfig> tls;
    std::uint32_t backlog = 128;
    std::uint64_t output_high_water = 1048576;
    std::uint64_t output_low_water = 262144;
    std::uint64_t initial_output_bytes = 0;
    std::uint64_t unsolicited_output_bytes = 0;  // 0: one page
    std::uint64_t replication_buffer_bytes = 0;  // 0: 1 MiB
    std::uint64_t transaction_buffer_bytes = 0;  // 0: one page
    std::uint64_t read_chunk_bytes = 16384;
    std::vector<PolledTargetConfig> polled_targets;
    std::string aeron_dir;
    std::optional<PubSubListenerConfig> pubsub_listener;
    std::string pubsub_listener_pattern = "*";
    std::optional<ReplicaSourceConfig> replica_source;
    std::optional<ReplicaAuthConfig> replica_auth;
    std::optional<KafkaConfig> kafka;
    std::optional<std::string> auth_file;
    bool enable_sbe = false;
    bool no_auth_ring = false;
    bool no_auth_rdma = false;
    bool no_auth_libfabric = false;
    bool no_auth_xlio = false;
    bool no_auth_aeron = false;
    std::uint32_t efa_heartbeat_timeout_ms = 3000;  // 0 disables the heartbeat
    bool libfabric_force_send = false;
    bool ring_hugetlb = false;
    std::int32_t cpu = -1;        // -1: not pinned
    std::int32_t numa_node = -1;  // written by placement
    bool numa_arena = false;

    bool operator==(const ServerConfig&) const = default;
    // The follower's part, referring to these fields (see FollowerConfig).
    operator FollowerConfig() const { return {replica_source, replica_auth, replication_buffer_bytes}; }
};

}  // namespace skelda::core
