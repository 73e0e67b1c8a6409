/*
 * Turns raw SBE reply bytes into flat records that tests can compare field by field.
 * decode_replies cuts a run of bytes at the four-byte length prefixes and passes the pieces to
 * decode_reply, which chooses its reads by template id. Groups and var-data are consumed in wire
 * order, so the order of the reads is part of the format.
 */
#pragma once
// Decoding of reply frames for the SBE tests: one flat record per frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sbe/codec/sbe_codec.h"

namespace skelda::core::sbe_test {

// Only the fields that the reply's template carries are filled; the rest keep their defaults, so
// check id before trusting a zero or an empty string.
struct Reply {
    std::uint16_t id = 0;
    std::string code;                               // ErrorReply
    std::string text;                               // Status, Error message, Bulk
    std::int64_t integer = 0;                       // Int
    double number = 0;                              // Double
    std::uint64_t cursor = 0;                       // scans
    std::vector<std::optional<std::string>> items;  // groups: one string per entry var-data
    std::vector<double> scores;                     // scored and double groups
    std::uint8_t push_kind = 0;
    std::uint32_t push_count = 0;
};

inline Reply decode_reply(std::string_view frame) {
    using skelda_sbe::load_le;
    Reply r;
    // The length does not count its own four bytes, so the message starts at offset 4 and frame
    // must hold 4 + length bytes.
    const std::uint32_t length = load_le<std::uint32_t>(frame.data());
    skelda_sbe::MessageDecoder m(frame.data() + 4, length);
    r.id = m.template_id();
    // Reads a group of string entries. The nullable flag and the score both sit at offset 0 of the
    // entry, so a call may set one of them, not both.
    auto strings = [&](int per_entry, bool nullable, bool scored) {
        auto g = m.group();
        while (g.next()) {
            bool present = true;
            if (nullable) present = g.u8(0) != 0;
            if (scored) r.scores.push_back(g.f64(0));
            for (int i = 0; i < per_entry; ++i) {
                // Read even for an absent entry, because the next entry starts after it.
                const std::string_view v = m.var_data();
                if (present) {
                    r.items.emplace_back(std::string(v));
                } else {
                    r.items.emplace_back(std::nullopt);
                }
            }
        }
    };
    switch (r.id) {
        case 2: r.text = m.var_data(); break;
        case 3:
            r.code = m.var_data();
            r.text = m.var_data();
            break;
        case 4: r.integer = m.i64(0); break;
        case 5: r.number = m.f64(0); break;
        case 6: r.text = m.var_data(); break;
        case 7: strings(1, false, false); break;
        case 8: strings(1, false, true); break;
        case 9: strings(1, true, false); break;
        case 10: {
            auto g = m.group();
            while (g.next()) {
                // The entry's byte is widened to double and kept in scores, so scores[i] belongs
                // to items[i].
                r.scores.push_back(g.u8(0));
                r.items.emplace_back(std::string(m.var_data()));
            }
            break;
        }
        case 11: strings(2, false, false); break;
        // Pairs are flattened: three entries give six items.
        case 12:
            r.push_kind = m.u8(0);
            r.push_count = m.u32(1);
            for (int i = 0; i < 3; ++i) r.items.emplace_back(std::string(m.var_data()));
            break;
        case 14: {
            auto g = m.group();
            while (g.next()) {
                // These entries carry no string, so "1" merely marks a present score. The score is
                // stored for absent entries too, which keeps both vectors aligned.
                r.items.emplace_back(g.u8(0) ? std::optional<std::string>("1") : std::nullopt);
                r.scores.push_back(g.f64(1));
            }
            break;
        }
        case 15:
            r.cursor = m.u64(0);
            strings(1, false, true);
            break;
        case 125:
            r.cursor = m.u64(0);
            strings(1, false, false);
            break;
        default: break;
    }
    return r;
}

// Every frame in `bytes`, in order.
inline std::vector<Reply> decode_replies(std::string_view bytes) {
    std::vector<Reply> out;
    // Expects whole frames. A length of 20 takes 24 bytes off the front, and a tail shorter than a
    // prefix is ignored.
    while (bytes.size() >= 4) {
        const std::uint32_t length = skelda_sbe::load_le<std::uint32_t>(bytes.data());
        out.push_back(decode_reply(bytes.substr(0, 4 + length)));
        bytes.remove_prefix(4 + length);
    }
    return out;
}

inline std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    // unsigned char keeps bytes from 0x80 up from turning into negative indexes: 0xFF gives 15 and
    // 15, printed as "FF".
    for (unsigned char c : bytes) {
        if (!s.empty()) s += ' ';
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

}  // namespace skelda::core::sbe_test
