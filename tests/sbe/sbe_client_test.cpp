/*
 * Drives the SBE client against upstreams that live in the test process, one over a Unix socket
 * and one over a shared-memory ring. An upstream helper sets up its end, opens or waits for a
 * client, and then feeds it frames built by the small helpers below. The tests follow one
 * exchange: the preamble at open, a PSubscribe encoded into the client's request buffer,
 * finish_pubsub waiting for acknowledgements while early messages collect in pending, then
 * poll_pubsub handing out messages one by one. Replies are often queued before the request is
 * sent, which lets a single thread play both sides.
 */
#include "sbe/client/sbe_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "sbe/codec/sbe_replies.h"

namespace skelda::core {
namespace {

using namespace std::chrono_literals;

// Owns a new directory under /tmp and deletes it with its contents. Holders declare it as their
// first member, so it is destroyed after the members that follow it.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/sbeclientXXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// ---- frames an upstream sends -----------------------------------------------------------------

std::string push(std::uint8_t kind, std::uint32_t count, std::string_view pattern, std::string_view channel,
                 std::string_view payload) {
    std::string out;
    sbe::append_sbe_push(out, kind, count, pattern, channel, payload);
    return out;
}
std::string message(std::string_view channel, std::string_view payload) {
    // A plain message is kind 0 with no pattern and a count of 0; pushes that matched a pattern
    // use kind 1 in these tests.
    return push(0, 0, "", channel, payload);
}
// Kind 3 with a count of 1 is what finish_pubsub accepts as the acknowledgement of one pattern.
std::string psubscribe_ack(std::string_view pattern) { return push(3, 1, pattern, "", ""); }
std::string error_reply(std::string_view code, std::string_view text) {
    std::string out;
    sbe::append_sbe_error(out, code, text);
    return out;
}
std::string int_reply(std::int64_t v) {
    std::string out;
    sbe::append_sbe_integer(out, v);
    return out;
}
std::string raw_frame(std::string_view message_bytes) {
    // The four-byte little-endian length does not count itself: raw_frame("abcde") is 05 00 00 00
    // and the five letters, nine bytes in all. The content is not checked, so broken messages can
    // be framed on purpose.
    std::string out(4, '\0');
    sbe::store_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(message_bytes.size()));
    out += message_bytes;
    return out;
}

// Encodes PSubscribe of one pattern into the client's request buffer; returns the body length.
template <typename Client>
std::size_t encode_psubscribe(Client& client, std::string_view pattern) {
    // The message is written straight into the client's own buffer, which is why finish_pubsub is
    // later given a length and no bytes. The calls must follow wire order: group header, entry,
    // then the entry's text.
    sbe::SbeMessageWriter w(client.request_buffer, 98, 0);
    w.group(1, 0);
    w.entry();
    w.var_data(pattern);
    return w.body_length();
}

// ---- socket upstream ---------------------------------------------------------------------------

struct SocketUpstream {
    TempDir dir;
    int listen_fd = -1;
    int peer = -1;
    std::optional<SocketSbeClient> client;

