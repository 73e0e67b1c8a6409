#include "foundation/memory_resource.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace skelda::core::detail {

TrackingMemoryResource::~TrackingMemoryResource() = default;

void* TrackingMemoryResource::do_allocate(std::size_t n, std::size_t alignment) {
    charge_active_budget(n);
    void* p;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(n == 0 ? 1 : n);
    } else {
        // aligned_alloc wants a size that is a multiple of the alignment.
        const std::size_t rounded = n == 0 ? alignment : (n + alignment - 1) & ~(alignment - 1);
        if (rounded < n) throw std::bad_alloc();
        p = std::aligned_alloc(alignment, rounded);
    }
    if (p == nullptr) throw std::bad_alloc();
    bytes += n;
    allocations += 1;
    return p;
}

void TrackingMemoryResource::do_deallocate(void* p, std::size_t n, std::size_t) {
    std::free(p);
    bytes -= n;
}

void* TrackingMemoryResource::reallocate(void* p, std::size_t old_n, std::size_t new_n) {
    if (new_n > old_n) {
        charge_active_budget(new_n - old_n);
        void* q = std::realloc(p, new_n);
        if (q == nullptr) throw std::bad_alloc();
        bytes += new_n - old_n;
        allocations += 1;
        return q;
    }
    void* q = std::realloc(p, new_n == 0 ? 1 : new_n);
    bytes -= old_n - new_n;
    return q == nullptr ? p : q;
}

bool TrackingMemoryResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
    return this == &other;
}

namespace {

// Chunk header: the next chunk of the class and this chunk's byte size (for the upstream).
struct ChunkHeader {
    void* next;
    std::size_t bytes;
};
static_assert(sizeof(ChunkHeader) == BlobPoolResource::kChunkAlignment);

// Multiples of 8 up to 24, then of 16: at most about a fifth of a block is slack. And 648 = 8 + 128
// x 5, a full list leaf of integers (the commonest blob of a large list), which would waste 120
// bytes of a 768-byte block. No finer steps: every class more is one more size that a growing
// small collection passes through and leaves freed blocks behind in.
constexpr std::size_t kClassSizes[] = {8,16,24,32,48,64,80,96,112,128,160,192,224,256,320,384,448,512,640,648,768,896,1024};
static_assert(std::size(kClassSizes) == BlobPoolResource::kClassCount);
static_assert(kClassSizes[BlobPoolResource::kClassCount - 1] == BlobPoolResource::kLargestPooledBlock);

// The smallest class of at least 8 e bytes, for e = 0 .. 128: one load finds a blob's class.
constexpr auto kClassByEighths = [] {
    std::array<std::uint8_t, BlobPoolResource::kLargestPooledBlock / 8 + 1> table{};
    std::size_t c = 0;
    for (std::size_t e = 0; e < table.size(); ++e) {
        while (kClassSizes[c] < e * 8) ++c;
        table[e] = static_cast<std::uint8_t>(c);
    }
    return table;
}();

// The class serving (n, alignment), or -1 when the blob goes straight upstream. A 16-byte
// alignment takes the next class that is a multiple of 16 (the last one is), whose blocks lie on
// 16-byte boundaries in a chunk.
int size_class_of(std::size_t n, std::size_t alignment) noexcept {
    if (n > BlobPoolResource::kLargestPooledBlock || alignment > BlobPoolResource::kChunkAlignment) return -1;
    int index = kClassByEighths[(n + 7) >> 3];
    while (kClassSizes[index] % alignment != 0) ++index;
    return index;
}

constexpr std::size_t class_block(int index) noexcept { return kClassSizes[index]; }

// Chunks stop doubling at 64 blocks or 16 KiB of blocks, whichever comes first (never below one
// block): the last chunk of a class is mostly idle, and for the larger classes 64 blocks would be
// up to 64 KiB of it.
constexpr std::size_t kMaxChunkBlockBytes = 16 << 10;
constexpr std::size_t blocks_per_full_chunk(std::size_t block) noexcept {
    const std::size_t by_bytes = kMaxChunkBlockBytes / block;
    return by_bytes < 1 ? 1 : by_bytes < BlobPoolResource::kMaxBlocksPerChunk ? by_bytes : BlobPoolResource::kMaxBlocksPerChunk;
}
static_assert(blocks_per_full_chunk(8) == 64 && blocks_per_full_chunk(256) == 64);
static_assert(blocks_per_full_chunk(648) == 25 && blocks_per_full_chunk(1024) == 16);

}  // namespace

