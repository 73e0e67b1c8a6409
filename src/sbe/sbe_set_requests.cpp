// The set templates: SAdd, SRem, SCard, SIsMember, SMIsMember, SMembers, SPop, SRandMember, SMove,
// SInter, SUnion, SDiff, the three store forms, SInterCard and SScan. Member writes replicate in
// state form (one SADD naming every touched member, which the hook turns into adds and removals),
// the store forms in command form.

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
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

constexpr std::string_view kSetArity = "wrong number of arguments for set command";
constexpr std::string_view kSintercardArity = "wrong number of arguments for 'sintercard' command";

// Per-thread buffers, reused from request to request. They are separate because one request can
// hold several at once: replicate_sbe_set_members fills argument_scratch while reading views from
// member_scratch, and smismember fills view_scratch while the store reads member_scratch. The
// views own nothing, so they serve just the request that filled them.
thread_local std::vector<std::string_view> member_scratch;
thread_local std::vector<std::string_view> key_scratch;
thread_local std::vector<std::string_view> view_scratch;
thread_local std::vector<std::string> string_scratch;
thread_local std::vector<std::string_view> argument_scratch;

void reply_too_large(std::string& out) { reply_error(out, sbe_text::kErr, sbe_text::kResultTooLarge); }

// SAdd (add) and SRem.
void add_or_remove(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options,
                   bool add) {
    auto& members = reset(member_scratch);
    bool fits = true;
    auto g = r.group();
    members.reserve(g.count());
    while (g.next()) {
        const std::string_view member = r.var_data();
        // Reading goes on after a member that does not fit, because the key comes after the group
        // in the message. Removal skips the size test.
        if (add && fits && !value_fits(store, member)) fits = false;
        members.push_back(member);
    }
    const std::string_view key = read_key(r, store);
    if (wrong_type(store, KeyType::set, key, out)) return;
    if (members.empty()) return reply_error(out, sbe_text::kErr, kSetArity);
    if (!fits) return reply_value_too_large(out);
    // The first callable writes, the second replicates the same key and members with
    // kStoppedWriteReply. It can name the full list even if just part was applied, since the state
    // form says which members to look at, not what happened to them.
    const std::uint64_t n = replicate_if_stopped(
        [&] { return add ? store.sadd(key, members) : store.srem(key, members); },
        [&] { replicate_sbe_set_members(options, store, key, members, kStoppedWriteReply); });
    reply_int(out, static_cast<std::int64_t>(n));
    replicate_sbe_set_members(options, store, key, members);
}

void smismember(Store& store, MessageDecoder& r, std::string& out) {
    const auto& members = read_var_group(r, member_scratch);
    const std::string_view key = read_key(r, store);
    if (wrong_type(store, KeyType::set, key, out)) return;
    if (members.size() > kMaxGroupEntries) return reply_too_large(out);
    auto& results = reset(view_scratch);
    results.reserve(members.size());
    // The literals have static storage, so the views in results stay valid until the reply is
    // written.
    store.smismember(key, members, [&](bool in) { results.push_back(in ? "1" : "0"); });
    reply_array(out, results);
}

void smembers(Store& store, MessageDecoder& r, std::string& out) {
    const std::string_view key = r.var_data();
    // Asks for the size first, so an oversized set is refused before its members are copied.
    if (store.scard(key) > kMaxGroupEntries) return reply_too_large(out);
    auto& members = reset(string_scratch);
    store.smembers_for_each(
        key, [&](std::uint64_t n) { members.reserve(n); },
        [&](const EncodedStringView& m) { members.push_back(m.to_string()); });
    reply_array(out, members);
}

// The count picks the reply's shape: -1 pops one member and answers a bulk or nil, 0 or more
// answers an array, anything below -1 is an error. A count of 1 therefore gives an array, not a
// bulk.
void spop(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::int64_t count = r.i64(0);
    const std::string_view key = r.var_data();
    if (count == -1) {
        const auto member = store.spop(key);
        if (!member) return reply_nil(out);
        reply_bulk(out, *member);
        const std::string_view removed = *member;
        return replicate_sbe_set_members(options, store, key, std::span(&removed, 1));
    }
    if (count < -1) return reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
    // Refused before anything is removed: the members could not all be sent back.
    if (std::min(static_cast<std::uint64_t>(count), store.scard(key)) > kMaxGroupEntries) {
        return reply_too_large(out);
    }
    const auto popped = store.spop(key, static_cast<std::uint64_t>(count));
    reply_array(out, popped);
    auto& members = reset(member_scratch);
    // These views point into popped, so popped has to stay alive until replication is done. If
    // nothing was popped, the call below returns at once.
    members.assign(popped.begin(), popped.end());
    replicate_sbe_set_members(options, store, key, members);
}

