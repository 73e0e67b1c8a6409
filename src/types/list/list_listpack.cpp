/*
 * Packs list values into one contiguous blob and edits that blob as a whole. A value arrives as
 * plain text, which is encoded here, or as an already stored view; make_image then derives its
 * prefix and size, and the limits are checked against that size before any memory is touched.
 * Single-entry changes and range erases turn a position into a byte offset by walking prefixes,
 * then go through rebuild, which replaces one byte range and swaps the blob pointer. Whole-list
 * assignment and concat build their blob directly, and batch growth is split into a stage step
 * followed by either commit or abandon. The blob's own header is the sole record of its size and
 * count, so freeing and resizing depend on it being correct.
 */
#include "types/list/list_listpack.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "foundation/memory_resource.h"

namespace skelda::core {
namespace {

constexpr std::uint8_t kMarker = 0x80;
constexpr std::uint8_t kLongPlain = 0x7F;
constexpr std::uint8_t kLongRaw = 0xFF;
// The low seven bits could hold 127, but that pattern announces the three-byte prefix, so one-byte
// lengths stop at 126.
constexpr std::size_t kShortMax = 126;

// Copying through memcpy puts no alignment demand on p; a long entry's length field can start at
// any byte offset.
void store_u32(char* p, std::uint32_t v) noexcept { std::memcpy(p, &v, 4); }
void store_u16(char* p, std::uint16_t v) noexcept { std::memcpy(p, &v, 2); }

// One value in its entry form: the prefix and where the body comes from.
struct EntryImage {
    char prefix[3] = {};
    // Stays 0 together with body_size when the body does not fit, so size() is then 0, which no
    // real entry can have.
    std::uint8_t prefix_size = 0;
    std::uint32_t body_size = 0;
    bool fits = true;  // body within 65,535 bytes

