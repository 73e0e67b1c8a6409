/*
 * Turns the configured listeners into bound, listening, non-blocking sockets, and builds the TLS
 * server context from certificate and key files. create_socket_listeners() sends each
 * configuration entry to the TCP or the Unix opener and is all or nothing: the first failure
 * closes what was opened before it. While being set up, a descriptor or context belongs to a local
 * owner that frees it on early return; success releases it to the caller. The rule check opens
 * nothing and only reads the configuration. The TLS functions share OpenSSL's error queue, so
 * stale entries are cleared before steps whose errors are reported.
 */
#include "server/listeners.h"

#include "foundation/unique_fd.h"
#include "foundation/unique_ssl.h"
#include "foundation/log_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace skelda::core {

namespace {

// Reads the flags first so that those already set survive. On failure errno is left for the caller
// to report.
bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Tries the resolved addresses in turn and keeps the first one that passes every step. Empty when
// none does, after logging the last error.
std::optional<SocketListenerRuntime> open_tcp(const TcpListenerConfig& l, int backlog) {
    const std::string endpoint = format_tcp_endpoint(l.address, l.port);
    addrinfo hints{};
    // Numeric only: nothing is looked up, so a host name such as "localhost" fails here instead of
    // being resolved.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(l.port);
    const int rc = ::getaddrinfo(l.address.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        log_line(LogTo::err, "invalid TCP bind address " + endpoint + ": " + ::gai_strerror(rc) + "\n");
        return std::nullopt;
    }
    int last_error = 0;
    detail::UniqueFd socket_fd;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        socket_fd.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        const int fd = socket_fd.get();
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        const int one = 1;
        // Lets a restarted server bind while connections of the previous run are still in
        // TIME_WAIT.
        bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
        // Without this an IPv6 wildcard listener could also claim the IPv4 side of its port, and a
        // separate IPv4 listener there would fail to bind.
        if (ok && ai->ai_family == AF_INET6)
            ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
        // Each step runs only if the ones before it succeeded, so errno below belongs to the step
        // that failed.
        ok = ok && ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
        ok = ok && ::listen(fd, backlog) == 0;
        ok = ok && set_nonblocking(fd);
        if (ok) break;
        // Saved before the reset, whose close may overwrite errno.
        last_error = errno;
        socket_fd.reset();
    }
    ::freeaddrinfo(list);
    if (!socket_fd.valid()) {
        log_line(LogTo::err, "bind/listen " + endpoint + " failed: " + std::strerror(last_error) + "\n");
        return std::nullopt;
    }
    SocketListenerRuntime r;
    r.fd = socket_fd.release();  // closed by close_socket_listeners
    r.tcp = true;
    r.tls = l.requires_tls;
    r.trusted = l.trusted;
    r.description = (l.requires_tls ? "tls://" : "tcp://") + endpoint;
    return r;
}

// Once bind has succeeded the socket file exists on disk, and closing the descriptor does not
// remove it; the later failure paths therefore unlink it themselves.
std::optional<SocketListenerRuntime> open_unix(const UdsListenerConfig& l, int backlog) {
    detail::UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = socket_fd.get();
    if (fd < 0) {
        log_line(LogTo::err, std::string("socket(AF_UNIX) failed: ") + std::strerror(errno) + "\n");
        return std::nullopt;
    }
    sockaddr_un addr{};
    // One byte is kept for the terminating zero: with Linux's 108-byte sun_path, the longest path
    // accepted is 107 bytes.
    if (l.path.size() > sizeof(addr.sun_path) - 1) {
        log_line(LogTo::err, "unix socket path too long: " + l.path + "\n");
        return std::nullopt;
    }
    // Replace only a stale socket: a regular file, directory or link at the path is someone's
    // data, and bind then fails with EADDRINUSE instead of destroying it.
    struct stat st;
    // lstat does not follow links, so a link that points to a socket counts as a link and stays.
    if (::lstat(l.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(l.path.c_str());
    addr.sun_family = AF_UNIX;
    // Copies no terminator; the zeroed addr supplies it.
    std::memcpy(addr.sun_path, l.path.data(), l.path.size());
    // The path is not unlinked on this failure, because whatever occupies it was not made here.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        log_line(LogTo::err, "bind(unix " + l.path + ") failed: " + std::strerror(errno) + "\n");
        return std::nullopt;
    }
    if (::listen(fd, backlog) != 0) {
        log_line(LogTo::err, std::string("listen failed: ") + std::strerror(errno) + "\n");
        ::unlink(l.path.c_str());
        return std::nullopt;
    }
    if (!set_nonblocking(fd)) {
        log_line(LogTo::err, std::string("failed to set listener nonblocking: ") + std::strerror(errno) +
                 "\n");
        ::unlink(l.path.c_str());
        return std::nullopt;
    }
    SocketListenerRuntime r;
    r.fd = socket_fd.release();  // closed by close_socket_listeners
    r.description = "unix:" + l.path;
    // A non-empty path is what makes close_socket_listeners() unlink the file.
    r.unix_path = l.path;
    return r;
}

}  // namespace