void srandmember(Store& store, MessageDecoder& r, std::string& out) {
    const std::int64_t count = r.i64(0);
    const std::string_view key = r.var_data();
    if (count == -1) {
        const auto member = store.srandmember(key);
        if (!member) return reply_nil(out);
        return reply_bulk(out, *member);
    }
    const std::uint64_t size = store.scard(key);
    if (count >= 0) {
        // This form draws without repetition, so at most size members come back and the limit is
        // tested on the smaller number.
        if (std::min(static_cast<std::uint64_t>(count), size) > kMaxGroupEntries) return reply_too_large(out);
        return reply_array(out, store.srandmember(key, static_cast<std::uint64_t>(count), true));
    }
    // Draws with repetition: as many as the magnitude (2^63 for the most negative count).
    const std::uint64_t draws = static_cast<std::uint64_t>(-(count + 1)) + 1;
    // Tested before the limit, so a huge negative count on a set with no members answers an empty
    // array, not an error.
    if (size == 0) return reply_array(out, std::span<const std::string_view>());
    if (draws > kMaxGroupEntries) return reply_too_large(out);
    reply_array(out, store.srandmember(key, draws, false));
}

void smove(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::string_view source = read_key(r, store);
    const std::string_view destination = read_key(r, store);
    const std::string_view member = r.var_data();
    if (wrong_type(store, KeyType::set, source, out)) return;
    if (wrong_type(store, KeyType::set, destination, out)) return;
    if (!value_fits(store, member)) return reply_value_too_large(out);
    const bool moved = store.smove(source, destination, member);
    reply_int(out, moved ? 1 : 0);
    if (!moved) return;
    // The member is reported under both keys once the move is done: the source's state shows a
    // removal, the destination's an add.
    replicate_sbe_set_members(options, store, source, std::span(&member, 1));
    replicate_sbe_set_members(options, store, destination, std::span(&member, 1));
}

// Expires the due keys of a key group (one clock read) and type-checks them in order.
bool keys_wrong_type(Store& store, std::span<const std::string_view> keys, std::string& out) {
    // If no key has an expiry, none can be due, so the clock is not read and 0 stands in for the
    // time.
    const bool any_ttl = !store.ttl().empty();
    const std::uint64_t now = any_ttl ? store.now_ms() : 0;
    for (const std::string_view key : keys) {
        const auto type = store.live_type(key, now);
        // An absent key has no type and passes. The first key of another type writes the one error
        // reply and ends the loop, so callers must return without replying when the result is
        // true.
        if (type && *type != KeyType::set) {
            reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
            return true;
        }
    }
    return false;
}

enum class Algebra : std::uint8_t { kInter, kUnion, kDiff };

void algebra(Store& store, MessageDecoder& r, std::string& out, Algebra op) {
    const auto& keys = read_var_group(r, key_scratch);
    if (keys.empty()) return reply_error(out, sbe_text::kErr, kSetArity);
    if (keys_wrong_type(store, keys, out)) return;
    const std::vector<std::string> result = op == Algebra::kInter   ? store.sinter(keys)
                                            : op == Algebra::kUnion ? store.sunion(keys)
                                                                    : store.sdiff(keys);
    reply_array(out, result);
}

void algebra_store(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options,
                   Algebra op) {
    const auto& keys = read_var_group(r, key_scratch);
    // The destination follows the group on the wire. It is left out of the type check below, which
    // covers the source keys.
    const std::string_view destination = r.var_data();
    if (keys.empty()) return reply_error(out, sbe_text::kErr, kSetArity);
    if (keys_wrong_type(store, keys, out)) return;
    std::uint64_t size;
    CommandType type;
    std::string_view name;
    if (op == Algebra::kInter) {
        size = store.sinterstore(destination, keys);
        type = CommandType::kSinterstore;
        name = "SINTERSTORE";
    } else if (op == Algebra::kUnion) {
        size = store.sunionstore(destination, keys);
        type = CommandType::kSunionstore;
        name = "SUNIONSTORE";
    } else {
        size = store.sdiffstore(destination, keys);
        type = CommandType::kSdiffstore;
        name = "SDIFFSTORE";
    }
    reply_int(out, static_cast<std::int64_t>(size));
    if (options.write_hook == nullptr) return;
    // Command form: the destination, then the sources in their original order, so storing a and b
    // into d gives the arguments d, a, b.
    auto& arguments = reset(argument_scratch);
    arguments.reserve(keys.size() + 1);
    arguments.push_back(destination);
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    replicate_sbe_command(options, store, type, name, arguments);
}