    std::uint32_t size() const { return prefix_size + body_size; }
};

// Picks the shortest prefix for a body. A marked 5-byte body gets the single byte 0x85 and takes 6
// bytes; an unmarked 200-byte body gets 0x7F plus a u16 of 200 and takes 203; an empty marked body
// is just 0x80. The caller must test fits before using the image.
EntryImage make_image(std::size_t body, bool marker) {
    EntryImage img;
    if (body > ListListpack::kMaxBody) {
        img.fits = false;
        return img;
    }
    img.body_size = static_cast<std::uint32_t>(body);
    if (body <= kShortMax) {
        img.prefix[0] = static_cast<char>(static_cast<std::uint8_t>(body) | (marker ? kMarker : 0));
        img.prefix_size = 1;
    } else {
        img.prefix[0] = static_cast<char>(marker ? kLongRaw : kLongPlain);
        store_u16(img.prefix + 1, static_cast<std::uint16_t>(body));
        img.prefix_size = 3;
    }
    return img;
}

bool encoded_has_marker(const EncodedString& e) {
    return e.kind() == EncodedString::Kind::raw || e.kind() == EncodedString::Kind::verbatim;
}
// A raw encoding counts its one-byte tag in encoded_size; the entry's marker bit stands in for
// that tag, so it is not part of the body. This must agree with write_encoded_body, or the body
// would overrun or underfill the space measured for it.
std::size_t encoded_body(const EncodedString& e) {
    return e.kind() == EncodedString::Kind::raw ? e.encoded_size() - 1u : e.encoded_size();
}
void write_encoded_body(const EncodedString& e, char* dst) {
    if (e.kind() == EncodedString::Kind::raw) {
        e.write_range_to(1, e.encoded_size() - 1u, dst);
    } else {
        e.write_to(dst);
    }
}

// The body bytes and marker a stored view is kept as; false when the view is not well formed.
struct ViewBody {
    bool marker = false;
    std::size_t skip = 0;  // bytes of the view dropped in front (the raw tag)
    std::size_t size = 0;
};
bool view_body(const EncodedStringView& v, ViewBody& out) {
    if (!v.valid()) return false;
    // Tested before the first byte is looked at: in an unencoded view a leading 0xFF is ordinary
    // data and must not be dropped as a tag.
    if (!v.encoded()) {
        out = ViewBody{true, 0, v.stored_size()};
    } else if (v.byte_at(0) == 0xFF) {
        out = ViewBody{true, 1, v.stored_size() - 1};
    } else {
        out = ViewBody{false, 0, v.stored_size()};
    }
    return true;
}

}  // namespace

// The returned bytes are unset. A header has to be written before the blob can reach free_blob,
// which reads the block size back from it.
char* ListListpack::alloc_blob(std::uint32_t payload) {
    return static_cast<char*>(detail::blob_pool_resource().allocate(kHeaderBytes + payload, 1));
}

void ListListpack::free_blob(char* blob) noexcept {
    if (blob == nullptr) return;
    detail::blob_pool_resource().deallocate(blob, kHeaderBytes + load_u32(blob), 1);
}

void ListListpack::write_header(char* blob, std::uint32_t payload, std::uint16_t count) noexcept {
    store_u32(blob, payload);
    store_u16(blob + 4, count);
    store_u16(blob + 6, 0);
}

// Masking off the marker bit lets both kinds share one rule: 0x05 and 0x85 each give 6 bytes,
// while 0x7F or 0xFF with a length of 200 gives 203. Every walk over the blob steps by this
// result.
std::size_t ListListpack::entry_size(const char* entry) noexcept {
    const auto first = static_cast<std::uint8_t>(entry[0]);
    if ((first & 0x7F) != 0x7F) return 1u + (first & 0x7F);
    return 3u + load_u16(entry + 1);
}

EncodedStringView ListListpack::view_entry(const char* entry, StringEncodingOptions options) noexcept {
    const auto first = static_cast<std::uint8_t>(entry[0]);
    bool marker;
    std::string_view body;
    if ((first & 0x7F) != 0x7F) {
        marker = (first & kMarker) != 0;
        body = std::string_view(entry + 1, first & 0x7F);
    } else {
        marker = first == kLongRaw;
        body = std::string_view(entry + 3, load_u16(entry + 1));
    }
    // Under verbatim encoding the marker carries no information, so the body alone is the value.
    if (options.verbatim()) return EncodedStringView(body, {}, false);
    // The tag that was left out of the blob is supplied from a static array as a separate leading
    // piece, so the blob need not hold it in front of the body.
    if (marker) return EncodedStringView(std::string_view(kRawPrefix, 1), body, true);
    return EncodedStringView(body, {}, true);
}

// Encodes the value in full just to measure it. A result of 0 is unambiguous because even an empty
// body needs a prefix byte.
std::size_t ListListpack::encoded_entry_size(std::string_view value, StringEncodingOptions options,
                                             StringCompressionMode mode) {
    const EncodedString e(value, options, mode);
    const EntryImage img = make_image(encoded_body(e), encoded_has_marker(e));
    return img.fits ? img.size() : 0;
}

// A body of 126 bytes gives 127 and one of 127 gives 130, since the prefix widens there; 65,536
// gives 0.
std::size_t ListListpack::raw_entry_size(std::size_t body) noexcept {
    const EntryImage img = make_image(body, true);
    return img.fits ? img.size() : 0;
}

// Costs one step per entry in front of pos. Besides real positions it accepts pos == size() on a
// non-empty blob, which insert uses to append; a larger pos would walk beyond the payload.
const char* ListListpack::entry_at(std::uint32_t pos) const noexcept {
    // The end is known from the header: a push at the tail walks no entries.
    if (pos != 0 && pos == size()) return blob_ + kHeaderBytes + payload();
    const char* e = blob_ + kHeaderBytes;
    for (std::uint32_t i = 0; i < pos; ++i) e += entry_size(e);
    return e;
}

// With a payload of 20, offset 6, 4 bytes removed and 7 fresh, the new payload is 23: 6 bytes of
// head, 7 written, then the 10-byte tail at offset 13. An insert passes zero removed, an erase
// zero fresh, and a null blob counts as payload 0. Callers check the limits first, because the
// count is narrowed to 16 bits here. The write callback must fill exactly fresh_bytes and must not
// read through pointers into the old blob, which may already have moved.
template <class W>
void ListListpack::rebuild(std::uint32_t pos_offset, std::uint32_t removed_bytes, std::uint32_t removed,
                           std::uint32_t fresh_bytes, std::uint32_t fresh, W&& write) {
    const std::uint32_t old_payload = payload();
    const std::uint32_t new_payload = old_payload - removed_bytes + fresh_bytes;
    const std::uint32_t new_count = size() - removed + fresh;
    // Removing the last entry leaves no blob at all, since an empty list is represented by null;
    // write is not called.
    if (new_count == 0) {
        free_blob(blob_);
        blob_ = nullptr;
        return;
    }
    // The old size decides, not the new one: a pooled blob that grows past the pool's limit is
    // still copied. Replacements and erases also take the copying path, because they remove bytes.
    if (removed_bytes == 0 && blob_ != nullptr &&
        kHeaderBytes + old_payload > detail::BlobPoolResource::kLargestPooledBlock) {
        // A large blob that only grows is resized where it lies; the resize throws before
        // anything changes, and what follows cannot fail.
        char* grown = static_cast<char*>(detail::blob_pool_resource().reallocate(
            blob_, kHeaderBytes + old_payload, kHeaderBytes + new_payload));
        blob_ = grown;
        char* at = grown + kHeaderBytes + pos_offset;
        const std::uint32_t tail = old_payload - pos_offset;
        // The tail has to move before the fresh bytes are written over its old place, and memmove
        // is needed because the two ranges can overlap.
        if (tail != 0) std::memmove(at + fresh_bytes, at, tail);
        write(at);
        write_header(grown, new_payload, static_cast<std::uint16_t>(new_count));
        return;
    }
    // Allocated before anything else changes, so a throw here leaves the list as it was.
    char* fresh_blob = alloc_blob(new_payload);
    write_header(fresh_blob, new_payload, static_cast<std::uint16_t>(new_count));
    char* dst = fresh_blob + kHeaderBytes;
    if (blob_ != nullptr) std::memcpy(dst, blob_ + kHeaderBytes, pos_offset);
    write(dst + pos_offset);
    // Without an old blob this is 0, which keeps the copy below from touching a null pointer.
    const std::uint32_t tail = old_payload - pos_offset - removed_bytes;
    if (tail != 0) {
        std::memcpy(dst + pos_offset + fresh_bytes, blob_ + kHeaderBytes + pos_offset + removed_bytes, tail);
    }
    free_blob(blob_);
    blob_ = fresh_blob;
}

// Values are written in the order given even at the front, so the first of them becomes the head
// of the list. With an old payload of 10 and bytes of 6, a front batch fills offsets 0 to 5 and
// the old entries start at 6. After in-place growth the header still states the old size while the
// block is larger, so nothing else may change or free the list until commit_growth or
// abandon_growth has run.
char* ListListpack::stage_growth(std::span<const std::string_view> values, std::uint32_t bytes, bool at_front,
                                 StringEncodingOptions options, StringCompressionMode mode) {
    const std::uint32_t old_payload = payload();
    const bool in_place = kHeaderBytes + old_payload > detail::BlobPoolResource::kLargestPooledBlock;
    char* staged = nullptr;
    char* dst;
    if (in_place) {
        blob_ = static_cast<char*>(detail::blob_pool_resource().reallocate(blob_, kHeaderBytes + old_payload,
                                                                         kHeaderBytes + old_payload + bytes));
        dst = blob_ + kHeaderBytes;
        if (at_front) {
            std::memmove(dst + bytes, dst, old_payload);
        } else {
            dst += old_payload;
        }
    } else {
        // A pooled blob is not resized: a complete new blob waits beside it until the commit.
        staged = alloc_blob(old_payload + bytes);
        // The staged header already holds the final size and count, so committing is only a
        // pointer swap.
        write_header(staged, old_payload + bytes, static_cast<std::uint16_t>(size() + values.size()));
        dst = staged + kHeaderBytes;
        std::memcpy(at_front ? dst + bytes : dst, blob_ + kHeaderBytes, old_payload);
        if (!at_front) dst += old_payload;
    }
    // The owner has encoded every value once already to measure it, so encoding cannot fail
    // here; should it all the same, the blob goes back as it was.
    try {
        // Nothing checks the running position against bytes; the options and mode must be the ones
        // used for measuring, or the entries would not match the reserved room.
        for (const std::string_view v : values) {
            const EncodedString e(v, options, mode);
            const EntryImage img = make_image(encoded_body(e), encoded_has_marker(e));
            std::memcpy(dst, img.prefix, img.prefix_size);
            write_encoded_body(e, dst + img.prefix_size);
            dst += img.size();
        }
    } catch (...) {
        abandon_growth(staged, bytes, at_front);
        throw;
    }
    // Null tells commit_growth and abandon_growth that the blob was grown in place.
    return staged;
}

void ListListpack::commit_growth(char* staged, std::uint32_t bytes, std::uint32_t added) noexcept {
    if (staged != nullptr) {
        free_blob(blob_);
        blob_ = staged;
        return;
    }
    // This header update is what makes the staged entries visible; until then size() and payload()
    // report the old list.
    write_header(blob_, payload() + bytes, static_cast<std::uint16_t>(size() + added));
}

void ListListpack::abandon_growth(char* staged, std::uint32_t bytes, bool at_front) noexcept {
    if (staged != nullptr) {
        free_blob(staged);
        return;
    }
    // The header was left untouched by staging, so it still gives the size to return to.
    const std::uint32_t old_payload = payload();
    // Entries must slide back before the shrink, which cuts off the end of the block where part of
    // them now lies.
    if (at_front) std::memmove(blob_ + kHeaderBytes, blob_ + kHeaderBytes + bytes, old_payload);
    // A shrink between two large sizes never throws.
    blob_ = static_cast<char*>(detail::blob_pool_resource().reallocate(blob_, kHeaderBytes + old_payload + bytes,
                                                                     kHeaderBytes + old_payload));
}

// Accepts pos from 0 to size(), the latter appending. The count is checked before encoding so that
// a full blob costs no encoding work, and blob_limit covers the header as well as the payload.
bool ListListpack::insert(std::uint32_t pos, std::string_view value, std::uint64_t entry_limit,
                          StringEncodingOptions options, StringCompressionMode mode,
                          std::uint64_t blob_limit) {
    const std::uint32_t count = size();
    if (count >= kMaxEntries || count + 1ull > entry_limit) return false;
    const EncodedString e(value, options, mode);
    const EntryImage img = make_image(encoded_body(e), encoded_has_marker(e));
    if (!img.fits || kHeaderBytes + payload() + img.size() > blob_limit) return false;
    const std::uint32_t offset =
        blob_ == nullptr ? 0 : static_cast<std::uint32_t>(entry_at(pos) - (blob_ + kHeaderBytes));
    rebuild(offset, 0, 0, img.size(), 1, [&](char* dst) {
        std::memcpy(dst, img.prefix, img.prefix_size);
        write_encoded_body(e, dst + img.prefix_size);
    });
    return true;
}

// Keeps the stored form without encoding it again: an encoded view of 0xFF 'a' 'b' becomes the
// entry 0x82 'a' 'b'. A view that is not valid is refused just like one that passes a limit.
bool ListListpack::insert_encoded(std::uint32_t pos, const EncodedStringView& view, std::uint64_t entry_limit,
                                  std::uint64_t blob_limit) {
    ViewBody vb;
    if (!view_body(view, vb)) return false;
    const std::uint32_t count = size();
    if (count >= kMaxEntries || count + 1ull > entry_limit) return false;
    const EntryImage img = make_image(vb.size, vb.marker);
    if (!img.fits || kHeaderBytes + payload() + img.size() > blob_limit) return false;
    const std::uint32_t offset =
        blob_ == nullptr ? 0 : static_cast<std::uint32_t>(entry_at(pos) - (blob_ + kHeaderBytes));
    rebuild(offset, 0, 0, img.size(), 1, [&](char* dst) {
        std::memcpy(dst, img.prefix, img.prefix_size);
        view.copy_range(vb.skip, vb.size, dst + img.prefix_size);
    });
    return true;
}

// Requires an existing entry at pos. The limit applies to the size after the swap, so a full blob
// can still take a replacement that is no larger.
bool ListListpack::set(std::uint32_t pos, std::string_view value, StringEncodingOptions options,
                       StringCompressionMode mode, std::uint64_t blob_limit) {
    const EncodedString e(value, options, mode);
    const EntryImage img = make_image(encoded_body(e), encoded_has_marker(e));
    if (!img.fits) return false;
    char* entry = const_cast<char*>(entry_at(pos));
    const std::uint32_t old_size = static_cast<std::uint32_t>(entry_size(entry));
    const std::uint64_t new_payload = std::uint64_t{payload()} - old_size + img.size();
    if (kHeaderBytes + new_payload > blob_limit) return false;
    // Equal sizes are checked first, which also guarantees that the old entry has enough bytes for
    // the prefix comparison. Sizes can match while markers differ, as with 0x05 and 0x85; that
    // case goes through rebuild.
    if (old_size == img.size() && std::memcmp(entry, img.prefix, img.prefix_size) == 0) {
        // Same prefix means the same marker, width and length: the body is rewritten in place.
        write_encoded_body(e, entry + img.prefix_size);
        return true;
    }
    const auto offset = static_cast<std::uint32_t>(entry - (blob_ + kHeaderBytes));
    rebuild(offset, old_size, 1, img.size(), 1, [&](char* dst) {
        std::memcpy(dst, img.prefix, img.prefix_size);
        write_encoded_body(e, dst + img.prefix_size);
    });
    return true;
}

std::string ListListpack::erase(std::uint32_t pos, StringEncodingOptions options) {
    return erase_at_offset(static_cast<std::uint32_t>(entry_at(pos) - (blob_ + kHeaderBytes)), options);
}

std::string ListListpack::erase_at_offset(std::uint32_t offset, StringEncodingOptions options) {
    const char* entry = blob_ + kHeaderBytes + offset;
    // The value is copied out before rebuild, because the entry's memory is released there.
    std::string value = view_entry(entry, options).to_string();
    rebuild(offset, static_cast<std::uint32_t>(entry_size(entry)), 1, 0, 0, [](char*) {});
    return value;
}

void ListListpack::erase_range(std::uint32_t first, std::uint64_t n) {
    const std::uint32_t count = size();
    if (n == 0 || first >= count) return;
    // Comparing n with the remaining count avoids the overflow that first + n could have. With 10
    // entries, first 7 and n 100, k is 3.
    const auto k = static_cast<std::uint32_t>(n < count - first ? n : count - first);
    const char* start = entry_at(first);
    const char* end = start;
    for (std::uint32_t i = 0; i < k; ++i) end += entry_size(end);
    const auto offset = static_cast<std::uint32_t>(start - (blob_ + kHeaderBytes));
    rebuild(offset, static_cast<std::uint32_t>(end - start), k, 0, 0, [](char*) {});
}

// Runs over the items twice, first to measure and then to write, so body_size and marker must
// answer the same both times. All refusals happen in the first pass, before anything is allocated.
template <class Item, class BodySize, class Marker, class WriteBody>
bool ListListpack::assign_entries(std::span<const Item> items, std::uint64_t entry_limit,
                                  std::uint64_t blob_limit, BodySize&& body_size, Marker&& marker,
                                  WriteBody&& write_body) {
    if (items.size() > std::min(entry_limit, kMaxEntries)) return false;
    // Assigning nothing is a success that empties the list, whatever blob_limit is.
    if (items.empty()) {
        free_blob(blob_);
        blob_ = nullptr;
        return true;
    }
    std::uint64_t total = 0;
    for (const Item& item : items) {
        const EntryImage img = make_image(body_size(item), marker(item));
        if (!img.fits) return false;
        total += img.size();
        if (kHeaderBytes + total > blob_limit) return false;
    }
    char* fresh = alloc_blob(static_cast<std::uint32_t>(total));
    write_header(fresh, static_cast<std::uint32_t>(total), static_cast<std::uint16_t>(items.size()));
    char* dst = fresh + kHeaderBytes;
    for (const Item& item : items) {
        const EntryImage img = make_image(body_size(item), marker(item));
        std::memcpy(dst, img.prefix, img.prefix_size);
        write_body(item, dst + img.prefix_size);
        dst += img.size();
    }
    // Freed only after every body is written, so items may refer to bytes of the old blob.
    free_blob(blob_);
    blob_ = fresh;
    return true;
}

bool ListListpack::assign(std::span<const std::string_view> values, std::uint64_t entry_limit,
                          StringEncodingOptions options, StringCompressionMode mode,
                          std::uint64_t blob_limit) {
    // A count no blob can take is refused before anything is encoded for it.
    if (values.size() > std::min(entry_limit, kMaxEntries)) return false;
    // The encoded values are kept until the blob is written, so that measuring and writing share
    // one encoding per value. The list itself is untouched if encoding throws.
    std::vector<EncodedString> encoded;
    encoded.reserve(values.size());
    for (const std::string_view v : values) encoded.emplace_back(v, options, mode);
    return assign_entries(
        std::span<const EncodedString>(encoded), entry_limit, blob_limit,
        [](const EncodedString& e) { return encoded_body(e); },
        [](const EncodedString& e) { return encoded_has_marker(e); },
        [](const EncodedString& e, char* dst) { write_encoded_body(e, dst); });
}

bool ListListpack::assign_raw(std::span<const std::string_view> values, std::uint64_t entry_limit,
                              std::uint64_t blob_limit) {
    return assign_entries(
        values, entry_limit, blob_limit, [](std::string_view v) { return v.size(); },
        [](std::string_view) { return true; },
        [](std::string_view v, char* dst) {
            // An empty view may have a null data pointer, which memcpy must not be given even for
            // zero bytes. The entry is then the prefix 0x80 alone.
            if (!v.empty()) std::memcpy(dst, v.data(), v.size());
        });
}

// Copies both payloads byte for byte and leaves other as it is. Entries are not encoded again, so
// both lists must have been written under the same encoding options.
bool ListListpack::concat(const ListListpack& other, std::uint64_t entry_limit, std::uint64_t blob_limit) {
    const std::uint64_t limit = entry_limit < kMaxEntries ? entry_limit : kMaxEntries;
    if (empty() && other.empty()) return blob_limit >= kHeaderBytes;
    // Nothing is copied, but the answer still tells whether the present entries meet the limits.
    if (other.empty()) return size() <= limit && blob_bytes() <= blob_limit;
    if (std::uint64_t{size()} + other.size() > limit) return false;
    if (kHeaderBytes + std::uint64_t{payload()} + other.payload() > blob_limit) return false;
    const std::uint32_t total = payload() + other.payload();
    char* fresh = alloc_blob(total);
    write_header(fresh, total, static_cast<std::uint16_t>(size() + other.size()));
    if (blob_ != nullptr) std::memcpy(fresh + kHeaderBytes, blob_ + kHeaderBytes, payload());
    std::memcpy(fresh + kHeaderBytes + payload(), other.blob_ + kHeaderBytes, other.payload());
    // The old blob supplies both the first part and the offset of the second, so it can go only
    // after both copies.
    free_blob(blob_);
    blob_ = fresh;
    return true;
}

void ListListpack::check_invariants() const {
    if (blob_ == nullptr) return;
    const std::uint32_t count = size();
    if (count == 0) throw std::logic_error("list listpack: blob without entries");
    const std::uint32_t total = payload();
    std::uint64_t walked = 0;
    const char* e = blob_ + kHeaderBytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t n = entry_size(e);
        const auto first = static_cast<std::uint8_t>(e[0]);
        // Such an entry would still read correctly, but set relies on equal bodies having equal
        // prefixes, and measured sizes assume the short form.
        if ((first & 0x7F) == 0x7F && load_u16(e + 1) <= kShortMax) {
            throw std::logic_error("list listpack: short body behind a long prefix");
        }
        walked += n;
        if (walked > total) throw std::logic_error("list listpack: entries pass the payload");
        e += n;
    }
    // Catches bytes left over behind the last counted entry; appends start at the payload's end,
    // so a gap there would be read as an entry.
    if (walked != total) throw std::logic_error("list listpack: entries do not fill the payload");
}

}  // namespace skelda::core
