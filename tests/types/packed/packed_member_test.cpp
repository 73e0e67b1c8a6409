// Member keys: integer and UUID parsing, canonical text, key order and the member-table hashes.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "types/packed/packed_member.h"

namespace skelda::core::detail {
namespace {

// Holds the member key traits to literal expectations: each row below pairs one text with the
// value the 32-bit and the 64-bit parser must return, nullopt meaning the text is refused. The
// other tests check the way back from key to text, the rule that several spellings lead to one
// key, and that order and hash depend on the key's value and not on its width or memory layout.
// They share no state, so they can run in any order.
struct IntegerCase {
    const char* text;
    std::optional<long> int32;  // as long, to share the table
    std::optional<long> int64;
};

TEST(PackedMemberTest, IntegerTexts) {
    const std::string thirty_zeros(30, '0');
    // Accepted is an optional minus sign followed by decimal digits and nothing else. The limits
    // are tried on both sides, and two rows catch silent wrapping: 4294967296 is 2^32 and would
    // become 0 if cut to 32 bits, 18446744073709551616 is 2^64 and would become 0 in 64 bits.
    const IntegerCase cases[] = {
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"-0", 0, 0},
        {"0", 0, 0},
        {"+5", std::nullopt, std::nullopt},
        {" 5", std::nullopt, std::nullopt},
        {"5 ", std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt},
        {"1e3", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"--5", std::nullopt, std::nullopt},
        {"2147483647", 2147483647L, 2147483647L},
        {"-2147483648", -2147483648L, -2147483648L},
        {"2147483648", std::nullopt, 2147483648L},
        {"-2147483649", std::nullopt, -2147483649L},
        {"4294967296", std::nullopt, 4294967296L},
        {"9223372036854775807", std::nullopt, 9223372036854775807L},
        {"-9223372036854775808", std::nullopt, std::numeric_limits<long>::min()},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt},
    };
    for (const IntegerCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const auto int32 = PackedIntegerTraits<int>::parse(c.text);
        // Must be an ASSERT: the block below dereferences the expected optional too, which holds a
        // value only if both sides agree.
        ASSERT_EQ(int32.has_value(), c.int32.has_value());
        if (int32) {
            EXPECT_EQ(*int32, *c.int32);
        }
        const auto int64 = PackedIntegerTraits<long>::parse(c.text);
        ASSERT_EQ(int64.has_value(), c.int64.has_value());
        if (int64) {
            EXPECT_EQ(*int64, *c.int64);
        }
    }
    // Leading zeros must not count towards a length limit: the text has 32 characters, more than
    // any 64-bit number needs, yet its value is 42.
    EXPECT_EQ(PackedIntegerTraits<int>::parse(thirty_zeros + "42"), 42);
    EXPECT_EQ(PackedIntegerTraits<long>::parse(thirty_zeros + "42"), 42L);
}

TEST(PackedMemberTest, CanonicalIntegerTextRoundTrips) {
    const long values[] = {0,
                           7,
                           -7,
                           10,
                           99,
                           100,
                           -100,
                           123456789,
                           2147483647,
                           -2147483648L,
                           std::numeric_limits<long>::max(),
                           std::numeric_limits<long>::min()};
    // Paired with values by index, so a new value needs its text at the same place. The last pair
    // matters most: the magnitude of the minimum does not fit in a long, so a conversion that
    // simply negates it would overflow.
    const char* texts[] = {"0",
                           "7",
                           "-7",
                           "10",
                           "99",
                           "100",
                           "-100",
                           "123456789",
                           "2147483647",
                           "-2147483648",
                           "9223372036854775807",
                           "-9223372036854775808"};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(PackedIntegerTraits<long>::text(values[i]), texts[i]);
        EXPECT_EQ(PackedIntegerTraits<long>::parse(texts[i]), values[i]);
    }
    // Parsing accepts spellings that text does not produce, so "-0" and "007" come back as "0" and
    // "7".
    EXPECT_EQ(PackedIntegerTraits<int>::text(*PackedIntegerTraits<int>::parse("-0")), "0");
    EXPECT_EQ(PackedIntegerTraits<int>::text(*PackedIntegerTraits<int>::parse("007")), "7");
}

