#include "scripting/tcl_bridge.h"

#include <jim.h>

#include <cstdint>
#include <cstdio>

#include "command/resp_writer.h"
#include "foundation/decimal_integer.h"
#include "scripting/script_shared.h"

namespace skelda::core::detail {
namespace {

// The text with every CR and LF replaced by a space: one reply line or one log line.
std::string one_line(std::string_view text) {
    std::string line(text);
    script_shared::replace_line_breaks(line);
    return line;
}

// The header line's text: from after the type byte up to the CR (or `end`).
std::string_view header_text(const char* start, const char* end) {
    const char* p = start + 1;
    while (p < end && *p != '\r') ++p;
    return {start + 1, static_cast<std::size_t>(p - (start + 1))};
}

// Past the header line and its CR LF.
const char* after_header(const char* start, const char* end) {
    const char* p = start + 1;
    while (p < end && *p != '\r') ++p;
    if (p < end) ++p;
    if (p < end && *p == '\n') ++p;
    return p;
}

// A header number; a line that holds none counts as 0.
std::int64_t header_number(std::string_view text) { return parse_i64(text).value_or(0); }

Jim_Obj* convert(Jim_Interp* interp, const char** cursor, const char* end, std::size_t depth) {
    const char* start = *cursor;
    if (start >= end) return Jim_NewStringObj(interp, "", 0);
    const std::string_view text = header_text(start, end);
    const char* body = after_header(start, end);
    switch (*start) {
        case '+':
        case '-': *cursor = body; return Jim_NewStringObj(interp, text.data(), static_cast<int>(text.size()));
        case ':': *cursor = body; return Jim_NewIntObj(interp, header_number(text));
        case '$': {
            const std::int64_t length = header_number(text);
            if (length < 0) {
                *cursor = body;
                return Jim_NewStringObj(interp, "", 0);
            }
            const std::size_t available = static_cast<std::size_t>(end - body);
            const std::size_t n =
                static_cast<std::size_t>(length) < available ? static_cast<std::size_t>(length) : available;
            const char* next = body + n;
            next += (end - next >= 2) ? 2 : (end - next);
            *cursor = next;
            return Jim_NewStringObj(interp, body, static_cast<int>(n));
        }
        case '*': {
            const std::int64_t count = header_number(text);
            *cursor = body;
            if (count < 1) return Jim_NewListObj(interp, nullptr, 0);
            if (depth >= kTclMaxReplyDepth) return nullptr;
            Jim_Obj* list = Jim_NewListObj(interp, nullptr, 0);
            for (std::int64_t i = 0; i < count; ++i) {
                Jim_Obj* element = convert(interp, cursor, end, depth + 1);
                if (element == nullptr) {
                    Jim_FreeNewObj(interp, list);
                    return nullptr;
                }
                Jim_ListAppendElement(interp, list, element);
            }
            return list;
        }
        default: *cursor = end; return Jim_NewStringObj(interp, "", 0);
    }
}

std::string_view string_of(Jim_Obj* obj) {
    int length = 0;
    const char* bytes = Jim_GetString(obj, &length);
    return {bytes, static_cast<std::size_t>(length)};
}

// False when the value nests deeper than the bound; `out` then holds a partial reply.
bool append_value(Jim_Interp* interp, Jim_Obj* value, std::string& out, std::size_t depth) {
    if (depth > kTclMaxReplyDepth) return false;
    if (Jim_ListLength(interp, value) == 3 &&
        string_of(Jim_ListGetIndex(interp, value, 0)) == kTclReplyMarker) {
        const std::string_view kind = string_of(Jim_ListGetIndex(interp, value, 1));
        Jim_Obj* payload = Jim_ListGetIndex(interp, value, 2);
        if (kind == "error") {
            resp::append_error(out, one_line(string_of(payload)));
            return true;
        }
        if (kind == "status") {
            resp::append_simple_string(out, one_line(string_of(payload)));
            return true;
        }
        if (kind == "integer") {
            jim_wide number = 0;
            if (Jim_GetWide(interp, payload, &number) != JIM_OK) number = 0;
            resp::append_integer(out, static_cast<std::int64_t>(number));
            return true;
        }
        if (kind == "nil") {
            out.append("$-1\r\n");
            return true;
        }
        if (kind == "array") {
            const int count = Jim_ListLength(interp, payload);
            resp::append_array_header(out, static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                if (!append_value(interp, Jim_ListGetIndex(interp, payload, i), out, depth + 1)) {
                    return false;
                }
            }
            return true;
        }
    }
    const std::string_view text = string_of(value);
    jim_wide number = 0;
    if (!text.empty() && Jim_GetWide(interp, value, &number) == JIM_OK) {
        char digits[24];
        const int printed = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
        if (printed > 0 && std::string_view(digits, static_cast<std::size_t>(printed)) == text) {
            resp::append_integer(out, static_cast<std::int64_t>(number));
            return true;
        }
    }
    resp::append_bulk_string(out, text);
    return true;
}

}  // namespace

Jim_Obj* resp_to_tcl(Jim_Interp* interp, const char** cursor, const char* end) {
    return convert(interp, cursor, end, 0);
}

void tcl_result_to_resp(Jim_Interp* interp, Jim_Obj* value, std::string& out) {
    const std::size_t mark = out.size();
    if (!append_value(interp, value, out, 0)) {
        out.resize(mark);
        resp::append_error(out, kTclReplyTooDeep);
    }
}

}  // namespace skelda::core::detail
