#pragma once

// LinearHashArena<Meta>: the fixed, pre-touched pool from which real-time indexes take their
// buckets. Everything is allocated, charged and zero-filled once, at construction; taking and
// returning buckets afterwards never allocates, so an insertion into a real-time index never
// waits for the operating system.
//
// A bucket (pool number p, 0xFFFFFFFF = none) has a 64-byte hash array (16 u32) and a record
// (LinearHashBucketRecord) kept in two separate blocks at the same position, so a lookup
// filters 16 stored hashes before it touches a record. The pool is built in units of nominally
// 2 MiB, each holding the largest multiple of 256 buckets whose hash arrays and records fit:
//
//   unit u:  hash block  [ h(p0) h(p0+1) ... ]     record block  [ r(p0) r(p0+1) ... ]
//
// Buckets are handed out in runs of 2^k buckets (k = 0..8) by a buddy allocator inside
// chunks of 256 buckets; a run handle is the pool number of its first bucket. Two side pools
// hold primary directories (512 u32 each) and directory tables (table_length u32 each).
//
// Invariants (check_invariants checks exactly these):
//   (1) a chunk is listed in free list k exactly when its order-k bitmap is not zero, and its
//       position entry k says where.
//   (2) no two free runs overlap, and two free buddies never both sit at the same order (they
//       are merged into one run of the next order).
//   (3) free buckets (sum of the free runs) + buckets_in_use == bucket_capacity.
//   (4) directories_in_use <= directories_issued <= directory_count, likewise for tables.
//
// Memory and failure: construction charges every block (whole pages) before allocating it;
// MaxMemoryExceeded or a size error leaves nothing allocated. A request the pool cannot serve
// returns kNone or throws the pool's std::length_error and leaves the pool unchanged.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/index_meta.h"

namespace skelda::core {

// The record half of a bucket. 80 bytes with 4-byte metas, 112 with KeyMeta.
template <class Meta>
struct LinearHashBucketRecord {
    Meta metas[16];
    std::uint32_t next;       // next overflow bucket of the chain, kNoBucket for none
    std::uint32_t prev;       // previous overflow bucket, kNoBucket when it is the primary
    std::uint32_t home;       // the primary bucket number of the chain
    std::uint16_t occupancy;  // bit i: slot i is full
    std::uint8_t count;       // full slots
};
static_assert(sizeof(LinearHashBucketRecord<ZSetMemberMeta>) == 80);
static_assert(sizeof(LinearHashBucketRecord<KeyMeta>) == 112);

inline constexpr std::uint32_t kNoBucket = 0xFFFFFFFF;

// Error texts of the real-time index and its arena (all std::length_error).
inline constexpr const char* kRtArenaTooLarge = "real-time hash index arena is too large";
inline constexpr const char* kRtArenaOverflowExhausted =
    "real-time hash index arena is fragmented or exhausted; increase --rt-hash-index-bytes";
inline constexpr const char* kRtArenaNoPrimaryExtent =
    "real-time hash index arena has no contiguous primary extent; increase --rt-hash-index-bytes";
inline constexpr const char* kRtDirectoryPoolExhausted =
    "real-time hash primary-directory pool exhausted; increase --rt-hash-index-bytes";
inline constexpr const char* kRtDirectoryTablePoolExhausted =
    "real-time hash primary-directory table pool exhausted; increase --rt-hash-index-bytes";

template <class Meta>
class LinearHashArena {
public:
    using Record = LinearHashBucketRecord<Meta>;

    static constexpr std::uint64_t kUnitBytes = 2 * 1024 * 1024;
    static constexpr std::uint64_t kChunkBuckets = 256;
    static constexpr unsigned kMaxOrder = 8;
    static constexpr unsigned kOrders = 9;
    static constexpr std::uint64_t kHashBytes = 16 * sizeof(std::uint32_t);
    static constexpr std::uint64_t kBucketsPerUnit =
        kUnitBytes / (kHashBytes + sizeof(Record)) / kChunkBuckets * kChunkBuckets;
    static constexpr std::uint64_t kChunksPerUnit = kBucketsPerUnit / kChunkBuckets;
    static constexpr std::uint64_t kHashBlockBytes = kBucketsPerUnit * kHashBytes;
    static constexpr std::uint64_t kRecordBlockBytes = kBucketsPerUnit * sizeof(Record);
    // Keeps every pool number below 0xFFFFFFFF (the "none" value).
    static constexpr std::uint64_t kMaxUnits = (std::uint64_t{0xFFFFFFFF} - 1) / kBucketsPerUnit;
    static constexpr std::uint64_t kMaxArenaBytes = kMaxUnits * kUnitBytes;
    static constexpr std::uint64_t kDefaultUnits = 8;
    static constexpr std::uint64_t kDirectoryEntries = 512;
    static constexpr std::uint64_t kBucketsPerDirectory = 572;
    static constexpr std::uint32_t kNone = kNoBucket;

