// AVX2 back-end: 16-byte groups with VEX-encoded compares, 32-byte blocks
// for the byte scans, and the word matcher as two 8-lane compares whose
// float sign masks give eight bits each.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

#include "foundation/simd_backend.h"

#define XXH_INLINE_ALL
// Must precede the include: it makes the inlined xxHash use its AVX2 code instead of choosing by
// compiler flags.
#define XXH_VECTOR 2
#include <xxhash.h>

namespace skelda::core::simd::avx2 {
namespace {

// Bit i of the result is set when group[i] equals value. Reads 16 bytes, at any alignment.
std::uint16_t match_bytes_16(const std::uint8_t* group, std::uint8_t value) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    const __m128i equal = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
    return static_cast<std::uint16_t>(_mm_movemask_epi8(equal));
}

// Bit i of the result stands for words[i]. The float movemask takes one sign bit per 32-bit lane,
// where a byte movemask would give four. A match in word 10 is lane 2 of `hi`, and the shift by 8
// moves it to bit 10.
std::uint16_t match_hash_group_16(const std::uint32_t* words, std::uint32_t value) {
    const __m256i needle = _mm256_set1_epi32(static_cast<int>(value));
    const auto* p = reinterpret_cast<const __m256i*>(words);
    const __m256i lo = _mm256_cmpeq_epi32(_mm256_loadu_si256(p + 0), needle);
    const __m256i hi = _mm256_cmpeq_epi32(_mm256_loadu_si256(p + 1), needle);
    const unsigned lo_mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lo)));
    const unsigned hi_mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(hi)));
    return static_cast<std::uint16_t>(lo_mask | (hi_mask << 8));
}

// Compares 32-byte blocks, then at most one 16-byte block, then leaves up to 15 bytes to memcmp,
// so nothing past n is read. For n = 55 the steps are 32, 16 and 7.
bool bytes_equal_n(const void* a, const void* b, std::size_t n) {
    const auto* pa = static_cast<const char*>(a);
    const auto* pb = static_cast<const char*>(b);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + i));
        if (static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(va, vb))) != 0xFFFFFFFFu) {
            return false;
        }
    }
    if (i + 16 <= n) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) != 0xFFFF) {
            return false;
        }
        i += 16;
    }
    return i == n || std::memcmp(pa + i, pb + i, n - i) == 0;
}

// `start` and the result are both offsets from `data`, not from each other.
std::size_t find_byte(const char* data, std::size_t size, char c, std::size_t start) {
    if (start >= size) {
        return kNotFound;
    }
    const __m256i needle = _mm256_set1_epi8(c);
    std::size_t i = start;
    for (; i + 32 <= size; i += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, needle)));
        if (mask != 0) {
            // Bit k of the mask is byte k of the block, so the lowest set bit is the first match.
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    for (; i < size; ++i) {
        if (data[i] == c) {
            return i;
        }
    }
    return kNotFound;
}

std::size_t find_crlf(const char* data, std::size_t size, std::size_t start) {
    if (start >= size) {
        return kNotFound;
    }
    const __m256i cr = _mm256_set1_epi8('\r');
    std::size_t i = start;
    for (; i + 32 <= size; i += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, cr)));
        while (mask != 0) {
            const std::size_t p = i + static_cast<std::size_t>(__builtin_ctz(mask));
            // The next byte is read from the input, not from the block, so a pair split over two
            // blocks is found: CR at offset 31, LF at 32. The bound covers a CR that is the last
            // byte.
            if (p + 1 < size && data[p + 1] == '\n') {
                return p;
            }
            // Clears the lowest set bit, moving on to the next CR of the block.
            mask &= mask - 1;
        }
    }
    // Stops one byte early, since a CR in the last position has no LF after it.
    for (; i + 1 < size; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            return i;
        }
    }
    return kNotFound;
}

// Takes four words at a time and the remaining 0 to 3 singly, so no word beyond count is touched.
void or_u64_words(std::uint64_t* dst, const std::uint64_t* src, std::size_t count) {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        auto* d = reinterpret_cast<__m256i*>(dst + i);
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        _mm256_storeu_si256(d, _mm256_or_si256(_mm256_loadu_si256(d), s));
    }
    for (; i < count; ++i) {
        dst[i] |= src[i];
    }
}

std::uint64_t hash_bytes(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

// Requires dst to be 32-byte aligned, as the streaming store faults otherwise; src may have any
// alignment. Two stores of 32 bytes make up one line.
void stream_lines_64(void* dst, const void* src, std::size_t lines) {
    auto* d = static_cast<__m256i*>(dst);
    const auto* s = static_cast<const __m256i*>(src);
    for (std::size_t i = 0; i < lines * 2; ++i) _mm256_stream_si256(d + i, _mm256_loadu_si256(s + i));
    // Streaming stores are weakly ordered; the fence puts them before any later store, such as one
    // that publishes the copied data to another thread.
    _mm_sfence();
}

// The initialisers are positional and must follow the field order of BackendDispatch.
// match_bytes_16 fills two of its slots.
constexpr BackendDispatch kTable{
    Model::avx2, 16,        match_bytes_16, match_hash_group_16, match_bytes_16,  bytes_equal_n,
    find_byte,   find_crlf, or_u64_words,   hash_bytes,          stream_lines_64,
};

}  // namespace

const BackendDispatch& backend_dispatch() { return kTable; }

}  // namespace skelda::core::simd::avx2

#endif
