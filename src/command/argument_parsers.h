#pragma once

// Small argument parsers and helpers shared by parse_command and the family
// handlers. All are pure functions of their input, except the per-thread
// random generator.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/ascii.h"
#include "foundation/decimal_integer.h"

namespace skelda::core {

struct Command;

// "ERR wrong number of arguments for '<name>' command", the name as by append_echoed_name.
[[nodiscard]] std::string wrong_arity(std::string_view name);

// A client's name echoed in an error line is cut to this many bytes.
inline constexpr std::size_t kMaxEchoedNameBytes = 128;
// Appends at most kMaxEchoedNameBytes of `name` with CR and LF turned into spaces, so that an
// echoed name can neither end the error line early nor make it arbitrarily long.
void append_echoed_name(std::string& text, std::string_view name);

// A finite decimal number (fixed or exponent notation, optional "-", no
// "+", no spaces, no hexadecimal, no inf/nan words).
[[nodiscard]] std::optional<double> parse_score(std::string_view text);
// parse_score, plus "-inf", "+inf" and "inf" in any letter case.
[[nodiscard]] std::optional<double> parse_zset_score(std::string_view text);

struct ScoreBound {
    double value = 0;
    bool exclusive = false;
};
// A leading "(" makes the bound exclusive; the rest as parse_zset_score.
[[nodiscard]] std::optional<ScoreBound> parse_score_bound(std::string_view text);

// args[1] and args[2] as integers into range_start/range_stop; false and
// nothing changed when either is not an integer.
[[nodiscard]] bool parse_range_indexes(Command& command);

// BYSCORE / REV / WITHSCORES / LIMIT from args[3] on; returns an error
// text, empty on success.
[[nodiscard]] std::string_view parse_zrange_options(Command& command, bool by_score, bool reverse,
                                                    bool keywords_fixed);

// Command words and options compare with the shared ASCII folds.
[[nodiscard]] constexpr bool equals_ci(std::string_view a, std::string_view b) noexcept {
    return equals_ascii_ci(a, b);
}
[[nodiscard]] constexpr bool starts_with_ci(std::string_view text, std::string_view prefix) noexcept {
    return starts_with_ascii_ci(text, prefix);
}
[[nodiscard]] std::string lowercase_ascii(std::string_view text);

// Per-thread xorshift64* generator; not reproducible between runs.
std::uint64_t random_u64();
// A value in 0..n-1 without modulo bias; n must be at least 1.
std::uint64_t random_bounded(std::uint64_t n);

}  // namespace skelda::core
