#pragma once
// Where the server meets subsystems that this build does not carry yet. Each seam is the
// smallest stand-in that keeps the server's own rules (ordering, request bracketing, teardown
// order) in place, so the real component drops in behind the same calls:
//
//   LeaderReplication   the leader replication runtime: request bracketing (depth, pending
//                       mutations, finish), replica removal, the source-live and failed flags.
//                       No write hook is installed while it is a stand-in.
//   Scripts             the six engines: CommandExecutionOptions carries null engines.
//   Replica follower    follow_upstream() does nothing and reports no work.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/dump_world_runtime.h"

namespace skelda::core {

class Store;
struct EndpointSession;

struct LeaderReplication {
    std::uint64_t request_depth = 0;
    std::uint64_t pending_mutations = 0;
    bool source_live = true;
    bool failed = false;
    std::string failure_text;

    // Opens one request; its writes leave as one batch when the outermost request finishes.
    void begin_request() { ++request_depth; }
    void finish(Store&, EndpointSession*, std::uint64_t /*sequence_at_start*/, std::uint64_t /*pending_at_start*/) {
        if (request_depth != 0) --request_depth;
    }
    void remove(EndpointSession*) {}
};

// The snapshot stream is real now; the name stays for the server code that holds it.
using SnapshotStreamSeam = DumpWorldRuntime;

}  // namespace skelda::core
