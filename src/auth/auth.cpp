/*
 * Keeps a text file of user names with Argon2id password hashes and answers whether a name and
 * password belong together. Loading parses the file into a list that is only read afterwards; a
 * check first looks for a verdict handed in earlier for exactly that pair and otherwise runs the
 * hash. An edit takes an exclusive lock, reads the file afresh, changes the list and puts a new
 * file in place by rename, so the lock must be held from the read through the write. Failures are
 * thrown as exceptions, with errno kept intact until its text is built.
 */
#include "auth/auth.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/durable_file.h"
#include "foundation/private_file.h"

namespace skelda::core {
namespace {

constexpr std::string_view kHeader = "skelda-core-auth-v1";
constexpr std::size_t kMaxFileBytes = 16u * 1024u * 1024u;
constexpr std::size_t kReadChunk = 4096;
// Cost of new hashes: two passes over 64 MiB. Both limits are encoded in the hash text itself, so
// changing them here affects only hashes made later, and stored ones still verify at their own
// cost.
constexpr unsigned long long kHashOpsLimit = 2;
constexpr std::size_t kHashMemLimit = 64u * 1024u * 1024u;
// Equals libsodium's crypto_pwhash_STRBYTES, the room the hash text needs with its final NUL.
constexpr std::size_t kHashBufferBytes = 128;
constexpr unsigned long long kMaxPasswordBytes = 4294967295ull;

constexpr std::string_view kBadUsername = "username must be 1-256 printable, non-whitespace ASCII bytes";
// One text for both causes, so a failed removal does not tell an unknown name from a wrong
// password.
constexpr std::string_view kNoMatch = "username or password does not match";

[[noreturn]] void fail(std::string_view message) { throw std::runtime_error(std::string(message)); }

[[noreturn]] void fail_errno(std::string_view message, std::string_view path) {
    // Saved first, because building the string may allocate and change errno. A result reads:
    // cannot open auth file 'a.auth': Permission denied.
    const int saved = errno;
    std::string text(message);
    text += " '";
    text += path;
    text += "': ";
    text += std::strerror(saved);
    throw std::runtime_error(text);
}

// Closes a descriptor without letting close() overwrite the errno of the failure being reported.
void close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

[[noreturn]] void close_and_fail(int fd, std::string_view message) {
    ::close(fd);
    fail(message);
}

// Turns the whole file text into entries or throws at the first bad line, so a caller never gets a
// partial list. Names compare byte for byte: "Bob" and "bob" are two users.
std::vector<AuthDatabase::Entry> parse_entries(std::string_view content) {
    std::size_t header_end = content.find('\n');
    std::string_view header = content.substr(0, header_end);
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    if (content.empty() || content.front() == '\n' || header != kHeader)
        fail("auth file has an unsupported or missing format header");

    std::vector<AuthDatabase::Entry> entries;
    std::size_t line_number = 1;
    // A file holding just the header without a line end starts past the content, skips the loop
    // and yields an empty list; the callers decide whether that is an error.
    std::size_t pos = header_end == std::string_view::npos ? content.size() : header_end + 1;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(pos, end - pos);
        // For a last line without a line end this is content.size() + 1, which still ends the
        // loop.
        pos = end + 1;
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;

        const std::size_t tab = line.find('\t');
        // Exactly one tab is allowed. A second one is refused rather than becoming part of the
        // hash.
        if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos)
            fail("malformed auth entry on line " + std::to_string(line_number));
        std::string_view name = line.substr(0, tab);
        std::string_view hash = line.substr(tab + 1);
        if (!valid_auth_username(name)) fail(kBadUsername);
        // needs_rehash wants a NUL-terminated string; it is negative for text libsodium cannot read.
        std::string hash_text(hash);
        // A positive result means a readable hash made with other limits, which is accepted; only
        // the negative one is an error.
        if (hash_text.empty() ||
            crypto_pwhash_str_needs_rehash(hash_text.c_str(), kHashOpsLimit, kHashMemLimit) < 0)
            fail("invalid password hash on line " + std::to_string(line_number));
        for (const auto& e : entries)
            if (e.username == name) fail("duplicate auth username on line " + std::to_string(line_number));
        entries.push_back({std::string(name), std::move(hash_text)});
    }
    return entries;
}

