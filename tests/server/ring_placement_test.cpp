// Ring memory on the process's NUMA node: the policy bound while rings are made, every page checked
// to lie on the node, the policy restored after, and a ring refused when its pages lie elsewhere.
// On a single-node machine the node the pages are on is 0, and a node that is not present stands
// in for a remote one: binding to it fails, so the ring's pages land on node 0 and are refused.

#include "server/ring_placement.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "server/ring_loop.h"
#include "server/server_runtime.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

constexpr int kMpolDefault = 0;
constexpr int kMpolPreferred = 1;
constexpr int kMpolBind = 2;

struct Policy {
    int mode = -1;
    unsigned long mask = 0;
};

Policy current_policy() {
    Policy p;
    unsigned long mask[2] = {0, 0};  // room for the kernel's node count on any machine up to 128
    if (::syscall(SYS_get_mempolicy, &p.mode, mask, 128, nullptr, 0) != 0) p.mode = -1;
    p.mask = mask[0];
    return p;
}

std::set<int> online_nodes() {
    std::set<int> nodes;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/node")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("node", 0) == 0 && name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[4])))
            nodes.insert(std::stoi(name.substr(4)));
    }
    return nodes;
}

// The node this thread's memory comes from when nothing binds it, and one that is not present.
struct Nodes {
    int local = -1;
    int absent = -1;
};

Nodes nodes_here() {
    Nodes n;
    unsigned cpu = 0;
    unsigned node = 0;
    if (::syscall(SYS_getcpu, &cpu, &node, nullptr) == 0) n.local = static_cast<int>(node);
    const std::set<int> online = online_nodes();
    for (int i = 0; i < 64; ++i) {
        if (!online.contains(i)) {
            n.absent = i;
            break;
        }
    }
    return n;
}

class RingPlacement : public ::testing::Test {
protected:
    void SetUp() override {
        nodes = nodes_here();
        if (nodes.local < 0 || nodes.absent < 0) GTEST_SKIP() << "no NUMA node layout to test";
        if (current_policy().mode < 0 || !bind_memory_to_node(nodes.local))
            GTEST_SKIP() << "memory policies are not available here";
        restore_memory_policy(-1, false);
        dir = std::filesystem::temp_directory_path() / ("ring-placement-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        restore_memory_policy(-1, false);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The ring set-up of a server configured with one ring and `node` as its placement.
    bool set_up_ring(const std::string& path, int node, bool numa_arena, std::string& out, std::string& err) {
        ServerConfig config;
        config.polled_targets.push_back(RingConfig{path, 4096});
        config.numa_node = node;
        config.numa_arena = numa_arena;
        config.unsolicited_output_bytes = 1 << 16;  // as the server rounds them
        config.transaction_buffer_bytes = 1 << 16;
        Store store{StoreOptions{}};
        std::atomic<bool> running{true};
        ServerRuntime runtime(config, store, running);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        bool made = false;
        {
            RingLoop loop(runtime);
            made = loop.set_up();
            std::fflush(stdout);
            policy_after_set_up = current_policy();
        }
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return made;
    }

    Nodes nodes;
    std::filesystem::path dir;
    Policy policy_after_set_up;
};

TEST_F(RingPlacement, BindingAndRestoringThePolicy) {
    ASSERT_TRUE(bind_memory_to_node(nodes.local));
    EXPECT_EQ(current_policy().mode, kMpolBind);
    EXPECT_EQ(current_policy().mask, 1ul << nodes.local);
    restore_memory_policy(nodes.local, true);
    EXPECT_EQ(current_policy().mode, kMpolPreferred);
    EXPECT_EQ(current_policy().mask, 1ul << nodes.local);
    restore_memory_policy(nodes.local, false);
    EXPECT_EQ(current_policy().mode, kMpolDefault);
    // Nodes outside the mask's 64 bits, and a node the machine lacks, leave the policy as it was.
    for (const int node : {-1, 64, nodes.absent}) {
        SCOPED_TRACE(node);
        EXPECT_FALSE(bind_memory_to_node(node));
        EXPECT_EQ(current_policy().mode, kMpolDefault);
    }
}

TEST_F(RingPlacement, EveryPageOfAMirroredRingIsCheckedAgainstTheNode) {
    ASSERT_TRUE(bind_memory_to_node(nodes.local));
    auto m = ring::Mapping::create((dir / "r").string(), 1 << 16, 1 << 16, true);
    restore_memory_policy(nodes.local, false);
    ASSERT_TRUE(m) << std::strerror(errno);
    EXPECT_TRUE(ring_pages_on_node(*m, nodes.local));
    EXPECT_FALSE(ring_pages_on_node(*m, nodes.absent));
}

TEST_F(RingPlacement, ServerSetUpPlacesTheRingOrRefusesItWithItsLine) {
    const std::string path = (dir / "local.ring").string();
    std::string out, err;
    for (const bool arena : {false, true}) {
        SCOPED_TRACE(arena ? "--numa-arena" : "no arena preference");
        ASSERT_TRUE(set_up_ring(path, nodes.local, arena, out, err)) << err;
        EXPECT_EQ(out, "skelda-core: ring " + path + " ready (4096 bytes/direction)\n");
        EXPECT_EQ(err, "");
        EXPECT_EQ(policy_after_set_up.mode, arena ? kMpolPreferred : kMpolDefault);
        restore_memory_policy(-1, false);
    }

    const std::string remote = (dir / "remote.ring").string();
    ASSERT_FALSE(set_up_ring(remote, nodes.absent, false, out, err));
    EXPECT_EQ(err, "skelda-core: ring " + remote + " could not be placed on NUMA node " +
                       std::to_string(nodes.absent) +
                       "; refusing to run a remote ring -- reserve memory (or huge pages) on that node\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(policy_after_set_up.mode, kMpolDefault);
}

}  // namespace
}  // namespace skelda::core::detail
