#pragma once
// The request checks that the Tcl and MicroPython engines share: the key-count rule of EVAL and
// EVALSHA, the digest normalisation of EVALSHA and SCRIPT EXISTS, and the CR/LF flattening of
// texts that become one reply or one log line. Pure functions; no allocation except the returned
// digest copy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace skelda::core::detail {

inline constexpr std::string_view kScriptNotInteger = "ERR value is not an integer or out of range";
inline constexpr std::string_view kScriptNegativeKeys = "ERR Number of keys can't be negative";
inline constexpr std::string_view kScriptTooManyKeys =
    "ERR Number of keys can't be greater than number of args";
inline constexpr std::string_view kScriptUnknownSubcommand =
    "ERR Unknown SCRIPT subcommand or wrong number of arguments";
inline constexpr std::string_view kScriptInitFailed = "ERR could not initialize scripting engine";

// A request split by its key count: keys and script arguments, views into the request.
struct ScriptRequest {
    std::span<const std::string_view> keys;
    std::span<const std::string_view> argv;
};

// Applies the key-count rule to args = {body or digest, numkeys, ...}; REQUIRES args.size() >= 2.
// On failure returns nothing and sets `error` to the reply text.
inline std::optional<ScriptRequest> split_script_request(std::span<const std::string_view> args,
                                                         std::string_view& error) {
    const std::string_view text = args[1];
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) {
        error = kScriptNotInteger;
        return std::nullopt;
    }
    // Magnitudes up to 2^63 (the negative limit); anything longer is out of range.
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            error = kScriptNotInteger;
            return std::nullopt;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (UINT64_C(9223372036854775808) - digit) / 10) {
            error = kScriptNotInteger;
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude > UINT64_C(9223372036854775807)) {
        error = kScriptNotInteger;
        return std::nullopt;
    }
    if (negative && magnitude != 0) {
        error = kScriptNegativeKeys;
        return std::nullopt;
    }
    const std::size_t rest = args.size() - 2;
    if (magnitude > rest) {
        error = kScriptTooManyKeys;
        return std::nullopt;
    }
    const std::size_t keys = static_cast<std::size_t>(magnitude);
    return ScriptRequest{args.subspan(2, keys), args.subspan(2 + keys)};
}

// ASCII case-insensitive equality of a subcommand with an upper-case name.
inline bool subcommand_is(std::string_view word, std::string_view upper) {
    if (word.size() != upper.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = word[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}

// Every CR and LF replaced by one space: a script text becomes one reply line or one log line.
inline std::string flatten_line(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return line;
}

}  // namespace skelda::core::detail
