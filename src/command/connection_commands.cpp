// PING, HELLO, AUTH, COMMAND, CONFIG, CLIENT, SELECT, QUIT, TIME, ROLE and ECHO.

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "command/argument_parsers.h"
#include "command/auth_seam.h"
#include "command/command_descriptors.h"
#include "command/command_table.h"
#include "command/glob.h"
#include "command/handler_context.h"
#include "command/reply_texts.h"
#include "command/server_state.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

// Answers the commands about the connection and the server: each handler reads its arguments from
// the CommandContext and appends its reply to ctx.out. Session state such as the protocol version,
// client name, library info and close request sits behind pointers in ctx.options. Where such a
// pointer is null the write is skipped and the reply stays the same. Arguments are checked before
// that state is written. The functions in handlers are the entry points, and the longer ones
// forward to the execute_ functions.
constexpr std::string_view kPong = "PONG";
constexpr std::string_view kOk = "OK";
constexpr std::string_view kNoProto = "NOPROTO unsupported protocol version";
constexpr std::string_view kBadClientName =
    "ERR Client names cannot contain spaces, newlines or special characters.";
constexpr std::string_view kBadLibInfo = "ERR invalid client library information";
constexpr std::string_view kUnknownSetInfoOption = "ERR unknown CLIENT SETINFO option";
constexpr std::string_view kUnknownClientSubcommand = "ERR unknown subcommand for CLIENT";
constexpr std::string_view kUnknownConfigSubcommand = "ERR unknown subcommand for CONFIG";
constexpr std::string_view kUnknownCommandSubcommand = "ERR unknown subcommand for COMMAND";
constexpr std::string_view kDbIndexOutOfRange = reply_text::kDbIndexOutOfRange;
constexpr std::string_view kServerName = "skelda-core";
constexpr std::string_view kServerVersion = "0.10.6";
constexpr std::string_view kServerMode = "standalone";
constexpr std::string_view kDefaultUser = "default";
// Inclusive limit shared by client names and library info: 256 bytes pass, 257 are refused.
constexpr std::size_t kMaxClientStringBytes = 256;

