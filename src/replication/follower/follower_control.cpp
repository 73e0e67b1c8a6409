/*
 * Keeps a replica attached to its upstream: connects, decides whether local state may continue
 * from the upstream's offset, applies the batches that follow and passes new ones to an attached
 * leader. start() makes the first attempt; after that the server loop calls follow_upstream(),
 * which advances one step at a time. connecting_ holds a connection still being set up and
 * follower_ an established one; with neither, retry_deadline_ says when to try again. Failures
 * after startup go through report_replica_failure(), which drops both connections and schedules
 * the retry. active_fd(), active_events() and shorten_timeout() tell the loop what to wait for and
 * how long.
 */
#include "replication/follower/follower_control.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "replication/replication_apply.h"
#include "replication/follower/replica_tls.h"
#include "replication/leader/replication_runtime.h"
#include "store/store.h"
#include "foundation/log_line.h"

namespace skelda::core {

using detail::StepResult;
using detail::WaitFor;

namespace {

// Two digits per byte, high half first: 0x3f becomes "3f". The reserved 32 characters fit 16
// bytes.
std::string id_hex(const ReplicationId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const auto byte : id.bytes) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

bool has_identity(const Store& store) {
    return store.replication_identity().present && !store.replication_id().empty();
}

// Replaces the store's whole identity record, so it is called only after has_identity() has
// returned false.
void adopt_lineage(Store& store, const ReplicationId& id) {
    store.set_replication_identity({id, 0, -1, true, 0, true});
}

// Filled from the right, so leading zeros stay and the text is always 16 digits: 0x1f ends in "1f"
// after fourteen zeros.
std::string digest_hex(std::uint64_t digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[digest & 0x0F];
        digest >>= 4;
    }
    return out;
}

// At equal lineage and offset: whether the histories that reached the offset differ. Only where
// both sides know their digest can anything be told.
bool histories_differ(const Store& store, const ReplicationState& hello) {
    const ReplicationIdentity& local = store.replication_identity();
    return hello.has_digest && local.digest_known && local.digest != hello.digest;
}

// Following from here on: the upstream's batches fold its writer token in. Local data without a
// digest takes the upstream's (it was followed at this offset on trust before, as it is now); an
// upstream without one leaves nothing to track.
void adopt_history(Store& store, const ReplicationState& hello) {
    ReplicationIdentity identity = store.replication_identity();
    if (hello.has_digest) {
        store.set_replication_writer(hello.writer);
        // When both digests are known they are equal here: the callers have already turned away a
        // hello for which histories_differ() holds.
        if (!identity.digest_known) {
            identity.digest = hello.digest;
            identity.digest_known = true;
        }
    } else {
        identity.digest = 0;
        identity.digest_known = false;
    }
    store.set_replication_identity(identity);
}

constexpr std::string_view kSnapshotRequired = "; a current snapshot is required";

// Offset of the batch's last mutation: three mutations starting at 101 end at 103. An empty batch
// gives the offset before its first.
std::uint64_t last_offset(const ReplicationBatch& batch) {
    return batch.first_offset + batch.mutations.size() - 1;
}

constexpr std::string_view kForkedLineage =
    " was seen behind local state before; its history may have forked, a current snapshot is required";

}  // namespace

FollowerControl::FollowerControl(const FollowerConfig& config, Store& store, ReplicaStatus& status)
    : config_(config), store_(store), status_(status) {}

// Goes through drop() rather than leaving it to the members, so that the descriptors are also
// reported to forget_fd_.
FollowerControl::~FollowerControl() {
    drop(connecting_);
    drop(follower_);
}

// Closes a connection and leaves the pointer null, so a second call does nothing. forget_fd_ must
// run before the reset: once the descriptor is closed the system may give its number to something
// else, and the loop's record of it would then mean the wrong file.
void FollowerControl::drop(std::unique_ptr<ReplicationFollowerRuntime>& connection) {
    if (!connection) return;
    const int fd = connection->notification_fd();
    if (fd >= 0 && forget_fd_) forget_fd_(fd);
    connection.reset();
}

void FollowerControl::set_state(ReplicaState state) { status_.replica_state = state; }

bool FollowerControl::live() const { return status_.live(); }

