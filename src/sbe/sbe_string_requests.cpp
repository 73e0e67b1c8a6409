// String, key and expiry templates: Ping, Get ... PExpireTime, GetRange, SetRange, MSet, MGet,
// Echo and Scan. Each decodes in place, calls the Store, appends one reply, then replicates.
// Multi-key templates decode their whole group before they change anything, so a malformed
// frame changes nothing.

#include <utility>
#include <vector>

#include "foundation/ascii.h"
#include "sbe/sbe_dispatch.h"
#include "sbe/sbe_handlers.h"
#include "sbe/sbe_type_requests.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "store/store.h"
#include "store/core/string_encoding.h"

namespace skelda::core::sbe {
namespace {

// Bits of the set request's flags byte. Together they fill the 0x0F mask that set() tests for its
// short path, so higher bits have no effect there.
constexpr std::uint8_t kSetNx = 1, kSetXx = 2, kSetGet = 4, kSetKeepTtl = 8;

// One list per thread, emptied on every call: a second call within a request would wipe the list
// the first one returned, as both are the same vector.
std::vector<std::string_view>& key_scratch() {
    thread_local std::vector<std::string_view> keys;
    keys.clear();
    return keys;
}

void incr_common(Request& r, std::int64_t delta) {
    const std::string_view key = r.message.var_data();
    const auto v = r.store.incr_by(key, delta);
    reply_int_or_range_error(r.out, v ? std::optional<std::int64_t>(*v) : std::nullopt);
    if (v) replicate_sbe_string(r.options, r.store, key);
}

// Shared by the four expiry requests, which differ in two inputs: relative makes the current time
// the base, and multiplier turns the field into milliseconds. With now = 5000 and expiry 10,
// expire passes 5000, 10 and 1000 for a deadline of 15000; pexpire_at passes 0, 10 and 1 for a
// deadline of 10.
void expire_common(Request& r, bool relative, std::int64_t multiplier) {
    const std::int64_t expiry = r.message.i64(0);
    const std::uint8_t flags = r.message.u8(8);
    const std::string_view key = r.message.var_data();
    // NX excludes the other three flags, and GT excludes LT; XX may accompany either GT or LT.
    if ((flags & kExpireNx) && (flags & (kExpireXx | kExpireGt | kExpireLt))) {
        reply_error(r.out, sbe_text::kErr, sbe_text::kNxWithOthers);
    } else if ((flags & kExpireGt) && (flags & kExpireLt)) {
        reply_error(r.out, sbe_text::kErr, sbe_text::kGtWithLt);
    } else {
        // One clock reading goes into both the deadline and the store call, so the two work from
        // the same instant.
        const std::uint64_t now = r.store.now_ms();
        const auto deadline = compute_when_ms(relative ? now : 0, expiry, multiplier);
        if (!deadline) {
            reply_error(r.out, sbe_text::kErr, sbe_text::kExpireInvalid);
        } else {
            reply_int(r.out, r.store.expire_at_ms(key, *deadline, now, flags) ? 1 : 0);
        }
    }
    replicate_sbe_ttl(r.options, r.store, key);
}

// `name` is one of the lower-case type names.
bool type_name_equals(std::string_view name, std::string_view wanted) {
    return equals_ascii_ci(name, wanted);
}

}  // namespace

namespace handlers {

void ping(Request& r) { reply_status(r.out, "PONG"); }

void echo(Request& r) { reply_bulk(r.out, r.message.var_data()); }

// The dispatcher's lookup of the key serves both questions.
void get(Request& r) {
    const std::string_view key = r.message.var_data();
    // An empty result covers two cases, no such key and a key of another type; exists() tells them
    // apart.
    if (const auto view = r.store.get(key)) return reply_bulk_value(r.out, *view);
    if (!r.store.exists(key)) return reply_nil(r.out);
    reply_error(r.out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
}

void set(Request& r) {
    const std::uint8_t flags = r.message.u8(0);
    const std::uint8_t unit = r.message.u8(1);
    const std::int64_t expiry = r.message.i64(2);
    const std::string_view key = r.message.var_data();
    const std::string_view value = r.message.var_data();
    Store& store = r.store;
    if (!value_fits(store, value)) return reply_value_too_large(r.out);
    // A plain write without options or expiry skips the clock and the type lookup.
    if ((flags & 0x0F) == 0 && unit == 0) {
        store.set(key, value);
        reply_status(r.out, "OK");
        return replicate_sbe_string(r.options, store, key);
    }
    const std::uint64_t now = store.now_ms();
    std::uint64_t deadline = 0;
    if (unit != 0) {
        // Units 1 and 2 count from now, the others from zero; 1 and 3 are in seconds. With now =
        // 10000 and expiry 5, unit 1 gives 10000 + 5 * 1000 = 15000, unit 2 gives 10005 and unit 3
        // gives 5000.
        const std::uint64_t base = (unit == 1 || unit == 2) ? now : 0;
        const std::int64_t multiplier = (unit == 1 || unit == 3) ? 1000 : 1;
        const auto d = compute_when_ms(base, expiry, multiplier);
        if (!d) return reply_error(r.out, sbe_text::kErr, sbe_text::kSetExpireInvalid);
        deadline = *d;
    }
    // Tested after the expiry, so an invalid time is the error reported if both apply. Both checks
    // come before the write.
    if (((flags & kSetNx) && (flags & kSetXx)) || ((flags & kSetKeepTtl) && unit != 0)) {
        return reply_error(r.out, sbe_text::kErr, sbe_text::kSyntax);
    }
    const auto type = store.type_of(key);
    const bool with_get = flags & kSetGet;
    // The old type matters here just for GET, which has to return the old value as a string.
    if (with_get && type && *type != KeyType::string) {
        return reply_error(r.out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    }
    // NX needs the key absent, XX needs it present. Both at once was refused above, so testing NX
    // first hides nothing.
    const bool store_it = (flags & kSetNx) ? !type : (flags & kSetXx) ? type.has_value() : true;
    std::optional<std::string> old;
    // Copied into an owned string before the write replaces the value the view refers to.
    if (with_get) {
        if (const auto v = store.get(key)) old = v->to_string();
    }
    if (store_it) {
        if (flags & kSetKeepTtl) {
            store.set_keep_ttl(key, value);
        } else {
            store.set(key, value);
        }
        // Has to follow the write: set(), unlike set_keep_ttl(), does not carry an expiry over.
        if (unit != 0) store.expire_at_ms(key, deadline, now, 0);
    }
    // With GET the reply is the old value or nil whether or not anything was stored: NX with GET
    // on an existing string returns its value and writes nothing, on an absent key it writes and
    // returns nil.
    if (with_get) {
        reply_bulk_or_nil(r.out, old);
    } else if (store_it) {
        reply_status(r.out, "OK");
    } else {
        reply_nil(r.out);
    }
    if (store_it) replicate_sbe_string(r.options, store, key);
}

void get_set(Request& r) {
    const std::string_view key = r.message.var_data();
    const std::string_view value = r.message.var_data();
    if (!value_fits(r.store, value)) return reply_value_too_large(r.out);
    reply_bulk_or_nil(r.out, r.store.get_set(key, value));
    replicate_sbe_string(r.options, r.store, key);
}

void set_nx(Request& r) {
    const std::string_view key = r.message.var_data();
    const std::string_view value = r.message.var_data();
    if (!value_fits(r.store, value)) return reply_value_too_large(r.out);
    const bool stored = r.store.set_nx(key, value);
    reply_int(r.out, stored ? 1 : 0);
    if (stored) replicate_sbe_string(r.options, r.store, key);
}

void get_del(Request& r) {
    const std::string_view key = r.message.var_data();
    const auto old = r.store.get_del(key);
    reply_bulk_or_nil(r.out, old);
    // Replication runs after the key is gone and gets just its name; when there was no old value,
    // nothing is sent.
    if (old) replicate_sbe_string(r.options, r.store, key);
}

void str_len(Request& r) {
    const auto n = r.store.strlen(r.message.var_data());
    reply_int(r.out, static_cast<std::int64_t>(n.value_or(0)));
}

void append(Request& r) {
    const std::string_view key = r.message.var_data();
    const std::string_view value = r.message.var_data();
    // No size test beforehand, as the limit concerns the joined value; the store reports an
    // overrun through an empty result.
    const auto n = r.store.append(key, value);
    if (!n) return reply_value_too_large(r.out);
    reply_int(r.out, static_cast<std::int64_t>(*n));
    replicate_sbe_string(r.options, r.store, key);
}

void incr(Request& r) { incr_common(r, 1); }

void decr(Request& r) { incr_common(r, -1); }

void incr_by(Request& r) { incr_common(r, r.message.i64(0)); }

void decr_by(Request& r) {
    const std::int64_t decrement = r.message.i64(0);
    // INT64_MIN has no positive counterpart, so negating it would overflow. Other values can be
    // negated: 5 becomes a delta of -5 and -3 becomes +3.
    if (decrement == INT64_MIN) return reply_error(r.out, sbe_text::kErr, sbe_text::kNotInteger);
    incr_common(r, -decrement);
}

void incr_by_float(Request& r) {
    const double increment = r.message.f64(0);
    const std::string_view key = r.message.var_data();
    const auto v = r.store.incr_by_float(key, increment);
    if (!v) return reply_error(r.out, sbe_text::kErr, sbe_text::kNotFloat);
    reply_bulk(r.out, *v);
    replicate_sbe_string(r.options, r.store, key);
}

void del(Request& r) {
    auto& keys = key_scratch();
    append_var_group(r.message, keys);
    std::int64_t erased = 0;
    // A key named twice counts once, since the second erase finds it gone. Replication below still
    // gets the full list.
    for (std::string_view key : keys) erased += r.store.erase_key(key) ? 1 : 0;
    reply_int(r.out, erased);
    replicate_sbe_command(r.options, r.store, CommandType::kDel, "DEL", keys);
}

void exists(Request& r) {
    auto& keys = key_scratch();
    append_var_group(r.message, keys);
    const std::uint64_t now = r.store.ttl().empty() ? 0 : r.store.now_ms();
    reply_int(r.out, static_cast<std::int64_t>(r.store.count_live(keys, now)));
}

void type(Request& r) {
    const auto t = r.store.type_of(r.message.var_data());
    reply_status(r.out, t ? key_type_name(*t) : "none");
}

void expire(Request& r) { expire_common(r, true, 1000); }

void pexpire(Request& r) { expire_common(r, true, 1); }

void expire_at(Request& r) { expire_common(r, false, 1000); }

void pexpire_at(Request& r) { expire_common(r, false, 1); }

void ttl(Request& r) {
    const std::int64_t ms = r.store.pttl_ms(r.message.var_data(), r.store.now_ms());
    reply_int(r.out, ttl_seconds(ms));
}

void pttl(Request& r) { reply_int(r.out, r.store.pttl_ms(r.message.var_data(), r.store.now_ms())); }

void persist(Request& r) {
    const std::string_view key = r.message.var_data();
    reply_int(r.out, r.store.persist(key) ? 1 : 0);
    replicate_sbe_ttl(r.options, r.store, key);
}

void expire_time(Request& r) {
    const std::int64_t t = r.store.expiretime_ms(r.message.var_data());
    reply_int(r.out, deadline_seconds(t));
}

void pexpire_time(Request& r) { reply_int(r.out, r.store.expiretime_ms(r.message.var_data())); }

void get_range(Request& r) {
    const std::int64_t start = r.message.i64(0);
    const std::int64_t stop = r.message.i64(8);
    reply_bulk(r.out, r.store.getrange(r.message.var_data(), start, stop));
}

void set_range(Request& r) {
    const std::int64_t offset = r.message.i64(0);
    const std::string_view key = r.message.var_data();
    const std::string_view value = r.message.var_data();
    // Must come before the cast below, where -1 would become the largest size_t.
    if (offset < 0) return reply_error(r.out, sbe_text::kErr, sbe_text::kOffsetRange);
    const auto n = r.store.setrange(key, static_cast<std::size_t>(offset), value);
    if (!n) return reply_value_too_large(r.out);
    reply_int(r.out, static_cast<std::int64_t>(*n));
    replicate_sbe_string(r.options, r.store, key);
}

void mset(Request& r) {
    thread_local std::vector<std::pair<std::string_view, std::string_view>> pairs;
    pairs.clear();
    auto g = r.message.group();
    pairs.reserve(g.count());
    bool fits = true;
    while (g.next()) {
        const std::string_view key = r.message.var_data();
        const std::string_view value = r.message.var_data();
        // After a value that does not fit, the remaining pairs are still read, so the whole group
        // is decoded before the request is refused.
        fits = fits && value_fits(r.store, value);
        pairs.emplace_back(key, value);
    }
    if (!fits) return reply_value_too_large(r.out);
    // Every pair or none: a key the keyspace would refuse half-way is refused up front.
    for (const auto& pair : pairs) check_key_length(pair.first);
    replicate_if_stopped(
        [&] {
            // Writes in wire order, so for a repeated key the last value stands.
            for (const auto& [key, value] : pairs) r.store.set(key, value);
        },
        [&] {
            for (const auto& [key, value] : pairs) {
                replicate_sbe_string(r.options, r.store, key, kStoppedWriteReply);
            }
        });
    reply_status(r.out, "OK");
    for (const auto& [key, value] : pairs) replicate_sbe_string(r.options, r.store, key);
}

void mget(Request& r) {
    auto& keys = key_scratch();
    append_var_group(r.message, keys);
    // Raw values lying in one piece are sent from storage when no key can be purged meanwhile
    // (a purge may move another key's slot); the others are decoded into strings that keep
    // their capacity from request to request.
    thread_local std::vector<std::string> decoded;
    thread_local std::vector<std::optional<std::string_view>> values;
    values.clear();
    // Sized before the loop because values holds views into these strings: growing the vector
    // midway could move short strings and leave earlier views dangling. It is not shrunk, so later
    // requests find the buffers ready.
    if (decoded.size() < keys.size()) decoded.resize(keys.size());
    const bool any_ttl = !r.store.ttl().empty();
    const std::uint64_t now = any_ttl ? r.store.now_ms() : 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto v = r.store.get_live(keys[i], now);
        if (!v) {
            values.emplace_back(std::nullopt);
            continue;
        }
        // Two shapes go out straight from storage: an unencoded head, and an encoded head with
        // prefix 255, minus its first byte. The second tests for an empty head first, as substr(1)
        // would throw on one.
        if (!any_ttl && v->tail().empty()) {
            if (!v->encoded()) {
                values.emplace_back(v->head());
                continue;
            }
            if (!v->head().empty() && v->prefix() == 255) {
                values.emplace_back(v->head().substr(1));
                continue;
            }
        }
        // append_to adds to the string, so bytes from an earlier request have to go first.
        decoded[i].clear();
        v->append_to(decoded[i]);
        values.emplace_back(decoded[i]);
    }
    reply_nullable_array(r.out, std::span<const std::optional<std::string_view>>(values));
}

void scan(Request& r) {
    const std::uint64_t cursor = r.message.u64(0);
    const std::uint64_t count = r.message.u64(8);
    const bool has_pattern = r.message.u8(16) != 0;
    const bool has_type = r.message.u8(17) != 0;
    if (count == 0) return reply_error(r.out, sbe_text::kErr, sbe_text::kNotInteger);
    // Both fields are read even when their flag is 0, because the type name can be reached only by
    // reading past the pattern.
    const std::string_view pattern = r.message.var_data();
    const std::string_view type_name = r.message.var_data();
    thread_local std::vector<std::string> keys;
    keys.clear();
    // The callback returns nothing, so filtering cannot tell the scan to go further: a reply may
    // hold no keys and still carry a cursor to continue from. Matches are copied because the reply
    // is built after the scan.
    const std::uint64_t next = r.store.scan(cursor, count, [&](std::string_view key, KeyType t) {
        if (has_pattern && !scan_glob_match_sbe(pattern, key)) return;
        if (has_type && !type_name_equals(key_type_name(t), type_name)) return;
        keys.emplace_back(key);
    });
    reply_string_scan(r.out, next, std::span<const std::string>(keys));
}

}  // namespace handlers

}  // namespace skelda::core::sbe
