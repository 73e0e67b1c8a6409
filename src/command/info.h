#pragma once
// The INFO text for callers outside the command frame (the binary protocol's INFO request).

#include <string>

namespace skelda::core {

class Store;
struct ServerState;

// "# Server", "# Replication" and "# Memory" sections, every line ending in CRLF; no hook lines.
// Without a server state the replication section is a leader's.
std::string render_server_info(const Store& store, const ServerState* server);

}  // namespace skelda::core
