#pragma once
// The two conversions between RESP2 frames and Lua 5.1 values: a nested command's reply into the
// value a script receives, and a script's result into the reply the client receives.
//
// Both may raise a Lua error (the nesting bound: each level demands free stack slots with
// luaL_checkstack, so a deep or self-referencing table ends in "resp return too deep" or
// "resp reply too deep" instead of exhausting the native stack); call them inside a protected
// call. Neither holds an object with a destructor across a possible raise.

#include <cstddef>
#include <string>

struct lua_State;

namespace skelda::core::resp {
class ReplyReader;
}

namespace skelda::core::detail {

// Reads the reader's next value (false when it has none) and pushes exactly one Lua value for
// it. `error_flag`, when not null, is set when that value is an error; elements of an array are
// read with a null flag.
void resp_reply_to_lua(lua_State* L, resp::ReplyReader& reader, bool* error_flag);

// Appends the RESP2 form of the value at the top of the stack to `out`; the stack is left as it
// was. Once `out` holds more than `limit` bytes no further array element is added: the caller
// finds `out` past the limit and refuses the reply.
void lua_value_to_resp(lua_State* L, std::string& out, std::size_t limit);

}  // namespace skelda::core::detail
