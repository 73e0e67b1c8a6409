#pragma once
// The SKELDA.MEMORY fields of an array. The handlers of the array commands (SKELDA.RT.ARRESERVE,
// ARSET .. ARSEEK with their SKELDA.RT. and SKELDA.CLASSIC. names) are declared in
// handler_context.h and defined in array_commands.cpp; the frame has expired the key and refused a
// key of another type before they run. Internal to the command layer.

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"

namespace skelda::core {

class Store;

namespace detail {

// SKELDA.MEMORY's 17 pairs for an array key; none when the key holds no array.
std::optional<MemoryFieldList> array_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
