// The extension templates: compare-and-set style string and hash writes, bounded and expiring
// counters, the claim with a lease, the sliding sorted-set window, the time-decay ranking and
// the repack of one key. Every request check runs before the Store is called, so a refused
// request changes nothing and replicates nothing.

#include <charconv>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sbe/sbe_dispatch.h"
#include "sbe/sbe_handlers.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "store/store.h"
#include "types/zset/score_format.h"

namespace skelda::core::sbe {
namespace {

// The decay of td_rescore's mode byte.
enum class DecayMode : std::uint8_t { kHyperbolic = 0, kExponential = 1, kThreshold = 2 };

}  // namespace

namespace handlers {

// Each var_data() call takes the next variable field of the message, so these reads must follow
// the order the template lays them out in: the key first, then the expected value. Swapping the
// two statements would compare against the key's own name.
void cad(Request& r) {
    const std::string_view key = r.message.var_data();
    const std::string_view expected = r.message.var_data();
    const bool deleted = r.store.compare_and_delete(key, expected);
    reply_int(r.out, deleted ? 1 : 0);
    // Only the key is passed on, not the fact that it was deleted; replication works from what the
    // store holds now, so it has to come after the delete. A failed comparison changed nothing and
    // sends nothing.
    if (deleted) replicate_sbe_string(r.options, r.store, key);
}

void ca_expire(Request& r) {
    const std::int64_t ttl_ms = r.message.i64(0);
    const std::string_view key = r.message.var_data();
    const std::string_view expected = r.message.var_data();
    const std::uint64_t now = r.store.now_ms();
    // The last argument is the length of one unit in milliseconds: 1 here, because the request
    // carries milliseconds, and 1000 in the handlers that take seconds. An empty deadline means
    // the lifetime was refused.
    const auto deadline = compute_when_ms(now, ttl_ms, 1);
    if (!deadline) return reply_error(r.out, sbe_text::kErr, sbe_text::kExpireInvalid);
    // The store gets the same now the deadline was computed from, so both are judged at one
    // instant.
    const bool set = r.store.compare_and_expire(key, expected, *deadline, now);
    reply_int(r.out, set ? 1 : 0);
    if (set) replicate_sbe_ttl(r.options, r.store, key);
}

void cas(Request& r) {
    const std::string_view key = r.message.var_data();
    const std::string_view expected = r.message.var_data();
    const std::string_view value = r.message.var_data();
    // Checked before the comparison, so an oversized value gets the size error even when the
    // expected value would not have matched.
    if (!value_fits(r.store, value)) return reply_value_too_large(r.out);
    // The two outcomes differ in reply type: a failed comparison answers the integer 0, a stored
    // value answers the status OK.
    if (!r.store.compare_and_set(key, expected, value)) return reply_int(r.out, 0);
    reply_status(r.out, "OK");
    replicate_sbe_string(r.options, r.store, key);
}

// Reads the whole sorted set, turns each score into a weight by its age, and keeps the limit
// heaviest members in descending order. With now 100 and half_life 10, a score of 90 weighs 0.5 in
// both curved modes; a score of 70 weighs 0.25 hyperbolic and 0.125 exponential. In threshold mode
// the cut is at 90, so they weigh 1 and 0. The stored scores stay as they are, and nothing is
// replicated.
void td_rescore(Request& r) {
    const double now = r.message.f64(0);
    const double half_life = r.message.f64(8);
    const std::int64_t limit = r.message.i64(16);
    const auto mode = static_cast<DecayMode>(r.message.u8(24));
    const std::string_view key = r.message.var_data();
    // The enum has a fixed unsigned type, so any byte can be cast to it and this one upper bound
    // rejects every unknown mode. The switch below relies on it: its default branch stands for the
    // threshold mode.
    if (mode > DecayMode::kThreshold) return reply_error(r.out, sbe_text::kErr, sbe_text::kModeInvalid);
    const double rate = 1.0 / half_life;
    const double threshold = now - half_life;
    // Kept per thread so its capacity is reused. The entries are views, not copies, so they must
    // be used up before the handler returns.
    thread_local std::vector<std::pair<std::string_view, double>> best;
    best.clear();
    // Past this point keep is at least 1, so best.back() below is never called on an empty vector
    // and the cast to unsigned cannot wrap.
    if (limit <= 0) return reply_scored_array(r.out, best);
    // The cap limits only the memory taken up front; a larger limit still works, as the vector
    // grows on demand.
    best.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 4096)));
    const std::uint64_t keep = static_cast<std::uint64_t>(limit);
    r.store.for_each_zset_entry(key, [&](std::string_view member, double score) {
        const double age = now - score;
        double value;
        switch (mode) {
            case DecayMode::kHyperbolic: value = 1.0 / std::fma(age, rate, 1.0); break;
            case DecayMode::kExponential: value = std::pow(0.5, age * rate); break;
            default: value = score >= threshold ? 1.0 : 0.0; break;
        }
        std::size_t at;
        if (best.size() < keep) {
            best.emplace_back(member, value);
            at = best.size() - 1;
        } else if (value > best.back().second) {
            best.back() = {member, value};
            at = best.size() - 1;
        } else {
            return;
        }
        // Moves the new last entry up to its place. With room for two, the values 0.5, 0.9, 0.7
        // give 0.5, then 0.9 0.5, then 0.9 0.7. Both comparisons are strict, so among equal values
        // the member visited first stays ahead.
        while (at > 0 && best[at - 1].second < best[at].second) {
            std::swap(best[at - 1], best[at]);
            --at;
        }
    });
    reply_scored_array(r.out, best);
}

