#pragma once
// The operator's stop request. SIGTERM and SIGINT clear the server's running flag and interrupt
// the script that runs, if any (its engine ends it with an error; the loop then stops as on any
// stop). A script that cannot be interrupted, or that catches the interruption, would hold the
// loop for good: from the request on, a one-second SIGALRM tick interrupts it again, and when
// the same run is still going at the second tick the process writes one line and exits at once.
//
// The handlers run on the server's thread (a signal that lands on another thread is passed on to
// it) and do only async-signal-safe work: atomic stores, the engines' interrupts, alarm, write
// and _exit.

#include <atomic>
#include <csignal>

namespace skelda::core::detail {

// Installs the handlers for one run and restores the previous ones (and cancels the tick) after
// it. Not nestable: one run at a time.
class StopSignals {
public:
    explicit StopSignals(std::atomic<bool>& running);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether a stop signal arrived during this run (also before the loop set the running flag).
    static bool signalled() noexcept;

    // The ticks a script may span after the request before the process exits.
    static constexpr unsigned kDeadlineSeconds = 2;
    static_assert(kDeadlineSeconds > 0 && kDeadlineSeconds < 10, "written as one digit");

private:
    struct sigaction old_term_ {};
    struct sigaction old_int_ {};
    struct sigaction old_alarm_ {};
};

// Logs, on the server's thread once the loop has ended, what a stop request met: the script it
// ended, then the stop line. Nothing when no stop signal arrived.
void log_stop_request();

}  // namespace skelda::core::detail
