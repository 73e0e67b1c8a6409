/*
 * Answers the set commands: each handler checks its arguments, calls the matching Store operation
 * and appends the reply to ctx.out. Tests that can refuse a command come before the first reply
 * frame and before any change to the data, because the appenders cannot take a frame back. Most
 * results arrive as a vector or a number and are framed here, while SMEMBERS and SMISMEMBER let
 * the store drive callbacks that write the reply as it goes. The functions in the handlers
 * namespace are thin entries into the unnamed namespace above them.
 */
#include "command/set_commands.h"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/argument_parsers.h"
#include "command/glob.h"
#include "command/reply_texts.h"
#include "command/resp_writer.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

// ---- client-facing texts of the set family ----
constexpr std::string_view kNotInteger = reply_text::kNotInteger;
constexpr std::string_view kSyntax = reply_text::kSyntax;
constexpr std::string_view kWrongType = reply_text::kWrongType;
constexpr std::string_view kNumkeys = reply_text::kNumkeysNotPositive;
constexpr std::string_view kInvalidCursor = reply_text::kInvalidCursor;
constexpr std::string_view kReplyTooLarge = "ERR reply would exceed the client output buffer limit";

constexpr std::uint64_t kDefaultScanCount = 10;
// The smallest frame one member can take in a reply ("$0\r\n\r\n").
constexpr std::uint64_t kSmallestMemberFrame = 6;

// Members kept by one SSCAN call, reused by every call on the thread.
thread_local std::vector<std::string> t_scan_members;

// Returns void so that a handler can refuse and leave in one statement, "return error(...)".
void error(CommandContext& ctx, std::string_view text) { resp::append_error(ctx.out, text); }

void value_too_large(CommandContext& ctx) { error(ctx, reply_text::kValueTooLarge); }

bool member_fits(const CommandContext& ctx, std::string_view member) {
    return string_value_fits(member, ctx.store.options.string_encoding, StringCompressionMode::allow);
}

// Lazy expiry and the type test for keys the frame did not check, in order; false (with the
// WRONGTYPE reply written) at the first key of another type.
bool check_set_keys(CommandContext& ctx, std::span<const std::string_view> keys) {
    // The clock is read only when some key has an expiry; otherwise 0 is passed as the time.
    const bool any_ttl = !ctx.store.ttl().empty();
    const std::uint64_t now = any_ttl ? ctx.store.now_ms() : 0;
    for (const std::string_view key : keys) {
        const auto type = ctx.store.live_type(key, now);
        // An absent key yields no type and passes, so only a live key of another type stops the
        // command.
        if (type && *type != KeyType::set) {
            error(ctx, kWrongType);
            return false;
        }
    }
    return true;
}

// The header count comes from the same vector as the frames, so the two cannot disagree; an empty
// vector gives "*0\r\n".
void append_members(CommandContext& ctx, const std::vector<std::string>& members) {
    resp::append_array_header(ctx.out, members.size());
    for (const std::string& m : members) resp::append_bulk_string(ctx.out, m);
}

// A view of the request's own arguments, not a copy. `first` must not exceed the argument count,
// since subspan does not check it.
std::span<const std::string_view> args_from(const CommandContext& ctx, std::size_t first) {
    return ctx.command.args.subspan(first);
}

// ---------------------------------------------------------------- writes

void sadd(CommandContext& ctx) {
    const auto members = args_from(ctx, 1);
    // Every member is tested before the store is touched, so one oversized member refuses the
    // whole command and none of the others is added.
    for (const std::string_view m : members) {
        if (!member_fits(ctx, m)) return value_too_large(ctx);
    }
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.sadd(ctx.arg(0), members)));
}

void srem(CommandContext& ctx) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.srem(ctx.arg(0), args_from(ctx, 1))));
}

void spop(CommandContext& ctx) {
    // Without a count the reply is one bulk string or a null; with a count it is an array, even
    // for a count of 1.
    if (ctx.arg_count() == 1) {
        const auto member = ctx.store.spop(ctx.arg(0));
        if (!member) return resp::append_null(ctx.out, ctx.version);
        return resp::append_bulk_string(ctx.out, *member);
    }
    const auto count = parse_i64(ctx.arg(1));
    // A negative count gets the same error as text that is no number; zero is passed on to the
    // store.
    if (!count || *count < 0) return error(ctx, kNotInteger);
    append_members(ctx, ctx.store.spop(ctx.arg(0), static_cast<std::uint64_t>(*count)));
}

void smove(CommandContext& ctx) {
    const std::string_view destination = ctx.arg(1);
    // Only the destination is tested here, as a span of one. It comes before the size test, so a
    // destination of the wrong type is reported even when the member is too large as well.
    if (!check_set_keys(ctx, std::span<const std::string_view>(&destination, 1))) return;
    if (!member_fits(ctx, ctx.arg(2))) return value_too_large(ctx);
    resp::append_integer(ctx.out, ctx.store.smove(ctx.arg(0), destination, ctx.arg(2)) ? 1 : 0);
}

