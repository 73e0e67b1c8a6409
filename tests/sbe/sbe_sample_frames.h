#pragma once
// A well-formed frame for every template of the schema, built from the schema table alone:
// fixed fields get distinct values, every var-data field its own name, every group two entries.
// The codec round trip and the fuzzer's seed corpus both start from these.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sbe/codec/sbe_codec.h"

namespace skelda::core::sbe_test {

struct LayoutField {
    std::string name;
    std::string type;                // u8 u32 i64 u64 f64 for fixed fields; "var" or "group"
    std::vector<LayoutField> entry;  // group entries: fixed fields, then var-data
};

inline std::vector<LayoutField> parse_layout(std::string_view text) {
    std::vector<LayoutField> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '[' && text[j] != ':') ++j;
        LayoutField f{std::string(text.substr(i, j - i)), "var", {}};
        if (j < text.size() && text[j] == ':') {
            std::size_t k = j + 1;
            while (k < text.size() && text[k] != ' ' && text[k] != ']') ++k;
            f.type = std::string(text.substr(j + 1, k - j - 1));
            j = k;
        } else if (j < text.size() && text[j] == '[') {
            const std::size_t close = text.find(']', j);
            f.type = "group";
            f.entry = parse_layout(text.substr(j + 1, close - j - 1));
            j = close + 1;
        }
        out.push_back(std::move(f));
        i = j;
    }
    return out;
}

inline std::uint32_t width_of(const std::string& type) {
    if (type == "u8") return 1;
    if (type == "u32") return 4;
    return 8;
}

// The frame, plus the values in wire order as text (fixed fields as decimal numbers).
inline std::string sample_frame(const skelda_sbe::TemplateInfo& t,
                                std::vector<std::string>* values = nullptr) {
    skelda_sbe::FrameBuilder b(t.id, t.block_length);
    std::uint32_t offset = 0;
    int n = 1;
    for (const LayoutField& f : parse_layout(t.fixed)) {
        const std::uint32_t w = width_of(f.type);
        if (f.type == "u8") b.u8(offset, static_cast<std::uint8_t>(n));
        if (f.type == "u32") b.u32(offset, static_cast<std::uint32_t>(n));
        if (f.type == "i64") b.i64(offset, n);
        if (f.type == "u64") b.u64(offset, static_cast<std::uint64_t>(n));
        if (f.type == "f64") b.f64(offset, n);
        if (values) values->push_back(std::to_string(n));
        offset += w;
        ++n;
    }
    for (const LayoutField& f : parse_layout(t.body)) {
        if (f.type == "var") {
            b.var(f.name);
            if (values) values->push_back(f.name);
            continue;
        }
        b.group(t.entry_block_length, 2);
        for (int e = 0; e < 2; ++e) {
            std::string fixed(t.entry_block_length, '\0');
            std::uint32_t at = 0;
            for (const LayoutField& ef : f.entry) {
                if (ef.type == "var") continue;
                if (ef.type == "f64") {
                    const double v = e + 0.5;
                    std::memcpy(fixed.data() + at, &v, 8);
                } else {
                    fixed[at] = static_cast<char>(e + 1);
                }
                if (values)
                    values->push_back(ef.type == "f64" ? std::to_string(e + 0.5) : std::to_string(e + 1));
                at += width_of(ef.type);
            }
            b.entry(fixed);
            for (const LayoutField& ef : f.entry) {
                if (ef.type != "var") continue;
                const std::string v = ef.name + std::to_string(e);
                b.var(v);
                if (values) values->push_back(v);
            }
        }
    }
    return b.frame();
}

}  // namespace skelda::core::sbe_test
