#include "foundation/ascii.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace skelda::core {
namespace {

TEST(Ascii, EqualsIgnoresOnlyLetterCase) {
    const struct {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"get", "GET", true},
        {"ZrAnGe", "zrange", true},
        {"AUTH", "AUTH", true},
        {"AUTH", "AUTHX", false},
        {"AUTHX", "AUTH", false},
        // '@' and '`' sit next to 'A' and 'a', '[' and '{' next to 'Z' and 'z': they never fold.
        {"@", "`", false},
        {"[", "{", false},
        {"_", "\x7f", false},
        // Bytes above 0x7f are compared as they are, even where clearing 0x20 would make them equal.
        {"\xe9", "\xc9", false},
        {"\xe9", "\xe9", true},
        {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
        {std::string_view("a\0b", 3), std::string_view("A b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equals_ascii_ci(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
        EXPECT_EQ(equals_ascii_ci(c.b, c.a), c.equal) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
    static_assert(equals_ascii_ci("Set", "SET"));
}

TEST(Ascii, PrefixAndFoldIntoBuffer) {
    EXPECT_TRUE(starts_with_ascii_ci("skelda.packed_int32", "SKELDA.PACKED_"));
    EXPECT_TRUE(starts_with_ascii_ci("abc", ""));
    EXPECT_FALSE(starts_with_ascii_ci("SKEL", "SKELDA"));
    EXPECT_FALSE(starts_with_ascii_ci("SKELDB", "SKELDA"));

    std::array<char, 4> buffer{};
    EXPECT_EQ(fold_ascii_lower_into("Ab@Z", buffer.data(), buffer.size()), "ab@z");
    // Longer texts fold only up to the buffer's size, shorter ones fill only their own length.
    EXPECT_EQ(fold_ascii_lower_into("ABCDEF", buffer.data(), buffer.size()), "abcd");
    EXPECT_EQ(fold_ascii_lower_into("X", buffer.data(), buffer.size()), "x");
    EXPECT_EQ(fold_ascii_lower_into("\xc9[", buffer.data(), buffer.size()), "\xc9[");
}

}  // namespace
}  // namespace skelda::core
