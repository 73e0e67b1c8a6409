// CRC-32C with the ARMv8 CRC32C instructions; this file alone is built with
// the +crc extension and runs only after the capability check.

#if defined(__aarch64__)

#include <arm_acle.h>

#include <cstring>

#include "foundation/simd_crc.h"

namespace skelda::core::simd::detail {

std::uint32_t hardware_checksum(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        crc = __crc32cd(crc, word);
    }
    for (; i < size; ++i) {
        crc = __crc32cb(crc, bytes[i]);
    }
    return ~crc;
}

}  // namespace skelda::core::simd::detail

#endif
