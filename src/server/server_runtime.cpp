#include "server/server_runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>

#include "command/resp_writer.h"
#include "foundation/member_index.h"
#include "foundation/page_block.h"
#include "foundation/page_block_reserve.h"
#include "foundation/table_array.h"
#include "server/ring_loop.h"
#include "server/stop_request.h"
#include "store/store.h"
#include "foundation/log_line.h"

namespace skelda::core::detail {

namespace {

// Epoll tokens below kFirstSessionToken name the loop's own descriptors; a session's token is
// the address of its Client.
constexpr std::uint64_t kVerifierToken = 1;
constexpr std::uint64_t kFollowerToken = 2;
constexpr std::uint64_t kFirstListenerToken = 16;
constexpr std::uint64_t kFirstSessionToken = 4096;
constexpr std::size_t kEventsPerWait = 1024;
// Steps the follower takes in one pass before the sessions are served.
constexpr int kUpstreamStepsPerPass = 1024;
constexpr std::int64_t kAcceptBackoffMs = 100;
constexpr std::string_view kSbeFabricLine = "SBE enabled as a trusted, unauthenticated fabric\n";

static_assert(EPOLLIN == POLLIN && EPOLLOUT == POLLOUT && EPOLLERR == POLLERR && EPOLLHUP == POLLHUP,
              "session events are computed in poll bits and registered as epoll bits");

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Errors of accept that persist until descriptors or memory come back: retrying at once only spins.
bool accept_error_persists(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void wipe_words(std::vector<std::string>& words) {
    for (auto& w : words) secure_zero_memory(w.data(), w.capacity());
    words.clear();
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
      replication_(config.replication_buffer_bytes),
      follower_(config, store, state_.replica),
      dispatch_{store, watches_, blocked_, replication_, pubsub_, snapshot_, config, state_, nullptr} {
    dispatch_.pass_clock = &pass_clock_;
    state_.replica_lines = {&ReplicationRuntime::append_replica_lines, &replication_};
    replication_.set_peer_lookup(&ServerRuntime::replica_peer, this);
}

ReplicaPeer ServerRuntime::replica_peer(void* context, const EndpointSession& session) {
    const auto& self = *static_cast<const ServerRuntime*>(context);
    ReplicaPeer peer;
    for (const auto& c : self.sessions_) {
        if (&c->session != &session) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(c->fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            char text[INET6_ADDRSTRLEN] = {};
            if (address.ss_family == AF_INET) {
                const auto& in = reinterpret_cast<const sockaddr_in&>(address);
                ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
                peer.port = ntohs(in.sin_port);
            } else if (address.ss_family == AF_INET6) {
                const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
                ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
                peer.port = ntohs(in6.sin6_port);
            }
            peer.ip = text;
        }
        int unsent = 0;
        if (::ioctl(c->fd.get(), SIOCOUTQ, &unsent) == 0 && unsent > 0) {
            peer.unsent_bytes = static_cast<std::uint64_t>(unsent);
        }
        break;
    }
    return peer;
}

ServerRuntime::~ServerRuntime() {
    ring_loop_.reset();  // a start that failed after the rings were made
    follower_.set_forget_fd(nullptr);  // the epoll set goes before the follower does
    if (hooks_installed_) clear_store_hooks(store_);
    sessions_.clear();
    verifier_.reset();  // joins the worker before the database it reads goes away
    close_socket_listeners(listeners_);
}

bool ServerRuntime::start() {
    if (config_.pubsub_listener && !config_.enable_sbe) {
        log_line(LogTo::err, "Pub/Sub listener transports require --enable-sbe\n");
        return false;
    }
    if (!check_listener_rules(config_)) return false;
    raise_descriptor_limit();
    if (config_.tls) {
        tls_context_.reset(create_tls_server_context(*config_.tls));
        if (!tls_context_) return false;
    }
    if (config_.auth_file && !start_auth()) return false;
    // Without logins every path takes SBE; with them, where it goes is known once the listeners exist.
    if (config_.enable_sbe && !auth_) log_line(LogTo::out, kSbeFabricLine);
    // A save cut short by kill -9 leaves its temporary behind; nobody else would ever remove it.
    if (const int cwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); cwd >= 0) {
        remove_and_log_stale_temporaries(cwd, "");
        ::close(cwd);
    }
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) {
        log_line(LogTo::err, std::string("epoll_create1 failed: ") + std::strerror(errno) + "\n");
        return false;
    }
    // The follower's descriptor leaves the epoll set before its connection closes it.
    follower_.set_forget_fd([this](int fd) {
        if (fd == follower_fd_registered_) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
            follower_fd_registered_ = -1;
            follower_events_registered_ = 0;
        }
    });
    if (!follower_.start()) return false;
    follower_.attach(replication_);
    events_.resize(kEventsPerWait);
    if (polled_mode()) {
        ring_loop_ = std::make_unique<RingLoop>(*this);
        if (!ring_loop_->set_up()) {
            ring_loop_.reset();
            return false;
        }
    }
    if (!open_listeners()) return false;
    spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    hook_context_ = StoreHookContext{&watches_, &blocked_};
    install_store_hooks(store_, &hook_context_);
    hooks_installed_ = true;
    // A script's writes replicate one by one, through the same hook as a client's.
    engines_.build(store_, make_nested_dispatch(pubsub_, &replication_, &ReplicationRuntime::replicate,
                                                config_.replica_source.has_value(), &state_));
    dispatch_.engines = &engines_;
    running_.store(true);
    for (const auto& l : listeners_) {
        const std::string line = "skelda-core listening on " + l.description + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    return true;
}

void ServerRuntime::raise_descriptor_limit() {
    // Every connection is a descriptor: the soft limit (often 1,024) would refuse clients long
    // before memory runs short, and the hard limit is what the operator allows.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t before = limit.rlim_cur;
    std::string failure;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            failure = std::string(" (cannot raise it to the hard limit ") + std::to_string(limit.rlim_max) +
                      ": " + std::strerror(errno) + ")";
        }
    }
    auto figure = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    std::string line = "descriptor limit " + figure(limit.rlim_cur);
    if (limit.rlim_cur != before) line += " (raised from " + figure(before) + ")";
    log_line(LogTo::out, line + failure + "\n");
}

