/*
 * Runs commands on an in-process leader and compares the replication mutations it queues in
 * pending with the writes a follower must repeat to reach the same state. The usual path is setup
 * commands, pending cleared, one command run, then the queued payloads turned back into text and
 * compared in order. Two further tables check the reply parsers: which members SPOP removed, and
 * whether a forwarded write's reply is one complete value. The PartWay fixture lowers the memory
 * ceiling so that writes stop in the middle, and the last test ships the result to a second Store.
 */
#include "replication/replication_mutations.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "replication/replication_apply.h"
#include "replication/replication_fixture.h"

namespace skelda::core {
namespace {

using testing::Leader;
using testing::readable;
using Words = std::vector<std::string>;

// "{T:key}" in an expectation stands for the key's absolute deadline after the command.
std::string expand(const Store& store, std::string text) {
    // The search restarts at the front after each replacement and ends because a number cannot
    // contain "{T:". In "PEXPIREAT k {T:k}", at is 12 and end is 16, so the key is the one
    // character at 15 and five characters are replaced. Every token needs its closing brace.
    for (std::size_t at = text.find("{T:"); at != std::string::npos; at = text.find("{T:")) {
        const std::size_t end = text.find('}', at);
        const std::string key = text.substr(at + 3, end - at - 3);
        text.replace(at, end - at + 1, std::to_string(store.expiretime_ms(key)));
    }
    return text;
}

// One row of the table. The setup commands run first and their mutations are thrown away; expected
// is the complete ordered list for command alone, so an empty list means that nothing may be
// queued.
struct Case {
    const char* name;
    std::vector<Words> setup;
    Words command;
    std::vector<std::string> expected;
};

TEST(ReplicationMutations, EachCommandReplicatesTheStateItLeft) {
    // Results are sent, not operations: INCR on a stored 5 must arrive as SET k 6, followed by the
    // deadline as an absolute PEXPIREAT. Commands expected as sent keep even their letter case, as
    // the lpush row shows. Rows that end in a refusal or an error reply expect an empty list.
    const std::vector<Case> cases = {
        {"INCR with expiry",
         {{"SET", "k", "5", "EX", "100"}},
         {"INCR", "k"},
         {"SET k 6", "PEXPIREAT k {T:k}"}},
        {"INCR without expiry", {}, {"INCR", "k"}, {"SET k 1"}},
        {"SET of an integer-looking value keeps its text", {}, {"SET", "k", "007"}, {"SET k 007"}},
        {"APPEND sends the whole value", {{"SET", "k", "ab"}}, {"APPEND", "k", "cd"}, {"SET k abcd"}},
        {"GETDEL deletes", {{"SET", "k", "v"}}, {"GETDEL", "k"}, {"DEL k"}},
        {"SETNX on an existing key", {{"SET", "k", "v"}}, {"SETNX", "k", "w"}, {}},
        {"SETNX on a new key", {}, {"SETNX", "k", "w"}, {"SET k w"}},
        {"MSETNX refused", {{"SET", "b", "1"}}, {"MSETNX", "a", "1", "b", "2"}, {}},
        {"MSET", {}, {"MSET", "a", "1", "b", "2"}, {"SET a 1", "SET b 2"}},
        {"HSETNX refused", {{"HSET", "h", "f", "v"}}, {"HSETNX", "h", "f", "w"}, {}},
        {"DEL of a missing key", {{"SET", "k1", "v"}}, {"DEL", "k1", "k2"}, {"DEL k1", "DEL k2"}},
        {"EXPIRE", {{"SET", "k", "v"}}, {"EXPIRE", "k", "100"}, {"PEXPIREAT k {T:k}"}},
        {"PERSIST", {{"SET", "k", "v", "EX", "100"}}, {"PERSIST", "k"}, {"PERSIST k"}},
        {"EXPIRE in the past deletes", {{"SET", "k", "v"}}, {"EXPIRE", "k", "-1"}, {"DEL k"}},
        {"HSET pairs", {}, {"HSET", "h", "a", "x", "b", "y"}, {"HSET h a x", "HSET h b y"}},
        {"HDEL named twice",
         {{"HSET", "h", "a", "x", "b", "y"}},
         {"HDEL", "h", "a", "a"},
         {"HDEL h a", "HDEL h a"}},
        {"HINCRBYFLOAT", {}, {"HINCRBYFLOAT", "h", "f", "1.5"}, {"HSET h f 1.5"}},
        {"ZADD with options",
         {},
         {"ZADD", "z", "NX", "ch", "1", "a", "2.5", "b"},
         {"ZADD z 1 a", "ZADD z 2.5 b"}},
        {"ZADD INCR", {{"ZADD", "z", "1", "a"}}, {"ZADD", "z", "INCR", "5", "a"}, {"ZADD z 6 a"}},
        {"ZADD with an unpaired score", {}, {"ZADD", "z", "1", "a", "2"}, {}},
        {"ZINCRBY", {}, {"ZINCRBY", "z", "2", "m"}, {"ZADD z 2 m"}},
        {"ZREM of the last member", {{"ZADD", "z", "1", "m"}}, {"ZREM", "z", "m"}, {"ZREM z m"}},
        {"ZADD on a packed key",
         {{"SKELDA.PACKED_INT32_FLOAT32.ZADD", "p", "1", "7"}},
         {"ZADD", "p", "2", "8"},
         {"SKELDA.PACKED_INT32_FLOAT32.ZADD p 2 8"}},
        {"packed prefix is forwarded as sent",
         {},
         {"skelda.packed_uuid_float32.zadd", "p", "1", "00112233-4455-6677-8899-aabbccddeeff"},
         {"skelda.packed_uuid_float32.zadd p 1 00112233-4455-6677-8899-aabbccddeeff"}},
        {"SADD and SREM", {{"SADD", "s", "a"}}, {"SREM", "s", "a", "b"}, {"SREM s a", "SREM s b"}},
        {"SPOP of a single member", {{"SADD", "s", "a"}}, {"SPOP", "s"}, {"SREM s a"}},
        {"SPOP of a missing key", {}, {"SPOP", "s", "2"}, {}},
        {"SKELDA.ZWINDOW forwards and sends the deadline",
         {},
         {"SKELDA.ZWINDOW", "w", "5", "60", "10", "m"},
         {"SKELDA.ZWINDOW w 5 60 10 m", "PEXPIREAT w {T:w}"}},
        {"list writes are forwarded as sent", {}, {"lpush", "l", "a", "b"}, {"lpush l a b"}},
        {"a collection's deadline follows its items",
         {{"SADD", "s", "a"}, {"EXPIRE", "s", "100"}},
         {"SADD", "s", "b"},
         {"SADD s b", "PEXPIREAT s {T:s}"}},
        {"a forwarded write's deadline follows it",
         {{"RPUSH", "l", "a"}, {"EXPIRE", "l", "100"}},
         {"LPUSH", "l", "b"},
         {"LPUSH l b", "PEXPIREAT l {T:l}"}},
        {"RENAME is forwarded", {{"SET", "a", "1"}}, {"RENAME", "a", "b"}, {"RENAME a b"}},
        {"error reply: WRONGTYPE", {{"HSET", "h", "f", "v"}}, {"INCR", "h"}, {}},
        {"error reply: not an integer", {{"SET", "k", "abc"}}, {"INCR", "k"}, {}},
        {"error reply on a forwarded write", {{"SET", "k", "v"}}, {"LPUSH", "k", "a"}, {}},
    };
    for (const Case& c : cases) {
        // A new leader for each row keeps keys and deadlines of one case from reaching the next.
        Leader leader;
        for (const Words& w : c.setup) leader.run(w);
        leader.pending.clear();
        leader.run(c.command);
        // An error in the builder could otherwise look like a command that rightly sends nothing,
        // so both error texts are checked before the list is compared.
        EXPECT_EQ(leader.builder_error, "") << c.name;
        EXPECT_EQ(leader.count_mismatch, "") << c.name;
        std::vector<std::string> expected;
        // Expanded after the command has run, because the token stands for the deadline that the
        // command left in the store.
        for (const std::string& e : c.expected) expected.push_back(expand(leader.store, e));
        EXPECT_EQ(leader.pending_readable(), expected) << c.name;
    }
}

TEST(ReplicationMutations, SpopWithACountReplicatesEveryPoppedMemberInReplyOrder) {
    Leader leader;
    leader.run({"SADD", "s", "a", "b", "c"});
    leader.pending.clear();
    // The test cannot know in advance which two of the three members are popped, so it reads them
    // from the reply and builds the expectation from that.
    const std::string reply = leader.run({"SPOP", "s", "2"});
    // A string_view owns no bytes, so the reply stays in a named string for as long as members is
    // used.
    const std::vector<std::string_view> members = decode_spop_reply(reply);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(leader.pending_readable(), (std::vector<std::string>{"SREM s " + std::string(members[0]),
                                                                   "SREM s " + std::string(members[1])}));
}

TEST(ReplicationMutations, CompactionKeysNameTheItem) {
    Leader leader;
    leader.run({"HSET", "user", "name", "x"});
    leader.run({"lpush", "l", "a"});
    ASSERT_EQ(leader.pending.size(), 2u);
    // The key is a byte 3 followed by three parts, each behind a four-byte little-endian length: 1
    // + 3 * (4 + 4) = 25 bytes. The explicit 25 is needed because the zero bytes would otherwise
    // end the literal early. The value "x" is not part of it, so two writes to the same field
    // share a key.
    EXPECT_EQ(leader.pending[0].compaction_key,
              std::string("\x03\x04\x00\x00\x00HSET\x04\x00\x00\x00user\x04\x00\x00\x00name", 25));
    // A forwarded list write names no single item that a later write could replace, so its
    // compaction key stays empty.
    EXPECT_TRUE(leader.pending[1].compaction_key.empty());
}

TEST(ReplicationMutations, ClaimReplicatesOnlyAClaim) {
    Leader leader;
    const std::string claimed = leader.run({"SKELDA.CLAIM", "lock", "other", "me", "60000"});
    ASSERT_EQ(claimed, "$7\r\nCLAIMED\r\n");
    // The claim queues two mutations; only the text of the first is compared here.
    ASSERT_EQ(leader.pending.size(), 2u);
    EXPECT_EQ(readable(leader.pending[0].payload), "SET lock me");
    leader.pending.clear();
    // The lock is now held by "me", so this claim changes nothing and must leave pending empty.
    leader.run({"SKELDA.CLAIM", "lock", "other", "you", "60000"});
    EXPECT_TRUE(leader.pending.empty());
}

TEST(ReplicationMutations, SpopRepliesAreReadStrictly) {
    // The expected members are views of string literals, which live for the whole program, so
    // copying a row into the vector cannot leave them dangling.
    struct ReplyCase {
        std::string reply;
        std::vector<std::string_view> members;
        bool ok;
    };
    // Bodies are taken by their announced length: "$3" followed by "a", CR LF and the closing CR
    // LF is the three-byte member "a\r\n". A null is accepted as the whole reply but refused as an
    // array element, and bytes after the value or a count with too few elements are refused too.
    const std::vector<ReplyCase> cases = {
        {"$1\r\na\r\n", {"a"}, true},
        {"$-1\r\n", {}, true},
        {"_\r\n", {}, true},
        {"*0\r\n", {}, true},
        {"*2\r\n$1\r\na\r\n$2\r\nbc\r\n", {"a", "bc"}, true},
        {std::string("$3\r\na\r\n\r\n", 9), {"a\r\n"}, true},
        {":1\r\n", {}, false},
        {"*-1\r\n", {}, false},
        {"$1\r\na\r\nx", {}, false},
        {"$5\r\na\r\n", {}, false},
        {"$1\r\nab\r\n", {}, false},
        {"*2\r\n$1\r\na\r\n", {}, false},
        {"*1\r\n$-1\r\n", {}, false},
        {"*99999999999\r\n", {}, false},
        {"$99999999999999999999\r\n", {}, false},
        {"", {}, false},
    };
    for (const ReplyCase& c : cases) {
        if (c.ok) {
            EXPECT_EQ(decode_spop_reply(c.reply), c.members) << c.reply;
            continue;
        }
        // A plain try block is used because the message text is checked as well as the exception
        // type.
        try {
            (void)decode_spop_reply(c.reply);
            // Reached only when decoding returned normally. ADD_FAILURE records the failure
            // without throwing, so the remaining rows still run.
            ADD_FAILURE() << "accepted " << c.reply;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "could not decode SPOP result for replication") << c.reply;
        }
    }
}

// A forwarded write is sent as a command only when its reply is one complete value. The quick
// walk must never accept what the reader refuses, and must itself settle the replies writes give.
TEST(ReplicationMutations, QuickReplyCheckNeverAcceptsWhatTheReaderRefuses) {
    // The three possible outcomes for the two checks: quick means both accept, reader_only means
    // the quick walk gives up but the full reader accepts, and refused means neither accepts.
    enum class Verdict { quick, reader_only, refused };
    struct ReplyCase {
        std::string reply;
        Verdict verdict;
    };
    using V = Verdict;
    // The rows mark the quick walk's limit at 18 digits: a 19-digit number is left to the reader
    // even when it is just 3 with leading zeros. Map counts are pairs, so "%2" needs four values:
    // a, 1, b and the nested map. The row with three huge array headers guards the count of values
    // still owed, whose sum would pass 64 bits.
    const std::vector<ReplyCase> cases = {
        {"+OK\r\n", V::quick},
        {"+a\rb\r\n", V::quick},  // a lone CR belongs to the line
        {"-ERR no\r\n", V::quick},
        {":0\r\n", V::quick},
        {":-0\r\n", V::quick},
        {":-123456789012345678\r\n", V::quick},
        {"$3\r\nabc\r\n", V::quick},
        {"$0\r\n\r\n", V::quick},
        {"$4\r\na\r\nb\r\n", V::quick},  // CR LF inside a body
        {"$-1\r\n", V::quick},
        {"*-1\r\n", V::quick},
        {"*0\r\n", V::quick},
        {"_\r\n", V::quick},
        {",1.5\r\n", V::quick},
        {",-inf\r\n", V::quick},
        {"#t\r\n", V::quick},
        {"(123456789012345678901234567890\r\n", V::quick},
        {"=8\r\ntxt:abcd\r\n", V::quick},
        {"!3\r\nerr\r\n", V::quick},
        {"*2\r\n$8\r\nmember:1\r\n$3\r\n1.5\r\n", V::quick},  // ZPOPMIN, RESP2
        {"*2\r\n$8\r\nmember:1\r\n,1.5\r\n", V::quick},     // ZPOPMIN, RESP3
        {"*2\r\n*2\r\n$1\r\na\r\n,1\r\n*2\r\n$1\r\nb\r\n,2\r\n", V::quick},
        {"*2\r\n$1\r\nk\r\n*3\r\n$1\r\na\r\n$-1\r\n*0\r\n", V::quick},
        {"*2\r\n-ERR x\r\n:1\r\n", V::quick},
        {"%2\r\n$1\r\na\r\n:1\r\n+b\r\n%1\r\n_\r\n#f\r\n", V::quick},
        {"%0\r\n", V::quick},
        {"|1\r\n+k\r\n+v\r\n", V::quick},
        {"~2\r\n+a\r\n(1\r\n", V::quick},
        {">1\r\n~-1\r\n", V::quick},
        // Numbers the reader takes only as a whole line.
        {":1234567890123456789\r\n", V::reader_only},
        {":-9223372036854775808\r\n", V::reader_only},
        {"$0000000000000000003\r\nabc\r\n", V::reader_only},
        {"*0000000000000000001\r\n:1\r\n", V::reader_only},
        // Not one complete value.
        {"", V::refused},
        {"+OK\r\n+OK\r\n", V::refused},
        {"+OK\r\nx", V::refused},
        {"+OK\r", V::refused},
        {":\r\n", V::refused},
        {":+1\r\n", V::refused},
        {":1x\r\n", V::refused},
        {":9223372036854775808\r\n", V::refused},
        {"$3\r\nabcd\r\n", V::refused},
        {"$3\r\nab\r\n", V::refused},
        {"$3\r\nabcXY", V::refused},
        {"*3\r\n:1\r\n", V::refused},
        {"*1\r\n:1\r\n:2\r\n", V::refused},
        {"*999999999999999999\r\n:1\r\n", V::refused},
        {"*9223372036854775807\r\n*9223372036854775807\r\n*9223372036854775807\r\n", V::refused},
        {"%-1\r\n", V::refused},
        {"%999999999999999999\r\n", V::refused},
        {"%1\r\n:1\r\n", V::refused},
        {"?x\r\n", V::refused},
        {"*1\r\n.x\r\n", V::refused},
    };
    for (const ReplyCase& c : cases) {
        const std::string_view reply = c.reply;
        EXPECT_EQ(detail::is_one_complete_reply(reply), c.verdict != V::refused) << reply;
        EXPECT_EQ(detail::proves_one_complete_reply(reply), c.verdict == V::quick) << reply;
        // Refused rows skip the truncation loop, since a prefix of a refused reply can be
        // complete: "+OK\r\n" is the start of "+OK\r\nx".
        if (c.verdict == V::refused) continue;
        // A complete value cut short at any byte is refused by both.
        for (std::size_t n = 0; n < reply.size(); ++n) {
            // n starts at 0 and stops one short of the size, so the empty text is tried and the
            // whole value is not.
            const std::string_view cut = reply.substr(0, n);
            EXPECT_FALSE(detail::is_one_complete_reply(cut)) << reply << " cut to " << n;
            EXPECT_FALSE(detail::proves_one_complete_reply(cut)) << reply << " cut to " << n;
        }
    }
}

// Writes that the memory ceiling stops part-way: whatever the leader kept must reach the
// follower, although the client was told OOM.
class PartWay : public ::testing::Test {
protected:
    // Every part-way write, the refused ones included, is counted as the builder builds it.
    void TearDown() override { EXPECT_EQ(leader.count_mismatch, ""); }

