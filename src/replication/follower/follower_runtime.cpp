/*
 * Connects to an upstream over a ring file, TCP, TLS or a Unix socket, asks it for its stream and
 * hands the batches out one at a time. start() begins the attempt and connect_step() drives a
 * phase machine without waiting until the hello arrives; the public constructor runs the same
 * machine in a waiting loop. After the hello, buffer_available() stores frames in a catch-up
 * queue, and try_next() drains that queue before it reads the transport again. Both refuse a batch
 * whose lineage differs from the hello's. Phase, deadline, unsent request and received bytes are
 * shared through Impl.
 */
#include "replication/follower/follower_runtime.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "auth/auth.h"
#include "foundation/unsolicited_output_queue.h"
#include "replication/follower/replica_tls.h"
#include "server/ring/ring.h"

namespace skelda::core {

namespace text = follower_text;
using detail::StepResult;
using detail::WaitFor;
using Clock = ReplicationFollowerRuntime::Clock;

// The text carries the transport and the endpoint: a TCP source with tls set, host "db1" and port
// 7000 gives "TLS TCP db1:7000". TCP is what remains after the other three kinds have been ruled
// out.
std::string describe_replica_source(const ReplicaSourceConfig& source) {
    if (const auto* ring = std::get_if<ReplicaRingConfig>(&source)) return "ring " + ring->path;
    if (const auto* rdma = std::get_if<ReplicaRdmaConfig>(&source)) {
        return "RDMA " + rdma->address + ":" + std::to_string(rdma->port);
    }
    if (const auto* uds = std::get_if<ReplicaUdsConfig>(&source)) return "Unix socket " + uds->path;
    const auto& tcp = std::get<ReplicaTcpConfig>(source);
    return std::string(tcp.tls ? "TLS TCP " : "TCP ") + tcp.host + ":" + std::to_string(tcp.port);
}

namespace {

// Least time between two checks of the ring's file and owner. try_read() asks for the check on
// each call, so without the gap a busy loop would pay for stat() and kill() every time.
constexpr std::chrono::milliseconds kRingCheckInterval{250};

// "upstream replied: " and the error line without its '-' and line end; a stray CR or LF inside
// becomes a space so the reason stays one log line.
std::string upstream_error_reason(std::string_view reply) {
    // The reply must not be empty, since substr(1) throws on an empty view; callers first test
    // that it starts with '-'. "-ERR busy\r\n" leaves "ERR busy" to follow the prefix.
    std::string_view line = reply.substr(1);
    if (const std::size_t end = line.find("\r\n"); end != std::string_view::npos) line = line.substr(0, end);
    std::string reason(follower_text::kUpstreamReplied);
    const std::size_t start = reason.size();
    reason.append(line);
    for (std::size_t i = start; i < reason.size(); ++i) {
        if (reason[i] == '\r' || reason[i] == '\n') reason[i] = ' ';
    }
    return reason;
}

// Why a frame of the stream is no batch: an upstream that ends the stream with an error line
// (its source lost, its buffer for this replica exhausted) is heard, not the decoder.
std::string stream_failure_reason(std::string_view frame, std::string& decoder_reason) {
    // The frame is looked at before the decoder's reason is used, and that reason is moved out, so
    // the caller must not read its own string afterwards.
    if (!frame.empty() && frame.front() == '-') return upstream_error_reason(frame);
    return std::move(decoder_reason);
}

// Lower bound on the reply wait when credentials are sent; see begin_requests().
constexpr std::chrono::milliseconds kAuthResponseLimit{5000};

// TCP starts at kLookup, a Unix socket at kConnect and a ring at kRingOpen. The paths join at
// kAwaitAuth, or at kAwaitHello when no credentials are configured, and end in kStreaming.
enum class Phase : std::uint8_t {
    kLookup,      // TCP: the host name is being resolved
    kConnect,     // TCP or Unix socket: connect in flight
    kHandshake,   // TLS handshake
    kRingOpen,    // waiting for the ring file to exist
    kRingAck,     // waiting for the ring's owner to acknowledge the attach
    kAwaitAuth,   // AUTH sent (or being sent), its reply awaited
    kAwaitHello,  // SKELDA.FIREHOSE sent (or being sent), the hello awaited
    kStreaming,   // hello received
};

}  // namespace

// State of one connection, from its first step to the end of its stream. Helpers choose the
// transport by testing which of the pointers is set, so two must not stay set at once: the TLS
// step drops `socket` as soon as it has passed the descriptor on.
struct ReplicationFollowerRuntime::Impl {
    // One of these three carries the connection.
    struct Ring {
        // Declared before the producer and consumer made from it, so it is destroyed after them.
        ring::Mapping mapping;
        ring::Producer requests;
        ring::Consumer replies;
    };
    std::unique_ptr<Ring> ring;
    std::unique_ptr<detail::FollowerSocket> socket;
    std::unique_ptr<ReplicaTlsSocket> tls;

