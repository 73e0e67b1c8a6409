/*
 * Turns a raw request into a Command or an error text. parse_command splits off a packed prefix,
 * looks up the type and lets that type's row decide the argument count and the options. The count
 * is tested first because the option parsers index args without checking bounds of their own. They
 * report through a string_view, where empty means success. An unknown name is no parse failure: it
 * returns ok with type kUnknown, leaving the refusal to whoever runs the command.
 */
#include <array>
#include <limits>
#include <optional>

#include "command/argument_parsers.h"
#include "command/command.h"
#include "command/command_rows.h"

namespace skelda::core {
namespace {

// ---- argument counts -------------------------------------------------------

using namespace command_flag;

bool arity_matches(const CommandArity& arity, std::size_t count) {
    // Both bounds are inclusive and the command name is not counted. A row with min 3 and kOdd
    // takes 3 or 5 arguments but refuses 4.
    if (count < arity.min || count > arity.max) return false;
    switch (arity.parity) {
        case ArgumentParity::kEven: return count % 2 == 0;
        case ArgumentParity::kOdd: return count % 2 == 1;
        case ArgumentParity::kAny: break;
    }
    return true;
}

std::string arity_error(const CommandRow& row, std::string_view name_as_sent) {
    switch (row.arity.error_name) {
        case ArityErrorName::kAsSent: return wrong_arity(name_as_sent);
        case ArityErrorName::kAsSentLower: return wrong_arity(lowercase_ascii(name_as_sent));
        case ArityErrorName::kExpire: return wrong_arity("expire");
        case ArityErrorName::kTtl: return wrong_arity("ttl");
        case ArityErrorName::kTypeName: break;
    }
    // This quotes the row's principal name, so an alias or a packed prefix the client typed does
    // not appear in the error.
    return wrong_arity(lowercase_ascii(row.name));
}

// ---- list options ----------------------------------------------------------

std::optional<bool> parse_direction(std::string_view word) {
    // false means RIGHT and not failure, so callers must test for an empty optional before reading
    // the value.
    if (equals_ci(word, "LEFT")) return true;
    if (equals_ci(word, "RIGHT")) return false;
    return std::nullopt;
}

std::string_view parse_timeout(std::string_view text, Command& command) {
    std::optional<double> timeout = parse_score(text);
    if (!timeout) return kErrorTimeoutNotFloat;
    if (*timeout < 0) return kErrorTimeoutNegative;
    command.timeout_seconds = *timeout;
    return {};
}

// LMPOP (e = 0) and BLMPOP (e = 1, timeout first).
std::string_view parse_multi_pop(Command& command, std::size_t e) {
    const auto& args = command.args;
    const std::size_t argc = args.size();
    if (e == 1) {
        if (std::string_view error = parse_timeout(args[0], command); !error.empty()) return error;
    }
    std::optional<std::int64_t> numkeys = parse_i64(args[e]);
    if (!numkeys) return kErrorNotInteger;
    if (*numkeys < 1) return kErrorNumkeysNotPositive;
    // Capping numkeys at argc before it is used keeps the cast lossless and the sums below small.
    // The exact length test follows.
    if (argc < static_cast<std::uint64_t>(*numkeys)) return kErrorSyntax;
    const std::size_t keys = static_cast<std::size_t>(*numkeys);
    // For LMPOP "2 a b LEFT COUNT 3", argc is 6 and keys is 2, so the direction is at 3 and argc
    // equals 0 + 2 + 4. BLMPOP has everything one place later because of its timeout.
    const std::size_t direction_at = e + keys + 1;
    if (direction_at >= argc) return kErrorSyntax;
    if (argc != e + keys + 2 && argc != e + keys + 4) return kErrorSyntax;
    std::optional<bool> from_left = parse_direction(args[direction_at]);
    if (!from_left) return kErrorSyntax;
    std::int64_t count = 1;
    if (argc == e + keys + 4) {
        if (!equals_ci(args[e + keys + 2], "COUNT")) return kErrorSyntax;
        std::optional<std::int64_t> parsed = parse_i64(args[e + keys + 3]);
        if (!parsed) return kErrorNotInteger;
        if (*parsed < 1) return kErrorCountNotPositive;
        count = *parsed;
    }
    command.first_key_index = e + 1;
    command.key_count = keys;
    command.from_left = *from_left;
    command.count = count;
    return {};
}

// `plain`: the plain list command of any of the three list groups.
std::string_view parse_list_options(Command& command, CommandType plain) {
    const auto& args = command.args;
    switch (plain) {
        case CommandType::kLmove:
        case CommandType::kBlmove: {
            std::optional<bool> from_left = parse_direction(args[2]);
            if (!from_left) return kErrorSyntax;
            std::optional<bool> to_left = parse_direction(args[3]);
            if (!to_left) return kErrorSyntax;
            command.from_left = *from_left;
            command.to_left = *to_left;
            // The timeout is parsed after both directions, so a bad direction is the error
            // reported when both are wrong.
            if (plain == CommandType::kBlmove) return parse_timeout(args[4], command);
            return {};
        }
        case CommandType::kRpoplpush:
            command.from_left = false;
            command.to_left = true;
            return {};
        case CommandType::kBlpop:
        case CommandType::kBrpop:
            // The last argument is the timeout and all before it are keys: "a b 5" gives key_count
            // 2. The row must demand at least one argument, or the subtraction would wrap.
            command.key_count = args.size() - 1;
            command.from_left = plain == CommandType::kBlpop;
            return parse_timeout(args.back(), command);
        case CommandType::kLmpop: return parse_multi_pop(command, 0);
        case CommandType::kBlmpop: return parse_multi_pop(command, 1);
        case CommandType::kLrange:
        case CommandType::kLtrim:
            if (!parse_range_indexes(command)) return kErrorNotInteger;
            return {};
        default: return {};
    }
}

std::string_view parse_options(Command& command, const CommandRow& row) {
    switch (row.type) {
        case CommandType::kZrange: return parse_zrange_options(command, false, false, false);
        case CommandType::kZrangebyscore: return parse_zrange_options(command, true, false, true);
        case CommandType::kZrevrangebyscore: return parse_zrange_options(command, true, true, true);
        case CommandType::kZrevrange: return parse_zrange_options(command, false, true, true);
        case CommandType::kSave:
            // Both forms share one type, so the name as sent is all that tells them apart.
            command.background =
                equals_ci(command.name, "bgsave") || equals_ci(command.name, "skelda.bgsave");
            return {};
        default: break;
    }
    if (row.family == CommandFamily::kList) {
        // Reducing the type to its plain form lets one switch serve all three list groups; the
        // form itself is kept in command.type.
        return parse_list_options(command, plain_list_command(row.type));
    }
    return {};
}

CommandParseResult failure(std::string_view error) {
    CommandParseResult result;
    Command& zero = result.command;
    // These members have non-zero defaults and are cleared by hand. kPing is also a real command,
    // so callers must test ok before they look at the type.
    zero.type = CommandType::kPing;  // the all-zero command
    zero.limit_count = 0;
    zero.count = 0;
    zero.from_left = false;
    zero.to_left = false;
    result.ok = false;
    result.error = std::string(error);
    return result;
}

CommandParseResult success(const Command& command) {
    CommandParseResult result;
    result.command = command;
    result.ok = true;
    return result;
}

}  // namespace

CommandParseResult parse_command(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return failure(kErrorEmptyCommand);
    Command command;
    command.name = arguments[0];
    command.args = arguments.subspan(1);

    std::string_view lookup_name = command.name;
    const std::optional<PackedZSetName> packed = packed_zset_command_name(command.name);
    if (packed) {
        lookup_name = packed->rest;
        command.packed_kind = packed->kind;
    }
    // A name this long matches no table entry, so the lookup is skipped and the type stays
    // kUnknown.
    if (lookup_name.size() > kMaxCommandNameBytes) return success(command);
    const CommandType type = lookup_plain_command_type(lookup_name);
    if (!packed) command.implementation = implementation_selector(command.name);
    // A packed prefix is valid only before a sorted-set command; before any other known name the
    // whole name counts as unknown.
    if (type == CommandType::kUnknown || (packed && !is_sorted_set_type(type))) {
        return success(command);
    }

    const CommandRow& row = command_row(type);
    if (!arity_matches(row.arity, command.args.size())) {
        return failure(arity_error(row, command.name));
    }
    if (std::string_view error = parse_options(command, row); !error.empty()) {
        return failure(error);
    }
    // The type is set only after the count and options have passed, which is why the earlier
    // success returns report kUnknown.
    command.type = type;
    return success(command);
}

}  // namespace skelda::core
