/*
 * Checks a client socket transport against real kernel sockets: opening by path, address and host
 * name, the connect deadline, reading, moving and closing. Small owning structs hold the
 * listeners, temporary directory and accepted peer and release them in their destructors, so a
 * test that stops at a failed ASSERT still cleans up. One thread drives both ends: the kernel
 * queues a connection before it is accepted, and peek returns empty instead of waiting, so tests
 * send on the peer and then poll. Tests mark bytes as consumed by writing read_offset themselves.
 */
#include "sbe/client/sbe_socket_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace skelda::core {
namespace {

using namespace std::chrono_literals;

// A listening socket on a Unix path or a loopback port, closed with the fixture.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    std::string path;

    // The path must leave room for a terminator in sun_path, because the copy brings none and
    // relies on the zeroed struct. The unlink comes first since bind fails on a name that exists.
    // If the throw is taken, l's destructor closes the descriptor.
    static Listener unix_at(const std::string& path, int backlog = 8) {
        Listener l;
        l.path = path;
        l.fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), path.size());
        ::unlink(path.c_str());
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l.fd, backlog) != 0) {
            throw std::runtime_error("cannot listen on " + path);
        }
        return l;
    }
    // sin_port stays 0, so the kernel picks a free port and parallel test runs do not collide.
    static Listener tcp_loopback(int backlog = 8) {
        Listener l;
        l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(l.fd, backlog) != 0 ||
            ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        // getsockname has overwritten a with the bound address, so sin_port now holds the kernel's
        // choice in network byte order.
        l.port = ntohs(a.sin_port);
        return l;
    }
    // Blocks until a connection is queued. The caller owns the returned descriptor and must close
    // it.
    int accept_one() const { return ::accept(fd, nullptr, nullptr); }
    Listener() = default;
    // The source is left with -1 so its destructor closes nothing. Declaring this move also
    // deletes copying, which keeps one owner per descriptor.
    Listener(Listener&& o) noexcept : fd(o.fd), port(o.port), path(std::move(o.path)) { o.fd = -1; }
    ~Listener() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// A fresh directory under /tmp, removed with the fixture.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/sbesockXXXXXX";
        // mkdtemp rewrites the X characters in place, so the template has to be a writable array
        // rather than a literal.
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A loopback port with nothing listening: bound, then closed.
std::uint16_t closed_port() {
    Listener l = Listener::tcp_loopback();
    // The port is copied out before l is destroyed. Nothing reserves it afterwards, so callers
    // count on it staying unused for the length of the test.
    return l.port;
}

// Asks only whether the number is in use: a closed descriptor whose number was handed out again
// would read as open, so call it before opening anything else.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

SbeSocketEndpoint unix_endpoint(const std::string& path) { return {SbeSocketEndpoint::unix_socket, path, 0}; }
SbeSocketEndpoint tcp_endpoint(const std::string& host, std::uint16_t port) {
    return {SbeSocketEndpoint::tcp, host, port};
}

TEST(SocketSbeTransportOpen, UnixPathLengthLimitIsTheSunPathLessItsTerminator) {
    TempDir dir;
    for (const std::size_t length : {std::size_t{107}, std::size_t{108}}) {
        SCOPED_TRACE(length);
        // Pads the name to the exact length. The directory takes 18 bytes and the slash 1, so 107
        // needs 88 letters and 108 needs 89.
        const std::string path = dir.path + "/" + std::string(length - dir.path.size() - 1, 'p');
        ASSERT_EQ(path.size(), length);
        // A preset text shows both outcomes: untouched on success, replaced on failure.
        std::string error = "stale";
        if (length == 107) {
            Listener l = Listener::unix_at(path);
            auto t = SocketSbeTransport::open(unix_endpoint(path), 1000, 0, &error);
            ASSERT_TRUE(t.has_value()) << error;
            EXPECT_GE(t->fd, 0);
            EXPECT_EQ(error, "stale");  // success leaves the text alone
        } else {
            // Nothing listens here, yet the expected text is not a connect error, so the length
            // has to be refused before any connect.
            EXPECT_FALSE(SocketSbeTransport::open(unix_endpoint(path), 1000, 0, &error).has_value());
            EXPECT_EQ(error, "Unix socket path is too long");
        }
    }
}

