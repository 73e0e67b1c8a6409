/*
 * Sets up the shared files that carry requests and replies between a server and a client, and
 * takes them down again. create() sizes and maps a file, touches its pages, fills the header and
 * stores the magic last; open() checks the file and its header before it maps the regions for a
 * client. create_hugetlb() runs create() inside a huge page mount and leaves a symbolic link at
 * the requested path, which open_ring_file() follows only into hugetlbfs. A Mapping unlinks just
 * the paths recorded in it, and create() records none, so a plain ring file stays on disk.
 */
#include "server/ring/ring.h"

// Ring files: creating, attaching to and unmapping them, and the SIZE syntax.

#include "foundation/unique_fd.h"
#include "server/ring/ring_bytes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace skelda::core::ring {

namespace {

using detail::load_plain;
using detail::store_plain;

// A hugetlbfs file can only be mapped in whole huge pages, so its block size becomes the header
// size and the unit of alignment. If fstatfs fails, the ordinary page size is used. With 2 MiB
// pages the requests start at 2097152, with 4 KiB pages at 4096.
std::uint64_t header_page_bytes(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) == 0 && static_cast<std::uint64_t>(fs.f_type) == HUGETLBFS_MAGIC) {
        return static_cast<std::uint64_t>(fs.f_bsize);
    }
    return page_size();
}

// One 32-bit load compares all four bytes at once, in the same machine byte order in which
// create() stores them.
bool magic_ok(const unsigned char* header) {
    const std::uint32_t magic =
        std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(const_cast<unsigned char*>(header)))
            .load(std::memory_order_acquire);
    std::uint32_t expected;
    std::memcpy(&expected, layout::kMagic, 4);
    return magic == expected;
}

// Signal 0 delivers nothing and only tests for existence. A failure other than ESRCH, such as
// EPERM for another user's process, still means the process is there. Zero is sorted out first
// because kill() takes it as the caller's own process group, which would pass the test.
bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

// A ring file still served by another running process must not be taken over: its clients would
// be silently cut off and two servers would write one reply stream.
bool held_by_live_creator(int fd) {
    unsigned char head[64];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    // A new or very short file yields fewer than 64 bytes and counts as free. The 64 bytes suffice
    // because creator_pid occupies bytes 60 to 63.
    if (got != static_cast<ssize_t>(sizeof head)) return false;
    if (std::memcmp(head, layout::kMagic, 4) != 0) return false;
    const std::uint32_t pid = load_plain<std::uint32_t>(head + layout::kCreatorPidOffset);
    // The caller's own pid does not count as a holder, so a process may create a ring again over
    // its own earlier file.
    return pid != static_cast<std::uint32_t>(::getpid()) && process_alive(pid);
}

void unmap(void* p, std::uint64_t n) {
    if (p != nullptr && n != 0) ::munmap(p, n);
}

unsigned char* map_shared(int fd, std::uint64_t offset, std::uint64_t length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

}  // namespace

std::uint64_t page_size() {
    static const std::uint64_t size = [] {
        const long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<std::uint64_t>(v) : std::uint64_t{4096};
    }();
    return size;
}

// ---- Mapping ---------------------------------------------------------------------------------

Mapping::~Mapping() { release(); }

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        // move_from() overwrites the fields without unmapping anything, so the old mappings and
        // paths have to go first.
        release();
        move_from(other);
    }
    return *this;
}

void Mapping::move_from(Mapping& other) noexcept {
    header = other.header;
    requests = other.requests;
    replies = other.replies;
    request_bytes = other.request_bytes;
    reply_bytes = other.reply_bytes;
    header_bytes = other.header_bytes;
    mirrored = other.mirrored;
    file_path = std::move(other.file_path);
    link_path = std::move(other.link_path);
    other.header = other.requests = other.replies = nullptr;
    other.request_bytes = other.reply_bytes = other.header_bytes = 0;
    other.mirrored = false;
    // A moved-from std::string has an unspecified value, and a path left behind would be unlinked
    // by the destructor of `other` while this object still uses the ring.
    other.file_path.clear();
    other.link_path.clear();
}

// unmap() skips null pointers, so an empty or half-built Mapping can pass through here. The two
// views of a mirrored region lie back to back, which lets one call of twice the length remove
// both. Pointers and paths are cleared so that a second release does nothing.
void Mapping::release() noexcept {
    unmap(header, header_bytes);
    unmap(requests, mirrored ? 2 * request_bytes : request_bytes);
    unmap(replies, mirrored ? 2 * reply_bytes : reply_bytes);
    header = requests = replies = nullptr;
    if (!link_path.empty()) {
        ::unlink(link_path.c_str());
        link_path.clear();
    }
    if (!file_path.empty()) {
        ::unlink(file_path.c_str());
        file_path.clear();
    }
}

