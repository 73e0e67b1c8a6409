#include "server/server.h"

#include <csignal>

#include "auth/auth.h"
#include "server/config_rules.h"
#include "server/server_runtime.h"
#include "server/stop_request.h"

namespace skelda::core {

namespace {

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
    // A save past the file-size limit fails with EFBIG and is reported; the signal would end the
    // server and lose the keyspace.
    std::signal(SIGXFSZ, SIG_IGN);
    detail::StopSignals signals(running_);
    int status = 1;
    {
        detail::ServerRuntime runtime(config_, store_, running_);
        if (runtime.start()) {
            if (detail::StopSignals::signalled()) running_.store(false);
            status = runtime.serve();
        }
    }
    running_.store(false);
    wipe_replica_password(config_);
    return status;
}

}  // namespace skelda::core
