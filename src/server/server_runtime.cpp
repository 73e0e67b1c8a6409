#include "server/server_runtime.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

#include "server/ring_loop.h"
#include "store/store.h"

namespace skelda::core::detail {

namespace {

void out_line(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}
void err_line(const std::string& s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
}

std::vector<char>& read_buffer() {
    thread_local std::vector<char> buffer;
    return buffer;
}

}  // namespace

std::uint64_t next_connection_id() {
    static std::uint64_t next = 1;
    return next++;
}

ServerRuntime::ServerRuntime(const ServerConfig& config, Store& store, std::atomic<bool>& running)
    : config_(config),
      store_(store),
      running_(running),
      dispatch_{store, watches_, blocked_, replication_, pubsub_, snapshot_, config, nullptr} {}

ServerRuntime::~ServerRuntime() {
    if (hooks_installed_) clear_store_hooks(store_);
    sessions_.clear();  // TLS objects were freed by teardown or close_session
    close_socket_listeners(listeners_);
    if (tls_context_ != nullptr) ::SSL_CTX_free(tls_context_);
}

bool ServerRuntime::start() {
    if (config_.pubsub_listener && !config_.enable_sbe) {
        err_line("skelda-core: Pub/Sub listener transports require --enable-sbe\n");
        return false;
    }
    if (!check_listener_rules(config_)) return false;
    if (config_.tls) {
        tls_context_ = create_tls_server_context(*config_.tls);
        if (tls_context_ == nullptr) return false;
    }
    if (config_.auth_file) {
        try {
            auth_.emplace(AuthDatabase::load(*config_.auth_file));
        } catch (const std::exception& e) {
            err_line(std::string("skelda-core: cannot load auth file: ") + e.what() + "\n");
            return false;
        }
        out_line("skelda-core: RESP authentication enabled (" + std::to_string(auth_->size()) + " user(s))\n");
        dispatch_.auth = &*auth_;
    }
    if (config_.enable_sbe) out_line("skelda-core: SBE enabled as a trusted, unauthenticated fabric\n");
    auto listeners = create_socket_listeners(config_);
    if (!listeners) return false;
    listeners_ = std::move(*listeners);
    hook_context_ = StoreHookContext{&watches_, &blocked_};
    install_store_hooks(store_, &hook_context_);
    hooks_installed_ = true;
    running_.store(true);
    for (const auto& l : listeners_) out_line("skelda-core listening on " + l.description + "\n");
    return true;
}

int ServerRuntime::serve() {
    bool polled = config_.pubsub_listener.has_value() ||
                  (config_.replica_source && std::holds_alternative<ReplicaRingConfig>(*config_.replica_source));
    for (const auto& t : config_.polled_targets) polled = polled || std::holds_alternative<RingConfig>(t);
    if (polled) {
        RingLoop loop(*this);
        if (!loop.run()) {
            close_socket_listeners(listeners_);
            return 1;
        }
    } else {
        while (running_.load()) poll_step(1000);
    }
    teardown();
    return result_;
}

void ServerRuntime::leave_registries(EndpointSession& s) {
    replication_.remove(&s);
    if (snapshot_.session == &s) snapshot_.detach(s);
    pubsub_.remove(s.push);
    watches_.remove(s.transaction);
    blocked_.remove(s);
}

void ServerRuntime::teardown() {
    for (auto& c : sessions_) {
        leave_registries(c->session);
        if (c->fd >= 0) ::close(c->fd);
        c->fd = -1;
    }
    close_socket_listeners(listeners_);
    for (auto& c : sessions_) {
        if (c->tls != nullptr) ::SSL_free(c->tls);
        c->tls = nullptr;
    }
    clear_store_hooks(store_);
    hooks_installed_ = false;
    sessions_.clear();
}

short ServerRuntime::session_events(Client& c, int& timeout) {
    update_read_backpressure(c, config_);
    EndpointSession& s = c.session;
    const bool reading = !(s.firehose || s.streaming || c.reads_paused || parked_input_full(s));
    if (c.tls == nullptr) {
        short ev = reading ? POLLIN : 0;
        if (has_writable_output(s)) ev |= POLLOUT;
        return ev;
    }
    if (!c.tls_handshake_done) return c.tls_handshake_wants_write ? POLLOUT : POLLIN;
    if (c.tls_pending_write != 0) return c.tls_write_wants_write ? POLLOUT : POLLIN;
    if (c.tls_read_wants_write) return POLLOUT;
    short ev = reading ? POLLIN : 0;
    if (has_writable_output(s)) ev |= c.tls_write_wants_write ? POLLOUT : POLLIN;
    if (!c.reads_paused && ::SSL_pending(c.tls) > 0) timeout = 0;
    return ev;
}

void ServerRuntime::poll_step(int timeout_ms) {
    // 1-2: follower and snapshot stream (seams).
    bool worked = false;
    for (int i = 0; i < 1024; ++i) {
        if (!follow_upstream()) break;
        worked = true;
        if (!running_.load()) return;
    }
    if (snapshot_.pump(store_)) worked = true;
    // 3: a failed leader replication runtime stops the server.
    if (replication_.failed) {
        err_line("skelda-core: replication failed: " + replication_.failure_text + "\n");
        result_ = 1;
        running_.store(false);
        return;
    }
    // 4: a finished background save.
    if (const auto saved = store_.reap_background_save()) {
        if (saved->success) {
            std::cout << "skelda-core: background save of " << saved->path << " completed\n" << std::flush;
        } else {
            err_line("skelda-core: background save of " + saved->path + " FAILED\n");
        }
    }
    // 5: the timeout shrinks to whatever work is due.
    int timeout = timeout_ms;
    if (worked || snapshot_.waiting_for_child()) timeout = 0;
    bool expired_full_batch = false;
    if (!store_.ttl().empty()) {
        if (store_.active_expire(store_.now_ms(), 1000) == 1000) {
            timeout = 0;
            expired_full_batch = true;
            blocked_.serve_ready(store_, replication_);
        }
    }
    if (!expired_full_batch) {
        blocked_.serve_ready(store_, replication_);
        if (timeout > 0) {
            std::int64_t left = 0;
            if (blocked_.nearest_deadline(steady_now_ns(), left)) {
                if (left <= 0) {
                    timeout = 0;
                } else {
                    const std::int64_t ms = std::min<std::int64_t>((left + 999999) / 1000000, 2147483647);
                    timeout = std::min<int>(timeout, static_cast<int>(ms));
                }
            }
        }
    }
    // 6: descriptor set.
    pollfds_.clear();
    pollfds_.reserve(listeners_.size() + sessions_.size());
    for (const auto& l : listeners_) pollfds_.push_back(pollfd{l.fd, POLLIN, 0});
    const bool poll_snapshot = snapshot_.wants_input();
    if (poll_snapshot) pollfds_.push_back(pollfd{snapshot_.fd, POLLIN, 0});
    const std::size_t first_session = pollfds_.size();
    for (auto& c : sessions_) pollfds_.push_back(pollfd{c->fd, session_events(*c, timeout), 0});
    // 7: wait.
    const int rc = ::poll(pollfds_.data(), pollfds_.size(), timeout);
    if (rc < 0) {
        if (errno == EINTR) return;
        // A poll that cannot wait is a failure of the running server, not a normal stop.
        err_line(std::string("skelda-core: poll failed: ") + std::strerror(errno) + "\n");
        result_ = 1;
        running_.store(false);
        return;
    }
    // 9: the snapshot pipe.
    if (poll_snapshot && (pollfds_[first_session - 1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        snapshot_.pump(store_);
    }
    // 10: serve every session; 11: close the marked ones from the last to the first.
    marks_.assign(sessions_.size(), 0);
    for (std::size_t i = 0; i < sessions_.size(); ++i) {
        bool mark = false;
        int unused = 0;
        serve_session(*sessions_[i], pollfds_[first_session + i].revents, mark, unused);
        marks_[i] = mark ? 1 : 0;
    }
    for (std::size_t i = sessions_.size(); i-- > 0;) {
        if (marks_[i]) close_session(i);
    }
    // 12: accept last; new sessions take part from the next iteration.
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (pollfds_[i].revents & POLLIN) accept_on(listeners_[i]);
    }
}

void ServerRuntime::serve_session(Client& c, short revents, bool& mark, int&) {
    EndpointSession& s = c.session;
    if (s.push.overflowed) {
        mark = true;
        return;
    }
    // Most sessions of an iteration have no event: skip them unless they hold work (buffered
    // requests, decrypted TLS bytes, a close waiting for its flush).
    if (revents == 0 && !s.close_after_flush && !has_complete_request(s) &&
        !(c.tls != nullptr && c.tls_handshake_done && ::SSL_pending(c.tls) > 0)) {
        return;
    }
    auto close_check = [&] {
        if (mark) return;
        if (s.close_after_flush) {
            if (s.all_output_written()) mark = true;
        } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (s.all_output_written() && !has_writable_output(s)) mark = true;
        }
    };
    if (c.tls != nullptr && !c.tls_handshake_done) {
        const short awaited = c.tls_handshake_wants_write ? POLLOUT : POLLIN;
        if (!(revents & awaited)) {
            // A peer that hung up during the handshake has nothing left to read.
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) mark = true;
            return;
        }
        ::ERR_clear_error();
        errno = 0;
        const int rc = ::SSL_accept(c.tls);
        if (rc == 1) {
            c.tls_handshake_done = true;
            c.tls_read_wants_write = false;
            c.tls_write_wants_write = true;
        } else {
            const int err = ::SSL_get_error(c.tls, rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                c.tls_handshake_wants_write = err == SSL_ERROR_WANT_WRITE;
                close_check();
            } else {
                mark = true;
            }
            return;
        }
    }
    // 3: write first.
    const bool tls = c.tls != nullptr;
    const bool write_ready = tls ? (!c.tls_read_wants_write && (revents & (c.tls_write_wants_write ? POLLOUT : POLLIN)))
                                 : (revents & POLLOUT);
    if (write_ready && has_writable_output(s)) {
        if (!write_client(c, config_)) {
            mark = true;
            return;
        }
    }
    // 4: what is already buffered.
    if (!c.reads_paused) process_buffered_commands(c, dispatch_);
    // 5: read.
    bool read_ready;
    if (tls) read_ready = ::SSL_pending(c.tls) > 0 || (revents & (c.tls_read_wants_write ? POLLOUT : POLLIN));
    else read_ready = revents & POLLIN;
    if (read_ready && !c.reads_paused && c.tls_pending_write == 0) {
        read_client(c, mark);
        if (mark) return;
    }
    // 6: drain.
    drain(c, mark);
    if (mark) return;
    close_check();
}

