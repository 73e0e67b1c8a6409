#pragma once
// What every script engine shares: the SHA-1 that keys the script caches, the shape of script
// error replies and the commands that scripts may not call. Inline and allocation-free except
// ensure_error_code's result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace skelda::core::script_shared {

// Incremental SHA-1 (FIPS 180-4); finalize_hex writes exactly 40 lower-case hex digits.
class Sha1 {
public:
    void update(std::string_view bytes) {
        for (const char c : bytes) {
            block_[fill_++] = static_cast<std::uint8_t>(c);
            if (fill_ == 64) {
                compress();
                fill_ = 0;
            }
        }
        bits_ += static_cast<std::uint64_t>(bytes.size()) * 8;
    }

    void finalize_hex(char* out) {
        const std::uint64_t bits = bits_;
        block_[fill_++] = 0x80;
        if (fill_ > 56) {
            while (fill_ < 64) block_[fill_++] = 0;
            compress();
            fill_ = 0;
        }
        while (fill_ < 56) block_[fill_++] = 0;
        for (int i = 7; i >= 0; --i) block_[fill_++] = static_cast<std::uint8_t>(bits >> (i * 8));
        compress();
        fill_ = 0;
        static constexpr char kHex[] = "0123456789abcdef";
        for (std::size_t w = 0; w < 5; ++w) {
            for (int nibble = 7; nibble >= 0; --nibble) {
                *out++ = kHex[(state_[w] >> (nibble * 4)) & 0xF];
            }
        }
    }

private:
    static std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    void compress() {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            w[i] = (std::uint32_t{block_[i * 4]} << 24) | (std::uint32_t{block_[i * 4 + 1]} << 16) |
                   (std::uint32_t{block_[i * 4 + 2]} << 8) | std::uint32_t{block_[i * 4 + 3]};
        }
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f = 0, k = 0;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
    }

    std::array<std::uint32_t, 5> state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::array<std::uint8_t, 64> block_{};
    std::size_t fill_ = 0;
    std::uint64_t bits_ = 0;
};

inline void sha1_hex_into(std::string_view text, char* out) {
    Sha1 sha;
    sha.update(text);
    sha.finalize_hex(out);
}

// The reply text of a script error: "ERR script error" when empty; kept when its first word
// (up to the first space) is upper-case letters only; otherwise "ERR " in front.
inline std::string ensure_error_code(std::string_view text) {
    if (text.empty()) return "ERR script error";
    const std::string_view word = text.substr(0, text.find(' '));
    bool code = !word.empty();
    for (const char c : word) {
        if (c < 'A' || c > 'Z') {
            code = false;
            break;
        }
    }
    if (code) return std::string(text);
    std::string prefixed = "ERR ";
    prefixed.append(text);
    return prefixed;
}

// True for the commands a script may not call, by name with ASCII case folded.
inline bool command_blocked_in_script(std::string_view name) {
    static constexpr std::string_view kBlocked[] = {
        "HELLO",        "MULTI",           "EXEC",           "WATCH",          "SUBSCRIBE",
        "UNSUBSCRIBE",  "PSUBSCRIBE",      "PUNSUBSCRIBE",   "PUBSUB",         "EVAL",
        "EVALSHA",      "SCRIPT",          "LUAU.EVAL",      "LUAU.EVALSHA",   "LUAU.SCRIPT",
        "WREN.EVAL",    "WREN.EVALSHA",    "WREN.SCRIPT",    "TCL.EVAL",       "TCL.EVALSHA",
        "TCL.SCRIPT",   "UPYTHON.EVAL",    "UPYTHON.EVALSHA", "UPYTHON.SCRIPT", "QUICKJS.EVAL",
        "QUICKJS.EVALSHA", "QUICKJS.SCRIPT",
    };
    for (const std::string_view blocked : kBlocked) {
        if (blocked.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != blocked[i]) {
                same = false;
                break;
            }
        }
        if (same) return true;
    }
    return false;
}

}  // namespace skelda::core::script_shared
