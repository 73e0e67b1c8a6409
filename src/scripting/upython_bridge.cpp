/*
 * Two recursive walkers translate values between a RESP2 byte stream and interpreter objects.
 * Reading advances one shared reader, so each nested call takes up where the previous element
 * ended; writing appends to one string owned by the caller. Depth starts at 0 in both entry points
 * and grows by one per array level. A raise leaves through every active level at once, so text
 * already appended stays in the output string.
 */
#include "scripting/upython_bridge.h"

extern "C" {
#include "py/obj.h"
#include "py/objlist.h"
#include "py/objstr.h"
#include "py/runtime.h"
}

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"

// No function here may hold a C++ object with a destructor across a call that can raise: the
// interpreter's non-local return skips destructors.

namespace skelda::core::detail {
namespace {

const char* kReplyTooDeep = "script reply is nested too deeply";
const char* kServerReplyTooDeep = "server reply is nested too deeply";

// ReplyReader is trivially destructible, so it may live across a raise.
mp_obj_t read_value(resp::ReplyReader& reader, std::size_t depth) {
    // Exhausted input reads as None, not as an error.
    if (reader.at_end()) return mp_const_none;
    const resp::ReplyValue value = reader.next();
    switch (value.kind) {
        case resp::ReplyKind::kBulk:
        case resp::ReplyKind::kStatus:
        case resp::ReplyKind::kError: return mp_obj_new_str(value.text.data(), value.text.size());
        case resp::ReplyKind::kArray: {
            // Checked before the list is made: arrays at depths 0 to 127 pass, and one at depth
            // 128 raises even if empty, while a scalar there is still read.
            if (depth >= kUpythonMaxReplyDepth) {
                mp_raise_msg(&mp_type_RuntimeError, kServerReplyTooDeep);
            }
            mp_obj_t list = mp_obj_new_list(0, nullptr);
            // The announced count is only an upper bound: a header of 5 followed by 2 values gives
            // a list of 2.
            for (std::int64_t i = 0; i < value.number && !reader.at_end(); ++i) {
                mp_obj_list_append(list, read_value(reader, depth + 1));
            }
            return list;
        }
        case resp::ReplyKind::kInteger: return mp_obj_new_int_from_ll(value.number);
        default: return mp_const_none;  // nulls and what RESP2 does not have
    }
}

void append_null(std::string& out) { out.append("$-1\r\n"); }

// CR and LF become spaces because a line reply ends at its first CRLF; "a\r\nb" is sent with two
// spaces and keeps its length.
void append_line(std::string& out, char type, const char* bytes, std::size_t length) {
    out.push_back(type);
    for (std::size_t i = 0; i < length; ++i) {
        const char c = bytes[i];
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    out.append("\r\n");
}

// The text under a dictionary key, when that value is a str or bytes.
bool dict_text(mp_obj_dict_t* dict, const char* key, const char** bytes, std::size_t* length) {
    // Plain lookup mode never inserts the key. The bytes handed back belong to the value object
    // and are not copied.
    mp_map_elem_t* element = mp_map_lookup(&dict->map, MP_OBJ_NEW_QSTR(qstr_from_str(key)), MP_MAP_LOOKUP);
    if (element == nullptr || !mp_obj_is_str_or_bytes(element->value)) return false;
    *bytes = mp_obj_str_get_data(element->value, length);
    return true;
}

void write_value(mp_obj_t value, std::string& out, std::size_t depth, std::size_t stop_at) {
    if (value == mp_const_none || value == mp_const_false) {
        append_null(out);
        return;
    }
    if (value == mp_const_true) {
        resp::append_integer(out, 1);
        return;
    }
    if (mp_obj_is_small_int(value)) {
        resp::append_integer(out, static_cast<std::int64_t>(MP_OBJ_SMALL_INT_VALUE(value)));
        return;
    }
    // An interned string is encoded in the object word itself, so without this branch the pointer
    // test below would turn it into a null.
    if (mp_obj_is_qstr(value)) {
        std::size_t length = 0;
        const char* bytes = mp_obj_str_get_data(value, &length);
        resp::append_bulk_string(out, std::string_view(bytes, length));
        return;
    }
    // From here on the value points to an object whose type can be read.
    if (!mp_obj_is_obj(value)) {
        append_null(out);
        return;
    }
    if (mp_obj_is_exact_type(value, &mp_type_int)) {
        // Raises OverflowError beyond the machine word, as a nested-call argument does.
        resp::append_integer(out, static_cast<std::int64_t>(mp_obj_get_int(value)));
        return;
    }
    if (mp_obj_is_exact_type(value, &mp_type_float)) {
        char digits[32];
        // 17 significant digits let a double be read back exactly, so 0.1 is sent as
        // 0.10000000000000001; the longest output, about 24 characters, fits the buffer.
        const int printed = std::snprintf(digits, sizeof digits, "%.17g", mp_obj_get_float(value));
        resp::append_bulk_string(out, std::string_view(digits, static_cast<std::size_t>(printed)));
        return;
    }
    if (mp_obj_is_str_or_bytes(value)) {
        std::size_t length = 0;
        const char* bytes = mp_obj_str_get_data(value, &length);
        resp::append_bulk_string(out, std::string_view(bytes, length));
        return;
    }
    if (mp_obj_is_exact_type(value, &mp_type_list) || mp_obj_is_exact_type(value, &mp_type_tuple)) {
        if (depth >= kUpythonMaxReplyDepth) mp_raise_msg(&mp_type_RuntimeError, kReplyTooDeep);
        std::size_t count = 0;
        mp_obj_t* items = nullptr;
        mp_obj_get_array(value, &count, &items);
        resp::append_array_header(out, count);
        // The header has already promised `count` elements, so stopping early leaves an incomplete
        // array. The size is tested before each element, so the last one written may overshoot the
        // mark.
        for (std::size_t i = 0; i < count && out.size() <= stop_at; ++i) {
            write_value(items[i], out, depth + 1, stop_at);
        }
        return;
    }
    if (mp_obj_is_exact_type(value, &mp_type_dict)) {
        auto* dict = static_cast<mp_obj_dict_t*>(MP_OBJ_TO_PTR(value));
        const char* bytes = nullptr;
        std::size_t length = 0;
        // "err" wins when both keys hold text; if its value is not text, "ok" is tried next.
        if (dict_text(dict, "err", &bytes, &length)) {
            append_line(out, '-', bytes, length);
        } else if (dict_text(dict, "ok", &bytes, &length)) {
            append_line(out, '+', bytes, length);
        } else {
            append_null(out);
        }
        return;
    }
    append_null(out);
}

}  // namespace

void* resp_to_py(resp::ReplyReader& reader) { return MP_OBJ_TO_PTR(read_value(reader, 0)); }

bool py_to_resp(void* value, std::string& out, std::size_t limit) {
    // The limit covers only this reply: with 100 bytes already present and a limit of 50, a final
    // size of 150 succeeds and 151 fails.
    const std::size_t stop_at = out.size() + limit;
    write_value(MP_OBJ_FROM_PTR(value), out, 0, stop_at);
    return out.size() <= stop_at;
}

}  // namespace skelda::core::detail
