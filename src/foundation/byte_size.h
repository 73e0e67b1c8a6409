#pragma once
// Sizes written with an optional unit, as the command line and ring descriptions take them.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "foundation/ascii.h"

namespace skelda::core {

// "4kb", "1M", "512" ...: digits and an optional unit b, k/kb, m/mb, g/gb in any case; none when
// the text is malformed or the value does not fit 64 bits.
inline std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    std::size_t i = 0;
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
        ++i;
    }
    char unit[3] = {0, 0, 0};
    const std::size_t unit_length = text.size() - i;
    if (unit_length > 2) return std::nullopt;
    for (std::size_t k = 0; k < unit_length; ++k) {
        unit[k] = ascii_lower(text[i + k]);
    }
    const std::string_view u(unit, unit_length);
    std::uint64_t scale;
    if (u.empty() || u == "b")
        scale = 1;
    else if (u == "k" || u == "kb")
        scale = 1024;
    else if (u == "m" || u == "mb")
        scale = 1024 * 1024;
    else if (u == "g" || u == "gb")
        scale = 1024 * 1024 * 1024;
    else
        return std::nullopt;
    if (value != 0 && value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
    return value * scale;
}

}  // namespace skelda::core