void sintercard(Store& store, MessageDecoder& r, std::string& out) {
    const std::int64_t limit = r.i64(0);
    if (limit < 0) return reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
    const auto& keys = read_var_group(r, key_scratch);
    if (keys.empty()) return reply_error(out, sbe_text::kErr, kSintercardArity);
    if (keys_wrong_type(store, keys, out)) return;
    reply_int(out, static_cast<std::int64_t>(store.sintercard(keys, static_cast<std::uint64_t>(limit))));
}

void sscan(Store& store, MessageDecoder& r, std::string& out) {
    const std::uint64_t cursor = r.u64(0);
    const std::int64_t count = r.i64(8);
    if (count <= 0) return reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
    const std::string_view key = r.var_data();
    const std::string_view pattern = r.var_data();
    auto& items = reset(string_scratch);
    items.emplace_back();  // the cursor, written once the step is done
    // Accepted members go in behind slot 0, so a next cursor of 17 with members a and b replies
    // "17", "a", "b". An empty pattern accepts every member.
    const std::uint64_t next = store.sscan(
        key, cursor, static_cast<std::uint64_t>(count),
        [&](std::string_view member) { return pattern.empty() || scan_glob_match_sbe(pattern, member); },
        [&](std::string member) { items.push_back(std::move(member)); });
    // The largest u64 has 20 digits, so 24 bytes suffice and the conversion cannot fail. to_chars
    // writes no terminator, hence the explicit end.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, next).ptr;
    items[0].assign(digits, end);
    reply_array(out, items);
}

}  // namespace

namespace handlers {

void sadd(Request& q) { add_or_remove(q.store, q.message, q.out, q.options, true); }
void srem(Request& q) { add_or_remove(q.store, q.message, q.out, q.options, false); }
void scard(Request& q) { reply_int(q.out, static_cast<std::int64_t>(q.store.scard(q.message.var_data()))); }
void sismember(Request& q) {
    // The key needs a statement of its own: C++ leaves the evaluation order of call arguments
    // open, so two reads inside one call could swap key and member.
    const std::string_view key = q.message.var_data();
    reply_int(q.out, q.store.sismember(key, q.message.var_data()) ? 1 : 0);
}
// The sbe:: prefix is needed where names repeat: a plain call would find the handler of the same
// name in this namespace first.
void smismember(Request& q) { sbe::smismember(q.store, q.message, q.out); }
void smembers(Request& q) { sbe::smembers(q.store, q.message, q.out); }
void spop(Request& q) { sbe::spop(q.store, q.message, q.out, q.options); }
void srandmember(Request& q) { sbe::srandmember(q.store, q.message, q.out); }
void smove(Request& q) { sbe::smove(q.store, q.message, q.out, q.options); }
void sinter(Request& q) { algebra(q.store, q.message, q.out, Algebra::kInter); }
void sunion(Request& q) { algebra(q.store, q.message, q.out, Algebra::kUnion); }
void sdiff(Request& q) { algebra(q.store, q.message, q.out, Algebra::kDiff); }
void sinterstore(Request& q) { algebra_store(q.store, q.message, q.out, q.options, Algebra::kInter); }
void sunionstore(Request& q) { algebra_store(q.store, q.message, q.out, q.options, Algebra::kUnion); }
void sdiffstore(Request& q) { algebra_store(q.store, q.message, q.out, q.options, Algebra::kDiff); }
void sintercard(Request& q) { sbe::sintercard(q.store, q.message, q.out); }
void sscan(Request& q) { sbe::sscan(q.store, q.message, q.out); }

}  // namespace handlers

// Tells the write hook which members of the key were touched, as the key followed by the members.
// It must run after the store has changed, since the same SADD form serves adds, removals and both
// sides of a move. The members must not be a view of argument_scratch, which is refilled here.
void replicate_sbe_set_members(const CommandExecutionOptions& options, Store& store, std::string_view key,
                               std::span<const std::string_view> members, std::string_view reply) {
    if (members.empty() || options.write_hook == nullptr) return;
    auto& arguments = reset(argument_scratch);
    arguments.reserve(members.size() + 1);
    arguments.push_back(key);
    arguments.insert(arguments.end(), members.begin(), members.end());
    replicate_sbe_command(options, store, CommandType::kSadd, "SADD", arguments, reply);
}

}  // namespace skelda::core::sbe