// Opens, checks and reads the file. With allow_missing, a file that does not exist gives an empty
// list, which lets the first user be added; other open errors still throw.
std::vector<AuthDatabase::Entry> read_entries(std::string_view path, bool allow_missing) {
    const std::string cpath(path);
    detail::PrivateFile file = detail::open_private_file(cpath);
    switch (file.refusal) {
        case detail::PrivateFileRefusal::kNone: break;
        case detail::PrivateFileRefusal::kOpen:
            if (allow_missing && file.error == ENOENT) return {};
            // fail_errno reads the global errno, so the error kept in the result is put back
            // first. It does not return, so no case runs into the next one.
            errno = file.error;
            fail_errno("cannot open auth file", path);
        case detail::PrivateFileRefusal::kStat:
            errno = file.error;
            fail_errno("cannot stat auth file", path);
        case detail::PrivateFileRefusal::kNotRegular: fail("auth path is not a regular file");
        case detail::PrivateFileRefusal::kOpenToOthers:
            fail("auth file '" + cpath + "' must not be accessible by group or other users (use chmod 600)");
        case detail::PrivateFileRefusal::kForeignOwner: fail("auth file must be owned by the server user");
    }
    const struct stat& st = file.status;
    // The descriptor leaves its owner here, so the error paths below have to close it by hand.
    const int fd = file.fd.release();
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) close_and_fail(fd, "auth file is too large");

    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            close_keeping_errno(fd);
            fail_errno("cannot read auth file", path);
        }
        content.append(chunk, static_cast<std::size_t>(n));
        // Checked again while reading, since the file may have grown after its size was taken.
        // Exactly 16 MiB still passes.
        if (content.size() > kMaxFileBytes) close_and_fail(fd, "auth file is too large");
    }
    if (::close(fd) != 0) fail_errno("cannot close auth file", path);
    return parse_entries(content);
}

// Writes a complete new file beside the old one and renames it over the target. Readers see either
// the old content or the new, and a failure before the rename leaves the old file untouched.
void write_entries(std::string_view path, const std::vector<AuthDatabase::Entry>& entries) {
    const std::filesystem::path target{std::string(path)};
    // The temporary file must share the target's directory, because rename cannot cross file
    // systems. A bare name such as "users.auth" has no parent path, so "." stands in.
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    const std::string name = target.filename().string();
    const std::string temporary_name =
        "." + name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(randombytes_random());
    const std::string temporary = (directory / temporary_name).string();

    std::string content;
    // 20 is the 19-byte header plus its line end. 128 per entry is an estimate; longer lines just
    // make the string grow.
    content.reserve(20 + 128 * entries.size());
    content += kHeader;
    content += '\n';
    for (const auto& e : entries) {
        content += e.username;
        content += '\t';
        content += e.hash;
        content += '\n';
    }

    // A directory that may be searched but not read still takes the file; only its sync, which
    // changes nothing when it fails, is then out of reach.
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 && errno == EACCES) dir = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail_errno("cannot create temporary auth file", temporary);
    int fd = durable_file::create_new(dir, temporary_name.c_str(), 0600);
    if (fd < 0) {
        close_keeping_errno(dir);
        fail_errno("cannot create temporary auth file", temporary);
    }
    try {
        if (!durable_file::write_all(fd, content)) fail_errno("cannot write auth file", temporary);
        // Synced before the rename, so that after a crash the final name does not point at data
        // that never reached the disk.
        if (::fsync(fd) != 0) fail_errno("cannot sync temporary auth file", temporary);
        const int closing = fd;
        // Cleared before the close, so the handler below does not close the same number twice when
        // close() itself reports an error.
        fd = -1;
        if (::close(closing) != 0) fail_errno("cannot close temporary auth file", temporary);
        // Only a rename that did not happen counts as a failure. In the other outcomes the new
        // file already stands under the final name, and throwing would report a change as not
        // made.
        if (durable_file::rename_and_sync(dir, temporary_name.c_str(), name.c_str()) ==
            durable_file::Replaced::kNotRenamed)
            fail_errno("cannot replace auth file", path);
    } catch (...) {
        // The exception text was built at the throw, so these cleanup calls may change errno
        // freely.
        if (fd >= 0) ::close(fd);
        ::unlinkat(dir, temporary_name.c_str(), 0);
        ::close(dir);
        throw;
    }
    ::close(dir);
}