bool ServerRuntime::start_auth() {
    try {
        auth_.emplace(AuthDatabase::load(*config_.auth_file));
    } catch (const std::exception& e) {
        log_line(LogTo::err, std::string("cannot load auth file: ") + e.what() + "\n");
        return false;
    }
    try {
        verifier_ = std::make_unique<AuthVerifier>(*auth_);
    } catch (const std::exception& e) {
        log_line(LogTo::err, std::string("cannot start the password verifier: ") + e.what() + "\n");
        return false;
    }
    log_line(LogTo::out, "RESP authentication enabled (" + std::to_string(auth_->size()) +
             " user(s))\n");
    dispatch_.auth = &*auth_;
    dispatch_.defer_request = &ServerRuntime::defer_request_hook;
    dispatch_.defer_context = this;
    return true;
}

bool ServerRuntime::open_listeners() {
    auto listeners = create_socket_listeners(config_);
    if (!listeners) return false;
    listeners_ = std::move(*listeners);
    listener_ready_.assign(listeners_.size(), 0);
    log_sbe_paths();
    listener_resume_ms_.assign(listeners_.size(), 0);
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kFirstListenerToken + i;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listeners_[i].fd, &ev) != 0) {
            log_line(LogTo::err, std::string("epoll_ctl failed: ") + std::strerror(errno) + "\n");
            close_socket_listeners(listeners_);
            return false;
        }
    }
    // The verifier's answers wake the wait like any descriptor.
    if (verifier_) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kVerifierToken;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, verifier_->notification_fd(), &ev) != 0) {
            log_line(LogTo::err, std::string("epoll_ctl failed: ") + std::strerror(errno) + "\n");
            close_socket_listeners(listeners_);
            return false;
        }
    }
    return true;
}

// With an auth file SBE, which has no login, is taken only on paths that ask none: each path is
// listed as accepting or refusing it, and the fabric line appears only when one accepts it.
void ServerRuntime::log_sbe_paths() const {
    if (!config_.enable_sbe || !auth_) return;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    auto add = [&](bool accepts, const std::string& where) {
        if (accepts) {
            accepted.push_back("SBE accepted on " + where + "\n");
        } else {
            refused.push_back("SBE refused on " + where +
                              ": it requires AUTH and the binary protocol has no login\n");
        }
    };
    for (const auto& t : config_.polled_targets) {
        if (const auto* ring = std::get_if<RingConfig>(&t)) add(config_.no_auth_ring, "ring " + ring->path);
    }
    for (const auto& l : listeners_) add(l.trusted, l.description);
    if (!accepted.empty()) log_line(LogTo::out, kSbeFabricLine);
    for (const std::string& line : accepted) log_line(LogTo::out, line);
    for (const std::string& line : refused) log_line(LogTo::out, line);
}

bool ServerRuntime::polled_mode() const {
    bool polled =
        config_.pubsub_listener.has_value() ||
        (config_.replica_source && std::holds_alternative<ReplicaRingConfig>(*config_.replica_source));
    for (const auto& t : config_.polled_targets) polled = polled || std::holds_alternative<RingConfig>(t);
    return polled;
}

int ServerRuntime::serve() {
    if (ring_loop_) {
        const bool ran = ring_loop_->run();
        ring_loop_.reset();
        if (!ran) {
            close_socket_listeners(listeners_);
            return 1;
        }
    } else {
        while (running_.load()) poll_step(1000);
    }
    log_stop_request();
    teardown();
    finish_background_save();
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
        forget_verification(*c);
        leave_registries(c->session);
        c->fd.reset();
    }
    close_socket_listeners(listeners_);
    for (auto& c : sessions_) c->tls.reset();
    clear_store_hooks(store_);
    hooks_installed_ = false;
    pending_.clear();
    sessions_.clear();
    ready_.clear();
    carried_.clear();
    fed_.clear();
    marked_.clear();
    state_.clients = {};
}

std::uint32_t ServerRuntime::session_events(Client& c, int& timeout) {
    update_read_backpressure(c, config_);
    EndpointSession& s = c.session;
    const bool verifying = s.parked && s.parked->awaiting_verification;
    // A connection waiting for its password check is not read: what it sends meanwhile stays in
    // the socket, not in server memory.
    const bool reading = !(s.streams_out() || c.reads_paused || verifying || parked_input_full(s));
    if (!c.tls) {
        std::uint32_t ev = reading ? POLLIN : 0;
        if (has_writable_output(s)) ev |= POLLOUT;
        return ev;
    }
    if (!c.tls_handshake_done) return c.tls_handshake_wants_write ? POLLOUT : POLLIN;
    if (c.tls_pending_write != 0) return c.tls_write_wants_write ? POLLOUT : POLLIN;
    if (c.tls_read_wants_write) return POLLOUT;
    std::uint32_t ev = reading ? POLLIN : 0;
    if (has_writable_output(s)) ev |= c.tls_write_wants_write ? POLLOUT : POLLIN;
    if (!c.reads_paused && !verifying && ::SSL_pending(c.tls.get()) > 0) timeout = 0;
    return ev;
}

void ServerRuntime::refresh_interest(Client& c, int& timeout) {
    const std::uint32_t wanted = session_events(c, timeout);
    if (wanted == c.loop.registered_events) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = reinterpret_cast<std::uintptr_t>(&c);
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) == 0) c.loop.registered_events = wanted;
}

namespace {

// Replicas and subscribers: sessions that others' requests keep giving output to.
bool receives_stream(const EndpointSession& s) {
    return s.firehose || s.push.channel_count + s.push.pattern_count != 0;
}

// Sessions whose output or state can change while they are not served: parked commands answered
// by others' writes, subscribers, replication and snapshot streams.
bool fed_by_others(const EndpointSession& s, const DumpWorldRuntime& snapshot) {
    return s.parked.has_value() || s.streaming || receives_stream(s) || snapshot.session == &s;
}

}  // namespace

