#pragma once

// A throw-away sysfs tree for topology and placement tests: nodes with CPU
// lists, network interfaces and InfiniBand devices with their NUMA nodes.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace skelda::core::testing {

class SysfsFixture {
public:
    SysfsFixture() {
        char pattern[] = "/tmp/skelda-sysfs-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    ~SysfsFixture() { std::filesystem::remove_all(root_); }
    SysfsFixture(const SysfsFixture&) = delete;
    SysfsFixture& operator=(const SysfsFixture&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // A node directory; without `cpulist` the file is left out.
    void add_node(const std::string& entry, std::optional<std::string> cpulist) {
        const auto dir = root_ / "devices/system/node" / entry;
        std::filesystem::create_directories(dir);
        if (cpulist) write(dir / "cpulist", *cpulist);
    }
    void add_node_file(const std::string& name, const std::string& text) {
        const auto dir = root_ / "devices/system/node";
        std::filesystem::create_directories(dir);
        write(dir / name, text);
    }
    // A class entry; `numa_node` absent leaves out the device directory.
    void add_nic(const std::string& name, std::optional<std::string> numa_node) {
        add_class_entry("class/net", name, numa_node);
    }
    void add_infiniband(const std::string& name, std::optional<std::string> numa_node) {
        add_class_entry("class/infiniband", name, numa_node);
    }

private:
    static void write(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    void add_class_entry(const std::string& cls, const std::string& name,
                         std::optional<std::string> numa_node) {
        const auto dir = root_ / cls / name;
        std::filesystem::create_directories(dir);
        if (numa_node) {
            std::filesystem::create_directories(dir / "device");
            write(dir / "device" / "numa_node", *numa_node);
        }
    }

    std::filesystem::path root_;
};

}  // namespace skelda::core::testing
