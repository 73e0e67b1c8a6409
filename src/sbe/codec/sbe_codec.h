#pragma once
// The bytes of the binary protocol: the preamble, length-prefixed frames, the 8-byte message
// header and the three encodings every message is built from (fixed block, var-data, group),
// with the flyweights that read and write them in place.
//
// The wire's layout and shared facts are in sbe_wire.h.
//
// Invariants: a decoder never reads a byte outside the message it was given; every position is
// compared with the message length before it is used. Fixed fields are read at their template
// offsets and must lie inside both the frame and the acting fixed block (an entry's fixed field
// inside the entry's block), so a frame shorter than its template's block is refused instead of
// read past. Encoders never write past their buffer and never write a group of more than 65,534
// entries.
//
// Failure: every check throws std::runtime_error with one of the texts of `codec_text`; nothing
// else is thrown and nothing is allocated.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sbe/wire/sbe_wire.h"

namespace skelda_sbe {

[[noreturn]] void codec_error(const char* text);

// ---- decoding --------------------------------------------------------------------------------

class MessageDecoder;

// One group of a received message; entries are taken in order with next().
class GroupDecoder {
public:
    std::uint16_t count() const noexcept { return count_; }
    std::uint16_t entry_block_length() const noexcept { return entry_block_; }
    // Steps to the next entry and past its fixed block; false after the last entry.
    bool next();
    // Fixed fields of the current entry, at offsets inside the entry's own block.
    std::uint8_t u8(std::uint32_t offset) const { return load_le<std::uint8_t>(entry_field(offset, 1)); }
    std::int64_t i64(std::uint32_t offset) const { return load_le<std::int64_t>(entry_field(offset, 8)); }
    double f64(std::uint32_t offset) const { return load_le<double>(entry_field(offset, 8)); }

private:
    friend class MessageDecoder;
    GroupDecoder(MessageDecoder& message, std::uint16_t entry_block, std::uint16_t count) noexcept
        : message_(&message), entry_block_(entry_block), count_(count) {}
    const char* entry_field(std::uint32_t offset, std::uint32_t width) const;

    MessageDecoder* message_;
    std::uint16_t entry_block_;
    std::uint16_t count_;
    std::uint32_t index_ = 0;
    std::uint64_t entry_offset_ = 0;
};

// A received message: `data` is its first header byte, `length` is the frame's L.
class MessageDecoder {
public:
    // Throws kFlyweightTooShort when the message cannot hold its header, kBufferTooShort when
    // it cannot hold the acting fixed block.
    MessageDecoder(const char* data, std::uint64_t length);

    std::uint16_t block_length() const noexcept { return load_le<std::uint16_t>(data_); }
    std::uint16_t template_id() const noexcept { return load_le<std::uint16_t>(data_ + 2); }
    std::uint16_t schema_id() const noexcept { return load_le<std::uint16_t>(data_ + 4); }
    std::uint16_t version() const noexcept { return load_le<std::uint16_t>(data_ + 6); }
    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t position() const noexcept { return position_; }
    const char* data() const noexcept { return data_; }

    // Fixed fields at their offset inside the fixed block.
    std::uint8_t u8(std::uint32_t offset) const { return load_le<std::uint8_t>(fixed_field(offset, 1)); }
    std::uint32_t u32(std::uint32_t offset) const { return load_le<std::uint32_t>(fixed_field(offset, 4)); }
    std::int64_t i64(std::uint32_t offset) const { return load_le<std::int64_t>(fixed_field(offset, 8)); }
    std::uint64_t u64(std::uint32_t offset) const { return load_le<std::uint64_t>(fixed_field(offset, 8)); }
    double f64(std::uint32_t offset) const { return load_le<double>(fixed_field(offset, 8)); }

    // The next var-data field: a view into the message.
    std::string_view var_data();
    // The next group header; its entries follow through the returned decoder.
    GroupDecoder group();

    std::uint64_t sbeCheckPosition(std::uint64_t position) const {
        if (position > length_) codec_error(codec_text::kBufferTooShort);
        return position;
    }

private:
    friend class GroupDecoder;
    const char* fixed_field(std::uint32_t offset, std::uint32_t width) const {
        const std::uint64_t end = std::uint64_t{offset} + width;
        if (end > block_length() || kHeaderBytes + end > length_) codec_error(codec_text::kBufferTooShort);
        return data_ + kHeaderBytes + offset;
    }

    const char* data_;
    std::uint64_t length_;
    std::uint64_t position_;
};

// The first var-data field of a message (where most templates carry their key), without
// raising: empty when the message is too short for it.
std::optional<std::string_view> peek_first_var_data(const char* message, std::uint64_t length) noexcept;

// ---- encoding --------------------------------------------------------------------------------

class MessageEncoder;

class GroupEncoder {
public:
    // Opens the next entry and zeroes its fixed block.
    void next_entry();
    void put_u8(std::uint32_t offset, std::uint8_t v) { store_le(entry_field(offset, 1), v); }
    void put_i64(std::uint32_t offset, std::int64_t v) { store_le(entry_field(offset, 8), v); }
    void put_f64(std::uint32_t offset, double v) { store_le(entry_field(offset, 8), v); }

private:
    friend class MessageEncoder;
    GroupEncoder(MessageEncoder& message, std::uint16_t entry_block, std::uint32_t count) noexcept
        : message_(&message), entry_block_(entry_block), count_(count) {}
    char* entry_field(std::uint32_t offset, std::uint32_t width);