TEST(SocketSbeTransportOpen, FailuresGiveTheSystemTextAndNoResult) {
    TempDir dir;
    const std::uint16_t dead_port = closed_port();
    // The form of expected picks the comparison: empty accepts any text starting with "connect: ",
    // a trailing space means a prefix, and anything else must match exactly. The IPv6 case is left
    // empty because its errno depends on whether the machine has IPv6.
    struct Case {
        const char* name;
        SbeSocketEndpoint endpoint;
        std::string expected;
    } cases[] = {
        {"unix path without listener", unix_endpoint(dir.path + "/absent"),
         std::string("connect: ") + std::strerror(ENOENT)},
        {"numeric IPv4 refused", tcp_endpoint("127.0.0.1", dead_port),
         std::string("connect: ") + std::strerror(ECONNREFUSED)},
        {"numeric IPv6 refused or unavailable", tcp_endpoint("::1", dead_port), ""},
        {"malformed numeric address", tcp_endpoint("127.0.0.1.5", dead_port), "getaddrinfo: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(SocketSbeTransport::open(c.endpoint, 2000, 0, &error).has_value());
        if (c.expected.empty()) {
            EXPECT_EQ(error.rfind("connect: ", 0), 0u) << error;
        } else if (c.expected.back() == ' ') {
            EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }
    // Without an error pointer the failure is only the empty result.
    EXPECT_FALSE(
        SocketSbeTransport::open(tcp_endpoint("127.0.0.1", dead_port), 1000, 0, nullptr).has_value());
}

TEST(SocketSbeTransportOpen, HostNamesResolveAndEveryAddressIsTried) {
    // "localhost" may yield ::1 before 127.0.0.1; a listener on 127.0.0.1 alone is still reached
    // after the first address refuses.
    Listener l = Listener::tcp_loopback();
    std::string error;
    auto t = SocketSbeTransport::open(tcp_endpoint("localhost", l.port), 3000, 0, &error);
    ASSERT_TRUE(t.has_value()) << error;
    const int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(peer, "hi", 2, 0), 2);
    std::optional<std::string_view> got;
    // Loopback delivery is not instant, so an empty peek is retried for about a second before the
    // test gives up.
    for (int i = 0; i < 1000 && !got; ++i) {
        got = t->peek();
        if (!got) ::usleep(1000);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "hi");
    ::close(peer);

    // Every address of the name refusing: the last failure's text.
    EXPECT_FALSE(
        SocketSbeTransport::open(tcp_endpoint("localhost", closed_port()), 3000, 0, &error).has_value());
    // Only the prefix is fixed, as the errno text depends on which address was tried last.
    EXPECT_EQ(error.rfind("connect: ", 0), 0u) << error;
}

TEST(SocketSbeTransportOpen, CapacityReservesTheReceiveBuffer) {
    Listener l = Listener::tcp_loopback();
    // A given capacity of 0 selects the default of 65536, and 16384 is used as it stands. Neither
    // connection is accepted; the listener's backlog holds both.
    for (const auto& [given, expected] : {std::pair<std::size_t, std::size_t>{0, 65536}, {16384, 16384}}) {
        auto t = SocketSbeTransport::open(tcp_endpoint("127.0.0.1", l.port), 1000, given);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->capacity, expected);
        EXPECT_GE(t->buffer.capacity(), expected);
        EXPECT_TRUE(t->buffer.empty());
        EXPECT_EQ(t->read_offset, 0u);
    }
}

TEST(SocketSbeTransportConnect, PollTimeoutRoundsDownButWaitsAtLeastOneMillisecond) {
    // 2500us truncates to 2. 400us and 0ns would truncate to 0, which makes poll return at once,
    // so they are raised to 1. A hundred years is about 3.15e12 ms, beyond an int, and is capped
    // at 2147483647.
    struct Case {
        std::chrono::nanoseconds left;
        int expected;
    } cases[] = {
        {2500us, 2}, {400us, 1}, {0ns, 1},
        {1ms, 1},    {5s, 5000}, {std::chrono::hours(24 * 365 * 100), 2147483647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::connect_poll_timeout_ms(c.left), c.expected) << c.left.count() << " ns";
    }
}

TEST(SocketSbeTransportConnect, ListenerThatNeverAcceptsTimesOut) {
    // A TCP listener with a zero backlog and its queue filled drops further SYNs, so the connect
    // stays in progress until the deadline.
    Listener l = Listener::tcp_loopback(0);
    std::vector<int> fillers;
    std::string error;
    bool timed_out = false;
    // The number of connections the kernel queues at zero backlog is not assumed: each success
    // takes one place, and the first open to fail must be the timeout.
    for (int i = 0; i < 8 && !timed_out; ++i) {
        const auto start = SocketSbeTransport::Clock::now();
        auto t = SocketSbeTransport::open(tcp_endpoint("127.0.0.1", l.port), 150, 0, &error);
        if (t) {
            fillers.push_back(t->fd);
            t->fd = -1;  // keep the queued connection open
            continue;
        }
        EXPECT_EQ(error, "connect timed out");
        // Guards against giving up before the 150 ms allowed.
        EXPECT_GE(SocketSbeTransport::Clock::now() - start, 150ms);
        timed_out = true;
    }
    // These descriptors were taken away from their transports, so no destructor closes them.
    for (int f : fillers) ::close(f);
    EXPECT_TRUE(timed_out);
}