void incr_ex(Request& r) {
    const std::int64_t ttl_seconds = r.message.i64(0);
    const std::string_view key = r.message.var_data();
    const std::uint64_t now = r.store.now_ms();
    const auto deadline = compute_when_ms(now, ttl_seconds, 1000);
    if (!deadline) return reply_error(r.out, sbe_text::kErr, sbe_text::kExpireInvalid);
    const auto v = r.store.incr_expire(key, *deadline, now);
    reply_int_or_range_error(r.out, v ? std::optional<std::int64_t>(*v) : std::nullopt);
    // An empty v has already been answered with the range error and left nothing to replicate.
    if (v) replicate_sbe_string(r.options, r.store, key);
}

void zwindow(Request& r) {
    const double score = r.message.f64(0);
    const double window = r.message.f64(8);
    const std::int64_t max_size = r.message.i64(16);
    const std::string_view key = r.message.var_data();
    const std::string_view member = r.message.var_data();
    // A NaN window would make the cut-off NaN and the lifetime undefined: refused like a
    // window out of range.
    if (std::isnan(window) || std::isnan(score) || window > 9e15 || window < -9e15) {
        return reply_error(r.out, sbe_text::kErr, sbe_text::kExpireInvalid);
    }
    const std::uint64_t now = r.store.now_ms();
    // The range check above makes this cast well defined, and 9e15 seconds times 1000 still fits a
    // signed 64-bit number. The lifetime drops the fraction, so a window of 60.7 lives 60 seconds,
    // while the cut-off below uses the full 60.7.
    const auto deadline = compute_when_ms(now, static_cast<std::int64_t>(std::trunc(window)), 1000);
    if (!deadline) return reply_error(r.out, sbe_text::kErr, sbe_text::kExpireInvalid);
    const bool added = r.store.zwindow(key, score, score - window, max_size, member, *deadline, now);
    reply_int(r.out, added ? 1 : 0);
    const std::string score_text = format_score(score);
    const std::string window_text = format_score(window);
    const std::string size_text = std::to_string(max_size);
    const std::string_view args[] = {key, score_text, window_text, size_text, member};
    // Sent even when added is false, because the call also carried a cut-off, a size and a
    // deadline, not just the member. The lifetime follows separately, as the command's arguments
    // hold no absolute deadline.
    replicate_sbe_command(r.options, r.store, CommandType::kSkeldaZwindow, "SKELDA.ZWINDOW", args);
    replicate_sbe_ttl(r.options, r.store, key);
}

