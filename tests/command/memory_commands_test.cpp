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
    run_steps(h, c, {
        {{"SKELDA.MEMORY", "nope"}, null2()},
        {{"SET", "s", "v"}, ok()},
        {{"SKELDA.MEMORY", "s"}, null2()},
        {{"SKELDA.MEMORY"}, err("ERR wrong number of arguments for 'skelda.memory' command")},
        {{"skelda.memory", "a", "b"},
         err("ERR wrong number of arguments for 'skelda.memory' command")},
        {{"SET", "due", "v", "PX", "1"}, ok()},
    });
    usleep(5000);
    c.version = resp::Version::kResp3;
    EXPECT_EQ(h.run(c, {"SKELDA.MEMORY", "due"}), null3());
    EXPECT_EQ(h.store.keyspace().size(), 1u) << "the due key was purged first";
    EXPECT_FALSE(skelda_memory_fields(h.store, "s").has_value());
}

TEST(MemoryCommands, FieldsResponseShapes) {
    const MemoryFieldList fields = {"member_count", "3", "total_allocated_bytes",
                                    std::string(70, 'x')};
    EXPECT_EQ(fields_response(fields, resp::Version::kResp2),
              "*4\r\n" + bulk("member_count") + bulk("3") + bulk("total_allocated_bytes") +
                  bulk(std::string(70, 'x')));
    EXPECT_EQ(fields_response(fields, resp::Version::kResp3),
              "%2\r\n" + bulk("member_count") + bulk("3") + bulk("total_allocated_bytes") +
                  bulk(std::string(70, 'x')));
    EXPECT_EQ(fields_response({}, resp::Version::kResp3), "%0\r\n");
}

}  // namespace
}  // namespace skelda::core::testing
