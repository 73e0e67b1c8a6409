/*
 * Checks how text values turn into their stored bytes and back: short packed forms for canonical
 * integers and hex or UUID texts, raw and LZ4 forms with their own prefix byte, and a verbatim
 * form with none. Most tests encode through EncodedString, then read the bytes back through
 * EncodedStringView, which takes them as two pieces so that a cut can fall anywhere. Expected
 * bytes, tags, limits and error texts are written out literally, so changing the format breaks
 * these tests. Random data comes from a fixed seed, which makes runs repeatable.
 */
#include "store/core/string_encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace skelda::core {
namespace {

std::string encode(std::string_view text, StringEncodingOptions o = {},
                   StringCompressionMode m = StringCompressionMode::allow) {
    // The buffer is sized from encoded_size() before write_to() fills it, so the two must agree
    // exactly.
    EncodedString e(text, o, m);
    std::string out(e.encoded_size(), '\0');
    e.write_to(out.data());
    return out;
}

std::string hex(std::string_view s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    // Reading through unsigned char keeps bytes from 0x80 up from turning into negative table
    // indexes where char is signed.
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string decode(const std::string& stored, std::size_t split = 6) {
    // substr throws when it starts past the end, so the split is clamped: for the one-byte form of
    // "0", 6 becomes 1 and the second piece is empty.
    split = std::min(split, stored.size());
    EncodedStringView v(std::string_view(stored).substr(0, split), std::string_view(stored).substr(split),
                        true);
    return v.to_string();
}

StringEncodingOptions lz4(std::uint64_t n, int level = 0) {
    StringEncodingOptions o;
    // The option is stored plus one, so lz4(0) makes even the empty text eligible, while default
    // options leave LZ4 off.
    o.set_lz4_threshold_from_option(n);
    o.set_lz4_compress_level(level);
    return o;
}

struct PackCase {
    const char* text;
    const char* stored_hex;
};

TEST(EncodedString, PackedFormsTable) {
    // Each integer class starts where the shorter one ends, and the payload is the big-endian
    // offset from that start. 128 to 383 take one payload byte, so 383 - 128 = 255 gives 80 FF and
    // 384 opens the next class as 81 00 00. Negative values use tags from 88 and start at
    // magnitude 1, so -256 gives 88 FF. Tags 90 and 91 differ only in whether the dashes are put
    // back on decoding.
    const PackCase cases[] = {
        {"0", "00"},
        {"127", "7F"},
        {"128", "80 00"},
        {"383", "80 FF"},
        {"384", "81 00 00"},
        {"-1", "88 00"},
        {"-256", "88 FF"},
        {"-257", "89 00 00"},
        {"18446744073709551615", "87 FE FE FE FE FE FE FE 7F"},
        {"-18446744073709551615", "8F FE FE FE FE FE FE FE FE"},
        {"0123456789abcdef0123456789abcdef", "90 01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF"},
        {"01234567-89ab-cdef-0123-456789abcdef", "91 01 23 45 67 89 AB CD EF 01 23 45 67 89 AB CD EF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string stored = encode(c.text);
        EXPECT_EQ(hex(stored), c.stored_hex);
        EXPECT_EQ(decode(stored), c.text);
        // A split of 1 leaves the tag alone in the first piece and the payload in the second.
        EXPECT_EQ(decode(stored, 1), c.text);
        EncodedStringView v(stored, {}, true);
        EXPECT_EQ(v.size(), std::string_view(c.text).size());
        EXPECT_TRUE(v.equals(c.text));
        EXPECT_TRUE(EncodedString(c.text, {}, StringCompressionMode::allow).equals_encoded(stored));
    }
}

TEST(EncodedString, NonCanonicalTextsStayRaw) {
    // Decoding a packed form regenerates the text from its value, so a spelling that would not
    // come back byte for byte must stay raw: 007 would return as 7, and uppercase hex as
    // lowercase. 18446744073709551616 is 2^64, one past the largest magnitude that packs.
    const char* cases[] = {
        "007",
        "+5",
        " 5",
        "5 ",
        "-",
        "-0",
        "-01",
        "18446744073709551616",
        "-18446744073709551616",
        "",
        "abc",
        "1e5",
        "0123456789abcdef0123456789abcdeF",      // uppercase
        "0123456789-abcdef-0123-456789abcdef",   // 36 chars, dash at 10
        "01234567-89abc-def0-123-456789abcdef",  // dashes misplaced
        "{1234567-89ab-cdef-0123-456789abcde}",  // braces
        "01234567089ab0cdef001230456789abcdef",  // 36 chars, no dashes
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        const std::string t = text;
        EncodedString e(t, {}, StringCompressionMode::allow);
        EXPECT_EQ(e.kind(), EncodedString::Kind::raw);
        EXPECT_EQ(e.prefix(), 255);
        const std::string stored = encode(t);
        ASSERT_EQ(stored.size(), t.size() + 1);
        EXPECT_EQ(static_cast<unsigned char>(stored[0]), 255);
        EXPECT_EQ(decode(stored), t);
        EncodedStringView v(stored, {}, true);
        EXPECT_EQ(v.size(), t.size());
        EXPECT_TRUE(v.equals(t));
        // A longer text that merely starts with the stored one must not match.
        EXPECT_FALSE(v.equals(t + "x"));
    }
    EXPECT_EQ(encode("18446744073709551616").size(), 21u);
}

TEST(EncodedString, IntegersNeverCompressed) {
    for (const char* t : {"12345", "-77", "0123456789abcdef0123456789abcdef"}) {
        // A threshold of 0 makes every length eligible for LZ4, so this shows that packing takes
        // precedence over compression.
        EncodedString e(t, lz4(0), StringCompressionMode::allow);
        EXPECT_EQ(e.kind(), EncodedString::Kind::packed) << t;
    }
}

TEST(EncodedString, RoundTripEveryClassBoundary) {
    // Every class start, end and neighbour, both signs.
    const std::uint64_t bases[] = {1,
                                   128,
                                   384,
                                   65920,
                                   16843136,
                                   4311810432,
                                   1103823438208,
                                   282578800148864,
                                   72340172838076800ull,
                                   257,
                                   65793,
                                   16843009,
                                   4311810305,
                                   1103823438081,
                                   282578800148737,
                                   72340172838076673ull};
    for (std::uint64_t b : bases) {
        for (std::uint64_t v : {b - 1, b, b + 1}) {
            for (bool neg : {false, true}) {
                // "-0" is not a canonical integer and has no packed form.
                if (neg && v == 0) continue;
                const std::string t = (neg ? "-" : "") + std::to_string(v);
                SCOPED_TRACE(t);
                const std::string stored = encode(t);
                // Nine bytes are one tag plus eight payload bytes. A raw fallback for a text of
                // nine or more characters would exceed this.
                EXPECT_LE(stored.size(), 9u);
                EXPECT_EQ(decode(stored, 3), t);
                EXPECT_EQ(EncodedStringView(stored, {}, true).size(), t.size());
            }
        }
    }
}

TEST(EncodedString, SizeLimitsAndMessages) {
    struct Case {
        std::size_t n;
        StringEncodingOptions options;
        StringCompressionMode mode;
        const char* error;  // null: fits
        std::size_t stored;
    };
    StringEncodingOptions verbatim;
    verbatim.set_verbatim(true);
    // The stored form may take at most 65,535 bytes, so raw text loses one to its prefix and
    // verbatim text does not. 16777216 is 2^24, one more than a 24-bit length can hold, and that
    // error wins over the raw limit even with default options. Forbidding compression brings back
    // the raw limit despite an LZ4 threshold.
    const Case cases[] = {
        {65534, {}, StringCompressionMode::allow, nullptr, 65535},
        {65535, {}, StringCompressionMode::allow, "string value too large (max 65,534 raw bytes)", 0},
        {16777216,
         {},
         StringCompressionMode::allow,
         "string value exceeds the 24-bit compressed logical length",
         0},
        {65535, verbatim, StringCompressionMode::allow, nullptr, 65535},
        {65536, verbatim, StringCompressionMode::allow, "verbatim string value too large (max 65,535 bytes)",
         0},
        {70000, lz4(0), StringCompressionMode::forbid, "string value too large (max 65,534 raw bytes)", 0},
        {16777216, lz4(0), StringCompressionMode::allow,
         "string value exceeds the 24-bit compressed logical length", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const std::string t(c.n, 'a');
        if (c.error) {
            try {
                EncodedString e(t, c.options, c.mode);
                ADD_FAILURE() << "no exception";
            } catch (const std::length_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // string_value_fits must give the same verdict as the constructor without throwing.
            EXPECT_FALSE(string_value_fits(t, c.options, c.mode));
        } else {
            EncodedString e(t, c.options, c.mode);
            EXPECT_EQ(e.encoded_size(), c.stored);
            EXPECT_TRUE(string_value_fits(t, c.options, c.mode));
        }
    }
}

TEST(EncodedString, Lz4ThresholdAndLevels) {
    // --use-lz4 100: 99 bytes raw, 100 bytes compressed even if larger.
    std::mt19937_64 rng(7);
    std::string random99(99, '\0'), random100(100, '\0');
    // Letters from g to z only, so the text cannot look like a number or hex.
    for (auto& c : random99) c = static_cast<char>('g' + rng() % 20);
    for (auto& c : random100) c = static_cast<char>(rng());
    EXPECT_EQ(EncodedString(random99, lz4(100), StringCompressionMode::allow).kind(),
              EncodedString::Kind::raw);
    EncodedString big(random100, lz4(100), StringCompressionMode::allow);
    EXPECT_EQ(big.kind(), EncodedString::Kind::lz4);
    EXPECT_EQ(big.prefix(), 254);
    // Raw storage would need 101 bytes. Reaching the threshold selects LZ4 even when the result is
    // larger.
    EXPECT_GT(big.encoded_size(), 101);
    std::string stored(big.encoded_size(), '\0');
    big.write_to(stored.data());
    EXPECT_EQ(decode(stored), random100);
    EXPECT_EQ(EncodedStringView(stored, {}, true).size(), 100u);
    EXPECT_EQ(EncodedString(random100, lz4(100), StringCompressionMode::forbid).kind(),
              EncodedString::Kind::raw);

    // 70,000 bytes exceed the raw limit, so only the LZ4 form can hold this text.
    const std::string compressible(70000, 'z');
    for (int level : {0, -1, -8, 3, 12}) {
        SCOPED_TRACE(level);
        EncodedString e(compressible, lz4(0, level), StringCompressionMode::allow);
        ASSERT_EQ(e.kind(), EncodedString::Kind::lz4);
        std::string s(e.encoded_size(), '\0');
        e.write_to(s.data());
        // A split of 2 cuts through the four-byte header, 6 falls inside the compressed block, and
        // the full size leaves the second piece empty.
        for (std::size_t split : {std::size_t{2}, std::size_t{6}, s.size()}) {
            EXPECT_EQ(decode(s, split), compressible);
        }
        EXPECT_TRUE(EncodedStringView(s, {}, true).equals(compressible));
        EXPECT_TRUE(e.equals_encoded(s));
    }
    // Random bytes do not shrink, and 70,000 of them are too many for the raw form, so no form is
    // left.
    std::string noise(70000, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    try {
        EncodedString e(noise, lz4(0), StringCompressionMode::allow);
        ADD_FAILURE();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "string value is neither LZ4-compressible nor raw-storable");
    }
}

TEST(EncodedString, EmptyText) {
    EXPECT_EQ(hex(encode("")), "FF");
    EXPECT_EQ(hex(encode("", lz4(5))), "FF");
    const std::string l = encode("", lz4(0));
    // One prefix byte, three length bytes and the single token byte of an empty LZ4 block.
    EXPECT_EQ(l.size(), 5u);
    EXPECT_EQ(static_cast<unsigned char>(l[0]), 254);
    EXPECT_EQ(decode(l), "");
    EXPECT_TRUE(EncodedStringView(l, {}, true).equals(""));
}

TEST(EncodedString, LevelCodes) {
    struct C {
        int level;
        std::uint32_t code;
    };
    // Levels -1 to -8 map to codes 1 to 8, and 3 to 12 map to 9 to 18, which is the level plus 6.
    // Levels outside those ranges, such as 1, 13 and -9, fall back to code 0.
    for (C c : {C{0, 0}, C{3, 9}, C{12, 18}, C{-1, 1}, C{-8, 8}, C{1, 0}, C{13, 0}, C{-9, 0}}) {
        StringEncodingOptions o;
        // The threshold and the verbatim flag share one word with the level code, so setting the
        // level must leave both intact.
        o.bits = 0x1234 | StringEncodingOptions::kVerbatimBit;
        o.set_lz4_compress_level(c.level);
        EXPECT_EQ(o.lz4_level_code(), c.code) << c.level;
        EXPECT_EQ(o.lz4_threshold(), 0x1234u);
        EXPECT_TRUE(o.verbatim());
    }
    StringEncodingOptions o;
    o.set_lz4_threshold_from_option(100);
    EXPECT_EQ(o.lz4_threshold(), 101u);
    o.set_lz4_threshold_from_option(1ull << 40);
    // Huge options are capped at 2^24 + 1, which stands for a length of 2^24, already too long to
    // store.
    EXPECT_EQ(o.lz4_threshold(), 16777217u);
}

TEST(EncodedStringView, MalformedForms) {
    const std::string bad200("\xC8", 1);
    EncodedStringView v(bad200, {}, true);
    EXPECT_FALSE(v.valid());
    EXPECT_EQ(v.size(), 0u);
    // An invalid form reports size 0 but still must not equal the empty text, or corrupt data
    // would pass for an empty value.
    EXPECT_FALSE(v.equals(""));
    EXPECT_THROW(v.to_string(), std::runtime_error);
    EXPECT_EQ(EncodedStringView().prefix(), 255);
    EXPECT_EQ(EncodedStringView("\x05", {}, false).prefix(), 255);

    // Wrong totals for their tags.
    EXPECT_FALSE(EncodedStringView(std::string_view("\x80", 1), {}, true).valid());
    // The explicit length keeps the trailing zero byte. Without it the view would hold just 05, a
    // complete one-byte integer.
    EXPECT_FALSE(EncodedStringView(std::string_view("\x05\x00", 2), {}, true).valid());
    EXPECT_FALSE(EncodedStringView(std::string_view("\xFE\x00\x00\x00", 4), {}, true).valid());

    // LZ4 header claiming more bytes than the block holds.
    std::string lz = encode(std::string(1000, 'q'), lz4(0));
    // The length sits in bytes 1 to 3, and this raises its middle byte: 1000 is 0x0003E8, so the
    // header now claims 0x0004E8, or 1256.
    lz[2] = static_cast<char>(static_cast<unsigned char>(lz[2]) + 1);
    std::string out = "keep";
    try {
        EncodedStringView(lz, {}, true).append_to(out);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid stored LZ4 string encoding");
    }
    // A failed decode must leave the caller's string as it was, with no partial output.
    EXPECT_EQ(out, "keep");
}

TEST(EncodedStringView, VerbatimAndRanges) {
    EncodedStringView v("hello ", "world", false);
    EXPECT_EQ(v.size(), 11u);
    EXPECT_EQ(v.to_string(), "hello world");
    EXPECT_TRUE(v.equals("hello world"));
    // The pieces meet at offset 6, so this range takes two bytes from each.
    EXPECT_TRUE(v.range_equals(4, "o wo"));
    // Offset 8 plus four bytes runs past the 11 available, which must give false and not a match
    // on the shorter tail.
    EXPECT_FALSE(v.range_equals(8, "rldx"));
    EXPECT_EQ(v.byte_at(6), 'w');
    char buf[5];
    v.copy_range(4, 5, buf);
    EXPECT_EQ(std::string(buf, 5), "o wor");
    std::string s;
    v.append_encoded_to(s);
    EXPECT_EQ(s, "hello world");

    StringEncodingOptions o;
    o.set_verbatim(true);
    EncodedString e("007", o, StringCompressionMode::allow);
    EXPECT_EQ(e.kind(), EncodedString::Kind::verbatim);
    EXPECT_EQ(e.encoded_size(), 3);
    // 255 is reported although no prefix byte is stored, as the size of 3 shows.
    EXPECT_EQ(e.prefix(), 255);
}

TEST(EncodedString, WriteRangeMatchesWholeForm) {
    for (const std::string& t : {std::string("some plain text value"), std::string("123456789"),
                                 std::string("01234567-89ab-cdef-0123-456789abcdef")}) {
        EncodedString e(t, {}, StringCompressionMode::allow);
        std::string whole(e.encoded_size(), '\0');
        e.write_to(whole.data());
        // The last round starts at the end and asks for zero bytes, which must be accepted.
        for (std::size_t pos = 0; pos <= whole.size(); ++pos) {
            std::string part(whole.size() - pos, '\0');
            e.write_range_to(pos, part.size(), part.data());
            EXPECT_EQ(part, whole.substr(pos)) << t << " @" << pos;
        }
    }
}

}  // namespace
}  // namespace skelda::core