    // Holds frames in their encoded form; try_next() decodes them again when it takes them out.
    std::unique_ptr<detail::UnsolicitedOutputQueue> catch_up;
    std::string reply_buffer;  // ring and TLS bytes not yet handed out
    // Start of the unread part of reply_buffer; the bytes before it were handed out and wait to be
    // erased.
    std::size_t reply_offset = 0;
    std::string description;
    std::string ring_path;
    ReplicationState hello{};
    std::uint64_t catch_up_sequence = 1;
    // The attach count this connection wrote into the ring. Another value there later means that
    // someone else has attached since.
    std::uint64_t ring_attach = 0;
    dev_t ring_device = 0;
    ino_t ring_inode = 0;
    std::int64_t ring_owner = -1;
    Clock::time_point next_ring_check{};
    std::chrono::milliseconds timeout{250};

    // Connecting.
    ReplicaSourceConfig source;
    std::optional<ReplicaAuthConfig> auth;
    Phase phase = Phase::kConnect;
    // Limit for the current wait, not for the whole connection: start() sets it, and the TLS
    // handshake and each queued request renew it.
    Clock::time_point deadline{};
    std::unique_ptr<detail::HostLookup> lookup;
    std::vector<detail::SocketAddress> addresses;
    std::size_t next_address = 0;
    std::string connect_reason;  // the last address's failure, reported if none connects
    std::string request;         // bytes still to send
    std::size_t request_sent = 0;
    std::chrono::milliseconds response_limit{250};
    bool send_timed_out = false;

    ~Impl() { wipe_request(); }

    // The bytes are zeroed before clear(), because afterwards size() would be 0 and nothing would
    // be overwritten. The request may hold the AUTH password, so this runs once it is sent, on
    // failure, before a new request and on destruction.
    void wipe_request() {
        secure_zero_memory(request.data(), request.size());
        request.clear();
        request_sent = 0;
    }

    // Only for Unix and TCP sources: std::get throws for the ring and RDMA kinds. With host "db1",
    // port 7000 and reason "refused" the prefix is followed by "db1:7000: refused"; an empty
    // reason adds no colon.
    std::string connect_failure(const std::string& reason) const {
        std::string out;
        if (std::holds_alternative<ReplicaUdsConfig>(source)) {
            out = std::string(text::kUnixConnect) + std::get<ReplicaUdsConfig>(source).path;
        } else {
            const auto& tcp = std::get<ReplicaTcpConfig>(source);
            out = std::string(tcp.tls ? text::kTlsConnect : text::kTcpConnect) + tcp.host + ":" +
                  std::to_string(tcp.port);
        }
        if (!reason.empty()) out += ": " + reason;
        return out;
    }

    // ---- sending -----------------------------------------------------------------------------

