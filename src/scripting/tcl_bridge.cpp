/*
 * Carries values across the script boundary: convert() builds Jim objects from a command's reply,
 * and append_value() writes a script's result as RESP2 straight into the caller's buffer. Both
 * walk arrays depth first and report excessive nesting by a failed return that unwinds every
 * level, leaving the error text to the outermost caller.
 */
#include "scripting/tcl_bridge.h"

#include <jim.h>

#include <cstdint>
#include <cstdio>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "scripting/script_commands.h"
#include "scripting/script_memory.h"
#include "scripting/script_nested_call.h"

namespace skelda::core::detail {
namespace {

// The text with every CR and LF replaced by a space: one reply line or one log line.
std::string one_line(std::string_view text) {
    std::string line(text);
    script_shared::replace_line_breaks(line);
    return line;
}

Jim_Obj* convert(Jim_Interp* interp, resp::ReplyReader& reader, std::size_t depth) {
    if (reader.at_end()) return Jim_NewStringObj(interp, "", 0);
    const resp::ReplyValue value = reader.next();
    switch (value.kind) {
        case resp::ReplyKind::kStatus:
        // nested_call() takes a top-level error itself, so one met on its behalf here sits inside
        // an array and reaches the script as plain text.
        case resp::ReplyKind::kError:
        case resp::ReplyKind::kBulk:
            return Jim_NewStringObj(interp, value.text.data(), static_cast<int>(value.text.size()));
        case resp::ReplyKind::kInteger: return Jim_NewIntObj(interp, value.number);
        case resp::ReplyKind::kArray: {
            if (value.number < 1) return Jim_NewListObj(interp, nullptr, 0);
            // Tested after the empty case: 128 nested non-empty arrays (depths 0 to 127) pass, and
            // depth 128 may still hold a scalar or an empty array.
            if (depth >= kTclMaxReplyDepth) return nullptr;
            Jim_Obj* list = Jim_NewListObj(interp, nullptr, 0);
            for (std::int64_t i = 0; i < value.number && !reader.at_end(); ++i) {
                Jim_Obj* element = convert(interp, reader, depth + 1);
                if (element == nullptr) {
                    // Nothing references the list yet, so it is freed by hand, along with the
                    // elements already appended.
                    Jim_FreeNewObj(interp, list);
                    return nullptr;
                }
                Jim_ListAppendElement(interp, list, element);
            }
            return list;
        }
        case resp::ReplyKind::kNull:
            // A null array is an empty list, a null bulk string the empty string.
            if (value.type == '*') return Jim_NewListObj(interp, nullptr, 0);
            return Jim_NewStringObj(interp, "", 0);
        default: return Jim_NewStringObj(interp, "", 0);
    }
}

std::string_view string_of(Jim_Obj* obj) {
    int length = 0;
    const char* bytes = Jim_GetString(obj, &length);
    return {bytes, static_cast<std::size_t>(length)};
}

// False when the value nests deeper than the bound; `out` then holds a partial reply. Once `out`
// is longer than `stop_at` no further array element is added (the caller refuses the reply).
bool append_value(Jim_Interp* interp, Jim_Obj* value, std::string& out, std::size_t depth,
                  std::size_t stop_at) {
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
            // A payload that is no integer, such as abc, is sent as 0 instead of failing the
            // reply.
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
            // The header already promises `count` elements, so leaving early makes a malformed
            // array; that is harmless only because passing `stop_at` makes tcl_result_to_resp()
            // discard it.
            for (int i = 0; i < count && out.size() <= stop_at; ++i) {
                if (!append_value(interp, Jim_ListGetIndex(interp, payload, i), out, depth + 1, stop_at)) {
                    return false;
                }
            }
            return true;
        }
    }
    // A marker list of an unknown kind also lands here and goes out as its whole text.
    const std::string_view text = string_of(value);
    jim_wide number = 0;
    if (!text.empty() && Jim_GetWide(interp, value, &number) == JIM_OK) {
        char digits[24];
        const int printed = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(number));
        // Printing the number back rejects other spellings: +5 parses as 5 but prints as "5", so
        // it stays a bulk string.
        if (printed > 0 && std::string_view(digits, static_cast<std::size_t>(printed)) == text) {
            resp::append_integer(out, static_cast<std::int64_t>(number));
            return true;
        }
    }
    resp::append_bulk_string(out, text);
    return true;
}

}  // namespace

Jim_Obj* resp_to_tcl(Jim_Interp* interp, resp::ReplyReader& reader) { return convert(interp, reader, 0); }

void tcl_result_to_resp(Jim_Interp* interp, Jim_Obj* value, std::string& out, std::size_t limit) {
    const std::size_t mark = out.size();
    // Replies before `mark` survive either failure. With mark 100 and limit 50, a buffer of 150
    // bytes is accepted, while 151 is cut back to 100 and gets the memory error.
    if (!append_value(interp, value, out, 0, mark + limit)) {
        out.resize(mark);
        resp::append_error(out, kTclReplyTooDeep);
    } else if (out.size() - mark > limit) {
        out.resize(mark);
        resp::append_error(out, kScriptMemoryExceededText);
    }
}

}  // namespace skelda::core::detail
