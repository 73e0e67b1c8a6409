#pragma once
// Connections parked by blocking list commands (BLPOP, BRPOP, BLMOVE, BLMPOP and their
// SKELDA.PMA. and SKELDA.SEGMENTED. forms).
//
// The command layer does not wait: a blocking command that finds nothing calls the park hook
// (park_blocking_list), which copies the command's words and deadline into the session and
// appends it here. serve_ready() re-runs every parked command after any key changed and answers
// those whose deadline passed. A parked session takes no further requests until answered.
//
// Invariants:
//   (1) every session with a `parked` command is in `sessions`, exactly once;
//   (2) an entry whose session has no `parked` command is erased by the next serve_ready pass.
//
// Memory and failure: parking copies the words once; an allocation failure while parking leaves
// the session unparked and the command answers at once as if it had timed out. Nothing is
// charged to the memory ceiling.

#include <cstdint>
#include <vector>

#include "command/command.h"
#include "command/execute.h"
#include "command/framer/resp_parser.h"
#include "replication/leader/replication_runtime.h"
#include "server/endpoint_session.h"

namespace skelda::core {

class Store;

class BlockingListRegistry {
public:
    // Re-runs parked commands when a key changed; answers the timed-out ones.
    void serve_ready(Store& store, ReplicationRuntime& replication);
    // Forgets a session and drops its parked command.
    void remove(EndpointSession& session);
    // Nanoseconds to the nearest deadline; 0 when one has passed; none when no parked command
    // has a deadline.
    bool nearest_deadline(std::int64_t now_ns, std::int64_t& nearest) const;

    void check_invariants() const;

    std::vector<EndpointSession*> sessions;
    bool keys_changed = false;
};

struct BlockingParkContext {
    BlockingListRegistry* registry = nullptr;
    EndpointSession* session = nullptr;
};

// Bytes a parked session may buffer unread: what it sends while it waits is not parsed, so the
// loop stops reading from it at the longest line the request parser accepts, and reads again
// once the session is answered.
inline constexpr std::uint64_t kParkedInputLimit = RespParser::kMaxInlineLength;
inline bool parked_input_full(const EndpointSession& session) {
    return session.parked.has_value() && session.input.size() >= kParkedInputLimit;
}

// The park hook of client connections.
bool park_blocking_list(void* context, const Command& command);

std::int64_t steady_now_ns();

}  // namespace skelda::core
