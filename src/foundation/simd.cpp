/*
 * Picks one back-end table and publishes it through an atomic pointer. The CPU probe feeds
 * is_supported, which filters both the automatic choice and a name given to configure; table_for
 * then maps the chosen model to its table. A dispatch that finds the pointer null lands in
 * select_automatic_backend, while configure overwrites whatever is there. copy_streaming_with
 * works on a table passed in, and cuts a copy into unaligned ends and the whole aligned lines a
 * table's streaming routine needs.
 */
#include "foundation/simd.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#endif

namespace skelda::core::simd {
namespace {

struct NamedModel {
    std::string_view name;
    Model model;
};

// Names without a back-end in this build stay listed, so that configure reports them as
// incompatible rather than unknown.
constexpr std::array<NamedModel, 7> kModels{{
    {"scalar", Model::scalar},
    {"sse2", Model::sse2},
    {"avx2", Model::avx2},
    {"avx512", Model::avx512},
    {"neon", Model::neon},
    {"lsx", Model::lsx},
    {"lasx", Model::lasx},
}};

#if defined(__x86_64__)

// XCR0 state components the OS must save for the register files in use.
constexpr std::uint64_t kXcr0SseAvx = 0x6;   // XMM, YMM
constexpr std::uint64_t kXcr0Avx512 = 0xE6;  // XMM, YMM, opmask, ZMM 0-15 high, ZMM 16-31

// Precondition: CPUID reports OSXSAVE, since xgetbv is an illegal instruction otherwise. ecx = 0
// selects XCR0, and the result comes back split over edx:eax.
std::uint64_t read_xcr0() {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

Capabilities probe_cpu() {
    Capabilities caps;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return caps;
    }
    caps.sse2 = (edx & (1u << 26)) != 0;
    caps.crc32 = (ecx & (1u << 20)) != 0;  // SSE4.2 carries crc32
    // The AVX and OSXSAVE bits must be read here, because the leaf 7 query below overwrites ecx.
    const bool osxsave = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    const std::uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    // The whole mask must be present, not just some bit of it: an xcr0 of 0x7 gives 0x6 under both
    // masks, which satisfies the AVX test but not the AVX-512 one, which needs 0xE6.
    const bool os_avx = (xcr0 & kXcr0SseAvx) == kXcr0SseAvx;
    const bool os_avx512 = (xcr0 & kXcr0Avx512) == kXcr0Avx512;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
        caps.avx2 = avx && os_avx && (ebx & (1u << 5)) != 0;
        caps.avx512f = os_avx512 && (ebx & (1u << 16)) != 0;
        caps.avx512bw = os_avx512 && (ebx & (1u << 30)) != 0;
        caps.avx512vl = os_avx512 && (ebx & (1u << 31)) != 0;
    }
    return caps;
}

#elif defined(__aarch64__)

constexpr unsigned long kHwcapAdvancedSimd = 1ul << 1;
constexpr unsigned long kHwcapCrc32 = 1ul << 7;

Capabilities probe_cpu() {
    Capabilities caps;
    const unsigned long hwcap = getauxval(AT_HWCAP);
    caps.neon = (hwcap & kHwcapAdvancedSimd) != 0;
    caps.crc32 = (hwcap & kHwcapCrc32) != 0;
    return caps;
}

#else

Capabilities probe_cpu() { return Capabilities{}; }

#endif

// The table of a supported model. REQUIRES: is_supported(model).
const BackendDispatch& table_for(Model model) {
    // Cases of other architectures are compiled out, so an unsupported model would silently get
    // the scalar table; callers check support first.
    switch (model) {
#if defined(__x86_64__)
        case Model::sse2: return sse2::backend_dispatch();
        case Model::avx2: return avx2::backend_dispatch();
        case Model::avx512: return avx512::backend_dispatch();
#endif
#if defined(__aarch64__)
        case Model::neon: return neon::backend_dispatch();
#endif
        default: return scalar::backend_dispatch();
    }
}

Model best_model() {
    // The order is the preference, widest x86-64 vectors first. On aarch64 the first three are
    // unsupported, so neon is reached.
    for (Model m : {Model::avx512, Model::avx2, Model::sse2, Model::neon}) {
        if (is_supported(m)) {
            return m;
        }
    }
    return Model::scalar;
}

}  // namespace

namespace detail {

std::atomic<const BackendDispatch*> selected_backend{nullptr};

const BackendDispatch& select_automatic_backend() {
    static const BackendDispatch* const automatic = &table_for(best_model());
    const BackendDispatch* expected = nullptr;
    // A concurrent configure() wins; the automatic choice only fills a gap.
    selected_backend.compare_exchange_strong(expected, automatic, std::memory_order_acq_rel);
    // Loads again instead of returning `automatic`, because the exchange fails when another thread
    // has stored a table first.
    return *selected_backend.load(std::memory_order_acquire);
}

}  // namespace detail

std::string_view model_name(Model model) {
    for (const NamedModel& entry : kModels) {
        if (entry.model == model) {
            return entry.name;
        }
    }
    return "unknown";
}

Capabilities detect_capabilities() {
    static const Capabilities caps = probe_cpu();
    return caps;
}

bool is_supported(Model model) {
    const Capabilities caps = detect_capabilities();
    switch (model) {
        case Model::scalar: return true;
#if defined(__x86_64__)
        case Model::sse2: return caps.sse2;
        case Model::avx2: return caps.avx2;
        // The back-end mixes byte compares (BW) with masked 128-bit ones (VL), so the foundation
        // subset alone is not enough.
        case Model::avx512: return caps.avx512f && caps.avx512bw && caps.avx512vl;
#endif
#if defined(__aarch64__)
        case Model::neon: return caps.neon;
#endif
        default: return false;
    }
}

void configure(std::string_view name) {
    Model model = Model::scalar;
    if (name == "auto") {
        // best_model returns a supported model or scalar, so this branch skips the checks made for
        // a given name.
        model = best_model();
    } else {
        bool known = false;
        for (const NamedModel& entry : kModels) {
            if (entry.name == name) {
                model = entry.model;
                known = true;
                break;
            }
        }
        if (!known) {
            throw std::invalid_argument(std::string(kUnknownModelPrefix) + std::string(name) +
                                        std::string(kUnknownModelSuffix));
        }
        if (!is_supported(model)) {
            throw std::invalid_argument(std::string(kIncompatibleModelPrefix) + std::string(name) +
                                        std::string(kIncompatibleModelSuffix));
        }
    }
    detail::selected_backend.store(&table_for(model), std::memory_order_release);
}

Model selected_model() { return detail::dispatch().model; }

void copy_streaming_with(const BackendDispatch& table, void* dst, const void* src, std::size_t size) {
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    // Bytes up to the next 64-byte boundary of the destination: an address 16 past one gives 48,
    // an aligned one gives 0. The source may stay unaligned.
    const std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(d)) & 63;
    // Without one full line after the head there is nothing to stream. Size 0 skips memcpy, whose
    // pointers must be valid even for no bytes.
    if (size < head + 64) {
        if (size != 0) std::memcpy(d, s, size);
        return;
    }
    if (head != 0) std::memcpy(d, s, head);
    // With size 200 and head 48, 152 bytes remain: 2 lines are streamed, `done` is 176 and the
    // last 24 bytes are copied plainly.
    const std::size_t lines = (size - head) / 64;
    table.stream_lines_64(d + head, s + head, lines);
    const std::size_t done = head + lines * 64;
    if (done < size) std::memcpy(d + done, s + done, size - done);
}

}  // namespace skelda::core::simd
