#pragma once
// The JavaScript engine behind QUICKJS.EVAL, QUICKJS.EVALSHA and QUICKJS.SCRIPT (quickjs-ng).
//
// Invariants:
// - One runtime and one context, made on first need and freed only by the destructor (context
//   first). The global object is never reset: what a script leaves there is seen by later
//   scripts, SCRIPT FLUSH included.
// - A body is compiled once, as the body of a function expression that is called at once, into
//   serialized bytecode kept under the 40-digit lower-case SHA-1 of the body; only bytecode the
//   engine wrote itself is ever read back.
// - Values cross between RESP2 and JavaScript within kMaxNesting levels of arrays; a deeper
//   result (an array that contains itself included) becomes an error reply.
//
// Failure behaviour: every outcome is one RESP2 reply appended to `out`. The runtime's memory is
// capped at 64 MiB and its stack at 256 KiB, both outside the server's ceiling; exhausting either
// raises an exception in the script, and the runtime stays usable. Nested commands' changes stay
// when a script fails later.

#include <span>
#include <string>
#include <string_view>

#include "command/execute.h"
#include "scripting/script_memory.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"

struct JSRuntime;
struct JSContext;

namespace skelda::core {

class Store;

class QuickJsEngine {
public:
    QuickJsEngine(Store& store, NestedCommandDispatch dispatch);
    ~QuickJsEngine();
    QuickJsEngine(const QuickJsEngine&) = delete;
    QuickJsEngine& operator=(const QuickJsEngine&) = delete;

    void eval(std::span<const std::string_view> args, std::string& out);
    void eval_sha(std::span<const std::string_view> args, std::string& out);
    void script(std::span<const std::string_view> args, std::string& out);

    // Runs one nested command (name first); false, and nothing run, when scripts may not call
    // it. The reply stays in nested_reply() until the next nested call.
    bool invoke(std::span<const std::string> args);
    const std::string& nested_reply() const { return nested_.reply(); }

    static constexpr int kMaxNesting = 1000;

    // The runtime once made (for the fuzzer's interrupt handler); null before.
    JSRuntime* runtime() const { return runtime_; }
    std::size_t cached_scripts() const { return scripts_.size(); }

private:
    SKELDA_SCRIPT_COMMAND_FRIENDS;
    void ensure_vm();
    // Freezes what every script shares (kLockdownSource); false when the context cannot be.
    bool lock_down();
    bool compile(std::string_view body, std::string& bytecode, std::string& out);
    // Empties the cache and collects what the scripts left.
    void flush();
    // The cache's bytecode counted against the engine's ceilings (script_shared::file_compiled).
    ScriptCacheCharge& cache_charge() noexcept { return cache_charge_; }
    bool run(std::string_view bytecode, std::span<const std::string_view> keys,
             std::span<const std::string_view> argv, std::string& out);

    Store& store_;
    script_shared::NestedCall nested_;  // the dispatch copy, argument views and reply buffer
    ScriptHeapMeter heap_;  // the runtime's allocator; made before the runtime
    JSRuntime* runtime_ = nullptr;
    JSContext* context_ = nullptr;
    script_shared::ScriptCache<std::string> scripts_;
    ScriptCacheCharge cache_charge_{heap_};
};

}  // namespace skelda::core
