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

}  // namespace detail
}  // namespace skelda::core
