#pragma once
// The socket connections that still owe a login (an auth file is configured and they have not
// authenticated) or a TLS handshake, oldest first, and the memory they hold together.
//
// Every such connection is given the same time from its accept, so accept order is deadline
// order: the oldest is the one due first, and the one to give up first when strangers together
// hold too much. Both take a look at one end of the list only, and adding or removing a
// connection is a relink: the loop's cost stays that of the connections it serves.
//
// Invariants:
//   (1) from oldest() the `newer` links visit every listed client once, in non-decreasing
//       loop.accepted_ms, and `older` links mirror them;
//   (2) a client is listed exactly while its loop.pending is set;
//   (3) bytes() is the sum of loop.held_bytes over the listed clients, size() their number.
// The list owns nothing: a client leaves it (remove()) before it is destroyed.

#include <cstddef>
#include <cstdint>

#include "server/endpoint_session.h"

namespace skelda::core::detail {

class PendingLogins {
public:
    // Lists `client` as the newest, accepted at `now_ms` (not before the newest's time).
    void add(Client& client, std::int64_t now_ms);
    // Unlists it; nothing when it is not listed.
    void remove(Client& client);
    // Records what the client now holds (loop.held_bytes), keeping bytes() in step.
    void recount(Client& client, std::uint64_t held);
    Client* oldest() const noexcept { return oldest_; }
    std::uint64_t bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }
    // Forgets every client without touching them (the loop's teardown).
    void clear() noexcept;

    // Throws std::logic_error when an invariant above does not hold.
    void check_invariants() const;

private:
    Client* oldest_ = nullptr;
    Client* newest_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace skelda::core::detail