std::uint32_t Mapping::creator_pid() const {
    return std::atomic_ref<std::uint32_t>(
               *reinterpret_cast<std::uint32_t*>(header + layout::kCreatorPidOffset))
        .load(std::memory_order_acquire);
}

// Reserves the address range with one inaccessible mapping and then places both views inside it
// with MAP_FIXED, which replaces whatever lies there and so must only hit addresses reserved here.
// Huge pages need a start on a huge page boundary, which an ordinary anonymous mapping does not
// promise, hence the larger reservation. `alignment` must be a power of two.
unsigned char* Mapping::map_mirror(int fd, std::uint64_t offset, std::uint64_t length,
                                   std::uint64_t alignment) {
    const bool align = alignment > page_size();
    const std::uint64_t reserve = align ? alignment + 2 * length : 2 * length;
    void* r = ::mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED) return nullptr;
    auto* base = static_cast<unsigned char*>(r);
    unsigned char* start = base;
    if (align) {
        const auto addr = reinterpret_cast<std::uintptr_t>(base);
        // Rounds up to a multiple of alignment: with 0x200000, a base of 0x7f0000123000 becomes
        // 0x7f0000200000. The shift is smaller than alignment, so 2 * length bytes still fit
        // behind it.
        const std::uintptr_t aligned = (addr + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
        start = reinterpret_cast<unsigned char*>(aligned);
        if (start > base) ::munmap(base, static_cast<std::size_t>(start - base));
        unsigned char* end = start + 2 * length;
        unsigned char* reserve_end = base + reserve;
        // With the spare head and tail given back, exactly 2 * length bytes remain, which is the
        // range release() later unmaps.
        if (reserve_end > end) ::munmap(end, static_cast<std::size_t>(reserve_end - end));
    }
    void* a =
        ::mmap(start, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
    // The same file offset again, so byte i and byte i + length are one byte. In a region of 4096
    // bytes, a 128-byte record at 4032 runs on to 4160, and its last 64 bytes land at 0 to 63.
    void* b = ::mmap(start + length, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                     static_cast<off_t>(offset));
    if (a != start || b != start + length) {
        ::munmap(start, 2 * length);
        return nullptr;
    }
    return start;
}

// Works on the open descriptor after the first line, so the file that passed the checks is the one
// resized and mapped even if the path is replaced meanwhile. The caller has to pass region sizes
// that are powers of two of at least 128, since open() accepts no others.
std::optional<Mapping> Mapping::create(const std::string& path, std::uint64_t request_bytes,
                                       std::uint64_t reply_bytes, bool mirrored) {
    core::detail::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    const int fd = file.get();
    if (fd < 0) return std::nullopt;
    auto fail = [&file](int err) -> std::optional<Mapping> {
        file.reset();
        // Set after the close, which may itself change errno.
        errno = err;
        return std::nullopt;
    };
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (st.st_uid != ::geteuid()) return fail(EPERM);
    // Requests and replies (passwords among them) pass through the file: one that others may
    // read or write, or may already hold open, is not reused.
    if ((st.st_mode & 077) != 0) return fail(EACCES);
    // Has to come before ftruncate() and the first write, so that a ring in use is left untouched.
    if (held_by_live_creator(fd)) return fail(EBUSY);

    const std::uint64_t h = header_page_bytes(fd);
    // A 4096-byte header and two regions of 65536 bytes make a file of 135168 bytes; a reused file
    // is cut or extended to that.
    if (::ftruncate(fd, static_cast<off_t>(h + request_bytes + reply_bytes)) != 0) return fail(errno);

    Mapping m;
    m.header_bytes = h;
    m.request_bytes = request_bytes;
    m.reply_bytes = reply_bytes;
    if (mirrored) {
        m.header = map_shared(fd, 0, h);
        // The chain stops at the first failure, so the fallback below has at most the header and
        // the requests to unmap.
        m.requests = m.header ? map_mirror(fd, h, request_bytes, h) : nullptr;
        m.replies = m.requests ? map_mirror(fd, h + request_bytes, reply_bytes, h) : nullptr;
        if (m.header && m.requests && m.replies) {
            m.mirrored = true;
        } else {
            // Silent fallback: the header tells clients how the regions are mapped.
            unmap(m.header, h);
            if (m.requests) unmap(m.requests, 2 * request_bytes);
            m.header = m.requests = m.replies = nullptr;
        }
    }
    if (!m.mirrored) {
        m.header = map_shared(fd, 0, h);
        m.requests = map_shared(fd, h, request_bytes);
        m.replies = map_shared(fd, h + request_bytes, reply_bytes);
        if (!m.header || !m.requests || !m.replies) {
            // Saved before the unmapping, which may change it.
            const int err = errno;
            unmap(m.header, h);
            unmap(m.requests, request_bytes);
            unmap(m.replies, reply_bytes);
            m.header = m.requests = m.replies = nullptr;
            m.header_bytes = m.request_bytes = m.reply_bytes = 0;
            return fail(err);
        }
    }
    // Zeroing byte 0 first also invalidates the magic of an older ring in a reused file.
    m.header[0] = 0;
    // Writing one byte in each page takes the first page faults here instead of during a request.
    // The second view of a mirrored region has page table entries of its own, so it is touched as
    // well.
    const std::uint64_t spans = m.mirrored ? 2 : 1;
    for (std::uint64_t i = 0; i < spans * request_bytes; i += h) m.requests[i] = 0;
    for (std::uint64_t i = 0; i < spans * reply_bytes; i += h) m.replies[i] = 0;
    (void)::mlock(m.header, h);
    (void)::mlock(m.requests, request_bytes);
    (void)::mlock(m.replies, reply_bytes);

    // Bytes 4 to 263 are cleared, which includes the 8-byte reply_write at 256. Both streams thus
    // start at position 0, and the attach counters at 0.
    std::memset(m.header + 4, 0, 260);  // every word after the magic up to reply_write
    store_plain<std::uint32_t>(m.header + layout::kVersionOffset, layout::kVersion);
    store_plain<std::uint64_t>(m.header + layout::kRequestBytesOffset, request_bytes);
    store_plain<std::uint64_t>(m.header + layout::kReplyBytesOffset, reply_bytes);
    store_plain<std::uint64_t>(m.header + layout::kRequestOffsetOffset, h);
    store_plain<std::uint64_t>(m.header + layout::kReplyOffsetOffset, h + request_bytes);
    store_plain<std::uint32_t>(m.header + layout::kMirroredOffset, m.mirrored ? 1u : 0u);
    store_plain<std::uint32_t>(m.header + layout::kCreatorPidOffset, static_cast<std::uint32_t>(::getpid()));
    std::uint32_t magic;
    std::memcpy(&magic, layout::kMagic, 4);
    // From the zeroing of byte 0 until this store the magic does not match, so a client that tries
    // the file in between gets EINVAL from open() and no ring.
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(m.header))
        .store(magic, std::memory_order_release);
    return m;  // the mappings outlive the descriptor
}

