// The sorted-set templates: ZAdd, ZCard, ZScore, ZRank, ZRange, ZRevRank, ZRem, ZRemRangeByScore,
// ZIncrBy, ZRangeByScore, ZCount, ZMScore, ZPop and ZScan, each on the standard or the packed form
// that the key holds (a missing key takes the server's default for new sorted sets). Writes
// replicate in state form (one ZADD per touched member), ZRemRangeByScore in command form.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command_table.h"
#include "command/execute.h"
#include "command/zadd_options.h"
#include "sbe/sbe_dispatch.h"
#include "sbe/sbe_handlers.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "sbe/sbe_type_requests.h"
#include "store/store.h"
#include "types/zset/score_format.h"

namespace skelda::core::sbe {
namespace {

using detail::reset;
using skelda_sbe::MessageDecoder;

// The first two texts answer different forms: kResultNaN goes out when the standard form reports a
// NaN result, kNotRepresentable when the packed form reports an invalid score.
// kInvalidMemberPrefix is incomplete by itself; reply_invalid_packed_member appends the type name.
constexpr std::string_view kResultNaN = client_text::kScoreNaN.message();
constexpr std::string_view kNotRepresentable = client_text::kScoreNotRepresentable.message();
constexpr std::string_view kBoundNotFloat = client_text::kMinMaxNotFloat.message();
constexpr std::string_view kZmscoreArity = "wrong number of arguments for 'zmscore' command";
constexpr std::string_view kInvalidMemberPrefix = client_text::kInvalidMemberPrefix.message();

// ZAdd flag bits.

using Scored = std::pair<std::string_view, double>;

// Scratch space shared by the handlers on one thread. A handler must reset a vector before filling
// it, since it still holds the last request's entries, whose views may point to bytes that are
// gone. Two uses of the same vector must not overlap within one request: zrem and zmscore keep
// their request members in member_scratch, while replies are built in scored_scratch, view_scratch
// or score_scratch.
thread_local std::vector<ZAddItem> item_scratch;
thread_local std::vector<PackedZSetAddItem> packed_item_scratch;
thread_local std::vector<std::string_view> member_scratch;
thread_local std::vector<Scored> scored_scratch;
thread_local std::vector<std::string_view> view_scratch;
thread_local std::vector<std::optional<double>> score_scratch;

void reply_syntax(std::string& out) { reply_error(out, sbe_text::kErr, sbe_text::kSyntax); }
void reply_too_large(std::string& out) { reply_error(out, sbe_text::kErr, sbe_text::kResultTooLarge); }

// Copies no member bytes: the pairs view the members of `entries`, so the caller must keep
// `entries` alive until the reply is written. The next use of scored_scratch on this thread
// overwrites the result.
std::vector<Scored>& scored_views(const std::vector<PackedZSetEntry>& entries) {
    auto& scored = reset(scored_scratch);
    scored.reserve(entries.size());
    for (const PackedZSetEntry& e : entries) scored.emplace_back(e.member, e.score);
    return scored;
}

// The same borrowing as scored_views, for replies without scores. It fills view_scratch rather
// than member_scratch, so a list of request members can stay intact beside it.
std::vector<std::string_view>& member_views(const std::vector<PackedZSetEntry>& entries) {
    auto& views = reset(view_scratch);
    views.reserve(entries.size());
    for (const PackedZSetEntry& e : entries) views.push_back(e.member);
    return views;
}

// The member state of every item of a ZAdd that stopped part-way.
void replicate_zadd_items(const CommandExecutionOptions& options, Store& store, std::string_view key,
                          std::span<const ZAddItem> items) {
    // With no hook there is nobody to tell, so the member list is not built.
    if (options.write_hook == nullptr) return;
    auto& members = reset(member_scratch);
    // Names the items the stopped call never reached as well. That does no harm, because what is
    // passed on is the member's state as re-read, not the requested score.
    for (const ZAddItem& item : items) members.push_back(item.member);
    replicate_sbe_zset_members(options, store, key, members, kStoppedWriteReply);
}

// Reads flags, then the group of score and member pairs, then the key, which follows the group on
// the wire and so cannot be looked at sooner. The request is checked in full before the store is
// asked to write, the reply is written next, and replication comes last.
void zadd(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::uint8_t bits = r.u8(0);
    // The range check comes before the conversion, so zadd_flags_from_bits sees no value above
    // kZAddBitsMax. Flags that are known but contradict one another are caught separately below
    // and get the same syntax error.
    if (bits > core::detail::kZAddBitsMax) return reply_syntax(out);
    const core::detail::ZAddFlags flags = core::detail::zadd_flags_from_bits(bits);
    if (core::detail::zadd_flags_conflict(flags)) return reply_syntax(out);

    auto& items = reset(item_scratch);
    auto g = r.group();
    items.reserve(g.count());
    while (g.next()) {
        const double score = g.f64(0);
        // Refuses the whole request at the first NaN, before the key is read or anything is
        // written. Infinite scores pass this test.
        if (std::isnan(score)) return reply_error(out, sbe_text::kErr, sbe_text::kNotFloat);
        // The score comes from the entry's fixed block through `g`, the member from the message
        // itself through `r`. Each entry's member has to be consumed here, or the next entry and
        // the key would be read from the wrong position.
        items.push_back(ZAddItem{score, r.var_data()});
    }
    const std::string_view key = read_key(r, store);
    const bool incr = flags.incr;
    // Whether the number of pairs is acceptable depends on the flags, so this has to wait until
    // the group is read. It also runs after read_key, so a due key is expired even when the
    // request then ends in a syntax error.
    if (!core::detail::zadd_pair_count_valid(flags, items.size())) return reply_syntax(out);
    // wrong_zset_type writes the error reply itself, so the handler just returns. The handlers
    // whose key follows a group (zadd, zrem, zmscore) make this check themselves.
    if (wrong_zset_type(store, key, out)) return;

    std::uint64_t added = 0, changed = 0;
    std::optional<double> score;
    // Handlers that take a member text ask sbe_packed_zset_kind, because they need the kind to
    // parse the member, even for a missing key, where the server's default decides. Handlers
    // without one ask the store's packed_zset_kind.
    if (const auto kind = sbe_packed_zset_kind(store, key)) {
        auto& packed = reset(packed_item_scratch);
        packed.reserve(items.size());
        for (const ZAddItem& item : items) packed.push_back(PackedZSetAddItem{item.score, item.member});
        const PackedZSetAddOptions o = flags.packed_options();
        // The first callable does the write; the second runs if that write is stopped part-way, so
        // that the items already applied still reach the hook. The normal replication at the end
        // of zadd is for a write that came back with a result.
        const PackedZSetAddResult result =
            replicate_if_stopped([&] { return store.packed_zadd(key, *kind, packed, o); },
                                 [&] { replicate_zadd_items(options, store, key, items); });
        // These error returns leave before the count reply and before the replication at the end.
        if (result.invalid_member) return reply_invalid_packed_member(out, *kind);
        if (result.invalid_score) return reply_error(out, sbe_text::kErr, kNotRepresentable);
        added = result.added;
        changed = result.changed;
        score = result.score;
    } else {
        const ZAddOptions o = flags.store_options();
        const ZAddResult result =
            replicate_if_stopped([&] { return store.zadd(key, items, o); },
                                 [&] { replicate_zadd_items(options, store, key, items); });
        if (result.nan) return reply_error(out, sbe_text::kErr, kResultNaN);
        added = result.added;
        changed = result.changed;
        // has_score has to be tested first: without it `score` stays empty, and an incrementing
        // request then answers nil instead of a number.
        if (result.has_score) score = result.score;
    }
    // With incr the reply is the resulting score, or nil if the store gave none. Otherwise it is a
    // count: for added 1 and changed 2, the reply is 1, or 2 when ch is set.
    if (incr) {
        if (score) {
            reply_double(out, *score);
        } else {
            reply_nil(out);
        }
    } else {
        reply_int(out, static_cast<std::int64_t>(flags.ch ? changed : added));
    }
    // Lists all requested members, including those the flags left untouched, and a member given
    // twice appears twice. Since state is replicated, the repeat sends the same state again and
    // does not apply an increment twice.
    auto& members = reset(member_scratch);
    for (const ZAddItem& item : items) members.push_back(item.member);
    replicate_sbe_zset_members(options, store, key, members);
}

// An add of one item with the incr option, on whichever form the key has. The key is the first
// var-data field here, so plain var_data is enough where zadd needs read_key.
void zincrby(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const double increment = r.f64(0);
    // Catches a NaN increment only. An infinite one passes and can still produce NaN in the store:
    // a stored +inf plus an increment of -inf has no numeric result, which comes back as
    // result.nan below.
    if (std::isnan(increment)) return reply_error(out, sbe_text::kErr, sbe_text::kNotFloat);
    const std::string_view key = r.var_data();
    const std::string_view member = r.var_data();
    std::optional<double> score;
    if (const auto kind = sbe_packed_zset_kind(store, key)) {
        const PackedZSetAddItem item{increment, member};
        PackedZSetAddOptions o;
        o.incr = true;
        const PackedZSetAddResult result = store.packed_zadd(key, *kind, std::span(&item, 1), o);
        if (result.invalid_member) return reply_invalid_packed_member(out, *kind);
        if (result.invalid_score) return reply_error(out, sbe_text::kErr, kNotRepresentable);
        score = result.score;
    } else {
        const ZAddItem item{increment, member};
        ZAddOptions o;
        o.incr = true;
        const ZAddResult result = store.zadd(key, std::span(&item, 1), o);
        if (result.nan) return reply_error(out, sbe_text::kErr, kResultNaN);
        if (result.has_score) score = result.score;
    }
    if (score) {
        reply_double(out, *score);
    } else {
        reply_nil(out);
    }
    // Replicates the member's resulting state, not the increment, so applying the record again
    // cannot add the increment a second time.
    replicate_sbe_zset_members(options, store, key, std::span(&member, 1));
}

void zscore(Store& store, MessageDecoder& r, std::string& out) {
    const std::string_view key = r.var_data();
    const std::string_view member = r.var_data();
    if (const auto kind = sbe_packed_zset_kind(store, key)) {
        const PackedZSetLookup lookup = store.packed_zscore(key, *kind, member);
        // Validity is tested before presence. A text the kind cannot hold is an error, while a
        // well-formed member that is absent gets nil; "abc" against an INT32 kind gives "member is
        // not a valid INT32".
        if (!lookup.member_valid) return reply_invalid_packed_member(out, *kind);
        if (!lookup.found) return reply_nil(out);
        return reply_double(out, lookup.score);
    }
    const auto score = store.zscore(key, member);
    if (!score) return reply_nil(out);
    reply_double(out, *score);
}

// Serves both directions. The packed store call takes `reverse` as an argument, while the standard
// form has a method for each direction. As in zscore, an invalid member is an error and an absent
// one is nil.
void zrank(Store& store, MessageDecoder& r, std::string& out, bool reverse) {
    const std::string_view key = r.var_data();
    const std::string_view member = r.var_data();
    if (const auto kind = sbe_packed_zset_kind(store, key)) {
        const PackedZSetRankLookup lookup = store.packed_zrank(key, *kind, member, reverse);
        if (!lookup.member_valid) return reply_invalid_packed_member(out, *kind);
        if (!lookup.found) return reply_nil(out);
        return reply_int(out, static_cast<std::int64_t>(lookup.rank));
    }
    const auto rank = reverse ? store.zrevrank(key, member) : store.zrank(key, member);
    if (!rank) return reply_nil(out);
    reply_int(out, static_cast<std::int64_t>(*rank));
}

// The fixed block holds two 8-byte positions at 0 and 8, then the flag bytes at 16 and 17, where
// any nonzero value means true.
void zrange(Store& store, MessageDecoder& r, std::string& out) {
    const std::int64_t start = r.i64(0);
    const std::int64_t stop = r.i64(8);
    const bool with_scores = r.u8(16) != 0;
    const bool reverse = r.u8(17) != 0;
    const std::string_view key = r.var_data();
    if (store.packed_zset_kind(key)) {
        const auto entries = store.packed_zrange_by_rank(key, start, stop, reverse);
        if (with_scores) return reply_scored_array(out, scored_views(entries));
        return reply_array(out, member_views(entries));
    }
    // The size is known before the walk, so an oversized range is refused without building it.
    if (store.zrange_size(key, start, stop) > kMaxGroupEntries) return reply_too_large(out);
    // The size check above needs no direction: in a set of ten, positions 2 to 5 are four entries
    // counted from either end.
    if (with_scores) {
        auto& scored = reset(scored_scratch);
        // The walk reports its length through `count` before it delivers entries, so the vector
        // grows once. The collected views outlive the callback, so the reply must be written
        // before anything changes the key.
        const auto count = [&](std::uint64_t n) { scored.reserve(n); };
        const auto add = [&](std::string_view m, double s) { scored.emplace_back(m, s); };
        if (reverse) {
            store.zrevrange_values_for_each_counted(key, start, stop, count, add);
        } else {
            store.zrange_values_for_each_counted(key, start, stop, count, add);
        }
        return reply_scored_array(out, scored);
    }
    auto& members = reset(view_scratch);
    const auto count = [&](std::uint64_t n) { members.reserve(n); };
    const auto add = [&](std::string_view m) { members.push_back(m); };
    if (reverse) {
        store.zrevrange_members_for_each_counted(key, start, stop, count, add);
    } else {
        store.zrange_members_for_each_counted(key, start, stop, count, add);
    }
    reply_array(out, members);
}

void zrem(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    // `members` is a reference to member_scratch itself, not a copy. Nothing before the final
    // replication may reset that vector, or the list of removed members would be lost.
    const auto& members = read_var_group(r, member_scratch);
    const std::string_view key = read_key(r, store);
    if (wrong_zset_type(store, key, out)) return;
    std::uint64_t removed;
    if (const auto kind = sbe_packed_zset_kind(store, key)) {
        const PackedZSetRemoveResult result = store.packed_zrem(key, *kind, members);
        // One member the packed kind cannot hold turns the whole request into an error, with no
        // count in the reply.
        if (result.invalid_member) return reply_invalid_packed_member(out, *kind);
        removed = result.removed;
    } else {
        removed = replicate_if_stopped([&] { return store.zrem(key, members); }, [&] {
            replicate_sbe_zset_members(options, store, key, members, kStoppedWriteReply);
        });
    }
    reply_int(out, static_cast<std::int64_t>(removed));
    // Removals go through the same ZADD-shaped helper as additions: the hook re-reads the member
    // and finds it absent. Members that were not in the set are named too.
    replicate_sbe_zset_members(options, store, key, members);
}

// Writes a bound in the command's own syntax, where a leading "(" marks it exclusive. An exclusive
// 5 becomes "(" followed by format_score's text for 5; an inclusive 5 is that text alone.
std::string bound_text(double bound, bool exclusive) {
    std::string text = exclusive ? "(" : "";
    text += format_score(bound);
    return text;
}

// Each bound is followed directly by its flag byte: min at 0 to 7, its flag at 8, max at 9 to 16,
// its flag at 17. zcount and zrangebyscore place both bounds first, so their offsets cannot be
// reused here.
void zremrangebyscore(Store& store, MessageDecoder& r, std::string& out,
                      const CommandExecutionOptions& options) {
    const double min = r.f64(0);
    const bool min_exclusive = r.u8(8) != 0;
    const double max = r.f64(9);
    const bool max_exclusive = r.u8(17) != 0;
    const std::string_view key = r.var_data();
    const std::uint64_t removed =
        store.packed_zset_kind(key)
            ? store.packed_zremrangebyscore(key, min, min_exclusive, max, max_exclusive)
            : store.zremrangebyscore(key, min, min_exclusive, max, max_exclusive);
    reply_int(out, static_cast<std::int64_t>(removed));
    // The store returns a count and not the removed members, so there is no list for state-form
    // replication; the command is rebuilt from its bounds instead. Without a hook, formatting them
    // would be wasted work.
    if (options.write_hook == nullptr) return;
    const std::string min_text = bound_text(min, min_exclusive);
    const std::string max_text = bound_text(max, max_exclusive);
    // The array holds views of the two local strings, which therefore have to stay in scope until
    // replicate_sbe_command returns.
    const std::string_view args[3] = {key, min_text, max_text};
    replicate_sbe_command(options, store, CommandType::kZremrangebyscore, "ZREMRANGEBYSCORE", args);
}

void zrangebyscore(Store& store, MessageDecoder& r, std::string& out) {
    const double min = r.f64(0);
    const double max = r.f64(8);
    const std::uint64_t offset = r.u64(16);
    const std::int64_t count = r.i64(24);
    const bool min_exclusive = r.u8(32) != 0;
    const bool max_exclusive = r.u8(33) != 0;
    const bool reverse = r.u8(34) != 0;
    const bool with_scores = r.u8(35) != 0;
    // NaN compares false with every number, so it cannot bound a range and is refused before the
    // store is asked. Infinite bounds pass and leave that side of the range open.
    if (std::isnan(min) || std::isnan(max)) return reply_error(out, sbe_text::kErr, kBoundNotFloat);
    if (count < -1) return reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
    const std::string_view key = r.var_data();
    // -1 means no limit and becomes nullopt; 0 stays a real limit of zero. Smaller values were
    // refused above, so the cast to unsigned never sees a negative number: 5 gives a limit of 5.
    const std::optional<std::uint64_t> limit =
        count == -1 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(count));
    if (store.packed_zset_kind(key)) {
        const auto entries =
            store.packed_zrange_by_score(key, min, min_exclusive, max, max_exclusive, reverse, offset, limit);
        if (with_scores) return reply_scored_array(out, scored_views(entries));
        return reply_array(out, member_views(entries));
    }
    // The walk announces its size first; an oversized result is not collected.
    bool too_large = false;
    if (with_scores) {
        auto& scored = reset(scored_scratch);
        store.zrange_by_score_values_for_each_counted(
            key, min, min_exclusive, max, max_exclusive, reverse, offset, limit,
            [&](std::uint64_t n) {
                // Exactly 65,534 entries still fit; 65,535 sets the flag. The callbacks return
                // nothing and so cannot end the walk, which is why the entry callback tests the
                // flag for each entry it gets.
                too_large = n > kMaxGroupEntries;
                if (!too_large) scored.reserve(n);
            },
            [&](std::string_view m, double s) {
                if (!too_large) scored.emplace_back(m, s);
            });
        // Must come before the array reply: after an oversized walk `scored` is empty, and sending
        // it would look like a range with no matches.
        if (too_large) return reply_too_large(out);
        return reply_scored_array(out, scored);
    }
    auto& members = reset(view_scratch);
    store.zrange_by_score_members_for_each_counted(
        key, min, min_exclusive, max, max_exclusive, reverse, offset, limit,
        [&](std::uint64_t n) {
            too_large = n > kMaxGroupEntries;
            if (!too_large) members.reserve(n);
        },
        [&](std::string_view m) {
            if (!too_large) members.push_back(m);
        });
    if (too_large) return reply_too_large(out);
    reply_array(out, members);
}

// Uses the bound rules of zrangebyscore, but needs no size check, because the reply is a single
// integer however many members match.
void zcount(Store& store, MessageDecoder& r, std::string& out) {
    const double min = r.f64(0);
    const double max = r.f64(8);
    const bool min_exclusive = r.u8(16) != 0;
    const bool max_exclusive = r.u8(17) != 0;
    if (std::isnan(min) || std::isnan(max)) return reply_error(out, sbe_text::kErr, kBoundNotFloat);
    const std::string_view key = r.var_data();
    const std::uint64_t n = store.packed_zset_kind(key)
                                ? store.packed_zcount(key, min, min_exclusive, max, max_exclusive)
                                : store.zcount(key, min, min_exclusive, max, max_exclusive);
    reply_int(out, static_cast<std::int64_t>(n));
}

void zmscore(Store& store, MessageDecoder& r, std::string& out) {
    const auto& members = read_var_group(r, member_scratch);
    const std::string_view key = read_key(r, store);
    // An empty group is answered with the arity error. The test follows read_key, so the key has
    // been read and, if due, expired by then.
    if (members.empty()) return reply_error(out, sbe_text::kErr, kZmscoreArity);
    if (wrong_zset_type(store, key, out)) return;
    // The reply has one slot for each requested member, found or not, so the request alone decides
    // whether it fits, and no lookup is needed first.
    if (members.size() > kMaxGroupEntries) return reply_too_large(out);
    auto& scores = reset(score_scratch);
    scores.reserve(members.size());
    if (const auto kind = sbe_packed_zset_kind(store, key)) {
        for (const std::string_view m : members) {
            const PackedZSetLookup lookup = store.packed_zscore(key, *kind, m);
            // A single invalid member replaces the whole array with an error; the scores gathered
            // so far are dropped with the next reset.
            if (!lookup.member_valid) return reply_invalid_packed_member(out, *kind);
            // Absent members take a slot as well, so that the reply lines up with the request:
            // asking for a, b and c when only b exists gives nil, b's score, nil.
            scores.push_back(lookup.found ? std::optional<double>(lookup.score) : std::nullopt);
        }
    } else {
        store.zmscore_for_each(key, members, [&](std::optional<double> s) { scores.push_back(s); });
    }
    reply_nullable_double_array(out, scores);
}

// Pops up to `count` entries from the end chosen by `highest`. The form is determined once, before
// the pop, and used for the size check, the removal and the reply.
void zpop(Store& store, MessageDecoder& r, std::string& out, const CommandExecutionOptions& options) {
    const std::uint64_t count = r.u64(0);
    const bool highest = r.u8(8) != 0;
    const std::string_view key = r.var_data();
    const bool packed = store.packed_zset_kind(key).has_value();
    // Refused before anything is removed: the popped members could not all be sent back.
    const std::uint64_t size = packed ? store.packed_zcard(key) : store.zcard(key);
    // The smaller of the two numbers is what the pop can return. A count of 1,000,000 on a set of
    // 10 is accepted, since 10 entries fit; the refusal needs both count and size above the limit.
    if (std::min(count, size) > kMaxGroupEntries) return reply_too_large(out);
    auto& members = reset(member_scratch);
    if (packed) {
        const auto popped = store.packed_zpop(key, count, highest);
        reply_scored_array(out, scored_views(popped));
        // Both the scored reply and this member list view the entries in `popped`, so the reply
        // and the replication have to finish before it goes out of scope. An empty pop sends an
        // empty array and replicates nothing.
        for (const PackedZSetEntry& e : popped) members.push_back(e.member);
        return replicate_sbe_zset_members(options, store, key, members);
    }
    const auto popped = store.zpop(key, count, highest);
    auto& scored = reset(scored_scratch);
    scored.reserve(popped.size());
    for (const ZPopEntry& e : popped) {
        scored.emplace_back(e.member, e.score);
        members.push_back(e.member);
    }
    reply_scored_array(out, scored);
    replicate_sbe_zset_members(options, store, key, members);
}

// Runs one scan step from `cursor` and filters what it yields. The client repeats the call with
// the returned cursor, so that cursor must be passed on even if the filter kept nothing.
void zscan(Store& store, MessageDecoder& r, std::string& out) {
    const std::uint64_t cursor = r.u64(0);
    const std::uint64_t count = r.u64(8);
    const bool has_pattern = r.u8(16) != 0;
    // A step of zero entries could make no progress, so it is refused before the store is asked.
    if (count == 0) return reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
    const std::string_view key = r.var_data();
    // The pattern field is read whether or not has_pattern is set; the flag alone decides if
    // `keep` filters by it.
    const std::string_view pattern = r.var_data();
    const auto keep = [&](std::string_view member) {
        return !has_pattern || scan_glob_match_sbe(pattern, member);
    };
    auto& scored = reset(scored_scratch);
    if (store.packed_zset_kind(key)) {
        // `count` goes to the store and the pattern is applied afterwards, so a reply can be
        // shorter than the step: if 10 entries come back and 3 match, 3 are sent with the cursor
        // for all 10.
        const PackedZSetScanResult step = store.packed_zscan(key, cursor, count);
        for (const PackedZSetEntry& e : step.entries) {
            if (keep(e.member)) scored.emplace_back(e.member, e.score);
        }
        return reply_scored_scan(out, step.cursor, scored);
    }
    // The callback fills `scored` during the step, and the next cursor is known only once the call
    // returns, so the reply has to wait until then.
    const std::uint64_t next = store.zscan(key, cursor, count, [&](std::string_view member, double score) {
        if (keep(member)) scored.emplace_back(member, score);
    });
    reply_scored_scan(out, next, scored);
}

}  // namespace

