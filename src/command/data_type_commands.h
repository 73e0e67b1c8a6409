#pragma once
// What the handlers of the collection types (sorted sets and their packed forms, hashes, sets,
// arrays, lists) share: the implementation a name asks for and the SKELDA.MEMORY fields by key
// type. The sorted-set form the frame chooses is choose_sorted_set_form (handler_context.h).

#include <optional>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"
#include "store/keyspace.h"
#include "store/store_options.h"

namespace skelda::core::detail {

// Hash implementation a command asks for by its name; none = the store's default applies when a
// hash is created.
std::optional<HashImplementation> hash_implementation_for(const CommandContext& ctx);
// Array implementation a command asks for by its name, else the store's default.
ArrayImplementation array_implementation_for(const CommandContext& ctx);

// SKELDA.MEMORY field list of a collection key of the given type; none when that type keeps no
// statistics.
std::optional<MemoryFieldList> data_type_memory_fields(const Store& store, std::string_view key,
                                                       KeyType type);

// Appends the error of a command whose data type is not part of this build. Changes nothing.
void append_not_built(CommandContext& ctx);

}  // namespace skelda::core::detail
