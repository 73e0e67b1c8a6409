// AVX-512 (F, BW, VL) back-end: compares write mask registers directly, and
// masked loads finish each scan without reading past the end of the input.

#if defined(__x86_64__)

// GCC 12 reports its own _mm512_undefined_* placeholders (inlined from
// xxHash's AVX-512 loop) as uninitialised; they are don't-care lanes.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "foundation/simd_backend.h"

#define XXH_INLINE_ALL
// Must precede the include, so that the inlined xxHash takes its AVX-512 code.
#define XXH_VECTOR 3
#include <xxhash.h>

namespace skelda::core::simd::avx512 {
namespace {

// Lanes [0, n) of a 64-lane mask, n <= 64.
inline __mmask64 low_lanes(std::size_t n) { return n >= 64 ? ~__mmask64{0} : ((__mmask64{1} << n) - 1); }

// The compare yields the bit mask directly, with bit i for group[i]. Its 128-bit form needs both
// BW and VL.
std::uint16_t match_bytes_16(const std::uint8_t* group, std::uint8_t value) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
    return static_cast<std::uint16_t>(_mm_cmpeq_epi8_mask(bytes, _mm_set1_epi8(static_cast<char>(value))));
}

// Sixteen 32-bit words fill one register, so a single compare gives the whole result, with bit i
// for words[i].
std::uint16_t match_hash_group_16(const std::uint32_t* words, std::uint32_t value) {
    const __m512i lanes = _mm512_loadu_si512(words);
    return static_cast<std::uint16_t>(
        _mm512_cmpeq_epi32_mask(lanes, _mm512_set1_epi32(static_cast<int>(value))));
}

bool bytes_equal_n(const void* a, const void* b, std::size_t n) {
    const auto* pa = static_cast<const char*>(a);
    const auto* pb = static_cast<const char*>(b);
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i va = _mm512_loadu_si512(pa + i);
        const __m512i vb = _mm512_loadu_si512(pb + i);
        if (_mm512_cmpneq_epi8_mask(va, vb) != 0) {
            return false;
        }
    }
    if (i == n) {
        return true;
    }
    // Here 1 to 63 bytes remain. For n = 70 the tail is 6 bytes and the mask 0x3F.
    const __mmask64 tail = low_lanes(n - i);
    // Lanes outside the mask are not read from memory, so the load cannot fault beyond the input.
    // They become zero on both sides and thus compare equal.
    const __m512i va = _mm512_maskz_loadu_epi8(tail, pa + i);
    const __m512i vb = _mm512_maskz_loadu_epi8(tail, pb + i);
    return _mm512_cmpneq_epi8_mask(va, vb) == 0;
}

std::size_t find_byte(const char* data, std::size_t size, char c, std::size_t start) {
    if (start >= size) {
        return kNotFound;
    }
    const __m512i needle = _mm512_set1_epi8(c);
    for (std::size_t i = start; i < size; i += 64) {
        // All 64 lanes are valid until the last round, which covers what is left: size 100 from
        // start 0 gives a full block, then 36 lanes.
        const __mmask64 valid = low_lanes(size - i);
        const __m512i block = _mm512_maskz_loadu_epi8(valid, data + i);
        // The compare is masked as well, because the zeroed lanes past the end would otherwise
        // match when c is '\0'.
        const __mmask64 mask = _mm512_mask_cmpeq_epi8_mask(valid, block, needle);
        if (mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctzll(mask));
        }
    }
    return kNotFound;
}

std::size_t find_crlf(const char* data, std::size_t size, std::size_t start) {
    if (start >= size) {
        return kNotFound;
    }
    const __m512i cr = _mm512_set1_epi8('\r');
    for (std::size_t i = start; i < size; i += 64) {
        const __mmask64 valid = low_lanes(size - i);
        const __m512i block = _mm512_maskz_loadu_epi8(valid, data + i);
        std::uint64_t mask = _mm512_mask_cmpeq_epi8_mask(valid, block, cr);
        while (mask != 0) {
            const std::size_t p = i + static_cast<std::size_t>(__builtin_ctzll(mask));
            // Looks at the input rather than the block, so a CR in lane 63 still finds its LF in
            // the next block. The size check comes first and keeps a CR at the very end from
            // reading past it.
            if (p + 1 < size && data[p + 1] == '\n') {
                return p;
            }
            // This CR had no LF after it; dropping the lowest set bit leads to the next one in the
            // block.
            mask &= mask - 1;
        }
    }
    return kNotFound;
}

void or_u64_words(std::uint64_t* dst, const std::uint64_t* src, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m512i d = _mm512_loadu_si512(dst + i);
        const __m512i s = _mm512_loadu_si512(src + i);
        _mm512_storeu_si512(dst + i, _mm512_or_si512(d, s));
    }
    if (i < count) {
        // Between 1 and 7 words remain, so the mask fits eight lanes: 3 words left give 0b111.
        const __mmask8 tail = static_cast<__mmask8>((1u << (count - i)) - 1);
        const __m512i d = _mm512_maskz_loadu_epi64(tail, dst + i);
        const __m512i s = _mm512_maskz_loadu_epi64(tail, src + i);
        // The masked store leaves the words of dst beyond count unwritten.
        _mm512_mask_storeu_epi64(dst + i, tail, _mm512_or_si512(d, s));
    }
}

std::uint64_t hash_bytes(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

// Requires dst to be 64-byte aligned, stricter than the 32 bytes the AVX2 version needs, since one
// store writes a full line. The source is loaded unaligned.
void stream_lines_64(void* dst, const void* src, std::size_t lines) {
    auto* d = static_cast<__m512i*>(dst);
    const auto* s = static_cast<const char*>(src);
    for (std::size_t i = 0; i < lines; ++i) _mm512_stream_si512(d + i, _mm512_loadu_si512(s + 64 * i));
    // Orders the weakly ordered streaming stores before whatever the caller stores next.
    _mm_sfence();
}

// Positional like the AVX2 table: a change to the order of fields in BackendDispatch must be
// repeated here.
constexpr BackendDispatch kTable{
    Model::avx512, 16,        match_bytes_16, match_hash_group_16, match_bytes_16,  bytes_equal_n,
    find_byte,     find_crlf, or_u64_words,   hash_bytes,          stream_lines_64,
};

}  // namespace

const BackendDispatch& backend_dispatch() { return kTable; }

}  // namespace skelda::core::simd::avx512

#endif
