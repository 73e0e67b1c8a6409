/*
 * Runs ReplyReader over hand-written reply bytes and compares what it hands out with the values
 * listed for them. The loop asks at_end, peeks at the type byte and takes a value with next; once
 * the bytes are used up it looks at well_formed and position. Arrays and maps come out flat: the
 * header is one value carrying its count, and the elements follow as values of their own. A second
 * test pins down that texts are views into the caller's buffer, so that buffer has to outlive
 * them.
 */
#include "command/resp_reply_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::core::resp {
namespace {

// number holds the parsed integer or the count of an aggregate, and is 0 for the other kinds and
// for a number that fails to parse. text stays empty for the kinds that have none.
struct Expected {
    ReplyKind kind;
    char type;
    std::int64_t number;
    std::string_view text;
};

struct ReaderCase {
    std::string_view name;
    std::string bytes;
    std::vector<Expected> values;  // every value up to the end of the bytes
    bool well_formed;
};

// Gives the enum's number as text so that a failed comparison prints something readable.
std::string describe(ReplyKind kind) { return std::to_string(static_cast<int>(kind)); }

TEST(ReplyReader, ReadsEveryValueOfTheBytesInOrder) {
    using K = ReplyKind;
    // A cut or broken value is still handed out with what could be read, and well_formed carries
    // the failure: "$10" followed by abc gives the text abc and false. A count of -1 means null
    // for '$' and '*' but is malformed for '%'.
    const std::vector<ReaderCase> cases = {
        {"integer", ":5\r\n", {{K::kInteger, ':', 5, {}}}, true},
        {"most negative integer",
         ":-9223372036854775808\r\n",
         {{K::kInteger, ':', INT64_MIN, {}}},
         true},
        {"integer past 64 bits", ":99999999999999999999\r\n", {{K::kInteger, ':', 0, {}}}, false},
        {"integer with a trailing byte", ":12x\r\n", {{K::kInteger, ':', 0, {}}}, false},
        {"bulk", "$3\r\nabc\r\n", {{K::kBulk, '$', 0, "abc"}}, true},
        {"empty bulk", "$0\r\n\r\n", {{K::kBulk, '$', 0, ""}}, true},
        {"bulk holding CR LF", "$4\r\na\r\nb\r\n", {{K::kBulk, '$', 0, "a\r\nb"}}, true},
        {"bulk cut short", "$10\r\nabc", {{K::kBulk, '$', 0, "abc"}}, false},
        {"bulk without its line end", "$3\r\nabcXY", {{K::kBulk, '$', 0, "abc"}}, false},
        {"null bulk", "$-1\r\n", {{K::kNull, '$', 0, {}}}, true},
        {"null array", "*-1\r\n", {{K::kNull, '*', 0, {}}}, true},
        {"RESP3 null", "_\r\n", {{K::kNull, '_', 0, {}}}, true},
        {"array and its elements",
         "*2\r\n$1\r\na\r\n:5\r\n",
         {{K::kArray, '*', 2, {}}, {K::kBulk, '$', 0, "a"}, {K::kInteger, ':', 5, {}}},
         true},
        {"empty array", "*0\r\n", {{K::kArray, '*', 0, {}}}, true},
        {"set and push are arrays",
         "~1\r\n:1\r\n>1\r\n:2\r\n",
         {{K::kArray, '~', 1, {}},
          {K::kInteger, ':', 1, {}},
          {K::kArray, '>', 1, {}},
          {K::kInteger, ':', 2, {}}},
         true},
        {"map counts pairs",
         "%1\r\n+k\r\n:1\r\n",
         {{K::kMap, '%', 1, {}}, {K::kStatus, '+', 0, "k"}, {K::kInteger, ':', 1, {}}},
         true},
        {"negative map", "%-1\r\n", {{K::kMap, '%', 0, {}}}, false},
        {"status", "+OK\r\n", {{K::kStatus, '+', 0, "OK"}}, true},
        {"error", "-ERR boom\r\n", {{K::kError, '-', 0, "ERR boom"}}, true},
        // The line ends at CR LF, not at the first CR.
        {"error holding a lone CR",
         "-ERR a\rb\r\n:1\r\n",
         {{K::kError, '-', 0, "ERR a\rb"}, {K::kInteger, ':', 1, {}}},
         true},
        {"status without its line end", "+OK", {{K::kStatus, '+', 0, "OK"}}, false},
        {"status ending in a lone CR", "+OK\r", {{K::kStatus, '+', 0, "OK\r"}}, false},
        {"double is a line", ",1.5\r\n", {{K::kLine, ',', 0, "1.5"}}, true},
        {"verbatim is a bulk", "=7\r\ntxt:abc\r\n", {{K::kBulk, '=', 0, "txt:abc"}}, true},
        {"unknown type is a line", "?x\r\n", {{K::kLine, '?', 0, "x"}}, true},
        {"two values", ":1\r\n:2\r\n", {{K::kInteger, ':', 1, {}}, {K::kInteger, ':', 2, {}}}, true},
        {"nothing", "", {}, true},
    };
    for (const ReaderCase& c : cases) {
        ReplyReader reader(c.bytes);
        std::size_t i = 0;
        while (!reader.at_end()) {
            // Stops before values is indexed past its end. It also ends the loop if next ever
            // fails to move forward.
            ASSERT_LT(i, c.values.size()) << c.name << ": more values than expected";
            const Expected& want = c.values[i];
            EXPECT_EQ(reader.peek_type(), want.type) << c.name << " value " << i;
            const std::size_t before = reader.remaining();
            const ReplyValue got = reader.next();
            EXPECT_LT(reader.remaining(), before) << c.name << " value " << i;
            EXPECT_EQ(describe(got.kind), describe(want.kind)) << c.name << " value " << i;
            EXPECT_EQ(got.type, want.type) << c.name << " value " << i;
            EXPECT_EQ(got.number, want.number) << c.name << " value " << i;
            EXPECT_EQ(got.text, want.text) << c.name << " value " << i;
            ++i;
        }
        EXPECT_EQ(i, c.values.size()) << c.name;
        EXPECT_EQ(reader.well_formed(), c.well_formed) << c.name;
        // Malformed input is consumed to its end as well, so the loop finishes for those cases
        // too.
        EXPECT_EQ(reader.position(), c.bytes.size()) << c.name;
    }
}

TEST(ReplyReader, TextsPointIntoTheBytesRead) {
    // The headers "*2" and "$3" take 4 bytes each with their CR LF, so abc starts at 8. Its 3
    // bytes and line end lead to 13, where '+' stands, and OK starts at 14.
    const std::string bytes = "*2\r\n$3\r\nabc\r\n+OK\r\n";
    ReplyReader reader(bytes);
    reader.next();
    const ReplyValue bulk = reader.next();
    EXPECT_EQ(bulk.text.data(), bytes.data() + 8);
    EXPECT_EQ(reader.position(), 13u);
    const ReplyValue status = reader.next();
    EXPECT_EQ(status.text.data(), bytes.data() + 14);
    EXPECT_TRUE(reader.at_end());
}

}  // namespace
}  // namespace skelda::core::resp
