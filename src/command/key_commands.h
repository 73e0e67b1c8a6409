#pragma once
// Helpers of the key and expiry commands that other families share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/keyspace.h"

namespace skelda::core {

// The largest deadline a key may carry, in milliseconds since the epoch.
inline constexpr std::uint64_t kMaxDeadlineMs = (std::uint64_t{1} << 48) - 1;

// "string", "zset" (sorted sets, packed ones included), "hash", "list", "set", "array", "none".
std::string_view key_type_name(KeyType type) noexcept;

// base_ms + amount * unit_ms computed exactly; a negative result gives 0 (already due), a result
// above kMaxDeadlineMs gives none.
std::optional<std::uint64_t> compute_when_ms(std::uint64_t base_ms, std::int64_t amount,
                                             std::int64_t unit_ms) noexcept;

}  // namespace skelda::core
