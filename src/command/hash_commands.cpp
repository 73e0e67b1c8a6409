/*
 * Turns parsed hash commands into calls on the store and writes the results to ctx.out as RESP.
 * The public handlers at the end are thin and mostly forward to workers of the same name in the
 * unnamed namespace, which check the arguments first, then call the store, then append the reply.
 * Several replies announce their length before their elements, so the header count and the number
 * of elements written must agree in both protocol versions. Two per-thread vectors save
 * allocations between commands, and each use refills them before reading. The last part renders a
 * hash's memory statistics as a flat list of names and values.
 */
#include "command/hash_commands.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/argument_parsers.h"
#include "command/data_type_commands.h"
#include "command/glob.h"
#include "command/reply_texts.h"
#include "command/resp_writer.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

// Replies of this family.
constexpr std::string_view kHashNotInteger = client_text::kHashNotInteger.line;
// kNotValidFloat answers an argument that does not parse; kHashNotFloat answers a store call that
// came back without a result.
constexpr std::string_view kNotValidFloat = reply_text::kNotFloat;
constexpr std::string_view kHashNotFloat = client_text::kHashNotFloat.line;
constexpr std::string_view kInvalidCursor = reply_text::kInvalidCursor;
constexpr std::string_view kCountTooLarge = "ERR count would not fit the reply buffer";

// Without an output limit a negative HRANDFIELD count may still not ask for more than this.
constexpr std::uint64_t kDefaultReplyBound = std::uint64_t{1} << 32;
// The least a reply element can take: "$0\r\n\r\n".
constexpr std::uint64_t kMinElementBytes = 6;

// Holds views of the running command's arguments, not copies, so its contents mean nothing once
// that command is over; hset clears it before filling it.
thread_local std::vector<std::pair<std::string_view, std::string_view>> pair_scratch;
// Hash positions that hrandfield shuffles. Resizing down keeps the capacity, so a later call on a
// smaller hash needs no allocation.
thread_local std::vector<std::uint64_t> position_scratch;

void append_too_large(CommandContext& ctx) { resp::append_error(ctx.out, reply_text::kValueTooLarge); }

// The field has a fixed cap, while the limit for the value depends on the string encoding the
// store is configured with.
bool pair_fits(const CommandContext& ctx, std::string_view field, std::string_view value) {
    return field.size() <= kHashMaxFieldBytes && string_value_fits(value, ctx.store.options.string_encoding);
}

// Argument 0 is the key, followed by pairs at 1 and 2, 3 and 4, and so on. ok_reply picks the
// HMSET answer over the count that HSET gives.
void hset(CommandContext& ctx, bool ok_reply) {
    const std::size_t argc = ctx.arg_count();
    // Every pair is checked before the first write, so an oversized third pair refuses the command
    // with the hash untouched instead of leaving two pairs stored.
    for (std::size_t i = 1; i + 1 < argc; i += 2) {
        if (!pair_fits(ctx, ctx.arg(i), ctx.arg(i + 1))) return append_too_large(ctx);
    }
    const auto impl = hash_implementation_for(ctx);
    std::uint64_t added;
    // A single pair, meaning key, field and value, skips the scratch vector.
    if (argc == 3) {
        added = static_cast<std::uint64_t>(ctx.store.hset(ctx.arg(0), ctx.arg(1), ctx.arg(2), impl));
    } else {
        pair_scratch.clear();
        // For example, 7 arguments are the key and (7 - 1) / 2 = 3 pairs.
        pair_scratch.reserve((argc - 1) / 2);
        for (std::size_t i = 1; i + 1 < argc; i += 2) pair_scratch.emplace_back(ctx.arg(i), ctx.arg(i + 1));
        added = ctx.store.hset_many(ctx.arg(0), pair_scratch, impl);
    }
    if (ok_reply) return resp::append_simple_string(ctx.out, "OK");
    resp::append_integer(ctx.out, static_cast<std::int64_t>(added));
}

