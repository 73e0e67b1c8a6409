/*
 * Checks how endpoint addresses, target names and CPU numbers are turned into one NUMA node, and
 * what happens to the process once a node is chosen. The first tests feed hand-built topologies
 * and interface lists straight to the resolving functions and compare placements and error text.
 * The later ones run configure_numa end to end over a fake sysfs tree, with lambdas standing in
 * for the interface list, CPU affinity and memory policy. There the config goes in, and the result
 * is read back from config.numa_node, the two text streams and what the lambdas recorded. The
 * expected messages are compared in full almost everywhere, so a change of wording or of row order
 * breaks these tests.
 */
#include "app/placement.h"

#include "app/sysfs_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace skelda::core {
namespace {

using numa::EndpointPlacement;
using numa::HardwareKind;
using numa::InterfaceAddress;
using numa::Topology;
using skelda::core::testing::SysfsFixture;

// Builds one interface entry from text. inet_pton returns 1 only for a valid address of the asked
// family, so IPv4 is tried first and IPv6 second, and the bytes land in network order. Text that
// is neither, such as "aa:bb", still yields an entry instead of failing the test.
InterfaceAddress iface(const std::string& name, const std::string& address) {
    InterfaceAddress entry;
    entry.name = name;
    if (inet_pton(AF_INET, address.c_str(), entry.bytes.data()) == 1) {
        entry.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), entry.bytes.data()) == 1) {
        entry.family = AF_INET6;
    } else {
        entry.family = AF_PACKET;  // a link-layer entry: never matches
    }
    return entry;
}

// Wraps a fixed list as an interface source. The closure owns its copy, so it can be called
// repeatedly after the argument is gone. The optional it returns is engaged even for an empty
// list, which means "no interfaces" and not "the query failed".
numa::ListInterfaces interfaces(std::vector<InterfaceAddress> list) {
    return [list] { return std::optional<std::vector<InterfaceAddress>>(list); };
}

// Node -1 stands for unknown locality. Two names are repeated on purpose: eth0 is a NIC on node 0
// and an InfiniBand device on node 1, while dup has one known and one unknown row. The row order
// matters, because the wildcard cases below expect placements in this order.
Topology two_nodes() {
    Topology t;
    t.nodes = {{0, "0-3"}, {1, "4-7"}};
    t.hardware = {{HardwareKind::nic, "lo", -1},         {HardwareKind::nic, "veth0", -1},
                  {HardwareKind::nic, "eth0", 0},        {HardwareKind::infiniband, "ib0", 0},
                  {HardwareKind::nic, "eth1", 1},        {HardwareKind::infiniband, "mlx5_0", 1},
                  {HardwareKind::infiniband, "eth0", 1}, {HardwareKind::nic, "dup", 1},
                  {HardwareKind::infiniband, "dup", -1}};
    return t;
}

