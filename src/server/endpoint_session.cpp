/*
 * Keeps a connection's outgoing bytes and writes them to its socket, plain or TLS, in the order
 * they were produced. Replies are appended to one output buffer and marked by end offsets, large
 * values may be sent by reference from outside it, and pushed messages wait in a queue of their
 * own; sequence numbers merge the streams. write_client() drives it all: has_writable_output()
 * loads the front push, next_output_piece() picks the bytes, and advance_output() credits what was
 * sent. Compaction then drops written bytes, and backpressure pauses reading from a client whose
 * unsent output grows too large.
 */
#include "server/endpoint_session.h"

#include <sys/uio.h>

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "foundation/log_line.h"

namespace skelda::core {

namespace {
constexpr std::uint64_t kCompactThreshold = 65536;
}

// With defer_buffers set nothing is mapped yet, and map_deferred_buffers() must succeed before the
// buffers are used. Otherwise a failed mapping throws.
EndpointSession::EndpointSession(std::uint64_t unsolicited_bytes, std::uint64_t transaction_bytes,
                                 std::uint64_t id, bool auth_enabled_flag, bool defer_buffers)
    : auth_enabled(auth_enabled_flag),
      auth_required(auth_enabled_flag),
      authenticated(!auth_enabled_flag),
      client_id_(id),
      unsolicited_bytes_(unsolicited_bytes),
      transaction_bytes_(transaction_bytes) {
    if (!defer_buffers && !map_deferred_buffers()) throw std::bad_alloc();
}

bool EndpointSession::map_deferred_buffers() {
    if (!buffers_deferred_) return true;
    try {
        // An earlier call may have mapped the queue and then failed on the transaction buffer, so
        // a retry keeps the queue it has.
        if (!push.queue.mapped()) push.queue.map(unsolicited_bytes_);
        transaction.buffer = detail::TransactionBuffer(transaction_bytes_);
    } catch (const std::bad_alloc&) {
        return false;
    }
    buffers_deferred_ = false;
    return true;
}

EndpointSession::~EndpointSession() = default;

// `before` is the output size from before the reply was appended. Output growing from 10 to 25
// bytes adds a record ending at 25; a reply that appended nothing gets no record and uses up no
// sequence number.
void EndpointSession::record_reply(std::uint64_t before) {
    if (output.size() == before) return;
    replies.push_back(ReplyRecord{push.next_sequence, output.size()});
    ++push.next_sequence;
}

// Readies a used session for another connection while keeping its mapped buffers. Any field that
// carries state from one client to the next has to be reset here, or the new client inherits it.
void EndpointSession::reset_as_new(std::uint64_t id) {
    push.wire_mode = kWireUndecided;
    resp_version = resp::Version::kResp2;
    client_id_ = id;
    // Login state starts again from the server's setting, not from what the previous client
    // reached.
    auth_required = auth_enabled;
    authenticated = !auth_enabled;
    user.clear();
    client_name.clear();
    library_name.clear();
    library_version.clear();
    close_after_flush = false;
    parser.clear();
    input.clear();
    output.clear();
    arguments.clear();
    output_written = 0;
    references.clear();
    replies.clear();
    next_reply = 0;
    push.queue.clear();
    // The cache points at the front record's payload, so it must go when the queue is emptied.
    push.clear_front_cache();
    // Numbering starts at 1, which lets check_invariants() use 0 for "no reply seen yet".
    push.next_sequence = 1;
    push.overflowed = false;
    push.channel_count = 0;
    push.pattern_count = 0;
    parked.reset();
    firehose = false;
    streaming = false;
    firehose_queue.reset();
    transaction.buffer.clear();
    transaction.in_multi = false;
    transaction.dirty = false;
    transaction.registered = false;
    transaction.abort_reason = 0;
}

void EndpointSession::check_invariants() const {
    auto fail = [](const char* what) { throw std::logic_error(std::string("endpoint session: ") + what); };
    if (next_reply > replies.size()) fail("next_reply past the reply records");
    if (output_written > output.size()) fail("output_written past the output");
    std::uint64_t last = 0;
    std::uint64_t last_sequence = 0;
    for (const auto& r : replies) {
        if (r.end < last) fail("reply ends decrease");
        if (r.end > output.size()) fail("reply end past the output");
        if (last_sequence != 0 && r.sequence <= last_sequence) fail("reply sequence numbers do not increase");
        last = r.end;
        last_sequence = r.sequence;
    }
    const std::uint64_t covered = replies.empty() ? 0 : replies.back().end;
    // Ends do not decrease, so the last one tells how far the records reach. Bytes beyond it would
    // not be offered for writing.
    if (output_written < output.size() && covered < output.size())
        fail("unwritten bytes outside any reply record");
    const auto& refs = references.items;
    if (references.next > refs.size()) fail("next reference past the references");
    std::uint64_t unwritten = 0;
    for (std::size_t i = references.next; i < refs.size(); ++i) {
        if (i > references.next && refs[i].at < refs[i - 1].at) fail("reference positions decrease");
        if (refs[i].at < output_written) fail("unwritten reference before the written output");
        // A reference lies strictly before the end of its reply, so finishing a reference never
        // finishes the reply. advance_output() relies on this.
        if (refs[i].at >= covered) fail("reference outside any reply record");
        unwritten += refs[i].size;
    }
    if (references.pending() && references.written >= refs[references.next].size)
        fail("a written reference still pending");
    // While a reference is half sent, output_written stays at its position; otherwise the rest of
    // it could not be found again.
    if (references.pending() && references.written != 0 && refs[references.next].at != output_written)
        fail("a reference begun away from the written output");
    // Two pending references of 100 and 50 bytes with 30 of the first sent must be counted as 120.
    if (unwritten - (references.pending() ? references.written : 0) != references.unwritten_bytes)
        fail("unwritten reference bytes miscounted");
}

// Call this before next_output_piece(), which looks only at the cached front push and not at the
// queue.
bool has_writable_output(EndpointSession& session) {
    auto& push = session.push;
    if (!push.front_cached) {
        if (const auto record = session.active_queue().front()) {
            push.front_cached = true;
            push.front_sequence = record->sequence;
            push.front_length = record->payload.size();
            push.front_payload = record->payload.data();
        }
    }
    return session.next_reply < session.replies.size() || push.front_cached;
}

// Returns the next contiguous bytes to send, or an empty piece. With replies 3, 4 and 6 ending at
// 10, 25 and 40 and a push numbered 5, joining gives bytes 0 to 25, then the push, then bytes 25
// to 40.
OutputPiece next_output_piece(EndpointSession& session, bool join_replies) {
    auto& push = session.push;
    const bool have_reply = session.next_reply < session.replies.size();
    if (push.front_cached &&
        (!have_reply || push.front_sequence < session.replies[session.next_reply].sequence)) {
        return OutputPiece{
            std::string_view(push.front_payload + push.front_written, push.front_length - push.front_written),
            true};
    }
    if (!have_reply) return OutputPiece{};
    std::size_t last = session.next_reply;
    if (join_replies) {
        while (last + 1 < session.replies.size() &&
               (!push.front_cached || session.replies[last + 1].sequence < push.front_sequence)) {
            ++last;
        }
    }
    std::uint64_t end = session.replies[last].end;
    if (end > session.output.size()) end = session.output.size();
    const std::uint64_t from = session.output_written;
    if (end < from) end = from;
    const ReplyReferences& refs = session.references;
    // A reference takes no room in the output; it is sent when writing reaches its position. For
    // 100 output bytes and a 1000-byte reference at 40, the pieces are bytes 0 to 40, the
    // reference, then bytes 40 to 100.
    if (refs.pending()) {
        const ReplyReference& r = refs.items[refs.next];
        if (r.at == from) return OutputPiece{std::string_view(r.data + refs.written, r.size - refs.written), false};
        if (r.at < end) end = r.at;
    }
    return OutputPiece{std::string_view(session.output.data() + from, end - from), false};
}

// `is_push` must come from the piece that was sent, and n must not exceed that piece's size.
void advance_output(EndpointSession& session, bool is_push, std::uint64_t n) {
    auto& push = session.push;
    if (is_push) {
        push.front_written += n;
        if (push.front_written >= push.front_length) {
            // The record is popped only once fully sent, because the cached payload pointer refers
            // to it until then.
            session.active_queue().pop_front(push.front_length);
            push.clear_front_cache();
        }
        return;
    }
    ReplyReferences& refs = session.references;
    // The same test as in next_output_piece(), so the bytes are credited to the source they were
    // taken from.
    if (refs.pending() && refs.items[refs.next].at == session.output_written) {
        ReplyReference& r = refs.items[refs.next];
        refs.written += n;
        refs.unwritten_bytes -= n;
        if (refs.written >= r.size) {
            r.pin.reset();  // written: the block goes back to its owner now, not at compaction
            ++refs.next;
            refs.written = 0;
        }
        return;  // the reference lies inside its reply, which is not complete yet
    }
    session.output_written += n;
    // A joined piece can finish several replies at once: with ends 10, 25 and 40, writing 25 bytes
    // moves next_reply on by two.
    while (session.next_reply < session.replies.size() &&
           session.output_written >= session.replies[session.next_reply].end) {
        ++session.next_reply;
    }
}

void compact_output_if_needed(EndpointSession& session) {
    const std::uint64_t written = session.output_written;
    if (written == 0) return;
    // Pending references lie before the end of the output, so once that end is reached none is
    // left to send.
    if (written >= session.output.size()) {
        session.output.clear();
        session.output_written = 0;
        session.replies.clear();
        session.next_reply = 0;
        session.references.clear();
        return;
    }
    const std::uint64_t unwritten = session.output.size() - written;
    // Erasing moves the unwritten tail, so it waits until at least as many bytes are dropped as
    // are moved. With 100000 written and 150000 left nothing happens; with 160000 written and
    // 90000 left the front is erased.
    if (written < kCompactThreshold || written < unwritten) return;
    session.output.erase(0, written);
    // Offsets count from the start of the output and must all shift by the same amount: an end of
    // 170000 becomes 10000 after 160000 bytes are erased.
    for (std::size_t i = session.next_reply; i < session.replies.size(); ++i)
        session.replies[i].end -= written;
    session.replies.erase(session.replies.begin(),
                          session.replies.begin() + static_cast<std::ptrdiff_t>(session.next_reply));
    session.next_reply = 0;
    session.output_written = 0;
    auto& refs = session.references;
    // A half-sent reference sits exactly at the old output_written, so it lands on 0 together with
    // it. refs.written is kept, and sending resumes in the middle.
    for (std::size_t i = refs.next; i < refs.items.size(); ++i) refs.items[i].at -= written;
    refs.items.erase(refs.items.begin(), refs.items.begin() + static_cast<std::ptrdiff_t>(refs.next));
    refs.next = 0;
}

void map_deferred_buffers_or_close(EndpointSession& s) {
    if (s.map_deferred_buffers()) return;
    // The flag doubles as a guard against repeating the message: a session already set to close
    // logs nothing.
    if (!s.close_after_flush) log_line(LogTo::err, "unable to map client buffers\n");
    s.close_after_flush = true;
}

namespace {
// Two marks keep reading from flapping. With 1000 and 250, reading pauses at 1000 pending bytes,
// stays paused at 600 and resumes at 250.
void apply_read_backpressure(Client& client, std::uint64_t high, std::uint64_t low) {
    if (high == 0) {
        client.reads_paused = false;
        return;
    }
    EndpointSession& s = client.session;
    const std::uint64_t queued = s.active_queue().payload_bytes();
    // Counts unsent output, unsent reference bytes and queued pushes less the sent part of the
    // front one. The comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t pending = (s.output.size() - s.output_written) + s.references.unwritten_bytes +
                                  (s.push.front_written > queued ? 0 : queued - s.push.front_written);
    if (!client.reads_paused) {
        if (pending >= high) client.reads_paused = true;
    } else if (pending <= low) {
        client.reads_paused = false;
    }
}
}  // namespace

void update_read_backpressure(Client& client, const ServerConfig& config) {
    const std::uint64_t high = config.output_high_water;
    // Before login the replies a peer leaves unread are bounded by far less than a logged-in
    // client's: they are all NOAUTH errors and HELLO maps, and a stranger must not pile them up.
    if (!client.session.logged_in() && (high == 0 || high > kPreLoginOutputBytes)) [[unlikely]] {
        apply_read_backpressure(client, kPreLoginOutputBytes, kPreLoginOutputBytes / 4);
        return;
    }
    // Also reached before login when the configured mark is already no higher than the pre-login
    // one.
    apply_read_backpressure(client, high, config.output_low_water);
}

namespace {

// The array lives on the stack, and writev() rejects more than IOV_MAX entries, which is 1024 on
// Linux.
constexpr int kMaxGatheredPieces = 128;

// One writev of the pieces the writer would send in turn: pushed records and runs of replies in
// sequence order, starting with `first`. A subscriber that received many messages in one pass
// then costs one system call instead of one per message. Reply bytes sent by reference are pieces
// of their own between the output bytes around them.
ssize_t send_gathered(EndpointSession& s, int fd, const OutputPiece& first) {
    iovec pieces[kMaxGatheredPieces];
    int count = 0;
    // False once the array is full: nothing may follow a piece that did not fit.
    auto add = [&](const char* data, std::size_t size) {
        // An empty piece takes no slot and does not count as failing to fit.
        if (size == 0) return true;
        if (count >= kMaxGatheredPieces) return false;
        pieces[count].iov_base = const_cast<char*>(data);
        pieces[count].iov_len = size;
        ++count;
        return true;
    };
    add(first.bytes.data(), first.bytes.size());
    const std::vector<ReplyReference>& refs = s.references.items;
    // These are local cursors. The session itself does not change until consume_output() learns
    // how much the kernel accepted.
    std::size_t ref = s.references.next;
    // The replies after the first piece, by their end offsets, and the pushes after it.
    std::size_t reply = s.next_reply;
    std::uint64_t reply_from = s.output_written;
    if (!first.is_push) {
        if (ref < refs.size() && refs[ref].at == reply_from)
            ++ref;  // the first piece was this reference (or its rest)
        else
            reply_from += first.bytes.size();
        while (reply < s.replies.size() && s.replies[reply].end <= reply_from) ++reply;
    }
    bool full = false;
    // Lays out output bytes up to `to`, with the references among them. A reference exactly at
    // `to` is left for the next reply, to which it belongs.
    auto add_output_until = [&](std::uint64_t to) {
        while (reply_from < to) {
            if (ref < refs.size() && refs[ref].at == reply_from) {
                if (!add(refs[ref].data, refs[ref].size)) return false;
                ++ref;
                continue;
            }
            const std::uint64_t stop = ref < refs.size() && refs[ref].at < to ? refs[ref].at : to;
            if (!add(s.output.data() + reply_from, stop - reply_from)) return false;
            reply_from = stop;
        }
        return true;
    };
    // If the first piece was a push, the queue visit meets that same record first and must pass
    // over it once.
    bool skipped_front = !first.is_push;
    auto add_replies_before = [&](std::uint64_t sequence) {
        if (full) return;
        // Replies numbered before the push are contiguous in the output, so one end offset covers
        // the whole run.
        std::uint64_t end = reply_from;
        while (reply < s.replies.size() && s.replies[reply].sequence < sequence) end = s.replies[reply++].end;
        if (end > s.output.size()) end = s.output.size();
        if (!add_output_until(end)) full = true;
    };
    s.active_queue().visit([&](const detail::UnsolicitedOutputQueue::Record& record) {
        if (!skipped_front) {  // the first piece was this record (or its rest)
            skipped_front = true;
            return true;
        }
        add_replies_before(record.sequence);
        if (full || !add(record.payload.data(), record.payload.size())) {
            full = true;
            return false;
        }
        return count < kMaxGatheredPieces;
    });
    // Adds the replies numbered after the last push. If the visit stopped because the array filled
    // up, add() refuses here and nothing is put out of order.
    add_replies_before(UINT64_MAX);
    if (count == 1) return ::send(fd, first.bytes.data(), first.bytes.size(), 0);
    return ::writev(fd, pieces, count);
}

// Marks n written bytes, piece by piece in the order send_gathered laid them out.
void consume_output(EndpointSession& s, std::uint64_t n) {
    // The kernel may take only part of the pieces. With pieces of 100, 50 and 200 bytes and n =
    // 120, the first is finished and 20 bytes of the second are credited. has_writable_output()
    // loads the next push whenever one has been popped.
    while (n > 0 && has_writable_output(s)) {
        const OutputPiece piece = next_output_piece(s, true);
        const std::uint64_t step = std::min<std::uint64_t>(n, piece.bytes.size());
        if (step == 0) return;
        advance_output(s, piece.is_push, step);
        n -= step;
    }
}

}  // namespace

// Writes until the output is empty or the socket would block. False means the connection is to be
// closed; true means it stays open, possibly with output left for a later call.
bool write_client(Client& client, const ServerConfig& config) {
    EndpointSession& s = client.session;
    auto settle = [&] {
        compact_output_if_needed(s);
        update_read_backpressure(client, config);
    };
    for (;;) {
        if (!has_writable_output(s)) {
            settle();
            return !client.close_requested;
        }
        OutputPiece piece = next_output_piece(s, true);
        if (client.tls) {
            if (client.tls_pending_write != 0) {
                // OpenSSL wants a retried write with the same length; the bytes may have moved.
                const OutputPiece kind_piece =
                    piece.is_push == client.tls_pending_is_push ? piece : OutputPiece{};
                // The interrupted write must still come first and still be long enough. If 300
                // bytes were pending and more replies have since joined them to make 450, only the
                // first 300 are offered again.
                if (kind_piece.bytes.size() < client.tls_pending_write) return false;
                piece.bytes = kind_piece.bytes.substr(0, client.tls_pending_write);
            }
            ::ERR_clear_error();
            // The result below is judged by errno and OpenSSL's error queue, so values left by an
            // earlier call would be misread as this one's.
            errno = 0;
            std::size_t written = 0;
            const int rc = ::SSL_write_ex(client.tls.get(), piece.bytes.data(), piece.bytes.size(), &written);
            if (rc == 1) {
                client.tls_write_wants_write = true;
                client.tls_pending_write = 0;
                if (written == 0) return false;
                advance_output(s, piece.is_push, written);
                update_read_backpressure(client, config);
                continue;
            }
            auto remember = [&] {
                // Keeps the length of the first attempt while the same write is retried.
                if (client.tls_pending_write == 0) {
                    client.tls_pending_write = piece.bytes.size();
                    client.tls_pending_is_push = piece.is_push;
                }
            };
            const int err = ::SSL_get_error(client.tls.get(), rc);
            // TLS needs bytes from the peer before this write can go on, so waiting for the socket
            // to become writable would not help.
            if (err == SSL_ERROR_WANT_READ) {
                remember();
                client.tls_write_wants_write = false;
                settle();
                return true;
            }
            if (err == SSL_ERROR_WANT_WRITE || (err == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
                remember();
                client.tls_write_wants_write = true;
                settle();
                return true;
            }
            if (err == SSL_ERROR_SYSCALL && errno == EINTR) {
                remember();
                continue;
            }
            return false;
        }
        const ssize_t n = send_gathered(s, client.fd.get(), piece);
        if (n > 0) {
            // The gathered write may span pushes, replies and references, so its count is split
            // among them; the TLS path sends one piece and credits it directly.
            consume_output(s, static_cast<std::uint64_t>(n));
            update_read_backpressure(client, config);
            continue;
        }
        if (n == 0) return false;
        // The socket is full: the rest stays queued, and true keeps the connection for another
        // call.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            settle();
            return true;
        }
        if (errno == EINTR) continue;
        return false;
    }
}

}  // namespace skelda::core
