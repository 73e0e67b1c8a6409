#pragma once
// A pull reader over RESP reply bytes: each next() reads one value's header (and a bulk's body)
// and says what it is; an aggregate's elements are the values that follow, so a caller walks a
// nested reply by calling next() `count` times for each array. The script engines turn values
// into their languages' objects this way, the binary protocol flattens script results with it,
// and replication checks a forwarded reply with it.
//
// Framing: a header line runs from after the type byte to the first CR LF (a lone CR is part of
// the line); a bulk body is the next `length` bytes, then CR LF. Input that does not frame (a
// number that is not one, a missing line end, a body cut short) is still read leniently, so no
// caller can run past the end: the number reads as 0, a line or body stops at the end of the
// bytes. Such input clears well_formed(), which callers that must refuse it check.
//
// Allocation-free; the texts it returns point into the bytes it reads, which must outlive them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "foundation/decimal_integer.h"

namespace skelda::core::resp {

enum class ReplyKind : std::uint8_t {
    kInteger,  // ':'  `number` is the value
    kBulk,     // '$' with a length of 0 or more (also '=' and '!'): `text` is the body
    kNull,     // '$', '*', '~' or '>' with a negative length, and '_'
    kArray,    // '*' with a count of 0 or more (also '~' and '>'): `number` elements follow
    kMap,      // '%' (also '|'): `number` pairs follow (0 for a negative count, not well formed)
    kStatus,   // '+': `text` is the line
    kError,    // '-': `text` is the line
    kLine,     // any other type byte (',', '#', '(' ...): `text` is the line
};

struct ReplyValue {
    ReplyKind kind = ReplyKind::kNull;
    char type = 0;            // the type byte as read
    std::int64_t number = 0;  // kInteger's value; kArray's and kMap's count (never negative)
    std::string_view text;    // kBulk's body; kStatus's, kError's and kLine's line
};

// A header number in the form read in one pass: an optional '-', 1 to 18 digits (which cannot
// overflow), CR LF. Sets `value` and returns the position after the CR LF; nullptr for any other
// form (which the reader then reads as a whole line).
inline const char* read_plain_number(const char* p, const char* end, std::int64_t& value) noexcept {
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    if (end - p < 3) return nullptr;
    const char* const digits = p;
    // Digits that run into the last two bytes leave no room for the CR LF either way.
    const char* const stop = end - p > 20 ? p + 18 : end - 2;
    std::uint64_t magnitude = 0;
    while (p != stop && static_cast<unsigned char>(*p - '0') <= 9) {
        magnitude = magnitude * 10 + static_cast<unsigned char>(*p - '0');
        ++p;
    }
    if (p == digits || p[0] != '\r' || p[1] != '\n') return nullptr;
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return p + 2;
}

class ReplyReader {
public:
    explicit ReplyReader(std::string_view bytes) : bytes_(bytes) {}

    bool at_end() const { return pos_ >= bytes_.size(); }
    // Where the next value starts (the size of the bytes once they are all read).
    std::size_t position() const { return pos_; }
    // Bytes not read yet; every value takes at least three, which bounds an honest count.
    std::size_t remaining() const { return bytes_.size() - pos_; }
    // False once any value read so far did not frame exactly (see the header comment).
    bool well_formed() const { return well_formed_; }

    // The type byte of the next value. REQUIRES !at_end().
    char peek_type() const { return bytes_[pos_]; }

    // Reads the next value. REQUIRES !at_end().
    ReplyValue next() {
        ReplyValue value;
        value.type = bytes_[pos_++];
        switch (value.type) {
            case ':':
                value.kind = ReplyKind::kInteger;
                value.number = read_number_line();
                return value;
            case '$':
            case '=':
            case '!': {
                const std::int64_t length = read_number_line();
                if (length < 0) {
                    value.kind = ReplyKind::kNull;
                    return value;
                }
                value.kind = ReplyKind::kBulk;
                value.text = read_body(static_cast<std::uint64_t>(length));
                return value;
            }
            case '*':
            case '~':
            case '>':
            case '%':
            case '|': {
                const std::int64_t count = read_number_line();
                const bool map = value.type == '%' || value.type == '|';
                if (count < 0 && map) {
                    // A map has no null form: read as an empty one.
                    well_formed_ = false;
                    value.kind = ReplyKind::kMap;
                    return value;
                }
                if (count < 0) {
                    value.kind = ReplyKind::kNull;
                    return value;
                }
                value.kind = map ? ReplyKind::kMap : ReplyKind::kArray;
                value.number = count;
                return value;
            }
            case '+': value.kind = ReplyKind::kStatus; break;
            case '-': value.kind = ReplyKind::kError; break;
            case '_':
                read_line();
                value.kind = ReplyKind::kNull;
                return value;
            default: value.kind = ReplyKind::kLine; break;
        }
        value.text = read_line();
        return value;
    }

private:
    // The line from pos_ to the first CR LF, and pos_ past that CR LF; without one, the rest of
    // the bytes.
    std::string_view read_line() {
        const char* const data = bytes_.data();
        const std::size_t size = bytes_.size();
        std::size_t search = pos_;
        while (search < size) {
            const void* cr = std::memchr(data + search, '\r', size - search);
            if (cr == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
            if (at + 1 < size && data[at + 1] == '\n') {
                const std::string_view line(data + pos_, at - pos_);
                pos_ = at + 2;
                return line;
            }
            search = at + 1;
        }
        well_formed_ = false;
        const std::string_view line(data + pos_, size - pos_);
        pos_ = size;
        return line;
    }

    // The next `length` bytes (as many as there are) and pos_ past them and their CR LF.
    std::string_view read_body(std::uint64_t length) {
        const std::size_t available = bytes_.size() - pos_;
        if (length > available) {
            well_formed_ = false;
            const std::string_view body = bytes_.substr(pos_);
            pos_ = bytes_.size();
            return body;
        }
        const std::string_view body = bytes_.substr(pos_, static_cast<std::size_t>(length));
        pos_ += static_cast<std::size_t>(length);
        if (bytes_.size() - pos_ >= 2 && bytes_[pos_] == '\r' && bytes_[pos_ + 1] == '\n') {
            pos_ += 2;
        } else {
            well_formed_ = false;
            pos_ += bytes_.size() - pos_ < 2 ? bytes_.size() - pos_ : 2;
        }
        return body;
    }

    // The number of a header line and pos_ past the line. Digits right before CR LF, at most 18
    // of them (which cannot overflow), are read in one pass; anything else takes the whole line.
    std::int64_t read_number_line() {
        const char* const data = bytes_.data();
        std::int64_t value = 0;
        if (const char* after = read_plain_number(data + pos_, data + bytes_.size(), value)) {
            pos_ = static_cast<std::size_t>(after - data);
            return value;
        }
        return line_number(read_line());
    }

    std::int64_t line_number(std::string_view line) {
        const std::optional<std::int64_t> number = parse_i64(line);
        if (!number) well_formed_ = false;
        return number.value_or(0);
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
    bool well_formed_ = true;
};

}  // namespace skelda::core::resp