    // Runs `command` with the ceiling a little above the current usage; the reply must be OOM.
    void run_under_ceiling(const Words& command, std::uint64_t headroom) {
        // Mutations of earlier commands are dropped, so afterwards pending holds what this command
        // alone queued.
        leader.pending.clear();
        // The limit is set relative to current usage, so the headroom means the same whatever the
        // test stored before.
        leader.store.memory_ceiling().limit = leader.store.tracked_usage() + headroom;
        reply = leader.run(command);
        // The ceiling is lifted again so that later setup commands in the same test can run to the
        // end.
        leader.store.memory_ceiling().limit = 0;
    }
    // Builds a long command from a head. With pairs, a number goes before each item and serves as
    // score, index or field: many({"ZADD", "p"}, 2, "m", true) gives ZADD p 0 m0... 1 m1..., each
    // item ending in 40 x characters.
    static Words many(Words head, int n, const char* prefix, bool pairs) {
        for (int i = 0; i < n; ++i) {
            if (pairs) head.push_back(std::to_string(i));
            head.push_back(prefix + std::to_string(i) + std::string(40, 'x'));
        }
        return head;
    }
    Leader leader;
    std::string reply;
};

TEST_F(PartWay, StateBasedWriteSendsEveryNamedItem) {
    leader.run({"SADD", "s", "seed"});
    // The 2000 members hold more than 80,000 bytes of text against 32,000 bytes of headroom, so
    // they cannot all fit.
    run_under_ceiling(many({"SADD", "s"}, 2000, "m", false), 32000);
    ASSERT_EQ(reply.rfind("-OOM", 0), 0u) << reply;
    // The seed member was there before the write and is not counted.
    const std::uint64_t kept = leader.store.scard("s") - 1;
    // Together the two bounds prove that the write really stopped part-way; with none or all of
    // the members kept, the test would show nothing.
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, 2000u);
    // One mutation per named member: SADD for those that landed, SREM for the others.
    ASSERT_EQ(leader.pending.size(), 2000u);
    std::uint64_t adds = 0;
    // rfind with position 0 tests for a prefix, and the comparison adds 1 or 0 to the sum.
    for (const ReplicationMutation& m : leader.pending) adds += readable(m.payload).rfind("SADD", 0) == 0;
    EXPECT_EQ(adds, kept);
}

