#include "foundation/memory_resource.h"

#include <algorithm>
#include <iterator>

#include <stdexcept>

namespace skelda::core::detail {

TrackingMemoryResource::~TrackingMemoryResource() = default;

void* TrackingMemoryResource::do_allocate(std::size_t n, std::size_t alignment) {
    charge_active_budget(n);
    void* p = std::pmr::new_delete_resource()->allocate(n, alignment);
    bytes += n;
    allocations += 1;
    return p;
}

void TrackingMemoryResource::do_deallocate(void* p, std::size_t n, std::size_t alignment) {
    std::pmr::new_delete_resource()->deallocate(p, n, alignment);
    bytes -= n;
}

bool TrackingMemoryResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
    return this == &other;
}

namespace {

// Multiples of 8 up to 24, then of 16: at most about a fifth of a block is slack.
constexpr std::size_t kClassSizes[] = {8,   16,  24,  32,  48,  64,  80,  96,  112, 128, 160,
                                       192, 224, 256, 320, 384, 448, 512, 640, 768, 896, 1024};

// Chunk header: the next chunk of the class and this chunk's byte size (for the upstream).
struct ChunkHeader {
    void* next;
    std::size_t bytes;
};
static_assert(sizeof(ChunkHeader) == BlobPoolResource::kChunkAlignment);

// The class serving (n, alignment), or -1 when the blob goes straight upstream.
int size_class_of(std::size_t n, std::size_t alignment) {
    if (n > BlobPoolResource::kLargestPooledBlock || alignment > BlobPoolResource::kChunkAlignment) return -1;
    for (int i = 0; i < static_cast<int>(std::size(kClassSizes)); ++i) {
        if (kClassSizes[i] >= n && kClassSizes[i] % alignment == 0) return i;
    }
    return -1;
}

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
        const std::size_t block = kClassSizes[index];
        // The block is what stored data holds: charged whether it is new or freed before, so that
        // deletions make room again. May throw MaxMemoryExceeded; nothing has changed yet.
        charge_active_budget(block);
        if (c.free_list == nullptr) {
            const std::size_t bytes = sizeof(ChunkHeader) + c.next_blocks * block;
            // The rest of the chunk is idle until handed out, and charged then.
            ActiveMemoryBudget* const budget = active_memory_budget;
            active_memory_budget = nullptr;
            char* chunk;
            try {
                chunk = static_cast<char*>(upstream.allocate(bytes, kChunkAlignment));
            } catch (...) {
                active_memory_budget = budget;
                throw;
            }
            active_memory_budget = budget;
            *reinterpret_cast<ChunkHeader*>(chunk) = ChunkHeader{c.chunks, bytes};
            c.chunks = chunk;
            // Thread the new blocks onto the free list, lowest address first.
            for (std::size_t i = c.next_blocks; i-- > 0;) {
                void* b = chunk + sizeof(ChunkHeader) + i * block;
                *static_cast<void**>(b) = c.free_list;
                c.free_list = b;
            }
            c.next_blocks = std::min(c.next_blocks * 2, kMaxBlocksPerChunk);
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

void BlobPoolResource::do_deallocate(void* p, std::size_t n, std::size_t alignment) {
    requested -= n;
    live -= 1;
    const int index = size_class_of(n, alignment);
    if (index < 0) {
        in_use -= n;
        upstream.deallocate(p, n, alignment);
        return;
    }
    in_use -= kClassSizes[index];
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
