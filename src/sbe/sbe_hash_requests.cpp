// The hash templates: HSet, HSetNx, HGet, HMGet, HDel, HGetAll, HKeys, HVals, HLen, HExists,
// HStrLen, HIncrBy and HScan. Writes replicate in state form, one HSET per touched field.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command_table.h"
#include "command/execute.h"
#include "sbe/sbe_dispatch.h"
#include "sbe/sbe_handlers.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "sbe/sbe_type_requests.h"
#include "store/store.h"

namespace skelda::core::sbe {
namespace {

using detail::reset;
using skelda_sbe::MessageDecoder;

// Only the message part is taken; the error code is passed to reply_error separately.
constexpr std::string_view kHashNotInteger = client_text::kHashNotInteger.message();

// Per-thread buffers that keep their capacity between requests; each user resets the one it takes.
// The views in the first two point at request data and mean nothing once the request is done. hset
// fills field_scratch while replicating and hdel while reading, so a handler must not use it for
// two things at once.
thread_local std::vector<std::pair<std::string_view, std::string_view>> pair_scratch;
thread_local std::vector<std::string_view> field_scratch;
thread_local std::vector<std::optional<std::string>> value_scratch;
thread_local std::vector<std::string> string_scratch;

// The field's limit is a constant, while the value's limit depends on the store.
bool pair_fits(const Store& store, std::string_view field, std::string_view value) {
    return field.size() <= kHashMaxFieldBytes && value_fits(store, value);
}

void hset(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    auto& pairs = reset(pair_scratch);
    bool fits = true;
    auto g = r.group();
    pairs.reserve(g.count());
    while (g.next()) {
        const std::string_view field = r.var_data();
        const std::string_view value = r.var_data();
        // A pair that is too large is only noted here. The loop must still read the group to its
        // end, because the key comes after it in the message.
        if (fits && !pair_fits(store, field, value)) fits = false;
        pairs.emplace_back(field, value);
    }
    const std::string_view key = read_key(r, store);
    // The type is checked before the size, so a request with both faults gets the wrong-type
    // reply.
    if (wrong_type(store, KeyType::hash, key, out)) return;
    if (!fits) return reply_value_too_large(out);
    if (pairs.empty()) return reply_int(out, 0);
    // The fields are gathered only when needed, for either of the two outcomes below. Pairs are
    // not merged, so a field given twice is listed twice.
    auto replicate_fields = [&](std::string_view reply) {
        auto& fields = reset(field_scratch);
        for (const auto& [field, value] : pairs) fields.push_back(field);
        replicate_sbe_hash_fields(options, store, key, fields, reply);
    };
    // If the write stops part-way, the second callback replicates the fields as they then stand;
    // the normal reply and replication below are for a write that ran to its end.
    const std::uint64_t added = replicate_if_stopped(
        [&] {
            // One pair goes through the single-field call. Its result is cast so that both
            // branches have the same type.
            return pairs.size() == 1
                       ? static_cast<std::uint64_t>(store.hset(key, pairs[0].first, pairs[0].second))
                       : store.hset_many(key, pairs);
        },
        [&] { replicate_fields(kStoppedWriteReply); });
    reply_int(out, static_cast<std::int64_t>(added));
    replicate_fields(kAppliedWriteReply);
}

void hsetnx(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::string_view key = r.var_data();
    const std::string_view field = r.var_data();
    const std::string_view value = r.var_data();
    if (!pair_fits(store, field, value)) return reply_value_too_large(out);
    const bool stored = store.hsetnx(key, field, value) != 0;
    reply_int(out, stored ? 1 : 0);
    // A field that already existed was left alone, so there is nothing to send.
    if (stored) replicate_sbe_hash_fields(options, store, key, std::span(&field, 1));
}

void hget(Store& store, MessageDecoder& r, std::string& out) {
    const std::string_view key = r.var_data();
    const std::string_view field = r.var_data();
    const auto value = store.hget(key, field);
    if (!value) return reply_nil(out);
    reply_bulk_value(out, *value);
}

void hmget(Store& store, MessageDecoder& r, std::string& out) {
    const auto& fields = read_var_group(r, field_scratch);
    const std::string_view key = read_key(r, store);
    if (wrong_type(store, KeyType::hash, key, out)) return;
    // Every requested field takes one place in the reply, present or not, so the number of fields
    // is the size of the reply and can be checked before any lookup.
    if (fields.size() > kMaxGroupEntries) return reply_error(out, sbe_text::kErr, sbe_text::kResultTooLarge);
    auto& values = reset(value_scratch);
    values.reserve(fields.size());
    // A missing field still adds an empty entry, which keeps replies lined up with requests: for
    // a, b, c with b missing, the array is a's value, nil, c's value.
    store.hash_mget(key, fields, [&](const std::optional<EncodedStringView>& v) {
        if (v) {
            values.emplace_back(v->to_string());
        } else {
            values.emplace_back(std::nullopt);
        }
    });
    reply_nullable_array(out, values);
}

void hdel(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const auto& fields = read_var_group(r, field_scratch);
    const std::string_view key = read_key(r, store);
    if (wrong_type(store, KeyType::hash, key, out)) return;
    const std::uint64_t removed = replicate_if_stopped(
        [&] { return store.hdel_many(key, fields); },
        [&] { replicate_sbe_hash_fields(options, store, key, fields, kStoppedWriteReply); });
    reply_int(out, static_cast<std::int64_t>(removed));
    // Names all requested fields, not only those removed, since the store returns a count and not
    // which ones they were.
    replicate_sbe_hash_fields(options, store, key, fields);
}

// HGetAll (both), HKeys (fields only) and HVals (values only).
void hash_walk(Store& store, MessageDecoder& r, std::string& out, bool fields, bool values) {
    const std::string_view key = r.var_data();
    // The limit applies to reply items, not fields: with 3 fields HGetAll needs 6 items, HKeys and
    // HVals 3 each.
    const std::uint64_t n = store.hlen(key);
    // Refused before the walk: the reply could not carry it anyway.
    if (n * ((fields ? 1 : 0) + (values ? 1 : 0)) > kMaxGroupEntries) {
        return reply_error(out, sbe_text::kErr, sbe_text::kResultTooLarge);
    }
    auto& items = reset(string_scratch);
    // Room for the largest case, both parts of each field; the other two forms use half of it.
    items.reserve(n * 2);
    // With both flags set, each field is directly followed by its value, and a client pairs them
    // up by position.
    store.hash_for_each(key, [&](std::string_view field, const EncodedStringView& value) {
        if (fields) items.emplace_back(field);
        if (values) items.emplace_back(value.to_string());
    });
    reply_array(out, items);
}

void hincrby(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::int64_t increment = r.i64(0);
    const std::string_view key = r.var_data();
    const std::string_view field = r.var_data();
    // A field the hash could not hold gets the same answer as over RESP, not the store's refusal.
    if (field.size() > kHashMaxFieldBytes) return reply_value_too_large(out);
    const auto result = store.hincrby(key, field, increment);
    // No result means the increment was not applied, so the handler returns before replicating.
    if (!result) return reply_error(out, sbe_text::kErr, kHashNotInteger);
    reply_int(out, *result);
    replicate_sbe_hash_fields(options, store, key, std::span(&field, 1));
}

void hscan(Store& store, MessageDecoder& r, std::string& out) {
    // The fixed fields are read by byte offset: two 8-byte numbers at 0 and 8, then two flag
    // bytes. These reads do not depend on order, unlike the var_data() calls below.
    const std::uint64_t cursor = r.u64(0);
    const std::uint64_t count = r.u64(8);
    const bool has_pattern = r.u8(16) != 0;
    const bool no_values = r.u8(17) != 0;
    if (count == 0) return reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
    const std::string_view key = r.var_data();
    // Read even when has_pattern is false. The flag is what separates an empty pattern, which is
    // applied, from no pattern, which lets every field through.
    const std::string_view pattern = r.var_data();
    auto& items = reset(string_scratch);
    // The first callback decides which fields pass and the second collects them. The cursor
    // returned goes into the reply for the client's next call.
    const std::uint64_t next = store.hscan(
        key, cursor, count,
        [&](std::string_view field) { return !has_pattern || scan_glob_match_sbe(pattern, field); },
        [&](std::string_view field, const EncodedStringView& value) {
            items.emplace_back(field);
            if (!no_values) items.emplace_back(value.to_string());
        });
    reply_string_scan(out, next, items);
}

}  // namespace

namespace handlers {

// The sbe:: prefix is needed here: without it the lookup would stop at the handler of the same
// name, which takes a Request.
void hset(Request& q) { sbe::hset(q.store, q.message, q.out, q.options); }
void hsetnx(Request& q) { sbe::hsetnx(q.store, q.message, q.out, q.options); }
void hget(Request& q) { sbe::hget(q.store, q.message, q.out); }
void hmget(Request& q) { sbe::hmget(q.store, q.message, q.out); }
void hdel(Request& q) { sbe::hdel(q.store, q.message, q.out, q.options); }
void hgetall(Request& q) { hash_walk(q.store, q.message, q.out, true, true); }
void hkeys(Request& q) { hash_walk(q.store, q.message, q.out, true, false); }
void hvals(Request& q) { hash_walk(q.store, q.message, q.out, false, true); }
void hlen(Request& q) { reply_int(q.out, static_cast<std::int64_t>(q.store.hlen(q.message.var_data()))); }
void hexists(Request& q) {
    // The key is read in its own statement because C++ does not fix the order in which arguments
    // are evaluated; two var_data() calls in one argument list could swap key and field.
    const std::string_view key = q.message.var_data();
    reply_int(q.out, q.store.hexists(key, q.message.var_data()) ? 1 : 0);
}
void hstrlen(Request& q) {
    const std::string_view key = q.message.var_data();
    reply_int(q.out, static_cast<std::int64_t>(q.store.hstrlen(key, q.message.var_data())));
}
void hincrby(Request& q) { sbe::hincrby(q.store, q.message, q.out, q.options); }
void hscan(Request& q) { sbe::hscan(q.store, q.message, q.out); }

}  // namespace handlers

}  // namespace skelda::core::sbe
