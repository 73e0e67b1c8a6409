#pragma once
// The SKELDA.MEMORY fields of a hash. The handlers of the hash commands (HSET .. HSCAN,
// SKELDA.HCAD, SKELDA.HSETGT, with their SKELDA.RT. and SKELDA.EFFICENT. forms) are declared in
// handler_context.h and defined in hash_commands.cpp; the frame has expired the key and refused a
// key of another type before they run. Internal to the command layer.

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"
#include "types/hash/hash.h"

namespace skelda::core {

class Store;

namespace detail {

// The 20 SKELDA.MEMORY pairs of a hash's statistics.
MemoryFieldList hash_memory_stats_fields(const HashMemoryStats& stats);
// Those of the key's hash; none when it holds none.
std::optional<MemoryFieldList> hash_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
