#pragma once
// The command-name perfect hash, written by scripts/gen-command-name-hash from the 274 names of
// command_table_names.h; run it again after a change to the names. The hash of an upper-case
// name is its length plus the values of its bytes at the key positions that it has plus the
// value of its last byte. The slot layout is placed from these at compile time, and a static
// assertion there fails the build when two names meet.

#include <array>
#include <cstddef>
#include <cstdint>

namespace skelda::core::detail {

// Laid out by the generator.
// clang-format off
inline constexpr std::array<std::size_t, 10> kCommandNameKeyPositions = {0, 1, 2, 3, 7, 11, 12, 13, 17, 18};

inline constexpr std::size_t kCommandNameSlotCount = 1350;

inline constexpr std::array<std::uint16_t, 256> kCommandNameAssoValues = {{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 114, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 44, 127, 30, 27, 137, 37, 81, 137, 3, 0, 134, 63, 39, 141, 120,
    143, 50, 9, 139, 27, 86, 99, 120, 119, 110, 29, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
}};
// clang-format on

}  // namespace skelda::core::detail
