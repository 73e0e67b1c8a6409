// DEL, EXISTS, DBSIZE, RENAME, RENAMENX, COPY, RANDOMKEY, TOUCH, SCAN, TYPE, the EXPIRE family,
// TTL, PTTL, PERSIST, EXPIRETIME, PEXPIRETIME and SKELDA.CAEXPIRE.

#include "command/key_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/argument_parsers.h"
#include "command/glob.h"
#include "command/handler_context.h"
#include "command/reply_texts.h"
#include "store/store.h"

namespace skelda::core {

namespace detail {
namespace {

// Local names for the reply texts; several of them alias shared constants, so a change of wording
// there also changes the replies here.
constexpr std::string_view kOk = "OK";
constexpr std::string_view kNoSuchKey = reply_text::kNoSuchKey;
constexpr std::string_view kSameObject = "ERR source and destination objects are the same";
constexpr std::string_view kDbIndexOutOfRange = reply_text::kDbIndexOutOfRange;
constexpr std::string_view kInvalidCursor = reply_text::kInvalidCursor;
constexpr std::string_view kUnsupportedOptionPrefix = "ERR Unsupported option ";
constexpr std::string_view kNxIncompatible = client_text::kNxIncompatible.line;
constexpr std::string_view kGtLtIncompatible = client_text::kGtLtIncompatible.line;
constexpr std::string_view kNone = "none";
constexpr std::uint64_t kDefaultScanCount = 10;

// One bit per option word, so that words can be combined and tested together: XX with GT makes 6.
// The mask is handed to Store::expire_at_ms unchanged, so these values must stay in step with the
// ones the store tests.
constexpr unsigned kExpireNx = 1;
constexpr unsigned kExpireXx = 2;
constexpr unsigned kExpireGt = 4;
constexpr unsigned kExpireLt = 8;

// When no key has a deadline, nothing can be due, so 0 is passed as the time and the clock isn't
// read.
void execute_del(CommandContext& ctx) {
    Store& store = ctx.store;
    // Due keys go first, so that a key whose deadline passed counts as absent, like everywhere
    // else, and not as one more deleted key.
    const std::uint64_t now = store.ttl().empty() ? 0 : store.now_ms();
    resp::append_integer(ctx.out, static_cast<std::int64_t>(store.del(ctx.command.args, now)));
}

void execute_exists(CommandContext& ctx) {
    Store& store = ctx.store;
    // The same shortcut as in execute_del: without deadlines the time can't matter.
    const std::uint64_t now = store.ttl().empty() ? 0 : store.now_ms();
    resp::append_integer(ctx.out, static_cast<std::int64_t>(store.count_live(ctx.command.args, now)));
}

// One store call serves both commands and only the reply differs. A missing source is an error for
// either; after that RENAME answers OK, while RENAMENX answers 1 if the key moved and 0 if it
// didn't.
void execute_rename(CommandContext& ctx, bool no_overwrite) {
    const RenameResult result = ctx.store.rename(ctx.arg(0), ctx.arg(1), no_overwrite, ctx.store.now_ms());
    if (result == RenameResult::no_source) {
        resp::append_error(ctx.out, kNoSuchKey);
    } else if (!no_overwrite) {
        resp::append_simple_string(ctx.out, kOk);
    } else {
        resp::append_integer(ctx.out, result == RenameResult::moved ? 1 : 0);
    }
}

// Checks all the options before touching the store, so a bad word late in the command copies
// nothing.
void execute_copy(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    bool has_db = false;
    bool replace = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
        // The tests for a repeated DB and for a missing value are part of the condition, so both
        // cases fall through to the syntax error. In "a b DB 0 DB 0" the second DB, at index 4, is
        // refused that way.
        if (equals_ci(args[i], "DB") && !has_db && i + 1 < args.size()) {
            has_db = true;
            // The increment consumes the index, so the loop goes on with the word after it. Only
            // database 0 is accepted.
            const auto index = parse_i64(args[++i]);
            if (!index) {
                resp::append_error(ctx.out, reply_text::kNotInteger);
                return;
            }
            if (*index != 0) {
                resp::append_error(ctx.out, kDbIndexOutOfRange);
                return;
            }
        } else if (equals_ci(args[i], "REPLACE") && !replace) {
            replace = true;
        } else {
            resp::append_error(ctx.out, reply_text::kSyntax);
            return;
        }
    }
    // Copying a key onto itself is an error; whatever else kept the copy from happening is
    // answered with 0.
    switch (ctx.store.copy(args[0], args[1], replace, ctx.store.now_ms())) {
        case CopyResult::copied: resp::append_integer(ctx.out, 1); return;
        case CopyResult::same_key: resp::append_error(ctx.out, kSameObject); return;
        default: resp::append_integer(ctx.out, 0); return;
    }
}

void execute_randomkey(CommandContext& ctx) {
    // The store gets both the time and the random number from here, so the choice takes its
    // randomness from the caller.
    const auto key = ctx.store.random_key(ctx.store.now_ms(), random_u64());
    if (key) {
        resp::append_bulk_string(ctx.out, *key);
    } else {
        resp::append_null(ctx.out, ctx.version);
    }
}

// Answers one step of an iteration. The cursor is checked before the options, so a bad cursor is
// reported even when an option is wrong too.
void execute_scan(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    const auto cursor = parse_u64(args[0]);
    if (!cursor) {
        resp::append_error(ctx.out, kInvalidCursor);
        return;
    }
    std::optional<std::string_view> pattern;
    std::optional<std::string_view> type_filter;
    std::uint64_t count = kDefaultScanCount;
    // Options come in name and value pairs, hence the step of two. A last name without a value is
    // a syntax error: in "0 MATCH a* COUNT" the loop reaches index 3 of 4 words and finds nothing
    // after it. A repeated option replaces the earlier value.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            resp::append_error(ctx.out, reply_text::kSyntax);
            return;
        }
        const std::string_view name = args[i];
        const std::string_view value = args[i + 1];
        if (equals_ci(name, "MATCH")) {
            pattern = value;
        } else if (equals_ci(name, "COUNT")) {
            // Text that isn't a number gets the same syntax error as a count of 0, unlike the "not
            // an integer" reply of the other commands here.
            const auto parsed = parse_u64(value);
            if (!parsed || *parsed == 0) {
                resp::append_error(ctx.out, reply_text::kSyntax);
                return;
            }
            count = *parsed;
        } else if (equals_ci(name, "TYPE")) {
            // The name isn't checked against the known types; an unknown one matches no key, and
            // the client gets a cursor with an empty array.
            type_filter = value;
        } else {
            resp::append_error(ctx.out, reply_text::kSyntax);
            return;
        }
    }
    // Reused by later scans on the same thread to save allocations. It holds views and not copies,
    // so nothing may change the store between the scan and the reply.
    thread_local std::vector<std::string_view> keys;
    keys.clear();
    // The filters run on keys the store has already visited, and the callback can't tell it that
    // one was dropped. A step may therefore return few keys or none while the next cursor isn't 0,
    // and the client has to go on until it is.
    const std::uint64_t next = ctx.store.scan(*cursor, count, [&](std::string_view key, KeyType type) {
        if (pattern && !scan_glob_match(*pattern, key)) return;
        if (type_filter && !equals_ci(key_type_name(type), *type_filter)) return;
        keys.push_back(key);
    });
    // The reply is a pair: the next cursor as a decimal string, then the keys. They had to be
    // collected first because the array header states their number.
    ctx.out.append("*2\r\n");
    std::string digits;
    resp::detail::append_decimal(digits, next);
    resp::append_bulk_string(ctx.out, digits);
    resp::append_array_header(ctx.out, keys.size());
    for (std::string_view key : keys) {
        resp::append_bulk_string(ctx.out, key);
    }
    // Drops the views so that none outlives the keys it points at; the vector keeps its capacity.
    keys.clear();
}

