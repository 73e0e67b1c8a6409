#pragma once
// The settings every set of one keyspace shares; the Store derives them from its StoreOptions.

#include <cstdint>

#include "foundation/growth.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

struct SetOptions {
    double member_index_growth = kQuarterPowerOfTwo;
    std::uint64_t chunk_bytes = 2097152;
    StringEncodingOptions string_encoding{};
    std::uint64_t listpack_max_entries = 32;
};

}  // namespace skelda::core
