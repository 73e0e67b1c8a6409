/*
 * Cuts the snapshot stream loose from its session; a second call finds no pipe to close.
 */
#include "server/seams.h"

#include <unistd.h>

#include "server/endpoint_session.h"

namespace skelda::core {

void SnapshotStreamSeam::detach(EndpointSession& s) {
    if (pipe_fd >= 0) ::close(pipe_fd);
    pipe_fd = -1;
    s.streaming = false;
    session = nullptr;
    end_of_pipe = true;
    orphan = true;
}

}  // namespace skelda::core
