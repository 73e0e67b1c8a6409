#pragma once
// Names the server code uses for the components it holds: the leader replication runtime and
// the snapshot stream.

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
