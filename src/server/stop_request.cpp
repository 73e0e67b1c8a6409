#include "server/stop_request.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/log_line.h"
#include "scripting/script_stop.h"

namespace skelda::core::detail {

namespace {

std::atomic<bool>* g_running_flag = nullptr;
// The signal of the first request (0: none), and the engine whose script it met.
std::atomic<int> g_stop_signal{0};
std::atomic<const char*> g_interrupted_engine{nullptr};
std::atomic<bool> g_tick_armed{false};
// Ticks in a row that found a script still running (only the tick handler touches it).
std::atomic<unsigned> g_script_ticks{0};
pid_t g_server_process = 0;
pid_t g_server_thread = 0;
pthread_t g_server_pthread{};

const char* signal_name(int sig) noexcept { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

// A process-directed signal may land on a worker thread; the loop and the engines live on the
// server's thread, so the signal is sent on there. A forked save child (which a terminal's Ctrl-C
// reaches too) leaves it alone: it ends with its server.
bool handled_elsewhere(int sig) noexcept {
    if (::getpid() != g_server_process) return true;
    if (::gettid() == g_server_thread) return false;
    ::pthread_kill(g_server_pthread, sig);
    return true;
}

// Appends `text` to the buffer at `used`, as far as it fits (no library call that may lock).
void append(char* buffer, std::size_t size, std::size_t& used, std::string_view text) noexcept {
    for (char c : text) {
        if (used == size) return;
        buffer[used++] = c;
    }
}

[[noreturn]] void exit_with_script_running(const char* engine) noexcept {
    char line[256];
    std::size_t used = 0;
    append(line, sizeof line, used, kLogLinePrefix);
    append(line, sizeof line, used, "stop requested (");
    append(line, sizeof line, used, signal_name(g_stop_signal.load()));
    append(line, sizeof line, used, ") while a ");
    append(line, sizeof line, used, engine);
    append(line, sizeof line, used, " script was running: the script did not end within ");
    const char seconds = static_cast<char>('0' + StopSignals::kDeadlineSeconds);
    append(line, sizeof line, used, std::string_view(&seconds, 1));
    append(line, sizeof line, used, " s; exiting now\n");
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, used);
    // Status 0 as after every stop; the script is still on this thread's stack, so the process
    // ends here.
    ::_exit(0);
}

extern "C" void stop_on_signal(int sig) {
    if (handled_elsewhere(sig)) return;
    const int saved_errno = errno;
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, sig);
    if (g_running_flag != nullptr) g_running_flag->store(false);
    const char* engine = script_stop::request();
    const char* unset = nullptr;
    if (engine != nullptr) g_interrupted_engine.compare_exchange_strong(unset, engine);
    if (!g_tick_armed.exchange(true)) ::alarm(1);
    errno = saved_errno;
}

extern "C" void stop_tick(int sig) {
    if (handled_elsewhere(sig)) return;
    const int saved_errno = errno;
    if (g_tick_armed.load()) {
        if (const char* engine = script_stop::running_engine()) {
            if (g_script_ticks.fetch_add(1) + 1 >= StopSignals::kDeadlineSeconds) exit_with_script_running(engine);
            // Again, for a script that caught the first interruption.
            script_stop::request();
        } else {
            g_script_ticks.store(0);
        }
        ::alarm(1);
    }
    errno = saved_errno;
}

void install(int sig, void (*handler)(int), int flags, struct sigaction* old) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Each handler runs with the others held back, so they never interleave.
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGALRM);
    sa.sa_flags = flags;
    ::sigaction(sig, &sa, old);
}

}  // namespace

StopSignals::StopSignals(std::atomic<bool>& running) {
    g_running_flag = &running;
    g_stop_signal.store(0);
    g_interrupted_engine.store(nullptr);
    g_tick_armed.store(false);
    g_script_ticks.store(0);
    g_server_process = ::getpid();
    g_server_thread = ::gettid();
    g_server_pthread = ::pthread_self();
    script_stop::reset();
    // No SA_RESTART for the stop signals: they must interrupt the wait so the loop sees the
    // cleared flag at once. The tick restarts what it interrupts (teardown, a save's wait).
    install(SIGTERM, &stop_on_signal, 0, &old_term_);
    install(SIGINT, &stop_on_signal, 0, &old_int_);
    install(SIGALRM, &stop_tick, SA_RESTART, &old_alarm_);
}

StopSignals::~StopSignals() {
    g_tick_armed.store(false);
    ::alarm(0);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGALRM, &old_alarm_, nullptr);
    g_running_flag = nullptr;
}

bool StopSignals::signalled() noexcept { return g_stop_signal.load() != 0; }

void log_stop_request() {
    const int sig = g_stop_signal.load();
    if (sig == 0) return;
    if (const char* engine = g_interrupted_engine.load()) {
        log_linef(LogTo::out, "stop requested (%s) while a %s script was running: the script was ended with an error\n",
                  signal_name(sig), engine);
    }
    log_linef(LogTo::out, "stop requested (%s): stopping without a save\n", signal_name(sig));
}

}  // namespace skelda::core::detail