TEST(PackedMemberTest, UuidTexts) {
    const auto upper = parse_packed_uuid("0123ABCD-4567-89EF-0123-456789ABCDEF");
    const auto bare = parse_packed_uuid("0123abcd456789ef0123456789abcdef");
    const auto lower = parse_packed_uuid("0123abcd-4567-89ef-0123-456789abcdef");
    ASSERT_TRUE(upper && bare && lower);
    // Letter case and dashes are not part of the key: all three spellings give the same 16 bytes.
    EXPECT_EQ(*upper, *bare);
    EXPECT_EQ(*upper, *lower);
    // Bytes follow the text from left to right: the first digit pair, 01, is byte 0 and the last,
    // ef, is byte 15.
    EXPECT_EQ(upper->bytes[0], 0x01);
    EXPECT_EQ(upper->bytes[15], 0xef);
    EXPECT_EQ(PackedUuidTraits::text(*upper), "0123abcd-4567-89ef-0123-456789abcdef");
    // The accepted lengths above are 36 with dashes and 32 without. Several rows have just these
    // lengths, the one in braces among them, so a length check alone does not refuse them.
    const char* invalid[] = {
        "",
        "0123abcd4-567-89ef-0123-456789abcdef",  // 37 characters
        "0123abcd4567-89ef-0123-456789abcdef-",  // 36, dashes misplaced
        "0123abc-d4567-89ef-0123-456789abcdef",  // dash moved by one
        "0123abcd-4567-89ef-0123-456789abcde",   // 35
        "0123abcd-4567-89ef-0123456789abcdef",   // 35 with a dash missing
        "0123abcd4567-89ef-0123-456789abcdef",   // 35
        "0123abcd456789ef0123456789abcdef00",    // 34
        "{0123abcd-4567-89ef-0123-456789abcd}",  // braces
        "0123abcg456789ef0123456789abcdef",      // non-hex
        "0123abcd-4567-89ef-0123+456789abcdef",  // other character at a dash position
    };
    for (const char* text : invalid) EXPECT_FALSE(parse_packed_uuid(text).has_value()) << text;
}

TEST(PackedMemberTest, KeyOrder) {
    EXPECT_TRUE(PackedIntegerTraits<int>::less(-1, 0));
    EXPECT_TRUE(PackedIntegerTraits<int>::less(0, 1));
    EXPECT_TRUE(PackedIntegerTraits<long>::less(-1, 0));
    EXPECT_FALSE(PackedIntegerTraits<long>::less(3, 3));
    PackedUuid a{};
    PackedUuid b{};
    a.bytes[0] = 0x00;
    a.bytes[1] = 0xff;
    b.bytes[0] = 0x01;
    b.bytes[1] = 0x00;
    // The first differing byte decides, 0x00 against 0x01. Read as little-endian words the same
    // bytes would be 0xff00 and 0x0001 and compare the other way round.
    EXPECT_TRUE(PackedUuidTraits::less(a, b));
    EXPECT_FALSE(PackedUuidTraits::less(b, a));
    PackedUuid high{};
    high.bytes[0] = 0x80;  // unsigned: above 0x01
    EXPECT_TRUE(PackedUuidTraits::less(b, high));
    // Key order and text order agree because the text is lower-case hex, whose digits sort before
    // its letters.
    EXPECT_TRUE(PackedUuidTraits::text(a) < PackedUuidTraits::text(b));
}

TEST(PackedMemberTest, Hashes) {
    // splitmix64 finalizer reference values.
    EXPECT_EQ(packed_hash_finalize(0), 0U);
    // An int is widened with its sign before hashing, so -1 becomes 64 one bits and hashes like
    // the long -1. Zero extension would give 0xffffffff and another hash.
    EXPECT_EQ(PackedIntegerTraits<int>::Hash{}(-1), packed_hash_finalize(0xffffffffffffffffULL));
    EXPECT_EQ(PackedIntegerTraits<long>::Hash{}(-1), packed_hash_finalize(0xffffffffffffffffULL));
    EXPECT_EQ(PackedIntegerTraits<int>::Hash{}(5), packed_hash_finalize(5));
    // Bytes 0..7 are lo and 8..15 hi, each little-endian.
    PackedUuid key{};
    key.bytes[0] = 0x01;  // lo = 1
    key.bytes[8] = 0x02;  // hi = 2
    const std::uint64_t lo = 1;
    const std::uint64_t hi = 2;
    // With lo = 1 and hi = 2 the shifts give 64 and 0, so the sum is the constant plus 66, and the
    // value finalized is 0x9e3779b97f4a7c56.
    EXPECT_EQ(PackedUuidHash{}(key),
              packed_hash_finalize((hi + 0x9e3779b97f4a7c15ULL + (lo << 6) + (lo >> 2)) ^ lo));
    // A known value of the finalizer: splitmix64's first output for seed 0 is F(0x9e3779b97f4a7c15).
    EXPECT_EQ(packed_hash_finalize(0x9e3779b97f4a7c15ULL), 0xe220a8397b1dcdafULL);
}

}  // namespace
}  // namespace skelda::core::detail
