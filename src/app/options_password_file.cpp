/*
 * Loads the replica password from a file that must pass the private-file checks, and reduces it to
 * a single line without its line end. The file is opened first, then read whole into one buffer,
 * then checked for size and shape; refusals after the read wipe that buffer before returning. The
 * caller owns the returned secret and can clear it with the same wiping function.
 */
#include "app/options_password_file.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "foundation/private_file.h"

namespace skelda::core {

namespace {

// The buffer is one byte larger than this: 65536 bytes are accepted, while a 65537th byte shows
// the file is too large without reading on.
constexpr std::uint64_t kMaxPasswordFileBytes = 65536;

}  // namespace

std::optional<std::string> read_password_file(const std::string& path, std::string& error) {
    constexpr std::string_view kEmpty = "replica password file must contain one non-empty line";
    // The same rule as the auth file.
    detail::PrivateFile file = detail::open_private_file(path);
    switch (file.refusal) {
        case detail::PrivateFileRefusal::kNone: break;
        case detail::PrivateFileRefusal::kOpen:
            // ELOOP is the error open gives when it will not follow a symbolic link, so that case
            // gets its own message.
            error = file.error == ELOOP ? "replica password file must not be a symbolic link"
                                        : "cannot open replica password file";
            return std::nullopt;
        case detail::PrivateFileRefusal::kStat: error = "cannot open replica password file"; return std::nullopt;
        case detail::PrivateFileRefusal::kNotRegular:
            error = "replica password file is not a regular file";
            return std::nullopt;
        case detail::PrivateFileRefusal::kOpenToOthers:
            error = "replica password file must not be accessible by group or other users (use chmod 600)";
            return std::nullopt;
        case detail::PrivateFileRefusal::kForeignOwner:
            error = "replica password file must be owned by the server user";
            return std::nullopt;
    }
    // Read into one buffer sized up front so that no reallocation leaves a
    // copy of the secret behind in freed memory.
    std::string content(kMaxPasswordFileBytes + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < content.size()) {
        const ssize_t n = ::read(file.fd.get(), content.data() + got, content.size() - got);
        // A signal that interrupts the read is no failure; the same read is tried again. The loop
        // otherwise ends at end of file, on an error or with the buffer full.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (failed || got > kMaxPasswordFileBytes) {
        wipe_secret(content);
        error = "cannot read replica password file or file is too large";
        return std::nullopt;
    }
    // Shrinking keeps the same allocation, so no second copy of the secret arises.
    content.resize(got);
    auto refuse = [&]() -> std::optional<std::string> {
        wipe_secret(content);
        error = kEmpty;
        return std::nullopt;
    };
    if (content.empty() || content.back() != '\n') {
        // No line end to strip; a lone trailing CR stays and is refused below.
        if (content.empty()) return refuse();
    } else {
        content.pop_back();
        if (content.empty()) return refuse();
        // A CR is dropped just when an LF followed it: "abc\r\n" gives "abc", but "abc\r" keeps
        // its CR and is refused.
        if (content.back() == '\r') {
            content.pop_back();
            if (content.empty()) return refuse();
        }
    }
    // Whatever line end is left means more than one line: "a\nb\n" has become "a\nb" here, and
    // "a\n\n" has become "a\n".
    if (content.find_first_of("\r\n") != std::string::npos) return refuse();
    return content;
}

void wipe_secret(std::string& secret) noexcept {
    // The size is needed for the overwrite, so clear() has to come second.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace skelda::core
