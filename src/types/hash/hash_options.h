#pragma once
// The settings every hash of one keyspace shares; the Store derives them from its StoreOptions.

#include <cstdint>

#include "foundation/growth.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

enum class HashImplementation : std::uint8_t { efficient = 0, rt = 1 };

struct HashOptions {
    double member_index_growth = kQuarterPowerOfTwo;
    std::uint64_t chunk_bytes = 2097152;
    bool compaction_knapsack = false;
    StringEncodingOptions string_encoding{};
    std::uint64_t compaction_work_budget = 32;
    std::int64_t listpack_max_entries = -1;
    std::uint64_t rt_index_bytes = 16777216;
};

}  // namespace skelda::core
