/*
 * Checks the text a score turns into and that the text reads back as the same double. A table of
 * exact texts pins the rule down for both string functions, and the variant that writes into a
 * caller's 32-byte buffer is then held against the string form. The 17-digit fallback is compared
 * with printf, and random doubles are parsed back and compared with the standard shortest
 * conversion. The tests share no state and can run in any order.
 */
#include "types/zset/score_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

namespace skelda::core {
namespace {

struct Case {
    double value;
    const char* text;
};

TEST(ScoreFormat, TextOfEveryKindOfScore) {
    const double inf = std::numeric_limits<double>::infinity();
    // Whole numbers up to 2^53 in size are written out in full. Beyond that the shorter of the
    // plain and exponent forms is taken: 0.001 and 1e-03 tie at five characters, while 0.0001 has
    // six against five for 1e-04. 123456789012345678 ends in 80 because 17 digits already identify
    // the double and a zero fills the last place.
    const Case cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-7.0, "-7"},
        {3.0, "3"},
        {9007199254740992.0, "9007199254740992"},    // 2^53, integer path
        {-9007199254740992.0, "-9007199254740992"},  // -2^53
        {9007199254740994.0, "9007199254740994"},    // 2^53 + 2, shortest path
        {1e16, "1e+16"},
        {1e17, "1e+17"},
        {123456789012345678.0, "123456789012345680"},
        {1e21, "1e+21"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {0.5, "0.5"},
        {0.001, "0.001"},  // ties with 1e-03: plain wins
        {0.0001, "1e-04"},
        {0.00012, "0.00012"},
        {1e-7, "1e-07"},
        {1234567.5, "1234567.5"},
        {1.5e300, "1.5e+300"},
        {1e300, "1e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {-1.25, "-1.25"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(score_format::format(c.value), c.text) << c.text;
        EXPECT_EQ(format_score(c.value), c.text) << c.text;
    }
}

TEST(ScoreFormat, BufferFormMatchesFullRuleForFiniteAndInfinite) {
    // Infinities are included although the function's name speaks of finite values; NaN is left to
    // the table above.
    const double values[] = {0.0,
                             -0.0,
                             42.0,
                             -1e-300,
                             6.02214076e23,
                             1.0 / 3.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (double v : values) {
        std::array<char, 32> buffer;
        std::string_view text = score_format::try_format_finite_to_buffer(v, buffer);
        // An empty view means that no text was produced. Comparing it further would report a wrong
        // text instead of the real failure.
        ASSERT_FALSE(text.empty()) << v;
        EXPECT_EQ(std::string(text), score_format::format(v));
    }
}

TEST(ScoreFormat, FallbackIsSeventeenSignificantDigits) {
    // Seventeen significant digits identify any double but are often not the shortest text: 0.1
    // becomes 0.10000000000000001.
    const double values[] = {0.1, 1.0, -2.5, 1e-5, 1e17, 123456789.123, 1e300};
    for (double v : values) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%.17g", v);
        EXPECT_EQ(score_format::fallback(v), expected);
    }
}

// Random bit patterns: every finite double reads back exactly, the text is
// never longer than the shortest conversion, and integers within 2^53 carry
// neither point nor exponent.
TEST(ScoreFormat, RandomDoublesRoundTripInShortestForm) {
    // A fixed seed makes a failing value come back on every run.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        double v;
        if (i % 4 == 0) {
            // Every fourth value is a whole number from -2^53 to 2^53 - 1, since random bits
            // rarely give one. The cast comes before the subtraction because the unsigned
            // difference would wrap for the lower half.
            v = static_cast<double>(static_cast<std::int64_t>(rng() % (1ULL << 54)) - (1LL << 53));
        } else {
            v = std::bit_cast<double>(rng());
        }
        // Random bits also form infinities and NaNs, which this round trip leaves out.
        if (!std::isfinite(v)) continue;
        std::array<char, 32> buffer;
        std::string_view text = score_format::try_format_finite_to_buffer(v, buffer);
        ASSERT_FALSE(text.empty());
        double back = 0;
        auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(result.ec, std::errc()) << text;
        // Compares bits because == would accept 0.0 for -0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
        // Negative zero is whole but excluded, since its text has to keep the sign.
        const bool integer_path =
            v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0 && !(v == 0 && std::signbit(v));
        if (integer_path) {
            ASSERT_EQ(text.find_first_of(".e"), std::string_view::npos) << text;
        } else {
            char shortest[64];
            // Without a format argument to_chars gives the shortest text that reads back exactly,
            // and the score text must match it character for character.
            auto sr = std::to_chars(shortest, shortest + sizeof shortest, v);
            ASSERT_EQ(text, std::string_view(shortest, static_cast<std::size_t>(sr.ptr - shortest)));
        }
    }
}

}  // namespace
}  // namespace skelda::core
