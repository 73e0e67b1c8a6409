#pragma once

// ASCII case folds for command words, options, digests and type names. Only 'A'..'Z' and 'a'..'z'
// fold; every other byte (digits, punctuation, bytes >= 0x80) must match exactly, so no locale and
// no multi-byte rule ever changes which command or option a client names.

#include <cstddef>
#include <string_view>

namespace skelda::core {

[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Same length and equal after folding both sides.
[[nodiscard]] constexpr bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    }
    return true;
}

// `text` starts with `prefix`, ignoring ASCII case.
[[nodiscard]] constexpr bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && equals_ascii_ci(text.substr(0, prefix.size()), prefix);
}

// Folds the first `size` bytes of `text` (at most text.size()) to lower case into `out`, which
// must hold `size` bytes; returns the folded view of `out`.
inline std::string_view fold_ascii_lower_into(std::string_view text, char* out, std::size_t size) noexcept {
    const std::size_t n = text.size() < size ? text.size() : size;
    for (std::size_t i = 0; i < n; ++i) out[i] = ascii_lower(text[i]);
    return {out, n};
}

}  // namespace skelda::core
