#pragma once
// The one snapshot stream of SKELDA.DUMPWORLD: a forked child writes a native snapshot into a
// pipe and pump() moves it into the session's output as a RESP3 streamed string ("$?\r\n",
// chunks ";<n>\r\n<bytes>\r\n", then ";0\r\n"), one chunk of at most 64 KiB at a time and only
// once everything before it has been written, so a slow client slows the child, not the server.
//
// States: idle (no session, no child), streaming (session, fd open), draining (session,
// pipe_closed: the child is still to be reaped), orphaned (no session, pipe_closed and orphaned:
// the connection went away; the child fails on the broken pipe and is reaped by pump()).

#include <cstdint>

namespace skelda::core {

class BackgroundSnapshots;
struct EndpointSession;

struct DumpWorldRuntime {
    // The state above, modified only by start(), pump() and detach(); the loop reads `session`
    // to tell the streamed connection.
    EndpointSession* session = nullptr;
    int fd = -1;
    std::uint64_t streamed_bytes = 0;
    bool pipe_closed = false;
    bool failed = false;
    bool orphaned = false;

    // Attaches a started stream to the session (sets its streaming flag, appends the header).
    void start(EndpointSession& s, int read_fd);
    // One step; true when it did something.
    bool pump(BackgroundSnapshots& children);
    // The loop does not sleep while a child waits to be reaped.
    bool waiting_for_child() const { return pipe_closed || orphaned; }
    // Whether the loop should poll the pipe for input now.
    bool wants_input() const;
    // The streamed session is going away: closes the pipe, and the child is reaped on its own.
    void detach(EndpointSession& s);
};

}  // namespace skelda::core
