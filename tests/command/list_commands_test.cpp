// List commands through the request parser and the execution frame: exact reply bytes in RESP2
// and RESP3, argument errors, routing of the three command groups, WRONGTYPE on later keys,
// parking of the blocking forms and the memory report fields.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/reply_texts.h"
#include "command/resp_harness.h"

namespace skelda::core {
namespace {

using testing::array;
using testing::bulk;
using testing::err;
using testing::integer;
using testing::null2;
using testing::null3;
using testing::ok;

constexpr std::string_view kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

// One request and the exact bytes it must produce, including type markers and line ends.
struct Exchange {
    std::vector<std::string> request;
    std::string reply;
};

// Runs the exchanges in order on one connection.
void run_all(testing::RespHarness& h, testing::Connection& c, const std::vector<Exchange>& script) {
    // A mismatch does not stop the loop, and later requests build on the state left by earlier
    // ones, so one wrong reply can cause several more. Start with the first failure reported.
    for (const Exchange& e : script) {
        std::string shown;
        for (const auto& a : e.request) shown += a + " ";
        EXPECT_EQ(h.run(c, e.request), e.reply) << shown;
    }
}

// LPUSH adds its values one at a time at the head, which is why "a b c" reads back as c, b, a.
// Popping zero elements from an existing list gives an empty array, while popping from a missing
// key gives null. LINSERT separates its two failures: 0 for a missing key and -1 for a pivot that
// is not in the list.
TEST(ListCommandsTest, RepliesInResp2) {
    testing::RespHarness h;
    auto& c = h.connect();
    // After RPOP the list is c, b; LSET makes it C, b; LINSERT gives C, x, b; LREM removes x and
    // LTRIM leaves only C. The later RPUSH therefore answers 4, and its values, including a
    // negative number and an empty string, must come back byte for byte. The arity errors repeat
    // the command name in the letter case the client used.
    run_all(h, c,
            {
                {{"LPUSH", "k", "a", "b", "c"}, integer(3)},
                {{"LRANGE", "k", "0", "-1"}, array(3) + bulk("c") + bulk("b") + bulk("a")},
                {{"RPUSHX", "missing", "x"}, integer(0)},
                {{"EXISTS", "missing"}, integer(0)},
                {{"LPOP", "k", "0"}, array(0)},
                {{"LPOP", "missing", "2"}, null2()},
                {{"LPOP", "k", "-1"}, err("ERR value is out of range, must be positive")},
                {{"LPOP", "k", "x"}, err("ERR value is not an integer or out of range")},
                {{"RPOP", "k"}, bulk("a")},
                {{"LLEN", "k"}, integer(2)},
                {{"LINDEX", "k", "-1"}, bulk("b")},
                {{"LINDEX", "k", "9"}, null2()},
                {{"LINDEX", "k", "x"}, err("ERR value is not an integer or out of range")},
                {{"LSET", "missing", "0", "x"}, err("ERR no such key")},
                {{"LSET", "k", "100", "x"}, err("ERR index out of range")},
                {{"LSET", "k", "0", "C"}, ok()},
                {{"LINSERT", "k", "MIDDLE", "b", "x"}, err("ERR syntax error")},
                {{"LINSERT", "missing", "BEFORE", "b", "x"}, integer(0)},
                {{"LINSERT", "k", "before", "b", "x"}, integer(3)},
                {{"LINSERT", "k", "AFTER", "nope", "x"}, integer(-1)},
                {{"LREM", "k", "0", "x"}, integer(1)},
                {{"LREM", "k", "z", "x"}, err("ERR value is not an integer or out of range")},
                {{"LTRIM", "missing", "0", "1"}, ok()},
                {{"LTRIM", "k", "0", "0"}, ok()},
                {{"LRANGE", "k", "0", "-1"}, array(1) + bulk("C")},
                {{"LRANGE", "missing", "0", "-1"}, array(0)},
                {{"LRANGE", "k", "a", "1"}, err("ERR value is not an integer or out of range")},
                {{"RPUSH", "k", "7", "-12", ""}, integer(4)},
                {{"LRANGE", "k", "1", "3"}, array(3) + bulk("7") + bulk("-12") + bulk("")},
                {{"LPUSH", "k"}, err("ERR wrong number of arguments for 'LPUSH' command")},
                {{"skelda.pma.llen"}, err("ERR wrong number of arguments for 'skelda.pma.llen' command")},
            });
}

// The refused moves, to a string and with the bad side UP, must leave k as 1, 2, 3. Rotating k
// onto itself from right to left then gives 3, 1, 2. RPOPLPUSH takes the 2 and the next LMOVE the
// 3, so d holds 2, 3 and k only 1. The final BLMOVE finds that element and answers at once despite
// its blocking form, and k disappears once it is empty.
TEST(ListCommandsTest, MovesAndRotations) {
    testing::RespHarness h;
    auto& c = h.connect();
    run_all(h, c,
            {
                {{"SET", "s", "text"}, ok()},
                {{"LMOVE", "missing", "s", "LEFT", "RIGHT"}, null2()},  // the destination is never looked at
                {{"RPUSH", "k", "1", "2", "3"}, integer(3)},
                {{"LMOVE", "k", "s", "LEFT", "LEFT"}, err(kWrongType)},
                {{"LMOVE", "k", "d", "UP", "LEFT"}, err("ERR syntax error")},
                {{"LMOVE", "k", "k", "RIGHT", "LEFT"}, bulk("3")},
                {{"LRANGE", "k", "0", "-1"}, array(3) + bulk("3") + bulk("1") + bulk("2")},
                {{"RPOPLPUSH", "k", "d"}, bulk("2")},
                {{"LMOVE", "k", "d", "left", "right"}, bulk("3")},
                {{"LRANGE", "d", "0", "-1"}, array(2) + bulk("2") + bulk("3")},
                {{"BLMOVE", "empty", "d", "LEFT", "LEFT", "0.1"}, null2()},  // no park hook
                {{"BLMOVE", "k", "d", "LEFT", "LEFT", "0"}, bulk("1")},
                {{"EXISTS", "k"}, integer(0)},
            });
}

// A pop over several keys names the key it used, because the client cannot know which one had
// elements. When none has, the RESP2 reply is the null array, written out here as "*-1\r\n". After
// BLPOP takes x, b holds y, so pushing four more gives 5; LMPOP with COUNT 10 returns all five and
// thereby removes b, which the next row confirms.
TEST(ListCommandsTest, MultiKeyPops) {
    testing::RespHarness h;
    auto& c = h.connect();
    run_all(h, c,
            {
                {{"RPUSH", "b", "x", "y"}, integer(2)},
                {{"BLPOP", "a", "b", "0"}, array(2) + bulk("b") + bulk("x")},
                {{"BRPOP", "a", "1.5"}, "*-1\r\n"},
                {{"BLPOP", "a", "-1"}, err("ERR timeout is negative")},
                {{"BLPOP", "a", "abc"}, err("ERR timeout is not a float or out of range")},
                {{"RPUSH", "b", "1", "2", "3", "4"}, integer(5)},
                {{"LMPOP", "2", "a", "b", "LEFT", "COUNT", "10"},
                 array(2) + bulk("b") + array(5) + bulk("y") + bulk("1") + bulk("2") + bulk("3") + bulk("4")},
                {{"LMPOP", "1", "b", "RIGHT"}, "*-1\r\n"},
                {{"LMPOP", "0", "a", "LEFT"}, err("ERR numkeys should be greater than 0")},
                {{"LMPOP", "1", "a", "LEFT", "COUNT", "0"}, err("ERR count should be greater than 0")},
                {{"LMPOP", "1", "a", "LEFT", "COUNT"}, err("ERR syntax error")},
                {{"SET", "s", "v"}, ok()},
                {{"RPUSH", "z", "q"}, integer(1)},
                {{"BLPOP", "a", "s", "z", "0"}, err(kWrongType)},  // the walk meets the string first
                {{"BLPOP", "z", "s", "0"}, array(2) + bulk("z") + bulk("q")},  // a list earlier answers first
                {{"BLMPOP", "0", "2", "a", "s", "LEFT"}, err(kWrongType)},
            });
}

// RESP3 has a single null, so the replies that RESP2 splits between a null string and a null array
// all look the same here. The blocking commands answer immediately, even with a timeout of 0,
// because no park hook is set.
TEST(ListCommandsTest, NullsInResp3) {
    testing::RespHarness h;
    auto& c = h.connect();
    c.version = resp::Version::kResp3;
    run_all(h, c,
            {
                {{"LPOP", "missing"}, null3()},
                {{"LPOP", "missing", "3"}, null3()},
                {{"LINDEX", "missing", "0"}, null3()},
                {{"BLPOP", "a", "1.5"}, null3()},
                {{"LMPOP", "1", "a", "LEFT"}, null3()},
                {{"BLMOVE", "a", "b", "LEFT", "LEFT", "0"}, null3()},
                {{"RPUSH", "k", "v"}, integer(1)},
                {{"LRANGE", "k", "0", "-1"}, array(1) + bulk("v")},
            });
}

// The command prefix, or the store's default for plain commands, decides the form only when a push
// creates the list. A later plain LPUSH to k2 adds to the existing list and leaves it pma.
TEST(ListCommandsTest, GroupsChooseTheImplementationOfNewLists) {
    testing::RespHarness h;
    auto& c = h.connect();
    auto implementation = [&](const std::string& key) {
        // Dereferences the result without a check, so it may be called only for a key that already
        // holds a list.
        return h.store.list_memory_stats(key)->implementation;
    };
    EXPECT_EQ(h.run(c, {"LPUSH", "k", "a"}), integer(1));
    EXPECT_EQ(h.run(c, {"SKELDA.PMA.LPUSH", "k2", "a"}), integer(1));
    EXPECT_EQ(h.run(c, {"LPUSH", "k2", "b"}), integer(2));
    EXPECT_EQ(h.run(c, {"skelda.segmented.rpush", "k3", "a"}), integer(1));
    EXPECT_EQ(implementation("k"), ListImplementation::segmented);
    EXPECT_EQ(implementation("k2"), ListImplementation::pma);
    EXPECT_EQ(implementation("k3"), ListImplementation::segmented);
    // The list built through two different command groups reads back as one sequence, b before a.
    EXPECT_EQ(h.run(c, {"SKELDA.PMA.LRANGE", "k2", "0", "-1"}), array(2) + bulk("b") + bulk("a"));

    StoreOptions pma_default;
    pma_default.list_implementation = ListImplementation::pma;
    // The default is a store option given at construction, so checking the other default takes a
    // second harness with its own store and connection.
    testing::RespHarness p(pma_default);
    auto& d = p.connect();
    EXPECT_EQ(p.run(d, {"RPUSH", "k", "a"}), integer(1));
    EXPECT_EQ(p.store.list_memory_stats("k")->implementation, ListImplementation::pma);
}

// The value of 70,000 bytes is above the 65,535-byte limit named in the error text.
TEST(ListCommandsTest, RefusesValuesOverTheEncodedLimitBeforeWriting) {
    testing::RespHarness h;
    auto& c = h.connect();
    const std::string big(70000, 'x');
    const std::string too_large =
        err("ERR value does not fit the 65,535-byte encoded limit; use "
            "https://docs.skelda.dev/limits/encoded-values");
    // The acceptable "a" comes first on purpose: if values were checked one by one while being
    // written, "a" would already be stored, and the EXISTS below would find k.
    EXPECT_EQ(h.run(c, {"RPUSH", "k", "a", big}), too_large);
    EXPECT_EQ(h.run(c, {"EXISTS", "k"}), integer(0));
    EXPECT_EQ(h.run(c, {"RPUSH", "k", "a"}), integer(1));
    EXPECT_EQ(h.run(c, {"LSET", "k", "0", big}), too_large);
    EXPECT_EQ(h.run(c, {"LINSERT", "k", "AFTER", "a", big}), too_large);
    // The refused LSET must not have cleared the old element, nor the refused LINSERT added one.
    EXPECT_EQ(h.run(c, {"LRANGE", "k", "0", "-1"}), array(1) + bulk("a"));
}

// An empty reply means the command was parked and nothing was sent to the client. All the keys are
// missing, so each blocking form finds nothing to pop and has to ask the hook.
TEST(ListCommandsTest, BlockingFormsAskTheParkHookAndWriteNothingWhenParked) {
    testing::RespHarness h;
    auto& c = h.connect();
    int asked = 0;
    h.base_options.park_context = &asked;
    // The lambda captures nothing, so it reaches the counter through park_context. That pointer
    // refers to a local variable, which has to outlive every request run with these options.
    h.base_options.park_hook = [](void* context, const Command&) {
        ++*static_cast<int*>(context);
        return true;
    };
    EXPECT_EQ(h.run(c, {"BLPOP", "a", "b", "0"}), "");
    EXPECT_EQ(h.run(c, {"BLMOVE", "a", "b", "LEFT", "LEFT", "1"}), "");
    EXPECT_EQ(h.run(c, {"BLMPOP", "1", "1", "a", "LEFT"}), "");
    EXPECT_EQ(h.run(c, {"LMPOP", "1", "a", "LEFT"}), "*-1\r\n");  // never parks
    EXPECT_EQ(h.run(c, {"LMOVE", "a", "b", "LEFT", "LEFT"}), null2());
    // Only the three blocking requests may have asked; a count of 4 or 5 would mean that LMPOP or
    // LMOVE had reached the hook as well.
    EXPECT_EQ(asked, 3);
    // A hook that declines gives the immediate null reply.
    h.base_options.park_hook = [](void*, const Command&) { return false; };
    EXPECT_EQ(h.run(c, {"BRPOP", "a", "0"}), "*-1\r\n");
}

// A move removes from one list and adds to another, so a failure between the two could lose an
// element. The checks below require that neither side changes.
TEST(ListCommandsTest, OutOfMemoryLeavesBothListsOfAMove) {
    StoreOptions o;
    testing::RespHarness h(o);
    auto& c = h.connect();
    std::vector<std::string> push = {"RPUSH", "src"};
    // Adds 100 values of 200 bytes each, the letter cycling through a to z.
    for (int i = 0; i < 100; ++i) push.push_back(std::string(200, static_cast<char>('a' + i % 26)));
    h.run(c, push);
    // Has to follow the push, because the limit is taken from the memory in use at that moment.
    // The move needs a new list for "fresh", and there is nothing left for it.
    h.store.memory_ceiling().limit = h.store.tracked_usage();  // no room for anything new
    EXPECT_EQ(h.run(c, {"LMOVE", "src", "fresh", "LEFT", "RIGHT"}), err(reply_text::kOutOfMemory));
    EXPECT_EQ(h.run(c, {"EXISTS", "fresh"}), integer(0));
    // Still 100, so the element was not taken from src before the destination was known to have
    // room.
    EXPECT_EQ(h.run(c, {"LLEN", "src"}), integer(100));
    h.store.memory_ceiling().limit = 0;
    h.store.check_invariants();
}

// The report is a flat array that alternates names and values, so its 11 fields make 22 entries,
// and numbers are sent as strings. Field order is part of what is checked.
TEST(ListCommandsTest, MemoryReportFields) {
    testing::RespHarness h;
    auto& c = h.connect();
    h.run(c, {"RPUSH", "k", "abc"});
    const std::string reply = h.run(c, {"SKELDA.MEMORY", "k"});
    const std::vector<std::string> names = {
        "implementation",   "element_count",         "object_allocated_bytes", "value_live_bytes",
        "value_dead_bytes", "value_allocated_bytes", "order_capacity",         "order_front_slack",
        "order_back_slack", "order_allocated_bytes", "total_allocated_bytes"};
    std::string expect = array(22);
    // Taken from the type itself, so a change in the size of List does not break the test.
    const std::uint64_t object = sizeof(List);
    // Must line up with names entry by entry, since the loop below pairs them by index. The single
    // value accounts for 12 live bytes and none dead, the order fields are all 0 for this
    // one-element segmented list, and the total is therefore the object plus 12.
    const std::vector<std::string> values = {
        "segmented", "1", std::to_string(object),     "12", "0", "12", "0", "0",
        "0",         "0", std::to_string(object + 12)};
    for (std::size_t i = 0; i < names.size(); ++i) expect += bulk(names[i]) + bulk(values[i]);
    EXPECT_EQ(reply, expect);
}

// The same commands on a packed-memory-array list and a segmented one give the same replies, and
// the memory report shows the packed order's slack once the list is past its small form.
TEST(ListCommandsTest, PackedAndSegmentedFormsReplyAlike) {
    testing::RespHarness h;
    auto& c = h.connect();
    // The empty first entry holds the place of the command name, which is filled in separately for
    // each of the two forms below.
    std::vector<std::string> push = {"", "k"};
    // Every fourth value is a decimal number and the rest are short texts that repeat. For
    // example, "v5" appears at positions 5, 42, 79, 153 and 190, so the LREM and LPOS steps have
    // several matches to deal with.
    for (int i = 0; i < 200; ++i)
        push.push_back(i % 4 == 0 ? std::to_string(i) : "v" + std::to_string(i % 37));
    // The steps change the head, the tail and the middle, and replace one short value with a
    // 300-byte one. Later replies depend on earlier edits, so a difference in the stored contents
    // can surface in the LRANGE steps even if the edit itself gave the same reply.
    const std::vector<std::vector<std::string>> script = {
        {"LPOP", "k", "3"},
        {"RPOP", "k"},
        {"LSET", "k", "5", std::string(300, 's')},
        {"LREM", "k", "-2", "v3"},
        {"LREM", "k", "0", "v5"},
        {"LINSERT", "k", "BEFORE", "v7", "ins"},
        {"LTRIM", "k", "2", "-3"},
        {"LINDEX", "k", "-1"},
        {"LPOS", "k", "v9", "COUNT", "0"},
        {"LRANGE", "k", "0", "-1"},
        {"LLEN", "k"},
        {"LTRIM", "k", "0", "9"},
        {"LRANGE", "k", "0", "-1"},
    };
    std::vector<std::string> pma_push = push;
    pma_push[0] = "SKELDA.PMA.RPUSH";
    std::vector<std::string> seg_push = push;
    seg_push[0] = "SKELDA.SEGMENTED.RPUSH";
    EXPECT_EQ(h.run(c, pma_push), integer(200));
    const auto stats = h.store.list_memory_stats("k");
    // Stops the test here if there is no report, because the lines below dereference it.
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->implementation, ListImplementation::pma);
    EXPECT_GE(stats->order_capacity, 200u);
    // Free slots may also lie between elements, so the slack at the two ends is bounded by the
    // unused slots, not equal to them. With a capacity of 256, for example, the ends could account
    // for at most 56.
    EXPECT_LE(stats->order_front_slack + stats->order_back_slack, stats->order_capacity - 200);
    std::vector<std::string> pma_replies;
    for (const auto& cmd : script) pma_replies.push_back(h.run(c, cmd));
    h.store.check_invariants();
    // The last LTRIM keeps indexes 0 to 9, so the final LRANGE must start an array of 10. Without
    // this check, both forms could fail in the same way and still compare as equal.
    EXPECT_EQ(pma_replies.back().substr(0, 4), "*10\r");
    // The key has to go first: pushing to the existing list would keep its packed form, and the
    // second run would compare that form with itself.
    EXPECT_EQ(h.run(c, {"DEL", "k"}), integer(1));
    EXPECT_EQ(h.run(c, seg_push), integer(200));
    for (std::size_t i = 0; i < script.size(); ++i) {
        // Replies are matched by position in the script, and the message names the command that
        // differed.
        EXPECT_EQ(h.run(c, script[i]), pma_replies[i]) << script[i][0];
    }
    h.store.check_invariants();
}

}  // namespace
}  // namespace skelda::core