void ServerRuntime::drain(Client& c, bool& mark) {
    EndpointSession& s = c.session;
    for (;;) {
        const bool tls_blocked = c.tls != nullptr && (c.tls_read_wants_write || c.tls_pending_write != 0);
        if (!tls_blocked && has_writable_output(s)) {
            if (!write_client(c, config_)) {
                mark = true;
                return;
            }
        }
        // Nothing after a QUIT or a protocol error is run, even while its reply waits to be sent.
        if (c.reads_paused || s.parked || s.firehose || s.streaming || c.close_requested) return;
        if (!has_complete_request(s)) return;
        process_buffered_commands(c, dispatch_);
    }
}

void ServerRuntime::read_client(Client& c, bool& mark) {
    const std::uint64_t chunk = config_.read_chunk_bytes != 0 ? config_.read_chunk_bytes : 16384;
    auto& buffer = read_buffer();
    if (buffer.size() < chunk) buffer.resize(chunk, 0);
    EndpointSession& s = c.session;
    for (;;) {
        std::size_t got = 0;
        if (c.tls == nullptr) {
            const ssize_t n = ::recv(c.fd, buffer.data(), chunk, 0);
            if (n == 0) {
                mark = true;
                return;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                if (errno == EINTR) continue;
                mark = true;
                return;
            }
            got = static_cast<std::size_t>(n);
        } else {
            ::ERR_clear_error();
            errno = 0;
            const int rc = ::SSL_read_ex(c.tls, buffer.data(), chunk, &got);
            if (rc == 1) {
                c.tls_read_wants_write = false;
                if (got == 0) {
                    mark = true;
                    return;
                }
            } else {
                const int err = ::SSL_get_error(c.tls, rc);
                if (err == SSL_ERROR_WANT_READ) {
                    c.tls_read_wants_write = false;
                    return;
                }
                if (err == SSL_ERROR_WANT_WRITE) {
                    c.tls_read_wants_write = true;
                    return;
                }
                if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
                if (err == SSL_ERROR_SYSCALL && errno == EAGAIN) {
                    c.tls_read_wants_write = false;
                    return;
                }
                mark = true;
                return;
            }
        }
        s.input.append(buffer.data(), got);
        // The read buffer is reused for every connection: wipe what may hold a password.
        secure_zero_memory(buffer.data(), got);
        if (!s.parked) process_buffered_commands(c, dispatch_);
        if (c.close_requested || s.firehose || s.streaming || c.reads_paused || parked_input_full(s)) return;
        // A short plain read drained the socket: poll is level-triggered and reports later
        // bytes, so the recv that would only return EAGAIN is skipped.
        if (c.tls == nullptr && got < chunk) return;
    }
}

