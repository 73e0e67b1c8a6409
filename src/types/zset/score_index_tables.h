#pragma once
// Internal to the score index: growing its per-member and per-block tables.

#include <cstdint>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/memory_resource.h"

namespace skelda::core::detail {

// Grows a per-member or per-block table to n entries filled with `fill`, charging amortised growth.
template <class T>
void grow_filled(std::vector<T>& v, std::uint64_t n, T fill) {
    if (v.size() >= n) return;
    if (v.capacity() < n) {
        std::uint64_t want = v.capacity() * 2;
        if (want < n) want = n;
        if (want < 8) want = 8;
        reserve_memory_vector(v, want);
    }
    v.resize(n, fill);
}

// The same for a per-member column: whole segments at a time, never a copy of what is held.
template <class T>
void grow_filled(ChunkedColumn<T>& c, std::uint64_t n, T fill) {
    while (c.size() < n) {
        c.grow_for_one();
        c.push_back(fill);
    }
}

}  // namespace skelda::core::detail
