#pragma once
// How the server completes the configuration it is given, once, at construction: every TCP port
// it serves is also reachable in plaintext on 127.0.0.1, and buffer sizes are normalised to whole
// pages with the low-water mark below the high-water mark, so later code never re-checks them.
// Both functions are idempotent.

#include "server/server_config.h"

namespace skelda::core {

void complete_listeners(ServerConfig& config);
void derive_buffer_sizes(ServerConfig& config);

// v rounded up to a multiple of the page (the largest multiple that fits when it would overflow).
std::uint64_t round_up_to_page(std::uint64_t value, std::uint64_t page);

}  // namespace skelda::core
