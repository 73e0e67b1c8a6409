/*
 * Opens the path once and runs its checks on the opened descriptor rather than on the path, so
 * replacing the file meanwhile cannot split the answer. The descriptor is handed over only after
 * the last check passes.
 */
#include "foundation/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace skelda::core::detail {

PrivateFile open_private_file(const std::string& path) {
    PrivateFile file;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        file.refusal = PrivateFileRefusal::kOpen;
        file.error = errno;
        return file;
    }
    if (::fstat(fd.get(), &file.status) != 0) {
        file.refusal = PrivateFileRefusal::kStat;
        file.error = errno;
    } else if (!S_ISREG(file.status.st_mode)) {
        file.refusal = PrivateFileRefusal::kNotRegular;
    } else if ((file.status.st_mode & 077) != 0) {
        // 077 masks the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0.
        file.refusal = PrivateFileRefusal::kOpenToOthers;
    } else if (file.status.st_uid != ::geteuid()) {
        file.refusal = PrivateFileRefusal::kForeignOwner;
    } else {
        file.fd = std::move(fd);
    }
    return file;
}

}  // namespace skelda::core::detail
