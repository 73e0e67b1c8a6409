#pragma once
// A column of per-id values (key slots, arena locations, lengths, type bytes) in segments that never
// move.
//
// A vector that doubles copies every element and faults in twice its size inside the one write
// that crosses its capacity, and a deque reallocates its map of nodes: at millions of keys either is
// a millisecond or more inside one request. Here the first kChunkBytes of elements lie in segments
// of 8, 8, 16, 32, ... elements (each doubling what is held), and every later segment is a page block
// of exactly kChunkBytes, which the server loop has the page-block reserve keep ready
// (Keyspace::prepare_next_block). Growing never copies, an element never moves (a reference stays
// valid until its element is popped or the column emptied), and a small column holds no more than
// twice its elements. A column of anything but numbers may hold pointers to allocations, so its
// segments are shown to a leak checker (alloc_pointer_page_block).
//
// Invariants: size() <= capacity(); segment j holds 8 elements for j = 0, 2^(j+2) for
// 1 <= j < kFirstWhole and kPerChunk from kFirstWhole on, so the first kFirstWhole segments hold
// kPerChunk elements together; elements at or above size() are unspecified.
//
// Failure: grow_for_one charges before it allocates; MaxMemoryExceeded or std::bad_alloc leave the
// elements and the capacity as they were (a growth of the segment table that succeeded before a
// refused segment stays, as with the arenas' block lists).

#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/memory_resource.h"
#include "foundation/page_block.h"

namespace skelda::core {

template <class T>
class ChunkedColumn {
    static_assert(std::is_trivially_copyable_v<T> && std::has_single_bit(sizeof(T)));

public:
    static constexpr std::uint64_t kChunkBytes = 64u << 10;

    ChunkedColumn() = default;
    // A copy would share the segments, so that a write through one column shows in the other:
    // owners that copy a column copy its elements into segments of their own.
    ChunkedColumn(const ChunkedColumn&) = delete;
    ChunkedColumn& operator=(const ChunkedColumn&) = delete;
    ChunkedColumn(ChunkedColumn&&) noexcept = default;
    ChunkedColumn& operator=(ChunkedColumn&&) noexcept = default;
    static constexpr std::uint64_t kPerChunk = kChunkBytes / sizeof(T);
    static constexpr unsigned kShift = std::countr_zero(kPerChunk);
    static constexpr std::uint64_t kMask = kPerChunk - 1;
    static constexpr unsigned kFirstWhole = kShift - 2;  // index of the first whole segment
    static_assert(kShift >= 4);
    // Numbers and enums; anything else may hold pointers to allocations.
    static constexpr bool kPlain = std::is_arithmetic_v<T> || std::is_enum_v<T>;

    T& operator[](std::uint64_t i) noexcept { return *at(i); }
    const T& operator[](std::uint64_t i) const noexcept { return *at(i); }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    // Whether the next segment is a whole chunk.
    bool grows_by_chunks() const noexcept { return capacity_ >= kPerChunk; }
    // The capacity after the next growth.
    std::uint64_t next_capacity() const noexcept { return capacity_ + next_segment(); }

    // Room for one more element.
    void grow_for_one() {
        if (size_ < capacity_) return;
        add_segment();
    }
    // Room for n elements in all: segments are added one by one until the capacity holds n, each
    // charged before it is made; a refusal keeps the segments added before it.
    void reserve(std::uint64_t n) {
        while (capacity_ < n) add_segment();
    }
    // Gives back the last segment when it and the one below it are whole chunks holding no element:
    // one segment at a time, so a column that shrinks by pops frees its memory in bounded steps, and
    // one empty chunk stays as slack against a pop and a push repeated at a chunk's edge.
    void release_spare_segment() noexcept {
        if (segments_.size() <= kFirstWhole || capacity_ - size_ < 2 * kPerChunk) return;
        segment_bytes_ -= page_block_size(segments_.back());
        segments_.pop_back();
        capacity_ -= kPerChunk;
    }
    // REQUIRES: size() < capacity().
    void push_back(const T& value) noexcept { *at(size_++) = value; }
    // REQUIRES: size() > 0. The segments stay.
    void pop_back() noexcept { --size_; }
    T& back() noexcept { return *at(size_ - 1); }
    // Empties the column; its segments stay for the next elements, as a vector's capacity does.
    void clear() noexcept { size_ = 0; }
    // Empties the column and gives its segments back.
    void release() noexcept { ChunkedColumn().swap(*this); }
    void swap(ChunkedColumn& other) noexcept {
        segments_.swap(other.segments_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(segment_bytes_, other.segment_bytes_);
        std::swap(table_bytes_, other.table_bytes_);
    }
    // Bytes held: the segments and the table of their addresses.
    std::uint64_t allocated_bytes() const noexcept { return segment_bytes_ + table_bytes_; }

private:
    // The next segment by the growth rule, its table entry charged and made first.
    void add_segment() {
        const std::uint64_t elements = next_segment();
        reserve_memory_vector_for_push(segments_, 1);
        table_bytes_ = sizeof(PageBlock) * segments_.capacity();
        // Room reserved: push_back cannot throw.
        segments_.push_back(kPlain ? alloc_page_block(elements * sizeof(T))
                                   : alloc_pointer_page_block(elements * sizeof(T)));
        segment_bytes_ += page_block_size(segments_.back());
        capacity_ += elements;
    }
    std::uint64_t next_segment() const noexcept {
        return capacity_ == 0 ? 8 : capacity_ < kPerChunk ? capacity_ : kPerChunk;
    }
    T* segment(std::uint64_t j) const noexcept { return reinterpret_cast<T*>(segments_[j].get()); }
    T* at(std::uint64_t i) const noexcept {
        if (i >= kPerChunk) [[likely]] {
            return segment(kFirstWhole - 1 + (i >> kShift)) + (i & kMask);
        }
        // Ids [2^(w-1), 2^w) lie in segment w - 3; the first eight in segment 0.
        const unsigned w = static_cast<unsigned>(std::bit_width(i | 7));
        return segment(w - 3) + (i & ((std::uint64_t{1} << (w == 3 ? 3 : w - 1)) - 1));
    }

    std::vector<PageBlock> segments_;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
    std::uint64_t segment_bytes_ = 0;
    std::uint64_t table_bytes_ = 0;
};

}  // namespace skelda::core
