#pragma once

// Whole-text decimal integers, as RESP arguments, stored strings and hash fields carry them.
//
// `parse_i64`: an optional '-' then at least one digit and nothing else. Leading zeros are allowed
// ("007", "-0" and "-000" are numbers), '+' and spaces are not, and the value must fit the signed
// 64-bit range (both -2^63 and 2^63 - 1 are accepted). These are exactly the texts std::from_chars
// takes for a whole std::int64_t, so every caller that used it keeps its contract.
// `parse_u64`: digits only, leading zeros allowed, at most 2^64 - 1.
// Both return nothing, and never a wrapped value, on anything else.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace skelda::core {
namespace detail {

[[nodiscard]] constexpr bool is_decimal_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether all eight bytes at p are decimal digits: every high nibble is 3 and adding 6 to the low
// nibble carries into none of them.
[[nodiscard]] inline bool eight_decimal_digits(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t kThrees = 0x3030303030303030ULL;
    return (word & kHigh) == kThrees && ((word + 0x0606060606060606ULL) & kHigh) == kThrees;
}

// Value of eight digits at p: fold digit pairs, then pairs of pairs.
[[nodiscard]] inline std::uint64_t eight_decimal_digit_value(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::uint64_t digits = word - 0x3030303030303030ULL;
    digits = digits * 10 + (digits >> 8);
    return (((digits & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
            (((digits >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
           32;
}

// Magnitude of the n bytes at p when all are digits and the value fits 64 bits. Leading zeros are
// skipped first (keeping one digit) so that they count against no length bound.
[[nodiscard]] inline std::optional<std::uint64_t> decimal_magnitude(const char* p, std::size_t n) noexcept {
    while (n > 1 && *p == '0') {
        ++p;
        --n;
    }
    // 2^64 - 1 has 20 digits; longer texts cannot fit.
    if (n > 20) return std::nullopt;
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (n - i >= 8) {
        if (!eight_decimal_digits(p + i)) return std::nullopt;
        const std::uint64_t chunk = eight_decimal_digit_value(p + i);
        if (value > (std::numeric_limits<std::uint64_t>::max() - chunk) / 100000000ULL) return std::nullopt;
        value = value * 100000000ULL + chunk;
        i += 8;
    }
    for (; i < n; ++i) {
        if (!is_decimal_digit(p[i])) return std::nullopt;
        const auto digit = static_cast<unsigned>(p[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace detail

[[nodiscard]] inline std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    const bool negative = n > 0 && *p == '-';
    if (negative) {
        ++p;
        --n;
    }
    if (n == 0) return std::nullopt;
    const std::optional<std::uint64_t> magnitude = detail::decimal_magnitude(p, n);
    if (!magnitude) return std::nullopt;
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > kMaxPositive + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - *magnitude);
    }
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

[[nodiscard]] inline std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    return detail::decimal_magnitude(text.data(), text.size());
}

}  // namespace skelda::core
