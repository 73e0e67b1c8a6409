#pragma once
// The follower's TLS client: an OpenSSL client session over a connected, non-blocking TCP
// socket, verified against a CA file or the system trust store and the expected host name or IP
// address (TLS 1.2 or newer, no compression).
//
// The handshake advances one SSL_connect per step and never waits, so the server loop can run
// it beside its clients; open() is the waiting form for callers that may block.
//
// Invariants: `consumed_ <= read_buffer_.size()`; every socket holds a reference to the one
// process-wide client context of its trust settings; after a successful handshake the peer's
// certificate has been verified (SSL_VERIFY_PEER, host or IP checked by OpenSSL).
// Failure: set-up and handshake failures are returned as text, never thrown; reads of an open
// session throw std::runtime_error. No close-notify is ever sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "foundation/unique_fd.h"
#include "foundation/unique_ssl.h"
#include "replication/follower/follower_transport.h"
#include "replication/follower/replica_config.h"

namespace skelda::core {

class ReplicaTlsSocket {
public:
    static constexpr std::size_t kReadChunk = 16384;

    // Builds the context and the session over `fd` (taken over, closed on failure) for the peer
    // named by `config`; nothing with the reason in `error`.
    static std::unique_ptr<ReplicaTlsSocket> begin(int fd, const ReplicaTcpConfig& config,
                                                   std::string& error);
    // Connects (waiting at most `timeout`) and completes the handshake (again at most `timeout`).
    static std::unique_ptr<ReplicaTlsSocket> open(const ReplicaTcpConfig& config,
                                                  std::chrono::milliseconds timeout, std::string& error);

    // One handshake attempt: kDone when verified, kPending (see handshake_waits_for()), or
    // kFailed with the reason.
    detail::StepResult handshake_step(std::string& error);
    detail::WaitFor handshake_waits_for() const { return wait_; }

    // The decrypted bytes available now, nothing when none; "upstream TLS firehose closed" or
    // "replica TLS read failed..." thrown when the stream ended or failed.
    std::optional<std::string_view> peek();
    void consume(std::size_t n);
    // Writes what the session takes now (SSL_write_ex, partial writes allowed); returns the count.
    // A failure throws tls_error("replica TLS write failed").
    std::size_t write_some(std::string_view bytes);
    // What a write that returned less than asked waits for.
    detail::WaitFor write_waits_for() const { return write_wait_; }

    int fd() const { return fd_.get(); }
    SSL* session() const { return ssl_.get(); }

    // Builds the client context for `config` now, unless one for the same trust is kept already.
    // Loading a trust store takes tens of milliseconds, so the context is made once per process
    // (at start, before clients are served) and shared by every later connection.
    static bool prepare_context(const ReplicaTcpConfig& config, std::string& error);

    // prefix, then ": " and OpenSSL's last queued error when there is one.
    static std::string tls_error(std::string_view prefix);

private:
    ReplicaTlsSocket() = default;

    detail::UniqueSslContext context_;
    detail::UniqueSsl ssl_;
    detail::UniqueFd fd_;
    std::string read_buffer_;
    std::size_t consumed_ = 0;
    detail::WaitFor wait_ = detail::WaitFor::kWrite;
    detail::WaitFor write_wait_ = detail::WaitFor::kNothing;
};

// Texts of the replica TLS client.
namespace replica_tls_text {
inline constexpr std::string_view kContext = "could not create TLS client context";
inline constexpr std::string_view kMinVersion = "could not require TLS 1.2 or newer";
inline constexpr std::string_view kCipherSuites = "could not restrict TLS 1.2 to forward-secret cipher suites";
inline constexpr std::string_view kCaFile = "could not load replica TLS CA file";
inline constexpr std::string_view kDefaultStore = "could not load the default TLS trust store";
inline constexpr std::string_view kSession = "could not initialize replica TLS session";
inline constexpr std::string_view kIpVerification = "could not configure replica TLS IP verification";
inline constexpr std::string_view kHostVerification = "could not configure replica TLS hostname verification";
inline constexpr std::string_view kVerifyFailed = "replica TLS certificate verification failed: ";
inline constexpr std::string_view kHandshakeTimedOut = "replica TLS handshake timed out";
inline constexpr std::string_view kPollFailed = "replica TLS poll failed: ";
inline constexpr std::string_view kHandshakeFailed = "replica TLS handshake failed";
inline constexpr std::string_view kClosed = "upstream TLS firehose closed";
inline constexpr std::string_view kReadFailed = "replica TLS read failed";
inline constexpr std::string_view kWriteFailed = "replica TLS write failed";
}  // namespace replica_tls_text

}  // namespace skelda::core
