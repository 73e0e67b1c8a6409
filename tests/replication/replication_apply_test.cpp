#include "replication/replication_apply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <string>
#include <vector>

#include "command/execute.h"
#include "replication/replication_fixture.h"

namespace skelda::core {
namespace {

using Words = std::vector<std::string_view>;

std::string cmd(Words words) { return encode_resp2_command(words); }

// A follower Store on the leader's lineage at `offset`, with a counter key to see what ran.
class Apply : public ::testing::Test {
protected:
    void SetUp() override {
        lineage = make_replication_id();
        follower.set_replication_identity({lineage, 0, -1, true});
    }
    ReplicationBatch batch(std::uint64_t first, std::vector<std::string> payloads) const {
        ReplicationBatch b{lineage, first, {}};
        for (std::string& p : payloads) b.mutations.push_back({"", std::move(p)});
        return b;
    }
    ReplicationBatch incrs(std::uint64_t first, int n) const {
        return batch(first, std::vector<std::string>(static_cast<std::size_t>(n), cmd({"INCR", "c"})));
    }
    std::string counter() const {
        const auto v = follower.get("c");
        return v ? v->to_string() : "none";
    }

    Store follower{StoreOptions{}};
    ReplicationId lineage;
    std::string error;
};

TEST_F(Apply, SkipsWhatTheStoreHoldsAndRunsTheRestInOrder) {
    struct Case {
        const char* name;
        std::uint64_t store_offset, first;
        std::string counter;
        std::uint64_t offset_after;
    };
    for (const Case& c : {Case{"all new", 5, 6, "3", 8}, Case{"two already applied", 7, 6, "1", 8},
                          Case{"all applied", 8, 6, "none", 8}}) {
        follower.clear();
        follower.set_replication_offset(c.store_offset);
        error = "stale";
        EXPECT_TRUE(apply_firehose_batch(follower, incrs(c.first, 3), error)) << c.name << ": " << error;
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(counter(), c.counter) << c.name;
        EXPECT_EQ(follower.replication_offset(), c.offset_after) << c.name;
    }
}

TEST_F(Apply, RefusesHostileBatchesBeforeRunningAnything) {
    ReplicationId other = lineage;
    other.bytes[15] ^= 1;
    ReplicationBatch foreign = incrs(6, 1);
    foreign.id = other;
    const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        ReplicationBatch batch;
        bool identity;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no mutations", batch(6, {}), true, "empty or zero-offset firehose batch"},
        {"zero offset", incrs(0, 1), true, "empty or zero-offset firehose batch"},
        {"offsets overflow", incrs(last, 2), true, "firehose batch logical offsets overflow"},
        {"other lineage", foreign, true, "firehose replication lineage does not match the loaded state"},
        {"no identity", incrs(6, 1), false, "firehose replication lineage does not match the loaded state"},
        {"gap", incrs(7, 1), true, "firehose logical offset gap: expected 6, received 7"},
    };
    for (const Case& c : cases) {
        follower.set_replication_identity({lineage, 5, -1, c.identity});
        EXPECT_FALSE(apply_firehose_batch(follower, c.batch, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(counter(), "none") << c.name;
        EXPECT_EQ(follower.replication_offset(), 5u) << c.name;
        EXPECT_EQ(follower.replication_id(), lineage) << c.name;
    }
    follower.set_replication_identity({lineage, 7, -1, true});
    EXPECT_FALSE(apply_firehose_batch(follower, incrs(10, 1), error));
    EXPECT_EQ(error, "firehose logical offset gap: expected 8, received 10");
}

TEST_F(Apply, StopsAtABadPayloadKeepingWhatRanBefore) {
    const std::string incr = cmd({"INCR", "c"});
    const std::string set = cmd({"SET", "k", "v"});
    struct Case {
        const char* name;
        std::string payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a read", cmd({"GET", "k"}), "firehose payload is not a recognized write command"},
        {"an unknown command", cmd({"NOSUCH", "k"}), "firehose payload is not a recognized write command"},
        {"a script", cmd({"EVAL", "return 1", "0"}), "firehose payload is not a recognized write command"},
        {"a publish", cmd({"PUBLISH", "ch", "m"}), "firehose payload is not a recognized write command"},
        {"two frames", set + set,
         "invalid replicated RESP2 write: firehose record must contain exactly one RESP2 frame"},
        {"cut short", set.substr(0, set.size() - 2),
         "invalid replicated RESP2 write: incomplete firehose frame"},
        {"inline text", "SET k v\r\n", "invalid replicated RESP2 write: firehose frame is not a RESP2 array"},
        {"wrong arity", cmd({"SET", "k"}), "ERR wrong number of arguments for 'set' command"},
        {"failing write", cmd({"INCR", "s"}),
         "replicated write failed: ERR value is not an integer or out of range"},
    };
    for (const Case& c : cases) {
        follower.clear();
        follower.set("s", "text");
        follower.set_replication_offset(5);
        const ReplicationBatch b = batch(6, {incr, c.payload, incr});
        EXPECT_FALSE(apply_firehose_batch(follower, b, error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(counter(), "1") << c.name;
        EXPECT_EQ(follower.replication_offset(), 6u) << c.name;
        EXPECT_EQ(follower.type_of("k"), std::nullopt) << c.name;
    }
}

TEST_F(Apply, AFollowerOverItsCeilingReportsTheRefusalAndResumesLater) {
    follower.set_replication_offset(0);
    const std::string big(60000, 'x');
    const ReplicationBatch b = batch(1, {cmd({"INCR", "c"}), cmd({"SET", "big", big}), cmd({"INCR", "c"})});
    follower.memory_ceiling().limit = follower.tracked_usage() + 4096;
    EXPECT_FALSE(apply_firehose_batch(follower, b, error));
    EXPECT_EQ(error,
              "replicated write failed: OOM command not allowed when used memory exceeds 'maxmemory'.");
    EXPECT_EQ(follower.replication_offset(), 1u);

    // The same batch again, with room now: the first mutation is skipped, the others run.
    follower.memory_ceiling().limit = 0;
    ASSERT_TRUE(apply_firehose_batch(follower, b, error)) << error;
    EXPECT_EQ(counter(), "2");
    EXPECT_EQ(follower.replication_offset(), 3u);
    EXPECT_EQ(follower.get("big")->to_string(), big);
}

// The leader writes to a set just before its deadline; the follower applies the write just
// after it, when its own clock has already dropped the set.
TEST_F(Apply, AWriteThatCrossesTheDeadlineLeavesNoKeyOnEitherSide) {
    testing::Leader leader;
    follower.set_replication_identity(
        {leader.store.replication_id(), follower.replication_offset(), -1, true});
    leader.run({"SADD", "s", "a"});
    leader.run({"PEXPIRE", "s", "150"});
    leader.run({"SADD", "s", "b"});
    const auto b = leader.commit();
    ASSERT_TRUE(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(apply_firehose_batch(follower, *b, error)) << error;
    const std::uint64_t now = follower.now_ms();
    leader.store.active_expire(now, 10);
    follower.active_expire(now, 10);
    EXPECT_EQ(leader.store.type_of("s"), std::nullopt);
    EXPECT_EQ(follower.type_of("s"), std::nullopt);
}

TEST_F(Apply, AReplicaAppliesWritesItsClientsMayNot) {
    ASSERT_TRUE(apply_firehose_batch(follower, batch(1, {cmd({"SET", "k", "v"})}), error)) << error;
    EXPECT_EQ(follower.get("k")->to_string(), "v");
}

}  // namespace
}  // namespace skelda::core
