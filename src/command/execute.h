#pragma once
// The command execution frame: every parsed request that the connection layer does not handle
// itself runs through execute_command_into, which installs the store's memory budget, applies the
// read-only and type checks, expires the first key lazily, runs the row's handler and finally
// hands every mutating command, with its reply bytes, to the write hook.
//
// Failure behaviour: no exception leaves execute_command_into. A MaxMemoryExceeded cuts the
// output back to where the command began and appends the OOM error; any other std::exception is
// cut back the same way and becomes one error reply, so no client input can end the server.
// Changes a command made to the Store before the throw stay applied.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "command/command.h"
#include "command/resp_writer.h"
#include "command/script_engine_slots.h"

namespace skelda::core {

class Store;
class AuthDatabase;
struct ServerState;
struct ReplyReferences;

// Called after every command whose effective type mutates the store, with the reply bytes the
// command wrote (error replies included).
using CommandWriteHook = void (*)(void* context, Store& store, const Command& command,
                                  std::string_view reply);
// Writes the whole ROLE reply.
using CommandRoleHook = void (*)(void* context, std::string& out, resp::Version version);
// Appends lines to the INFO text before it is sent.
using CommandInfoHook = void (*)(void* context, std::string& info);
// Asks the connection layer to park a blocking list command; true = parked, no reply now.
using CommandParkHook = bool (*)(void* context, const Command& command);
// Publishes through the Pub/Sub registry and returns the receiver count.
using CommandPublishFunction = std::uint64_t (*)(void* context, std::string_view channel,
                                                 std::string_view message);

// What a script's server calls need of the dispatcher; all zero for client connections.
struct NestedCommandDispatch {
    void* publish_context = nullptr;
    CommandPublishFunction publish = nullptr;
    void* write_hook_context = nullptr;
    CommandWriteHook write_hook = nullptr;
    bool read_only = false;
    ServerState* server = nullptr;
};

// Per-call context, passed by value; it only points into state its builder owns. All zero means
// RESP2, no connection state, no hooks, no engines, not read-only.
struct CommandExecutionOptions {
    std::uint64_t max_output_bytes = 0;
    resp::Version* resp_version = nullptr;
    std::uint64_t client_id = 0;
    const AuthDatabase* auth_database = nullptr;
    bool* authenticated = nullptr;
    std::string* user = nullptr;
    std::string* client_name = nullptr;
    std::string* lib_name = nullptr;
    std::string* lib_version = nullptr;
    bool* close_requested = nullptr;
    void* hook_context = nullptr;
    CommandWriteHook write_hook = nullptr;
    CommandRoleHook role_hook = nullptr;
    CommandInfoHook info_hook = nullptr;
    bool read_only = false;
    // The run's replication status and background children; null outside a server.
    ServerState* server = nullptr;
    void* park_context = nullptr;
    CommandParkHook park_hook = nullptr;
    // The engines' slots (owned by the server run); null means no engine at all.
    const ScriptEngineSlots* script_engines = nullptr;
    NestedCommandDispatch nested{};
    // Where replies to the session's output may send large stored bytes by reference; null
    // means every reply copies.
    ReplyReferences* references = nullptr;
};

// Appends the reply of one command to `out`. Never throws (see the header comment).
void execute_command_into(Store& store, const Command& command, std::string& out,
                          const CommandExecutionOptions& options);

// `request` is the whole request, command name first. A parse failure appends its error reply
// and nothing else (no budget, no hook); otherwise execute_command_into. Scripts enter here.
void handle_command_into(Store& store, std::span<const std::string_view> request, std::string& out,
                         const CommandExecutionOptions& options);

// Library-level entries with all-zero options; each returns the reply as a new string.
std::string handle_command(Store& store, std::span<const std::string_view> request);
std::string execute_command(Store& store, const Command& command);

// The dispatcher proper; call it only through execute_command_into or execute_command, which
// install the memory budget and turn exceptions into replies.
void execute_command_into_impl(Store& store, const Command& command, std::string& out,
                               const CommandExecutionOptions& options);

}  // namespace skelda::core
