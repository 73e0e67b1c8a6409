#pragma once
// The protocol state of one client connection, whatever carries its bytes (a socket Client, or
// a ring session that embeds one), and the writer that keeps its two output streams in order.
//
// Two streams leave a session: replies to its own requests, appended to `output` and closed by
// record_reply(), and records pushed into its unsolicited queue by Pub/Sub and replication. Both
// draw numbers from `push.next_sequence`; the writer always sends the lower number first, so a
// push produced before a reply reaches the peer before it and one produced after it, after.
//
// Invariants:
//   (1) next_reply <= replies.size();
//   (2) the `end` values of `replies` are non-decreasing and not above output.size();
//   (3) output_written <= output.size();
//   (4) every unwritten reply byte lies below the `end` of some record at or after next_reply;
//   (5) sequence numbers of one session's records and pushes are unique and increase in the
//       order they were produced;
//   (6) the invariants of `references` hold, and every unwritten reference lies at or after
//       output_written, strictly before the `end` of a record.
//
// Reply bytes sent by reference (see reply_references.h) are part of the reply stream but not of
// `output`: a reference at position p goes out after output byte p - 1 and before byte p, and
// output_written does not move while its bytes are written.
//
// Memory and failure: the unsolicited queue and the transaction buffer are locked mappings made
// at construction (std::bad_alloc when they cannot be mapped: the connection is refused). A
// session made with `defer_buffers` (a socket connection that must log in, or whose TLS handshake
// is still to come) goes without both until map_deferred_buffers(): a stranger holds little more
// than the record itself. Output grows as an ordinary string and the input as a RequestInput that
// reads fill in place (its spare room starts at 512 bytes and doubles when a read fills it);
// nothing here is charged to the memory ceiling, but held_bytes() reports it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "command/framer/resp_parser.h"
#include "command/reply_references.h"
#include "command/resp_writer.h"
#include "command/transaction.h"
#include "foundation/unique_fd.h"
#include "foundation/unique_ssl.h"
#include "pubsub/pubsub_session.h"
#include "foundation/unsolicited_output_queue.h"
#include "server/server_config.h"

namespace skelda::core {

struct ReplyRecord {
    std::uint64_t sequence = 0;
    std::uint64_t end = 0;  // output.size() when the reply was recorded
};

// A request the session waits on before it takes the next one: a blocking list command waiting
// for data (served by BlockingListRegistry), or an AUTH waiting for its password verification
// (`awaiting_verification`; kept by the server run, never in the registry; its words hold a
// password and are wiped when it is answered or dropped).
struct ParkedCommand {
    std::vector<std::string> words;  // name as sent, then every argument
    std::int64_t deadline = 0;       // steady clock, nanoseconds
    bool has_deadline = false;
    bool array_null_timeout = false;
    bool awaiting_verification = false;
    // An EXEC waiting on the credentials its transaction queued: the verdicts so far, one per
    // pair of words after the first.
    std::vector<bool> verdicts;
};

// Requests one session may dispatch per pass of the loop; the loop sets a smaller allowance and
// the dispatcher counts it down, so one client's pipeline cannot hold the others up.
inline constexpr std::uint32_t kUnlimitedDispatch = 0xFFFFFFFFu;

struct EndpointSession {
    EndpointSession(std::uint64_t unsolicited_bytes, std::uint64_t transaction_bytes, std::uint64_t id,
                    bool auth_enabled_flag, bool defer_buffers = false);
    ~EndpointSession();
    EndpointSession(const EndpointSession&) = delete;
    EndpointSession& operator=(const EndpointSession&) = delete;

    // Closes the reply of one request whose output began at `before`; nothing when it wrote none.
    void record_reply(std::uint64_t before);
    detail::UnsolicitedOutputQueue& active_queue() { return firehose_queue ? *firehose_queue : push.queue; }
    // Next reply and cached push both written.
    bool all_output_written() {
        return next_reply >= replies.size() && active_queue().empty() && !push.front_cached;
    }
    // Back to a fresh connection (a new ring client); buffers stay mapped.
    void reset_as_new(std::uint64_t id);