    SocketUpstream() {
        const std::string path = dir.path + "/up.sock";
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path is copied without its terminator; the zero that ends it comes from the
        // value-initialized address.
        std::memcpy(a.sun_path, path.data(), path.size());
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(listen_fd, 4) != 0) {
            throw std::runtime_error("listen");
        }
        std::string error;
        // Opening before accept works in one thread because a Unix socket connection completes as
        // soon as the listener has room in its backlog, and the preamble waits in the socket
        // buffer. The listen call must therefore come first.
        client = SocketSbeClient::open({SbeSocketEndpoint::unix_socket, path, 0}, 2, 0, &error);
        if (!client) throw std::runtime_error("open: " + error);
        peer = ::accept(listen_fd, nullptr, nullptr);
    }
    ~SocketUpstream() {
        // The client goes first, so its end is closed before the upstream's descriptors are.
        client.reset();
        if (peer >= 0) ::close(peer);
        ::close(listen_fd);
    }
    void send(std::string_view bytes) const {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would
        // end the whole test program. A short write fails the assertion as well.
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Exactly n bytes the client sent.
    std::string receive(std::size_t n) const {
        std::string got(n, '\0');
        std::size_t have = 0;
        while (have < n) {
            const ssize_t r = ::recv(peer, got.data() + have, n - have, 0);
            // Stops at end of stream or on an error and returns what has arrived, so a caller
            // notices a missing part by the size.
            if (r <= 0) break;
            have += static_cast<std::size_t>(r);
        }
        got.resize(have);
        return got;
    }
};

// Turns the outcome into text, so that one comparison covers both a wrong message and a call that
// did not throw.
std::string expect_throw(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

TEST(SbeClientSocket, OpenSendsThePreambleAndThePSubscribeFrame) {
    SocketUpstream up;
    EXPECT_EQ(up.receive(8), "SKELDAS!");
    EXPECT_EQ(up.client->request_buffer.size(), 65536u);
    // The acknowledgement is sent before the request exists. It waits in the socket buffer, so
    // finish_pubsub can return without a second thread.
    up.send(psubscribe_ack("news.*"));
    const auto acks = up.client->finish_pubsub(encode_psubscribe(*up.client, "news.*"), 1, 2000);
    // The frame is 20 + P bytes: length 16 + P, header {0, 98, 7, 2}, group {0, 1}, the pattern.
    const std::string frame = up.receive(26);
    // The leading 22 is the 26-byte frame less its own four length bytes, and the 6 at the end is
    // the length of "news.*".
    const unsigned char expected[] = {22, 0, 0, 0, 0, 0, 98, 0, 7, 0, 2, 0, 0, 0, 1, 0, 6, 0, 0, 0};
    EXPECT_EQ(frame, std::string(reinterpret_cast<const char*>(expected), sizeof(expected)) + "news.*");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].kind, 3);
    EXPECT_EQ(acks[0].count, 1u);
    EXPECT_EQ(acks[0].pattern, "news.*");
}

TEST(SbeClientSocket, MessagesBeforeTheAcknowledgementWaitInPendingInOrder) {
    SocketUpstream up;
    up.send(message("a", "1") + message("b", "2") + psubscribe_ack("*"));
    const auto acks = up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 2000);
    ASSERT_EQ(acks.size(), 1u);
    ASSERT_EQ(up.client->pending.size(), 2u);
    // The peer is gone: the two messages must come from pending without touching the socket.
    EXPECT_EQ(up.receive(8 + 21).size(), 29u);  // read everything, so the close is not a reset
    ::close(up.peer);
    // Marks the descriptor as closed so that the destructor does not close the same number twice.
    up.peer = -1;
    for (const auto& [channel, payload] : {std::pair{"a", "1"}, {"b", "2"}}) {
        const auto m = up.client->poll_pubsub();
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->kind, 0);
        EXPECT_EQ(m->channel, channel);
        EXPECT_EQ(m->payload, payload);
    }
    // Only with pending empty does the poll turn to the socket, and then the closed peer is
    // reported.
    EXPECT_EQ(expect_throw([&] { (void)up.client->poll_pubsub(); }), "upstream SBE socket closed");
}

