#include "foundation/memory_resource.h"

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

BlobPoolResource::BlobPoolResource()
    : pool(std::pmr::pool_options{kMaxBlocksPerChunk, kLargestPooledBlock}, &upstream) {}

BlobPoolResource::~BlobPoolResource() = default;

void* BlobPoolResource::do_allocate(std::size_t n, std::size_t alignment) {
  void* p = pool.allocate(n, alignment);
  requested += n;
  live += 1;
  return p;
}

void BlobPoolResource::do_deallocate(void* p, std::size_t n, std::size_t alignment) {
  pool.deallocate(p, n, alignment);
  requested -= n;
  live -= 1;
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