// Shared by algebra, which replies with the resulting members, and store_form, which replies with
// a count.
enum class Combine { inter, union_of, diff };

void store_form(CommandContext& ctx, Combine how) {
    const auto keys = args_from(ctx, 1);
    // The source keys start at argument 1 and are all tested before the store call, so a source of
    // the wrong type leaves the destination untouched. The destination itself is not tested here.
    if (!check_set_keys(ctx, keys)) return;
    std::uint64_t n = 0;
    switch (how) {
        case Combine::inter: n = ctx.store.sinterstore(ctx.arg(0), keys); break;
        case Combine::union_of: n = ctx.store.sunionstore(ctx.arg(0), keys); break;
        case Combine::diff: n = ctx.store.sdiffstore(ctx.arg(0), keys); break;
    }
    resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
}

// ---------------------------------------------------------------- reads

void smismember(CommandContext& ctx) {
    const auto members = args_from(ctx, 1);
    // The count is promised before the store runs, so the callback must fire exactly once per
    // requested member, in request order.
    resp::append_array_header(ctx.out, members.size());
    ctx.store.smismember(ctx.arg(0), members,
                         [&](bool present) { resp::append_integer(ctx.out, present ? 1 : 0); });
}

void smembers(CommandContext& ctx) {
    // The first callback must run before the second, and the second exactly n times, or the array
    // header would not match its elements. Members are decoded straight into the output, with no
    // vector in between.
    ctx.store.smembers_for_each(
        ctx.arg(0), [&](std::uint64_t n) { resp::append_array_header(ctx.out, n); },
        [&](const EncodedStringView& member) { resp::append_bulk_string(ctx.out, member); });
}

void srandmember(CommandContext& ctx) {
    if (ctx.arg_count() == 1) {
        const auto member = ctx.store.srandmember(ctx.arg(0));
        if (!member) return resp::append_null(ctx.out, ctx.version);
        return resp::append_bulk_string(ctx.out, *member);
    }
    const auto count = parse_i64(ctx.arg(1));
    // The smallest 64-bit value is refused because negating it below would overflow.
    if (!count || *count == std::numeric_limits<std::int64_t>::min()) return error(ctx, kNotInteger);
    if (*count >= 0) {
        return append_members(ctx,
                              ctx.store.srandmember(ctx.arg(0), static_cast<std::uint64_t>(*count), true));
    }
    // A negative count asks for draws that may repeat: -5 becomes five draws, with false as the
    // last argument of the store call.
    const auto magnitude = static_cast<std::uint64_t>(-*count);
    // Repeated draws build the whole reply in memory: refuse, before any draw, a count whose
    // reply could never fit the connection's output limit.
    const std::uint64_t limit = ctx.options.max_output_bytes;
    // Dividing the limit avoids the overflow that multiplying the count could cause. With a limit
    // of 6000 bytes, -1000 passes and -1001 is refused. A limit of 0 means none, and an empty or
    // missing set is not refused, as it has nothing to draw.
    if (limit != 0 && magnitude > limit / kSmallestMemberFrame && ctx.store.scard(ctx.arg(0)) != 0) {
        return error(ctx, kReplyTooLarge);
    }
    append_members(ctx, ctx.store.srandmember(ctx.arg(0), magnitude, false));
}

void algebra(CommandContext& ctx, Combine how) {
    const auto keys = args_from(ctx, 0);
    if (!check_set_keys(ctx, keys)) return;
    switch (how) {
        case Combine::inter: return append_members(ctx, ctx.store.sinter(keys));
        case Combine::union_of: return append_members(ctx, ctx.store.sunion(keys));
        case Combine::diff: return append_members(ctx, ctx.store.sdiff(keys));
    }
}

void sintercard(CommandContext& ctx) {
    const auto numkeys = parse_i64(ctx.arg(0));
    if (!numkeys || *numkeys < 1) return error(ctx, kNumkeys);
    const std::uint64_t n = static_cast<std::uint64_t>(*numkeys);
    const std::uint64_t rest = ctx.arg_count() - 1;
    // Bounds n by the arguments really present, which keeps n + 2 from overflowing and the later
    // subspan in range.
    if (rest < n) return error(ctx, wrong_arity("sintercard"));
    std::uint64_t limit = 0;
    // For "2 a b LIMIT 5", rest is 4 and n is 2, so LIMIT is argument 3 and its number argument 4.
    // Without the option the limit stays 0, the same as an explicit LIMIT 0.
    if (rest > n) {
        const bool limit_word = equals_ci(ctx.arg(n + 1), "LIMIT");
        if (!limit_word || rest < n + 2) return error(ctx, kSyntax);
        const auto parsed = parse_i64(ctx.arg(n + 2));
        if (!parsed || *parsed < 0) return error(ctx, kNotInteger);
        // Tested after the number, so "1 a LIMIT x y" reports a bad integer and "1 a LIMIT 5 y" a
        // syntax error.
        if (rest != n + 2) return error(ctx, kSyntax);
        limit = static_cast<std::uint64_t>(*parsed);
    }
    const auto keys = ctx.command.args.subspan(1, n);
    if (!check_set_keys(ctx, keys)) return;
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.sintercard(keys, limit)));
}

