#include "command/packed_zset_commands.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "command/argument_parsers.h"
#include "command/glob.h"
#include "command/reply_texts.h"
#include "command/zadd_options.h"
#include "command/zset_commands.h"
#include "command/zset_replies.h"
#include "store/store.h"
#include "types/packed/packed_codec.h"
#include "types/zset/score_format.h"

namespace skelda::core {
namespace {

// ---- client-facing texts (shared with the standard sorted-set commands where they agree) ----
constexpr std::string_view kNotFloat = zset_reply_text::kNotFloat;
constexpr std::string_view kMinMaxNotFloat = zset_reply_text::kMinMaxNotFloat;
constexpr std::string_view kNotInteger = reply_text::kNotInteger;
constexpr std::string_view kSyntax = reply_text::kSyntax;
constexpr std::string_view kWrongType = reply_text::kWrongType;
constexpr std::string_view kNotRepresentable = packed_zset_reply_text::kNotRepresentable;

// Per-thread scratch reused by every command on the thread; each handler clears it first.
thread_local std::vector<PackedZSetAddItem> t_items;
thread_local std::vector<double> t_weights;

struct Ctx {
    Store& store;
    const Command& command;
    PackedZSetKind kind;
    std::string& out;
    const CommandExecutionOptions& options;
    resp::Version version;

