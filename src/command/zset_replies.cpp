/*
 * Turns a sorted-set range command into RESP bytes appended to the caller's output string. The
 * command is first read into a request, the request is resolved to a run of positions while the
 * store lends the set, and one walk of that run writes the entries. The array header is written
 * before the walk, so the run's count must be exactly what the walk delivers. Space is reserved
 * once ahead of the header, which means an impossible size throws before this reply has written a
 * byte.
 */
#include "command/zset_replies.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

#include "command/argument_parsers.h"
#include "command/reply_texts.h"
#include "command/resp_writer.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

// RESP2 WITHSCORES: 16 pairs at a time, their scores formatted in one batch. The walker calls
// flush at the end; a destructor must not, since it would write again (and throw again) while a
// refused append unwinds the reply.
class WithscoresChunkAppender {
public:
    explicit WithscoresChunkAppender(std::string& out) : out_(out) {}
    WithscoresChunkAppender(const WithscoresChunkAppender&) = delete;
    WithscoresChunkAppender& operator=(const WithscoresChunkAppender&) = delete;

    // Flushing as soon as the last slot fills keeps filled_ below the array size between calls, so
    // the next store is in range.
    void operator()(std::string_view member, double score) {
        slots_[filled_++] = resp::MemberScore{member, score};
        if (filled_ == slots_.size()) flush();
    }
    void flush() {
        // A run of 32 pairs is written by two flushes from operator(), and the walker's closing
        // flush then finds nothing pending.
        if (filled_ == 0) return;
        resp::append_bulk_withscores_chunk(out_, std::span<const resp::MemberScore>(slots_.data(), filled_));
        filled_ = 0;
    }

private:
    std::string& out_;
    // Slots at or past filled_ may hold pairs of an earlier chunk; flush passes on only the first
    // filled_.
    std::array<resp::MemberScore, resp::kMaxChunkPairs> slots_{};
    std::size_t filled_ = 0;
};

// The same with the stored score texts (score string cache on): nothing is formatted.
class WithscoresTextChunkAppender {
public:
    explicit WithscoresTextChunkAppender(std::string& out) : out_(out) {}
    WithscoresTextChunkAppender(const WithscoresTextChunkAppender&) = delete;
    WithscoresTextChunkAppender& operator=(const WithscoresTextChunkAppender&) = delete;

    void operator()(std::string_view member, std::string_view score_text) {
        slots_[filled_++] = resp::MemberScoreText{member, score_text};
        if (filled_ == slots_.size()) flush();
    }
    void flush() {
        if (filled_ == 0) return;
        resp::append_bulk_withscores_text_chunk(
            out_, std::span<const resp::MemberScoreText>(slots_.data(), filled_));
        filled_ = 0;
    }

private:
    std::string& out_;
    std::array<resp::MemberScoreText, resp::kMaxChunkPairs> slots_{};
    std::size_t filled_ = 0;
};

// RESP3 WITHSCORES: one two-element array per entry.
struct Resp3WithscoresAppender {
    std::string& out;
    // Each entry carries its own header of 2, so the outer array counts entries and not single
    // values.
    void operator()(std::string_view member, double score) const {
        resp::append_array_header(out, 2);
        resp::append_bulk_string(out, member);
        resp::append_double(out, score);
    }
};

struct Resp3WithscoresTextAppender {
    std::string& out;
    void operator()(std::string_view member, std::string_view score_text) const {
        resp::append_array_header(out, 2);
        resp::append_bulk_string(out, member);
        // Passes the stored text to append_double instead of a number, keeping the RESP3 double
        // type without formatting.
        resp::append_double(out, score_text);
    }
};

void append_empty(std::string& out) { resp::append_array_header(out, 0); }

// The walk of one run, by direction, WITHSCORES, protocol and score-text cache.
void walk_run(const ZSet& set, const ZSetRangeBounds& run, bool reverse, bool with_scores, bool resp3,
              std::string& out) {
    // Members alone are plain bulk strings in both protocols, so this branch never looks at resp3.
    if (!with_scores) {
        auto member = [&](std::string_view m) { resp::append_bulk_string(out, m); };
        if (reverse) {
            set.for_reverse_range_members(run.start, run.count, member);
        } else {
            set.for_range_members(run.start, run.count, member);
        }
        return;
    }
    // Only the full form keeps score texts; a small set formats its scores.
    const bool texts =
        set.is_full() && set.full().options != nullptr && set.full().options->score_string_cache;
    if (resp3) {
        if (texts) {
            Resp3WithscoresTextAppender append{out};
            reverse ? set.for_reverse_range_score_text_values(run, append)
                    : set.for_range_score_text_values(run, append);
        } else {
            Resp3WithscoresAppender append{out};
            reverse ? set.for_reverse_range_values(run, append) : set.for_range_values(run, append);
        }
        return;
    }
    if (run.count == 1) {
        // One pair, as a pop answers: batching the formatting would cost more than it saves.
        set.for_position_range(run, reverse, [&](std::string_view member, double score, std::string_view text) {
            resp::append_bulk_string(out, member);
            // The text argument is used only when the set keeps score texts; otherwise the score
            // is formatted here.
            if (texts) {
                resp::append_bulk_string(out, text);
            } else {
                resp::append_bulk_double(out, score);
            }
        });
        return;
    }
    if (texts) {
        WithscoresTextChunkAppender append(out);
        reverse ? set.for_reverse_range_score_text_values(run, append)
                : set.for_range_score_text_values(run, append);
        // Writes the incomplete last chunk. With 20 pairs, 16 go out during the walk and 4 here;
        // without this call the header would promise 40 elements and only 32 would follow.
        append.flush();
    } else {
        WithscoresChunkAppender append(out);
        reverse ? set.for_reverse_range_values(run, append) : set.for_range_values(run, append);
        // Needed for the same reason as in the text branch: the walk can end with pairs still
        // waiting in the slots.
        append.flush();
    }
}

}  // namespace