void ServerRuntime::recount(Client& c) {
    if (c.loop.pending && !c.owes_login()) [[unlikely]] {
        pending_.remove(c);
        // The output capacity a session starts with is for clients, not for strangers.
        if (config_.initial_output_bytes != 0) c.session.output.reserve(config_.initial_output_bytes);
    }
    const std::uint64_t held = held_bytes(c);
    state_.clients.memory_bytes += held - c.loop.held_bytes;
    pending_.recount(c, held);
}

void ServerRuntime::after_pass(Client& c) {
    EndpointSession& s = c.session;
    recount(c);
    if (!c.loop.fed && fed_by_others(s, snapshot_)) {
        c.loop.fed = true;
        fed_.push_back(&c);
    }
    const bool left_over = c.takes_requests() && has_complete_request(s);
    const bool tls_bytes =
        c.tls && c.tls_handshake_done && !c.reads_paused && !s.parked && ::SSL_pending(c.tls.get()) > 0;
    if ((left_over || tls_bytes) && !c.loop.carried) {
        c.loop.carried = true;
        carried_.push_back(&c);
    }
    int unused = 0;
    refresh_interest(c, unused);
}

void ServerRuntime::resume_listeners(std::int64_t now_ms, int& timeout) {
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        const std::int64_t resume = listener_resume_ms_[i];
        if (resume == 0) continue;
        if (now_ms < resume) {
            timeout = timeout < 0 ? static_cast<int>(resume - now_ms)
                                  : std::min<int>(timeout, static_cast<int>(resume - now_ms));
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kFirstListenerToken + i;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listeners_[i].fd, &ev) == 0 || errno == EEXIST) {
            listener_resume_ms_[i] = 0;
        }
    }
}

void ServerRuntime::report_background_save(const BackgroundSaveResult& saved) {
    if (saved.success) {
        std::cout << kLogLinePrefix << "background save of " << saved.path << " completed\n" << std::flush;
    } else {
        log_line(LogTo::err, "background save of " + saved.path + " FAILED\n");
    }
}

void ServerRuntime::finish_background_save() {
    // A save already answered as started lands before the server exits: its child dies with
    // this process, and only this process may put the file in place.
    if (!state_.snapshots.save_running()) return;
    log_line(LogTo::out, "waiting for the background save to finish\n");
    if (const auto saved = state_.snapshots.finish_background_save()) report_background_save(*saved);
}

// One pass: the work that does not wait for a descriptor, the wait (no longer than that work
// allows), then the sessions and listeners it reported.
void ServerRuntime::poll_step(int timeout_ms) {
    // The follower and the snapshot stream move first.
    bool worked = false;
    if (!follow_upstream_steps(worked)) return;
    if (snapshot_.pump(state_.snapshots)) worked = true;
    if (stop_on_replication_failure()) return;
    // A background save that has finished is reported once, here.
    if (const auto saved = state_.snapshots.reap_background_save()) report_background_save(*saved);
    // The wait shrinks to whatever work is due.
    int timeout = timeout_ms;
    if (worked || snapshot_.waiting_for_child()) timeout = 0;
    // The snapshot pipe is not in the epoll set: while the stream waits for the child's next
    // bytes, the loop comes back within a millisecond to pump it.
    if (snapshot_.wants_input() && timeout > 1) timeout = 1;
    expire_and_serve_blocked(timeout);
    refresh_fed_sessions(timeout);
    const std::int64_t now_ms = steady_ms();
    resume_listeners(now_ms, timeout);
    close_overdue_logins(now_ms, timeout);
    if (!carried_.empty()) timeout = 0;
    timeout = follower_.shorten_timeout(timeout);
    sync_follower_interest();
    run_store_maintenance(timeout);

    const int n = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), timeout);
    if (n < 0) {
        if (errno == EINTR) return;
        // A wait that cannot wait is a failure of the running server, not a normal stop.
        log_line(LogTo::err, std::string("poll failed: ") + std::strerror(errno) + "\n");
        result_ = 1;
        running_.store(false);
        return;
    }
    run_idle_step(n);
    const LoopEvents loop_events = collect_ready(n);
    if (loop_events.verdicts) finish_verifications();
    if (loop_events.follower_ready) {
        bool unused = false;
        if (!follow_upstream_steps(unused)) return;
    }
    serve_ready();
    // Accept last; new sessions take part from the next iteration.
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
        if (listener_ready_[i]) accept_on(i);
    }
    trim_pending_logins();
}

