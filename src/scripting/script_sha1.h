#pragma once
// The SHA-1 that keys every engine's script cache: 40 lower-case hex digits of a script body.
// Allocation-free.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace skelda::core::script_shared {

// Incremental SHA-1. Invariant: `fill_` < 64 bytes are pending in `block_`; every full block has
// been compressed into `state_`. Allocates nothing.
class Sha1 {
public:
    Sha1() = default;

    void update(const void* data, std::size_t length) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        bit_length_ += static_cast<std::uint64_t>(length) * 8U;
        while (length != 0) {
            const std::size_t take = length < 64 - fill_ ? length : 64 - fill_;
            std::memcpy(block_.data() + fill_, bytes, take);
            fill_ += take;
            bytes += take;
            length -= take;
            if (fill_ == 64) {
                compress(block_.data());
                fill_ = 0;
            }
        }
    }
    void update(std::string_view text) { update(text.data(), text.size()); }

    // Pads, compresses the last block or blocks and writes 40 lower-case hex digits into `out`
    // (no terminator). The object is spent afterwards.
    void finalize_hex(char* out) {
        const std::uint64_t bits = bit_length_;
        block_[fill_++] = 0x80;
        if (fill_ > 56) {
            std::memset(block_.data() + fill_, 0, 64 - fill_);
            compress(block_.data());
            fill_ = 0;
        }
        std::memset(block_.data() + fill_, 0, 56 - fill_);
        for (int i = 0; i < 8; ++i) {
            block_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        }
        compress(block_.data());
        static constexpr char kHex[] = "0123456789abcdef";
        for (int w = 0; w < 5; ++w) {
            for (int nibble = 0; nibble < 8; ++nibble) {
                out[w * 8 + nibble] = kHex[(state_[w] >> (28 - 4 * nibble)) & 0xFU];
            }
        }
    }

private:
    static std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    // Four rounds of twenty steps without a per-step branch; the schedule is kept in a rolling
    // window of sixteen words.
    void compress(const unsigned char* p) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
                   (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        auto schedule = [&w](int i) -> std::uint32_t {
            if (i < 16) return w[i];
            const std::uint32_t x = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = x;
            return x;
        };
        auto step = [&](std::uint32_t f, std::uint32_t k, std::uint32_t word) {
            const std::uint32_t t = rotl(a, 5) + f + e + k + word;
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        };
        for (int i = 0; i < 20; ++i) step((b & c) | (~b & d), 0x5A827999U, schedule(i));
        for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1U, schedule(i));
        for (int i = 40; i < 60; ++i) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCU, schedule(i));
        for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6U, schedule(i));
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
    }

    std::array<std::uint32_t, 5> state_{0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};
    std::array<unsigned char, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t bit_length_ = 0;
};

inline constexpr std::size_t kDigestHexLength = 40;
using DigestHex = std::array<char, kDigestHexLength>;

inline void sha1_hex_into(std::string_view text, char* out) {
    Sha1 sha;
    sha.update(text);
    sha.finalize_hex(out);
}

inline std::string_view digest_view(const DigestHex& digest) { return {digest.data(), digest.size()}; }

}  // namespace skelda::core::script_shared
