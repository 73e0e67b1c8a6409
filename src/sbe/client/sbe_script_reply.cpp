/*
 * Rebuilds a tree from a flat list of nodes in one pass, without recursion. The header and the
 * root block give the position of the node group, and each entry is then read as a fixed part
 * followed by its text. A stack of containers being filled decides where a node goes: it becomes
 * the next element of the innermost container that still lacks one.
 */
#include "sbe/client/sbe_script_reply.h"

#include <stdexcept>

#include "sbe/client/sbe_message_writer.h"

namespace skelda::core::sbe {

namespace {
constexpr std::size_t kNodeBlock = 13;  // u8 kind, i64 integer at 1, u32 count at 9
}  // namespace

ScriptValue decode_script_reply(std::string_view message) {
    if (message.size() < 8) throw std::runtime_error(skelda_sbe::codec_text::kFlyweightTooShort);
    std::size_t position = 8 + std::size_t{load_le<std::uint16_t>(message.data())};
    if (position > message.size()) throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
    if (message.size() - position < 4) throw std::runtime_error(skelda_sbe::codec_text::kFlyweightTooShort);
    const std::size_t entry_block = load_le<std::uint16_t>(message.data() + position);
    const std::size_t count = load_le<std::uint16_t>(message.data() + position + 2);
    position += 4;
    // A larger entry block is accepted and its extra bytes are skipped, so the text starts after
    // entry_block bytes, not after 13.
    if (entry_block < kNodeBlock) throw std::runtime_error(skelda_sbe::codec_text::kNextGroupIndex);

    ScriptValue root;
    // Open containers, innermost last, with the number of elements each still expects.
    struct Open {
        ScriptValue* value;
        std::uint64_t missing;
    };
    // The pointers stay valid because an elements vector grows only while its owner is on top of
    // the stack, when none of its own elements is open.
    std::vector<Open> open;
    bool have_root = false;
    for (std::size_t i = 0; i < count; ++i) {
        if (message.size() - position < entry_block)
            throw std::runtime_error(skelda_sbe::codec_text::kNextGroupIndex);
        const char* entry = message.data() + position;
        position += entry_block;
        ScriptValue node;
        node.kind = static_cast<std::uint8_t>(entry[0]);
        node.number = load_le<std::int64_t>(entry + 1);
        const std::uint32_t children = load_le<std::uint32_t>(entry + 9);
        node.text = read_var_data(message, position);

        ScriptValue* placed;
        if (!have_root) {
            root = std::move(node);
            placed = &root;
            have_root = true;
        } else {
            while (!open.empty() && open.back().missing == 0) open.pop_back();
            if (open.empty()) break;  // a second top-level value: only the first is the reply
            --open.back().missing;
            open.back().value->elements.push_back(std::move(node));
            placed = &open.back().value->elements.back();
        }
        std::uint64_t expected = 0;
        if (placed->kind == ScriptValue::array) expected = children;
        // Widened before doubling: 0x80000000 pairs would wrap to 0 in 32 bits and look like an
        // empty map.
        if (placed->kind == ScriptValue::map) expected = std::uint64_t{children} * 2;
        if (expected != 0) {
            // The stack holds just the ancestors of this node, so the 129th nested non-empty
            // container throws; an empty one is not pushed and passes.
            if (open.size() + 1 > kMaxScriptReplyDepth) throw std::runtime_error(kScriptReplyTooDeep);
            // Elements are counted by what arrives, never reserved by what is announced.
            open.push_back({placed, expected});
        }
    }
    return root;
}

}  // namespace skelda::core::sbe
