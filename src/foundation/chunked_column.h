#pragma once
// A column of per-id values (key locations, type bytes) kept in page blocks of kChunkBytes.
//
// A vector that doubles copies every element and faults in twice its size inside the one write
// that crosses its capacity: at millions of keys that is milliseconds. Here the first chunk grows by
// doubling up to kChunkBytes (copying at most that), and every later chunk is a new page block of
// exactly kChunkBytes, so a growth never copies and never faults in more than one chunk; the server
// loop has the page-block reserve keep such a block ready (Keyspace::prepare_next_block).
//
// Invariants: size() <= capacity(); with more than one chunk every chunk holds kPerChunk elements;
// elements at or above size() are unspecified. Indexing is one load of the chunk's address and one
// of the element.
//
// Failure: grow_for_one charges before it allocates; MaxMemoryExceeded or std::bad_alloc leave the
// elements and the capacity as they were (a growth of the chunk table that succeeded before a
// refused chunk stays, as with the arenas' block lists).

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "foundation/memory_resource.h"
#include "foundation/page_block.h"

namespace skelda::core {

template <class T>
class ChunkedColumn {
    static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) & (sizeof(T) - 1)) == 0);

public:
    static constexpr std::uint64_t kChunkBytes = 64u << 10;
    static constexpr std::uint64_t kPerChunk = kChunkBytes / sizeof(T);
    static constexpr unsigned kShift = __builtin_ctzll(kPerChunk);
    static constexpr std::uint64_t kMask = kPerChunk - 1;

    T& operator[](std::uint64_t i) noexcept { return data(i >> kShift)[i & kMask]; }
    const T& operator[](std::uint64_t i) const noexcept { return data(i >> kShift)[i & kMask]; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    // Whether the next growth begins a whole chunk (rather than doubling the first one).
    bool grows_by_chunks() const noexcept { return capacity_ >= kPerChunk; }

    // The capacity after the next growth.
    std::uint64_t next_capacity() const noexcept {
        return capacity_ == 0 ? 8 : capacity_ < kPerChunk ? 2 * capacity_ : capacity_ + kPerChunk;
    }
    // Room for one more element.
    void grow_for_one() {
        if (size_ < capacity_) return;
        if (capacity_ < kPerChunk) {
            const std::uint64_t grown = next_capacity();
            PageBlock block = chunks_.empty()
                                  ? alloc_page_block(grown * sizeof(T))
                                  : grow_page_block(chunks_[0], size_ * sizeof(T), grown * sizeof(T));
            if (chunks_.empty()) reserve_memory_vector_for_push(chunks_, 1);
            const std::uint64_t table = sizeof(PageBlock) * chunks_.capacity();
            chunk_bytes_ += page_block_size(block) - (chunks_.empty() ? 0 : page_block_size(chunks_[0]));
            if (chunks_.empty()) {
                chunks_.push_back(std::move(block));  // room reserved: cannot throw
            } else {
                chunks_[0] = std::move(block);
            }
            table_bytes_ = table;
            capacity_ = grown;
            return;
        }
        reserve_memory_vector_for_push(chunks_, 1);
        table_bytes_ = sizeof(PageBlock) * chunks_.capacity();
        chunks_.push_back(alloc_page_block(kChunkBytes));  // room reserved: cannot throw
        chunk_bytes_ += kChunkBytes;
        capacity_ += kPerChunk;
    }
    // REQUIRES: size() < capacity().
    void push_back(T value) noexcept { (*this)[size_++] = value; }
    // REQUIRES: size() > 0. The chunks stay.
    void pop_back() noexcept { --size_; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    void clear() noexcept { size_ = 0; }
    void swap(ChunkedColumn& other) noexcept {
        chunks_.swap(other.chunks_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(chunk_bytes_, other.chunk_bytes_);
        std::swap(table_bytes_, other.table_bytes_);
    }
    // Bytes held: the chunks and the table of their addresses.
    std::uint64_t allocated_bytes() const noexcept { return chunk_bytes_ + table_bytes_; }

private:
    T* data(std::uint64_t chunk) const noexcept { return reinterpret_cast<T*>(chunks_[chunk].get()); }

    std::vector<PageBlock> chunks_;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint64_t chunk_bytes_ = 0;
    std::uint64_t table_bytes_ = 0;
};

}  // namespace skelda::core
