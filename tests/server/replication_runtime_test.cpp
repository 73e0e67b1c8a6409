#include "replication/leader/replication_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/server_runtime.h"
#include "server/session_dispatch.h"
#include "store/store.h"

namespace skelda::core {
namespace {

std::string cmd(std::initializer_list<std::string_view> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (auto a : args) out += "$" + std::to_string(a.size()) + "\r\n" + std::string(a) + "\r\n";
    return out;
}

// Clients dispatched through the real session path, with the runtime as their write hook.
struct Leader : ::testing::Test {
    Store store{StoreOptions{}};
    ServerConfig config;
    detail::WatchRegistry watches;
    BlockingListRegistry blocked;
    ReplicationRuntime replication{16384};
    detail::PubSubRegistry pubsub;
    DumpWorldRuntime snapshot;
    ServerState state;
    DispatchContext ctx{store, watches, blocked, replication, pubsub, snapshot, config, state, nullptr};
    std::vector<std::unique_ptr<Client>> clients;
    detail::StoreHookContext hooks{&watches, &blocked};

    void SetUp() override { detail::install_store_hooks(store, &hooks); }
    void TearDown() override {
        for (auto& c : clients) replication.remove(&c->session);
        detail::clear_store_hooks(store);
    }

    Client& client() {
        clients.push_back(std::make_unique<Client>(4096, 4096, clients.size() + 1, false, -1));
        return *clients.back();
    }
    std::string run(Client& c, const std::string& bytes) {
        EndpointSession& s = c.session;
        const std::uint64_t from = s.output.size();
        s.input += bytes;
        process_buffered_commands(c, ctx);
        EXPECT_EQ(replication.request_depth(), 0u) << "every request closed";
        replication.check_invariants();
        return s.output.substr(from);
    }
    // A replica: its hello, then what it was sent.
    Client& replica() {
        Client& c = client();
        const std::string hello = run(c, cmd({"SKELDA.FIREHOSE"}));
        std::string error;
        const auto decoded = decode_firehose_hello(hello, error);
        EXPECT_TRUE(decoded) << error;
        return c;
    }
    // The batches queued for a replica, oldest first (taken out of its queue).
    std::vector<ReplicationBatch> batches(Client& c) {
        std::vector<ReplicationBatch> out;
        auto& q = *c.session.firehose_queue;
        while (auto r = q.front()) {
            std::string error;
            auto b = decode_firehose_batch(r->payload, error);
            EXPECT_TRUE(b) << error << ": " << r->payload;
            if (b) out.push_back(std::move(*b));
            q.pop_front(r->payload.size());
        }
        return out;
    }
};

TEST_F(Leader, WritesWithoutReplicasStillCountOffsets) {
    Client& c = client();
    const std::uint64_t before = store.replication_offset();
    run(c, cmd({"SET", "a", "1"}) + cmd({"SET", "b", "2"}));
    EXPECT_EQ(store.replication_offset(), before + 2);
    // No change, or an error reply: no batch and no offset.
    run(c, cmd({"SETNX", "a", "x"}) + cmd({"SET", "w", "word"}));
    run(c, cmd({"INCR", "w"}));
    EXPECT_EQ(store.replication_offset(), before + 3);
    EXPECT_EQ(replication.replica_count(), 0u);
}

// Without a replica the runtime only counts a request's mutations; the offsets must move exactly
// as far as the batch a replica would have been sent. The same requests run on keys "a:..."
// with a replica and on keys "b:..." after it is gone; the keys' states match step by step.
TEST_F(Leader, CountedOffsetsMatchTheBatchesAReplicaWouldGet) {
    const auto script = [](const std::string& p) {
        const std::string s = p + "s", h = p + "h", z = p + "z", t = p + "t", l = p + "l";
        return std::vector<std::string>{
            cmd({"SET", s, "v"}),
            cmd({"MSET", s, "1", p + "s2", "2"}),
            cmd({"SET", s, "x", "NX"}),  // refused: the current state is still sent
            cmd({"HSET", h, "f", "1", "g", "2"}),
            cmd({"EXPIRE", h, "100"}),
            cmd({"HSET", h, "f", "3"}),  // a collection's deadline follows its items
            cmd({"HDEL", h, "f", "missing"}),
            cmd({"ZADD", z, "1", "m", "2", "n"}),
            cmd({"ZADD", z, "XX", "INCR", "5", "absent"}),
            cmd({"ZREM", z, "m", "zz"}),
            cmd({"SADD", t, "a", "b", "c"}),
            cmd({"SPOP", t, "2"}),
            cmd({"HSET", s, "f", "v"}),  // WRONGTYPE: nothing
            cmd({"SADD", h, "a"}),       // WRONGTYPE: nothing
            cmd({"LPUSH", l, "a", "b"}),
            cmd({"EXPIRE", l, "100"}),
            cmd({"RPUSH", l, "c"}),  // forwarded, then its deadline
            cmd({"MULTI"}) + cmd({"SET", p + "m", "1"}) + cmd({"ZADD", z, "3", "o"}) +
                cmd({"DEL", s, p + "gone"}) + cmd({"EXEC"}),
            cmd({"GETDEL", p + "s2"}),
            cmd({"PERSIST", h}),
        };
    };
    Client& c = client();
    Client& r = replica();
    std::vector<std::uint64_t> sent;
    for (const std::string& request : script("a:")) {
        run(c, request);
        std::uint64_t n = 0;
        for (const ReplicationBatch& b : batches(r)) n += b.mutations.size();
        sent.push_back(n);
    }
    replication.remove(&r.session);
    const std::vector<std::string> unseen = script("b:");
    for (std::size_t i = 0; i < unseen.size(); ++i) {
        const std::uint64_t before = store.replication_offset();
        run(c, unseen[i]);
        EXPECT_EQ(store.replication_offset() - before, sent[i]) << "request " << i << ": " << unseen[i];
    }
}

// Writes counted while no replica listened are never sent: a replica that joins in the same
// request starts from them, so its hello names the offset that includes them.
TEST_F(Leader, AReplicaJoiningAfterCountedWritesStartsPastThem) {
    const std::uint64_t start = store.replication_offset();
    const std::vector<std::string_view> words = {"SET", "x", "1"};
    const CommandParseResult parsed = parse_command(words);
    ASSERT_TRUE(parsed.ok);
    replication.begin_request();
    store.set("x", "1");
    ReplicationRuntime::replicate(&replication, store, parsed.command, "+OK\r\n");
    EXPECT_EQ(replication.pending_count(), 1u);
    Client& c = client();
    replication.add_replica(c.session, store, pubsub, watches, blocked);
    std::string error;
    const auto h = decode_firehose_hello(c.session.output, error);
    ASSERT_TRUE(h) << error;
    EXPECT_EQ(h->offset, start + 1);
    replication.check_invariants();
    replication.finish(store);
    EXPECT_EQ(store.replication_offset(), start + 1);
    EXPECT_TRUE(batches(c).empty());
}

TEST_F(Leader, OneRequestIsOneBatch) {
    Client& r = replica();
    Client& c = client();
    const std::uint64_t start = store.replication_offset();
    EXPECT_EQ(run(c, cmd({"MULTI"}) + cmd({"SET", "a", "1"}) + cmd({"SET", "b", "2"}) +
                         cmd({"SET", "c", "3"}) + cmd({"EXEC"})),
              "+OK\r\n+QUEUED\r\n+QUEUED\r\n+QUEUED\r\n*3\r\n+OK\r\n+OK\r\n+OK\r\n");
    auto got = batches(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first_offset, start + 1);
    EXPECT_EQ(got[0].id, store.replication_id());
    ASSERT_EQ(got[0].mutations.size(), 3u);
    EXPECT_EQ(got[0].mutations[2].payload, cmd({"SET", "c", "3"}));
    // A refused EXEC runs nothing and sends nothing.
    Client& other = client();
    run(c, cmd({"WATCH", "a"}));
    run(other, cmd({"SET", "a", "changed"}));
    batches(r);
    EXPECT_EQ(run(c, cmd({"MULTI"}) + cmd({"SET", "a", "mine"}) + cmd({"EXEC"})),
              "+OK\r\n+QUEUED\r\n*-1\r\n");
    EXPECT_TRUE(batches(r).empty());
}

// A bracket left by an exception still commits, an inner one joins the outer batch, and closing
// early then leaving the scope closes once.
TEST_F(Leader, RequestBracketsCommitOnceOnEveryWayOut) {
    Client& r = replica();
    const std::vector<std::string_view> words = {"SET", "x", "1"};
    const CommandParseResult parsed = parse_command(words);
    ASSERT_TRUE(parsed.ok);
    auto write = [&] {
        store.set("x", "1");
        ReplicationRuntime::replicate(&replication, store, parsed.command, "+OK\r\n");
    };
    try {
        ReplicatedRequest request(replication, store);
        write();
        throw std::runtime_error("unwinds the request");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(replication.request_depth(), 0u);
    EXPECT_EQ(batches(r).size(), 1u);
    {
        ReplicatedRequest outer(replication, store);
        write();
        {
            ReplicatedRequest inner(replication, store);
            write();
        }
        EXPECT_TRUE(batches(r).empty());
        outer.close();
        EXPECT_EQ(replication.request_depth(), 0u);
    }
    EXPECT_EQ(replication.request_depth(), 0u);
    auto got = batches(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mutations.size(), 2u);
}

TEST_F(Leader, AWokenBlockedClientJoinsTheBatchOfTheRequestThatWokeIt) {
    Client& r = replica();
    Client& waiter = client();
    Client& pusher = client();
    EXPECT_EQ(run(waiter, cmd({"BLPOP", "l", "0"})), "");
    EXPECT_EQ(run(pusher, cmd({"LPUSH", "l", "x"})), ":1\r\n");
    EXPECT_EQ(waiter.session.output, "*2\r\n$1\r\nl\r\n$1\r\nx\r\n");
    auto got = batches(r);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].mutations.size(), 2u);
    EXPECT_EQ(got[0].mutations[1].payload, cmd({"BLPOP", "l", "0"}));
}

TEST_F(Leader, ReplicasJoinedAtDifferentTimesSeeOnlyLaterBatches) {
    Client& c = client();
    Client& early = replica();
    run(c, cmd({"SET", "a", "1"}));
    Client& late = client();
    const std::string hello = run(late, cmd({"SKELDA.FIREHOSE"}) + cmd({"GET", "a"}));
    std::string error;
    const auto h = decode_firehose_hello(hello, error);
    ASSERT_TRUE(h) << hello;  // the hello alone: the GET behind it never ran
    EXPECT_EQ(h->offset, store.replication_offset());
    EXPECT_EQ(h->id, store.replication_id());
    run(c, cmd({"SET", "b", "2"}));
    EXPECT_EQ(batches(early).size(), 2u);
    const auto later = batches(late);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].first_offset, h->offset + 1);
}

