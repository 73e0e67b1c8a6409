#pragma once

// Placement of the process on one NUMA node at start-up: which node the
// operator names, on which nodes the configured endpoints live, the automatic
// choice, and `configure_numa`, which pins the process and reports.
//
// The system interfaces (sysfs, the interface list, the affinity and memory
// policy calls) come through a `PlacementSystem` so that tests can run every
// decision against fixture trees and fake interface lists.

#include "app/numa_topology.h"
#include "server/server_config.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::core {

namespace numa {

// One configured endpoint matched to one local interface.
struct EndpointPlacement {
    std::string endpoint;   // label, e.g. "socket bind 10.0.0.1:7000"
    std::string interface;  // interface name
    std::int32_t node = -1;
    bool operator==(const EndpointPlacement&) const = default;
};

// One address of one local interface, as the system lists them.
struct InterfaceAddress {
    std::string name;
    int family = 0;                        // AF_INET or AF_INET6; others never match
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
};

// The local interface list; absent when it cannot be enumerated.
using ListInterfaces = std::function<std::optional<std::vector<InterfaceAddress>>()>;

// The system's list through getifaddrs; entries without a name or address
// are left out.
std::optional<std::vector<InterfaceAddress>> list_system_interfaces();

// The node the --numa text names. A value; or no value with `error` empty
// for "auto"; or no value with the reason in `error`.
std::optional<std::int32_t> resolve_target(std::string_view text, const Topology& topology,
                                           std::string& error);

// The interfaces that carry `address`, with their nodes. Success is `error`
// empty (the list may be empty: a loopback address).
std::vector<EndpointPlacement> resolve_local_address(std::string_view address, std::string_view endpoint,
                                                     const Topology& topology, std::string& error,
                                                     const ListInterfaces& list_interfaces = {});

enum class AutoNodeStatus : std::uint32_t {
    no_endpoints = 0,
    selected = 1,
    unknown_locality = 2,
    mixed_nodes = 3,
};

struct AutoNodeChoice {
    AutoNodeStatus status = AutoNodeStatus::no_endpoints;
    std::int32_t node = -1;  // meaningful only when selected
    bool operator==(const AutoNodeChoice&) const = default;
};

AutoNodeChoice choose_auto_node(std::span<const EndpointPlacement> placements);

}  // namespace numa

// Where placement reaches the system. Empty functions mean the real calls.
struct PlacementSystem {
    std::filesystem::path sys_root{numa::kDefaultSysRoot};
    numa::ListInterfaces list_interfaces;
    numa::SetAffinity set_affinity;
    // Sets the "preferred" memory policy for the node; true on success.
    std::function<bool(int node)> prefer_memory_node;
};

// Chooses the node, pins the process, prints the placement line and the
// warnings, and writes `config.numa_node`. False after printing why start-up
// cannot go on.
bool configure_numa(ServerConfig& config, const std::optional<std::string>& numa, std::ostream& out,
                    std::ostream& err, const PlacementSystem& system = {});

}  // namespace skelda::core
