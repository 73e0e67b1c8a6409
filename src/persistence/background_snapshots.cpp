#include "persistence/background_snapshots.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "foundation/huge_pages.h"
#include "foundation/page_block.h"
#include "persistence/fd_stream.h"
#include "store/store.h"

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

}  // namespace

BackgroundSnapshots::~BackgroundSnapshots() {
    release_suspension(holds_save_suspension_);
    release_suspension(holds_dump_suspension_);
}

SaveStatus BackgroundSnapshots::save_file(const Store& store, const std::string& path, bool accelerators) {
    if (child_running()) return SaveStatus::child_running;
    return store.save_to_file(path, accelerators) ? SaveStatus::written : SaveStatus::write_failed;
}

BackgroundSaveStatus BackgroundSnapshots::start_background_save(const Store& store, const std::string& path,
                                                                bool accelerators) {
    if (child_running()) return BackgroundSaveStatus::child_running;
    if (hugetlb::arena_enabled()) return BackgroundSaveStatus::huge_pages;
    if (!fork_allowed_) return BackgroundSaveStatus::fork_forbidden;
    const pid_t pid = ::fork();
    if (pid < 0) return BackgroundSaveStatus::fork_failed;
    if (pid == 0) ::_exit(store.save_to_file(path, accelerators) ? 0 : 1);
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
    const pid_t pid = ::fork();
    if (pid < 0) {
        close_both();
        return refused(DumpStatus::fork_failed);
    }
    if (pid == 0) {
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

std::optional<BackgroundSaveResult> BackgroundSnapshots::reap_background_save() {
    if (save_pid_ <= 0) return std::nullopt;
    const std::optional<bool> ended = poll_child(save_pid_);
    if (!ended) return std::nullopt;
    BackgroundSaveResult result{std::move(save_path_), *ended};
    save_path_.clear();
    save_pid_ = -1;
    release_suspension(holds_save_suspension_);
    return result;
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
