#pragma once

// SIMD back-end selection. One back-end table (simd_backend.h) is chosen once,
// at start-up by configure() or on the first dispatch(), and only read after
// that, so hot paths call through one pointer and never test capabilities.
//
// Back-ends in this build: scalar everywhere; sse2, avx2 and avx512 on x86-64;
// neon on aarch64. Other model names are recognised and refused.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/simd_backend.h"

namespace skelda::core::simd {

// In the order start-up prints them.
struct Capabilities {
    bool sse2 = false;
    bool neon = false;
    bool avx2 = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool lsx = false;
    bool lasx = false;
    bool crc32 = false;  // x86-64: SSE4.2; aarch64: the CRC32 hwcap bit
};

// "scalar", "sse2", "avx2", "avx512", "neon", "lsx", "lasx"; else "unknown".
std::string_view model_name(Model model);

// Detected once per process; what the CPU and the OS together allow.
Capabilities detect_capabilities();

// True when the back-end is compiled into this build and the CPU/OS runs it.
bool is_supported(Model model);

// Applies the --simd value ("auto", or a model name, compared exactly).
// Throws std::invalid_argument with the texts below and leaves the selection
// unchanged. REQUIRES: no other thread uses the table while it runs.
void configure(std::string_view name);

// The model of the selected table (selecting the automatic choice first).
Model selected_model();

// CRC-32C (Castagnoli, reflected 0x82F63B78, init and final xor 0xFFFFFFFF).
// The CRC instructions are used when the CPU has them and the selected model
// is not scalar; the table path otherwise. Both give the same value.
std::uint32_t checksum(const void* data, std::size_t size);
inline std::uint32_t checksum(std::string_view bytes) { return checksum(bytes.data(), bytes.size()); }

// Error texts of configure().
inline constexpr std::string_view kIncompatibleModelPrefix = "SIMD model '";
inline constexpr std::string_view kIncompatibleModelSuffix =
    "' is not compiled or is incompatible with this CPU/OS";
inline constexpr std::string_view kUnknownModelPrefix = "unknown SIMD model '";
inline constexpr std::string_view kUnknownModelSuffix =
    "'; choose auto, scalar, sse2, avx2, avx512, neon, lsx, or lasx";

namespace detail {

extern std::atomic<const BackendDispatch*> selected_backend;
const BackendDispatch& select_automatic_backend();

// The selected back-end table; the first call without configure() picks the
// best back-end the CPU supports (thread-safe one-time initialisation).
inline const BackendDispatch& dispatch() {
    const BackendDispatch* table = selected_backend.load(std::memory_order_acquire);
    if (table != nullptr) [[likely]] {
        return *table;
    }
    return select_automatic_backend();
}

}  // namespace detail

// Shorthands through the selected table.
inline std::uint64_t hash_bytes(const void* data, std::size_t size) {
    return detail::dispatch().hash_bytes(data, size);
}
inline std::uint64_t hash_bytes(std::string_view bytes) {
    return detail::dispatch().hash_bytes(bytes.data(), bytes.size());
}
inline bool bytes_equal_n(const void* a, const void* b, std::size_t n) {
    return detail::dispatch().bytes_equal_n(a, b, n);
}
// Below this a streaming copy does not pay: the destination of a small copy is
// likely cached, and storing past the caches would only evict it.
inline constexpr std::size_t kStreamingCopyMinimum = 32 * 1024;
// For large values written into memory that is not read again soon (a value's
// own storage): a plain copy would first read every destination line from memory
// and then push the caller's hot data out of the caches.
inline void copy_streaming(void* dst, const void* src, std::size_t size) {
    copy_streaming_with(detail::dispatch(), dst, src, size);
}

}  // namespace skelda::core::simd
