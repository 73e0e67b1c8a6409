/*
 * Feeds raw request bytes to a session and compares the exact reply bytes, without a socket. Input
 * is appended to the session, process_buffered_commands frames and runs what is complete, and
 * replies collect in the session's output, while published messages go to its push queue. The
 * tests cover transactions, watches, subscriptions, login limits, paused reading, input split at
 * arbitrary points and the wiping of passwords. Others call single steps directly: choosing the
 * wire mode, flushing replies into a ring, and listing the credentials a queued transaction would
 * check.
 */
#include "server/session_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "command/framer/resp_parser.h"
#include "server/ring_loop.h"
#include "server/server_runtime.h"
#include "store/store.h"

namespace skelda::core {
namespace {

// Encodes a request as a RESP array of bulk strings, with lengths taken from the views, so
// arguments may contain CRLF.
std::string cmd(std::initializer_list<std::string_view> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (auto a : args) out += "$" + std::to_string(a.size()) + "\r\n" + std::string(a) + "\r\n";
    return out;
}

// The context refers to the members above it, so it must stay declared after them. The client
// comes last and is destroyed first, hence the tests that subscribe take it out of the registry
// themselves.
struct DispatchFixture : ::testing::Test {
    Store store{StoreOptions{}};
    ServerConfig config;
    detail::WatchRegistry watches;
    BlockingListRegistry blocked;
    ReplicationRuntime replication;
    detail::PubSubRegistry pubsub;
    DumpWorldRuntime snapshot;
    ServerState state;
    DispatchContext ctx{store, watches, blocked, replication, pubsub, snapshot, config, state, nullptr};
    Client client{4096, 4096, 1, false, -1};