TEST(SbeClientSocket, FramesAreCutWhateverTheReadBoundaries) {
    SocketUpstream up;
    up.send(psubscribe_ack("*"));
    (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 2000);
    EXPECT_FALSE(up.client->poll_pubsub().has_value());  // nothing there: empty at once

    // One frame split inside its length field and again inside its body.
    const std::string split = push(1, 0, "a*", "abc", "payload");
    // The cuts fall at bytes 2 and 12: first half of the length field, then its other half with
    // eight body bytes, then the rest. Until the last piece arrives each poll must return empty
    // and keep the bytes it has read.
    up.send(split.substr(0, 2));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(up.client->poll_pubsub().has_value());
    up.send(split.substr(2, 10));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(up.client->poll_pubsub().has_value());
    up.send(split.substr(12));
    std::optional<PubSubMessage> m;
    // Bounded to about a second, so a lost frame fails the test instead of hanging it.
    for (int i = 0; i < 1000 && !m; ++i) {
        m = up.client->poll_pubsub();
        if (!m) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, 1);
    EXPECT_EQ(m->pattern, "a*");
    EXPECT_EQ(m->channel, "abc");
    EXPECT_EQ(m->payload, "payload");

    // Three frames in one read: one per call.
    up.send(message("x", "1") + message("y", "2") + message("z", "3"));
    // Collecting the channel names checks order and count together: a skipped, repeated or swapped
    // frame would change "xyz".
    std::string seen;
    for (int i = 0; i < 2000 && seen.size() < 3; ++i) {
        if (auto got = up.client->poll_pubsub()) {
            seen += got->channel;
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(seen, "xyz");
}

TEST(SbeClientSocket, AFloodStaysInTheSocketUntilItIsPolled) {
    SocketUpstream up;
    up.send(psubscribe_ack("*"));
    (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 2000);
    std::string flood;
    for (int i = 0; i < 2000; ++i) flood += message("c", std::to_string(i));
    // Nobody reads during this call and the send blocks when it cannot proceed, so the whole flood
    // has to fit into the socket's buffers.
    up.send(flood);
    std::this_thread::sleep_for(20ms);
    int next = 0;
    // Collected over the whole loop and checked once at the end, so that a broken bound is
    // reported once and not on each later pass.
    bool bounded = true;
    // The spin limit ends the loop if frames go missing; the check of next afterwards then fails.
    for (int spins = 0; next < 2000 && spins < 100000; ++spins) {
        if (const auto m = up.client->poll_pubsub()) {
            EXPECT_EQ(m->payload, std::to_string(next));
            ++next;
        }
        // Never more than one read of the socket beyond the frame being cut.
        bounded = bounded && up.client->input.size() <= SocketSbeTransport::kRecvChunk + 64;
    }
    EXPECT_EQ(next, 2000);
    EXPECT_TRUE(bounded);
}

// What the upstream answers a PSubscribe with, and what finish_pubsub makes of it.
TEST(SbeClientSocket, ExchangeFailuresCarryTheirTexts) {
    // The frame ends with the payload length and the single byte "p", so the length starts five
    // bytes from the end. Raising it to 1000 leaves the outer frame length right and the inner one
    // too large.
    std::string long_payload_frame = message("c", "p");
    sbe::store_le<std::uint32_t>(long_payload_frame.data() + long_payload_frame.size() - 5,
                                 1000);  // payload length
    // The header announces a fixed block of five bytes but only one follows it. The explicit 9
    // keeps the zero bytes in the string.
    std::string short_block = raw_frame(std::string("\x05\x00\x0c\x00\x07\x00\x02\x00\x03", 9));
    // The inputs fall short at different depths: five bytes are less than the eight-byte message
    // header, and the last row holds a code of three letters but no length for the text that
    // should follow.
    struct Case {
        const char* name;
        std::string upstream_sends;
        std::string expected;
    } cases[] = {
        {"error reply", error_reply("ERR", "PSUBSCRIBE requires at least one pattern"),
         "ERR PSUBSCRIBE requires at least one pattern"},
        {"int reply", int_reply(1), "SbeClient: unexpected reply type"},
        {"frame of 5 bytes", raw_frame("abcde"), "buffer too short for flyweight [E107]"},
        {"var-data past the frame", long_payload_frame, "buffer too short [E100]"},
        {"fixed block cut short", short_block, "buffer too short [E100]"},
        {"error reply without its text", raw_frame(std::string("\0\0\3\0\7\0\2\0\3\0\0\0ERR", 15)),
         "buffer too short [E100]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each row, so that bytes left over from one failure cannot affect
        // the next.
        SocketUpstream up;
        up.send(c.upstream_sends);
        EXPECT_EQ(expect_throw(
                      [&] { (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 2000); }),
                  c.expected);
    }
}

TEST(SbeClientSocket, PollRefusesNonPushFramesAndConsumesThem) {
    SocketUpstream up;
    up.send(psubscribe_ack("*"));
    (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 2000);
    // Both frames go out in one send, which lets the second be polled without a wait once the
    // first has been refused.
    up.send(int_reply(7) + message("after", "x"));
    std::string text;
    for (int i = 0; i < 1000 && text.empty(); ++i) {
        try {
            if (!up.client->poll_pubsub()) std::this_thread::sleep_for(1ms);
        } catch (const std::exception& e) {
            text = e.what();
        }
    }
    EXPECT_EQ(text, "SbeClient: unexpected synchronous reply while reading Pub/Sub");
    // If the refused frame stayed at the front, this poll would throw the same error again and the
    // message behind it could not be reached.
    const auto next = up.client->poll_pubsub();  // the bad frame is gone
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->channel, "after");
}

TEST(SbeClientSocket, SilenceTimesOutButEveryFrameRestartsTheWait) {
    {
        SocketUpstream up;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            expect_throw([&] { (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 50); }),
            "SbeClient: timed out waiting for a reply");
        // Only a lower bound is checked, since a busy machine can make the wait longer but must
        // not make it shorter.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    }
    {
        // Messages every 20 ms for 200 ms against a 100 ms time-out, then the acknowledgement.
        SocketUpstream up;
        // The feed lasts about 200 ms, twice the time-out, yet each gap is only 20 ms. It also
        // stays below the limit of four time-outs, here 400 ms, that the next test checks.
        std::thread feeder([&] {
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(20ms);
                up.send(message("tick", std::to_string(i)));
            }
            up.send(psubscribe_ack("*"));
        });
        std::vector<PubSubMessage> acks;
        std::string failure;
        // The exception is caught here so that the feeder is joined in any case; destroying a
        // thread that is still joinable ends the program.
        try {
            acks = up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 100);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        feeder.join();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(acks.size(), 1u);
        EXPECT_EQ(up.client->pending.size(), 10u);
    }
}

TEST(SbeClientSocket, AnExchangeThatNeverAcknowledgesIsBoundedInTimeAndMessages) {
    {
        // More messages than the pending bound, all before any acknowledgement.
        SocketUpstream up;
        // With room for three, the fourth message exceeds the limit, although an acknowledgement
        // follows right behind it.
        up.client->pending_limit = 3;
        up.send(message("a", "") + message("b", "") + message("c", "") + message("d", "") +
                psubscribe_ack("*"));
        EXPECT_EQ(expect_throw(
                      [&] { (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 2000); }),
                  "SbeClient: too many published messages while waiting for a reply");
    }
    {
        // A message every 10 ms never lets a 30 ms silence pass, but the whole exchange ends
        // after four time-outs.
        SocketUpstream up;
        // Lets the feeder stop early instead of running its full second. It is atomic because one
        // thread writes it while the other reads it.
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            for (int i = 0; i < 100 && !done; ++i) {
                std::this_thread::sleep_for(10ms);
                up.send(message("tick", ""));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string text =
            expect_throw([&] { (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 30); });
        const auto took = std::chrono::steady_clock::now() - start;
        done = true;
        feeder.join();
        EXPECT_EQ(text, "SbeClient: timed out waiting for a reply");
        // Four time-outs of 30 ms give 120 ms, which shows that the arriving messages did extend
        // the wait beyond a single time-out.
        EXPECT_GE(took, 120ms);
    }
}

TEST(SbeClientSocket, UpstreamClosingDuringTheExchangeReachesTheCaller) {
    SocketUpstream up;
    std::thread closer([&] {
        (void)up.receive(8 + 21);  // the preamble and the request, then an orderly close
        ::close(up.peer);
        // The destructor reads this field later; the join below makes the closer's write visible
        // to it.
        up.peer = -1;
    });
    const std::string text =
        expect_throw([&] { (void)up.client->finish_pubsub(encode_psubscribe(*up.client, "*"), 1, 2000); });
    closer.join();
    EXPECT_EQ(text, "upstream SBE socket closed");
}

TEST(SbeClientSocket, OversizedRequestBodyIsRefusedBeforeSending) {
    SocketUpstream up;
    // No buffer of this size stands behind the length, so the check has to come before the body is
    // read or sent.
    EXPECT_EQ(expect_throw([&] { (void)up.client->finish_pubsub(std::size_t{UINT32_MAX}, 1, 100); }),
              "SbeClient: SBE message exceeds uint32 framing");
}

TEST(SbeClientSocket, ConnectionFailureIsAnEmptyResultWithTheTransportText) {
    TempDir dir;
    std::string error;
    // A failed connection is not an exception: the result is empty and the reason goes into the
    // string passed last.
    EXPECT_FALSE(
        SocketSbeClient::open({SbeSocketEndpoint::unix_socket, dir.path + "/none", 0}, 1, 0, &error));
    EXPECT_EQ(error, std::string("connect: ") + std::strerror(ENOENT));
}

// ---- ring upstream -----------------------------------------------------------------------------

// The upstream's side of a ring: creates it and, while `acking`, acknowledges every new claim the
// way the server loop does (drop unread traffic, then copy the counter).
struct RingUpstream {
    TempDir dir;
    // This initializer uses dir, which works because members are initialized in the order of
    // declaration.
    std::string path = dir.path + "/ring";
    ring::Mapping m;
    ring::Consumer requests;
    ring::Producer replies;
    std::atomic<bool> stop{false};
    std::thread acker;

    explicit RingUpstream(std::uint64_t bytes = 65536, bool mirrored = true, std::uint64_t request_bytes = 0,
                          bool acking = true) {
        m = std::move(*ring::Mapping::create(path, bytes, bytes, mirrored));
        // Zero keeps the full size. Otherwise the smaller size is written to the shared header,
        // for clients that open the file, and to this side's own mapping, so that both agree on
        // it.
        if (request_bytes != 0) {
            // A smaller request region in the same file: the header tells clients its size.
            m.word(ring::layout::kRequestBytesOffset).store(request_bytes);
            m.request_bytes = request_bytes;
        }
        // Started last, since the thread uses the mapping and the header values set above.
        if (acking) acker = std::thread([this] { ack_loop(); });
    }
    ~RingUpstream() {
        stop = true;
        if (acker.joinable()) acker.join();
    }
    void ack_loop() {
        // The count starts at 0 before any client has claimed the ring, so 0 means that there is
        // nothing to acknowledge.
        std::uint64_t seen = 0;
        while (!stop.load()) {
            const std::uint64_t attach =
                m.word(ring::layout::kAttachCountOffset).load(std::memory_order_acquire);
            if (attach != seen) {
                // Moving the read position up to the write position drops the requests an earlier
                // client left behind; the reply side is emptied the other way, by moving its write
                // position back to the read position.
                m.word(ring::layout::kRequestReadOffset)
                    .store(m.word(ring::layout::kRequestWriteOffset).load());
                m.word(ring::layout::kReplyWriteOffset).store(m.word(ring::layout::kReplyReadOffset).load());
                // Built after the positions have moved, so that both start at the emptied state.
                requests = ring::make_request_consumer(m);
                replies = ring::make_reply_producer(m);
                // The acknowledgement comes last and with release order: a client that reads it
                // with acquire order also sees the reset positions and cannot start on old
                // traffic.
                m.word(ring::layout::kAttachAckOffset).store(attach, std::memory_order_release);
                seen = attach;
            }
            std::this_thread::yield();
        }
    }
    // Joining hands requests and replies over to the test thread. The tests that use take_request
    // or reply call this first, because the loop replaces both objects at each new claim.
    void stop_acking() {
        stop = true;
        if (acker.joinable()) acker.join();
    }
    // Next request record's payload.
    std::string take_request() {
        for (int i = 0; i < 100000; ++i) {
            if (auto r = requests.front()) {
                // The payload is copied before pop, which gives the slot back to the producer.
                std::string payload(reinterpret_cast<const char*>(r->payload), r->length);
                requests.pop();
                return payload;
            }
            std::this_thread::yield();
        }
        return "<none>";
    }
    void reply(std::string_view bytes) { ASSERT_TRUE(replies.try_send_record(bytes)); }
};

TEST(SbeClientRing, AttachWritesThePreambleRecordThenOneFramePerRecord) {
    RingUpstream up;
    auto client = RingSbeClient::open(up.path, 2, 16384);
    ASSERT_TRUE(client.has_value());
    up.stop_acking();
    EXPECT_EQ(up.take_request(), "SKELDAS!");
    EXPECT_EQ(client->request_buffer.size(), 65536u);  // the larger of the region and the capacity
    up.reply(message("early", "1"));
    up.reply(psubscribe_ack("*"));
    const auto acks = client->finish_pubsub(encode_psubscribe(*client, "*"), 1, 2000);
    EXPECT_EQ(up.take_request().size(), 21u);
    ASSERT_EQ(acks.size(), 1u);
    // This message arrived ahead of the acknowledgement, so it comes out of pending.
    EXPECT_EQ(client->poll_pubsub()->channel, "early");

    // A frame cut over two records, and two frames in one record.
    const std::string frame = message("split", "payload");
    // Seven bytes are the length field and three bytes of the message. Record boundaries carry no
    // meaning for the client, which joins and cuts frames as it does on a socket.
    up.reply(frame.substr(0, 7));
    EXPECT_FALSE(client->poll_pubsub().has_value());
    up.reply(frame.substr(7));
    EXPECT_EQ(client->poll_pubsub()->channel, "split");
    up.reply(message("one", "") + message("two", ""));
    EXPECT_EQ(client->poll_pubsub()->channel, "one");
    EXPECT_EQ(client->poll_pubsub()->channel, "two");
    EXPECT_FALSE(client->poll_pubsub().has_value());
}

TEST(SbeClientRing, MessageCapacityIsTheLargestRequestRecord) {
    // A 256-byte request region holds records of at most 256 / 2 - 64 = 64 bytes.
    RingUpstream up(65536, false, 256);
    auto client = RingSbeClient::open(up.path, 2, 16384);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->message_capacity(), 64u);
    // At 100 bytes the frame could not fit even into an empty ring, so it is refused with a
    // length_error instead of waiting for room.
    const std::string frame(100, 'f');
    try {
        client->send_message(frame, 100);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(),
                     "SbeClient: message (100 bytes) exceeds this transport's message capacity (64 bytes)");
    }
}

