#pragma once
// The SKELDA.MEMORY fields of a set. The handlers of the set commands (SADD .. SSCAN) are declared
// in handler_context.h and defined in set_commands.cpp; the frame has expired the first key and
// checked its type where that key is a set, the handlers check the others. Internal to the
// command layer.

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"

namespace skelda::core {

class Store;

namespace detail {

// The 8 SKELDA.MEMORY pairs of the key's set; none when it holds none.
std::optional<MemoryFieldList> set_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
