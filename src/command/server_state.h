#pragma once
// The state of one server run that is not the data's: how this server follows its upstream and
// which snapshot child it has forked. The run owns it beside the Store; commands reach it through
// CommandExecutionOptions::server, which is null for library calls (a Store alone then reads as a
// leader that forks no children).

#include <cstdint>
#include <string>

#include "persistence/background_snapshots.h"
#include "command/replica_status.h"

namespace skelda::core {

struct ServerState {
    // Modified only by FollowerControl (follower_control.cpp), which holds it by reference;
    // INFO and ROLE read it.
    ReplicaStatus replica;
    // Changed only through its own methods: SAVE and BGSAVE (server_side_commands.cpp and the
    // binary-protocol admin requests), the world dump (session_dispatch.cpp starts it,
    // DumpWorldRuntime::pump() drives it) and ServerRuntime, which reaps finished children.
    BackgroundSnapshots snapshots;
    // The replicas this server feeds, as lines of INFO's replication section; set once by the
    // server run to its leader replication runtime, unset where no runtime exists.
    struct ReplicaLines {
        void (*append)(const void* context, std::string& text) = nullptr;
        const void* context = nullptr;
    } replica_lines;
    // The socket connections and the memory they hold (held_bytes, endpoint_session.h). Modified
    // only by ServerRuntime as it accepts, serves and closes them; INFO reads it.
    struct Clients {
        std::uint64_t connected = 0;
        std::uint64_t memory_bytes = 0;
    } clients;
};

}  // namespace skelda::core
