#pragma once
// The byte streams a follower reads its upstream through, each driven in non-blocking steps so
// that a connection attempt never holds the server loop: a name lookup that runs beside the loop,
// a socket whose connect completes in the background, and a receive buffer that cuts RESP replies.
//
// Invariants:
//   (1) a FollowerSocket's descriptor is non-blocking and close-on-exec from its creation on;
//   (2) `consumed() <= buffered().size()`: what lies before `consumed()` was handed out already;
//   (3) a HostLookup that is still running owns its request; one given up while it runs is kept
//       by the process until the resolver is done with it, then freed.
// Failure: every step reports failure as text (connect, lookup) or throws std::runtime_error
// (reads of a connected stream); the object is then discarded by its owner, which closes it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/unique_fd.h"

namespace skelda::core::detail {

// What a pending step waits for on its descriptor.
enum class WaitFor : std::uint8_t { kNothing = 0, kRead = 1, kWrite = 2 };

enum class StepResult : std::uint8_t { kPending, kDone, kFailed };

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// Turns a host name into addresses without blocking: a numeric address at once, any other name
// through the C library's asynchronous resolver, asked again each step.
class HostLookup {
public:
    HostLookup(std::string host, std::uint16_t port);
    ~HostLookup();
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // kDone fills `addresses` (at least one); kFailed sets `error` ("getaddrinfo: " + reason).
    StepResult step(std::vector<SocketAddress>& addresses, std::string& error);

    struct Request;  // the resolver's control block and what it points at

private:
    std::string host_;
    std::string service_;
    Request* request_ = nullptr;
};

// A stream socket to the upstream: connects in the background, then reads and writes without
// waiting.
class FollowerSocket {
public:
    static constexpr std::size_t kReadChunk = 16384;

    // Starts connecting; nothing with the reason in `error` when even the start fails
    // ("socket: ..." or "connect: ..."; "Unix socket path is too long").
    static std::unique_ptr<FollowerSocket> start_unix(const std::string& path, std::string& error);
    static std::unique_ptr<FollowerSocket> start_tcp(const SocketAddress& address, std::string& error);

    // Progress of the connect: kDone once connected, kFailed with "connect: " + reason.
    StepResult finish_connect(std::string& error);
    WaitFor connect_waits_for() const { return connected_ ? WaitFor::kNothing : WaitFor::kWrite; }

    // Everything the socket has now, appended to the buffer; returns the bytes added. End of
    // stream throws "upstream SBE socket closed"; a read error "recv: " + reason.
    std::size_t fill();
    // Writes what the socket takes now; returns the count. A failure throws "send: " + reason.
    std::size_t send_some(std::string_view bytes);

    int fd() const { return fd_.get(); }
    std::string_view buffered() const { return buffer_; }
    std::size_t consumed() const { return consumed_; }
    // Marks the first `n` unconsumed bytes as taken; the buffer is compacted when all are.
    void consume(std::size_t n);
    // Gives the descriptor to another owner (the TLS session); the socket then holds none.
    int release() { return fd_.release(); }

private:
    explicit FollowerSocket(int fd, bool connected) : fd_(fd), connected_(connected) {}
    UniqueFd fd_;
    bool connected_ = false;
    std::string buffer_;
    std::size_t consumed_ = 0;
};

// "<prefix>: " + strerror(errno).
std::string errno_text(std::string_view prefix);

}  // namespace skelda::core::detail