    MessageEncoder* message_;
    std::uint16_t entry_block_;
    std::uint32_t count_;
    std::uint32_t index_ = 0;
    std::uint64_t entry_offset_ = 0;
};

// Encodes one frame into a caller's buffer: the length word at 0, the header at 4.
class MessageEncoder {
public:
    MessageEncoder(char* buffer, std::uint64_t capacity, std::uint16_t block_length,
                   std::uint16_t template_id);

    void put_u8(std::uint32_t offset, std::uint8_t v) { store_le(fixed_field(offset, 1), v); }
    void put_u16(std::uint32_t offset, std::uint16_t v) { store_le(fixed_field(offset, 2), v); }
    void put_u32(std::uint32_t offset, std::uint32_t v) { store_le(fixed_field(offset, 4), v); }
    void put_i64(std::uint32_t offset, std::int64_t v) { store_le(fixed_field(offset, 8), v); }
    void put_u64(std::uint32_t offset, std::uint64_t v) { store_le(fixed_field(offset, 8), v); }
    void put_f64(std::uint32_t offset, double v) { store_le(fixed_field(offset, 8), v); }

    void var_data(std::string_view bytes);
    GroupEncoder group(std::uint16_t entry_block, std::uint64_t count);
    // Stores L and returns the frame's size (L + 4).
    std::uint64_t finish() noexcept;
    std::uint64_t position() const noexcept { return position_; }

private:
    friend class GroupEncoder;
    char* fixed_field(std::uint32_t offset, std::uint32_t width) {
        if (std::uint64_t{offset} + width > block_length_) codec_error(codec_text::kBufferTooShort);
        return buffer_ + 4 + kHeaderBytes + offset;
    }

    char* buffer_;
    std::uint64_t capacity_;
    std::uint16_t block_length_;
    std::uint64_t position_;
};

// Builds one request or reply frame in a growing string (clients, tests, seed corpora): the
// same bytes as MessageEncoder, sized as it goes.
class FrameBuilder {
public:
    FrameBuilder(std::uint16_t template_id, std::uint16_t block_length);
    FrameBuilder& u8(std::uint32_t offset, std::uint8_t v) { return put(offset, v); }
    FrameBuilder& u16(std::uint32_t offset, std::uint16_t v) { return put(offset, v); }
    FrameBuilder& u32(std::uint32_t offset, std::uint32_t v) { return put(offset, v); }
    FrameBuilder& i64(std::uint32_t offset, std::int64_t v) { return put(offset, v); }
    FrameBuilder& u64(std::uint32_t offset, std::uint64_t v) { return put(offset, v); }
    FrameBuilder& f64(std::uint32_t offset, double v) { return put(offset, v); }
    FrameBuilder& var(std::string_view bytes);
    // A group header; the entries follow with entry() and var().
    FrameBuilder& group(std::uint16_t entry_block, std::uint16_t count);
    // One entry's fixed block (zeroed, then `fixed` copied in).
    FrameBuilder& entry(std::string_view fixed = {});
    // A group of one-var-data entries with no fixed part.
    FrameBuilder& var_group(std::span<const std::string_view> items);
    // The finished frame (length word set).
    const std::string& frame();

private:
    template <class T>
    FrameBuilder& put(std::uint32_t offset, T v) {
        if (4 + kHeaderBytes + std::uint64_t{offset} + sizeof v > 4 + kHeaderBytes + block_length_) {
            throw std::logic_error("FrameBuilder: fixed field outside the block");
        }
        store_le(bytes_.data() + 4 + kHeaderBytes + offset, v);
        return *this;
    }
    std::string bytes_;
    std::uint16_t block_length_;
    std::uint16_t entry_block_ = 0;
};

// ---- the schema ------------------------------------------------------------------------------

// One message of the schema. `fixed` lists the fixed fields in offset order as name:type
// (types u8 i64 u64 f64; offsets follow one another with no padding); `body` lists the groups
// and var-data fields in wire order: "name" for a var-data field, "name[entry fields]" for a
// group whose entries carry the bracketed fields (a leading "f64 score" inside the brackets is
// the entry's fixed part). Block lengths are the template's own.
struct TemplateInfo {
    std::uint16_t id;
    std::string_view name;
    std::uint16_t block_length;
    std::uint16_t entry_block_length;
    std::string_view fixed;
    std::string_view body;
};

// The reply templates. The request templates' layouts are rows of the dispatcher's template
// table (sbe/sbe_dispatch.h, `TemplateRow::schema()`), beside the handler each one runs.
std::span<const TemplateInfo> reply_templates() noexcept;

}  // namespace skelda_sbe