std::string format_tcp_endpoint(std::string_view address, std::uint16_t port) {
    std::string out;
    // A colon marks an IPv6 address. Unbracketed, "::1" with port 6379 would give "::1:6379",
    // itself a valid IPv6 address.
    if (address.find(':') != std::string_view::npos) {
        out = "[";
        out.append(address);
        out += "]";
    } else {
        out.assign(address);
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

bool is_loopback_address(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (reinterpret_cast<const unsigned char*>(&v4)[0]) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

std::string tls_error_text(std::string_view message) {
    std::string out(message);
    // The queue yields its oldest error first, so the last code read before 0 is the most recent.
    unsigned long last = 0;
    while (const unsigned long code = ::ERR_get_error()) last = code;
    if (last != 0) {
        char buffer[256];
        ::ERR_error_string_n(last, buffer, sizeof buffer);
        out += ": ";
        out += buffer;
    }
    return out;
}

bool check_listener_rules(const ServerConfig& config) {
    bool any_tls = false;
    for (const auto& l : config.listeners) {
        const auto* tcp = std::get_if<TcpListenerConfig>(&l);
        if (tcp == nullptr) continue;
        if (tcp->address == "0.0.0.0") {
            log_line(LogTo::err,
                     "0.0.0.0 cannot preserve the mandatory plaintext 127.0.0.1 listener; specify "
                     "concrete "
                     "interface addresses instead\n");
            return false;
        }
        any_tls = any_tls || tcp->requires_tls;
    }
    if (any_tls && !config.tls) {
        log_line(LogTo::err, "non-loopback TCP listeners require a TLS certificate and private key\n");
        return false;
    }
    return true;
}

// The caller owns the returned context and must free it.
SSL_CTX* create_tls_server_context(const TlsConfig& tls) {
    detail::UniqueSslContext owner;
    auto fail = [&owner](SSL_CTX*, std::string_view message) -> SSL_CTX* {
        // The error text is taken before the context is freed, so freeing cannot disturb the queue
        // it comes from.
        const std::string text = tls_error_text(message);
        owner.reset();
        log_line(LogTo::err, "TLS setup failed: " + text + "\n");
        return nullptr;
    };
    ::ERR_clear_error();
    owner.reset(::SSL_CTX_new(::TLS_server_method()));
    SSL_CTX* ctx = owner.get();
    if (ctx == nullptr) return fail(nullptr, "could not create TLS server context");
    if (::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail(ctx, "could not require TLS 1.2 or newer");
    // Governs TLS 1.2 only; OpenSSL configures TLS 1.3 suites through a separate call.
    if (::SSL_CTX_set_cipher_list(ctx, detail::kTls12CipherSuites) != 1)
        return fail(ctx, "could not restrict TLS 1.2 to forward-secret cipher suites");
    // The server's order, so a client that lists a weaker suite first still gets a strong one.
    ::SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    ::SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_mode(
        ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    ::ERR_clear_error();
    // The certificate goes in before the key, so that loading the key has something to be compared
    // with.
    if (::SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1) {
        return fail(ctx, "could not load TLS certificate chain");
    }
    ::ERR_clear_error();
    if (::SSL_CTX_use_PrivateKey_file(ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        // OpenSSL 3 already compares the key with the certificate while loading it; a mismatch
        // is still reported as one, not as an unreadable key.
        const unsigned long code = ::ERR_peek_last_error();
        // The code was only peeked at, so it is still queued for fail() to append.
        const bool mismatch =
            ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH;
        return fail(ctx, mismatch ? "TLS private key does not match the certificate"
                                  : "could not load TLS private key");
    }
    ::ERR_clear_error();
    if (::SSL_CTX_check_private_key(ctx) != 1)
        return fail(ctx, "TLS private key does not match the certificate");
    log_line(LogTo::out, "TLS 1.2+ enabled for non-loopback TCP listeners\n");
    std::fflush(stdout);
    return owner.release();
}

void close_socket_listeners(std::vector<SocketListenerRuntime>& listeners) {
    for (auto& l : listeners) {
        if (l.fd >= 0) ::close(l.fd);
        // Keeps a second call from closing a number the process may have reused since.
        l.fd = -1;
        if (!l.unix_path.empty()) ::unlink(l.unix_path.c_str());
    }
}

// Results follow the order of the configuration. No listeners configured gives an empty vector,
// which is success, not nullopt.
std::optional<std::vector<SocketListenerRuntime>> create_socket_listeners(const ServerConfig& config) {
    std::vector<SocketListenerRuntime> out;
    out.reserve(config.listeners.size());
    const int backlog = static_cast<int>(config.backlog);
    for (const auto& l : config.listeners) {
        std::optional<SocketListenerRuntime> r;
        if (const auto* tcp = std::get_if<TcpListenerConfig>(&l))
            r = open_tcp(*tcp, backlog);
        else
            r = open_unix(std::get<UdsListenerConfig>(l), backlog);
        if (!r) {
            // Holds only the listeners opened earlier; the one that failed has already cleaned up
            // after itself.
            close_socket_listeners(out);
            return std::nullopt;
        }
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace skelda::core
