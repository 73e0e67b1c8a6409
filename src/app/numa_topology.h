#pragma once

// What the kernel tells about NUMA nodes ("slices") and the node of every
// network interface and InfiniBand device, read from sysfs once at start-up.
//
// Everything here reads through a sysfs root so that tests can point it at a
// fixture tree; production passes "/sys". Nothing here prints or fails: a
// missing or unreadable file yields an empty or unknown (-1) value that the
// placement code judges.

#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::core::numa {

inline constexpr std::string_view kDefaultSysRoot = "/sys";

struct NodeInfo {
    std::int32_t id = 0;  // never negative
    std::string cpus;     // the kernel's cpulist text; empty when unreadable
    bool operator==(const NodeInfo&) const = default;
};

enum class HardwareKind : std::uint32_t { nic = 0, infiniband = 1 };

struct HardwareTarget {
    HardwareKind kind = HardwareKind::nic;
    std::string name;        // entry name in its sysfs class directory
    std::int32_t node = -1;  // -1 when the kernel does not know
    bool operator==(const HardwareTarget&) const = default;
};

// `nodes` sorted by id; `hardware` by (node, kind, name), so targets of
// unknown node come first.
struct Topology {
    std::vector<NodeInfo> nodes;
    std::vector<HardwareTarget> hardware;
};

// Applies the affinity of the calling process; true on success.
using SetAffinity = std::function<bool(const cpu_set_t&)>;

Topology discover_topology(const std::filesystem::path& sys_root = kDefaultSysRoot);

// The listing printed after every placement error; ends with a line end.
std::string format_topology(const Topology& topology);

// The node whose CPU list holds `cpu`, or -1. Reads sysfs itself.
std::int32_t node_of_cpu(int cpu, const std::filesystem::path& sys_root = kDefaultSysRoot);

// Restricts the process to the CPUs of `node` (those below 1024). False when
// the node's list is unreadable, holds no such CPU, or `set_affinity` fails.
bool pin_to_node(int node, const std::filesystem::path& sys_root = kDefaultSysRoot,
                 const SetAffinity& set_affinity = {});

// The real affinity call for the single-threaded process (pid 0).
bool set_process_affinity(const cpu_set_t& set);

namespace detail {

// One decimal integer, optional single "-", nothing around it, fitting a
// signed 32-bit value and not negative ("-0" is 0).
std::optional<std::int32_t> parse_nonnegative_int(std::string_view text);

// Calls `range(first, last)` for every range of a kernel CPU list line.
// Numbers too large for 64 bits saturate; a range with last < first covers
// nothing (the caller's loop does not run).
void for_each_cpu_range(std::string_view line,
                        const std::function<void(std::uint64_t, std::uint64_t)>& range);

// The first line of a node's cpulist, read with the kernel's 8 KiB bound;
// absent when the file cannot be opened or holds no line.
std::optional<std::string> read_node_cpulist(const std::filesystem::path& sys_root, int node);

}  // namespace detail

}  // namespace skelda::core::numa
