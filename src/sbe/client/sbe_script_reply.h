#pragma once
// Client-side reading of a ScriptReply (template 10): the flattened RESP value of a script's
// result, nodes in pre-order, rebuilt into a tree.
//
// Failure behaviour: a message that breaks the codec rules throws the codec's text; a value
// nested deeper than kMaxScriptReplyDepth throws kScriptReplyTooDeep, so a hostile or broken
// upstream cannot drive the reader into unbounded recursion or memory. Building is iterative.
// An array or map announcing more elements than the reply carries keeps only those present.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::core::sbe {

inline constexpr std::size_t kMaxScriptReplyDepth = 128;
inline constexpr const char* kScriptReplyTooDeep = "SbeClient: reply nested deeper than 128 levels";

struct ScriptValue {
    enum Kind : std::uint8_t { null = 0, integer = 1, bulk = 2, status = 3, error = 4, array = 5, map = 6 };
    std::uint8_t kind = null;
    std::int64_t number = 0;
    std::string text;
    // Array elements, or map keys and values alternating.
    std::vector<ScriptValue> elements;
};

// `message` is one ScriptReply message (header and body, without the frame length). An empty
// node group is a null value.
ScriptValue decode_script_reply(std::string_view message);

}  // namespace skelda::core::sbe
