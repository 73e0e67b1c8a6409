#pragma once
// What Server::run owns while it runs: the TLS context, the auth database, the listeners, the
// registries and the sessions, and the two loops over them. Destroyed before run returns.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/ssl.h>

#include "auth/auth.h"
#include "command/transaction.h"
#include "server/blocking_list_registry.h"
#include "server/endpoint_session.h"
#include "server/listeners.h"
#include "server/seams.h"
#include "server/server_config.h"
#include "server/session_dispatch.h"

namespace skelda::core {

class Store;

namespace detail {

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

    // One iteration of the poll loop, waiting at most `timeout_ms` in poll.
    void poll_step(int timeout_ms);

private:
    friend class RingLoop;

    void serve_session(Client& client, short revents, bool& mark, int& timeout);
    void read_client(Client& client, bool& mark);
    void drain(Client& client, bool& mark);
    void close_session(std::size_t index);
    void accept_on(const SocketListenerRuntime& listener);
    short session_events(Client& client, int& timeout);
    void leave_registries(EndpointSession& session);
    void teardown();
    bool follow_upstream() { return false; }  // seam: replica follower

    const ServerConfig& config_;
    Store& store_;
    std::atomic<bool>& running_;
    SSL_CTX* tls_context_ = nullptr;
    std::optional<AuthDatabase> auth_;
    std::vector<SocketListenerRuntime> listeners_;
    WatchRegistry watches_;
    BlockingListRegistry blocked_;
    StoreHookContext hook_context_;
    bool hooks_installed_ = false;
    detail::PubSubRegistry pubsub_;
    SnapshotStreamSeam snapshot_;
    LeaderReplication replication_;
    DispatchContext dispatch_;
    std::vector<std::unique_ptr<Client>> sessions_;
    std::vector<pollfd> pollfds_;
    std::vector<unsigned char> marks_;
    int result_ = 0;
};

}  // namespace detail
}  // namespace skelda::core
