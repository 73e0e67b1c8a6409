#pragma once
// The type byte of a key, kept beside its value slot in the Keyspace. Its numbers are part of the
// snapshot format and of the command table's required-type column.

#include <cstdint>

namespace skelda::core {

enum class KeyType : std::uint8_t {
    string = 0,
    zset = 1,
    hash = 2,
    list = 3,
    set = 4,
    array = 5,
    packed_zset = 6,
};
inline constexpr unsigned kKeyTypeCount = 7;

}  // namespace skelda::core
