/*
 * Drives FollowerControl against a scripted Unix-socket upstream and checks the state, error text
 * and counters it leaves in ReplicaStatus. A test builds a Follower, calls start() for the first
 * connection, then steps follow_upstream() through step_until until the outcome shows. The Store's
 * lineage, offset and history digest are compared with the upstream's hello, and that comparison
 * decides between live, degraded and reconnecting. Tests of the reconnect path start against a
 * socket path that does not exist and then rewrite config.replica_source, which the next attempt
 * picks up.
 */
#include "replication/follower/follower_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_upstream.h"
#include "replication/leader/replication_runtime.h"
#include "pubsub/pubsub.h"
#include "server/blocking_list_registry.h"
#include "server/endpoint_session.h"
#include "store/store.h"

namespace skelda::core {
namespace {

using testing::FakeUpstream;
using testing::Script;

// Fills the whole id with one byte, so two different arguments give two different lineages and
// equal arguments give the same one.
ReplicationId id_of(std::uint8_t b) {
    ReplicationId id;
    id.bytes.fill(b);
    return id;
}

// Sets only lineage and offset; the history digest and writer keep their defaults, so tests that
// depend on them encode a ReplicationState themselves.
std::string hello(const ReplicationId& id, std::uint64_t offset) {
    return encode_firehose_hello({id, offset});
}

// Packs the writes into one batch, where each write takes the next offset: first 1 with two writes
// covers offsets 1 and 2 and leaves the follower at 2.
std::string batch(const ReplicationId& id, std::uint64_t first,
                  std::initializer_list<std::vector<std::string_view>> writes) {
    ReplicationBatch b;
    b.id = id;
    b.first_offset = first;
    for (const auto& w : writes) b.mutations.push_back({{}, encode_resp2_command(w)});
    return encode_firehose_batch(b);
}

// A Store on lineage `id` at `offset`, following the fake upstream over its Unix socket.
struct Follower {
    // Runs after control has been constructed, so the source path and identity set here take
    // effect only because the tests call start() later.
    Follower(const std::string& path, const ReplicationId& id, std::uint64_t offset) {
        config.replica_source = ReplicaUdsConfig{path};
        config.replication_buffer_bytes = 1 << 16;
        store.set_replication_identity({id, offset, -1, true});
    }
    // Steps until `done` holds or the step budget runs out (never a timing assertion).
    template <class F>
    bool step_until(F done) {
        // The condition is tested before each step, so one that already holds costs no step. Only
        // a step that returns false sleeps, which gives at least 4 seconds of idle waiting (20000
        // times 200 microseconds) before the budget runs out.
        for (int i = 0; i < 20000 && !done(); ++i) {
            if (!control.follow_upstream()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Asked once more so that a condition met by the very last step still counts.
        return done();
    }
    ReplicaState state() const { return status.replica_state; }

    // The member order matters: control is built from the three members above it, so they must be
    // constructed before it, and they are destroyed after it.
    Store store{StoreOptions{}};
    ServerConfig config;
    ReplicaStatus status;
    FollowerControl control{config, store, status};
};

// The base is 100 ms times two to the power n, capped at 5000: n = 5 gives 3200, and n = 6 would
// give 6400 but stays at 5000. Jitter is applied after the cap, so the longest permitted delay is
// 6250 ms, not 5000.
TEST(FollowerBackoff, DelaysDoubleFromAHundredMillisecondsToFiveSecondsWithQuarterJitter) {
    EXPECT_EQ(FollowerControl::backoff_ms(0, 0, 1), 75u);  // (1 ^ 1) hashes to jitter 75
    const std::uint64_t bases[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000};
    for (std::uint32_t n = 0; n < std::size(bases); ++n) {
        // Attempts and pid may move the delay only within the jitter band; for n = 0 that is 75 to
        // 125 ms whatever their values.
        for (std::uint64_t attempts : {0ull, 1ull, 7ull, 1000ull}) {
            for (std::uint64_t pid : {1ull, 4242ull, 99999ull}) {
                const std::uint64_t d = FollowerControl::backoff_ms(n, attempts, pid);
                EXPECT_GE(d, bases[n] * 75 / 100) << n;
                EXPECT_LE(d, bases[n] * 125 / 100) << n;
            }
        }
    }
}

TEST(FollowerControl, StartsLiveAppliesForwardsAndCountsUpstreamOffset) {
    const ReplicationId lineage = id_of(0x11);
    // The hello offset equals the Store's, so the follower can go live at once, and the batch
    // starts at 1, the next offset it needs.
    FakeUpstream up({{"", hello(lineage, 0), batch(lineage, 1, {{"SET", "a", "1"}, {"SET", "b", "2"}})}});
    Follower f(up.path(), lineage, 0);
    ReplicationRuntime leader(1 << 16);
    EndpointSession replica(4096, 4096, 7, false);
    detail::PubSubRegistry pubsub;
    detail::WatchRegistry watches;
    BlockingListRegistry blocked;
    ASSERT_TRUE(f.control.start());
    f.control.attach(leader);
    EXPECT_EQ(f.state(), ReplicaState::kLive);
    EXPECT_TRUE(leader.source_live());
    // The replica joins before the stepping begins, so a batch applied from here on has somewhere
    // to be forwarded.
    leader.add_replica(replica, f.store, pubsub, watches, blocked);
    ASSERT_TRUE(replica.firehose);
    ASSERT_TRUE(f.step_until([&] { return f.store.replication_offset() == 2; }));
    // The hello said 0, so a value of 2 shows that applied batches advance the upstream offset
    // too.
    EXPECT_EQ(f.status.upstream_offset, 2u);
    EXPECT_EQ(f.status.replica_source, "Unix socket " + up.path());
    // What was new here went on to this server's own replica (unless start applied it already).
    if (auto front = replica.firehose_queue->front()) {
        std::string error;
        const auto forwarded = decode_firehose_batch(front->payload, error);
        ASSERT_TRUE(forwarded) << error;
        EXPECT_EQ(forwarded->id, lineage);
        EXPECT_EQ(forwarded->first_offset, 1u);
    }
}

// The failure is reported by a direct call while the fake upstream still holds its connection
// open, so the outcome does not depend on socket timing.
TEST(FollowerControl, LosingTheUpstreamEvictsOwnReplicasAndClosesTheDoor) {
    const ReplicationId lineage = id_of(0x22);
    FakeUpstream up({{"", hello(lineage, 0), ""}});
    Follower f(up.path(), lineage, 0);
    ReplicationRuntime leader(1 << 16);
    ASSERT_TRUE(f.control.start());
    f.control.attach(leader);
    EndpointSession replica(4096, 4096, 7, false);
    detail::PubSubRegistry pubsub;
    detail::WatchRegistry watches;
    BlockingListRegistry blocked;
    leader.add_replica(replica, f.store, pubsub, watches, blocked);
    f.control.report_replica_failure("upstream SBE socket closed", false);
    EXPECT_FALSE(leader.source_live());
    EXPECT_EQ(leader.replica_count(), 0u);
    EXPECT_TRUE(replica.close_after_flush);
    // The script sends no batch, so the refusal is the first thing in the replica's queue. It is
    // queued with close_after_flush set, which lets the replica read the reason before the
    // connection ends.
    const auto front = replica.firehose_queue->front();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->payload, "-ERR replication source is not live\r\n");
    EXPECT_EQ(f.state(), ReplicaState::kReconnecting);
    EXPECT_EQ(f.status.last_error, "upstream SBE socket closed");
    EXPECT_EQ(f.control.failure_count(), 1u);
}

// The upstream was seen behind this Store under the same lineage: the two histories may differ
// even where their offsets later agree, so the follower must not go live on them.
TEST(FollowerControl, AnUpstreamSeenBehindNeverBecomesLiveAgainUnderThatLineage) {
    const ReplicationId lineage = id_of(0x33);
    // One script serves one connection. The first hello is behind the local offset 5; the second
    // matches it exactly and would be accepted if the follower had not remembered the first.
    FakeUpstream up({{"", hello(lineage, 3), ""}, {"", hello(lineage, 5), ""}});
    Follower f(up.path(), lineage, 5);
    // start() returns true even though the follower ends up degraded, so its result says nothing
    // about being live.
    ASSERT_TRUE(f.control.start());
    EXPECT_EQ(f.state(), ReplicaState::kDegraded);
    EXPECT_EQ(f.status.last_error,
              "upstream is at replication offset 3, but local state is at 5; Kafka recovery or a current "
              "snapshot is "
              "required");
    // The accept count alone is not enough, because it rises before the second hello has been
    // sent, let alone judged; the error text shows that the hello was judged.
    ASSERT_TRUE(f.step_until([&] {
        return up.accepted.load() == 2 && f.status.reconnect_attempts >= 1 &&
               f.status.last_error.find("forked") != std::string::npos;
    }));
    EXPECT_EQ(f.state(), ReplicaState::kDegraded);
    EXPECT_EQ(f.status.successful_reconnects, 0u);
}

TEST(FollowerControl, ReconnectOutcomesByHello) {
    const ReplicationId mine = id_of(0x44);
    const ReplicationId other = id_of(0x45);
    struct Case {
        ReplicationId id;
        std::uint64_t offset;
        std::string error;
        ReplicaState state;
    };
    // The local side is always at offset 4. An equal offset under another lineage is refused, 3 is
    // behind, 9 leaves offsets 5 to 9 missing, and only 4 under the same lineage goes live.
    const Case cases[] = {
        {other, 4,
         "upstream replication lineage " + other.hex() + " does not match local lineage " + mine.hex(),
         ReplicaState::kDegraded},
        {mine, 3, "upstream replication offset 3 is behind local offset 4", ReplicaState::kDegraded},
        {mine, 9,
         "firehose gap from local offset 4 to upstream offset 9; Kafka recovery or a current snapshot is "
         "required",
         ReplicaState::kDegraded},
        {mine, 4, "", ReplicaState::kLive},
    };
    for (const Case& c : cases) {
        FakeUpstream up({{"", hello(c.id, c.offset), ""}});
        // Started against nothing: unready, retrying at once.
        Follower f(up.path() + ".absent", mine, 4);
        ASSERT_TRUE(f.control.start());
        ASSERT_EQ(f.state(), ReplicaState::kReconnecting);
        // Changed after start(), this reaches the follower because control reads the config again
        // for each attempt.
        f.config.replica_source = ReplicaUdsConfig{up.path()};
        ASSERT_TRUE(f.step_until([&] { return f.state() != ReplicaState::kReconnecting; })) << c.error;
        EXPECT_EQ(f.state(), c.state) << c.error;
        // For the live case this expects an empty string, so a successful reconnect must leave no
        // error from the failed start.
        EXPECT_EQ(f.status.last_error, c.error);
        // The offset from the hello is recorded even when that hello is refused.
        EXPECT_EQ(f.status.upstream_offset, c.offset) << c.error;
        EXPECT_EQ(f.status.successful_reconnects, c.state == ReplicaState::kLive ? 1u : 0u) << c.error;
    }
}

// At equal lineage and offset the history digests decide, at start and on a reconnect alike.
TEST(FollowerControl, EqualOffsetsWithAnotherHistoryStayDegraded) {
    const ReplicationId lineage = id_of(0x46);
    struct Case {
        const char* name;
        bool local_known;
        std::uint64_t local;
        bool upstream_known;
        std::uint64_t upstream;
        bool live;
        std::uint64_t digest_after;  // when live
        bool known_after;
    };
    // Digests are compared only when both sides know theirs: 5 against 6 is refused. If just one
    // side knows, the follower goes live and ends with what the upstream has, either its digest 6
    // or no known digest at all.
    const Case cases[] = {
        {"same history", true, 5, true, 5, true, 5, true},
        {"another history", true, 5, true, 6, false, 5, true},
        {"no local digest: the upstream's is taken", false, 0, true, 6, true, 6, true},
        {"no upstream digest: none is kept", true, 5, false, 0, true, 0, false},
    };
    const std::uint64_t writer = 0x77;
    for (const bool at_start : {true, false}) {
        for (const Case& c : cases) {
            ReplicationState state{lineage, 4, c.upstream_known, c.upstream, writer};
            FakeUpstream up({{"", encode_firehose_hello(state), ""}});
            Follower f(at_start ? up.path() : up.path() + ".absent", lineage, 4);
            // Replaces the identity set by the constructor in order to add the digest, and must
            // come before start(), which compares it.
            f.store.set_replication_identity({lineage, 4, -1, true, c.local, c.local_known});
            ASSERT_TRUE(f.control.start());
            if (!at_start) {
                f.config.replica_source = ReplicaUdsConfig{up.path()};
                ASSERT_TRUE(f.step_until([&] { return f.state() != ReplicaState::kReconnecting; })) << c.name;
            }
            const std::string where = std::string(c.name) + (at_start ? " at start" : " on a reconnect");
            if (!c.live) {
                EXPECT_EQ(f.state(), ReplicaState::kDegraded) << where;
                // The two paths word the mismatch differently: start names the local history
                // first, a reconnect the upstream's. Digests print as 16 hex digits, so 5 becomes
                // 0000000000000005.
                const std::string expected =
                    at_start ? "local history 0000000000000005 does not match upstream history "
                               "0000000000000006 at replication offset 4; a current snapshot is required"
                             : "upstream replication history 0000000000000006 does not match local history "
                               "0000000000000005 at replication offset 4; a current snapshot is required";
                EXPECT_EQ(f.status.last_error, expected) << where;
                // A refused hello must not overwrite the local digest, or the next comparison
                // would match the wrong history.
                EXPECT_EQ(f.store.replication_identity().digest, c.local) << where;
                continue;
            }
            EXPECT_EQ(f.state(), ReplicaState::kLive) << where;
            EXPECT_EQ(f.store.replication_identity().digest_known, c.known_after) << where;
            EXPECT_EQ(f.store.replication_identity().digest, c.digest_after) << where;
            if (c.upstream_known) {
                EXPECT_EQ(f.store.replication_writer(), writer) << where;
            }
        }
    }
}

// A reconnect to an upstream that accepts but never answers: each step returns at once, the
// follower stays reconnecting, and only the response deadline ends the attempt.
TEST(FollowerControl, AReconnectWaitsForNothingInsideAStep) {
    const ReplicationId lineage = id_of(0x55);
    // With hello and after both empty the fake sends nothing, yet it keeps the connection open, so
    // the follower sees neither data nor a close.
    FakeUpstream up({{"", "", ""}});
    Follower f(up.path() + ".absent", lineage, 0);
    ASSERT_TRUE(f.control.start());
    f.config.replica_source = ReplicaUdsConfig{up.path()};
    EXPECT_TRUE(f.control.follow_upstream());  // the attempt begins
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.control.follow_upstream());
    EXPECT_EQ(f.state(), ReplicaState::kReconnecting);
    EXPECT_GE(f.control.active_fd(), 0);
    EXPECT_GT(f.control.shorten_timeout(1000), 0);
    EXPECT_LE(f.control.shorten_timeout(1000), 5000);
    // The response deadline has to expire within the step budget. The condition is checked after
    // each step, so active_fd() below is read before a further step could open a new attempt.
    ASSERT_TRUE(f.step_until([&] { return f.status.last_error == "upstream firehose response timed out"; }));
    EXPECT_EQ(f.control.active_fd(), -1);
}

}  // namespace
}  // namespace skelda::core