void ServerRuntime::close_with_line(Client& c, std::string_view line) {
    // Best effort and never waiting: a plain socket that is owed nothing else is told why.
    if (!c.tls && c.fd.valid() && c.session.all_output_written() && !has_writable_output(c.session)) {
        (void)::send(c.fd.get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_session(c);
}

void ServerRuntime::close_overdue_logins(std::int64_t now_ms, int& timeout) {
    // Accept order is deadline order: only the oldest can be due.
    while (Client* c = pending_.oldest()) {
        const std::int64_t due = c->loop.accepted_ms + kLoginDeadlineMs;
        if (due > now_ms) {
            const std::int64_t left = due - now_ms;
            timeout = timeout < 0 ? static_cast<int>(left) : std::min<int>(timeout, static_cast<int>(left));
            return;
        }
        close_with_line(*c, loop_text::kLoginDeadline);
    }
}

void ServerRuntime::trim_pending_logins() {
    while (pending_.bytes() > kPreLoginBytesTotal && pending_.size() > 1) {
        close_with_line(*pending_.oldest(), loop_text::kTooManyStrangers);
    }
}

bool ServerRuntime::follow_upstream_steps(bool& worked) {
    for (int i = 0; i < kUpstreamStepsPerPass && follow_upstream(); ++i) {
        worked = true;
        if (!running_.load()) return false;
    }
    return true;
}

bool ServerRuntime::stop_on_replication_failure() {
    // A failed leader replication runtime stops the server.
    if (!replication_.failed()) return false;
    log_line(LogTo::err, "replication failed: " + replication_.failure_text() + "\n");
    result_ = 1;
    running_.store(false);
    return true;
}

void ServerRuntime::expire_and_serve_blocked(int& timeout) {
    // A full batch of expired keys means more are due: the loop does not sleep, and the deadlines
    // of blocked clients need not shorten the wait.
    if (!store_.ttl().empty() && store_.active_expire(store_.now_ms(), 1000) == 1000) {
        timeout = 0;
        blocked_.serve_ready(store_, replication_);
        return;
    }
    blocked_.serve_ready(store_, replication_);
    if (timeout <= 0) return;
    std::int64_t left = 0;
    if (!blocked_.nearest_deadline(steady_now_ns(), left)) return;
    if (left <= 0) {
        timeout = 0;
    } else {
        const std::int64_t ms = std::min<std::int64_t>((left + 999999) / 1000000, 2147483647);
        timeout = std::min<int>(timeout, static_cast<int>(ms));
    }
}

void ServerRuntime::refresh_fed_sessions(int& timeout) {
    // Interest of the sessions others may have given output to; the rest kept theirs.
    for (std::size_t i = 0; i < fed_.size();) {
        Client& c = *fed_[i];
        // A replica's batches and a subscriber's messages are written here, before the wait: a
        // socket that takes them all never has its interest switched to writable and back on every
        // pass, and a fan-out reaches its first receivers without waiting for the others' switch.
        if (receives_stream(c.session) && !c.tls && !c.session.push.overflowed &&
            has_writable_output(c.session) && !write_client(c, config_)) {
            c.session.push.overflowed = true;  // closed below, like any dropped receiver
        }
        // An evicted replica whose last line went out is closed by its next pass.
        const bool flushed_to_close = c.session.close_after_flush && c.session.all_output_written();
        // A blocked request answered by a push or its deadline leaves the requests behind it
        // waiting: they run now, not when the client next sends (a subscriber whose answer was
        // written just above is never reported writable).
        const bool resumed = !c.session.parked && c.takes_requests() && has_complete_request(c.session);
        if ((c.session.push.overflowed || flushed_to_close || resumed) && !c.loop.carried) {
            c.loop.carried = true;
            carried_.push_back(&c);
        }
        // Refreshed before it may leave the list: an answered parked command leaves output.
        refresh_interest(c, timeout);
        recount(c);
        if (!fed_by_others(c.session, snapshot_)) {
            c.loop.fed = false;
            fed_[i] = fed_.back();
            fed_.pop_back();
            continue;
        }
        ++i;
    }
}

void ServerRuntime::run_store_maintenance(int& timeout) {
    // Key arena evacuation that the last requests began goes on here in bounded steps; the loop
    // does not sleep until it ends.
    if (store_.keyspace().compaction_due()) {
        store_.keyspace().run_maintenance(kLoopMaintenanceBytes);
        if (store_.keyspace().compaction_due()) timeout = 0;
    }
    store_.keyspace().prepare_next_block();
    // Page blocks that the last requests freed beyond the reserve's bound go back to the system
    // here, between requests, rather than inside the request that freed them.
    if (detail::page_block_reserve_has_excess()) detail::release_page_block_reserve_excess();
    // Index arrays that the last requests freed likewise, a bounded piece per turn.
    if (detail::retired_mapping_bytes() != 0 &&
        detail::release_retired_mappings(detail::kLoopRetiredReleaseBytes))
        timeout = 0;
    // A member index left draining is drained when the loop has nothing else to do (the wait then
    // only looks); not while a forked child shares its pages.
    idle_drain_due_ = detail::member_indexes_draining() && !detail::arena_compaction_suspended();
    if (idle_drain_due_) timeout = 0;
}

void ServerRuntime::run_idle_step(int ready) {
    // Only after a wait that found nothing, with no session carried over: never ahead of a request.
    if (ready != 0 || !idle_drain_due_ || !carried_.empty()) return;
    const std::int64_t end = steady_now_ns() + kIdleDrainNs;
    while (detail::drain_idle_member_indexes(detail::kIdleDrainSlots) && steady_now_ns() < end) {
    }
}

ServerRuntime::LoopEvents ServerRuntime::collect_ready(int n) {
    ready_.clear();
    std::fill(listener_ready_.begin(), listener_ready_.end(), 0);
    LoopEvents loop_events;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t token = events_[i].data.u64;
        if (token == kVerifierToken) {
            loop_events.verdicts = true;
        } else if (token == kFollowerToken) {
            loop_events.follower_ready = true;
        } else if (token < kFirstSessionToken) {
            listener_ready_[token - kFirstListenerToken] = 1;
        } else {
            Client* c = reinterpret_cast<Client*>(static_cast<std::uintptr_t>(token));
            c->loop.revents = events_[i].events;
            c->loop.ready = true;
            if (!c->loop.carried) ready_.push_back(c);  // a carried one joins the tail below
        }
    }
    // Work left from the last pass is served whether or not its descriptor reported anything,
    // after the sessions that had none: those are the short requests a long pipeline would delay.
    first_carried_ = ready_.size();
    for (Client* c : carried_) {
        c->loop.carried = false;
        if (!c->loop.ready) {
            c->loop.ready = true;
            c->loop.revents = 0;
        }
        ready_.push_back(c);
    }
    carried_.clear();
    return loop_events;
}

void ServerRuntime::serve_ready() {
    // One clock read per turn: the start of the first pass's time slice (PassClock).
    if (!ready_.empty()) pass_clock_.mark_ns = steady_now_ns();
    // The pass's last replies go out together once the sessions before the carried ones have run:
    // a client woken by the first of them finds the others already there, rather than going back
    // to sleep and being woken again for each (the wake-up is most of what a small reply's send
    // costs). The carried ones each take up to a whole slice, so what was answered before them
    // goes out before they run.
    serve_range(0, first_carried_);
    flush_range(0, first_carried_);
    serve_range(first_carried_, ready_.size());
    flush_range(first_carried_, ready_.size());
    ready_.clear();
    for (Client* c : marked_) close_session(*c);
    marked_.clear();
}

void ServerRuntime::serve_range(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        Client* c = ready_[i];
        bool mark = false;
        serving_ = c;
        serve_session(*c, c->loop.revents, mark);
        serving_ = nullptr;
        if (mark) mark_for_close(*c);
    }
}

void ServerRuntime::flush_range(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        Client* c = ready_[i];
        c->loop.ready = false;
        if (c->loop.marked) continue;
        if (flush_pass(*c)) {
            mark_for_close(*c);
        } else {
            after_pass(*c);
        }
    }
}

