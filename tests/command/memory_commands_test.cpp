/*
 * Sends SKELDA.MEMORY through a RespHarness and compares the reply bytes, then calls the formatter
 * behind the report with hand-made fields. A plain string, a missing key and an expired key get
 * the null of the connection's protocol version. A packed sorted set gets a flat run of names and
 * values whose order is part of the check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "command/memory_commands.h"
#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

TEST(MemoryCommands, StringsAndMissingKeysAnswerNull) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(
        h, c,
        {
            {{"SKELDA.MEMORY", "nope"}, null2()},
            {{"SET", "s", "v"}, ok()},
            {{"SKELDA.MEMORY", "s"}, null2()},
            {{"SKELDA.MEMORY"}, err("ERR wrong number of arguments for 'skelda.memory' command")},
            {{"skelda.memory", "a", "b"}, err("ERR wrong number of arguments for 'skelda.memory' command")},
            {{"SET", "due", "v", "PX", "1"}, ok()},
        });
    // The key lives for one millisecond, so a five millisecond sleep puts it past its deadline
    // before the lookup.
    usleep(5000);
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"SKELDA.MEMORY", "due"}), null3());
    EXPECT_EQ(h.store.keyspace().size(), 1u) << "the due key was purged first";
    EXPECT_FALSE(skelda_memory_fields(h.store, "s").has_value());
}

TEST(MemoryCommands, PackedKeyReportsItsTreeInOrder) {
    RespHarness h;
    Connection& c = h.connect();
    run_steps(h, c,
              {
                  {{"SKELDA.PACKED_INT32_FLOAT32.ZADD", "k", "1", "5"}, integer(1)},
                  {{"ZADD", "k", "2", "6"}, integer(1)},
              });
    // The header counts names and values separately: 14 fields give 28. The merge threshold
    // follows from capacity and exponent: 512 to the power 0.5 is about 22.6, reported as 23.
    const std::string prefix =
        array(28) + bulk("representation") + bulk("INT32_FLOAT32") + bulk("member_count") + bulk("2") +
        bulk("sorted_entries") + bulk("0") + bulk("unsorted_entries") + bulk("2") + bulk("leaf_capacity") +
        bulk("512") + bulk("leaf_count") + bulk("1") + bulk("branch_count") + bulk("0") +
        bulk("tree_height") + bulk("1") + bulk("merge_exponent") + bulk("0.5") + bulk("merge_threshold") +
        bulk("23") + bulk("score_rle") + bulk("1") + bulk("compressed_leaf_count") + bulk("0") +
        bulk("sorted_score_bytes") + bulk("0") + bulk("total_allocated_bytes");
    const std::string report = h.run(c, {"SKELDA.MEMORY", "k"});
    ASSERT_EQ(report.substr(0, prefix.size()), prefix);
    // The byte total is read from the store instead of being fixed here, so the report must agree
    // with the store's own statistics.
    const std::uint64_t total = h.store.packed_zset_memory_stats("k")->total_allocated_bytes;
    EXPECT_EQ(report.substr(prefix.size()), bulk(std::to_string(total)));
    EXPECT_GT(total, sizeof(PackedZSet));
}

TEST(MemoryCommands, FieldsResponseShapes) {
    const MemoryFieldList fields = {"member_count", "3", "total_allocated_bytes", std::string(70, 'x')};
    // Four strings are four array elements in RESP2 but two pairs in a RESP3 map; the bodies stay
    // identical.
    EXPECT_EQ(fields_response(fields, resp::Version::kResp2), "*4\r\n" + bulk("member_count") + bulk("3") +
                                                                  bulk("total_allocated_bytes") +
                                                                  bulk(std::string(70, 'x')));
    EXPECT_EQ(fields_response(fields, resp::Version::kResp3), "%2\r\n" + bulk("member_count") + bulk("3") +
                                                                  bulk("total_allocated_bytes") +
                                                                  bulk(std::string(70, 'x')));
    EXPECT_EQ(fields_response({}, resp::Version::kResp3), "%0\r\n");
}

}  // namespace
}  // namespace skelda::core::testing
