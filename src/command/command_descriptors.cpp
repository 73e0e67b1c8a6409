#include "command/command_descriptors.h"

#include <array>

#include "command/command_table.h"
#include "command/resp_writer.h"

namespace skelda::core::detail {
namespace {

// Arity by type, negative meaning "at least"; the list forms under the implementation prefixes
// (125-164) take the value of their plain command.
constexpr std::array<std::int8_t, 125> kArity = [] {
    std::array<std::int8_t, 125> a{};
    const std::int8_t head[] = {
        -1, -1, -2, -1, -2, -2, 2, 1, 1, 1, 1, -2, 1, 1, 1, 1, -1,  // 0-16
        -2, -1, -2, -1, 3, -2,                                      // 17-22 Pub/Sub
        -3, -3, -2, -3, -3, -2, -3, -3, -2, -3, -3, -2, -3, -3, -2, -3, -3, -2,  // 23-40
        -4, 4, 2, 4, -4, -4, -4, 3, -4, 3, -3, 4, 4, -4, -4, -3, -2, -2, -3, 3,  // 41-60
        -4, -4, 4, 3, -3, -3, 2, 2, 2, 2, 3, 3, 4, 4, -2, -3,                    // 61-76
        -3, -3, 2, 3, -3, 2, -2, -2, 4, -2, -3, -3, -2, -3, -2, -3, -3,          // 77-93
        5, -4, 3, -4, -3, 2, 2, -3, -3, 2, 3,                                    // 94-104
        -3, -3, -3, -3, -2, -2, 5, 3, -3, -3, 6, -4, -5, 2, 3, 4, 4, 4, 4, 5,    // 105-124
    };
    static_assert(sizeof(head) == 125);
    for (std::size_t i = 0; i < 125; ++i) a[i] = head[i];
    return a;
}();

constexpr std::array<std::int8_t, 54> kArityTail = {
    -3, 2, -2, 3, 3, 2, 2, 3, 2, 2, 3, 3, 3, 4, 4, -3, -3, -2,  // 165-182 strings
    -2, -2, 1, 3, 3, -3, 1, -2, -2, 2, 4, 4, 4, 4, 2, 2, 2, 2, 2,  // 183-201 keys
    2, -2, -1, 2, 3, 4, 4, 6, 3, 6, 4, 2, 4, 4, 5,  // 202-216
    2, -1,                                          // 217-218
};

std::uint32_t plain_list_type(std::uint32_t type) {
    if (type >= 145 && type <= 164) return type - 40;
    if (type >= 125 && type <= 144) return type - 20;
    return type;
}

bool is_script_eval(std::uint32_t type) {
    return type >= 23 && type <= 40 && (type - 23) % 3 != 2;
}

bool is_script_admin(std::uint32_t type) {
    return type >= 23 && type <= 40 && (type - 23) % 3 == 2;
}

constexpr std::string_view kPackedPrefixes[] = {
    "SKELDA.PACKED_INT32_FLOAT32.", "SKELDA.PACKED_INT32_FLOAT64.",
    "SKELDA.PACKED_INT64_FLOAT32.", "SKELDA.PACKED_INT64_FLOAT64.",
    "SKELDA.PACKED_UUID_FLOAT32.",  "SKELDA.PACKED_UUID_FLOAT64.",
};
constexpr std::string_view kPackedSuffixes[] = {
    "ZADD",      "ZINCRBY",          "ZCARD",           "ZCOUNT",      "ZRANGE",
    "ZRANGEBYSCORE", "ZREVRANGEBYSCORE", "ZRANK",       "ZREVRANGE",   "ZREVRANK",
    "ZREM",      "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK", "ZINTERSTORE", "ZUNIONSTORE",
    "ZMSCORE",   "ZPOPMIN",          "ZPOPMAX",         "ZSCAN",       "ZSCORE",
};

}  // namespace

std::int64_t command_arity(std::uint32_t type) {
    type = plain_list_type(type);
    if (type < kArity.size()) return kArity[type];
    if (type >= 165 && type < 165 + kArityTail.size()) return kArityTail[type - 165];
    return 0;
}

bool command_is_write_flagged(std::uint32_t type) {
    return type == 205 || command_mutates_store(static_cast<CommandType>(type));
}

std::string_view command_flag(std::uint32_t type) {
    if (type <= 7 || type == 217) return type == 4 ? "readonly" : "fast";
    if (type >= 8 && type <= 12) return "fast";
    if (type == 13 || type == 14 || type == 15 || type == 16 || type == 218) return "readonly";
    if (type >= 17 && type <= 22) return "pubsub";
    if (is_script_eval(type)) return "write";
    if (is_script_admin(type)) return "readonly";
    return command_is_write_flagged(type) ? "write" : "readonly";
}

std::string_view command_category(std::uint32_t type) {
    if (type <= 7 || type == 217) return type == 4 ? "@read" : "@connection";
    if (type >= 8 && type <= 12) return "@transaction";
    if (type == 13 || type == 14 || type == 15 || type == 16 || type == 218) return "@read";
    if (type >= 17 && type <= 22) return "@pubsub";
    if (type >= 23 && type <= 40) return "@scripting";
    return command_is_write_flagged(type) ? "@write" : "@read";
}

CommandKeySpec command_key_spec(std::uint32_t type) {
    type = plain_list_type(type);
    switch (type) {
        case 11: case 86: case 87: case 89: case 90: case 91: case 92:
        case 182: case 183: case 184: case 190:
            return {1, -1, 1};
        case 88:
            return {2, -1, 1};
        case 85: case 111: case 112: case 115: case 186: case 187: case 188:
            return {1, 2, 1};
        case 113: case 114:
            return {1, -2, 1};
        case 180: case 181:
            return {1, -1, 2};
        case 116: case 117: case 185: case 189: case 191: case 204: case 205: case 216:
        case 217: case 218:
            return {0, 0, 0};
        default:
            break;
    }
    if (is_script_eval(type)) return {3, -1, 1};
    if (type <= 40) return {0, 0, 0};
    return {1, 1, 1};
}

void append_command_descriptor(std::string& out, std::string_view name, CommandType type) {
    const std::uint32_t t = static_cast<std::uint32_t>(type);
    resp::append_array_header(out, 10);
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    resp::append_bulk_string(out, lower);
    resp::append_integer(out, command_arity(t));
    resp::append_array_header(out, 1);
    resp::append_bulk_string(out, command_flag(t));
    const CommandKeySpec keys = command_key_spec(t);
    resp::append_integer(out, keys.first);
    resp::append_integer(out, keys.last);
    resp::append_integer(out, keys.step);
    resp::append_array_header(out, 1);
    resp::append_bulk_string(out, command_category(t));
    resp::append_array_header(out, 0);
    resp::append_array_header(out, 0);
    resp::append_array_header(out, 0);
}

void append_all_command_descriptors(std::string& out) {
    constexpr std::size_t kPackedNames = std::size(kPackedPrefixes) * std::size(kPackedSuffixes);
    resp::append_array_header(out, std::size(kCommandNames) + kPackedNames);
    for (const CommandName& entry : kCommandNames) {
        const std::string_view name(entry.text, entry.length);
        append_command_descriptor(out, name, lookup_command_type(name));
    }
    std::string name;
    for (std::string_view prefix : kPackedPrefixes) {
        for (std::size_t s = 0; s < std::size(kPackedSuffixes); ++s) {
            name.assign(prefix);
            name.append(kPackedSuffixes[s]);
            append_command_descriptor(out, name, static_cast<CommandType>(41 + s));
        }
    }
}

}  // namespace skelda::core::detail
