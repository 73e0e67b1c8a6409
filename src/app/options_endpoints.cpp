/*
 * Turns endpoint text into listener entries and appends them to the list in the parser's
 * configuration. A TCP endpoint is split and checked first, then compared with the entries already
 * in the list; a Unix-socket path needs no splitting. Failures go through OptionParser::fail,
 * whose false result ends parsing.
 */
#include "app/options_endpoints.h"

#include "app/value_parsers.h"
#include "server/listeners.h"

#include <variant>

namespace skelda::core::detail {

std::optional<TcpListenerConfig> parse_tcp_listener(std::string_view text, std::string& error) {
    if (text.empty()) {
        error = "expected ADDRESS:PORT";
        return std::nullopt;
    }
    std::string_view address;
    std::string_view port_text;
    if (text.front() == '[') {
        const auto close = text.find(']');
        // For "[::1]:6379" the bracket closes at 4, so the address is the 3 characters from 1 and
        // the port starts at 6. The size test must precede the read of the character after the
        // bracket; close == 1 is the empty "[]".
        if (close == std::string_view::npos || close == 1 || close + 1 >= text.size() ||
            text[close + 1] != ':') {
            error = "expected bracketed IPv6 endpoint [ADDRESS]:PORT";
            return std::nullopt;
        }
        address = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos || colon + 1 == text.size()) {
            error = "expected ADDRESS:PORT";
            return std::nullopt;
        }
        // The last colon splits address from port, so a second one means a bare IPv6 address:
        // "::1:6379" would otherwise be split by guesswork.
        if (text.substr(0, colon).find(':') != std::string_view::npos) {
            error = "IPv6 addresses must use [ADDRESS]:PORT";
            return std::nullopt;
        }
        address = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (address.empty()) address = "127.0.0.1";
    }
    auto port = app::parse_port(port_text);
    if (!port) {
        error = "port must be an integer from 1 through 65535";
        return std::nullopt;
    }
    return TcpListenerConfig{str(address), *port, false, false};
}

bool add_tcp_listener(OptionParser& p, std::string_view option, std::string_view value, bool trusted) {
    std::string error;
    auto listener = parse_tcp_listener(value, error);
    if (!listener) {
        return p.fail("invalid " + str(option) + " '" + str(value) + "': " + error);
    }
    // Built before the listener is moved into the list, as the messages below still need it.
    const std::string endpoint = format_tcp_endpoint(listener->address, listener->port);
    if (trusted) {
        p.warn("warning: trusted plaintext TCP listener " + endpoint + " has no transport encryption");
        listener->trusted = true;
    }
    for (const auto& existing : p.cl.config.listeners) {
        const auto* tcp = std::get_if<TcpListenerConfig>(&existing);
        if (tcp != nullptr && tcp->address == listener->address && tcp->port == listener->port) {
            return p.fail("duplicate TCP listener " + endpoint);
        }
    }
    p.cl.config.listeners.emplace_back(std::move(*listener));
    return true;
}

// Serves both --uds-listen and --unixsocket, so a path given once with either is a duplicate;
// `option` matters just for the empty-path message.
bool add_uds_listener(OptionParser& p, std::string_view path, std::string_view option) {
    if (path.empty()) return p.fail(str(option) + " path must not be empty");
    for (const auto& existing : p.cl.config.listeners) {
        const auto* uds = std::get_if<UdsListenerConfig>(&existing);
        if (uds != nullptr && uds->path == path) {
            return p.fail("duplicate UDS listener path: " + str(path));
        }
    }
    p.cl.config.listeners.emplace_back(UdsListenerConfig{str(path)});
    return true;
}

}  // namespace skelda::core::detail
