#pragma once
// Owners of TLS objects and the TLS context: each frees what it holds exactly once; a moved-from
// owner holds nothing. Only code that links OpenSSL includes this header.

#include <memory>

#include <openssl/ssl.h>

namespace skelda::core::detail {

struct SslFree {
    void operator()(SSL* ssl) const noexcept { ::SSL_free(ssl); }
};
struct SslContextFree {
    void operator()(SSL_CTX* context) const noexcept { ::SSL_CTX_free(context); }
};

using UniqueSsl = std::unique_ptr<SSL, SslFree>;
using UniqueSslContext = std::unique_ptr<SSL_CTX, SslContextFree>;

// The TLS 1.2 cipher suites both ends offer: ECDHE key exchange (forward secrecy) with an AEAD
// cipher only. TLS 1.3 suites are all of that kind and keep OpenSSL's defaults.
inline constexpr const char* kTls12CipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace skelda::core::detail
