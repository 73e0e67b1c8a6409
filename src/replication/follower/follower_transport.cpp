/*
 * Carries an upstream connection from a host name to a byte stream without ever waiting.
 * HostLookup::step is called repeatedly until it yields addresses; each can go to
 * FollowerSocket::start_tcp, while start_unix needs no lookup. finish_connect is then polled until
 * the socket is connected, after which send_some writes, fill appends received bytes to buffer_,
 * and consume moves past those already taken. Lookups dropped while the resolver still runs go to
 * one process-wide list, which a later lookup clears.
 */
#include "replication/follower/follower_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace skelda::core::detail {

// Reads errno at the time of the call, so it must directly follow the failed system call, before
// other work can overwrite it.
std::string errno_text(std::string_view prefix) {
    std::string text(prefix);
    text += ": ";
    text += std::strerror(errno);
    return text;
}

// ---- HostLookup ------------------------------------------------------------------------------

struct HostLookup::Request {
    // Must stay the first member: free_request turns a pointer to this block back into a pointer
    // to the whole Request.
    gaicb control{};
    addrinfo hints{};
    // The control block points at the characters of these strings, and a short string may keep
    // them inside the object itself, so a Request must not move while the resolver works on it.
    std::string host;
    std::string service;
};

namespace {

// Lookups given up while the resolver still works on them: their memory belongs to the resolver
// until it is done, so they are freed by a later lookup's start instead.
std::vector<gaicb*>& abandoned_lookups() {
    static std::vector<gaicb*> list;
    return list;
}

// Call it only when the resolver has finished with the block or its cancellation succeeded; before
// that the resolver may still write to this memory.
void free_request(gaicb* control) {
    if (control->ar_result != nullptr) ::freeaddrinfo(control->ar_result);
    // `control` is the first member of its Request.
    delete reinterpret_cast<HostLookup::Request*>(reinterpret_cast<char*>(control));
}

// Removes finished entries by moving the last one into their place, so the index stays put and the
// moved entry is checked next. With A done, B running and C done, A is freed and C takes slot 0, C
// is freed and B takes slot 0, and B stays.
void reap_abandoned_lookups() {
    auto& list = abandoned_lookups();
    for (std::size_t i = 0; i < list.size();) {
        if (::gai_error(list[i]) == EAI_INPROGRESS) {
            ++i;
            continue;
        }
        free_request(list[i]);
        list[i] = list.back();
        list.pop_back();
    }
}

// Tries IPv4, then IPv6, and leaves `out` untouched when the text is neither. The length is that
// of the specific address type rather than of the storage, since connect() is given it as it
// stands.
bool numeric_address(const std::string& host, std::uint16_t port, SocketAddress& out) {
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
        return true;
    }
    return false;
}

}  // namespace

static_assert(offsetof(HostLookup::Request, control) == 0);

HostLookup::HostLookup(std::string host, std::uint16_t port)
    : host_(std::move(host)), service_(std::to_string(port)) {}

// Only EAI_NOTCANCELED means that the resolver is still using the request. If it was cancelled or
// had already finished, the request can be freed at once.
HostLookup::~HostLookup() {
    if (request_ == nullptr) return;
    if (::gai_cancel(&request_->control) == EAI_NOTCANCELED) {
        abandoned_lookups().push_back(&request_->control);
    } else {
        free_request(&request_->control);
    }
}

// The first call starts the request, and later calls only ask for its state. After kDone or
// kFailed request_ is null again, so one more call would begin a new lookup. A numeric host
// finishes in the first call and never reaches the resolver.
StepResult HostLookup::step(std::vector<SocketAddress>& addresses, std::string& error) {
    addresses.clear();
    if (request_ == nullptr) {
        SocketAddress numeric;
        if (numeric_address(host_, static_cast<std::uint16_t>(std::stoul(service_)), numeric)) {
            addresses.push_back(numeric);
            return StepResult::kDone;
        }
        reap_abandoned_lookups();
        auto request = std::make_unique<Request>();
        request->host = host_;
        request->service = service_;
        request->hints.ai_family = AF_UNSPEC;
        // Without a socket type the resolver would return each address once per type, and the same
        // address would be tried repeatedly.
        request->hints.ai_socktype = SOCK_STREAM;
        request->control.ar_name = request->host.c_str();
        request->control.ar_service = request->service.c_str();
        request->control.ar_request = &request->hints;
        gaicb* list[1] = {&request->control};
        const int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
        // On a refused start the unique_ptr still owns the request and frees it; request_ takes it
        // over only after the resolver accepted it.
        if (rc != 0) {
            error = std::string("getaddrinfo: ") + ::gai_strerror(rc);
            return StepResult::kFailed;
        }
        request_ = request.release();
    }
    // Also runs in the call that started the lookup, so a very quick answer is returned without
    // another step.
    const int rc = ::gai_error(&request_->control);
    if (rc == EAI_INPROGRESS) return StepResult::kPending;
    StepResult result = StepResult::kDone;
    if (rc != 0) {
        error = std::string("getaddrinfo: ") + ::gai_strerror(rc);
        result = StepResult::kFailed;
    } else {
        for (const addrinfo* a = request_->control.ar_result; a != nullptr; a = a->ai_next) {
            if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SocketAddress address;
            std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
            address.length = a->ai_addrlen;
            addresses.push_back(address);
        }
        // A successful answer without a usable address counts as a failure, which keeps the
        // promise that kDone brings at least one.
        if (addresses.empty()) {
            error = "getaddrinfo: no address";
            result = StepResult::kFailed;
        }
    }
    // The addresses were copied out above, so the resolver's list can go together with the
    // request.
    free_request(&request_->control);
    request_ = nullptr;
    return result;
}

