/*
 * Runs the client side of a TLS connection to the upstream on top of a TCP descriptor. begin takes
 * a shared OpenSSL context, creates a session and sets the name the certificate must match;
 * handshake_step is then repeated until done, and peek, consume and write_some carry the data.
 * open is the waiting form, doing lookup, connect and handshake in one call. Before an OpenSSL
 * call whose result is examined the thread's error queue is cleared, because both SSL_get_error
 * and tls_error read that queue.
 */
#include "replication/follower/replica_tls.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace skelda::core {

namespace text = replica_tls_text;
using detail::StepResult;
using detail::WaitFor;

// Takes the newest entry of OpenSSL's error queue without removing it. When the queue is empty,
// the prefix alone is returned.
std::string ReplicaTlsSocket::tls_error(std::string_view prefix) {
    std::string out(prefix);
    const unsigned long code = ::ERR_peek_last_error();
    if (code != 0) {
        char buffer[256];
        ::ERR_error_string_n(code, buffer, sizeof buffer);
        out += ": ";
        out += buffer;
    }
    return out;
}

namespace {

// Only the yes or no matters; the parsed address is discarded.
bool is_ip_literal(const std::string& name) {
    unsigned char scratch[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), scratch) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), scratch) == 1;
}

// The shared client context and the CA file it trusts (empty: the default store).
struct SharedContext {
    detail::UniqueSslContext context;
    // Records which path the context was built from; context_for compares it to decide whether the
    // context can be used again.
    std::string ca_file;
};
SharedContext& shared_context() {
    static SharedContext shared;
    return shared;
}

// The context stays in a smart pointer until the final release(), so each early return frees it.
// The caller owns the returned pointer.
SSL_CTX* build_context(const std::string& ca_file, std::string& error) {
    ::ERR_clear_error();
    detail::UniqueSslContext ctx(::SSL_CTX_new(::TLS_client_method()));
    if (!ctx) {
        error = ReplicaTlsSocket::tls_error(text::kContext);
        return nullptr;
    }
    if (::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        error = ReplicaTlsSocket::tls_error(text::kMinVersion);
        return nullptr;
    }
    // This list governs TLS 1.2 only; TLS 1.3 suites are set through a separate OpenSSL call and
    // keep the library's defaults here.
    if (::SSL_CTX_set_cipher_list(ctx.get(), detail::kTls12CipherSuites) != 1) {
        error = ReplicaTlsSocket::tls_error(text::kCipherSuites);
        return nullptr;
    }
    ::SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    // Requests are resent from wherever a short write left them.
    ::SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // A new context trusts nothing. Given a CA file, only that file is loaded, so certificates
    // accepted by the system store alone are refused.
    if (!ca_file.empty()) {
        if (::SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
            error = ReplicaTlsSocket::tls_error(text::kCaFile);
            return nullptr;
        }
    } else if (::SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        error = ReplicaTlsSocket::tls_error(text::kDefaultStore);
        return nullptr;
    }
    return ctx.release();
}

// A new reference to the shared context for `ca_file`, built when missing or of other trust.
SSL_CTX* context_for(const std::string& ca_file, std::string& error) {
    // The new context is built before the old one is replaced, so a failed build leaves the cached
    // one usable. Sessions hold their own references, so a replacement does not disturb those
    // already open.
    SharedContext& shared = shared_context();
    if (!shared.context || shared.ca_file != ca_file) {
        SSL_CTX* built = build_context(ca_file, error);
        if (built == nullptr) return nullptr;
        shared.context.reset(built);
        shared.ca_file = ca_file;
    }
    ::SSL_CTX_up_ref(shared.context.get());
    return shared.context.get();
}

}  // namespace

// Builds and caches the context ahead of time, so that a bad CA file shows up before any
// connection is tried and a later begin with the same path finds the context ready.
bool ReplicaTlsSocket::prepare_context(const ReplicaTcpConfig& config, std::string& error) {
    SSL_CTX* ctx = context_for(config.tls ? config.tls->ca_file : std::string(), error);
    if (ctx == nullptr) return false;
    ::SSL_CTX_free(ctx);  // the shared copy stays
    return true;
}

