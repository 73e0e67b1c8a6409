/*
 * Follows a session's outgoing bytes from queueing to the socket. Replies are appended to output
 * and closed by record_reply(), pushes wait in their own queue, and both draw numbers from
 * push.next_sequence, which fixes the order on the wire. A writer loops over next_output_piece()
 * and advance_output(); the fixtures play that writer by hand, while later tests let
 * write_client() do it over a small socket and compare the bytes with a model keyed by number. The
 * remaining tests cover read backpressure, buffers that are mapped only after login, and the
 * memory that held_bytes() counts.
 */
#include "server/endpoint_session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

namespace skelda::core {
namespace {

struct SessionFixture : ::testing::Test {
    // The first two arguments are the capacities in bytes of the push queue and the transaction
    // buffer.
    EndpointSession s{4096, 4096, 1, false};

    // record_reply() needs the output size from before the append, since that is where the new
    // record starts.
    void reply(std::string_view bytes) {
        const std::uint64_t before = s.output.size();
        s.output.append(bytes);
        s.record_reply(before);
    }
    // The caller supplies the number and advances the counter only once the queue has accepted the
    // push, so a refused push leaves no gap in the sequence.
    void push(std::string_view bytes) {
        ASSERT_TRUE(s.push.queue.push(s.push.next_sequence, bytes));
        ++s.push.next_sequence;
    }
    // Pieces as the socket writer would send them, one write per piece.
    std::vector<std::string> drain_pieces(bool join) {
        std::vector<std::string> pieces;
        while (has_writable_output(s)) {
            const OutputPiece p = next_output_piece(s, join);
            // Copied before advance_output(), which may release the block that the piece points
            // into.
            pieces.emplace_back(p.bytes);
            advance_output(s, p.is_push, p.bytes.size());
            s.check_invariants();
        }
        return pieces;
    }
};

TEST_F(SessionFixture, EmptyReplyTakesNoSequenceNumber) {
    // Start and end are equal, so no record is made and the counter stays at 1 for the next reply.
    s.record_reply(s.output.size());
    EXPECT_TRUE(s.replies.empty());
    EXPECT_EQ(s.push.next_sequence, 1u);
    reply("+OK\r\n");
    EXPECT_EQ(s.replies.size(), 1u);
    EXPECT_EQ(s.replies[0].sequence, 1u);
    EXPECT_EQ(s.push.next_sequence, 2u);
}

TEST_F(SessionFixture, PushBetweenRepliesSplitsTheWrite) {
    reply("+r1\r\n");
    push(">p2\r\n");
    reply("+r3\r\n");
    // The numbers are 1, 2 and 3. Even with joining on, replies 1 and 3 cannot share a write
    // because push 2 belongs between them.
    EXPECT_EQ(drain_pieces(true), (std::vector<std::string>{"+r1\r\n", ">p2\r\n", "+r3\r\n"}));
}

TEST_F(SessionFixture, RepliesBeforeAPushGoOutTogether) {
    reply("+1\r\n");
    reply("+2\r\n");
    reply("+3\r\n");
    reply("+4\r\n");
    push(">5\r\n");
    EXPECT_EQ(drain_pieces(true), (std::vector<std::string>{"+1\r\n+2\r\n+3\r\n+4\r\n", ">5\r\n"}));
    reply("+6\r\n");
    reply("+7\r\n");
    EXPECT_EQ(drain_pieces(false), (std::vector<std::string>{"+6\r\n", "+7\r\n"}))
        << "ring pieces: one record each";
}

TEST_F(SessionFixture, CompactionMovesOnlyLargeWrittenPrefixes) {
    struct Case {
        std::uint64_t written, unwritten;
        bool moves;
    };
    // Written bytes are dropped when they are both many and the larger part: 70000 of 130000
    // moves, 70000 of 150000 does not, and 1000 of 1010 is too little to be worth a move.
    for (const Case c : {Case{70000, 80000, false}, Case{70000, 60000, true}, Case{1000, 10, false}}) {
        EndpointSession t{4096, 4096, 1, false};
        t.output.assign(c.written, 'w');
        t.record_reply(0);
        t.output.append(c.unwritten, 'u');
        t.record_reply(c.written);
        // Writes exactly the first reply, so one record remains whether or not the bytes move.
        advance_output(t, false, c.written);
        compact_output_if_needed(t);
        t.check_invariants();
        if (c.moves) {
            EXPECT_EQ(t.output.size(), c.unwritten);
            EXPECT_EQ(t.output_written, 0u);
            ASSERT_EQ(t.replies.size(), 1u);
            // Record ends are positions in output, so they shift with it: 130000 becomes 60000
            // once 70000 bytes are dropped.
            EXPECT_EQ(t.replies[0].end, c.unwritten);
        } else {
            EXPECT_EQ(t.output.size(), c.written + c.unwritten);
            EXPECT_EQ(t.output_written, c.written);
        }
    }
    reply("abc");
    advance_output(s, false, 3);
    compact_output_if_needed(s);
    // Output that is written completely is cleared at any size, here 3 bytes.
    EXPECT_TRUE(s.output.empty());
    EXPECT_TRUE(s.replies.empty());
}

// Stored bytes a reply sends by reference: a block holding them, as the keyspace would.
struct StoredBytes {
    explicit StoredBytes(std::string_view bytes) : block(alloc_page_block_unchecked(bytes.size())) {
        std::memcpy(block.get(), bytes.data(), bytes.size());
        size = bytes.size();
    }
    std::string_view view() const { return {block.get(), size}; }
    // A counted handle. use_count() is 1 while only this object holds the block, which lets the
    // tests see when a session has let go of it.
    PageBlock block;
    std::size_t size;
};

struct ReferenceFixture : SessionFixture {
    // add() is given no position, so the references must know which output they belong to. This
    // has to be set before the first add().
    ReferenceFixture() { s.references.output = &s.output; }
    // One reply: `before`, the referenced bytes, `after`.
    void reply_with(std::string_view before, const StoredBytes& stored, std::string_view after) {
        const std::uint64_t start = s.output.size();
        s.output.append(before);
        // The referenced bytes never enter output. Adding the reference between the two appends
        // puts its position right after `before`.
        s.references.add(stored.block.get(), stored.size, stored.block);
        s.output.append(after);
        s.record_reply(start);
    }
};

TEST_F(ReferenceFixture, ReferencedBytesGoOutInReplyOrderAroundPushes) {
    const StoredBytes v1("VALUE-ONE"), v2("VALUE-TWO");
    reply("+a\r\n");
    reply_with("$9\r\n", v1, "\r\n");
    push(">p\r\n");
    reply_with("$9\r\n", v2, "\r\n");
    reply_with("*2\r\n$9\r\n", v2, "\r\n$9\r\nVALUE-ONE\r\n");
    s.check_invariants();
    // A piece ends at a reference or a push, and output bytes between those are joined across
    // replies: "+a" goes out with the next reply's header, and one reply's closing "\r\n" with the
    // header of the one after it.
    EXPECT_EQ(drain_pieces(true),
              (std::vector<std::string>{"+a\r\n$9\r\n", "VALUE-ONE", "\r\n", ">p\r\n", "$9\r\n", "VALUE-TWO",
                                        "\r\n*2\r\n$9\r\n", "VALUE-TWO", "\r\n$9\r\nVALUE-ONE\r\n"}));
    EXPECT_EQ(v1.block.use_count(), 1) << "a written reference lets its block go at once";
    EXPECT_EQ(v2.block.use_count(), 1);
    compact_output_if_needed(s);
    EXPECT_TRUE(s.output.empty());
    EXPECT_TRUE(s.references.items.empty());
}

TEST_F(ReferenceFixture, PartialWritesOfAReferenceResumeWhereTheyStopped) {
    const StoredBytes v("0123456789");
    reply_with("$10\r\n", v, "\r\n");
    std::string sent;
    // Byte counts a socket might take, each within the piece it was given.
    const std::uint64_t steps[] = {2, 1, 3, 4};
    for (std::size_t i = 0; has_writable_output(s); ++i) {
        // Ends the test if the writer stops making progress, instead of looping for ever.
        ASSERT_LT(i, 100u);
        const std::uint64_t step = steps[i % 4];
        const OutputPiece p = next_output_piece(s, true);
        const std::uint64_t n = std::min<std::uint64_t>(step, p.bytes.size());
        sent.append(p.bytes.substr(0, n));
        advance_output(s, false, n);
        s.check_invariants();
        // The value occupies bytes 5 to 15 of the reply, after the header "$10\r\n". With 9 bytes
        // sent, 4 of them belong to the value and 6 are still unwritten; with 3 sent, the clamp
        // gives 0.
        const std::size_t value_sent = std::clamp<std::size_t>(sent.size(), 5, 15) - 5;
        EXPECT_EQ(s.references.unwritten_bytes, 10 - value_sent) << "after " << sent.size() << " bytes";
    }
    EXPECT_EQ(sent, "$10\r\n0123456789\r\n");
    EXPECT_FALSE(has_writable_output(s));
}

TEST_F(ReferenceFixture, CompactionAndCutBackKeepReferencesInPlace) {
    const StoredBytes v("referenced");
    // 70,000 written bytes, then a reply with a reference that is still unwritten.
    reply(std::string(70000, 'w'));
    advance_output(s, false, 70000);
    reply_with("$10\r\n", v, "\r\n");
    compact_output_if_needed(s);
    s.check_invariants();
    ASSERT_EQ(s.references.items.size(), 1u);
    // The position was 70005, the 70000 written bytes plus the 5-byte header, before those written
    // bytes were dropped.
    EXPECT_EQ(s.references.items[0].at, 5u) << "positions move with the output";
    // A failed command cuts its output back: its references go with it, earlier ones stay.
    const std::uint64_t before = s.output.size();
    // Output is 7 bytes long here, so the new reference lands at 12. Cutting back to 7 drops it
    // and keeps the one at 5. No record_reply() has run yet, so there is no record to undo.
    s.output.append("$10\r\n");
    s.references.add(v.block.get(), v.size, v.block);
    s.output.append("\r\n");
    s.output.resize(before);
    s.references.cut_back(before);
    s.check_invariants();
    EXPECT_EQ(s.references.items.size(), 1u);
    // One hold is the test's own and one is the remaining reference; the reference that was cut
    // back has released its hold.
    EXPECT_EQ(v.block.use_count(), 2);
    EXPECT_EQ(drain_pieces(true), (std::vector<std::string>{"$10\r\n", "referenced", "\r\n"}));
}

TEST_F(ReferenceFixture, ReferencedBytesCountTowardsBackpressure) {
    ServerConfig config;
    config.output_high_water = 4096;
    config.output_low_water = 1024;
    Client c(4096, 4096, 1, false, -1);
    c.session.references.output = &c.session.output;
    const StoredBytes v(std::string(5000, 'v'));
    c.session.output = "$5000\r\n";
    c.session.references.add(v.block.get(), v.size, v.block);
    c.session.output += "\r\n";
    c.session.record_reply(0);
    // Output itself holds only 9 bytes, far below 4096, so the pause can come only from the 5000
    // referenced bytes.
    update_read_backpressure(c, config);
    EXPECT_TRUE(c.reads_paused);
}

TEST(Backpressure, HysteresisBetweenHighAndLowWater) {
    ServerConfig config;
    config.output_high_water = 1048576;
    config.output_low_water = 262144;
    Client c(4096, 4096, 1, false, -1);
    // Replaces the whole unwritten output with n bytes. No record is made, because the amount
    // waiting is all that matters here. The paused state carries over from one call to the next,
    // so the order of the calls is part of the test.
    auto pending = [&](std::uint64_t n) {
        c.session.output.assign(n, 'x');
        c.session.output_written = 0;
        update_read_backpressure(c, config);
        return c.reads_paused;
    };
    // The pause starts at the high mark itself and ends at the low mark itself, not one byte
    // beyond.
    EXPECT_FALSE(pending(1048575));
    EXPECT_TRUE(pending(1048576));
    EXPECT_TRUE(pending(262145)) << "stays paused above the low-water mark";
    EXPECT_FALSE(pending(262144));
    // Queued pushes count too.
    ASSERT_TRUE(c.session.push.queue.push(1, std::string(3000, 'p')));
    config.output_high_water = 3000;
    config.output_low_water = 100;
    // Output is empty, so the 3000 queued push bytes reach the mark alone.
    EXPECT_TRUE(pending(0));
    config.output_high_water = 0;
    // The client was paused by the check before, so a mark of 0 also lifts a pause that is already
    // in force.
    EXPECT_FALSE(pending(1 << 24)) << "high water 0 never pauses";
}

TEST(Backpressure, BeforeLoginUnreadRepliesPauseAtAFewKiB) {
    // A stranger that never reads its NOAUTH replies is paused long before a client's mark.
    ServerConfig config;
    config.output_high_water = 1048576;
    config.output_low_water = 262144;
    Client c(4096, 4096, 1, true, -1, true);
    auto pending = [&](std::uint64_t n) {
        c.session.output.assign(n, 'x');
        c.session.output_written = 0;
        update_read_backpressure(c, config);
        return c.reads_paused;
    };
    // Before login the marks are kPreLoginOutputBytes and a quarter of it; the configured ones are
    // far higher and would not pause here.
    EXPECT_FALSE(pending(kPreLoginOutputBytes - 1));
    EXPECT_TRUE(pending(kPreLoginOutputBytes));
    EXPECT_TRUE(pending(kPreLoginOutputBytes / 4 + 1));
    EXPECT_FALSE(pending(kPreLoginOutputBytes / 4));
    config.output_high_water = 0;
    EXPECT_TRUE(pending(kPreLoginOutputBytes)) << "the pre-login bound holds even with no high-water mark";
    // Logged in, the configured marks apply again.
    c.session.authenticated = true;
    config.output_high_water = 1048576;
    // The same amount that paused the client a moment ago now lies below the configured low mark,
    // so the pause is lifted.
    EXPECT_FALSE(pending(kPreLoginOutputBytes));
    EXPECT_FALSE(pending(1048575));
    EXPECT_TRUE(pending(1048576));
}

TEST(DeferredBuffers, AStrangerHoldsNeitherQueueNorTransactionBufferUntilLogin) {
    Client c(65536, 8192, 1, true, -1, true);
    EndpointSession& s = c.session;
    EXPECT_TRUE(s.buffers_deferred());
    EXPECT_EQ(s.push.queue.capacity(), 0u);
    EXPECT_EQ(s.transaction.buffer.capacity(), 0u);
    EXPECT_FALSE(s.push.queue.push(1, "x")) << "a queue without a region refuses pushes";
    EXPECT_FALSE(has_writable_output(s));
    s.push.queue.check_invariants();
    // The baseline for the exact comparisons below, taken after the refused push to show that
    // nothing was mapped for it.
    const std::uint64_t stranger = held_bytes(c);
    EXPECT_LT(stranger, 4096u) << "a stranger holds little more than its record";
    // Before login nothing is mapped, whatever asks.
    map_buffers_after_login(s);
    EXPECT_TRUE(s.buffers_deferred());
    EXPECT_EQ(held_bytes(c), stranger);
    // The flag must be set before the call, since map_buffers_after_login() does nothing for a
    // session that is not logged in.
    s.authenticated = true;
    map_buffers_after_login(s);
    EXPECT_FALSE(s.buffers_deferred());
    EXPECT_FALSE(s.close_after_flush);
    EXPECT_EQ(s.push.queue.capacity(), 65536u);
    EXPECT_EQ(s.transaction.buffer.capacity(), 8192u);
    // Mapping adds exactly the two capacities, so held_bytes() counts the full regions and not how
    // much of them is in use.
    EXPECT_EQ(held_bytes(c), stranger + 65536 + 8192);
    EXPECT_TRUE(s.push.queue.push(1, "x"));
    const std::string_view request[] = {"SET", "k", "v"};
    EXPECT_TRUE(s.transaction.buffer.append(request));
    // Eager sessions (no login owed, rings) map at construction, as before.
    EndpointSession eager(4096, 4096, 2, true);
    EXPECT_FALSE(eager.buffers_deferred());
    EXPECT_EQ(eager.push.queue.capacity(), 4096u);
    // An eager session reports a failed mapping by throwing from its constructor, unlike a
    // deferred one, which is already connected by the time it maps.
    EXPECT_THROW(EndpointSession(0, 4096, 3, false), std::bad_alloc);
}

TEST(DeferredBuffers, BuffersThatCannotBeMappedAtLoginCloseTheSession) {
    Client c(0, 4096, 1, true, -1, true);  // a queue of 0 bytes cannot be mapped
    c.session.authenticated = true;
    map_buffers_after_login(c.session);
    // The failure comes back as a flag, not an exception. The session keeps no usable queue, so
    // later pushes are still refused.
    EXPECT_TRUE(c.session.close_after_flush);
    EXPECT_TRUE(c.session.buffers_deferred());
    EXPECT_FALSE(c.session.push.queue.push(1, "x"));
}

TEST(HeldBytes, CountsInputOutputRepliesAndTls) {
    Client c(4096, 4096, 1, false, -1);
    const std::uint64_t base = held_bytes(c);
    EXPECT_GE(base, sizeof(Client) + 8192);
    c.session.input.write_area(10000);
    // reserve() adds room but no content, so the growth checked below shows that capacity is what
    // counts.
    c.session.output.reserve(20000);
    const std::uint64_t grown = held_bytes(c);
    EXPECT_GE(grown, base + 29000);
    SSL_CTX* context = ::SSL_CTX_new(TLS_server_method());
    ASSERT_NE(context, nullptr);
    c.tls.reset(::SSL_new(context));
    EXPECT_EQ(held_bytes(c), grown + kTlsStateBytes);
    // The larger handshake figure replaces kTlsStateBytes, not adds to it, and applies only
    // between started and done.
    c.tls_handshake_started = true;
    EXPECT_EQ(held_bytes(c), grown + kTlsHandshakeBytes) << "an unfinished handshake holds record buffers";
    c.tls_handshake_done = true;
    EXPECT_EQ(held_bytes(c), grown + kTlsStateBytes);
    c.tls.reset();
    ::SSL_CTX_free(context);
}

// fds[0] is the writing side and fds[1] the peer. The small send buffer forces partial writes.
// Both ends are non-blocking, so a full socket returns to the writer and read_all() stops when
// nothing is left. A dup() of fds[0] shares these settings.
struct SocketPair {
    SocketPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    }
    // Closes only the pair's own descriptors, which is why the tests hand a Client a dup() and not
    // fds[0] itself.
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string read_all() {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
            // An empty socket, the end of the stream and an error all end the loop the same way,
            // so callers cannot tell them apart.
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    int fds[2];
};

// Writes out what the session still holds and compares all the peer received with the model's
// replies in sequence order.
void finish_and_compare(Client& c, const ServerConfig& config, SocketPair& pair, std::string& received,
                        const std::map<std::uint64_t, std::string>& model) {
    // Reading after each write makes room for the next one. The bound ends the loop if no progress
    // is made, and the comparison below then fails.
    for (int i = 0; i < 100000 && has_writable_output(c.session); ++i) {
        ASSERT_TRUE(write_client(c, config));
        received += pair.read_all();
    }
    received += pair.read_all();
    std::string expected;
    // std::map iterates by ascending key, which here is the sequence order.
    for (const auto& [seq, bytes] : model) expected += bytes;
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

// Model: the bytes of every reply and push keyed by sequence number; whatever the socket takes
// per write, the peer must receive them in sequence order, each exactly once.
TEST(WriteClient, RandomizedInterleavingThroughASmallSocket) {
    // A fixed seed repeats the same steps on every run, so a failure can be reproduced.
    std::mt19937_64 rng(99);
    ServerConfig config;
    config.output_high_water = 0;
    SocketPair pair;
    Client c(65536, 4096, 1, false, ::dup(pair.fds[0]));  // the client owns its descriptor
    EndpointSession& s = c.session;
    std::map<std::uint64_t, std::string> model;
    std::string received;
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 4);
        // A run of one letter followed by the step number makes lost, repeated or swapped pieces
        // show up in the comparison. It is never empty, so each reply is sure to take a number.
        std::string bytes(1 + rng() % 3000, static_cast<char>('a' + step % 26));
        bytes += std::to_string(step);
        if (op == 0) {
            const std::uint64_t seq = s.push.next_sequence;
            // The queue may be full. A refused push must change neither the model nor the counter.
            if (s.push.queue.push(seq, bytes)) {
                model[seq] = bytes;
                ++s.push.next_sequence;
            }
        } else if (op == 1) {
            // Stored before record_reply(), which gives the reply this number and moves the
            // counter on.
            model[s.push.next_sequence] = bytes;
            const std::uint64_t before = s.output.size();
            s.output += bytes;
            s.record_reply(before);
        } else if (op == 2) {
            ASSERT_TRUE(write_client(c, config));
            s.check_invariants();
        } else {
            received += pair.read_all();
        }
    }
    finish_and_compare(c, config, pair, received, model);
}

// The same model with replies that carry referenced bytes, whose stored copies are then changed
// in place as a careless store would not be allowed to: the model holds what the reply meant.
TEST(WriteClient, RandomizedReferencedRepliesThroughASmallSocket) {
    std::mt19937_64 rng(7);
    ServerConfig config;
    config.output_high_water = 0;
    SocketPair pair;
    Client c(65536, 4096, 1, false, ::dup(pair.fds[0]));
    EndpointSession& s = c.session;
    s.references.output = &s.output;
    std::map<std::uint64_t, std::string> model;
    std::vector<PageBlock> held;  // what the "store" still holds
    std::string received;
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 5);
        std::string bytes(1 + rng() % 3000, static_cast<char>('a' + step % 26));
        bytes += std::to_string(step);
        if (op == 0) {
            const std::uint64_t seq = s.push.next_sequence;
            if (s.push.queue.push(seq, bytes)) {
                model[seq] = bytes;
                ++s.push.next_sequence;
            }
        } else if (op == 1 || op == 2) {
            // A reply of up to three referenced runs between output bytes.
            std::string expected;
            const std::uint64_t before = s.output.size();
            const int runs = 1 + static_cast<int>(rng() % 3);
            for (int r = 0; r < runs; ++r) {
                const std::string lead = "<" + std::to_string(r) + ">";
                s.output += lead;
                expected += lead;
                PageBlock block = alloc_page_block_unchecked(bytes.size());
                std::memcpy(block.get(), bytes.data(), bytes.size());
                s.references.add(block.get(), bytes.size(), block);
                expected += bytes;
                // In about half the cases the local handle is dropped at the end of the turn. The
                // session's reference is then the only owner and must keep the bytes alive until
                // they are written.
                if (rng() % 2 == 0) held.push_back(std::move(block));  // else the key is gone
            }
            s.output += "\r\n";
            expected += "\r\n";
            s.record_reply(before);
            // record_reply() has already moved the counter on, so the reply's own number is one
            // less.
            model[s.push.next_sequence - 1] = expected;
        } else if (op == 3) {
            ASSERT_TRUE(write_client(c, config));
            s.check_invariants();
        } else {
            received += pair.read_all();
        }
    }
    finish_and_compare(c, config, pair, received, model);
    for (const PageBlock& b : held) EXPECT_EQ(b.use_count(), 1) << "every written reference let go";
}