// Accepts bytes 0x21 to 0x7E, so space, CR, LF, DEL and every byte of a non-ASCII UTF-8 character
// fail. Empty text passes because the loop never runs; a caller that needs content must test for
// it.
bool printable_without_space(std::string_view text) {
    for (char c : text) {
        // The cast makes bytes from 0x80 up compare as 128 to 255 whether or not plain char is
        // signed, so they fail the upper bound.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

// The empty name is allowed too: it clears the name.
bool valid_client_name(std::string_view name) {
    return name.size() <= kMaxClientStringBytes && printable_without_space(name);
}

// Empty is refused here, unlike a client name, so SETINFO can replace a stored value but not clear
// it.
bool valid_lib_info(std::string_view value) {
    return !value.empty() && value.size() <= kMaxClientStringBytes && printable_without_space(value);
}

bool is_replica(const CommandExecutionOptions& options) {
    return options.server != nullptr && options.server->replica.is_replica;
}

// Writes seven field and value pairs, announced as a map of 7 in RESP3 or a flat array of 14 in
// RESP2. A new field must raise both counts, or the client loses its place in the reply stream.
void append_hello_response(std::string& out, resp::Version version, std::uint64_t client_id,
                           bool is_replica) {
    const bool resp3 = resp::is_resp3(version);
    if (resp3) {
        resp::append_map_header(out, 7);
    } else {
        resp::append_array_header(out, 14);
    }
    resp::append_bulk_string(out, "server");
    resp::append_bulk_string(out, kServerName);
    resp::append_bulk_string(out, "version");
    resp::append_bulk_string(out, kServerVersion);
    resp::append_bulk_string(out, "proto");
    resp::append_integer(out, resp3 ? 3 : 2);
    resp::append_bulk_string(out, "id");
    resp::append_integer(out, static_cast<std::int64_t>(client_id));
    resp::append_bulk_string(out, "mode");
    resp::append_bulk_string(out, kServerMode);
    resp::append_bulk_string(out, "role");
    resp::append_bulk_string(out, is_replica ? "slave" : "master");
    resp::append_bulk_string(out, "modules");
    resp::append_array_header(out, 0);
}

// Works in stages: parse every option, check the name, authenticate, then store version and name.
// A failure at any stage leaves the protocol and client name as they were.
void execute_hello(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    // A bare HELLO only reports, in the protocol already in use.
    if (args.empty()) {
        append_hello_response(ctx.out, ctx.version, ctx.options.client_id, is_replica(ctx.options));
        return;
    }
    const auto requested = parse_i64(args[0]);
    if (!requested || (*requested != 2 && *requested != 3)) {
        resp::append_error(ctx.out, kNoProto);
        return;
    }
    bool has_auth = false;
    bool has_name = false;
    std::string_view user;
    std::string_view password;
    std::string_view name;
    // The loop header has no increment; each branch steps over its own option, 3 for AUTH and 2
    // for SETNAME.
    for (std::size_t i = 1; i < args.size();) {
        // Both operands must exist: for "3 AUTH u" the size is 3 and i is 1, so 1 + 2 < 3 fails
        // and the syntax error follows. A repeated option ends there too.
        if (equals_ci(args[i], "AUTH") && !has_auth && i + 2 < args.size()) {
            has_auth = true;
            user = args[i + 1];
            password = args[i + 2];
            i += 3;
        } else if (equals_ci(args[i], "SETNAME") && !has_name && i + 1 < args.size()) {
            has_name = true;
            name = args[i + 1];
            i += 2;
        } else {
            resp::append_error(ctx.out, reply_text::kSyntax);
            return;
        }
    }
    if (has_name && !name.empty() && !valid_client_name(name)) {
        resp::append_error(ctx.out, kBadClientName);
        return;
    }
    // authenticate receives ctx.out, so nothing is added to the reply here when it fails.
    if (has_auth && !authenticate(ctx.options, user, password, ctx.out)) {
        return;
    }
    const resp::Version version = *requested == 3 ? resp::Version::kResp3 : resp::Version::kResp2;
    if (ctx.options.resp_version != nullptr) {
        *ctx.options.resp_version = version;
    }
    // Tests has_name, not the text, so SETNAME with an empty string clears the stored name.
    if (has_name && ctx.options.client_name != nullptr) {
        ctx.options.client_name->assign(name);
    }
    // Uses the newly agreed version, not ctx.version, so this reply is already in the protocol the
    // client asked for.
    append_hello_response(ctx.out, version, ctx.options.client_id, is_replica(ctx.options));
}

// Expects one or two arguments: a lone one is the password of the default user, two are user and
// password.
void execute_auth(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    const bool with_user = args.size() == 2;
    const std::string_view user = with_user ? args[0] : kDefaultUser;
    const std::string_view password = with_user ? args[1] : args[0];
    if (authenticate(ctx.options, user, password, ctx.out)) {
        resp::append_simple_string(ctx.out, kOk);
    }
}

void execute_command_introspection(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    if (args.empty()) {
        append_all_command_descriptors(ctx.out);
        return;
    }
    if (!equals_ci(args[0], "INFO")) {
        resp::append_error(ctx.out, kUnknownCommandSubcommand);
        return;
    }
    // One element per requested name, with null for an unknown one, so the client can match
    // replies by position. INFO with no names gives an empty array.
    resp::append_array_header(ctx.out, args.size() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const CommandType type = lookup_command_type(args[i]);
        if (type == CommandType::kUnknown) {
            resp::append_null(ctx.out, ctx.version);
        } else {
            // The name goes along as the client wrote it because several names can share one type.
            append_command_descriptor(ctx.out, args[i], type);
        }
    }
}

void execute_config(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    // args[0] is read before the size is tested, so at least one argument must be present. GET
    // without a pattern gets the same error as an unknown subcommand.
    if (!equals_ci(args[0], "GET") || args.size() < 2) {
        resp::append_error(ctx.out, kUnknownConfigSubcommand);
        return;
    }
    // The table below holds views, so this string must stay alive until the reply is written.
    const std::string maxmemory = std::to_string(ctx.store.options.maxmemory);
    const std::array<std::pair<std::string_view, std::string_view>, 5> parameters{{
        {"databases", "1"},
        {"appendonly", "no"},
        {"save", ""},
        {"maxmemory", maxmemory},
        {"maxmemory-policy", "noeviction"},
    }};
    // Matches are collected first because the header needs the count before any pair is written.
    // The flags also stop duplicates: "max* maxmemory" matches two parameters, not three, giving a
    // map of 2 or an array of 4.
    std::array<bool, 5> matched{};
    std::size_t count = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string pattern = lowercase_ascii(args[i]);
        for (std::size_t p = 0; p < parameters.size(); ++p) {
            if (!matched[p] && scan_glob_match(pattern, parameters[p].first)) {
                matched[p] = true;
                ++count;
            }
        }
    }
    if (resp::is_resp3(ctx.version)) {
        resp::append_map_header(ctx.out, count);
    } else {
        resp::append_array_header(ctx.out, count * 2);
    }
    // Pairs come out in table order, whatever the order of the patterns.
    for (std::size_t p = 0; p < parameters.size(); ++p) {
        if (matched[p]) {
            resp::append_bulk_string(ctx.out, parameters[p].first);
            resp::append_bulk_string(ctx.out, parameters[p].second);
        }
    }
}

void execute_client(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    const std::string_view sub = args[0];
    if (equals_ci(sub, "SETNAME")) {
        if (args.size() != 2) {
            resp::append_error(ctx.out, wrong_arity("client|setname"));
            return;
        }
        if (!valid_client_name(args[1])) {
            resp::append_error(ctx.out, kBadClientName);
            return;
        }
        if (ctx.options.client_name != nullptr) {
            ctx.options.client_name->assign(args[1]);
        }
        resp::append_simple_string(ctx.out, kOk);
    } else if (equals_ci(sub, "GETNAME")) {
        if (args.size() != 1) {
            resp::append_error(ctx.out, wrong_arity("client|getname"));
            return;
        }
        // A name never set and a name cleared look the same to the client: both give null.
        if (ctx.options.client_name == nullptr || ctx.options.client_name->empty()) {
            resp::append_null(ctx.out, ctx.version);
        } else {
            resp::append_bulk_string(ctx.out, *ctx.options.client_name);
        }
    } else if (equals_ci(sub, "ID")) {
        if (args.size() != 1) {
            resp::append_error(ctx.out, wrong_arity("client|id"));
            return;
        }
        resp::append_integer(ctx.out, static_cast<std::int64_t>(ctx.options.client_id));
    } else if (equals_ci(sub, "SETINFO")) {
        if (args.size() != 3) {
            resp::append_error(ctx.out, wrong_arity("client|setinfo"));
            return;
        }
        // The value is checked before the option name, so a bad value with an unknown option
        // reports the value.
        if (!valid_lib_info(args[2])) {
            resp::append_error(ctx.out, kBadLibInfo);
            return;
        }
        std::string* target = nullptr;
        if (equals_ci(args[1], "LIB-NAME")) {
            target = ctx.options.lib_name;
        } else if (equals_ci(args[1], "LIB-VER")) {
            target = ctx.options.lib_version;
        } else {
            resp::append_error(ctx.out, kUnknownSetInfoOption);
            return;
        }
        // A known option with nowhere to store its value is still acknowledged with OK.
        if (target != nullptr) {
            target->assign(args[2]);
        }
        resp::append_simple_string(ctx.out, kOk);
    } else {
        resp::append_error(ctx.out, kUnknownClientSubcommand);
    }
}

// Index 0 is the sole database, in line with the "databases" value of 1 in CONFIG GET, so success
// changes nothing. "1" is out of range, while "x" is not an integer.
void execute_select(CommandContext& ctx) {
    const auto index = parse_i64(ctx.arg(0));
    if (!index) {
        resp::append_error(ctx.out, reply_text::kNotInteger);
    } else if (*index != 0) {
        resp::append_error(ctx.out, kDbIndexOutOfRange);
    } else {
        resp::append_simple_string(ctx.out, kOk);
    }
}

void execute_time(CommandContext& ctx) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    const std::int64_t seconds = micros / 1000000;
    // The remainder is sent without zero padding: 1700000000000042 microseconds become
    // "1700000000" and "42".
    const std::int64_t rest = micros % 1000000;
    resp::append_array_header(ctx.out, 2);
    resp::append_bulk_string(ctx.out, std::to_string(seconds));
    resp::append_bulk_string(ctx.out, std::to_string(rest));
}