TEST(ResolveTarget, NumbersNamesAndAuto) {
    const Topology t = two_nodes();
    struct Case {
        std::string text;
        // Empty both for "auto" and for a refused target; the error text is what tells the two
        // apart.
        std::optional<std::int32_t> node;
        std::string error;
    };
    // A name is looked up over all hardware rows that carry it. eth0 gives nodes 0 and 1, so it is
    // refused; dup gives 1 and -1, and the unknown row is ignored, leaving 1; veth0 gives just -1,
    // so there is nothing to select. Matching is exact and case-sensitive, as "eth" and "Auto"
    // show, and "-0" is accepted as the number 0.
    const std::vector<Case> cases = {
        {"auto", std::nullopt, ""},
        {"1", 1, ""},
        {"node1", 1, ""},
        {"node0", 0, ""},
        {"-0", 0, ""},
        {"node2", std::nullopt, "NUMA node 2 is not present"},
        {"9", std::nullopt, "NUMA node 9 is not present"},
        {"node", std::nullopt, "unknown NUMA target 'node'"},
        {"nodeX", std::nullopt, "unknown NUMA target 'nodeX'"},
        {"eth1", 1, ""},
        {"mlx5_0", 1, ""},
        {"ib0", 0, ""},
        {"eth0", std::nullopt, "hardware target 'eth0' spans more than one NUMA node"},
        {"dup", 1, ""},
        {"veth0", std::nullopt, "hardware target 'veth0' has no NUMA node"},
        {"eth", std::nullopt, "unknown NUMA target 'eth'"},
        {"Auto", std::nullopt, "unknown NUMA target 'Auto'"},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string proves that a successful call clears the error and does
        // not merely leave it alone.
        std::string error = "stale";
        EXPECT_EQ(numa::resolve_target(c.text, t, error), c.node) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// With exactly one node, hardware of unknown locality must belong to it, so eth0 at -1 resolves to
// 0. With no nodes at all the rule has nothing to fall back on, and the same row stays unresolved.
TEST(ResolveTarget, SingleNodeRuleAndNoNodes) {
    Topology one;
    one.nodes = {{0, "0-7"}};
    one.hardware = {{HardwareKind::nic, "eth0", -1}};
    std::string error;
    EXPECT_EQ(numa::resolve_target("eth0", one, error), 0);

    Topology none;
    none.hardware = {{HardwareKind::nic, "eth0", -1}};
    EXPECT_FALSE(numa::resolve_target("0", none, error));
    EXPECT_EQ(error, "NUMA node 0 is not present");
    EXPECT_FALSE(numa::resolve_target("eth0", none, error));
    EXPECT_EQ(error, "hardware target 'eth0' has no NUMA node");
}

TEST(ResolveLocalAddress, MatchesInterfacesByAddress) {
    const Topology t = two_nodes();
    const auto list =
        interfaces({iface("lo", "127.0.0.1"), iface("lo", "::1"), iface("eth0", "10.0.0.1"),
                    iface("eth1", "10.0.1.1"), iface("eth1", "fe80::1"), iface("bond0", "10.0.2.1"),
                    iface("eth1", "10.0.3.1"), iface("eth0", "10.0.3.1"), iface("eth0", "10.0.4.1"),
                    iface("eth0", "10.0.4.1"), iface("eth1", "aa:bb")});
    struct Case {
        std::string address;
        std::vector<EndpointPlacement> placements;
        std::string error;
    };
    const std::string e = "socket bind X";
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, ""},
        {"::1", {}, ""},
        {"10.0.0.1", {{e, "eth0", 0}}, ""},
        {"fe80::1", {{e, "eth1", 1}}, ""},
        {"10.0.2.1", {{e, "bond0", -1}}, ""},  // not in sysfs: unknown, no single-node rule
        {"10.0.3.1", {{e, "eth1", 1}, {e, "eth0", 0}}, ""},
        {"10.0.4.1", {{e, "eth0", 0}}, ""},
        {"10.9.9.9", {}, "address '10.9.9.9' does not identify a local NUMA-resolvable network interface"},
        {"0.0.0.0", {{e, "veth0", -1}, {e, "eth0", 0}, {e, "eth1", 1}, {e, "dup", 1}}, ""},
        {"", {{e, "veth0", -1}, {e, "eth0", 0}, {e, "eth1", 1}, {e, "dup", 1}}, ""},
        {"::", {{e, "veth0", -1}, {e, "eth0", 0}, {e, "eth1", 1}, {e, "dup", 1}}, ""},
        {"*", {{e, "veth0", -1}, {e, "eth0", 0}, {e, "eth1", 1}, {e, "dup", 1}}, ""},
    };
    for (const auto& c : cases) {
        std::string error = "stale";
        EXPECT_EQ(numa::resolve_local_address(c.address, e, t, error, list), c.placements) << c.address;
        EXPECT_EQ(error, c.error) << c.address;
    }
}

