/*
 * Hands out runs of 2^order buckets by buddy allocation, and directories and directory tables from
 * two fixed pools. All storage is charged and allocated in the constructor, so later calls only
 * move bookkeeping: a bitmap per chunk and order says which runs are free, and a list per order
 * names the chunks that have one. alloc_run splits larger runs and release_run merges them back,
 * both through set_free and clear_free, which keep bitmaps and lists in step. Released directories
 * and tables form linked lists threaded through their own entry 0.
 */
#include "foundation/linear_hash_arena.h"

#include <bit>
#include <cstring>
#include <string>

#include "foundation/memory.h"
#include "foundation/page_block.h"

namespace skelda::core {

namespace {

// A block of n bytes, charged in whole pages before it exists and written once so that its
// pages are resident before any index uses them.
std::shared_ptr<char[]> charged_filled_block(std::uint64_t n, int fill) {
    if (n == 0) return {};
    // The charge may throw, and at this point there is no block to give back.
    detail::charge_active_budget(page_block_alloc_bytes(n));
    std::shared_ptr<char[]> block = alloc_page_block_unchecked(n);
    std::memset(block.get(), fill, n);
    return block;
}

}  // namespace

// Zero selects the default size; other sizes round up to whole units, so kUnitBytes + 1 gives 2.
template <class Meta>
std::uint64_t LinearHashArena<Meta>::units_for(std::uint64_t bytes) {
    if (bytes == 0) return kDefaultUnits;
    if (bytes > kMaxArenaBytes) throw std::length_error(kRtArenaTooLarge);
    return (bytes + kUnitBytes - 1) / kUnitBytes;
}

template <class Meta>
LinearHashArena<Meta>::LinearHashArena(std::uint64_t bytes) {
    const std::uint64_t units = units_for(bytes);
    // Members release everything already built if a later step throws.
    hash_blocks.reserve(units);
    record_blocks.reserve(units);
    for (std::uint64_t u = 0; u < units; ++u) {
        hash_blocks.push_back(charged_filled_block(kHashBlockBytes, 0));
        record_blocks.push_back(charged_filled_block(kRecordBlockBytes, 0));
    }
    bucket_capacity = units * kBucketsPerUnit;
    chunk_count = units * kChunksPerUnit;
    ChunkRecord blank{};
    for (auto& p : blank.positions) p = -1;
    chunks.assign(chunk_count, blank);
    // A chunk appears at most once in each list, so this capacity is enough for good. The
    // push_back in set_free, which is noexcept, therefore never has to allocate.
    for (auto& list : free_lists) list.reserve(chunk_count);
    // From the last chunk down, so chunk 0 sits at the back of list 8 and is used first.
    for (std::uint64_t c = chunk_count; c-- > 0;) set_free(static_cast<std::uint32_t>(c), kMaxOrder, 0);

    directory_count = bucket_capacity / kBucketsPerDirectory;
    // 509 is the first capacity that yields a length of 1: 320 >> 6 is 5, and 512 >> 9 is 1. The
    // guard also keeps capacities below 189 from wrapping in the subtraction.
    table_length = bucket_capacity < 509 ? 0 : (((bucket_capacity - 189) >> 6) + 507) >> 9;
    table_count = directory_count;
    // The fill matters because take_directory hands out a never-used directory without
    // initializing it.
    directory_pool = charged_filled_block(directory_count * kDirectoryEntries * 4, 0xFF);
    directory_pool_bytes = directory_pool ? page_block_size(directory_pool) : 0;
    directory_table_pool = charged_filled_block(table_count * table_length * 4, 0xFF);
    table_pool_bytes = directory_table_pool ? page_block_size(directory_table_pool) : 0;
}

// A chunk has 256 buckets, so order 0 needs 256 bits in four words and order 1 needs 128 bits in
// two. From order 2 up, one word is enough.
template <class Meta>
bool LinearHashArena<Meta>::has_free(const ChunkRecord& c, unsigned order) const noexcept {
    if (order == 0) return (c.bitmaps[0] | c.bitmaps[1] | c.bitmaps[2] | c.bitmaps[3]) != 0;
    if (order == 1) return (c.bitmaps[4] | c.bitmaps[5]) != 0;
    return c.bitmaps[kBitmapWord[order]] != 0;
}

template <class Meta>
void LinearHashArena<Meta>::set_free(std::uint32_t chunk, unsigned order, std::uint64_t i) noexcept {
    ChunkRecord& c = chunks[chunk];
    // This must be tested before the bit is set; afterwards has_free would be true and the chunk
    // would never be listed.
    if (!has_free(c, order)) {
        c.positions[order] = static_cast<std::int32_t>(free_lists[order].size());
        free_lists[order].push_back(chunk);
    }
    c.bitmaps[kBitmapWord[order] + i / 64] |= std::uint64_t{1} << (i % 64);
}

// Mirror of set_free: the bit goes first, and the chunk leaves the list only if that was its last
// free run of this order. The bit must be set on entry.
template <class Meta>
void LinearHashArena<Meta>::clear_free(std::uint32_t chunk, unsigned order, std::uint64_t i) noexcept {
    ChunkRecord& c = chunks[chunk];
    c.bitmaps[kBitmapWord[order] + i / 64] &= ~(std::uint64_t{1} << (i % 64));
    if (!has_free(c, order)) list_remove(chunk, order);
}

// Removes in constant time by moving the last entry into the gap: taking chunk 4 out of [4, 7, 9]
// leaves [9, 7], with chunk 9 now at position 0. The -1 is written last because the chunk may
// itself be the last entry.
template <class Meta>
void LinearHashArena<Meta>::list_remove(std::uint32_t chunk, unsigned order) noexcept {
    auto& list = free_lists[order];
    const std::int32_t pos = chunks[chunk].positions[order];
    const std::uint32_t last = list.back();
    list[static_cast<std::size_t>(pos)] = last;
    chunks[last].positions[order] = pos;
    list.pop_back();
    chunks[chunk].positions[order] = -1;
}

// Takes a run from the smallest order that has one, or returns kNone. With only run 1 of order 4
// free in chunk 3 (buckets 16 to 31), a request for order 2 frees buckets 24 to 31 and 20 to 23
// and returns 3 * 256 + 16 = 784. The buckets' bytes are not cleared, so a reused run still holds
// its old contents.
template <class Meta>
std::uint32_t LinearHashArena<Meta>::alloc_run(unsigned order, bool primary) noexcept {
    if (order > kMaxOrder) return kNone;
    unsigned j = order;
    while (j <= kMaxOrder && free_lists[j].empty()) ++j;
    if (j > kMaxOrder) return kNone;
    const std::uint32_t chunk = free_lists[j].back();
    ChunkRecord& c = chunks[chunk];
    const unsigned word = kBitmapWord[j];
    const unsigned words = j == 0 ? 4 : (j == 1 ? 2 : 1);
    std::uint64_t i = 0;
    for (unsigned w = 0; w < words; ++w) {
        if (c.bitmaps[word + w] != 0) {
            i = w * 64 + static_cast<unsigned>(std::countr_zero(c.bitmaps[word + w]));
            break;
        }
    }
    clear_free(chunk, j, i);
    // Keep the lower half, free the upper half, down to the asked order.
    while (j > order) {
        --j;
        i <<= 1;
        set_free(chunk, j, i + 1);
    }
    buckets_in_use += std::uint64_t{1} << order;
    if (primary) primary_buckets_in_use += std::uint64_t{1} << order;
    return static_cast<std::uint32_t>(std::uint64_t{chunk} * kChunkBuckets + (i << order));
}

// The order and primary flag must be those given to alloc_run, or the counters and bitmaps go
// wrong. Releasing handle 784 at order 2 starts at run 4 of chunk 3, absorbs run 5, then run 3 of
// order 3, and ends as run 1 of order 4 if run 0 there is in use.
template <class Meta>
void LinearHashArena<Meta>::release_run(std::uint32_t handle, unsigned order, bool primary) noexcept {
    buckets_in_use -= std::uint64_t{1} << order;
    if (primary) primary_buckets_in_use -= std::uint64_t{1} << order;
    const std::uint32_t chunk = static_cast<std::uint32_t>(handle / kChunkBuckets);
    std::uint64_t i = (handle % kChunkBuckets) >> order;
    unsigned k = order;
    // i ^ 1 is the other half of the pair. A whole chunk has none, so merging stops at kMaxOrder.
    while (k < kMaxOrder && test_bit(chunks[chunk], k, i ^ 1)) {
        clear_free(chunk, k, i ^ 1);
        i >>= 1;
        ++k;
    }
    set_free(chunk, k, i);
}

template <class Meta>
std::uint32_t LinearHashArena<Meta>::take_directory() {
    std::uint32_t number;
    if (free_directory_head != kNone) {
        number = free_directory_head;
        free_directory_head = directory(number)[0];
        // release_directory has already reset the other entries, so only the link needs erasing.
        directory(number)[0] = kNone;
    } else {
        if (directories_issued >= directory_count) throw std::length_error(kRtDirectoryPoolExhausted);
        number = static_cast<std::uint32_t>(directories_issued++);
    }
    ++directories_in_use;
    return number;
}

template <class Meta>
void LinearHashArena<Meta>::release_directory(std::uint32_t number) noexcept {
    std::uint32_t* entries = directory(number);
    for (std::uint64_t i = 0; i < kDirectoryEntries; ++i) entries[i] = kNone;
    entries[0] = free_directory_head;
    free_directory_head = number;
    --directories_in_use;
}

// Unlike a directory, a table is filled when taken, which also erases the link in entry 0. That
// link must be read before the fill.
template <class Meta>
std::uint32_t LinearHashArena<Meta>::take_directory_table() {
    std::uint32_t number;
    if (free_table_head != kNone) {
        number = free_table_head;
        free_table_head = directory_table(number)[0];
    } else {
        // Small arenas have a table_count but a table_length of 0, and thus no pool to point into.
        if (tables_issued >= table_count || table_length == 0)
            throw std::length_error(kRtDirectoryTablePoolExhausted);
        number = static_cast<std::uint32_t>(tables_issued++);
    }
    std::uint32_t* entries = directory_table(number);
    for (std::uint64_t i = 0; i < table_length; ++i) entries[i] = kNone;
    ++tables_in_use;
    return number;
}

template <class Meta>
void LinearHashArena<Meta>::release_directory_table(std::uint32_t number) noexcept {
    directory_table(number)[0] = free_table_head;
    free_table_head = number;
    --tables_in_use;
}

// Recounts from the bitmaps, independently of buckets_in_use, so check_invariants can compare the
// two. A bit of order k stands for 2^k buckets.
template <class Meta>
std::uint64_t LinearHashArena<Meta>::free_buckets() const noexcept {
    std::uint64_t total = 0;
    for (const ChunkRecord& c : chunks) {
        for (unsigned k = 0; k < kOrders; ++k) {
            const unsigned words = k == 0 ? 4 : (k == 1 ? 2 : 1);
            for (unsigned w = 0; w < words; ++w) {
                total += static_cast<std::uint64_t>(std::popcount(c.bitmaps[kBitmapWord[k] + w])) << k;
            }
        }
    }
    return total;
}

// Vectors count by capacity, not size, since that is the memory they hold.
template <class Meta>
std::uint64_t LinearHashArena<Meta>::allocated_bytes() const noexcept {
    std::uint64_t total = 0;
    for (const auto& b : hash_blocks) total += page_block_size(b);
    for (const auto& b : record_blocks) total += page_block_size(b);
    total += directory_pool_bytes + table_pool_bytes;
    total += (hash_blocks.capacity() + record_blocks.capacity()) * sizeof(std::shared_ptr<char[]>);
    total += chunks.capacity() * sizeof(ChunkRecord);
    for (const auto& list : free_lists) total += list.capacity() * sizeof(std::uint32_t);
    return total;
}

// Throws std::logic_error at the first broken rule and changes nothing.
template <class Meta>
void LinearHashArena<Meta>::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("LinearHashArena invariant: " + what); };
    for (unsigned k = 0; k < kOrders; ++k) {
        const auto& list = free_lists[k];
        for (std::size_t pos = 0; pos < list.size(); ++pos) {
            if (list[pos] >= chunk_count ||
                chunks[list[pos]].positions[k] != static_cast<std::int32_t>(pos)) {
                fail("(1) free list " + std::to_string(k) + " position " + std::to_string(pos));
            }
        }
    }
    for (std::uint64_t ci = 0; ci < chunk_count; ++ci) {
        const ChunkRecord& c = chunks[ci];
        std::uint64_t covered[4] = {0, 0, 0, 0};  // buckets of the chunk covered by free runs
        for (unsigned k = 0; k < kOrders; ++k) {
            const bool listed = c.positions[k] >= 0;
            if (listed != has_free(c, k))
                fail("(1) chunk " + std::to_string(ci) + " order " + std::to_string(k));
            for (std::uint64_t i = 0; i < (kChunkBuckets >> k); ++i) {
                if (!test_bit(c, k, i)) continue;
                // Two free halves should have been merged by release_run.
                if (k < kMaxOrder && test_bit(c, k, i ^ 1))
                    fail("(2) unmerged buddies in chunk " + std::to_string(ci));
                // Run i of order k covers buckets i << k up to (i + 1) << k, so run 3 of order 1
                // covers 6 and 7.
                for (std::uint64_t b = i << k; b < (i + 1) << k; ++b) {
                    if ((covered[b / 64] >> (b % 64)) & 1)
                        fail("(2) overlapping free runs in chunk " + std::to_string(ci));
                    covered[b / 64] |= std::uint64_t{1} << (b % 64);
                }
            }
        }
    }
    if (free_buckets() + buckets_in_use != bucket_capacity) fail("(3) bucket count");
    if (primary_buckets_in_use > buckets_in_use) fail("(3) primary bucket count");
    if (directories_in_use > directories_issued || directories_issued > directory_count)
        fail("(4) directories");
    if (tables_in_use > tables_issued || tables_issued > table_count) fail("(4) tables");
}

// The member templates are defined in this source file, so another Meta type needs its own
// instantiation here to link.
template class LinearHashArena<ZSetMemberMeta>;
template class LinearHashArena<KeyMeta>;

}  // namespace skelda::core
