/*
 * Reads and writes messages through one cursor, position_, which starts just past the fixed block
 * and moves forward with var_data() and group(). Group decoders and encoders point back at their
 * message and move that same cursor, so the message must stay at its address while they are used,
 * and fields are taken in wire order. Decoder offsets count from the message header, encoder
 * offsets from the length word four bytes before it. FrameBuilder appends to a string instead.
 * finish() or frame() comes last, because it fills in the length word.
 */
#include "sbe/codec/sbe_codec.h"

#include <algorithm>

namespace skelda_sbe {

void codec_error(const char* text) { throw std::runtime_error(text); }

// ---- decoding --------------------------------------------------------------------------------

MessageDecoder::MessageDecoder(const char* data, std::uint64_t length) : data_(data), length_(length) {
    if (length < kHeaderBytes) codec_error(codec_text::kFlyweightTooShort);
    // The body begins after the block length the sender declared: with a block of 8 the cursor
    // starts at 16, and a 15-byte message is refused.
    position_ = sbeCheckPosition(kHeaderBytes + std::uint64_t{block_length()});
}

// The cursor moves only after both checks pass, so a refused field leaves it in place. At position
// 8 with a length word of 3, the view covers bytes 12 to 14 and the cursor goes to 15.
std::string_view MessageDecoder::var_data() {
    const std::uint64_t p = position_;
    sbeCheckPosition(p + 4);
    const std::uint32_t n = load_le<std::uint32_t>(data_ + p);
    sbeCheckPosition(p + 4 + n);
    position_ = p + 4 + n;
    return {data_ + p + 4, n};
}

GroupDecoder MessageDecoder::group() {
    if (position_ + kGroupHeaderBytes > length_) codec_error(codec_text::kFlyweightTooShort);
    const std::uint16_t block = load_le<std::uint16_t>(data_ + position_);
    const std::uint16_t count = load_le<std::uint16_t>(data_ + position_ + 2);
    position_ += kGroupHeaderBytes;
    return GroupDecoder(*this, block, count);
}

// The entry starts wherever the shared cursor stands, so the caller must first read all var-data
// of the current entry; otherwise those bytes are taken for the next entry's block.
bool GroupDecoder::next() {
    if (index_ >= count_) return false;
    MessageDecoder& m = *message_;
    if (m.position_ + entry_block_ > m.length_) codec_error(codec_text::kNextGroupIndex);
    entry_offset_ = m.position_;
    m.position_ += entry_block_;
    ++index_;
    return true;
}

const char* GroupDecoder::entry_field(std::uint32_t offset, std::uint32_t width) const {
    // The entry's fixed part was checked against the message in next(); a field beyond the
    // block the sender declared would read into the entry's var-data or past the frame.
    if (index_ == 0) codec_error(codec_text::kIndexBeyondCount);
    if (std::uint64_t{offset} + width > entry_block_) codec_error(codec_text::kNextGroupIndex);
    return message_->data_ + entry_offset_ + offset;
}

// Repeats the arithmetic of the constructor and var_data() without their throwing checks, since an
// exception leaving a noexcept function ends the program. A field of length zero still gives a
// view, of size 0.
std::optional<std::string_view> peek_first_var_data(const char* message, std::uint64_t length) noexcept {
    if (length < kHeaderBytes) return std::nullopt;
    const std::uint64_t p = kHeaderBytes + std::uint64_t{load_le<std::uint16_t>(message)};
    if (p + 4 > length) return std::nullopt;
    const std::uint32_t n = load_le<std::uint32_t>(message + p);
    if (p + 4 + n > length) return std::nullopt;
    return std::string_view(message + p + 4, n);
}

// ---- encoding --------------------------------------------------------------------------------

MessageEncoder::MessageEncoder(char* buffer, std::uint64_t capacity, std::uint16_t block_length,
                               std::uint16_t template_id)
    : buffer_(buffer), capacity_(capacity), block_length_(block_length) {
    if (4 + kHeaderBytes > capacity) codec_error(codec_text::kFlyweightTooShort);
    position_ = 4 + kHeaderBytes + std::uint64_t{block_length};
    if (position_ > capacity) codec_error(codec_text::kBufferTooShort);
    write_message_header(buffer + 4, block_length, template_id);
    // Offset 12 is the length word plus the header. Fields the caller never puts go out as zero,
    // not as what the buffer held before.
    std::memset(buffer + 12, 0, block_length);
}

void MessageEncoder::var_data(std::string_view bytes) {
    if (position_ + 4 > capacity_) codec_error(codec_text::kBufferTooShort);
    if (position_ + 4 + bytes.size() > capacity_) codec_error(codec_text::kBufferTooShort);
    store_le<std::uint32_t>(buffer_ + position_, static_cast<std::uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(buffer_ + position_ + 4, bytes.data(), bytes.size());
    position_ += 4 + bytes.size();
}

// The count is checked before it is narrowed to 16 bits, where 65,536 would become 0. The caller
// then owes exactly that many next_entry() calls, as the header is already written.
GroupEncoder MessageEncoder::group(std::uint16_t entry_block, std::uint64_t count) {
    if (count > kMaxGroupEntries) codec_error(codec_text::kCountOutOfRange);
    if (position_ + kGroupHeaderBytes > capacity_) codec_error(codec_text::kFlyweightTooShort);
    store_le<std::uint16_t>(buffer_ + position_, entry_block);
    store_le<std::uint16_t>(buffer_ + position_ + 2, static_cast<std::uint16_t>(count));
    position_ += kGroupHeaderBytes;
    return GroupEncoder(*this, entry_block, static_cast<std::uint32_t>(count));
}

// L leaves out its own four bytes: with a block of 8 and no body the cursor is at 20, L is 16 and
// 20 is returned.
std::uint64_t MessageEncoder::finish() noexcept {
    store_le<std::uint32_t>(buffer_, static_cast<std::uint32_t>(position_ - 4));
    return position_;
}

void GroupEncoder::next_entry() {
    if (index_ >= count_) codec_error(codec_text::kIndexBeyondCount);
    MessageEncoder& m = *message_;
    if (m.position_ + entry_block_ > m.capacity_) codec_error(codec_text::kNextGroupIndex);
    entry_offset_ = m.position_;
    std::memset(m.buffer_ + entry_offset_, 0, entry_block_);
    m.position_ += entry_block_;
    ++index_;
}

char* GroupEncoder::entry_field(std::uint32_t offset, std::uint32_t width) {
    if (index_ == 0) codec_error(codec_text::kIndexBeyondCount);
    if (std::uint64_t{offset} + width > entry_block_) codec_error(codec_text::kNextGroupIndex);
    return message_->buffer_ + entry_offset_ + offset;
}

// ---- FrameBuilder ----------------------------------------------------------------------------

FrameBuilder::FrameBuilder(std::uint16_t template_id, std::uint16_t block_length)
    : bytes_(4 + kHeaderBytes + block_length, '\0'), block_length_(block_length) {
    write_message_header(bytes_.data() + 4, block_length, template_id);
}

FrameBuilder& FrameBuilder::var(std::string_view bytes) {
    char len[4];
    store_le<std::uint32_t>(len, static_cast<std::uint32_t>(bytes.size()));
    bytes_.append(len, 4);
    bytes_.append(bytes);
    return *this;
}

FrameBuilder& FrameBuilder::group(std::uint16_t entry_block, std::uint16_t count) {
    char head[4];
    store_le<std::uint16_t>(head, entry_block);
    store_le<std::uint16_t>(head + 2, count);
    bytes_.append(head, 4);
    entry_block_ = entry_block;
    return *this;
}

// A short fixed part leaves the rest of the block zero and a longer one is cut, so the entry keeps
// the width the last group() declared.
FrameBuilder& FrameBuilder::entry(std::string_view fixed) {
    const std::size_t at = bytes_.size();
    bytes_.append(entry_block_, '\0');
    std::memcpy(bytes_.data() + at, fixed.data(), std::min<std::size_t>(fixed.size(), entry_block_));
    return *this;
}

FrameBuilder& FrameBuilder::var_group(std::span<const std::string_view> items) {
    group(0, static_cast<std::uint16_t>(items.size()));
    for (std::string_view item : items) var(item);
    return *this;
}

// L is recomputed from the current size, so a call after further appends gives a correct frame
// again.
const std::string& FrameBuilder::frame() {
    store_le<std::uint32_t>(bytes_.data(), static_cast<std::uint32_t>(bytes_.size() - 4));
    return bytes_;
}

// ---- the schema ------------------------------------------------------------------------------

namespace {

// The encoders in sbe_replies.cpp write these block lengths as literals, so a layout change has to
// be made in both places. ScriptReply's 13 is 1 + 8 + 4 for kind, integer and count.
constexpr TemplateInfo kReplies[] = {
    {1, "NilReply", 0, 0, "", ""},
    {2, "StatusReply", 0, 0, "", "text"},
    {3, "ErrorReply", 0, 0, "", "code message"},
    {4, "IntReply", 8, 0, "value:i64", ""},
    {5, "DoubleReply", 8, 0, "value:f64", ""},
    {6, "BulkReply", 0, 0, "", "value"},
    {7, "ArrayReply", 0, 0, "", "items[item]"},
    {8, "ScoredArrayReply", 0, 8, "", "entries[score:f64 member]"},
    {9, "NullableArrayReply", 0, 1, "", "entries[present:u8 value]"},
    {10, "ScriptReply", 0, 13, "", "nodes[kind:u8 integer:i64 count:u32 text]"},
    {11, "MapReply", 0, 0, "", "entries[field value]"},
    {12, "PushReply", 5, 0, "kind:u8 count:u32", "pattern channel payload"},
    {13, "NumSubReply", 0, 4, "", "entries[subscribers:u32 channel]"},
    {14, "NullableDoubleArrayReply", 0, 9, "", "entries[present:u8 value:f64]"},
    {15, "ScoredScanReply", 8, 8, "cursor:u64", "entries[score:f64 member]"},
    {125, "StringScanReply", 8, 0, "cursor:u64", "items[item]"},
};

}  // namespace

std::span<const TemplateInfo> reply_templates() noexcept { return kReplies; }

}  // namespace skelda_sbe
