#pragma once
// The sorted-set commands' option readers shared with other callers, and the SKELDA.MEMORY fields
// of a sorted set. The handlers (ZADD .. ZSCORE on standard and packed sets,
// SKELDA.TD_LEADERBOARD_RESCORE, SKELDA.ZWINDOW) are declared in handler_context.h. Internal to the
// command layer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include "command/handler_context.h"
#include "command/memory_commands.h"
#include "types/zset/zset_types.h"

namespace skelda::core {

class Store;

namespace detail {

inline constexpr std::uint64_t kDefaultZScanCount = 10;

// ZSCAN's cursor and its MATCH / COUNT options.
struct ZScanOptions {
    std::uint64_t cursor = 0;
    std::uint64_t count = kDefaultZScanCount;
    std::optional<std::string_view> pattern;
};

// Reads ZSCAN's arguments (`args` after the command name, the key first). Returns the error reply
// text ("ERR invalid cursor", "ERR syntax error"), or an empty view with `options` set.
std::string_view parse_zscan_options(std::span<const std::string_view> args, ZScanOptions& options);

// ZUNIONSTORE / ZINTERSTORE options (`args` after the command name): numkeys, WEIGHTS, AGGREGATE.
// Returns the error reply text, or an empty view with `weights`, `aggregate` and `key_count` set.
std::string_view parse_zstore_options(std::span<const std::string_view> args, std::vector<double>& weights,
                                      ZSetAggregate& aggregate, std::size_t& key_count);

// The 19 SKELDA.MEMORY pairs of the key's standard sorted set; none when it holds none.
std::optional<MemoryFieldList> zset_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