TEST(SbeClientRing, RingTooSmallForThePreambleFailsAtOpen) {
    // By the same rule, 128 / 2 - 64 leaves 0 bytes, so even the eight-byte preamble does not fit.
    RingUpstream up(65536, false, 128);  // largest record: 0 bytes
    try {
        (void)RingSbeClient::open(up.path, 2, 16384);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(
            e.what(),
            "ring record (8 bytes) exceeds the ring's maximum record size (0 bytes); enlarge the ring");
    }
}

TEST(SbeClientRing, FullRequestRingTimesOutButKeepsTheRepliesThatArrived) {
    RingUpstream up(65536, true, 4096);
    auto client = RingSbeClient::open(up.path, 2, 16384);
    ASSERT_TRUE(client.has_value());
    up.stop_acking();  // from here the test thread is the upstream, and it never reads requests
    up.reply(message("kept", "1"));
    // With its length field each frame takes 1004 bytes, so five of them exceed the 4096-byte
    // region and the loop stops within its first few rounds.
    const std::string frame = raw_frame(std::string(1000, 'r'));
    std::string text;
    try {
        for (int i = 0; i < 100; ++i) client->send_message(frame, 50);
    } catch (const std::exception& e) {
        text = e.what();
    }
    EXPECT_EQ(text, "SbeClient: timed out or transport failed while enqueueing a message");
    // The failed send must not lose replies: the message queued before the ring filled up is still
    // delivered.
    EXPECT_EQ(client->poll_pubsub()->channel, "kept");
}

