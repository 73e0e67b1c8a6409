/*
 * Chooses the NUMA node the server runs on and restricts execution to it. configure_numa drives
 * the work: it discovers the topology, maps each configured network address to the interfaces that
 * carry it, settles on one node, then pins and reports. A given CPU decides the node first, then
 * an explicit target, and only without either do the endpoint placements decide. Those placements
 * flow from resolve_local_address into choose_auto_node, or into warnings when the choice was
 * explicit. Node -1 means unknown throughout, and resolvers report failure through an error string
 * that is empty on success.
 */
#include "app/placement.h"

#include "server/listeners.h"
#include "foundation/log_line.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace skelda::core {

namespace numa {

namespace {

// A target of unknown node lies on the machine's only node when there is
// exactly one; with none or several it stays unknown.
std::int32_t single_node_rule(std::int32_t node, const Topology& topology) {
    // With one node of id 0, a target at -1 becomes 0; with nodes 0 and 1 it stays at -1. A node
    // that is already known passes through unchanged.
    if (node < 0 && topology.nodes.size() == 1) return topology.nodes.front().id;
    return node;
}

// Compares the text only, so it needs no name lookup. An empty address counts as binding to every
// interface.
bool is_wildcard(std::string_view address) {
    return address.empty() || address == "*" || address == "::" || address == "0.0.0.0";
}

// One getaddrinfo result reduced to what same_address compares. An IPv4 address fills only the
// first 4 of the 16 bytes.
struct ResolvedAddress {
    int family;
    std::array<std::uint8_t, 16> bytes;
};

// The family is checked first because the same leading bytes could occur in an IPv4 and an IPv6
// address. Ports and IPv6 scope ids take no part in the comparison.
bool same_address(const InterfaceAddress& entry, const ResolvedAddress& resolved) {
    if (entry.family != resolved.family) return false;
    if (entry.family == AF_INET) return std::memcmp(entry.bytes.data(), resolved.bytes.data(), 4) == 0;
    if (entry.family == AF_INET6) return entry.bytes == resolved.bytes;
    return false;
}

// Address family and bytes of a socket address; false for other families.
bool address_bytes(const sockaddr* address, int& family, std::array<std::uint8_t, 16>& bytes) {
    // Clearing first leaves the 12 bytes behind an IPv4 address at zero, whatever the array held
    // before.
    bytes.fill(0);
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(bytes.data(), &v4->sin_addr, 4);
        family = AF_INET;
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(bytes.data(), &v6->sin6_addr, 16);
        family = AF_INET6;
        return true;
    }
    family = address->sa_family;
    return true;
}

}  // namespace

// Yields one entry per interface address, so an interface with both an IPv4 and an IPv6 address
// appears at least twice under the same name. Nullopt means that getifaddrs failed, which differs
// from an empty list.
std::optional<std::vector<InterfaceAddress>> list_system_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> entries;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs may report an interface without an address, and its null pointer must not
        // reach address_bytes.
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
        InterfaceAddress entry;
        entry.name = it->ifa_name;
        address_bytes(it->ifa_addr, entry.family, entry.bytes);
        entries.push_back(std::move(entry));
    }
    // The entries hold their own copies of name and bytes, so the list can be released before they
    // are returned.
    freeifaddrs(list);
    return entries;
}

