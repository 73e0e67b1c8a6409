#pragma once
// The children a server forks to write snapshots of its Store: a background save into a file
// (BGSAVE) or a snapshot streamed into a pipe (SKELDA.DUMPWORLD). The server run owns one;
// the loop reaps finished children without blocking.
//
// A background save child only writes: the parent creates and locks the temporary file before
// the fork, the child fills it and forces it to disk, and the parent renames it over the target
// after it has reaped a child that exited with status 0. A child whose parent has gone (kill -9)
// therefore never replaces any file, however late it finishes; it is also killed with its parent
// (PR_SET_PDEATHSIG), and its temporary is left for the next start to remove.
//
// Invariants:
//   (1) at most one child runs: save_pid_ and dump_pid_ are never both positive;
//   (2) a running child holds one count of the arena-compaction suspension (compaction after
//       the fork would copy pages the child still shares), released when it is reaped or when
//       this object is destroyed;
//   (3) save_path_ is empty while no background save runs or waits to be reported;
//       save_temporary_ is engaged exactly while a save child runs;
//   (4) last_save_unix_ is the wall-clock second of the last snapshot file put in place by this
//       object (construction time before the first); last_background_save_ok_ is the outcome
//       of the last reaped background save (true before the first).
// Failure: nothing here throws; every refusal is a return code and leaves the state as it was.

#include <cstdint>
#include <optional>
#include <string>

#include "persistence/codec/snapshot_files.h"
#include "persistence/codec/snapshot_format.h"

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

// Removes the stale snapshot temporaries of the open directory `dir` and logs each on standard
// output as "skelda-core: removed stale temporary file " + shown_dir + name; shown_dir is "" for
// the working directory, else the directory as the client named it, with its trailing '/'.
void remove_and_log_stale_temporaries(int dir, const std::string& shown_dir) noexcept;

class BackgroundSnapshots {
public:
    BackgroundSnapshots();
    ~BackgroundSnapshots();
    BackgroundSnapshots(const BackgroundSnapshots&) = delete;
    BackgroundSnapshots& operator=(const BackgroundSnapshots&) = delete;

    // A foreground save (as Store::save_to_file), refused while a background child runs. Stale
    // temporaries in the target's directory are removed (and logged) first.
    SaveStatus save_file(const Store& store, const std::string& path, bool accelerators);
    // Removes stale temporaries in the target's directory (logged), creates the new temporary
    // and forks the child that fills it. A temporary that cannot be made forks no child: the
    // save is reported failed by the next reap, as a failed child is.
    BackgroundSaveStatus start_background_save(const Store& store, const std::string& path,
                                               bool accelerators);
    // Low 32 bits: a DumpStatus (dump_status); high 32 bits: the pipe's read end when started,
    // else all ones (dump_read_descriptor).
    std::uint64_t start_background_dump(const Store& store, bool accelerators);
    // Non-blocking reaps: empty / 0 while nothing ended; a reaped stream is 0x100 | (1 on success).
    // A reaped successful save child has its file renamed into place here; success then means
    // that the target holds the new snapshot.
    std::optional<BackgroundSaveResult> reap_background_save();
    std::uint16_t reap_background_dump();
    // Waits for a running save child and reaps it as reap_background_save does (the server's
    // stop, so that a save already answered as started still lands); empty when none runs.
    std::optional<BackgroundSaveResult> finish_background_save();

    bool save_running() const { return save_pid_ > 0; }
    std::int64_t last_save_unix() const { return last_save_unix_; }
    bool last_background_save_ok() const { return last_background_save_ok_; }
    std::int32_t save_pid() const { return save_pid_; }  // -1 while none runs
    bool dump_running() const { return dump_pid_ > 0; }
    // For a transport that cannot survive a fork (none here yet): refuses every later child.
    void forbid_fork() { fork_allowed_ = false; }

private:
    bool child_running() const { return save_pid_ > 0 || dump_pid_ > 0 || save_failed_unforked_; }
    std::optional<BackgroundSaveResult> settle_save(bool child_succeeded);

    std::int32_t save_pid_ = -1;
    std::string save_path_;
    std::optional<SnapshotTemporary> save_temporary_;
    bool save_failed_unforked_ = false;  // the temporary could not be made; reported at the reap
    std::int64_t last_save_unix_;
    bool last_background_save_ok_ = true;
    std::int32_t dump_pid_ = -1;
    bool fork_allowed_ = true;
    bool holds_save_suspension_ = false;
    bool holds_dump_suspension_ = false;
};

}  // namespace skelda::core
