/*
 * Numbers the writes of each client request and fans them out to the connected replicas. Mutations
 * gather in pending_ while a request bracket is open, or are merely counted when nobody listens;
 * the outermost close numbers them from the store's offset, advances it, and pushes one encoded
 * frame to each replica's queue. A queue that refuses the frame costs that replica its place in
 * the set. Exceptions on this path latch a failed state, after which writes are neither gathered
 * nor committed. A joining session is changed only once the checks that can refuse it have passed.
 */
#include "replication/leader/replication_runtime.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "foundation/unsolicited_output_queue.h"
#include "pubsub/pubsub.h"
#include "replication/replication_mutations.h"
#include "server/endpoint_session.h"
#include "store/store.h"

namespace skelda::core {

namespace text = leader_replication_text;

namespace {

// A present identity with an empty id counts as none, so commit() and add_replica() replace it
// before an id goes into a frame.
bool store_has_identity(const Store& store) {
    return store.replication_identity().present && !store.replication_id().empty();
}

// A coarse clock is enough for a lag in whole seconds and costs no system call.
std::uint64_t coarse_now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    // Folds both parts into milliseconds: 12 s and 345000000 ns give 12345.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// The first offset a queued batch frame carries (its fourth field).
std::optional<std::uint64_t> batch_first_offset(std::string_view frame) {
    resp::ReplyReader reader(frame);
    if (reader.at_end() || reader.next().kind != resp::ReplyKind::kArray) return std::nullopt;
    resp::ReplyValue field;
    // Leaves the fourth element in field; one that is missing or not a bulk string means this is
    // no batch frame.
    for (int i = 0; i < 4; ++i) {
        if (reader.at_end()) return std::nullopt;
        field = reader.next();
        if (field.kind != resp::ReplyKind::kBulk) return std::nullopt;
    }
    std::uint64_t first = 0;
    // Zero is refused because commit() numbers from 1 and progress() subtracts one from the
    // result, which would wrap.
    if (!reader.well_formed() || !detail::parse_u64_exact(field.text, first) || first == 0) return std::nullopt;
    return first;
}

}  // namespace

ReplicationRuntime::ReplicationRuntime(std::uint64_t replica_queue_bytes, bool source_live)
    : replica_queue_bytes_(replica_queue_bytes), source_live_(source_live) {}

void ReplicationRuntime::replicate(void* context, Store& store, const Command& command,
                                   std::string_view reply) {
    auto& self = *static_cast<ReplicationRuntime*>(context);
    if (self.failed_) return;
    try {
        // pending_ is tested too: if the last replica leaves after part of a request was built,
        // the rest is still built, so one batch never mixes built and counted mutations.
        if (self.replicas_.empty() && self.pending_.empty()) {
            // Nobody would receive the mutations: only their number reaches the offsets.
            self.counted_ += count_replication_mutations(store, command, reply);
            // Outside a request no bracket will close later, so the count is committed at once.
            if (self.request_depth_ == 0) self.commit(store);
            return;
        }
        std::vector<ReplicationMutation> built = build_replication_mutations(store, command, reply);
        if (self.request_depth_ > 0) {
            if (self.pending_.empty()) {
                self.pending_ = std::move(built);
            } else {
                // Appended in the order the writes ran, which becomes the order of their offsets.
                self.pending_.insert(self.pending_.end(), std::make_move_iterator(built.begin()),
                                     std::make_move_iterator(built.end()));
            }
            return;
        }
        // A write reported outside any request is a batch of its own.
        self.pending_ = std::move(built);
        self.commit(store);
    } catch (const std::exception& e) {
        // What the request gathered earlier goes too: a batch lacking this write would carry a
        // hole the replicas could not see.
        self.pending_.clear();
        self.counted_ = 0;
        self.fail(e.what());
    } catch (...) {
        self.pending_.clear();
        self.counted_ = 0;
        self.fail(text::kUnknownSerialization);
    }
}

void ReplicationRuntime::finish(Store& store) {
    // A close without an open bracket is ignored; the unsigned depth would otherwise wrap.
    if (request_depth_ == 0) return;
    if (--request_depth_ > 0) return;  // an inner bracket joins the enclosing request's batch
    if (pending_count() != 0 && !failed_) commit(store);
    // Tested again because commit() may have failed just now; a failed request leaves nothing
    // behind for the next one.
    if (failed_) {
        pending_.clear();
        counted_ = 0;
    }
}

void ReplicationRuntime::commit(Store& store) {
    if (pending_count() == 0 || failed_) return;
    try {
        // Runs before the offset and id are read, so both belong to the identity the batch names.
        if (!store_has_identity(store)) store.reset_replication_identity();
        const std::uint64_t offset = store.replication_offset();
        const std::uint64_t n = pending_count();
        // Compared by subtraction because offset + n could wrap: at the maximum minus 2 with n =
        // 3, 3 > 2 throws.
        if (n > std::numeric_limits<std::uint64_t>::max() - offset) {
            throw std::overflow_error(std::string(text::kOffsetExhausted));
        }
        if (replicas_.empty()) {
            // Nobody to send to: the offsets are counted and the list keeps its capacity.
            store.complete_replication_batch(offset + n);
            pending_.clear();
            counted_ = 0;
            return;
        }
        ReplicationBatch batch;
        batch.id = store.replication_id();
        // At offset 10, three mutations take 11 to 13 and the store moves to 13. counted_ is 0
        // whenever replicas exist, so n is exactly the number of built mutations.
        batch.first_offset = offset + 1;
        batch.mutations = std::move(pending_);
        // A moved-from vector has unspecified contents; clearing makes it surely empty for the
        // next request.
        pending_.clear();
        store.complete_replication_batch(offset + n);
        broadcast(batch);
    } catch (const std::exception& e) {
        pending_.clear();
        counted_ = 0;
        fail(e.what());
    } catch (...) {
        pending_.clear();
        counted_ = 0;
        fail(text::kUnknownCommit);
    }
}

void ReplicationRuntime::broadcast(const ReplicationBatch& batch) {
    if (replicas_.empty()) return;
    try {
        const std::string frame = encode_firehose_batch(batch);
        const std::uint64_t last_offset = batch.first_offset + (batch.mutations.size() - 1);
        for (Replica& r : replicas_) {
            EndpointSession* s = r.session;
            // Read before the push: only going from empty to non-empty restarts the lag clock, so
            // a growing backlog keeps the time of its start.
            const bool was_empty = s->firehose_queue && s->firehose_queue->empty();
            if (s->firehose_queue && s->firehose_queue->push(s->push.next_sequence, frame)) {
                ++s->push.next_sequence;
                r.sent_offset = last_offset;
                if (was_empty) r.queued_since_ms = coarse_now_ms();
            } else {
                // Eviction waits for the loop to end, because evict() swap-removes from replicas_
                // and would disturb this iteration. add_replica() has reserved a slot per replica,
                // so listing one here does not allocate.
                evictions_.push_back(s);
            }
        }
        for (EndpointSession* s : evictions_) evict(*s, text::kEvictBufferLine);
        evictions_.clear();
    } catch (const std::exception& e) {
        evictions_.clear();
        fail(e.what());
    } catch (...) {
        evictions_.clear();
        fail(text::kUnknownBroadcast);
    }
}

// A session that is not listed is no error. The last entry fills the gap, so a remaining replica
// can change its slave number in INFO.
void ReplicationRuntime::drop_from_set(EndpointSession& session) {
    const auto it = std::find_if(replicas_.begin(), replicas_.end(),
                                 [&](const Replica& r) { return r.session == &session; });
    if (it == replicas_.end()) return;
    *it = replicas_.back();
    replicas_.pop_back();
}

void ReplicationRuntime::finish_eviction(EndpointSession& s, std::string_view line) {
    // A batch the replica has begun to read is finished before the line: sending it again from
    // its start, or cutting it, would leave the replica a stream it cannot parse.
    const bool front_begun = s.push.front_written > 0;  // only a cached front is written to
    // No byte of the cached front has gone out, so the cache is dropped before its record may be
    // cleared from the queue below.
    if (!front_begun) s.push.clear_front_cache();
    bool queued = false;
    if (s.firehose_queue) {
        queued = s.firehose_queue->push(s.push.next_sequence, line);
        if (!queued) {
            // What is not yet written is dropped so the replica still learns why it is closed.
            if (front_begun) {
                s.firehose_queue->keep_front_only();
            } else {
                s.firehose_queue->clear();
            }
            queued = s.firehose_queue->push(s.push.next_sequence, line);
        }
    }
    if (queued) {
        ++s.push.next_sequence;
        s.close_after_flush = true;  // still a replica: nothing more is read from it
    } else {
        // Without a queue, or when the line does not fit even after the backlog was dropped, the
        // session stops being a replica without a final line.
        s.push.overflowed = true;
        s.firehose = false;
    }
}

void ReplicationRuntime::evict(EndpointSession& session, std::string_view line) {
    drop_from_set(session);
    finish_eviction(session, line);
}

void ReplicationRuntime::evict_all(std::string_view line) {
    // The list is emptied only after the loop; calling evict() here would remove entries while
    // they are being iterated.
    for (Replica& r : replicas_) finish_eviction(*r.session, line);
    replicas_.clear();
}

void ReplicationRuntime::add_replica(EndpointSession& s, Store& store, detail::PubSubRegistry& pubsub,
                                     detail::WatchRegistry& watches, BlockingListRegistry&) {
    // Every way this can fail is settled first: a refused client keeps its subscriptions,
    // watches and parked command.
    if (!source_live_) {
        resp::append_error(s.output, text::kSourceNotLive);
        return;
    }
    std::unique_ptr<detail::UnsolicitedOutputQueue> queue;
    try {
        queue = std::make_unique<detail::UnsolicitedOutputQueue>(replica_queue_bytes_);
        // Room is made now so that the push_back at the end cannot fail once the session has left
        // its registries. evictions_ grows alongside, letting broadcast() list every replica
        // without allocating.
        replicas_.reserve(replicas_.size() + 1);
        evictions_.reserve(replicas_.size() + 1);
    } catch (const std::bad_alloc&) {
        resp::append_error(s.output, text::kQueueMapFailed);
        return;
    }
    // A Store loaded from a snapshot without an identity gets one now, so no hello names the
    // empty lineage.
    if (!store_has_identity(store)) {
        try {
            store.reset_replication_identity();
        } catch (const std::exception& e) {
            resp::append_error(s.output, std::string("ERR ") + e.what());
            return;
        }
    }
    // Writes counted earlier in this request were never built, so no batch can carry them: they
    // belong to the state the replica starts from, and the hello's offset includes them.
    if (counted_ != 0) {
        if (counted_ > std::numeric_limits<std::uint64_t>::max() - store.replication_offset()) {
            resp::append_error(s.output, std::string("ERR ") + std::string(text::kOffsetExhausted));
            return;
        }
        // With the store at 40 and two counted writes, the hello names 42 and the next batch
        // starts at 43. Zeroing the counter keeps finish() from numbering those writes again.
        store.complete_replication_batch(store.replication_offset() + counted_);
        counted_ = 0;
    }
    std::string hello;
    try {
        const ReplicationIdentity& identity = store.replication_identity();
        // Encoded only after the counted writes are folded in, since the offset is copied into the
        // frame here.
        hello = encode_firehose_hello(ReplicationState{identity.id, identity.offset, identity.digest_known,
                                                       identity.digest, store.replication_writer()});
    } catch (const std::bad_alloc&) {
        resp::append_error(s.output, text::kQueueMapFailed);
        return;
    }

    pubsub.remove(s.push);
    watches.remove(s.transaction);
    // A parked command is dropped; the blocked-client registry forgets an entry without one on
    // its next pass.
    s.parked.reset();
    s.firehose_queue = std::move(queue);
    s.firehose = true;
    s.push.clear_front_cache();
    s.transaction.buffer.clear();
    s.transaction.in_multi = false;
    s.transaction.abort_reason = detail::kAbortNone;
    // The hello travels in the ordinary output, while batches go through the queue just attached.
    s.output += hello;
    // The hello's offset counts as already sent, so progress() reports it until a first batch is
    // queued.
    replicas_.push_back(Replica{&s, store.replication_offset(), 0});
}

void ReplicationRuntime::remove(EndpointSession* session) {
    if (session == nullptr || !session->firehose) return;
    // An evicted session that is still flushing its last line has left the set but kept its flag,
    // so this may find nothing while the queue below is still released.
    drop_from_set(*session);
    session->push.clear_front_cache();
    session->firehose = false;
    session->firehose_queue.reset();
}

void ReplicationRuntime::fail(std::string_view reason) {
    // Later failures are often consequences of the first, so they do not replace its text.
    if (failed_) return;
    failed_ = true;
    failure_text_.assign(reason);
}

void ReplicationRuntime::append_info(void* context, std::string& out) {
    (void)context;
    out += text::kKafkaInfo;
}

ReplicaProgress ReplicationRuntime::progress(const Replica& r, std::uint64_t now_ms,
                                             std::uint64_t unsent) const {
    const EndpointSession& s = *r.session;
    const detail::UnsolicitedOutputQueue& queue = *s.firehose_queue;
    ReplicaProgress p;
    p.written_offset = r.sent_offset;
    p.queued_bytes = unsent;
    // With nothing queued, the newest batch has left the queue whole: the sent offset stands, the
    // lag is 0 and only the connection's unsent bytes count.
    if (queue.empty()) return p;
    // The oldest queued batch, begun or not, is the first one not yet written whole.
    queue.visit([&](const detail::UnsolicitedOutputQueue::Record& record) {
        // If the front batch starts at 11, everything up to 10 has been written. Returning false
        // ends the visit after this one record.
        if (const auto first = batch_first_offset(record.payload)) p.written_offset = *first - 1;
        return false;
    });
    const std::uint64_t begun = s.push.front_cached ? s.push.front_written : 0;
    // With 500 bytes queued and 120 of the front already written, 380 are added; the minimum keeps
    // the unsigned subtraction from wrapping.
    p.queued_bytes += queue.payload_bytes() - std::min(begun, queue.payload_bytes());
    // Whole seconds, rounded down: 2700 ms gives 2. A start not earlier than now gives 0 instead
    // of wrapping.
    p.lag_seconds = now_ms > r.queued_since_ms ? (now_ms - r.queued_since_ms) / 1000 : 0;
    return p;
}

ReplicaProgress ReplicationRuntime::progress(const EndpointSession& session) const {
    for (const Replica& r : replicas_) {
        // No connection figures are at hand here, so queued_bytes covers the queue alone. An
        // unlisted session gets all zeros.
        if (r.session == &session) return progress(r, coarse_now_ms(), 0);
    }
    return ReplicaProgress{};
}

void ReplicationRuntime::append_replica_lines(const void* context, std::string& text) {
    const auto& self = *static_cast<const ReplicationRuntime*>(context);
    text += "connected_slaves:";
    text += std::to_string(self.replicas_.size());
    text += "\r\n";
    // One reading of the clock serves every line, so the lags can be compared.
    const std::uint64_t now = coarse_now_ms();
    for (std::size_t i = 0; i < self.replicas_.size(); ++i) {
        const Replica& r = self.replicas_[i];
        ReplicaPeer peer;
        // Without a lookup the peer stays at its defaults, and the line begins
        // "slave0:ip=local,port=0".
        if (self.peer_lookup_ != nullptr) peer = self.peer_lookup_(self.peer_context_, *r.session);
        const ReplicaProgress p = self.progress(r, now, peer.unsent_bytes);
        text += "slave" + std::to_string(i) + ":ip=" + (peer.ip.empty() ? std::string("local") : peer.ip);
        text += ",port=" + std::to_string(peer.port);
        text += ",state=online,offset=" + std::to_string(p.written_offset);
        text += ",lag=" + std::to_string(p.lag_seconds);
        text += ",queued_bytes=" + std::to_string(p.queued_bytes) + "\r\n";
    }
}

// Checks from the list to the sessions only: a flagged session that is not listed, such as one
// being evicted, goes unnoticed.
void ReplicationRuntime::check_invariants() const {
    if (counted_ != 0 && (!replicas_.empty() || !pending_.empty())) {
        throw std::logic_error("replication: counted mutations beside built ones");
    }
    for (std::size_t i = 0; i < replicas_.size(); ++i) {
        const EndpointSession* s = replicas_[i].session;
        if (!s->firehose || !s->firehose_queue)
            throw std::logic_error("replication: replica without firehose queue");
        // Starting at i + 1 compares each pair once; the quadratic cost is small for a few
        // replicas.
        for (std::size_t j = i + 1; j < replicas_.size(); ++j) {
            if (replicas_[j].session == s) throw std::logic_error("replication: replica listed twice");
        }
    }
}

}  // namespace skelda::core
