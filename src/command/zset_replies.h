#pragma once
// Replies of the sorted-set range commands (ZRANGE, ZRANGEBYSCORE, ZREVRANGEBYSCORE, ZREVRANGE),
// written straight into the connection's output while the set is walked once.

#include <string>
#include <string_view>

#include "command/command.h"
#include "command/execute.h"
#include "command/reply_texts.h"

namespace skelda::core {

class Store;

namespace zset_reply_text {
inline constexpr std::string_view kMinMaxNotFloat = client_text::kMinMaxNotFloat.line;
inline constexpr std::string_view kNotFloat = reply_text::kNotFloat;
inline constexpr std::string_view kOutputTooLarge = "RESP output too large";
}  // namespace zset_reply_text

namespace detail {

// Appends the reply of a range command on a standard sorted set. Score bounds are checked
// before the key is read; a missing key or an empty run is "*0\r\n" in both protocols.
// Throws std::length_error "RESP output too large" when the reply could not fit in a string.
void append_range_response(Store& store, const Command& command, bool reverse, std::string& out,
                           const CommandExecutionOptions& options);

// The one reservation a range reply makes before its first entry: grows `out` towards the
// estimate for `entries` entries (doubling, capped at `max_output_bytes` when it is not 0).
void reserve_range_reply(std::string& out, std::uint64_t entries, bool with_scores,
                         std::uint64_t max_output_bytes);

}  // namespace detail
}  // namespace skelda::core
