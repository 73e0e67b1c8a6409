#pragma once
// A small encoder of SBE request frames for the client side: header, fixed block, groups and
// var-data into a caller's buffer, with the codec's bounds checks and texts (sbe_wire.h). The
// frame is [u32 L][message header][body]; finish() writes L.
//
// Invariants: 12 <= position <= buffer size once begun; nothing is written outside the buffer.
// Failure behaviour: a check that fails throws std::runtime_error with the codec text and leaves
// the bytes written so far in the buffer (the frame is unusable; begin again).
//
// Also the matching little-endian readers that the client uses on reply messages.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sbe/wire/sbe_wire.h"

namespace skelda::core::sbe {

// The client side reads and writes with the shared wire helpers.
using skelda_sbe::load_le;
using skelda_sbe::store_le;

// Template id of a message (header + body), 0 when shorter than a header.
inline std::uint16_t message_template(std::string_view message) {
    return message.size() < 8 ? 0 : load_le<std::uint16_t>(message.data() + 2);
}

// Reads var-data at `position` of `message`, moving position past it; throws the E100 text when
// the length field or the bytes run past the end.
inline std::string_view read_var_data(std::string_view message, std::size_t& position) {
    if (position > message.size() || message.size() - position < 4)
        throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
    const std::uint32_t n = load_le<std::uint32_t>(message.data() + position);
    if (message.size() - position - 4 < n) throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
    const std::string_view value = message.substr(position + 4, n);
    position += 4 + std::size_t{n};
    return value;
}

class SbeMessageWriter {
public:
    // Starts a message at byte 4 of `buffer` (bytes 0-3 are the frame length) over the buffer's
    // current size; the buffer is never grown here.
    SbeMessageWriter(std::vector<unsigned char>& buffer, std::uint16_t template_id,
                     std::uint16_t block_length)
        : buffer_(buffer) {
        if (buffer_.size() < 12) throw std::runtime_error(skelda_sbe::codec_text::kFlyweightTooShort);
        skelda_sbe::write_message_header(buffer_.data() + 4, block_length, template_id);
        block_ = 12;
        position_ = 12 + std::size_t{block_length};
        if (position_ > buffer_.size()) throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
        std::memset(buffer_.data() + block_, 0, block_length);
    }

    // A fixed field at `offset` inside the fixed block.
    template <typename T>
    SbeMessageWriter& fixed(std::size_t offset, T value) {
        store_le<T>(buffer_.data() + block_ + offset, value);
        return *this;
    }

    SbeMessageWriter& var_data(std::string_view bytes) {
        if (buffer_.size() - position_ < 4) throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
        if (bytes.size() > UINT32_MAX || buffer_.size() - position_ - 4 < bytes.size()) {
            throw std::runtime_error(skelda_sbe::codec_text::kBufferTooShort);
        }
        store_le<std::uint32_t>(buffer_.data() + position_, static_cast<std::uint32_t>(bytes.size()));
        if (!bytes.empty()) std::memcpy(buffer_.data() + position_ + 4, bytes.data(), bytes.size());
        position_ += 4 + bytes.size();
        return *this;
    }

    // A group header of `count` entries whose fixed part is `entry_block` bytes.
    SbeMessageWriter& group(std::size_t count, std::uint16_t entry_block) {
        if (count > skelda_sbe::kMaxGroupEntries)
            throw std::runtime_error(skelda_sbe::codec_text::kCountOutOfRange);
        if (buffer_.size() - position_ < 4)
            throw std::runtime_error(skelda_sbe::codec_text::kFlyweightTooShort);
        store_le<std::uint16_t>(buffer_.data() + position_, entry_block);
        store_le<std::uint16_t>(buffer_.data() + position_ + 2, static_cast<std::uint16_t>(count));
        position_ += 4;
        entry_block_ = entry_block;
        entries_left_ = count;
        return *this;
    }
    // Opens the next entry of the current group; returns the offset of its fixed part, whose
    // bytes are zeroed, for entry_fixed().
    std::size_t entry() {
        if (entries_left_ == 0) throw std::runtime_error(skelda_sbe::codec_text::kIndexBeyondCount);
        if (buffer_.size() - position_ < entry_block_)
            throw std::runtime_error(skelda_sbe::codec_text::kNextGroupIndex);
        --entries_left_;
        const std::size_t at = position_;
        std::memset(buffer_.data() + at, 0, entry_block_);
        position_ += entry_block_;
        return at;
    }
    template <typename T>
    SbeMessageWriter& entry_fixed(std::size_t entry_offset, std::size_t field_offset, T value) {
        store_le<T>(buffer_.data() + entry_offset + field_offset, value);
        return *this;
    }

    // Message length (header and body): the frame's L.
    std::size_t message_length() const { return position_ - 4; }
    // Body length: what follows the header.
    std::size_t body_length() const { return position_ - 12; }
    // Writes L and returns the whole frame.
    std::string_view finish() {
        store_le<std::uint32_t>(buffer_.data(), static_cast<std::uint32_t>(message_length()));
        return {reinterpret_cast<const char*>(buffer_.data()), position_};
    }

private:
    std::vector<unsigned char>& buffer_;
    std::size_t block_ = 0;
    std::size_t position_ = 0;
    std::size_t entry_block_ = 0;
    std::size_t entries_left_ = 0;
};

}  // namespace skelda::core::sbe
