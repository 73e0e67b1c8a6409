// The command-parsing fuzzer links the command table, whose rows name each family's handler, but
// never executes a command: these stand in for the handlers so it needs none of the Store.
#include "command/handler_context.h"

namespace skelda::core::detail {

void append_unknown_command(CommandContext&) {}
void execute_connection_command(CommandContext&) {}
void execute_data_type_command(CommandContext&) {}
void execute_info_command(CommandContext&) {}
void execute_key_command(CommandContext&) {}
void execute_memory_command(CommandContext&) {}
void execute_server_side_command(CommandContext&) {}
void execute_string_command(CommandContext&) {}
void execute_transaction_in_frame(CommandContext&) {}

}  // namespace skelda::core::detail