// Caps offsets above the largest signed 64-bit value, which would otherwise turn negative in the
// integer reply.
std::int64_t clamp_offset(std::uint64_t offset) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(offset > kMax ? kMax : offset);
}

void execute_role(CommandContext& ctx) {
    // A role hook, when set, takes over the whole reply, so nothing may be appended before or
    // after it.
    if (ctx.options.role_hook != nullptr) {
        ctx.options.role_hook(ctx.options.hook_context, ctx.out, ctx.version);
        return;
    }
    const Store& store = ctx.store;
    if (!is_replica(ctx.options)) {
        resp::append_array_header(ctx.out, 3);
        resp::append_bulk_string(ctx.out, "master");
        resp::append_integer(ctx.out, clamp_offset(store.replication_offset()));
        // The master's third element is its list of replicas, empty here.
        resp::append_array_header(ctx.out, 0);
        return;
    }
    resp::append_array_header(ctx.out, 5);
    resp::append_bulk_string(ctx.out, "slave");
    const ReplicaStatus& status = ctx.options.server->replica;
    resp::append_bulk_string(ctx.out, status.replica_source);
    // Holds the port position of the five-element replica reply; the source text before it fills
    // the host position.
    resp::append_integer(ctx.out, 0);
    // live() is tested first and wins over replica_state; a replica neither live nor degraded is
    // reported as connecting.
    const std::string_view state = status.live()                                     ? "connected"
                                   : status.replica_state == ReplicaState::kDegraded ? "down"
                                                                                     : "connecting";
    resp::append_bulk_string(ctx.out, state);
    resp::append_integer(ctx.out, clamp_offset(store.replication_offset()));
}

}  // namespace