namespace handlers {

// The entry points unpack the Request for the functions above. The `sbe::` qualifier is required:
// inside this namespace a plain `zadd` would find the handler of the same name and hide the outer
// function. Handlers that only read do not pass the options on, as they have nothing to replicate.
void zadd(Request& q) { sbe::zadd(q.store, q.message, q.out, q.options); }
void zcard(Request& q) {
    const std::string_view key = q.message.var_data();
    // Both counts are taken from the store without walking entries here, and no reply limit
    // applies to a single integer.
    const std::uint64_t n = q.store.packed_zset_kind(key) ? q.store.packed_zcard(key) : q.store.zcard(key);
    reply_int(q.out, static_cast<std::int64_t>(n));
}
void zscore(Request& q) { sbe::zscore(q.store, q.message, q.out); }
void zrank(Request& q) { sbe::zrank(q.store, q.message, q.out, false); }
void zrevrank(Request& q) { sbe::zrank(q.store, q.message, q.out, true); }
void zrange(Request& q) { sbe::zrange(q.store, q.message, q.out); }
void zrem(Request& q) { sbe::zrem(q.store, q.message, q.out, q.options); }
void zremrangebyscore(Request& q) { sbe::zremrangebyscore(q.store, q.message, q.out, q.options); }
void zincrby(Request& q) { sbe::zincrby(q.store, q.message, q.out, q.options); }
void zrangebyscore(Request& q) { sbe::zrangebyscore(q.store, q.message, q.out); }
void zcount(Request& q) { sbe::zcount(q.store, q.message, q.out); }
void zmscore(Request& q) { sbe::zmscore(q.store, q.message, q.out); }
void zpop(Request& q) { sbe::zpop(q.store, q.message, q.out, q.options); }
void zscan(Request& q) { sbe::zscan(q.store, q.message, q.out); }

}  // namespace handlers

