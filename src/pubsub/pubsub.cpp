/*
 * Records which sessions subscribe to which channels and patterns, and turns each publish into
 * frames queued on the matching sessions. A subscription lives in two places that must agree: the
 * session's own list of names, and the SubscriberSet found by name in channels_ or patterns_,
 * which stores each member's place in that list. Publishing starts a new epoch, encodes the frame
 * forms a set needs into shared buffers, queues them and counts the receivers. A session whose
 * queue refuses a frame is only noted during delivery and removed afterwards, so no set changes
 * while it is walked.
 */
#include "pubsub/pubsub.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "command/resp_writer.h"
#include "foundation/ascii.h"
#include "sbe/codec/sbe_replies.h"

namespace skelda::core::detail {
namespace {

// Each form is one bit, so the forms a whole set of sessions needs fit in one byte.
constexpr std::uint8_t kFormResp2 = 1;
constexpr std::uint8_t kFormResp3 = 2;
constexpr std::uint8_t kFormSbe = 4;
constexpr std::uint8_t kAllForms = kFormResp2 | kFormResp3 | kFormSbe;
// Kind values for delivered messages; acknowledgements pass their AckKind in the same argument of
// append_sbe_push.
constexpr std::uint8_t kPushMessage = 0;
constexpr std::uint8_t kPushPatternMessage = 1;

// These texts carry no error code, because append_command_error supplies ERR in both protocols.
constexpr std::string_view kSubscribeNeedsChannel = "SUBSCRIBE requires at least one channel";
constexpr std::string_view kPsubscribeNeedsPattern = "PSUBSCRIBE requires at least one pattern";
constexpr std::string_view kUnknownSubcommand = "unknown PUBSUB subcommand";
constexpr std::string_view kChannelsArity = "wrong number of arguments for 'pubsub|channels' command";
constexpr std::string_view kNumpatArity = "wrong number of arguments for 'pubsub|numpat' command";
constexpr std::string_view kChannelsGroupLimit = "PUBSUB CHANNELS result exceeds the SBE group limit";
constexpr std::string_view kNumsubGroupLimit = "PUBSUB NUMSUB request exceeds the SBE group limit";

// Any mode other than RESP3 and SBE counts as RESP2, so the result is always exactly one bit.
std::uint8_t form_of(const PubSubSession& s) {
    switch (s.wire_mode) {
        case kWireResp3: return kFormResp3;
        case kWireSbe: return kFormSbe;
        default: return kFormResp2;
    }
}

// An id of 0 excludes nobody; without that test, a publisher with id 0 would silence every session
// whose edge_id is also 0.
bool excluded(const PubSubSession& s, std::uint64_t excluded_edge_id) {
    return excluded_edge_id != 0 && s.edge_id == excluded_edge_id;
}

// Aggregates are left out because deliver_to_aggregates encodes their frame itself. A result of 0
// means the set has no ordinary receiver, and publish then skips the encoding.
std::uint8_t forms_needed(const SubscriberSet& set, std::uint64_t excluded_edge_id) {
    std::uint8_t forms = 0;
    for (const PubSubSession* s : set) {
        if (s->aggregate || excluded(*s, excluded_edge_id)) continue;
        forms |= form_of(*s);
        if (forms == kAllForms) break;
    }
    return forms;
}

// Starts at 1 so that 0 counts as one digit; 1234 is divided down to 123, 12 and 1, which gives 4.
std::uint64_t decimal_digits(std::uint64_t n) {
    std::uint64_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Beyond 64 bytes the size is the dollar sign, the length digits, a line end, the data and a line
// end: 100 bytes of data take 1 + 3 + 2 + 100 + 2 = 108.
std::uint64_t bulk_bytes(std::string_view s) {
    if (s.size() <= 64) return resp::detail::small_bulk_frame_size(s.size());
    return 1 + decimal_digits(s.size()) + 2 + s.size() + 2;
}

// The "message" (3 elements) or "pmessage" (4 elements) frame with the given array header byte.
void append_message_frame(std::string& out, char header, std::optional<std::string_view> pattern,
                          std::string_view channel, std::string_view payload) {
    // The head continues right after the array's type byte and already contains the first element.
    // The type byte is pushed on its own, so publish can turn a RESP2 frame into a RESP3 one by
    // changing byte 0.
    const std::string_view head =
        pattern ? std::string_view("4\r\n$8\r\npmessage\r\n") : std::string_view("3\r\n$7\r\nmessage\r\n");
    // The exact size is worked out first so that one reservation covers the frame. Channel "news"
    // with payload "hi" needs 1 + 16 + 10 + 8 = 35 bytes.
    std::uint64_t bytes = 1 + head.size() + bulk_bytes(channel) + bulk_bytes(payload);
    if (pattern) bytes += bulk_bytes(*pattern);
    // Comparing with the room left, rather than adding to the current size, cannot wrap around.
    // The throw comes before the first append, so out is still unchanged.
    if (bytes > out.max_size() - out.size()) throw std::length_error("RESP output too large");
    out.reserve(out.size() + bytes);
    out.push_back(header);
    out.append(head);
    if (pattern) resp::append_bulk_string(out, *pattern);
    resp::append_bulk_string(out, channel);
    resp::append_bulk_string(out, payload);
}

// In RESP the message ends at the first line end, so the text passed in must not contain one.
void append_command_error(std::string& out, std::uint8_t mode, std::string_view message) {
    if (mode == kWireSbe) {
        sbe::append_sbe_error(out, "ERR", message);
        return;
    }
    out.append("-ERR ");
    out.append(message);
    out.append("\r\n");
}

// RESP2 and RESP3 write integers alike, so only SBE needs its own branch.
void append_integer_reply(std::string& out, std::uint8_t mode, std::int64_t value) {
    if (mode == kWireSbe) {
        sbe::append_sbe_integer(out, value);
    } else {
        resp::append_integer(out, value);
    }
}

// Room for one more element, the storage doubling when full: one request naming thousands of
// channels must not move the whole list once per name, as reserving exactly one more would.
template <class Vector>
void reserve_one_more(Vector& v) {
    // An empty vector grows to 4 places, then 8, then 16. After this call the next push_back needs
    // no allocation, which the callers use to keep several lists in step.
    if (v.size() < v.capacity()) return;
    v.reserve(std::max<std::size_t>(4, v.capacity() * 2));
}

// Stops at the largest int64 instead of overflowing; total must not be negative. With total 3
// below the maximum and a weight of 10, room is 3 and the result is exactly the maximum.
std::int64_t saturating_add(std::int64_t total, std::uint64_t weight) {
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - total);
    return total + static_cast<std::int64_t>(std::min(weight, room));
}

}  // namespace

// ---- SubscriberSet ------------------------------------------------------------------------------

std::uint32_t SubscriberSet::find(const PubSubSession* session) const {
    // An empty positions_ means the set is still small enough to be scanned; otherwise positions_
    // holds every member.
    if (positions_.empty()) {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members_[i] == session) return static_cast<std::uint32_t>(i);
        }
        return kAbsent;
    }
    const std::uint32_t* at = positions_.find(session);
    return at ? *at : kAbsent;
}

