#pragma once
// The settings every array of one keyspace shares; the Store derives them from its StoreOptions.

#include <cstdint>

#include "foundation/growth.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

enum class ArrayImplementation : std::uint8_t { classic = 0, realtime = 1 };

struct ArrayOptions {
    ArrayImplementation implementation = ArrayImplementation::classic;
    std::uint64_t slice_slots = 4096;
    std::uint64_t directory_fanout = 0;  // 0: equal to slice_slots
    std::uint64_t initial_depth = 1;
    double dense_threshold = 0.25;
    double sparse_threshold = 0.1;
    std::uint64_t chunk_bytes = 2097152;
    double classic_growth = kQuarterPowerOfTwo;
    double realtime_growth = 2.0;
    StringEncodingOptions encoding{};
};

}  // namespace skelda::core
