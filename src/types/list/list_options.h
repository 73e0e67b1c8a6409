#pragma once
// The settings every list of one keyspace shares; the Store derives them from its StoreOptions.

#include <cstdint>

#include "foundation/growth.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

enum class ListImplementation : std::uint8_t { pma = 0, segmented = 1 };

struct ListOptions {
    ListImplementation implementation = ListImplementation::segmented;
    std::uint64_t chunk_bytes = 2097152;
    std::uint64_t listpack_max_entries = 32;
    double max_density = 0.97;
    double resize_growth = kQuarterPowerOfTwo;
    StringEncodingOptions string_encoding{};
    StringCompressionMode compression = StringCompressionMode::allow;
};

}  // namespace skelda::core
