#pragma once
// What the sorted-set commands (ZADD .. ZSCORE) answer only on packed sorted sets: the member
// error, the entry replies and the SKELDA.MEMORY fields. The handlers themselves are those of
// zset_commands.cpp, which call the packed Store operations for a packed set. Internal to the
// command layer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/memory_commands.h"
#include "command/resp_writer.h"
#include "foundation/client_texts.h"
#include "store/store_options.h"
#include "types/packed/packed_zset_types.h"

namespace skelda::core {

class Store;

namespace packed_zset_reply_text {
inline constexpr std::string_view kMemberErrorPrefix = client_text::kInvalidMemberPrefix.line;
inline constexpr std::string_view kNotRepresentable = client_text::kScoreNotRepresentable.line;
inline constexpr std::string_view kUnsupported = "ERR unsupported packed zset command";
}  // namespace packed_zset_reply_text

namespace detail {

// "ERR member is not a valid INT32" (INT64, UUID by kind).
void append_packed_member_error(std::string& out, PackedZSetKind kind);

// A range or pop reply: members, with scores as bulk doubles (RESP2, flat) or [member, double]
// pairs (RESP3). Reserves the output once from the entry count.
void append_packed_entries(std::string& out, const std::vector<PackedZSetEntry>& entries, bool withscores,
                           resp::Version version, std::uint64_t max_output_bytes);

// The 14 SKELDA.MEMORY pairs of the key's packed sorted set; none when it holds none.
std::optional<MemoryFieldList> packed_zset_memory_fields(const Store& store, std::string_view key);

}  // namespace detail
}  // namespace skelda::core