// A missing key is answered with the word "none" and not with a null.
void execute_type(CommandContext& ctx) {
    const auto type = ctx.store.type_of(ctx.arg(0));
    resp::append_simple_string(ctx.out, type ? key_type_name(*type) : kNone);
}

// `relative`: the amount counts from now (EXPIRE, PEXPIRE), else from the epoch; `unit_ms`: 1000
// for seconds, 1 for milliseconds.
void execute_expire_family(CommandContext& ctx, bool relative, std::int64_t unit_ms) {
    const auto& args = ctx.command.args;
    // Parsed before the option words, so a bad amount is reported ahead of an unsupported option.
    const auto amount = parse_i64(args[1]);
    if (!amount) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    unsigned flags = 0;
    // The words may come in any order, and a repeated one only sets its bit again. An unknown word
    // is quoted in the error as the client typed it.
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string_view word = args[i];
        if (equals_ci(word, "NX")) {
            flags |= kExpireNx;
        } else if (equals_ci(word, "XX")) {
            flags |= kExpireXx;
        } else if (equals_ci(word, "GT")) {
            flags |= kExpireGt;
        } else if (equals_ci(word, "LT")) {
            flags |= kExpireLt;
        } else {
            std::string text(kUnsupportedOptionPrefix);
            text.append(word);
            resp::append_error(ctx.out, text);
            return;
        }
    }
    // NX excludes the three others, and below GT and LT exclude each other. XX may go with GT or
    // LT: XX GT is 6 and passes both tests.
    if ((flags & kExpireNx) && (flags & (kExpireXx | kExpireGt | kExpireLt))) {
        resp::append_error(ctx.out, kNxIncompatible);
        return;
    }
    if ((flags & kExpireGt) && (flags & kExpireLt)) {
        resp::append_error(ctx.out, kGtLtIncompatible);
        return;
    }
    // One reading of the clock serves as the base of a relative deadline and as the store's idea
    // of now. EXPIRE with 10 at 1000000 asks for 1010000; EXPIREAT starts from 0 instead.
    const std::uint64_t now = ctx.store.now_ms();
    const std::optional<std::uint64_t> when = compute_when_ms(relative ? now : 0, *amount, unit_ms);
    if (!when) {
        resp::append_error(ctx.out, reply_text::kInvalidExpire);
        return;
    }
    // Reached only with a representable deadline. The 0 says that the store left the key's
    // deadline alone.
    const bool applied = ctx.store.expire_at_ms(args[0], *when, now, flags);
    resp::append_integer(ctx.out, applied ? 1 : 0);
}

