#include "server/server.h"

#include <csignal>

#include "auth/auth.h"
#include "server/config_rules.h"
#include "server/server_runtime.h"

namespace skelda::core {

namespace {

// The flag the signal handler clears: a lock-free atomic store is async-signal-safe.
std::atomic<bool>* g_running_flag = nullptr;
// Remembers a stop that arrived before the loop set the running flag.
std::atomic<bool> g_stop_signalled{false};

extern "C" void stop_on_signal(int) {
    g_stop_signalled.store(true);
    if (g_running_flag != nullptr) g_running_flag->store(false);
}

// Installs the handlers for the life of one run and restores the previous ones after it. No
// SA_RESTART: the signal must interrupt poll so the loop sees the cleared flag at once.
class StopSignals {
public:
    explicit StopSignals(std::atomic<bool>& running) {
        g_running_flag = &running;
        g_stop_signalled.store(false);
        struct sigaction sa {};
        sa.sa_handler = stop_on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ::sigaction(SIGTERM, &sa, &old_term_);
        ::sigaction(SIGINT, &sa, &old_int_);
    }
    ~StopSignals() {
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigaction(SIGINT, &old_int_, nullptr);
        g_running_flag = nullptr;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction old_term_ {};
    struct sigaction old_int_ {};
};

void wipe_replica_password(ServerConfig& config) {
    if (!config.replica_auth) return;
    std::string& password = config.replica_auth->password;
    secure_zero_memory(password.data(), password.size());
    password.clear();
}

}  // namespace

Server::Server(ServerConfig config, Store& store) : config_(std::move(config)), store_(store) {
    complete_listeners(config_);
    derive_buffer_sizes(config_);
}

int Server::run() {
    std::signal(SIGPIPE, SIG_IGN);
    StopSignals signals(running_);
    int status = 1;
    {
        detail::ServerRuntime runtime(config_, store_, running_);
        if (runtime.start()) {
            if (g_stop_signalled.load()) running_.store(false);
            status = runtime.serve();
        }
    }
    running_.store(false);
    wipe_replica_password(config_);
    return status;
}

}  // namespace skelda::core