// Holds the exclusive lock on "<auth path>.lock" for one read-change-write.
class FileLock {
public:
    // The lock lives on a separate file because the auth file is replaced by rename: a lock on the
    // old file would not stop a process that opens the new one. The lock file is left in place
    // after use, since deleting it would let two processes lock different files under one name.
    explicit FileLock(std::string_view auth_path) : path_(std::string(auth_path) + ".lock") {
        // Never through a symbolic link: one planted at the lock path would have its target created.
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) fail_errno("cannot open auth lock file", path_);
        int rc;
        // Blocks until the current holder is done; a signal that interrupts the wait just starts
        // it again.
        do rc = ::flock(fd_, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // The destructor does not run for an object whose constructor throws, so the
            // descriptor is closed here.
            close_keeping_errno(fd_);
            fd_ = -1;
            fail_errno("cannot lock auth file", path_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }

private:
    std::string path_;
    int fd_ = -1;
};

void validate_username(std::string_view name) {
    if (!valid_auth_username(name)) fail(kBadUsername);
}

void validate_password(std::string_view password) {
    if (password.empty()) fail("password must not be empty");
    if (password.size() > kMaxPasswordBytes) fail("password is too long for libsodium");
}

// The salt and cost come from the hash text. The password is passed with its length, so NUL bytes
// in it count, and a check that cannot run, for example for lack of memory, reads as no match.
bool password_matches(const std::string& hash, std::string_view password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::vector<AuthDatabase::Entry>::iterator find_user(std::vector<AuthDatabase::Entry>& entries,
                                                     std::string_view username) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto& e) { return e.username == username; });
}

}  // namespace

void initialize_sodium() {
    // A function-local static is initialized once even when threads race to it. sodium_init
    // returns 1 when the library was already started, which passes.
    static const int initialized = sodium_init();
    if (initialized < 0) fail("libsodium initialization failed");
}

void secure_zero_memory(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    sodium_memzero(data, size);
}

bool valid_auth_username(std::string_view name) noexcept {
    if (name.empty() || name.size() > 256) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // The range leaves out space, tab and line ends, so a name can never break the file's
        // "name<TAB>hash" lines. The unsigned cast makes byte 0xC3 count as 195 on each platform,
        // above 0x7E.
        return b >= 0x21 && b <= 0x7E;
    });
}

AuthDatabase::AuthDatabase(std::vector<Entry> entries) : entries_(std::move(entries)) {
    // Stays empty for an empty list; verify_password then refuses without hashing.
    if (!entries_.empty()) decoy_hash_ = entries_.front().hash;
}

AuthDatabase AuthDatabase::load(std::string_view path) {
    // Must come first, because parsing already calls into libsodium to check each hash.
    initialize_sodium();
    auto entries = read_entries(path, false);
    if (entries.empty()) fail("auth file must contain at least one user");
    return AuthDatabase(std::move(entries));
}

bool AuthDatabase::verify(std::string_view username, std::string_view password) const {
    // The pointer tells whether a verdict exists, so a stored false also answers here and does not
    // lead to a second hash.
    if (const Preset* preset = find_preset(username, password)) return preset->verdict;
    return verify_password(username, password);
}

namespace {

// Orders by name, then password: ("ann", "z") comes before ("bob", "a"). Sorting and searching
// must both use this order.
bool preset_less(std::string_view user_a, std::string_view password_a, std::string_view user_b,
                 std::string_view password_b) {
    return user_a != user_b ? user_a < user_b : password_a < password_b;
}

}  // namespace

const AuthDatabase::Preset* AuthDatabase::find_preset(std::string_view username,
                                                      std::string_view password) const {
    if (presets_.empty()) return nullptr;
    // Sorting waits for the first lookup after a change, so handing in many pairs costs one sort.
    // Only indexes move; the presets and their password bytes stay where they are.
    if (!presets_sorted_) {
        preset_order_.resize(presets_.size());
        for (std::uint32_t i = 0; i < presets_.size(); ++i) preset_order_[i] = i;
        std::sort(preset_order_.begin(), preset_order_.end(), [this](std::uint32_t a, std::uint32_t b) {
            return preset_less(presets_[a].username, presets_[a].password, presets_[b].username,
                               presets_[b].password);
        });
        presets_sorted_ = true;
    }
    // The 0 is a placeholder that the comparison ignores; the pair searched for comes from the
    // capture.
    const auto it = std::lower_bound(preset_order_.begin(), preset_order_.end(), 0,
                                     [&](std::uint32_t i, int) {
                                         return preset_less(presets_[i].username, presets_[i].password,
                                                            username, password);
                                     });
    if (it == preset_order_.end()) return nullptr;
    const Preset& found = presets_[*it];
    // lower_bound yields the first pair not less than the one sought, which may be a different
    // pair, so equality is still checked.
    return found.username == username && found.password == password ? &found : nullptr;
}

