#pragma once
// What every family handler of the execution frame receives, and the family entry points the
// frame dispatches to. Internal to the command layer.

#include <cstdint>
#include <string>
#include <string_view>

#include "command/command.h"
#include "command/execute.h"
#include "command/resp_writer.h"

namespace skelda::core {

class Store;

namespace detail {

struct CommandContext {
    Store& store;
    const Command& command;
    std::string& out;
    const CommandExecutionOptions& options;
    std::uint32_t type;  // the effective type (list commands rerouted to their implementation)
    resp::Version version;

    CommandType command_type() const { return static_cast<CommandType>(type); }

    std::string_view arg(std::size_t i) const { return command.args[i]; }
    std::size_t arg_count() const { return command.args.size(); }
};

// The error text for an exception that left a handler: its text as it stands when it opens
// with an upper-case code word, else "ERR " + text; CR and LF become spaces.
std::string exception_reply_text(std::string_view what);

// Family entry points, named by the command rows (command_rows.cpp); each appends exactly one
// reply for the command types of its family.
void execute_connection_command(CommandContext& ctx);
void execute_transaction_in_frame(CommandContext& ctx);
void execute_server_side_command(CommandContext& ctx);  // streams, Pub/Sub, scripts, server
void execute_string_command(CommandContext& ctx);
void execute_key_command(CommandContext& ctx);
void execute_memory_command(CommandContext& ctx);
void execute_info_command(CommandContext& ctx);
// "ERR unknown command '<name>'" with the name made safe to echo.
void append_unknown_command(CommandContext& ctx);

// The data types that live in their own subsystems (sorted sets with their packed forms,
// hashes, sets, arrays, lists). `route_sorted_set` runs the packed-prefix and packed-default
// routing for the sorted-set types and returns true when it answered the command; the frame then
// skips its type test. `execute_data_type_command` runs every other command of those types.
bool route_sorted_set(CommandContext& ctx);
void execute_data_type_command(CommandContext& ctx);

}  // namespace detail
}  // namespace skelda::core
