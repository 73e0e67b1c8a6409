#pragma once
// The handlers of the list commands in their three groups (plain names routed by the frame to
// SKELDA.PMA. or SKELDA.SEGMENTED. by the store's default, and those two prefixes) and the
// SKELDA.MEMORY fields of a list. Internal to the command layer.

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"

namespace skelda::core {

class Store;
struct ListMemoryStats;

namespace detail {

// Appends exactly one reply for a list command type (125-164), or none when a blocking command
// was parked by the park hook. The frame has already expired the first key and checked its type
// (except for LMPOP and BLMPOP, whose first argument is not a key).
void execute_list_command(CommandContext& ctx);

MemoryFieldList list_memory_stats_fields(const ListMemoryStats& stats);
std::optional<MemoryFieldList> list_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
