#pragma once

// The replica password file, and wiping a secret once it is no longer needed.

#include <optional>
#include <string>

namespace skelda::core {

// The replica password: one line, its line end (LF or CR LF) dropped.
// Absent on failure with the reason in `error`.
[[nodiscard]] std::optional<std::string> read_password_file(const std::string& path, std::string& error);

// Overwrites a secret in a way the compiler cannot drop, then empties it.
void wipe_secret(std::string& secret) noexcept;

}  // namespace skelda::core
