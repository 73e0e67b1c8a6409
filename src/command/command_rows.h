#pragma once
// One constant row per command type: its names, its argument count, the rules the session and the
// execution frame apply to it, the key type it needs, its family, its handler and what COMMAND
// reports of it. Every dispatch, arity error, COMMAND descriptor and predicate reads these rows by
// the type's enumerator; nothing else keeps a per-type list.
//
// Invariants (checked at compile time in command_rows.cpp):
//   (1) row i describes CommandType i, for every type below kCommandTypeCount;
//   (2) principal names and aliases together are exactly the names of kCommandNames;
//   (3) kWrites and kReplacesKeyspace imply kRefusedReadOnly;
//   (4) a row with a required key type has its key first;
//   (5) a row has a replication rule exactly when it writes.
// Static data and pure functions only; nothing here allocates or throws.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "command/command_table.h"
#include "store/key_type.h"
#include "store/store_options.h"

namespace skelda::core {

namespace detail {
struct CommandContext;
}  // namespace detail

// Appends exactly one reply for the command of its row.
using CommandHandler = void (*)(detail::CommandContext&);

enum class CommandFamily : std::uint8_t {
    kConnection,   // PING .. QUIT, TIME, ROLE, ECHO
    kTransaction,  // MULTI .. UNWATCH when they reach the frame
    kStream,       // SKELDA.FIREHOSE, SKELDA.DUMPWORLD
    kPubSub,
    kScript,
    kServer,  // SKELDA.OPTIMIZE, SAVE, SKELDA.LOAD
    kSortedSet,
    kHash,
    kSet,
    kArray,
    kList,
    kString,
    kKey,
    kMemory,
    kInfo,
    kUnknown,
};

enum class ArgumentParity : std::uint8_t { kAny, kEven, kOdd };

// The name the arity error quotes: the lower-case principal name, the name as sent (case kept,
// or lowered), or one of the two names shared by the expiry commands.
enum class ArityErrorName : std::uint8_t { kTypeName, kAsSent, kExpire, kTtl, kAsSentLower };

inline constexpr std::uint32_t kUnboundedArguments = std::numeric_limits<std::uint32_t>::max();

// Arguments after the command name that parse_command accepts.
struct CommandArity {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    ArgumentParity parity = ArgumentParity::kAny;
    ArityErrorName error_name = ArityErrorName::kTypeName;
};

// What COMMAND and COMMAND INFO report; reporting only.
struct CommandDescriptorFields {
    std::int8_t arity = 0;  // counts the name; negative means "at least"
    std::string_view flag;
    std::string_view category;
    std::int8_t first_key = 0;
    std::int8_t last_key = 0;
    std::int8_t key_step = 0;
};

namespace command_flag {
inline constexpr std::uint32_t kWrites = 1U << 0;           // changes the keyspace: write hook runs
inline constexpr std::uint32_t kRefusedReadOnly = 1U << 1;  // refused on a read-only server
inline constexpr std::uint32_t kBeforeLogin = 1U << 2;      // allowed before authentication
inline constexpr std::uint32_t kSubscribed = 1U << 3;       // allowed in RESP2 subscribed mode
inline constexpr std::uint32_t kInScripts = 1U << 4;        // a script may call it
inline constexpr std::uint32_t kKeyFirst = 1U << 5;         // the first argument is a key
// The frame expires the first key lazily and checks its type before the handler runs; families
// whose Store operations do both themselves leave it off.
inline constexpr std::uint32_t kFrameKeyCheck = 1U << 6;
// Also reachable under the six packed sorted-set prefixes.
inline constexpr std::uint32_t kPackedForm = 1U << 7;
// Replaces the whole keyspace: refused while a write hook (replication) is installed, since no
// follower could be brought to the same state by replaying it.
inline constexpr std::uint32_t kReplacesKeyspace = 1U << 8;
}  // namespace command_flag

// How a write reaches followers. kForwarded sends the command as it was received when its reply
// shows it ran whole; kArrayForwarded does too, but a partial array write sends the touched
// elements' state instead of the whole key. Every other rule sends the state the command left
// (the key, field or member it names), so a follower needs no replay of the command's logic.
// kNone: the command never writes.
enum class ReplicationRule : std::uint8_t {
    kNone,
    kForwarded,
    kArrayForwarded,
    kString,
    kStringUnlessZero,
    kClaim,
    kMset,
    kMsetUnlessZero,
    kDel,
    kTtl,
    kZwindow,
    kHset,
    kHsetnx,
    kHashField,
    kHdel,
    kZadd,
    kZincrby,
    kZrem,
    kSetMembers,
    kSpop,
};

struct CommandRow {
    CommandType type = CommandType::kUnknown;
    std::string_view name;                    // principal name, upper case
    std::array<std::string_view, 3> aliases;  // further names of the same type
    CommandFamily family = CommandFamily::kUnknown;
    std::optional<KeyType> key_type;  // the type an existing key must have; none: not checked
    CommandArity arity;
    std::uint32_t flags = 0;
    CommandDescriptorFields descriptor;
    CommandHandler handler = nullptr;
    ReplicationRule replication = ReplicationRule::kNone;

    constexpr bool has(std::uint32_t flag) const { return (flags & flag) != 0; }
};

// The row of a type; kUnknown and anything beyond it get the row of an unknown command.
const CommandRow& command_row(CommandType type);
// Every row in type order.
std::span<const CommandRow> command_rows();

// Whether a script may call the command that `name` names (any letter case): false for a known
// command whose row lacks kInScripts; an unknown name is left to the dispatcher's own error.
bool script_may_call(std::string_view name);

// The type a list command runs as under the store's list implementation: a plain list command
// becomes its SKELDA.PMA. or SKELDA.SEGMENTED. form; every other type stays as it is.
CommandType list_command_form(CommandType type, ListImplementation implementation);
// The plain list command of a SKELDA.PMA. or SKELDA.SEGMENTED. form; every other type as it is.
CommandType plain_list_command(CommandType type);

}  // namespace skelda::core
