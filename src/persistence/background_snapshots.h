#pragma once
// The children a server forks to write snapshots of its Store: a background save into a file
// (BGSAVE) or a snapshot streamed into a pipe (SKELDA.DUMPWORLD). The server run owns one;
// the loop reaps finished children without blocking.
//
// Invariants:
//   (1) at most one child runs: save_pid_ and dump_pid_ are never both positive;
//   (2) a running child holds one count of the arena-compaction suspension (compaction after
//       the fork would copy pages the child still shares), released when it is reaped or when
//       this object is destroyed;
//   (3) save_path_ is empty while no background save runs.
// Failure: nothing here throws; every refusal is a return code and leaves the state as it was.

#include <cstdint>
#include <optional>
#include <string>

#include "persistence/snapshot_format.h"

namespace skelda::core {

class Store;

// The outcomes of the snapshot children's operations; their numbers are the operations' contract.
enum class SaveStatus : int { written = 0, child_running = 1, write_failed = 2 };
enum class BackgroundSaveStatus : int {
    started = 0,
    child_running = 1,
    fork_failed = 2,
    huge_pages = 3,  // copy-on-write of huge pages after a fork can exhaust the pool
    fork_forbidden = 4,
};
enum class DumpStatus : std::uint32_t {
    started = 0,
    child_running = 1,
    pipe_failed = 2,
    fork_failed = 3,
    huge_pages = 4,
    fork_forbidden = 5,
};
// The two halves of start_background_dump's answer.
inline DumpStatus dump_status(std::uint64_t started) {
    return static_cast<DumpStatus>(started & 0xFFFFFFFFu);
}
inline int dump_read_descriptor(std::uint64_t started) { return static_cast<int>(started >> 32); }

class BackgroundSnapshots {
public:
    BackgroundSnapshots() = default;
    ~BackgroundSnapshots();
    BackgroundSnapshots(const BackgroundSnapshots&) = delete;
    BackgroundSnapshots& operator=(const BackgroundSnapshots&) = delete;

    // A foreground save (Store::save_to_file), refused while a background child runs.
    SaveStatus save_file(const Store& store, const std::string& path, bool accelerators);
    BackgroundSaveStatus start_background_save(const Store& store, const std::string& path,
                                               bool accelerators);
    // Low 32 bits: a DumpStatus (dump_status); high 32 bits: the pipe's read end when started,
    // else all ones (dump_read_descriptor).
    std::uint64_t start_background_dump(const Store& store, bool accelerators);
    // Non-blocking reaps: empty / 0 while nothing ended; a reaped stream is 0x100 | (1 on success).
    std::optional<BackgroundSaveResult> reap_background_save();
    std::uint16_t reap_background_dump();

    bool save_running() const { return save_pid_ > 0; }
    std::int32_t save_pid() const { return save_pid_; }  // -1 while none runs
    bool dump_running() const { return dump_pid_ > 0; }
    // For a transport that cannot survive a fork (none here yet): refuses every later child.
    void forbid_fork() { fork_allowed_ = false; }

private:
    bool child_running() const { return save_pid_ > 0 || dump_pid_ > 0; }

    std::int32_t save_pid_ = -1;
    std::string save_path_;
    std::int32_t dump_pid_ = -1;
    bool fork_allowed_ = true;
    bool holds_save_suspension_ = false;
    bool holds_dump_suspension_ = false;
};

}  // namespace skelda::core
