#pragma once
// Helpers of the key and expiry commands that other families share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/keyspace.h"
#include "store/ttl_set.h"

namespace skelda::core {

// "string", "zset" (sorted sets, packed ones included), "hash", "list", "set", "array", "none".
std::string_view key_type_name(KeyType type) noexcept;

}  // namespace skelda::core
