#pragma once
// The Pub/Sub listener: follows an upstream server as an SBE client subscribed to one glob
// pattern and republishes every message it pushes through the local registry, so that this
// server's subscribers receive the upstream's messages.
//
// Invariants: after construction exactly one client (ring or socket) is set, connected and
// subscribed; there is no reconnecting.
// Failure behaviour: construction throws when the upstream cannot be reached or refuses the
// subscription (nothing stays open); rebroadcast_one throws on any upstream failure, after which
// the runtime is destroyed. Nothing is ever sent upstream after the subscription.

#include <memory>
#include <string>
#include <string_view>

#include "pubsub/pubsub_listener_config.h"

namespace skelda::core::detail {

class PubSubRegistry;

namespace listener_text {
inline constexpr const char* kRdmaUnavailable = "RDMA is unavailable in this build";
inline constexpr const char* kNoAcknowledgement = "upstream PSUBSCRIBE returned no acknowledgement";
}  // namespace listener_text

class PubSubListenerRuntime {
public:
    // Connects (5 s), subscribes to `pattern` and waits for its acknowledgement (5 s of silence).
    PubSubListenerRuntime(const PubSubListenerConfig& source, std::string_view pattern);
    ~PubSubListenerRuntime();
    PubSubListenerRuntime(const PubSubListenerRuntime&) = delete;
    PubSubListenerRuntime& operator=(const PubSubListenerRuntime&) = delete;

    // Takes at most one pushed frame and republishes it when it is a message; true when a frame
    // was taken, false when none was available. Never waits.
    bool rebroadcast_one(PubSubRegistry& registry);
    // The upstream as log lines name it: "ring PATH", "Unix socket PATH" or "TCP HOST:PORT".
    const std::string& description() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace skelda::core::detail