// The mark counts only while the store still carries the marked lineage; a store that has since
// taken another id is not held back by it.
bool FollowerControl::lineage_forked() const {
    return forked_lineage_ && has_identity(store_) && *forked_lineage_ == store_.replication_id();
}

// Gives the leader the state as it is at this moment; later changes reach it from
// report_replica_failure() and finish_reconnect(). A server without a configured source leaves the
// leader's setting alone.
void FollowerControl::attach(ReplicationRuntime& leader) {
    leader_ = &leader;
    if (configured()) leader.set_source_live(live());
}

// Returns false only when the handoff fails while buffering or applying batches. An unreachable
// upstream, another lineage or an unsuitable offset still gives true, and the loop keeps retrying.
bool FollowerControl::start() {
    if (!configured()) return true;
    status_.is_replica = true;
    status_.replica_source = describe_replica_source(source());
    set_state(ReplicaState::kConnecting);
    failure_count_ = 0;
    // The TLS trust store is read now, not inside a reconnect in the loop; a failure here shows
    // again, with its text, when the connection is attempted.
    if (const auto* tcp = std::get_if<ReplicaTcpConfig>(&source()); tcp != nullptr && tcp->tls) {
        std::string ignored;
        ReplicaTlsSocket::prepare_context(*tcp, ignored);
    }
    connect_initially();
    if (follower_ && !hand_off_initially()) return false;
    // Tested again because the handoff may have dropped follower_ and still succeeded. Without a
    // connection the retry is due at once, so the first follow_upstream() call starts it.
    retry_deadline_ = follower_ ? Clock::time_point::max() : Clock::now();
    failure_count_ = 0;
    return true;
}

// Leaves follower_ set only when the upstream answered and its lineage matches. If the constructor
// throws, the assignment never happens and follower_ stays null.
void FollowerControl::connect_initially() {
    try {
        follower_ = std::make_unique<ReplicationFollowerRuntime>(source(), config_.replication_buffer_bytes,
                                                                 auth(), kTimeout);
    } catch (const std::exception& e) {
        set_state(ReplicaState::kReconnecting);
        status_.last_error = e.what();
        log_line(LogTo::err, std::string("initial replica connection failed: ") + e.what() +
                 "; starting unready and retrying\n");
    }
    if (!follower_) return;
    const ReplicationState hello = follower_->hello();
    status_.upstream_offset = hello.offset;
    status_.last_io_ms = store_.now_ms();
    // A store without an identity takes the upstream's, and this has to come first so that the
    // comparison below then succeeds.
    if (!has_identity(store_)) adopt_lineage(store_, hello.id);
    if (store_.replication_id() != hello.id) {
        set_state(ReplicaState::kDegraded);
        status_.last_error = "local lineage " + id_hex(store_.replication_id()) +
                             " does not match upstream lineage " + id_hex(hello.id);
        log_line(LogTo::err, "initial replica is degraded: " + status_.last_error + "\n");
        drop(follower_);
    } else {
        log_line(LogTo::out, "connected replica source " + follower_->description() +
                 " at replication offset " + std::to_string(hello.offset) + " (lineage " +
                 id_hex(hello.id) + ")\n");
    }
}

// Goes live only at an equal offset with no conflicting digests. With local state at 500, an
// upstream at 480 marks the lineage as forked and one at 520 is a gap; both leave the replica
// degraded and disconnected but return true, so startup continues.
bool FollowerControl::hand_off_initially() {
    const ReplicationState hello = follower_->hello();
    if (store_.replication_offset() == hello.offset && histories_differ(store_, hello)) {
        set_state(ReplicaState::kDegraded);
        status_.last_error = "local history " + digest_hex(store_.replication_identity().digest) +
                             " does not match upstream history " + digest_hex(hello.digest) +
                             " at replication offset " + std::to_string(hello.offset) +
                             std::string(kSnapshotRequired);
        log_line(LogTo::err, "initial replica is degraded: " + status_.last_error + "\n");
        drop(follower_);
    } else if (store_.replication_offset() == hello.offset) {
        // Comes before the batches are applied, since they fold in the writer token set here.
        adopt_history(store_, hello);
        if (!apply_handoff_batches()) return false;
        log_line(LogTo::out, "replica is live at replication offset " +
                 std::to_string(store_.replication_offset()) + "\n");
        status_.replica_source = follower_->description();
        set_state(ReplicaState::kLive);
        // Read from the store, because the handoff batches may have moved it past the offset in
        // hello.
        status_.upstream_offset = store_.replication_offset();
        status_.last_io_ms = store_.now_ms();
        status_.last_error.clear();
    } else {
        // An upstream behind the local state under the same lineage has another history.
        if (hello.offset < store_.replication_offset()) forked_lineage_ = hello.id;
        set_state(ReplicaState::kDegraded);
        status_.upstream_offset = hello.offset;
        status_.last_error = "upstream is at replication offset " + std::to_string(hello.offset) +
                             ", but local state is at " + std::to_string(store_.replication_offset()) +
                             "; Kafka recovery or a current snapshot is required";
        log_line(LogTo::err, "initial replica is degraded: " + status_.last_error + "\n");
        drop(follower_);
    }
    return true;
}