// Turns a node number, a "node" prefix with a number, or a hardware name into a node id. Nullopt
// has two meanings: with an empty error the text was "auto", otherwise the error says what failed.
// Callers have to look at both or rule out "auto" beforehand.
std::optional<std::int32_t> resolve_target(std::string_view text, const Topology& topology,
                                           std::string& error) {
    error.clear();
    if (text == "auto") return std::nullopt;
    // Both "1" and "node1" leave "1" to parse. If no number comes out, the lookup below uses the
    // full text, so a hardware name that starts with "node" can still match.
    const std::string_view number_text =
        text.size() > 3 && text.substr(0, 4) == "node" ? text.substr(4) : text;
    // Text that parses as a number is final here: an absent node is an error, and the hardware
    // names are not tried.
    if (auto n = detail::parse_nonnegative_int(number_text)) {
        for (const NodeInfo& node : topology.nodes) {
            if (node.id == *n) return *n;
        }
        error = "NUMA node " + std::to_string(*n) + " is not present";
        return std::nullopt;
    }
    bool matched = false;
    std::optional<std::int32_t> known;
    // Several hardware entries may share a name, so the scan goes on after the first match to
    // catch a disagreement. Entries at -1 and 1 give node 1, while entries at 0 and 1 give an
    // error.
    for (const HardwareTarget& target : topology.hardware) {
        if (target.name != text) continue;
        matched = true;
        const std::int32_t node = single_node_rule(target.node, topology);
        if (node < 0) continue;
        if (!known) {
            known = node;
        } else if (*known != node) {
            error = "hardware target '" + std::string(text) + "' spans more than one NUMA node";
            return std::nullopt;
        }
    }
    if (known) return known;
    if (matched) {
        error = "hardware target '" + std::string(text) + "' has no NUMA node";
    } else {
        error = "unknown NUMA target '" + std::string(text) + "'";
    }
    return std::nullopt;
}

// Lists the interfaces that carry a bind address, each with its node. An empty result without an
// error is valid: the address belongs to loopback, which has no say in the placement. A non-empty
// error always means failure.
std::vector<EndpointPlacement> resolve_local_address(std::string_view address, std::string_view endpoint,
                                                     const Topology& topology, std::string& error,
                                                     const ListInterfaces& list_interfaces) {
    error.clear();
    std::vector<EndpointPlacement> placements;
    if (is_wildcard(address)) {
        for (const HardwareTarget& target : topology.hardware) {
            // Loopback is left out because it is tied to no hardware and would add an entry that
            // says nothing about locality.
            if (target.kind != HardwareKind::nic || target.name == "lo") continue;
            placements.push_back(EndpointPlacement{std::string(endpoint), target.name,
                                                   single_node_rule(target.node, topology)});
        }
        if (placements.empty()) error = "wildcard bind address has no NUMA-resolvable network interface";
        return placements;
    }

    const std::string host(address);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may return the same address once for each type; the hint
    // avoids these repeats. Host names are accepted as well as numeric addresses.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        error = "cannot resolve local address '" + host + "': " + gai_strerror(rc);
        return placements;
    }
    std::vector<ResolvedAddress> resolved;
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        if (it->ai_addr == nullptr) continue;
        ResolvedAddress r{};
        address_bytes(it->ai_addr, r.family, r.bytes);
        resolved.push_back(r);
    }
    freeaddrinfo(found);

    // A supplied lister replaces the system query; an empty one falls back to getifaddrs.
    auto interfaces = list_interfaces ? list_interfaces() : list_system_interfaces();
    if (!interfaces) {
        error = "cannot enumerate local network interfaces";
        return placements;
    }
    bool loopback_carries = false;
    std::set<std::string> seen;
    for (const InterfaceAddress& entry : *interfaces) {
        if (entry.name.empty()) continue;
        const bool matches = std::any_of(resolved.begin(), resolved.end(),
                                         [&](const ResolvedAddress& r) { return same_address(entry, r); });
        // The match is tested before the name is recorded. In the other order, an interface whose
        // first address does not match would be marked as seen, and its later matching address
        // would be skipped.
        if (!matches || !seen.insert(entry.name).second) continue;
        if (entry.name == "lo") {
            // Remembers that the address is local, so that the empty placement list is not taken
            // for an unknown address below.
            loopback_carries = true;
            continue;
        }
        auto target = std::find_if(
            topology.hardware.begin(), topology.hardware.end(),
            [&](const HardwareTarget& t) { return t.kind == HardwareKind::nic && t.name == entry.name; });
        if (target != topology.hardware.end()) {
            placements.push_back(EndpointPlacement{std::string(endpoint), target->name,
                                                   single_node_rule(target->node, topology)});
        } else {
            placements.push_back(EndpointPlacement{std::string(endpoint), entry.name, -1});
        }
    }
    if (placements.empty() && !loopback_carries) {
        error = "address '" + host + "' does not identify a local NUMA-resolvable network interface";
    }
    return placements;
}