TEST_F(Leader, AFullQueueEvictsThatReplicaAloneWithAFinalLine) {
    Client& small = replica();
    Client& large = replica();
    large.session.firehose_queue = std::make_unique<detail::UnsolicitedOutputQueue>(1 << 20);
    Client& c = client();
    run(c, cmd({"SET", "big", std::string(20000, 'x')}));  // larger than a 16 KiB queue
    EXPECT_EQ(replication.replica_count(), 1u);
    EXPECT_TRUE(small.session.close_after_flush);
    EXPECT_TRUE(small.session.firehose);  // nothing more is read from it
    const auto last = small.session.firehose_queue->front();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, leader_replication_text::kEvictBufferLine);
    EXPECT_EQ(batches(large).size(), 1u);
    // A queue that cannot hold even the final line: dropped without one.
    large.session.firehose_queue = std::make_unique<detail::UnsolicitedOutputQueue>(32);
    run(c, cmd({"SET", "big", "y"}));
    EXPECT_EQ(replication.replica_count(), 0u);
    EXPECT_TRUE(large.session.push.overflowed);
    EXPECT_FALSE(large.session.firehose);
}

// What the loop would send a client: at most `limit` bytes, through the writer's own steps.
std::string write_out(EndpointSession& s, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    std::string out;
    while (out.size() < limit && has_writable_output(s)) {
        const OutputPiece piece = next_output_piece(s, true);
        const std::uint64_t n = std::min<std::uint64_t>(piece.bytes.size(), limit - out.size());
        out.append(piece.bytes.data(), n);
        advance_output(s, piece.is_push, n);
    }
    return out;
}

