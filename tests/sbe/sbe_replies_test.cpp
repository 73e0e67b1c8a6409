/*
 * Checks the encoders that turn command results into SBE reply frames, and the RESP parser behind
 * the script reply. Each encoder appends one frame to a string, so the tests clear that string
 * before reusing it; the result is compared as hex or read back with decode_reply. Status and
 * error texts that are too long are cut, while groups with too many entries and scripts nested too
 * deeply are replaced by an error frame, template id 3.
 */
#include "sbe/codec/sbe_replies.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sbe/sbe_test_util.h"
#include "sbe/codec/sbe_texts.h"
#include "store/core/string_encoding.h"

namespace skelda::core::sbe {
namespace {

using sbe_test::decode_reply;
using sbe_test::hex;

struct HexCase {
    const char* what;
    std::function<void(std::string&)> encode;
    const char* bytes;
};

// Reading the row for int 1: 10 is the length, 16 bytes after the length field; 08 is the block
// length, 04 the template id, 07 the schema and 02 the version. The value follows as 8
// little-endian bytes, which makes 8 + 8 = 16.
TEST(SbeReplies, FramesMatchTheirPublishedBytes) {
    const std::vector<HexCase> cases = {
        {"nil", [](std::string& o) { reply_nil(o); }, "08 00 00 00 00 00 01 00 07 00 02 00"},
        {"status OK", [](std::string& o) { reply_status(o, "OK"); },
         "0E 00 00 00 00 00 02 00 07 00 02 00 02 00 00 00 4F 4B"},
        {"int 1", [](std::string& o) { reply_int(o, 1); },
         "10 00 00 00 08 00 04 00 07 00 02 00 01 00 00 00 00 00 00 00"},
        {"double 1.5", [](std::string& o) { reply_double(o, 1.5); },
         "10 00 00 00 08 00 05 00 07 00 02 00 00 00 00 00 00 00 F8 3F"},
        {"empty array", [](std::string& o) { reply_array(o, std::span<const std::string_view>()); },
         "0C 00 00 00 00 00 07 00 07 00 02 00 00 00 00 00"},
        {"error ERR x", [](std::string& o) { reply_error(o, "ERR", "x"); },
         "14 00 00 00 00 00 03 00 07 00 02 00 03 00 00 00 45 52 52 01 00 00 00 78"},
        {"in-place error", [](std::string& o) { append_sbe_error_reply(o, "x"); },
         "14 00 00 00 00 00 03 00 07 00 02 00 03 00 00 00 45 52 52 01 00 00 00 78"},
        {"in-place status", [](std::string& o) { append_sbe_status_reply(o, "OK"); },
         "0E 00 00 00 00 00 02 00 07 00 02 00 02 00 00 00 4F 4B"},
        {"nullable [absent, empty, a]",
         [](std::string& o) {
             // An absent item and an empty one both go out with text length 0. The one-byte entry
             // field tells them apart: 00 for nullopt, 01 for the empty string.
             const std::optional<std::string_view> items[] = {std::nullopt, std::string_view(""),
                                                              std::string_view("a")};
             reply_nullable_array(o, items);
         },
         "1C 00 00 00 00 00 09 00 07 00 02 00 01 00 03 00 00 00 00 00 00 01 00 00 00 00 01 01 00 00 00 61"},
        {"nullable doubles [absent, 2.0]",
         [](std::string& o) {
             const std::optional<double> v[] = {std::nullopt, 2.0};
             reply_nullable_double_array(o, v);
         },
         "1E 00 00 00 00 00 0E 00 07 00 02 00 09 00 02 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 "
         "40"},
        {"empty scored scan", [](std::string& o) { reply_scored_scan(o, 0, {}); },
         "14 00 00 00 08 00 0F 00 07 00 02 00 00 00 00 00 00 00 00 00 08 00 00 00"},
        {"push message", [](std::string& o) { append_sbe_push(o, 0, 0, "", "c", "p"); },
         "1B 00 00 00 05 00 0C 00 07 00 02 00 00 00 00 00 00 00 00 00 00 01 00 00 00 63 01 00 00 00 70"},
    };
    for (const HexCase& c : cases) {
        // The frame must start after what the string already holds. An encoder that filled in its
        // length at offset 0 would overwrite the prefix.
        std::string out = "prefix";
        c.encode(out);
        EXPECT_EQ(out.substr(0, 6), "prefix") << c.what;
        EXPECT_EQ(hex(out.substr(6)), c.bytes) << c.what;
    }
}

// The whole frame is held to 512 bytes. A status spends 4 on the frame length, 8 on the header and
// 4 on the text length, which leaves 496, so 497 is the first length that is cut.
TEST(SbeReplies, FixedTextsAreCutToTheFrameNeverDropped) {
    struct Case {
        std::size_t length;
        std::size_t sent;
    };
    for (const Case c : {Case{496, 496}, Case{497, 496}, Case{10000, 496}}) {
        std::string out;
        reply_status(out, std::string(c.length, 's'));
        EXPECT_EQ(decode_reply(out).text.size(), c.sent);
        EXPECT_LE(out.size(), 512u);
    }
    // "ERR" plus message: at most 492 bytes together.
    for (const Case c : {Case{489, 489}, Case{490, 489}, Case{5000, 489}}) {
        std::string out;
        // An error carries two length fields, so 20 bytes are spent and 492 remain; the 3 of the
        // code leave 489 for the message.
        reply_error(out, "ERR", std::string(c.length, 'm'));
        const auto r = decode_reply(out);
        EXPECT_EQ(r.code, "ERR");
        EXPECT_EQ(r.text.size(), c.sent);
        EXPECT_LE(out.size(), 512u);
    }
}

TEST(SbeReplies, StatusAndErrorTextsStayOneLine) {
    // The same rule as the RESP lines: each CR and LF becomes a space, the length is unchanged.
    std::string out;
    // CR LF ends a RESP line, so left in place it would let the text after it pass for a separate
    // reply.
    reply_status(out, "a\r\n+INJ");
    EXPECT_EQ(decode_reply(out).text, "a  +INJ");
    out.clear();
    append_sbe_status_reply(out, "\nb\r");
    EXPECT_EQ(decode_reply(out).text, " b ");
    out.clear();
    reply_error(out, "E\rR", "m\r\nx");
    auto r = decode_reply(out);
    EXPECT_EQ(r.code, "E R");
    EXPECT_EQ(r.text, "m  x");
    out.clear();
    append_sbe_error_reply(out, "q\n");
    r = decode_reply(out);
    EXPECT_EQ(r.code, "ERR");
    EXPECT_EQ(r.text, "q ");
}

TEST(SbeReplies, GroupResultsAboveTheWireLimitAnswerAnError) {
    // 65534 is the largest group that is sent; one more item below must turn the whole reply into
    // an error frame instead of a shortened array.
    std::vector<std::string_view> items(65534, "x");
    std::string out;
    reply_array(out, items);
    EXPECT_EQ(decode_reply(out).items.size(), 65534u);

    items.push_back("x");
    out.clear();
    reply_array(out, items);
    auto r = decode_reply(out);
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(r.text, sbe_text::kResultTooLarge);

    std::vector<std::string> map(2 * 65535, "f");
    out.clear();
    reply_map(out, map);
    EXPECT_EQ(decode_reply(out).text, sbe_text::kMapTooLarge);
}

TEST(SbeReplies, MapDropsAnUnpairedLastString) {
    const std::vector<std::string> flat = {"f1", "v1", "f2", "v2", "lonely"};
    std::string out;
    reply_map(out, flat);
    const auto r = decode_reply(out);
    EXPECT_EQ(r.id, 11);
    // Five strings make two pairs, and the fifth has no value to go with it. The check must stop
    // the test on failure, because index 3 is dereferenced next.
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_EQ(*r.items[3], "v2");
}

TEST(SbeReplies, StoredValuesComeBackDecoded) {
    StringEncodingOptions options{};
    for (std::string_view value : {std::string_view("hello"), std::string_view("12345"),
                                   std::string_view("-9223372036854775808"), std::string_view("")}) {
        const EncodedString encoded(value, options, StringCompressionMode::allow);
        std::string stored(encoded.encoded_size(), '\0');
        encoded.write_to(stored.data());
        std::string out;
        // The flag true marks the bytes as encoded, so the reply has to decode them back to the
        // original text. With false, as in the last check, they pass through unchanged.
        reply_bulk_value(out, EncodedStringView(stored, {}, true));
        EXPECT_EQ(decode_reply(out).text, value);
    }
    std::string out;
    reply_bulk_value(out, EncodedStringView("verbatim", {}, false));
    EXPECT_EQ(decode_reply(out).text, "verbatim");
}

struct NodeCase {
    const char* resp;
    std::vector<RespNode> nodes;
};

// A container comes before its children and carries their count; a map counts pairs, so %1 is
// followed by two nodes. Broken input still gives nodes: a bulk cut short keeps the bytes it has,
// an array keeps its announced count of 3 with one child, an integer that overflows becomes 0, and
// a second top-level value is ignored.
TEST(SbeReplies, ScriptRepliesFlattenToNodesInPreOrder) {
    const std::vector<NodeCase> cases = {
        {"*2\r\n$1\r\na\r\n:5\r\n", {{5, 0, 2, {}}, {2, 0, 0, "a"}, {1, 5, 0, {}}}},
        {"$-1\r\n", {{0, 0, 0, {}}}},
        {"*-1\r\n", {{0, 0, 0, {}}}},
        {"%1\r\n+k\r\n:1\r\n", {{6, 0, 1, {}}, {3, 0, 0, "k"}, {1, 1, 0, {}}}},
        {",1.5\r\n", {{2, 0, 0, "1.5"}}},
        {":1\r\n:2\r\n", {{1, 1, 0, {}}}},
        {"$10\r\nabc", {{2, 0, 0, "abc"}}},
        {"*3\r\n:1\r\n", {{5, 0, 3, {}}, {1, 1, 0, {}}}},
        {"-ERR boom\r\n", {{4, 0, 0, "ERR boom"}}},
        {":99999999999999999999\r\n", {{1, 0, 0, {}}}},
        {"", {}},
    };
    for (const NodeCase& c : cases) {
        std::vector<RespNode> nodes;
        parse_resp(c.resp, 0, nodes);
        // Stops here on a mismatch, because the loop below indexes both vectors by the same i.
        ASSERT_EQ(nodes.size(), c.nodes.size()) << c.resp;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].kind, c.nodes[i].kind) << c.resp << " node " << i;
            EXPECT_EQ(nodes[i].integer, c.nodes[i].integer) << c.resp << " node " << i;
            EXPECT_EQ(nodes[i].count, c.nodes[i].count) << c.resp << " node " << i;
            EXPECT_EQ(nodes[i].text, c.nodes[i].text) << c.resp << " node " << i;
        }
    }
    std::string out;
    reply_script(out, "*2\r\n$1\r\na\r\n:5\r\n");
    const auto r = decode_reply(out);
    EXPECT_EQ(r.id, 10);
    EXPECT_EQ(r.items.size(), 3u);
}

TEST(SbeReplies, ADeeplyNestedScriptReplyIsAnErrorNotARecursion) {
    std::string deep;
    // At this depth, a parser that called itself once per level without a bound could exhaust the
    // stack.
    for (int i = 0; i < 100000; ++i) deep += "*1\r\n";
    deep += ":1\r\n";
    std::string out;
    reply_script(out, deep);
    const auto r = decode_reply(out);
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(r.text, sbe_text::kScriptTooDeep);

    std::string ok;
    // 128 levels around the integer are still accepted, the same depth that the client's decoder
    // allows.
    for (int i = 0; i < 128; ++i) ok += "*1\r\n";
    ok += ":1\r\n";
    out.clear();
    reply_script(out, ok);
    EXPECT_EQ(decode_reply(out).id, 10);
}

}  // namespace
}  // namespace skelda::core::sbe