// A forwarded write unwound after it changed the Store (its reply is empty): the builder is
// handed that situation directly, as the execution frame would hand it over.
TEST_F(PartWay, ForwardedWriteSendsTheWholeKey) {
    leader.run({"SKELDA.PMA.RPUSH", "l", "a", "b"});
    leader.run({"PEXPIRE", "l", "100000"});
    // This LPUSH is parsed but not run, so x and y must not appear in what the builder sends.
    const std::vector<std::string_view> words{"SKELDA.PMA.LPUSH", "l", "x", "y"};
    const CommandParseResult parsed = parse_command(words);
    ASSERT_TRUE(parsed.ok);
    // The last write run (PEXPIRE) changed the key since its start was marked.
    ASSERT_TRUE(leader.store.changed_since_write_start());
    std::vector<std::string> texts;
    for (const ReplicationMutation& m : build_replication_mutations(leader.store, parsed.command, "")) {
        texts.push_back(readable(m.payload));
    }
    // The order matters: DEL first, or the follower would append a and b to the elements it
    // already has, and the deadline last, once the key exists again.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"DEL l", "SKELDA.PMA.RPUSH l a b",
                                        "PEXPIREAT l " + std::to_string(leader.store.expiretime_ms("l"))}));
    // An unwound write that changed nothing sends nothing.
    leader.store.mark_write_start();
    EXPECT_TRUE(build_replication_mutations(leader.store, parsed.command, "").empty());
    // A whole array cannot be rebuilt from commands: that is a failure, not a silent skip.
    leader.run({"ARSET", "a", "0", "v"});
    // ARSEEK names no element to send by itself, so with the key marked as changed the builder
    // would need the whole array.
    const std::vector<std::string_view> arseek{"ARSEEK", "a", "5"};
    const CommandParseResult seek = parse_command(arseek);
    ASSERT_TRUE(seek.ok);
    ASSERT_TRUE(leader.store.changed_since_write_start());
    EXPECT_THROW((void)build_replication_mutations(leader.store, seek.command, ""), std::runtime_error);
}