// Does not look for duplicates, so the caller must check contains first, as subscribe does. The
// listed argument is the index the name takes in the session's own list.
void SubscriberSet::insert(PubSubSession* session, std::uint32_t listed) {
    // Both vectors get their room first, so the two push_backs at the end cannot fail between them
    // and leave the vectors with different lengths.
    reserve_one_more(members_);
    reserve_one_more(listed_);
    const auto index = static_cast<std::uint32_t>(members_.size());
    if (!positions_.empty()) {
        positions_.insert_or_assign(session, index);
    } else if (members_.size() == kScanMembers) {
        // The set outgrows walking: every member gets its entry now.
        for (std::uint32_t i = 0; i < members_.size(); ++i) positions_.insert_or_assign(members_[i], i);
        // The loop above covered only the members already present; the new one is not in members_
        // yet and needs its own entry.
        positions_.insert_or_assign(session, index);
    }
    members_.push_back(session);
    listed_.push_back(listed);
}

// Fills the gap with the last member, so removal moves one element but does not keep the order:
// erasing A from A, B, C leaves C, B. The listed output tells the caller which place in the
// session's list to free.
bool SubscriberSet::erase(PubSubSession* session, std::uint32_t* listed) {
    const std::uint32_t index = find(session);
    if (index == kAbsent) return false;
    if (listed) *listed = listed_[index];
    if (!positions_.empty()) positions_.erase(session);
    if (index + 1 != members_.size()) {
        members_[index] = members_.back();
        listed_[index] = listed_.back();
        // The moved member is certain to be found, since a non-empty positions_ covers all
        // members.
        if (!positions_.empty()) *positions_.find(members_[index]) = index;
    }
    members_.pop_back();
    listed_.pop_back();
    if (!positions_.empty()) positions_.after_erase();
    return true;
}

// ---- patterns -----------------------------------------------------------------------------------

PatternKind PubSubRegistry::classify_pattern(std::string_view p) {
    // Sorts a pattern into the cheapest comparison that is still exact: "news.*" is a prefix,
    // "*.log" a suffix, "a*b" an infix, while "a*b*" and "n?ws" need the full glob. An empty
    // pattern is a literal and matches only an empty channel name.
    if (p == "*") return PatternKind::match_all;
    std::size_t stars = 0;
    std::size_t star_at = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        // A backslash also forces the full matcher, because the shortcuts compare the pattern's
        // bytes as they stand and would not drop the escape.
        if (c == '?' || c == '[' || c == '\\') return PatternKind::glob;
        if (c == '*') {
            if (++stars == 2) return PatternKind::glob;
            star_at = i;
        }
    }
    if (stars == 0) return PatternKind::literal;
    if (star_at + 1 == p.size()) return PatternKind::prefix;
    if (star_at == 0) return PatternKind::suffix;
    return PatternKind::infix;
}