    struct ChunkRecord {
        std::uint64_t bitmaps[13];  // order k at word kBitmapWord[k]; 256 >> k bits
        std::int32_t positions[kOrders];
    };

    // Field order as the memory report reads them.
    std::vector<std::shared_ptr<char[]>> hash_blocks;
    std::vector<std::shared_ptr<char[]>> record_blocks;
    std::vector<ChunkRecord> chunks;
    std::array<std::vector<std::uint32_t>, kOrders> free_lists;
    std::shared_ptr<char[]> directory_pool;
    std::shared_ptr<char[]> directory_table_pool;
    std::uint64_t bucket_capacity = 0;
    std::uint64_t chunk_count = 0;
    std::uint64_t buckets_in_use = 0;
    std::uint64_t primary_buckets_in_use = 0;
    std::uint64_t directory_count = 0;
    std::uint64_t table_length = 0;
    std::uint64_t directories_issued = 0;
    std::uint64_t directories_in_use = 0;
    std::uint64_t directory_pool_bytes = 0;
    std::uint32_t free_directory_head = kNone;
    std::uint64_t table_count = 0;
    std::uint64_t tables_issued = 0;
    std::uint64_t tables_in_use = 0;
    std::uint64_t table_pool_bytes = 0;
    std::uint32_t free_table_head = kNone;

    // Builds ceil(bytes / 2 MiB) units (8 when bytes is 0). Throws std::length_error
    // kRtArenaTooLarge beyond kMaxArenaBytes, or MaxMemoryExceeded from the budget.
    explicit LinearHashArena(std::uint64_t bytes);
    LinearHashArena(const LinearHashArena&) = delete;
    LinearHashArena& operator=(const LinearHashArena&) = delete;

    static std::uint64_t units_for(std::uint64_t bytes);

    // A free run of 2^order buckets (order 0..8), or kNone when no free run of that order or
    // larger exists. Counts the run in buckets_in_use (and primary_buckets_in_use for a
    // primary segment or extent).
    std::uint32_t alloc_run(unsigned order, bool primary = false) noexcept;
    // Returns a run taken by alloc_run with the same order and kind, merging it with free
    // buddies, and lowers the counters.
    void release_run(std::uint32_t handle, unsigned order, bool primary = false) noexcept;

    // Directory and table slots; throw the pool messages when none is left.
    std::uint32_t take_directory();
    void release_directory(std::uint32_t number) noexcept;
    std::uint32_t take_directory_table();
    void release_directory_table(std::uint32_t number) noexcept;

    std::uint32_t* directory(std::uint32_t number) const noexcept {
        return reinterpret_cast<std::uint32_t*>(directory_pool.get()) +
               std::uint64_t{number} * kDirectoryEntries;
    }
    std::uint32_t* directory_table(std::uint32_t number) const noexcept {
        return reinterpret_cast<std::uint32_t*>(directory_table_pool.get()) +
               std::uint64_t{number} * table_length;
    }

    std::uint32_t* bucket_hashes(std::uint32_t pool) const noexcept {
        const std::uint64_t unit = pool / kBucketsPerUnit;
        const std::uint64_t pos = pool % kBucketsPerUnit;
        return reinterpret_cast<std::uint32_t*>(hash_blocks[unit].get()) + pos * 16;
    }
    Record* bucket_record(std::uint32_t pool) const noexcept {
        const std::uint64_t unit = pool / kBucketsPerUnit;
        const std::uint64_t pos = pool % kBucketsPerUnit;
        return reinterpret_cast<Record*>(record_blocks[unit].get()) + pos;
    }

    // Buckets not handed out.
    std::uint64_t free_buckets() const noexcept;
    // Allocated bytes: blocks, side pools and the capacity of the bookkeeping vectors.
    std::uint64_t allocated_bytes() const noexcept;

    // Throws std::logic_error naming the first broken invariant of the header comment.
    void check_invariants() const;

private:
    static constexpr unsigned kBitmapWord[kOrders] = {0, 4, 6, 7, 8, 9, 10, 11, 12};

    bool test_bit(const ChunkRecord& c, unsigned order, std::uint64_t i) const noexcept {
        return (c.bitmaps[kBitmapWord[order] + i / 64] >> (i % 64)) & 1;
    }
    bool has_free(const ChunkRecord& c, unsigned order) const noexcept;
    void set_free(std::uint32_t chunk, unsigned order, std::uint64_t i) noexcept;
    void clear_free(std::uint32_t chunk, unsigned order, std::uint64_t i) noexcept;
    void list_remove(std::uint32_t chunk, unsigned order) noexcept;
};

extern template class LinearHashArena<ZSetMemberMeta>;
extern template class LinearHashArena<KeyMeta>;

}  // namespace skelda::core
