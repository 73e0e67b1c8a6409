/*
 * Packs a set's members into one pool-allocated blob and reads them back through the header's
 * counts, a tag per member and a table of payload offsets. Lookups encode the member, filter by
 * tag and compare stored bytes only where the tag agrees. Additions merge current entries with new
 * ones in per-thread scratch, and removals list the positions to leave out; both then build a
 * complete second blob that install swaps in. Positions and pointers taken from a header therefore
 * hold only until the next change.
 */
#include "types/set/set_listpack.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "foundation/member_index.h"
#include "foundation/memory_resource.h"
#include "foundation/simd.h"

namespace skelda::core {
namespace {

// Goes through memcpy because the offset table starts at byte 4 + N and so may lie at an odd
// address.
std::uint16_t load16(const char* p) noexcept {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
// Keeps only the low 16 bits; add_many's blob size check is what keeps payloads, counts and
// offsets within that range.
void store16(char* p, std::uint64_t v) noexcept {
    const auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
}

// Writes an entry's length prefix; returns the bytes written.
std::uint64_t write_prefix(char* at, std::uint64_t length) noexcept {
    if (length <= 127) {
        at[0] = static_cast<char>(length);
        return 1;
    }
    // The high bit marks the two-byte form. Length 300 (0x12C) is written as 0x81 0x2C, and
    // stored_at turns it back with (0x01 << 8) | 0x2C.
    at[0] = static_cast<char>((length >> 8) | 0x80);
    at[1] = static_cast<char>(length & 0xFF);
    return 2;
}

// The raw-length ceiling of members the small form can hold at all.
std::uint64_t raw_limit(StringEncodingOptions options) noexcept {
    return options.verbatim() ? kMaxEncodedBytes : kMaxRawTextBytes;
}

// Scratch of add_many, kept per thread between calls (never charged: it holds views only).
thread_local std::vector<SetListpack::PendingEntry> t_merged;
thread_local std::vector<EncodedString> t_incoming;

}  // namespace

// Returns uninitialised bytes. The caller must write the header before the blob can reach
// free_blob, which works out the size to return from that header. The counters move only after
// allocate succeeds, so a refused allocation leaves them unchanged.
char* SetListpack::alloc_blob(std::uint64_t payload, std::uint16_t count) {
    // Three members of 2 encoded bytes each make 3-byte entries, so the payload is 9 and the blob
    // 4 + 9 + 9 = 22 bytes.
    const std::uint64_t size = 4 + 3 * std::uint64_t{count} + payload;
    auto& pool = detail::blob_pool_resource();
    char* p = static_cast<char*>(pool.allocate(size, 1));
    pool.requested += size;
    pool.live += 1;
    return p;
}

std::uint64_t SetListpack::blob_size(const char* blob) noexcept {
    if (blob == nullptr) return 0;
    return 4 + 3 * std::uint64_t{load16(blob + 2)} + load16(blob);
}

void SetListpack::free_blob(char* blob) noexcept {
    if (blob == nullptr) return;
    // Read before deallocate, since the size lives in the blob itself.
    const std::uint64_t size = blob_size(blob);
    auto& pool = detail::blob_pool_resource();
    pool.deallocate(blob, size, 1);
    pool.requested -= size;
    pool.live -= 1;
}

void SetListpack::write_header(char* blob, std::uint64_t payload, std::uint64_t count) noexcept {
    store16(blob, payload);
    store16(blob + 2, count);
}

// Hashes the decoded bytes, so callers pass the member as sent and never its encoding; a tag
// computed from encoded bytes would make lookups miss.
std::uint8_t SetListpack::tag_of(std::string_view raw) noexcept {
    return static_cast<std::uint8_t>(detail::member_index_hash32(raw) & 0xFF);
}

SetListpack::Header SetListpack::header() const noexcept {
    Header h;
    // Without a blob the header stays at zero counts and null pointers, so loops bounded by count
    // do nothing.
    if (blob_ == nullptr) return h;
    h.payload = load16(blob_);
    h.count = load16(blob_ + 2);
    h.tags = reinterpret_cast<const std::uint8_t*>(blob_ + 4);
    h.offsets = blob_ + 4 + h.count;
    h.first = blob_ + 4 + 3 * std::uint64_t{h.count};
    return h;
}

std::uint64_t SetListpack::offset_at(const Header& h, std::uint64_t position) noexcept {
    return load16(h.offsets + 2 * position);
}

std::string_view SetListpack::stored_at(const Header& h, std::uint64_t position) noexcept {
    const char* e = h.first + offset_at(h, position);
    const auto b0 = static_cast<std::uint8_t>(e[0]);
    if ((b0 & 0x80) == 0) return {e + 1, b0};
    const std::uint64_t length = (std::uint64_t{b0 & 0x7Fu} << 8) | static_cast<std::uint8_t>(e[1]);
    return {e + 2, length};
}

// Equal tags only nominate candidates, as different members can share a low hash byte;
// equals_encoded decides. On a miss the second value is 0, which is also a valid position, so
// callers must test the first.
std::pair<std::int64_t, std::uint64_t> SetListpack::find_member(const EncodedString& member, const Header& h,
                                                                std::uint8_t tag) noexcept {
    const auto& simd = simd::detail::dispatch();
    const std::uint64_t width = simd.group_width;
    const std::uint64_t n = h.count;
    std::uint64_t s = 0;
    // Only whole groups are loaded, because the bytes after the last tag are offsets and could
    // pass for tags. With a width of 16 and 35 members, groups start at 0 and 16 and the loop
    // below takes positions 32 to 34.
    for (; s + width <= n; s += width) {
        // Each set bit of the mask is a matching tag within the group; m &= m - 1 clears the
        // lowest one, so candidates are tried in ascending position.
        for (std::uint32_t m = simd.match_fingerprint_group(h.tags + s, tag); m != 0; m &= m - 1) {
            const std::uint64_t i = s + static_cast<unsigned>(std::countr_zero(m));
            if (member.equals_encoded(stored_at(h, i)))
                return {static_cast<std::int64_t>(offset_at(h, i)), i};
        }
    }
    for (; s < n; ++s) {
        if (h.tags[s] == tag && member.equals_encoded(stored_at(h, s))) {
            return {static_cast<std::int64_t>(offset_at(h, s)), s};
        }
    }
    return {-1, 0};
}

std::int64_t SetListpack::position_of(std::string_view member, StringEncodingOptions options) const {
    if (blob_ == nullptr || member.size() > raw_limit(options)) return -1;
    // Compression is forbidden here as it is in add_many, so the probe is encoded under the same
    // rule as the entries it is compared with.
    const EncodedString encoded(member, options, StringCompressionMode::forbid);
    if (encoded.encoded_size() > kMaxEntryBytes) return -1;
    const auto found = find_member(encoded, header(), tag_of(member));
    return found.first < 0 ? -1 : static_cast<std::int64_t>(found.second);
}

bool SetListpack::contains(std::string_view member, StringEncodingOptions options) const {
    return position_of(member, options) >= 0;
}

bool SetListpack::erase(std::string_view member, StringEncodingOptions options) {
    if (blob_ == nullptr || member.size() > raw_limit(options)) return false;
    const EncodedString encoded(member, options, StringCompressionMode::forbid);
    if (encoded.encoded_size() > kMaxEntryBytes) return false;
    const Header h = header();
    const auto found = find_member(encoded, h, tag_of(member));
    if (found.first < 0) return false;
    erase_at(found.second);
    return true;
}

void SetListpack::erase_at(std::uint64_t position) {
    install(build_without(std::span<const std::uint64_t>(&position, 1)));
}

// Positions must ascend: the copy loop advances `skip` only when it meets the position it waits
// for. Given {2, 0}, entry 0 would be copied although the payload was sized without it,
// overrunning the new blob.
char* SetListpack::build_without(std::span<const std::uint64_t> positions) const {
    const Header h = header();
    if (positions.size() >= h.count) return nullptr;
    std::uint64_t removed_bytes = 0;
    for (const std::uint64_t p : positions) {
        const std::string_view s = stored_at(h, p);
        removed_bytes += prefix_bytes(s.size()) + s.size();
    }
    const std::uint64_t n = h.count - positions.size();
    const std::uint64_t payload = h.payload - removed_bytes;
    char* nb = alloc_blob(payload, static_cast<std::uint16_t>(n));
    write_header(nb, payload, n);
    auto* tags = reinterpret_cast<std::uint8_t*>(nb + 4);
    char* offsets = nb + 4 + n;
    char* out = nb + 4 + 3 * n;
    std::uint64_t cursor = 0;
    std::uint64_t j = 0;
    std::size_t skip = 0;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        if (skip < positions.size() && positions[skip] == i) {
            ++skip;
            continue;
        }
        const std::string_view s = stored_at(h, i);
        const std::uint64_t entry = prefix_bytes(s.size()) + s.size();
        tags[j] = h.tags[i];
        // Offsets are renumbered, not copied. Removing position 1 from 3-byte entries at 0, 3, 6
        // leaves entries at 0 and 3.
        store16(offsets + 2 * j, cursor);
        std::memcpy(out + cursor, h.first + offset_at(h, i), entry);
        cursor += entry;
        ++j;
    }
    return nb;
}

// All or nothing: each does_not_fit return comes before the blob is replaced, so the set keeps its
// members and the caller can turn to the full form.
SetListpack::AddResult SetListpack::add_many(std::span<const std::string_view> members, std::uint64_t limit,
                                             StringEncodingOptions options) {
    if (members.empty()) return {};
    const Header h = header();
    std::vector<PendingEntry>& merged = t_merged;
    std::vector<EncodedString>& incoming = t_incoming;
    merged.clear();
    incoming.clear();
    merged.reserve(h.count + members.size());
    incoming.reserve(members.size());  // no reallocation below: `fresh` pointers stay valid
    for (std::uint64_t i = 0; i < h.count; ++i) {
        const std::string_view s = stored_at(h, i);
        merged.push_back(PendingEntry{s, {}, nullptr, h.tags[i], static_cast<std::uint16_t>(s.size())});
    }
    const auto& simd = simd::detail::dispatch();
    std::uint64_t added = 0;
    for (const std::string_view m : members) {
        if (m.size() > raw_limit(options)) return {0, true};
        const EncodedString& e = incoming.emplace_back(m, options, StringCompressionMode::forbid);
        if (e.encoded_size() > kMaxEntryBytes) return {0, true};
        const std::uint8_t tag = tag_of(m);
        bool present = false;
        // The scan also covers members accepted earlier in this batch, so a member sent twice is
        // added and counted once.
        for (const PendingEntry& p : merged) {
            if (p.tag != tag) continue;
            // Existing entries are known only by their encoded bytes, while new ones still have
            // their raw bytes and can be compared directly.
            if (p.fresh == nullptr
                    ? e.equals_encoded(p.stored)
                    : p.raw.size() == m.size() && simd.bytes_equal_n(p.raw.data(), m.data(), m.size())) {
                present = true;
                break;
            }
        }
        if (present) continue;
        merged.push_back(PendingEntry{{}, m, &e, tag, e.encoded_size()});
        ++added;
    }
    const std::uint64_t n = merged.size();
    // Tested after duplicates are dropped: with a limit of 32, 30 members plus a batch of 5 of
    // which 3 are present gives 32 and still fits.
    if (n > limit) return {0, true};
    std::uint64_t payload = 0;
    for (const PendingEntry& p : merged) payload += prefix_bytes(p.length) + p.length;
    // Entries that fit singly may not fit together: two of 32,767 encoded bytes need 65,538
    // payload bytes with their prefixes.
    if (3 * n + payload + 4 > kMaxBlobBytes) return {0, true};
    replace_with_entries(merged);
    return {added, false};
}

void SetListpack::replace_with_entries(std::span<const PendingEntry> entries) {
    std::uint64_t payload = 0;
    for (const PendingEntry& p : entries) payload += prefix_bytes(p.length) + p.length;
    const std::uint64_t n = entries.size();
    if (n == 0) {
        install(nullptr);
        return;
    }
    char* nb = alloc_blob(payload, static_cast<std::uint16_t>(n));
    write_header(nb, payload, n);
    auto* tags = reinterpret_cast<std::uint8_t*>(nb + 4);
    char* offsets = nb + 4 + n;
    char* out = nb + 4 + 3 * n;
    std::uint64_t cursor = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const PendingEntry& p = entries[i];
        tags[i] = p.tag;
        store16(offsets + 2 * i, cursor);
        cursor += write_prefix(out + cursor, p.length);
        if (p.fresh != nullptr) {
            p.fresh->write_to(out + cursor);
        } else if (p.length != 0) {
            std::memcpy(out + cursor, p.stored.data(), p.length);
        }
        cursor += p.length;
    }
    // Must come last, as the `stored` views copied above point into the blob that install frees.
    install(nb);
}

