#include "scripting/lua_conversions.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "command/resp_writer.h"

namespace skelda::core::detail {
namespace {

// The end of the header line that starts at `p`: the first CR, or `end`.
const char* line_end(const char* p, const char* end) {
    const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
    return cr == nullptr ? end : static_cast<const char*>(cr);
}

// Past the CR LF at `p` (or as far as the buffer goes).
const char* skip_crlf(const char* p, const char* end) {
    const std::ptrdiff_t left = end - p;
    return p + (left < 2 ? left : 2);
}

// Signed decimal between `p` and `stop`; false for anything else or an overflow.
bool parse_decimal(const char* p, const char* stop, std::int64_t& value) {
    bool negative = false;
    if (p < stop && *p == '-') {
        negative = true;
        ++p;
    }
    if (p == stop) return false;
    std::uint64_t magnitude = 0;
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    for (; p < stop; ++p) {
        if (*p < '0' || *p > '9') return false;
        const auto digit = static_cast<std::uint64_t>(*p - '0');
        if (magnitude > (kLimit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative && magnitude == kLimit) return false;
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

void push_status_table(lua_State* L, const char* field, const char* text, std::size_t length) {
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, text, length);
    lua_setfield(L, -2, field);
}

// Writes a CR- and LF-free copy of a Lua string as one line (status or error text).
void append_line_text(std::string& out, const char* text, std::size_t length) {
    const std::size_t start = out.size();
    out.append(text, length);
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

std::int64_t truncate_to_integer(lua_Number n) {
    if (std::isnan(n) || std::isinf(n)) return 0;
    const double t = std::trunc(n);
    // 2^63 is exactly representable; everything at or past it clamps.
    if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

}  // namespace

void resp_reply_to_lua(lua_State* L, const char** cursor, const char* end, bool* error_flag) {
    luaL_checkstack(L, 6, "resp reply too deep");
    const char* p = *cursor;
    if (p >= end) {
        lua_pushboolean(L, 0);
        *cursor = end;
        return;
    }
    const char kind = *p;
    const char* stop = line_end(p + 1, end);
    switch (kind) {
        case '$': {
            std::int64_t length = -1;
            const bool ok = parse_decimal(p + 1, stop, length);
            const char* body = skip_crlf(stop, end);
            if (!ok || length < 0) {
                lua_pushboolean(L, 0);
                *cursor = body;
                return;
            }
            const auto available = static_cast<std::uint64_t>(end - body);
            const auto take = static_cast<std::size_t>(static_cast<std::uint64_t>(length) < available
                                                           ? static_cast<std::uint64_t>(length)
                                                           : available);
            lua_pushlstring(L, body, take);
            *cursor = skip_crlf(body + take, end);
            return;
        }
        case '*': {
            std::int64_t count = -1;
            const bool ok = parse_decimal(p + 1, stop, count);
            *cursor = skip_crlf(stop, end);
            if (!ok || count < 0) {
                lua_pushboolean(L, 0);
                return;
            }
            // Every element takes at least three bytes, so the remaining buffer bounds the table.
            const auto most = static_cast<std::uint64_t>(end - *cursor) / 3 + 1;
            const auto pre =
                static_cast<std::uint64_t>(count) < most ? static_cast<std::uint64_t>(count) : most;
            lua_createtable(L, static_cast<int>(pre < 1U << 30 ? pre : 1U << 30), 0);
            for (std::int64_t k = 1; k <= count; ++k) {
                if (*cursor >= end) break;  // a count past the buffer stops at its end
                resp_reply_to_lua(L, cursor, end, nullptr);
                lua_rawseti(L, -2, static_cast<int>(k));
            }
            return;
        }
        case '+':
            push_status_table(L, "ok", p + 1, static_cast<std::size_t>(stop - (p + 1)));
            *cursor = skip_crlf(stop, end);
            return;
        case '-':
            push_status_table(L, "err", p + 1, static_cast<std::size_t>(stop - (p + 1)));
            if (error_flag != nullptr) *error_flag = true;
            *cursor = skip_crlf(stop, end);
            return;
        case ':': {
            std::int64_t value = 0;
            if (!parse_decimal(p + 1, stop, value)) value = 0;
            lua_pushinteger(L, static_cast<lua_Integer>(value));
            *cursor = skip_crlf(stop, end);
            return;
        }
        default:
            lua_pushboolean(L, 0);
            *cursor = end;
            return;
    }
}

void lua_value_to_resp(lua_State* L, std::string& out) {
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
            lua_getfield(L, -1, "err");
            if (lua_type(L, -1) == LUA_TSTRING) {
                const char* text = lua_tolstring(L, -1, &length);
                out.push_back('-');
                append_line_text(out, text, length);
                out += "\r\n";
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
            std::uint64_t count = 0;
            for (;;) {
                lua_rawgeti(L, -1, static_cast<int>(count + 1));
                const bool present = !lua_isnil(L, -1);
                lua_pop(L, 1);
                if (!present || count == static_cast<std::uint64_t>(std::numeric_limits<int>::max())) break;
                ++count;
            }
            resp::append_array_header(out, count);
            for (std::uint64_t i = 1; i <= count; ++i) {
                lua_rawgeti(L, -1, static_cast<int>(i));
                lua_value_to_resp(L, out);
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
