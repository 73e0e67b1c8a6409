/*
 * Encodes a text into a compact stored form and decodes it back. The constructor of EncodedString
 * tries a packed integer, then a packed UUID, then LZ4, and falls back to raw text; the first byte
 * is a tag that names the form, except in verbatim mode, which stores the bare text.
 * EncodedStringView reads such a form from two pieces, head and tail, and its size(), equals() and
 * append_to() dispatch on the same tag. Both sides share the tag numbers and integer base tables
 * below, so a change to either must be made for encoding and decoding together.
 */
#include "store/core/string_encoding.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "foundation/simd.h"

namespace skelda::core {

namespace {

// Tags below 128 are the integer itself. Tags 128 to 135 announce a non-negative integer with 1 to
// 8 value bytes, and 136 to 143 a negative one.
constexpr std::uint8_t kTagPositiveFirst = 128;
constexpr std::uint8_t kTagNegativeFirst = 136;
constexpr std::uint8_t kTagUuidPlain = 144;
constexpr std::uint8_t kTagUuidDashed = 145;
constexpr std::uint8_t kTagLz4 = 254;
constexpr std::uint8_t kTagRaw = 255;

// First value of each class with n value bytes (index n, 1..8).
constexpr std::uint64_t kPositiveBase[9] = {
    0,
    128ull,
    384ull,
    65920ull,
    16843136ull,
    4311810432ull,
    1103823438208ull,
    282578800148864ull,
    72340172838076800ull,
};
// Each class starts where the previous one ends (257 = 1 + 256), so every magnitude has exactly
// one packed form. There is no negative zero, hence the start at 1.
constexpr std::uint64_t kNegativeBase[9] = {
    0,
    1ull,
    257ull,
    65793ull,
    16843009ull,
    4311810305ull,
    1103823438081ull,
    282578800148737ull,
    72340172838076673ull,
};

constexpr char kHexDigits[] = "0123456789abcdef";
const char kEmpty[1] = {0};

// Joins an LZ4 block that is split between head and tail. It is kept per thread, so repeated reads
// can reuse its capacity without locking.
thread_local std::string compressed_scratch;

// Canonical unsigned decimal: "0" or [1-9][0-9]* within u64.
bool parse_canonical_u64(std::string_view s, std::uint64_t& out) {
    // The largest u64 has 20 digits. Leading zeros are refused below because decoding prints the
    // plain number: "007" would come back as "7".
    if (s.empty() || s.size() > 20) return false;
    if (s[0] == '0') {
        if (s.size() != 1) return false;
        out = 0;
        return true;
    }
    std::uint64_t v = 0;
    for (char c : s) {
        // A character below '0' wraps to a large unsigned value, so the single test against 9
        // rejects both sides.
        unsigned d = static_cast<unsigned char>(c) - '0';
        if (d > 9) return false;
        // Tests for overflow before it happens. For 18446744073709551616 the last step has v =
        // 1844674407370955161 and d = 6, while the limit is 1844674407370955160, so it is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Upper-case digits are refused because decoding writes lower case; such a UUID takes one of the
// later forms and keeps its spelling.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Expects 32 characters, or 36 when dashed. Every group between dashes has an even length, so s[i
// + 1] stays inside the text. On failure out16 may be partly written.
bool pack_uuid(std::string_view s, bool dashed, char* out16) {
    std::size_t j = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (s[i] != '-') return false;
            ++i;
            continue;
        }
        int hi = hex_value(s[i]);
        int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out16[j++] = static_cast<char>((hi << 4) | lo);
        i += 2;
    }
    return j == 16;
}

unsigned decimal_digits(std::uint64_t v) {
    unsigned n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// Writes tag + value bytes for a magnitude in the class table; returns length.
std::size_t pack_integer(std::uint64_t magnitude, bool negative, char* out) {
    // Needs room for 9 bytes in `out`. Examples: 100 is the single byte 100; 300 lies in the class
    // from 128 to 383 and becomes 128, 172; -300 becomes 137, 0, 43.
    if (!negative && magnitude < 128) {
        out[0] = static_cast<char>(magnitude);
        return 1;
    }
    const std::uint64_t* base = negative ? kNegativeBase : kPositiveBase;
    unsigned n = 8;
    for (unsigned k = 1; k < 8; ++k) {
        if (magnitude < base[k + 1]) {
            n = k;
            break;
        }
    }
    std::uint64_t rest = magnitude - base[n];
    out[0] = static_cast<char>((negative ? kTagNegativeFirst : kTagPositiveFirst) + (n - 1));
    // Fills from the last byte backwards, so the value is stored big-endian, the order in which
    // size() and append_to() read it.
    for (unsigned i = 0; i < n; ++i) {
        out[n - i] = static_cast<char>(rest & 0xFF);
        rest >>= 8;
    }
    return n + 1;
}

}  // namespace

void StringEncodingOptions::set_lz4_threshold_from_option(std::uint64_t n) {
    // Stores n + 1 because the constructor compares the threshold with the text size plus its tag
    // byte: with n = 20, a text of 20 bytes is tried with LZ4 and one of 19 is not. Saturating
    // keeps n + 1 from overflowing and the result within the mask.
    std::uint64_t t = n >= kMaxThreshold - 1 ? kMaxThreshold : n + 1;
    bits = (bits & ~kThresholdMask) | static_cast<std::uint32_t>(t);
}

void StringEncodingOptions::set_lz4_compress_level(int level) {
    // Packs the level into a non-negative code: 3 to 12 become 9 to 18 (high compression), -8 to
    // -1 become 8 to 1 (fast mode's acceleration). Any other level gives 0, the LZ4 default. The
    // constructor undoes this mapping.
    std::uint32_t code = 0;
    if (level >= 3 && level <= 12) {
        code = static_cast<std::uint32_t>(level + 6);
    } else if (level >= -8 && level <= -1) {
        code = static_cast<std::uint32_t>(-level);
    }
    bits = (bits & ~kLevelMask) | (code << kLevelShift);
}

void StringEncodingOptions::set_verbatim(bool on) {
    bits = on ? (bits | kVerbatimBit) : (bits & ~kVerbatimBit);
}

EncodedString::EncodedString(std::string_view text, StringEncodingOptions options, StringCompressionMode mode)
    : source_(text) {
    const std::size_t n = text.size();
    if (options.verbatim()) {
        if (n > kMaxEncodedBytes) {
            throw std::length_error("verbatim string value too large (max 65,535 bytes)");
        }
        kind_ = Kind::verbatim;
        encoded_size_ = static_cast<std::uint16_t>(n);
        return;
    }

    // 21 characters are a minus sign and 20 digits. The sign is handled apart from the magnitude,
    // so negative values reach down to minus the u64 maximum. "-0" and "-05" are not packed, since
    // they would not decode to the same text.
    if (n > 0 && n <= 21) {
        std::uint64_t v = 0;
        if (text[0] == '-') {
            if (n >= 2 && text[1] != '0' && parse_canonical_u64(text.substr(1), v) && v != 0) {
                kind_ = Kind::packed;
                encoded_size_ = static_cast<std::uint16_t>(pack_integer(v, true, inline_bytes_));
                return;
            }
        } else if (parse_canonical_u64(text, v)) {
            kind_ = Kind::packed;
            encoded_size_ = static_cast<std::uint16_t>(pack_integer(v, false, inline_bytes_));
            return;
        }
    }
    if (n == 32 || n == 36) {
        if (pack_uuid(text, n == 36, inline_bytes_ + 1)) {
            inline_bytes_[0] = static_cast<char>(n == 32 ? kTagUuidPlain : kTagUuidDashed);
            kind_ = Kind::packed;
            encoded_size_ = 17;
            return;
        }
    }

    const std::uint32_t threshold = options.lz4_threshold();
    // A threshold of 0 turns compression off. A text too long for the raw form is tried with LZ4
    // even when it is below the threshold.
    const bool may_compress = mode == StringCompressionMode::allow && threshold != 0;
    if (!may_compress) {
        if (n > kMaxRawTextBytes) {
            if (n > kMaxLz4LogicalBytes) {
                throw std::length_error("string value exceeds the 24-bit compressed logical length");
            }
            throw std::length_error("string value too large (max 65,534 raw bytes)");
        }
    } else if (n + 1 < threshold && n <= kMaxRawTextBytes) {
        // below the threshold: raw
    } else {
        if (n > kMaxLz4LogicalBytes) {
            throw std::length_error("string value exceeds the 24-bit compressed logical length");
        }
        const int bound = LZ4_compressBound(static_cast<int>(n));
        // Leaves room for the tag and the three length bytes, so the total still fits the 16-bit
        // encoded_size_. LZ4 returns 0 when its output would exceed this capacity.
        const int capacity = std::min(bound, static_cast<int>(kMaxEncodedBytes - 4));
        compressed_.resize(static_cast<std::size_t>(bound) + 4);
        compressed_[0] = static_cast<char>(kTagLz4);
        compressed_[1] = static_cast<char>((n >> 16) & 0xFF);
        compressed_[2] = static_cast<char>((n >> 8) & 0xFF);
        compressed_[3] = static_cast<char>(n & 0xFF);
        // The data pointer of an empty view may be null, so LZ4 gets a valid address instead.
        const char* src = n == 0 ? kEmpty : text.data();
        char* dst = compressed_.data() + 4;
        const std::uint32_t level = options.lz4_level_code();
        int k;
        // Code 15 runs high compression at level 9; code 3 runs fast mode with acceleration 3.
        if (level > 8) {
            k = LZ4_compress_HC(src, dst, static_cast<int>(n), capacity, static_cast<int>(level) - 6);
        } else if (level >= 1) {
            k = LZ4_compress_fast(src, dst, static_cast<int>(n), capacity, static_cast<int>(level));
        } else {
            k = LZ4_compress_default(src, dst, static_cast<int>(n), capacity);
        }
        if (k > 0) {
            // The buffer was sized for the worst case; the unused part is released. A block that
            // fits is kept without comparing its length with the raw form's.
            compressed_.resize(static_cast<std::size_t>(k) + 4);
            compressed_.shrink_to_fit();
            kind_ = Kind::lz4;
            encoded_size_ = static_cast<std::uint16_t>(k + 4);
            return;
        }
        // Frees the buffer before falling back to raw, which is open only to texts that fit with
        // their tag.
        std::string().swap(compressed_);
        if (n > kMaxRawTextBytes) {
            throw std::length_error("string value is neither LZ4-compressible nor raw-storable");
        }
    }
    kind_ = Kind::raw;
    // Cannot overflow 16 bits: each path to this point has passed the raw size limit.
    encoded_size_ = static_cast<std::uint16_t>(n + 1);
}

std::uint8_t EncodedString::prefix() const {
    switch (kind_) {
        case Kind::packed: return static_cast<std::uint8_t>(inline_bytes_[0]);
        case Kind::lz4: return kTagLz4;
        // Verbatim values have no tag byte and report the raw tag, as EncodedStringView::prefix()
        // does for unencoded ones.
        default: return kTagRaw;
    }
}

void EncodedString::write_to(char* dst) const { write_range_to(0, encoded_size_, dst); }

// Copies part of the stored form, so a caller can place it in pieces; pos + len must not exceed
// encoded_size_. In raw form the tag exists only here, so stored position p is source byte p - 1:
// pos 0 with len 5 writes the tag and four characters.
void EncodedString::write_range_to(std::size_t pos, std::size_t len, char* dst) const {
    if (len == 0) return;
    switch (kind_) {
        case Kind::verbatim: std::memcpy(dst, source_.data() + pos, len); return;
        case Kind::packed: std::memcpy(dst, inline_bytes_ + pos, len); return;
        case Kind::lz4: std::memcpy(dst, compressed_.data() + pos, len); return;
        case Kind::raw:
            if (pos == 0) {
                *dst++ = static_cast<char>(kTagRaw);
                --len;
                if (len) std::memcpy(dst, source_.data(), len);
            } else {
                std::memcpy(dst, source_.data() + pos - 1, len);
            }
            return;
    }
}

// Compares stored bytes, not texts. False does not prove the texts differ: the same text
// compressed at another level may give another block.
bool EncodedString::equals_encoded(std::string_view stored) const {
    if (stored.size() != encoded_size_) return false;
    switch (kind_) {
        case Kind::verbatim: return stored == source_;
        case Kind::packed: return std::memcmp(stored.data(), inline_bytes_, encoded_size_) == 0;
        case Kind::lz4: return stored == std::string_view(compressed_);
        case Kind::raw: return static_cast<std::uint8_t>(stored[0]) == kTagRaw && stored.substr(1) == source_;
    }
    return false;
}

bool string_value_fits(std::string_view text, StringEncodingOptions options, StringCompressionMode mode) {
    // Up to this size the constructor never throws a length error. Beyond it only a real encoding
    // attempt can tell, so a long text may cost a full compression here.
    const std::size_t quick = options.verbatim() ? kMaxEncodedBytes : kMaxRawTextBytes;
    if (text.size() <= quick) return true;
    try {
        EncodedString probe(text, options, mode);
        return true;
    } catch (const std::length_error&) {
        return false;
    }
}

namespace detail {

bool stored_form_valid(std::uint8_t tag, std::size_t total) {
    if (total < 1 || total > kMaxEncodedBytes) return false;
    if (tag < 128) return total == 1;
    // One tag byte plus the value bytes: tag 128 needs 2 bytes in total and tag 135 needs 9. Only
    // lengths are checked; a damaged LZ4 block shows up when append_to() decodes it.
    if (tag <= 135) return total == static_cast<std::size_t>(tag) - 126;
    if (tag <= 143) return total == static_cast<std::size_t>(tag) - 134;
    if (tag == kTagUuidPlain || tag == kTagUuidDashed) return total == 17;
    if (tag == kTagLz4) return total > 4;
    if (tag == kTagRaw) return true;
    return false;
}

}  // namespace detail

std::uint8_t EncodedStringView::byte_at(std::size_t pos) const {
    return pos < head_.size() ? static_cast<std::uint8_t>(head_[pos])
                              : static_cast<std::uint8_t>(tail_[pos - head_.size()]);
}

std::uint8_t EncodedStringView::prefix() const {
    if (!encoded_ || stored_size() == 0) return kTagRaw;
    return byte_at(0);
}

bool EncodedStringView::valid() const {
    const std::size_t total = stored_size();
    if (!encoded_) return total <= kMaxEncodedBytes;
    if (total == 0) return false;
    return detail::stored_form_valid(byte_at(0), total);
}

// Finds the text length without decoding: bytes 128, 172 give 128 + 172 = 300, so 3. An invalid
// form also yields 0, so callers that must tell it from an empty text need valid().
std::size_t EncodedStringView::size() const {
    const std::size_t total = stored_size();
    if (!encoded_) return total;
    if (!valid()) return 0;
    const std::uint8_t tag = byte_at(0);
    if (tag < kTagPositiveFirst) return decimal_digits(tag);
    if (tag < kTagUuidPlain) {
        const bool negative = tag >= kTagNegativeFirst;
        const unsigned n = tag - (negative ? kTagNegativeFirst : kTagPositiveFirst) + 1;
        std::uint64_t v = 0;
        for (unsigned i = 1; i <= n; ++i) v = (v << 8) | byte_at(i);
        const std::uint64_t magnitude = (negative ? kNegativeBase : kPositiveBase)[n] + v;
        return decimal_digits(magnitude) + (negative ? 1 : 0);
    }
    if (tag == kTagUuidPlain) return 32;
    if (tag == kTagUuidDashed) return 36;
    if (tag == kTagLz4) {
        return (static_cast<std::size_t>(byte_at(1)) << 16) | (static_cast<std::size_t>(byte_at(2)) << 8) |
               byte_at(3);
    }
    return total - 1;
}

// The range must lie within the stored form. With a head of 4 bytes, pos 2 and len 5 take two
// bytes from the head and three from the start of the tail.
void EncodedStringView::copy_range(std::size_t pos, std::size_t len, char* dst) const {
    if (len == 0) return;
    if (pos < head_.size()) {
        const std::size_t first = std::min(len, head_.size() - pos);
        std::memcpy(dst, head_.data() + pos, first);
        dst += first;
        len -= first;
        pos = 0;
    } else {
        pos -= head_.size();
    }
    if (len) std::memcpy(dst, tail_.data() + pos, len);
}

void EncodedStringView::copy_encoded_to(char* dst) const { copy_range(0, stored_size(), dst); }

void EncodedStringView::append_encoded_to(std::string& out) const {
    out.append(head_);
    out.append(tail_);
}

bool EncodedStringView::range_equals(std::size_t pos, std::string_view bytes) const {
    const std::size_t total = stored_size();
    // Subtracting after the first test avoids the wrap-around that pos + bytes.size() could have.
    if (pos > total || bytes.size() > total - pos) return false;
    std::size_t len = bytes.size();
    const char* b = bytes.data();
    if (pos < head_.size()) {
        const std::size_t first = std::min(len, head_.size() - pos);
        if (first && !simd::bytes_equal_n(head_.data() + pos, b, first)) return false;
        b += first;
        len -= first;
        pos = 0;
    } else {
        pos -= head_.size();
    }
    return len == 0 || simd::bytes_equal_n(tail_.data() + pos, b, len);
}

void EncodedStringView::append_to(std::string& out) const {
    if (!encoded_) {
        append_encoded_to(out);
        return;
    }
    if (!valid()) throw std::runtime_error("invalid stored string encoding");
    const std::size_t total = stored_size();
    const std::uint8_t tag = byte_at(0);
    if (tag < kTagUuidPlain) {
        std::uint64_t magnitude = tag;
        bool negative = false;
        if (tag >= kTagPositiveFirst) {
            negative = tag >= kTagNegativeFirst;
            const unsigned n = tag - (negative ? kTagNegativeFirst : kTagPositiveFirst) + 1;
            std::uint64_t v = 0;
            for (unsigned i = 1; i <= n; ++i) v = (v << 8) | byte_at(i);
            magnitude = (negative ? kNegativeBase : kPositiveBase)[n] + v;
        }
        char buf[24];
        char* p = buf;
        if (negative) *p++ = '-';
        auto r = std::to_chars(p, buf + sizeof buf, magnitude);
        if (r.ec != std::errc()) throw std::runtime_error("failed to decode stored integer string");
        out.append(buf, r.ptr);
        return;
    }
    if (tag == kTagUuidPlain || tag == kTagUuidDashed) {
        char buf[36];
        char* p = buf;
        for (unsigned i = 0; i < 16; ++i) {
            // Dashes go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18
            // and 23, where pack_uuid() expects them.
            if (tag == kTagUuidDashed && (i == 4 || i == 6 || i == 8 || i == 10)) *p++ = '-';
            const std::uint8_t b = byte_at(1 + i);
            *p++ = kHexDigits[b >> 4];
            *p++ = kHexDigits[b & 0xF];
        }
        out.append(buf, p);
        return;
    }
    if (tag == kTagLz4) {
        const std::size_t m = size();
        if (m == 0) return;
        const std::size_t block_len = total - 4;
        const char* block;
        // LZ4 needs the block in one piece. It is used in place when it lies wholly in the head or
        // the tail; otherwise it is joined first: a head of 10 bytes holds block bytes 4 to 9, and
        // the tail holds the rest.
        if (head_.size() >= total) {
            block = head_.data() + 4;
        } else if (head_.size() <= 4) {
            block = tail_.data() + (4 - head_.size());
        } else {
            compressed_scratch.clear();
            compressed_scratch.resize(block_len);
            copy_range(4, block_len, compressed_scratch.data());
            block = compressed_scratch.data();
        }
        const std::size_t old = out.size();
        out.resize(old + m);
        const int got =
            LZ4_decompress_safe(block, out.data() + old, static_cast<int>(block_len), static_cast<int>(m));
        // The block must yield exactly the length in its header. Otherwise `out` is cut back to
        // its earlier content before the throw.
        if (got < 0 || static_cast<std::size_t>(got) != m) {
            out.resize(old);
            throw std::runtime_error("invalid stored LZ4 string encoding");
        }
        return;
    }
    const std::size_t old = out.size();
    out.resize(old + total - 1);
    copy_range(1, total - 1, out.data() + old);
}

std::string EncodedStringView::to_string() const {
    std::string out;
    if (valid()) out.reserve(size());
    append_to(out);
    return out;
}

bool EncodedStringView::equals(std::string_view bytes) const {
    const std::size_t total = stored_size();
    if (!encoded_) return total <= kMaxEncodedBytes && bytes.size() == total && range_equals(0, bytes);
    if (!valid()) return false;
    // Settles most mismatches from the header alone. Raw text is then compared in place; the other
    // forms are decoded first.
    if (size() != bytes.size()) return false;
    if (byte_at(0) == kTagRaw) return range_equals(1, bytes);
    try {
        return to_string() == bytes;
    } catch (const std::runtime_error&) {
        // An LZ4 block that cannot be decoded counts as unequal, so the exception does not reach
        // the caller.
        return false;
    }
}

}  // namespace skelda::core
