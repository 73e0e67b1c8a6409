#pragma once
// How a follower reaches its leader: the upstream endpoint and the credentials it presents, as
// the command line gave them. Only the ring, Unix-socket and TCP forms are ever created by this
// build; the RDMA alternative keeps the variant's indices stable across builds. Destroying a
// record wipes nothing: the running server clears the password of its own copy itself.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace skelda::core {

struct ReplicaTlsConfig {
    std::string ca_file;      // empty: the default trust store
    std::string server_name;  // empty: the host text
    bool operator==(const ReplicaTlsConfig&) const = default;
};

struct ReplicaRingConfig {
    std::string path;
    bool operator==(const ReplicaRingConfig&) const = default;
};

struct ReplicaRdmaConfig {
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t size = 0;
    bool operator==(const ReplicaRdmaConfig&) const = default;
};

struct ReplicaUdsConfig {
    std::string path;
    bool operator==(const ReplicaUdsConfig&) const = default;
};

struct ReplicaTcpConfig {
    std::string host;
    std::uint16_t port = 0;
    std::optional<ReplicaTlsConfig> tls;  // present: the leader is reached over TLS
    bool operator==(const ReplicaTcpConfig&) const = default;
};

using ReplicaSourceConfig =
    std::variant<ReplicaRingConfig, ReplicaRdmaConfig, ReplicaUdsConfig, ReplicaTcpConfig>;

struct ReplicaAuthConfig {
    std::string user;
    std::string password;  // the secret read from the password file
    bool operator==(const ReplicaAuthConfig&) const = default;
};

// What the follower's control reads of the server's configuration. It refers to the server's
// own record: the follower reads it as it stands, and the password the server wipes is the only
// copy.
struct FollowerConfig {
    const std::optional<ReplicaSourceConfig>& replica_source;
    const std::optional<ReplicaAuthConfig>& replica_auth;
    const std::uint64_t& replication_buffer_bytes;  // 0: 1 MiB
};

}  // namespace skelda::core
