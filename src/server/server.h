#pragma once
// The server: one thread that accepts clients over TCP, TLS and Unix-domain sockets and serves
// shared-memory rings, cuts their bytes into requests for the command layer and writes replies
// and pushed records back in order.
//
// Construction completes the configuration (a plaintext 127.0.0.1 listener for every TCP port,
// page-rounded buffer sizes, water marks) and performs no I/O. run() builds the TLS context,
// loads the auth file, opens the listeners, runs the poll loop (or the busy-poll loop when rings
// are configured) until stop(), SIGTERM or SIGINT clears the running flag or a fatal loop error
// occurs, then tears everything down: sessions leave every registry, sockets close, Unix-socket
// paths are unlinked, secrets are wiped.

#include <atomic>

#include "server/server_config.h"

namespace skelda::core {

class Store;

class Server {
public:
    Server(ServerConfig config, Store& store);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Runs the server; 0 after a stop, 1 on a start-up failure or a fatal loop error.
    int run();
    // Ends the loop at its next check of the running flag (async-signal-safe).
    void stop() { running_.store(false); }

    const ServerConfig& config() const { return config_; }

private:
    ServerConfig config_;
    Store& store_;
    std::atomic<bool> running_{false};
};

}  // namespace skelda::core
