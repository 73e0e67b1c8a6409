#pragma once
// SKELDA.MEMORY: how one collection value is laid out, as name/value pairs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/resp_writer.h"

namespace skelda::core {

class Store;

// name, value, name, value, ... (even length); every value is text.
using MemoryFieldList = std::vector<std::string>;

// The field list of the key's collection, or none for an absent key or a string.
std::optional<MemoryFieldList> skelda_memory_fields(const Store& store, std::string_view key);

// RESP3: a map of the pairs; RESP2: an array of all elements. Every element is a bulk string.
std::string fields_response(const MemoryFieldList& fields, resp::Version version);

}  // namespace skelda::core
