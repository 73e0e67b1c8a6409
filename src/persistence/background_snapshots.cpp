#include "persistence/background_snapshots.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <ostream>

#include "foundation/huge_pages.h"
#include "foundation/page_block.h"
#include "persistence/codec/fd_stream.h"
#include "persistence/codec/snapshot_paths.h"
#include "store/store.h"
#include "foundation/log_line.h"

namespace skelda::core {
namespace {

constexpr std::size_t kPipeWriteBufferBytes = std::size_t{1} << 16;

// Takes one count of the compaction suspension for a forked child.
void take_suspension(bool& holds) {
    if (holds) return;
    detail::arena_compaction_suspensions.fetch_add(1, std::memory_order_relaxed);
    holds = true;
}
void release_suspension(bool& holds) {
    if (!holds) return;
    detail::arena_compaction_suspensions.fetch_sub(1, std::memory_order_relaxed);
    holds = false;
}

// waitpid without blocking: empty while the child runs; else whether it exited with status 0.
std::optional<bool> poll_child(std::int32_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
    return r == pid && (status & 0xFF7F) == 0;
}

// In a freshly forked child: it is killed when its parent dies, and ends at once when the
// parent died before the request took effect. An orphan has nobody to report to, and whatever it
// wrote would be older than what a restarted server writes.
void die_with_parent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
}

// The target's directory as the log shows it: "" for the working directory, else "dir/".
std::string shown_directory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

void remove_and_log_stale_temporaries(int dir, const std::string& shown_dir) noexcept {
    try {
        for (const RemovedTemporary& r : remove_stale_snapshot_temporaries(dir)) {
            std::cout << kLogLinePrefix << "removed stale temporary file " << shown_dir << r.name << " ("
                      << r.bytes << " bytes)\n";
        }
        std::cout << std::flush;
    } catch (...) {
        // A log line that cannot be written does not stop a save.
    }
}

BackgroundSnapshots::BackgroundSnapshots() : last_save_unix_(static_cast<std::int64_t>(std::time(nullptr))) {}

BackgroundSnapshots::~BackgroundSnapshots() {
    finish_background_save();
    release_suspension(holds_save_suspension_);
    release_suspension(holds_dump_suspension_);
}

SaveStatus BackgroundSnapshots::save_file(const Store& store, const std::string& path, bool accelerators) {
    if (child_running()) return SaveStatus::child_running;
    std::string leaf;
    const int dir = open_parent_directory(path, leaf);
    if (dir < 0) return SaveStatus::write_failed;
    remove_and_log_stale_temporaries(dir, shown_directory(path));
    std::optional<SnapshotTemporary> temporary = SnapshotTemporary::create_in(dir, std::move(leaf));
    if (!temporary || !store.write_snapshot_file(temporary->fd(), accelerators) || !temporary->install())
        return SaveStatus::write_failed;
    last_save_unix_ = static_cast<std::int64_t>(std::time(nullptr));
    return SaveStatus::written;
}

BackgroundSaveStatus BackgroundSnapshots::start_background_save(const Store& store, const std::string& path,
                                                                bool accelerators) {
    if (child_running()) return BackgroundSaveStatus::child_running;
    if (hugetlb::arena_enabled()) return BackgroundSaveStatus::huge_pages;
    if (!fork_allowed_) return BackgroundSaveStatus::fork_forbidden;
    std::string leaf;
    const int dir = open_parent_directory(path, leaf);
    if (dir >= 0) {
        remove_and_log_stale_temporaries(dir, shown_directory(path));
        save_temporary_ = SnapshotTemporary::create_in(dir, std::move(leaf));
    }
    if (!save_temporary_) {
        // As a child that failed at once: answered as started, reported by the next reap.
        save_failed_unforked_ = true;
        save_path_ = path;
        return BackgroundSaveStatus::started;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        save_temporary_.reset();
        return BackgroundSaveStatus::fork_failed;
    }
    if (pid == 0) {
        die_with_parent(parent);
        // Only the file's contents: the parent renames it once it has seen this child succeed.
        ::_exit(store.write_snapshot_file(save_temporary_->fd(), accelerators) ? 0 : 1);
    }
    save_pid_ = pid;
    save_path_ = path;
    take_suspension(holds_save_suspension_);
    return BackgroundSaveStatus::started;
}

std::uint64_t BackgroundSnapshots::start_background_dump(const Store& store, bool accelerators) {
    constexpr std::uint64_t kNoDescriptor = std::uint64_t{0xFFFFFFFF} << 32;
    auto refused = [](DumpStatus status) { return kNoDescriptor | static_cast<std::uint32_t>(status); };
    if (child_running()) return refused(DumpStatus::child_running);
    if (hugetlb::arena_enabled()) return refused(DumpStatus::huge_pages);
    if (!fork_allowed_) return refused(DumpStatus::fork_forbidden);
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) return refused(DumpStatus::pipe_failed);
    auto close_both = [&] {
        for (int fd : fds) {
            if (fd != -1) ::close(fd);
        }
    };
    for (int fd : fds) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
            close_both();
            return refused(DumpStatus::pipe_failed);
        }
    }
    // Only the read end is non-blocking: the child waits whenever the pipe is full.
    const int status_flags = ::fcntl(fds[0], F_GETFL);
    if (status_flags < 0 || ::fcntl(fds[0], F_SETFL, status_flags | O_NONBLOCK) != 0) {
        close_both();
        return refused(DumpStatus::pipe_failed);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        close_both();
        return refused(DumpStatus::fork_failed);
    }
    if (pid == 0) {
        die_with_parent(parent);
        ::close(fds[0]);
        bool ok = false;
        {
            FdOutputStreambuf buffer(fds[1], kPipeWriteBufferBytes);
            std::ostream stream(&buffer);
            try {
                store.save(stream, accelerators);
                stream.flush();
                ok = stream.good();
            } catch (...) {
                ok = false;
            }
        }
        if (::close(fds[1]) != 0) ok = false;
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    dump_pid_ = pid;
    take_suspension(holds_dump_suspension_);
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fds[0])) << 32);
}