namespace {

// A bracket class at p[i] == '['. Sets `end` past its ']' and returns the outcome for byte b;
// nullopt when the class is invalid (the '[' is then an ordinary byte).
std::optional<bool> match_class(std::string_view p, std::size_t i, unsigned char b, std::size_t& end) {
    // The end output is set only when an outcome is returned, so the caller must not use it after
    // nullopt. Bytes are compared unsigned, which lets ranges work above 127.
    const std::size_t n = p.size();
    std::size_t k = i + 1;
    if (k >= n) return std::nullopt;
    bool negated = false;
    if (p[k] == '^') {
        negated = true;
        if (++k >= n) return std::nullopt;
    }
    bool hit = false;
    bool any = false;
    while (k < n) {
        if (p[k] == ']') {
            // A closing bracket before any member makes the class invalid, so "[]" and "[^]" are
            // not empty classes.
            if (!any) return std::nullopt;
            end = k + 1;
            return hit != negated;
        }
        unsigned char low;
        // An escaped byte is a plain member, even a closing bracket or a dash.
        if (p[k] == '\\') {
            if (k + 1 >= n) return std::nullopt;
            low = static_cast<unsigned char>(p[k + 1]);
            k += 2;
        } else {
            low = static_cast<unsigned char>(p[k]);
            k += 1;
        }
        any = true;
        // A dash makes a range only if something other than the closing bracket follows: "[a-c]"
        // covers a to c, while "[a-]" holds a and the dash itself, which the next turn of the loop
        // reads as a member.
        if (k + 1 < n && p[k] == '-' && p[k + 1] != ']') {
            unsigned char high;
            if (p[k + 1] == '\\') {
                if (k + 2 >= n) return std::nullopt;
                high = static_cast<unsigned char>(p[k + 2]);
                k += 3;
            } else {
                high = static_cast<unsigned char>(p[k + 1]);
                k += 2;
            }
            // A range written backwards, such as "c-a", contains no byte, yet it still counts as a
            // member for the emptiness test.
            if (low <= b && b <= high) hit = true;
        } else if (b == low) {
            hit = true;
        }
    }
    // The pattern ended before a closing bracket.
    return std::nullopt;
}

// Matches without recursion by remembering only the latest star. For "a*bc" against "abbc", the
// star first takes nothing, b matches and c fails on the second b; the star then takes one byte,
// and b and c match to the end.
bool glob(std::string_view p, std::string_view t) {
    const std::size_t n = p.size();
    const std::size_t m = t.size();
    std::size_t i = 0;
    std::size_t j = 0;
    bool have_star = false;
    std::size_t star_i = 0;
    std::size_t star_j = 0;
    while (j < m) {
        bool matched = false;
        if (i < n) {
            const char c = p[i];
            if (c == '*') {
                while (i < n && p[i] == '*') ++i;
                // A star at the end of the pattern accepts whatever text is left.
                if (i == n) return true;
                // The star begins by taking no bytes; star_i and star_j mark where to resume when
                // that proves too few.
                have_star = true;
                star_i = i;
                star_j = j;
                continue;
            }
            if (c == '?') {
                ++i;
                ++j;
                matched = true;
            } else if (c == '[') {
                std::size_t end = 0;
                const auto outcome = match_class(p, i, static_cast<unsigned char>(t[j]), end);
                if (outcome) {
                    if (*outcome) {
                        i = end;
                        ++j;
                        matched = true;
                    }
                } else if (t[j] == '[') {
                    // Only the bracket itself is consumed here, so the bytes after it are matched
                    // on their own: "[ab" matches the text "[ab".
                    ++i;
                    ++j;
                    matched = true;
                }
            } else if (c == '\\' && i + 1 < n) {
                // A backslash that is the last byte of the pattern does not reach this branch and
                // is compared as an ordinary byte.
                if (t[j] == p[i + 1]) {
                    i += 2;
                    ++j;
                    matched = true;
                }
            } else if (t[j] == c) {
                ++i;
                ++j;
                matched = true;
            }
        }
        if (matched) continue;
        if (!have_star) return false;
        // The latest star takes one more byte and the pattern resumes just after it. This also
        // covers a pattern that ran out while text remained.
        j = ++star_j;
        i = star_i;
    }
    while (i < n && p[i] == '*') ++i;
    // The text is used up, so anything but stars left in the pattern has nothing to match.
    return i == n;
}

}  // namespace

// The kind must come from classify_pattern for the same pattern, since the shortcuts rely on where
// it found the star.
bool PubSubRegistry::match_classified(PatternKind kind, std::string_view p, std::string_view channel) {
    switch (kind) {
        case PatternKind::match_all: return true;
        case PatternKind::literal: return p == channel;
        case PatternKind::prefix: return channel.starts_with(p.substr(0, p.size() - 1));
        case PatternKind::suffix: return channel.ends_with(p.substr(1));
        case PatternKind::infix: {
            const std::size_t star = p.find('*');
            const std::string_view before = p.substr(0, star);
            const std::string_view after = p.substr(star + 1);
            // The length test keeps the two parts from sharing bytes: "aba" starts with "ab" and
            // ends with "ba", but it has 3 bytes where "ab*ba" needs at least 4.
            return channel.size() >= before.size() + after.size() && channel.starts_with(before) &&
                   channel.ends_with(after);
        }
        case PatternKind::glob: return glob(p, channel);
    }
    return false;
}

