#pragma once

// The table of probing and hashing kernels, one constant instance per SIMD
// back-end. Every back-end meets the same contract bit for bit, so callers
// never see which one is selected:
//
//   match_control_group_16(p, v)  bit i set when p[i] == v, for 16 bytes
//   match_hash_group_16(w, h)     bit i set when w[i] == h, for 16 u32 words
//   match_fingerprint_group(p, v) as match_control_group_16 (one-byte tags)
//   bytes_equal_n(a, b, n)        true when n == 0 or the n bytes are equal
//   find_byte(s, n, c, start)     first position >= start holding c, else kNotFound
//   find_crlf(s, n, start)        first p >= start with s[p] = CR, s[p + 1] = LF,
//                                 p + 1 < n; else kNotFound
//   or_u64_words(dst, src, n)     dst[i] |= src[i] for i < n
//   hash_bytes(p, n)              XXH3-64, seed 0, default secret
//   stream_lines_64(d, s, k)      memcpy of k 64-byte lines to a 64-byte aligned
//                                 d (no overlap), stored past the caches and
//                                 ordered before any later store
//
// The back-end files are compiled with their own instruction-set flags, so
// this header holds declarations only: an inline function defined here and
// compiled under -mavx512f could be the copy the linker keeps for everyone.

#include <cstddef>
#include <cstdint>

namespace skelda::core::simd {

// 32-bit enumeration; the values are part of the back-end table layout.
enum class Model : std::uint32_t {
    scalar = 0,
    sse2 = 1,
    avx2 = 2,
    avx512 = 3,
    neon = 4,
    lsx = 5,
    lasx = 6,
};

inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

struct BackendDispatch {
    Model model;
    std::uint64_t group_width;  // 16 in every back-end
    std::uint16_t (*match_control_group_16)(const std::uint8_t* group, std::uint8_t value);
    std::uint16_t (*match_hash_group_16)(const std::uint32_t* words, std::uint32_t value);
    std::uint16_t (*match_fingerprint_group)(const std::uint8_t* group, std::uint8_t value);
    bool (*bytes_equal_n)(const void* a, const void* b, std::size_t n);
    std::size_t (*find_byte)(const char* data, std::size_t size, char c, std::size_t start);
    std::size_t (*find_crlf)(const char* data, std::size_t size, std::size_t start);
    void (*or_u64_words)(std::uint64_t* dst, const std::uint64_t* src, std::size_t count);
    std::uint64_t (*hash_bytes)(const void* data, std::size_t size);
    void (*stream_lines_64)(void* dst, const void* src, std::size_t lines);
};

// One table per back-end compiled into this build. The x86 tables exist only
// in x86-64 builds and the NEON table only in aarch64 builds; asking for one
// the CPU cannot run is the caller's fault (configure checks first).
namespace scalar {
const BackendDispatch& backend_dispatch();
}

// memcpy of `size` bytes (no overlap): the whole 64-byte lines of the destination through the
// table's stream_lines_64, the bytes before and after them plainly.
void copy_streaming_with(const BackendDispatch& table, void* dst, const void* src, std::size_t size);
#if defined(__x86_64__)
namespace sse2 {
const BackendDispatch& backend_dispatch();
}
namespace avx2 {
const BackendDispatch& backend_dispatch();
}
namespace avx512 {
const BackendDispatch& backend_dispatch();
}
#endif
#if defined(__aarch64__)
namespace neon {
const BackendDispatch& backend_dispatch();
}
#endif

}  // namespace skelda::core::simd