TEST_F(PartWay, ArrayWritesSendEachNamedIndexAndRefuseWhatTheyCannotName) {
    leader.run({"ARSET", "a", "0", "seed"});
    // With pairs set, the items read "0 v0...", "1 v1...", so every index is in the command and
    // the builder can send one mutation for each.
    run_under_ceiling(many({"ARMSET", "a"}, 2000, "v", true), 20000);
    ASSERT_EQ(reply.front(), '-') << reply;
    ASSERT_EQ(leader.pending.size(), 2000u);
    EXPECT_EQ(leader.builder_error, "");

    // ARINSERT carries values without indexes. After a partial run the command does not tell which
    // positions were filled, so an error is expected instead of a guess.
    run_under_ceiling(many({"ARINSERT", "a"}, 2000, "v", false), 20000);
    ASSERT_EQ(reply.front(), '-') << reply;
    EXPECT_EQ(leader.builder_error.rfind("a write that stopped part-way cannot be replicated", 0), 0u)
        << leader.builder_error;
}

TEST_F(PartWay, FailedWriteThatChangedNothingSendsNothing) {
    leader.run({"HSET", "h", "f", "v"});
    // The 400 values need more than 16,000 bytes, far above the 1000 allowed, and the empty
    // pending list shows that the refusal came before the hash changed.
    run_under_ceiling(many({"HSET", "h"}, 400, "v", true), 1000);
    ASSERT_EQ(reply.rfind("-OOM", 0), 0u) << reply;
    EXPECT_TRUE(leader.pending.empty());
}