// Reduces the placements to one node or the reason there is none. Nodes 0 and 0 select 0, 0 and -1
// give unknown_locality, and 0, -1 and 1 give mixed_nodes.
AutoNodeChoice choose_auto_node(std::span<const EndpointPlacement> placements) {
    if (placements.empty()) return {AutoNodeStatus::no_endpoints, -1};
    std::optional<std::int32_t> first_known;
    bool any_unknown = false;
    for (const EndpointPlacement& p : placements) {
        if (p.node < 0) {
            any_unknown = true;
        } else if (!first_known) {
            first_known = p.node;
        } else if (*first_known != p.node) {
            // Returning at once lets a proven conflict outrank unknown entries, wherever those
            // stand in the list.
            return {AutoNodeStatus::mixed_nodes, -1};
        }
    }
    if (any_unknown) return {AutoNodeStatus::unknown_locality, -1};
    // first_known must hold a value here: the list is not empty and no entry was unknown.
    return {AutoNodeStatus::selected, *first_known};
}

}  // namespace numa

namespace {

constexpr int kMaxPreferredNode = 63;  // the node mask is one 64-bit word

// The node must lie in 0 to kMaxPreferredNode, since a shift by 64 or more is undefined;
// prefer_memory_node checks this. Node 2 gives mask 4. The policy applies to the calling thread
// and is inherited by threads it creates later, so threads already running keep theirs.
bool set_preferred_memory_node(int node) {
    constexpr int kPreferred = 1;  // MPOL_PREFERRED
    const unsigned long mask = 1UL << node;
    return syscall(SYS_set_mempolicy, kPreferred, &mask, 64UL) == 0;
}

// Network endpoints of the configuration with their labels, in the order
// placement judges them; rings and Unix sockets have no network address.
struct NetworkEndpoint {
    std::string address;
    // Names the endpoint in errors, listings and warnings; only the address is used for the
    // lookup.
    std::string label;
};

// Listeners come before polled targets, and this order decides which failing endpoint is reported
// first. A new network transport needs a branch here, or its address is neither checked nor
// counted in the choice of node.
std::vector<NetworkEndpoint> collect_network_endpoints(const ServerConfig& config) {
    std::vector<NetworkEndpoint> endpoints;
    for (const auto& listener : config.listeners) {
        if (const auto* tcp = std::get_if<TcpListenerConfig>(&listener)) {
            endpoints.push_back(
                {tcp->address, "socket bind " + format_tcp_endpoint(tcp->address, tcp->port)});
        }
    }
    for (const auto& target : config.polled_targets) {
        if (const auto* rdma = std::get_if<RdmaConfig>(&target)) {
            endpoints.push_back(
                {rdma->address, "RDMA bind " + rdma->address + ":" + std::to_string(rdma->port)});
        } else if (const auto* fabric = std::get_if<LibfabricConfig>(&target)) {
            endpoints.push_back({fabric->address, "libfabric " + fabric->provider + " bootstrap " +
                                                      fabric->address + ":" + std::to_string(fabric->port)});
        } else if (const auto* exa = std::get_if<ExasockConfig>(&target)) {
            endpoints.push_back(
                {exa->address, "ExaSock bind " + exa->address + ":" + std::to_string(exa->port)});
        } else if (const auto* xlio = std::get_if<XlioConfig>(&target)) {
            endpoints.push_back(
                {xlio->address, "XLIO Ultra bind " + xlio->address + ":" + std::to_string(xlio->port)});
        }
    }
    return endpoints;
}

std::string node_text(std::int32_t node) { return node < 0 ? "unknown" : std::to_string(node); }

// Always returns false, so that a caller can report and fail in one return statement.
bool fail_with_listing(std::ostream& err, const numa::Topology& topology, const std::string& line) {
    err << kLogLinePrefix << line << "\n" << numa::format_topology(topology);
    return false;
}

// Every endpoint is resolved, even when --numa or --cpu settles the node: an address no
// interface carries is a configuration error either way.
bool resolve_endpoints(const ServerConfig& config, const numa::Topology& topology,
                       const PlacementSystem& system, std::ostream& err,
                       std::vector<numa::EndpointPlacement>& placements) {
    for (const NetworkEndpoint& endpoint : collect_network_endpoints(config)) {
        std::string error;
        auto found = numa::resolve_local_address(endpoint.address, endpoint.label, topology, error,
                                                 system.list_interfaces);
        if (!error.empty())
            return fail_with_listing(err, topology, "NUMA discovery for " + endpoint.label + ": " + error);
        std::move(found.begin(), found.end(), std::back_inserter(placements));
    }
    return true;
}

// No single node follows from the endpoints: says why, with each endpoint's node.
bool refuse_ambiguous_placement(std::ostream& err, numa::AutoNodeStatus status,
                                const std::vector<numa::EndpointPlacement>& placements,
                                const numa::Topology& topology) {
    err << kLogLinePrefix << (status == numa::AutoNodeStatus::mixed_nodes
                ? "configured network and InfiniBand targets span "
                  "different NUMA nodes; choose the slice explicitly\n"
                : "at least one configured network target has "
                  "unknown NUMA locality; choose the slice explicitly\n");
    for (const auto& p : placements) {
        err << "  " << p.endpoint << " via " << p.interface << " -> NUMA node " << node_text(p.node) << "\n";
    }
    err << numa::format_topology(topology);
    return false;
}

// The node of the --cpu given, which a --numa given as well must name.
bool node_of_chosen_cpu(int cpu, std::optional<std::int32_t> explicit_node, const numa::Topology& topology,
                        const PlacementSystem& system, std::ostream& err, std::int32_t& node) {
    // The CPU's node is looked up under the same sys_root as the topology, so both describe the
    // same machine.
    const std::int32_t cpu_node = numa::node_of_cpu(cpu, system.sys_root);
    if (cpu_node < 0) {
        return fail_with_listing(
            err, topology, "--cpu " + std::to_string(cpu) + " does not belong to a discovered NUMA node");
    }
    // If CPU 12 is on node 1, then --numa 1 is accepted and --numa 0 is refused.
    if (explicit_node && *explicit_node != cpu_node) {
        return fail_with_listing(err, topology,
                                 "--cpu " + std::to_string(cpu) + " is on NUMA node " +
                                     std::to_string(cpu_node) + ", but --numa selects node " +
                                     std::to_string(*explicit_node));
    }
    // Written only on success; on failure the caller's value stays as it was.
    node = cpu_node;
    return true;
}

// Pins the process to the CPU, or else to the node's CPUs.
bool pin_execution(int cpu, std::int32_t node, const PlacementSystem& system, std::ostream& err) {
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        // CPU_SET has no room for numbers from CPU_SETSIZE up, so such a CPU leaves the set empty.
        if (cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
        const bool pinned = system.set_affinity ? system.set_affinity(set) : numa::set_process_affinity(set);
        if (!pinned) {
            err << kLogLinePrefix << "--cpu " << cpu << ": failed to pin\n";
            return false;
        }
    } else if (!numa::pin_to_node(node, system.sys_root, system.set_affinity)) {
        err << kLogLinePrefix << "failed to restrict execution to NUMA node " << node << "\n";
        return false;
    }
    return true;
}

// The chosen node goes to out, the warnings to err.
void report_placement(std::ostream& out, std::ostream& err, std::int32_t node, int cpu, bool explicit_choice,
                      const std::vector<numa::EndpointPlacement>& placements) {
    out << "skelda-core NUMA: node " << node
        << (explicit_choice ? " selected explicitly" : " selected from transport hardware");
    if (cpu >= 0) out << ", CPU " << cpu;
    out << "\n";
    // An automatic choice needs every placement to be on the chosen node, so only an explicit one
    // can disagree with an endpoint.
    if (!explicit_choice) return;
    for (const auto& p : placements) {
        // An endpoint of unknown node gives no ground for a warning. With node 0 chosen, one on
        // node 1 is reported and one on -1 is not.
        if (p.node < 0 || p.node == node) continue;
        err << kLogLinePrefix << "warning: " << p.endpoint << " via "
            << p.interface << " is local to NUMA node " << p.node << "; explicit placement uses node "
            << node << "\n";
    }
}

// A failure only prints a message, because the preference affects where memory comes from and not
// whether the server can run.
void prefer_memory_node(std::int32_t node, const PlacementSystem& system, std::ostream& err) {
    const bool preferred =
        node >= 0 && node <= kMaxPreferredNode &&
        (system.prefer_memory_node ? system.prefer_memory_node(node) : set_preferred_memory_node(node));
    if (!preferred) {
        err << kLogLinePrefix << "--numa-arena: could not set a NUMA preference (continuing without it)\n";
    }
}

}  // namespace

