// Sorted-set replies that cannot be written: the output string's growth is refused (the replaced
// operator new fails every request of at least a set size while armed). The command answers an
// error instead of ending the process, and a pop leaves the set exactly as it was instead of
// removing entries the client never receives. Its own program: it replaces the allocator.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.h"
#include "command/execute.h"
#include "command/resp_harness.h"
#include "foundation/replaced_operator_new.h"

namespace {
std::size_t refuse_from = 0;  // 0: nothing is refused
}  // namespace

void on_operator_new(std::size_t n) {
    if (refuse_from != 0 && n >= refuse_from) throw std::bad_alloc();
}

namespace skelda::core::testing {
namespace {

// Runs one request with allocations of at least `refuse` bytes failing while it executes.
std::string run_refusing(RespHarness& h, Connection& c, const std::vector<std::string>& request,
                         std::size_t refuse) {
    const std::vector<std::string_view> views(request.begin(), request.end());
    const CommandParseResult parsed = parse_command(views);
    EXPECT_TRUE(parsed.ok);
    const CommandExecutionOptions options = h.options_for(c);
    std::string out;
    refuse_from = refuse;
    execute_command_into(h.store, parsed.command, out, options);
    refuse_from = 0;
    return out;
}

// k: `members` members of 100 bytes, scores 0..6; with `packed`, a packed set of UUIDs (the
// longest packed member text).
void fill(RespHarness& h, Connection& c, int members, bool packed = false) {
    std::vector<std::string> add = {packed ? "SKELDA.PACKED_UUID_FLOAT64.ZADD" : "ZADD", "k"};
    char uuid[33];
    for (int i = 0; i < members; ++i) {
        add.push_back(std::to_string(i % 7));
        std::string member = "member:" + std::to_string(i);
        member.resize(100, 'x');  // a long member makes the reply outgrow the copies
        if (packed) {
            std::snprintf(uuid, sizeof uuid, "%032x", i);
            member = uuid;
        }
        add.push_back(member);
    }
    h.run(c, add);
}

TEST(ZSetPopReplyFailure, ARefusedReplyRemovesNothing) {
    struct Case {
        const char* name;
        int members;
        std::vector<std::string> pop;
        // Above what copying the popped entries out would need, below the reply's size.
        std::size_t refuse;
        resp::Version version;
        bool packed = false;
    };
    const std::vector<Case> cases = {
        {"small form, count", 3, {"ZPOPMIN", "k", "3"}, 200, resp::Version::kResp2},
        {"full form, RESP2", 2000, {"ZPOPMAX", "k", "2000"}, 128 * 1024, resp::Version::kResp2},
        {"full form, RESP3", 2000, {"ZPOPMIN", "k", "1500"}, 128 * 1024, resp::Version::kResp3},
        // The copies take 40 bytes an entry, the reply reserves 48.
        {"packed", 2000, {"ZPOPMIN", "k", "2000"}, 90 * 1024, resp::Version::kResp2, true},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        RespHarness h;
        Connection& c = h.connect();
        c.version = cs.version;
        fill(h, c, cs.members, cs.packed);
        const std::vector<std::string> all = {"ZRANGE", "k", "0", "-1", "WITHSCORES"};
        const std::string before = h.run(c, all);

        EXPECT_EQ(run_refusing(h, c, cs.pop, cs.refuse), "-ERR std::bad_alloc\r\n");
        EXPECT_TRUE(h.run(c, all) == before);  // the whole set, unchanged
        EXPECT_EQ(h.run(c, {"ZCARD", "k"}), integer(cs.members));
        // And the same pop, allowed, still answers with the set's end entries.
        const std::string popped = h.run(c, cs.pop);
        EXPECT_EQ(popped.substr(0, 1), "*");
        EXPECT_EQ(h.run(c, {"ZCARD", "k"}), integer(cs.members - std::stoll(cs.pop[2])));
    }
}

TEST(ZSetPopReplyFailure, ARefusedRangeReplyIsAnError) {
    for (const resp::Version version : {resp::Version::kResp2, resp::Version::kResp3}) {
        RespHarness h;
        Connection& c = h.connect();
        c.version = version;
        fill(h, c, 2000);
        EXPECT_EQ(run_refusing(h, c, {"ZRANGE", "k", "0", "-1", "WITHSCORES"}, 128 * 1024),
                  "-ERR std::bad_alloc\r\n");
        EXPECT_EQ(h.run(c, {"ZCARD", "k"}), integer(2000));
    }
}

}  // namespace
}  // namespace skelda::core::testing