// ---- subscribing --------------------------------------------------------------------------------

void PubSubRegistry::append_ack(std::string& out, const PubSubSession& session, AckKind kind,
                                std::optional<std::string_view> name) const {
    // The count reported is the session's channels and patterns together, whichever of the two the
    // command changed.
    const std::uint64_t count = session.channel_count + session.pattern_count;
    if (session.wire_mode == kWireSbe) {
        const bool pattern = kind == AckKind::psubscribe || kind == AckKind::punsubscribe;
        const std::string_view text = name.value_or(std::string_view());
        // The name goes into either the pattern or the channel field, and the other stays empty;
        // with no name, both are empty.
        sbe::append_sbe_push(out, static_cast<std::uint8_t>(kind), static_cast<std::uint32_t>(count),
                             pattern ? text : std::string_view(), pattern ? std::string_view() : text, {});
        return;
    }
    std::string_view kind_name;
    switch (kind) {
        case AckKind::subscribe: kind_name = "subscribe"; break;
        case AckKind::psubscribe: kind_name = "psubscribe"; break;
        case AckKind::unsubscribe: kind_name = "unsubscribe"; break;
        case AckKind::punsubscribe: kind_name = "punsubscribe"; break;
    }
    const bool resp3 = session.wire_mode == kWireResp3;
    out.append(resp3 ? ">3\r\n" : "*3\r\n");
    resp::append_bulk_string(out, kind_name);
    if (name) {
        resp::append_bulk_string(out, *name);
    } else {
        // RESP3 has a null type of its own, while RESP2 expresses null as a bulk string of length
        // -1.
        out.append(resp3 ? "_\r\n" : "$-1\r\n");
    }
    resp::append_integer(out, static_cast<std::int64_t>(count));
}

// Each name is acknowledged in request order, including one the session already has. On a fresh
// session, subscribing to a twice in one request gives two acknowledgements, both with count 1.
void PubSubRegistry::subscribe(PubSubSession& session, std::span<const std::string_view> names, bool pattern,
                               std::string& out) {
    Table& table = pattern ? patterns_ : channels_;
    auto& list = pattern ? session.subscribed_patterns : session.subscribed_channels;
    std::uint64_t& count = pattern ? session.pattern_count : session.channel_count;
    for (std::string_view name : names) {
        SubscriberSet* set = table.find(name);
        if (!set) {
            // Room is made before the table gains the pattern, so a failure to grow the list
            // cannot leave behind a set without a publish entry.
            if (pattern) reserve_one_more(pattern_publish_entries_);
            set = table.try_emplace(std::string(name)).first;
            if (pattern) {
                // The size before the push_back is the index the new entry takes;
                // erase_pattern_publish_entry needs it later.
                set->publish_entry = static_cast<std::uint32_t>(pattern_publish_entries_.size());
                pattern_publish_entries_.push_back({std::string(name), classify_pattern(name)});
            }
        }
        reserve_one_more(list);
        if (!set->contains(&session)) {
            // The copy is made before the set changes. After the insert, the push_back only moves
            // this string into reserved room, so the set and the session's list cannot come to
            // disagree there.
            std::string listed(name);
            set->insert(&session, static_cast<std::uint32_t>(list.size()));
            ++count;
            list.push_back(std::move(listed));
            // A new subscription of an aggregate starts with weight 1, because
            // deliver_to_aggregates passes over a name without a weight. A weight already present
            // is kept.
            if (session.aggregate && session.subscription_weights) {
                auto& weights = pattern ? session.subscription_weights->pattern_weights
                                        : session.subscription_weights->channel_weights;
                if (!weights.contains(name)) weights.insert_or_assign(std::string(name), 1u);
            }
            notify_subscription_changed(name, pattern, set->size());
        }
        append_ack(out, session, pattern ? AckKind::psubscribe : AckKind::subscribe, name);
    }
}

// Takes the session out of one set and drops the set once it is empty. The session's list, count
// and weights are left to the caller; false means the session was not a member.
bool PubSubRegistry::leave(Table& table, std::string_view name, bool pattern, PubSubSession& session,
                           std::uint32_t* listed) {
    SubscriberSet* set = table.find(name);
    if (!set || !set->erase(&session, listed)) return false;
    // The size is read after the removal, so the last member to leave reports 0.
    notify_subscription_changed(name, pattern, set->size());
    if (set->empty()) {
        // The publish entry goes first, because its index is stored in the set that table.erase
        // destroys.
        if (pattern) erase_pattern_publish_entry(set->publish_entry);
        table.erase(name);
        table.after_erase();
    }
    return true;
}