namespace handlers {

void ping(CommandContext& ctx) {
    if (ctx.arg_count() == 0) {
        resp::append_simple_string(ctx.out, kPong);
    } else {
        // The client's text goes back as a bulk string, whose length prefix lets it hold any
        // bytes, even CR LF.
        resp::append_bulk_string(ctx.out, ctx.arg(0));
    }
}

void hello(CommandContext& ctx) { execute_hello(ctx); }
void auth(CommandContext& ctx) { execute_auth(ctx); }
void command(CommandContext& ctx) { execute_command_introspection(ctx); }
void config(CommandContext& ctx) { execute_config(ctx); }
void client(CommandContext& ctx) { execute_client(ctx); }
void select(CommandContext& ctx) { execute_select(ctx); }

void quit(CommandContext& ctx) {
    resp::append_simple_string(ctx.out, kOk);
    // The handler only raises a flag after queuing OK; it does not close the connection itself.
    if (ctx.options.close_requested != nullptr) {
        *ctx.options.close_requested = true;
    }
}

void time(CommandContext& ctx) { execute_time(ctx); }
void role(CommandContext& ctx) { execute_role(ctx); }
void echo(CommandContext& ctx) { resp::append_bulk_string(ctx.out, ctx.arg(0)); }

// Replies with an error whatever the arguments and touches neither the store nor the session.
void transaction_needs_connection(CommandContext& ctx) {
    resp::append_error(ctx.out, reply_text::kTransactionNeedsConnection);
}

}  // namespace handlers

}  // namespace skelda::core::detail
