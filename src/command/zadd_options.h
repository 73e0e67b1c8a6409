#pragma once
// ZADD's option words and score/member pairs, read once for every form that adds to a sorted set:
// the standard and packed RESP handlers, the binary protocol's flag byte and the replication
// builder's option scan. Reading allocates nothing: the pairs stay views into the request, and the
// items go into the caller's (per-thread, reused) vector.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "command/argument_parsers.h"
#include "command/zset_replies.h"
#include "types/packed/packed_zset_types.h"
#include "types/zset/zset_types.h"

namespace skelda::core::detail {

// ZADD's flags NX XX GT LT CH INCR. CH only chooses which count the reply carries, so it is not
// among the options handed to the Store.
struct ZAddFlags {
    bool nx = false;
    bool xx = false;
    bool gt = false;
    bool lt = false;
    bool ch = false;
    bool incr = false;

    [[nodiscard]] ZAddOptions store_options() const { return ZAddOptions{nx, xx, gt, lt, incr}; }
    [[nodiscard]] PackedZSetAddOptions packed_options() const {
        return PackedZSetAddOptions{nx, xx, gt, lt, incr};
    }
};

// The flag that `word` names (case-insensitive), or null when it names none.
[[nodiscard]] bool* zadd_flag_named(std::string_view word, ZAddFlags& flags);
[[nodiscard]] bool is_zadd_option_word(std::string_view word);

// Bits of the binary protocol's flag byte; bits 6 and 7 must be clear.
inline constexpr std::uint8_t kZAddBitNx = 1, kZAddBitXx = 2, kZAddBitGt = 4, kZAddBitLt = 8, kZAddBitCh = 16,
                              kZAddBitIncr = 32, kZAddBitsMax = 63;
[[nodiscard]] ZAddFlags zadd_flags_from_bits(std::uint8_t bits);

// NX with XX, GT or LT, or GT with LT. XX may go with GT or LT.
[[nodiscard]] bool zadd_flags_conflict(const ZAddFlags& flags);

// At least one pair, and exactly one with INCR.
[[nodiscard]] bool zadd_pair_count_valid(const ZAddFlags& flags, std::size_t pairs);

// A read request: its flags and its score/member arguments (an even, non-zero count).
struct ZAddRequest {
    ZAddFlags flags;
    std::span<const std::string_view> pairs;
};

// Reads ZADD's arguments after the command name, the key first: the option words (each at most
// once), then the pairs; an option word after the first pair is a score. Returns the error reply
// text ("ERR syntax error" for a repeated flag, a conflict or a bad pair count), or an empty view
// with `request` set. Scores are not read here, so a syntax error wins over a bad score.
[[nodiscard]] std::string_view parse_zadd(std::span<const std::string_view> args, ZAddRequest& request);

// Reads every score of `pairs` in order into `items` (cleared first; either item type).
// Returns "ERR value is not a valid float" at the first bad score, else an empty view.
template <class Item>
[[nodiscard]] std::string_view read_zadd_items(std::span<const std::string_view> pairs,
                                               std::vector<Item>& items) {
    items.clear();
    items.reserve(pairs.size() / 2);
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        const auto score = parse_zset_score(pairs[i]);
        if (!score) return zset_reply_text::kNotFloat;
        items.push_back(Item{*score, pairs[i + 1]});
    }
    return {};
}

}  // namespace skelda::core::detail