void append_scored_run(const ZSet& set, const ZSetRangeBounds& run, bool reverse, resp::Version version,
                       std::uint64_t max_output_bytes, bool header, std::string& out) {
    const bool resp3 = resp::is_resp3(version);
    reserve_range_reply(out, run.count, true, max_output_bytes);
    // RESP2 counts members and scores separately, RESP3 counts pairs: 3 entries give 6 or 3.
    if (header) resp::append_array_header(out, resp3 ? run.count : 2 * run.count);
    walk_run(set, run, reverse, true, resp3, out);
}

void reserve_range_reply(std::string& out, std::uint64_t entries, bool with_scores,
                         std::uint64_t max_output_bytes) {
    // 2^63 - 2: the largest size a reply string may reach.
    constexpr std::uint64_t kLargest = (std::uint64_t{1} << 63) - 2;
    // Rough sizes per entry, not upper bounds: longer members make the string grow again during
    // the walk.
    const std::uint64_t per_entry = with_scores ? 48 : 32;
    const std::uint64_t size = out.size();
    // Dividing the limit keeps the multiplication below from overflowing: past this check,
    // per_entry * entries + 16 is at most kLargest.
    if (entries > (kLargest - 16) / per_entry)
        throw std::length_error(std::string(zset_reply_text::kOutputTooLarge));
    const std::uint64_t estimate = per_entry * entries + 16;
    if (out.capacity() - size >= estimate) return;
    if (estimate > kLargest - size) throw std::length_error(std::string(zset_reply_text::kOutputTooLarge));
    const std::uint64_t wanted = size + estimate;
    // Starts from at least 1, since doubling 0 would never reach wanted. An empty string of
    // capacity 1024 and 100 scored entries want 4816 bytes, so the capacity goes 2048, 4096, 8192.
    // Above half of kLargest it jumps straight to wanted, so doubling cannot overflow.
    std::uint64_t capacity = out.capacity() == 0 ? 1 : out.capacity();
    while (capacity < wanted) capacity = capacity > kLargest / 2 ? wanted : capacity * 2;
    // The cap limits only this reservation, not the reply. In the example above, a limit of 6000
    // reserves 6000 instead of 8192.
    if (max_output_bytes != 0 && capacity > max_output_bytes) capacity = max_output_bytes;
    // The cap can lie below the capacity already held; then nothing is requested.
    if (capacity > out.capacity()) out.reserve(static_cast<std::size_t>(capacity));
}

std::string_view parse_zrange_request(const Command& command, ZRangeRequest& request) {
    request.by_score = command.by_score;
    request.reverse = command.reverse;
    request.withscores = command.withscores;
    request.start = command.range_start;
    request.stop = command.range_stop;
    // The index form is complete here and leaves the score fields of the request untouched.
    if (!command.by_score) return {};
    // Both arguments are indexed without a size check, so the command must already be known to
    // carry them.
    const auto first = parse_score_bound(command.args[1]);
    const auto second = parse_score_bound(command.args[2]);
    // On this return the flags and index bounds are already overwritten but min and max are not,
    // so the request must not be used.
    if (!first || !second) return zset_reply_text::kMinMaxNotFloat;
    // The reverse forms name the upper bound first.
    request.min = command.reverse ? *second : *first;
    request.max = command.reverse ? *first : *second;
    request.offset = command.has_limit ? static_cast<std::uint64_t>(command.limit_offset) : 0;
    // Clears a count left in a reused request. LIMIT 5 -1 then yields offset 5 and no count.
    request.count.reset();
    if (command.has_limit && command.limit_count >= 0)
        request.count = static_cast<std::uint64_t>(command.limit_count);
    return {};
}

void append_range_response(Store& store, std::string_view key, const ZRangeRequest& request,
                           resp::Version version, std::uint64_t max_output_bytes, std::string& out) {
    const bool resp3 = resp::is_resp3(version);
    const bool found = store.read_zset(key, [&](const ZSet& set) {
        const ZSetRangeBounds run =
            request.by_score ? set.score_range_slice(request.min.value, request.min.exclusive,
                                                     request.max.value, request.max.exclusive,
                                                     request.reverse, request.offset, request.count)
                             : set.range_bounds(request.start, request.stop);
        // Decided before any reservation, so an empty result does not grow the output.
        if (!run.valid || run.count == 0) return append_empty(out);
        if (request.withscores)
            return append_scored_run(set, run, request.reverse, version, max_output_bytes, true, out);
        reserve_range_reply(out, run.count, false, max_output_bytes);
        resp::append_array_header(out, run.count);
        walk_run(set, run, request.reverse, false, resp3, out);
    });
    // The callback writes a full reply even for an empty run, so this second "*0" is only for a
    // key where no set was found.
    if (!found) append_empty(out);
}

}  // namespace skelda::core::detail