// Where two byte streams first differ, for a message that does not print them whole.
std::string first_difference(const std::string& got, const std::string& want) {
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "";
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           "; first difference at " + std::to_string(i) + ": " + got.substr(i, 40) + " | " +
           want.substr(i, 40);
}

// A replica that has read part of a batch when it is evicted reads the rest of that batch whole,
// then the final line: not the batch again from its start, nor a cut one.
TEST_F(Leader, AnEvictedReplicaFinishesTheBatchItWasReadingBeforeTheLine) {
    Client& c = client();
    for (const bool line_fits : {true, false}) {
        SCOPED_TRACE(line_fits ? "the line fits behind the queued batches" : "only the begun batch stays");
        Client& r = replica();  // a 16 KiB queue
        auto& queue = *r.session.firehose_queue;
        write_out(r.session);  // the hello
        run(c, cmd({"SET", "a", std::string(3500, 'a')}));
        const std::string first(queue.front()->payload);
        run(c, cmd({"SET", "b", std::string(3500, 'b')}));
        std::string expected = first;
        if (line_fits) {
            queue.visit([&](const auto& record) {
                if (record.payload != first) expected.append(record.payload);
                return true;
            });
        } else {
            // A third batch leaves less room than the line needs.
            const std::uint64_t overhead =
                first.size() - 3500 + detail::UnsolicitedOutputQueue::kRecordHeaderBytes;
            const std::uint64_t room = queue.capacity() - queue.used();
            run(c, cmd({"SET", "c", std::string(room - overhead - 20, 'c')}));
            ASSERT_LT(queue.capacity() - queue.used(), leader_replication_text::kEvictBufferLine.size() + 12);
        }
        const std::string begun = write_out(r.session, 1000);
        ASSERT_EQ(begun, first.substr(0, 1000));
        run(c, cmd({"SET", "d", std::string(line_fits ? 12000 : 100, 'd')}));  // does not fit
        EXPECT_TRUE(r.session.close_after_flush);
        expected += leader_replication_text::kEvictBufferLine;
        EXPECT_EQ(first_difference(begun + write_out(r.session), expected), "");
        queue.check_invariants();
    }
}

