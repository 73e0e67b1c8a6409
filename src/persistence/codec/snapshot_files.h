#pragma once
// The temporary file a snapshot is written into before it replaces its target, and the removal
// of temporaries that a killed writer left behind.
//
// A temporary is named <target>.tmp.<16 lower-case hex digits> and sits in the target's
// directory. Whoever writes it holds an exclusive flock on it from its creation until it is
// renamed or removed; the lock lives on the open file description, so a forked child that
// inherits the descriptor shares it, and it goes away only when every process holding the
// descriptor has closed it or died. An unlocked temporary therefore has no live writer: it is
// stale, and remove_stale_snapshot_temporaries may take it away.
//
// Invariants of SnapshotTemporary:
//   (1) while engaged, dir() and fd() are open and the lock is held on fd();
//   (2) name() is linked in dir() as the file open on fd() (checked after the lock is taken, so
//       a cleaner that removed the name between creation and locking is noticed);
//   (3) the destructor of an engaged temporary removes the name and closes both descriptors;
//       install() and discard() leave it disengaged.
// Failure: nothing here throws; every failure is a false or empty result and leaves no file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skelda::core {

class SnapshotTemporary {
public:
    // Opens the directory of `path` (walked as open_parent_directory does) and creates a new,
    // locked temporary in it; empty when the directory cannot be opened or no file be made.
    static std::optional<SnapshotTemporary> create(const std::string& path) noexcept;
    // The same in a directory already open; takes ownership of `dir` (closed on failure too).
    static std::optional<SnapshotTemporary> create_in(int dir, std::string leaf) noexcept;

    SnapshotTemporary(SnapshotTemporary&& other) noexcept;
    SnapshotTemporary& operator=(SnapshotTemporary&& other) noexcept;
    SnapshotTemporary(const SnapshotTemporary&) = delete;
    SnapshotTemporary& operator=(const SnapshotTemporary&) = delete;
    ~SnapshotTemporary();

    int fd() const noexcept { return fd_; }
    int dir() const noexcept { return dir_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& leaf() const noexcept { return leaf_; }

    // Closes the file (its contents must already be on disk), renames it over the target and
    // syncs the directory. On failure the temporary is removed and the target left as it was.
    bool install() noexcept;
    // Removes the temporary and closes both descriptors.
    void discard() noexcept;

private:
    SnapshotTemporary(int dir, int fd, std::string leaf, std::string name) noexcept
        : dir_(dir), fd_(fd), leaf_(std::move(leaf)), name_(std::move(name)) {}
    void release() noexcept;

    int dir_ = -1;
    int fd_ = -1;
    std::string leaf_;
    std::string name_;
};

// Whether `name` has the form of a snapshot temporary (some target, ".tmp.", 16 hex digits).
bool is_snapshot_temporary_name(std::string_view name) noexcept;

struct RemovedTemporary {
    std::string name;
    std::uint64_t bytes = 0;
};

// Removes, in the open directory `dir`, every regular file whose name is a snapshot
// temporary's, that no process holds locked, and that is empty or begins with the native
// snapshot magic; symbolic links, directories, other names and other contents are left alone.
// Returns what it removed, in directory order.
std::vector<RemovedTemporary> remove_stale_snapshot_temporaries(int dir) noexcept;

}  // namespace skelda::core
