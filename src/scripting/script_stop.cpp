/*
 * Keeps a sticky stop flag and a pointer to the innermost live run; each run remembers the one it
 * covered, so nested runs form a stack. A run publishes itself before it reads the flag, while
 * request() sets the flag before it reads the pointer, so neither order of arrival loses a stop.
 */
#include "scripting/script_stop.h"

namespace skelda::core::script_stop {

namespace {

std::atomic<bool> g_requested{false};
std::atomic<const RunningScript*> g_running{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<const RunningScript*>::is_always_lock_free,
              "a signal handler may only touch lock-free atomics");

}  // namespace

RunningScript::RunningScript(const char* engine_name, Interrupt interrupt, void* engine) noexcept
    : engine_name_(engine_name), interrupt_(interrupt), engine_(engine), previous_(g_running.load()) {
    // Published before the check: a request between the two interrupts the run itself.
    g_running.store(this);
    if (g_requested.load()) this->interrupt();
}

// Runs must end in the reverse order of their start, or g_running would point at a destroyed
// object.
RunningScript::~RunningScript() { g_running.store(previous_); }

void RunningScript::interrupt() const noexcept {
    if (interrupt_ != nullptr) interrupt_(engine_);
}

const char* request() noexcept {
    g_requested.store(true);
    const RunningScript* running = g_running.load();
    if (running == nullptr) return nullptr;
    running->interrupt();
    return running->engine_name();
}

bool requested() noexcept { return g_requested.load(std::memory_order_relaxed); }

const char* running_engine() noexcept {
    const RunningScript* running = g_running.load();
    return running != nullptr ? running->engine_name() : nullptr;
}

void reset() noexcept { g_requested.store(false); }

}  // namespace skelda::core::script_stop
