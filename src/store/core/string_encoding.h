#pragma once
// Stored form of every string the store keeps (string values, hash values and
// small-form hash fields, set members, list and array elements).
//
// Layout: one tag byte, then
//   0-127      the integer itself (total 1 byte)
//   128-135    positive integer: tag-127 big-endian bytes + class base
//   136-143    negative integer: tag-135 big-endian bytes + class base (magnitude)
//   144        32-digit lowercase hex UUID, 16 bytes
//   145        36-char dashed lowercase UUID, 16 bytes
//   254        24-bit logical length + one LZ4 block
//   255        the text's bytes unchanged
// Tags 146-253 never appear. A stored form never exceeds 65,535 bytes.
//
// Invariants: decoding gives back exactly the text that was encoded; only
// canonical spellings are packed, everything else is kept byte for byte.
// Failure: construction throws std::length_error and leaves nothing behind;
// decoding throws std::runtime_error only for bytes this encoder never made.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace skelda::core {

inline constexpr std::size_t kMaxEncodedBytes = 65535;
inline constexpr std::size_t kMaxRawTextBytes = 65534;
inline constexpr std::size_t kMaxLz4LogicalBytes = 16777215;

// One 32-bit word: bits 0-24 LZ4 threshold T (0 = never), bits 25-29 level
// code, bit 30 verbatim (no tags at all), bit 31 always 0.
struct StringEncodingOptions {
    std::uint32_t bits = 0;

    static constexpr std::uint32_t kThresholdMask = 0x1FFFFFFu;
    static constexpr std::uint32_t kLevelShift = 25;
    static constexpr std::uint32_t kLevelMask = 0x1Fu << kLevelShift;
    static constexpr std::uint32_t kVerbatimBit = 1u << 30;
    static constexpr std::uint32_t kMaxThreshold = 16777217;

    constexpr std::uint32_t lz4_threshold() const { return bits & kThresholdMask; }
    constexpr std::uint32_t lz4_level_code() const { return (bits & kLevelMask) >> kLevelShift; }
    constexpr bool verbatim() const { return (bits & kVerbatimBit) != 0; }

    // `--use-lz4 N` stores N + 1, capped.
    void set_lz4_threshold_from_option(std::uint64_t n);
    void set_lz4_compress_level(int level);
    void set_verbatim(bool on);

    friend constexpr bool operator==(StringEncodingOptions, StringEncodingOptions) = default;
};

enum class StringCompressionMode : std::uint8_t { allow = 0, forbid = 1 };

class EncodedString {
public:
    enum class Kind : std::uint8_t { verbatim = 0, raw = 1, packed = 2, lz4 = 3 };

    // Does not own `text`; it must outlive this object.
    EncodedString(std::string_view text, StringEncodingOptions options, StringCompressionMode mode);

    std::uint8_t prefix() const;
    void write_to(char* dst) const;
    void write_range_to(std::size_t pos, std::size_t len, char* dst) const;
    bool equals_encoded(std::string_view stored) const;

    std::uint16_t encoded_size() const { return encoded_size_; }
    Kind kind() const { return kind_; }

private:
    std::string_view source_;
    char inline_bytes_[24] = {};
    std::string compressed_;
    std::uint16_t encoded_size_ = 0;
    Kind kind_ = Kind::raw;
};

bool string_value_fits(std::string_view text, StringEncodingOptions options,
                       StringCompressionMode mode = StringCompressionMode::allow);

// Non-owning view of a stored form split into two pieces (inline head, arena
// tail). Byte positions count across both pieces.
class EncodedStringView {
public:
    EncodedStringView() = default;
    EncodedStringView(std::string_view head, std::string_view tail, bool encoded)
        : head_(head), tail_(tail), encoded_(encoded) {}

    std::string_view head() const { return head_; }
    std::string_view tail() const { return tail_; }
    bool encoded() const { return encoded_; }
    std::size_t stored_size() const { return head_.size() + tail_.size(); }

    std::size_t size() const;
    std::uint8_t byte_at(std::size_t pos) const;
    std::uint8_t prefix() const;
    bool valid() const;
    void copy_range(std::size_t pos, std::size_t len, char* dst) const;
    void copy_encoded_to(char* dst) const;
    void append_encoded_to(std::string& out) const;
    bool range_equals(std::size_t pos, std::string_view bytes) const;
    void append_to(std::string& out) const;
    std::string to_string() const;
    bool equals(std::string_view bytes) const;

private:
    std::string_view head_;
    std::string_view tail_;
    bool encoded_ = true;
};

namespace detail {
// Whether a stored form of `total` bytes starting with `tag` is well formed.
bool stored_form_valid(std::uint8_t tag, std::size_t total);
}  // namespace detail

}  // namespace skelda::core
