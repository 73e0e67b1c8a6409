/*
 * Reads the NUMA nodes, their CPU lists and the network and InfiniBand devices from a sysfs tree
 * under a root the caller gives. The result is either sorted and printed as a list of choices, or
 * used to find the node of a CPU and to bind execution to a node's CPUs. Both of the latter read
 * the node's cpulist line and walk its ranges with the same parser. Nothing is cached, so each
 * call sees the tree as it is then.
 */
#include "app/numa_topology.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <tuple>

namespace skelda::core::numa {

namespace {

namespace fs = std::filesystem;

constexpr int kCpuSetBits = 1024;  // the 128-byte set the affinity call takes
constexpr std::size_t kCpulistLineBytes = 8192;

fs::path node_directory(const fs::path& sys_root) { return sys_root / "devices/system/node"; }

// The node number of a "nodeN" directory entry, if the name is one.
std::optional<std::int32_t> node_id_of_entry(std::string_view name) {
    // The length test rejects a bare "node", and the whole suffix must be a number: "node12" gives
    // 12, while "node1x" is skipped.
    if (name.size() <= 4 || name.substr(0, 4) != "node") return std::nullopt;
    return detail::parse_nonnegative_int(name.substr(4));
}

// Ids of the nodes that exist, ascending. Empty when the directory is unreadable.
std::vector<std::int32_t> existing_node_ids(const fs::path& sys_root) {
    std::vector<std::int32_t> ids;
    std::error_code ec;
    fs::directory_iterator it(node_directory(sys_root), ec);
    if (ec) return ids;
    for (const auto& entry : it) {
        if (auto id = node_id_of_entry(entry.path().filename().string())) ids.push_back(*id);
    }
    // Directory iteration has no defined order, so the ids are sorted here.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Returns -1 when the node is unknown: the file is missing, as for devices with no hardware behind
// them, its text is not a number, or it holds -1 itself.
std::int32_t read_device_node(const fs::path& entry) {
    std::ifstream in(entry / "device" / "numa_node");
    if (!in) return -1;
    std::int32_t node = -1;
    if (!(in >> node)) return -1;
    return node;
}

// A directory that cannot be opened adds nothing, so a machine without InfiniBand simply lists no
// such devices.
void discover_hardware(const fs::path& directory, HardwareKind kind, Topology& topology) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) return;
    for (const auto& entry : it) {
        topology.hardware.push_back(
            HardwareTarget{kind, entry.path().filename().string(), read_device_node(entry.path())});
    }
}

// The callback cannot stop the walk, so the flag is only ever set, not cleared by later ranges.
// For CPU 9 in "0-3,8-11" the first range fails and the second matches.
bool cpu_list_holds(std::string_view line, std::uint64_t cpu) {
    bool found = false;
    detail::for_each_cpu_range(line, [&](std::uint64_t first, std::uint64_t last) {
        if (first <= cpu && cpu <= last) found = true;
    });
    return found;
}

}  // namespace

namespace detail {

// The whole text must be consumed, so "3x" and an empty string are refused, as are a leading plus
// sign or space. Values above 2147483647 fail as out of range.
std::optional<std::int32_t> parse_nonnegative_int(std::string_view text) {
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc() || ptr != end || value < 0) return std::nullopt;
    return value;
}

// Calls range with inclusive bounds, in the order of the text: "0-3,8" gives (0, 3) and then (8,
// 8). Other characters are skipped. A reversed pair is passed on as it stands, and callers see it
// as empty because their comparisons fail.
void for_each_cpu_range(std::string_view line,
                        const std::function<void(std::uint64_t, std::uint64_t)>& range) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto read_number = [&](std::size_t& i) {
        std::uint64_t value = 0;
        for (; i < line.size() && is_digit(line[i]); ++i) {
            const std::uint64_t digit = static_cast<std::uint64_t>(line[i] - '0');
            // Saturates instead of wrapping, so an oversized number cannot turn into a small,
            // valid CPU. Once at UINT64_MAX the value stays there for the remaining digits.
            value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        }
        return value;
    };
    std::size_t i = 0;
    while (i < line.size()) {
        if (!is_digit(line[i])) {
            ++i;
            continue;
        }
        const std::uint64_t first = read_number(i);
        std::uint64_t last = first;
        if (i < line.size() && line[i] == '-') {
            ++i;
            last = read_number(i);  // 0 when no digit follows: the range is empty
        }
        range(first, last);
        ++i;  // the separator that ended the range
    }
}

