#pragma once

// Inline group matchers and key compares for the probe loops of SwissTable and MemberIndex.
//
// A probe reads one control group after another and compares the keys whose tag matches.
// Through the back-end table that is an indirect call per group and per compare, which no
// compiler can inline; instead the probe loops are templates on a group matcher, and
// with_probe_group() picks the instantiation once per probe from the selected back-end.
//
//   ScalarGroup   the portable matcher, used when the scalar model is selected
//   VectorGroup   the baseline vector matcher of the build (SSE2 on x86-64, Advanced SIMD on
//                 aarch64), used for every other model: a 16-byte group is one register for
//                 all of them, so wider instruction sets add nothing here
//
// Both give the masks of match_control_group_16 bit for bit (bit i for byte i). Only
// instructions of the build's baseline are used, so ordinary translation units may include
// this header; the back-end files compiled with wider flags never do.
//
// probe_bytes_equal(a, b, n) is bytes_equal_n without the call: keys of up to 16 bytes are
// compared with two overlapping loads, longer ones with memcmp.

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "foundation/simd.h"

namespace skelda::core::simd {

struct ScalarGroup {
    static std::uint16_t match(const std::uint8_t* group, std::uint8_t value) noexcept {
        // Eight bytes at a time: a byte of x is zero exactly where the group equals value.
        std::uint16_t mask = 0;
        for (unsigned half = 0; half < 2; ++half) {
            std::uint64_t word;
            std::memcpy(&word, group + half * 8, 8);
            const std::uint64_t x = word ^ (0x0101010101010101ull * value);
            // Exact zero-byte test (no borrow between bytes): high bit set where the byte is zero.
            const std::uint64_t low7 = (x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full;
            const std::uint64_t zero = ~(low7 | x | 0x7F7F7F7F7F7F7F7Full);
            // Gather the eight high bits into one byte, byte i to bit i (little-endian load).
            const std::uint64_t bits = ((zero >> 7) * 0x0102040810204080ull) >> 56;
            mask |= static_cast<std::uint16_t>(bits << (half * 8));
        }
        return mask;
    }
};

#if defined(__x86_64__)

struct VectorGroup {
    static std::uint16_t match(const std::uint8_t* group, std::uint8_t value) noexcept {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(group));
        const __m128i equal = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(value)));
        return static_cast<std::uint16_t>(_mm_movemask_epi8(equal));
    }
};

#elif defined(__aarch64__)

struct VectorGroup {
    static std::uint16_t match(const std::uint8_t* group, std::uint8_t value) noexcept {
        // Lane weights 1..128 per half, added horizontally: bit i for lane i.
        static constexpr std::uint8_t kWeights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                      1, 2, 4, 8, 16, 32, 64, 128};
        const uint8x16_t equal = vceqq_u8(vld1q_u8(group), vdupq_n_u8(value));
        const uint8x16_t weighted = vandq_u8(equal, vld1q_u8(kWeights));
        const unsigned lo = vaddv_u8(vget_low_u8(weighted));
        const unsigned hi = vaddv_u8(vget_high_u8(weighted));
        return static_cast<std::uint16_t>(lo | (hi << 8));
    }
};

#else

using VectorGroup = ScalarGroup;

#endif

inline bool probe_bytes_equal(const void* a, const void* b, std::size_t n) noexcept {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    if (n >= 8) {
        if (n > 16) return std::memcmp(pa, pb, n) == 0;
        std::uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, pa, 8);
        std::memcpy(&b0, pb, 8);
        std::memcpy(&a1, pa + n - 8, 8);
        std::memcpy(&b1, pb + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n >= 4) {
        std::uint32_t a0, a1, b0, b1;
        std::memcpy(&a0, pa, 4);
        std::memcpy(&b0, pb, 4);
        std::memcpy(&a1, pa + n - 4, 4);
        std::memcpy(&b1, pb + n - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n == 0) return true;
    // 1 to 3 bytes: first, middle and last byte cover them all.
    return pa[0] == pb[0] && pa[n / 2] == pb[n / 2] && pa[n - 1] == pb[n - 1];
}

// Calls probe(ScalarGroup{}) when the scalar model is selected, else probe(VectorGroup{}).
template <class Probe>
inline decltype(auto) with_probe_group(Probe&& probe) {
    if (detail::dispatch().model == Model::scalar) [[unlikely]] {
        return probe(ScalarGroup{});
    }
    return probe(VectorGroup{});
}

}  // namespace skelda::core::simd