void SetListpack::check_invariants(StringEncodingOptions options) const {
    auto fail = [](const char* what) {
        throw std::logic_error(std::string("SetListpack invariant: ") + what);
    };
    if (blob_ == nullptr) return;
    const Header h = header();
    if (h.count == 0) fail("(1) blob of an empty set");
    if (blob_size(blob_) > kMaxBlobBytes) fail("(1) blob size");
    std::uint64_t cursor = 0;
    std::vector<std::string> seen;
    for (std::uint64_t i = 0; i < h.count; ++i) {
        // The cursor starts at 0 and grows by at least the prefix byte per entry, so equality here
        // also proves that offsets strictly ascend.
        if (offset_at(h, i) != cursor) fail("(2) entries do not tile the payload");
        const std::string_view s = stored_at(h, i);
        cursor += prefix_bytes(s.size()) + s.size();
        if (cursor > h.payload) fail("(2) entry past the payload");
        const std::string value = EncodedStringView(s, {}, !options.verbatim()).to_string();
        if (tag_of(value) != h.tags[i]) fail("(3) tag");
        for (const std::string& other : seen) {
            if (other == value) fail("(3) duplicate member");
        }
        seen.push_back(value);
    }
    // Catches payload bytes left over after the last entry, which the check inside the loop cannot
    // see.
    if (cursor != h.payload) fail("(2) payload size");
}

}  // namespace skelda::core
