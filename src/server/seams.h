#pragma once
// Where the server meets subsystems that this build does not carry yet. Each seam is the
// smallest stand-in that keeps the server's own rules (ordering, request bracketing, teardown
// order) in place, so the real component drops in behind the same calls:
//
//   Scripts             the six engines: CommandExecutionOptions carries null engines.
//
// The leader replication runtime and the follower are real; LeaderReplication names the
// runtime for the server code.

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

}  // namespace skelda::core
