#pragma once
// The key-count rule of the eval commands: the argument after the body or digest says how many
// of the rest are keys. Allocation-free; a bad count becomes its error reply.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "command/reply_texts.h"
#include "command/resp_writer.h"

namespace skelda::core::script_shared {

inline constexpr std::string_view kNotAnInteger = reply_text::kNotInteger;
inline constexpr std::string_view kNegativeKeys = "ERR Number of keys can't be negative";
inline constexpr std::string_view kTooManyKeys = "ERR Number of keys can't be greater than number of args";


struct KeysAndArguments {
    std::span<const std::string_view> keys;
    std::span<const std::string_view> argv;
};

// `args` are the eval command's arguments after the name (body or digest, key count, ...);
// REQUIRES args.size() >= 2. On a bad key count appends its error reply and returns false.
inline bool split_keys(std::span<const std::string_view> args, KeysAndArguments& split, std::string& out) {
    const std::string_view text = args[1];
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) i = 1;
    if (i == text.size()) {
        resp::append_error(out, kNotAnInteger);
        return false;
    }
    // Magnitude up to 2^63 so that the most negative value is accepted.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            resp::append_error(out, kNotAnInteger);
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (kLimit - digit) / 10) {
            resp::append_error(out, kNotAnInteger);
            return false;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude == kLimit) {
        resp::append_error(out, kNotAnInteger);
        return false;
    }
    if (negative && magnitude != 0) {
        resp::append_error(out, kNegativeKeys);
        return false;
    }
    const std::size_t after = args.size() - 2;
    if (magnitude > after) {
        resp::append_error(out, kTooManyKeys);
        return false;
    }
    const auto count = static_cast<std::size_t>(magnitude);
    split.keys = args.subspan(2, count);
    split.argv = args.subspan(2 + count);
    return true;
}

}  // namespace skelda::core::script_shared
