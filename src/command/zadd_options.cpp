/*
 * Turns the option words and score/member arguments of an add into a ZAddRequest. parse_zadd looks
 * up each word with zadd_flag_named, which returns a pointer into the request's own flags, then
 * applies the conflict and pair-count checks. zadd_flags_from_bits fills the same struct from a
 * byte but runs neither check.
 */
#include "command/zadd_options.h"

#include "command/reply_texts.h"

namespace skelda::core::detail {

bool* zadd_flag_named(std::string_view word, ZAddFlags& flags) {
    // Every option word is two or four letters: most pair scores are rejected on length alone.
    if (word.size() == 2) {
        if (equals_ci(word, "NX")) return &flags.nx;
        if (equals_ci(word, "XX")) return &flags.xx;
        if (equals_ci(word, "GT")) return &flags.gt;
        if (equals_ci(word, "LT")) return &flags.lt;
        if (equals_ci(word, "CH")) return &flags.ch;
    } else if (word.size() == 4 && equals_ci(word, "INCR")) {
        return &flags.incr;
    }
    return nullptr;
}

bool is_zadd_option_word(std::string_view word) {
    ZAddFlags scratch;
    return zadd_flag_named(word, scratch) != nullptr;
}

// Bits above kZAddBitIncr are ignored here, not refused: 64 gives the same empty flags as 0.
ZAddFlags zadd_flags_from_bits(std::uint8_t bits) {
    ZAddFlags f;
    f.nx = (bits & kZAddBitNx) != 0;
    f.xx = (bits & kZAddBitXx) != 0;
    f.gt = (bits & kZAddBitGt) != 0;
    f.lt = (bits & kZAddBitLt) != 0;
    f.ch = (bits & kZAddBitCh) != 0;
    f.incr = (bits & kZAddBitIncr) != 0;
    return f;
}

bool zadd_flags_conflict(const ZAddFlags& flags) {
    return (flags.nx && (flags.xx || flags.gt || flags.lt)) || (flags.gt && flags.lt);
}

bool zadd_pair_count_valid(const ZAddFlags& flags, std::size_t pairs) {
    return pairs != 0 && (!flags.incr || pairs == 1);
}

std::string_view parse_zadd(std::span<const std::string_view> args, ZAddRequest& request) {
    request = ZAddRequest{};
    // args must hold at least the key at index 0; with an empty span the subtraction after the
    // loop would wrap.
    std::size_t i = 1;
    for (; i < args.size(); ++i) {
        bool* flag = zadd_flag_named(args[i], request.flags);
        if (flag == nullptr) break;
        // Already set by an earlier word, so this is a repeat such as NX NX.
        if (*flag) return reply_text::kSyntax;
        *flag = true;
    }
    const std::size_t pair_args = args.size() - i;
    // For "key NX 1 a 2 b", i stops at 2 and the 4 arguments left make two pairs. With INCR added
    // there are still two pairs, which INCR refuses.
    if (zadd_flags_conflict(request.flags) || pair_args % 2 != 0 ||
        !zadd_pair_count_valid(request.flags, pair_args / 2)) {
        return reply_text::kSyntax;
    }
    request.pairs = args.subspan(i);
    return {};
}

}  // namespace skelda::core::detail
