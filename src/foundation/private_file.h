#pragma once
// Opens a file that holds secrets (users, a password) for reading, and holds it to the rule every
// such file keeps: not a symbolic link, a regular file, owned by the server's effective user, and
// open to no group or other user. O_NONBLOCK: a FIFO planted at the path must not hold the caller
// in open(). Each caller words the refusal for its own file.

#include <sys/stat.h>

#include <string>

#include "foundation/unique_fd.h"

namespace skelda::core::detail {

enum class PrivateFileRefusal {
    kNone,
    kOpen,          // open() failed; `error` says why (ELOOP: a symbolic link)
    kStat,          // fstat() failed; `error` says why
    kNotRegular,
    kOpenToOthers,  // a group or other permission bit is set
    kForeignOwner,
};

struct PrivateFile {
    UniqueFd fd;  // valid exactly when refusal is kNone
    PrivateFileRefusal refusal = PrivateFileRefusal::kNone;
    int error = 0;
    struct stat status {};
};

PrivateFile open_private_file(const std::string& path);

}  // namespace skelda::core::detail