void ServerRuntime::mark_for_close(Client& c) {
    if (c.loop.marked) return;  // a hung-up peer found by the verification queue may come again
    c.loop.marked = true;
    marked_.push_back(&c);
}

// The follower's descriptor is in the epoll set with the events its connection waits for.
void ServerRuntime::sync_follower_interest() {
    const int fd = follower_.active_fd();
    const std::uint32_t wanted = fd < 0 ? 0 : static_cast<std::uint32_t>(follower_.active_events());
    if (fd == follower_fd_registered_ && wanted == follower_events_registered_) return;
    if (follower_fd_registered_ >= 0 && follower_fd_registered_ != fd) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, follower_fd_registered_, nullptr);
        follower_fd_registered_ = -1;
        follower_events_registered_ = 0;
    }
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = kFollowerToken;
    int op = follower_fd_registered_ == fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = ::epoll_ctl(epoll_.get(), op, fd, &ev);
    if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
        rc = ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
    if (rc == 0) {
        follower_fd_registered_ = fd;
        follower_events_registered_ = wanted;
    }
}

void ServerRuntime::serve_session(Client& c, std::uint32_t revents, bool& mark) {
    EndpointSession& s = c.session;
    if (s.push.overflowed) {
        mark = true;
        return;
    }
    s.dispatch_allowance = kRequestsPerPass;
    s.pass_started_ns = pass_clock_.mark_ns;
    if (c.tls && !c.tls_handshake_done) {
        const std::uint32_t awaited = c.tls_handshake_wants_write ? POLLOUT : POLLIN;
        if (!(revents & awaited)) {
            // A peer that hung up during the handshake has nothing left to read.
            if (revents & (POLLERR | POLLHUP)) mark = true;
            return;
        }
        ::ERR_clear_error();
        errno = 0;
        c.tls_handshake_started = true;
        const int rc = ::SSL_accept(c.tls.get());
        if (rc == 1) {
            c.tls_handshake_done = true;
            // Without an auth file the handshake is the login.
            map_buffers_after_login(s);
            c.tls_read_wants_write = false;
            c.tls_write_wants_write = true;
        } else {
            const int err = ::SSL_get_error(c.tls.get(), rc);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                c.tls_handshake_wants_write = err == SSL_ERROR_WANT_WRITE;
            } else {
                mark = true;
            }
            return;
        }
    }
    // Write first.
    const bool tls = static_cast<bool>(c.tls);
    const bool write_ready =
        tls ? (!c.tls_read_wants_write && (revents & (c.tls_write_wants_write ? POLLOUT : POLLIN)))
            : (revents & POLLOUT);
    if (write_ready && has_writable_output(s)) {
        if (!write_client(c, config_)) {
            mark = true;
            return;
        }
    }
    // What is already buffered.
    if (!c.reads_paused) process_buffered_commands(c, dispatch_);
    // Read, unless the session waits for a verification or has used its allowance.
    const bool verifying = s.parked && s.parked->awaiting_verification;
    bool read_ready;
    if (tls)
        read_ready =
            ::SSL_pending(c.tls.get()) > 0 || (revents & (c.tls_read_wants_write ? POLLOUT : POLLIN));
    else
        read_ready = revents & POLLIN;
    if (read_ready && !c.reads_paused && c.tls_pending_write == 0 && !verifying &&
        s.dispatch_allowance != 0) {
        read_client(c, mark);
        if (mark) return;
    }
    drain(c, mark);
}

namespace {
bool tls_write_blocked(const Client& c) {
    return c.tls && (c.tls_read_wants_write || c.tls_pending_write != 0);
}

// A session is done once the reply that ends it went out, or once its peer hung up and nothing is
// left to send.
bool finished(EndpointSession& s, std::uint32_t revents) {
    if (s.close_after_flush) return s.all_output_written();
    return (revents & (POLLERR | POLLHUP)) && s.all_output_written() && !has_writable_output(s);
}
}  // namespace

void ServerRuntime::drain(Client& c, bool& mark) {
    EndpointSession& s = c.session;
    for (;;) {
        // Nothing after a QUIT or a protocol error is run, even while its reply waits to be sent;
        // requests beyond this pass's allowance wait for the next pass.
        if (!c.takes_requests()) return;
        if (s.dispatch_allowance == 0 || !has_complete_request(s)) return;
        // Replies already made go out before more requests run, so the output stays bounded (and
        // a write that leaves too much unsent pauses the reader); the last ones wait for flush_pass.
        if (!tls_write_blocked(c) && has_writable_output(s)) {
            if (!write_client(c, config_)) {
                mark = true;
                return;
            }
            if (c.reads_paused) return;
        }
        process_buffered_commands(c, dispatch_);
    }
}

bool ServerRuntime::flush_pass(Client& c) {
    if (!tls_write_blocked(c) && has_writable_output(c.session) && !write_client(c, config_)) return true;
    return finished(c.session, c.loop.revents);
}

