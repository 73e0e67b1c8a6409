/*
 * Converts integer and 16-byte UUID keys to canonical text and back. The formatters write into a
 * buffer the caller owns and add no terminator, so the caller must track the length. The parsers
 * accept more spellings than the formatters produce, which means text that is parsed and formatted
 * again may come back changed.
 */
#include "types/packed/packed_member.h"

#include <cstring>
#include <limits>

namespace skelda::core::detail {
namespace {

// The digits of v (0 to 99) start at index 2 * v, so 42 is read from index 84.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Digits are produced from the right into a local buffer, two per division, then copied to the
// front of `out`. For -1234 the loop stores 34, the tail stores 12, the sign goes in front and the
// length is 5.
std::size_t format_packed_integer(std::int64_t value, char* out) noexcept {
    // The magnitude in unsigned arithmetic so that the lowest value needs no special case.
    std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char buffer[kPackedIntegerTextCapacity];
    std::size_t pos = sizeof(buffer);
    while (magnitude >= 100) {
        const std::size_t pair = static_cast<std::size_t>(magnitude % 100) * 2;
        magnitude /= 100;
        buffer[--pos] = kDigitPairs[pair + 1];
        buffer[--pos] = kDigitPairs[pair];
    }
    if (magnitude >= 10) {
        const std::size_t pair = static_cast<std::size_t>(magnitude) * 2;
        buffer[--pos] = kDigitPairs[pair + 1];
        buffer[--pos] = kDigitPairs[pair];
    } else {
        buffer[--pos] = static_cast<char>('0' + magnitude);
    }
    if (value < 0) buffer[--pos] = '-';
    const std::size_t length = sizeof(buffer) - pos;
    std::memcpy(out, buffer + pos, length);
    return length;
}

void format_packed_uuid(const PackedUuid& key, char* out) noexcept {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // `pos` counts characters written, dashes included. Four bytes bring it to 8, and the dash
        // makes it 9; two more bytes bring it to 13, so each test lands exactly between bytes.
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) out[pos++] = '-';
        out[pos++] = kHexDigits[key.bytes[i] >> 4];
        out[pos++] = kHexDigits[key.bytes[i] & 0x0f];
    }
}

std::optional<PackedUuid> parse_packed_uuid(std::string_view text) noexcept {
    const bool dashed = text.size() == 36;
    if (!dashed && text.size() != 32) return std::nullopt;
    if (dashed && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) {
        return std::nullopt;
    }
    PackedUuid key;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // A dash anywhere else is rejected by hex_value, as is one in the 32-character form.
        if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
        const int high = hex_value(text[pos]);
        const int low = hex_value(text[pos + 1]);
        // Must precede the shift, because hex_value returns -1 for a bad digit.
        if (high < 0 || low < 0) return std::nullopt;
        key.bytes[i] = static_cast<std::uint8_t>((high << 4) | low);
        pos += 2;
    }
    return key;
}

template <class Int>
std::optional<Int> parse_packed_integer(std::string_view text) noexcept {
    using Unsigned = std::make_unsigned_t<Int>;
    if (text.empty()) return std::nullopt;
    std::size_t pos = 0;
    const bool negative = text[0] == '-';
    if (negative) {
        if (text.size() == 1) return std::nullopt;
        pos = 1;
    }
    constexpr Unsigned kMax = std::numeric_limits<Unsigned>::max();
    Unsigned accumulator = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        const Unsigned digit = static_cast<Unsigned>(c - '0');
        // Tests for overflow before multiplying. For a 32-bit key, 429496729 may still take the
        // digit 5 (4294967295) but not 6.
        if (accumulator > (kMax - digit) / 10) return std::nullopt;
        accumulator = static_cast<Unsigned>(accumulator * 10 + digit);
    }
    constexpr Unsigned kPositiveLimit = static_cast<Unsigned>(std::numeric_limits<Int>::max());
    if (negative) {
        // The negative side reaches one further: for int, 2147483648 passes here but fails the
        // positive check below. Subtracting from 0 in unsigned arithmetic avoids signed overflow,
        // and "-0" yields plain 0.
        if (accumulator > kPositiveLimit + 1) return std::nullopt;
        return static_cast<Int>(static_cast<Unsigned>(0 - accumulator));
    }
    if (accumulator > kPositiveLimit) return std::nullopt;
    return static_cast<Int>(accumulator);
}

// The template body is visible only in this source file, so other sources link against these two
// instantiations.
template std::optional<int> parse_packed_integer<int>(std::string_view) noexcept;
template std::optional<long> parse_packed_integer<long>(std::string_view) noexcept;

}  // namespace skelda::core::detail
