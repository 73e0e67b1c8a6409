/*
 * Computes CRC-32C over a byte range, either through a 256-entry table built at compile time or
 * through the CPU's instructions. Each checksum call combines a capability flag cached on first
 * use with the back-end selected at that moment, and both paths return the same value. On
 * architectures without an instruction path, the hardware entry point forwards to the table so
 * that the name still links.
 */
#include "foundation/simd_crc.h"

#include <array>

#include "foundation/simd.h"

namespace skelda::core::simd {
namespace {

// The CRC-32C polynomial 0x1EDC6F41 with its bits reversed, as the right shifts below require.
constexpr std::uint32_t kCastagnoliReflected = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            // Entry 128 shifts down to 1 in seven rounds, and the eighth leaves exactly the
            // polynomial, 0x82F63B78.
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCastagnoliReflected : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kHardwarePathCompiled = true;
#else
constexpr bool kHardwarePathCompiled = false;
#endif

}  // namespace

namespace detail {

std::uint32_t table_checksum(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc = kCrcTable[(crc ^ bytes[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

bool hardware_checksum_available() {
    static const bool available = kHardwarePathCompiled && detect_capabilities().crc32;
    return available;
}

bool hardware_checksum_selected() {
    return hardware_checksum_available() && selected_model() != Model::scalar;
}

#if !defined(__x86_64__) && !defined(__aarch64__)
std::uint32_t hardware_checksum(const void* data, std::size_t size) { return table_checksum(data, size); }
#endif

}  // namespace detail

std::uint32_t checksum(const void* data, std::size_t size) {
    // An explicit scalar selection keeps the table path even where the CRC
    // instructions exist, so that choice can be checked on any machine.
    if (detail::hardware_checksum_selected()) {
        return detail::hardware_checksum(data, size);
    }
    return detail::table_checksum(data, size);
}

}  // namespace skelda::core::simd
