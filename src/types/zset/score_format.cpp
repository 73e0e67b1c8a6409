/*
 * Turns a double score into text, trying the cheap paths first. `format` answers NaN and
 * infinities with fixed words and hands finite values to `try_format_finite_to_buffer`, which
 * writes whole numbers with its own digit writer and the rest with `std::to_chars`. An empty view
 * means the conversion failed, and `format` then goes through a string stream instead. No state is
 * kept between calls; a returned view points into the caller's buffer and is good only while that
 * buffer lives unchanged.
 */
#include "types/zset/score_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>

namespace skelda::core {
namespace {

constexpr double kTwoTo53 = 9007199254740992.0;

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

bool is_plain_integer(double score) {
    // The range test must precede the cast below, because converting a double that int64 cannot
    // hold is undefined behaviour.
    if (!(score >= -kTwoTo53 && score <= kTwoTo53)) return false;  // also NaN
    if (score == 0 && std::signbit(score)) return false;           // -0 keeps its sign
    return static_cast<double>(static_cast<std::int64_t>(score)) == score;
}

// Digits of |value| (at most 16 of them within 2^53), two at a time.
std::size_t write_integer(std::int64_t value, char* dest) {
    // Negating in unsigned arithmetic stays defined even for the lowest int64 value, whose
    // positive counterpart does not fit the signed type.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::size_t digits = 1;
    for (std::uint64_t v = magnitude; v >= 10; v /= 10) ++digits;
    std::size_t length = digits + (value < 0 ? 1 : 0);
    // Digits are filled in from the back: -1234 has length 5 and receives "34", then "12", then
    // the sign.
    char* p = dest + length;
    while (magnitude >= 100) {
        unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    }
    if (magnitude >= 10) {
        unsigned pair = static_cast<unsigned>(magnitude) * 2;
        *--p = kDigitPairs[pair + 1];
        *--p = kDigitPairs[pair];
    } else {
        *--p = static_cast<char>('0' + magnitude);
    }
    if (value < 0) *--p = '-';
    return length;
}

}  // namespace

namespace score_format {

std::string_view try_format_finite_to_buffer(double score, std::array<char, 32>& buffer) {
    if (is_plain_integer(score)) {
        std::size_t length = write_integer(static_cast<std::int64_t>(score), buffer.data());
        return {buffer.data(), length};
    }
    // The shortest round-trip conversion without a format picks fixed or
    // exponent notation by length, fixed on a tie.
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), score);
    if (result.ec != std::errc()) return {};
    return {buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())};
}

std::string fallback(double score) {
    std::ostringstream stream;
    // The classic locale keeps the decimal point a dot and adds no digit grouping, whatever the
    // global locale is.
    stream.imbue(std::locale::classic());
    stream.precision(17);
    stream << score;
    return stream.str();
}

std::string format(double score) {
    if (std::isnan(score)) return "nan";
    if (std::isinf(score)) return score < 0 ? "-inf" : "inf";
    std::array<char, 32> buffer;
    std::string_view text = try_format_finite_to_buffer(score, buffer);
    if (text.empty()) return fallback(score);
    return std::string(text);
}

}  // namespace score_format

std::string format_score(double score) { return score_format::format(score); }

}  // namespace skelda::core
