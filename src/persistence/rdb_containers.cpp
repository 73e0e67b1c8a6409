/*
 * Decodes one ziplist or listpack entry per call, moving the caller's Cursor just past it so the
 * walk templates can loop until the 0xFF terminator. String elements point into the blob instead
 * of copying it, so the blob must stay alive and unchanged until element_member has made its copy.
 */
#include "persistence/rdb_containers.h"

#include <charconv>

#include "persistence/rdb.h"

namespace skelda::core::rdb {
namespace {

void need(const Cursor& c, std::uint64_t n) {
    // Compares against the bytes left instead of forming cur + n, which a huge length could push
    // past the end of the blob.
    if (static_cast<std::uint64_t>(c.end - c.cur) < n) throw_container(kTruncatedBlob);
}

std::int64_t little_signed(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    // Moves the value's top bit to bit 63 so that the arithmetic right shift extends its sign: the
    // single byte 0xFE becomes -2.
    const int shift = 64 - 8 * bytes;
    return static_cast<std::int64_t>(v << shift) >> shift;
}

Element integer(std::int64_t v) { return Element{true, v, 0, nullptr}; }

Element string_at(Cursor& c, std::uint64_t length) {
    need(c, length);
    Element e{false, 0, length, c.cur};
    c.cur += length;
    return e;
}

}  // namespace

void throw_container(const char* text) { throw rdb_error(text); }

Element read_ziplist_entry(Cursor& c) {
    need(c, 1);
    // The previous entry's length comes first, as one byte or as 0xFE plus four bytes. Forward
    // walking has no use for it, so it is stepped over.
    if (*c.cur++ == 0xFE) {
        need(c, 4);
        c.cur += 4;
    }
    need(c, 1);
    const unsigned char enc = *c.cur++;
    switch (enc >> 6) {
        case 0: return string_at(c, enc & 0x3F);
        case 1: {
            need(c, 1);
            // Fourteen bits, high part first: 0x41 0x02 gives 258.
            const std::uint64_t len = (static_cast<std::uint64_t>(enc & 0x3F) << 8) | *c.cur++;
            return string_at(c, len);
        }
        case 2: {
            need(c, 4);
            const std::uint64_t len = (std::uint64_t{c.cur[0]} << 24) | (std::uint64_t{c.cur[1]} << 16) |
                                      (std::uint64_t{c.cur[2]} << 8) | c.cur[3];
            c.cur += 4;
            return string_at(c, len);
        }
        default: break;
    }
    int width = 0;
    switch (enc) {
        case 0xC0: width = 2; break;
        case 0xD0: width = 4; break;
        case 0xE0: width = 8; break;
        case 0xF0: width = 3; break;
        case 0xFE: width = 1; break;
        default:
            // The value sits in the encoding byte itself, offset by one: 0xF1 is 0 and 0xFD is 12.
            if (enc >= 0xF1 && enc <= 0xFD) return integer((enc & 0x0F) - 1);
            throw_container(kBadZiplistEntry);
    }
    need(c, width);
    const std::int64_t v = little_signed(c.cur, width);
    c.cur += width;
    return integer(v);
}

Element read_listpack_entry(Cursor& c) {
    need(c, 1);
    const unsigned char enc = *c.cur++;
    Element e;
    std::uint64_t encoded = 0;  // encoding byte(s) plus data, what the back-length describes
    if ((enc & 0x80) == 0) {
        e = integer(enc & 0x7F);
        encoded = 1;
    } else if ((enc & 0xC0) == 0x80) {
        e = string_at(c, enc & 0x3F);
        encoded = e.length + 1;
    } else if ((enc & 0xE0) == 0xC0) {
        need(c, 1);
        const std::uint64_t raw = (static_cast<std::uint64_t>(enc & 0x1F) << 8) | *c.cur++;
        // Sign-extends 13 bits (64 - 51): the bytes 0xDF 0xFF give -1.
        e = integer(static_cast<std::int64_t>(raw << 51) >> 51);
        encoded = 2;
    } else if ((enc & 0xF0) == 0xE0) {
        need(c, 1);
        const std::uint64_t len = (static_cast<std::uint64_t>(enc & 0x0F) << 8) | *c.cur++;
        e = string_at(c, len);
        encoded = len + 2;
    } else if (enc == 0xF0) {
        need(c, 4);
        // Least significant byte first, the opposite of the 32-bit ziplist length.
        const std::uint64_t len = std::uint64_t{c.cur[0]} | (std::uint64_t{c.cur[1]} << 8) |
                                  (std::uint64_t{c.cur[2]} << 16) | (std::uint64_t{c.cur[3]} << 24);
        c.cur += 4;
        e = string_at(c, len);
        encoded = len + 5;
    } else {
        int width = 0;
        switch (enc) {
            case 0xF1: width = 2; break;
            case 0xF2: width = 3; break;
            case 0xF3: width = 4; break;
            case 0xF4: width = 8; break;
            case 0xFE: width = 1; break;
            default: throw_container(kBadListpackEntry);
        }
        need(c, width);
        e = integer(little_signed(c.cur, width));
        c.cur += width;
        encoded = static_cast<std::uint64_t>(width) + 1;
    }
    // The trailing back-length stores seven bits per byte, so its size follows from the entry's. A
    // 200-byte string has encoded = 202 and a two-byte back-length. Its content is skipped without
    // being compared.
    const std::uint64_t back = encoded < 128          ? 1
                               : encoded < 16384      ? 2
                               : encoded < 2097152    ? 3
                               : encoded <= 268435455 ? 4
                                                      : 5;
    need(c, back);
    c.cur += back;
    return e;
}

std::string element_member(const Element& e) {
    if (!e.is_int) return std::string(reinterpret_cast<const char*>(e.data), e.length);
    // The longest int64 text has 20 characters; to_chars adds no terminator, so r.ptr marks the
    // end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, e.int_value);
    return std::string(buf, r.ptr);
}

}  // namespace skelda::core::rdb