TEST_F(Leader, ARefusedFirehoseLeavesTheClientAsItWas) {
    Client& c = client();
    EXPECT_EQ(run(c, cmd({"HELLO", "3"})).substr(0, 1), "%");
    run(c, cmd({"SUBSCRIBE", "news"}));
    run(c, cmd({"WATCH", "k"}));
    replication.set_source_live(false);
    EXPECT_EQ(run(c, cmd({"SKELDA.FIREHOSE"})), "-ERR replication source is not live\r\n");
    EXPECT_FALSE(c.session.firehose);
    EXPECT_EQ(c.session.push.channel_count, 1u);
    EXPECT_EQ(pubsub.publish("news", "m", 0), 1);
    store.set("k", "changed");
    EXPECT_EQ(run(c, cmd({"MULTI"}) + cmd({"EXEC"})), "+OK\r\n_\r\n");  // the watch still held
    // Arguments fail the ordinary arity check.
    replication.set_source_live(true);
    EXPECT_EQ(run(c, cmd({"SKELDA.FIREHOSE", "x"})).substr(0, 4), "-ERR");
    EXPECT_FALSE(c.session.firehose);
}

TEST_F(Leader, AStoreWithoutIdentityGetsOneBeforeTheHello) {
    store.set_replication_identity({});
    Client& c = client();
    const std::string hello = run(c, cmd({"SKELDA.FIREHOSE"}));
    std::string error;
    const auto h = decode_firehose_hello(hello, error);
    ASSERT_TRUE(h) << error;
    EXPECT_FALSE(h->id.empty());
    EXPECT_TRUE(store.replication_identity().present);
    EXPECT_EQ(h->id, store.replication_id());
}

TEST_F(Leader, OffsetSpaceExhaustedFailsTheRuntimeAndAssignsNothing) {
    store.set_replication_offset(std::numeric_limits<std::uint64_t>::max() - 1);
    Client& c = client();
    run(c, cmd({"MULTI"}) + cmd({"SET", "a", "1"}) + cmd({"SET", "b", "2"}) + cmd({"EXEC"}));
    EXPECT_TRUE(replication.failed());
    EXPECT_EQ(replication.failure_text(), "replication offset exhausted");
    EXPECT_EQ(store.replication_offset(), std::numeric_limits<std::uint64_t>::max() - 1);
    // Latched: nothing after it is committed, and the first reason stays.
    run(c, cmd({"SET", "c", "3"}));
    replication.fail("later");
    EXPECT_EQ(replication.failure_text(), "replication offset exhausted");
    EXPECT_EQ(store.replication_offset(), std::numeric_limits<std::uint64_t>::max() - 1);
}