void sscan(CommandContext& ctx) {
    const auto cursor = parse_i64(ctx.arg(1));
    if (!cursor || *cursor < 0) return error(ctx, kInvalidCursor);
    std::string_view pattern;
    std::uint64_t count = kDefaultScanCount;
    // Options are read as word and value pairs. A word without a value is a syntax error, and when
    // an option is repeated the last one wins.
    for (std::size_t i = 2; i < ctx.arg_count(); i += 2) {
        const std::string_view option = ctx.arg(i);
        const bool is_match = equals_ci(option, "MATCH");
        if ((!is_match && !equals_ci(option, "COUNT")) || i + 1 >= ctx.arg_count())
            return error(ctx, kSyntax);
        if (is_match) {
            pattern = ctx.arg(i + 1);
            continue;
        }
        const auto n = parse_i64(ctx.arg(i + 1));
        if (!n || *n < 1) return error(ctx, kNotInteger);
        count = static_cast<std::uint64_t>(*n);
    }
    std::vector<std::string>& kept = t_scan_members;
    // Also cleared on entry, because a call that ended in an exception would have skipped the
    // clear at the end.
    kept.clear();
    // Members are collected first because the next cursor precedes them in the reply and is known
    // only once the scan returns.
    const std::uint64_t next = ctx.store.sscan(
        ctx.arg(0), static_cast<std::uint64_t>(*cursor), count,
        [&](std::string_view member) { return pattern.empty() || scan_glob_match(pattern, member); },
        [&](std::string&& member) { kept.push_back(std::move(member)); });
    // A next cursor of 0 with the single member "a" gives "*2\r\n$1\r\n0\r\n*1\r\n$1\r\na\r\n".
    resp::append_array_header(ctx.out, 2);
    resp::append_bulk_string(ctx.out, std::to_string(next));
    append_members(ctx, kept);
    // Drops the members but keeps the vector's capacity for the thread's next scan.
    kept.clear();
}

}  // namespace

namespace handlers {

// The detail:: qualifier is needed where both functions share a name: unqualified, the call would
// find this handler and recurse.
void sadd(CommandContext& ctx) { detail::sadd(ctx); }
void srem(CommandContext& ctx) { detail::srem(ctx); }

void scard(CommandContext& ctx) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.scard(ctx.arg(0))));
}

void sismember(CommandContext& ctx) {
    resp::append_integer(ctx.out, ctx.store.sismember(ctx.arg(0), ctx.arg(1)) ? 1 : 0);
}

void smismember(CommandContext& ctx) { detail::smismember(ctx); }
void smembers(CommandContext& ctx) { detail::smembers(ctx); }
void spop(CommandContext& ctx) { detail::spop(ctx); }
void srandmember(CommandContext& ctx) { detail::srandmember(ctx); }
void smove(CommandContext& ctx) { detail::smove(ctx); }
void sinter(CommandContext& ctx) { algebra(ctx, Combine::inter); }
void sinterstore(CommandContext& ctx) { store_form(ctx, Combine::inter); }
void sintercard(CommandContext& ctx) { detail::sintercard(ctx); }
void sunion(CommandContext& ctx) { algebra(ctx, Combine::union_of); }
void sunionstore(CommandContext& ctx) { store_form(ctx, Combine::union_of); }
void sdiff(CommandContext& ctx) { algebra(ctx, Combine::diff); }
void sdiffstore(CommandContext& ctx) { store_form(ctx, Combine::diff); }
void sscan(CommandContext& ctx) { detail::sscan(ctx); }

}  // namespace handlers

// Returns a flat list in which each name is followed by its value as decimal text, so entries must
// be added in pairs. When the store has no set statistics for the key the result is nullopt, not a
// list of zeros.
std::optional<MemoryFieldList> set_memory_fields(const Store& store, std::string_view key) {
    const auto stats = store.set_memory_stats(key);
    if (!stats) return std::nullopt;
    const SetMemoryStats& s = *stats;
    return MemoryFieldList{
        "member_count",
        std::to_string(s.member_count),
        "member_live_bytes",
        std::to_string(s.member_live_bytes),
        "member_dead_bytes",
        std::to_string(s.member_dead_bytes),
        "member_allocated_bytes",
        std::to_string(s.member_allocated_bytes),
        "member_index_capacity",
        std::to_string(s.member_index_capacity),
        "member_index_tombstones",
        std::to_string(s.member_index_tombstones),
        "member_index_allocated_bytes",
        std::to_string(s.member_index_allocated_bytes),
        "total_allocated_bytes",
        std::to_string(s.total_allocated_bytes),
    };
}

}  // namespace skelda::core::detail
