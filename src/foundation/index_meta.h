#pragma once

// What a slot of a member index stores: the dense id under which the owner keeps the member.
// Both forms are trivially copyable and all-zero when default-constructed, so a zeroed array
// of them is an array of unused slots.

#include <cstdint>

namespace skelda::core {

// A u32 member id (hash fields, set members, sorted-set members).
struct ZSetMemberMeta {
    std::uint32_t id = 0;

    void set(std::uint64_t value) noexcept { id = static_cast<std::uint32_t>(value); }
    std::uint64_t value() const noexcept { return id; }
};

// A 48-bit key id, stored as the low u32 word followed by the high u16 word (6 bytes, no
// padding) so that the key index costs 7 bytes per slot with its control byte.
#pragma pack(push, 1)
struct KeyMeta {
    std::uint32_t low = 0;
    std::uint16_t high = 0;

    void set(std::uint64_t value) noexcept {
        low = static_cast<std::uint32_t>(value);
        high = static_cast<std::uint16_t>(value >> 32);
    }
    std::uint64_t value() const noexcept { return (static_cast<std::uint64_t>(high) << 32) | low; }
};
#pragma pack(pop)

static_assert(sizeof(ZSetMemberMeta) == 4);
static_assert(sizeof(KeyMeta) == 6);

inline bool operator==(const ZSetMemberMeta& a, const ZSetMemberMeta& b) noexcept { return a.id == b.id; }
inline bool operator==(const KeyMeta& a, const KeyMeta& b) noexcept { return a.value() == b.value(); }

}  // namespace skelda::core
