#pragma once
// The SKELDA.MEMORY fields of a list. The handlers of the list commands (declared in
// handler_context.h, defined in list_commands.cpp) serve the three groups: plain names routed by
// the frame to SKELDA.PMA. or SKELDA.SEGMENTED. by the store's default, and those two prefixes.
// Each appends one reply, or none when a blocking command was parked by the park hook; the frame
// has expired the first key and checked its type (except for LMPOP and BLMPOP, whose first
// argument is not a key). Internal to the command layer.

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"

namespace skelda::core {

class Store;
struct ListMemoryStats;

namespace detail {

MemoryFieldList list_memory_stats_fields(const ListMemoryStats& stats);
std::optional<MemoryFieldList> list_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
