/*
 * Checks the client decoder that rebuilds a nested value from the flat node list of a ScriptReply
 * message. Test nodes are written into a message by script_reply, decoded by decode_script_reply
 * and turned into one line of text by render. The remaining tests pin the nesting limit and the
 * exact exception texts for messages that are cut short or contradict themselves.
 */
#include "sbe/client/sbe_script_reply.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sbe/client/sbe_message_writer.h"

namespace skelda::core::sbe {
namespace {

struct Node {
    std::uint8_t kind;
    std::int64_t number;
    std::uint32_t count;
    std::string text;
};

// A ScriptReply message (without the frame length) of these nodes.
std::string script_reply(const std::vector<Node>& nodes, std::uint16_t entry_block = 13) {
    // Each node gets 64 bytes: 13 of fixed fields and 4 of text length leave 47 for its text. A
    // test with longer texts needs a larger buffer.
    std::vector<unsigned char> buffer(64 + nodes.size() * 64);
    SbeMessageWriter w(buffer, 10, 0);
    w.group(nodes.size(), entry_block);
    for (const Node& n : nodes) {
        const std::size_t e = w.entry();
        // The three fields take 1 + 8 + 4 = 13 bytes. With a smaller block they would reach past
        // the entry's fixed part, so they are left out and the decoder meets a block it must
        // refuse.
        if (entry_block >= 13) {
            w.entry_fixed<std::uint8_t>(e, 0, n.kind).entry_fixed<std::int64_t>(e, 1, n.number);
            w.entry_fixed<std::uint32_t>(e, 9, n.count);
        }
        w.var_data(n.text);
    }
    return std::string(w.finish().substr(4));
}

// The tree as text: kind letters with their contents, so one string compares a whole reply.
std::string render(const ScriptValue& v) {
    switch (v.kind) {
        case ScriptValue::null: return "nil";
        case ScriptValue::integer: return std::to_string(v.number);
        case ScriptValue::array:
        case ScriptValue::map: {
            std::string out = v.kind == ScriptValue::array ? "[" : "{";
            // Map elements lie flat, key then value, so one pair prints as {+k 1}.
            for (std::size_t i = 0; i < v.elements.size(); ++i) out += (i ? " " : "") + render(v.elements[i]);
            return out + (v.kind == ScriptValue::array ? "]" : "}");
        }
        case ScriptValue::status: return "+" + v.text;
        case ScriptValue::error: return "-" + v.text;
        default: return "'" + v.text + "'";
    }
}

TEST(ScriptReplyDecode, PreOrderNodesBecomeTheValue) {
    // A container closes once its announced number of elements has arrived. In the nested case the
    // inner array takes 1 and closes, so 2 goes to the outer one. If the nodes run out first, the
    // container keeps what came: three announced and one sent gives [7].
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        std::string expected;
    } cases[] = {
        {"array of bulk and integer", {{5, 0, 2, ""}, {2, 0, 0, "a"}, {1, 5, 0, ""}}, "['a' 5]"},
        {"map of one pair", {{6, 0, 1, ""}, {3, 0, 0, "k"}, {1, 1, 0, ""}}, "{+k 1}"},
        {"nested arrays close in order",
         {{5, 0, 2, ""}, {5, 0, 1, ""}, {1, 1, 0, ""}, {1, 2, 0, ""}},
         "[[1] 2]"},
        {"empty array", {{5, 0, 0, ""}}, "[]"},
        {"no nodes is null", {}, "nil"},
        {"announced elements that never came", {{5, 0, 3, ""}, {1, 7, 0, ""}}, "[7]"},
        {"only the first top-level value", {{1, 1, 0, ""}, {1, 2, 0, ""}}, "1"},
        {"error node", {{4, 0, 0, "ERR boom"}}, "-ERR boom"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(decode_script_reply(script_reply(c.nodes))), c.expected) << c.name;
    }
}

TEST(ScriptReplyDecode, NestingIsBoundedAt128Levels) {
    for (const std::size_t depth : {std::size_t{128}, std::size_t{129}, std::size_t{5000}}) {
        SCOPED_TRACE(depth);
        // Each array holds just the next one, and the integer 42 sits innermost. It does not count
        // as a level, so depth 128 is the last accepted and 129 the first refused.
        std::vector<Node> nodes(depth, Node{5, 0, 1, ""});
        nodes.push_back({1, 42, 0, ""});
        const std::string message = script_reply(nodes);
        if (depth <= 128) {
            ScriptValue v = decode_script_reply(message);
            std::size_t levels = 0;
            const ScriptValue* p = &v;
            while (p->kind == ScriptValue::array) {
                ++levels;
                ASSERT_EQ(p->elements.size(), 1u);
                p = &p->elements[0];
            }
            EXPECT_EQ(levels, depth);
            EXPECT_EQ(p->number, 42);
        } else {
            try {
                (void)decode_script_reply(message);
                FAIL();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "SbeClient: reply nested deeper than 128 levels");
            }
        }
    }
}

TEST(ScriptReplyDecode, MalformedMessagesGiveCodecErrors) {
    std::string cut = script_reply({{2, 0, 0, "hello"}});
    // The length field still says 5 while 3 bytes of hello are left.
    cut.resize(cut.size() - 2);  // the text runs past the end
    std::string huge_count = script_reply({{5, 0, 0, ""}});
    // Offset 10 is the entry count: 8 bytes of message header and 2 of entry block length come
    // before it.
    store_le<std::uint16_t>(huge_count.data() + 10, 60000);  // more entries than bytes
    struct Case {
        const char* name;
        std::string message;
        const char* expected;
    } cases[] = {
        {"shorter than a header", "abc", "buffer too short for flyweight [E107]"},
        {"no group header", std::string("\0\0\x0a\0\7\0\2\0", 8), "buffer too short for flyweight [E107]"},
        {"entry block below the node fields", script_reply({{1, 1, 0, ""}}, 4),
         "buffer too short for next group index [E108]"},
        {"text past the end", cut, "buffer too short [E100]"},
        {"count beyond the message", huge_count, "buffer too short for next group index [E108]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)decode_script_reply(c.message);
            // FAIL would return from the test here; this records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

}  // namespace
}  // namespace skelda::core::sbe
