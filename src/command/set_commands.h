#pragma once
// The handlers of the set commands (SADD .. SSCAN) and the SKELDA.MEMORY fields of a set.
// Internal to the command layer.

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"

namespace skelda::core {

class Store;

namespace detail {

// Appends exactly one reply for a set command type (SADD .. SSCAN). The frame has expired the
// first key and checked its type where that key is a set; the handlers check the others.
void execute_set_command(CommandContext& ctx);

// The 8 SKELDA.MEMORY pairs of the key's set; none when it holds none.
std::optional<MemoryFieldList> set_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
