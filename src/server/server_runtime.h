#pragma once
// What Server::run owns while it runs: the TLS context, the auth database, the listeners, the
// registries and the sessions, and the two loops over them. Destroyed before run returns.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <array>
#include <deque>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "auth/auth.h"
#include "command/server_state.h"
#include "command/transaction.h"
#include "foundation/unique_fd.h"
#include "foundation/unique_ssl.h"
#include "replication/follower/follower_control.h"
#include "server/auth_verifier.h"
#include "server/blocking_list_registry.h"
#include "server/dump_world_runtime.h"
#include "server/endpoint_session.h"
#include "server/log_rate_limit.h"
#include "server/listeners.h"
#include "server/pending_logins.h"
#include "server/script_engines.h"
#include "server/server_config.h"
#include "server/session_dispatch.h"

namespace skelda::core {

class Store;

namespace detail {

class RingLoop;

// Ids of connections and ring sessions, one process-wide counter starting at 1.
std::uint64_t next_connection_id();

// Points the Store's key-changed and keyspace-cleared hooks at the watch registry and the
// blocked-client registry, and clears them again.
struct StoreHookContext {
    WatchRegistry* watches = nullptr;
    BlockingListRegistry* blocked = nullptr;
};
void install_store_hooks(Store& store, StoreHookContext* context);
void clear_store_hooks(Store& store);

// Client texts of the loop itself.
namespace loop_text {
// Sent to a connection accepted only to be refused: the process has no descriptor left for it,
// or no memory for its buffers.
inline constexpr std::string_view kNoDescriptors = "-ERR max number of clients reached\r\n";
// Sent (where nothing else is owed to it) to a connection closed before it logged in.
inline constexpr std::string_view kLoginDeadline = "-ERR no login within 30 seconds of connecting\r\n";
inline constexpr std::string_view kTooManyStrangers =
    "-ERR too many connections waiting to log in; the oldest are closed\r\n";
// The error reply of a request that would hold more than a connection may before login.
inline constexpr std::string_view kPreLoginRequestTooLarge =
    "ERR Protocol error: a request before AUTH may hold at most 4096 bytes";
}  // namespace loop_text

// The socket loop. Sessions are registered with one level-triggered epoll set whose interest
// follows each session's state, so that a pass costs what its ready sessions need; idle
// connections cost nothing.
//
// Invariants:
//   (1) every session's descriptor is in the epoll set with `loop.registered_events`, and
//       `loop.slot` is its index in `sessions_`;
//   (2) a session whose state others may change (parked, subscribed, firehose, streaming) is on
//       `fed_`, whose interest is brought up to date every pass;
//   (3) a session with work left after its pass (requests beyond its allowance, decrypted TLS
//       bytes, a verification answered) is on `carried_`, and the next wait does not sleep;
//   (4) a session parked on a verification has its ticket in `verifying_`, or waits in
//       `verification_backlog_` for the worker to take it, or (its peer gone) is marked for close.
// Failure: a descriptor is always removed from the set before it is closed, so a forked child
// that still holds it cannot make epoll report a destroyed session.
class ServerRuntime {
public:
    ServerRuntime(const ServerConfig& config, Store& store, std::atomic<bool>& running);
    ~ServerRuntime();
    ServerRuntime(const ServerRuntime&) = delete;
    ServerRuntime& operator=(const ServerRuntime&) = delete;

    // Start-up steps up to the listening lines; false (after printing why) on failure.
    bool start();
    // The loop chosen by the configuration; returns the exit status.
    int serve();

    // One iteration of the poll loop, waiting at most `timeout_ms`.
    void poll_step(int timeout_ms);