BlobPoolResource::BlobPoolResource() = default;

BlobPoolResource::~BlobPoolResource() {
    for (std::size_t i = 0; i < kClassCount; ++i) {
        void* chunk = classes_[i].chunks;
        while (chunk != nullptr) {
            auto* header = static_cast<ChunkHeader*>(chunk);
            void* next = header->next;
            upstream.deallocate(chunk, header->bytes, kChunkAlignment);
            chunk = next;
        }
    }
}

void* BlobPoolResource::do_allocate(std::size_t n, std::size_t alignment) {
    const int index = size_class_of(n, alignment);
    void* p;
    if (index < 0) {
        p = upstream.allocate(n, alignment);
    } else {
        SizeClass& c = classes_[index];
        const std::size_t block = class_block(index);
        // The block is what stored data holds: charged whether it is new or freed before, so that
        // deletions make room again. May throw MaxMemoryExceeded; nothing has changed yet.
        charge_active_budget(block);
        if (c.free_list == nullptr) {
            const std::size_t bytes = sizeof(ChunkHeader) + c.next_blocks * block;
            // The rest of the chunk is idle until handed out, and charged then.
            char* chunk;
            {
                const UnchargedScope uncharged;
                chunk = static_cast<char*>(upstream.allocate(bytes, kChunkAlignment));
            }
            *reinterpret_cast<ChunkHeader*>(chunk) = ChunkHeader{c.chunks, bytes};
            c.chunks = chunk;
            // Thread the new blocks onto the free list, lowest address first.
            for (std::size_t i = c.next_blocks; i-- > 0;) {
                void* b = chunk + sizeof(ChunkHeader) + i * block;
                *static_cast<void**>(b) = c.free_list;
                c.free_list = b;
            }
            c.next_blocks = std::min(c.next_blocks * 2, blocks_per_full_chunk(block));
        }
        p = c.free_list;
        c.free_list = *static_cast<void**>(p);
        in_use += block;
    }
    if (index < 0) in_use += n;
    requested += n;
    live += 1;
    return p;
}

void* BlobPoolResource::reallocate(void* p, std::size_t old_n, std::size_t new_n) {
    if (old_n > kLargestPooledBlock && new_n > kLargestPooledBlock) {
        void* q = upstream.reallocate(p, old_n, new_n);
        // Counted as one blob throughout: only its size moved.
        requested = requested - old_n + new_n;
        in_use = in_use - old_n + new_n;
        return q;
    }
    void* q = allocate(new_n, 1);
    std::memcpy(q, p, std::min(old_n, new_n));
    deallocate(p, old_n, 1);
    return q;
}

void BlobPoolResource::do_deallocate(void* p, std::size_t n, std::size_t alignment) {
    requested -= n;
    live -= 1;
    const int index = size_class_of(n, alignment);
    if (index < 0) {
        in_use -= n;
        upstream.deallocate(p, n, alignment);
        return;
    }
    in_use -= class_block(index);
    SizeClass& c = classes_[index];
    *static_cast<void**>(p) = c.free_list;
    c.free_list = p;
}

bool BlobPoolResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
    return this == &other;
}

BlobPoolResource& blob_pool_resource() {
    static BlobPoolResource resource;
    return resource;
}

void throw_vector_byte_count_overflow() { throw std::bad_array_new_length(); }

void throw_vector_reserve_length() { throw std::length_error("vector::reserve"); }

}  // namespace skelda::core::detail
