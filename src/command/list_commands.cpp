/*
 * Carries out the list commands on the Store and appends their replies. The handlers near the end
 * mostly choose flags for a few shared bodies, which cover pushing, popping, moving and popping
 * from several keys. Ranges, ends and the counts of multi-key pops arrive already parsed in
 * ctx.command, while indexes and other counts are parsed here, before the store is changed. The
 * command type also decides which list implementation a newly created list gets. A blocking
 * command that finds no element is offered to the park hook before a null is written. The last two
 * functions turn a list's memory figures into names and values.
 */
#include "command/list_commands.h"

#include <string>
#include <vector>

#include "command/argument_parsers.h"
#include "command/command_rows.h"
#include "command/command_table.h"
#include "command/reply_texts.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

constexpr std::string_view kNoSuchKey = reply_text::kNoSuchKey;
constexpr std::string_view kIndexOutOfRange = client_text::kIndexOutOfRange.line;
constexpr std::string_view kCountNegative = client_text::kCountNotPositive.line;

// The plain command of a prefixed type, and the implementation its group creates.
CommandType plain_type(std::uint32_t t) { return plain_list_command(static_cast<CommandType>(t)); }
// Goes back to the plain command and on to its segmented form; if that is the type we started
// from, the group is segmented. Everything else counts as pma, an unprefixed type included, so
// plain names must have been routed to a group before this is called.
ListImplementation group_implementation(std::uint32_t t) {
    const CommandType type = static_cast<CommandType>(t);
    return list_command_form(plain_type(t), ListImplementation::segmented) == type
               ? ListImplementation::segmented
               : ListImplementation::pma;
}

void append_value_too_large(std::string& out) { resp::append_error(out, reply_text::kValueTooLarge); }

// The answer depends on the store's string encoding as well as on the value, so it can't be
// replaced by a fixed length test.
bool value_fits(const CommandContext& ctx, std::string_view value) {
    return string_value_fits(value, ctx.store.options.string_encoding, StringCompressionMode::allow);
}

// Expires a due key and tells whether it is missing or a list (false: WRONGTYPE was replied).
bool key_is_list_or_missing(CommandContext& ctx, std::string_view key) {
    // With no deadlines in the store nothing can be due, and 0 saves reading the clock.
    const auto type = ctx.store.live_type(key, ctx.store.ttl().empty() ? 0 : ctx.store.now_ms());
    if (type && *type != KeyType::list) {
        resp::append_error(ctx.out, reply_text::kWrongType);
        return false;
    }
    return true;
}

// The park hook's answer; true when the client now waits and nothing is written.
bool park(CommandContext& ctx) {
    // Without a hook the answer is false and the caller replies with a null at once. After true
    // the caller must return without writing, since the client's reply comes later.
    return ctx.options.park_hook != nullptr && ctx.options.park_hook(ctx.options.park_context, ctx.command);
}

// All values are checked before the first is pushed, so the command is all or nothing: if the
// third of three is too large, the first two aren't stored either.
void push(CommandContext& ctx, bool at_front, bool only_existing) {
    const auto values = ctx.command.args.subspan(1);
    for (const std::string_view v : values) {
        if (!value_fits(ctx, v)) {
            append_value_too_large(ctx.out);
            return;
        }
    }
    // Matters when the push creates the list; the group is taken from the command's name and not
    // from the store's options.
    const ListImplementation impl = group_implementation(ctx.type);
    const std::uint64_t n = at_front ? ctx.store.lpush(ctx.arg(0), values, only_existing, impl)
                                     : ctx.store.rpush(ctx.arg(0), values, only_existing, impl);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
}

// The reply's shape depends on whether a count was given, not on its value: "LPOP k" answers a
// single string, "LPOP k 1" an array of one.
void pop(CommandContext& ctx, bool at_front) {
    const std::string_view key = ctx.arg(0);
    if (ctx.arg_count() == 1) {
        const auto v = at_front ? ctx.store.lpop(key) : ctx.store.rpop(key);
        if (v) {
            resp::append_bulk_string(ctx.out, *v);
        } else {
            resp::append_null(ctx.out, ctx.version);
        }
        return;
    }
    const auto count = parse_i64(ctx.arg(1));
    if (!count) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    // Zero is let through. Negative counts must stop here, because the cast to unsigned below
    // would make them enormous.
    if (*count < 0) {
        resp::append_error(ctx.out, kCountNegative);
        return;
    }
    // Tells a missing key, answered with a null, from an existing one, which gets an array even
    // when the count is 0.
    if (!ctx.store.exists(key)) {  // the frame refused another type
        resp::append_null(ctx.out, ctx.version);
        return;
    }
    const auto n = static_cast<std::uint64_t>(*count);
    const std::vector<std::string> values = at_front ? ctx.store.lpop(key, n) : ctx.store.rpop(key, n);
    resp::append_array_header(ctx.out, values.size());
    for (const std::string& v : values) resp::append_bulk_string(ctx.out, v);
}