namespace detail {

// Goes through the mount table and takes the first hugetlbfs entry whose block size matches. On
// hugetlbfs the block size is the huge page size, which tells a mount with 2 MiB pages from one
// with 1 GiB pages.
std::string find_hugetlbfs_mount(std::uint64_t huge_page_bytes) {
    FILE* f = std::fopen("/proc/mounts", "re");
    if (f == nullptr) return {};
    char line[4096];
    std::string result;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char device[1024], mount[1024], type[256];
        if (std::sscanf(line, "%1023s %1023s %255s", device, mount, type) != 3) continue;
        if (std::strcmp(type, "hugetlbfs") != 0) continue;
        struct statfs fs;
        // A mount point that cannot be queried is passed over, and the search goes on.
        if (::statfs(mount, &fs) != 0) continue;
        if (static_cast<std::uint64_t>(fs.f_bsize) == huge_page_bytes) {
            result = mount;
            break;
        }
    }
    std::fclose(f);
    return result;
}

}  // namespace detail

std::optional<Mapping> Mapping::create_hugetlb(const std::string& path, std::uint64_t size, bool mirrored) {
    // The link may lead to the ring of a server that still runs: leave it to that server.
    if (const core::detail::UniqueFd existing(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); existing.valid()) {
        if (held_by_live_creator(existing.get())) {
            errno = EBUSY;
            return std::nullopt;
        }
    }
    DIR* dir = ::opendir("/sys/kernel/mm/hugepages");
    if (dir == nullptr) return std::nullopt;
    std::uint64_t huge = 0;
    while (dirent* e = ::readdir(dir)) {
        unsigned long long kb = 0;
        // The directory names give the size in KiB: "hugepages-2048kB" becomes 2097152 bytes.
        // Other entries, "." and ".." among them, do not match.
        if (std::sscanf(e->d_name, "hugepages-%llukB", &kb) != 1) continue;
        const std::uint64_t bytes = static_cast<std::uint64_t>(kb) * 1024;
        // The smallest size above the ordinary page wins, which keeps the rounding of the regions
        // low.
        if (bytes > page_size() && (huge == 0 || bytes < huge)) huge = bytes;
    }
    ::closedir(dir);
    if (huge == 0) return std::nullopt;
    const std::string mount = detail::find_hugetlbfs_mount(huge);
    if (mount.empty()) return std::nullopt;
    // Starts at one huge page and doubles, so the region stays a whole number of pages and a power
    // of two, as open() demands. A size of 5 MiB with 2 MiB pages goes through 2 and 4 to 8 MiB.
    // Requests and replies each get a region of this size.
    std::uint64_t region = huge;
    while (region < size) region *= 2;
    const auto slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // The pid separates the files of servers whose paths end in the same name. A leftover file of
    // this name is unlinked next, so create() starts with a new one.
    const std::string backing = mount + "/skelda-ring-" + std::to_string(::getpid()) + "-" + leaf;
    ::unlink(backing.c_str());
    auto m = create(backing, region, region, mirrored);
    if (!m) {
        // Keeps the error of create(), which the unlink could overwrite.
        const int err = errno;
        ::unlink(backing.c_str());
        errno = err;
        return std::nullopt;
    }
    ::unlink(path.c_str());
    // symlink() does not replace an existing name, which is why the path is unlinked just before.
    if (::symlink(backing.c_str(), path.c_str()) != 0) {
        m->file_path = backing;  // released below: unmaps and removes the backing file
        return std::nullopt;
    }
    // From here on the Mapping owns both names; release() removes the link first, then the file it
    // points to.
    m->file_path = backing;
    m->link_path = path;
    return m;
}

