#pragma once
// Charging memory resources and budget-grown vectors.
//
// Every vector of stored data grows through `reserve_memory_vector` or
// `reserve_memory_vector_for_push`, which charge the active budget for exactly the capacity they
// add before reallocating. Small heap blobs (small collection forms, list leaves) come from
// `detail::blob_pool_resource()`, which charges the budget for every blob it hands out.
//
// Failure: a charge that does not fit throws MaxMemoryExceeded before any memory is taken; the
// vector (or the pool) is unchanged. Capacity given back is never credited.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <vector>

#include "foundation/memory.h"

namespace skelda::core {
namespace detail {

// Counts and charges: every allocation is charged to the active budget before it is made, then
// taken from the C allocator (what the global new/delete resource uses as well), so that a block
// can also be resized where it lies.
//   bytes:       bytes currently handed out
//   allocations: allocations ever made, resizes that grow included (never decremented)
class TrackingMemoryResource : public std::pmr::memory_resource {
public:
    std::uint64_t bytes = 0;
    std::uint64_t allocations = 0;

    ~TrackingMemoryResource() override;

    // Resizes a block of `old_n` bytes taken with at most the fundamental alignment to `new_n`
    // bytes, in place when the allocator can, keeping the first min(old_n, new_n) bytes. Growth
    // is charged (only the bytes added) before anything happens and throws MaxMemoryExceeded or
    // std::bad_alloc with the block untouched. A shrink never throws: should the allocator refuse
    // it, the block stays where it is, large enough.
    void* reallocate(void* p, std::size_t old_n, std::size_t new_n);

protected:
    void* do_allocate(std::size_t n, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t n, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;
};

// The process-wide pool of small blobs: size-class pools of up to 64
// blocks per chunk for blobs of at most 1,024 bytes, larger blobs straight from `upstream`. Every
// blob is charged its class block (large blobs their size) when handed out, from a new chunk or a
// freed block alike; the rest of a new chunk is not charged until its blocks are handed out. So a
// deletion makes room for later writes under a full ceiling; what the pool holds beyond `in_use`
// is at most what live blobs once held, plus one partly used chunk per class.
//   requested: bytes currently requested by the pool's users
//   live:      blobs currently allocated
// Not synchronised: the request thread alone uses it.
//
// The pools are our own rather than std::pmr::unsynchronized_pool_resource: that one (GCC 12) is
// left corrupt when its upstream throws, and here the upstream throws MaxMemoryExceeded whenever a
// client reaches the ceiling.
// Invariants: (1) every free block lies in a chunk of its own class and is on that class's free
// list once; (2) `upstream.bytes` = the bytes of all chunks + all large blobs outstanding.
// Failure: a refused chunk or large blob throws from allocate before anything changes.
class BlobPoolResource : public std::pmr::memory_resource {
public:
    static constexpr std::size_t kMaxBlocksPerChunk = 64;
    static constexpr std::size_t kLargestPooledBlock = 1024;
    // A class's first chunk holds one block: most classes serve few blobs at a time (a growing
    // list leaf passes through many classes), so idle blocks stay few.
    static constexpr std::size_t kFirstBlocksPerChunk = 1;
    static constexpr std::size_t kChunkAlignment = 16;
    // Block sizes: steps of 8 to 16 bytes at first, widening to 128 up to kLargestPooledBlock.
    static constexpr std::size_t kClassCount = 23;

    BlobPoolResource();
    ~BlobPoolResource() override;
    BlobPoolResource(const BlobPoolResource&) = delete;
    BlobPoolResource& operator=(const BlobPoolResource&) = delete;

    TrackingMemoryResource upstream;
    std::uint64_t requested = 0;
    std::uint64_t live = 0;
    // Bytes held by live blobs: their class blocks, and large blobs whole. What the ceiling counts of
    // the pool; free blocks in chunks are an idle reserve, as freed page blocks are.
    std::uint64_t in_use = 0;

    // Resizes a blob from `old_n` to `new_n` bytes (alignment 1), keeping its first
    // min(old_n, new_n) bytes. Between two sizes above kLargestPooledBlock the upstream resizes
    // the block where it lies when it can, charging only the bytes added, so a large blob that
    // grows does not leave a hole of its old size behind; such a shrink never throws. Otherwise a
    // new blob is taken, the bytes copied and the old one freed. A refusal throws before anything
    // changes.
    void* reallocate(void* p, std::size_t old_n, std::size_t new_n);

    // Blocks of one size; chunks grow 1, 2, 4, ... up to kMaxBlocksPerChunk blocks.
    struct SizeClass {
        void* free_list = nullptr;
        void* chunks = nullptr;  // singly linked through each chunk's header
        std::size_t next_blocks = kFirstBlocksPerChunk;
    };

protected:
    void* do_allocate(std::size_t n, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t n, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

private:
    SizeClass classes_[kClassCount];
};

// Created on first use, destroyed at program exit.
BlobPoolResource& blob_pool_resource();

// Cold paths of the vector templates, shared by every element type.
[[noreturn]] void throw_vector_byte_count_overflow();  // std::bad_array_new_length
[[noreturn]] void throw_vector_reserve_length();       // std::length_error "vector::reserve"

}  // namespace detail

// Ensures capacity for n elements, charging only the growth: (n - capacity) x element size. The
// new capacity is exactly n (never rounded up). Nothing happens when the capacity suffices.
template <class T, class Alloc>
void reserve_memory_vector(std::vector<T, Alloc>& v, std::size_t n) {
    const std::size_t capacity = v.capacity();
    if (capacity >= n) return;
    if (n > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) {
        detail::throw_vector_byte_count_overflow();
    }
    // Refuse an impossible size before charging for it.
    if (n > v.max_size()) detail::throw_vector_reserve_length();
    detail::charge_active_budget(static_cast<std::uint64_t>(n - capacity) * sizeof(T));
    v.reserve(n);
}

// Ensures room for one more element before a push: `hint` elements (1 when hint is 0) for a
// vector without capacity, else twice the capacity. A vector grown one push at a time is charged
// hint, hint, 2 hint, 4 hint, ... elements in turn.
template <class T, class Alloc>
void reserve_memory_vector_for_push(std::vector<T, Alloc>& v, std::size_t hint) {
    const std::size_t capacity = v.capacity();
    if (v.size() < capacity) return;
    std::size_t target;
    if (capacity == 0) {
        target = hint == 0 ? 1 : hint;
    } else {
        if (capacity > std::numeric_limits<std::size_t>::max() / 2) detail::throw_vector_reserve_length();
        target = capacity * 2;
    }
    reserve_memory_vector(v, target);
}

}  // namespace skelda::core
