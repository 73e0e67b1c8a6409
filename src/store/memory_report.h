/*
 * Two plain counter structs that Store fills afresh on each call and returns by value; the
 * counters start at zero because the per-key walk adds to them.
 */
#pragma once
// What Store::memory_report and Store::memory_stats count.

#include <cstdint>

namespace skelda::core {

// The ten counters of Store::memory_report().
struct MemoryReport {
    // Value bytes, expiry set, keyspace structures and the pool's in-use bytes; the requested and
    // capacity figures below are not added.
    std::uint64_t total = 0;
    std::uint64_t reclaimable = 0;
    std::uint64_t hash_heap_allocated_bytes = 0;
    std::uint64_t blob_pool_requested_bytes = 0;
    std::uint64_t blob_pool_capacity_bytes = 0;
    // Capacity minus requested, or 0 when requested is the larger.
    std::uint64_t blob_pool_fragmentation_bytes = 0;
    std::uint64_t blob_pool_live_allocations = 0;
    std::uint64_t blob_pool_upstream_allocations = 0;
    std::uint64_t realtime_hash_index_pool_bytes = 0;
    std::uint64_t realtime_keyspace_index_pool_bytes = 0;
};

// Store::memory_stats(): a summary over sorted sets.
struct StoreMemoryStats {
    std::uint64_t reserved0 = 0;
    std::uint64_t zset_count = 0;
    std::uint64_t packed_zset_count = 0;
    std::uint64_t key_count = 0;
    std::uint64_t keyspace_bytes = 0;
    std::uint64_t reserved1 = 0;
    std::uint64_t reserved2 = 0;
    std::uint64_t zset_value_bytes = 0;
    // keyspace_bytes plus zset_value_bytes, nothing else.
    std::uint64_t total_bytes = 0;
};

}  // namespace skelda::core