namespace detail {

namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

std::string octal_mode(mode_t mode) {
    char text[8];
    // Drops the file type bits: a mode of 0100644 is shown as "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The checks of an opened ring file; the reason, or empty when it passes.
std::string ring_file_refusal(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::string("cannot stat the ring file: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "the ring file is not a regular file";
    if (!trusted_owner(st.st_uid)) {
        return "the ring file is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & 077) != 0) {
        return "the ring file is open to group or other users (mode " + octal_mode(st.st_mode) + ")";
    }
    return {};
}

// The open ring file's descriptor when it passes ring_file_refusal, else -1 (refusal set, EACCES).
int accepted_ring_file(core::detail::UniqueFd file, std::string& refusal) {
    refusal = ring_file_refusal(file.get());
    if (!refusal.empty()) {
        errno = EACCES;
        return -1;
    }
    // Ownership passes to the caller, who must close the descriptor; on a refusal `file` closes it
    // on return.
    return file.release();
}

// The hugetlbfs link of create_hugetlb; -1 (refusal set) for any other link.
int open_hugetlb_link(const std::string& path, std::string& refusal) {
    constexpr const char* kLink = "the ring file is a symbolic link";
    // O_PATH with O_NOFOLLOW opens the link itself, so its type, owner and target all come from
    // the same object even if the path is replaced in between.
    const core::detail::UniqueFd link(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!link.valid() || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode) || !trusted_owner(st.st_uid)) {
        refusal = kLink;
        errno = ELOOP;
        return -1;
    }
    char target[4096];
    // With an empty name, readlinkat() reads the link the descriptor stands for. It adds no
    // terminator, so one byte of the buffer is kept back for it.
    const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target - 1);
    if (n <= 0 || target[0] != '/') {
        refusal = kLink;
        errno = ELOOP;
        return -1;
    }
    target[n] = '\0';
    // O_NOFOLLOW applies here too, so a link that names another link is not followed any further.
    core::detail::UniqueFd file(::open(target, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return -1;  // a dangling link: the ring is not there (yet)
    struct statfs fs;
    // create_hugetlb() places its files in hugetlbfs only, so a target on another file system
    // cannot be its work and is refused like any other link.
    if (::fstatfs(file.get(), &fs) != 0 || static_cast<std::uint64_t>(fs.f_type) != HUGETLBFS_MAGIC) {
        refusal = kLink;
        errno = ELOOP;
        return -1;
    }
    return accepted_ring_file(std::move(file), refusal);
}

}  // namespace

int open_ring_file(const std::string& path, std::string& refusal) {
    refusal.clear();
    // O_NONBLOCK: a FIFO planted at the path must not hold the client in open().
    core::detail::UniqueFd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        // With O_NOFOLLOW, ELOOP is how open() reports a link at the path, and only then is the
        // hugetlbfs route tried. Other errors return with `refusal` empty, which tells the caller
        // that the file was not refused, just not opened.
        if (errno == ELOOP) return open_hugetlb_link(path, refusal);
        return -1;
    }
    return accepted_ring_file(std::move(file), refusal);
}

}  // namespace detail