// A connected pair: the transport and the accepted peer.
struct Connected {
    Listener listener = Listener::tcp_loopback();
    std::optional<SocketSbeTransport> transport;
    // A test that closes the peer itself sets this back to -1, otherwise the destructor would
    // close the same number again.
    int peer = -1;
    // The connect completes against the listener's backlog, which lets one thread open first and
    // accept afterwards.
    Connected() {
        transport = SocketSbeTransport::open(tcp_endpoint("127.0.0.1", listener.port), 1000, 0);
        peer = listener.accept_one();
    }
    ~Connected() {
        if (peer >= 0) ::close(peer);
    }
    // Polls for about a second and returns the first non-empty view. An exception from peek passes
    // straight through to the test.
    std::optional<std::string_view> peek_eventually() {
        for (int i = 0; i < 2000; ++i) {
            if (auto v = transport->peek()) return v;
            ::usleep(500);
        }
        return std::nullopt;
    }
};

TEST(SocketSbeTransportPeek, UnconsumedBytesAreReturnedWithoutReadingAgain) {
    Connected c;
    ASSERT_TRUE(c.transport && c.peer >= 0);
    EXPECT_FALSE(c.transport->peek().has_value());  // nothing sent yet: empty, no wait
    ASSERT_EQ(::send(c.peer, "abcdef", 6, 0), 6);
    auto first = c.peek_eventually();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "abcdef");
    // With the peer gone a recv would now throw, so equal bytes prove no system call was made.
    ::close(c.peer);
    c.peer = -1;
    auto second = c.transport->peek();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, "abcdef");
    // Partly consumed: the rest from the owner's offset.
    c.transport->read_offset = 2;
    EXPECT_EQ(*c.transport->peek(), "cdef");
    // Everything consumed: the closed peer now shows, whatever was consumed earlier.
    c.transport->read_offset = c.transport->buffer.size();
    try {
        (void)c.transport->peek();
        FAIL() << "expected the closed peer to throw";
    } catch (const std::runtime_error& e) {
        // A closed peer is an exception and not an empty result, so callers can tell it from
        // "nothing has arrived yet".
        EXPECT_STREQ(e.what(), "upstream SBE socket closed");
    }
}

TEST(SocketSbeTransportPeek, ConsumedBufferIsEmptiedWhenNothingWaits) {
    Connected c;
    ASSERT_TRUE(c.transport && c.peer >= 0);
    ASSERT_EQ(::send(c.peer, "xyz", 3, 0), 3);
    ASSERT_TRUE(c.peek_eventually().has_value());
    c.transport->read_offset = c.transport->buffer.size();
    EXPECT_FALSE(c.transport->peek().has_value());
    EXPECT_TRUE(c.transport->buffer.empty());
    // The offset must return to 0 along with the buffer: left at 3, it would hide the first three
    // bytes of "next" and show only "t".
    EXPECT_EQ(c.transport->read_offset, 0u);
    // Later bytes arrive on a fresh buffer.
    ASSERT_EQ(::send(c.peer, "next", 4, 0), 4);
    auto got = c.peek_eventually();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "next");
}

TEST(SocketSbeTransportPeek, ResetByPeerIsARecvError) {
    Connected c;
    ASSERT_TRUE(c.transport && c.peer >= 0);
    // Unread data at close turns the close into a reset.
    ASSERT_EQ(::write(c.transport->fd, "unread", 6), 6);
    ::usleep(20000);
    ::close(c.peer);
    c.peer = -1;
    try {
        // peek may still return empty until the peer's close arrives, so the loop runs until it
        // throws.
        for (int i = 0; i < 2000; ++i) {
            (void)c.transport->peek();
            ::usleep(500);
        }
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // Either text passes, so the test holds whether the close surfaces as a reset or as an end
        // of stream.
        EXPECT_TRUE(text == "recv: " + std::string(std::strerror(ECONNRESET)) ||
                    text == "upstream SBE socket closed")
            << text;
    }
}

TEST(SocketSbeTransportLifetime, MoveTransfersTheSocketAndDestructionClosesItOnce) {
    Connected c;
    ASSERT_TRUE(c.transport);
    const int fd = c.transport->fd;
    // The optional stays engaged and holds the moved-from transport, which is why it can still be
    // inspected below.
    SocketSbeTransport moved = std::move(*c.transport);
    EXPECT_EQ(c.transport->fd, -1);
    EXPECT_EQ(moved.fd, fd);
    c.transport.reset();  // the moved-from object closes nothing
    EXPECT_TRUE(fd_open(fd));
    { SocketSbeTransport gone = std::move(moved); }
    EXPECT_FALSE(fd_open(fd));
}

TEST(SocketSbeTransportErrors, SocketErrorReadsErrnoAtTheCall) {
    // socket_error is given no error code, so it has to run before another call can overwrite
    // errno.
    errno = EPIPE;
    EXPECT_EQ(SocketSbeTransport::socket_error("send"), std::string("send: ") + std::strerror(EPIPE));
}

}  // namespace
}  // namespace skelda::core
