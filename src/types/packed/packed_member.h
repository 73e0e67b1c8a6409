#pragma once
// Member keys of packed sorted sets: signed 32-bit integers, signed 64-bit integers and 16-byte
// UUIDs. The traits below give each key type its parser, its order (`less`), its member-table hash
// and its canonical text; the packed tree and the packed index are templates over them.
//
// Two texts that parse to one key name one member (7 and 007; a UUID in either case, with or
// without dashes). Parsing never allocates and never throws: invalid text gives an empty result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace skelda::core::detail {

// The 16 bytes of a UUID in the order its text writes them. Comparing them as unsigned bytes
// (memcmp order) orders UUIDs like their canonical texts. Deliberately without a default member
// initializer so that arrays of keys stay trivially default-constructible.
struct PackedUuid {
    std::array<std::uint8_t, 16> bytes;

    friend bool operator==(const PackedUuid&, const PackedUuid&) = default;
};

// The splitmix64 finalizer every member-table hash ends with.
constexpr std::uint64_t packed_hash_finalize(std::uint64_t z) noexcept {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Longest canonical integer text: "-9223372036854775808".
inline constexpr std::size_t kPackedIntegerTextCapacity = 20;
// Canonical UUID text: 36 characters, lower-case hex, dashes at 8, 13, 18 and 23.
inline constexpr std::size_t kPackedUuidTextLength = 36;

// Room for the canonical text of any packed member.
inline constexpr std::size_t kPackedTextCapacity = kPackedUuidTextLength;

// Writes the shortest decimal text of `value` to `out` (room for kPackedIntegerTextCapacity
// characters) and returns its length.
std::size_t format_packed_integer(std::int64_t value, char* out) noexcept;
// Writes the 36 characters of the canonical text of `key` to `out`.
void format_packed_uuid(const PackedUuid& key, char* out) noexcept;

std::optional<PackedUuid> parse_packed_uuid(std::string_view text) noexcept;

// Decimal text with an optional leading '-', digits only, leading zeros allowed, within the
// key's signed range. Defined for int and long only.
template <class Int>
std::optional<Int> parse_packed_integer(std::string_view text) noexcept;

template <class Int>
struct PackedIntegerTraits {
    static_assert(std::is_same_v<Int, int> || std::is_same_v<Int, long>,
                  "packed integer members are int (32-bit) or long (64-bit)");
    using Key = Int;

    static std::optional<Int> parse(std::string_view text) noexcept {
        return parse_packed_integer<Int>(text);
    }
    static constexpr bool less(Int a, Int b) noexcept { return a < b; }
    // The canonical text, written into `buffer` (kPackedTextCapacity bytes).
    static std::string_view text_in(Int key, char* buffer) noexcept {
        return {buffer, format_packed_integer(static_cast<std::int64_t>(key), buffer)};
    }
    static std::string text(Int key) {
        char buffer[kPackedTextCapacity];
        return std::string(text_in(key, buffer));
    }

    // The key sign-extended to 64 bits, finalized.
    struct Hash {
        std::uint64_t operator()(Int key) const noexcept {
            return packed_hash_finalize(static_cast<std::uint64_t>(static_cast<std::int64_t>(key)));
        }
    };
};

struct PackedUuidHash {
    std::uint64_t operator()(const PackedUuid& key) const noexcept {
        std::uint64_t lo = 0;
        std::uint64_t hi = 0;
        for (int i = 7; i >= 0; --i) lo = (lo << 8) | key.bytes[static_cast<std::size_t>(i)];
        for (int i = 15; i >= 8; --i) hi = (hi << 8) | key.bytes[static_cast<std::size_t>(i)];
        return packed_hash_finalize((hi + 0x9e3779b97f4a7c15ULL + (lo << 6) + (lo >> 2)) ^ lo);
    }
};

struct PackedUuidTraits {
    using Key = PackedUuid;
    using Hash = PackedUuidHash;

    static std::optional<PackedUuid> parse(std::string_view text) noexcept { return parse_packed_uuid(text); }
    static bool less(const PackedUuid& a, const PackedUuid& b) noexcept {
        // Lexicographic over unsigned bytes, the order of memcmp.
        for (std::size_t i = 0; i < 16; ++i) {
            if (a.bytes[i] != b.bytes[i]) return a.bytes[i] < b.bytes[i];
        }
        return false;
    }
    static std::string_view text_in(const PackedUuid& key, char* buffer) noexcept {
        format_packed_uuid(key, buffer);
        return {buffer, kPackedUuidTextLength};
    }
    static std::string text(const PackedUuid& key) {
        char buffer[kPackedTextCapacity];
        return std::string(text_in(key, buffer));
    }
};

}  // namespace skelda::core::detail
