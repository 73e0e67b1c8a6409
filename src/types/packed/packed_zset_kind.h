#pragma once
// The packed sorted-set representations, by key width and score width; 0 is the standard
// sorted set. The numbers are part of the snapshot format and of the command prefixes' table.

#include <cstdint>

namespace skelda::core {

enum class PackedZSetKind : std::uint8_t {
    standard = 0,
    int32_float32 = 1,
    int32_float64 = 2,
    int64_float32 = 3,
    int64_float64 = 4,
    uuid_float32 = 5,
    uuid_float64 = 6,
};

}  // namespace skelda::core
