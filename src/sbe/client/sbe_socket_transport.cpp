/*
 * Opens a non-blocking stream socket to a TCP or Unix endpoint within one deadline and hands out
 * received bytes through an internal buffer. open() computes the deadline once; the name lookup,
 * when one is needed, and the wait for the connection both measure against it. Failures while
 * connecting come back as error text, while peek() throws on a closed or failed socket. The object
 * owns its descriptor, and moving passes it on. peek() reads from the socket only when read_offset
 * has reached the end of buffer.
 */
#include "sbe/client/sbe_socket_transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace skelda::core {

namespace {

constexpr std::string_view kPathTooLong = "Unix socket path is too long";
constexpr std::string_view kConnectTimedOut = "connect timed out";
constexpr std::string_view kSocketClosed = "upstream SBE socket closed";

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// An asynchronous lookup that the deadline cut short cannot always be cancelled: glibc may still
// write into its request block. Such blocks are kept here and freed by a later lookup once the
// resolver has finished with them.
struct AsyncLookup {
    // request points at host, service and hints in the same block, so the block must stay at one
    // address while the lookup runs; hence it is held through a unique_ptr.
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
};

std::vector<std::unique_ptr<AsyncLookup>>& abandoned_lookups() {
    static std::vector<std::unique_ptr<AsyncLookup>> lookups;
    return lookups;
}

void reap_abandoned_lookups() {
    auto& lookups = abandoned_lookups();
    for (std::size_t i = 0; i < lookups.size();) {
        if (::gai_error(&lookups[i]->request) == EAI_INPROGRESS) {
            ++i;
            continue;
        }
        if (lookups[i]->request.ar_result != nullptr) ::freeaddrinfo(lookups[i]->request.ar_result);
        // The last block moves into the freed slot, so i stays put and that block is checked next.
        // For the last entry itself this is a self-move, which unique_ptr withstands.
        lookups[i] = std::move(lookups.back());
        lookups.pop_back();
    }
}

// Resolves host:port into a list the caller frees with freeaddrinfo, or returns null with error
// set. Numeric hosts are answered without the resolver; names are looked up asynchronously and
// waited for until the deadline.
addrinfo* resolve(const std::string& host, const std::string& service,
                  SocketSbeTransport::Clock::time_point deadline, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc == 0) return list;
    // EAI_NONAME is what a non-numeric host gives under AI_NUMERICHOST, so only then is a name
    // lookup started; other errors are final.
    if (rc != EAI_NONAME) {
        error = "getaddrinfo: ";
        error += ::gai_strerror(rc);
        return nullptr;
    }

    reap_abandoned_lookups();
    auto lookup = std::make_unique<AsyncLookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints = hints;
    lookup->hints.ai_flags = 0;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* batch[1] = {&lookup->request};
    rc = ::getaddrinfo_a(GAI_NOWAIT, batch, 1, nullptr);
    if (rc != 0) {
        error = "getaddrinfo: ";
        error += ::gai_strerror(rc);
        return nullptr;
    }
    for (;;) {
        rc = ::gai_error(&lookup->request);
        if (rc != EAI_INPROGRESS) break;
        const auto left = deadline - SocketSbeTransport::Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) {
            // On EAI_NOTCANCELED the resolver may still use the block, so ownership moves to the
            // abandoned list. Otherwise the block dies here, and a result that arrived since the
            // check above is freed first.
            if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
                abandoned_lookups().push_back(std::move(lookup));
            } else if (lookup->request.ar_result != nullptr) {
                ::freeaddrinfo(lookup->request.ar_result);
            }
            error = kConnectTimedOut;
            return nullptr;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // 2.5 s left becomes tv_sec 2 and tv_nsec 500000000; tv_nsec has to stay below one second.
        timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const gaicb* pending[1] = {&lookup->request};
        (void)::gai_suspend(pending, 1, &wait);  // completion, time-out and EINTR all recheck above
    }
    if (rc != 0) {
        error = "getaddrinfo: ";
        error += ::gai_strerror(rc);
        return nullptr;
    }
    // The list is a separate allocation, so it outlives the lookup block that is destroyed on
    // return.
    return lookup->request.ar_result;
}

}  // namespace

namespace detail {

// Rounds down to whole milliseconds but never below 1: 2.9 ms gives 2, and 0.4 ms gives 1, because
// 0 would make poll return at once and the caller spin until the deadline. The INT_MAX cap merely
// shortens one wait, as finish_connect() loops and computes the remaining time again.
int connect_poll_timeout_ms(std::chrono::nanoseconds left) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms < 1) return 1;
    if (ms > INT_MAX) return INT_MAX;
    return static_cast<int>(ms);
}

}  // namespace detail

SocketSbeTransport::SocketSbeTransport(int socket_fd, std::size_t reserved)
    : fd(socket_fd), capacity(reserved) {
    buffer.reserve(capacity);
}

SocketSbeTransport::SocketSbeTransport(SocketSbeTransport&& other) noexcept
    : fd(other.fd),
      capacity(other.capacity),
      buffer(std::move(other.buffer)),
      read_offset(other.read_offset) {
    // Without the -1 both destructors would close the same descriptor. The explicit clear matters
    // because a moved-from string has unspecified contents.
    other.fd = -1;
    other.read_offset = 0;
    other.buffer.clear();
}

