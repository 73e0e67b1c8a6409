/*
 * Turns the argument texts of the array commands into store calls and appends the reply to
 * ctx.out. A handler parses its indexes and measures its values before it calls the store, so a
 * bad argument is answered with nothing written. Every write except ardel runs inside guarded,
 * which turns a refusal thrown by the store into an error reply. The multi-index commands collect
 * their arguments in per-thread scratch vectors, filled and used within one call. The functions in
 * handlers are the entry points, while array_memory_fields separately renders the store's
 * statistics of one array as text.
 */
#include "command/array_commands.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "command/argument_parsers.h"
#include "command/data_type_commands.h"
#include "command/reply_texts.h"
#include "command/resp_writer.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

// ---- client-facing texts of the array family ----
constexpr std::string_view kNotInteger = reply_text::kNotInteger;

// Inclusive upper bounds tested by arreserve: 2^32 - 2 values and 2^32 - 1 bytes, so 4294967295
// passes as a byte count but is refused as a value count.
constexpr std::int64_t kMaxReservedValues = 4294967294;
constexpr std::int64_t kMaxReservedBytes = 4294967295;

// Per-thread scratch reused by every command on the thread; each handler clears it first.
thread_local std::vector<std::uint64_t> t_indexes;
thread_local std::vector<ArrayItem> t_items;

void error(CommandContext& ctx, std::string_view text) { resp::append_error(ctx.out, text); }

void value_too_large(CommandContext& ctx) { resp::append_error(ctx.out, reply_text::kValueTooLarge); }

// An index: an integer in [0, 2^63 - 1].
std::optional<std::uint64_t> parse_index(std::string_view text) {
    const auto v = parse_i64(text);
    // The sign must be tested before the cast: "-1" would otherwise become 2^64 - 1, a huge but
    // valid-looking index.
    if (!v || *v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
}

// The limit depends on the store's string encoding and is judged with compression allowed. The
// write handlers ask this of every value before they touch the store.
bool fits(const CommandContext& ctx, std::string_view value) {
    return string_value_fits(value, ctx.store.options.string_encoding, StringCompressionMode::allow);
}

// Runs a write; a std::length_error of the array (capacity, reservation, arena) becomes its text
// as the error reply. MaxMemoryExceeded goes on to the frame.
template <class F>
void guarded(CommandContext& ctx, F&& write) {
    try {
        // The callable appends its success reply after the store call, so a throw from the store
        // leaves no integer in front of the error text.
        write();
    } catch (const std::length_error& refused) {
        error(ctx, exception_reply_text(refused.what()));
    }
}

void arreserve(CommandContext& ctx) {
    const auto max_index = parse_index(ctx.arg(1));
    const auto values = parse_i64(ctx.arg(2));
    const auto bytes = parse_i64(ctx.arg(3));
    // The empty checks stand before each dereference and rely on short-circuiting. Index 0 is
    // accepted, but a reservation of 0 values or 0 bytes is refused with the same text as a
    // malformed number.
    if (!max_index || !values || *values < 1 || *values > kMaxReservedValues || !bytes || *bytes < 1 ||
        *bytes > kMaxReservedBytes) {
        return error(ctx, kNotInteger);
    }
    guarded(ctx, [&] {
        ctx.store.arreserve(ctx.arg(0), *max_index, static_cast<std::uint64_t>(*values),
                            static_cast<std::uint64_t>(*bytes));
        resp::append_integer(ctx.out, 1);
    });
}

void arset(CommandContext& ctx) {
    const auto index = parse_index(ctx.arg(1));
    if (!index) return error(ctx, kNotInteger);
    const std::span<const std::string_view> values = std::span(ctx.command.args).subspan(2);
    // All values are measured before the write, so one oversized value leaves the array untouched
    // instead of half written.
    for (const std::string_view v : values) {
        if (!fits(ctx, v)) return value_too_large(ctx);
    }
    guarded(ctx, [&] {
        const std::uint64_t n = ctx.store.arset(ctx.arg(0), *index, values, array_implementation_for(ctx));
        resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
    });
}

void armset(CommandContext& ctx) {
    std::vector<ArrayItem>& items = t_items;
    items.clear();
    items.reserve((ctx.arg_count() - 1) / 2);
    // Argument 0 is the key and pairs start at 1. For "key 3 a 9 b" the count is 5, so two items
    // are reserved and i takes 1 and 3. An early return may leave items in the scratch vector,
    // which the next call clears.
    for (std::size_t i = 1; i + 1 < ctx.arg_count(); i += 2) {
        const auto index = parse_index(ctx.arg(i));
        if (!index) return error(ctx, kNotInteger);
        if (!fits(ctx, ctx.arg(i + 1))) return value_too_large(ctx);
        items.push_back(ArrayItem{*index, ctx.arg(i + 1)});
    }
    guarded(ctx, [&] {
        const std::uint64_t n = ctx.store.armset(ctx.arg(0), items, array_implementation_for(ctx));
        resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
    });
}

void arget(CommandContext& ctx) {
    const auto index = parse_index(ctx.arg(1));
    if (!index) return error(ctx, kNotInteger);
    const auto value = ctx.store.arget(ctx.arg(0), *index);
    // The null reply depends on the protocol version, because RESP2 and RESP3 encode null
    // differently.
    if (!value) return resp::append_null(ctx.out, ctx.version);
    resp::append_bulk_string(ctx.out, *value);
}

// Every index of args[1..], or false (and the error reply) at the first bad one.
bool parse_indexes(CommandContext& ctx) {
    // Indexes keep the order of the arguments and duplicates stay in, which armget needs to answer
    // position by position. The result is valid only until the next call on the same thread.
    std::vector<std::uint64_t>& indexes = t_indexes;
    indexes.clear();
    indexes.reserve(ctx.arg_count() - 1);
    for (std::size_t i = 1; i < ctx.arg_count(); ++i) {
        const auto index = parse_index(ctx.arg(i));
        if (!index) {
            error(ctx, kNotInteger);
            return false;
        }
        indexes.push_back(*index);
    }
    return true;
}

void armget(CommandContext& ctx) {
    if (!parse_indexes(ctx)) return;
    // The header goes out before any value is read and promises one element per requested index.
    // The callback therefore has to append exactly one element each time, a null included, or the
    // client would misread everything that follows.
    resp::append_array_header(ctx.out, t_indexes.size());
    ctx.store.armget_for_each(ctx.arg(0), t_indexes, [&](const std::optional<EncodedStringView>& value) {
        if (value) {
            resp::append_bulk_string(ctx.out, *value);
        } else {
            resp::append_null(ctx.out, ctx.version);
        }
    });
}

void ardel(CommandContext& ctx) {
    // A missing key is answered before the indexes are parsed, so even a malformed index gets 0
    // here and not an error.
    if (!ctx.store.exists(ctx.arg(0)))
        return resp::append_integer(ctx.out, 0);  // the frame refused another type
    // Every index is checked before any is removed, so a bad one changes nothing.
    if (!parse_indexes(ctx)) return;
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.ardel(ctx.arg(0), t_indexes)));
}

