#pragma once
// All Pub/Sub state of one server: channel and pattern subscriptions, publishing into the
// receivers' pushed-output queues, and the SUBSCRIBE / UNSUBSCRIBE / PSUBSCRIBE / PUNSUBSCRIBE /
// PUBLISH / PUBSUB commands.
//
// Invariants:
//   (1) A session is in the SubscriberSet of channel C exactly when C is in its
//       subscribed_channels (likewise for patterns), and the set records C's index there.
//   (2) A key of `channels` or `patterns` exists only while its set is non-empty.
//   (3) pattern_publish_entries holds one entry per key of `patterns`, with the kind given when
//       the key was created; an erased entry is replaced by the last one. The pattern's set
//       records the index of its entry.
//   (4) Between publishes overflowed_sessions is empty.
// The registry never owns sessions: a session must be passed to remove() before it is destroyed.
//
// Delivery never writes to a socket and never grows memory: a frame goes whole into the
// receiver's fixed-capacity queue or not at all, and a receiver whose queue refuses a frame is
// dropped from every table at the end of that publish and closed by the server loop. Allocation
// failures (std::bad_alloc, std::length_error) propagate.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "foundation/swiss_table.h"
#include "pubsub/pubsub_session.h"

namespace skelda::core::detail {

enum class AckKind : std::uint8_t { subscribe = 2, psubscribe = 3, unsubscribe = 4, punsubscribe = 5 };

enum class PatternKind : std::uint8_t {
    match_all = 0,
    literal = 1,
    prefix = 2,
    suffix = 3,
    infix = 4,
    glob = 5
};

// The sessions of one channel or pattern: a dense array in insertion order whose erase fills the
// hole with the last member (delivery walks the array), beside it where the name sits in each
// member's own list, so that leaving a name costs the same however many names the session holds.
// Most names have a handful of subscribers: those are found by walking the array; past
// kScanMembers a table from session to its place takes over.
class SubscriberSet {
public:
    static constexpr std::size_t kScanMembers = 8;

    // Adds a session that is not a member (REQUIRES !contains(session)); `listed` is where the
    // name sits in the session's list.
    void insert(PubSubSession* session, std::uint32_t listed);
    // True when it was a member; `listed` (when given) receives the name's place in the list.
    bool erase(PubSubSession* session, std::uint32_t* listed = nullptr);
    bool contains(const PubSubSession* session) const { return find(session) != kAbsent; }
    // The name's place in a member's list, or null for a non-member.
    std::uint32_t* listed_at(const PubSubSession* session) {
        const std::uint32_t at = find(session);
        return at == kAbsent ? nullptr : &listed_[at];
    }
    const std::uint32_t* listed_at(const PubSubSession* session) const {
        const std::uint32_t at = find(session);
        return at == kAbsent ? nullptr : &listed_[at];
    }
    std::size_t size() const { return members_.size(); }
    bool empty() const { return members_.empty(); }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }

    // For a pattern: its entry in the registry's pattern_publish_entries.
    std::uint32_t publish_entry = 0;

private:
    static constexpr std::uint32_t kAbsent = UINT32_MAX;
    struct PointerHash {
        std::uint64_t operator()(const PubSubSession* p) const noexcept {
            return mix_hash64(reinterpret_cast<std::uintptr_t>(p));
        }
    };
    struct PointerEq {
        bool operator()(const PubSubSession* a, const PubSubSession* b) const noexcept { return a == b; }
    };
    // Index in members_, or kAbsent.
    std::uint32_t find(const PubSubSession* session) const;

    std::vector<PubSubSession*> members_;
    std::vector<std::uint32_t> listed_;  // listed_[i]: the name's index in members_[i]'s list
    // Session to index in members_; empty while the set has at most kScanMembers members.
    SwissTable<const PubSubSession*, std::uint32_t, PointerHash, PointerEq> positions_;
};