    std::string_view arg(std::size_t i) const { return command.args[i]; }
    std::size_t arg_count() const { return command.args.size(); }
    bool resp3() const { return resp::is_resp3(version); }
};

void error(Ctx& ctx, std::string_view text) { resp::append_error(ctx.out, text); }
void member_error(Ctx& ctx) { detail::append_packed_member_error(ctx.out, ctx.kind); }

void append_score(Ctx& ctx, double score) {
    if (ctx.resp3()) {
        resp::append_double(ctx.out, score);
    } else {
        resp::append_bulk_double(ctx.out, score);
    }
}

void entries_reply(Ctx& ctx, const std::vector<PackedZSetEntry>& entries, bool withscores) {
    detail::append_packed_entries(ctx.out, entries, withscores, ctx.version, ctx.options.max_output_bytes);
}

// ---------------------------------------------------------------- ZADD / ZINCRBY

void add_reply(Ctx& ctx, const PackedZSetAddResult& r, bool incr, bool ch) {
    if (r.invalid_member) return member_error(ctx);
    if (r.invalid_score) return error(ctx, kNotRepresentable);
    if (incr) {
        if (r.score) return append_score(ctx, *r.score);
        return resp::append_null(ctx.out, ctx.version);
    }
    resp::append_integer(ctx.out, static_cast<std::int64_t>(ch ? r.changed : r.added));
}

void zadd(Ctx& ctx) {
    detail::ZAddRequest request;
    if (const std::string_view err = detail::parse_zadd(ctx.command.args, request); !err.empty()) {
        return error(ctx, err);
    }
    std::vector<PackedZSetAddItem>& items = t_items;
    if (const std::string_view err = detail::read_zadd_items(request.pairs, items); !err.empty()) {
        items.clear();
        return error(ctx, err);
    }
    const PackedZSetAddOptions options = request.flags.packed_options();
    const PackedZSetAddResult r = ctx.store.packed_zadd(ctx.arg(0), ctx.kind, items, options);
    items.clear();
    add_reply(ctx, r, options.incr, request.flags.ch);
}

void zincrby(Ctx& ctx) {
    const auto increment = parse_zset_score(ctx.arg(1));
    if (!increment) return error(ctx, kNotFloat);
    const PackedZSetAddItem item{*increment, ctx.arg(2)};
    PackedZSetAddOptions options{};
    options.incr = true;
    const PackedZSetAddResult r =
        ctx.store.packed_zadd(ctx.arg(0), ctx.kind, std::span<const PackedZSetAddItem>(&item, 1), options);
    add_reply(ctx, r, true, false);
}

// ---------------------------------------------------------------- reads

void zcount(Ctx& ctx) {
    const auto min = parse_score_bound(ctx.arg(1));
    const auto max = parse_score_bound(ctx.arg(2));
    if (!min || !max) return error(ctx, kMinMaxNotFloat);
    const std::uint64_t n =
        ctx.store.packed_zcount(ctx.arg(0), min->value, min->exclusive, max->value, max->exclusive);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
}

void zrange(Ctx& ctx) {
    const Command& command = ctx.command;
    const bool reverse = command.reverse;
    if (command.by_score) {
        const auto first = parse_score_bound(command.args[1]);
        const auto second = parse_score_bound(command.args[2]);
        if (!first || !second) return error(ctx, kMinMaxNotFloat);
        const ScoreBound& min = reverse ? *second : *first;
        const ScoreBound& max = reverse ? *first : *second;
        const std::size_t offset = command.has_limit ? static_cast<std::size_t>(command.limit_offset) : 0;
        std::optional<std::size_t> count;
        if (command.has_limit && command.limit_count >= 0)
            count = static_cast<std::size_t>(command.limit_count);
        const auto entries = ctx.store.packed_zrange_by_score(ctx.arg(0), min.value, min.exclusive, max.value,
                                                              max.exclusive, reverse, offset, count);
        return entries_reply(ctx, entries, command.withscores);
    }
    // parse_command read the index bounds of every index-form range.
    const std::int64_t start = command.range_start;
    const std::int64_t stop = command.range_stop;
    const auto entries = ctx.store.packed_zrange_by_rank(ctx.arg(0), start, stop, reverse);
    entries_reply(ctx, entries, command.withscores);
}

void zrank(Ctx& ctx, bool reverse) {
    const PackedZSetRankLookup r = ctx.store.packed_zrank(ctx.arg(0), ctx.kind, ctx.arg(1), reverse);
    if (!r.member_valid) return member_error(ctx);
    if (!r.found) return resp::append_null(ctx.out, ctx.version);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(r.rank));
}

void zscore(Ctx& ctx) {
    const PackedZSetLookup r = ctx.store.packed_zscore(ctx.arg(0), ctx.kind, ctx.arg(1));
    if (!r.member_valid) return member_error(ctx);
    if (!r.found) return resp::append_null(ctx.out, ctx.version);
    append_score(ctx, r.score);
}

void zmscore(Ctx& ctx) {
    const std::span<const std::string_view> members = ctx.command.args.subspan(1);
    for (const std::string_view m : members) {
        if (!PackedZSet::valid_member(ctx.kind, m)) return member_error(ctx);
    }
    resp::append_array_header(ctx.out, members.size());
    for (const std::string_view m : members) {
        const PackedZSetLookup r = ctx.store.packed_zscore(ctx.arg(0), ctx.kind, m);
        if (r.found) {
            append_score(ctx, r.score);
        } else {
            resp::append_null(ctx.out, ctx.version);
        }
    }
}

// ---------------------------------------------------------------- removals

void zrem(Ctx& ctx) {
    const PackedZSetRemoveResult r = ctx.store.packed_zrem(ctx.arg(0), ctx.kind, ctx.command.args.subspan(1));
    if (r.invalid_member) return member_error(ctx);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(r.removed));
}

void zremrangebyscore(Ctx& ctx) {
    const auto min = parse_score_bound(ctx.arg(1));
    const auto max = parse_score_bound(ctx.arg(2));
    if (!min || !max) return error(ctx, kMinMaxNotFloat);
    const std::uint64_t n =
        ctx.store.packed_zremrangebyscore(ctx.arg(0), min->value, min->exclusive, max->value, max->exclusive);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
}

void zremrangebyrank(Ctx& ctx) {
    const auto start = parse_i64(ctx.arg(1));
    const auto stop = parse_i64(ctx.arg(2));
    if (!start || !stop) return error(ctx, kNotInteger);
    const std::uint64_t n = ctx.store.packed_zremrangebyrank(ctx.arg(0), *start, *stop);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(n));
}

