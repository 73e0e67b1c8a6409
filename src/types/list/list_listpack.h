#pragma once
// ListListpack: the small form of a list and the leaf of a segmented list. One blob of
// length-prefixed entries in list order:
//
//   header (8 bytes): u32 payload size | u16 entry count | u16 reserved (0)
//   entry:            prefix (1 | 3 bytes) + body
//
// Prefix: one byte whose low seven bits are not all set gives the body length (0..126), bit 7
// being the raw marker; 0x7F or 0xFF then a u16 length gives 127..65,535 (0xFF = raw marker).
// A raw-kind value is stored without its 0xFF tag and with the marker; under verbatim encoding
// every body carries the marker; every other stored form keeps its tag and has no marker.
// Little-endian, unaligned.
//
// Invariants (check_invariants checks exactly these):
//   (1) a null blob is the empty list; a blob holds at least one entry;
//   (2) the entries exactly fill the payload, and their number is the header's count;
//   (3) a body of 126 bytes or less always has the one-byte prefix.
//
// Memory and failure: blobs come from the blob pool at their exact size. Every change but the
// same-size `set` builds the new blob completely before it frees the old one, so a
// MaxMemoryExceeded or an encoding error leaves the blob in place unchanged. A change that would
// pass the limits passed in answers false and changes nothing. Inserting into a blob above the
// pool's largest block instead resizes it where it lies (the C allocator's realloc, which keeps
// the old bytes when it refuses), so that a leaf grown push by push does not leave a hole of each
// old size in the heap.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "store/core/string_encoding.h"

namespace skelda::core {

class ListListpack {
public:
    static constexpr std::uint64_t kHeaderBytes = 8;
    // Header, a three-byte prefix and a 65,535-byte body.
    static constexpr std::uint64_t kBlobLimit = 65546;
    static constexpr std::uint64_t kMaxEntries = 65535;
    static constexpr std::uint64_t kMaxBody = 65535;
    static constexpr char kRawPrefix[1] = {static_cast<char>(0xFF)};

    ListListpack() = default;
    explicit ListListpack(char* blob) noexcept : blob_(blob) {}
    ListListpack(ListListpack&& o) noexcept : blob_(o.blob_) { o.blob_ = nullptr; }
    ListListpack& operator=(ListListpack&& o) noexcept {
        if (this != &o) {
            free_blob(blob_);
            blob_ = o.blob_;
            o.blob_ = nullptr;
        }
        return *this;
    }
    ListListpack(const ListListpack&) = delete;
    ListListpack& operator=(const ListListpack&) = delete;
    ~ListListpack() { free_blob(blob_); }

    bool empty() const noexcept { return blob_ == nullptr; }
    std::uint32_t size() const noexcept { return blob_ == nullptr ? 0 : load_u16(blob_ + 4); }
    std::uint32_t payload() const noexcept { return blob_ == nullptr ? 0 : load_u32(blob_); }
    // Header plus payload; 0 without a blob.
    std::uint64_t blob_bytes() const noexcept { return blob_ == nullptr ? 0 : kHeaderBytes + payload(); }
    const char* blob() const noexcept { return blob_; }

    static char* alloc_blob(std::uint32_t payload);
    static void free_blob(char* blob) noexcept;
    static void write_header(char* blob, std::uint32_t payload, std::uint16_t count) noexcept;

    // Size of the entry at `entry` (prefix + body), and its stored view.
    static std::size_t entry_size(const char* entry) noexcept;
    static EncodedStringView view_entry(const char* entry, StringEncodingOptions options) noexcept;
    // Bytes one value takes as an entry (prefix + body); 0 when its body would pass 65,535 bytes.
    // Throws what encoding throws.
    static std::size_t encoded_entry_size(std::string_view value, StringEncodingOptions options,
                                          StringCompressionMode mode);
    // The same for a stored raw body of `body` bytes (as assign_raw keeps it); never throws.
    static std::size_t raw_entry_size(std::size_t body) noexcept;

    // The entry at a position (REQUIRES pos < size()).
    const char* entry_at(std::uint32_t pos) const noexcept;