void hsetnx(CommandContext& ctx) {
    if (!pair_fits(ctx, ctx.arg(1), ctx.arg(2))) return append_too_large(ctx);
    resp::append_integer(ctx.out,
                         ctx.store.hsetnx(ctx.arg(0), ctx.arg(1), ctx.arg(2), hash_implementation_for(ctx)));
}

void hget(CommandContext& ctx) {
    const auto v = ctx.store.hget(ctx.arg(0), ctx.arg(1));
    if (!v) return resp::append_null(ctx.out, ctx.version);
    resp::append_bulk_string(ctx.out, *v);
}

// The header promises one element per requested field before the store is asked. This relies on
// hash_mget calling back once for each field, in request order and with an empty optional for an
// absent one, even when the key does not exist.
void hmget(CommandContext& ctx) {
    const std::span<const std::string_view> fields = ctx.command.args.subspan(1);
    resp::append_array_header(ctx.out, fields.size());
    ctx.store.hash_mget(ctx.arg(0), fields, [&](const std::optional<EncodedStringView>& v) {
        if (v) {
            resp::append_bulk_string(ctx.out, *v);
        } else {
            resp::append_null(ctx.out, ctx.version);
        }
    });
}

void hdel(CommandContext& ctx) {
    const auto removed = ctx.store.hdel_many(ctx.arg(0), ctx.command.args.subspan(1));
    resp::append_integer(ctx.out, static_cast<std::int64_t>(removed));
}

enum class Walk : std::uint8_t { all, keys, values };

void hwalk(CommandContext& ctx, Walk what) {
    // HKEYS and HVALS stay arrays in RESP3; the map form is for field and value together.
    const bool map = what == Walk::all && ctx.version == resp::Version::kResp3;
    const bool found = ctx.store.hash_for_each_sized(
        ctx.arg(0),
        [&](std::uint64_t n) {
            // A map header counts pairs and an array header counts elements: three fields give
            // HGETALL a map of 3 or an array of 6, and HKEYS an array of 3.
            if (map) {
                resp::append_map_header(ctx.out, n);
            } else {
                resp::append_array_header(ctx.out, what == Walk::all ? 2 * n : n);
            }
        },
        [&](std::string_view field, EncodedStringView value) {
            if (what != Walk::values) resp::append_bulk_string(ctx.out, field);
            if (what != Walk::keys) resp::append_bulk_string(ctx.out, value);
        });
    // For a hash that was found, the size callback has already written the header, and a second
    // one would break the reply framing. The empty replies below are for a key without a hash.
    if (found) return;
    if (map) return resp::append_map_header(ctx.out, 0);
    resp::append_array_header(ctx.out, 0);
}

// Both the field length and the increment are checked before the store call, so a refused argument
// changes nothing.
void hincrby(CommandContext& ctx) {
    if (ctx.arg(1).size() > kHashMaxFieldBytes) return append_too_large(ctx);
    const auto increment = parse_i64(ctx.arg(2));
    if (!increment) return resp::append_error(ctx.out, reply_text::kNotInteger);
    const auto r = ctx.store.hincrby(ctx.arg(0), ctx.arg(1), *increment, hash_implementation_for(ctx));
    if (!r) return resp::append_error(ctx.out, kHashNotInteger);
    resp::append_integer(ctx.out, *r);
}

void hincrbyfloat(CommandContext& ctx) {
    if (ctx.arg(1).size() > kHashMaxFieldBytes) return append_too_large(ctx);
    const auto increment = parse_score(ctx.arg(2));
    if (!increment) return resp::append_error(ctx.out, kNotValidFloat);
    const auto r = ctx.store.hincrbyfloat(ctx.arg(0), ctx.arg(1), *increment, hash_implementation_for(ctx));
    if (!r) return resp::append_error(ctx.out, kHashNotFloat);
    resp::append_bulk_string(ctx.out, *r);
}

