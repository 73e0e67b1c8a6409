/*
 * Implements the sorted-set commands: a handler parses its arguments, calls the Store and writes
 * the RESP reply to ctx.out. Many handlers branch on ctx.packed(), because packed sets have their
 * own store calls and can also refuse a member or a score. Arguments are parsed before the store
 * call that reads or changes the set, so a malformed request is answered without touching it. The
 * per-thread vectors hold views into a request or a set, so their contents mean nothing beyond the
 * command that filled them. The option parsers for scans and for the union and intersection stores
 * sit outside the unnamed namespace so that other code can call them.
 */
#include "command/zset_commands.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/argument_parsers.h"
#include "command/glob.h"
#include "command/packed_zset_commands.h"
#include "command/reply_texts.h"
#include "command/resp_writer.h"
#include "command/zadd_options.h"
#include "command/zset_replies.h"
#include "store/store.h"
#include "types/packed/packed_codec.h"
#include "store/ttl_set.h"
#include "types/zset/score_format.h"

namespace skelda::core::detail {
namespace {

// ---- client-facing texts of the sorted-set family ----
constexpr std::string_view kNotFloat = zset_reply_text::kNotFloat;
constexpr std::string_view kNaNResult = client_text::kScoreNaN.line;
constexpr std::string_view kMinMaxNotFloat = zset_reply_text::kMinMaxNotFloat;
constexpr std::string_view kNotInteger = reply_text::kNotInteger;
constexpr std::string_view kSyntax = reply_text::kSyntax;
constexpr std::string_view kNoInputKeys = "ERR at least 1 input key is needed";
constexpr std::string_view kWeightNotFloat = "ERR weight value is not a float";
constexpr std::string_view kInvalidCursor = reply_text::kInvalidCursor;
constexpr std::string_view kBadMode = client_text::kBadMode.line;
constexpr std::string_view kInvalidExpire = reply_text::kInvalidExpire;
constexpr std::string_view kNotRepresentable = packed_zset_reply_text::kNotRepresentable;

// Limits only the up-front reservation in td_leaderboard_rescore, so a huge requested count does
// not claim memory before any entry has been seen. The list may still grow past it.
constexpr std::int64_t kRescoreReserveCap = 4096;
// Largest window magnitude zwindow takes. It lies below 2^53 (about 9.007e15), the range in which
// a double holds every whole number exactly.
constexpr double kWindowLimit = 9e15;

// Per-thread scratch reused by every command on the thread; each handler clears it first.
thread_local std::vector<ZAddItem> t_zadd_items;
thread_local std::vector<PackedZSetAddItem> t_packed_zadd_items;
thread_local std::vector<double> t_weights;
// One match collected by zscan. The member is a view, not a copy, so the entry must be written out
// before the set can change.
struct ScanEntry {
    std::string_view member;
    double score;
};
thread_local std::vector<ScanEntry> t_scan_entries;

bool resp3(const CommandContext& ctx) { return resp::is_resp3(ctx.version); }

// A score in the connection's form: RESP3 double, RESP2 bulk string.
void append_score(CommandContext& ctx, double score) {
    if (resp3(ctx)) {
        resp::append_double(ctx.out, score);
    } else {
        resp::append_bulk_double(ctx.out, score);
    }
}

void error(CommandContext& ctx, std::string_view text) { resp::append_error(ctx.out, text); }
void member_error(CommandContext& ctx) { append_packed_member_error(ctx.out, ctx.zset_kind); }

void append_count(CommandContext& ctx, std::uint64_t n) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
}

// The reply of an add: with INCR the new score, or null when NX/XX/GT/LT refused it; else the
// count CH chooses. Each form has its own failures.
void add_reply(CommandContext& ctx, const ZAddResult& result, bool incr, bool ch) {
    // Tested before the INCR branch, so a NaN result is an error whatever the flags are.
    if (result.nan) return error(ctx, kNaNResult);
    if (incr) {
        if (result.has_score) return append_score(ctx, result.score);
        return resp::append_null(ctx.out, ctx.version);
    }
    append_count(ctx, ch ? result.changed : result.added);
}

// Follows the same order for packed sets: failures first, then INCR's score or null, then the
// count. An increment refused by a condition has no score and is answered with null, not with an
// error.
void add_reply(CommandContext& ctx, const PackedZSetAddResult& result, bool incr, bool ch) {
    if (result.invalid_member) return member_error(ctx);
    if (result.invalid_score) return error(ctx, kNotRepresentable);
    if (incr) {
        if (result.score) return append_score(ctx, *result.score);
        return resp::append_null(ctx.out, ctx.version);
    }
    append_count(ctx, ch ? result.changed : result.added);
}

void rank_reply(CommandContext& ctx, std::optional<std::uint64_t> rank) {
    if (!rank) return resp::append_null(ctx.out, ctx.version);
    append_count(ctx, *rank);
}

// Serves both rank directions. For a packed set, member_valid has to be tested before found: a
// member the kind cannot hold is an error, while a valid member that is absent gives null.
void rank(CommandContext& ctx, bool reverse) {
    if (ctx.packed()) {
        const PackedZSetRankLookup r = ctx.store.packed_zrank(ctx.arg(0), ctx.zset_kind, ctx.arg(1), reverse);
        if (!r.member_valid) return member_error(ctx);
        return rank_reply(ctx, r.found ? std::optional<std::uint64_t>(r.rank) : std::nullopt);
    }
    rank_reply(ctx, reverse ? ctx.store.zrevrank(ctx.arg(0), ctx.arg(1)) : ctx.store.zrank(ctx.arg(0), ctx.arg(1)));
}

// ZPOPMIN / ZPOPMAX: RESP2 flat member, score pairs; RESP3 [member, score] pairs, or the one pair
// itself for a pop without a count. The reply is written from the set before anything is
// removed: a reply that cannot be written pops nothing.
void pop(CommandContext& ctx, bool from_max) {
    std::uint64_t count = 1;
    if (ctx.arg_count() > 1) {
        const auto parsed = parse_u64(ctx.arg(1));
        if (!parsed) return error(ctx, kNotInteger);
        count = *parsed;
    }
    // False only for RESP3 without a count, where the reply is the bare pair. An explicit count of
    // 1 still gets the outer array.
    const bool header = !(resp3(ctx) && ctx.arg_count() == 1);
    std::uint64_t k = 0;
    if (ctx.packed()) {
        k = ctx.store.packed_zpop_with(ctx.arg(0), count, from_max, [&](std::uint64_t n, const auto& visit) {
            reserve_range_reply(ctx.out, n, true, ctx.options.max_output_bytes);
            // RESP3 nests one two-element array per entry, so the outer length is n. RESP2 is
            // flat, so three entries announce a length of 6.
            if (header) resp::append_array_header(ctx.out, resp3(ctx) ? n : 2 * n);
            visit([&](std::string_view member, double score) {
                if (resp3(ctx)) resp::append_array_header(ctx.out, 2);
                resp::append_bulk_string(ctx.out, member);
                append_score(ctx, score);
            });
        });
    } else {
        k = ctx.store.zpop_with(ctx.arg(0), count, from_max, [&](const ZSet& set, std::uint64_t n) {
            append_scored_run(set, ZSetRangeBounds{0, n, true}, from_max, ctx.version,
                              ctx.options.max_output_bytes, header, ctx.out);
        });
    }
    // Nothing was popped, so this empty array is the whole reply, also for RESP3 without a count.
    // A callback above that ran with n = 0 could put a second header into the output.
    if (k == 0) resp::append_array_header(ctx.out, 0);
}

// Sources are expired and checked before anything is written: a standard destination takes any
// sorted set; under a packed prefix only packed sets of that kind, under the packed default any.
bool store_sources_fit(CommandContext& ctx, std::span<const std::string_view> keys) {
    // Reads the kind given by the command itself, because ctx.packed() alone cannot tell an
    // explicit packed prefix from the packed default.
    const bool prefixed = ctx.command.packed_kind != PackedZSetKind::standard;
    // The clock is read only when some key has a TTL. With none, no key can have expired and 0
    // serves as the time.
    const bool any_ttl = !ctx.store.ttl().empty();
    const std::uint64_t now = any_ttl ? ctx.store.now_ms() : 0;
    for (const std::string_view key : keys) {
        const auto type = ctx.store.live_type(key, now);
        // A source without a live type passes the check, so a missing or expired key is no error
        // here.
        if (!type) continue;
        // With a packed prefix, a standard sorted set as source fails; under the packed default
        // the same source passes. The kinds are compared only after the type is known to be
        // packed_zset.
        const bool ok =
            ctx.packed() && prefixed
                ? (*type == KeyType::packed_zset && ctx.store.packed_zset_kind(key) == ctx.zset_kind)
                : (*type == KeyType::zset || *type == KeyType::packed_zset);
        if (!ok) {
            error(ctx, reply_text::kWrongType);
            return false;
        }
    }
    return true;
}

// Shared by the union and intersection stores. The parser resizes the per-thread weights to one
// entry per source key, so weights[i] belongs to keys[i] in the store call.
void combine_store(CommandContext& ctx, bool is_union) {
    std::vector<double>& weights = t_weights;
    ZSetAggregate aggregate = ZSetAggregate::sum;
    std::size_t n = 0;
    if (const std::string_view bad = detail::parse_zstore_options(ctx.command.args, weights, aggregate, n);
        !bad.empty()) {
        return error(ctx, bad);
    }
    // The arguments are the destination, the key count and then the keys, hence the offset of 2.
    // For "dest 2 a b WEIGHTS 1 2" the span is a, b. The parser has already checked that n keys
    // are present.
    const std::span<const std::string_view> keys = ctx.command.args.subspan(2, n);
    // On false the error reply has already been written, so returning without another one is
    // required.
    if (!store_sources_fit(ctx, keys)) return;
    if (ctx.packed()) {
        const PackedZSetStoreResult r =
            is_union ? ctx.store.packed_zunionstore(ctx.arg(0), ctx.zset_kind, keys, weights, aggregate)
                     : ctx.store.packed_zinterstore(ctx.arg(0), ctx.zset_kind, keys, weights, aggregate);
        if (r.invalid_member) return member_error(ctx);
        if (r.invalid_score) return error(ctx, kNotRepresentable);
        return append_count(ctx, r.count);
    }
    const ZSetStoreResult result = is_union ? ctx.store.zunionstore(ctx.arg(0), keys, weights, aggregate)
                                            : ctx.store.zinterstore(ctx.arg(0), keys, weights, aggregate);
    if (result.nan) return error(ctx, kNaNResult);
    append_count(ctx, result.size);
}

// Writes the next cursor as text and opens the inner array. The caller must then append exactly
// `matches` member and score pairs, or the client would take the following reply for part of this
// one.
void scan_reply_header(CommandContext& ctx, std::uint64_t next, std::size_t matches) {
    resp::append_array_header(ctx.out, 2);
    resp::append_bulk_string(ctx.out, std::to_string(next));
    resp::append_array_header(ctx.out, 2 * matches);
}

// ---------------------------------------------------------------- SKELDA.TD_LEADERBOARD_RESCORE

enum class DecayMode { linear, exp, step };

// Owns a copy of the member, because the entry is still needed after the walk's callback, and the
// view it was given, have gone.
struct Ranked {
    std::string member;
    double value;
};

// Computes a decayed value for each entry from its age (now minus score) and replies with the
// `count` highest as a flat member, value array. One walk over the set keeps a bounded list in
// descending order, so memory follows the count and not the size of the set. The values are only
// reported, never stored back.
void td_leaderboard_rescore(CommandContext& ctx) {
    const auto now = parse_score(ctx.arg(1));
    const auto scale = parse_score(ctx.arg(2));
    if (!now || !scale) return error(ctx, kNotFloat);
    const auto count = parse_i64(ctx.arg(3));
    if (!count) return error(ctx, kNotInteger);
    DecayMode mode;
    const std::string_view word = ctx.arg(4);
    if (equals_ci(word, "LINEAR")) {
        mode = DecayMode::linear;
    } else if (equals_ci(word, "EXP")) {
        mode = DecayMode::exp;
    } else if (equals_ci(word, "STEP")) {
        mode = DecayMode::step;
    } else {
        return error(ctx, kBadMode);
    }
    // Comes after the mode check, so a bad mode is an error even with a count of 0. It also
    // guarantees that the cast to unsigned below sees a positive number.
    if (*count < 1) return resp::append_array_header(ctx.out, 0);
    const double rate = 1.0 / *scale;
    const double cutoff = *now - *scale;
    const auto k = static_cast<std::uint64_t>(*count);
    std::vector<Ranked> kept;
    kept.reserve(static_cast<std::size_t>(std::min(*count, kRescoreReserveCap)));
    ctx.store.for_each_zset_entry(ctx.arg(0), [&](std::string_view member, double score) {
        const double age = *now - score;
        double value;
        // With now 1000, scale 100 and score 900, age is 100 and age * rate is 1: linear gives 1 /
        // (1 + 1) = 0.5, exp gives 0.5^1 = 0.5, and step gives 1 because the score reaches the
        // cutoff of 900. The fma call forms age * rate + 1 with a single rounding.
        switch (mode) {
            case DecayMode::linear: value = 1.0 / std::fma(age, rate, 1.0); break;
            case DecayMode::exp: value = std::pow(0.5, age * rate); break;
            default: value = score >= cutoff ? 1.0 : 0.0; break;
        }
        std::size_t at;
        // The list fills up to k entries first; from then on a higher value overwrites the last
        // slot. Either way `at` marks the one entry that may be out of place.
        if (kept.size() < k) {
            kept.push_back(Ranked{std::string(member), value});
            at = kept.size() - 1;
        } else if (value > kept.back().value) {
            // Assigning into the evicted entry lets its string reuse the buffer it already has.
            kept.back().member.assign(member);
            kept.back().value = value;
            at = kept.size() - 1;
        } else {
            return;  // NaN never displaces anything either
        }
        // Strictly greater only: equal values keep ascending (score, member) order.
        while (at > 0 && kept[at - 1].value < kept[at].value) {
            // If 0.7 has just replaced 0.2 in 0.9, 0.5, 0.2, one swap gives 0.9, 0.7, 0.5, and the
            // loop stops there because 0.9 is not below 0.7.
            std::swap(kept[at - 1], kept[at]);
            --at;
        }
    });
    resp::append_array_header(ctx.out, 2 * kept.size());
    char text[64];
    for (const Ranked& r : kept) {
        resp::append_bulk_string(ctx.out, r.member);
        // Fourteen significant digits with sign, point and exponent stay far below 64 bytes, so n
        // is the full text length and nothing is cut off.
        const int n = std::snprintf(text, sizeof text, "%.14g", r.value);
        resp::append_bulk_string(ctx.out, std::string_view(text, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
}

// ---------------------------------------------------------------- SKELDA.ZWINDOW

void zwindow(CommandContext& ctx) {
    const auto score = parse_score(ctx.arg(1));
    const auto window = parse_score(ctx.arg(2));
    if (!score || !window) return error(ctx, kNotFloat);
    const auto max_size = parse_i64(ctx.arg(3));
    if (!max_size) return error(ctx, kNotInteger);
    // Must come before the conversion to int64 below, since converting a double outside the
    // integer's range is undefined behaviour.
    if (*window > kWindowLimit || *window < -kWindowLimit) return error(ctx, kInvalidExpire);
    // One clock reading serves both the deadline and the store call, so the two cannot disagree
    // about the current time.
    const std::uint64_t now = ctx.store.now_ms();
    // |trunc(window)| <= 9e15, so it converts to int64 exactly.
    const auto deadline = compute_when_ms(now, static_cast<std::int64_t>(std::trunc(*window)), 1000);
    if (!deadline) return error(ctx, kInvalidExpire);
    // The score floor uses the window with its fraction, the deadline without it: score 100 and
    // window 2.9 give a floor of 97.1, while the deadline was computed from 2.
    const bool added =
        ctx.store.zwindow(ctx.arg(0), *score, *score - *window, *max_size, ctx.arg(4), *deadline, now);
    resp::append_integer(ctx.out, added ? 1 : 0);
}

const char* rank_cache_mode_name(std::uint8_t mode) {
    switch (mode) {
        case kRankCacheOff: return "off";
        case kRankCacheExact: return "exact";
        case kRankCacheBlockHint: return "block-hint";
        default: return "unknown";
    }
}

// Any width other than i16 and i32 is reported as f64.
const char* score_width_name(std::uint8_t width) {
    switch (static_cast<ScoreWidth>(width)) {
        case ScoreWidth::i16: return "i16";
        case ScoreWidth::i32: return "i32";
        default: return "f64";
    }
}

MemoryFieldList memory_stats_fields(const ZSetMemoryStats& s) {
    MemoryFieldList f;
    // Room for 19 fields, each stored as a name followed by its value. A new field should raise
    // this by 2 to keep the list to one allocation.
    f.reserve(38);
    auto put = [&](const char* name, std::string value) {
        f.emplace_back(name);
        f.push_back(std::move(value));
    };
    put("member_count", std::to_string(s.member_count));
    put("rank_cache_mode", rank_cache_mode_name(s.rank_cache_mode));
    put("score_width", score_width_name(s.score_width));
    put("member_storage_bytes", std::to_string(s.member_storage_bytes));
    put("member_storage_allocated_bytes", std::to_string(s.member_storage_allocated_bytes));
    put("member_ref_capacity", std::to_string(s.member_ref_capacity));
    put("score_string_cache_bytes", std::to_string(s.score_string_cache_bytes));
    put("score_string_cache_ref_capacity", std::to_string(s.score_string_cache_ref_capacity));
    put("score_string_cache_allocated_bytes", std::to_string(s.score_string_cache_allocated_bytes));
    put("member_index_capacity", std::to_string(s.member_index_capacity));
    put("member_index_member_slot_capacity", std::to_string(s.member_index_member_slot_capacity));
    put("member_index_tombstones", std::to_string(s.member_index_tombstones));
    put("member_index_allocated_bytes", std::to_string(s.member_index_allocated_bytes));
    put("score_entry_count", std::to_string(s.score_entry_count));
    put("score_block_count", std::to_string(s.score_block_count));
    put("score_block_capacity_sum", std::to_string(s.score_block_capacity_sum));
    put("rank_location_cache_allocated_bytes", std::to_string(s.rank_location_cache_allocated_bytes));
    put("score_index_allocated_bytes", std::to_string(s.score_index_allocated_bytes));
    put("total_allocated_bytes", std::to_string(s.total_allocated_bytes));
    return f;
}

}  // namespace

// Reads the arguments after the command name; the key at index 0 and the cursor at index 1 must be
// present. A repeated MATCH or COUNT is accepted and the last one wins. On an error, options may
// already be partly filled. The pattern is a view into the request, so it must not outlive it.
std::string_view parse_zscan_options(std::span<const std::string_view> args, ZScanOptions& options) {
    const auto cursor = parse_u64(args[1]);
    if (!cursor) return kInvalidCursor;
    options.cursor = *cursor;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        // Options come in word and value pairs, so a last word without a value is refused before
        // args[i + 1] is read.
        if (i + 1 >= args.size()) return kSyntax;
        const std::string_view word = args[i];
        if (equals_ci(word, "MATCH")) {
            options.pattern = args[i + 1];
        } else if (equals_ci(word, "COUNT")) {
            const auto parsed = parse_u64(args[i + 1]);
            // COUNT 0 gets the same syntax error as text that is not an unsigned number.
            if (!parsed || *parsed == 0) return kSyntax;
            options.count = *parsed;
        } else {
            return kSyntax;
        }
    }
    return {};
}

// ZUNIONSTORE / ZINTERSTORE options after the destination: numkeys, its keys, then WEIGHTS and
// AGGREGATE at most once each. Shared by the standard and the packed handlers.
std::string_view parse_zstore_options(std::span<const std::string_view> args, std::vector<double>& weights,
                                      ZSetAggregate& aggregate, std::size_t& key_count) {
    const auto numkeys = parse_i64(args[1]);
    if (!numkeys) return kNotInteger;
    if (*numkeys < 1) return kNoInputKeys;
    // args must hold the destination and the key count, or size - 2 would wrap. For "dest 5 a b"
    // only 2 arguments are left, so 5 is refused. The test also keeps a huge key count from sizing
    // the weights vector below.
    if (static_cast<std::uint64_t>(*numkeys) > args.size() - 2) return kSyntax;
    const std::size_t n = static_cast<std::size_t>(*numkeys);
    // The caller's vector may still hold an earlier command's weights, so every slot is reset to
    // the default of 1.
    weights.assign(n, 1.0);
    aggregate = ZSetAggregate::sum;
    bool seen_weights = false;
    bool seen_aggregate = false;
    for (std::size_t i = n + 2; i < args.size();) {
        const std::string_view word = args[i];
        // A second WEIGHTS fails the seen test and falls through to the last branch, a syntax
        // error. AGGREGATE is limited to one use in the same way.
        if (!seen_weights && equals_ci(word, "WEIGHTS")) {
            seen_weights = true;
            // Keeps the loop below inside args. For "dest 2 a b WEIGHTS 3", i is 4 and size is 6,
            // which leaves 1 argument for 2 keys, so the request is refused.
            if (args.size() - i - 1 < n) return kSyntax;
            for (std::size_t w = 0; w < n; ++w) {
                const auto weight = parse_zset_score(args[i + 1 + w]);
                if (!weight) return kWeightNotFloat;
                weights[w] = *weight;
            }
            i += 1 + n;
        } else if (!seen_aggregate && equals_ci(word, "AGGREGATE")) {
            seen_aggregate = true;
            if (i + 1 >= args.size()) return kSyntax;
            const std::string_view name = args[i + 1];
            if (equals_ci(name, "SUM")) {
                aggregate = ZSetAggregate::sum;
            } else if (equals_ci(name, "MIN")) {
                aggregate = ZSetAggregate::min;
            } else if (equals_ci(name, "MAX")) {
                aggregate = ZSetAggregate::max;
            } else {
                return kSyntax;
            }
            i += 2;
        } else {
            return kSyntax;
        }
    }
    // Set only on success, whereas weights and aggregate may already have changed when an error is
    // returned.
    key_count = n;
    return {};
}

// Returns nullopt when the store has no statistics for the key, which keeps that case distinct
// from a list of zeros.
std::optional<MemoryFieldList> zset_memory_fields(const Store& store, std::string_view key) {
    const auto stats = store.zset_memory_stats(key);
    if (!stats) return std::nullopt;
    return memory_stats_fields(*stats);
}

namespace handlers {

// Every score is read before the store is called, so a bad score in the last pair means that none
// of the earlier pairs is added. CH is not part of the store options; it goes straight to
// add_reply.
void zadd(CommandContext& ctx) {
    ZAddRequest request;
    if (const std::string_view err = parse_zadd(ctx.command.args, request); !err.empty())
        return error(ctx, err);
    if (ctx.packed()) {
        std::vector<PackedZSetAddItem>& items = t_packed_zadd_items;
        if (const std::string_view err = read_zadd_items(request.pairs, items); !err.empty()) {
            // A failed read leaves the earlier pairs in the vector. Their members view the
            // request, so they are dropped before returning.
            items.clear();
            return error(ctx, err);
        }
        const PackedZSetAddOptions options = request.flags.packed_options();
        const PackedZSetAddResult r = ctx.store.packed_zadd(ctx.arg(0), ctx.zset_kind, items, options);
        items.clear();  // the items view the request
        return add_reply(ctx, r, options.incr, request.flags.ch);
    }
    // read_zadd_items clears the vector before filling it, so pairs left over from an earlier
    // command never reach the store.
    std::vector<ZAddItem>& items = t_zadd_items;
    if (const std::string_view err = read_zadd_items(request.pairs, items); !err.empty())
        return error(ctx, err);
    const ZAddOptions options = request.flags.store_options();
    add_reply(ctx, ctx.store.zadd(ctx.arg(0), items, options), options.incr, request.flags.ch);
}

// Runs as an add of a single pair with INCR set and no NX, XX, GT or LT, so it shares the add's
// error handling and replies with the new score. The span over the local item is needed only for
// the duration of the store call.
void zincrby(CommandContext& ctx) {
    const auto increment = parse_zset_score(ctx.arg(1));
    if (!increment) return error(ctx, kNotFloat);
    if (ctx.packed()) {
        const PackedZSetAddItem item{*increment, ctx.arg(2)};
        PackedZSetAddOptions options{};
        options.incr = true;
        return add_reply(ctx,
                         ctx.store.packed_zadd(ctx.arg(0), ctx.zset_kind,
                                               std::span<const PackedZSetAddItem>(&item, 1), options),
                         true, false);
    }
    const ZAddItem item{*increment, ctx.arg(2)};
    ZAddOptions options{};
    options.incr = true;
    add_reply(ctx, ctx.store.zadd(ctx.arg(0), std::span<const ZAddItem>(&item, 1), options), true, false);
}

void zcard(CommandContext& ctx) {
    append_count(ctx, ctx.packed() ? ctx.store.packed_zcard(ctx.arg(0)) : ctx.store.zcard(ctx.arg(0)));
}

// Each bound is parsed into a value and its own exclusive flag, so one end can be open while the
// other is closed. A failure in either gives the same error.
void zcount(CommandContext& ctx) {
    const auto min = parse_score_bound(ctx.arg(1));
    const auto max = parse_score_bound(ctx.arg(2));
    if (!min || !max) return error(ctx, kMinMaxNotFloat);
    append_count(ctx, ctx.packed() ? ctx.store.packed_zcount(ctx.arg(0), min->value, min->exclusive,
                                                             max->value, max->exclusive)
                                   : ctx.store.zcount(ctx.arg(0), min->value, min->exclusive, max->value,
                                                      max->exclusive));
}

void zrange(CommandContext& ctx) {
    ZRangeRequest request;
    if (const std::string_view bad = parse_zrange_request(ctx.command, request); !bad.empty())
        return error(ctx, bad);
    // A standard set is written to the output by append_range_response, while the packed path
    // below first collects its entries in a vector.
    if (!ctx.packed()) {
        return append_range_response(ctx.store, ctx.arg(0), request, ctx.version, ctx.options.max_output_bytes,
                                     ctx.out);
    }
    // Only the by-score form passes offset and count. The by-rank form is fully described by
    // start, stop and the direction.
    const std::vector<PackedZSetEntry> entries =
        request.by_score
            ? ctx.store.packed_zrange_by_score(ctx.arg(0), request.min.value, request.min.exclusive,
                                               request.max.value, request.max.exclusive, request.reverse,
                                               request.offset, request.count)
            : ctx.store.packed_zrange_by_rank(ctx.arg(0), request.start, request.stop, request.reverse);
    append_packed_entries(ctx.out, entries, request.withscores, ctx.version, ctx.options.max_output_bytes);
}

void zrank(CommandContext& ctx) { rank(ctx, false); }
void zrevrank(CommandContext& ctx) { rank(ctx, true); }

void zscore(CommandContext& ctx) {
    std::optional<double> score;
    if (ctx.packed()) {
        const PackedZSetLookup r = ctx.store.packed_zscore(ctx.arg(0), ctx.zset_kind, ctx.arg(1));
        if (!r.member_valid) return member_error(ctx);
        if (r.found) score = r.score;
    } else {
        score = ctx.store.zscore(ctx.arg(0), ctx.arg(1));
    }
    // Covers an absent member on both paths; an invalid packed member has already been answered
    // with an error.
    if (!score) return resp::append_null(ctx.out, ctx.version);
    append_score(ctx, *score);
}

void zmscore(CommandContext& ctx) {
    const std::span<const std::string_view> members = ctx.command.args.subspan(1);
    // Writes one element per call. Both paths announce members.size() elements first, so this must
    // run exactly once for each requested member, absent ones included.
    const auto reply = [&](std::optional<double> score) {
        if (score) {
            append_score(ctx, *score);
        } else {
            resp::append_null(ctx.out, ctx.version);
        }
    };
    if (!ctx.packed()) {
        resp::append_array_header(ctx.out, members.size());
        ctx.store.zmscore_for_each(ctx.arg(0), members, reply);
        return;
    }
    // A packed set answers a bad member before any score.
    for (const std::string_view m : members) {
        // Needs a full pass before the header goes out: an error found halfway through the scores
        // would land inside the array already announced.
        if (!PackedZSet::valid_member(ctx.zset_kind, m)) return member_error(ctx);
    }
    resp::append_array_header(ctx.out, members.size());
    for (const std::string_view m : members) {
        const PackedZSetLookup r = ctx.store.packed_zscore(ctx.arg(0), ctx.zset_kind, m);
        // member_valid needs no test here, because the loop above has already refused every
        // invalid member.
        reply(r.found ? std::optional<double>(r.score) : std::nullopt);
    }
}

void zrem(CommandContext& ctx) {
    const std::span<const std::string_view> members = ctx.command.args.subspan(1);
    if (!ctx.packed()) return append_count(ctx, ctx.store.zrem(ctx.arg(0), members));
    const PackedZSetRemoveResult r = ctx.store.packed_zrem(ctx.arg(0), ctx.zset_kind, members);
    // One invalid member makes the whole reply an error, and no removed count is reported.
    if (r.invalid_member) return member_error(ctx);
    append_count(ctx, r.removed);
}

// Both bounds must parse before the store is called, so a bad second bound removes nothing. The
// reply is the number the store reports as removed.
void zremrangebyscore(CommandContext& ctx) {
    const auto min = parse_score_bound(ctx.arg(1));
    const auto max = parse_score_bound(ctx.arg(2));
    if (!min || !max) return error(ctx, kMinMaxNotFloat);
    append_count(ctx, ctx.packed() ? ctx.store.packed_zremrangebyscore(ctx.arg(0), min->value, min->exclusive,
                                                                       max->value, max->exclusive)
                                   : ctx.store.zremrangebyscore(ctx.arg(0), min->value, min->exclusive,
                                                                max->value, max->exclusive));
}

void zremrangebyrank(CommandContext& ctx) {
    // Signed parsing lets negative ranks through, and they reach the store unchanged.
    const auto start = parse_i64(ctx.arg(1));
    const auto stop = parse_i64(ctx.arg(2));
    if (!start || !stop) return error(ctx, kNotInteger);
    append_count(ctx, ctx.packed() ? ctx.store.packed_zremrangebyrank(ctx.arg(0), *start, *stop)
                                   : ctx.store.zremrangebyrank(ctx.arg(0), *start, *stop));
}

void zinterstore(CommandContext& ctx) { combine_store(ctx, false); }
void zunionstore(CommandContext& ctx) { combine_store(ctx, true); }
void zpopmin(CommandContext& ctx) { pop(ctx, false); }
void zpopmax(CommandContext& ctx) { pop(ctx, true); }

// RESP arrays start with their length, so the number of matches must be known before the first
// member is written. The packed path gets it by counting first and filtering again, the standard
// path by collecting its matches in the per-thread vector.
void zscan(CommandContext& ctx) {
    ZScanOptions scan;
    if (const std::string_view bad = parse_zscan_options(ctx.command.args, scan); !bad.empty()) {
        return error(ctx, bad);
    }
    const std::optional<std::string_view>& pattern = scan.pattern;
    const auto matches = [&](std::string_view member) { return !pattern || scan_glob_match(*pattern, member); };
    if (ctx.packed()) {
        const PackedZSetScanResult r = ctx.store.packed_zscan(ctx.arg(0), scan.cursor, scan.count);
        std::size_t n = 0;
        // The count and the writing loop below use the same predicate, so the announced length of
        // 2 * n agrees with what is written.
        for (const PackedZSetEntry& e : r.entries) n += matches(e.member) ? 1 : 0;
        // The cursor is sent even when n is 0, so a page without matches does not by itself mean
        // that the scan is over.
        scan_reply_header(ctx, r.cursor, n);
        for (const PackedZSetEntry& e : r.entries) {
            if (!matches(e.member)) continue;
            resp::append_bulk_string(ctx.out, e.member);
            // Scores go out as bulk strings under RESP3 too, unlike those written by append_score.
            resp::append_bulk_double(ctx.out, e.score);
        }
        return;
    }
    std::vector<ScanEntry>& entries = t_scan_entries;
    entries.clear();
    const std::uint64_t next =
        ctx.store.zscan(ctx.arg(0), scan.cursor, scan.count, [&](std::string_view member, double score) {
            if (matches(member)) entries.push_back({member, score});
        });
    // The collected members are still views, so nothing may change the set between the scan and
    // the end of the loop below.
    scan_reply_header(ctx, next, entries.size());
    for (const ScanEntry& e : entries) {
        resp::append_bulk_string(ctx.out, e.member);
        resp::append_bulk_double(ctx.out, e.score);
    }
    // Drops the member views while keeping the vector's capacity for the next scan on this thread.
    entries.clear();
}

// Makes the function from the unnamed namespace reachable as a handler, as does the next one.
void skelda_td_leaderboard_rescore(CommandContext& ctx) { td_leaderboard_rescore(ctx); }
void skelda_zwindow(CommandContext& ctx) { zwindow(ctx); }

}  // namespace handlers

}  // namespace skelda::core::detail
