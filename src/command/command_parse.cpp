#include <array>
#include <limits>
#include <optional>

#include "command/argument_parsers.h"
#include "command/command.h"

namespace skelda::core {
namespace {

// ---- argument counts -------------------------------------------------------

enum class Parity : std::uint8_t { any, even, odd };

// How a wrong count is reported: with the lower-case name of the type, with
// the name exactly as sent, or with one of two shared names.
enum class ArityName : std::uint8_t { type_name, as_sent, expire, ttl };

struct Arity {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  Parity parity = Parity::any;
  ArityName name = ArityName::type_name;
  bool set = false;
};

constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

// The three list groups repeat the plain types 105..124 at +20 and +40.
constexpr std::uint32_t kListGroupOffsets[] = {0, 20, 40};

constexpr std::array<Arity, kCommandTypeCount> build_arity_table() {
  std::array<Arity, kCommandTypeCount> table{};
  const auto rule = [&table](std::uint32_t min, std::uint32_t max, Parity parity,
                             std::initializer_list<std::uint32_t> types,
                             std::initializer_list<std::uint32_t> as_sent,
                             std::initializer_list<std::uint32_t> list_as_sent) {
    for (std::uint32_t type : types) table[type] = {min, max, parity, ArityName::type_name, true};
    for (std::uint32_t type : as_sent) table[type] = {min, max, parity, ArityName::as_sent, true};
    for (std::uint32_t base : list_as_sent) {
      for (std::uint32_t offset : kListGroupOffsets) {
        table[base + offset] = {min, max, parity, ArityName::as_sent, true};
      }
    }
  };
  rule(0, kUnbounded, Parity::any, {1, 3, 18, 20}, {}, {});
  rule(0, 0, Parity::any, {7, 8, 9, 10, 12}, {13, 14, 15, 185, 189}, {});
  rule(0, 1, Parity::any, {0, 16, 218}, {}, {});
  rule(0, 2, Parity::any, {}, {204}, {});
  rule(1, 1, Parity::any,
       {6, 43, 67, 68, 69, 70, 79, 82, 166, 170, 171, 173, 174, 192, 197, 198, 199, 200, 201,
        202, 205, 213, 217},
       {99, 100, 103}, {118});
  rule(1, 2, Parity::any, {2, 83, 84, 203}, {57, 58}, {109, 110});
  rule(1, 3, Parity::any, {75}, {}, {});
  rule(1, kUnbounded, Parity::any,
       {4, 5, 11, 17, 19, 22, 25, 28, 31, 34, 37, 40, 86, 89, 91, 167, 182, 183, 184, 190, 191},
       {}, {});
  rule(2, 2, Parity::any,
       {21, 48, 50, 60, 64, 71, 72, 80, 96, 104, 168, 169, 172, 175, 176, 177, 206, 210},
       {186, 187}, {112, 119});
  rule(2, kUnbounded, Parity::any,
       {23, 24, 26, 27, 29, 30, 32, 33, 35, 36, 38, 39, 51, 56, 59, 65, 66, 76, 77, 78, 81,
        87, 88, 90, 92, 93, 98, 101, 102, 165, 188, 193, 194, 195, 196},
       {}, {105, 106, 107, 108, 113, 114});
  rule(2, kUnbounded, Parity::even, {180, 181}, {}, {});
  rule(3, 3, Parity::any,
       {42, 44, 52, 53, 63, 73, 74, 85, 178, 179, 207, 208, 212, 214, 215}, {},
       {120, 121, 122, 123});
  rule(3, kUnbounded, Parity::any, {41, 45, 49, 95}, {46, 47, 54, 55}, {116});
  rule(3, kUnbounded, Parity::odd, {97}, {61, 62}, {});
  rule(4, 4, Parity::any, {94, 216}, {}, {111, 124});
  rule(4, kUnbounded, Parity::any, {}, {}, {117});
  rule(5, 5, Parity::any, {209, 211}, {}, {115});
  for (std::uint32_t type = 193; type <= 196; ++type) table[type].name = ArityName::expire;
  for (std::uint32_t type = 197; type <= 201; ++type) table[type].name = ArityName::ttl;
  return table;
}

constexpr std::array<Arity, kCommandTypeCount> kArity = build_arity_table();

constexpr bool every_type_has_arity() {
  for (const Arity& arity : kArity) {
    if (!arity.set) return false;
  }
  return true;
}
static_assert(every_type_has_arity(), "a command type has no argument count");

bool arity_matches(const Arity& arity, std::size_t count) {
  if (count < arity.min || count > arity.max) return false;
  switch (arity.parity) {
    case Parity::even:
      return count % 2 == 0;
    case Parity::odd:
      return count % 2 == 1;
    case Parity::any:
      break;
  }
  return true;
}

std::string arity_error(const Arity& arity, CommandType type, std::string_view name_as_sent) {
  switch (arity.name) {
    case ArityName::as_sent:
      return wrong_arity(name_as_sent);
    case ArityName::expire:
      return wrong_arity("expire");
    case ArityName::ttl:
      return wrong_arity("ttl");
    case ArityName::type_name:
      break;
  }
  return wrong_arity(lowercase_ascii(command_type_name(type)));
}

// ---- list options ----------------------------------------------------------

// Plain list type (105..124) of any of the three groups, or 0.
std::uint32_t plain_list_type(std::uint32_t number) {
  if (number >= 105 && number <= 164) return 105 + (number - 105) % 20;
  return 0;
}

std::optional<bool> parse_direction(std::string_view word) {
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
  if (argc < static_cast<std::uint64_t>(*numkeys)) return kErrorSyntax;
  const std::size_t keys = static_cast<std::size_t>(*numkeys);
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

std::string_view parse_list_options(Command& command, std::uint32_t plain) {
  const auto& args = command.args;
  switch (plain) {
    case 111:  // LMOVE
    case 115: {  // BLMOVE
      std::optional<bool> from_left = parse_direction(args[2]);
      if (!from_left) return kErrorSyntax;
      std::optional<bool> to_left = parse_direction(args[3]);
      if (!to_left) return kErrorSyntax;
      command.from_left = *from_left;
      command.to_left = *to_left;
      if (plain == 115) return parse_timeout(args[4], command);
      return {};
    }
    case 112:  // RPOPLPUSH
      command.from_left = false;
      command.to_left = true;
      return {};
    case 113:  // BLPOP
    case 114:  // BRPOP
      command.key_count = args.size() - 1;
      command.from_left = plain == 113;
      return parse_timeout(args.back(), command);
    case 116:  // LMPOP
      return parse_multi_pop(command, 0);
    case 117:  // BLMPOP
      return parse_multi_pop(command, 1);
    case 120:  // LRANGE
    case 122:  // LTRIM
      if (!parse_range_indexes(command)) return kErrorNotInteger;
      return {};
    default:
      return {};
  }
}

std::string_view parse_options(Command& command, CommandType type) {
  const std::uint32_t number = to_number(type);
  switch (number) {
    case 45:
      return parse_zrange_options(command, false, false, false);
    case 46:
      return parse_zrange_options(command, true, false, true);
    case 47:
      return parse_zrange_options(command, true, true, true);
    case 49:
      return parse_zrange_options(command, false, true, true);
    case 204:
      command.background = equals_ci(command.name, "bgsave") ||
                           equals_ci(command.name, "skelda.bgsave");
      return {};
    default:
      break;
  }
  if (std::uint32_t plain = plain_list_type(number); plain != 0) {
    return parse_list_options(command, plain);
  }
  return {};
}

CommandParseResult failure(std::string_view error) {
  CommandParseResult result;
  Command& zero = result.command;
  zero.type = static_cast<CommandType>(0);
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
  if (lookup_name.size() > kMaxCommandNameBytes) return success(command);
  const CommandType type = lookup_plain_command_type(lookup_name);
  if (!packed) command.implementation = implementation_selector(command.name);
  if (type == CommandType::kUnknown || (packed && !is_sorted_set_type(type))) {
    return success(command);
  }

  const Arity& arity = kArity[to_number(type)];
  if (!arity_matches(arity, command.args.size())) {
    return failure(arity_error(arity, type, command.name));
  }
  if (std::string_view error = parse_options(command, type); !error.empty()) {
    return failure(error);
  }
  command.type = type;
  return success(command);
}

}  // namespace skelda::core
