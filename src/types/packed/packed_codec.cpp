/*
 * Chooses the key type by kind (UUID, int or long) and leaves the syntax to that type's parser, so
 * validation and canonicalization accept the same texts. Printing the parsed key back folds
 * different spellings of a member into one.
 */
#include "types/packed/packed_codec.h"

namespace skelda::core::detail {

std::string_view packed_kind_name(PackedZSetKind kind) noexcept {
    switch (kind) {
        case PackedZSetKind::int32_float32: return "INT32_FLOAT32";
        case PackedZSetKind::int32_float64: return "INT32_FLOAT64";
        case PackedZSetKind::int64_float32: return "INT64_FLOAT32";
        case PackedZSetKind::int64_float64: return "INT64_FLOAT64";
        case PackedZSetKind::uuid_float32: return "UUID_FLOAT32";
        case PackedZSetKind::uuid_float64: return "UUID_FLOAT64";
        default: return "unknown";
    }
}

bool packed_valid_member(PackedZSetKind kind, std::string_view text) noexcept {
    // Has to come first: a kind that is neither UUID nor int32 falls through to the long parser.
    if (!is_packed_kind(kind)) return false;
    if (packed_kind_has_uuid(kind)) return parse_packed_uuid(text).has_value();
    if (packed_kind_has_int32(kind)) return parse_packed_integer<int>(text).has_value();
    return parse_packed_integer<long>(text).has_value();
}

bool packed_canonical_member(PackedZSetKind kind, std::string_view text, std::string& out) {
    if (!is_packed_kind(kind)) return false;
    if (packed_kind_has_uuid(kind)) {
        const auto key = parse_packed_uuid(text);
        if (!key) return false;
        // Gives out its full length before the formatter gets the raw pointer.
        out.assign(kPackedUuidTextLength, '-');
        format_packed_uuid(*key, out.data());
        return true;
    }
    // Both integer widths are widened to 64 bits to share one formatter.
    std::int64_t value;
    if (packed_kind_has_int32(kind)) {
        const auto key = parse_packed_integer<int>(text);
        if (!key) return false;
        value = *key;
    } else {
        const auto key = parse_packed_integer<long>(text);
        if (!key) return false;
        value = *key;
    }
    char buffer[kPackedIntegerTextCapacity];
    // The formatter fills buffer and returns the length before assign reads it.
    out.assign(buffer, format_packed_integer(value, buffer));
    return true;
}

}  // namespace skelda::core::detail
