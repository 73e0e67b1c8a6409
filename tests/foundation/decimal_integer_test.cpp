/*
 * Pins which texts parse_i64 and parse_u64 take as whole decimal numbers and which they refuse
 * with nullopt. Two tables hold the edge cases by hand, and a random test then compares both
 * parsers with std::from_chars wrapped to demand the whole text. A change to the parsers must keep
 * the accepted set the same, not just the values.
 */
#include "foundation/decimal_integer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace skelda::core {
namespace {

constexpr std::int64_t kMin = INT64_MIN;
constexpr std::int64_t kMax = INT64_MAX;

struct SignedCase {
    std::string_view text;
    std::optional<std::int64_t> value;
};

// The texts every caller (RESP arguments, stored strings, hash fields, ring replies) relies on.
TEST(DecimalInteger, SignedEdgeCases) {
    // Leading zeros do not count towards overflow, so 44 characters can still give kMax, while one
    // above kMax or one below kMin is refused. Signs other than a single leading '-', spaces, line
    // ends and exponents are refused too.
    const SignedCase cases[] = {
        {"0", 0},
        {"-0", 0},
        {"-000", 0},
        {"007", 7},
        {"-007", -7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"00000000000000000000000009223372036854775807", kMax},
        {"-00000000000000000000000009223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"--1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1\r\n", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"12345678:", std::nullopt},  // ':' follows '9' in ASCII
        {"1234567/8", std::nullopt},  // '/' precedes '0'
        {"1234567812345678", 1234567812345678},
        {"123456781234567/", std::nullopt},
        {"\xb1"
         "2",
         std::nullopt},
    };
    for (const SignedCase& c : cases) {
        EXPECT_EQ(parse_i64(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(DecimalInteger, UnsignedEdgeCases) {
    // The unsigned parser takes no sign at all, so even "-0" is refused, though the signed one
    // reads it as 0.
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 0},
        {"000", 0},
        {"18446744073709551615", UINT64_MAX},
        {"0018446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"100000000000000000000", std::nullopt},
        {"", std::nullopt},
        {"-0", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12345678x", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_u64(c.text), c.value) << '"' << c.text << '"';
    }
}

std::optional<std::int64_t> from_chars_i64(std::string_view text) {
    std::int64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first byte it cannot use and still reports success, so "12x" would
    // give 12; the pointer check turns that into a refusal. Empty and overflowing texts are caught
    // by ec.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> from_chars_u64(std::string_view text) {
    std::uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// Callers that used whole-text std::from_chars keep exactly its set of texts: random texts over
// digits, signs, spaces and the bytes beside the digits, of every length around the 8-digit steps.
TEST(DecimalInteger, AcceptsExactlyWhatFromCharsAccepts) {
    // A constant seed makes a failing text come up again on the next run.
    std::mt19937_64 random(7);
    const std::string_view alphabet = "0123456789000999-+ /:";
    for (int step = 0; step < 4000; ++step) {
        std::string text;
        // Lengths run from 0 to 25, past the 20 digits of UINT64_MAX, so the longer digit texts
        // reach overflow.
        const std::size_t length = random() % 26;
        const bool digits_only = step % 2 == 0;
        for (std::size_t i = 0; i < length; ++i) {
            // Odd steps draw from the alphabet, where 16 of 21 characters are digits, so stray
            // bytes land at varying places. Even steps use digits only, apart from a first
            // character that is replaced below.
            text.push_back(digits_only && !(i == 0 && step % 4 == 0) ? static_cast<char>('0' + random() % 10)
                                                                     : alphabet[random() % alphabet.size()]);
        }
        // Steps 0, 4, 8 and so on become a minus followed by digits, which random drawing alone
        // would seldom give at length.
        if (step % 4 == 0 && !text.empty()) text[0] = '-';
        ASSERT_EQ(parse_i64(text), from_chars_i64(text)) << '"' << text << '"';
        ASSERT_EQ(parse_u64(text), from_chars_u64(text)) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace skelda::core
