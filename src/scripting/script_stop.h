#pragma once
// A stop request reaching the script that runs when it arrives. The server's signal handler calls
// request(); every engine marks each run with a RunningScript that names the engine and says how
// to interrupt it. The engines check nothing on their normal path: the interrupt installs their
// own hook (Lua's count hook, Luau's interrupt callback, MicroPython's pending exception, Jim's
// signal mark) only when a stop arrives, or rides a check the engine makes anyway (QuickJS's
// interrupt poll). An engine with no such means (Wren) passes no interrupt, and neither does one
// whose own poll reads requested() (QuickJS); for Wren the server's deadline then ends the process.
//
// Everything a signal handler reaches here is async-signal-safe: lock-free atomic loads and
// stores, and the engines' interrupts, which only store into their interpreter's state.
// Single-threaded: runs, requests and interrupts all happen on the server's thread.

#include <atomic>
#include <string_view>

namespace skelda::core::script_stop {

// Interrupts `engine`'s running script; called from a signal handler, so it may only store.
using Interrupt = void (*)(void* engine) noexcept;

// The message of the error that ends an interrupted script.
inline constexpr std::string_view kStoppedText = "script stopped: the server is shutting down";

// Marks one run for as long as it lives. A stop requested before the run starts interrupts it at
// once, so a script queued behind an interrupted one cannot run on either.
class RunningScript {
public:
    RunningScript(const char* engine_name, Interrupt interrupt, void* engine) noexcept;
    ~RunningScript();
    RunningScript(const RunningScript&) = delete;
    RunningScript& operator=(const RunningScript&) = delete;

    const char* engine_name() const noexcept { return engine_name_; }
    // Interrupts this run; nothing when its engine has no means (the stop deadline ends it).
    void interrupt() const noexcept;

private:
    const char* engine_name_;
    Interrupt interrupt_;
    void* engine_;
    const RunningScript* previous_;
};

// Records the stop and interrupts the running script, if any. Returns the running engine's name,
// null when no script runs. Async-signal-safe; a second call interrupts again (for a script that
// caught the first interruption).
const char* request() noexcept;
// Whether a stop was requested (the engines' hooks ask).
bool requested() noexcept;
// The name of the engine whose script runs now, or null. Async-signal-safe.
const char* running_engine() noexcept;
// Forgets a request: a new server run in the same process starts without one.
void reset() noexcept;

}  // namespace skelda::core::script_stop
