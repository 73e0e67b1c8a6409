/*
 * Lays out, searches and edits a small hash kept in one contiguous blob of tags, offsets and
 * entries. A lookup narrows the candidates by tag and compares encoded bytes only where the tag
 * agrees. A full build starts from pending entries, which collect() can supply from an existing
 * blob, while the edits of one entry copy the unchanged parts in blocks and adjust only the
 * offsets behind the edit. Sizes and counts are narrowed to 16 bits without a test here, so the
 * limits must be checked before a build or edit is called.
 */
#include "types/hash/hash_listpack.h"

#include <bit>
#include <stdexcept>

#include "foundation/member_index.h"
#include "foundation/simd.h"
#include "foundation/simd_backend.h"

namespace skelda::core {

// Takes the raw field, not its encoded form, which is why check() decodes a stored field before it
// compares tags.
std::uint8_t HashListpack::tag_of(std::string_view raw_field) noexcept {
    return static_cast<std::uint8_t>(
        detail::fold_hash32(detail::member_index_hash64(raw_field.data(), raw_field.size())));
}

// Returns the lowest matching index, and check() relies on that to detect duplicates. A tag match
// is only a hint, since different fields can share a tag byte.
std::int64_t HashListpack::find(const Header& h, std::string_view encoded_field, std::uint8_t tag) noexcept {
    const auto& simd = simd::detail::dispatch();
    const std::uint32_t n = h.count;
    std::uint32_t i = 0;
    auto same = [&](std::uint32_t at) {
        const Entry e = entry(h, at);
        return e.field.size() == encoded_field.size() &&
               std::memcmp(e.field.data(), encoded_field.data(), encoded_field.size()) == 0;
    };
    // Full groups of 16 only: with n = 35 they start at 0 and 16, and the loop below tests tags 32
    // to 34 singly. A group read past the count would take offset bytes for tags.
    for (; i + 16 <= n; i += 16) {
        // Bit k of the mask stands for tag i + k; m & (m - 1) clears the lowest set bit, so
        // candidates come in ascending order.
        for (std::uint32_t m = simd.match_fingerprint_group(h.tags + i, tag); m != 0; m &= m - 1) {
            const std::uint32_t at = i + static_cast<std::uint32_t>(std::countr_zero(m));
            if (same(at)) return at;
        }
    }
    for (; i < n; ++i) {
        if (h.tags[i] == tag && same(i)) return i;
    }
    return -1;
}

namespace {

// The high bit of the first byte marks the two-byte form, leaving 15 bits for the length. 300
// (0x12C) becomes 0x81 0x2C, and entry() reads back (1 << 8) | 0x2C = 300. A length above 32767
// would lose its top bit.
char* put_prefix(char* p, std::size_t len) {
    if (len < 128) {
        *p++ = static_cast<char>(len);
    } else {
        *p++ = static_cast<char>(0x80 | (len >> 8));
        *p++ = static_cast<char>(len & 0xFF);
    }
    return p;
}

}  // namespace

// Sizes the buffer first, then fills its three regions in one pass. Two entries with 3-byte fields
// and 5-byte values take 10 bytes each, so the payload is 20, the blob 4 + 6 + 20 = 30 bytes and
// the offsets are 0 and 10. The views in `entries` must not point into `out`, which is resized and
// overwritten.
void HashListpack::build(std::string& out, std::span<const Pending> entries) {
    std::uint64_t payload = 0;
    for (const Pending& e : entries) payload += entry_bytes(e.field.size(), e.value.size());
    const std::uint64_t n = entries.size();
    out.resize(4 + 3 * n + payload);
    char* b = out.data();
    const std::uint16_t p16 = static_cast<std::uint16_t>(payload), n16 = static_cast<std::uint16_t>(n);
    std::memcpy(b, &p16, 2);
    std::memcpy(b + 2, &n16, 2);
    char* tags = b + 4;
    char* offsets = b + 4 + n;
    char* base = b + 4 + 3 * n;
    char* p = base;
    for (std::uint64_t i = 0; i < n; ++i) {
        const Pending& e = entries[i];
        tags[i] = static_cast<char>(e.tag);
        const std::uint16_t off = static_cast<std::uint16_t>(p - base);
        std::memcpy(offsets + 2 * i, &off, 2);
        p = put_prefix(p, e.field.size());
        p = put_prefix(p, e.value.size());
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!e.field.empty()) std::memcpy(p, e.field.data(), e.field.size());
        p += e.field.size();
        if (!e.value.empty()) std::memcpy(p, e.value.data(), e.value.size());
        p += e.value.size();
    }
}

