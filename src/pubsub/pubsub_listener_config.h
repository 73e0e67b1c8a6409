#pragma once
// Where the Pub/Sub listener reaches its upstream server: one of these endpoints, as the command
// line gave it. Only the ring, Unix-socket and TCP forms are ever created by this build; the RDMA
// alternative keeps the variant's indices stable across builds.

#include <cstdint>
#include <string>
#include <variant>

namespace skelda::core {

struct PubSubListenerRingConfig {
    std::string path;
    bool operator==(const PubSubListenerRingConfig&) const = default;
};

struct PubSubListenerRdmaConfig {
    std::string address;
    std::uint16_t port = 0;
    std::uint64_t size = 0;
    bool operator==(const PubSubListenerRdmaConfig&) const = default;
};

struct PubSubListenerUdsConfig {
    std::string path;
    bool operator==(const PubSubListenerUdsConfig&) const = default;
};

struct PubSubListenerTcpConfig {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const PubSubListenerTcpConfig&) const = default;
};

using PubSubListenerConfig = std::variant<PubSubListenerRingConfig, PubSubListenerRdmaConfig,
                                          PubSubListenerUdsConfig, PubSubListenerTcpConfig>;

}  // namespace skelda::core
