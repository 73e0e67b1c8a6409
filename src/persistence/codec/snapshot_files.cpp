#include "persistence/codec/snapshot_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/durable_file.h"
#include "persistence/codec/snapshot_format.h"
#include "persistence/codec/snapshot_paths.h"

namespace skelda::core {
namespace {

constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::size_t kSuffixDigits = 16;
// A name that a cleaner took away between our creation and our lock is retried under a new one;
// more than a few such races in a row means something else is wrong.
constexpr int kCreateAttempts = 4;

std::string random_suffix() {
    unsigned char bytes[kSuffixDigits / 2];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 15]);
    }
    return s;
}

// Whether `name` in `dir` is still the file open on `fd`.
bool still_linked(int dir, const std::string& name, int fd) noexcept {
    struct stat opened {};
    struct stat linked {};
    if (::fstat(fd, &opened) != 0) return false;
    if (::fstatat(dir, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return opened.st_dev == linked.st_dev && opened.st_ino == linked.st_ino;
}

// Whether the open file holds nothing or the start of a native snapshot.
bool looks_like_snapshot(int fd, std::uint64_t size) noexcept {
    if (size == 0) return true;
    char magic[sizeof snapshot::kMagic];
    std::size_t got = 0;
    while (got < sizeof magic) {
        const ssize_t n = ::pread(fd, magic + got, sizeof magic - got, static_cast<off_t>(got));
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return std::memcmp(magic, snapshot::kMagic, sizeof magic) == 0;
}

}  // namespace

bool is_snapshot_temporary_name(std::string_view name) noexcept {
    if (name.size() <= kTemporaryInfix.size() + kSuffixDigits) return false;
    const std::string_view suffix = name.substr(name.size() - kSuffixDigits);
    for (char c : suffix) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return name.substr(name.size() - kSuffixDigits - kTemporaryInfix.size(), kTemporaryInfix.size()) ==
           kTemporaryInfix;
}

std::optional<SnapshotTemporary> SnapshotTemporary::create(const std::string& path) noexcept {
    std::string leaf;
    const int dir = open_parent_directory(path, leaf);
    if (dir < 0) return std::nullopt;
    return create_in(dir, std::move(leaf));
}

std::optional<SnapshotTemporary> SnapshotTemporary::create_in(int dir, std::string leaf) noexcept {
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        std::string name = leaf;
        name.append(kTemporaryInfix);
        name += random_suffix();
        const int fd = durable_file::create_new(dir, name.c_str(), 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            // Unlocked, the file could be taken for a stale one: it is not used at all.
            ::unlinkat(dir, name.c_str(), 0);
            ::close(fd);
            break;
        }
        if (still_linked(dir, name, fd)) return SnapshotTemporary(dir, fd, std::move(leaf), std::move(name));
        // A cleaner saw the new, empty file before the lock and took the name away: try another.
        ::close(fd);
    }
    ::close(dir);
    return std::nullopt;
}

SnapshotTemporary::SnapshotTemporary(SnapshotTemporary&& other) noexcept
    : dir_(std::exchange(other.dir_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      leaf_(std::move(other.leaf_)),
      name_(std::move(other.name_)) {}

SnapshotTemporary& SnapshotTemporary::operator=(SnapshotTemporary&& other) noexcept {
    if (this != &other) {
        discard();
        dir_ = std::exchange(other.dir_, -1);
        fd_ = std::exchange(other.fd_, -1);
        leaf_ = std::move(other.leaf_);
        name_ = std::move(other.name_);
    }
    return *this;
}

SnapshotTemporary::~SnapshotTemporary() { discard(); }

void SnapshotTemporary::release() noexcept {
    if (fd_ >= 0) ::close(fd_);
    if (dir_ >= 0) ::close(dir_);
    fd_ = -1;
    dir_ = -1;
}

void SnapshotTemporary::discard() noexcept {
    if (dir_ < 0) return;
    // Removed while still locked, so no cleaner can mistake it for someone else's.
    ::unlinkat(dir_, name_.c_str(), 0);
    release();
}

bool SnapshotTemporary::install() noexcept {
    if (dir_ < 0) return false;
    // The rename happens under the lock; closing afterwards releases it.
    const durable_file::Replaced replaced = durable_file::rename_and_sync(dir_, name_.c_str(), leaf_.c_str());
    if (replaced == durable_file::Replaced::kNotRenamed) {
        discard();
        return false;
    }
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    release();
    return closed && replaced == durable_file::Replaced::kDurably;
}

std::vector<RemovedTemporary> remove_stale_snapshot_temporaries(int dir) noexcept {
    std::vector<RemovedTemporary> removed;
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return removed;
    DIR* d = ::fdopendir(listing);
    if (d == nullptr) {
        ::close(listing);
        return removed;
    }
    try {
        while (const dirent* entry = ::readdir(d)) {
            const std::string name(entry->d_name);
            if (!is_snapshot_temporary_name(name)) continue;
            // Only regular files are opened at all: opening a device or a FIFO can have effects.
            struct stat named {};
            if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) continue;
            const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            // A live writer holds the lock; a file we cannot lock is someone's save in progress.
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                looks_like_snapshot(fd, static_cast<std::uint64_t>(st.st_size)) && still_linked(dir, name, fd) &&
                ::unlinkat(dir, name.c_str(), 0) == 0) {
                removed.push_back({name, static_cast<std::uint64_t>(st.st_size)});
            }
            ::close(fd);
        }
    } catch (...) {
        // Out of memory for a name: what was removed so far is reported.
    }
    ::closedir(d);
    return removed;
}

}  // namespace skelda::core