std::optional<BackgroundSaveResult> BackgroundSnapshots::settle_save(bool child_succeeded) {
    save_pid_ = -1;
    save_failed_unforked_ = false;
    release_suspension(holds_save_suspension_);
    bool installed = false;
    if (save_temporary_) {
        // The child has ended and holds the file no more: the rename happens in this process.
        installed = child_succeeded && save_temporary_->install();
        save_temporary_.reset();  // removes the temporary unless it was installed
    }
    if (installed) last_save_unix_ = static_cast<std::int64_t>(std::time(nullptr));
    last_background_save_ok_ = installed;
    BackgroundSaveResult result{std::move(save_path_), installed};
    save_path_.clear();
    return result;
}

std::optional<BackgroundSaveResult> BackgroundSnapshots::reap_background_save() {
    if (save_failed_unforked_) return settle_save(false);
    if (save_pid_ <= 0) return std::nullopt;
    const std::optional<bool> ended = poll_child(save_pid_);
    if (!ended) return std::nullopt;
    return settle_save(*ended);
}

std::optional<BackgroundSaveResult> BackgroundSnapshots::finish_background_save() {
    if (save_failed_unforked_) return settle_save(false);
    if (save_pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(save_pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    return settle_save(r == save_pid_ && (status & 0xFF7F) == 0);
}

std::uint16_t BackgroundSnapshots::reap_background_dump() {
    if (dump_pid_ <= 0) return 0;
    const std::optional<bool> ended = poll_child(dump_pid_);
    if (!ended) return 0;
    dump_pid_ = -1;
    release_suspension(holds_dump_suspension_);
    return static_cast<std::uint16_t>(0x100 | (*ended ? 1 : 0));
}

}  // namespace skelda::core
