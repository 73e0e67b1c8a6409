// What the four collection families share: a write stopped by the memory ceiling answers OOM
// alone, replicates exactly what it applied, and the key stays readable.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/framer/resp_parser.h"
#include "replication/replication_frames.h"
#include "replication/replication_mutations.h"
#include "sbe/sbe_type_request_support.h"

namespace skelda::core::testing {
namespace {

// A follower fed through the write hook: each synthetic command's mutations run on its Store.
struct HookFollower {
    Store store{StoreOptions{}};
    static void hook(void* context, Store& leader, const Command& command, std::string_view reply) {
        auto& self = *static_cast<HookFollower*>(context);
        // Each mutation's payload is itself a framed command, so it is parsed back into fields and
        // run on the follower through the same handler a client's request would take.
        for (const ReplicationMutation& m : build_replication_mutations(leader, command, reply)) {
            RespParser parser;
            std::vector<std::string_view> fields;
            std::string error;
            // A failed ASSERT leaves just this hook, not the test, so the later comparison of the
            // two stores still runs.
            ASSERT_TRUE(detail::parse_firehose_frame(m.payload, fields, parser, error)) << error;
            const std::string applied = handle_command(self.store, fields);
            EXPECT_NE(applied.substr(0, 1), "-") << applied;
        }
    }
};

TEST(SbeTypeRequests, WritesStoppedByTheCeilingAnswerOomAndReplicateWhatTheyApplied) {
    std::vector<std::string> values;
    for (int i = 0; i < 2000; ++i)
        values.push_back(std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
    std::vector<std::vector<std::string>> pairs;
    std::vector<std::pair<double, std::string>> scored;
    for (const auto& v : values) {
        pairs.push_back({v, v});
        scored.emplace_back(1.0, v);
    }
    struct Case {
        const char* name;
        Frame frame;
        std::vector<std::string> read;
    } cases[] = {
        {"HSet", Frame(46).group(pairs).var("k"), {"HGETALL", "k"}},
        {"ZAdd", Frame(17).u8(0).scored(scored).var("k"), {"ZRANGE", "k", "0", "-1", "WITHSCORES"}},
        {"RPush", Frame(86).u8(0).u8(0).list(values).var("k"), {"LRANGE", "k", "0", "-1"}},
        {"SAdd", Frame(102).list(values).var("k"), {"SCARD", "k"}},
    };
    // The values alone take over 400,000 bytes, so both rooms run out partway: 4096 bytes cannot
    // hold 21 of them, and 65536 cannot hold 330.
    for (const std::uint64_t room : {4096u, 64u * 1024u}) {
        for (const Case& c : cases) {
            SbeTwin twin;
            HookFollower follower;
            twin.options.hook_context = &follower;
            twin.options.write_hook = &HookFollower::hook;
            // The limit is set relative to present usage, so the store's own baseline does not eat
            // into the room.
            twin.sbe_store.memory_ceiling().limit = twin.sbe_store.tracked_usage() + room;
            EXPECT_EQ(twin.sbe(c.frame), "-OOM command not allowed when used memory exceeds 'maxmemory'.\r\n")
                << c.name;
            std::vector<std::string_view> read(c.read.begin(), c.read.end());
            const std::string held = handle_command(twin.sbe_store, read);
            EXPECT_NE(held.substr(0, 1), "-") << c.name;
            // A mutation that was lost, or sent for an item never applied, would make the
            // follower's answer differ. For the set this compares the count, not the members.
            EXPECT_EQ(handle_command(follower.store, read), held) << c.name << " with room " << room;
            twin.sbe_store.check_invariants();
        }
    }
}

}  // namespace
}  // namespace skelda::core::testing
