/*
 * Checks the listener that subscribes to an upstream server over a Unix socket and republishes
 * what arrives to local sessions. A fake upstream runs on its own thread: it accepts one client,
 * waits for the expected number of request bytes, then sends a prepared answer. The listener's
 * constructor does the whole handshake, so the thread can be joined once it returns, and only then
 * may a test touch the recorded bytes or the peer socket. After that, rebroadcast_one moves one
 * upstream frame per call into the registry.
 */
#include "pubsub/pubsub_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pubsub/pubsub.h"
#include "sbe/codec/sbe_replies.h"

namespace skelda::core::detail {
namespace {

using namespace std::chrono_literals;

// Builds one SBE push frame. The tests use kind 0 for a message, 1 for a pattern message and 3 for
// the acknowledgement of a pattern subscription; `count` matters for the last and stays 0 for the
// others.
std::string push(std::uint8_t kind, std::string_view pattern, std::string_view channel,
                 std::string_view payload, std::uint32_t count = 0) {
    std::string out;
    sbe::append_sbe_push(out, kind, count, pattern, channel, payload);
    return out;
}

// An upstream on a Unix socket that accepts one client, checks what it sends and answers with
// `answer` once the subscription request has arrived.
struct FakeUpstream {
    std::string dir;
    std::string path;
    int listen_fd = -1;
    int peer = -1;
    std::string received;
    std::thread thread;