void move(CommandContext& ctx, bool blocking) {
    const std::string_view source = ctx.arg(0);
    const std::string_view destination = ctx.arg(1);
    // The source is looked at first: if it is empty or missing, the destination's type isn't
    // checked and the command parks or answers null.
    if (ctx.store.llen(source) != 0) {
        // Checked before the move, so that a destination of the wrong type costs the source no
        // element. When both names are the same key, there is no second key to check.
        if (destination != source && !key_is_list_or_missing(ctx, destination)) return;
        const auto v = ctx.store.lmove(source, destination, ctx.command.from_left, ctx.command.to_left,
                                       group_implementation(ctx.type));
        if (v) {
            resp::append_bulk_string(ctx.out, *v);
            return;
        }
    }
    // Reached only when no element was moved. For the non-blocking commands the test stops at the
    // flag and the hook isn't called.
    if (blocking && park(ctx)) return;
    resp::append_null(ctx.out, ctx.version);
}

// BLPOP, BRPOP (one element, keys from 0, the timeout last), LMPOP and BLMPOP (up to count).
void multi_pop(CommandContext& ctx, bool blocking, bool counted) {
    // In the counted forms the keys sit where the parser found them. Otherwise they start at 0 and
    // the last argument is the timeout: "BLPOP a b 0" has three arguments and two keys.
    const std::size_t first = counted ? ctx.command.first_key_index : 0;
    const std::size_t keys = counted ? ctx.command.key_count : ctx.arg_count() - 1;
    const bool at_front = ctx.command.from_left;
    // Keys are tried in the order given, and the first list with elements ends the search. With a
    // missing, b a list and c a string, b is popped and c is never looked at; a string ahead of b
    // would have ended the command with WRONGTYPE.
    for (std::size_t i = first; i < first + keys; ++i) {
        const std::string_view key = ctx.arg(i);
        if (!key_is_list_or_missing(ctx, key)) return;
        if (ctx.store.llen(key) == 0) continue;
        if (!counted) {
            const auto v = at_front ? ctx.store.lpop(key) : ctx.store.rpop(key);
            if (!v) continue;
            resp::append_array_header(ctx.out, 2);
            resp::append_bulk_string(ctx.out, key);
            resp::append_bulk_string(ctx.out, *v);
            return;
        }
        // The counted reply is nested: the key, then an array of the popped values, even if there
        // is just one.
        const auto n = static_cast<std::uint64_t>(ctx.command.count);
        const std::vector<std::string> values = at_front ? ctx.store.lpop(key, n) : ctx.store.rpop(key, n);
        if (values.empty()) continue;
        resp::append_array_header(ctx.out, 2);
        resp::append_bulk_string(ctx.out, key);
        resp::append_array_header(ctx.out, values.size());
        for (const std::string& v : values) resp::append_bulk_string(ctx.out, v);
        return;
    }
    // Parking is tried only after every key was found without elements; popping some and then
    // waiting can't happen.
    if (blocking && park(ctx)) return;
    resp::append_null_array(ctx.out, ctx.version);
}

void lindex(CommandContext& ctx) {
    const auto index = parse_i64(ctx.arg(1));
    if (!index) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    // The index keeps its sign on the way to the store. A position without an element is answered
    // with a null and not with an error.
    const auto v = ctx.store.lindex(ctx.arg(0), *index);
    if (v) {
        resp::append_bulk_string(ctx.out, *v);
    } else {
        resp::append_null(ctx.out, ctx.version);
    }
}

void lrange(CommandContext& ctx) {
    // The elements go straight into the reply without a vector in between. The first callback has
    // to run before the second and with the exact number of elements, because the array header
    // can't be corrected afterwards.
    ctx.store.lrange_for_each(
        ctx.arg(0), ctx.command.range_start, ctx.command.range_stop,
        [&](std::uint64_t n) { resp::append_array_header(ctx.out, n); },
        [&](const EncodedStringView& v) { resp::append_bulk_string(ctx.out, v); });
}

void lset(CommandContext& ctx) {
    const auto index = parse_i64(ctx.arg(1));
    if (!index) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    // Follows the index check, so a bad index is reported even if the value is too large as well.
    if (!value_fits(ctx, ctx.arg(2))) {
        append_value_too_large(ctx.out);
        return;
    }
    // Each result returns after one reply and there is no default: a new LsetResult needs its own
    // case, or the command would answer nothing.
    switch (ctx.store.lset(ctx.arg(0), *index, ctx.arg(2))) {
        case Store::LsetResult::set: resp::append_simple_string(ctx.out, "OK"); return;
        case Store::LsetResult::no_such_key: resp::append_error(ctx.out, kNoSuchKey); return;
        case Store::LsetResult::index_out_of_range: resp::append_error(ctx.out, kIndexOutOfRange); return;
    }
}