    // The connection carries a stream out (the replication feed or a world dump), so nothing
    // more that arrives on it is taken as a request.
    bool streams_out() const noexcept { return firehose || streaming; }
    // Whether the session's own state lets it run its next request: no parked command waits and
    // it does not stream out. Closing and the per-pass allowance are the callers' to add.
    bool takes_requests() const noexcept { return !parked && !streams_out(); }

    // Throws std::logic_error when an invariant of the header comment does not hold.
    void check_invariants() const;

    // No login is owed: none is asked, or it has been given.
    bool logged_in() const noexcept { return !auth_required || authenticated; }
    // The unsolicited queue and the transaction buffer are still to be mapped.
    bool buffers_deferred() const noexcept { return buffers_deferred_; }
    // Maps them; false when they cannot be (the session cannot take pushes or transactions and
    // must be closed). True at once when nothing is deferred.
    bool map_deferred_buffers();

    // Fixed for the connection's life except by reset_as_new(); HELLO and CLIENT ID read it.
    std::uint64_t client_id() const noexcept { return client_id_; }

    // Who changes each field below. "Through the options" means through the pointer that
    // session_options() (session_dispatch.cpp) puts in CommandExecutionOptions for the command
    // layer. reset_as_new() clears every field and is left out of the lists.

    // Modified by the Pub/Sub registry (subscriptions, and pushes: next_sequence, overflowed),
    // the writer in endpoint_session.cpp (the front cache), record_reply() and ReplicationRuntime's
    // fan-out (next_sequence), update_wire_mode() and decide_wire_mode() in session_dispatch.cpp
    // (wire_mode), and the runtimes that drop a receiver that falls behind (overflowed:
    // ServerRuntime, the ring loop, DumpWorldRuntime, ReplicationRuntime::finish_eviction()).
    detail::PubSubSession push;
    // Modified only by the transaction handling in session_dispatch.cpp, the watch registry,
    // and ReplicationRuntime::add_replica() (a replica leaves any MULTI it was in).
    detail::TransactionState transaction;
    // Modified only by HELLO (connection_commands.cpp, through the options).
    resp::Version resp_version = resp::Version::kResp2;
    // Modified only by the constructor (unit tests also set it to enable a login).
    bool auth_enabled = false;
    // Login state. Modified only by decide_wire_mode() (session_dispatch.cpp: the binary protocol
    // has no login) and, for authenticated and user, by a successful AUTH or HELLO AUTH
    // (auth_seam.cpp, through the options).
    bool auth_required = false;
    bool authenticated = true;
    std::string user;
    // Modified only by CLIENT SETNAME / SETINFO and HELLO SETNAME (connection_commands.cpp,
    // through the options).
    std::string client_name;
    std::string library_name;
    std::string library_version;
    // Modified only by refuse_sbe_preamble() (session_dispatch.cpp), the ring loop (as its close
    // flag, through the options: QUIT and protocol errors), DumpWorldRuntime::pump() and
    // ReplicationRuntime::finish_eviction().
    bool close_after_flush = false;
    // What arrived and is not consumed yet; the parser frames it in place. Filled by the socket
    // read in server_runtime.cpp and by the ring loop; consumed by the dispatch in
    // session_dispatch.cpp, the binary-protocol path and the ring loop.
    RequestInput input;
    // Modified only by the dispatch in session_dispatch.cpp and the ring loop.
    RespParser parser{input};
    // Appended to by whatever answers for the session: the command layer through the dispatch,
    // sbe_session.cpp, BlockingListRegistry, DumpWorldRuntime, ReplicationRuntime and the
    // verification refusals in ServerRuntime; trimmed only by compact_output_if_needed().
    std::string output;
    // Scratch words of the request being run. Modified only by the dispatch in
    // session_dispatch.cpp, sbe_session.cpp and BlockingListRegistry::serve_ready().
    std::vector<std::string_view> arguments;
    // Modified only by advance_output() and compact_output_if_needed() (endpoint_session.cpp).
    std::uint64_t output_written = 0;
    // Stored bytes the replies send from where they lie; on for plain sockets only (turned on
    // by ServerRuntime::accept_on()). Added to by the reply writers of the command layer
    // (through the options); written out and dropped only by endpoint_session.cpp.
    ReplyReferences references;
    // Modified only by record_reply(), advance_output() and compact_output_if_needed()
    // (endpoint_session.cpp).
    std::vector<ReplyRecord> replies;
    std::uint64_t next_reply = 0;
    // Modified only by BlockingListRegistry (blocking list commands), ServerRuntime's password
    // verification (defer_verification(), finish_verifications(), forget_verification()) and
    // ReplicationRuntime::add_replica().
    std::optional<ParkedCommand> parked;
    // Set by ServerRuntime::serve_session() each pass; counted down only by take_requests()
    // (session_dispatch.cpp).
    std::uint32_t dispatch_allowance = kUnlimitedDispatch;
    // The start of the pass's time slice (PassClock, session_dispatch.h); set with the allowance.
    std::int64_t pass_started_ns = 0;
    // Modified only by ReplicationRuntime (add_replica(), finish_eviction(), remove()).
    bool firehose = false;
    // Modified only by DumpWorldRuntime::start() and detach().
    bool streaming = false;
    // Modified only by ReplicationRuntime (add_replica(), remove()); pushed to by its fan-out.
    std::unique_ptr<detail::UnsolicitedOutputQueue> firehose_queue;

private:
    // Modified only by the constructor and reset_as_new().
    std::uint64_t client_id_ = 0;
    // The buffers still to be mapped and their capacities. Modified only by the constructor and
    // map_deferred_buffers().
    bool buffers_deferred_ = true;
    std::uint64_t unsolicited_bytes_ = 0;
    std::uint64_t transaction_bytes_ = 0;
};

// A socket connection; owns its descriptor and TLS object.
struct Client {
    Client(std::uint64_t unsolicited_bytes, std::uint64_t transaction_bytes, std::uint64_t id,
           bool auth_enabled_flag, int socket, bool defer_buffers = false)
        : session(unsolicited_bytes, transaction_bytes, id, auth_enabled_flag, defer_buffers), fd(socket) {}

