#pragma once
// Association values of the command-name perfect hash, indexed by byte value: the hash of an
// upper-case name is its length plus the values of its bytes at the key positions that it has
// (0, 1, 2, 3, 7, 11, 12, 13, 17, 18) plus the value of its last byte. Any values that give each
// of the names in command_table.cpp its own slot in 0..1772 will do; the slot layout is placed
// from them at compile time, and a static assertion there fails the build when two names meet.

#include <array>
#include <cstdint>

namespace skelda::core::detail {

inline constexpr std::array<std::uint16_t, 256> kCommandNameAssoValues = {{
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 134, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 29, 121, 72, 60, 138, 148, 100, 9, 138, 0, 108, 109, 126, 3, 110,
    3, 50, 16, 145, 129, 145, 78, 61, 73, 138, 49, 0, 0, 0, 0, 0,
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

}  // namespace skelda::core::detail