// Returns false once a message has been written to err and startup should stop. True does not
// imply that a node was chosen: config.numa_node is then -1 if there was nothing to place.
bool configure_numa(ServerConfig& config, const std::optional<std::string>& numa_target, std::ostream& out,
                    std::ostream& err, const PlacementSystem& system) {
    const numa::Topology topology = numa::discover_topology(system.sys_root);
    std::vector<numa::EndpointPlacement> placements;
    if (!resolve_endpoints(config, topology, system, err, placements)) return false;

    std::optional<std::int32_t> explicit_node;
    // "auto" is handled like an absent option. resolve_target would return nullopt for it, which
    // the check below treats as a failure.
    if (numa_target && *numa_target != "auto") {
        std::string error;
        explicit_node = numa::resolve_target(*numa_target, topology, error);
        if (!explicit_node) return fail_with_listing(err, topology, "--numa " + *numa_target + ": " + error);
    }

    const int cpu = config.cpu;
    std::int32_t node = -1;
    bool explicit_choice = true;
    // The CPU is tested before the explicit node so that a contradiction between the two is
    // detected instead of one silently winning.
    if (cpu >= 0) {
        if (!node_of_chosen_cpu(cpu, explicit_node, topology, system, err, node)) return false;
    } else if (explicit_node) {
        node = *explicit_node;
    } else {
        const numa::AutoNodeChoice choice = numa::choose_auto_node(placements);
        switch (choice.status) {
            case numa::AutoNodeStatus::selected:
                node = choice.node;
                explicit_choice = false;
                break;
            case numa::AutoNodeStatus::no_endpoints:
                // Nothing ties the server to a node, for example when it has only loopback, ring
                // or Unix socket endpoints. Execution stays unpinned and this counts as success.
                config.numa_node = -1;
                if (config.numa_arena) {
                    err << kLogLinePrefix << "--numa-arena: could not set a NUMA preference "
                           "(continuing without it)\n";
                }
                return true;
            case numa::AutoNodeStatus::unknown_locality:
            case numa::AutoNodeStatus::mixed_nodes:
                return refuse_ambiguous_placement(err, choice.status, placements, topology);
        }
    }
    // Stored before pinning, so the value remains in config even if pinning then fails.
    config.numa_node = node;
    if (!pin_execution(cpu, node, system, err)) return false;
    report_placement(out, err, node, cpu, explicit_choice, placements);
    if (config.numa_arena) prefer_memory_node(node, system, err);
    return true;
}

}  // namespace skelda::core
