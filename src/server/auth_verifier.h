#pragma once
// Password verification off the request thread. Argon2id costs a few hundred milliseconds per
// AUTH; run on the loop it would stall every client, so the loop hands (user, password) to one
// worker thread and parks the connection until the verdict comes back through an eventfd.
//
// Invariants:
//   (1) at most kMaxRunning verifications are queued or running on the worker at once;
//   (2) every submitted ticket yields exactly one result unless the verifier is destroyed first;
//   (3) the worker touches only its queue and AuthDatabase::verify_password (immutable data).
//
// Memory and failure: jobs hold a copy of the password, wiped as soon as it is verified or the
// verifier is destroyed. submit() refuses (false) when the worker is full; nothing is allocated
// on the hot path beyond the job itself. The constructor throws std::system_error when the
// eventfd or the thread cannot be made.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/unique_fd.h"

namespace skelda::core {

class AuthDatabase;

namespace detail {

class AuthVerifier {
public:
    static constexpr std::size_t kMaxRunning = 16;

    struct Result {
        std::uint64_t ticket = 0;
        bool verdict = false;
    };

    explicit AuthVerifier(const AuthDatabase& database);
    ~AuthVerifier();
    AuthVerifier(const AuthVerifier&) = delete;
    AuthVerifier& operator=(const AuthVerifier&) = delete;

    // Readable while results wait to be collected.
    [[nodiscard]] int notification_fd() const noexcept { return event_.get(); }
    // Queues one verification; false when kMaxRunning are already queued or running.
    [[nodiscard]] bool submit(std::uint64_t ticket, std::string_view username, std::string_view password);
    // Moves every finished result into `out` (appending) and clears the notification.
    void collect(std::vector<Result>& out);
    // Queued or running verifications.
    [[nodiscard]] std::size_t in_flight() const;

private:
    struct Job {
        std::uint64_t ticket = 0;
        std::string username;
        std::string password;
    };
    void run();
    static void wipe(Job& job) noexcept;

    const AuthDatabase& database_;
    UniqueFd event_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;      // guarded by mutex_
    std::vector<Result> done_;   // guarded by mutex_
    std::size_t in_flight_ = 0;  // guarded by mutex_
    bool stopping_ = false;      // guarded by mutex_
    std::thread worker_;
};

// The order in which waiting checks go to the worker; each connection waits on at most one at a
// time. A check numbered n for its connection (its round) goes ahead of waiting checks of higher
// rounds, so a new client's first AUTH is not held back by connections that keep retrying; and
// among equal rounds the first come goes first. But no check is passed over by more later ones
// than there were checks waiting when it came: it then goes next, so a stream of new connections
// cannot starve a connection's later check, which waits at most about twice its turn in a plain
// round-robin. Every operation walks the waiting checks (one per waiting connection), a few per
// verification.
template <class Item>
class VerificationQueue {
public:
    // Room for a burst of waiting checks is made once, so a flood's first checks allocate nothing.
    static constexpr std::size_t kReservedChecks = 64;
    VerificationQueue() { waiting_.reserve(kReservedChecks); }

    bool empty() const noexcept { return waiting_.empty(); }

    void push(Item item, std::uint32_t round) {
        waiting_.push_back(Waiting{std::move(item), round, waiting_.size(), 0});
    }

    // The next check for the worker; the queue must not be empty.
    Item pop() {
        std::size_t pick = waiting_.size();
        for (std::size_t i = 0; i < waiting_.size(); ++i) {
            if (waiting_[i].passed_over >= waiting_[i].patience) {
                pick = i;
                break;
            }
        }
        if (pick == waiting_.size()) {
            pick = 0;
            for (std::size_t i = 1; i < waiting_.size(); ++i) {
                if (waiting_[i].round < waiting_[pick].round) pick = i;
            }
        }
        for (std::size_t i = 0; i < pick; ++i) ++waiting_[i].passed_over;
        Item item = std::move(waiting_[pick].item);
        waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(pick));
        return item;
    }

    // Drops the waiting checks the predicate picks; returns how many.
    template <class Predicate>
    std::size_t erase_if(Predicate predicate) {
        return std::erase_if(waiting_, [&](const Waiting& w) { return predicate(w.item); });
    }

private:
    struct Waiting {
        Item item;
        std::uint32_t round = 0;
        std::uint64_t patience = 0;     // checks waiting when it came
        std::uint64_t passed_over = 0;  // later checks that went first
    };
    std::vector<Waiting> waiting_;  // in order of arrival
};

}  // namespace detail
}  // namespace skelda::core