    void queue_request(std::span<const std::string_view> fields) {
        wipe_request();
        request = ring::encode_command(fields);
        deadline = Clock::now() + response_limit;
    }

    // Sends what the transport takes now; throws on a transport failure.
    bool flush_request() {
        // Progress is kept in request_sent, so a call that returns false is resumed by the next
        // one at the first unsent byte. True means that all of it went out and the request is now
        // empty.
        while (request_sent < request.size()) {
            const std::string_view rest = std::string_view(request).substr(request_sent);
            std::size_t n = 0;
            if (socket) {
                n = socket->send_some(rest);
            } else if (tls) {
                n = tls->write_some(rest);
            } else if (ring) {
                // A ring record has a size limit, so a long request is cut: with a limit of 1000
                // bytes, 2500 bytes go out as records of 1000, 1000 and 500. A record is sent
                // whole or not at all, so n stays 0 when the send is refused.
                const std::string_view piece = rest.substr(0, ring->requests.max_payload());
                if (ring->requests.try_send_record(piece)) n = piece.size();
            } else {
                throw std::runtime_error(std::string(text::kRdmaUnavailable));
            }
            if (n == 0) return false;
            request_sent += n;
        }
        wipe_request();
        return true;
    }

    // ---- receiving ---------------------------------------------------------------------------

    void check_ring() {
        const auto now = Clock::now();
        if (now < next_ring_check) return;
        struct stat st;
        // The mapping would stay usable after its file was deleted or replaced, so the path is
        // compared with the device and inode noted at attach time.
        if (::stat(ring_path.c_str(), &st) != 0 || st.st_dev != ring_device || st.st_ino != ring_inode) {
            throw std::runtime_error(std::string(text::kRingRemoved));
        }
        const std::int64_t owner = ring->mapping.creator_pid();
        const std::uint64_t attach =
            ring->mapping.word(ring::layout::kAttachCountOffset).load(std::memory_order_acquire);
        if (owner != ring_owner || attach != ring_attach)
            throw std::runtime_error(std::string(text::kRingReassigned));
        // Signal 0 delivers nothing and only probes the process. Only ESRCH counts as an exit,
        // because a permission error also makes kill() fail while the process exists.
        if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
            throw std::runtime_error(std::string(text::kRingOwnerExited));
        }
        next_ring_check = now + kRingCheckInterval;
    }

    // Moves what the transport has now into the reply buffer; false when nothing came.
    bool fetch() {
        // A plain socket keeps its own receive buffer; the ring and TLS branches append to
        // reply_buffer instead. pending_bytes() and mark_taken() make the same distinction and
        // must stay in step with this.
        if (socket) return socket->fill() != 0;
        if (tls) {
            const auto bytes = tls->peek();
            if (!bytes) return false;
            reply_buffer.append(bytes->data(), bytes->size());
            tls->consume(bytes->size());
            return true;
        }
        bool any = false;
        // The cap of 64 records bounds the work of one call; records beyond it stay in the ring
        // for the next call.
        for (int records = 0; records < 64; ++records) {
            const auto record = ring->replies.front();
            if (!record) {
                // front() yields nothing both for an empty ring and for a malformed record, so
                // bad_record() has to tell a normal pause from a broken stream.
                if (ring->replies.bad_record()) throw std::runtime_error(std::string(text::kRingBadRecord));
                break;
            }
            reply_buffer.append(reinterpret_cast<const char*>(record->payload), record->length);
            ring->replies.pop();
            any = true;
        }
        return any;
    }

    // The view points into a receive buffer, so a later fetch() or mark_taken() can invalidate it.
    std::string_view pending_bytes() const {
        if (socket) return socket->buffered().substr(socket->consumed());
        return std::string_view(reply_buffer).substr(reply_offset);
    }

