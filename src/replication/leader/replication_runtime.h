#pragma once
// The leader side of replication inside the server loop. It is the write hook of every command
// path: the mutations of one client request are gathered while the request is open and
// committed, when its outermost bracket closes, as one batch with consecutive logical offsets;
// the batch is encoded once and pushed into the replication queue of every replica. A
// connection that sends SKELDA.FIREHOSE becomes a replica: it receives the hello and then every
// batch committed after it joined. The leader keeps no history.
//
// Invariants:
//   (1) a session is in `replicas_` exactly while its firehose flag is set and it has a queue,
//       and never twice;
//   (2) pending mutations are only committed when the request depth returns to zero, and
//       never once the runtime has failed;
//   (3) the Store's replication offset counts every committed mutation, with or without
//       replicas, and is advanced before a batch is sent;
//   (4) a replica receives whole batch records or none: a queue that cannot take a batch
//       evicts that replica alone;
//   (5) while no replica listens, a request's mutations are only counted (`counted_`), never
//       built: counted ones exist only while there is no replica and nothing built is pending,
//       and a replica joining with some folds them into the offset its hello names;
//   (6) a replica's `sent_offset` is the last offset of the newest batch queued for it (its
//       hello's offset before the first), and `queued_since_ms` the time its queue last went from
//       empty to holding a batch.
// Failure: nothing here throws to its callers. A failure to build, commit or encode (offset
// space exhausted, allocation) latches the failed flag with its text; the loop then stops the
// server with status 1. A replica queue that cannot be mapped refuses the joining client.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "replication/replication_frames.h"

namespace skelda::core {

class Store;
class BlockingListRegistry;
struct EndpointSession;
namespace detail {
class PubSubRegistry;
class WatchRegistry;
}  // namespace detail

// Client texts of the leader runtime.
namespace leader_replication_text {
inline constexpr std::string_view kSourceNotLive = "ERR replication source is not live";
inline constexpr std::string_view kQueueMapFailed = "ERR unable to map the replication output buffer";
inline constexpr std::string_view kEvictBufferLine = "-ERR replication output buffer exhausted\r\n";
inline constexpr std::string_view kEvictSourceLine = "-ERR replication source is not live\r\n";
inline constexpr std::string_view kUnknownSerialization = "unknown replication serialization failure";
inline constexpr std::string_view kUnknownCommit = "unknown replication commit failure";
inline constexpr std::string_view kUnknownBroadcast = "unknown firehose broadcast failure";
inline constexpr std::string_view kOffsetExhausted = "replication offset exhausted";
inline constexpr std::string_view kKafkaInfo = "# Kafka\r\nkafka_journal_enabled:0\r\nkafka_ack_mode:off\r\n";
}  // namespace leader_replication_text

// How far one replica has been sent the stream, as the leader's INFO shows it.
struct ReplicaProgress {
    std::uint64_t written_offset = 0;  // last offset of the newest batch written out whole
    std::uint64_t queued_bytes = 0;    // bytes of later batches not yet written
    std::uint64_t lag_seconds = 0;     // how long its queue has held unwritten batches (0: empty)
};

// Where a replica's connection leads, for INFO; found by the server run, which owns the sockets.
struct ReplicaPeer {
    std::string ip;                  // empty when the connection has no address (a ring)
    std::uint64_t port = 0;
    std::uint64_t unsent_bytes = 0;  // written to the connection, not yet taken by the peer
};

class ReplicationRuntime {
public:
    static constexpr std::uint64_t kDefaultQueueBytes = 1048576;
    using PeerLookup = ReplicaPeer (*)(void* context, const EndpointSession& session);

    // `replica_queue_bytes`: the size of each replica's queue; `source_live`: whether new
    // replicas are taken (clear on a follower that is not live).
    explicit ReplicationRuntime(std::uint64_t replica_queue_bytes = kDefaultQueueBytes,
                                bool source_live = true);
    ReplicationRuntime(const ReplicationRuntime&) = delete;
    ReplicationRuntime& operator=(const ReplicationRuntime&) = delete;

