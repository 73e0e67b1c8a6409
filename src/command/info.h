#pragma once
// The INFO text for callers outside the command frame (the binary protocol's INFO request).

#include <string>

namespace skelda::core {

class Store;

// "# Server", "# Replication" and "# Memory" sections, every line ending in CRLF; no hook lines.
std::string render_server_info(const Store& store);

}  // namespace skelda::core
