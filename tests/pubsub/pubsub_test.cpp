/*
 * Tests the Pub/Sub registry through the bytes and counts it gives back. Commands run through a
 * fixture that owns the sessions and checks the registry's invariants after each one.
 * Acknowledgements come back in an output string, while published messages land in each session's
 * own queue, which the tests drain. Small cases fix the exact wire bytes for RESP2, RESP3 and SBE
 * sessions. Two longer tests with fixed random seeds compare the registry with a simple model: one
 * uses single names and publishing, the other many names per request and the order of each
 * session's list.
 */
#include "pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace skelda::core::detail {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t kQueueBytes = 64 * 1024;

// Takes the queued frames, one string each, and leaves the queue empty. Acknowledgements do not
// show up here, since they are written to the command's output string.
std::vector<std::string> drain(PubSubSession& s) {
    std::vector<std::string> frames;
    while (auto r = s.queue.front()) {
        frames.emplace_back(r->payload);
        s.queue.pop_front(r->payload.size());
    }
    return frames;
}

// Four bytes, lowest first: 27 becomes 1B 00 00 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// Spells out a push frame by hand, so the expected bytes do not come from the library's own
// encoder. The length leaves out its own 4 bytes; the fixed 25 are 8 of header, 1 of kind, 4 of
// count and three 4-byte string lengths. An acknowledgement for "ch" therefore has length 27 and
// takes 31 bytes.
std::string sbe_push(std::uint8_t kind, std::uint32_t count, std::string_view pattern,
                     std::string_view channel, std::string_view payload) {
    std::string f = le32(static_cast<std::uint32_t>(25 + pattern.size() + channel.size() + payload.size()));
    // Four 16-bit header fields: 5, 12, 7 and 2. The 5 is the size of kind and count together. The
    // `s` suffix keeps the zero bytes, at which a plain C string would end.
    f += "\x05\x00\x0c\x00\x07\x00\x02\x00"s;
    f.push_back(static_cast<char>(kind));
    f += le32(count);
    f += le32(static_cast<std::uint32_t>(pattern.size())) + std::string(pattern);
    f += le32(static_cast<std::uint32_t>(channel.size())) + std::string(channel);
    f += le32(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
    return f;
}

// Holds a registry and the sessions used with it. Each session sits behind a unique_ptr, so the
// references that add() hands out stay valid while the vector grows. Members are destroyed in
// reverse order, so the sessions go before the registry.
struct Fixture {
    PubSubRegistry registry;
    std::vector<std::unique_ptr<PubSubSession>> sessions;

    PubSubSession& add(std::uint8_t mode, std::uint64_t queue_bytes = kQueueBytes) {
        sessions.push_back(std::make_unique<PubSubSession>(queue_bytes));
        sessions.back()->wire_mode = mode;
        return *sessions.back();
    }
    // Executes one command and returns its reply, after checking the invariants across the
    // fixture's sessions. Direct calls to the registry get no such check unless the test calls
    // check() itself.
    std::string run(PubSubSession& s, CommandType type, std::vector<std::string_view> args) {
        Command c;
        c.type = type;
        c.args = args;
        std::string out;
        registry.execute(s, c, out);
        check();
        return out;
    }
    // The registry is given the full list of sessions, so a session has to come from add() to take
    // part in the check.
    void check() const {
        std::vector<const PubSubSession*> all;
        for (const auto& s : sessions) all.push_back(s.get());
        registry.check_invariants(all);
    }
};

TEST(PubSubPatterns, ClassificationAndMatching) {
    struct Case {
        std::string pattern;
        PatternKind kind;
        std::vector<std::string> match;
        std::vector<std::string> no_match;
    };
    // The simple kinds need plain text around at most one `*`; a second `*`, a `?`, a `[` or a
    // backslash makes the pattern a glob, even "**". A lone `]`, `^` or `-` is ordinary text. A
    // class that is empty or never closed stands for its own characters, so "[a" matches "[a" and
    // not "a". A reversed range such as "[z-a]" matches nothing, and a trailing backslash matches
    // itself. An infix match may not overlap: "a*a" needs two letters.
    const std::vector<Case> cases = {
        {"*", PatternKind::match_all, {"", "x"}, {}},
        {"**", PatternKind::glob, {"", "abc"}, {}},
        {"", PatternKind::literal, {""}, {"a"}},
        {"news.*", PatternKind::prefix, {"news.", "news.x"}, {"news"}},
        {"*.log", PatternKind::suffix, {".log", "a.log"}, {"log"}},
        {"a*a", PatternKind::infix, {"aa", "aba"}, {"a"}},
        {"a]b", PatternKind::literal, {"a]b"}, {"ab"}},
        {"^x", PatternKind::literal, {"^x"}, {"x"}},
        {"a-b", PatternKind::literal, {"a-b"}, {"a"}},
        {"a\\*", PatternKind::glob, {"a*"}, {"ab", "a"}},
        {"h?llo", PatternKind::glob, {"hello"}, {"hllo"}},
        {"h[ae]llo", PatternKind::glob, {"hallo", "hello"}, {"hillo"}},
        {"h[^e]llo", PatternKind::glob, {"hallo"}, {"hello"}},
        {"h[a-b]llo", PatternKind::glob, {"hbllo"}, {"hcllo"}},
        {"[z-a]", PatternKind::glob, {}, {"a", "z", "m"}},
        {"[]a]", PatternKind::glob, {"[]a]"}, {"a", "]"}},
        {"[a", PatternKind::glob, {"[a"}, {"a"}},
        {"[^]", PatternKind::glob, {"[^]"}, {"x"}},
        {"x\\", PatternKind::glob, {"x\\"}, {"x"}},
        {"[a-]", PatternKind::glob, {"a", "-"}, {"b"}},
        {"[\\]]", PatternKind::glob, {"]"}, {"\\"}},
        {"[a\\-z]", PatternKind::glob, {"a", "-", "z"}, {"b"}},
        {"*a*b", PatternKind::glob, {"xaxb", "ab"}, {"xbxa"}},
        {"?*", PatternKind::glob, {"a"}, {""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PubSubRegistry::classify_pattern(c.pattern), c.kind) << c.pattern;
        for (const auto& t : c.match)
            EXPECT_TRUE(PubSubRegistry::glob_match(c.pattern, t)) << c.pattern << " ~ " << t;
        for (const auto& t : c.no_match)
            EXPECT_FALSE(PubSubRegistry::glob_match(c.pattern, t)) << c.pattern << " !~ " << t;
    }
    // Pattern and text are equal, so a literal comparison would succeed; the kind value 6 must
    // still give no match.
    EXPECT_FALSE(PubSubRegistry::match_classified(static_cast<PatternKind>(6), "x", "x"));
}

// A session whose wire form is undecided is answered in the RESP2 form. Unsubscribing with no
// names and nothing subscribed still gives one confirmation, with a null name: `_` in RESP3, `$-1`
// in RESP2.
TEST(PubSubAcks, ExactBytesInEachWireForm) {
    Fixture f;
    auto& r2 = f.add(kWireResp2);
    EXPECT_EQ(f.run(r2, CommandType::kSubscribe, {"ch"}), "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n");
    auto& r3 = f.add(kWireResp3);
    EXPECT_EQ(f.run(r3, CommandType::kUnsubscribe, {}), ">3\r\n$11\r\nunsubscribe\r\n_\r\n:0\r\n");
    auto& un = f.add(kWireUndecided);
    EXPECT_EQ(f.run(un, CommandType::kPunsubscribe, {}), "*3\r\n$12\r\npunsubscribe\r\n$-1\r\n:0\r\n");
    auto& sbe = f.add(kWireSbe);
    const std::string ack = f.run(sbe, CommandType::kSubscribe, {"ch"});
    EXPECT_EQ(ack.size(), 31u);
    EXPECT_EQ(ack, sbe_push(2, 1, "", "ch", ""));
    // The count covers both kinds: one channel and one pattern make 2.
    EXPECT_EQ(f.run(sbe, CommandType::kPsubscribe, {"p*"}), sbe_push(3, 2, "p*", "", ""));
}

TEST(PubSubAcks, CountsAndOrder) {
    Fixture f;
    auto& s = f.add(kWireResp2);
    // A repeated name changes nothing but is still acknowledged, so both replies say 1.
    EXPECT_EQ(f.run(s, CommandType::kSubscribe, {"a", "a"}),
              "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n");
    f.run(s, CommandType::kSubscribe, {"b", "c"});
    f.run(s, CommandType::kUnsubscribe, {"a"});
    // Removing 'a' moved 'c' into the first place.
    EXPECT_EQ(f.run(s, CommandType::kUnsubscribe, {}),
              "*3\r\n$11\r\nunsubscribe\r\n$1\r\nc\r\n:1\r\n*3\r\n$11\r\nunsubscribe\r\n$1\r\nb\r\n:0\r\n");
    EXPECT_EQ(f.registry.channel_count(), 0u);

    f.run(s, CommandType::kSubscribe, {"a"});
    // "x" was not subscribed; it is acknowledged all the same, and the count stays at 1 for "a".
    EXPECT_EQ(f.run(s, CommandType::kUnsubscribe, {"x"}), "*3\r\n$11\r\nunsubscribe\r\n$1\r\nx\r\n:1\r\n");
    EXPECT_EQ(f.run(s, CommandType::kPsubscribe, {"p*"}), "*3\r\n$10\r\npsubscribe\r\n$2\r\np*\r\n:2\r\n");
    // Without names and without channels of that kind: one acknowledgement with the total.
    auto& p = f.add(kWireResp2);
    f.run(p, CommandType::kPsubscribe, {"q*"});
    EXPECT_EQ(f.run(p, CommandType::kUnsubscribe, {}), "*3\r\n$11\r\nunsubscribe\r\n$-1\r\n:1\r\n");
    f.run(p, CommandType::kPunsubscribe, {"q*"});
    // Just "p*" of the first session is left, and it does not match "q1".
    EXPECT_EQ(f.registry.pattern_count(), 1u);
    EXPECT_EQ(f.registry.publish("q1", "m", 0), 0);
}

TEST(PubSubPublish, FramesPerFormAndCounts) {
    Fixture f;
    auto& r2 = f.add(kWireResp2);
    auto& r3 = f.add(kWireResp3);
    auto& sbe = f.add(kWireSbe);
    auto& both = f.add(kWireResp2);
    for (auto* s : {&r2, &r3, &sbe}) f.run(*s, CommandType::kSubscribe, {"news"});
    f.run(sbe, CommandType::kPsubscribe, {"n*"});
    f.run(both, CommandType::kSubscribe, {"news"});
    f.run(both, CommandType::kPsubscribe, {"n*", "*"});
    // One each for r2 and r3, two for sbe (the channel and "n*") and three for `both` (the
    // channel, "n*" and "*").
    EXPECT_EQ(f.registry.publish("news", "hi", 0), 7);
    EXPECT_EQ(drain(r2), std::vector<std::string>{"*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n"});
    EXPECT_EQ(drain(r3), std::vector<std::string>{">3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n"});
    // A session that matches in several ways gets one frame per match, the channel message first.
    EXPECT_EQ(drain(sbe), (std::vector<std::string>{sbe_push(0, 0, "", "news", "hi"),
                                                    sbe_push(1, 0, "n*", "news", "hi")}));
    EXPECT_EQ(drain(both),
              (std::vector<std::string>{"*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$2\r\nhi\r\n",
                                        "*4\r\n$8\r\npmessage\r\n$2\r\nn*\r\n$4\r\nnews\r\n$2\r\nhi\r\n",
                                        "*4\r\n$8\r\npmessage\r\n$1\r\n*\r\n$4\r\nnews\r\n$2\r\nhi\r\n"}));
    EXPECT_EQ(f.registry.publish("other", "x", 0), 1);  // only "*"
    EXPECT_EQ(f.registry.publish("zzz", std::string(100, 'p'), 0), 1);
    drain(both);
    // No names drops both patterns. The session keeps only "news", so the next publish to "zzz"
    // reaches nobody.
    f.run(both, CommandType::kPunsubscribe, {});
    EXPECT_EQ(f.registry.publish("zzz", "x", 0), 0);
    // Sequence numbers are shared with replies: each accepted push takes the next one.
    EXPECT_EQ(r2.next_sequence, 2u);
}

TEST(PubSubPublish, AggregatesAndEdgeExclusion) {
    Fixture f;
    auto& agg = f.add(kWireSbe);
    // An aggregate session adds the weights of its matching subscriptions to the publish count,
    // but receives a single frame. The weights are allocated before the first subscription.
    agg.aggregate = true;
    agg.subscription_weights = std::make_unique<SubscriptionWeights>();
    f.run(agg, CommandType::kSubscribe, {"news"});
    f.run(agg, CommandType::kPsubscribe, {"n*"});
    // "news" now weighs 3 and "n*" still has its initial 1, which makes 4; raising "n*" to 2 below
    // makes 5.
    EXPECT_TRUE(f.registry.set_bluefield_subscription_weight(agg, "news", false, 3));
    EXPECT_EQ(f.registry.publish("news", "m", 0), 4);
    EXPECT_TRUE(f.registry.set_bluefield_subscription_weight(agg, "n*", true, 2));
    EXPECT_EQ(f.registry.publish("news", "m", 0), 5);
    // One plain message frame per publish, whatever matched.
    EXPECT_EQ(drain(agg),
              (std::vector<std::string>{sbe_push(0, 0, "", "news", "m"), sbe_push(0, 0, "", "news", "m")}));
    // A weight of 0 is refused, and so is a name the session has not subscribed to.
    EXPECT_FALSE(f.registry.set_bluefield_subscription_weight(agg, "news", false, 0));
    EXPECT_FALSE(f.registry.set_bluefield_subscription_weight(agg, "other", false, 2));
    // Resubscribing resets the weight to 1.
    f.run(agg, CommandType::kUnsubscribe, {"news"});
    f.run(agg, CommandType::kSubscribe, {"news"});
    EXPECT_EQ(PubSubRegistry::bluefield_subscription_weight(agg, "news", false), 1u);

    auto& plain = f.add(kWireResp2);
    // Refused too: this session is not an aggregate and has not subscribed to "news" yet.
    EXPECT_FALSE(f.registry.set_bluefield_subscription_weight(plain, "news", false, 2));
    f.run(plain, CommandType::kSubscribe, {"news"});
    // Names are answered in request order and a repeated one is answered again, so three pairs
    // make an array of 6.
    EXPECT_EQ(f.run(plain, CommandType::kPubsub, {"numsub", "news", "none", "news"}),
              "*6\r\n$4\r\nnews\r\n:2\r\n$4\r\nnone\r\n:0\r\n$4\r\nnews\r\n:2\r\n");
    agg.edge_id = 7;
    plain.edge_id = 7;
    auto& publisher = f.add(kWireSbe);
    publisher.edge_id = 7;
    // The publisher shares edge id 7 with both subscribers, so they are skipped and the reply is
    // 0. Its length of 16 covers an 8-byte header and the count as 8 bytes.
    EXPECT_EQ(f.run(publisher, CommandType::kPublish, {"news", "x"}),
              "\x10\0\0\0\x08\0\x04\0\x07\0\x02\0\0\0\0\0\0\0\0\0"s);
    // Edge id 0 excludes nobody, so the subscribers on edge 7 are reached again.
    publisher.edge_id = 0;
    // plain counts 1; the aggregate its weights: 1 for the renewed "news", 2 for "n*".
    EXPECT_EQ(f.registry.publish("news", "x", publisher.edge_id), 1 + 1 + 2);
}

TEST(PubSubPublish, OverflowedReceiverIsDroppedAndNotCounted) {
    Fixture f;
    // A queue that takes one small frame: the second push of the same publish is refused.
    auto& slow = f.add(kWireResp2, 1);
    auto& fast = f.add(kWireResp2);
    f.run(slow, CommandType::kSubscribe, {"c"});
    f.run(slow, CommandType::kPsubscribe, {"c*"});
    f.run(fast, CommandType::kSubscribe, {"c"});
    // Each frame holds half the capacity as payload plus its own framing, so one fits and two do
    // not. `slow` matches twice, through "c" and "c*".
    const std::string big(slow.queue.capacity() / 2, 'x');
    // `slow` took the first frame, yet it does not count once the second is refused; the 1 is
    // `fast`.
    EXPECT_EQ(f.registry.publish("c", big, 0), 1);
    EXPECT_TRUE(slow.overflowed);
    // Dropping the receiver also ends its subscriptions and empties its queue, so the frame it had
    // accepted is gone as well.
    EXPECT_EQ(slow.channel_count + slow.pattern_count, 0u);
    EXPECT_TRUE(slow.queue.empty());
    EXPECT_EQ(drain(fast).size(), 1u);
    EXPECT_EQ(f.registry.pattern_count(), 0u);
    EXPECT_EQ(f.registry.publish("c", "m", 0), 1);
    // publish() was called directly, not through run(), so the invariants are checked here.
    f.check();
}

TEST(PubSubCommands, PubsubSubcommandsAndErrors) {
    Fixture f;
    auto& s = f.add(kWireResp2);
    f.run(s, CommandType::kSubscribe, {"alpha", "beta", "apple"});
    auto& t = f.add(kWireResp2);
    f.run(t, CommandType::kPsubscribe, {"a*"});
    auto& u = f.add(kWireResp2);
    f.run(u, CommandType::kPsubscribe, {"a*"});
    // Runs PUBSUB and collects the bulk strings in the reply. For "$5\r\nalpha" it reads 5, takes
    // that many bytes after the line end and goes on behind them, so a `$` inside a name would not
    // be taken for the start of another string. Returning a set leaves the order of the names
    // open.
    auto names = [&](std::vector<std::string_view> args) {
        std::string out = f.run(s, CommandType::kPubsub, args);
        std::set<std::string> found;
        std::size_t at = 0;
        while ((at = out.find("$", at)) != std::string::npos) {
            const std::size_t eol = out.find("\r\n", at);
            const std::size_t len = std::stoul(out.substr(at + 1, eol - at - 1));
            found.insert(out.substr(eol + 2, len));
            at = eol + 2 + len;
        }
        return found;
    };
    EXPECT_EQ(names({"CHANNELS"}), (std::set<std::string>{"alpha", "beta", "apple"}));
    EXPECT_EQ(names({"channels", "**"}), (std::set<std::string>{"alpha", "beta", "apple"}));
    EXPECT_EQ(names({"ChAnNeLs", "a*"}), (std::set<std::string>{"alpha", "apple"}));
    // Two sessions hold "a*", yet the answer is 1: distinct patterns are counted, not
    // subscriptions.
    EXPECT_EQ(f.run(s, CommandType::kPubsub, {"NuMpAt"}), ":1\r\n");
    EXPECT_EQ(f.run(s, CommandType::kPubsub, {"numsub"}), "*0\r\n");
    EXPECT_EQ(f.run(s, CommandType::kPubsub, {"channels", "a", "b"}),
              "-ERR wrong number of arguments for 'pubsub|channels' command\r\n");
    EXPECT_EQ(f.run(s, CommandType::kPubsub, {"numpat", "x"}),
              "-ERR wrong number of arguments for 'pubsub|numpat' command\r\n");
    // A subcommand has to match in full, apart from letter case: one letter too few, or one too
    // many as below, makes it unknown.
    EXPECT_EQ(f.run(s, CommandType::kPubsub, {"channel"}), "-ERR unknown PUBSUB subcommand\r\n");
    EXPECT_EQ(f.run(s, CommandType::kPubsub, {"numsubs"}), "-ERR unknown PUBSUB subcommand\r\n");
    EXPECT_EQ(f.run(s, CommandType::kSubscribe, {}), "-ERR SUBSCRIBE requires at least one channel\r\n");
    auto& sbe = f.add(kWireSbe);
    // Length 12 covers the 8-byte header and a 4-byte group header that announces zero entries.
    EXPECT_EQ(f.run(sbe, CommandType::kPubsub, {"numsub"}), "\x0c\0\0\0\0\0\x0d\0\x07\0\x02\0\x04\0\0\0"s);
    // The length is 8 bytes of header, 8 for two string lengths, 3 for "ERR" and 40 for the text,
    // 59 in total.
    EXPECT_EQ(f.run(sbe, CommandType::kPsubscribe, {}), le32(8 + 8 + 3 + 40) + "\0\0\x03\0\x07\0\x02\0"s +
                                                            le32(3) + "ERR" + le32(40) +
                                                            "PSUBSCRIBE requires at least one pattern");
    // Once both holders of "a*" have left, the pattern itself is gone and the count falls to 0.
    f.run(t, CommandType::kPunsubscribe, {});
    f.run(u, CommandType::kPunsubscribe, {});
    EXPECT_EQ(f.run(s, CommandType::kPubsub, {"numpat"}), ":0\r\n");
}

TEST(PubSubModel, RandomSequencesAgainstReference) {
    // With a fixed seed, a failing step number can be reached again by running the same test.
    std::mt19937_64 rng(42);
    Fixture f;
    // Six sessions share the mode values 0 to 3, so values 0 and 1 occur twice.
    for (int i = 0; i < 6; ++i) f.add(static_cast<std::uint8_t>(i % 4));
    // The empty string is a valid channel name here. "x" serves as both a channel and a pattern,
    // which the registry has to keep apart.
    const std::vector<std::string> channels = {"a", "b", "ab", "news.x", "", "x"};
    const std::vector<std::string> patterns = {"*", "a*", "*b", "n?ws.*", "[ab]", "x"};
    // Sets are enough for this model, because subscribing twice to the same name changes nothing.
    std::map<const PubSubSession*, std::set<std::string>> subs, psubs;
    for (int step = 0; step < 4000; ++step) {
        PubSubSession& s = *f.sessions[rng() % f.sessions.size()];
        const int op = static_cast<int>(rng() % 6);
        std::string out;
        if (op == 0) {
            std::string_view c = channels[rng() % channels.size()];
            f.registry.subscribe(s, std::span(&c, 1), false, out);
            subs[&s].insert(std::string(c));
        } else if (op == 1) {
            std::string_view p = patterns[rng() % patterns.size()];
            f.registry.subscribe(s, std::span(&p, 1), true, out);
            psubs[&s].insert(std::string(p));
        } else if (op == 2) {
            std::string_view c = channels[rng() % channels.size()];
            f.registry.unsubscribe(s, std::span(&c, 1), false, out);
            subs[&s].erase(std::string(c));
        } else if (op == 3) {
            subs[&s].clear();
            psubs[&s].clear();
            // No names means all subscriptions of one kind, hence one call for each kind.
            f.registry.unsubscribe(s, {}, false, out);
            f.registry.unsubscribe(s, {}, true, out);
        } else if (op == 4) {
            // A removed session stays in the fixture and may subscribe again in a later step.
            f.registry.remove(s);
            subs[&s].clear();
            psubs[&s].clear();
        } else {
            const std::string& c = channels[rng() % channels.size()];
            std::int64_t expected = 0;
            // Queues are emptied first, so the drains after the publish show that publish alone. A
            // session adds 1 for the channel and 1 per matching pattern: one that holds "ab", "a*"
            // and "*b" adds 3 for a message on "ab".
            for (const auto& session : f.sessions) {
                drain(*session);
                expected += subs[session.get()].count(c);
                for (const auto& p : psubs[session.get()]) expected += PubSubRegistry::glob_match(p, c);
            }
            ASSERT_EQ(f.registry.publish(c, "m", 0), expected) << "step " << step;
            for (const auto& session : f.sessions) {
                // The total could be right with frames in the wrong queues, so each session's
                // share is checked as well.
                std::size_t want = subs[session.get()].count(c);
                for (const auto& p : psubs[session.get()]) want += PubSubRegistry::glob_match(p, c);
                ASSERT_EQ(drain(*session).size(), want);
            }
        }
        // Checked after each step, including those that only published and must leave the
        // subscriptions alone.
        ASSERT_EQ(s.channel_count, subs[&s].size());
        ASSERT_EQ(s.pattern_count, psubs[&s].size());
        f.check();
    }
}

// Requests naming many names at once, repeats included, on sessions that share the names: every
// confirmation carries the count after its own change, and UNSUBSCRIBE with no names confirms in
// the order that removals (the last name moving into the freed place) left the session's list.
TEST(PubSubAcks, ManyNamesPerRequestAgainstAModelList) {
    // The expected state of one session. The `pattern` flag is the list index, so 0 holds channels
    // and 1 holds patterns. Order matters, since the session's own lists must equal these.
    struct Model {
        std::vector<std::string> lists[2];  // channels, patterns
        std::uint64_t total() const { return lists[0].size() + lists[1].size(); }
    };
    // Builds one expected acknowledgement. A null `name` gives the form used when a request
    // without names finds an empty list.
    auto ack = [](bool resp3, std::string_view kind, const std::string* name, std::uint64_t count) {
        std::string a = resp3 ? ">3\r\n" : "*3\r\n";
        a += "$" + std::to_string(kind.size()) + "\r\n" + std::string(kind) + "\r\n";
        a += name ? "$" + std::to_string(name->size()) + "\r\n" + *name + "\r\n" : (resp3 ? "_\r\n" : "$-1\r\n");
        return a + ":" + std::to_string(count) + "\r\n";
    };
    std::mt19937_64 rng(7);
    Fixture f;
    // More sessions than a set walks before it keeps a table, on a pool small enough to share.
    constexpr std::size_t kSessions = SubscriberSet::kScanMembers + 4;
    std::vector<Model> models(kSessions);
    for (std::size_t i = 0; i < kSessions; ++i) f.add(i % 3 == 1 ? kWireResp3 : kWireResp2);
    std::vector<std::string> pool;
    // Each third name ends in `*`: n0*, n1, n2, n3*. The same pool supplies channels and patterns,
    // so a name can be in both lists of a session.
    for (int i = 0; i < 600; ++i) pool.push_back("n" + std::to_string(i) + (i % 3 == 0 ? "*" : ""));
    for (int step = 0; step < 600; ++step) {
        const std::size_t who = rng() % kSessions;
        PubSubSession& s = *f.sessions[who];
        Model& m = models[who];
        const bool resp3 = s.wire_mode == kWireResp3;
        const bool pattern = rng() % 2 == 1;
        auto& list = m.lists[pattern];
        const int op = static_cast<int>(rng() % 5);  // 0-1 subscribe, 2-3 unsubscribe names, 4 none
        std::vector<std::string> names;
        // Between 1 and 400 names per request, enough against a pool of 600 for repeats to occur
        // by chance too.
        const std::size_t n = 1 + rng() % 400;
        for (std::size_t i = 0; i < n; ++i) {
            // A repeat within the call now and then, and names of the session's own list.
            if (i > 0 && rng() % 8 == 0) names.push_back(names[rng() % names.size()]);
            else if (!list.empty() && op >= 2 && rng() % 2 == 0) names.push_back(list[rng() % list.size()]);
            else names.push_back(pool[rng() % pool.size()]);
        }
        std::string expected;
        CommandType type;
        if (op <= 1) {
            type = pattern ? CommandType::kPsubscribe : CommandType::kSubscribe;
            for (const auto& name : names) {
                // A name already in the list leaves it as it is but is still confirmed, with the
                // unchanged total.
                if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
                expected += ack(resp3, pattern ? "psubscribe" : "subscribe", &name, m.total());
            }
        } else {
            type = pattern ? CommandType::kPunsubscribe : CommandType::kUnsubscribe;
            const std::string_view kind = pattern ? "punsubscribe" : "unsubscribe";
            if (op == 4) {
                names.clear();
                if (list.empty()) expected += ack(resp3, kind, nullptr, m.total());
                std::vector<std::string> walked;
                // After the swap the session's list is empty, so total() covers the other kind
                // alone and the names still to go are added by hand. With 3 channels and 2
                // patterns, dropping the channels gives confirmations with 4, 3 and 2.
                walked.swap(list);
                for (std::size_t i = 0; i < walked.size(); ++i)
                    expected += ack(resp3, kind, &walked[i], m.total() + walked.size() - i - 1);
            } else {
                for (const auto& name : names) {
                    const auto it = std::find(list.begin(), list.end(), name);
                    // `names` holds copies, so changing the list does not affect `name`. If the
                    // name was in the last place, it is moved onto itself and then popped, so its
                    // value no longer matters. A name not in the list is confirmed without a
                    // change.
                    if (it != list.end()) {
                        *it = std::move(list.back());
                        list.pop_back();
                    }
                    expected += ack(resp3, kind, &name, m.total());
                }
            }
        }
        // The views point into `names`, which must stay unchanged until run() returns.
        const std::vector<std::string_view> views(names.begin(), names.end());
        ASSERT_EQ(f.run(s, type, views), expected) << "step " << step;
        // Compared as ordered lists: removing by shifting the later names down would keep the same
        // names but fail here.
        ASSERT_EQ(s.subscribed_channels, m.lists[0]);
        ASSERT_EQ(s.subscribed_patterns, m.lists[1]);
    }
}

}  // namespace
}  // namespace skelda::core::detail