// With no names, the session leaves everything of the given kind. Names it does not hold are still
// acknowledged, with the count unchanged.
void PubSubRegistry::unsubscribe(PubSubSession& session, std::span<const std::string_view> names,
                                 bool pattern, std::string& out) {
    Table& table = pattern ? patterns_ : channels_;
    auto& list = pattern ? session.subscribed_patterns : session.subscribed_channels;
    std::uint64_t& count = pattern ? session.pattern_count : session.channel_count;
    const AckKind kind = pattern ? AckKind::punsubscribe : AckKind::unsubscribe;
    auto drop_weight = [&](std::string_view name) {
        if (session.aggregate && session.subscription_weights) {
            auto& weights = pattern ? session.subscription_weights->pattern_weights
                                    : session.subscription_weights->channel_weights;
            weights.erase(name);
            weights.after_erase();
        }
    };
    if (names.empty()) {
        // A request without names must still get one reply, even when there is nothing to leave.
        if (list.empty()) {
            append_ack(out, session, kind, std::nullopt);
            return;
        }
        // The list stays whole during the loop, so the stored places need no repair. The count
        // falls before each acknowledgement: three channels and no patterns report 2, 1 and 0.
        for (const std::string& name : list) {
            if (leave(table, name, pattern, session)) {
                --count;
                drop_weight(name);
            }
            append_ack(out, session, kind, name);
        }
        // Swapping with an empty vector also frees the storage, which clear would keep.
        std::vector<std::string>().swap(list);
        return;
    }
    for (std::string_view name : names) {
        std::uint32_t listed = 0;
        if (leave(table, name, pattern, session, &listed)) {
            --count;
            // The last name moves into the freed place, and its set learns the new place.
            if (listed + 1 != list.size()) {
                // With the list a, b, c, leaving a gives c, b, and the set of c changes its stored
                // place from 2 to 0. Without that, the next unsubscribe from c would free the
                // wrong place.
                list[listed] = std::move(list.back());
                if (SubscriberSet* moved = table.find(list[listed])) {
                    if (std::uint32_t* at = moved->listed_at(&session)) *at = listed;
                }
            }
            list.pop_back();
            drop_weight(name);
        }
        append_ack(out, session, kind, name);
    }
}

// Ends all of a session's subscriptions without acknowledgements and discards its queued frames.
// It does not reset the overflowed flag.
void PubSubRegistry::remove(PubSubSession& session) {
    if (session.channel_count != 0 || session.pattern_count != 0 || !session.subscribed_channels.empty() ||
        !session.subscribed_patterns.empty()) {
        // The lists are cleared only after their loops, since leave works on views of the strings
        // in them.
        for (const std::string& name : session.subscribed_channels) leave(channels_, name, false, session);
        session.subscribed_channels.clear();
        session.channel_count = 0;
        for (const std::string& name : session.subscribed_patterns) leave(patterns_, name, true, session);
        session.subscribed_patterns.clear();
        session.pattern_count = 0;
        if (session.subscription_weights) {
            session.subscription_weights->channel_weights.clear();
            session.subscription_weights->pattern_weights.clear();
        }
    }
    // This runs for a session without subscriptions too, as frames may still be queued from
    // earlier ones.
    session.queue.clear();
    session.clear_front_cache();
}

// Must not run while a set or the pattern list is being walked: remove takes members out of sets,
// erases empty sets and reorders pattern_publish_entries_.
void PubSubRegistry::cleanup_overflowed() {
    for (PubSubSession* s : overflowed_sessions_) remove(*s);
    overflowed_sessions_.clear();
}

// The last entry fills the gap, and its set is told the new index. Patterns are therefore not
// always published in the order in which they were first subscribed.
void PubSubRegistry::erase_pattern_publish_entry(std::uint32_t index) {
    if (index >= pattern_publish_entries_.size()) return;
    if (index + 1 != pattern_publish_entries_.size()) {
        pattern_publish_entries_[index] = std::move(pattern_publish_entries_.back());
        if (SubscriberSet* moved = patterns_.find(pattern_publish_entries_[index].pattern))
            moved->publish_entry = index;
    }
    pattern_publish_entries_.pop_back();
}

// ---- publishing ---------------------------------------------------------------------------------

void PubSubRegistry::credit(PubSubSession& session, std::int64_t amount) {
    // A credit from an older epoch is stale and restarts at 0 on first use, so a publish need not
    // reset every session. The amount must not be negative, as it is added as an unsigned number.
    if (session.publish_epoch != publish_epoch_) {
        session.publish_epoch = publish_epoch_;
        session.publish_credit = 0;
    }
    session.publish_credit = saturating_add(session.publish_credit, static_cast<std::uint64_t>(amount));
}

// The sequence number advances only when the queue takes the frame, so a refused frame leaves no
// gap. A session is listed as overflowed at most once.
bool PubSubRegistry::enqueue(PubSubSession& session, std::string_view frame) {
    if (session.queue.push(session.next_sequence, frame)) {
        ++session.next_sequence;
        return true;
    }
    if (!session.overflowed) {
        // Room is reserved before the flag is set. If the reservation throws, the flag is still
        // false and a later refusal can list the session.
        overflowed_sessions_.reserve(overflowed_sessions_.size() + 1);
        session.overflowed = true;
        overflowed_sessions_.push_back(&session);
    }
    return false;
}

