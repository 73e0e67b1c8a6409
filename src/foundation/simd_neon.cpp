// NEON back-end (aarch64). A mask is built branch-free: compare the 16 lanes,
// keep each lane's weight (1, 2, ..., 128 per half) and add each half
// horizontally, giving bit i for lane i.

#if defined(__aarch64__)

#include <arm_neon.h>

#include <cstring>

#include "foundation/simd_backend.h"

#define XXH_INLINE_ALL
// Must be defined before the include, because xxhash.h picks its accumulator code from it; the
// hash value is the same for every choice.
#define XXH_VECTOR 4
#include <xxhash.h>

namespace skelda::core::simd::neon {
namespace {

// Each lane must be 0x00 or 0xFF, since the AND keeps the lane's weight whole or drops it. The
// weights of one half sum to at most 255, so the byte-wide horizontal add cannot overflow. Matches
// in lanes 1 and 9 give lo = 2 and hi = 2, hence the mask 0x0202.
inline std::uint16_t lanes_to_mask(uint8x16_t equal) {
    static const std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t weighted = vandq_u8(equal, vld1q_u8(kWeights));
    const unsigned lo = vaddv_u8(vget_low_u8(weighted));
    const unsigned hi = vaddv_u8(vget_high_u8(weighted));
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

std::uint16_t match_bytes_16(const std::uint8_t* group, std::uint8_t value) {
    return lanes_to_mask(vceqq_u8(vld1q_u8(group), vdupq_n_u8(value)));
}

std::uint16_t match_hash_group_16(const std::uint32_t* words, std::uint32_t value) {
    const uint32x4_t needle = vdupq_n_u32(value);
    const uint32x4_t e0 = vceqq_u32(vld1q_u32(words + 0), needle);
    const uint32x4_t e1 = vceqq_u32(vld1q_u32(words + 4), needle);
    const uint32x4_t e2 = vceqq_u32(vld1q_u32(words + 8), needle);
    const uint32x4_t e3 = vceqq_u32(vld1q_u32(words + 12), needle);
    // All-ones or zero lanes narrow to all-ones or zero bytes, in lane order.
    const uint16x8_t lo = vcombine_u16(vmovn_u32(e0), vmovn_u32(e1));
    const uint16x8_t hi = vcombine_u16(vmovn_u32(e2), vmovn_u32(e3));
    // Words 0-3 end up in bytes 0-3 and words 12-15 in bytes 12-15, so a match in words[5] sets
    // bit 5.
    return lanes_to_mask(vcombine_u8(vmovn_u16(lo), vmovn_u16(hi)));
}

bool bytes_equal_n(const void* a, const void* b, std::size_t n) {
    const auto* pa = static_cast<const std::uint8_t*>(a);
    const auto* pb = static_cast<const std::uint8_t*>(b);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const uint8x16_t diff = veorq_u8(vld1q_u8(pa + i), vld1q_u8(pb + i));
        // The XOR is zero only in equal bytes, so a maximum of zero means that all 16 agree.
        if (vmaxvq_u8(diff) != 0) {
            return false;
        }
    }
    // When no tail is left, which includes n == 0, memcmp is not called at all.
    return i == n || std::memcmp(pa + i, pb + i, n - i) == 0;
}

std::size_t find_byte(const char* data, std::size_t size, char c, std::size_t start) {
    // Needed before the block loop: with a start close to the largest size_t, i + 16 would wrap to
    // a small number, pass the loop test and load outside the data.
    if (start >= size) {
        return kNotFound;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const uint8x16_t needle = vdupq_n_u8(static_cast<std::uint8_t>(c));
    std::size_t i = start;
    for (; i + 16 <= size; i += 16) {
        const std::uint16_t mask = lanes_to_mask(vceqq_u8(vld1q_u8(bytes + i), needle));
        if (mask != 0) {
            // The lowest set bit is the earliest match; the test for zero comes first because
            // __builtin_ctz(0) is undefined.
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
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const uint8x16_t cr = vdupq_n_u8('\r');
    std::size_t i = start;
    for (; i + 16 <= size; i += 16) {
        unsigned mask = lanes_to_mask(vceqq_u8(vld1q_u8(bytes + i), cr));
        while (mask != 0) {
            const std::size_t p = i + static_cast<std::size_t>(__builtin_ctz(mask));
            // Reading the LF from data rather than from the loaded block also finds a pair split
            // over two blocks, with the CR in lane 15. The bound matters when that CR is the last
            // byte of the input.
            if (p + 1 < size && data[p + 1] == '\n') {
                return p;
            }
            // Clears the lowest set bit, so a CR without an LF gives way to the next CR in the
            // block.
            mask &= mask - 1;
        }
    }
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
        vst1q_u64(dst + i, vorrq_u64(vld1q_u64(dst + i), vld1q_u64(src + i)));
    }
    // An odd count leaves one word over after the pairs.
    if (i < count) {
        dst[i] |= src[i];
    }
}

std::uint64_t hash_bytes(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

// STNP stores a pair of registers with a hint that the lines will not be read soon; the
// barrier orders those stores before later ones.
void stream_lines_64(void* dst, const void* src, std::size_t lines) {
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < lines * 64; i += 64) {
        const uint8x16_t a = vld1q_u8(s + i);
        const uint8x16_t b = vld1q_u8(s + i + 16);
        const uint8x16_t c = vld1q_u8(s + i + 32);
        const uint8x16_t e = vld1q_u8(s + i + 48);
        // The stored bytes are not listed as outputs, so the "memory" clobber is what tells the
        // compiler that this statement writes them.
        asm volatile("stnp %q0, %q1, [%2]" : : "w"(a), "w"(b), "r"(d + i) : "memory");
        asm volatile("stnp %q0, %q1, [%2, #32]" : : "w"(c), "w"(e), "r"(d + i) : "memory");
    }
    asm volatile("dmb ishst" : : : "memory");
}

// The initialisers are positional and must follow the field order of BackendDispatch.
// match_bytes_16 fills both the control and the fingerprint slot, whose signatures and contracts
// are the same.
constexpr BackendDispatch kTable{
    Model::neon, 16,        match_bytes_16, match_hash_group_16, match_bytes_16,  bytes_equal_n,
    find_byte,   find_crlf, or_u64_words,   hash_bytes,          stream_lines_64,
};

}  // namespace

const BackendDispatch& backend_dispatch() { return kTable; }

}  // namespace skelda::core::simd::neon

#endif