// Tags are taken over as stored, so a rebuild needs no decoding. The views last only as long as
// the blob's bytes stay unchanged.
void HashListpack::collect(const char* blob, std::vector<Pending>& out) {
    if (blob == nullptr) return;
    const Header h = header(blob);
    for (std::uint32_t i = 0; i < h.count; ++i) {
        const Entry e = entry(h, i);
        out.push_back(Pending{e.field, e.value, h.tags[i]});
    }
}

namespace {

void store16(char* p, std::uint64_t v) {
    const std::uint16_t x = static_cast<std::uint16_t>(v);
    std::memcpy(p, &x, 2);
}

// Copies n u16 offsets, adding delta (mod 2^16) to each: the entries behind an edit move by it.
void copy_offsets_shifted(char* to, const unsigned char* from, std::uint64_t n, std::int64_t delta) {
    for (std::uint64_t k = 0; k < n; ++k) {
        std::uint16_t v;
        std::memcpy(&v, from + 2 * k, 2);
        v = static_cast<std::uint16_t>(v + delta);
        std::memcpy(to + 2 * k, &v, 2);
    }
}

char* put_entry(char* p, std::string_view field, std::string_view value) {
    p = put_prefix(p, field.size());
    p = put_prefix(p, value.size());
    if (!field.empty()) std::memcpy(p, field.data(), field.size());
    p += field.size();
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    return p + value.size();
}

}  // namespace

void HashListpack::build_appended(std::string& out, const char* blob, const Pending& e) {
    const Header h = header(blob);
    const std::uint64_t n = h.count;
    const std::uint64_t payload = std::uint64_t{h.payload} + entry_bytes(e.field.size(), e.value.size());
    out.resize(4 + 3 * (n + 1) + payload);
    char* b = out.data();
    store16(b, payload);
    store16(b + 2, n + 1);
    char* tags = b + 4;
    char* offsets = tags + n + 1;
    char* entries = offsets + 2 * (n + 1);
    // For a null blob the header's pointers are null, so there is nothing to copy.
    if (n != 0) {
        std::memcpy(tags, h.tags, n);
        // Old offsets stay valid as they are, because they count from the first entry and not from
        // the blob's start.
        std::memcpy(offsets, h.offsets, 2 * n);
        std::memcpy(entries, h.entries, h.payload);
    }
    tags[n] = static_cast<char>(e.tag);
    // Entries lie back to back, so the new one starts where the old payload ends.
    store16(offsets + 2 * n, h.payload);
    put_entry(entries + h.payload, e.field, e.value);
}

void HashListpack::append_in_place(char* blob, const Pending& e) {
    const Header h = header(blob);
    const std::uint64_t n = h.count;
    const std::uint64_t payload = std::uint64_t{h.payload} + entry_bytes(e.field.size(), e.value.size());
    char* tags = blob + 4;
    // With n = 2 the offsets move from byte 6 to 7 and the entries from 10 to 13; the new tag then
    // lands on byte 6, where the first offset was. The views in `e` must not point into the blob,
    // whose entries move before they are read.
    char* offsets = tags + n + 1;
    char* entries = offsets + 2 * (n + 1);
    // Highest part first: each move's source is still intact when it is read.
    std::memmove(entries, h.entries, h.payload);
    std::memmove(offsets, h.offsets, 2 * n);
    tags[n] = static_cast<char>(e.tag);
    store16(offsets + 2 * n, h.payload);
    put_entry(entries + h.payload, e.field, e.value);
    store16(blob, payload);
    store16(blob + 2, n + 1);
}

