/*
 * Screens snapshot paths by their text alone, then opens them by walking the directories with
 * openat. The two halves do not call each other: the walk tests only the leaf for "..", so a
 * client's path has to pass client_path_acceptable before it reaches an open function. Descriptors
 * are returned to the caller, who closes them.
 */
#include "persistence/codec/snapshot_paths.h"

#include <fcntl.h>
#include <unistd.h>

namespace skelda::core {

namespace {

bool has_control_character(std::string_view path) noexcept {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

}  // namespace

bool client_path_acceptable(std::string_view path) noexcept {
    if (path.empty() || path.front() == '/') return false;
    if (has_control_character(path)) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
        // Only a component that is exactly ".." is refused; "..a" and the empty component in
        // "a//b" pass.
        if (path.substr(start, stop - start) == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // A trailing slash names a directory, never a snapshot file.
    return path.back() != '/';
}

const ClientText& client_path_refusal(std::string_view path) noexcept {
    return has_control_character(path) ? kClientPathControl : kClientPathRefused;
}

int open_parent_directory(const std::string& path, std::string& leaf) noexcept {
    const std::size_t last = path.rfind('/');
    leaf = last == std::string::npos ? path : path.substr(last + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") return -1;
    if (!path.empty() && path.front() == '/') {
        // For "/dump.rdb" the only slash is at 0, and cutting there would leave an empty directory
        // name.
        const std::string dir = last == 0 ? "/" : path.substr(0, last);
        return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (last == std::string::npos || dir < 0) return dir;
    std::size_t start = 0;
    while (start < last) {
        std::size_t slash = path.find('/', start);
        if (slash > last) slash = last;
        const std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        // Each step opens relative to the directory already held, and O_NOFOLLOW makes a symlink
        // in this position fail rather than lead elsewhere.
        const int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    return dir;
}

int open_snapshot_for_reading(const std::string& path) noexcept {
    if (!path.empty() && path.front() == '/') return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string leaf;
    const int dir = open_parent_directory(path, leaf);
    if (dir < 0) return -1;
    // O_NOFOLLOW covers the leaf, which the directory walk never opened.
    const int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    return fd;
}

}  // namespace skelda::core