TEST(WriteClient, CloseRequestedClosesOnlyAfterEverythingIsWritten) {
    ServerConfig config;
    SocketPair pair;
    Client c(4096, 4096, 1, false, ::dup(pair.fds[0]));
    c.close_requested = true;
    const std::string big(1 << 20, 'z');
    // 1 MiB is far more than the socket takes at once, so the first write has to leave a
    // remainder.
    c.session.output = big;
    c.session.record_reply(0);
    ASSERT_TRUE(write_client(c, config)) << "socket full: stays open";
    std::string got;
    bool closed = false;
    for (int i = 0; i < 100000 && !closed; ++i) {
        got += pair.read_all();
        // false tells the caller to close the client. The size check below proves that it came
        // only after the last byte was written.
        closed = !write_client(c, config);
    }
    got += pair.read_all();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.size(), big.size());
}

TEST(WriteClient, PeerGoneIsAWriteFailure) {
    ServerConfig config;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // The client takes over fds[0], so the test does not close it. SIGPIPE is ignored by now, as
    // writing to a closed peer could otherwise end the process; that setting lasts for the rest of
    // the run.
    Client c(4096, 4096, 1, false, fds[0]);
    c.session.output = "+OK\r\n";
    c.session.record_reply(0);
    EXPECT_FALSE(write_client(c, config));
}

}  // namespace
}  // namespace skelda::core
