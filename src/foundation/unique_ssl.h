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

}  // namespace skelda::core::detail