void ServerRuntime::close_session(std::size_t index) {
    Client& c = *sessions_[index];
    leave_registries(c.session);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    if (c.tls != nullptr) ::SSL_free(c.tls);
    c.tls = nullptr;
    sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ServerRuntime::accept_on(const SocketListenerRuntime& listener) {
    for (;;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            err_line(std::string("skelda-core: accept failed: ") + std::strerror(errno) + "\n");
            return;
        }
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            err_line(std::string("skelda-core: failed to set client nonblocking: ") + std::strerror(errno) + "\n");
            ::close(fd);
            continue;
        }
        if (listener.tcp) {
            const int one = 1;
            if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
                err_line(std::string("skelda-core: setsockopt(TCP_NODELAY) failed: ") + std::strerror(errno) + "\n");
            }
        }
        std::unique_ptr<Client> client;
        try {
            client = std::make_unique<Client>(config_.unsolicited_output_bytes, config_.transaction_buffer_bytes,
                                              next_connection_id(), auth_.has_value(), fd);
        } catch (const std::bad_alloc&) {
            err_line("skelda-core: unable to map client buffers\n");
            ::close(fd);
            continue;
        }
        if (listener.tls) {
            SSL* ssl = ::SSL_new(tls_context_);
            if (ssl == nullptr || ::SSL_set_fd(ssl, fd) != 1) {
                if (ssl != nullptr) ::SSL_free(ssl);
                err_line("skelda-core: unable to create TLS client state\n");
                ::close(fd);
                continue;
            }
            ::SSL_set_accept_state(ssl);
            client->tls = ssl;
        }
        if (config_.initial_output_bytes != 0) client->session.output.reserve(config_.initial_output_bytes);
        sessions_.push_back(std::move(client));
    }
}

}  // namespace skelda::core::detail
