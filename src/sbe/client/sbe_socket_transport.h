#pragma once
// The client side of a byte-stream connection from this server to another one: TCP or a Unix
// stream socket, non-blocking from before connect.
//
// Invariants: fd is a connected non-blocking socket, or -1 once moved from;
// 0 <= read_offset <= buffer.size(). The owner consumes by advancing read_offset; the transport
// empties buffer only when all of it was consumed and peek() is called again, never compacts it.
//
// Failure behaviour: open() never throws for connection failures (an empty result and a text);
// peek() throws std::runtime_error when the peer closed or recv failed, after which the
// connection is unusable and the owner tears it down. No socket outlives a failed open().
//
// Name resolution: a numeric address never reaches the resolver. A host name is looked up
// asynchronously (getaddrinfo_a) and waited for only until the caller's deadline, so a slow or
// dead resolver cannot hold the server loop longer than the connect time-out.
//
// The transport has no send: owners send on fd with MSG_NOSIGNAL and handle EAGAIN themselves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skelda::core {

struct SbeSocketEndpoint {
    static constexpr std::uint8_t tcp = 0;
    static constexpr std::uint8_t unix_socket = 1;

    std::uint8_t kind = tcp;  // 0 TCP; any other value a Unix socket
    std::string address;      // host name or numeric address, or the socket path
    std::uint16_t port = 0;   // TCP only
};

class SocketSbeTransport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kDefaultCapacity = 65536;
    static constexpr std::size_t kRecvChunk = 16384;
    static constexpr std::size_t kMaxUnixPath = 107;  // and its terminating zero fill sun_path

    // Connects before now + timeout_ms. capacity 0 means kDefaultCapacity; the receive buffer is
    // reserved to it (a size hint, not a limit). On failure: empty, and *error (when given) holds
    // the text.
    static std::optional<SocketSbeTransport> open(const SbeSocketEndpoint& endpoint, std::uint64_t timeout_ms,
                                                  std::size_t capacity, std::string* error = nullptr);

    // The unconsumed received bytes, or empty when none are available now. Makes no system call
    // while unconsumed bytes remain, and at most one successful recv otherwise.
    std::optional<std::string_view> peek();

    // `context` + ": " + strerror(errno), errno read now.
    static std::string socket_error(std::string_view context);
    // Waits for a non-blocking connect on fd to complete; false with *error set (fd stays open).
    static bool finish_connect(int fd, Clock::time_point deadline, std::string& error);
    // A connected non-blocking TCP socket with TCP_NODELAY, or -1 with error set.
    static int connect_tcp(std::string_view host, std::uint16_t port, Clock::time_point deadline,
                           std::string& error);

    SocketSbeTransport(SocketSbeTransport&& other) noexcept;
    SocketSbeTransport& operator=(SocketSbeTransport&& other) noexcept;
    SocketSbeTransport(const SocketSbeTransport&) = delete;
    SocketSbeTransport& operator=(const SocketSbeTransport&) = delete;
    ~SocketSbeTransport();

    int fd = -1;
    std::size_t capacity = kDefaultCapacity;
    std::string buffer;
    std::size_t read_offset = 0;

private:
    SocketSbeTransport(int socket_fd, std::size_t reserved);
};

namespace detail {
// The poll time-out for `left` until a deadline: whole milliseconds rounded down, at least 1, at
// most INT_MAX.
int connect_poll_timeout_ms(std::chrono::nanoseconds left);
}  // namespace detail

}  // namespace skelda::core