// Takes over `fd` even when it fails, so the caller must not close or reuse it afterwards. Nothing
// is sent here; the first handshake_step starts the exchange.
std::unique_ptr<ReplicaTlsSocket> ReplicaTlsSocket::begin(int fd, const ReplicaTcpConfig& config,
                                                          std::string& error) {
    std::unique_ptr<ReplicaTlsSocket> socket(new ReplicaTlsSocket());
    socket->fd_.reset(fd);
    socket->context_.reset(context_for(config.tls ? config.tls->ca_file : std::string(), error));
    if (!socket->context_) return nullptr;
    SSL_CTX* ctx = socket->context_.get();
    ::ERR_clear_error();
    socket->ssl_.reset(::SSL_new(ctx));
    // SSL_set_fd does not make the session the owner of the descriptor; fd_ remains its owner.
    if (!socket->ssl_ || ::SSL_set_fd(socket->ssl_.get(), fd) != 1) {
        error = tls_error(text::kSession);
        return nullptr;
    }
    SSL* ssl = socket->ssl_.get();
    const std::string name =
        config.tls && !config.tls->server_name.empty() ? config.tls->server_name : config.host;
    if (is_ip_literal(name)) {
        // An address is matched against the certificate's IP entries; SNI carries no address.
        if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), name.c_str()) != 1) {
            error = std::string(text::kIpVerification);
            return nullptr;
        }
    } else if (::SSL_set1_host(ssl, name.c_str()) != 1 ||
               ::SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
        error = tls_error(text::kHostVerification);
        return nullptr;
    }
    ::SSL_set_connect_state(ssl);
    return socket;
}

// Call it again after kPending once the descriptor is ready in the direction stored in wait_. A
// handshake alternates between reading and writing, so that direction can change from step to
// step.
StepResult ReplicaTlsSocket::handshake_step(std::string& error) {
    ::ERR_clear_error();
    const int rc = ::SSL_connect(ssl_.get());
    if (rc == 1) {
        // The handshake's success is not taken as enough: the verification result must be
        // X509_V_OK as well before the session may carry data.
        const long verdict = ::SSL_get_verify_result(ssl_.get());
        if (verdict != X509_V_OK) {
            error = std::string(text::kVerifyFailed) + ::X509_verify_cert_error_string(verdict);
            return StepResult::kFailed;
        }
        wait_ = WaitFor::kNothing;
        return StepResult::kDone;
    }
    const int reason = ::SSL_get_error(ssl_.get(), rc);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        wait_ = reason == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite;
        return StepResult::kPending;
    }
    // A certificate refused during the handshake names the verification failure.
    const long verdict = ::SSL_get_verify_result(ssl_.get());
    if (verdict != X509_V_OK) {
        error = std::string(text::kVerifyFailed) + ::X509_verify_cert_error_string(verdict);
        return StepResult::kFailed;
    }
    // Reached only when the certificate is not the cause, so the text comes from OpenSSL's error
    // queue.
    error = tls_error(text::kHandshakeFailed);
    return StepResult::kFailed;
}

// Blocks the calling thread. Lookup and all connect attempts share one `timeout`, and the
// handshake gets a fresh one: with 5000 ms the call can take about 10 seconds in total.
std::unique_ptr<ReplicaTlsSocket> ReplicaTlsSocket::open(const ReplicaTcpConfig& config,
                                                         std::chrono::milliseconds timeout,
                                                         std::string& error) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + timeout;
    auto remaining_ms = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Clamped at 0 because poll() treats a negative timeout as waiting forever.
        return left < 0 ? 0 : static_cast<int>(left);
    };
    detail::HostLookup lookup(config.host, config.port);
    std::vector<detail::SocketAddress> addresses;
    StepResult looked;
    while ((looked = lookup.step(addresses, error)) == StepResult::kPending) {
        if (Clock::now() >= deadline) {
            error = "connect timed out";
            return nullptr;
        }
        // The lookup offers no descriptor to poll, so its state is asked for again after a short
        // sleep.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (looked == StepResult::kFailed) return nullptr;
    std::unique_ptr<detail::FollowerSocket> tcp;
    // Addresses are tried in the resolver's order until one connects. If none does, `error` holds
    // the reason of the last one tried.
    for (const auto& address : addresses) {
        tcp = detail::FollowerSocket::start_tcp(address, error);
        if (!tcp) continue;
        StepResult connected;
        while ((connected = tcp->finish_connect(error)) == StepResult::kPending) {
            if (Clock::now() >= deadline) {
                error = "connect timed out";
                return nullptr;
            }
            pollfd p{tcp->fd(), POLLOUT, 0};
            ::poll(&p, 1, remaining_ms());
        }
        if (connected == StepResult::kDone) break;
        // Dropping the failed socket closes it and leaves `tcp` null, which is how the code after
        // the loop knows that no address worked.
        tcp.reset();
    }
    if (!tcp) return nullptr;
    // release() empties the FollowerSocket, so its destruction does not close the descriptor that
    // the session now uses.
    auto socket = begin(tcp->release(), config, error);
    if (!socket) return nullptr;
    deadline = Clock::now() + timeout;
    for (;;) {
        const StepResult step = socket->handshake_step(error);
        if (step == StepResult::kDone) return socket;
        if (step == StepResult::kFailed) return nullptr;
        if (Clock::now() >= deadline) {
            error = std::string(text::kHandshakeTimedOut);
            return nullptr;
        }
        pollfd p{socket->fd(), static_cast<short>(socket->wait_ == WaitFor::kRead ? POLLIN : POLLOUT), 0};
        const int n = ::poll(&p, 1, remaining_ms());
        // An interrupted poll is no failure, and neither is one that times out: both lead to
        // another handshake step, followed by the deadline check.
        if (n < 0 && errno != EINTR) {
            error = std::string(text::kPollFailed) + std::strerror(errno);
            return nullptr;
        }
    }
}

