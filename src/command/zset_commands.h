#pragma once
// The handlers of the standard sorted-set commands (ZADD .. ZSCORE, SKELDA.TD_LEADERBOARD_RESCORE,
// SKELDA.ZWINDOW) and the SKELDA.MEMORY fields of a sorted set. Internal to the command layer.

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"

namespace skelda::core {

class Store;

namespace detail {

// Appends exactly one reply for a sorted-set command type (41-60, 209, 211). The frame has already
// expired the key, checked its type and routed packed sorted sets elsewhere.
void execute_zset_command(CommandContext& ctx);

// The 19 SKELDA.MEMORY pairs of the key's standard sorted set; none when it holds none.
std::optional<MemoryFieldList> zset_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