// The frames named in forms must already be encoded for this set. Aggregates are passed over here
// and served by deliver_to_aggregates.
void PubSubRegistry::deliver_to_set(const SubscriberSet& set, std::uint8_t forms,
                                    std::uint64_t excluded_edge_id, std::int64_t& count) {
    for (PubSubSession* s : set) {
        if (s->aggregate || excluded(*s, excluded_edge_id)) continue;
        const std::uint8_t form = form_of(*s);
        const std::string* frame = nullptr;
        if (forms & form) {
            frame = form == kFormResp2 ? &resp2_frame_ : form == kFormResp3 ? &resp3_frame_ : &sbe_frame_;
        } else if (forms & kFormResp2) {
            frame = &resp2_frame_;
        } else if (forms & kFormResp3) {
            frame = &resp3_frame_;
        }
        if (!frame || frame->empty()) continue;
        // Each accepted frame counts, so a session reached through its channel and two patterns
        // adds 3. The credit remembers that share in case publish must take it back.
        if (enqueue(*s, *frame)) {
            ++count;
            credit(*s, 1);
        }
    }
}

// An aggregate is queued at most one frame per publish but counts with the weight of every
// matching subscription: weight 3 on the channel and 2 on a matching pattern give one frame and a
// count of 5. For the same set this must follow deliver_to_set, because it overwrites sbe_frame_.
void PubSubRegistry::deliver_to_aggregates(const SubscriberSet& set, std::string_view name, bool pattern,
                                           std::string_view channel, std::string_view message,
                                           std::uint64_t excluded_edge_id, std::int64_t& count) {
    bool sbe_message_ready = false;
    for (PubSubSession* s : set) {
        if (!s->aggregate || s->overflowed || excluded(*s, excluded_edge_id)) continue;
        std::uint64_t weight = 1;
        if (s->subscription_weights) {
            const auto& weights =
                pattern ? s->subscription_weights->pattern_weights : s->subscription_weights->channel_weights;
            // An aggregate with a weight table but no weight for this name is neither sent the
            // message nor counted through it.
            const std::uint32_t* w = weights.find(name);
            if (!w || *w == 0) continue;
            weight = *w;
        }
        // The frame was queued through an earlier match of this publish, so only the weight is
        // added.
        if (s->aggregate_served_epoch == publish_epoch_) {
            count = saturating_add(count, weight);
            credit(*s, static_cast<std::int64_t>(weight));
            continue;
        }
        // The mark is set before the attempt. If the queue refuses, the overflowed test above
        // keeps later matches from counting the session as served.
        s->aggregate_served_epoch = publish_epoch_;
        // The flag is local to one call because encode may put a pattern frame into sbe_frame_
        // between two sets.
        if (!sbe_message_ready) {
            // An aggregate receiver always gets the plain message frame, whatever matched.
            sbe_frame_.clear();
            sbe::append_sbe_push(sbe_frame_, kPushMessage, 0, {}, channel, message);
            sbe_message_ready = true;
        }
        if (enqueue(*s, sbe_frame_)) {
            count = saturating_add(count, weight);
            credit(*s, static_cast<std::int64_t>(weight));
        }
    }
}

// Returns the number of deliveries, not of distinct sessions, with aggregates counted by weight.
// Channel subscribers are served first, then each matching pattern. Sessions with the excluded
// edge id receive nothing; 0 excludes none.
std::int64_t PubSubRegistry::publish(std::string_view channel, std::string_view message,
                                     std::uint64_t excluded_edge_id) {
    // Sessions listed by an earlier publish that threw are removed now.
    cleanup_overflowed();
    // The new epoch makes all earlier credits and aggregate marks stale at once, without touching
    // a session.
    ++publish_epoch_;
    std::int64_t count = 0;
    auto encode = [&](std::uint8_t forms, std::optional<std::string_view> pattern) {
        if ((forms & kFormResp2) && (forms & kFormResp3)) {
            resp2_frame_.clear();
            append_message_frame(resp2_frame_, '*', pattern, channel, message);
            // The two RESP frames differ only in their first byte, so the second is a copy with
            // that byte changed.
            resp3_frame_ = resp2_frame_;
            resp3_frame_[0] = '>';
        } else if (forms & kFormResp2) {
            resp2_frame_.clear();
            append_message_frame(resp2_frame_, '*', pattern, channel, message);
        } else if (forms & kFormResp3) {
            resp3_frame_.clear();
            append_message_frame(resp3_frame_, '>', pattern, channel, message);
        }
        if (forms & kFormSbe) {
            sbe_frame_.clear();
            sbe::append_sbe_push(sbe_frame_, pattern ? kPushPatternMessage : kPushMessage, 0,
                                 pattern.value_or(std::string_view()), channel, message);
        }
    };
    if (const SubscriberSet* set = channels_.find(channel); set && !set->empty()) {
        const std::uint8_t forms = forms_needed(*set, excluded_edge_id);
        if (forms != 0) {
            encode(forms, std::nullopt);
            deliver_to_set(*set, forms, excluded_edge_id, count);
        }
        deliver_to_aggregates(*set, channel, false, channel, message, excluded_edge_id, count);
    }
    // The list and the sets stay unchanged during this walk, because enqueue only notes a full
    // session.
    for (const PatternPublishEntry& entry : pattern_publish_entries_) {
        if (!match_classified(entry.kind, entry.pattern, channel)) continue;
        const SubscriberSet* set = patterns_.find(entry.pattern);
        if (!set || set->empty()) continue;
        const std::uint8_t forms = forms_needed(*set, excluded_edge_id);
        if (forms != 0) {
            encode(forms, std::string_view(entry.pattern));
            deliver_to_set(*set, forms, excluded_edge_id, count);
        }
        deliver_to_aggregates(*set, entry.pattern, true, channel, message, excluded_edge_id, count);
    }
    // A receiver dropped for a full queue keeps none of this publish's frames, so it is not
    // counted as reached, however many of its subscriptions matched.
    for (PubSubSession* s : overflowed_sessions_) {
        // The epoch test matters for a session refused on its first frame, whose credit still
        // belongs to an earlier publish. One that took two frames and was refused the third has
        // credit 2, and both are taken off.
        if (s->publish_epoch == publish_epoch_) count -= s->publish_credit;
    }
    // This empties the list that the loop above reads, so it has to come after it.
    cleanup_overflowed();
    return count;
}