void zpop(Ctx& ctx, bool highest) {
    std::uint64_t count = 1;
    if (ctx.arg_count() > 1) {
        const auto parsed = parse_u64(ctx.arg(1));
        if (!parsed) return error(ctx, kNotInteger);
        count = *parsed;
    }
    const auto popped = ctx.store.packed_zpop(ctx.arg(0), static_cast<std::size_t>(count), highest);
    // RESP3 clients read a pop without a count as the one [member, score] pair itself.
    if (ctx.resp3() && ctx.arg_count() == 1 && popped.size() == 1) {
        resp::append_array_header(ctx.out, 2);
        resp::append_bulk_string(ctx.out, popped.front().member);
        resp::append_double(ctx.out, popped.front().score);
        return;
    }
    entries_reply(ctx, popped, true);
}

// ---------------------------------------------------------------- stores

void zstore(Ctx& ctx, bool is_union) {
    std::vector<double>& weights = t_weights;
    ZSetAggregate aggregate = ZSetAggregate::sum;
    std::size_t n = 0;
    if (const std::string_view bad = detail::parse_zstore_options(ctx.command.args, weights, aggregate, n);
        !bad.empty()) {
        return error(ctx, bad);
    }
    const std::span<const std::string_view> keys = ctx.command.args.subspan(2, n);
    // Sources are expired and checked before anything is written: under a prefix only packed sets
    // of that kind, under the packed default any sorted set.
    const bool prefixed = ctx.command.packed_kind != PackedZSetKind::standard;
    const bool any_ttl = !ctx.store.ttl().empty();
    const std::uint64_t now = any_ttl ? ctx.store.now_ms() : 0;
    for (const std::string_view key : keys) {
        const auto type = ctx.store.live_type(key, now);
        if (!type) continue;
        const bool ok = prefixed
                            ? (*type == KeyType::packed_zset && ctx.store.packed_zset_kind(key) == ctx.kind)
                            : (*type == KeyType::zset || *type == KeyType::packed_zset);
        if (!ok) return error(ctx, kWrongType);
    }
    const PackedZSetStoreResult r =
        is_union ? ctx.store.packed_zunionstore(ctx.arg(0), ctx.kind, keys, weights, aggregate)
                 : ctx.store.packed_zinterstore(ctx.arg(0), ctx.kind, keys, weights, aggregate);
    if (r.invalid_member) return member_error(ctx);
    if (r.invalid_score) return error(ctx, kNotRepresentable);
    resp::append_integer(ctx.out, static_cast<std::int64_t>(r.count));
}

// ---------------------------------------------------------------- ZSCAN

void zscan(Ctx& ctx) {
    detail::ZScanOptions scan;
    if (const std::string_view bad = detail::parse_zscan_options(ctx.command.args, scan); !bad.empty()) {
        return error(ctx, bad);
    }
    const std::optional<std::string_view>& pattern = scan.pattern;
    const PackedZSetScanResult r = ctx.store.packed_zscan(ctx.arg(0), static_cast<std::size_t>(scan.cursor),
                                                          static_cast<std::size_t>(scan.count));
    std::size_t matches = 0;
    for (const PackedZSetEntry& e : r.entries)
        matches += (!pattern || scan_glob_match(*pattern, e.member)) ? 1 : 0;
    resp::append_array_header(ctx.out, 2);
    resp::append_bulk_string(ctx.out, std::to_string(r.cursor));
    resp::append_array_header(ctx.out, 2 * matches);
    for (const PackedZSetEntry& e : r.entries) {
        if (pattern && !scan_glob_match(*pattern, e.member)) continue;
        resp::append_bulk_string(ctx.out, e.member);
        resp::append_bulk_double(ctx.out, e.score);
    }
}

std::string_view member_word(PackedZSetKind kind) {
    if (detail::packed_kind_has_uuid(kind)) return "UUID";
    if (detail::packed_kind_has_int32(kind)) return "INT32";
    return "INT64";
}

}  // namespace

