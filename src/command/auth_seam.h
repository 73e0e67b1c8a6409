#pragma once
// AUTH and HELLO AUTH: the command layer's check of a user name and password against the
// server's auth database.

#include <string>
#include <string_view>

namespace skelda::core {

class AuthDatabase;
struct CommandExecutionOptions;

inline constexpr std::string_view kAuthWithoutDatabase =
    "ERR AUTH called without any password configured for this server";
inline constexpr std::string_view kWrongPass =
    "WRONGPASS invalid username-password pair or user is disabled.";

// Checks the pair against the options' auth database. On failure appends the error reply and
// returns false, leaving the authenticated flag as it was; on success sets the connection's
// authenticated flag and user name (where the options point at them), writes nothing and
// returns true.
bool authenticate(const CommandExecutionOptions& options, std::string_view user, std::string_view password,
                  std::string& out);

}  // namespace skelda::core
