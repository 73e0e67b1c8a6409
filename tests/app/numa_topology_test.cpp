/*
 * Checks how kernel CPU lists are parsed, how NUMA nodes and devices are found and listed, and how
 * a process is pinned to a node. The parser tests feed strings straight to the detail functions;
 * the discovery, lookup and pinning tests build a SysfsFixture tree and pass its root in place of
 * the real one. Pinning to a fixture tree also takes a callback that receives the finished CPU
 * set, so those tests leave the real affinity alone. Only the last test reads the real sysfs and
 * changes affinity, and it puts the saved mask back.
 */
#include "app/numa_topology.h"

#include "app/sysfs_fixture.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace skelda::core::numa {
namespace {

using skelda::core::testing::SysfsFixture;

TEST(ParseNonnegativeInt, WholeTextDecimalOnly) {
    EXPECT_EQ(detail::parse_nonnegative_int("0"), 0);
    EXPECT_EQ(detail::parse_nonnegative_int("-0"), 0);
    EXPECT_EQ(detail::parse_nonnegative_int("007"), 7);
    EXPECT_EQ(detail::parse_nonnegative_int("2147483647"), 2147483647);
    // 2147483648 is one past the largest int, so it must be refused, not wrapped. "-1" fails on
    // its value, since the "-0" above shows that a minus sign alone is accepted.
    for (std::string_view bad : {"", "-", "+1", " 1", "1 ", "1x", "2147483648", "-1", "0x1"}) {
        EXPECT_FALSE(detail::parse_nonnegative_int(bad)) << "'" << bad << "'";
    }
}

TEST(CpuList, RangesAsTheKernelWritesThem) {
    struct Case {
        std::string line;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    };
    // Ranges arrive raw, neither checked nor reordered: a missing end reads as 0, so "5-" gives
    // {5, 0}, and "3-1" stays reversed. A loop from first to last then visits nothing. Numbers too
    // big for 64 bits saturate at UINT64_MAX, and stray characters before a digit are skipped.
    const std::vector<Case> cases = {
        {"0-3,8-11", {{0, 3}, {8, 11}}},
        {"7", {{7, 7}}},
        {"5-", {{5, 0}}},
        {"", {}},
        {"0-15,32-47\n", {{0, 15}, {32, 47}}},
        {" 1 ,x2", {{1, 1}, {2, 2}}},
        {"99999999999999999999999-1", {{UINT64_MAX, 1}}},
        {"3-1", {{3, 1}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        detail::for_each_cpu_range(c.line,
                                   [&](std::uint64_t a, std::uint64_t b) { seen.emplace_back(a, b); });
        EXPECT_EQ(seen, c.ranges) << c.line;
    }
}

// Random kernel-style lists against the set they were built from.
TEST(CpuList, RandomListsMatchTheirSets) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        std::set<std::uint64_t> expected;
        std::string line;
        std::uint64_t next = rng() % 4;
        const int ranges = static_cast<int>(rng() % 6);
        for (int r = 0; r < ranges; ++r) {
            const std::uint64_t first = next + rng() % 50;
            const std::uint64_t last = first + (rng() % 3 == 0 ? 0 : rng() % 40);
            if (!line.empty()) line += ",";
            line += std::to_string(first);
            // A single CPU is written at random as "7" or "7-7"; both must give the same set.
            if (last != first || rng() % 2 == 0) line += "-" + std::to_string(last);
            for (std::uint64_t c = first; c <= last; ++c) expected.insert(c);
            // Leaves at least one CPU between ranges, so they never overlap or touch: after a last
            // of 5 the next range starts at 7 or later.
            next = last + 2;
        }
        if (rng() % 2 == 0) line += "\n";
        std::set<std::uint64_t> seen;
        detail::for_each_cpu_range(line, [&](std::uint64_t a, std::uint64_t b) {
            for (std::uint64_t c = a; c <= b; ++c) seen.insert(c);
        });
        ASSERT_EQ(seen, expected) << line;
    }
}

TEST(DiscoverTopology, TwoNodesWithHardwareSorted) {
    SysfsFixture sys;
    sys.add_node("node1", "4-7\n");
    sys.add_node("node0", "0-3\n");
    sys.add_node("node007", "8\n");
    // Only "node" followed by digits alone counts as a node; node007 above passes and becomes id
    // 7.
    for (const char* not_node : {"node", "nodeX", "node01x", "node-1", "possible"})
        sys.add_node(not_node, "0\n");
    sys.add_node_file("online", "0-1\n");
    sys.add_nic("eth1", "1\n");
    sys.add_nic("eth0", "0");
    // Leading blanks and trailing text are tolerated here, so eth2 lands on node 0, while "x"
    // below gives -1.
    sys.add_nic("eth2", "  0 trailing");
    sys.add_nic("lo", std::nullopt);
    sys.add_nic("veth9", "-1\n");
    sys.add_nic("bad", "x\n");
    sys.add_infiniband("mlx5_1", "1\n");
    sys.add_infiniband("mlx5_0", "0\n");

    const Topology t = discover_topology(sys.root());
    const std::vector<NodeInfo> nodes = {{0, "0-3"}, {1, "4-7"}, {7, "8"}};
    EXPECT_EQ(t.nodes, nodes);
    // Sorted by node, then NICs before InfiniBand, then name, whatever order the entries were
    // added in. Unknown nodes are -1 and so come first.
    const std::vector<HardwareTarget> hardware = {
        {HardwareKind::nic, "bad", -1},   {HardwareKind::nic, "lo", -1},
        {HardwareKind::nic, "veth9", -1}, {HardwareKind::nic, "eth0", 0},
        {HardwareKind::nic, "eth2", 0},   {HardwareKind::infiniband, "mlx5_0", 0},
        {HardwareKind::nic, "eth1", 1},   {HardwareKind::infiniband, "mlx5_1", 1},
    };
    EXPECT_EQ(t.hardware, hardware);
    // The listing moves devices of unknown node to the end and leaves out lo, though discovery
    // returns it.
    EXPECT_EQ(format_topology(t),
              "Available NUMA slices and hardware targets:\n"
              "  node 0 CPUs 0-3\n"
              "    NIC eth0\n"
              "    NIC eth2\n"
              "    InfiniBand mlx5_0\n"
              "  node 1 CPUs 4-7\n"
              "    NIC eth1\n"
              "    InfiniBand mlx5_1\n"
              "  node 7 CPUs 8\n"
              "  unknown node: NIC bad\n"
              "  unknown node: NIC veth9\n"
              "Choose with --numa NODE|NIC|INFINIBAND_DEVICE or --cpu CPU.\n");
}

TEST(DiscoverTopology, MissingSysfsGivesEmptyListing) {
    SysfsFixture sys;
    sys.add_nic("eth0", "0\n");  // hardware without nodes is not listed
    const Topology t = discover_topology(sys.root());
    EXPECT_TRUE(t.nodes.empty());
    EXPECT_EQ(t.hardware.size(), 1u);
    EXPECT_EQ(format_topology(t),
              "Available NUMA slices and hardware targets:\n"
              "  (no NUMA topology discovered)\n");
    // A root that does not exist gives an empty topology, not an error.
    const Topology none = discover_topology(sys.root() / "absent");
    EXPECT_TRUE(none.nodes.empty());
    EXPECT_TRUE(none.hardware.empty());
}

TEST(DiscoverTopology, UnreadableCpuListIsUnknownAndTargetsOfAbsentNodesAreHidden) {
    SysfsFixture sys;
    sys.add_node("node0", std::nullopt);
    sys.add_node("node1", "");
    sys.add_nic("eth5", "5\n");
    const Topology t = discover_topology(sys.root());
    EXPECT_EQ(format_topology(t),
              "Available NUMA slices and hardware targets:\n"
              "  node 0 CPUs unknown\n"
              "  node 1 CPUs unknown\n"
              "Choose with --numa NODE|NIC|INFINIBAND_DEVICE or --cpu CPU.\n");
    // The callback accepts any set, so the refusal must come from the missing or empty CPU list.
    EXPECT_FALSE(pin_to_node(0, sys.root(), [](const cpu_set_t&) { return true; }));
    EXPECT_FALSE(pin_to_node(1, sys.root(), [](const cpu_set_t&) { return true; }));
}

TEST(NodeOfCpu, ScansEveryExistingNodeAcrossGaps) {
    SysfsFixture sys;
    sys.add_node("node0", "0-3\n");
    sys.add_node("node2", "8-11,16\n");
    sys.add_node("node5", "20\n");
    // Nodes 1 and 4 do not exist and node 3 has an empty list; the scan must pass all three to
    // find CPU 20 on node 5.
    sys.add_node("node3", "");  // no line: skipped
    EXPECT_EQ(node_of_cpu(0, sys.root()), 0);
    EXPECT_EQ(node_of_cpu(3, sys.root()), 0);
    EXPECT_EQ(node_of_cpu(9, sys.root()), 2);
    EXPECT_EQ(node_of_cpu(16, sys.root()), 2);
    EXPECT_EQ(node_of_cpu(20, sys.root()), 5);
    EXPECT_EQ(node_of_cpu(4, sys.root()), -1);
    EXPECT_EQ(node_of_cpu(-1, sys.root()), -1);
    EXPECT_EQ(node_of_cpu(0, sys.root() / "absent"), -1);
}

TEST(PinToNode, BuildsTheSetFromTheNodesCpuList) {
    SysfsFixture sys;
    sys.add_node("node0", "0-3,8-11\n");
    // Straddles CPU_SETSIZE, which is 1024 in glibc: 1020 to 1023 are kept and the rest dropped.
    // Node 2 starts at 1024, so nothing of it remains and pinning fails.
    sys.add_node("node1", "1020-1030\n");
    sys.add_node("node2", "1024-2047\n");
    sys.add_node("node3", "5-\n");
    std::vector<int> cpus;
    auto record = [&](const cpu_set_t& set) {
        cpus.clear();
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
        }
        return true;
    };
    ASSERT_TRUE(pin_to_node(0, sys.root(), record));
    EXPECT_EQ(cpus, (std::vector<int>{0, 1, 2, 3, 8, 9, 10, 11}));
    ASSERT_TRUE(pin_to_node(1, sys.root(), record));
    EXPECT_EQ(cpus, (std::vector<int>{1020, 1021, 1022, 1023}));
    EXPECT_FALSE(pin_to_node(2, sys.root(), record));
    EXPECT_FALSE(pin_to_node(3, sys.root(), record));
    EXPECT_FALSE(pin_to_node(4, sys.root(), record));
    // Node 0 has a usable list, so this false is the callback's own result passed on.
    EXPECT_FALSE(pin_to_node(0, sys.root(), [](const cpu_set_t&) { return false; }));
}

TEST(PinToNode, RealAffinityOnThisMachine) {
    // The real sysfs: pinning to the node of CPU 0 must succeed and keep the
    // process runnable where it was.
    const int node = node_of_cpu(0);
    if (node < 0) GTEST_SKIP() << "no NUMA information in /sys";
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    // EXPECT, not ASSERT, so that a failure here still reaches the restore below; otherwise later
    // tests on this thread would run with the narrowed mask.
    EXPECT_TRUE(pin_to_node(node));
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
}  // namespace skelda::core::numa