void execute_packed_zset_command(Store& store, const Command& command, PackedZSetKind kind, std::string& out,
                                 const CommandExecutionOptions& options) {
    const resp::Version version =
        options.resp_version != nullptr ? *options.resp_version : resp::Version::kResp2;
    Ctx ctx{store, command, kind, out, options, version};
    switch (command.type) {
        case CommandType::kZadd: return zadd(ctx);
        case CommandType::kZincrby: return zincrby(ctx);
        case CommandType::kZcard:
            return resp::append_integer(out, static_cast<std::int64_t>(store.packed_zcard(ctx.arg(0))));
        case CommandType::kZcount: return zcount(ctx);
        case CommandType::kZrange:
        case CommandType::kZrangebyscore:
        case CommandType::kZrevrangebyscore:
        case CommandType::kZrevrange: return zrange(ctx);
        case CommandType::kZrank: return zrank(ctx, false);
        case CommandType::kZrevrank: return zrank(ctx, true);
        case CommandType::kZrem: return zrem(ctx);
        case CommandType::kZremrangebyscore: return zremrangebyscore(ctx);
        case CommandType::kZremrangebyrank: return zremrangebyrank(ctx);
        case CommandType::kZinterstore: return zstore(ctx, false);
        case CommandType::kZunionstore: return zstore(ctx, true);
        case CommandType::kZmscore: return zmscore(ctx);
        case CommandType::kZpopmin: return zpop(ctx, false);
        case CommandType::kZpopmax: return zpop(ctx, true);
        case CommandType::kZscan: return zscan(ctx);
        case CommandType::kZscore: return zscore(ctx);
        default: return resp::append_error(out, packed_zset_reply_text::kUnsupported);
    }
}

namespace detail {

void append_packed_member_error(std::string& out, PackedZSetKind kind) {
    std::string text(packed_zset_reply_text::kMemberErrorPrefix);
    text.append(member_word(kind));
    resp::append_error(out, text);
}

void append_packed_entries(std::string& out, const std::vector<PackedZSetEntry>& entries, bool withscores,
                           resp::Version version, std::uint64_t max_output_bytes) {
    const bool resp3 = resp::is_resp3(version);
    reserve_range_reply(out, entries.size(), withscores, max_output_bytes);
    resp::append_array_header(out, withscores && !resp3 ? 2 * entries.size() : entries.size());
    for (const PackedZSetEntry& e : entries) {
        if (withscores && resp3) resp::append_array_header(out, 2);
        resp::append_bulk_string(out, e.member);
        if (!withscores) continue;
        if (resp3) {
            resp::append_double(out, e.score);
        } else {
            resp::append_bulk_double(out, e.score);
        }
    }
}

std::optional<MemoryFieldList> packed_zset_memory_fields(const Store& store, std::string_view key) {
    const auto stats = store.packed_zset_memory_stats(key);
    if (!stats) return std::nullopt;
    const PackedZSetMemoryStats& s = *stats;
    MemoryFieldList f;
    f.reserve(28);
    auto put = [&](const char* name, std::string value) {
        f.emplace_back(name);
        f.push_back(std::move(value));
    };
    put("representation", std::string(packed_kind_name(s.kind)));
    put("member_count", std::to_string(s.member_count));
    put("sorted_entries", std::to_string(s.sorted_entries));
    put("unsorted_entries", std::to_string(s.unsorted_entries));
    put("leaf_capacity", std::to_string(s.leaf_capacity));
    put("leaf_count", std::to_string(s.leaf_count));
    put("branch_count", std::to_string(s.branch_count));
    put("tree_height", std::to_string(s.tree_height));
    put("merge_exponent", format_score(s.merge_exponent));
    put("merge_threshold", std::to_string(s.merge_threshold));
    put("score_rle", s.score_rle ? "1" : "0");
    put("compressed_leaf_count", std::to_string(s.compressed_leaf_count));
    put("sorted_score_bytes", std::to_string(s.sorted_score_bytes));
    put("total_allocated_bytes", std::to_string(s.total_allocated_bytes));
    return f;
}

}  // namespace detail
}  // namespace skelda::core
