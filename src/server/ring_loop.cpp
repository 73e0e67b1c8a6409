/*
 * Runs the server in busy-polling mode over shared-memory rings, an optional Pub/Sub listener and
 * the sockets. set_up must come first, since it creates the rings that run then serves until the
 * running flag drops. A pass over a ring handles a new attach, flushes waiting output, then takes
 * at most one record through the session's input and dispatch and back out as reply records. Ring
 * order is priority: once a ring reports work, the next pass starts again from the first.
 */
#include "server/ring_loop.h"

#include "server/ring_placement.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "auth/auth.h"
#include "server/server_runtime.h"
#include "sbe/sbe_dispatch.h"
#include "server/sbe_session.h"
#include "server/session_dispatch.h"
#include "foundation/log_line.h"

namespace skelda::core::detail {

namespace {

// Rounds up to a power of two of at least one page, because stream positions become indexes by
// masking. With 4096-byte pages, 0 gives 4096 and 5000 gives 8192.
std::uint64_t ring_region_bytes(std::uint64_t size) {
    std::uint64_t n = std::max(size, ring::page_size());
    std::uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// A ring path naming an existing file that group or other users may read or write.
bool ring_file_open_to_others(const std::string& path) {
    // lstat does not follow links, so a symbolic link answers false, as does a missing file. Mode
    // 0640 answers true, 0600 false.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0;
}

}  // namespace

// Returns whether at least one record was sent. A full ring ends the loop and leaves the remaining
// output in the session for a later pass.
bool flush_to_ring(EndpointSession& s, ring::Producer& producer) {
    bool wrote = false;
    while (has_writable_output(s)) {
        const OutputPiece piece = next_output_piece(s, false);
        // Cut to the record limit because try_send_record does not check it; the rest of the piece
        // goes out in the next round.
        const std::string_view bytes = piece.bytes.substr(0, producer.max_payload());
        if (!producer.try_send_record(bytes)) break;
        wrote = true;
        // Only after the send succeeded, and by the bytes sent, so a full ring loses no output.
        advance_output(s, piece.is_push, bytes.size());
        compact_output_if_needed(s);
    }
    return wrote;
}

bool RingLoop::set_up() {
    // Ring clients must log in when authentication is configured, unless the configuration exempts
    // rings.
    const bool auth_rings = rt_.auth_.has_value() && !rt_.config_.no_auth_ring;
    const int node = rt_.config_.numa_node;
    // Ring pages come from the selected node while the rings are made; the policy is restored
    // on every way out of the set-up.
    struct PolicyScope {
        int node;
        bool prefer;
        ~PolicyScope() {
            if (node >= 0) restore_memory_policy(node, prefer);
        }
    } policy{node, rt_.config_.numa_arena};
    // The result can be ignored, since each ring's pages are checked against the node once it
    // exists.
    if (node >= 0) (void)bind_memory_to_node(node);
    for (const auto& target : rt_.config_.polled_targets) {
        const auto* rc = std::get_if<RingConfig>(&target);
        if (rc == nullptr) continue;
        std::optional<ring::Mapping> m;
        if (rt_.config_.ring_hugetlb) {
            m = ring::Mapping::create_hugetlb(rc->path, rc->size, true);
            // errno tells a ring held by another server from a lack of huge pages, so it must be
            // read before any other call can change it.
            if (!m && errno == EBUSY) {
                log_linef(LogTo::err, "ring %s is in use by another running server\n",
                          rc->path.c_str());
                return false;
            }
            if (!m) {
                log_linef(LogTo::err,
                          "failed to create hugetlb ring %s (no hugetlbfs mount, or no huge pages "
                          "reserved -- see /proc/meminfo HugePages_Free)\n",
                          rc->path.c_str());
                return false;
            }
        } else {
            const std::uint64_t bytes = ring_region_bytes(rc->size);
            // Both directions get the same rounded size.
            m = ring::Mapping::create(rc->path, bytes, bytes, true);
            if (!m) {
                // Saved first because the permission check below calls lstat, which may overwrite
                // errno before strerror needs it.
                const int err = errno;
                if (err == EBUSY) {
                    log_linef(LogTo::err, "ring %s is in use by another running server\n",
                              rc->path.c_str());
                } else if (err == EACCES && ring_file_open_to_others(rc->path)) {
                    log_linef(LogTo::err, "ring %s must not be accessible by group or other users (use "
                              "chmod 600)\n",
                              rc->path.c_str());
                } else {
                    log_linef(LogTo::err, "failed to create ring %s: %s\n", rc->path.c_str(),
                              std::strerror(err));
                }
                return false;
            }
        }
        if (node >= 0 && !ring_pages_on_node(*m, node)) {
            log_linef(LogTo::err,
                      "ring %s could not be placed on NUMA node %d; refusing to run a remote ring -- "
                      "reserve memory (or huge pages) on that node\n",
                      rc->path.c_str(), node);
            return false;
        }
        log_linef(LogTo::out, "ring %s ready (%llu bytes/direction%s)\n", rc->path.c_str(),
                  static_cast<unsigned long long>(m->request_bytes),
                  m->header_bytes > ring::page_size() ? ", hugetlb" : "");
        // Pushes the line out even when stdout is a pipe, so a process waiting for it need not
        // wait for the buffer to fill.
        std::fflush(stdout);
        try {
            auto session = std::make_unique<RingSession>(std::move(*m), rt_.config_.unsolicited_output_bytes,
                                                         rt_.config_.transaction_buffer_bytes,
                                                         next_connection_id(), auth_rings);
            session->path = rc->path;
            // Kept in configuration order, which is also the order in which run serves the rings.
            rings_.push_back(std::move(session));
        } catch (const std::bad_alloc&) {
            log_line(LogTo::err, "unable to map ring client buffers\n");
            return false;
        }
    }
    return true;
}

// Hands the ring to a client that has raised the attach count. Whatever the previous client left
// behind, its registrations, session state, unread requests and unread replies, is dropped before
// the acknowledgement. Does nothing while the count is unchanged.
void RingLoop::check_attach(RingSession& r) {
    const std::uint64_t attach =
        r.mapping.word(ring::layout::kAttachCountOffset).load(std::memory_order_acquire);
    if (attach == r.attach_seen) return;
    rt_.leave_registries(r.session);
    // Plain writes are enough, because the new client spins on the acknowledgement before it reads
    // the positions, and the release store of that word publishes them.
    auto write_plain = [&](std::uint64_t offset, std::uint64_t value) {
        *reinterpret_cast<std::uint64_t*>(r.mapping.header + offset) = value;
    };
    // Moving the read position up to the write position skips old requests; pulling the reply
    // write position back to the read position drops old replies. Only words the server side owns
    // are changed.
    write_plain(ring::layout::kRequestReadOffset,
                r.mapping.word(ring::layout::kRequestWriteOffset).load(std::memory_order_acquire));
    write_plain(ring::layout::kReplyWriteOffset,
                r.mapping.word(ring::layout::kReplyReadOffset).load(std::memory_order_acquire));
    r.session.reset_as_new(next_connection_id());
    r.mapping.word(ring::layout::kAttachAckOffset).store(attach, std::memory_order_release);
    r.attach_seen = attach;
    // Rebuilt because the stream ends hold private copies of the positions. This can follow the
    // acknowledgement: the client may already be sending, but it moves neither word that the
    // server owns.
    r.request_consumer = ring::make_request_consumer(r.mapping);
    r.reply_producer = ring::make_reply_producer(r.mapping);
}

// Runs the complete requests in the session's input. The park context lets a blocking command
// register this session as waiting.
void RingLoop::process_input(RingSession& r) {
    EndpointSession& s = r.session;
    BlockingParkContext park{&rt_.blocked_, &s};
    const CommandExecutionOptions options = session_options(s, rt_.dispatch_, &s.close_after_flush, &park);
    if (s.push.wire_mode == kWireSbe) {
        std::uint64_t offset = 0;
        for (;;) {
            const std::uint64_t before = s.output.size();
            const std::uint64_t used = dispatch_sbe_command(s, rt_.store_, rt_.pubsub_, rt_.replication_,
                                                            s.input.view().substr(offset), options);
            // Zero means no further command could be taken. With 100 bytes buffered and commands
            // of 40 and 48, offset stops at 88 and the last 12 wait for a later record.
            if (used == 0) break;
            s.record_reply(before);
            // Run after each command, so clients blocked on what it just stored are served before
            // the next command can change it.
            rt_.blocked_.serve_ready(rt_.store_, rt_.replication_);
            offset += used;
            if (s.close_after_flush) break;
        }
        s.input.consume(offset);
        return;
    }
    // A blocked command still owes its reply; running later requests now would put their replies
    // ahead of it.
    if (s.parked) return;
    process_resp_input(s, nullptr, &s.close_after_flush, rt_.dispatch_, options, false);
}

// Returning true sends run back to the first ring; false lets it go on to the next one.
bool RingLoop::serve_ring(RingSession& r) {
    check_attach(r);
    EndpointSession& s = r.session;
    bool worked = flush_to_ring(s, r.reply_producer);
    // The connection closes only after its last reply is in the ring. From then on the check below
    // returns early on each pass.
    if (s.close_after_flush && s.all_output_written() && !s.push.overflowed) {
        s.push.overflowed = true;  // closed until the next attach
        return true;
    }
    // While output still waits for room no new request is taken, so a client that stops reading
    // replies also stops being served, and its output cannot pile up.
    if (s.push.overflowed || has_writable_output(s) || !s.takes_requests()) return worked;
    // Requests that arrived behind a blocked one run once it is answered, before the next record.
    if (s.push.wire_mode != kWireUndecided && has_complete_request(s)) {
        process_input(r);
        flush_to_ring(s, r.reply_producer);
        return true;
    }
    auto record = r.request_consumer.front();
    if (!record) {
        if (r.request_consumer.bad_record()) {
            // The client broke the record format: answer with a protocol error, drop what it has
            // published so far and keep the ring open for well-formed requests.
            r.request_consumer.discard_all();
            const std::uint64_t before = s.output.size();
            resp::append_error(s.output, "ERR Protocol error: invalid ring record");
            s.record_reply(before);
            // Clears the parse state, as the rest of a half-read request may have been among the
            // dropped records.
            s.parser.clear();
            flush_to_ring(s, r.reply_producer);
            return true;
        }
        return false;
    }
    const std::string_view payload(reinterpret_cast<const char*>(record->payload), record->length);
    // Copied into the session first, since the record is wiped and then released for the client to
    // overwrite.
    s.input.append(payload);
    // The record may carry a password (AUTH, HELLO): wipe it before handing the space back.
    secure_zero_memory(record->payload, record->length);
    r.request_consumer.pop();
    // A ring whose RESP clients must log in serves no SBE, which cannot (asked only while the
    // session's protocol is undecided, so a request pays nothing for it).
    if (s.push.wire_mode == kWireUndecided &&
        refuse_sbe_preamble(s, !s.auth_enabled, rt_.config_.enable_sbe, "ring " + r.path,
                            &s.close_after_flush)) {
        flush_to_ring(s, r.reply_producer);
        return true;
    }
    // With the protocol still open, the bytes stay in the session's input for the next record to
    // add to. It counts as work because a record was taken.
    if (!decide_wire_mode(s, rt_.config_.enable_sbe)) return true;
    process_input(r);
    flush_to_ring(s, r.reply_producer);
    return true;
}

// Having no listener configured counts as success. A set-up exception becomes false, which makes
// run give up before polling starts.
bool RingLoop::start_listener() {
    if (!rt_.config_.pubsub_listener) return true;
    try {
        listener_ = std::make_unique<PubSubListenerRuntime>(*rt_.config_.pubsub_listener,
                                                            rt_.config_.pubsub_listener_pattern);
    } catch (const std::exception& e) {
        log_linef(LogTo::err, "Pub/Sub listener setup failed: %s\n", e.what());
        return false;
    }
    log_linef(LogTo::out, "Pub/Sub listener connected to %s and subscribed to pattern '%s' over SBE\n",
              listener_->description().c_str(), rt_.config_.pubsub_listener_pattern.c_str());
    std::fflush(stdout);
    return true;
}

bool RingLoop::serve_listener() {
    if (!listener_) return false;
    try {
        return listener_->rebroadcast_one(rt_.pubsub_);
    } catch (const std::exception& e) {
        // A listener failure stops the whole server with result 1. Returning true makes run do one
        // more socket pass and then restart its loop, where it sees the cleared running flag.
        log_linef(LogTo::err, "Pub/Sub listener failed: %s\n", e.what());
        listener_.reset();
        rt_.result_ = 1;
        rt_.running_.store(false);
        return true;
    }
}

// False means the listener could not start. A later stop, even one caused by a listener failure,
// returns true and leaves its result in the runtime.
bool RingLoop::run() {
    if (!start_listener()) {
        rings_.clear();
        return false;
    }
    // Printed once every polled target is in place, the listener included, so the line names them all.
    log_linef(LogTo::out,
              "polled mode -- busy-polling %zu ordered server target(s)%s ahead of sockets (100%% CPU "
              "by design)\n",
              rings_.size(), listener_ ? " plus one Pub/Sub listener" : "");
    std::fflush(stdout);
    std::uint32_t idle = 0;
    for (;;) {
        if (!rt_.running_.load()) break;
        // When this reports work the pass starts over, so rings wait until it has nothing more to
        // do.
        if (rt_.follow_upstream()) {
            idle = 0;
            continue;
        }
        if (rt_.snapshot_.pump(rt_.state_.snapshots)) idle = 0;
        bool ring_worked = false;
        // With rings A and B, B is looked at only on a pass where A had no work.
        for (auto& r : rings_) {
            if (serve_ring(*r)) {
                ring_worked = true;
                break;
            }
        }
        // A republished message counts as work, and local subscribers' sockets are written at
        // once by a non-waiting socket pass.
        if (serve_listener()) {
            rt_.poll_step(0);
            ring_worked = true;
        }
        if (ring_worked) {
            idle = 0;
            continue;
        }
        ++idle;
        // Idle passes reach the sockets once in 64, at counts 64, 128 and so on, so that looking
        // at the rings stays cheap. Any work resets the count.
        if (idle % 64 == 0) rt_.poll_step(0);
        ring::Producer::spin_pause();
    }
    teardown();
    return true;
}

void RingLoop::teardown() {
    listener_.reset();
    // The registries may still refer to these sessions, so each one leaves before clear destroys
    // it.
    for (auto& r : rings_) rt_.leave_registries(r->session);
    rings_.clear();
}

}  // namespace skelda::core::detail
