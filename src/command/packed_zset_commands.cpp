/*
 * Supplies the replies that depend on a packed sorted set's kind or entries: the member error, the
 * range or pop reply, and the memory field list. The two append functions write straight into the
 * caller's output, while the field list is returned for the memory command to frame.
 */
#include "command/packed_zset_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "command/zset_replies.h"
#include "store/store.h"
#include "types/packed/packed_codec.h"
#include "types/zset/score_format.h"

namespace skelda::core {
namespace {

// The kinds are tested in turn and INT64 is what remains, so a new kind reports INT64 unless it
// gets a test here.
std::string_view member_word(PackedZSetKind kind) {
    if (detail::packed_kind_has_uuid(kind)) return "UUID";
    if (detail::packed_kind_has_int32(kind)) return "INT32";
    return "INT64";
}

}  // namespace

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
    // Two entries with scores are announced as 4 flat elements in RESP2, but as 2 in RESP3, where
    // each entry then opens its own two-element array. The count must match what the loop writes,
    // or the client loses the framing.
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
    // Fourteen pairs of two strings each; raise it with every pair added below, so that the vector
    // still allocates once.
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
    // Every value is text, so the flag goes out as a digit too.
    put("score_rle", s.score_rle ? "1" : "0");
    put("compressed_leaf_count", std::to_string(s.compressed_leaf_count));
    put("sorted_score_bytes", std::to_string(s.sorted_score_bytes));
    put("total_allocated_bytes", std::to_string(s.total_allocated_bytes));
    return f;
}

}  // namespace detail
}  // namespace skelda::core
