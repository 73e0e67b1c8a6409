/*
 * Compares the reply frames that the resp functions write with literal bytes or with a frame
 * rebuilt by plain_bulk. Scalars, headers, doubles, score chunks and encoded strings go through
 * append functions that add to a string the caller owns, and several tests start that string with
 * a few bytes to show that they survive. Other tests read the prebuilt header tables directly or
 * check the builders that return a frame as a new string. The tests share no state, so they can
 * run in any order.
 */
#include "command/resp_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "store/core/string_encoding.h"

namespace skelda::core {
namespace {

using resp::Version;

// Builds the expected bulk frame the plain way, independent of the code under test. The length
// counts bytes, so "hi" gives $2, CR LF, hi, CR LF.
std::string plain_bulk(std::string_view bytes) {
    return "$" + std::to_string(bytes.size()) + "\r\n" + std::string(bytes) + "\r\n";
}

TEST(RespWriter, ScalarFrames) {
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas below capture nothing; each one
        // fills an empty string of its own.
        std::string (*write)();
        std::string expected;
    };
    // The integer limits are here because the magnitude of the minimum, 9223372036854775808, does
    // not fit in a signed 64-bit value, so negating it first would overflow. In RESP3 the null and
    // the null array share one frame, while RESP2 tells them apart. The cast version 7 gets the
    // same null as kResp2.
    const Case cases[] = {
        {"error",
         [] {
             std::string o;
             resp::append_error(o, "ERR syntax error");
             return o;
         },
         "-ERR syntax error\r\n"},
        {"simple",
         [] {
             std::string o;
             resp::append_simple_string(o, "OK");
             return o;
         },
         "+OK\r\n"},
        {"integer zero",
         [] {
             std::string o;
             resp::append_integer(o, 0);
             return o;
         },
         ":0\r\n"},
        {"integer negative",
         [] {
             std::string o;
             resp::append_integer(o, -42);
             return o;
         },
         ":-42\r\n"},
        {"integer min",
         [] {
             std::string o;
             resp::append_integer(o, std::numeric_limits<std::int64_t>::min());
             return o;
         },
         ":-9223372036854775808\r\n"},
        {"integer max",
         [] {
             std::string o;
             resp::append_integer(o, std::numeric_limits<std::int64_t>::max());
             return o;
         },
         ":9223372036854775807\r\n"},
        {"empty bulk",
         [] {
             std::string o;
             resp::append_bulk_string(o, "");
             return o;
         },
         "$0\r\n\r\n"},
        {"bulk with crlf",
         [] {
             std::string o;
             resp::append_bulk_string(o, "a\r\nb");
             return o;
         },
         "$4\r\na\r\nb\r\n"},
        {"null resp2",
         [] {
             std::string o;
             resp::append_null(o, Version::kResp2);
             return o;
         },
         "$-1\r\n"},
        {"null resp3",
         [] {
             std::string o;
             resp::append_null(o, Version::kResp3);
             return o;
         },
         "_\r\n"},
        {"null other version",
         [] {
             std::string o;
             resp::append_null(o, static_cast<Version>(7));
             return o;
         },
         "$-1\r\n"},
        {"null array resp2",
         [] {
             std::string o;
             resp::append_null_array(o, Version::kResp2);
             return o;
         },
         "*-1\r\n"},
        {"null array resp3",
         [] {
             std::string o;
             resp::append_null_array(o, Version::kResp3);
             return o;
         },
         "_\r\n"},
        {"array 0",
         [] {
             std::string o;
             resp::append_array_header(o, 0);
             return o;
         },
         "*0\r\n"},
        {"array 256",
         [] {
             std::string o;
             resp::append_array_header(o, 256);
             return o;
         },
         "*256\r\n"},
        {"array 257",
         [] {
             std::string o;
             resp::append_array_header(o, 257);
             return o;
         },
         "*257\r\n"},
        {"array big",
         [] {
             std::string o;
             resp::append_array_header(o, 1234567890123ULL);
             return o;
         },
         "*1234567890123\r\n"},
        {"map 0",
         [] {
             std::string o;
             resp::append_map_header(o, 0);
             return o;
         },
         "%0\r\n"},
        {"map 3",
         [] {
             std::string o;
             resp::append_map_header(o, 3);
             return o;
         },
         "%3\r\n"},
        {"push 16",
         [] {
             std::string o;
             resp::append_push_header(o, 16);
             return o;
         },
         ">16\r\n"},
        {"push 17",
         [] {
             std::string o;
             resp::append_push_header(o, 17);
             return o;
         },
         ">17\r\n"},
        {"double text",
         [] {
             std::string o;
             resp::append_double(o, std::string_view("1.5"));
             return o;
         },
         ",1.5\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.write(), c.expected) << c.label;
}

// Error and status frames end at the first CR LF, so a line break inside the text would cut the
// reply in two: "a\r\n+INJ" would read as the error "a" followed by a status "INJ". Replacing byte
// for byte keeps the length, so "x\n\n\ry" stays five bytes long.
TEST(RespWriter, ErrorAndStatusTextsStayOneLine) {
    // Each CR and each LF becomes one space, wherever it stands; bytes before the frame stay.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a\r\n+INJ", "a  +INJ"}, {"a\r+INJ", "a +INJ"},   {"a\n+INJ", "a +INJ"},
        {"\r\n", "  "},           {"x\n\n\ry", "x   y"}, {"plain", "plain"},
    };
    for (const auto& [text, line] : cases) {
        // Starting with a CR LF shows that the replacement is confined to the new text and leaves
        // the line end of an earlier reply alone.
        std::string out = "\r\n";
        resp::append_error(out, text);
        EXPECT_EQ(out, "\r\n-" + std::string(line) + "\r\n") << text;
        out = "\r\n";
        resp::append_simple_string(out, text);
        EXPECT_EQ(out, "\r\n+" + std::string(line) + "\r\n") << text;
        EXPECT_EQ(resp::error(text), "-" + std::string(line) + "\r\n") << text;
        EXPECT_EQ(resp::simple_string(text), "+" + std::string(line) + "\r\n") << text;
    }
}

TEST(RespWriter, BulkStringsAroundTheTableBoundary) {
    // The sizes step over 64 and over the points where the length gains a digit, such as 9 to 10
    // and 99 to 100. Zero must still write both line ends.
    for (std::size_t n : {0, 1, 9, 10, 63, 64, 65, 99, 100, 1000, 100000}) {
        std::string bytes(n, 'x');
        std::string out = "prefix";
        resp::append_bulk_string(out, bytes);
        EXPECT_EQ(out, "prefix" + plain_bulk(bytes)) << n;
    }
}

// A table slot keeps its text from index 0 and the length of that text at index 6. That leaves six
// bytes for the marker, the digits and CR LF, so three digits are the most that fit: "*256\r\n"
// fills all six. The index of a slot is the count it spells.
TEST(RespWriter, HeaderTablesHoldTheirText) {
    for (std::size_t n = 0; n < resp::detail::kSmallBulkHeaders.size(); ++n) {
        const auto& slot = resp::detail::kSmallBulkHeaders[n];
        EXPECT_EQ(std::string(slot.data(), static_cast<std::size_t>(slot[6])),
                  "$" + std::to_string(n) + "\r\n");
    }
    for (std::size_t n = 0; n < resp::detail::kSmallArrayHeaders.size(); ++n) {
        const auto& slot = resp::detail::kSmallArrayHeaders[n];
        EXPECT_EQ(std::string(slot.data(), static_cast<std::size_t>(slot[6])),
                  "*" + std::to_string(n) + "\r\n");
    }
    for (std::size_t n = 0; n < resp::detail::kSmallPushHeaders.size(); ++n) {
        const auto& slot = resp::detail::kSmallPushHeaders[n];
        EXPECT_EQ(std::string(slot.data(), static_cast<std::size_t>(slot[6])),
                  ">" + std::to_string(n) + "\r\n");
    }
}

TEST(RespWriter, DecimalDigits) {
    // The last value is the largest unsigned 64-bit number and needs 20 digits, the longest text a
    // digit buffer has to hold.
    for (std::uint64_t v : {0ULL, 7ULL, 10ULL, 99ULL, 100ULL, 12345ULL, 18446744073709551615ULL}) {
        std::string out;
        resp::detail::append_decimal(out, v);
        EXPECT_EQ(out, std::to_string(v));
    }
}

TEST(RespWriter, DoublesInBothForms) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers at and beyond 2^53, here 9007199254740992, are written without an exponent,
    // while 1e21 keeps one. Negative zero has to keep its sign, which a detour through an integer
    // would lose. Infinities and NaN have fixed words.
    const Case cases[] = {
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9007199254740994"},
        {-9007199254740992.0, "-9007199254740992"},
        {3.0, "3"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-0.0, "-0"},
        {1e300, "1e+300"},
        {1e-7, "1e-07"},
        {1e21, "1e+21"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    // Both forms must carry the same text: 0.5 becomes the line ",0.5" in one and a bulk string of
    // length 3 in the other.
    for (const Case& c : cases) {
        std::string resp3;
        resp::append_double(resp3, c.value);
        EXPECT_EQ(resp3, std::string(",") + c.text + "\r\n") << c.text;
        std::string resp2;
        resp::append_bulk_double(resp2, c.value);
        EXPECT_EQ(resp2, plain_bulk(c.text)) << c.text;
    }
}

// A chunk takes 16 member and score pairs in one call and must give the same bytes as 32 separate
// bulk strings, member before score. The scores mix whole numbers, fractions, exponents, negative
// zero and infinities, so the texts differ in length within one chunk.
TEST(RespWriter, WithScoresChunkEqualsSeparateBulkStrings) {
    std::vector<std::string> members;
    for (int i = 0; i < 16; ++i) members.push_back("member" + std::to_string(i));
    const double scores[16] = {0,
                               -0.0,
                               1.5,
                               1e300,
                               -3,
                               9007199254740994.0,
                               0.1,
                               2,
                               1e-7,
                               4,
                               5,
                               6,
                               7,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               8.25};
    // -1 leaves all members short. The other rounds put one 65-byte member at the start, in the
    // middle or at the end, so a single long member must not disturb its neighbours wherever it
    // stands.
    for (int long_member : {-1, 0, 7, 15}) {
        std::vector<std::string> m = members;
        if (long_member >= 0) m[long_member] = std::string(65, 'L');
        std::vector<resp::MemberScore> pairs;
        std::vector<resp::MemberScoreText> text_pairs;
        std::vector<std::string> texts;
        texts.reserve(16);
        std::string expected;
        for (int i = 0; i < 16; ++i) {
            pairs.push_back({m[i], scores[i]});
            std::string text;
            // The expected score comes from append_bulk_double, whose output DoublesInBothForms
            // checks against literals.
            resp::append_bulk_double(text, scores[i]);
            expected += plain_bulk(m[i]) + text;
            std::array<char, 32> buffer;
            // The text is copied into a string of its own here, since the buffer it may lie in
            // ends with this pass of the loop.
            texts.emplace_back(resp::double_text(scores[i], buffer));
        }
        // The pairs are made after texts has its last element, so no later growth can move a
        // string that a pair refers to.
        for (int i = 0; i < 16; ++i) text_pairs.push_back({m[i], texts[i]});
        std::string out = "x";
        resp::append_bulk_withscores_chunk(out, pairs);
        EXPECT_EQ(out, "x" + expected) << long_member;
        std::string text_out = "y";
        resp::append_bulk_withscores_text_chunk(text_out, text_pairs);
        EXPECT_EQ(text_out, "y" + expected) << long_member;
    }
}

TEST(RespWriter, EncodedValuesAreDecoded) {
    struct Case {
        std::string text;
        StringEncodingOptions options;
    };
    // LZ4 threshold 1 compresses every plain text.
    const StringEncodingOptions plain{};
    const StringEncodingOptions lz4{1};
    // The texts have different shapes: integers, a UUID form, plain words, nothing, and a long run
    // that compresses. "0123" must come back with its leading zero, so it can't be stored as the
    // number 123.
    const Case cases[] = {
        {"12345", plain},
        {"-9000000000", plain},
        {"0123", plain},
        {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", plain},
        {"hello", plain},
        {"", plain},
        {std::string(200, 'z'), lz4},
        {std::string(70, 'q') + "tail", plain},
    };
    for (const Case& c : cases) {
        EncodedString encoded(c.text, c.options, StringCompressionMode::allow);
        // The buffer must have its full size before write_to, which gets a bare pointer and can't
        // grow it.
        std::string stored(encoded.encoded_size(), '\0');
        encoded.write_to(stored.data());
        // The stored bytes are handed over in two pieces, cut at the start, after one byte, in the
        // middle and at the end. The decoded frame must not depend on where the cut falls, even
        // when one piece is empty.
        for (std::size_t split : {std::size_t{0}, std::size_t{1}, stored.size() / 2, stored.size()}) {
            // Without this limit a split of 1 on empty stored bytes would make substr throw
            // std::out_of_range.
            split = std::min(split, stored.size());
            EncodedStringView view(std::string_view(stored).substr(0, split),
                                   std::string_view(stored).substr(split), true);
            std::string out = "pre";
            resp::append_bulk_string(out, view);
            EXPECT_EQ(out, "pre" + plain_bulk(c.text)) << c.text.substr(0, 20) << " split " << split;
        }
    }
    // Stored verbatim: the bytes themselves.
    std::string out;
    // The length in the frame is the sum of both pieces, 2 + 2 = 4.
    resp::append_bulk_string(out, EncodedStringView("ab", "cd", false));
    EXPECT_EQ(out, "$4\r\nabcd\r\n");
    out.clear();
    // Two empty pieces marked as encoded have no byte to decode and must give an empty bulk
    // string.
    resp::append_bulk_string(out, EncodedStringView("", "", true));
    EXPECT_EQ(out, "$0\r\n\r\n");
}

TEST(RespWriter, BuildersReturnOneFrame) {
    EXPECT_EQ(resp::simple_string("PONG"), "+PONG\r\n");
    EXPECT_EQ(resp::error("ERR x"), "-ERR x\r\n");
    EXPECT_EQ(resp::integer(-1), ":-1\r\n");
    EXPECT_EQ(resp::bulk_string("hi"), "$2\r\nhi\r\n");
    EXPECT_EQ(resp::null_bulk_string(), "$-1\r\n");
    // The explicit length 3 keeps the zero byte; built from the bare literal, the view would stop
    // after "a".
    const std::string_view args[] = {"SKELDA.FIREHOSE", "", std::string_view("a\0b", 3)};
    static constexpr char kExpected[] = "*3\r\n$15\r\nSKELDA.FIREHOSE\r\n$0\r\n\r\n$3\r\na\0b\r\n";
    // sizeof counts the literal's closing zero, hence the minus 1. Building the string from the
    // pointer alone would stop at the zero byte inside the last argument.
    EXPECT_EQ(resp::array(args), std::string(kExpected, sizeof kExpected - 1));
}

TEST(RespWriter, AppendersNeverTouchEarlierBytes) {
    std::string out = "earlier";
    resp::append_integer(out, 5);
    resp::append_double(out, 2.5);
    resp::append_map_header(out, 1);
    // 7 is the length of "earlier".
    EXPECT_EQ(out.substr(0, 7), "earlier");
    out.resize(7);  // cut back as the out-of-memory unwind does
    // After the cut, the next frame must start right at byte 7, so an appender may rely on nothing
    // but the string's current size.
    resp::append_simple_string(out, "OK");
    EXPECT_EQ(out, "earlier+OK\r\n");
}

}  // namespace
}  // namespace skelda::core