void execute_ttl(CommandContext& ctx, bool in_ms) {
    const std::int64_t remaining = ctx.store.pttl_ms(ctx.arg(0), ctx.store.now_ms());
    // Negative results are markers and not times, so they are sent as they are; a conversion to
    // seconds could change them.
    if (in_ms || remaining < 0) {
        resp::append_integer(ctx.out, remaining);
    } else {
        resp::append_integer(ctx.out, ttl_seconds(remaining));
    }
}

void execute_expiretime(CommandContext& ctx, bool in_ms) {
    const std::int64_t deadline = ctx.store.expiretime_ms(ctx.arg(0));
    // As in execute_ttl, a negative marker skips the conversion. The value is a point in time, so
    // no clock is read.
    if (in_ms || deadline < 0) {
        resp::append_integer(ctx.out, deadline);
    } else {
        resp::append_integer(ctx.out, deadline_seconds(deadline));
    }
}

// Takes a key, the value it is expected to hold and a relative time in milliseconds. Comparing and
// setting the deadline is a single store call, so this handler never acts on a value it read
// earlier.
void execute_caexpire(CommandContext& ctx) {
    const auto milliseconds = parse_i64(ctx.arg(2));
    if (!milliseconds) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
        return;
    }
    const std::uint64_t now = ctx.store.now_ms();
    const auto when = compute_when_ms(now, *milliseconds, 1);
    if (!when) {
        resp::append_error(ctx.out, reply_text::kInvalidExpire);
        return;
    }
    const bool applied = ctx.store.compare_and_expire(ctx.arg(0), ctx.arg(1), *when, now);
    resp::append_integer(ctx.out, applied ? 1 : 0);
}

}  // namespace

namespace handlers {

void del(CommandContext& ctx) { execute_del(ctx); }
void exists(CommandContext& ctx) { execute_exists(ctx); }

// Due keys are judged against the current time, which the store is given here.
void dbsize(CommandContext& ctx) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.dbsize(ctx.store.now_ms())));
}

void rename(CommandContext& ctx) { execute_rename(ctx, false); }
void renamenx(CommandContext& ctx) { execute_rename(ctx, true); }
void copy(CommandContext& ctx) { execute_copy(ctx); }
void randomkey(CommandContext& ctx) { execute_randomkey(ctx); }

void touch(CommandContext& ctx) {
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.store.touch(ctx.command.args, ctx.store.now_ms())));
}

void scan(CommandContext& ctx) { execute_scan(ctx); }
void type(CommandContext& ctx) { execute_type(ctx); }
// The four commands differ in these two arguments alone: the AT forms count from the epoch, the P
// forms in milliseconds.
void expire(CommandContext& ctx) { execute_expire_family(ctx, true, 1000); }
void pexpire(CommandContext& ctx) { execute_expire_family(ctx, true, 1); }
void expireat(CommandContext& ctx) { execute_expire_family(ctx, false, 1000); }
void pexpireat(CommandContext& ctx) { execute_expire_family(ctx, false, 1); }
void ttl(CommandContext& ctx) { execute_ttl(ctx, false); }
void pttl(CommandContext& ctx) { execute_ttl(ctx, true); }
void persist(CommandContext& ctx) { resp::append_integer(ctx.out, ctx.store.persist(ctx.arg(0)) ? 1 : 0); }
void expiretime(CommandContext& ctx) { execute_expiretime(ctx, false); }
void pexpiretime(CommandContext& ctx) { execute_expiretime(ctx, true); }
void skelda_caexpire(CommandContext& ctx) { execute_caexpire(ctx); }

}  // namespace handlers

}  // namespace detail
}  // namespace skelda::core