// ---- commands -----------------------------------------------------------------------------------

std::uint64_t PubSubRegistry::subscriber_count(const SubscriberSet& set, std::string_view name,
                                               bool pattern) {
    // Stops at UINT32_MAX so that NUMSUB can narrow the result without loss. The sum is below that
    // limit before each addition, so it cannot wrap.
    std::uint64_t total = 0;
    for (const PubSubSession* s : set) {
        total += bluefield_subscription_weight(*s, name, pattern);
        if (total >= UINT32_MAX) return UINT32_MAX;
    }
    return total;
}

// An ordinary session, or an aggregate without a weight table, counts as 1; an aggregate whose
// table lacks the name counts as 0. This follows the rules of deliver_to_aggregates.
std::uint32_t PubSubRegistry::bluefield_subscription_weight(const PubSubSession& session,
                                                            std::string_view name, bool pattern) {
    if (!session.aggregate || !session.subscription_weights) return 1;
    const auto& weights = pattern ? session.subscription_weights->pattern_weights
                                  : session.subscription_weights->channel_weights;
    const std::uint32_t* w = weights.find(name);
    return w ? *w : 0;
}

// Changes the weight of an existing subscription and never creates one. It returns false for a
// zero weight, a session that is not an aggregate with weights, or a name it is not subscribed to.
bool PubSubRegistry::set_bluefield_subscription_weight(PubSubSession& session, std::string_view name,
                                                       bool pattern, std::uint32_t weight) {
    if (!session.aggregate || !session.subscription_weights || weight == 0) return false;
    const SubscriberSet* set = (pattern ? patterns_ : channels_).find(name);
    if (!set || !set->contains(&session)) return false;
    auto& weights = pattern ? session.subscription_weights->pattern_weights
                            : session.subscription_weights->channel_weights;
    std::uint32_t* w = weights.find(name);
    if (!w) return false;
    *w = weight;
    return true;
}

// Subscribing needs at least one name, while unsubscribing without names means all of them.
// PUBLISH reads args[0] and args[1] directly, so a command arriving here must carry both. Other
// command types write nothing.
void PubSubRegistry::execute(PubSubSession& session, const Command& command, std::string& out) {
    const auto& args = command.args;
    switch (command.type) {
        case CommandType::kSubscribe:
            if (args.empty()) return append_command_error(out, session.wire_mode, kSubscribeNeedsChannel);
            return subscribe(session, args, false, out);
        case CommandType::kUnsubscribe: return unsubscribe(session, args, false, out);
        case CommandType::kPsubscribe:
            if (args.empty()) return append_command_error(out, session.wire_mode, kPsubscribeNeedsPattern);
            return subscribe(session, args, true, out);
        case CommandType::kPunsubscribe: return unsubscribe(session, args, true, out);
        case CommandType::kPublish:
            return append_integer_reply(out, session.wire_mode, publish(args[0], args[1], session.edge_id));
        case CommandType::kPubsub: return execute_pubsub_subcommand(session, command, out);
        default: return;
    }
}