void HashListpack::build_replaced(std::string& out, const char* blob, std::uint32_t i,
                                  std::string_view value) {
    const Header h = header(blob);
    const std::uint64_t n = h.count;
    const Entry old = entry(h, i);
    const std::uint32_t size = entry_bytes(old.field.size(), value.size());
    // Covers the prefix as well as the value: growing a value from 127 to 128 bytes gives a delta
    // of 2.
    const std::int64_t delta = std::int64_t{size} - std::int64_t{old.size};
    const std::uint64_t payload = static_cast<std::uint64_t>(std::int64_t{h.payload} + delta);
    out.resize(4 + 3 * n + payload);
    char* b = out.data();
    store16(b, payload);
    store16(b + 2, n);
    char* tags = b + 4;
    char* offsets = tags + n;
    char* entries = offsets + 2 * n;
    std::memcpy(tags, h.tags, n);
    // Entry i keeps its start, so its own offset is copied unshifted along with those before it.
    std::memcpy(offsets, h.offsets, 2 * (std::uint64_t{i} + 1));
    copy_offsets_shifted(offsets + 2 * (i + 1), h.offsets + 2 * (std::uint64_t{i} + 1), n - i - 1, delta);
    std::memcpy(entries, h.entries, old.offset);
    char* p = put_entry(entries + old.offset, old.field, value);
    const std::uint64_t after = old.offset + old.size;
    if (after < h.payload) std::memcpy(p, h.entries + after, h.payload - after);
}

void HashListpack::build_without(std::string& out, const char* blob, std::uint32_t i) {
    const Header h = header(blob);
    const std::uint64_t n = h.count;
    const Entry old = entry(h, i);
    const std::uint64_t payload = h.payload - old.size;
    out.resize(4 + 3 * (n - 1) + payload);
    char* b = out.data();
    store16(b, payload);
    store16(b + 2, n - 1);
    char* tags = b + 4;
    char* offsets = tags + n - 1;
    char* entries = offsets + 2 * (n - 1);
    std::memcpy(tags, h.tags, i);
    std::memcpy(tags + i, h.tags + i + 1, n - i - 1);
    std::memcpy(offsets, h.offsets, 2 * std::uint64_t{i});
    // With three 10-byte entries and i = 1, the offsets 0, 10, 20 become 0, 10: the dropped offset
    // is skipped and the later one moves down by 10.
    copy_offsets_shifted(offsets + 2 * std::uint64_t{i}, h.offsets + 2 * (std::uint64_t{i} + 1), n - i - 1,
                         -std::int64_t{old.size});
    std::memcpy(entries, h.entries, old.offset);
    const std::uint64_t after = old.offset + old.size;
    if (after < h.payload) std::memcpy(entries + old.offset, h.entries + after, h.payload - after);
}

void HashListpack::check(const char* blob, StringEncodingOptions options) {
    auto fail = [](const char* what) {
        throw std::logic_error(std::string("HashListpack invariant: ") + what);
    };
    if (blob == nullptr) return;
    const Header h = header(blob);
    if (h.count == 0) fail("empty blob");
    if (blob_bytes(blob) > kMaxBlobBytes) fail("blob too large");
    std::uint32_t expected = 0;
    for (std::uint32_t i = 0; i < h.count; ++i) {
        const Entry e = entry(h, i);
        if (e.offset != expected) fail("entry offsets");
        expected += e.size;
        // Tested before the decode below, so an entry that runs past the payload is not decoded.
        if (expected > h.payload) fail("payload");
        const std::string decoded = EncodedStringView(e.field, {}, !options.verbatim()).to_string();
        if (h.tags[i] != tag_of(decoded)) fail("tag");
        // An equal field earlier in the blob makes find() return an index below i.
        if (find(h, e.field, h.tags[i]) != i) fail("duplicate field");
    }
    if (expected != h.payload) fail("payload size");
}

}  // namespace skelda::core
