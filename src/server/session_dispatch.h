#pragma once
// Turning a connection's received bytes into executed commands and recorded replies.
//
// process_buffered_commands decides once per connection between RESP and SBE (the "SKELDAS!"
// preamble, only with --enable-sbe), has the session's parser frame its input in place and
// dispatches each complete request; dispatch_resp_command runs one request: authentication gate, RESP2
// subscribed-mode limits, transactions, the connection-level switches, and everything else
// through execute_command_into. After every request it wipes the secret arguments of AUTH and
// HELLO, records the reply, serves blocked clients and closes the replication request.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "command/transaction.h"
#include "foundation/ascii.h"
#include "pubsub/pubsub.h"
#include "server/blocking_list_registry.h"
#include "server/dump_world_runtime.h"
#include "server/endpoint_session.h"
#include "server/server_config.h"

namespace skelda::core {

class Store;
class AuthDatabase;
struct ScriptEngines;
struct ServerState;

inline constexpr std::string_view kSkeldaMagicBytes = "SKELDAS!";

// Client-facing texts of the session layer.
namespace session_text {
inline constexpr std::string_view kNoAuth = "NOAUTH Authentication required.";
inline constexpr std::string_view kSubscribedMode =
    "ERR Can't execute this command while subscribed to a channel";
inline constexpr std::string_view kDiscardWithoutMulti = transaction_text::kDiscardWithoutMulti;
inline constexpr std::string_view kNestedMulti = transaction_text::kMultiNested;
inline constexpr std::string_view kWatchInsideMulti = transaction_text::kWatchInsideMulti;
inline constexpr std::string_view kWatchNoMemory = transaction_text::kWatchRegisterFailed;
inline constexpr std::string_view kExecWithoutMulti = transaction_text::kExecWithoutMulti;
inline constexpr std::string_view kExecAbortPrevious = transaction_text::kExecAbortPreviousErrors;
inline constexpr std::string_view kExecAbortLimitPrefix = transaction_text::kExecAbortLimitPrefix;
inline constexpr std::string_view kExecAbortLimitSuffix = transaction_text::kExecAbortLimitSuffix;
inline constexpr std::string_view kCorruptTransaction = transaction_text::kCorruptBuffer;
inline constexpr std::string_view kQueued = transaction_text::kQueued;
inline constexpr std::string_view kOk = "OK";
}  // namespace session_text

// Bounds a session's pass in time as well as in requests, so that one long pipeline is served in
// slices with the other ready sessions in between. No clock is read per request or per pass: the
// loop stamps `mark_ns` once per turn, a pass takes the latest stamp as its start, and
// take_requests reads the clock only every kRequestsPerClockCheck requests (moving the stamp on),
// ending the pass once kSliceNs have gone by since its start. A stale stamp only ends a slice
// sooner; a slice is never longer than kSliceNs plus kRequestsPerClockCheck requests.
struct PassClock {
    // Requests one pass of a session may take, whatever its time slice.
    static constexpr std::uint32_t kRequestsPerPass = 1024;
    static constexpr std::uint32_t kRequestsPerClockCheck = 32;
    static constexpr std::int64_t kSliceNs = 1000000;
    // Modified only by ServerRuntime::serve_ready() (the turn's stamp) and take_requests().
    std::int64_t mark_ns = 0;
};

// Everything a dispatch needs besides the session, built once by the server run.
struct DispatchContext {
    Store& store;
    detail::WatchRegistry& watches;
    BlockingListRegistry& blocked;
    ReplicationRuntime& replication;
    detail::PubSubRegistry& pubsub;
    DumpWorldRuntime& snapshot;
    const ServerConfig& config;
    // The run's replication status and snapshot children; every connection's options point here.
    ServerState& state;
    const AuthDatabase* auth = nullptr;
    // Offered each request before it runs; true when the hook took it over (the session then
    // waits, parked, for the hook's owner to answer it). The socket loop defers AUTH this way.
    bool (*defer_request)(void* context, EndpointSession& session,
                          std::span<const std::string_view> arguments) = nullptr;
    void* defer_context = nullptr;
    // The script engines every connection's options point at; null before the server starts.
    const ScriptEngines* engines = nullptr;
    // The socket loop's; null where passes are bounded by requests only (rings, tests).
    PassClock* pass_clock = nullptr;
};

// The per-call options of a session (built once per batch of requests, passed by value).
CommandExecutionOptions session_options(EndpointSession& session, DispatchContext& ctx, bool* close_flag,
                                        BlockingParkContext* park);

// A complete request is buffered: a queued parser frame, a whole SBE frame, or a request (or a
// refused one, whose error is owed) that an unauthenticated connection's parser frames only now,
// one at a time. May frame the next request; moves no bytes.
bool has_complete_request(EndpointSession& session);

// Sets the session's framing limits from its authentication state (the pre-authentication
// limits, one request at a time, until it has logged in).
void sync_request_limits(EndpointSession& session);

// Decides a new session's wire mode from its first bytes: RESP unless SBE is enabled and the
// input starts with "SKELDAS!" (dropped; the session is then trusted). False while fewer than 8
// bytes that match so far have arrived.
bool decide_wire_mode(EndpointSession& session, bool enable_sbe);

// With an auth file SBE, which has no login, is served only where no login is asked (trusted
// listeners, rings with --no-auth-ring). A session that opens it anywhere else gets one SBE error
// and is closed: `close_flag` is set (and, for a socket, `close_after_flush`), its input dropped,
// and a line naming `where` logged. True when the session was refused; false leaves it untouched.
bool refuse_sbe_preamble(EndpointSession& session, bool sbe_allowed, bool enable_sbe, std::string_view where,
                         bool* close_flag);

inline constexpr std::string_view kSbeRefusedCode = "NOAUTH";
inline constexpr std::string_view kSbeRefusedText =
    "SBE is not accepted here: this endpoint requires AUTH and the binary protocol has no login";

// Consumes as much of a socket client's input as can be dispatched now.
void process_buffered_commands(Client& client, DispatchContext& ctx);

// Frames `session.input` and dispatches what it can (shared by sockets and rings).
// `client` is null for a ring session (no back-pressure); `close_flag` is the flag a QUIT or a
// protocol error sets (close_requested of a socket, close_after_flush of a ring). A ring keeps
// its session open after a parse error (`close_on_parse_error` false): the parser restarts.
void process_resp_input(EndpointSession& session, Client* client, bool* close_flag, DispatchContext& ctx,
                        const CommandExecutionOptions& options, bool close_on_parse_error = true);

void dispatch_resp_command(EndpointSession& session, DispatchContext& ctx,
                           std::span<const std::string_view> arguments,
                           const CommandExecutionOptions& options);

// Where a request names the credentials it would verify: AUTH with one or two arguments, or
// HELLO whose options read as the HELLO handler reads them and include AUTH (the version is not
// looked at: a refused one only costs a check whose verdict nobody uses). `user` is
// kDefaultUserWord for AUTH with the password alone. False for a request that verifies nothing.
inline constexpr std::size_t kDefaultUserWord = static_cast<std::size_t>(-1);
inline constexpr std::string_view kDefaultUserName = "default";
bool request_credentials(std::span<const std::string_view> arguments, std::size_t& user, std::size_t& password);

// The (user, password) pairs that EXEC would verify while it replays the open transaction, each
// distinct pair once, in the order first queued, appended to `words` as user then password.
// Nothing when EXEC would not replay it (no MULTI, a watched key changed, a refused command or
// an overflow).
void transaction_credentials(const detail::TransactionState& transaction, std::vector<std::string>& words);

// Wipes every argument after AUTH or HELLO in place.
void scrub_auth_request(std::span<const std::string_view> arguments);

}  // namespace skelda::core
