#pragma once
// SetListpack: the small form of a set, every member in one contiguous blob.
//
//   bytes 0-1   u16 P, payload size         (host byte order)
//   bytes 2-3   u16 N, member count
//   4 ..        N tag bytes, one per member, in member order
//   4+N ..      N u16 offsets of the entries, counted from the payload's start
//   4+3N ..     the payload: entries back to back
//
// An entry is a length prefix (L <= 127: one byte L; L <= 32,767: (L >> 8) | 0x80, L & 0xFF)
// followed by the member's encoded bytes (EncodedString with compression forbidden). The tag is
// the low byte of the folded member-index hash of the member's decoded bytes.
//
// Invariants (check_invariants checks exactly these):
//   (1) the blob is 4 + 3N + P <= 65,535 bytes, and no blob exists for an empty set;
//   (2) the entries tile the payload in offset order, offsets strictly ascending from 0;
//   (3) every entry decodes, its tag is the tag of its decoded bytes and no two are equal.
//
// Memory and failure: blobs come from the blob pool at their exact size. A blob is never edited
// in place: every change builds a complete new blob and only then frees the old one, so a
// MaxMemoryExceeded leaves the blob and the set exactly as they were.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/core/string_encoding.h"

namespace skelda::core {

class SetListpack {
public:
    static constexpr std::uint64_t kMaxBlobBytes = 65535;
    static constexpr std::uint64_t kMaxEntryBytes = 32767;  // encoded length

    struct Header {
        std::uint16_t payload = 0;
        std::uint16_t count = 0;
        const std::uint8_t* tags = nullptr;
        const char* offsets = nullptr;  // count unaligned u16
        const char* first = nullptr;    // payload start
    };

    // One member of a blob being rebuilt: an existing entry (its stored bytes and tag) or a new
    // member (raw bytes, its encoding, its tag).
    struct PendingEntry {
        std::string_view stored;               // existing: the stored encoded bytes
        std::string_view raw;                  // new: the member as sent
        const EncodedString* fresh = nullptr;  // new: its encoding; null for an existing entry
        std::uint8_t tag = 0;
        std::uint16_t length = 0;  // encoded length
    };

    struct AddResult {
        std::uint64_t added = 0;
        bool does_not_fit = false;
    };

    SetListpack() = default;
    SetListpack(SetListpack&& o) noexcept : blob_(o.blob_) { o.blob_ = nullptr; }
    SetListpack& operator=(SetListpack&& o) noexcept {
        if (this != &o) {
            free_blob(blob_);
            blob_ = o.blob_;
            o.blob_ = nullptr;
        }
        return *this;
    }
    SetListpack(const SetListpack&) = delete;
    SetListpack& operator=(const SetListpack&) = delete;
    ~SetListpack() { free_blob(blob_); }

    static char* alloc_blob(std::uint64_t payload, std::uint16_t count);
    static void free_blob(char* blob) noexcept;
    static void write_header(char* blob, std::uint64_t payload, std::uint64_t count) noexcept;
    static std::uint64_t blob_size(const char* blob) noexcept;
    static std::uint8_t tag_of(std::string_view raw) noexcept;
    static std::uint64_t prefix_bytes(std::uint64_t length) noexcept { return length <= 127 ? 1 : 2; }

    const char* blob() const noexcept { return blob_; }
    Header header() const noexcept;
    std::uint64_t count() const noexcept { return header().count; }
    std::uint64_t bytes() const noexcept { return blob_size(blob_); }  // 0 without blob

    // The stored (encoded) bytes of the entry at `position`, and where its entry starts.
    static std::string_view stored_at(const Header& h, std::uint64_t position) noexcept;
    static std::uint64_t offset_at(const Header& h, std::uint64_t position) noexcept;

    // (payload offset, position) of the member, or (-1, 0).
    static std::pair<std::int64_t, std::uint64_t> find_member(const EncodedString& member, const Header& h,
                                                              std::uint8_t tag) noexcept;
    // Whether the member is present; false for members that cannot be in the small form.
    bool contains(std::string_view member, StringEncodingOptions options) const;
    // Position of the member or -1.
    std::int64_t position_of(std::string_view member, StringEncodingOptions options) const;

    bool erase(std::string_view member, StringEncodingOptions options);
    // Removes the member at `position`; the later members move down by one.
    void erase_at(std::uint64_t position);
    // Builds (but does not install) the blob without the entries at `positions` (ascending,
    // distinct); null when nothing would be left. Throws MaxMemoryExceeded with nothing changed.
    char* build_without(std::span<const std::uint64_t> positions) const;
    // Installs a blob built by build_without, freeing the current one. Never throws.
    void install(char* blob) noexcept {
        free_blob(blob_);
        blob_ = blob;
    }

    AddResult add_many(std::span<const std::string_view> members, std::uint64_t limit,
                       StringEncodingOptions options);
    void replace_with_entries(std::span<const PendingEntry> entries);

    // Throws std::logic_error naming the first broken invariant.
    void check_invariants(StringEncodingOptions options) const;

private:
    char* blob_ = nullptr;
};

}  // namespace skelda::core
