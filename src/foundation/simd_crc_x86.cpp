// CRC-32C with the SSE4.2 crc32 instruction; this file alone is built with
// -msse4.2 and runs only after the capability check.

#if defined(__x86_64__)

#include <nmmintrin.h>

#include <cstring>

#include "foundation/simd_crc.h"

namespace skelda::core::simd::detail {

std::uint32_t hardware_checksum(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint64_t crc = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        crc = _mm_crc32_u64(crc, word);
    }
    auto crc32 = static_cast<std::uint32_t>(crc);
    for (; i < size; ++i) {
        crc32 = _mm_crc32_u8(crc32, bytes[i]);
    }
    return ~crc32;
}

}  // namespace skelda::core::simd::detail

#endif
