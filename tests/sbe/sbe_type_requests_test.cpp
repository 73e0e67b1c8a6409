// What the four collection families share: a write refused by the memory ceiling answers OOM
// alone and feeds nothing to replication, and the key stays readable.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sbe/sbe_type_request_support.h"

namespace skelda::core::testing {
namespace {

TEST(SbeTypeRequests, WritesRefusedByTheCeilingAnswerOomAndReplicateNothing) {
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
        {"HSet", Frame(46).group(pairs).var("k"), {"HLEN", "k"}},
        {"ZAdd", Frame(17).u8(0).scored(scored).var("k"), {"ZCARD", "k"}},
        {"RPush", Frame(86).u8(0).u8(0).list(values).var("k"), {"LLEN", "k"}},
        {"SAdd", Frame(102).list(values).var("k"), {"SCARD", "k"}},
    };
    for (const Case& c : cases) {
        SbeTwin twin;
        twin.sbe_store.memory_ceiling().limit = twin.sbe_store.tracked_usage() + 4096;
        EXPECT_EQ(twin.sbe(c.frame), "-OOM command not allowed when used memory exceeds 'maxmemory'.\r\n")
            << c.name;
        EXPECT_TRUE(twin.take_replicated().empty()) << c.name;
        std::vector<std::string_view> read(c.read.begin(), c.read.end());
        EXPECT_EQ(handle_command(twin.sbe_store, read).substr(0, 1), ":") << c.name;
        twin.sbe_store.check_invariants();
    }
}

}  // namespace
}  // namespace skelda::core::testing