// Maps the header once to copy its words into locals, checks those copies, and uses only them for
// the regions. The other process can write the shared header at any moment, so reading a size
// again after the check could give a different value.
std::optional<Mapping> Mapping::open(const std::string& path, std::string* refusal) {
    std::string reason;
    core::detail::UniqueFd file(detail::open_ring_file(path, reason));
    if (refusal != nullptr) *refusal = reason;
    const int fd = file.get();
    if (fd < 0) return std::nullopt;
    auto fail = [&file]() -> std::optional<Mapping> {
        const int err = errno;
        file.reset();
        errno = err;
        return std::nullopt;
    };
    const std::uint64_t h = header_page_bytes(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail();
    const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
    // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so the size
    // is checked before the header is read.
    if (file_size < h) {
        errno = EINVAL;
        return fail();
    }
    unsigned char* header = map_shared(fd, 0, h);
    if (header == nullptr) return fail();
    const std::uint64_t r = load_plain<std::uint64_t>(header + layout::kRequestBytesOffset);
    const std::uint64_t q = load_plain<std::uint64_t>(header + layout::kReplyBytesOffset);
    const std::uint64_t ro = load_plain<std::uint64_t>(header + layout::kRequestOffsetOffset);
    const std::uint64_t qo = load_plain<std::uint64_t>(header + layout::kReplyOffsetOffset);
    // The extents are tested by subtraction because a sum could wrap: an offset of 2^64 - 64 and a
    // length of 128 add up to 64, which would look small enough. Testing the offset first keeps
    // the subtraction from going below zero.
    const bool ok = magic_ok(header) &&
                    load_plain<std::uint32_t>(header + layout::kVersionOffset) == layout::kVersion &&
                    ro <= file_size && r <= file_size - ro && qo <= file_size && q <= file_size - qo;
    // Streams index regions by position & (size - 1): sizes must be powers of two of at least a
    // record, or a hostile header would make the client read outside its mappings.
    auto pow2 = [](std::uint64_t v) { return v >= 128 && (v & (v - 1)) == 0; };
    const bool mirrored = load_plain<std::uint32_t>(header + layout::kMirroredOffset) != 0;
    ::munmap(header, h);
    if (!ok || !pow2(r) || !pow2(q)) {
        errno = EINVAL;
        return fail();
    }
    Mapping m;
    m.header_bytes = h;
    m.header = map_shared(fd, 0, h);
    if (m.header == nullptr) return fail();
    m.request_bytes = r;
    m.reply_bytes = q;
    // Set before the regions are mapped, so that if one of them fails, release() unmaps the other
    // at its full doubled length.
    m.mirrored = mirrored;
    // The client has to map the regions as the creator did: records in a mirrored stream may run
    // past the end without a wrap marker. Hence there is no fallback to single views here, unlike
    // in create().
    if (mirrored) {
        m.requests = map_mirror(fd, ro, r, h);
        m.replies = map_mirror(fd, qo, q, h);
    } else {
        m.requests = map_shared(fd, ro, r);
        m.replies = map_shared(fd, qo, q);
    }
    if (m.requests == nullptr || m.replies == nullptr) return fail();  // m's destructor unmaps
    // Reads each page instead of writing it, since the regions may already carry records. The
    // volatile sink keeps the compiler from dropping loads whose result is not used.
    volatile unsigned char sink = 0;
    for (std::uint64_t i = 0; i < h; i += page_size()) sink = sink + m.header[i];
    const std::uint64_t spans = mirrored ? 2 : 1;
    for (std::uint64_t i = 0; i < spans * r; i += h) sink = sink + m.requests[i];
    for (std::uint64_t i = 0; i < spans * q; i += h) sink = sink + m.replies[i];
    (void)::mlock(m.header, h);
    (void)::mlock(m.requests, r);
    (void)::mlock(m.replies, q);
    return m;
}

}  // namespace skelda::core::ring