namespace {
constexpr std::uint64_t kLargePendingBytes = 4096;
// The most one read behind an announced argument grows the input by: one read never holds the
// loop for a copy of many megabytes.
constexpr std::uint64_t kLargestArgumentRead = 1 << 20;

// Where the next read goes and how much it asks for. Behind an argument announced larger than a
// chunk, the read makes room for the rest of it and asks for up to a chunk more: one read per
// large argument instead of one per chunk (each of which also makes the kernel send a window
// update), and a read that comes back short shows the socket drained without a recv that only
// returns EAGAIN.
struct ReadArea {
    char* area = nullptr;
    std::size_t want = 0;
};
ReadArea next_read_area(EndpointSession& s, std::uint64_t chunk, std::uint64_t budget,
                        std::uint64_t min_room) {
    const std::uint64_t awaited = s.parked ? 0 : s.parser.awaited_bulk_bytes();
    ReadArea r;
    if (!s.logged_in()) {
        // Before login the input holds at most kPreLoginInputBytes: no read asks for more.
        const std::uint64_t held = std::min<std::uint64_t>(s.input.size(), kPreLoginInputBytes);
        const std::uint64_t left = kPreLoginInputBytes - held;
        if (left == 0) return r;
        r.area = s.input.write_area(static_cast<std::size_t>(std::min(min_room, left)), kPreLoginInputBytes);
        r.want = static_cast<std::size_t>(std::min<std::uint64_t>({budget, s.input.room(), left}));
        return r;
    }
    if (awaited > chunk) {
        // The input grows for it by at most four times what has arrived (a chunk at least), so a
        // header alone buys the sender no more than an ordinary read would; room already held
        // is used whole.
        const std::uint64_t held = s.input.capacity() - s.input.size();
        const std::uint64_t growth =
            std::min<std::uint64_t>(std::max<std::uint64_t>(chunk, 4 * s.input.size()), kLargestArgumentRead);
        const std::uint64_t rest = std::min(awaited, std::max(held, growth));
        r.area = s.input.write_area(static_cast<std::size_t>(rest) + RequestInput::kMinimumRoom);
        r.want = static_cast<std::size_t>(std::min<std::uint64_t>(rest + chunk, s.input.room()));
    } else {
        // Behind a large unfinished request whatever room is left is read into: moving or
        // regrowing the request to make a whole chunk of room costs more than the extra read.
        const bool large_pending = s.input.size() > kLargePendingBytes;
        r.area = s.input.write_area(large_pending ? RequestInput::kMinimumRoom : min_room);
        // Room the input already holds is all read into (up to a pass's budget): it costs no
        // memory, and after large requests it takes the next one whole.
        r.want = static_cast<std::size_t>(std::min<std::uint64_t>(budget, s.input.room()));
    }
    return r;
}

// How one read ended: bytes read, nothing more for now, a signal to retry on, or the end of the
// connection (closed by the peer or failed).
enum class ReadOutcome : std::uint8_t { read, drained, interrupted, closed };

// One recv (or TLS read) into the area; `got` is set when it read.
ReadOutcome receive(Client& c, const ReadArea& r, std::size_t& got) {
    if (!c.tls) {
        const ssize_t n = ::recv(c.fd.get(), r.area, r.want, 0);
        if (n == 0) return ReadOutcome::closed;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::drained;
            if (errno == EINTR) return ReadOutcome::interrupted;
            return ReadOutcome::closed;
        }
        got = static_cast<std::size_t>(n);
        return ReadOutcome::read;
    }
    ::ERR_clear_error();
    errno = 0;
    const int rc = ::SSL_read_ex(c.tls.get(), r.area, r.want, &got);
    if (rc == 1) {
        c.tls_read_wants_write = false;
        return got == 0 ? ReadOutcome::closed : ReadOutcome::read;
    }
    const int err = ::SSL_get_error(c.tls.get(), rc);
    if (err == SSL_ERROR_WANT_READ) {
        c.tls_read_wants_write = false;
        return ReadOutcome::drained;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        c.tls_read_wants_write = true;
        return ReadOutcome::drained;
    }
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) return ReadOutcome::interrupted;
    if (err == SSL_ERROR_SYSCALL && errno == EAGAIN) {
        c.tls_read_wants_write = false;
        return ReadOutcome::drained;
    }
    return ReadOutcome::closed;
}

}  // namespace

void ServerRuntime::read_client(Client& c, bool& mark) {
    const std::uint64_t chunk = config_.read_chunk_bytes != 0 ? config_.read_chunk_bytes : 16384;
    EndpointSession& s = c.session;
    // What one pass may take from one peer; the rest stays in the socket for the next pass.
    const std::uint64_t budget = chunk * kReadChunksPerPass;
    std::uint64_t taken = 0;
    // The socket writes straight into the session's input, where the parser frames it. A read
    // asks for little at first and for twice as much after each read that filled its room, up to
    // a chunk, so an idle connection holds little while a busy one reads whole chunks (reads into
    // the few bytes left at the end of the storage would only cost more system calls).
    std::uint64_t min_room =
        s.input.capacity() >= chunk ? chunk : std::min<std::uint64_t>(chunk, RequestInput::kMinimumRoom);
    for (;;) {
        const ReadArea r = next_read_area(s, chunk, budget, min_room);
        if (r.want == 0) {  // the pre-login input is full
            refuse_oversized_request(c);
            return;
        }
        std::size_t got = 0;
        const ReadOutcome outcome = receive(c, r, got);
        if (outcome == ReadOutcome::interrupted) continue;
        if (outcome == ReadOutcome::drained) return;
        if (outcome == ReadOutcome::closed) {
            mark = true;
            return;
        }
        s.input.commit(got);
        if (got == r.want)
            min_room = std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(min_room, r.want) * 2);
        taken += got;
        if (!s.parked) process_buffered_commands(c, dispatch_);
        if (!s.logged_in() && refuse_oversized_request(c)) return;
        if (c.close_requested || s.streams_out() || c.reads_paused || parked_input_full(s)) return;
        if (s.parked && s.parked->awaiting_verification) return;
        if (taken >= budget || s.dispatch_allowance == 0) return;
        // A short plain read drained the socket: the wait is level-triggered and reports later
        // bytes, so the recv that would only return EAGAIN is skipped.
        if (!c.tls && got < r.want) return;
    }
}

bool ServerRuntime::refuse_oversized_request(Client& c) {
    EndpointSession& s = c.session;
    if (s.logged_in() || s.parked || c.close_requested || s.streams_out()) return false;
    // The request being framed is known to need more than the pre-login input holds when the
    // input is full, or when the argument it waits for would not fit.
    const std::uint64_t needs = s.input.size() + s.parser.awaited_bulk_bytes();
    if (s.input.size() < kPreLoginInputBytes && needs <= kPreLoginInputBytes) return false;
    if (has_complete_request(s)) return false;
    s.parser.clear();  // wipes what arrived
    s.input.release_if_idle(0);
    const std::uint64_t before = s.output.size();
    resp::append_error(s.output, loop_text::kPreLoginRequestTooLarge);
    s.record_reply(before);
    c.close_requested = true;
    update_read_backpressure(c, config_);
    return true;
}