// ---- FollowerSocket --------------------------------------------------------------------------

std::unique_ptr<FollowerSocket> FollowerSocket::start_unix(const std::string& path, std::string& error) {
    sockaddr_un address{};
    // Equality is refused too, because the zeroed structure must keep one byte after the path as
    // its terminator. Where sun_path has 108 bytes, the longest accepted path has 107.
    if (path.size() >= sizeof address.sun_path) {
        error = "Unix socket path is too long";
        return nullptr;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = errno_text("socket");
        return nullptr;
    }
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A Unix socket whose backlog is full answers EAGAIN; that is a refusal, not progress.
    if (rc != 0 && errno != EINPROGRESS) {
        error = errno_text("connect");
        return nullptr;
    }
    // A connect that succeeded at once is recorded here, and finish_connect then returns kDone
    // without polling.
    return std::unique_ptr<FollowerSocket>(new FollowerSocket(fd.release(), rc == 0));
}

std::unique_ptr<FollowerSocket> FollowerSocket::start_tcp(const SocketAddress& address, std::string& error) {
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        error = errno_text("socket");
        return nullptr;
    }
    // Sends small requests immediately instead of holding them back to be merged with later data.
    // The result is ignored because the connection works without the option.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    if (rc != 0 && errno != EINPROGRESS) {
        error = errno_text("connect");
        return nullptr;
    }
    return std::unique_ptr<FollowerSocket>(new FollowerSocket(fd.release(), rc == 0));
}

// Polls with a zero timeout, so it returns at once and can be repeated from a loop. Once
// connected_ is set, further calls do nothing.
StepResult FollowerSocket::finish_connect(std::string& error) {
    if (connected_) return StepResult::kDone;
    // A connect in flight has finished when the socket is writable; SO_ERROR tells how.
    pollfd p{fd_.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, 0);
    if (n == 0) return StepResult::kPending;
    if (n < 0) {
        if (errno == EINTR) return StepResult::kPending;
        error = errno_text("poll");
        return StepResult::kFailed;
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) {
        error = errno_text("getsockopt");
        return StepResult::kFailed;
    }
    if (so_error != 0) {
        // getsockopt returns the connect error as a value, while errno_text reads errno, so it is
        // copied there first.
        errno = so_error;
        error = errno_text("connect");
        return StepResult::kFailed;
    }
    connected_ = true;
    return StepResult::kDone;
}

// Grows the buffer by a full chunk before each recv and cuts it back to what arrived, so buffer_
// never keeps unfilled bytes, even when an exception follows. The limit is 64 * 16384 bytes, or 1
// MiB, per call.
std::size_t FollowerSocket::fill() {
    // A step takes at most this much, so one busy upstream cannot hold the loop.
    constexpr std::size_t kMaxPerFill = 64 * kReadChunk;
    std::size_t added = 0;
    while (added < kMaxPerFill) {
        const std::size_t old = buffer_.size();
        buffer_.resize(old + kReadChunk);
        const ssize_t n = ::recv(fd_.get(), buffer_.data() + old, kReadChunk, 0);
        if (n > 0) {
            buffer_.resize(old + static_cast<std::size_t>(n));
            added += static_cast<std::size_t>(n);
            // A short read means the socket is most likely drained, so the loop saves a recv that
            // would only report EAGAIN. Anything that arrives later is left for the next call.
            if (static_cast<std::size_t>(n) < kReadChunk) break;
            continue;
        }
        buffer_.resize(old);
        if (n == 0) throw std::runtime_error("upstream SBE socket closed");
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        throw std::runtime_error(errno_text("recv"));
    }
    return added;
}

// May return less than bytes.size(), or 0, when the kernel's send buffer is full; the caller has
// to offer the rest again. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a
// signal that could end the process.
std::size_t FollowerSocket::send_some(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // A zero return sets no errno, so one is supplied to keep a stale reason out of the error
        // text.
        if (n == 0) errno = EPIPE;
        throw std::runtime_error(errno_text("send"));
    }
    return sent;
}

// Usually only advances the offset, because erasing the front on each call would move all the
// remaining bytes every time.
void FollowerSocket::consume(std::size_t n) {
    consumed_ += n;
    if (consumed_ >= buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > (1u << 20) && consumed_ * 2 > buffer_.size()) {
        // Runs once more than 1 MiB, and more than half of the buffer, has been taken. With 3 MiB
        // buffered and 1.6 MiB consumed, 1.4 MiB moves to the front, so a compaction always moves
        // fewer bytes than it drops.
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
}

}  // namespace skelda::core::detail