void PubSubRegistry::execute_pubsub_subcommand(PubSubSession& session, const Command& command,
                                               std::string& out) {
    const auto& args = command.args;
    const std::uint8_t mode = session.wire_mode;
    const bool sbe_reply = mode == kWireSbe;
    // A missing subcommand becomes an empty name, which matches none of the cases and ends in the
    // unknown subcommand error.
    const std::string_view sub = args.empty() ? std::string_view() : args[0];
    if (equals_ascii_ci(sub, "channels")) {
        // The arguments include the subcommand itself, so 2 means one filter.
        if (args.size() > 2) return append_command_error(out, mode, kChannelsArity);
        const std::string_view filter = args.size() == 2 ? args[1] : std::string_view("*");
        const bool all = filter == "*";
        const PatternKind kind = all ? PatternKind::match_all : classify_pattern(filter);
        // The names are collected first because the array header needs their number. They are
        // views of the table's keys, valid here since the table does not change before the reply
        // is written.
        std::vector<std::string_view> names;
        // Every channel in the table has a subscriber, because leave erases a set when its last
        // member goes.
        for (const auto& [name, set] : channels_) {
            if (all || match_classified(kind, filter, name)) names.push_back(name);
        }
        if (sbe_reply) {
            if (names.size() > sbe::kMaxGroupEntries)
                return append_command_error(out, mode, kChannelsGroupLimit);
            return sbe::append_sbe_array(out, names);
        }
        resp::append_array_header(out, names.size());
        for (std::string_view name : names) resp::append_bulk_string(out, name);
        return;
    }
    if (equals_ascii_ci(sub, "numsub")) {
        // The match on args[0] shows that args is not empty, so skipping one element is valid.
        const auto channels = args.subspan(1);
        if (sbe_reply && channels.size() > sbe::kMaxGroupEntries) {
            return append_command_error(out, mode, kNumsubGroupLimit);
        }
        std::vector<std::uint32_t> counts;
        counts.reserve(channels.size());
        for (std::string_view name : channels) {
            const SubscriberSet* set = channels_.find(name);
            // A channel without a set reports 0 rather than being left out, so the counts stay
            // aligned with the requested names.
            counts.push_back(set ? static_cast<std::uint32_t>(subscriber_count(*set, name, false)) : 0);
        }
        if (sbe_reply) return sbe::append_sbe_numsub(out, channels, counts);
        // Names and counts alternate in one flat array, hence twice the number of channels.
        resp::append_array_header(out, 2 * channels.size());
        for (std::size_t i = 0; i < channels.size(); ++i) {
            resp::append_bulk_string(out, channels[i]);
            resp::append_integer(out, counts[i]);
        }
        return;
    }
    if (equals_ascii_ci(sub, "numpat")) {
        if (args.size() > 1) return append_command_error(out, mode, kNumpatArity);
        // Counts distinct patterns, not subscriptions: two sessions on the same pattern count as
        // one.
        return append_integer_reply(out, mode, static_cast<std::int64_t>(patterns_.size()));
    }
    append_command_error(out, mode, kUnknownSubcommand);
}

// Throws std::logic_error at the first rule that does not hold. The span must include every
// subscribed session, or the totals compared below will differ.
void PubSubRegistry::check_invariants(std::span<const PubSubSession* const> sessions) const {
    auto fail = [](const char* what) { throw std::logic_error(std::string("pubsub invariant: ") + what); };
    std::uint64_t channel_members = 0;
    std::uint64_t pattern_members = 0;
    for (const PubSubSession* s : sessions) {
        if (s->channel_count != s->subscribed_channels.size()) fail("channel count");
        if (s->pattern_count != s->subscribed_patterns.size()) fail("pattern count");
        const PubSubSession* member = s;
        for (std::size_t i = 0; i < s->subscribed_channels.size(); ++i) {
            const SubscriberSet* set = channels_.find(s->subscribed_channels[i]);
            if (!set || !set->contains(member)) fail("channel membership");
            // The failure above throws, so the member is certain to be found here. This also
            // catches a name listed twice, since a set stores only one place per member.
            if (*set->listed_at(member) != i) fail("channel place in the session's list");
        }
        for (std::size_t i = 0; i < s->subscribed_patterns.size(); ++i) {
            const SubscriberSet* set = patterns_.find(s->subscribed_patterns[i]);
            if (!set || !set->contains(member)) fail("pattern membership");
            if (*set->listed_at(member) != i) fail("pattern place in the session's list");
        }
        channel_members += s->channel_count;
        pattern_members += s->pattern_count;
    }
    std::uint64_t in_channels = 0;
    for (const auto& [name, set] : channels_) {
        if (set.empty()) fail("empty channel entry");
        in_channels += set.size();
    }
    std::uint64_t in_patterns = 0;
    for (const auto& [name, set] : patterns_) {
        if (set.empty()) fail("empty pattern entry");
        in_patterns += set.size();
    }
    // Each listed subscription was already found in its set, so a difference in the totals means
    // that a set holds a session not given.
    if (in_channels != channel_members || in_patterns != pattern_members)
        fail("members outside the given sessions");
    // Equal sizes, together with each entry's set pointing back at that entry's index, make
    // entries and patterns match one to one.
    if (pattern_publish_entries_.size() != patterns_.size()) fail("pattern publish entries");
    for (std::size_t i = 0; i < pattern_publish_entries_.size(); ++i) {
        const PatternPublishEntry& e = pattern_publish_entries_[i];
        const SubscriberSet* set = patterns_.find(e.pattern);
        if (!set || e.kind != classify_pattern(e.pattern) || set->publish_entry != i)
            fail("pattern publish entry");
    }
    // A publish that returns has emptied this list; one that threw can leave sessions in it until
    // the next publish.
    if (!overflowed_sessions_.empty()) fail("overflowed sessions listed between publishes");
}

}  // namespace skelda::core::detail