void AuthDatabase::preset_verdict(std::string_view username, std::string_view password, bool verdict) const {
    if (presets_.size() == presets_.capacity()) {
        // Grown by hand so that the elements left behind are wiped before they are freed.
        std::vector<Preset> bigger;
        // Capacity goes 0, 4, 8, 16, so the emplace_back below always finds room and never
        // reallocates by itself.
        bigger.reserve(std::max<std::size_t>(4, presets_.capacity() * 2));
        for (Preset& p : presets_) bigger.push_back(std::move(p));
        // Moved-from strings report size 0 while a short password's bytes may remain inside them,
        // so the whole capacity is wiped.
        for (Preset& p : presets_) secure_zero_memory(p.password.data(), p.password.capacity());
        presets_.swap(bigger);
    }
    Preset& p = presets_.emplace_back();
    presets_sorted_ = false;
    p.username.assign(username);
    p.password.assign(password);
    p.verdict = verdict;
}

void AuthDatabase::clear_preset_verdict() const noexcept {
    for (Preset& p : presets_) {
        // Wiped before the clear, which would release the memory with its content intact.
        secure_zero_memory(p.password.data(), p.password.capacity());
        p.password.clear();
    }
    presets_.clear();
    preset_order_.clear();
    presets_sorted_ = true;
}

bool AuthDatabase::verify_password(std::string_view username, std::string_view password) const {
    initialize_sodium();
    for (const auto& e : entries_) {
        if (e.username != username) continue;
        // The constructor takes entries unchecked, so an empty hash can occur here; it matches no
        // password.
        if (e.hash.empty()) return false;
        return password_matches(e.hash, password);
    }
    if (decoy_hash_.empty()) return false;
    // Same cost as a wrong password for a known user.
    (void)password_matches(decoy_hash_, password);
    return false;
}

bool upsert_auth_user(std::string_view path, std::string_view username, std::string_view password) {
    initialize_sodium();
    validate_username(username);
    validate_password(password);
    // Held until return, across the read, the hashing and the write. Without it, two edits at once
    // could each start from the same list and the later rename would drop the other's change.
    FileLock lock(path);
    auto entries = read_entries(path, true);
    auto found = find_user(entries, username);
    // Remembered as a bool because push_back and the sort below invalidate the iterator.
    const bool existed = found != entries.end();

    initialize_sodium();
    char hash[kHashBufferBytes] = {};
    if (crypto_pwhash_str_alg(hash, password.data(), password.size(), kHashOpsLimit, kHashMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        fail("libsodium could not allocate memory for password hashing");
    // The text is shorter than the buffer, so it is cut at the first NUL.
    std::string hash_text(hash, ::strnlen(hash, sizeof hash));
    if (existed)
        found->hash = std::move(hash_text);
    else
        entries.push_back({std::string(username), std::move(hash_text)});

    // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.username < b.username; });
    write_entries(path, entries);
    return existed;
}

void remove_auth_user(std::string_view path, std::string_view username, std::string_view password) {
    initialize_sodium();
    validate_username(username);
    validate_password(password);
    FileLock lock(path);
    auto entries = read_entries(path, false);
    // The unknown-user branch below reads the first entry, so the list must not be empty.
    if (entries.empty()) fail("auth file contains no users");
    auto found = find_user(entries, username);
    // An unknown name still costs one verification and gives the same message as a wrong password.
    if (found == entries.end()) {
        (void)password_matches(entries.front().hash, password);
        fail(kNoMatch);
    }
    if (!password_matches(found->hash, password)) fail(kNoMatch);
    // Checked after the password, so only someone who knows it learns that this is the last user.
    if (entries.size() == 1) fail("cannot remove the last auth user");
    // Erasing keeps the order of the rest, so no new sort is needed.
    entries.erase(found);
    write_entries(path, entries);
}

}  // namespace skelda::core