    template <class F>
    void for_each(F&& f, StringEncodingOptions options) const {
        for_range(0, size(), f, options);
    }
    template <class F>
    void for_range(std::uint32_t first, std::uint64_t n, F&& f, StringEncodingOptions options) const {
        const std::uint32_t count = size();
        if (n == 0 || first >= count) return;
        const std::uint64_t stop = first + n < count ? first + n : count;
        const char* e = entry_at(first);
        for (std::uint64_t i = first; i < stop; ++i) {
            f(view_entry(e, options));
            e += entry_size(e);
        }
    }

    bool insert(std::uint32_t pos, std::string_view value, std::uint64_t entry_limit,
                StringEncodingOptions options, StringCompressionMode mode, std::uint64_t blob_limit);
    bool insert_encoded(std::uint32_t pos, const EncodedStringView& view, std::uint64_t entry_limit,
                        std::uint64_t blob_limit);
    bool set(std::uint32_t pos, std::string_view value, StringEncodingOptions options,
             StringCompressionMode mode, std::uint64_t blob_limit);
    std::string erase(std::uint32_t pos, StringEncodingOptions options);
    // The same for the entry at byte `offset` of the payload (REQUIRES an entry starts there).
    std::string erase_at_offset(std::uint32_t offset, StringEncodingOptions options);
    void erase_range(std::uint32_t first, std::uint64_t n);
    bool assign(std::span<const std::string_view> values, std::uint64_t entry_limit,
                StringEncodingOptions options, StringCompressionMode mode, std::uint64_t blob_limit);
    bool assign_raw(std::span<const std::string_view> values, std::uint64_t entry_limit,
                    std::uint64_t blob_limit);
    bool concat(const ListListpack& other, std::uint64_t entry_limit, std::uint64_t blob_limit);

    // Appending (or prepending) a batch in two steps, for an owner that builds other blobs for the
    // same change. `stage_growth` writes the `values` (`bytes` = the sum of their
    // encoded_entry_size) behind the entries or in front of them: a blob above the pool's largest
    // block is resized where it lies (its entries, at the front, moved back out of the way) and
    // still describes its old entries; a pooled blob stays as it is and the answer is a complete
    // new blob, to be installed. The owner then makes the values part of the list with
    // `commit_growth` or restores the blob exactly with `abandon_growth`, passing the answer to
    // either; neither can fail. REQUIRES a non-empty blob; the owner checked the limits.
    // Failure: MaxMemoryExceeded or std::bad_alloc with nothing changed.
    char* stage_growth(std::span<const std::string_view> values, std::uint32_t bytes, bool at_front,
                       StringEncodingOptions options, StringCompressionMode mode);
    void commit_growth(char* staged, std::uint32_t bytes, std::uint32_t added) noexcept;
    void abandon_growth(char* staged, std::uint32_t bytes, bool at_front) noexcept;

    // Gives up the blob without freeing it.
    char* release() noexcept {
        char* b = blob_;
        blob_ = nullptr;
        return b;
    }

    void check_invariants() const;

    static std::uint32_t load_u32(const char* p) noexcept {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static std::uint16_t load_u16(const char* p) noexcept {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }

private:
    // Replaces entries [pos, pos + removed) (spanning `removed_bytes`) by `fresh_bytes` bytes
    // written by `write`; the new blob is complete before the old one goes.
    template <class W>
    void rebuild(std::uint32_t pos_offset, std::uint32_t removed_bytes, std::uint32_t removed,
                 std::uint32_t fresh_bytes, std::uint32_t fresh, W&& write);

    // Replaces every entry by one per item, all or nothing: an item's body takes `body_size(item)`
    // bytes, carries the raw marker when `marker(item)`, and `write_body(item, dst)` writes it.
    template <class Item, class BodySize, class Marker, class WriteBody>
    bool assign_entries(std::span<const Item> items, std::uint64_t entry_limit, std::uint64_t blob_limit,
                        BodySize&& body_size, Marker&& marker, WriteBody&& write_body);

    char* blob_ = nullptr;
};

}  // namespace skelda::core
