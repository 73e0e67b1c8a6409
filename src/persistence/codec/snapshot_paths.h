#pragma once
// Where snapshot files may be written and read.
//
// A path that a client names must be relative, non-empty, free of ".." components and of control
// characters (bytes below 0x20 and 0x7f); it is
// resolved under the server's working directory and walked one component at a time without
// following a symlink, so that neither a name nor a link planted on the way leads outside it.
// Paths of the operator (--load) and of the process itself may be absolute.

#include <string>
#include <string_view>

#include "foundation/client_texts.h"

namespace skelda::core {

inline constexpr ClientText kClientPathRefused{
    "ERR snapshot path must be relative to the working directory, without '..' or symlinks"};
// Names are logged: a control character would let a client write log lines of its own.
inline constexpr ClientText kClientPathControl{"ERR snapshot path must not contain control characters"};

// Whether a client may name this path (lexical check only; symlinks are refused on the walk).
bool client_path_acceptable(std::string_view path) noexcept;
// The error for a path client_path_acceptable refuses.
const ClientText& client_path_refusal(std::string_view path) noexcept;

// Opens the directory that holds `path` (close-on-exec) and stores the last component in
// `leaf`; -1 on failure. Relative paths are walked from the working directory without
// following symlinks; an absolute path's directory is opened as given.
int open_parent_directory(const std::string& path, std::string& leaf) noexcept;

// Opens `path` for reading (close-on-exec); a relative path is walked as above and its last
// component must not be a symlink either. -1 on failure.
int open_snapshot_for_reading(const std::string& path) noexcept;

}  // namespace skelda::core