    void mark_taken(std::size_t n) {
        if (socket) {
            socket->consume(n);
            return;
        }
        reply_offset += n;
        if (reply_offset == reply_buffer.size()) {
            reply_buffer.clear();
            // Erasing moves the unread rest to the front, so it waits until more than 1 MiB is
            // used up and that is more than half the buffer. At 1.5 MiB used of 2 MiB, 0.5 MiB is
            // moved; at 1.5 MiB used of 4 MiB nothing happens yet. Each erase thus moves fewer
            // bytes than it drops.
            reply_offset = 0;
        } else if (reply_offset > (1u << 20) && reply_offset * 2 > reply_buffer.size()) {
            reply_buffer.erase(0, reply_offset);
            reply_offset = 0;
        }
    }

    // The next complete reply, valid until the next call; nothing when none is complete yet.
    // `taken` is what the caller passes to mark_taken() once it is done with the view.
    std::optional<std::string_view> try_read(std::size_t& taken) {
        if (ring) check_ring();
        // The first round serves a reply that is already buffered without touching the transport;
        // otherwise there is one fetch and a second look. If the buffer holds one and a half
        // frames, this call returns the first, and the call after mark_taken() fetches the rest of
        // the second.
        for (int round = 0; round < 2; ++round) {
            const std::string_view bytes = pending_bytes();
            if (const auto end = ring::reply_end(bytes, 0)) {
                taken = *end;
                return bytes.substr(0, *end);
            }
            if (round == 0 && !fetch()) return std::nullopt;
        }
        return std::nullopt;
    }

    // ---- connecting --------------------------------------------------------------------------

    void begin_requests() {
        // With credentials the wait is at least 5000 ms: a timeout of 250 becomes 5000, while 8000
        // stays 8000. The same limit then applies to the hello that follows AUTH.
        response_limit = auth ? std::max(timeout, kAuthResponseLimit) : timeout;
        if (auth) {
            const std::string_view fields[] = {"AUTH", auth->user, auth->password};
            queue_request(fields);
            phase = Phase::kAwaitAuth;
        } else {
            const std::string_view fields[] = {"SKELDA.FIREHOSE"};
            queue_request(fields);
            phase = Phase::kAwaitHello;
        }
    }

    // Leaves the phase as it was, so kFailed is the caller's only sign that the attempt is over.
    StepResult fail(std::string& error, std::string reason) {
        error = std::move(reason);
        wipe_request();
        return StepResult::kFailed;
    }

    // Moves the connection through its phases as far as it can without waiting.
    StepResult step_connect(std::string& error) {
        // An empty `stop` means the phase changed without waiting, so the loop runs the new phase
        // at once. One call can go from a finished connect through to sending the request.
        for (;;) {
            std::optional<StepResult> stop;
            switch (phase) {
                case Phase::kLookup: stop = step_lookup(error); break;
                case Phase::kConnect: stop = step_socket_connect(error); break;
                case Phase::kHandshake: stop = step_handshake(error); break;
                case Phase::kRingOpen: stop = step_ring_open(error); break;
                case Phase::kRingAck: stop = step_ring_ack(error); break;
                case Phase::kAwaitAuth:
                case Phase::kAwaitHello: return step_exchange(error);
                case Phase::kStreaming: return StepResult::kDone;
            }
            if (stop) return *stop;
        }
    }

    // The connection phases: each returns what step_connect returns, or none when it moved on to
    // the next phase without waiting.
    std::optional<StepResult> step_lookup(std::string& error) {
        std::string reason;
        const StepResult r = lookup->step(addresses, reason);
        if (r == StepResult::kPending) {
            // The deadline from start() covers the lookup and the TCP connects together; moving to
            // another address does not renew it.
            if (Clock::now() >= deadline)
                return fail(error, connect_failure(std::string(text::kConnectTimedOut)));
            return r;
        }
        if (r == StepResult::kFailed) return fail(error, connect_failure(reason));
        lookup.reset();
        next_address = 0;
        if (!start_next_address(error)) return StepResult::kFailed;
        return std::nullopt;
    }

