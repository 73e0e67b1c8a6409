// SSE2 back-end (x86-64 baseline): one 16-byte compare and a movemask per
// group; the word matcher narrows four 4-lane compares to one byte mask.

#if defined(__x86_64__)

#include <emmintrin.h>

#include <cstring>

#include "foundation/simd_backend.h"

#define XXH_INLINE_ALL
// Has to precede the include to take effect. XXH_INLINE_ALL gives this file its own private copy
// of xxHash, so the differing settings of the back-end files do not clash at link time.
#define XXH_VECTOR 1
#include <xxhash.h>

namespace skelda::core::simd::sse2 {
namespace {

// The load accepts any alignment. Equal bytes become 0xFF, and movemask collects the top bit of
// byte i into bit i.
std::uint16_t match_bytes_16(const std::uint8_t* group, std::uint8_t value) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    const __m128i equal = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
    return static_cast<std::uint16_t>(_mm_movemask_epi8(equal));
}

std::uint16_t match_hash_group_16(const std::uint32_t* words, std::uint32_t value) {
    const __m128i needle = _mm_set1_epi32(static_cast<int>(value));
    const auto* p = reinterpret_cast<const __m128i*>(words);
    const __m128i e0 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 0), needle);
    const __m128i e1 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 1), needle);
    const __m128i e2 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 2), needle);
    const __m128i e3 = _mm_cmpeq_epi32(_mm_loadu_si128(p + 3), needle);
    // Lanes are 0 or -1, which signed saturation keeps as they are.
    const __m128i lo = _mm_packs_epi32(e0, e1);
    const __m128i hi = _mm_packs_epi32(e2, e3);
    // Both packing steps keep lane order: a match in words[6] is lane 2 of e1, then 16-bit lane 6
    // of lo, then byte 6, and so sets bit 6.
    return static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
}

bool bytes_equal_n(const void* a, const void* b, std::size_t n) {
    const auto* pa = static_cast<const char*>(a);
    const auto* pb = static_cast<const char*>(b);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i));
        // All 16 bytes must match to give 0xFFFF; a difference in byte 3 alone gives 0xFFF7.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)) != 0xFFFF) {
            return false;
        }
    }
    // The tail of fewer than 16 bytes goes to memcmp, since a full load there could read past the
    // end of either buffer.
    return i == n || std::memcmp(pa + i, pb + i, n - i) == 0;
}

std::size_t find_byte(const char* data, std::size_t size, char c, std::size_t start) {
    // Rejecting such a start here also keeps i + 16 below from wrapping round and passing the loop
    // test.
    if (start >= size) {
        return kNotFound;
    }
    const __m128i needle = _mm_set1_epi8(c);
    std::size_t i = start;
    for (; i + 16 <= size; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
        if (mask != 0) {
            // The bit number is relative to the block: with i = 5 and mask 0x0010 the result is 9.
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
    const __m128i cr = _mm_set1_epi8('\r');
    std::size_t i = start;
    for (; i + 16 <= size; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, cr)));
        // Tries the CRs of the block in ascending order, so the first hit is the earliest pair.
        // For "a\rb\r\n" at the start of a block, the CR at 1 fails because 'b' follows it, its
        // bit is cleared, and the CR at 3 is returned.
        while (mask != 0) {
            const std::size_t p = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (p + 1 < size && data[p + 1] == '\n') {
                return p;
            }
            mask &= mask - 1;
        }
    }
    // A pair needs two bytes, so the last byte is never tried as a CR. A CR that ended the
    // previous block was already checked against the byte at i.
    for (; i + 1 < size; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            return i;
        }
    }
    return kNotFound;
}

void or_u64_words(std::uint64_t* dst, const std::uint64_t* src, std::size_t count) {
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        auto* d = reinterpret_cast<__m128i*>(dst + i);
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(d, _mm_or_si128(_mm_loadu_si128(d), s));
    }
    // With count 5, the loop handles words 0-3 and this handles word 4.
    if (i < count) {
        dst[i] |= src[i];
    }
}

std::uint64_t hash_bytes(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

void stream_lines_64(void* dst, const void* src, std::size_t lines) {
    auto* d = static_cast<__m128i*>(dst);
    const auto* s = static_cast<const __m128i*>(src);
    // Four 16-byte stores make up one line. _mm_stream_si128 faults on a destination that is not
    // 16-byte aligned, while the source may have any alignment.
    for (std::size_t i = 0; i < lines * 4; ++i) _mm_stream_si128(d + i, _mm_loadu_si128(s + i));
    // Streaming stores are weakly ordered: without the fence, another thread could see a later
    // store, such as a ready flag, before the copied bytes.
    _mm_sfence();
}

constexpr BackendDispatch kTable{
    Model::sse2, 16,        match_bytes_16, match_hash_group_16, match_bytes_16,  bytes_equal_n,
    find_byte,   find_crlf, or_u64_words,   hash_bytes,          stream_lines_64,
};

}  // namespace

// The table is a constant with static storage, so the reference stays valid for the whole run.
const BackendDispatch& backend_dispatch() { return kTable; }

}  // namespace skelda::core::simd::sse2

#endif
