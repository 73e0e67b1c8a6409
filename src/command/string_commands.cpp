// SET, GET, GETEX, GETSET, SETNX, GETDEL, STRLEN, APPEND, the INCR family, GETRANGE, SETRANGE,
// MSET, MSETNX, MGET and the compare-and-set, counter and claim extensions.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/argument_parsers.h"
#include "command/handler_context.h"
#include "command/key_commands.h"
#include "command/reply_texts.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

constexpr std::string_view kOk = "OK";
constexpr std::string_view kClaimed = "CLAIMED";
constexpr std::string_view kInvalidExpireSet = client_text::kInvalidExpireSet.line;
constexpr std::string_view kInvalidExpireGetex = "ERR invalid expire time in 'getex' command";
constexpr std::string_view kInvalidExpireClaim = client_text::kInvalidExpireClaim.line;
constexpr std::string_view kNotFloat = reply_text::kNotFloat;
constexpr std::string_view kOffsetOutOfRange = client_text::kOffsetOutOfRange.line;

// Shared refusal for oversized strings. Handlers that know the final value up front reach it
// through value_fits; APPEND and SETRANGE reach it when the store returns no length.
void append_value_too_large(std::string& out) { resp::append_error(out, reply_text::kValueTooLarge); }

// Applies the store's own string encoding options, with compression allowed, so the answer depends
// on configuration and not on the raw length alone. Callers ask before they touch a key, so a
// refused value leaves the keyspace as it was.
bool value_fits(const CommandContext& ctx, std::string_view value) {
    return string_value_fits(value, ctx.store.options.string_encoding, StringCompressionMode::allow);
}

// How an expiry option turns its number into a deadline.
struct ExpiryUnit {
    // True when the number is itself a point in time, so it counts from 0 and not from the current
    // time.
    bool absolute;
    // Milliseconds in one step of the number: 1000 for the second-based options, 1 for the
    // millisecond ones.
    std::int64_t unit_ms;
};

// Matches without regard to case. An empty result means the word is no expiry option, which SET
// and GETEX turn into a syntax error.
std::optional<ExpiryUnit> expiry_unit(std::string_view word) {
    if (equals_ci(word, "EX")) return ExpiryUnit{false, 1000};
    if (equals_ci(word, "PX")) return ExpiryUnit{false, 1};
    if (equals_ci(word, "EXAT")) return ExpiryUnit{true, 1000};
    if (equals_ci(word, "PXAT")) return ExpiryUnit{true, 1};
    return std::nullopt;
}

// Picks the base and leaves the range check to compute_when_ms, whose empty result the callers
// report as an invalid expiry. With now at 5000, EX 10 uses base 5000 and ten steps of 1000 ms,
// giving 15000; PXAT 15000 uses base 0 and steps of 1 ms and gives the same deadline.
std::optional<std::uint64_t> deadline_for(ExpiryUnit unit, std::int64_t amount, std::uint64_t now) {
    return compute_when_ms(unit.absolute ? 0 : now, amount, unit.unit_ms);
}