// A packed set's entries as "member@score" texts, in order.
std::vector<std::string> packed_entries(const Store& store, std::string_view key) {
    std::vector<std::string> entries;
    store.for_each_packed_zset_entry(key, [&](std::string_view member, double score) {
        entries.push_back(std::string(member) + "@" + std::to_string(score));
    });
    return entries;
}

// Member texts the key's packed kind cannot hold, in a write the ceiling stops before it has
// read them: such a text names no member on either side, and the follower refuses any command
// that carries it, so nothing may be sent for it.
TEST_F(PartWay, MembersThePackedKindCannotHoldAreNotSent) {
    // Both spellings of adding and removing are tried, the plain one and the one with the packed
    // prefix. Texts such as "m0xxx..." are not integers, so the packed key cannot hold them.
    const std::vector<Words> writes = {
        many({"ZADD", "p"}, 2000, "m", true),
        many({"SKELDA.PACKED_INT64_FLOAT64.ZADD", "p"}, 2000, "m", true),
        many({"ZREM", "p"}, 2000, "m", false),
        many({"SKELDA.PACKED_INT64_FLOAT64.ZREM", "p"}, 2000, "m", false),
    };
    Store follower{StoreOptions{}};
    // The follower takes the leader's replication id and offset, so that the first shipped batch
    // continues from where it stands.
    follower.set_replication_identity(
        {leader.store.replication_id(), leader.store.replication_offset(), -1, true});
    // Commits what the leader has queued and applies it to the follower. The result is the error
    // text, empty both on success and when there was nothing to commit.
    auto ship = [&]() -> std::string {
        std::string error;
        if (auto batch = leader.commit()) {
            if (!apply_firehose_batch(follower, *batch, error)) return error;
        }
        return error;
    };
    for (const Words& write : writes) {
        leader.run({"SKELDA.PACKED_INT64_FLOAT64.ZADD", "p", "1", "10", "2", "-20", "3", "007"});
        // The setup has to be shipped here, because run_under_ceiling clears pending and the
        // follower would otherwise miss these entries.
        ASSERT_EQ(ship(), "");
        run_under_ceiling(write, 1000);
        ASSERT_EQ(reply.rfind("-OOM", 0), 0u) << write[0] << ": " << reply;
        EXPECT_EQ(leader.builder_error, "") << write[0];
        EXPECT_EQ(ship(), "") << write[0];
        // An empty error is not enough: entries and offsets must agree too, or a skipped mutation
        // could leave the two stores apart unnoticed.
        EXPECT_EQ(packed_entries(follower, "p"), packed_entries(leader.store, "p")) << write[0];
        EXPECT_EQ(follower.replication_offset(), leader.store.replication_offset()) << write[0];
    }
}

}  // namespace
}  // namespace skelda::core
