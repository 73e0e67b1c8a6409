#pragma once
// Keeping ring memory on the NUMA node the process was placed on: the memory policy is bound to
// that node while rings are created, and every page of a ring is then checked to lie there (a
// remote ring would add a cross-node hop to every request).

#include <cstdint>

#include "server/ring/ring.h"

namespace skelda::core::detail {

// set_mempolicy(MPOL_BIND) to `node` (0..63); false when the call fails.
bool bind_memory_to_node(int node);
// Back to MPOL_PREFERRED for `node` when `prefer` is set, else MPOL_DEFAULT.
void restore_memory_policy(int node, bool prefer);
// Every page of the header and both regions (both halves of a mirror) lies on `node`.
bool ring_pages_on_node(const ring::Mapping& mapping, int node);

}  // namespace skelda::core::detail