    EndpointSession session;
    // Modified only by ServerRuntime: accept_on() opens it, close_session() and teardown() close it.
    detail::UniqueFd fd;
    // Modified only by update_read_backpressure() (endpoint_session.cpp).
    bool reads_paused = false;
    // Modified only by the session dispatch (QUIT through the options, a protocol error, a refused
    // binary-protocol opening: session_dispatch.cpp), sbe_session.cpp (a bad frame) and
    // ServerRuntime::finish_verifications() (through the options of the AUTH it finishes).
    bool close_requested = false;
    // The session takes requests and the socket is neither paused nor closing.
    bool takes_requests() const noexcept {
        return !reads_paused && !close_requested && session.takes_requests();
    }
    // The binary protocol has no login: with an auth file it is accepted only on listeners
    // that need none (trusted ones), so it is never a way around AUTH.
    // sbe_allowed and listener: modified only by ServerRuntime::accept_on().
    bool sbe_allowed = true;
    std::string listener;  // description of the accepting listener, for log lines
    // Modified only by ServerRuntime: accept_on() makes it, close_session() drops it.
    detail::UniqueSsl tls;
    // Modified only by ServerRuntime::serve_session() (the handshake).
    bool tls_handshake_started = false;  // bytes of it have been read
    bool tls_handshake_done = false;
    bool tls_handshake_wants_write = false;
    // Modified only by ServerRuntime::serve_session() and receive() (server_runtime.cpp).
    bool tls_read_wants_write = false;
    // Modified only by write_client() (endpoint_session.cpp) and, once the handshake is done,
    // ServerRuntime::serve_session().
    bool tls_write_wants_write = true;
    // The piece a TLS write must retry unchanged; modified only by write_client().
    std::uint64_t tls_pending_write = 0;
    bool tls_pending_is_push = false;