// Works in three stages: parse all options, look at the current value, then write and reply. An
// error in the first two returns before the write, so a failed SET changes nothing. The size test
// comes first, so an oversized value is reported even when the options are malformed too.
void execute_set(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    const std::string_view key = args[0];
    const std::string_view value = args[1];
    if (!value_fits(ctx, value)) {
        append_value_too_large(ctx.out);
        return;
    }
    Store& store = ctx.store;
    // The plain form needs neither the clock nor a look at the existing key, so it skips both.
    if (args.size() == 2) {
        store.set(key, value);
        resp::append_simple_string(ctx.out, kOk);
        return;
    }
    // One clock reading serves both the deadline and the later expire_at_ms call, so the two
    // cannot disagree about the current time.
    const std::uint64_t now = store.now_ms();
    bool nx = false, xx = false, get = false, keep_ttl = false;
    std::optional<std::uint64_t> deadline;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (equals_ci(word, "NX")) {
            nx = true;
        } else if (equals_ci(word, "XX")) {
            xx = true;
        } else if (equals_ci(word, "GET")) {
            get = true;
        } else if (equals_ci(word, "KEEPTTL")) {
            keep_ttl = true;
        } else if (const auto unit = expiry_unit(word)) {
            // The option needs a number after it; without this test, a trailing EX would read past
            // the end of the arguments.
            if (i + 1 >= args.size()) {
                resp::append_error(ctx.out, reply_text::kSyntax);
                return;
            }
            // Advancing i here consumes the number, so the loop does not take it for an option
            // word on its next turn.
            const auto amount = parse_i64(args[++i]);
            if (!amount) {
                resp::append_error(ctx.out, reply_text::kNotInteger);
                return;
            }
            deadline = deadline_for(*unit, *amount, now);
            if (!deadline) {
                resp::append_error(ctx.out, kInvalidExpireSet);
                return;
            }
        } else {
            resp::append_error(ctx.out, reply_text::kSyntax);
            return;
        }
    }
    // Tested after the loop so that the order of the options does not matter: KEEPTTL EX 10 and EX
    // 10 KEEPTTL are both refused.
    if ((nx && xx) || (keep_ttl && deadline)) {
        resp::append_error(ctx.out, reply_text::kSyntax);
        return;
    }
    // Must be read before the write, because NX, XX and GET all ask about the key as it was before
    // this command.
    const auto existing = store.type_of(key);
    std::optional<std::string> old_value;
    if (get && existing) {
        // The type matters only for GET, which has to return the old value as a string. Without
        // GET, a key of another type goes on to the write with no type error from this handler.
        if (*existing != KeyType::string) {
            resp::append_error(ctx.out, reply_text::kWrongType);
            return;
        }
        // The dereference relies on type_of having just reported a string. The text is copied out
        // because the write below replaces the value.
        old_value = store.get(key)->to_string();
    }
    // NX blocks the write when the key exists, XX when it does not. With neither option the write
    // goes ahead.
    const bool write = !((nx && existing) || (xx && !existing));
    if (write) {
        if (keep_ttl) {
            store.set_keep_ttl(key, value);
        } else {
            store.set(key, value);
        }
        // The deadline is attached after the value is stored, since the key may not exist until
        // then.
        if (deadline) {
            store.expire_at_ms(key, *deadline, now, 0);
        }
    }
    // With GET the reply tells the old value, not whether the write happened. SET k v NX GET on an
    // existing string returns that string and writes nothing; on a missing key it returns null
    // although v was stored.
    if (get) {
        if (old_value) {
            resp::append_bulk_string(ctx.out, *old_value);
        } else {
            resp::append_null(ctx.out, ctx.version);
        }
    } else if (write) {
        resp::append_simple_string(ctx.out, kOk);
    } else {
        resp::append_null(ctx.out, ctx.version);
    }
}

void execute_get(CommandContext& ctx) {
    const std::string_view key = ctx.arg(0);
    // The frame's lookup serves both questions.
    if (const auto stored = ctx.store.get_stored(key)) {
        resp::append_bulk_string(ctx.out, stored->view, ctx.options.references, stored->block);
    } else if (ctx.store.exists(key)) {
        resp::append_error(ctx.out, reply_text::kWrongType);
    } else {
        resp::append_null(ctx.out, ctx.version);
    }
}

// The argument count selects the form: one is a plain read, two must be PERSIST, three an expiry
// option with its number. All options are checked before the store is read, so a malformed request
// is an error even for a missing key and leaves the expiry alone.
void execute_getex(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    Store& store = ctx.store;
    const std::uint64_t now = store.now_ms();
    bool persist = false;
    std::optional<std::uint64_t> deadline;
    if (args.size() == 2) {
        if (!equals_ci(args[1], "PERSIST")) {
            resp::append_error(ctx.out, reply_text::kSyntax);
            return;
        }
        persist = true;
    } else if (args.size() == 3) {
        const auto unit = expiry_unit(args[1]);
        if (!unit) {
            resp::append_error(ctx.out, reply_text::kSyntax);
            return;
        }
        const auto amount = parse_i64(args[2]);
        if (!amount) {
            resp::append_error(ctx.out, reply_text::kNotInteger);
            return;
        }
        // The assignment sits inside the condition on purpose: numbers below 1 are refused first,
        // for absolute units too, and otherwise deadline keeps the result for use after the
        // lookup.
        if (*amount < 1 || !(deadline = deadline_for(*unit, *amount, now))) {
            resp::append_error(ctx.out, kInvalidExpireGetex);
            return;
        }
    } else if (args.size() > 3) {
        resp::append_error(ctx.out, reply_text::kSyntax);
        return;
    }
    const auto view = store.get(args[0]);
    if (!view) {
        resp::append_null(ctx.out, ctx.version);
        return;
    }
    // The value is decoded before the expiry may delete the key.
    const std::string value = view->to_string();
    if (persist) {
        store.persist(args[0]);
    } else if (deadline) {
        store.expire_at_ms(args[0], *deadline, now, 0);
    }
    resp::append_bulk_string(ctx.out, value);
}

