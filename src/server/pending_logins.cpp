/*
 * Keeps clients in a doubly linked list threaded through their own loop fields, so adding and
 * removing one touch only its neighbours. Each change adjusts the ends, the count and the byte
 * total in the same call, and check_invariants() walks the links to recompute all three. While a
 * client is listed its held_bytes must change through recount(), because remove() subtracts
 * whatever that field holds by then.
 */
#include "server/pending_logins.h"

#include <stdexcept>
#include <string>

namespace skelda::core::detail {

void PendingLogins::add(Client& c, std::int64_t now_ms) {
    if (c.loop.pending) return;
    c.loop.pending = true;
    // The steady clock does not go back; a time before the newest's is taken as the newest's, so
    // the list stays in deadline order whatever the caller read.
    c.loop.accepted_ms = newest_ != nullptr && now_ms < newest_->loop.accepted_ms ? newest_->loop.accepted_ms
                                                                                   : now_ms;
    c.loop.older = newest_;
    c.loop.newer = nullptr;
    if (newest_ != nullptr) {
        newest_->loop.newer = &c;
    } else {
        oldest_ = &c;
    }
    newest_ = &c;
    ++size_;
    // Bytes recorded before the listing count as well, since recount() also sets held_bytes for
    // unlisted clients.
    bytes_ += c.loop.held_bytes;
}

void PendingLogins::remove(Client& c) {
    if (!c.loop.pending) return;
    if (c.loop.older != nullptr) {
        c.loop.older->loop.newer = c.loop.newer;
    } else {
        oldest_ = c.loop.newer;
    }
    if (c.loop.newer != nullptr) {
        c.loop.newer->loop.older = c.loop.older;
    } else {
        newest_ = c.loop.older;
    }
    c.loop.older = c.loop.newer = nullptr;
    c.loop.pending = false;
    --size_;
    bytes_ -= c.loop.held_bytes;
}

void PendingLogins::recount(Client& c, std::uint64_t held) {
    // With a total of 500, a client going from 100 to 250 makes it 650.
    if (c.loop.pending) bytes_ = bytes_ - c.loop.held_bytes + held;
    c.loop.held_bytes = held;
}

// A client forgotten here keeps its pending flag, so a later add() of it does nothing.
void PendingLogins::clear() noexcept {
    oldest_ = newest_ = nullptr;
    size_ = 0;
    bytes_ = 0;
}

void PendingLogins::check_invariants() const {
    auto fail = [](const char* what) { throw std::logic_error(std::string("pending logins: ") + what); };
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    const Client* previous = nullptr;
    for (const Client* c = oldest_; c != nullptr; c = c->loop.newer) {
        if (!c->loop.pending) fail("a listed client is not marked pending");
        if (c->loop.older != previous) fail("links do not mirror each other");
        if (previous != nullptr && c->loop.accepted_ms < previous->loop.accepted_ms)
            fail("accept times decrease");
        // This also ends the walk when the links form a loop.
        if (++count > size_) fail("more clients than counted");
        bytes += c->loop.held_bytes;
        previous = c;
    }
    if (previous != newest_) fail("the walk does not end at the newest");
    if (count != size_) fail("fewer clients than counted");
    if (bytes != bytes_) fail("bytes do not add up");
}

}  // namespace skelda::core::detail