    // `expect_bytes` must be the exact size of preamble and request: with a larger number the
    // thread would wait in recv while the client waits for its answer.
    explicit FakeUpstream(std::string answer, std::size_t expect_bytes) {
        char tmpl[] = "/tmp/listenerXXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/up.sock";
        listen_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // Zeroed first, so the path copied below without its terminator still ends in a NUL.
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), path.size());
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            ::listen(listen_fd, 1) != 0) {
            throw std::runtime_error("listen");
        }
        // Starts after listen(), so a client can connect even before accept() runs. The thread
        // holds `this`, so the object has to stay in place until join().
        thread = std::thread([this, answer = std::move(answer), expect_bytes] {
            peer = ::accept(listen_fd, nullptr, nullptr);
            char buf[256];
            while (received.size() < expect_bytes) {
                const ssize_t n = ::recv(peer, buf, sizeof(buf), 0);
                // A client that closes before the full request gets no answer.
                if (n <= 0) return;
                received.append(buf, static_cast<std::size_t>(n));
            }
            (void)::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    // Call this after join(), which makes `peer` final. A failed ASSERT_EQ leaves this function,
    // not the calling test.
    void send(std::string_view bytes) const {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    ~FakeUpstream() {
        // Comes first because the thread still uses both sockets, and destroying a joinable
        // std::thread would terminate the program.
        join();
        if (peer >= 0) ::close(peer);
        ::close(listen_fd);
        std::filesystem::remove_all(dir);
    }
};

// Empties the session's queue and returns the frames joined in order, so a call shows just what
// came since the previous one.
std::string resp_frames(PubSubSession& s) {
    std::string all;
    while (auto r = s.queue.front()) {
        all += r->payload;
        s.queue.pop_front(r->payload.size());
    }
    return all;
}

// Calls rebroadcast_one until it takes a frame (the bytes may still be in flight).
bool rebroadcast_eventually(PubSubListenerRuntime& listener, PubSubRegistry& registry) {
    // Gives up after 2000 tries with 1 ms sleeps, so after two seconds or more. An exception from
    // rebroadcast_one passes through, which the failure tests depend on. True also comes back for
    // a frame that was taken and dropped.
    for (int i = 0; i < 2000; ++i) {
        if (listener.rebroadcast_one(registry)) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(PubSubListener, RepublishesUpstreamMessagesInOrderToLocalSubscribers) {
    const std::string pattern = "a*";
    // Both messages come ahead of the acknowledgement, so the constructor has to keep them for
    // later calls. The expected size is 8 bytes of preamble, 20 for length, header, group and
    // pattern length, and 2 of pattern: 30 in total.
    FakeUpstream up(push(0, "", "abc", "first") + push(0, "", "abc", "second") + push(3, pattern, "", "", 1),
                    8 + 20 + pattern.size());
    PubSubListenerRuntime listener(PubSubListenerUdsConfig{up.path}, pattern);
    up.join();
    EXPECT_EQ(listener.description(), "Unix socket " + up.path);
    // The preamble, then PSubscribe: length 16 + P, header {0, 98, 7, 2}, group {0, 1}, pattern.
    const unsigned char request[] = {'S', 'K', 'E', 'L', 'D', 'A', 'S', '!', 18, 0, 0, 0, 0, 0,
                                     98,  0,   7,   0,   2,   0,   0,   0,   1,  0, 2, 0, 0, 0};
    EXPECT_EQ(up.received, std::string(reinterpret_cast<const char*>(request), sizeof(request)) + pattern);

    PubSubRegistry registry;
    PubSubSession channel_subscriber(1 << 16), pattern_subscriber(1 << 16);
    channel_subscriber.wire_mode = pattern_subscriber.wire_mode = kWireResp2;
    std::string out;
    const std::string_view channel_names[] = {"abc"};
    const std::string_view pattern_names[] = {"a*"};
    registry.subscribe(channel_subscriber, channel_names, false, out);
    registry.subscribe(pattern_subscriber, pattern_names, true, out);

    // The two messages that came before the acknowledgement, in order, one per call.
    EXPECT_TRUE(listener.rebroadcast_one(registry));
    EXPECT_EQ(resp_frames(channel_subscriber), "*3\r\n$7\r\nmessage\r\n$3\r\nabc\r\n$5\r\nfirst\r\n");
    EXPECT_TRUE(listener.rebroadcast_one(registry));
    EXPECT_EQ(resp_frames(channel_subscriber), "*3\r\n$7\r\nmessage\r\n$3\r\nabc\r\n$6\r\nsecond\r\n");
    (void)resp_frames(pattern_subscriber);
    EXPECT_FALSE(listener.rebroadcast_one(registry));  // nothing there: no wait

    // A pmessage upstream is a message here; local pattern subscribers get their own pmessage.
    up.send(push(1, "a*", "abc", "third"));
    ASSERT_TRUE(rebroadcast_eventually(listener, registry));
    EXPECT_EQ(resp_frames(channel_subscriber), "*3\r\n$7\r\nmessage\r\n$3\r\nabc\r\n$5\r\nthird\r\n");
    EXPECT_EQ(resp_frames(pattern_subscriber),
              "*4\r\n$8\r\npmessage\r\n$2\r\na*\r\n$3\r\nabc\r\n$5\r\nthird\r\n");

    // A late acknowledgement is taken and dropped.
    up.send(push(3, "a*", "", "", 1));
    ASSERT_TRUE(rebroadcast_eventually(listener, registry));
    EXPECT_EQ(resp_frames(channel_subscriber), "");

    // Any other template after the subscription ends the listener.
    std::string int_reply;
    sbe::append_sbe_integer(int_reply, 1);
    up.send(int_reply);
    // Stays empty if nothing is thrown, so the comparison below fails in that case too.
    std::string failure;
    try {
        (void)rebroadcast_eventually(listener, registry);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, "SbeClient: unexpected synchronous reply while reading Pub/Sub");
    // Declared after the registry, the sessions are destroyed before it, so they leave it first.
    registry.remove(channel_subscriber);
    registry.remove(pattern_subscriber);
}

TEST(PubSubListener, UpstreamClosingEndsTheListener) {
    // The request is 8 bytes of preamble, 20 fixed bytes and 1 for the pattern.
    FakeUpstream up(push(3, "*", "", "", 1), 8 + 21);
    PubSubListenerRuntime listener(PubSubListenerUdsConfig{up.path}, "*");
    up.join();
    ::close(up.peer);
    // Keeps the destructor from closing the same descriptor again.
    up.peer = -1;
    PubSubRegistry registry;
    std::string failure;
    try {
        (void)rebroadcast_eventually(listener, registry);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, "upstream SBE socket closed");
}

TEST(PubSubListener, SetupFailuresCarryTheirTexts) {
    std::string error_reply, int_reply;
    sbe::append_sbe_error(error_reply, "ERR", "PSUBSCRIBE requires at least one pattern");
    sbe::append_sbe_integer(int_reply, 1);
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;
    } cases[] = {
        {"refused subscription", error_reply, "ERR PSUBSCRIBE requires at least one pattern"},
        {"another reply template", int_reply, "SbeClient: unexpected reply type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer takes the place of the acknowledgement, so the listener's constructor itself
        // throws. An error reply is reported as its code, a space and its text.
        FakeUpstream up(c.answer, 8 + 21);
        std::string failure;
        try {
            PubSubListenerRuntime listener(PubSubListenerUdsConfig{up.path}, "*");
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.expected);
    }

    const std::string missing = "/nonexistent-dir/up.sock";
    // No upstream exists for these rows. The first expects a build without RDMA, the second gets
    // ENOENT from connect, and the third, at 200 characters, is too long for sun_path, so its text
    // has no connect part.
    const struct {
        PubSubListenerConfig source;
        std::string expected;
    } unreachable[] = {
        {PubSubListenerRdmaConfig{"10.0.0.1", 7000, 4096}, "RDMA is unavailable in this build"},
        {PubSubListenerUdsConfig{missing},
         "could not connect to Unix socket " + missing + ": connect: " + std::strerror(ENOENT)},
        {PubSubListenerUdsConfig{std::string(200, 'p')},
         "could not connect to Unix socket " + std::string(200, 'p') + ": Unix socket path is too long"},
    };
    for (const auto& c : unreachable) {
        std::string failure;
        try {
            PubSubListenerRuntime listener(c.source, "*");
        } catch (const std::runtime_error& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, c.expected);
    }
}

}  // namespace
}  // namespace skelda::core::detail