    std::optional<StepResult> step_socket_connect(std::string& error) {
        std::string reason;
        const StepResult r = socket->finish_connect(reason);
        if (r == StepResult::kPending) {
            if (Clock::now() >= deadline)
                return fail(error, connect_failure(std::string(text::kConnectTimedOut)));
            return r;
        }
        // A refused address is not the end for TCP: the next resolved one is tried, and the last
        // reason is kept for the report. A Unix socket has a single path and fails at once.
        if (r == StepResult::kFailed) {
            socket.reset();
            connect_reason = reason;
            if (std::holds_alternative<ReplicaUdsConfig>(source)) return fail(error, connect_failure(reason));
            if (!start_next_address(error)) return StepResult::kFailed;
            return std::nullopt;
        }
        const auto& tcp = std::get_if<ReplicaTcpConfig>(&source);
        if (tcp != nullptr && tcp->tls) {
            std::string tls_reason;
            // The descriptor leaves the plain socket before that object is destroyed, and the
            // handshake gets a full timeout of its own.
            tls = ReplicaTlsSocket::begin(socket->release(), *tcp, tls_reason);
            socket.reset();
            if (!tls) return fail(error, connect_failure(tls_reason));
            deadline = Clock::now() + timeout;
            phase = Phase::kHandshake;
            return std::nullopt;
        }
        begin_requests();
        return std::nullopt;
    }

    std::optional<StepResult> step_handshake(std::string& error) {
        std::string reason;
        const StepResult r = tls->handshake_step(reason);
        if (r == StepResult::kFailed) return fail(error, connect_failure(reason));
        if (r == StepResult::kPending) {
            if (Clock::now() >= deadline) {
                return fail(error, connect_failure(std::string(replica_tls_text::kHandshakeTimedOut)));
            }
            return r;
        }
        begin_requests();
        return std::nullopt;
    }

    std::optional<StepResult> step_ring_open(std::string& error) {
        std::string refusal;
        auto mapping = ring::Mapping::open(ring_path, &refusal);
        // A missing file with no refusal text is expected while the owner has yet to create it, so
        // it is retried until the deadline.
        if (!mapping) {
            // A file planted by someone else is not waited on: it would see the credentials.
            if (!refusal.empty()) return fail(error, std::string(text::kRingConnect) + ring_path + ": " + refusal);
            if (Clock::now() >= deadline) return fail(error, std::string(text::kRingConnect) + ring_path);
            return StepResult::kPending;
        }
        ring = std::make_unique<Ring>();
        ring->mapping = std::move(*mapping);
        // Attaching raises the count by one and waits for the owner to repeat it: a count of 4
        // becomes 5, and kRingAck ends once the ack word reads 5. check_ring() later expects the
        // count to be 5 still.
        ring_attach =
            ring->mapping.word(ring::layout::kAttachCountOffset).load(std::memory_order_acquire) + 1;
        ring->mapping.word(ring::layout::kAttachCountOffset).store(ring_attach, std::memory_order_release);
        phase = Phase::kRingAck;
        return std::nullopt;
    }

    std::optional<StepResult> step_ring_ack(std::string& error) {
        const auto ack = ring->mapping.word(ring::layout::kAttachAckOffset);
        if (ack.load(std::memory_order_acquire) != ring_attach) {
            if (Clock::now() >= deadline) return fail(error, std::string(text::kRingConnect) + ring_path);
            return StepResult::kPending;
        }
        // Everything check_ring() compares against is recorded here, before the first try_read()
        // can call it.
        struct stat st;
        if (::stat(ring_path.c_str(), &st) != 0) return fail(error, std::string(text::kRingStat) + ring_path);
        ring_device = st.st_dev;
        ring_inode = st.st_ino;
        ring_owner = ring->mapping.creator_pid();
        next_ring_check = Clock::now() + kRingCheckInterval;
        ring->requests = ring::make_request_producer(ring->mapping);
        ring->replies = ring::make_reply_consumer(ring->mapping);
        begin_requests();
        return std::nullopt;
    }

