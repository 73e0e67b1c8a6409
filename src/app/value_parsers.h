#pragma once

// Parsers of command-line values. Each takes the value exactly as given and
// answers nothing for anything it does not accept: no parser skips blanks,
// takes a leading "+" or ignores trailing text.

#include <cstdint>
#include <optional>
#include <string_view>

namespace skelda::core {

// "standard" and the packed kind names; 0 standard, 1..6 the packed kinds.
[[nodiscard]] std::optional<std::uint8_t> parse_zset_implementation(std::string_view text);

namespace app {

[[nodiscard]] std::optional<std::uint64_t> parse_nonnegative_size(std::string_view text);
[[nodiscard]] std::optional<std::uint64_t> parse_positive_size(std::string_view text);
// At most 9,223,372,036,854,775 so that milliseconds fit a signed 64-bit value.
[[nodiscard]] std::optional<std::uint64_t> parse_nonnegative_seconds(std::string_view text);
// Bytes of a MiB count below 2^44.
[[nodiscard]] std::optional<std::uint64_t> parse_mib(std::string_view text);
// Bytes of a KiB count below 2^54.
[[nodiscard]] std::optional<std::uint64_t> parse_kib(std::string_view text);
// A power of two of at least `minimum`.
[[nodiscard]] std::optional<std::uint64_t> parse_chunk_bytes(std::string_view text, std::uint64_t minimum);
// 1..65535, from a signed 32-bit decimal.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);
// Finite and above 1.
[[nodiscard]] std::optional<double> parse_growth(std::string_view text);
// Above 0 and at most 1.
[[nodiscard]] std::optional<double> parse_density(std::string_view text);
// 0 through 1, -0 given back as +0.
[[nodiscard]] std::optional<double> parse_closed_unit_interval(std::string_view text);

// Whole-text decimals with the rules of std::from_chars.
[[nodiscard]] std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);
[[nodiscard]] std::optional<std::int32_t> parse_i32_decimal(std::string_view text);

[[nodiscard]] std::optional<std::uint8_t> parse_rank_cache_mode(std::string_view text);
[[nodiscard]] std::optional<std::uint8_t> parse_hash_implementation(std::string_view text);
[[nodiscard]] std::optional<std::uint8_t> parse_list_implementation(std::string_view text);

}  // namespace app
}  // namespace skelda::core
