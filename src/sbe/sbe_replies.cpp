/*
 * Each encoder adds up the exact size of its frame, hands it to a FrameWriter, then writes header
 * and body in wire order. The writer grows `out` once and afterwards just advances a position, so
 * the sum given up front must equal the bytes written. Size and group limits are tested before
 * `out` changes, so a refused frame leaves it as it was. Views passed in must not point into
 * `out`, because growing it may move its storage.
 */
#include "sbe/sbe_replies.h"

#include <cstring>
#include <stdexcept>

namespace skelda::core::sbe {
namespace {

constexpr std::uint64_t kFrameHeaderBytes = 4 + 8;

// Writes little-endian integers into a region reserved up front.
class FrameWriter {
public:
    FrameWriter(std::string& out, std::uint64_t frame_bytes) : out_(out), start_(out.size()) {
        // frame_bytes is the whole frame, prefix included, and the prefix holds the rest: an empty
        // push is 12 + 5 + 12 = 29 bytes, so its prefix reads 25.
        if (frame_bytes - 4 > UINT32_MAX) throw std::length_error("SBE frame too large");
        out.resize(start_ + frame_bytes);
        pos_ = start_;
        put_u32(static_cast<std::uint32_t>(frame_bytes - 4));
    }
    void header(std::uint16_t block_length, ReplyTemplate id) {
        put_u16(block_length);
        put_u16(static_cast<std::uint16_t>(id));
        put_u16(kSchemaId);
        put_u16(kSchemaVersion);
    }
    void put_u8(std::uint8_t v) { out_[pos_++] = static_cast<char>(v); }
    void put_u16(std::uint16_t v) { put_le(v, 2); }
    void put_u32(std::uint32_t v) { put_le(v, 4); }
    void put_u64(std::uint64_t v) { put_le(v, 8); }
    void put_var(std::string_view bytes) {
        put_u32(static_cast<std::uint32_t>(bytes.size()));
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(out_.data() + pos_, bytes.data(), bytes.size());
        pos_ += bytes.size();
    }

private:
    void put_le(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) out_[pos_++] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    std::string& out_;
    std::uint64_t start_;
    std::uint64_t pos_ = 0;
};

// The limit also makes the u16 casts of the entry counts below lossless.
void check_group(std::uint64_t n) {
    if (n > kMaxGroupEntries) throw std::length_error("SBE group too large");
}

}  // namespace

void append_sbe_push(std::string& out, std::uint8_t kind, std::uint32_t count, std::string_view pattern,
                     std::string_view channel, std::string_view payload) {
    FrameWriter w(out, kFrameHeaderBytes + 5 + 12 + pattern.size() + channel.size() + payload.size());
    w.header(5, ReplyTemplate::kPush);
    w.put_u8(kind);
    w.put_u32(count);
    w.put_var(pattern);
    w.put_var(channel);
    w.put_var(payload);
}

void append_sbe_integer(std::string& out, std::int64_t value) {
    FrameWriter w(out, kFrameHeaderBytes + 8);
    w.header(8, ReplyTemplate::kInt);
    // The cast keeps the two's complement bits, so -1 goes out as eight 0xFF bytes.
    w.put_u64(static_cast<std::uint64_t>(value));
}

void append_sbe_error(std::string& out, std::string_view code, std::string_view message) {
    FrameWriter w(out, kFrameHeaderBytes + 8 + code.size() + message.size());
    w.header(0, ReplyTemplate::kError);
    w.put_var(code);
    w.put_var(message);
}

void append_sbe_array(std::string& out, std::span<const std::string_view> items) {
    check_group(items.size());
    // The extra 4 are the group header: u16 entry block length and u16 count. Items "a" and "bc"
    // give 16 + 5 + 6 = 27 bytes.
    std::uint64_t bytes = kFrameHeaderBytes + 4;
    for (std::string_view item : items) bytes += 4 + item.size();
    FrameWriter w(out, bytes);
    w.header(0, ReplyTemplate::kArray);
    w.put_u16(0);
    w.put_u16(static_cast<std::uint16_t>(items.size()));
    for (std::string_view item : items) w.put_var(item);
}

void append_sbe_numsub(std::string& out, std::span<const std::string_view> channels,
                       std::span<const std::uint32_t> counts) {
    check_group(channels.size());
    std::uint64_t bytes = kFrameHeaderBytes + 4;
    // The 8 is the u32 count plus the u32 length before the name; the count alone forms the
    // entry's fixed block, hence the 4 written below.
    for (std::string_view c : channels) bytes += 8 + c.size();
    FrameWriter w(out, bytes);
    w.header(0, ReplyTemplate::kNumSub);
    w.put_u16(4);
    w.put_u16(static_cast<std::uint16_t>(channels.size()));
    for (std::size_t i = 0; i < channels.size(); ++i) {
        w.put_u32(counts[i]);
        w.put_var(channels[i]);
    }
}

}  // namespace skelda::core::sbe