    // Returns just the output added by this call. Nothing flushes the session here, so earlier
    // replies stay in the buffer and are cut off by the starting size.
    std::string run(const std::string& bytes) {
        EndpointSession& s = client.session;
        const std::uint64_t from = s.output.size();
        s.input += bytes;
        process_buffered_commands(client, ctx);
        s.check_invariants();
        EXPECT_EQ(replication.request_depth(), 0u) << "every request closed";
        return s.output.substr(from);
    }
};

TEST_F(DispatchFixture, TransactionsQueueAbortAndReplay) {
    EXPECT_EQ(run(cmd({"MULTI"}) + cmd({"SET", "k", "v"}) + cmd({"GET", "k"}) + cmd({"EXEC"})),
              "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n+OK\r\n$1\r\nv\r\n");
    const std::string aborted = run(cmd({"MULTI"}) + cmd({"NOSUCH"}) + cmd({"EXEC"}));
    // The abort line is 62 bytes long, so this asserts that it is the last reply while leaving the
    // wording of the unknown-command error open. If the line were absent, rfind would give npos
    // and the comparison would fail.
    EXPECT_EQ(aborted.rfind("-EXECABORT Transaction discarded because of previous errors.\r\n"),
              aborted.size() - 62);
    // A refused inner MULTI leaves the outer transaction open, so the first DISCARD succeeds and
    // just the second has nothing to discard.
    EXPECT_EQ(run(cmd({"MULTI"}) + cmd({"MULTI"}) + cmd({"DISCARD"}) + cmd({"DISCARD"})),
              "+OK\r\n-ERR MULTI calls can not be nested\r\n+OK\r\n-ERR DISCARD without MULTI\r\n");
    EXPECT_EQ(run(cmd({"MULTI"}) + cmd({"WATCH", "k"}) + cmd({"DISCARD"})),
              "+OK\r\n-ERR WATCH inside MULTI is not allowed\r\n+OK\r\n");
}

TEST_F(DispatchFixture, TransactionBufferOverflowIsReportedAtExec) {
    const std::string big(5000, 'x');  // more than the 4096-byte transaction buffer
    // The second SET would fit by itself but gets the same error: once a command has been lost,
    // the transaction can no longer run as the client wrote it, and EXEC must refuse it whole.
    const std::string out =
        run(cmd({"MULTI"}) + cmd({"SET", "k", big}) + cmd({"SET", "k", "small"}) + cmd({"EXEC"}));
    const std::string limit = "-ERR transaction exceeds the configured 4096-byte buffer limit\r\n";
    EXPECT_EQ(out,
              "+OK\r\n" + limit + limit +
                  "-EXECABORT Transaction discarded because its 4096-byte buffer limit was exceeded.\r\n");
}

TEST_F(DispatchFixture, WatchedKeyChangedMakesExecNull) {
    detail::StoreHookContext hooks{&watches, &blocked};
    // The hooks tell the watch registry about writes made directly to the store. The store
    // outlives this local struct, so they have to be cleared before the test returns.
    detail::install_store_hooks(store, &hooks);
    EXPECT_EQ(run(cmd({"WATCH", "w"})), "+OK\r\n");
    store.set("w", "other");  // another connection's write
    // The commands are still queued as usual; the change to the watched key shows at EXEC, which
    // answers with a null array and runs nothing.
    EXPECT_EQ(run(cmd({"MULTI"}) + cmd({"SET", "w", "mine"}) + cmd({"EXEC"})), "+OK\r\n+QUEUED\r\n*-1\r\n");
    detail::clear_store_hooks(store);
}

TEST_F(DispatchFixture, SubscribedModeInResp2) {
    // Sent as an inline command, and before the subscription, so the reply is the simple string.
    // Once subscribed, PING answers with an array.
    EXPECT_EQ(run("PING\r\n"), "+PONG\r\n");
    EXPECT_EQ(run(cmd({"SUBSCRIBE", "c"})), "*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n");
    EXPECT_EQ(run(cmd({"GET", "k"})), "-ERR Can't execute this command while subscribed to a channel\r\n");
    EXPECT_EQ(run(cmd({"PING"})), "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
    EXPECT_EQ(run(cmd({"PING", "hi"})), "*2\r\n$4\r\npong\r\n$2\r\nhi\r\n");
    // Without arguments it drops every channel. The remaining count of 0 ends subscribed mode, so
    // the GET that follows is run again and finds no key.
    EXPECT_EQ(run(cmd({"UNSUBSCRIBE"})), "*3\r\n$11\r\nunsubscribe\r\n$1\r\nc\r\n:0\r\n");
    EXPECT_EQ(run(cmd({"GET", "k"})), "$-1\r\n");
    // The registry must let go of the session's push state before the client is destroyed.
    pubsub.remove(client.session.push);
}

TEST_F(DispatchFixture, PubSubInsideExecAndAcrossProtocols) {
    // SUBSCRIBE's confirmation is the first element of the EXEC reply, and the :1 after it is
    // PUBLISH counting this same session as a receiver. The message itself stays out of the reply
    // and waits in the push queue.
    EXPECT_EQ(run(cmd({"MULTI"}) + cmd({"SUBSCRIBE", "c"}) + cmd({"PUBLISH", "c", "m"}) + cmd({"EXEC"})),
              "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n:1\r\n");
    auto queued = client.session.push.queue.front();
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->payload, "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$1\r\nm\r\n");
    pubsub.remove(client.session.push);
}

TEST_F(DispatchFixture, AuthGateAndPreAuthLimits) {
    client.session.auth_enabled = client.session.auth_required = true;
    client.session.authenticated = false;
    EXPECT_EQ(run(cmd({"PING"}) + cmd({"GET", "k"})),
              "-NOAUTH Authentication required.\r\n-NOAUTH Authentication required.\r\n");
    // Being refused for want of a login does not end the connection; going over the size limits
    // does.
    EXPECT_FALSE(client.close_requested);
    // A partial oversized header is refused before its body arrives, and the connection closes.
    EXPECT_EQ(run("*2\r\n$4\r\nAUTH\r\n$100000\r\n"), "-ERR Protocol error: bulk length is too large\r\n");
    EXPECT_TRUE(client.close_requested);
    // The rest of the oversized request has no use, so the input is dropped and the error is not
    // produced a second time.
    EXPECT_TRUE(client.session.input.empty());
}

TEST_F(DispatchFixture, PausedUnauthenticatedInputIsCheckedBeforeTheParserSeesIt) {
    // Each reply is 34 bytes: one stays below the mark of 64, two make 68 and reach it.
    config.output_high_water = 64;  // two NOAUTH replies pause reading
    config.output_low_water = 16;
    client.session.auth_enabled = client.session.auth_required = true;
    client.session.authenticated = false;
    // A header without its 20000-byte body, placed behind the two requests that cause the pause.
    const std::string oversized = "*2\r\n$3\r\nGET\r\n$20000\r\n";
    EXPECT_EQ(run(cmd({"PING"}) + cmd({"PING"}) + oversized),
              "-NOAUTH Authentication required.\r\n-NOAUTH Authentication required.\r\n");
    EXPECT_TRUE(client.reads_paused);
    EXPECT_EQ(client.session.input.view().substr(client.session.input.size() - oversized.size()), oversized)
        << "held back, not judged while paused";
    // The body has not arrived, yet this counts as complete, because the header alone is enough
    // for an answer. If it did not, nothing would bring the session back to it after the pause.
    EXPECT_TRUE(has_complete_request(client.session)) << "the drain loop must come back to it";
    // The peer reads its replies; the held-back request is then judged.
    advance_output(client.session, false, client.session.output.size());
    compact_output_if_needed(client.session);
    // No new bytes: the call just resumes with an emptied output, which is under the low mark, and
    // reaches the held-back header.
    EXPECT_EQ(run(""), "-ERR Protocol error: bulk length is too large\r\n");
    EXPECT_TRUE(client.close_requested);
}

// The replies do not depend on how the bytes arrived: one read, one byte per read, or reads of
// a few hundred bytes; before login too, where requests are framed one at a time.
TEST_F(DispatchFixture, RepliesDoNotDependOnHowTheBytesArrive) {
    const std::string value(3000, 'v');
    // Mixes array and inline requests, a value longer than several reads, a transaction and an
    // argument containing CRLF, then ends in a malformed length so that the session closes.
    const std::string authenticated = cmd({"SET", "k", value}) + "GET k\r\n" + cmd({"MULTI"}) +
                                      cmd({"INCR", "n"}) + cmd({"EXEC"}) + cmd({"ECHO", "a\r\nb"}) +
                                      "*1\r\n$x\r\n";
    // The last key is over the limit for a session without a login. Read in small pieces, the
    // session closes on its header, long before the 20000 bytes are in.
    const std::string anonymous = cmd({"PING"}) + "GET k\r\n" + cmd({"GET", std::string(20000, 'k')});
    for (const bool login : {false, true}) {
        const std::string& wire = login ? anonymous : authenticated;
        std::vector<std::string> outputs;
        for (const std::size_t piece : {wire.size(), std::size_t{1}, std::size_t{333}}) {
            // A new store for each round: INCR must start from an absent key each time to answer
            // 1.
            Store fresh{StoreOptions{}};
            DispatchContext context{fresh,    watches, blocked, replication, pubsub,
                                    snapshot, config,  state,   nullptr};
            Client c{4096, 4096, 1, false, -1};
            c.session.auth_enabled = c.session.auth_required = login;
            // Here login means that one is required and has not happened.
            c.session.authenticated = !login;
            // Stops feeding once the session asks to close, as a server would stop reading.
            for (std::size_t at = 0; at < wire.size() && !c.close_requested; at += piece) {
                c.session.input += std::string_view(wire).substr(at, piece);
                process_buffered_commands(c, context);
                // Checked after each piece, so a parser state broken halfway through a request is
                // caught at that byte and not at the end.
                c.session.parser.check_invariants();
                c.session.check_invariants();
            }
            EXPECT_TRUE(c.close_requested) << "the bad last request closes, piece " << piece;
            outputs.push_back(c.session.output);
        }
        EXPECT_EQ(outputs[1], outputs[0]) << "login " << login;
        EXPECT_EQ(outputs[2], outputs[0]) << "login " << login;
        if (login) {
            EXPECT_EQ(outputs[0],
                      "-NOAUTH Authentication required.\r\n-NOAUTH Authentication required.\r\n"
                      "-ERR Protocol error: bulk length is too large\r\n");
        } else {
            EXPECT_EQ(outputs[0], "+OK\r\n$3000\r\n" + value +
                                      "\r\n+OK\r\n+QUEUED\r\n*1\r\n:1\r\n$4\r\na\r\nb\r\n"
                                      "-ERR Protocol error: invalid bulk length\r\n");
        }
    }
}

// A large argument that trickles in through many reads is framed once it is whole, arrives
// intact, and the input grows to a small multiple of it, not without bound.
TEST_F(DispatchFixture, LargeArgumentInManyReads) {
    std::string value(1 << 20, 'x');
    // Marks at a spacing of 4099, which does not line up with the 1000-byte reads, so a lost,
    // repeated or shifted piece changes the result.
    for (std::size_t i = 0; i < value.size(); i += 4099) value[i] = static_cast<char>('a' + i % 26);
    const std::string wire = cmd({"ECHO", value});
    EndpointSession& s = client.session;
    std::size_t peak = 0;
    for (std::size_t at = 0; at < wire.size(); at += 1000) {
        const std::size_t n = std::min<std::size_t>(1000, wire.size() - at);
        // Bytes are written straight into the input's own storage and count as input once
        // committed, so the pointer has to be used before the input is touched again.
        char* area = s.input.write_area(n);
        std::memcpy(area, wire.data() + at, n);
        s.input.commit(n);
        peak = std::max(peak, s.input.capacity());
        process_buffered_commands(client, ctx);
        // No output until the very last byte is in, and the whole reply right after it.
        ASSERT_EQ(s.output.empty(), at + n < wire.size()) << "read at " << at;
    }
    EXPECT_LE(peak, 4 * wire.size()) << "the input grows geometrically, to a small multiple";
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(s.output == "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n")
        << "the argument arrived intact";
    EXPECT_TRUE(s.input.empty());
    EXPECT_LT(s.input.capacity(), peak) << "a drained input does not keep its peak";
}

// A session that stays open after a protocol error (a ring's) still closes on a request over
// the pre-authentication caps; a malformed one is answered and the session goes on.
TEST_F(DispatchFixture, RingSessionClosesOnlyOverThePreAuthCaps) {
    struct Case {
        std::string wire;
        std::string reply;
        bool closes;
    };
    // The first two rows go over a size limit with nothing but a header: a bulk of 100000 bytes
    // and an array of 11 elements. The third is merely malformed.
    const Case cases[] = {
        {"*2\r\n$4\r\nAUTH\r\n$100000\r\n", "-ERR Protocol error: bulk length is too large\r\n", true},
        {"*11\r\n", "-ERR Protocol error: multibulk length is too large\r\n", true},
        {"*1\r\n$x\r\n", "-ERR Protocol error: invalid bulk length\r\n", false},
    };
    for (const Case& c : cases) {
        EndpointSession s(4096, 4096, 1, true);
        // The session's own close_after_flush is the flag to be raised, so the close waits until
        // the error reply has been written.
        const CommandExecutionOptions options = session_options(s, ctx, &s.close_after_flush, nullptr);
        // Set by hand because this test skips decide_wire_mode.
        s.push.wire_mode = kWireResp2;
        s.input += c.wire;
        process_resp_input(s, nullptr, &s.close_after_flush, ctx, options, false);
        EXPECT_EQ(s.output, c.reply) << c.wire;
        EXPECT_EQ(s.close_after_flush, c.closes) << c.wire;
        // The offending bytes go in all three cases; a session that stays open would otherwise
        // meet the same error again.
        EXPECT_TRUE(s.input.empty()) << c.wire;
    }
}

TEST_F(DispatchFixture, WireModeWaitsForTheFirstBytes) {
    // A connection that closes before sending anything is asked with empty input.
    EndpointSession s(4096, 4096, 1, false);
    EXPECT_FALSE(decide_wire_mode(s, true));
    EXPECT_EQ(s.push.wire_mode, kWireUndecided);
    // Four bytes match the start of the 8-byte opening sequence but do not settle it, so the mode
    // stays open and the bytes stay in the input.
    s.input += "SKEL";
    EXPECT_FALSE(decide_wire_mode(s, true));
    s.input += "DAS!";
    EXPECT_TRUE(decide_wire_mode(s, true));
    EXPECT_EQ(s.push.wire_mode, kWireSbe);
    // The opening sequence is consumed with the decision, so the first request starts at the front
    // of the input.
    EXPECT_TRUE(s.input.empty());
}

TEST_F(DispatchFixture, NothingRunsAfterQuit) {
    // Both requests arrive together, so the SET is already buffered when QUIT runs and has to be
    // left there.
    EXPECT_EQ(run(cmd({"QUIT"}) + cmd({"SET", "after", "quit"})), "+OK\r\n");
    EXPECT_TRUE(client.close_requested);
    EXPECT_FALSE(store.get("after").has_value());
}

TEST_F(DispatchFixture, AuthArgumentsAreWipedInTheParserBuffer) {
    std::string request = cmd({"AUTH", "user", "topsecret"});
    // The views point into the parser's buffer, so wiping through them changes the buffer itself.
    // The lengths stay the same: four zero bytes for the user, nine for the password, and the
    // command name is kept.
    std::vector<std::string_view> args;
    RespParser parser;
    parser.append(request);
    ASSERT_TRUE(parser.pop_into(args));
    scrub_auth_request(args);
    EXPECT_EQ(args[1], std::string(4, '\0'));
    EXPECT_EQ(args[2], std::string(9, '\0'));
    EXPECT_EQ(args[0], "AUTH");
    EXPECT_TRUE(equals_ascii_ci("hello", "HELLO"));
    EXPECT_FALSE(equals_ascii_ci("hell0", "HELLO"));
    // These two bytes differ by 0x20, just as e and E do, so folding by that bit without a range
    // check would wrongly call them equal.
    EXPECT_FALSE(equals_ascii_ci("\xe9", "\xc9")) << "only a-z fold";
}

// The session's input keeps the bytes of requests that ran; no password may be among them, on
// any way a login takes: a plain AUTH, HELLO with AUTH, the wrong arity, and AUTH inside MULTI.
TEST_F(DispatchFixture, NoPasswordStaysInTheInputAfterItsRequest) {
    // All the passwords share the text topsecret, so one search covers each way in. The closing
    // GET leaves a recognisable request behind them.
    run(cmd({"SET", "k", "v"}) + cmd({"AUTH", "user", "topsecret-1"}) +
        cmd({"HELLO", "2", "AUTH", "user", "topsecret-2"}) + cmd({"AUTH", "a", "b", "topsecret-3"}) +
        cmd({"MULTI"}) + cmd({"AUTH", "topsecret-4"}) + cmd({"EXEC"}) + cmd({"GET", "k"}));
    const RequestInput& input = client.session.input;
    ASSERT_TRUE(input.empty());
    // Looks at the full capacity, including bytes already consumed, since that is where an old
    // password would remain.
    const std::string_view storage(input.data(), input.capacity());  // empty: data() is its start
    EXPECT_EQ(storage.find("topsecret"), std::string_view::npos);
    // Guards the check above: had the input released its storage, the search for passwords would
    // pass without proving anything.
    EXPECT_NE(storage.find("GET"), std::string_view::npos) << "the input kept its storage";
}

TEST_F(DispatchFixture, ProtocolErrorClosesAfterTheReply) {
    EXPECT_EQ(run("*1\r\n$x\r\n"), "-ERR Protocol error: invalid bulk length\r\n");
    EXPECT_TRUE(client.close_requested);
}

TEST(RingFlush, OnePieceNeverSpansTwoReplyRecords) {
    const std::string path = "/tmp/skelda-flush-" + std::to_string(::getpid());
    auto m = ring::Mapping::create(path, 4096, 4096, false);
    ASSERT_TRUE(m);
    ring::Producer producer = ring::make_reply_producer(*m);
    ring::Consumer consumer = ring::make_reply_consumer(*m);
    EndpointSession s(4096, 4096, 1, false);
    // record_reply gets the output size from before the append, which marks where this reply
    // starts; the flush cuts records at such marks.
    auto reply = [&](const std::string& bytes) {
        const std::uint64_t before = s.output.size();
        s.output += bytes;
        s.record_reply(before);
    };
    reply("+one\r\n");
    // Queued between two replies with the next sequence number, which fixes its place between them
    // in the ring.
    ASSERT_TRUE(s.push.queue.push(s.push.next_sequence++, ">push\r\n"));
    reply("+two\r\n");
    reply(std::string(3000, 'b'));  // larger than one record: cut at the largest payload
    EXPECT_TRUE(detail::flush_to_ring(s, producer));
    std::vector<std::string> records;
    while (auto r = consumer.front()) {
        records.emplace_back(reinterpret_cast<char*>(r->payload), r->length);
        consumer.pop();
        // Popping frees space, so flushing again here lets the loop finish however many records
        // one call manages to write.
        detail::flush_to_ring(s, producer);
    }
    // Three small records and two for the long reply. The small ones would fit together in one
    // record but must stay apart; 3000 bytes split into 1984 and 1016.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], "+one\r\n");
    EXPECT_EQ(records[1], ">push\r\n");
    EXPECT_EQ(records[2], "+two\r\n");
    EXPECT_EQ(records[3].size(), 1984u);
    EXPECT_EQ(records[4].size(), 3000u - 1984u);
    EXPECT_TRUE(s.all_output_written());
    ::unlink(path.c_str());
}

// The pairs an EXEC would verify: AUTH with and without a user, HELLO's AUTH clause, each distinct
// pair once in the order first queued; nothing when the EXEC would not replay.
TEST(TransactionCredentials, PairsTheReplayWouldVerify) {
    detail::TransactionState t(4096);
    const std::vector<std::vector<std::string_view>> queued = {
        {"SET", "k", "v"},
        {"auth", "alice", "pw"},
        {"AUTH", "only-password"},
        {"AUTH", "alice", "pw"},                                  // repeated pair
        {"HELLO", "3", "SETNAME", "n", "AUTH", "bob", "pb"},
        {"HELLO", "3", "AUTH", "bob", "pb", "AUTH", "x", "y"},    // refused: AUTH twice
        {"HELLO", "3", "AUTH", "carol"},                          // refused: too few values
        {"AUTH", "a", "b", "c"},                                  // refused by its arity
        {"AUTH", "default", "only-password"},                     // the same pair as the second
    };
    for (const auto& request : queued) ASSERT_TRUE(t.buffer.append(request));
    std::vector<std::string> words;
    // The result is one flat list in which user and password alternate.
    transaction_credentials(t, words);
    EXPECT_TRUE(words.empty()) << "no MULTI: nothing replays";
    // With the transaction open, nine queued requests give three pairs. An AUTH with a password
    // alone stands for the user default, so the last entry repeats the second pair. HELLO's AUTH
    // clause is found after SETNAME too, and the HELLO that names AUTH twice adds neither of its
    // pairs.
    t.in_multi = true;
    transaction_credentials(t, words);
    const std::vector<std::string> expected = {"alice", "pw", "default", "only-password", "bob", "pb"};
    EXPECT_EQ(words, expected);
    // The unary plus turns each lambda into a plain function pointer; the list needs a single
    // element type.
    for (auto refuse : {+[](detail::TransactionState& s) { s.dirty = true; },
                        +[](detail::TransactionState& s) { s.abort_reason = detail::kAbortRefusedCommand; },
                        +[](detail::TransactionState& s) { s.abort_reason = detail::kAbortBufferOverflow; }}) {
        // Built afresh for each round, so every reason for refusal is tested by itself.
        detail::TransactionState copy(4096);
        for (const auto& request : queued) ASSERT_TRUE(copy.buffer.append(request));
        copy.in_multi = true;
        refuse(copy);
        words.clear();
        transaction_credentials(copy, words);
        EXPECT_TRUE(words.empty());
    }
}

}  // namespace
}  // namespace skelda::core