void ServerRuntime::close_session(Client& c) {
    forget_verification(c);
    leave_registries(c.session);
    pending_.remove(c);
    state_.clients.memory_bytes -= c.loop.held_bytes;
    if (c.loop.fed) {
        fed_.erase(std::find(fed_.begin(), fed_.end(), &c));
        c.loop.fed = false;
    }
    if (c.loop.carried) {
        carried_.erase(std::find(carried_.begin(), carried_.end(), &c));
        c.loop.carried = false;
    }
    if (c.fd.valid()) {
        (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
        // A connection closed after its last reply (QUIT, a protocol error) may still have unread
        // input; closing over it makes the kernel reset the connection, and the client can lose the
        // reply it has not read yet. Discard what already arrived first (bounded).
        if (c.session.close_after_flush && !c.tls) {
            char sink[16384];
            for (int i = 0; i < 64; ++i) {
                const ssize_t n = ::recv(c.fd.get(), sink, sizeof sink, MSG_DONTWAIT);
                if (n <= 0) break;
            }
        }
    }
    c.fd.reset();
    c.tls.reset();
    const std::size_t slot = c.loop.slot;
    if (slot + 1 != sessions_.size()) {
        sessions_[slot] = std::move(sessions_.back());
        sessions_[slot]->loop.slot = slot;
    }
    sessions_.pop_back();  // destroys the client
    state_.clients.connected = sessions_.size();
}

void ServerRuntime::report_accept_failure(int error) {
    if (!accept_log_.admit(steady_ms())) return;
    log_line(LogTo::err, std::string("accept failed: ") + std::strerror(error) + accept_log_.held_back_note() + "\n");
}

namespace {
// A connection that cannot be served is told so and closed, not left waiting in the backlog.
void refuse_connection(int fd) {
    (void)::send(fd, loop_text::kNoDescriptors.data(), loop_text::kNoDescriptors.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
}
}  // namespace

void ServerRuntime::refuse_for_descriptors(const SocketListenerRuntime& listener) {
    // The spare descriptor is given up for a moment so that the excess connections waiting in the
    // backlog can be accepted, told why and closed, a bounded number per turn.
    for (int i = 0; i < kRefusalsPerTurn; ++i) {
        if (!spare_fd_.valid()) spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!spare_fd_.valid()) return;
        spare_fd_.reset();
        UniqueFd excess(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        const bool accepted = excess.valid();
        if (accepted) refuse_connection(excess.get());
        excess.reset();
        spare_fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!accepted) return;  // the backlog is empty (or the accept failed otherwise)
    }
}

void ServerRuntime::accept_on(std::size_t index) {
    const SocketListenerRuntime& listener = listeners_[index];
    for (;;) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int raw = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (raw < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            if (error == EINTR) continue;
            report_accept_failure(error);
            if (accept_error_persists(error)) {
                if (error == EMFILE || error == ENFILE) refuse_for_descriptors(listener);
                // Level-triggered readiness would report the listener again at once: leave it
                // out of the set until the back-off ends.
                if (::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener.fd, nullptr) == 0) {
                    listener_resume_ms_[index] = steady_ms() + kAcceptBackoffMs;
                }
            }
            return;
        }
        UniqueFd fd(raw);
        const int flags = ::fcntl(raw, F_GETFL, 0);
        if (flags < 0 || ::fcntl(raw, F_SETFL, flags | O_NONBLOCK) != 0) {
            log_line(LogTo::err, std::string("failed to set client nonblocking: ") + std::strerror(errno) +
                     "\n");
            continue;
        }
        if (listener.tcp) {
            const int one = 1;
            if (::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
                log_line(LogTo::err, std::string("setsockopt(TCP_NODELAY) failed: ") + std::strerror(errno) +
                         "\n");
            }
        }
        std::unique_ptr<Client> client;
        try {
            // A connection that must still log in or finish a TLS handshake gets its unsolicited
            // and transaction buffers only once it has.
            client = std::make_unique<Client>(config_.unsolicited_output_bytes,
                                              config_.transaction_buffer_bytes, next_connection_id(),
                                              auth_.has_value(), -1, auth_.has_value() || listener.tls);
        } catch (const std::bad_alloc&) {
            log_line(LogTo::err, "unable to map client buffers\n");
            refuse_connection(raw);
            continue;
        }
        client->fd = std::move(fd);
        client->sbe_allowed = !auth_.has_value() || listener.trusted;
        client->listener = listener.description;
        if (listener.tls) {
            UniqueSsl ssl(::SSL_new(tls_context_.get()));
            if (!ssl || ::SSL_set_fd(ssl.get(), raw) != 1) {
                log_line(LogTo::err, "unable to create TLS client state\n");
                continue;  // the client owns the socket and closes it
            }
            ::SSL_set_accept_state(ssl.get());
            client->tls = std::move(ssl);
        } else {
            // A plain socket takes large stored values from where they lie (TLS copies them).
            client->session.references.output = &client->session.output;
        }
        const bool owes_login = client->owes_login();
        if (config_.initial_output_bytes != 0 && !owes_login)
            client->session.output.reserve(config_.initial_output_bytes);
        int unused = 0;
        epoll_event ev{};
        ev.events = session_events(*client, unused);
        ev.data.u64 = reinterpret_cast<std::uintptr_t>(client.get());
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, raw, &ev) != 0) {
            log_line(LogTo::err, std::string("epoll_ctl failed: ") + std::strerror(errno) + "\n");
            refuse_connection(raw);
            continue;
        }
        client->loop.registered_events = ev.events;
        client->loop.slot = sessions_.size();
        Client& accepted = *client;
        sessions_.push_back(std::move(client));
        state_.clients.connected = sessions_.size();
        if (owes_login) pending_.add(accepted, steady_ms());
        recount(accepted);
    }
}

// ---- AUTH off the request thread -----------------------------------------------------------

bool ServerRuntime::defer_request_hook(void* self, EndpointSession& session,
                                       std::span<const std::string_view> arguments) {
    return static_cast<ServerRuntime*>(self)->defer_verification(session, arguments);
}

