/*
 * Translates single values in both directions between RESP2 and Lua, recursing once per array or
 * table level. Towards Lua, each call takes the next value from a shared reader and leaves one
 * result on the stack, which the enclosing array call stores at the next index. Towards RESP2,
 * each call reads the stack top and appends to one shared output string, so an array's header has
 * to be written before its elements are converted.
 */
#include "scripting/lua_conversions.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"

namespace skelda::core::detail {
namespace {

void push_status_table(lua_State* L, const char* field, const char* text, std::size_t length) {
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, text, length);
    lua_setfield(L, -2, field);
}

// Writes a CR- and LF-free copy of a Lua string as one line (status or error text).
void append_line_text(std::string& out, const char* text, std::size_t length) {
    // Only the bytes added here are scanned: in a nested reply `out` already holds CRLF
    // terminators of earlier frames, which must survive.
    const std::size_t start = out.size();
    out.append(text, length);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

// Rounds toward zero, so 3.99 gives 3 and -3.99 gives -3. NaN and both infinities give 0, while
// finite values out of range clamp; the range checks must precede the cast, which is undefined for
// a double that does not fit.
std::int64_t truncate_to_integer(lua_Number n) {
    if (std::isnan(n) || std::isinf(n)) return 0;
    const double t = std::trunc(n);
    // 2^63 is exactly representable; everything at or past it clamps.
    if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

}  // namespace

void resp_reply_to_lua(lua_State* L, resp::ReplyReader& reader, bool* error_flag) {
    luaL_checkstack(L, 6, "resp reply too deep");
    if (reader.at_end()) {
        lua_pushboolean(L, 0);
        return;
    }
    const resp::ReplyValue value = reader.next();
    switch (value.kind) {
        case resp::ReplyKind::kBulk: lua_pushlstring(L, value.text.data(), value.text.size()); return;
        case resp::ReplyKind::kArray: {
            // Every element takes at least three bytes, so the remaining buffer bounds the table.
            const std::uint64_t count = static_cast<std::uint64_t>(value.number);
            // Caps the preallocation, not the element count: with 12 bytes left, a header claiming
            // 1000000 elements reserves 12 / 3 + 1 = 5 slots.
            const std::uint64_t most = reader.remaining() / 3 + 1;
            const std::uint64_t pre = count < most ? count : most;
            lua_createtable(L, static_cast<int>(pre < 1U << 30 ? pre : 1U << 30), 0);
            for (std::uint64_t k = 1; k <= count && !reader.at_end(); ++k) {
                // The recursive call pushes one value, so the table sits at -2 and lua_rawseti
                // pops the value again. A null element arrives as false, not nil, and so leaves no
                // hole in the table.
                resp_reply_to_lua(L, reader, nullptr);
                lua_rawseti(L, -2, static_cast<int>(k));
            }
            return;
        }
        case resp::ReplyKind::kStatus:
            push_status_table(L, "ok", value.text.data(), value.text.size());
            return;
        case resp::ReplyKind::kError:
            push_status_table(L, "err", value.text.data(), value.text.size());
            if (error_flag != nullptr) *error_flag = true;
            return;
        // Lua 5.1 numbers are normally doubles, so integers beyond 2^53 can lose their low digits
        // here.
        case resp::ReplyKind::kInteger: lua_pushinteger(L, static_cast<lua_Integer>(value.number)); return;
        default: lua_pushboolean(L, 0); return;  // nulls and what RESP2 does not have
    }
}

void lua_value_to_resp(lua_State* L, std::string& out, std::size_t limit) {
    luaL_checkstack(L, 4, "resp return too deep");
    switch (lua_type(L, -1)) {
        case LUA_TBOOLEAN:
            if (lua_toboolean(L, -1) != 0) {
                resp::append_integer(out, 1);
            } else {
                out += "$-1\r\n";
            }
            return;
        case LUA_TNUMBER: resp::append_integer(out, truncate_to_integer(lua_tonumber(L, -1))); return;
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* bytes = lua_tolstring(L, -1, &length);
            resp::append_bulk_string(out, std::string_view(bytes, length));
            return;
        }
        case LUA_TTABLE: {
            std::size_t length = 0;
            // "err" is looked up before "ok", so a table with both becomes an error. A field that
            // isn't a string is ignored, and the table is then treated as an array.
            lua_getfield(L, -1, "err");
            if (lua_type(L, -1) == LUA_TSTRING) {
                const char* text = lua_tolstring(L, -1, &length);
                out.push_back('-');
                append_line_text(out, text, length);
                out += "\r\n";
                // Popped only after the copy, because `text` points into the string that this
                // stack slot keeps alive.
                lua_pop(L, 1);
                return;
            }
            lua_pop(L, 1);
            lua_getfield(L, -1, "ok");
            if (lua_type(L, -1) == LUA_TSTRING) {
                const char* text = lua_tolstring(L, -1, &length);
                out.push_back('+');
                append_line_text(out, text, length);
                out += "\r\n";
                lua_pop(L, 1);
                return;
            }
            lua_pop(L, 1);
            // The header needs the length up front, so elements are counted to the first nil: {1,
            // 2, nil, 4} is sent as two elements, and a table with only named fields as an empty
            // array.
            std::uint64_t count = 0;
            for (;;) {
                lua_rawgeti(L, -1, static_cast<int>(count + 1));
                const bool present = !lua_isnil(L, -1);
                lua_pop(L, 1);
                if (!present || count == static_cast<std::uint64_t>(std::numeric_limits<int>::max())) break;
                ++count;
            }
            resp::append_array_header(out, count);
            // The limit is tested before each element, so one long string can still overshoot it
            // by its whole length.
            for (std::uint64_t i = 1; i <= count && out.size() <= limit; ++i) {
                lua_rawgeti(L, -1, static_cast<int>(i));
                lua_value_to_resp(L, out, limit);
                lua_pop(L, 1);
            }
            return;
        }
        default:  // nil, functions, userdata, threads
            out += "$-1\r\n";
            return;
    }
}

}  // namespace skelda::core::detail