TEST_F(Leader, AWriteOutsideAnyRequestIsABatchOfItsOwn) {
    Client& r = replica();
    const std::vector<std::string_view> words = {"SET", "x", "1"};
    store.set("x", "1");
    const CommandParseResult parsed = parse_command(words);
    ASSERT_TRUE(parsed.ok);
    ReplicationRuntime::replicate(&replication, store, parsed.command, "+OK\r\n");
    EXPECT_EQ(batches(r).size(), 1u);
}

TEST_F(Leader, RemovingAReplicaForgetsItAndInfoEndsWithTheKafkaLines) {
    Client& r = replica();
    replication.remove(&r.session);
    EXPECT_EQ(replication.replica_count(), 0u);
    EXPECT_FALSE(r.session.firehose);
    EXPECT_FALSE(r.session.firehose_queue);
    Client& c = client();
    const std::string info = run(c, cmd({"INFO"}));
    EXPECT_NE(info.find("# Kafka\r\nkafka_journal_enabled:0\r\nkafka_ack_mode:off\r\n\r\n"),
              std::string::npos);
}

// What the leader reports of a replica follows what the writer has taken from its queue: a batch
// counts as written only once its last byte is out, and the queued bytes are those not yet out.
TEST_F(Leader, ReplicaProgressFollowsTheBytesWrittenOut) {
    state.replica_lines = {&ReplicationRuntime::append_replica_lines, &replication};
    Client& c = client();
    run(c, cmd({"SET", "before", "1"}));
    Client& r = replica();
    const std::uint64_t joined = store.replication_offset();
    write_out(r.session);  // the hello
    auto progress = [&] { return replication.progress(r.session); };
    EXPECT_EQ(progress().written_offset, joined);
    EXPECT_EQ(progress().queued_bytes, 0u);

    run(c, cmd({"SET", "a", std::string(100, 'a')}));
    run(c, cmd({"MULTI"}) + cmd({"SET", "b", "1"}) + cmd({"SET", "c", "2"}) + cmd({"EXEC"}));
    ASSERT_EQ(store.replication_offset(), joined + 3);
    std::vector<std::string> frames;
    r.session.firehose_queue->visit([&](const auto& record) {
        frames.emplace_back(record.payload);
        return true;
    });
    ASSERT_EQ(frames.size(), 2u);
    const std::uint64_t total = frames[0].size() + frames[1].size();
    struct Step {
        std::uint64_t write;  // bytes the writer sends next
        std::uint64_t written_offset;
        std::uint64_t queued;
    };
    const Step steps[] = {
        {0, joined, total},
        {10, joined, total - 10},                                  // the first batch begun
        {frames[0].size() - 11, joined, frames[1].size() + 1},    // one byte of it left
        {1, joined + 1, frames[1].size()},                         // the first batch out whole
        {frames[1].size() - 1, joined + 1, 1},                     // the two-mutation batch begun
        {1, joined + 3, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.write);
        ASSERT_EQ(write_out(r.session, step.write).size(), step.write);
        EXPECT_EQ(progress().written_offset, step.written_offset);
        EXPECT_EQ(progress().queued_bytes, step.queued);
    }

    // INFO lists the replica in its replication section, before the memory section.
    run(c, cmd({"SET", "d", "1"}));
    const std::string info = run(c, cmd({"INFO"}));
    const std::string line = "connected_slaves:1\r\nslave0:ip=local,port=0,state=online,offset=" +
                             std::to_string(joined + 3) + ",lag=";
    const std::size_t at = info.find(line);
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_LT(info.find("# Replication"), at);
    const std::size_t end = info.find("\r\n", at + line.size());
    const std::size_t queued = info.find(",queued_bytes=", at);
    ASSERT_LT(queued, end);
    // The lag counts whole seconds since the batch was queued (0 unless this machine stalled).
    const std::string lag = info.substr(at + line.size(), queued - at - line.size());
    EXPECT_TRUE(!lag.empty() && std::all_of(lag.begin(), lag.end(), ::isdigit)) << lag;
    EXPECT_EQ(info.substr(queued, end - queued),
              ",queued_bytes=" + std::to_string(r.session.firehose_queue->payload_bytes()));
    EXPECT_EQ(info.substr(end, 12), "\r\n# Memory\r\n");
    replication.remove(&r.session);
    EXPECT_NE(run(c, cmd({"INFO"})).find("connected_slaves:0\r\n# Memory"), std::string::npos);
}

}  // namespace
}  // namespace skelda::core
