#pragma once
// Replies of the sorted-set range commands (ZRANGE, ZRANGEBYSCORE, ZREVRANGEBYSCORE, ZREVRANGE),
// written straight into the connection's output while the set is walked once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/argument_parsers.h"
#include "command/command.h"
#include "command/reply_texts.h"
#include "command/resp_writer.h"

namespace skelda::core {

class Store;
class ZSet;
struct ZSetRangeBounds;

namespace zset_reply_text {
inline constexpr std::string_view kMinMaxNotFloat = client_text::kMinMaxNotFloat.line;
inline constexpr std::string_view kNotFloat = reply_text::kNotFloat;
inline constexpr std::string_view kOutputTooLarge = "RESP output too large";
}  // namespace zset_reply_text

namespace detail {

// What a range command asks for, read once for the standard and the packed sorted set.
struct ZRangeRequest {
    bool by_score = false;
    bool reverse = false;
    bool withscores = false;
    // Score form: the bounds in ascending order, whatever the direction.
    ScoreBound min;
    ScoreBound max;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> count;  // none: no LIMIT, or a negative LIMIT count
    // Index form.
    std::int64_t start = 0;
    std::int64_t stop = 0;
};

// Reads the score bounds; parse_command has read the index bounds, LIMIT and the words. Returns
// "ERR min or max is not a float", or an empty view with `request` set.
std::string_view parse_zrange_request(const Command& command, ZRangeRequest& request);

// Appends the reply of a range command on the standard sorted set at `key`; a missing key or an
// empty run is "*0\r\n" in both protocols. Throws std::length_error "RESP output too large" when
// the reply could not fit in a string.
void append_range_response(Store& store, std::string_view key, const ZRangeRequest& request,
                           resp::Version version, std::uint64_t max_output_bytes, std::string& out);

// Appends the `run` of `set` with its scores as a WITHSCORES range reply: RESP2 a flat array of
// member, score; RESP3 an array of [member, score] pairs, or with `header` false only the pairs
// (the reply of a pop without a count is its one pair). Shared by ZRANGE and ZPOPMIN / ZPOPMAX.
void append_scored_run(const ZSet& set, const ZSetRangeBounds& run, bool reverse, resp::Version version,
                       std::uint64_t max_output_bytes, bool header, std::string& out);

// The one reservation a range reply makes before its first entry: grows `out` towards the
// estimate for `entries` entries (doubling, capped at `max_output_bytes` when it is not 0).
void reserve_range_reply(std::string& out, std::uint64_t entries, bool with_scores,
                         std::uint64_t max_output_bytes);

}  // namespace detail
}  // namespace skelda::core