// A missing or empty file gives nullopt, while a blank line, as for a node without CPUs, gives an
// empty string. The "e" mode closes the descriptor on exec, so child programs do not inherit it.
std::optional<std::string> read_node_cpulist(const fs::path& sys_root, int node) {
    const fs::path path = node_directory(sys_root) / ("node" + std::to_string(node)) / "cpulist";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return std::nullopt;
    char buffer[kCpulistLineBytes];
    const bool read = std::fgets(buffer, sizeof buffer, file) != nullptr;
    std::fclose(file);
    if (!read) return std::nullopt;
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace detail

Topology discover_topology(const fs::path& sys_root) {
    Topology topology;
    std::error_code ec;
    fs::directory_iterator it(node_directory(sys_root), ec);
    if (!ec) {
        for (const auto& entry : it) {
            auto id = node_id_of_entry(entry.path().filename().string());
            if (!id) continue;
            NodeInfo node{*id, {}};
            std::ifstream in(entry.path() / "cpulist");
            // If the list cannot be read, cpus stays empty and the node is still listed;
            // format_topology then prints "unknown".
            if (in) std::getline(in, node.cpus);
            topology.nodes.push_back(std::move(node));
        }
    }
    discover_hardware(sys_root / "class/net", HardwareKind::nic, topology);
    discover_hardware(sys_root / "class/infiniband", HardwareKind::infiniband, topology);

    std::sort(topology.nodes.begin(), topology.nodes.end(),
              [](const NodeInfo& a, const NodeInfo& b) { return a.id < b.id; });
    // Devices without a node carry -1 and sort first; within a node the order is kind, then name.
    // This keeps the output independent of directory order.
    std::sort(topology.hardware.begin(), topology.hardware.end(),
              [](const HardwareTarget& a, const HardwareTarget& b) {
                  return std::tie(a.node, a.kind, a.name) < std::tie(b.node, b.kind, b.name);
              });
    return topology;
}

std::string format_topology(const Topology& topology) {
    auto kind_word = [](HardwareKind kind) {
        return kind == HardwareKind::infiniband ? "InfiniBand " : "NIC ";
    };
    std::string text = "Available NUMA slices and hardware targets:\n";
    if (topology.nodes.empty()) {
        text += "  (no NUMA topology discovered)\n";
        return text;
    }
    for (const NodeInfo& node : topology.nodes) {
        text += "  node " + std::to_string(node.id) + " CPUs " +
                (node.cpus.empty() ? std::string("unknown") : node.cpus) + "\n";
        for (const HardwareTarget& target : topology.hardware) {
            if (target.node != node.id) continue;
            text += std::string("    ") + kind_word(target.kind) + target.name + "\n";
        }
    }
    for (const HardwareTarget& target : topology.hardware) {
        // Only devices without a known node belong here, and the loopback interface is left out
        // because it has no hardware to choose.
        if (target.node >= 0 || target.name == "lo") continue;
        text += std::string("  unknown node: ") + kind_word(target.kind) + target.name + "\n";
    }
    text += "Choose with --numa NODE|NIC|INFINIBAND_DEVICE or --cpu CPU.\n";
    return text;
}

// Every existing node is scanned in id order, so gaps in the numbering
// (node0 and node2 without node1) do not hide the nodes above the gap.
std::int32_t node_of_cpu(int cpu, const fs::path& sys_root) {
    // Must precede the cast below, which would turn a negative number into a huge CPU index.
    if (cpu < 0) return -1;
    for (std::int32_t id : existing_node_ids(sys_root)) {
        auto line = detail::read_node_cpulist(sys_root, id);
        if (line && cpu_list_holds(*line, static_cast<std::uint64_t>(cpu))) return id;
    }
    return -1;
}

// Returns true only if a mask was built and applied. An empty set_affinity selects the real system
// call; a caller can pass its own function to receive the mask instead.
bool pin_to_node(int node, const fs::path& sys_root, const SetAffinity& set_affinity) {
    if (node < 0) return false;
    auto line = detail::read_node_cpulist(sys_root, node);
    if (!line) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    detail::for_each_cpu_range(*line, [&](std::uint64_t first, std::uint64_t last) {
        // The second bound keeps CPU_SET inside the set, so "1020-2000" sets 1020 to 1023. It also
        // ends the loop when last is UINT64_MAX, where the first test could never fail.
        for (std::uint64_t c = first; c <= last && c < kCpuSetBits; ++c) {
            CPU_SET(static_cast<int>(c), &set);
            any = true;
        }
    });
    // The kernel rejects a mask without CPUs, so a node with none below the limit fails here.
    if (!any) return false;
    return set_affinity ? set_affinity(set) : set_process_affinity(set);
}

// Process id 0 means the calling thread. Threads that already run keep their own mask and new ones
// inherit it from their creator, so the call has to come before worker threads start.
bool set_process_affinity(const cpu_set_t& set) { return sched_setaffinity(0, sizeof(cpu_set_t), &set) == 0; }

}  // namespace skelda::core::numa