// With values, RESP3 gets each pick as a [field, value] pair, RESP2 the two flat.
void append_pick(CommandContext& ctx, std::uint64_t position, bool with_values) {
    // The store lends the field and value to the callback, which copies their bytes into the reply
    // before it returns.
    ctx.store.hash_at(ctx.arg(0), position, [&](std::string_view field, EncodedStringView value) {
        if (with_values && ctx.version == resp::Version::kResp3) resp::append_array_header(ctx.out, 2);
        resp::append_bulk_string(ctx.out, field);
        if (with_values) resp::append_bulk_string(ctx.out, value);
    });
}

// Without a count the reply is one bare field or null. A negative count gives exactly that many
// picks with repeats allowed, and a positive one gives distinct picks, at most the size of the
// hash.
void hrandfield(CommandContext& ctx) {
    const std::uint64_t n = ctx.store.hlen(ctx.arg(0));
    if (ctx.arg_count() == 1) {
        if (n == 0) return resp::append_null(ctx.out, ctx.version);
        return append_pick(ctx, n == 1 ? 0 : random_bounded(n), false);
    }
    const auto count = parse_i64(ctx.arg(1));
    // The smallest 64-bit integer has no positive counterpart, so negating it below would
    // overflow; it is refused like a malformed number.
    if (!count || *count == std::numeric_limits<std::int64_t>::min()) {
        return resp::append_error(ctx.out, reply_text::kNotInteger);
    }
    bool with_values = false;
    if (ctx.arg_count() == 3) {
        if (!equals_ci(ctx.arg(2), "WITHVALUES")) return resp::append_error(ctx.out, reply_text::kSyntax);
        with_values = true;
    }
    // Comes after the argument checks, so a bad count or option is an error even when the hash is
    // empty or missing.
    if (n == 0) return resp::append_array_header(ctx.out, 0);
    const std::uint64_t per_pick = with_values ? 2 : 1;
    // Array elements of the reply per pick: two flat in RESP2, one pair in RESP3.
    const std::uint64_t header_per_pick = with_values && ctx.version != resp::Version::kResp3 ? 2 : 1;
    if (*count < 0) {
        const std::uint64_t picks = static_cast<std::uint64_t>(-*count);
        // Refuse a reply that could never reach the client before writing any of it.
        const std::uint64_t limit =
            ctx.options.max_output_bytes != 0 ? ctx.options.max_output_bytes : kDefaultReplyBound;
        // Dividing the limit avoids the overflow that multiplying picks could cause. With an
        // output limit of 1200 bytes and WITHVALUES, 1200 / (6 * 2) allows 100 picks and refuses
        // 101.
        if (picks > limit / (kMinElementBytes * per_pick)) return resp::append_error(ctx.out, kCountTooLarge);
        // A count of -3 with values announces 6 flat elements in RESP2 but 3 pairs in RESP3.
        resp::append_array_header(ctx.out, picks * header_per_pick);
        for (std::uint64_t i = 0; i < picks; ++i)
            append_pick(ctx, n == 1 ? 0 : random_bounded(n), with_values);
        return;
    }
    const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(*count), n);
    resp::append_array_header(ctx.out, k * header_per_pick);
    // A count of 0 is complete with the empty array just written, so the position table is not
    // built.
    if (k == 0) return;
    std::vector<std::uint64_t>& pos = position_scratch;
    pos.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) pos[i] = i;
    // A partial shuffle: step i swaps a random position from the untouched rest into slot i, so
    // none is picked twice. With n = 4 and k = 2, drawing j = 2 turns 0 1 2 3 into 2 1 0 3 and
    // picks 2; drawing j = 2 again gives 2 0 1 3 and picks 0.
    for (std::uint64_t i = 0; i < k; ++i) {
        // When one position is left there is nothing to draw, so i stays where it is.
        const std::uint64_t j = n - i == 1 ? i : i + random_bounded(n - i);
        std::swap(pos[i], pos[j]);
        append_pick(ctx, pos[i], with_values);
    }
}

