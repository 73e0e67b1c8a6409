#pragma once
// The part of every connection that Pub/Sub needs: how it is answered, its queue of pushed
// output with the sequence counter that orders pushes against replies, and what it is subscribed
// to. Every endpoint session begins with one.
//
// Invariants (kept by the registry, checked by PubSubRegistry::check_invariants):
//   (1) channel_count == subscribed_channels.size(), pattern_count == subscribed_patterns.size().
//   (2) subscription_weights, when present, holds entries only for subscribed names.
//   (3) next_sequence is larger than the sequence of every reply record and queued push.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/swiss_table.h"
#include "foundation/unsolicited_output_queue.h"

namespace skelda::core {

// How a session is answered and receives pushes (the session dispatcher sets it).
inline constexpr std::uint8_t kWireUndecided = 0;  // answered like RESP2
inline constexpr std::uint8_t kWireResp2 = 1;
inline constexpr std::uint8_t kWireResp3 = 2;
inline constexpr std::uint8_t kWireSbe = 3;

namespace detail {

using WeightTable = SwissTable<std::string, std::uint32_t, StringTableHash, StringTableEqual>;

// Per-name weights of an aggregate subscriber: what it counts for in PUBLISH and NUMSUB.
struct SubscriptionWeights {
    WeightTable channel_weights;
    WeightTable pattern_weights;
};

struct PubSubSession {
    explicit PubSubSession(std::uint64_t queue_bytes) : queue(queue_bytes) {}
    // The queue without a region until it is mapped.
    PubSubSession() = default;

    std::uint8_t wire_mode = kWireUndecided;
    UnsolicitedOutputQueue queue;
    std::uint64_t channel_count = 0;
    std::uint64_t pattern_count = 0;
    std::uint64_t next_sequence = 1;
    // The writer's cache of the active queue's oldest record.
    std::uint64_t front_written = 0;
    bool front_cached = false;
    std::uint64_t front_sequence = 0;
    std::uint64_t front_length = 0;
    const char* front_payload = nullptr;
    std::vector<std::string> subscribed_channels;
    std::vector<std::string> subscribed_patterns;
    std::uint64_t edge_id = 0;  // 0: none registered
    bool aggregate = false;
    std::unique_ptr<SubscriptionWeights> subscription_weights;
    // A push was refused: dropped from every table and closed by the server loop.
    bool overflowed = false;
    // What the publish in progress has counted for this session, so that a receiver dropped by
    // that same publish can be taken out of its result again.
    std::uint64_t publish_epoch = 0;
    std::int64_t publish_credit = 0;
    // The publish that last served this aggregate session (it gets one frame per publish).
    std::uint64_t aggregate_served_epoch = 0;

    void clear_front_cache() {
        front_written = 0;
        front_cached = false;
        front_sequence = 0;
        front_length = 0;
        front_payload = nullptr;
    }
};

}  // namespace detail
}  // namespace skelda::core
