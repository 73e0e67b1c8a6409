/*
 * Checks passwords on one worker thread and hands back each verdict under its ticket. submit
 * queues a copy of the credentials, run takes jobs in arrival order, and verdicts gather in done_
 * until collect takes them. The mutex guards queue, results and count but is not held during a
 * verification, so submit and collect need not wait for one to end.
 */
#include "server/auth_verifier.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

#include "auth/auth.h"

namespace skelda::core::detail {

AuthVerifier::AuthVerifier(const AuthDatabase& database) : database_(database) {
    event_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!event_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
    // Started last, once the eventfd that run writes to is known to be valid.
    worker_ = std::thread([this] { run(); });
}

AuthVerifier::~AuthVerifier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& job : queue_) wipe(job);
        queue_.clear();
    }
    wake_.notify_all();
    // Waits out a verification already running; jobs still queued get no result.
    worker_.join();
}

// Whole capacity: a moved-from short string keeps its bytes in the inline buffer.
void AuthVerifier::wipe(Job& job) noexcept {
    secure_zero_memory(job.password.data(), job.password.capacity());
    job.password.clear();
}

bool AuthVerifier::submit(std::uint64_t ticket, std::string_view username, std::string_view password) {
    {
        std::lock_guard lock(mutex_);
        // The count includes the job being verified, which has left queue_: 15 queued and one
        // running already refuse the next.
        if (in_flight_ >= kMaxRunning) return false;
        Job job;
        job.ticket = ticket;
        job.username.assign(username);
        job.password.assign(password);
        queue_.push_back(std::move(job));
        wipe(job);
        ++in_flight_;
    }
    wake_.notify_one();
    return true;
}

void AuthVerifier::collect(std::vector<Result>& out) {
    std::uint64_t count = 0;
    // One read resets the counter, so three finished jobs need one call. Reading before taking
    // done_ means a result added later signals again; at worst a wake-up finds nothing.
    while (::read(event_.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mutex_);
    out.insert(out.end(), done_.begin(), done_.end());
    done_.clear();
}

std::size_t AuthVerifier::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

void AuthVerifier::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            wipe(queue_.front());
            queue_.pop_front();
        }
        bool verdict = false;
        try {
            verdict = database_.verify_password(job.username, job.password);
        } catch (...) {
            verdict = false;  // a verification that cannot run is a refusal, never a login
        }
        wipe(job);
        {
            std::lock_guard lock(mutex_);
            done_.push_back(Result{job.ticket, verdict});
            --in_flight_;
        }
        // Written after the result is in done_, so a woken reader can find it there.
        const std::uint64_t one = 1;
        while (::write(event_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace skelda::core::detail
