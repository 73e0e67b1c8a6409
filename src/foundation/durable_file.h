#pragma once
// The steps of replacing a file so that a crash leaves either the old or the new contents, never
// a mix: create a new temporary beside the target, write it, sync it, rename it over the target,
// then sync the directory (the rename is durable only once the directory entry is). The auth
// file and snapshots both replace their files through these steps.
//
// The temporary is opened with O_CREAT | O_EXCL | O_NOFOLLOW: an existing file, or a symlink
// planted under the temporary's name, is never written through.
// Failure: nothing here throws; each step reports false (or -1) with errno set.
// Header only, so that every library may use it without linking one more.

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

namespace skelda::core::durable_file {

// Opens a new file `name` in the directory open on `dir` (AT_FDCWD: the working directory) for
// writing, with close-on-exec; -1 when it exists, is a symlink or cannot be made.
inline int create_new(int dir, const char* name, mode_t mode) noexcept {
    return ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Writes all of `bytes` to `fd`, going on after interrupted and short writes.
inline bool write_all(int fd, std::string_view bytes) noexcept {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// What rename_and_sync achieved.
enum class Replaced {
    kDurably,      // renamed and the directory synced
    kNotRenamed,   // the target is unchanged
    kNotSynced,    // renamed, but the directory could not be synced
};

// Renames `from` over `to`, both in the directory open on `dir`, then syncs that directory.
inline Replaced rename_and_sync(int dir, const char* from, const char* to) noexcept {
    if (::renameat(dir, from, dir, to) != 0) return Replaced::kNotRenamed;
    return ::fsync(dir) == 0 ? Replaced::kDurably : Replaced::kNotSynced;
}

}  // namespace skelda::core::durable_file