// Applies what the upstream has sent since its hello, until try_next() succeeds with nothing
// available. Unlike apply_and_forward() it sends nothing to a leader, and a failure here makes
// start() fail instead of scheduling a retry.
bool FollowerControl::apply_handoff_batches() {
    std::string error;
    if (!follower_->buffer_available(error)) {
        log_line(LogTo::err, "replica handoff buffering failed: " + error + "\n");
        return false;
    }
    for (;;) {
        ReplicationBatch batch;
        bool available = false;
        if (!follower_->try_next(batch, available, error)) {
            log_line(LogTo::err, "replica handoff failed: " + error + "\n");
            return false;
        }
        if (!available) return true;
        bool applied = false;
        try {
            applied = apply_firehose_batch(store_, batch, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!applied) {
            log_line(LogTo::err, "replica handoff apply failed: " + error + "\n");
            return false;
        }
    }
}

// The base doubles from 100 ms and stops at 5000: failures 0, 1 and 5 give 100, 200 and 3200,
// while 6 and above give 6400 cut to 5000. The factor then scales it to 75 to 125 percent, so the
// longest delay is 6250 ms. Mixing in the process id lets replicas that failed together retry at
// different moments. With attempts 0 and pid 1 the XOR is 0, the factor 75 and the first delay 75
// ms. The multiplication wraps, which is well defined for unsigned values.
std::uint64_t FollowerControl::backoff_ms(std::uint32_t failures, std::uint64_t attempts, std::uint64_t pid) {
    const std::uint64_t base = std::min<std::uint64_t>(100ull << std::min<std::uint32_t>(failures, 6), 5000);
    const std::uint64_t factor = (((attempts + 1) ^ pid) * 11400714819323198485ull) % 51 + 75;
    return factor * base / 100;
}

// The common end of a failed attempt or a lost connection. Both connections are gone when it
// returns, so callers must return without touching follower_ again. The degraded flag changes the
// reported state only; the retry is scheduled either way.
void FollowerControl::report_replica_failure(const std::string& reason, bool degraded) {
    if (leader_ != nullptr) {
        // The leader stops counting its source as live and evicts its own followers before the
        // upstream connection is dropped.
        leader_->set_source_live(false);
        leader_->evict_all(leader_replication_text::kEvictSourceLine);
    }
    drop(follower_);
    drop(connecting_);
    set_state(degraded ? ReplicaState::kDegraded : ReplicaState::kReconnecting);
    status_.last_error = reason;
    // The count before this failure sets the delay, so the first one waits about 100 ms. The
    // counter stops at its maximum, as wrapping to 0 would restart the backoff from its shortest
    // delay.
    const std::uint32_t n = failure_count_;
    if (failure_count_ != std::numeric_limits<std::uint32_t>::max()) ++failure_count_;
    const std::uint64_t pid = static_cast<std::uint64_t>(static_cast<std::int64_t>(::getpid()));
    const std::uint64_t delay = backoff_ms(n, status_.reconnect_attempts, pid);
    retry_deadline_ = Clock::now() + std::chrono::milliseconds(delay);
    const ReplicaState state = degraded ? ReplicaState::kDegraded : ReplicaState::kReconnecting;
    log_line(LogTo::err, std::string("replica ") + std::string(replica_state_name(state)) + ": " + reason +
             "; retrying in " + std::to_string(delay) + " ms\n");
}

// Only begins the attempt; follow_upstream() carries it on through connect_step(). The attempt is
// counted first, so a failure to begin already uses the new number in its backoff.
void FollowerControl::begin_reconnect() {
    set_state(ReplicaState::kReconnecting);
    ++status_.reconnect_attempts;
    try {
        connecting_ =
            ReplicationFollowerRuntime::start(source(), config_.replication_buffer_bytes, auth(), kTimeout);
    } catch (const std::exception& e) {
        report_replica_failure(e.what(), false);
    }
}

// Exceptions become an error text and false, so callers handle them like a refused batch.
bool FollowerControl::apply_and_forward(const ReplicationBatch& batch, std::string& error) {
    // The offset is compared before and after to see whether the batch was new: a store at 103
    // that gets 101 to 103 again stays at 103, and nothing is broadcast.
    const std::uint64_t before = store_.replication_offset();
    bool applied = false;
    try {
        applied = apply_firehose_batch(store_, batch, error);
    } catch (const std::exception& e) {
        error = e.what();
        applied = false;
    }
    if (!applied) return false;
    // Only what was new here goes on: a batch this Store already held is not sent twice.
    if (store_.replication_offset() != before && leader_ != nullptr) leader_->broadcast(batch);
    // The maximum keeps a repeated older batch from moving the reported upstream offset backwards.
    status_.upstream_offset = std::max(status_.upstream_offset, last_offset(batch));
    status_.last_io_ms = store_.now_ms();
    return true;
}

// Steps 3 to 8 of a reconnect, once the new connection has its hello.
bool FollowerControl::finish_reconnect() {
    std::unique_ptr<ReplicationFollowerRuntime> fresh = std::move(connecting_);
    // A copy, since the messages below still read hello after drop(fresh) has destroyed the
    // connection.
    const ReplicationState hello = fresh->hello();
    status_.upstream_offset = hello.offset;
    status_.last_io_ms = store_.now_ms();
    if (!has_identity(store_)) adopt_lineage(store_, hello.id);
    if (store_.replication_id() != hello.id) {
        // report_replica_failure() cannot reach this local pointer, so it is dropped here, which
        // also tells the loop to forget its descriptor.
        drop(fresh);
        report_replica_failure("upstream replication lineage " + id_hex(hello.id) +
                                   " does not match local lineage " + id_hex(store_.replication_id()),
                               true);
        return true;
    }
    if (hello.offset < store_.replication_offset()) {
        forked_lineage_ = hello.id;
        drop(fresh);
        report_replica_failure("upstream replication offset " + std::to_string(hello.offset) +
                                   " is behind local offset " + std::to_string(store_.replication_offset()),
                               true);
        return true;
    }
    // Catches an upstream that was once behind and has since caught up. Seen at 480 against a
    // local 500, it may reach 500 through different writes, and the equal offset alone would look
    // like a match.
    if (lineage_forked()) {
        drop(fresh);
        report_replica_failure(
            "upstream replication lineage " + id_hex(hello.id) + std::string(kForkedLineage), true);
        return true;
    }
    // From here report_replica_failure() drops the connection itself, as it now sits in follower_.
    follower_ = std::move(fresh);
    // With local state at 500 and the upstream at 503, mutations 501 to 503 would be skipped if
    // following began now.
    if (hello.offset > store_.replication_offset()) {
        report_replica_failure("firehose gap from local offset " +
                                   std::to_string(store_.replication_offset()) + " to upstream offset " +
                                   std::to_string(hello.offset) +
                                   "; Kafka recovery or a current snapshot is required",
                               true);
        return true;
    }
    // Smaller and larger offsets have returned by now, so both digests describe the same offset
    // and can be compared.
    if (histories_differ(store_, hello)) {
        const std::uint64_t local = store_.replication_identity().digest;
        report_replica_failure("upstream replication history " + digest_hex(hello.digest) +
                                   " does not match local history " + digest_hex(local) +
                                   " at replication offset " + std::to_string(hello.offset) +
                                   std::string(kSnapshotRequired),
                               true);
        return true;
    }
    adopt_history(store_, hello);
    set_state(ReplicaState::kBufferingFirehose);
    std::string error;
    if (!follower_->buffer_available(error)) {
        report_replica_failure(error, false);
        return true;
    }
    // Catches up on what arrived since the hello before going live. A read failure is reported as
    // reconnecting, a batch that cannot be applied as degraded.
    for (;;) {
        ReplicationBatch batch;
        bool available = false;
        if (!follower_->try_next(batch, available, error)) {
            report_replica_failure(error, false);
            return true;
        }
        if (!available) break;
        if (!apply_and_forward(batch, error)) {
            report_replica_failure(error, true);
            return true;
        }
    }
    set_state(ReplicaState::kLive);
    status_.upstream_offset = std::max(status_.upstream_offset, store_.replication_offset());
    status_.last_io_ms = store_.now_ms();
    status_.last_error.clear();
    ++status_.successful_reconnects;
    failure_count_ = 0;
    // The latest possible time stands for no retry pending; shorten_timeout() leaves the timeout
    // alone for it.
    retry_deadline_ = Clock::time_point::max();
    if (leader_ != nullptr) leader_->set_source_live(true);
    log_line(LogTo::out, "replica reconnected and live at replication offset " +
             std::to_string(store_.replication_offset()) + "\n");
    return true;
}

// Does at most one step: advance a connection attempt, begin a retry that is due, or apply one
// batch. True means something happened, including a failure, and false that there is nothing to do
// yet.
bool FollowerControl::follow_upstream() {
    if (!configured()) return false;
    if (connecting_) {
        std::string error;
        const StepResult r = connecting_->connect_step(error);
        if (r == StepResult::kPending) return false;
        if (r == StepResult::kFailed) {
            report_replica_failure(error, false);
            return true;
        }
        return finish_reconnect();
    }
    if (!follower_) {
        if (Clock::now() < retry_deadline_) return false;
        begin_reconnect();
        return true;
    }
    if (!live()) return false;
    ReplicationBatch batch;
    bool available = false;
    std::string error;
    if (!follower_->try_next(batch, available, error)) {
        report_replica_failure(error, false);
        return true;
    }
    if (!available) return false;
    if (!apply_and_forward(batch, error)) {
        report_replica_failure(error, true);
        return true;
    }
    return true;
}

int FollowerControl::active_fd() const {
    if (connecting_) return connecting_->notification_fd();
    if (follower_) return follower_->notification_fd();
    return -1;
}

// For states other than reading or writing no events are requested, though poll still reports
// errors and hang-ups on the descriptor.
short FollowerControl::active_events() const {
    const ReplicationFollowerRuntime* c = connecting_ ? connecting_.get() : follower_.get();
    if (c == nullptr) return 0;
    switch (c->waits_for()) {
        case WaitFor::kRead: return POLLIN;
        case WaitFor::kWrite: return POLLOUT;
        default: return 0;
    }
}

// Bounds the loop's wait by the connection deadline or the next retry. An established connection
// sets no bound, since its descriptor wakes the loop.
int FollowerControl::shorten_timeout(int timeout_ms) const {
    if (!configured()) return timeout_ms;
    Clock::time_point due = Clock::time_point::max();
    if (connecting_) {
        due = connecting_->connect_deadline();
        // A name lookup has no descriptor to wait on: it is asked again every millisecond.
        if (connecting_->notification_fd() < 0 && !connecting_->polled()) {
            return timeout_ms < 0 ? 1 : std::min(timeout_ms, 1);
        }
    } else if (!follower_) {
        due = retry_deadline_;
    }
    if (due == Clock::time_point::max()) return timeout_ms;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due - Clock::now()).count();
    // Rounds up to whole milliseconds: 1 ns left gives 1 ms and 1000001 ns gives 2. Rounding down
    // would give a wait of 0 just before the deadline, and the loop would spin until it passed. A
    // deadline already past gives 0.
    const std::int64_t ms = left < -999999 ? 0 : std::max<std::int64_t>(0, (left + 999999) / 1000000);
    const int bounded = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
    // A negative timeout means waiting without limit, so the bound replaces it; a plain minimum
    // would keep the negative value.
    return timeout_ms < 0 ? bounded : std::min(timeout_ms, bounded);
}

}  // namespace skelda::core