    // The write hook (context: the runtime). Never throws.
    static void replicate(void* context, Store& store, const Command& command, std::string_view reply);
    // The INFO hook (context: the runtime).
    static void append_info(void* context, std::string& text);
    // The replication section's replica lines (context: the runtime): "connected_slaves:" and
    // one "slaveN:ip=...,port=...,state=online,offset=...,lag=...,queued_bytes=..." per replica.
    static void append_replica_lines(const void* context, std::string& text);
    void set_peer_lookup(PeerLookup lookup, void* context) {
        peer_lookup_ = lookup;
        peer_context_ = context;
    }
    // REQUIRES: `session` is a replica of this runtime.
    ReplicaProgress progress(const EndpointSession& session) const;

    // Request brackets (ReplicatedRequest opens and closes them): begin_request() opens one,
    // finish() closes it; the outermost commits what the request wrote as one batch.
    void begin_request() { ++request_depth_; }
    std::uint64_t pending_count() const { return pending_.size() + counted_; }
    std::uint64_t request_depth() const { return request_depth_; }
    void finish(Store& store);

    // Turns the pending mutations into one batch and broadcasts it.
    void commit(Store& store);
    // Encodes the batch once and queues it for every replica; evicts those it does not fit.
    void broadcast(const ReplicationBatch& batch);

    // SKELDA.FIREHOSE: makes the session a replica and appends the hello (or an error) to its
    // output. Every refusal is decided before the session leaves its registries.
    void add_replica(EndpointSession& session, Store& store, detail::PubSubRegistry& pubsub,
                     detail::WatchRegistry& watches, BlockingListRegistry& blocked);
    // Drops one replica with a final line (closed once written, dropped when it cannot be queued).
    void evict(EndpointSession& session, std::string_view line);
    // Drops every replica with the same line.
    void evict_all(std::string_view line);
    // Forgets a closing session.
    void remove(EndpointSession* session);

    // Latches the failed state; the first text wins.
    void fail(std::string_view text);
    bool failed() const { return failed_; }
    const std::string& failure_text() const { return failure_text_; }

    bool source_live() const { return source_live_; }
    void set_source_live(bool live) { source_live_ = live; }
    std::uint64_t replica_queue_bytes() const { return replica_queue_bytes_; }
    std::size_t replica_count() const { return replicas_.size(); }

    // Throws std::logic_error when invariant (1) does not hold.
    void check_invariants() const;

private:
    struct Replica {
        EndpointSession* session = nullptr;
        std::uint64_t sent_offset = 0;
        std::uint64_t queued_since_ms = 0;
    };
    void drop_from_set(EndpointSession& session);
    void finish_eviction(EndpointSession& session, std::string_view line);
    ReplicaProgress progress(const Replica& replica, std::uint64_t now_ms, std::uint64_t unsent) const;

    std::vector<Replica> replicas_;  // few; insertion order, swap-removed
    std::vector<EndpointSession*> evictions_;
    std::vector<ReplicationMutation> pending_;
    std::uint64_t counted_ = 0;  // mutations of the open request counted without being built
    std::uint64_t request_depth_ = 0;
    std::uint64_t replica_queue_bytes_ = 0;
    bool failed_ = false;
    bool source_live_ = true;
    std::string failure_text_;
    PeerLookup peer_lookup_ = nullptr;
    void* peer_context_ = nullptr;
};

// One request as replication sees it: opened before it runs, and closed on every way out, an
// exception included, so that what the request wrote reaches the replicas as one batch. Every
// path that runs a client's request (RESP, SBE, a woken blocking pop) holds one.
class ReplicatedRequest {
public:
    ReplicatedRequest(ReplicationRuntime& runtime, Store& store) : runtime_(runtime), store_(store) {
        runtime.begin_request();
    }
    ~ReplicatedRequest() { close(); }
    ReplicatedRequest(const ReplicatedRequest&) = delete;
    ReplicatedRequest& operator=(const ReplicatedRequest&) = delete;

    // Commits now rather than at the end of the scope; later calls do nothing.
    void close() {
        if (!open_) return;
        open_ = false;
        runtime_.finish(store_);
    }

private:
    ReplicationRuntime& runtime_;
    Store& store_;
    bool open_ = true;
};

}  // namespace skelda::core
