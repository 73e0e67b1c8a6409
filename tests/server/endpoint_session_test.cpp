#include "server/endpoint_session.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

namespace skelda::core {
namespace {

struct SessionFixture : ::testing::Test {
    EndpointSession s{4096, 4096, 1, false};

    void reply(std::string_view bytes) {
        const std::uint64_t before = s.output.size();
        s.output.append(bytes);
        s.record_reply(before);
    }
    void push(std::string_view bytes) {
        ASSERT_TRUE(s.push.queue.push(s.push.next_sequence, bytes));
        ++s.push.next_sequence;
    }
    // Pieces as the socket writer would send them, one write per piece.
    std::vector<std::string> drain_pieces(bool join) {
        std::vector<std::string> pieces;
        while (has_writable_output(s)) {
            const OutputPiece p = next_output_piece(s, join);
            pieces.emplace_back(p.bytes);
            advance_output(s, p.is_push, p.bytes.size());
            s.check_invariants();
        }
        return pieces;
    }
};

TEST_F(SessionFixture, EmptyReplyTakesNoSequenceNumber) {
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
    for (const Case c : {Case{70000, 80000, false}, Case{70000, 60000, true}, Case{1000, 10, false}}) {
        EndpointSession t{4096, 4096, 1, false};
        t.output.assign(c.written, 'w');
        t.record_reply(0);
        t.output.append(c.unwritten, 'u');
        t.record_reply(c.written);
        advance_output(t, false, c.written);
        compact_output_if_needed(t);
        t.check_invariants();
        if (c.moves) {
            EXPECT_EQ(t.output.size(), c.unwritten);
            EXPECT_EQ(t.output_written, 0u);
            ASSERT_EQ(t.replies.size(), 1u);
            EXPECT_EQ(t.replies[0].end, c.unwritten);
        } else {
            EXPECT_EQ(t.output.size(), c.written + c.unwritten);
            EXPECT_EQ(t.output_written, c.written);
        }
    }
    reply("abc");
    advance_output(s, false, 3);
    compact_output_if_needed(s);
    EXPECT_TRUE(s.output.empty());
    EXPECT_TRUE(s.replies.empty());
}

TEST(Backpressure, HysteresisBetweenHighAndLowWater) {
    ServerConfig config;
    config.output_high_water = 1048576;
    config.output_low_water = 262144;
    Client c(4096, 4096, 1, false, -1);
    auto pending = [&](std::uint64_t n) {
        c.session.output.assign(n, 'x');
        c.session.output_written = 0;
        update_read_backpressure(c, config);
        return c.reads_paused;
    };
    EXPECT_FALSE(pending(1048575));
    EXPECT_TRUE(pending(1048576));
    EXPECT_TRUE(pending(262145)) << "stays paused above the low-water mark";
    EXPECT_FALSE(pending(262144));
    // Queued pushes count too.
    ASSERT_TRUE(c.session.push.queue.push(1, std::string(3000, 'p')));
    config.output_high_water = 3000;
    config.output_low_water = 100;
    EXPECT_TRUE(pending(0));
    config.output_high_water = 0;
    EXPECT_FALSE(pending(1 << 24)) << "high water 0 never pauses";
}

struct SocketPair {
    SocketPair() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::string read_all() {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    int fds[2];
};

// Model: the bytes of every reply and push keyed by sequence number; whatever the socket takes
// per write, the peer must receive them in sequence order, each exactly once.
TEST(WriteClient, RandomizedInterleavingThroughASmallSocket) {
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
        std::string bytes(1 + rng() % 3000, static_cast<char>('a' + step % 26));
        bytes += std::to_string(step);
        if (op == 0) {
            const std::uint64_t seq = s.push.next_sequence;
            if (s.push.queue.push(seq, bytes)) {
                model[seq] = bytes;
                ++s.push.next_sequence;
            }
        } else if (op == 1) {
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
    for (int i = 0; i < 100000 && has_writable_output(s); ++i) {
        ASSERT_TRUE(write_client(c, config));
        received += pair.read_all();
    }
    received += pair.read_all();
    std::string expected;
    for (auto& [seq, bytes] : model) expected += bytes;
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST(WriteClient, CloseRequestedClosesOnlyAfterEverythingIsWritten) {
    ServerConfig config;
    SocketPair pair;
    Client c(4096, 4096, 1, false, ::dup(pair.fds[0]));
    c.close_requested = true;
    const std::string big(1 << 20, 'z');
    c.session.output = big;
    c.session.record_reply(0);
    ASSERT_TRUE(write_client(c, config)) << "socket full: stays open";
    std::string got;
    bool closed = false;
    for (int i = 0; i < 100000 && !closed; ++i) {
        got += pair.read_all();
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
    Client c(4096, 4096, 1, false, fds[0]);
    c.session.output = "+OK\r\n";
    c.session.record_reply(0);
    EXPECT_FALSE(write_client(c, config));
}

}  // namespace
}  // namespace skelda::core
