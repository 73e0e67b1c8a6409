#pragma once

// The two CRC-32C paths behind simd::checksum. Both start from 0xFFFFFFFF and
// complement the result, so checksum("") == 0 and
// checksum("123456789") == 0xE3069283.

#include <cstddef>
#include <cstdint>

namespace skelda::core::simd::detail {

// The standard 256-entry table, one byte at a time; runs on every CPU.
std::uint32_t table_checksum(const void* data, std::size_t size);

// The CPU's CRC32C instructions (SSE4.2 on x86-64, ARMv8 CRC on aarch64):
// eight bytes at a time, then byte by byte.
// REQUIRES: hardware_checksum_available().
std::uint32_t hardware_checksum(const void* data, std::size_t size);

// Whether this build has a hardware path and the CPU reports the CRC
// instructions; detected once per process.
bool hardware_checksum_available();

// Whether checksum() takes the instruction path now: available, and the
// selected back-end is not scalar (an explicit scalar choice keeps the table).
bool hardware_checksum_selected();

}  // namespace skelda::core::simd::detail
