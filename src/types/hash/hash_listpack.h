#pragma once
// HashListpack: the small form of a hash, every field and value in one blob.
//
//   bytes 0-1    u16 payload (entry bytes)       bytes 2-3   u16 count n
//   4 .. 3+n     one tag byte per field          then n u16 entry offsets (from the first entry)
//   4+3n ..      entries back to back: field length prefix, value length prefix, encoded field
//                (compression forbidden), encoded value (compression allowed)
// A length below 128 takes one byte, else two (0x80 | L >> 8, L & 0xFF). u16 fields are
// little-endian and unaligned. A blob is at most 65,535 bytes; a hash without fields has none.
//
// These are pure functions over blob bytes: lookups read a blob in place, changes write the
// complete new blob into a caller's buffer, which the owning Hash then copies into the key
// arena. Building aside first means an arena allocation can never move or copy the blob that is
// being read. A change that would break a limit reports "does not fit" and writes nothing.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/core/string_encoding.h"

namespace skelda::core {

class HashListpack {
public:
    static constexpr std::uint64_t kMaxBlobBytes = 65535;
    static constexpr std::uint64_t kMaxEncodedPart = 32767;

    struct Header {
        std::uint32_t payload = 0;
        std::uint32_t count = 0;
        const std::uint8_t* tags = nullptr;
        const unsigned char* offsets = nullptr;
        const char* entries = nullptr;
    };
    struct Entry {
        std::string_view field;  // encoded
        std::string_view value;  // encoded
        std::uint32_t offset = 0;
        std::uint32_t size = 0;  // prefixes included
    };
    // One entry of a rebuild: its encoded field and value and the field's tag.
    struct Pending {
        std::string_view field;
        std::string_view value;
        std::uint8_t tag = 0;
    };

    static std::uint16_t load16(const void* p) noexcept {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    static Header header(const char* blob) noexcept {
        Header h;
        if (blob == nullptr) return h;
        h.payload = load16(blob);
        h.count = load16(blob + 2);
        h.tags = reinterpret_cast<const std::uint8_t*>(blob + 4);
        h.offsets = reinterpret_cast<const unsigned char*>(blob + 4 + h.count);
        h.entries = blob + 4 + 3 * std::uint64_t{h.count};
        return h;
    }
    static std::uint64_t blob_bytes(const char* blob) noexcept {
        if (blob == nullptr) return 0;
        return 4 + 3 * std::uint64_t{load16(blob + 2)} + load16(blob);
    }
    static std::uint32_t prefix_bytes(std::uint64_t len) noexcept { return len < 128 ? 1 : 2; }
    static std::uint32_t entry_bytes(std::size_t field, std::size_t value) noexcept {
        return prefix_bytes(field) + prefix_bytes(value) + static_cast<std::uint32_t>(field + value);
    }
    static Entry entry(const Header& h, std::uint32_t i) noexcept {
        Entry e;
        e.offset = load16(h.offsets + 2 * std::uint64_t{i});
        const unsigned char* p = reinterpret_cast<const unsigned char*>(h.entries) + e.offset;
        const unsigned char* start = p;
        std::uint32_t fl = *p++;
        if (fl & 0x80) fl = ((fl & 0x7F) << 8) | *p++;
        std::uint32_t vl = *p++;
        if (vl & 0x80) vl = ((vl & 0x7F) << 8) | *p++;
        e.field = {reinterpret_cast<const char*>(p), fl};
        e.value = {reinterpret_cast<const char*>(p) + fl, vl};
        e.size = static_cast<std::uint32_t>(p - start) + fl + vl;
        return e;
    }

    // The tag of a raw field: the low byte of the folded standard string hash.
    static std::uint8_t tag_of(std::string_view raw_field) noexcept;
    // Limit 1: a field the small form can hold at all.
    static bool field_allowed(std::string_view raw_field, StringEncodingOptions options) noexcept {
        return raw_field.size() <= (options.verbatim() ? 65535u : 65534u);
    }
    // Index of the field with this encoded form and tag, or -1.
    static std::int64_t find(const Header& h, std::string_view encoded_field, std::uint8_t tag) noexcept;

    // Writes a blob holding exactly `entries` in order into `out` (replacing its content).
    // REQUIRES: the result respects the limits (callers check with fits()).
    static void build(std::string& out, std::span<const Pending> entries);
    static bool fits(std::uint64_t count, std::uint64_t payload, std::uint64_t entry_limit) noexcept {
        return count <= entry_limit && 4 + 3 * count + payload <= kMaxBlobBytes;
    }
    // Appends the blob's entries to `out` as pending entries (views into the blob).
    static void collect(const char* blob, std::vector<Pending>& out);

    // The edits of one entry write the new blob from the old one by a few block copies, so that
    // their cost is one pass over the bytes rather than a decode and re-encode of every entry.
    // Each writes the complete new blob into `out` (replacing its content); `blob` is not changed
    // and must not lie in `out`.
    // Appends an entry; a null `blob` is the empty hash. REQUIRES: the result fits().
    static void build_appended(std::string& out, const char* blob, const Pending& entry);
    // The same append made in the blob's own bytes (entries move up by three bytes, offsets by
    // one). REQUIRES: blob non-null, room for the grown blob behind it, and the result fits().
    static void append_in_place(char* blob, const Pending& entry);
    // Gives entry i a new encoded value. REQUIRES: i < count and the result fits().
    static void build_replaced(std::string& out, const char* blob, std::uint32_t i, std::string_view value);
    // Drops entry i. REQUIRES: i < count and count > 1 (a hash without fields has no blob).
    static void build_without(std::string& out, const char* blob, std::uint32_t i);

    // Throws std::logic_error naming what is malformed.
    static void check(const char* blob, StringEncodingOptions options);
};

}  // namespace skelda::core