TEST(ResolveLocalAddress, FailuresOfTheSystemLists) {
    const Topology t = two_nodes();
    std::string error;
    // A disengaged optional is how an interface source reports that the query itself failed.
    auto failing = [] { return std::optional<std::vector<InterfaceAddress>>(); };
    EXPECT_TRUE(numa::resolve_local_address("10.0.0.1", "e", t, error, failing).empty());
    EXPECT_EQ(error, "cannot enumerate local network interfaces");

    EXPECT_TRUE(numa::resolve_local_address("not an address!", "e", t, error, interfaces({})).empty());
    // rfind with position 0 is a prefix test; the reason after the colon is left open so that its
    // wording may vary.
    EXPECT_EQ(error.rfind("cannot resolve local address 'not an address!': ", 0), 0u) << error;

    // ib0 has a known node, yet it cannot satisfy a wildcard bind: once lo is skipped no NIC is
    // left, and that is an error, not an empty success.
    Topology lo_only;
    lo_only.nodes = {{0, "0"}};
    lo_only.hardware = {{HardwareKind::nic, "lo", -1}, {HardwareKind::infiniband, "ib0", 0}};
    EXPECT_TRUE(numa::resolve_local_address("0.0.0.0", "e", lo_only, error, interfaces({})).empty());
    EXPECT_EQ(error, "wildcard bind address has no NUMA-resolvable network interface");
}

// Unlike bond0 above, eth0 has a hardware row here, just without a node, so the single-node rule
// applies and turns -1 into 0.
TEST(ResolveLocalAddress, SingleNodeMachineClaimsUnknownInterfaces) {
    Topology one;
    one.nodes = {{0, "0-7"}};
    one.hardware = {{HardwareKind::nic, "eth0", -1}};
    std::string error;
    auto found =
        numa::resolve_local_address("10.0.0.1", "e", one, error, interfaces({iface("eth0", "10.0.0.1")}));
    EXPECT_EQ(found, (std::vector<EndpointPlacement>{{"e", "eth0", 0}}));
}

// The verdict must not depend on the order of the endpoints. Two different known nodes decide it
// as mixed even when an unknown is present, so {-1, 0, 1} and {0, 1, -1} agree; {1, -1} has one
// known node and is therefore unknown rather than node 1.
TEST(ChooseAutoNode, MixedBeatsUnknownBeatsCommon) {
    using numa::AutoNodeStatus;
    struct Case {
        std::vector<std::int32_t> nodes;
        numa::AutoNodeChoice choice;
    };
    const std::vector<Case> cases = {
        {{}, {AutoNodeStatus::no_endpoints, -1}},          {{1}, {AutoNodeStatus::selected, 1}},
        {{1, 1, 1}, {AutoNodeStatus::selected, 1}},        {{-1}, {AutoNodeStatus::unknown_locality, -1}},
        {{1, -1}, {AutoNodeStatus::unknown_locality, -1}}, {{-1, 0, 1}, {AutoNodeStatus::mixed_nodes, -1}},
        {{0, 1, -1}, {AutoNodeStatus::mixed_nodes, -1}},
    };
    for (const auto& c : cases) {
        std::vector<EndpointPlacement> placements;
        // The endpoint and interface texts are constant because the choice depends on the node
        // numbers alone.
        for (auto n : c.nodes) placements.push_back({"e", "i", n});
        EXPECT_EQ(numa::choose_auto_node(placements), c.choice) << ::testing::PrintToString(c.nodes);
    }
}

