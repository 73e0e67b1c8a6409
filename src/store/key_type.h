#pragma once
// The type byte of a key, kept beside its value slot in the Keyspace. Its numbers are part of the
// snapshot format and of the command table's required-type column.

#include <cstdint>
#include <string_view>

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

// The name TYPE, SCAN's TYPE filter and the errors show: "string", "zset" (sorted sets, packed
// ones included), "hash", "list", "set", "array"; "none" for any other byte.
constexpr std::string_view key_type_name(KeyType type) noexcept {
    switch (type) {
        case KeyType::string: return "string";
        case KeyType::zset:
        case KeyType::packed_zset: return "zset";
        case KeyType::hash: return "hash";
        case KeyType::list: return "list";
        case KeyType::set: return "set";
        case KeyType::array: return "array";
    }
    return "none";
}

}  // namespace skelda::core