    // Passes over addresses whose connect cannot even be started. When none is left it reports the
    // last reason and fills `error` itself, so callers just return kFailed. An empty address list
    // ends here too, with no reason appended.
    bool start_next_address(std::string& error) {
        while (next_address < addresses.size()) {
            std::string reason;
            socket = detail::FollowerSocket::start_tcp(addresses[next_address++], reason);
            if (socket) {
                phase = Phase::kConnect;
                return true;
            }
            connect_reason = reason;
        }
        fail(error, connect_failure(connect_reason));
        return false;
    }

    StepResult step_exchange(std::string& error) {
        try {
            // flush_request() empties the request after its last byte, so a request that is not
            // empty still has bytes to send and the reply is not read yet.
            if (request_sent < request.size() || !request.empty()) {
                if (!flush_request()) {
                    if (Clock::now() >= deadline) {
                        // A ring gives a request up silently: its reply wait times out instead.
                        if (ring) return fail(error, std::string(text::kResponseTimedOut));
                        return fail(error,
                                    std::string(tls ? text::kTlsRequestTimedOut : text::kRequestTimedOut));
                    }
                    return StepResult::kPending;
                }
            }
            std::size_t taken = 0;
            // Reading comes before the deadline test, so a reply that has already arrived is
            // accepted even if the loop called late.
            const auto reply = try_read(taken);
            if (!reply) {
                if (Clock::now() >= deadline) return fail(error, std::string(text::kResponseTimedOut));
                return StepResult::kPending;
            }
            if (phase == Phase::kAwaitAuth) {
                // The comparison is made before mark_taken(), which may clear the buffer that
                // `reply` points into.
                const bool ok = *reply == "+OK\r\n";
                mark_taken(taken);
                if (!ok) return fail(error, std::string(text::kAuthFailed));
                const std::string_view fields[] = {"SKELDA.FIREHOSE"};
                queue_request(fields);
                phase = Phase::kAwaitHello;
                // Starts sending the next request without waiting for another call. The phase is
                // now kAwaitHello, so this goes only one level deep.
                return step_exchange(error);
            }
            std::string reason;
            auto decoded = decode_firehose_hello(*reply, reason);
            // An upstream that refuses the stream says why in an error line; that is the reason
            // to show, not that the line is no hello.
            if (!decoded && !reply->empty() && reply->front() == '-') reason = upstream_error_reason(*reply);
            mark_taken(taken);
            if (!decoded) return fail(error, std::string(text::kBadHello) + reason);
            hello = *decoded;
            phase = Phase::kStreaming;
            // Batches that arrived together with the hello stay in the receive buffer, where the
            // next try_read() finds them.
            return StepResult::kDone;
        } catch (const std::exception& e) {
            return fail(error, e.what());
        }
    }
};

// Sets up the state and the first phase without waiting for the connection. RDMA and a Unix socket
// that cannot be started throw here; failures of later phases are reported by connect_step().
std::unique_ptr<ReplicationFollowerRuntime> ReplicationFollowerRuntime::start(
    const ReplicaSourceConfig& source, std::size_t replication_buffer_bytes, const ReplicaAuthConfig* auth,
    std::chrono::milliseconds timeout) {
    std::unique_ptr<ReplicationFollowerRuntime> runtime(new ReplicationFollowerRuntime());
    runtime->impl_ = std::make_unique<Impl>();
    Impl& m = *runtime->impl_;
    m.catch_up = std::make_unique<detail::UnsolicitedOutputQueue>(replication_buffer_bytes);
    m.source = source;
    if (auth != nullptr) m.auth = *auth;
    m.timeout = timeout;
    m.response_limit = timeout;
    m.description = describe_replica_source(source);
    m.deadline = Clock::now() + timeout;
    if (const auto* ring = std::get_if<ReplicaRingConfig>(&source)) {
        m.ring_path = ring->path;
        m.phase = Phase::kRingOpen;
    } else if (std::holds_alternative<ReplicaRdmaConfig>(source)) {
        throw std::runtime_error(std::string(text::kRdmaUnavailable));
    } else if (const auto* uds = std::get_if<ReplicaUdsConfig>(&source)) {
        std::string reason;
        m.socket = detail::FollowerSocket::start_unix(uds->path, reason);
        if (!m.socket) throw std::runtime_error(m.connect_failure(reason));
        m.phase = Phase::kConnect;
    } else {
        const auto& tcp = std::get<ReplicaTcpConfig>(source);
        m.lookup = std::make_unique<detail::HostLookup>(tcp.host, tcp.port);
        m.phase = Phase::kLookup;
    }
    return runtime;
}