// A two-node machine in a fixture tree: eth0 on node 0 carries 10.0.0.1,
// eth1 on node 1 carries 10.0.1.1, veth0 of unknown node carries 10.0.2.1,
// and ib0 is an InfiniBand device on node 1.
class ConfigureNuma : public ::testing::Test {
protected:
    // The lambdas capture this, so they write into the members of the running test. Tests may
    // still add nodes to the tree later, since the tree is read when configure_numa or listing()
    // runs.
    ConfigureNuma() {
        sys.add_node("node0", "0-3\n");
        sys.add_node("node1", "4-7\n");
        sys.add_nic("lo", std::nullopt);
        sys.add_nic("eth0", "0\n");
        sys.add_nic("eth1", "1\n");
        sys.add_nic("veth0", "-1\n");
        sys.add_infiniband("ib0", "1\n");
        system.sys_root = sys.root();
        system.list_interfaces =
            interfaces({iface("lo", "127.0.0.1"), iface("lo", "::1"), iface("eth0", "10.0.0.1"),
                        iface("eth1", "10.0.1.1"), iface("veth0", "10.0.2.1")});
        // Records the requested CPUs before answering, even if affinity_ok makes it refuse.
        // Clearing first means that pinned holds the latest request, not a sum over several runs.
        system.set_affinity = [this](const cpu_set_t& set) {
            pinned.clear();
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &set)) pinned.push_back(c);
            }
            return affinity_ok && CPU_COUNT(&set) > 0;  // the kernel refuses an empty set
        };
        // Stores the node before answering, so a test can tell a refused request from one that was
        // not made.
        system.prefer_memory_node = [this](int node) {
            preferred = node;
            return mempolicy_ok;
        };
    }

    // Empties both streams so each expectation sees one run's text. The config, pinned and
    // preferred are kept, so a second run in a test starts from whatever the first left there.
    bool run(const std::optional<std::string>& target = std::nullopt) {
        out.str("");
        err.str("");
        return configure_numa(config, target, out, err, system);
    }
    void listen(const std::string& address, std::uint16_t port) {
        config.listeners.emplace_back(TcpListenerConfig{address, port, false, false});
    }
    // Reads the tree afresh at each call, so the expected listing includes nodes a test added
    // after construction.
    std::string listing() const { return numa::format_topology(numa::discover_topology(sys.root())); }

    SysfsFixture sys;
    PlacementSystem system;
    ServerConfig config;
    std::ostringstream out;
    std::ostringstream err;
    std::vector<int> pinned;
    // Stays empty until a memory preference is requested.
    std::optional<int> preferred;
    bool affinity_ok = true;
    bool mempolicy_ok = true;
};

TEST_F(ConfigureNuma, LoopbackUnixSocketsAndRingsPlaceNothing) {
    listen("127.0.0.1", 6379);
    listen("::1", 6380);
    config.listeners.emplace_back(UdsListenerConfig{"/tmp/s"});
    config.polled_targets.emplace_back(RingConfig{"/tmp/r", 4096});
    config.pubsub_listener = PubSubListenerTcpConfig{"10.9.9.9", 1};  // upstreams are not placed
    EXPECT_TRUE(run());
    EXPECT_EQ(config.numa_node, -1);
    EXPECT_TRUE(pinned.empty());
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");

    // With no endpoint to place there is no node to prefer. The arena request then costs a warning
    // but not the run, and the memory policy lambda is not called. Passing "auto" gives the same
    // selection as passing no target.
    config.numa_arena = true;
    EXPECT_TRUE(run("auto"));
    EXPECT_EQ(err.str(),
              "skelda-core: --numa-arena: could not set a NUMA preference (continuing without it)\n");
    EXPECT_FALSE(preferred);
}

