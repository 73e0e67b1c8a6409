#pragma once
// The busy-poll loop: serves the shared-memory rings in command-line order ahead of sockets,
// which get a non-waiting poll iteration on every 64th consecutive idle pass. It never sleeps and
// makes no system call on the ring path.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pubsub/pubsub_listener.h"
#include "server/endpoint_session.h"
#include "server/ring/ring.h"

namespace skelda::core::detail {

class ServerRuntime;

struct RingSession {
    RingSession(ring::Mapping&& m, std::uint64_t unsolicited_bytes, std::uint64_t transaction_bytes,
                std::uint64_t id, bool auth_enabled)
        : session(unsolicited_bytes, transaction_bytes, id, auth_enabled), mapping(std::move(m)) {
        request_consumer = ring::make_request_consumer(mapping);
        reply_producer = ring::make_reply_producer(mapping);
    }

    EndpointSession session;
    ring::Mapping mapping;
    ring::Consumer request_consumer;
    ring::Producer reply_producer;
    std::uint64_t attach_seen = 0;
    std::string path;
};

// Writes the session's pending output as reply records, one reply record per piece at most;
// true when at least one record was written.
bool flush_to_ring(EndpointSession& session, ring::Producer& producer);

class RingLoop {
public:
    explicit RingLoop(ServerRuntime& runtime) : rt_(runtime) {}
    // Makes the rings, before the server listens, so that a client that can connect finds them
    // too; false (logged) when one could not be made, and nothing of them is left.
    bool set_up();
    // Serves the rings until the running flag clears; false when the Pub/Sub listener could not
    // start (nothing of the rings is left then either).
    bool run();

private:
    // Connects the Pub/Sub listener when one is configured; false (logged) when that failed.
    bool start_listener();
    // One upstream message republished; true when a frame was taken. A failure is logged,
    // stops the server and fails its run.
    bool serve_listener();
    bool serve_ring(RingSession& ring);
    void check_attach(RingSession& ring);
    void process_input(RingSession& ring);
    void teardown();

    ServerRuntime& rt_;
    std::vector<std::unique_ptr<RingSession>> rings_;
    std::unique_ptr<PubSubListenerRuntime> listener_;
};

}  // namespace skelda::core::detail