void arinsert(CommandContext& ctx) {
    const std::span<const std::string_view> values = std::span(ctx.command.args).subspan(1);
    for (const std::string_view v : values) {
        if (!fits(ctx, v)) return value_too_large(ctx);
    }
    guarded(ctx, [&] {
        // No index is passed in: the store picks the position, and the number it returns is the
        // reply.
        const std::uint64_t first = ctx.store.arinsert(ctx.arg(0), values, array_implementation_for(ctx));
        resp::append_integer(ctx.out, static_cast<std::int64_t>(first));
    });
}

void arseek(CommandContext& ctx) {
    const auto index = parse_index(ctx.arg(1));
    if (!index) return error(ctx, kNotInteger);
    // The reply is 1 whenever the store call returns; a refusal arrives as an exception and
    // becomes the error reply.
    guarded(ctx, [&] {
        ctx.store.arseek(ctx.arg(0), *index, array_implementation_for(ctx));
        resp::append_integer(ctx.out, 1);
    });
}

// Counts and cursors are u64 and RESP integers signed. The writes keep lengths and cursors within
// 2^63 - 1; a larger one can only come from a snapshot written before that limit and is replied
// as 2^63 - 1 rather than as a negative number.
void append_count(CommandContext& ctx, std::uint64_t n) {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::int64_t>::max();
    // For n = 2^63 a plain cast would reply -2^63; the comparison replies 2^63 - 1 instead.
    resp::append_integer(ctx.out, static_cast<std::int64_t>(n < kLargest ? n : kLargest));
}

}  // namespace

std::optional<MemoryFieldList> array_memory_fields(const Store& store, std::string_view key) {
    const auto s = store.array_memory_stats(key);
    if (!s) return std::nullopt;
    const auto number = [](std::uint64_t v) { return std::to_string(v); };
    const char* implementation = s->implementation == 0   ? "classic"
                                 : s->implementation == 1 ? "realtime"
                                                          : "unknown";
    // The list is flat, each name directly followed by its value as text. A field has to be added
    // or removed together with its value, or every later name would be read as a value.
    return MemoryFieldList{
        "implementation",
        implementation,
        "element_count",
        number(s->element_count),
        "logical_length",
        number(s->logical_length),
        "slice_count",
        number(s->slice_count),
        "sparse_slices",
        number(s->sparse_slices),
        "dense_slices",
        number(s->dense_slices),
        "directory_depth",
        number(s->directory_depth),
        "directory_nodes",
        number(s->directory_nodes),
        "value_live_bytes",
        number(s->value_live_bytes),
        "value_dead_bytes",
        number(s->value_dead_bytes),
        "value_allocated_bytes",
        number(s->value_allocated_bytes),
        "leaf_table_bytes",
        number(s->leaf_table_bytes),
        "realtime_reserved",
        number(s->realtime_reserved),
        "reserved_max_index",
        number(s->reserved_max_index),
        "reserved_value_capacity",
        number(s->reserved_value_capacity),
        "reserved_value_bytes",
        number(s->reserved_value_bytes),
        "total_allocated_bytes",
        number(s->total_allocated_bytes),
    };
}

namespace handlers {

void skelda_rt_arreserve(CommandContext& ctx) { arreserve(ctx); }
// The detail:: qualifier is needed: inside this namespace a plain arset would name this very
// function and recurse without end.
void arset(CommandContext& ctx) { detail::arset(ctx); }
void arget(CommandContext& ctx) { detail::arget(ctx); }
void armset(CommandContext& ctx) { detail::armset(ctx); }
void armget(CommandContext& ctx) { detail::armget(ctx); }
// This and the other two count readers need just the key, so they go straight to the store and
// share the clamp of append_count.
void arlen(CommandContext& ctx) { append_count(ctx, ctx.store.arlen(ctx.arg(0))); }
void arcount(CommandContext& ctx) { append_count(ctx, ctx.store.arcount(ctx.arg(0))); }
void ardel(CommandContext& ctx) { detail::ardel(ctx); }
void arinsert(CommandContext& ctx) { detail::arinsert(ctx); }
void arnext(CommandContext& ctx) { append_count(ctx, ctx.store.arnext(ctx.arg(0))); }
void arseek(CommandContext& ctx) { detail::arseek(ctx); }

}  // namespace handlers

}  // namespace skelda::core::detail