// Turns an empty result into the null of the client's protocol version, so an empty string and no
// value stay distinct replies.
void append_optional_string(CommandContext& ctx, const std::optional<std::string>& value) {
    if (value) {
        resp::append_bulk_string(ctx.out, *value);
    } else {
        resp::append_null(ctx.out, ctx.version);
    }
}

// Common path of INCR, DECR, INCRBY and DECRBY. Any empty result from incr_by is answered with the
// same not-an-integer error.
void append_incr(CommandContext& ctx, std::string_view key, std::int64_t delta) {
    const auto value = ctx.store.incr_by(key, delta);
    if (value) {
        resp::append_integer(ctx.out, *value);
    } else {
        resp::append_error(ctx.out, reply_text::kNotInteger);
    }
}

// INCRBY, DECRBY: the step is the second argument, negated for DECRBY (whose most negative step
// has no negation).
void execute_incr_by(CommandContext& ctx, bool negate) {
    const auto delta = parse_i64(ctx.arg(1));
    // The most negative step must be caught before the negation below: -(-9223372036854775808)
    // does not fit in 64 signed bits, and that overflow is undefined behaviour.
    if (!delta || (negate && *delta == std::numeric_limits<std::int64_t>::min())) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    append_incr(ctx, ctx.arg(0), negate ? -*delta : *delta);
}

void execute_incrbyfloat(CommandContext& ctx) {
    const auto delta = parse_score(ctx.arg(1));
    if (!delta) {
        resp::append_error(ctx.out, kNotFloat);
        return;
    }
    // The store returns the new number as text. Both protocol versions send that same text, so
    // they cannot differ through separate formatting.
    const auto text = ctx.store.incr_by_float(ctx.arg(0), *delta);
    if (!text) {
        resp::append_error(ctx.out, kNotFloat);
    } else if (resp::is_resp3(ctx.version)) {
        resp::append_double(ctx.out, std::string_view(*text));
    } else {
        resp::append_bulk_string(ctx.out, *text);
    }
}

// Both bounds are passed on as parsed, negative ones included; no clamping takes place here.
void execute_getrange(CommandContext& ctx) {
    const auto start = parse_i64(ctx.arg(1));
    const auto end = parse_i64(ctx.arg(2));
    if (!start || !end) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    resp::append_bulk_string(ctx.out, ctx.store.getrange(ctx.arg(0), *start, *end));
}

void execute_setrange(CommandContext& ctx) {
    const auto offset = parse_i64(ctx.arg(1));
    if (!offset) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    // Has to precede the cast to std::size_t, which would turn -1 into the largest unsigned value.
    if (*offset < 0) {
        resp::append_error(ctx.out, kOffsetOutOfRange);
        return;
    }
    const std::string_view value = ctx.arg(2);
    // An empty value returns the current length without calling setrange, so nothing is written or
    // padded: offset 10 with an empty value on a missing key answers 0.
    if (value.empty()) {
        const auto length = ctx.store.strlen(ctx.arg(0));
        resp::append_integer(ctx.out, static_cast<std::int64_t>(length.value_or(0)));
        return;
    }
    // The resulting length depends on the offset and on what is stored, so the size limit is left
    // to the store, which returns no length when it refuses.
    const auto length = ctx.store.setrange(ctx.arg(0), static_cast<std::size_t>(*offset), value);
    if (!length) {
        append_value_too_large(ctx.out);
    } else {
        resp::append_integer(ctx.out, static_cast<std::int64_t>(*length));
    }
}