// Options may come in any order, and a repeated MATCH or COUNT overrides the earlier one.
void hscan(CommandContext& ctx) {
    const auto cursor = parse_u64(ctx.arg(1));
    if (!cursor) return resp::append_error(ctx.out, kInvalidCursor);
    std::optional<std::string_view> pattern;
    std::uint64_t count = 10;
    bool novalues = false;
    for (std::size_t i = 2; i < ctx.arg_count(); ++i) {
        const std::string_view word = ctx.arg(i);
        // A MATCH or COUNT that is the last word has no operand, fails this test and ends in the
        // syntax error below.
        if (equals_ci(word, "MATCH") && i + 1 < ctx.arg_count()) {
            pattern = ctx.arg(++i);
        } else if (equals_ci(word, "COUNT") && i + 1 < ctx.arg_count()) {
            const auto c = parse_u64(ctx.arg(++i));
            // Zero is refused along with text that is not a number.
            if (!c || *c == 0) return resp::append_error(ctx.out, reply_text::kSyntax);
            count = *c;
        } else if (equals_ci(word, "NOVALUES")) {
            novalues = true;
        } else {
            return resp::append_error(ctx.out, reply_text::kSyntax);
        }
    }
    // The element count is known only after the walk: write the elements aside first.
    thread_local std::string body;
    // The buffer outlives the call on its thread, so the elements of the previous scan must be
    // dropped here.
    body.clear();
    std::uint64_t elements = 0;
    // The pattern is tested against the field name alone, never the value; without MATCH every
    // field passes.
    const std::uint64_t next = ctx.store.hscan(
        ctx.arg(0), *cursor, count,
        [&](std::string_view field) { return !pattern || scan_glob_match(*pattern, field); },
        [&](std::string_view field, EncodedStringView value) {
            resp::append_bulk_string(body, field);
            // Counts reply elements, not fields: three matches make 6, or 3 under NOVALUES.
            ++elements;
            if (!novalues) {
                resp::append_bulk_string(body, value);
                ++elements;
            }
        });
    // The reply is a pair: the next cursor as a string, then the array of elements gathered in
    // body.
    resp::append_array_header(ctx.out, 2);
    resp::append_bulk_string(ctx.out, std::to_string(next));
    resp::append_array_header(ctx.out, elements);
    ctx.out.append(body);
}

void hcad(CommandContext& ctx) {
    resp::append_integer(ctx.out,
                         ctx.store.hash_compare_and_delete(ctx.arg(0), ctx.arg(1), ctx.arg(2)) ? 1 : 0);
}

// The number serves the comparison, while the argument's own text is handed over beside it.
void hsetgt(CommandContext& ctx) {
    const auto number = parse_score(ctx.arg(2));
    if (!number) return resp::append_error(ctx.out, kNotValidFloat);
    const auto r = ctx.store.hash_set_if_greater(ctx.arg(0), ctx.arg(1), *number, ctx.arg(2));
    if (!r) return resp::append_error(ctx.out, kHashNotFloat);
    // An empty r was answered above as an error; here r holds a plain yes or no, so a false result
    // is a normal reply of 0.
    resp::append_integer(ctx.out, *r ? 1 : 0);
}

const char* implementation_name(std::uint8_t implementation) {
    return implementation == 0 ? "efficient" : implementation == 1 ? "rt" : "unknown";
}

}  // namespace