// The loopback listener contributes no placement, so eth1 alone decides. Node 1's CPU list "4-7"
// becomes the affinity set 4, 5, 6, 7.
TEST_F(ConfigureNuma, NicOfOneNodeSelectsIt) {
    listen("10.0.1.1", 7000);
    listen("127.0.0.1", 7000);
    config.numa_arena = true;
    EXPECT_TRUE(run());
    EXPECT_EQ(config.numa_node, 1);
    EXPECT_EQ(pinned, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 1 selected from transport hardware\n");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(preferred, 1);
}

TEST_F(ConfigureNuma, MixedNodesNeedAnExplicitChoice) {
    listen("10.0.0.1", 7000);
    listen("10.0.1.1", 7001);
    EXPECT_FALSE(run());
    EXPECT_EQ(
        err.str(),
        "skelda-core: configured network and InfiniBand targets span different NUMA nodes; choose the slice "
        "explicitly\n"
        "  socket bind 10.0.0.1:7000 via eth0 -> NUMA node 0\n"
        "  socket bind 10.0.1.1:7001 via eth1 -> NUMA node 1\n" +
            listing());
    // The refusal comes before any affinity request, so a failed automatic choice leaves the
    // process unrestricted.
    EXPECT_TRUE(pinned.empty());

    // The same two listeners now succeed. Endpoints are still resolved under an explicit choice,
    // but a foreign one, eth1 on node 1 against node 0, is reported as a warning instead of an
    // error.
    EXPECT_TRUE(run("0"));
    EXPECT_EQ(config.numa_node, 0);
    EXPECT_EQ(pinned, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 0 selected explicitly\n");
    EXPECT_EQ(err.str(),
              "skelda-core: warning: socket bind 10.0.1.1:7001 via eth1 is local to NUMA node 1; explicit "
              "placement "
              "uses node 0\n");
}

// One wildcard listener becomes one row per NIC, with lo left out. veth0 comes first although the
// constructor added it last, so the rows do not follow insertion order. Its unknown node does not
// change the verdict: nodes 0 and 1 already make it mixed.
TEST_F(ConfigureNuma, WildcardOverNicsOfTwoNodesIsMixed) {
    listen("0.0.0.0", 7000);
    EXPECT_FALSE(run());
    EXPECT_EQ(
        err.str(),
        "skelda-core: configured network and InfiniBand targets span different NUMA nodes; choose the slice "
        "explicitly\n"
        "  socket bind 0.0.0.0:7000 via veth0 -> NUMA node unknown\n"
        "  socket bind 0.0.0.0:7000 via eth0 -> NUMA node 0\n"
        "  socket bind 0.0.0.0:7000 via eth1 -> NUMA node 1\n" +
            listing());
    // An InfiniBand device name settles it; endpoints on other nodes are warned about.
    EXPECT_TRUE(run("ib0"));
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 1 selected explicitly\n");
    // Just eth0 is warned about: eth1 is on the chosen node, and nothing can be said about veth0.
    EXPECT_EQ(
        err.str(),
        "skelda-core: warning: socket bind 0.0.0.0:7000 via eth0 is local to NUMA node 0; explicit placement "
        "uses node 1\n");
}

TEST_F(ConfigureNuma, UnknownLocalityNeedsAnExplicitChoice) {
    listen("10.0.1.1", 7000);
    listen("10.0.2.1", 7001);
    EXPECT_FALSE(run());
    EXPECT_EQ(
        err.str(),
        "skelda-core: at least one configured network target has unknown NUMA locality; choose the slice "
        "explicitly\n"
        "  socket bind 10.0.1.1:7000 via eth1 -> NUMA node 1\n"
        "  socket bind 10.0.2.1:7001 via veth0 -> NUMA node unknown\n" +
            listing());
    // A failed run leaves the node unset. Giving a CPU then counts as an explicit choice: 6 lies
    // in "4-7", so node 1 follows without a target.
    EXPECT_EQ(config.numa_node, -1);
    config.cpu = 6;
    EXPECT_TRUE(run());
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 1 selected explicitly, CPU 6\n");
    EXPECT_EQ(err.str(), "");  // unknown placements are not warned about
}

// A CPU fixes its node and narrows the affinity set to that single CPU, so pinned is {3} and not 0
// to 3. If a target is given as well, the two must name the same node.
TEST_F(ConfigureNuma, CpuDecidesAndMustAgreeWithNuma) {
    listen("10.0.0.1", 7000);
    config.cpu = 3;
    EXPECT_TRUE(run());
    EXPECT_EQ(pinned, (std::vector<int>{3}));
    EXPECT_EQ(config.numa_node, 0);
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 0 selected explicitly, CPU 3\n");
    EXPECT_EQ(err.str(), "");

    EXPECT_FALSE(run("1"));
    EXPECT_EQ(err.str(), "skelda-core: --cpu 3 is on NUMA node 0, but --numa selects node 1\n" + listing());

    // 5 lies in "4-7", so it agrees with node1. The run passes, though the listener on eth0 is now
    // on the other node and draws a warning.
    config.cpu = 5;
    EXPECT_TRUE(run("node1"));
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 1 selected explicitly, CPU 5\n");
    EXPECT_EQ(err.str(),
              "skelda-core: warning: socket bind 10.0.0.1:7000 via eth0 is local to NUMA node 0; explicit "
              "placement "
              "uses node 1\n");

    // 64 is in neither node's CPU list, so no node can be derived and the run stops before
    // pinning.
    config.cpu = 64;
    EXPECT_FALSE(run());
    EXPECT_EQ(err.str(), "skelda-core: --cpu 64 does not belong to a discovered NUMA node\n" + listing());

    // CPU 1 does belong to node 0, so this failure comes from the refused affinity call. Its
    // message names the CPU and carries no topology listing, since another target would not help.
    config.cpu = 1;
    affinity_ok = false;
    EXPECT_FALSE(run());
    EXPECT_EQ(err.str(), "skelda-core: --cpu 1: failed to pin\n");
}

// CPU 2000 is in node2's list, so the node lookup succeeds, but cpu_set_t has room for CPU_SETSIZE
// CPUs, 1024 in glibc. The number cannot be represented in the set, and the run must fail instead
// of reporting a pin that did not happen.
TEST_F(ConfigureNuma, CpuAboveTheSetSizeCannotBePinned) {
    sys.add_node("node2", "2000-2001\n");
    config.cpu = 2000;
    EXPECT_FALSE(run());
    EXPECT_TRUE(pinned.empty());
    EXPECT_EQ(err.str(), "skelda-core: --cpu 2000: failed to pin\n");
}

// The node number must come from the directory name, not from its position: node3 is the third
// entry here, yet CPU 13 has to give 3, not 2.
TEST_F(ConfigureNuma, CpuOnANodeAboveAGap) {
    sys.add_node("node3", "12-15\n");  // node2 is missing
    config.cpu = 13;
    EXPECT_TRUE(run());
    EXPECT_EQ(config.numa_node, 3);
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 3 selected explicitly, CPU 13\n");
}

// An explicit target settles which node to use, but not whether an endpoint exists. Both passes
// therefore fail with the same message, and "0" does not turn it into a warning.
TEST_F(ConfigureNuma, UnresolvableEndpointStopsEvenAnExplicitChoice) {
    listen("10.9.9.9", 7000);
    for (const std::optional<std::string>& target :
         {std::optional<std::string>(), std::optional<std::string>("0")}) {
        EXPECT_FALSE(run(target));
        EXPECT_EQ(err.str(),
                  "skelda-core: NUMA discovery for socket bind 10.9.9.9:7000: address '10.9.9.9' does not "
                  "identify a "
                  "local NUMA-resolvable network interface\n" +
                      listing());
    }
    // The bad listener has to go first, or its error would hide that of the polled target. ::1
    // resolves to nothing and passes, so the run reaches the ExaSock address, whose message
    // carries its own label.
    config.listeners.clear();
    listen("::1", 7000);
    config.polled_targets.emplace_back(ExasockConfig{"10.9.9.8", 9});
    EXPECT_FALSE(run());
    EXPECT_EQ(err.str().rfind("skelda-core: NUMA discovery for ExaSock bind 10.9.9.8:9: ", 0), 0u)
        << err.str();
}

// A bad target is reported with the text the user typed, the resolver's reason and the listing to
// pick from.
TEST_F(ConfigureNuma, BadTargetsAndFailedPinning) {
    EXPECT_FALSE(run("node9"));
    EXPECT_EQ(err.str(), "skelda-core: --numa node9: NUMA node 9 is not present\n" + listing());
    EXPECT_FALSE(run("veth0"));
    EXPECT_EQ(err.str(), "skelda-core: --numa veth0: hardware target 'veth0' has no NUMA node\n" + listing());
    EXPECT_FALSE(run("wlan0"));
    EXPECT_EQ(err.str(), "skelda-core: --numa wlan0: unknown NUMA target 'wlan0'\n" + listing());

    affinity_ok = false;
    EXPECT_FALSE(run("1"));
    EXPECT_EQ(err.str(), "skelda-core: failed to restrict execution to NUMA node 1\n");
    // The selection line is written after pinning has succeeded, so a refused pin leaves the
    // output empty.
    EXPECT_EQ(out.str(), "");
}

TEST_F(ConfigureNuma, ArenaPreferenceOnlyForNodesItCanName) {
    config.numa_arena = true;
    // The refused preference is recorded as 0, which shows that it was requested; the run succeeds
    // all the same, because memory placement is optional while CPU placement is not.
    mempolicy_ok = false;
    EXPECT_TRUE(run("0"));
    EXPECT_EQ(preferred, 0);
    EXPECT_EQ(err.str(),
              "skelda-core: --numa-arena: could not set a NUMA preference (continuing without it)\n");

    sys.add_node("node64", "8\n");
    mempolicy_ok = true;
    // The previous run left 0 here, which would hide whether the next run asks for a preference.
    preferred.reset();
    // Node 64 can be selected and its CPU 8 pinned, but no memory preference is requested for it.
    // The user gets the same warning as for a refused one.
    EXPECT_TRUE(run("64"));
    EXPECT_FALSE(preferred);
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 64 selected explicitly\n");
    EXPECT_EQ(err.str(),
              "skelda-core: --numa-arena: could not set a NUMA preference (continuing without it)\n");
}

// The kernel-style "-1" for eth0 would be unknown locality on a larger machine. With one node it
// resolves to 0, so automatic selection succeeds.
TEST(ConfigureNumaMachines, OneNodeClaimsEveryInterface) {
    SysfsFixture sys;
    sys.add_node("node0", "0-1\n");
    sys.add_nic("eth0", "-1\n");
    PlacementSystem system;
    system.sys_root = sys.root();
    system.list_interfaces = interfaces({iface("eth0", "10.0.0.1")});
    system.set_affinity = [](const cpu_set_t&) { return true; };
    ServerConfig config;
    config.listeners.emplace_back(TcpListenerConfig{"10.0.0.1", 7000, true, false});
    std::ostringstream out, err;
    EXPECT_TRUE(configure_numa(config, std::nullopt, out, err, system));
    EXPECT_EQ(out.str(), "skelda-core NUMA: node 0 selected from transport hardware\n");
    EXPECT_EQ(config.numa_node, 0);
}

// A tree with a NIC but no nodes is fine while there is nothing to place. Once a listener exists,
// automatic choice, node number, device name and CPU must each fail with their own reason, as none
// of them can lead to a node.
TEST(ConfigureNumaMachines, NoNumaInformationCannotBeSettled) {
    SysfsFixture sys;
    sys.add_nic("eth0", std::nullopt);
    PlacementSystem system;
    system.sys_root = sys.root();
    system.list_interfaces = interfaces({iface("eth0", "10.0.0.1")});
    system.set_affinity = [](const cpu_set_t&) { return true; };
    ServerConfig config;
    std::ostringstream out, err;
    // This call must print no error either: err is not cleared before the next run, whose text is
    // compared in full.
    EXPECT_TRUE(configure_numa(config, std::nullopt, out, err, system));  // nothing to place
    config.listeners.emplace_back(TcpListenerConfig{"10.0.0.1", 7000, true, false});
    // Spelled out instead of being generated, so the wording for an empty topology is checked too.
    // It shows that eth0 is not listed when no node was found.
    const std::string listing =
        "Available NUMA slices and hardware targets:\n  (no NUMA topology discovered)\n";
    EXPECT_FALSE(configure_numa(config, std::nullopt, out, err, system));
    EXPECT_EQ(
        err.str(),
        "skelda-core: at least one configured network target has unknown NUMA locality; choose the slice "
        "explicitly\n  socket bind 10.0.0.1:7000 via eth0 -> NUMA node unknown\n" +
            listing);
    err.str("");
    EXPECT_FALSE(configure_numa(config, std::string("0"), out, err, system));
    EXPECT_EQ(err.str(), "skelda-core: --numa 0: NUMA node 0 is not present\n" + listing);
    err.str("");
    EXPECT_FALSE(configure_numa(config, std::string("eth0"), out, err, system));
    EXPECT_EQ(err.str(), "skelda-core: --numa eth0: hardware target 'eth0' has no NUMA node\n" + listing);
    err.str("");
    // The number 0 is not treated as "no CPU given": it is looked up like any other and refused
    // because no node lists it.
    config.cpu = 0;
    EXPECT_FALSE(configure_numa(config, std::nullopt, out, err, system));
    EXPECT_EQ(err.str(), "skelda-core: --cpu 0 does not belong to a discovered NUMA node\n" + listing);
}

}  // namespace
}  // namespace skelda::core
