/*
 * Turns option text into checked numbers or small numeric codes, and answers nothing when the text
 * is refused. Number parsers are layered: a base parser converts the whole text, then the callers
 * narrow the range or scale the unit. Named choices go through one table search instead. The
 * functions share no mutable state and report no reason, so the caller has to word the error.
 */
#include "app/value_parsers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "foundation/decimal_integer.h"

namespace skelda::core {

namespace {

struct NamedValue {
    std::string_view name;
    std::uint8_t value;
};

// Exact, case-sensitive search in table order; the first match wins.
template <std::size_t N>
std::optional<std::uint8_t> lookup(const std::array<NamedValue, N>& names, std::string_view text) {
    for (const auto& entry : names) {
        if (entry.name == text) return entry.value;
    }
    return std::nullopt;
}

// Several spellings share one code. The array size must equal the number of rows: a spare row
// would have an empty name and code 0, so empty text would be accepted as standard.
constexpr std::array<NamedValue, 27> kZSetImplementations{{
    {"standard", 0},
    {"efficient", 0},
    {"string-float64", 0},
    {"int32-float32", 1},
    {"INT32_FLOAT32", 1},
    {"packed-int32-float32", 1},
    {"packed_int32_float32", 1},
    {"int32-float64", 2},
    {"INT32_FLOAT64", 2},
    {"packed-int32-float64", 2},
    {"packed_int32_float64", 2},
    {"int64-float32", 3},
    {"INT64_FLOAT32", 3},
    {"packed-int64-float32", 3},
    {"packed_int64_float32", 3},
    {"int64-float64", 4},
    {"INT64_FLOAT64", 4},
    {"packed-int64-float64", 4},
    {"packed_int64_float64", 4},
    {"uuid-float32", 5},
    {"UUID_FLOAT32", 5},
    {"packed-uuid-float32", 5},
    {"packed_uuid_float32", 5},
    {"uuid-float64", 6},
    {"UUID_FLOAT64", 6},
    {"packed-uuid-float64", 6},
    {"packed_uuid_float64", 6},
}};

constexpr std::array<NamedValue, 6> kRankCacheModes{{
    {"off", 0},
    {"none", 0},
    {"exact", 1},
    {"location", 1},
    {"block", 2},
    {"block-hint", 2},
}};

constexpr std::array<NamedValue, 3> kHashImplementations{{
    {"efficient", 0},
    {"rt", 1},
    {"real-time", 1},
}};

constexpr std::array<NamedValue, 2> kListImplementations{{{"pma", 0}, {"segmented", 1}}};

// Refuses signs, blanks and empty text before any conversion takes place.
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Accepts a leading minus and also "inf" and "nan", which from_chars recognises, so callers must
// rule those out themselves.
std::optional<double> parse_double(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The end check refuses "1.5x", where conversion stops at the x; the error check refuses
    // "1e999" as out of range.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint8_t> parse_zset_implementation(std::string_view text) {
    return lookup(kZSetImplementations, text);
}

namespace app {

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) { return parse_u64(text); }

std::optional<std::int32_t> parse_i32_decimal(std::string_view text) {
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_nonnegative_size(std::string_view text) {
    if (!all_digits(text)) return std::nullopt;
    return parse_u64_decimal(text);
}

std::optional<std::uint64_t> parse_positive_size(std::string_view text) {
    auto value = parse_nonnegative_size(text);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_nonnegative_seconds(std::string_view text) {
    auto value = parse_nonnegative_size(text);
    // The limit times 1000 is 9223372036854775000, just under the signed 64-bit maximum; one
    // second more would exceed it.
    if (!value || *value > 9223372036854775ULL) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parse_mib(std::string_view text) {
    auto value = parse_nonnegative_size(text);
    // Checked before the shift: 2^44 shifted by 20 would be 2^64, which wraps to 0 and would pass
    // as a size of zero.
    if (!value || *value > (std::uint64_t{1} << 44) - 1) return std::nullopt;
    return *value << 20;
}

std::optional<std::uint64_t> parse_kib(std::string_view text) {
    auto value = parse_nonnegative_size(text);
    if (!value || *value > (std::uint64_t{1} << 54) - 1) return std::nullopt;
    return *value << 10;
}

std::optional<std::uint64_t> parse_chunk_bytes(std::string_view text, std::uint64_t minimum) {
    auto value = parse_nonnegative_size(text);
    // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6 & 5 is 4. Zero
    // also passes that test, so it is refused separately, which matters when `minimum` is 0.
    if (!value || *value < minimum || (*value & (*value - 1)) != 0 || *value == 0) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    auto value = parse_i32_decimal(text);
    // The range check comes before the narrowing cast; otherwise 65537 would turn into port 1.
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<double> parse_growth(std::string_view text) {
    auto value = parse_double(text);
    if (!value || !std::isfinite(*value) || !(*value > 1.0)) return std::nullopt;
    return value;
}

std::optional<double> parse_density(std::string_view text) {
    auto value = parse_double(text);
    // NaN fails both comparisons and infinity fails the upper one, so no separate finite check is
    // needed.
    if (!value || !(*value > 0.0 && *value <= 1.0)) return std::nullopt;
    return value;
}

std::optional<double> parse_closed_unit_interval(std::string_view text) {
    auto value = parse_double(text);
    if (!value || !std::isfinite(*value) || !(*value >= 0.0 && *value <= 1.0)) return std::nullopt;
    return *value == 0.0 ? 0.0 : *value;  // -0 becomes +0
}

std::optional<std::uint8_t> parse_rank_cache_mode(std::string_view text) {
    return lookup(kRankCacheModes, text);
}

std::optional<std::uint8_t> parse_hash_implementation(std::string_view text) {
    return lookup(kHashImplementations, text);
}

std::optional<std::uint8_t> parse_list_implementation(std::string_view text) {
    return lookup(kListImplementations, text);
}

}  // namespace app
}  // namespace skelda::core