TEST(SbeClientRing, MalformedReplyRecordIsAnError) {
    RingUpstream up;
    auto client = RingSbeClient::open(up.path, 2, 16384);
    ASSERT_TRUE(client.has_value());
    up.stop_acking();
    // A record announcing more than the region can hold.
    unsigned char* slot =
        up.m.replies + (up.m.word(ring::layout::kReplyWriteOffset).load() & (up.m.reply_bytes - 1));
    // The slot lies at the write position masked by the region size less one, which needs a power
    // of two. The length, 2^30 against a region of 65536, is stored before the position moves, so
    // the client cannot see the record without it.
    sbe::store_le<std::uint64_t>(slot, std::uint64_t{1} << 30);
    up.m.word(ring::layout::kReplyWriteOffset).fetch_add(128);
    EXPECT_EQ(expect_throw([&] { (void)client->poll_pubsub(); }),
              "SbeClient: malformed reply record in the ring");
}

TEST(SbeClientRing, MissingRingOrNoAcknowledgementGivesNoClient) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RingSbeClient::open(dir.path + "/absent", 1, 16384).has_value());
    // The client keeps trying for the whole second it was given, so a server that creates the ring
    // a little late can still be reached.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    // Here the ring exists but nobody acknowledges the claim, which must also end without a
    // client.
    RingUpstream silent(65536, true, 0, false);
    EXPECT_FALSE(RingSbeClient::open(silent.path, 1, 16384).has_value());
}

TEST(SbeClientRing, ALaterClaimWinsOverAnUnacknowledgedOne) {
    // The upstream acknowledges only once both clients have claimed, so it can acknowledge one
    // number only: the later. The earlier client must notice that its claim lost.
    RingUpstream up(65536, true, 0, false);
    std::optional<RingSbeClient> first;
    // Each open blocks until it is acknowledged or times out, so both run in threads of their own.
    // Waiting for the count to reach 1 before the second starts fixes which claim is the earlier.
    std::thread t([&] { first = RingSbeClient::open(up.path, 2, 16384); });
    while (up.m.word(ring::layout::kAttachCountOffset).load() != 1) std::this_thread::yield();
    std::optional<RingSbeClient> second;
    std::thread u([&] { second = RingSbeClient::open(up.path, 2, 16384); });
    while (up.m.word(ring::layout::kAttachCountOffset).load() != 2) std::this_thread::yield();
    up.m.word(ring::layout::kAttachAckOffset).store(2, std::memory_order_release);
    // Both threads are joined before the results are read, since they write to first and second.
    t.join();
    u.join();
    EXPECT_FALSE(first.has_value());
    EXPECT_TRUE(second.has_value());
}

}  // namespace
}  // namespace skelda::core