bool ServerRuntime::defer_verification(EndpointSession& s, std::span<const std::string_view> args) {
    // Socket sessions only, and only a request that will reach the password check: AUTH, HELLO
    // with AUTH, or an EXEC whose transaction queued them. Anything else runs as usual; a verdict
    // that the replay does not consume is dropped unused.
    if (!verifier_ || serving_ == nullptr || &serving_->session != &s || args.empty()) return false;
    // The parked slot must be free of the blocked-client registry, which re-runs what it finds there.
    if (std::find(blocked_.sessions.begin(), blocked_.sessions.end(), &s) != blocked_.sessions.end())
        return false;
    PendingVerification pending;
    pending.client = serving_;
    ParkedCommand parked;
    parked.awaiting_verification = true;
    if (s.transaction.in_multi) {
        // Queued credentials are checked when EXEC comes, one pair at a time like any other
        // checks of this connection; the EXEC waits, parked, and then runs whole with the verdicts.
        if (args.size() != 1 || !equals_ascii_ci(args[0], "EXEC")) return false;
        parked.words.emplace_back(args[0]);
        transaction_credentials(s.transaction, parked.words);
        if (parked.words.size() == 1) return false;
        pending.exec = true;
        pending.user_index = 1;
        pending.password_index = 2;
    } else {
        if (!request_credentials(args, pending.user_index, pending.password_index)) return false;
        parked.words.reserve(args.size());
        for (const auto& a : args) parked.words.emplace_back(a);
        scrub_auth_request(args);
    }
    s.parked = std::move(parked);
    queue_verification(pending);
    start_backlogged_verifications();
    return true;
}

void ServerRuntime::queue_verification(const PendingVerification& pending) {
    // A connection's first check goes ahead of other connections' later ones (VerificationQueue),
    // so a flood of retries on open connections does not delay a new client's login. Nothing is
    // refused: each connection waits on one check at a time, so the queue never holds
    // more checks than there are connections.
    Client& c = *pending.client;
    const std::uint32_t round = std::min<std::uint32_t>(c.loop.verifications, kVerificationRounds - 1);
    if (round + 1 < kVerificationRounds) ++c.loop.verifications;
    verification_backlog_.push(pending, round);
}

bool ServerRuntime::submit_verification(PendingVerification& p) {
    const auto& words = p.client->session.parked->words;
    const std::string_view user =
        p.user_index == kDefaultUserWord ? kDefaultUserName : std::string_view(words[p.user_index]);
    const std::uint64_t ticket = next_ticket_;
    if (!verifier_->submit(ticket, user, words[p.password_index])) return false;
    ++next_ticket_;
    p.ticket = ticket;
    verifying_.push_back(p);
    return true;
}

namespace {

// A connection parked on a check is not read, so the loop would see its hang-up only when the
// verdict is written: a flood that sends AUTH and closes would have every check run. Looked at
// (one non-blocking peek) when its turn comes instead: end of stream or an error means it is gone.
bool peer_hung_up(const Client& c) {
    char byte = 0;
    const ssize_t n = ::recv(c.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

void ServerRuntime::start_backlogged_verifications() {
    // Counted on the worker: a check whose connection closed still runs there.
    while (!verification_backlog_.empty() && verifier_->in_flight() < kVerificationsOnWorker) {
        PendingVerification next = verification_backlog_.pop();
        if (peer_hung_up(*next.client)) {
            // Closed at the end of this pass, which forgets its parked request; nothing is checked.
            mark_for_close(*next.client);
            continue;
        }
        if (!submit_verification(next)) {
            verification_backlog_.push(next, 0);  // the worker is full after all: it goes next
            return;
        }
    }
}

void ServerRuntime::finish_verifications() {
    verdicts_.clear();
    verifier_->collect(verdicts_);
    for (const auto& result : verdicts_) {
        const auto it = std::find_if(verifying_.begin(), verifying_.end(),
                                     [&](const PendingVerification& p) { return p.ticket == result.ticket; });
        if (it == verifying_.end()) continue;  // the connection closed meanwhile
        const PendingVerification p = *it;
        verifying_.erase(it);
        Client& c = *p.client;
        EndpointSession& s = c.session;
        if (p.exec) {
            // An EXEC's pairs are checked one after another; it runs once the last has its verdict.
            s.parked->verdicts.push_back(result.verdict);
            if (p.password_index + 2 < s.parked->words.size()) {
                PendingVerification next = p;
                next.ticket = 0;
                next.user_index += 2;
                next.password_index += 2;
                queue_verification(next);
                continue;
            }
        }
        ParkedCommand request = std::move(*s.parked);
        s.parked.reset();
        // The request runs as it would have, its password checks answered by the worker's verdicts.
        std::vector<std::string_view> arguments;
        if (p.exec) {
            for (std::size_t i = 0; i < request.verdicts.size(); ++i)
                auth_->preset_verdict(request.words[1 + 2 * i], request.words[2 + 2 * i], request.verdicts[i]);
            arguments.emplace_back(request.words[0]);
        } else {
            const std::string_view user = p.user_index == kDefaultUserWord
                                              ? kDefaultUserName
                                              : std::string_view(request.words[p.user_index]);
            auth_->preset_verdict(user, request.words[p.password_index], result.verdict);
            arguments.assign(request.words.begin(), request.words.end());
        }
        BlockingParkContext park{&blocked_, &s};
        const CommandExecutionOptions options = session_options(s, dispatch_, &c.close_requested, &park);
        dispatch_resp_command(s, dispatch_, arguments, options);
        auth_->clear_preset_verdict();
        wipe_words(request.words);
        if (!c.loop.ready) {
            c.loop.ready = true;
            c.loop.revents = 0;
            // Ahead of the carried sessions, so the answer does not wait for their slices.
            ready_.insert(ready_.begin() + static_cast<std::ptrdiff_t>(first_carried_), &c);
            ++first_carried_;
        }
    }
    start_backlogged_verifications();
}

void ServerRuntime::forget_verification(Client& c) {
    // A connection has a check queued or running exactly while it is parked on one.
    if (!(c.session.parked && c.session.parked->awaiting_verification)) return;
    std::erase_if(verifying_, [&](const PendingVerification& p) { return p.client == &c; });
    verification_backlog_.erase_if([&](const PendingVerification& p) { return p.client == &c; });
    EndpointSession& s = c.session;
    if (s.parked && s.parked->awaiting_verification) {
        wipe_words(s.parked->words);
        s.parked.reset();
    }
}

}  // namespace skelda::core::detail
