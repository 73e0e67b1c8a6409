/*
 * Copies a child's snapshot from a pipe into one session's output and finishes the stream once the
 * child is reaped. After start(), repeated pump() calls each do one step: read a chunk when the
 * session has nothing left to write, or, after the pipe ends, collect the child's result. detach()
 * cuts the session loose at any point and leaves the reaping to later pump() calls.
 */
#include "server/dump_world_runtime.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>
#include <memory>

#include "persistence/background_snapshots.h"
#include "server/endpoint_session.h"
#include "foundation/log_line.h"

namespace skelda::core {
namespace {

constexpr std::size_t kChunkBytes = 65536;

// One buffer per thread, allocated on first use and overwritten by the next read.
char* chunk_buffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kChunkBytes]);
    return buffer.get();
}

// The cached front push counts as unwritten too, as it may be half sent.
bool everything_written(EndpointSession& s) {
    return s.next_reply >= s.replies.size() && s.active_queue().empty() && !s.push.front_cached;
}

}  // namespace

// Overwrites the session and descriptor without closing anything, so the previous stream must be
// over. The header gets no reply record here; it goes out under the next record made.
void DumpWorldRuntime::start(EndpointSession& s, int read_fd) {
    session = &s;
    fd = read_fd;
    streamed_bytes = 0;
    pipe_closed = failed = orphaned = false;
    s.streaming = true;
    s.output += "$?\r\n";
}

bool DumpWorldRuntime::wants_input() const {
    return session != nullptr && fd >= 0 && everything_written(*session);
}

bool DumpWorldRuntime::pump(BackgroundSnapshots& children) {
    if (session == nullptr) {
        // After detach() only the child is left; reaping it clears the flags that make
        // waiting_for_child() true.
        if (children.dump_running() && (children.reap_background_dump() & 0x100) != 0) {
            pipe_closed = false;
            orphaned = false;
            return true;
        }
        return false;
    }
    EndpointSession& s = *session;
    if (!everything_written(s)) return false;
    if (!pipe_closed) {
        char* buffer = chunk_buffer();
        const ssize_t n = ::read(fd, buffer, kChunkBytes);
        // Five bytes "hello" become ";5\r\nhello\r\n", recorded as one reply.
        if (n > 0) {
            const std::uint64_t start = s.output.size();
            char digits[24];
            const auto r = std::to_chars(digits, digits + sizeof digits, n);
            s.output += ';';
            s.output.append(digits, r.ptr);
            s.output += "\r\n";
            s.output.append(buffer, static_cast<std::size_t>(n));
            s.output += "\r\n";
            streamed_bytes += static_cast<std::uint64_t>(n);
            s.record_reply(start);
            return true;
        }
        // An interrupted read returns true so that the caller tries again; an empty pipe returns
        // false so that it can wait.
        if (n < 0 && errno == EINTR) return true;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // End of file and a read error both close the pipe, but only the error spoils the ending
        // below.
        if (n < 0) failed = true;
        ::close(fd);
        fd = -1;
        pipe_closed = true;
    }
    // Later calls come straight here while the child has not been reaped, because pipe_closed
    // skips the read.
    const std::uint16_t reaped = children.reap_background_dump();
    if ((reaped & 0x100) == 0) return false;
    session = nullptr;
    pipe_closed = false;
    // The terminator needs both a successful child and a pipe read without error.
    if ((reaped & 1) != 0 && !failed) {
        const std::uint64_t start = s.output.size();
        s.output += ";0\r\n";
        s.record_reply(start);
        s.close_after_flush = true;
        std::cout << kLogLinePrefix << "streamed " << streamed_bytes << " snapshot bytes\n" << std::flush;
    } else {
        // No terminator: the client sees a stream that ended early.
        s.push.overflowed = true;
        std::cerr << kLogLinePrefix << "streamed snapshot FAILED after " << streamed_bytes << " bytes\n";
    }
    return true;
}

void DumpWorldRuntime::detach(EndpointSession& s) {
    // The descriptor is already -1 if the pipe ended before the connection did.
    if (fd >= 0) ::close(fd);
    fd = -1;
    s.streaming = false;
    session = nullptr;
    pipe_closed = true;
    orphaned = true;
}

}  // namespace skelda::core
