#pragma once
// Listening sockets of the server and the one TLS server context of the process.
//
// Every function here reports its failure on standard error in the server's words and returns
// an empty result; nothing is retried. A failed listener set leaves nothing open behind it and
// unlinks the Unix-socket paths it had bound.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "server/server_config.h"

namespace skelda::core {

struct SocketListenerRuntime {
    int fd = -1;
    bool tcp = false;
    bool tls = false;
    bool trusted = false;     // --trusted-listen: no login is asked of its clients' transport
    std::string description;  // "tcp://..." / "tls://..." / "unix:..."
    std::string unix_path;    // unlinked when the listener is closed; empty for TCP
};

// "127.0.0.1:6379", "[::1]:6379".
std::string format_tcp_endpoint(std::string_view address, std::uint16_t port);
// 127.0.0.0/8 and exactly ::1; anything else (names, mapped addresses, junk) is not loopback.
bool is_loopback_address(std::string_view address);
// `message`, then ": " and the text of the most recent OpenSSL error when there is one; empties
// OpenSSL's error queue.
std::string tls_error_text(std::string_view message);

// Refuses 0.0.0.0 and TLS listeners without a TLS identity; false after printing why.
bool check_listener_rules(const ServerConfig& config);
// Builds the TLS server context (TLS 1.2 or newer); null after printing why.
SSL_CTX* create_tls_server_context(const TlsConfig& tls);

std::optional<std::vector<SocketListenerRuntime>> create_socket_listeners(const ServerConfig& config);
// Closes every listener and unlinks its Unix-socket path.
void close_socket_listeners(std::vector<SocketListenerRuntime>& listeners);

}  // namespace skelda::core
