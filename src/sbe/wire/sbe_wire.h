#pragma once
// The facts of the binary protocol's wire that every reader and writer shares, the server's and
// the client's alike: the preamble, the schema's id and version, the 8-byte message header, the
// group limit, little-endian scalars and the codec's failure texts. Header-only and below every
// other library, so no side keeps a copy of its own.
//
//   frame   = u32 L, then L bytes of message (L counts neither itself nor anything after)
//   message = u16 blockLength, u16 templateId, u16 schemaId (7), u16 version (2), fixed block,
//             then the groups and var-data fields in schema order, starting at 8 + blockLength
//   var-data = u32 N, N bytes            group = u16 entry blockLength, u16 count, entries

#include <array>
#include <cstdint>
#include <cstring>

namespace skelda_sbe {

inline constexpr std::array<char, 8> kSkeldaMagicBytes = {'S', 'K', 'E', 'L', 'D', 'A', 'S', '!'};
inline constexpr std::uint16_t kSchemaId = 7;
inline constexpr std::uint16_t kSchemaVersion = 2;
// A group's count is a u16; the largest value is kept free.
inline constexpr std::uint32_t kMaxGroupEntries = 65534;
inline constexpr std::uint32_t kHeaderBytes = 8;
inline constexpr std::uint32_t kGroupHeaderBytes = 4;

// What every check of the codec throws (std::runtime_error), on either side.
namespace codec_text {
inline constexpr const char* kBufferTooShort = "buffer too short [E100]";
inline constexpr const char* kFlyweightTooShort = "buffer too short for flyweight [E107]";
inline constexpr const char* kNextGroupIndex = "buffer too short for next group index [E108]";
inline constexpr const char* kIndexBeyondCount = "index >= count [E108]";
inline constexpr const char* kCountOutOfRange = "count outside of allowed range [E110]";
}  // namespace codec_text

// ---- little-endian scalars ---------------------------------------------------------------------

template <class T>
inline T load_le(const void* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);  // the wire and every supported target are little-endian
    return v;
}
template <class T>
inline void store_le(void* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// ---- the message header ------------------------------------------------------------------------

// Writes the 8 header bytes of a message of this schema at `at`.
inline void write_message_header(void* at, std::uint16_t block_length, std::uint16_t template_id) noexcept {
    auto* p = static_cast<char*>(at);
    store_le<std::uint16_t>(p, block_length);
    store_le<std::uint16_t>(p + 2, template_id);
    store_le<std::uint16_t>(p + 4, kSchemaId);
    store_le<std::uint16_t>(p + 6, kSchemaVersion);
}

}  // namespace skelda_sbe
