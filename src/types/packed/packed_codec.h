#pragma once
// Member and score codecs of packed sorted sets on top of the key traits: which texts a kind
// accepts, the canonical text of a member given in any accepted spelling, the kind names the
// memory report prints, and the narrowing of an input score to a tree's score type.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "types/packed/packed_zset_kind.h"
#include "types/packed/packed_member.h"

namespace skelda::core::detail {

// Kinds 1..6; anything else (0 included) is no packed kind.
constexpr bool is_packed_kind(PackedZSetKind kind) noexcept {
    const auto v = static_cast<std::uint8_t>(kind);
    return v >= 1 && v <= 6;
}
constexpr bool packed_kind_has_uuid(PackedZSetKind kind) noexcept {
    return kind == PackedZSetKind::uuid_float32 || kind == PackedZSetKind::uuid_float64;
}
constexpr bool packed_kind_has_int32(PackedZSetKind kind) noexcept {
    return kind == PackedZSetKind::int32_float32 || kind == PackedZSetKind::int32_float64;
}
constexpr bool packed_kind_has_float(PackedZSetKind kind) noexcept {
    return kind == PackedZSetKind::int32_float32 || kind == PackedZSetKind::int64_float32 ||
           kind == PackedZSetKind::uuid_float32;
}

// "INT32_FLOAT32" .. "UUID_FLOAT64", "unknown" for any other value.
std::string_view packed_kind_name(PackedZSetKind kind) noexcept;

// Whether `text` is member text of `kind`; false for a value outside 1..6. Builds no key.
bool packed_valid_member(PackedZSetKind kind, std::string_view text) noexcept;

// Replaces `out` by the canonical text of the member `text` names in `kind`; false (out
// untouched) when the text is not a member of the kind.
bool packed_canonical_member(PackedZSetKind kind, std::string_view text, std::string& out);

// Largest magnitude that still rounds to a finite float: halfway between FLT_MAX and 2^128
// rounds to even, which is 2^128, an infinity.
inline constexpr double kFloatRoundingLimit = 0x1.ffffffp127;

// The score as the tree stores it: none for NaN, and for float trees for a finite value whose
// nearest float is an infinity; otherwise the nearest value of the score type, with a zero of
// either sign stored as +0 (a narrowed tiny value may round to -0 too).
template <class Score>
std::optional<Score> convert_packed_score(double x) noexcept {
    static_assert(std::is_same_v<Score, float> || std::is_same_v<Score, double>);
    if (x != x) return std::nullopt;
    if constexpr (std::is_same_v<Score, float>) {
        if (std::isinf(x)) return static_cast<float>(x);
        if (std::fabs(x) >= kFloatRoundingLimit) return std::nullopt;
        float f = static_cast<float>(x);
        if (f == 0.0f) f = 0.0f;
        return f;
    } else {
        if (x == 0.0) x = 0.0;
        return x;
    }
}

}  // namespace skelda::core::detail