SocketSbeTransport& SocketSbeTransport::operator=(SocketSbeTransport&& other) noexcept {
    if (this != &other) {
        // The target's own socket is closed before its descriptor is overwritten, or it would
        // leak; the self-assignment test keeps this from closing the socket being moved.
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        capacity = other.capacity;
        buffer = std::move(other.buffer);
        read_offset = other.read_offset;
        other.fd = -1;
        other.read_offset = 0;
        other.buffer.clear();
    }
    return *this;
}

SocketSbeTransport::~SocketSbeTransport() {
    if (fd >= 0) ::close(fd);
}

std::string SocketSbeTransport::socket_error(std::string_view context) {
    // errno is saved first, since building the string may change it. For the same reason callers
    // ask for this text before they close the socket.
    const int saved = errno;
    std::string text(context);
    text += ": ";
    text += std::strerror(saved);
    return text;
}

// Waits until a pending non-blocking connect is decided. poll reports a refused connection as
// ready too, so SO_ERROR tells success (0) from failure. On false the socket stays open and the
// caller closes it.
bool SocketSbeTransport::finish_connect(int socket_fd, Clock::time_point deadline, std::string& error) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            error = kConnectTimedOut;
            return false;
        }
        pollfd p{socket_fd, POLLOUT, 0};
        const int rc = ::poll(&p, 1, detail::connect_poll_timeout_ms(deadline - now));
        if (rc < 0) {
            if (errno == EINTR) continue;
            error = socket_error("poll");
            return false;
        }
        if (rc == 0) continue;
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (::getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
            error = socket_error("getsockopt(SO_ERROR)");
            return false;
        }
        if (pending == 0) return true;
        error = "connect: ";
        error += std::strerror(pending);
        return false;
    }
}

int SocketSbeTransport::connect_tcp(std::string_view host, std::uint16_t port, Clock::time_point deadline,
                                    std::string& error) {
    addrinfo* list = resolve(std::string(host), std::to_string(port), deadline, error);
    if (list == nullptr) return -1;
    int connected = -1;
    // Addresses are tried in list order until one connects. They share the deadline, so time spent
    // on one is lost to the next, and error keeps the text of the latest failure.
    for (addrinfo* a = list; a != nullptr && connected < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s < 0) {
            error = socket_error("socket");
            continue;
        }
        const int one = 1;
        (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (!set_nonblocking(s)) {
            error = socket_error("fcntl(O_NONBLOCK)");
            ::close(s);
            continue;
        }
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            connected = s;
        } else if (errno == EINPROGRESS) {
            if (finish_connect(s, deadline, error)) {
                connected = s;
            } else {
                ::close(s);
            }
        } else {
            error = socket_error("connect");
            ::close(s);
        }
    }
    ::freeaddrinfo(list);
    return connected;
}

std::optional<SocketSbeTransport> SocketSbeTransport::open(const SbeSocketEndpoint& endpoint,
                                                           std::uint64_t timeout_ms, std::size_t capacity,
                                                           std::string* error) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string text;
    int s = -1;
    if (endpoint.kind == SbeSocketEndpoint::tcp) {
        s = connect_tcp(endpoint.address, endpoint.port, deadline, text);
    } else if (endpoint.address.size() > kMaxUnixPath) {
        text = kPathTooLong;
    } else if ((s = ::socket(AF_UNIX, SOCK_STREAM, 0)) < 0) {
        text = socket_error("socket(AF_UNIX)");
    } else if (!set_nonblocking(s)) {
        text = socket_error("fcntl(O_NONBLOCK)");
        ::close(s);
        s = -1;
    } else {
        // Zero-initialised, so the bytes after the copied path are 0. The length test above has to
        // come first, as sun_path is a fixed array.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, endpoint.address.data(), endpoint.address.size());
        if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            // EAGAIN here is a full listen backlog: a failure, not something to wait for.
            const bool in_progress = errno == EINPROGRESS;
            if (!in_progress) text = socket_error("connect");
            if (!in_progress || !finish_connect(s, deadline, text)) {
                ::close(s);
                s = -1;
            }
        }
    }
    if (s < 0) {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    }
    // The temporary is moved into the optional, so its destructor sees -1 and leaves the socket
    // open.
    return SocketSbeTransport(s, capacity == 0 ? kDefaultCapacity : capacity);
}

// Returns unread bytes without consuming them; nullopt means that nothing has arrived yet. The
// view points into buffer, so it lasts only until a later call refills it or the object is moved
// or destroyed.
std::optional<std::string_view> SocketSbeTransport::peek() {
    if (read_offset < buffer.size()) return std::string_view(buffer).substr(read_offset);
    buffer.clear();
    read_offset = 0;
    char chunk[kRecvChunk];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            return std::string_view(buffer);
        }
        if (n == 0) throw std::runtime_error(std::string(kSocketClosed));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw std::runtime_error(socket_error("recv"));
    }
}

}  // namespace skelda::core