void incr_bound(Request& r) {
    const std::int64_t increment = r.message.i64(0);
    const std::int64_t bound = r.message.i64(8);
    const std::string_view key = r.message.var_data();
    const auto v = r.store.incr_bound(key, increment, bound);
    reply_int_or_range_error(r.out, v ? std::optional<std::int64_t>(*v) : std::nullopt);
    if (v) replicate_sbe_string(r.options, r.store, key);
}

void decr_pos(Request& r) {
    const std::string_view key = r.message.var_data();
    const auto v = r.store.decr_positive(key);
    reply_int_or_range_error(r.out, v ? std::optional<std::int64_t>(*v) : std::nullopt);
    // Three outcomes: no value is an error, a negative value is replied but not replicated, and
    // zero or more counts as a write.
    if (v && *v >= 0) replicate_sbe_string(r.options, r.store, key);
}

void hcad(Request& r) {
    const std::string_view key = r.message.var_data();
    const std::string_view field = r.message.var_data();
    const std::string_view expected = r.message.var_data();
    const bool deleted = r.store.hash_compare_and_delete(key, field, expected);
    reply_int(r.out, deleted ? 1 : 0);
    if (deleted)
        replicate_sbe_hash_fields(r.options, r.store, key, std::span<const std::string_view>(&field, 1));
}

void hset_gt(Request& r) {
    const std::string_view key = r.message.var_data();
    const std::string_view field = r.message.var_data();
    const std::string_view value = r.message.var_data();
    double number = 0;
    // The number must use up the whole text: for "1.5x" parsing stops at the x, end falls short,
    // and the request is refused.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || end != value.data() + value.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return reply_error(r.out, sbe_text::kErr, sbe_text::kNotFloat);
    }
    if (!value_fits(r.store, value)) return reply_value_too_large(r.out);
    // The number is what gets compared, the original text is what gets stored. An empty result is
    // an error about the hash's own content; false means the field was left alone.
    const auto stored = r.store.hash_set_if_greater(key, field, number, value);
    if (!stored) return reply_error(r.out, sbe_text::kErr, sbe_text::kHashNotFloat);
    reply_int(r.out, *stored ? 1 : 0);
    if (*stored)
        replicate_sbe_hash_fields(r.options, r.store, key, std::span<const std::string_view>(&field, 1));
}

void claim(Request& r) {
    const std::int64_t ttl_seconds = r.message.i64(0);
    const std::string_view key = r.message.var_data();
    const std::string_view result_key = r.message.var_data();
    const std::string_view value = r.message.var_data();
    if (ttl_seconds < 1) return reply_error(r.out, sbe_text::kErr, sbe_text::kClaimExpireInvalid);
    if (!value_fits(r.store, value)) return reply_value_too_large(r.out);
    const std::uint64_t now = r.store.now_ms();
    const auto deadline = compute_when_ms(now, ttl_seconds, 1000);
    if (!deadline) return reply_error(r.out, sbe_text::kErr, sbe_text::kClaimExpireInvalid);
    const ClaimResult result = r.store.claim(key, result_key, value, *deadline, now);
    if (result.claimed) {
        reply_bulk(r.out, "CLAIMED");
        return replicate_sbe_string(r.options, r.store, key);
    }
    // Tested before the value is sent, or a key of the wrong type would be answered as if it were
    // an ordinary lost claim.
    if (result.wrong_type) return reply_error(r.out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    reply_bulk_or_nil(r.out, result.value);
}

void optimize(Request& r) {
    double density = r.message.f64(0);
    const std::string_view key = r.message.var_data();
    // NaN needs its own test, since it compares false with everything and would slip past both
    // this bound and the default below. Zero and negative values select 0.97.
    if (std::isnan(density) || density > 1.0)
        return reply_error(r.out, sbe_text::kErr, sbe_text::kDensityRange);
    if (density <= 0) density = 0.97;
    const auto saved = r.store.optimize(key, density);
    if (!saved) return reply_nil(r.out);
    reply_int(r.out, static_cast<std::int64_t>(*saved));
}

}  // namespace handlers

}  // namespace skelda::core::sbe