MemoryFieldList hash_memory_stats_fields(const HashMemoryStats& s) {
    MemoryFieldList f;
    f.reserve(40);
    // Appends a name and then its value, so names sit at even indexes and values at odd ones. The
    // 20 calls below fill the 40 reserved slots.
    auto put = [&](const char* name, std::string value) {
        f.emplace_back(name);
        f.push_back(std::move(value));
    };
    put("implementation", implementation_name(s.implementation));
    put("field_count", std::to_string(s.field_count));
    put("field_value_live_bytes", std::to_string(s.field_value_live_bytes));
    put("field_value_dead_bytes", std::to_string(s.field_value_dead_bytes));
    put("field_value_allocated_bytes", std::to_string(s.field_value_allocated_bytes));
    put("field_index_allocated_bytes", std::to_string(s.field_index_allocated_bytes));
    put("field_compaction_active", std::to_string(s.field_compaction_active));
    put("field_compaction_victim_chunk", std::to_string(s.field_compaction_victim_chunk));
    put("field_compaction_fields_scanned", std::to_string(s.field_compaction_fields_scanned));
    put("field_compaction_fields_total", std::to_string(s.field_compaction_fields_total));
    put("field_compaction_candidates_remaining", std::to_string(s.field_compaction_candidates_remaining));
    put("field_compaction_relocated_fields", std::to_string(s.field_compaction_relocated_fields));
    put("field_compaction_relocated_bytes", std::to_string(s.field_compaction_relocated_bytes));
    put("field_compaction_selection_nanoseconds", std::to_string(s.field_compaction_selection_nanoseconds));
    put("field_compaction_densify_nanoseconds", std::to_string(s.field_compaction_densify_nanoseconds));
    put("field_compaction_donor_nanoseconds", std::to_string(s.field_compaction_donor_nanoseconds));
    put("field_compaction_tail_settle_nanoseconds",
        std::to_string(s.field_compaction_tail_settle_nanoseconds));
    put("hash_heap_allocated_bytes", std::to_string(s.hash_heap_allocated_bytes));
    put("keyspace_accounted_bytes", std::to_string(s.keyspace_accounted_bytes));
    put("total_allocated_bytes", std::to_string(s.total_allocated_bytes));
    return f;
}

std::optional<MemoryFieldList> hash_memory_fields(const Store& store, std::string_view key) {
    const auto stats = store.hash_memory_stats(key);
    if (!stats) return std::nullopt;
    return hash_memory_stats_fields(*stats);
}

namespace handlers {

// The detail:: prefix matters in these wrappers: inside this namespace a plain hsetnx(ctx) would
// name the wrapper itself and recurse without end. hwalk, hcad and hsetgt have no namesake here
// and need no prefix.
void hset(CommandContext& ctx) { detail::hset(ctx, false); }
void hmset(CommandContext& ctx) { detail::hset(ctx, true); }
void hsetnx(CommandContext& ctx) { detail::hsetnx(ctx); }
void hget(CommandContext& ctx) { detail::hget(ctx); }
void hmget(CommandContext& ctx) { detail::hmget(ctx); }
void hdel(CommandContext& ctx) { detail::hdel(ctx); }
void hgetall(CommandContext& ctx) { hwalk(ctx, Walk::all); }
void hkeys(CommandContext& ctx) { hwalk(ctx, Walk::keys); }
void hvals(CommandContext& ctx) { hwalk(ctx, Walk::values); }

void hlen(CommandContext& ctx) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.hlen(ctx.arg(0))));
}

void hexists(CommandContext& ctx) {
    resp::append_integer(ctx.out, ctx.store.hexists(ctx.arg(0), ctx.arg(1)) ? 1 : 0);
}

void hstrlen(CommandContext& ctx) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.hstrlen(ctx.arg(0), ctx.arg(1))));
}

void hincrby(CommandContext& ctx) { detail::hincrby(ctx); }
void hincrbyfloat(CommandContext& ctx) { detail::hincrbyfloat(ctx); }
void hrandfield(CommandContext& ctx) { detail::hrandfield(ctx); }
void hscan(CommandContext& ctx) { detail::hscan(ctx); }
void skelda_hcad(CommandContext& ctx) { hcad(ctx); }
void skelda_hsetgt(CommandContext& ctx) { hsetgt(ctx); }

}  // namespace handlers

}  // namespace skelda::core::detail
