#pragma once

// Listener endpoints given on the command line: ADDRESS:PORT and
// [IPv6]:PORT forms, and the duplicate rules of --listen and --uds-listen.

#include "app/options_parser.h"
#include "server/server_config.h"

#include <optional>
#include <string>
#include <string_view>

namespace skelda::core::detail {

// "ADDRESS:PORT" or "[ADDRESS]:PORT"; an empty address is 127.0.0.1.
// Absent on failure with the reason in `error`.
[[nodiscard]] std::optional<TcpListenerConfig> parse_tcp_listener(std::string_view text, std::string& error);

// Appends a TCP listener; refuses a malformed or repeated endpoint.
[[nodiscard]] bool add_tcp_listener(OptionParser& p, std::string_view option, std::string_view value,
                                    bool trusted);

// Appends a Unix-socket listener; refuses an empty or repeated path.
[[nodiscard]] bool add_uds_listener(OptionParser& p, std::string_view path, std::string_view option);

}  // namespace skelda::core::detail
