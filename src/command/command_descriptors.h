#pragma once
// The COMMAND descriptors: for each command type its arity, flag, category and key positions, as
// COMMAND and COMMAND INFO report them. Reporting only: parse_command alone tests arguments.

#include <cstdint>
#include <string>
#include <string_view>

#include "command/command.h"

namespace skelda::core::detail {

inline constexpr std::uint32_t kUnknownCommandType = 219;

struct CommandKeySpec {
    std::int64_t first;
    std::int64_t last;
    std::int64_t step;
};

std::int64_t command_arity(std::uint32_t type);
bool command_is_write_flagged(std::uint32_t type);
std::string_view command_flag(std::uint32_t type);
std::string_view command_category(std::uint32_t type);
CommandKeySpec command_key_spec(std::uint32_t type);

// "*10": lower-cased name, arity, [flag], first, last, step, [category], three empty arrays.
void append_command_descriptor(std::string& out, std::string_view name, CommandType type);
// The reply of COMMAND without arguments: every table name, then the packed sorted-set names.
void append_all_command_descriptors(std::string& out);

}  // namespace skelda::core::detail