    // Work one session gets per pass before the others are served.
    static constexpr std::uint32_t kRequestsPerPass = PassClock::kRequestsPerPass;
    static constexpr std::uint64_t kReadChunksPerPass = 16;
    // How long one idle step drains member indexes before the loop looks for requests again.
    static constexpr std::int64_t kIdleDrainNs = 100000;
    // Checks handed to the worker at once: one running and the next ready, so the worker never
    // idles while the choice of the one after stays with the loop.
    static constexpr std::size_t kVerificationsOnWorker = 2;
    // Waiting checks are served by round (VerificationQueue): a connection's n-th check goes ahead
    // of the waiting connections' later-numbered ones; from the eighth on they count alike.
    static constexpr std::size_t kVerificationRounds = 8;
    // A connection that has not logged in (or, over TLS, finished its handshake) this long after
    // its accept is closed.
    static constexpr std::int64_t kLoginDeadlineMs = 30000;
    // What all connections that have not logged in may hold together; past it the oldest are
    // closed, so a flood of strangers can neither pin the memory nor keep a new client out.
    static constexpr std::uint64_t kPreLoginBytesTotal = std::uint64_t{32} << 20;
    // Excess connections accepted only to be refused per turn while descriptors are out.
    static constexpr int kRefusalsPerTurn = 64;

private:
    friend class RingLoop;

    // The address and unsent bytes of a replica's socket, for the leader's INFO lines.
    static ReplicaPeer replica_peer(void* context, const EndpointSession& session);

    // Start-up steps: the auth database and its verifier; the listeners and the verifier's
    // descriptor in the epoll set. False (after printing why) on failure.
    bool start_auth();
    bool open_listeners();

    // The phases of a pass, in the order poll_step runs them. Those given `timeout` shorten it to
    // the work they leave due. follow_upstream_steps is false, stop_on_replication_failure true,
    // when the server stops.
    bool follow_upstream_steps(bool& worked);
    bool stop_on_replication_failure();
    void expire_and_serve_blocked(int& timeout);
    void refresh_fed_sessions(int& timeout);
    void run_store_maintenance(int& timeout);
    // Bounded work done only when the wait reported nothing (`ready` events).
    void run_idle_step(int ready);
    // What the wait reported besides sessions, whose ready list (with the carried ones) it fills.
    struct LoopEvents {
        bool verdicts = false;
        bool follower_ready = false;
    };
    LoopEvents collect_ready(int n);
    // Serves the ready sessions, sends their last replies together, closes those that are done.
    void serve_ready();
    void serve_range(std::size_t begin, std::size_t end);
    void flush_range(std::size_t begin, std::size_t end);
    void mark_for_close(Client& c);

    void serve_session(Client& client, std::uint32_t revents, bool& mark);
    void read_client(Client& client, bool& mark);
    void drain(Client& client, bool& mark);
    // Sends what a served session has left to send this pass; true when the session is done.
    bool flush_pass(Client& client);
    void close_session(Client& client);
    void accept_on(std::size_t listener_index);
    void refuse_for_descriptors(const SocketListenerRuntime& listener);
    // Raises the soft descriptor limit to the hard one and logs the limit in effect.
    void raise_descriptor_limit();
    // Counts what a session holds (INFO, the pre-login budget) and, once it owes nothing,
    // takes it off the pending list.
    void recount(Client& client);
    // Before login: whether the buffered request cannot fit the pre-login input, and if so
    // answers it with an error and closes the session once that is written.
    bool refuse_oversized_request(Client& client);
    // Closes the connections whose login deadline has passed and shortens `timeout` to the next.
    void close_overdue_logins(std::int64_t now_ms, int& timeout);
    // Closes the oldest connections that owe a login while together they hold too much.
    void trim_pending_logins();
    // Closes a session outside the serving pass, first sending `line` when nothing else is owed.
    void close_with_line(Client& client, std::string_view line);
    void report_accept_failure(int error);
    void resume_listeners(std::int64_t now_ms, int& timeout);
    std::uint32_t session_events(Client& client, int& timeout);
    void refresh_interest(Client& client, int& timeout);
    void after_pass(Client& client);
    void leave_registries(EndpointSession& session);
    void teardown();
    void report_background_save(const BackgroundSaveResult& saved);
    // At the stop: waits for a running background save child and puts its file in place.
    void finish_background_save();
    bool follow_upstream() { return follower_.follow_upstream(); }
    void sync_follower_interest();
    // Rings, a ring follower or a Pub/Sub listener: the busy-poll loop serves, not the poll loop.
    bool polled_mode() const;
    void log_sbe_paths() const;

