#pragma once
// The COMMAND descriptors: for each command type its arity, flag, category and key positions, as
// COMMAND and COMMAND INFO report them from the type's row. Reporting only: parse_command alone
// tests arguments.

#include <string>
#include <string_view>

#include "command/command.h"

namespace skelda::core::detail {

// "*10": lower-cased name, arity, [flag], first, last, step, [category], three empty arrays.
void append_command_descriptor(std::string& out, std::string_view name, CommandType type);
// The reply of COMMAND without arguments: every table name, then the packed sorted-set names.
void append_all_command_descriptors(std::string& out);

}  // namespace skelda::core::detail