void lrem(CommandContext& ctx) {
    const auto count = parse_i64(ctx.arg(1));
    if (!count) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    // The count is passed on with its sign, and the reply is the number the store returns.
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.lrem(ctx.arg(0), *count, ctx.arg(2))));
}

void linsert(CommandContext& ctx) {
    const std::string_view where = ctx.arg(1);
    const bool before = equals_ci(where, "BEFORE");
    // Once this test is passed, a false `before` can only mean AFTER.
    if (!before && !equals_ci(where, "AFTER")) {
        resp::append_error(ctx.out, reply_text::kSyntax);
        return;
    }
    // Only the new element is measured; the pivot in argument 2 is just compared and never stored.
    if (!value_fits(ctx, ctx.arg(3))) {
        append_value_too_large(ctx.out);
        return;
    }
    resp::append_integer(ctx.out, ctx.store.linsert(ctx.arg(0), before, ctx.arg(2), ctx.arg(3)));
}

}  // namespace

namespace handlers {

void lpush(CommandContext& ctx) { push(ctx, true, false); }
void rpush(CommandContext& ctx) { push(ctx, false, false); }
void lpushx(CommandContext& ctx) { push(ctx, true, true); }
void rpushx(CommandContext& ctx) { push(ctx, false, true); }
void lpop(CommandContext& ctx) { pop(ctx, true); }
void rpop(CommandContext& ctx) { pop(ctx, false); }
void lmove(CommandContext& ctx) { move(ctx, false); }
// The same body as LMOVE: the two ends are read from from_left and to_left, which must be set for
// RPOPLPUSH too although its arguments don't name them.
void rpoplpush(CommandContext& ctx) { move(ctx, false); }
void blpop(CommandContext& ctx) { multi_pop(ctx, true, false); }
// Identical to blpop on purpose of the shared body; from_left in the parsed command tells the two
// apart.
void brpop(CommandContext& ctx) { multi_pop(ctx, true, false); }
void blmove(CommandContext& ctx) { move(ctx, true); }
void lmpop(CommandContext& ctx) { multi_pop(ctx, false, true); }
void blmpop(CommandContext& ctx) { multi_pop(ctx, true, true); }

void llen(CommandContext& ctx) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.llen(ctx.arg(0))));
}

// The qualifier is needed: inside this namespace the bare name would find the handler itself and
// recurse without end.
void lindex(CommandContext& ctx) { detail::lindex(ctx); }
void lrange(CommandContext& ctx) { detail::lrange(ctx); }
void lset(CommandContext& ctx) { detail::lset(ctx); }

void ltrim(CommandContext& ctx) {
    // The range was parsed beforehand and no result is looked at, so a missing key is answered
    // with OK too.
    ctx.store.ltrim(ctx.arg(0), ctx.command.range_start, ctx.command.range_stop);
    resp::append_simple_string(ctx.out, "OK");
}

void lrem(CommandContext& ctx) { detail::lrem(ctx); }
void linsert(CommandContext& ctx) { detail::linsert(ctx); }

}  // namespace handlers

MemoryFieldList list_memory_stats_fields(const ListMemoryStats& s) {
    MemoryFieldList f;
    // Names and values alternate in one flat list, so the 11 fields take 22 entries. The order of
    // the calls below is the order in the result.
    f.reserve(22);
    auto put = [&](const char* name, std::string value) {
        f.emplace_back(name);
        f.push_back(std::move(value));
    };
    put("implementation", std::string(list_implementation_name(s.implementation)));
    put("element_count", std::to_string(s.element_count));
    put("object_allocated_bytes", std::to_string(s.object_allocated_bytes));
    put("value_live_bytes", std::to_string(s.value_live_bytes));
    put("value_dead_bytes", std::to_string(s.value_dead_bytes));
    put("value_allocated_bytes", std::to_string(s.value_allocated_bytes));
    put("order_capacity", std::to_string(s.order_capacity));
    put("order_front_slack", std::to_string(s.order_front_slack));
    put("order_back_slack", std::to_string(s.order_back_slack));
    put("order_allocated_bytes", std::to_string(s.order_allocated_bytes));
    put("total_allocated_bytes", std::to_string(s.total_allocated_bytes));
    return f;
}

std::optional<MemoryFieldList> list_memory_fields(const Store& store, std::string_view key) {
    const auto stats = store.list_memory_stats(key);
    // Passes "no figures for this key" on as nullopt, so that the caller can tell it from a list
    // whose figures are zero.
    if (!stats) return std::nullopt;
    return list_memory_stats_fields(*stats);
}

}  // namespace skelda::core::detail