struct PatternPublishEntry {
    std::string pattern;
    PatternKind kind;
};

class PubSubRegistry {
public:
    using SubscriptionHook = void (*)(void* context, std::string_view name, bool pattern,
                                      std::uint64_t subscribers);

    static PatternKind classify_pattern(std::string_view pattern);
    static bool match_classified(PatternKind kind, std::string_view pattern, std::string_view channel);
    static bool glob_match(std::string_view pattern, std::string_view text) {
        return match_classified(classify_pattern(pattern), pattern, text);
    }

    void subscribe(PubSubSession& session, std::span<const std::string_view> names, bool pattern,
                   std::string& out);
    void unsubscribe(PubSubSession& session, std::span<const std::string_view> names, bool pattern,
                     std::string& out);
    // Drops every subscription and every queued push of the session; writes nothing.
    void remove(PubSubSession& session);
    void cleanup_overflowed();
    void append_ack(std::string& out, const PubSubSession& session, AckKind kind,
                    std::optional<std::string_view> name) const;

    // Receivers reached (aggregate receivers count their weight); receivers dropped by this
    // publish for a full queue are not counted.
    std::int64_t publish(std::string_view channel, std::string_view message, std::uint64_t excluded_edge_id);

    // Runs one Pub/Sub command for the session; any other command type writes nothing.
    void execute(PubSubSession& session, const Command& command, std::string& out);

    static std::uint64_t subscriber_count(const SubscriberSet& set, std::string_view name, bool pattern);
    static std::uint32_t bluefield_subscription_weight(const PubSubSession& session, std::string_view name,
                                                       bool pattern);
    bool set_bluefield_subscription_weight(PubSubSession& session, std::string_view name, bool pattern,
                                           std::uint32_t weight);

    void set_subscription_hook(void* context, SubscriptionHook hook) {
        hook_context_ = context;
        hook_ = hook;
    }
    void notify_subscription_changed(std::string_view name, bool pattern, std::uint64_t subscribers) const {
        if (hook_) hook_(hook_context_, name, pattern, subscribers);
    }

    std::uint64_t channel_count() const { return channels_.size(); }
    std::uint64_t pattern_count() const { return patterns_.size(); }
    const std::vector<PatternPublishEntry>& pattern_publish_entries() const {
        return pattern_publish_entries_;
    }

    // Throws std::logic_error when an invariant above does not hold for the given sessions.
    void check_invariants(std::span<const PubSubSession* const> sessions) const;

private:
    using Table = SwissTable<std::string, SubscriberSet, StringTableHash, StringTableEqual>;

    bool enqueue(PubSubSession& session, std::string_view frame);
    void deliver_to_set(const SubscriberSet& set, std::uint8_t forms, std::uint64_t excluded_edge_id,
                        std::int64_t& count);
    void deliver_to_aggregates(const SubscriberSet& set, std::string_view name, bool pattern,
                               std::string_view channel, std::string_view message,
                               std::uint64_t excluded_edge_id, std::int64_t& count);
    void erase_pattern_publish_entry(std::uint32_t index);
    // Takes the session out of the name's set (dropping an emptied entry); false when it was not
    // a member. `listed` receives the name's place in the session's list.
    bool leave(Table& table, std::string_view name, bool pattern, PubSubSession& session,
               std::uint32_t* listed = nullptr);
    void credit(PubSubSession& session, std::int64_t amount);
    void execute_pubsub_subcommand(PubSubSession& session, const Command& command, std::string& out);

    Table channels_;
    Table patterns_;
    std::vector<PatternPublishEntry> pattern_publish_entries_;
    std::vector<PubSubSession*> overflowed_sessions_;
    std::string resp2_frame_;
    std::string resp3_frame_;
    std::string sbe_frame_;
    std::uint64_t publish_epoch_ = 0;
    void* hook_context_ = nullptr;
    SubscriptionHook hook_ = nullptr;
};

}  // namespace skelda::core::detail