void reply_invalid_packed_member(std::string& out, PackedZSetKind kind) {
    // UUID is the starting value and stays for any kind not listed below. The score width does not
    // matter to the text, so the two INT32 kinds share one name, as do the two INT64 kinds.
    std::string_view type = "UUID";
    switch (kind) {
        case PackedZSetKind::int32_float32:
        case PackedZSetKind::int32_float64: type = "INT32"; break;
        case PackedZSetKind::int64_float32:
        case PackedZSetKind::int64_float64: type = "INT64"; break;
        default: break;
    }
    std::string text(kInvalidMemberPrefix);
    text.append(type);
    reply_error(out, sbe_text::kErr, text);
}

void replicate_sbe_zset_members(const CommandExecutionOptions& options, Store& store, std::string_view key,
                                std::span<const std::string_view> members, std::string_view reply) {
    if (options.write_hook == nullptr) return;
    // Sends one record per list element, so an empty list sends none. The "0" merely fills the
    // score position of the ZADD form; the real score is what the hook reads from the store, so
    // the store must already be in its final state when this is called.
    for (const std::string_view member : members) {
        const std::string_view args[3] = {key, "0", member};
        replicate_sbe_command(options, store, CommandType::kZadd, "ZADD", args, reply);
    }
}

}  // namespace skelda::core::sbe
