#pragma once
// Encoders of the binary protocol's reply frames that the Pub/Sub path writes. Every frame is
// [u32 length L][u16 blockLength][u16 templateId][u16 schemaId = 7][u16 version = 2][body], all
// little-endian, L counting the bytes after itself. Each encoder computes the exact frame size,
// grows `out` once and appends; nothing follows the frame.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace skelda::core::sbe {

inline constexpr std::uint16_t kSchemaId = 7;
inline constexpr std::uint16_t kSchemaVersion = 2;
inline constexpr std::uint64_t kMaxGroupEntries = 65534;

enum class ReplyTemplate : std::uint16_t {
    kNil = 1,
    kStatus = 2,
    kError = 3,
    kInt = 4,
    kArray = 7,
    kPush = 12,
    kNumSub = 13,
};

// PushReply: u8 kind and u32 count in a 5-byte block, then pattern, channel and payload as
// var-data; exactly 29 + P + C + D bytes.
void append_sbe_push(std::string& out, std::uint8_t kind, std::uint32_t count, std::string_view pattern,
                     std::string_view channel, std::string_view payload);
// IntReply: one i64 in an 8-byte block.
void append_sbe_integer(std::string& out, std::int64_t value);
// ErrorReply: var-data code, then var-data message.
void append_sbe_error(std::string& out, std::string_view code, std::string_view message);
// ArrayReply: one group of var-data items. REQUIRES items.size() <= kMaxGroupEntries.
void append_sbe_array(std::string& out, std::span<const std::string_view> items);
// NumSubReply: one group of {u32 subscribers, var-data channel}.
// REQUIRES channels.size() == counts.size() <= kMaxGroupEntries.
void append_sbe_numsub(std::string& out, std::span<const std::string_view> channels,
                       std::span<const std::uint32_t> counts);

}  // namespace skelda::core::sbe