// Two passes check the values, at odd positions, and the keys, at even ones, before the third pass
// writes. A key named twice ends with its last value, because the pairs are set in argument order.
void execute_mset(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (!value_fits(ctx, args[i])) {
            append_value_too_large(ctx.out);
            return;
        }
    }
    // Every pair or none: a key the keyspace would refuse half-way is refused up front.
    for (std::size_t i = 0; i < args.size(); i += 2) check_key_length(args[i]);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        ctx.store.set(args[i], args[i + 1]);
    }
    resp::append_simple_string(ctx.out, kOk);
}

void execute_msetnx(CommandContext& ctx) {
    // Reused between calls so that MSETNX does not allocate once warmed up.
    thread_local std::vector<std::pair<std::string_view, std::string_view>> pairs;
    // Clears what the previous call left, including a partial list from an early return. The views
    // point into that request's arguments and must not be read after it ends.
    pairs.clear();
    const auto& args = ctx.command.args;
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (!value_fits(ctx, args[i + 1])) {
            append_value_too_large(ctx.out);
            return;
        }
        pairs.emplace_back(args[i], args[i + 1]);
    }
    for (const auto& pair : pairs) check_key_length(pair.first);
    Store& store = ctx.store;
    // The clock is read only when some key has an expiry; otherwise 0 is passed, as no key could
    // have expired.
    const bool stored = store.mset_nx(pairs, store.ttl().empty() ? 0 : store.now_ms());
    resp::append_integer(ctx.out, stored ? 1 : 0);
}

void execute_mget(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    Store& store = ctx.store;
    const bool purge = !store.ttl().empty();
    const std::uint64_t now = purge ? store.now_ms() : 0;
    // The header promises one element per argument, so from here on each key must add exactly one
    // reply, duplicates included. That is why a key with no result yields null and not an error.
    resp::append_array_header(ctx.out, args.size());
    for (std::string_view key : args) {
        if (const auto stored = store.get_live_stored(key, now)) {
            resp::append_bulk_string(ctx.out, stored->view, ctx.options.references, stored->block);
        } else {
            resp::append_null(ctx.out, ctx.version);
        }
    }
}

// Arguments are the key, the expected value and the new value. The new value's size is tested
// before the comparison, so an oversized one is an error even if the comparison would have failed.
// The reply differs in type: a simple OK on success, the integer 0 otherwise.
void execute_cas(CommandContext& ctx) {
    if (!value_fits(ctx, ctx.arg(2))) {
        append_value_too_large(ctx.out);
        return;
    }
    if (ctx.store.compare_and_set(ctx.arg(0), ctx.arg(1), ctx.arg(2))) {
        resp::append_simple_string(ctx.out, kOk);
    } else {
        resp::append_integer(ctx.out, 0);
    }
}

// Reply step shared by the INCREX, INCRBOUND and DECRPOS handlers; an empty result becomes the
// not-an-integer error.
void append_optional_counter(CommandContext& ctx, const std::optional<long long>& value) {
    if (value) {
        resp::append_integer(ctx.out, *value);
    } else {
        resp::append_error(ctx.out, reply_text::kNotInteger);
    }
}

void execute_increx(CommandContext& ctx) {
    const auto seconds = parse_i64(ctx.arg(1));
    if (!seconds) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    const std::uint64_t now = ctx.store.now_ms();
    // The argument counts seconds from now: 60 at time 1000000 gives a deadline of 1060000 ms.
    const auto deadline = compute_when_ms(now, *seconds, 1000);
    if (!deadline) {
        resp::append_error(ctx.out, reply_text::kInvalidExpire);
        return;
    }
    append_optional_counter(ctx, ctx.store.incr_expire(ctx.arg(0), *deadline, now));
}

void execute_incrbound(CommandContext& ctx) {
    const auto delta = parse_i64(ctx.arg(1));
    const auto bound = parse_i64(ctx.arg(2));
    if (!delta || !bound) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    append_optional_counter(ctx, ctx.store.incr_bound(ctx.arg(0), *delta, *bound));
}