// Returns unconsumed bytes first and reads from the session only when none are left. The view
// points into read_buffer_, so it must not be used after a later peek that refills the buffer. An
// empty optional means no data for now; a closed or failed connection throws.
std::optional<std::string_view> ReplicaTlsSocket::peek() {
    if (consumed_ < read_buffer_.size()) return std::string_view(read_buffer_).substr(consumed_);
    read_buffer_.clear();
    consumed_ = 0;
    // Several records may be decrypted already; take all of them before reporting the rest.
    for (;;) {
        const std::size_t old = read_buffer_.size();
        read_buffer_.resize(old + kReadChunk);
        std::size_t got = 0;
        ::ERR_clear_error();
        const int rc = ::SSL_read_ex(ssl_.get(), read_buffer_.data() + old, kReadChunk, &got);
        if (rc == 1) {
            read_buffer_.resize(old + got);
            // SSL_pending counts bytes OpenSSL has already taken off the socket, for which the
            // descriptor need not become readable again. Another read starts only below 64 chunks,
            // which keeps the result under 65.
            if (::SSL_pending(ssl_.get()) > 0 && read_buffer_.size() < 64 * kReadChunk) continue;
            break;
        }
        read_buffer_.resize(old);
        const int reason = ::SSL_get_error(ssl_.get(), rc);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) break;
        if (!read_buffer_.empty()) break;  // report the bytes first; the error comes back next read
        // This reason means that the peer ended the TLS session in an orderly way, so it gets its
        // own text rather than that of a read error.
        if (reason == SSL_ERROR_ZERO_RETURN) throw std::runtime_error(std::string(text::kClosed));
        throw std::runtime_error(tls_error(text::kReadFailed));
    }
    if (read_buffer_.empty()) return std::nullopt;
    return std::string_view(read_buffer_);
}

// Only advances the offset, and stops at the end of the buffer. The memory is reused by the next
// peek that finds everything consumed.
void ReplicaTlsSocket::consume(std::size_t n) {
    consumed_ += n;
    if (consumed_ > read_buffer_.size()) consumed_ = read_buffer_.size();
}

// Returns how many bytes were accepted, possibly fewer than given. The caller must continue with
// the same bytes from that position, since OpenSSL expects an interrupted write to be repeated
// with the same content; the buffer's address may differ.
std::size_t ReplicaTlsSocket::write_some(std::string_view bytes) {
    std::size_t sent = 0;
    write_wait_ = WaitFor::kNothing;
    while (sent < bytes.size()) {
        std::size_t n = 0;
        ::ERR_clear_error();
        const int rc = ::SSL_write_ex(ssl_.get(), bytes.data() + sent, bytes.size() - sent, &n);
        if (rc == 1) {
            sent += n;
            continue;
        }
        const int reason = ::SSL_get_error(ssl_.get(), rc);
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
            // A TLS write may first need data from the peer, so the direction to wait for is
            // stored separately and can be kRead. It goes back to kNothing at the start of each
            // call.
            write_wait_ = reason == SSL_ERROR_WANT_READ ? WaitFor::kRead : WaitFor::kWrite;
            break;
        }
        throw std::runtime_error(tls_error(text::kWriteFailed));
    }
    return sent;
}

}  // namespace skelda::core
