#pragma once
// Helpers of the key and expiry commands that other families share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/keyspace.h"
#include "store/ttl_set.h"

namespace skelda::core {

}  // namespace skelda::core