    static bool defer_request_hook(void* self, EndpointSession& session,
                                   std::span<const std::string_view> arguments);
    bool defer_verification(EndpointSession& session, std::span<const std::string_view> arguments);
    void start_backlogged_verifications();
    void finish_verifications();
    void forget_verification(Client& client);

    const ServerConfig& config_;
    Store& store_;
    std::atomic<bool>& running_;
    ServerState state_;  // before everything that points at it
    UniqueSslContext tls_context_;
    std::optional<AuthDatabase> auth_;
    std::vector<SocketListenerRuntime> listeners_;
    WatchRegistry watches_;
    BlockingListRegistry blocked_;
    StoreHookContext hook_context_;
    bool hooks_installed_ = false;
    detail::PubSubRegistry pubsub_;
    DumpWorldRuntime snapshot_;
    ReplicationRuntime replication_;
    ScriptEngines engines_;  // after the registry and the runtime its dispatch points at
    FollowerControl follower_;
    int follower_fd_registered_ = -1;  // the follower descriptor in the epoll set
    std::uint32_t follower_events_registered_ = 0;
    // The time bound of every session's pass; the dispatch context points at it.
    PassClock pass_clock_;
    DispatchContext dispatch_;
    std::vector<std::unique_ptr<Client>> sessions_;
    // Sessions that owe a login; state_.clients.memory_bytes is the held_bytes of every session.
    PendingLogins pending_;

    UniqueFd epoll_;
    std::vector<epoll_event> events_;
    std::vector<Client*> ready_;
    std::vector<Client*> carried_;
    std::size_t first_carried_ = 0;  // in ready_: the carried sessions from here on
    std::vector<Client*> fed_;
    std::vector<Client*> marked_;
    std::vector<unsigned char> listener_ready_;
    Client* serving_ = nullptr;  // the socket session being served (AUTH may be deferred)
    bool idle_drain_due_ = false;  // set by run_store_maintenance for run_idle_step

    // Descriptor exhaustion: one descriptor kept in reserve to accept and refuse the excess,
    // listeners left out of the set until the back-off ends, one log line per interval.
    UniqueFd spare_fd_;
    std::vector<std::int64_t> listener_resume_ms_;  // 0 while the listener is in the set
    LogRateLimit accept_log_;

    // An AUTH parked on its verification: the words are the session's parked command.
    // For an EXEC the words are EXEC and then the pairs of its transaction, checked in turn.
    struct PendingVerification {
        Client* client = nullptr;
        std::uint64_t ticket = 0;  // 0 until the worker has taken it
        std::size_t user_index = kDefaultUserWord;
        std::size_t password_index = 0;
        bool exec = false;
    };
    void queue_verification(const PendingVerification& pending);
    bool submit_verification(PendingVerification& pending);
    std::unique_ptr<AuthVerifier> verifier_;
    std::uint64_t next_ticket_ = 1;
    std::vector<PendingVerification> verifying_;
    VerificationQueue<PendingVerification> verification_backlog_;
    std::vector<AuthVerifier::Result> verdicts_;

    int result_ = 0;
    // The busy-poll loop of a polled configuration, made by start() and run by serve().
    std::unique_ptr<RingLoop> ring_loop_;
};

static_assert(ServerRuntime::kLoginDeadlineMs == 30000, "loop_text::kLoginDeadline names the deadline");
static_assert(kPreLoginInputBytes == 4096, "loop_text::kPreLoginRequestTooLarge names the limit");

}  // namespace detail
}  // namespace skelda::core