// All arguments are checked before the single store call, which decides the claim and reports one
// of three outcomes. If the claim fails without a type conflict, the reply is the value the store
// handed back, or null when there is none.
void execute_claim(CommandContext& ctx) {
    const auto seconds = parse_i64(ctx.arg(3));
    if (!seconds) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    if (*seconds < 1) {
        resp::append_error(ctx.out, kInvalidExpireClaim);
        return;
    }
    if (!value_fits(ctx, ctx.arg(2))) {
        append_value_too_large(ctx.out);
        return;
    }
    const std::uint64_t now = ctx.store.now_ms();
    const auto deadline = compute_when_ms(now, *seconds, 1000);
    if (!deadline) {
        resp::append_error(ctx.out, kInvalidExpireClaim);
        return;
    }
    const ClaimResult result = ctx.store.claim(ctx.arg(0), ctx.arg(1), ctx.arg(2), *deadline, now);
    if (result.claimed) {
        resp::append_bulk_string(ctx.out, kClaimed);
    } else if (result.wrong_type) {
        resp::append_error(ctx.out, reply_text::kWrongType);
    } else {
        append_optional_string(ctx, result.value);
    }
}

}  // namespace

namespace handlers {

void set(CommandContext& ctx) { execute_set(ctx); }
void get(CommandContext& ctx) { execute_get(ctx); }
void getex(CommandContext& ctx) { execute_getex(ctx); }

void getset(CommandContext& ctx) {  // GETSET keeps the key's expiry
    // The size test comes before the exchange, so a refused value leaves the old one in place.
    if (!value_fits(ctx, ctx.arg(1))) return append_value_too_large(ctx.out);
    append_optional_string(ctx, ctx.store.get_set(ctx.arg(0), ctx.arg(1)));
}

// An oversized value is an error even when the key exists and nothing would have been written.
void setnx(CommandContext& ctx) {
    if (!value_fits(ctx, ctx.arg(1))) return append_value_too_large(ctx.out);
    resp::append_integer(ctx.out, ctx.store.set_nx(ctx.arg(0), ctx.arg(1)) ? 1 : 0);
}

void getdel(CommandContext& ctx) { append_optional_string(ctx, ctx.store.get_del(ctx.arg(0))); }

void strlen(CommandContext& ctx) {
    // A missing length counts as 0, so the reply is an integer in either case.
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.strlen(ctx.arg(0)).value_or(0)));
}

// No value_fits call here: whether the result fits depends on the stored string as well, so the
// store decides and returns no length on refusal.
void append(CommandContext& ctx) {
    const auto length = ctx.store.append(ctx.arg(0), ctx.arg(1));
    if (!length) return append_value_too_large(ctx.out);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(*length));
}

void incr(CommandContext& ctx) { append_incr(ctx, ctx.arg(0), 1); }
// A step of -1 sends DECR down the same path as INCR, with the same error.
void decr(CommandContext& ctx) { append_incr(ctx, ctx.arg(0), -1); }
void incrby(CommandContext& ctx) { execute_incr_by(ctx, false); }
void decrby(CommandContext& ctx) { execute_incr_by(ctx, true); }
void incrbyfloat(CommandContext& ctx) { execute_incrbyfloat(ctx); }
void getrange(CommandContext& ctx) { execute_getrange(ctx); }
void setrange(CommandContext& ctx) { execute_setrange(ctx); }
void mset(CommandContext& ctx) { execute_mset(ctx); }
void msetnx(CommandContext& ctx) { execute_msetnx(ctx); }
void mget(CommandContext& ctx) { execute_mget(ctx); }

void skelda_cad(CommandContext& ctx) {
    resp::append_integer(ctx.out, ctx.store.compare_and_delete(ctx.arg(0), ctx.arg(1)) ? 1 : 0);
}

void skelda_cas(CommandContext& ctx) { execute_cas(ctx); }
void skelda_increx(CommandContext& ctx) { execute_increx(ctx); }
void skelda_incrbound(CommandContext& ctx) { execute_incrbound(ctx); }
void skelda_decrpos(CommandContext& ctx) { append_optional_counter(ctx, ctx.store.decr_positive(ctx.arg(0))); }
void skelda_claim(CommandContext& ctx) { execute_claim(ctx); }

}  // namespace handlers

}  // namespace skelda::core::detail
