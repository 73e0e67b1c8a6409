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

#include "command/resp_writer.h"
#include "foundation/decimal_integer.h"

// No function here may hold a C++ object with a destructor across a call that can raise: the
// interpreter's non-local return skips destructors.

namespace skelda::core::detail {
namespace {

const char* kReplyTooDeep = "script reply is nested too deeply";
const char* kServerReplyTooDeep = "server reply is nested too deeply";

std::int64_t header_number(const char* begin, const char* stop) {
    return parse_i64(std::string_view(begin, static_cast<std::size_t>(stop - begin))).value_or(0);
}

mp_obj_t read_value(const char** cursor, const char* end, std::size_t depth) {
    const char* start = *cursor;
    if (start >= end) return mp_const_none;
    const char* text = start + 1;
    const char* cr = text;
    while (cr < end && *cr != '\r') ++cr;
    const char* after = cr;
    if (after < end && end - after >= 2 && after[1] == '\n') {
        after += 2;
    } else {
        after = end;
    }
    switch (*start) {
        case '$': {
            const std::int64_t length = header_number(text, cr);
            if (length < 0) {
                *cursor = after;
                return mp_const_none;
            }
            const std::size_t available = static_cast<std::size_t>(end - after);
            const std::size_t n =
                static_cast<std::size_t>(length) < available ? static_cast<std::size_t>(length) : available;
            const char* next = after + n;
            next = (end - next >= 2) ? next + 2 : next;
            *cursor = next;
            return mp_obj_new_str(after, n);
        }
        case '*': {
            const std::int64_t count = header_number(text, cr);
            *cursor = after;
            if (count < 0) return mp_const_none;
            if (depth >= kUpythonMaxReplyDepth) {
                mp_raise_msg(&mp_type_RuntimeError, kServerReplyTooDeep);
            }
            mp_obj_t list = mp_obj_new_list(0, nullptr);
            for (std::int64_t i = 0; i < count; ++i) {
                mp_obj_list_append(list, read_value(cursor, end, depth + 1));
            }
            return list;
        }
        case ':': *cursor = after; return mp_obj_new_int_from_ll(header_number(text, cr));
        case '+':
        case '-': *cursor = after; return mp_obj_new_str(text, static_cast<std::size_t>(cr - text));
        default: *cursor = end; return mp_const_none;
    }
}

void append_null(std::string& out) { out.append("$-1\r\n"); }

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
    mp_map_elem_t* element = mp_map_lookup(&dict->map, MP_OBJ_NEW_QSTR(qstr_from_str(key)), MP_MAP_LOOKUP);
    if (element == nullptr || !mp_obj_is_str_or_bytes(element->value)) return false;
    *bytes = mp_obj_str_get_data(element->value, length);
    return true;
}

void write_value(mp_obj_t value, std::string& out, std::size_t depth) {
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
    if (mp_obj_is_qstr(value)) {
        std::size_t length = 0;
        const char* bytes = mp_obj_str_get_data(value, &length);
        resp::append_bulk_string(out, std::string_view(bytes, length));
        return;
    }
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
        for (std::size_t i = 0; i < count; ++i) write_value(items[i], out, depth + 1);
        return;
    }
    if (mp_obj_is_exact_type(value, &mp_type_dict)) {
        auto* dict = static_cast<mp_obj_dict_t*>(MP_OBJ_TO_PTR(value));
        const char* bytes = nullptr;
        std::size_t length = 0;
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

void* resp_to_py(const char** cursor, const char* end) { return MP_OBJ_TO_PTR(read_value(cursor, end, 0)); }

void py_to_resp(void* value, std::string& out) { write_value(MP_OBJ_FROM_PTR(value), out, 0); }

}  // namespace skelda::core::detail