    // Kept by the server loop: the events registered for the descriptor, where the client sits
    // in the session vector, and the lists of this pass it is already on. Modified only by
    // ServerRuntime (server_runtime.cpp).
    struct LoopState {
        std::uint32_t registered_events = 0;
        std::size_t slot = 0;
        bool ready = false;    // on this pass's list of sessions to serve
        bool carried = false;  // on the next pass's list (work left over)
        bool fed = false;      // on the list of sessions others may give output to
        bool marked = false;   // to be closed at the end of this pass
        std::uint32_t revents = 0;
        std::uint32_t verifications = 0;  // password checks this connection has asked for
        // What held_bytes() gave when the loop last counted the session.
        std::uint64_t held_bytes = 0;
        // On the list of connections that owe a login or a TLS handshake, oldest first.
        bool pending = false;
        std::int64_t accepted_ms = 0;  // steady clock
        Client* older = nullptr;
        Client* newer = nullptr;
    } loop;

    // Still owes the login, or (TLS) the handshake.
    bool owes_login() const noexcept { return !session.logged_in() || (tls && !tls_handshake_done); }
};

// What a connection holds in memory: its record, its input and output buffers (with their reply
// records), its unsolicited and transaction buffers and, for TLS, an estimate of OpenSSL's state
// (OpenSSL does not say what one connection holds): kTlsStateBytes, or kTlsHandshakeBytes while a
// handshake that has begun is unfinished (it then holds buffers for a whole record and message).
inline constexpr std::uint64_t kTlsStateBytes = 12 << 10;
inline constexpr std::uint64_t kTlsHandshakeBytes = 80 << 10;
inline std::uint64_t held_bytes(const Client& c) {
    const EndpointSession& s = c.session;
    std::uint64_t bytes = sizeof(Client) + s.input.capacity() + s.output.capacity() +
                          s.replies.capacity() * sizeof(ReplyRecord) + s.push.queue.capacity() +
                          s.transaction.buffer.capacity();
    if (s.firehose_queue) bytes += s.firehose_queue->capacity();
    if (c.tls) {
        bytes += c.tls_handshake_started && !c.tls_handshake_done ? kTlsHandshakeBytes : kTlsStateBytes;
    }
    return bytes;
}

// Before it has logged in a connection may hold this much input; a request that does not fit
// closes it. Its replies pause its reading at kPreLoginOutputBytes of unwritten output.
inline constexpr std::uint64_t kPreLoginInputBytes = 4096;
inline constexpr std::uint64_t kPreLoginOutputBytes = 4096;

// Once a session has logged in: maps the buffers it went without. One that cannot have them is
// closed once its output is written (with a log line): it could take neither pushes nor MULTI.
void map_deferred_buffers_or_close(EndpointSession& session);
inline void map_buffers_after_login(EndpointSession& session) {
    if (session.buffers_deferred() && session.logged_in()) map_deferred_buffers_or_close(session);
}

// Whether anything may be written now (caches the active queue's front push).
bool has_writable_output(EndpointSession& session);
// Drops written output: all of it once everything is written, else a large written prefix.
void compact_output_if_needed(EndpointSession& session);
// Pauses reading at the high-water mark of pending output, resumes at the low-water mark.
void update_read_backpressure(Client& client, const ServerConfig& config);
// Writes as much as the socket takes, in sequence order; false means close the connection now.
bool write_client(Client& client, const ServerConfig& config);

// The next piece the writer would send, in sequence order. With `join_replies` consecutive reply
// records not separated by a push go out together (sockets); without, one record per piece (rings).
struct OutputPiece {
    std::string_view bytes;
    bool is_push = false;
};
OutputPiece next_output_piece(EndpointSession& session, bool join_replies);
// Marks n bytes of the piece just chosen as written.
void advance_output(EndpointSession& session, bool is_push, std::uint64_t n);

}  // namespace skelda::core
