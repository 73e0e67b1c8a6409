#pragma once
// Where the server meets subsystems that this build does not carry yet. Each seam is the
// smallest stand-in that keeps the server's own rules (ordering, request bracketing, teardown
// order) in place, so the real component drops in behind the same calls:
//
//   SBE                 sessions that open with "SKELDAS!" (dispatch_sbe_frame).
//   Scripts             the six engines: CommandExecutionOptions carries null engines.
//   Pub/Sub listener    never configured: start-up refuses it without SBE.
//
// The leader replication runtime is real; LeaderReplication names it for the server code.

#include <cstdint>
#include <string>
#include <string_view>

#include "replication/replication_runtime.h"
#include "server/dump_world_runtime.h"

namespace skelda::core {

class Store;
struct EndpointSession;

using LeaderReplication = ReplicationRuntime;

// The snapshot stream is real now; the name stays for the server code that holds it.
using SnapshotStreamSeam = DumpWorldRuntime;

// One SBE frame from the front of `bytes`: the bytes consumed, 0 for an incomplete frame. The
// binary protocol is not part of this build: no frame is ever complete, and the caller closes
// the connection instead of waiting for ever.
inline std::uint64_t dispatch_sbe_frame(EndpointSession&, std::string_view) { return 0; }

}  // namespace skelda::core
