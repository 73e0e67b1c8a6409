// Portable back-end: the reference every vector back-end is tested against.
// Masks are built bit by bit, lane i to bit i.

#include <cstring>

#include "foundation/simd_backend.h"

// Keep xxHash's own scalar accumulator here, whatever the compiler enables.
#define XXH_INLINE_ALL
#define XXH_VECTOR 0
#include <xxhash.h>

namespace skelda::core::simd::scalar {
namespace {

std::uint16_t match_bytes_16(const std::uint8_t* group, std::uint8_t value) {
    std::uint16_t mask = 0;
    for (unsigned i = 0; i < 16; ++i) {
        // The comparison yields 0 or 1, which is moved to the lane's bit: a match in group[3]
        // alone gives 0x0008.
        mask |= static_cast<std::uint16_t>(group[i] == value) << i;
    }
    return mask;
}

std::uint16_t match_hash_group_16(const std::uint32_t* words, std::uint32_t value) {
    std::uint16_t mask = 0;
    for (unsigned i = 0; i < 16; ++i) {
        std::uint32_t word;
        // Copying the word out avoids a typed load, so this read does not depend on the alignment
        // of words.
        std::memcpy(&word, words + i, sizeof word);
        mask |= static_cast<std::uint16_t>(word == value) << i;
    }
    return mask;
}

bool bytes_equal_n(const void* a, const void* b, std::size_t n) {
    // Testing n first keeps memcmp from being called for an empty range, whose pointers may be
    // null.
    return n == 0 || std::memcmp(a, b, n) == 0;
}

std::size_t find_byte(const char* data, std::size_t size, char c, std::size_t start) {
    for (std::size_t i = start; i < size; ++i) {
        if (data[i] == c) {
            return i;
        }
    }
    return kNotFound;
}

std::size_t find_crlf(const char* data, std::size_t size, std::size_t start) {
    // Adding to i instead of subtracting from size matters for empty input, where size - 1 would
    // wrap to the largest size_t.
    for (std::size_t i = start; i + 1 < size; ++i) {
        if (data[i] == '\r' && data[i + 1] == '\n') {
            return i;
        }
    }
    return kNotFound;
}

void or_u64_words(std::uint64_t* dst, const std::uint64_t* src, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        dst[i] |= src[i];
    }
}

std::uint64_t hash_bytes(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

// The count is in lines, not bytes: 3 lines copy 192 bytes.
void stream_lines_64(void* dst, const void* src, std::size_t lines) { std::memcpy(dst, src, lines * 64); }

// Positional, in the field order of BackendDispatch; one byte matcher serves both the control and
// the fingerprint slot.
constexpr BackendDispatch kTable{
    Model::scalar, 16,        match_bytes_16, match_hash_group_16, match_bytes_16,  bytes_equal_n,
    find_byte,     find_crlf, or_u64_words,   hash_bytes,          stream_lines_64,
};

}  // namespace

const BackendDispatch& backend_dispatch() { return kTable; }

}  // namespace skelda::core::simd::scalar
