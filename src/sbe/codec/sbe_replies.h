#pragma once
// Encoders of the binary protocol's reply frames. Every frame is
// [u32 length L][u16 blockLength][u16 templateId][u16 schemaId = 7][u16 version = 2][body], all
// little-endian, L counting the bytes after itself. Each encoder computes the exact frame size in
// one pass, grows `out` once and writes the frame in place; nothing follows the frame.
//
// Guarantees: every call appends exactly one whole frame, or nothing when it throws (an
// allocation refused while growing `out`). A group result above 65,534 entries is answered with
// an ErrorReply instead; status and error texts longer than the 512-byte fixed frame allows are
// cut to fit, so a failure always has a reply.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sbe/wire/sbe_wire.h"

namespace skelda::core {
class EncodedStringView;
}

namespace skelda::core::sbe {

using skelda_sbe::kMaxGroupEntries;
// The fixed-reply frame: 512 bytes, of which 16 go to L, the header and the length words.
inline constexpr std::uint64_t kMaxStatusText = 496;
inline constexpr std::uint64_t kMaxErrorText = 492;  // code and message together
// parse_resp follows arrays and maps this deep; a deeper script reply is refused.
inline constexpr std::uint32_t kMaxReplyDepth = 128;

enum class ReplyTemplate : std::uint16_t {
    kNil = 1,
    kStatus = 2,
    kError = 3,
    kInt = 4,
    kDouble = 5,
    kBulk = 6,
    kArray = 7,
    kScoredArray = 8,
    kNullableArray = 9,
    kScript = 10,
    kMap = 11,
    kPush = 12,
    kNumSub = 13,
    kNullableDoubleArray = 14,
    kScoredScan = 15,
    kStringScan = 125,
};

// ---- Pub/Sub unit encoders ----
// PushReply: u8 kind and u32 count in a 5-byte block, then pattern, channel and payload as
// var-data; exactly 29 + P + C + D bytes.
void append_sbe_push(std::string& out, std::uint8_t kind, std::uint32_t count, std::string_view pattern,
                     std::string_view channel, std::string_view payload);
// IntReply: one i64 in an 8-byte block.
void append_sbe_integer(std::string& out, std::int64_t value);
// ErrorReply: var-data code, then var-data message (not cut: the room is sized to it).
void append_sbe_error(std::string& out, std::string_view code, std::string_view message);
void append_sbe_error_reply(std::string& out, std::string_view message);  // code "ERR"
void append_sbe_status_reply(std::string& out, std::string_view text);
// ArrayReply: one group of var-data items. REQUIRES items.size() <= kMaxGroupEntries.
void append_sbe_array(std::string& out, std::span<const std::string_view> items);
// NumSubReply: one group of {u32 subscribers, var-data channel}.
// REQUIRES channels.size() == counts.size() <= kMaxGroupEntries.
void append_sbe_numsub(std::string& out, std::span<const std::string_view> channels,
                       std::span<const std::uint32_t> counts);

// ---- request handler encoders ----
void reply_nil(std::string& out);
void reply_status(std::string& out, std::string_view text);
void reply_error(std::string& out, std::string_view code, std::string_view message);
void reply_int(std::string& out, std::int64_t value);
void reply_double(std::string& out, double value);
void reply_bulk(std::string& out, std::string_view value);
// A stored value: raw bytes straight from storage when they lie in one piece, else decoded.
void reply_bulk_value(std::string& out, const EncodedStringView& value);
void reply_bulk_or_nil(std::string& out, const std::optional<std::string>& value);
void reply_array(std::string& out, std::span<const std::string_view> items);
void reply_array(std::string& out, std::span<const std::string> items);
void reply_scored_array(std::string& out, std::span<const std::pair<std::string_view, double>> entries);
void reply_nullable_array(std::string& out, std::span<const std::optional<std::string_view>> items);
void reply_nullable_array(std::string& out, std::span<const std::optional<std::string>> items);
// field, value, field, value...; an unpaired last string is not sent.
void reply_map(std::string& out, std::span<const std::string> items);
void reply_nullable_double_array(std::string& out, std::span<const std::optional<double>> values);
void reply_scored_scan(std::string& out, std::uint64_t cursor,
                       std::span<const std::pair<std::string_view, double>> entries);
void reply_string_scan(std::string& out, std::uint64_t cursor, std::span<const std::string_view> items);
void reply_string_scan(std::string& out, std::uint64_t cursor, std::span<const std::string> items);

// One flattened RESP value of a script result, in pre-order.
struct RespNode {
    std::uint8_t kind = 0;  // 0 null, 1 integer, 2 bulk, 3 status, 4 error, 5 array, 6 map
    std::int64_t integer = 0;
    std::uint32_t count = 0;
    std::string_view text;
};
inline constexpr std::uint8_t kNodeNull = 0, kNodeInteger = 1, kNodeBulk = 2, kNodeStatus = 3, kNodeError = 4,
                              kNodeArray = 5, kNodeMap = 6;

// Appends the nodes of the RESP value at `pos` and returns the position after it (the text's
// length when the value is cut short). Throws std::length_error beyond kMaxReplyDepth levels.
std::size_t parse_resp(std::string_view text, std::size_t pos, std::vector<RespNode>& nodes,
                       std::uint32_t depth = 0);
// ScriptReply of the first RESP value in `text`; ErrorReply when it is too large or too deep.
void reply_script(std::string& out, std::string_view text);

// The thread's scratch byte vector, at least n bytes long (grown zeroed, never shrunk).
std::vector<char>& array_scratch(std::size_t n);

}  // namespace skelda::core::sbe