ReplicationFollowerRuntime::ReplicationFollowerRuntime(const ReplicaSourceConfig& source,
                                                       std::size_t replication_buffer_bytes,
                                                       const ReplicaAuthConfig* auth,
                                                       std::chrono::milliseconds timeout) {
    // Takes over the state built by start(), whose temporary object is then destroyed without it.
    impl_ = std::move(start(source, replication_buffer_bytes, auth, timeout)->impl_);
    std::string error;
    for (;;) {
        const StepResult r = connect_step(error);
        if (r == StepResult::kDone) return;
        if (r == StepResult::kFailed) {
            impl_.reset();
            throw std::runtime_error(error);
        }
        const int fd = notification_fd();
        const WaitFor wait = waits_for();
        // The wait follows what the phase offers: a descriptor is polled for up to 1 ms, a mapped
        // ring is spun on with a yield, and the rest (name lookup, a ring file not there yet)
        // sleeps 50 microseconds. The poll result is not needed, since connect_step() tests
        // progress and deadline itself.
        if (fd >= 0 && wait != WaitFor::kNothing) {
            pollfd p{fd, static_cast<short>(wait == WaitFor::kRead ? POLLIN : POLLOUT), 0};
            ::poll(&p, 1, 1);
        } else if (impl_->ring) {
            ring::Producer::spin_pause();
            std::this_thread::yield();
        } else {
            const timespec pause{0, 50000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

// Defined here, where Impl is a complete type, as destroying the unique_ptr to it requires.
ReplicationFollowerRuntime::~ReplicationFollowerRuntime() = default;

StepResult ReplicationFollowerRuntime::connect_step(std::string& error) {
    error.clear();
    return impl_->step_connect(error);
}

bool ReplicationFollowerRuntime::connected() const { return impl_->phase == Phase::kStreaming; }

// kNothing means that no descriptor event will announce progress: during the lookup, while waiting
// for a ring file, and on a ring throughout. The caller must then come back by itself.
WaitFor ReplicationFollowerRuntime::waits_for() const {
    const Impl& m = *impl_;
    switch (m.phase) {
        case Phase::kConnect: return m.socket ? m.socket->connect_waits_for() : WaitFor::kNothing;
        case Phase::kHandshake: return m.tls->handshake_waits_for();
        case Phase::kAwaitAuth:
        case Phase::kAwaitHello:
            if (m.request_sent < m.request.size()) {
                // TLS may have to read before it can go on writing, so its own wish is taken ahead
                // of the plain rule that unsent bytes wait for writability.
                if (m.tls && m.tls->write_waits_for() != WaitFor::kNothing) return m.tls->write_waits_for();
                if (m.socket) return WaitFor::kWrite;
            }
            return m.ring ? WaitFor::kNothing : WaitFor::kRead;
        case Phase::kStreaming: return m.ring ? WaitFor::kNothing : WaitFor::kRead;
        default: return WaitFor::kNothing;
    }
}

// Changes as the phases advance, so it has to be read again after each connect_step().
Clock::time_point ReplicationFollowerRuntime::connect_deadline() const { return impl_->deadline; }

// Holds the upstream's state only once connected() is true; before that it is value-initialised.
const ReplicationState& ReplicationFollowerRuntime::hello() const { return impl_->hello; }
const std::string& ReplicationFollowerRuntime::description() const { return impl_->description; }
// Decided by the configured source, so it is true for a ring even before the file is mapped.
bool ReplicationFollowerRuntime::polled() const {
    return std::holds_alternative<ReplicaRingConfig>(impl_->source);
}

// The descriptor can change while connecting, as each TCP address gets a new socket, and it is -1
// during the lookup and for a ring. A caller should not keep the value across steps.
int ReplicationFollowerRuntime::notification_fd() const {
    if (impl_->socket) return impl_->socket->fd();
    if (impl_->tls) return impl_->tls->fd();
    return -1;
}

bool ReplicationFollowerRuntime::has_buffered() const { return !impl_->catch_up->empty(); }

// Takes in every complete frame that can be read now, so the upstream is drained while the local
// state is not ready to apply batches. True means the stream is healthy, even if nothing arrived;
// false comes with a reason, and frames queued earlier stay queued.
bool ReplicationFollowerRuntime::buffer_available(std::string& error) {
    error.clear();
    Impl& m = *impl_;
    try {
        for (;;) {
            std::size_t taken = 0;
            const auto frame = m.try_read(taken);
            if (!frame) return true;
            std::string reason;
            const auto batch = decode_firehose_batch(*frame, reason);
            if (!batch) {
                error = stream_failure_reason(*frame, reason);
                return false;
            }
            if (batch->id.bytes != m.hello.id.bytes) {
                error = std::string(text::kLineageChanged);
                return false;
            }
            // The queue is bounded by the replication buffer size given to start(). A frame that
            // does not fit ends the attempt, since skipping it would leave a gap in the stream.
            if (!m.catch_up->push(m.catch_up_sequence, *frame)) {
                error = std::string(text::kCatchUpExhaustedPrefix) + std::to_string(m.catch_up->capacity()) +
                        std::string(text::kCatchUpExhaustedSuffix);
                return false;
            }
            ++m.catch_up_sequence;
            // Released only after the push, because the frame is a view into the receive buffer.
            m.mark_taken(taken);
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// True with `available` false means that no complete batch is there yet; false means that the
// stream has failed and `error` says why.
bool ReplicationFollowerRuntime::try_next(ReplicationBatch& batch, bool& available, std::string& error) {
    available = false;
    error.clear();
    Impl& m = *impl_;
    try {
        std::optional<std::string_view> frame;
        std::size_t taken = 0;
        std::uint64_t record_length = 0;
        // Queued frames are older than anything still in the transport, so they go first to keep
        // the upstream's order. With frames 1 to 3 queued and 4 unread, four calls give 1, 2, 3,
        // 4.
        const bool from_catch_up = !m.catch_up->empty();
        if (from_catch_up) {
            const auto record = m.catch_up->front();
            frame = record->payload;
            record_length = record->payload.size();
        } else {
            frame = m.try_read(taken);
            if (!frame) return true;
        }
        std::string reason;
        auto decoded = decode_firehose_batch(*frame, reason);
        if (!decoded) {
            error = stream_failure_reason(*frame, reason);
            return false;
        }
        if (decoded->id.bytes != m.hello.id.bytes) {
            error = std::string(text::kLineageChanged);
            return false;
        }
        // Reached only after decoding and the lineage check, so a failure there leaves the
        // caller's batch untouched and the frame still in place. The frame is then released from
        // the side it came from.
        batch = std::move(*decoded);
        if (from_catch_up)
            m.catch_up->pop_front(record_length);
        else
            m.mark_taken(taken);
        available = true;
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace skelda::core
