#pragma once
// The binary protocol on one session: the SBE frames a session's input holds, cut off one at a
// time and run against the Store, the session's Pub/Sub state and the leader's replication.

#include <cstddef>
#include <string_view>

#include "command/execute.h"

namespace skelda::core {

class Store;
struct EndpointSession;
class ReplicationRuntime;
namespace detail {
class PubSubRegistry;
}

// Consumes at most one frame from the front of `input`: 0 while no whole frame is there, else
// the bytes consumed. Replies go to the session's output. A framing error sets
// *options.close_requested and consumes the whole input.
std::size_t dispatch_sbe_command(EndpointSession& session, Store& store, detail::PubSubRegistry& registry,
                                 ReplicationRuntime& replication, std::string_view input,
                                 const CommandExecutionOptions& options);

}  // namespace skelda::core
