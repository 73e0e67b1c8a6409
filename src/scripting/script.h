#pragma once
// The Lua 5.1 engine behind EVAL, EVALSHA and SCRIPT.
//
// One Lua state, made on the first compile or run and kept until the engine is destroyed. Each
// run has globals of its own over the shared, unreachable base (no script can change what
// another runs), and new globals are still refused. Scripts are cached by the SHA-1 of their
// body as dumped bytecode and run without a time, instruction or memory limit; Lua's own
// memory is not charged to the server's memory ceiling, the server commands that scripts run
// are.
//
// Failure behaviour: every outcome of eval, eval_sha and script is exactly one RESP2 reply
// appended to `out`; nothing is thrown for a script's own failures. A MaxMemoryExceeded inside a
// nested command becomes that command's OOM error reply (the command layer catches it); changes
// already made by earlier nested commands stay.
//
// The Lua functions registered in the state hold the engine's address: the engine must not move
// while the state exists (it can neither be copied nor moved).

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "command/execute.h"
#include "scripting/script_memory.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"

struct lua_State;

namespace skelda::core {

class Store;

namespace lua_script_text {
inline constexpr script_shared::ScriptCommandTexts kCommands{
    "ERR wrong number of arguments for 'eval' command",
    "ERR wrong number of arguments for 'evalsha' command",
    "ERR wrong number of arguments for 'script' command",
    "NOSCRIPT No matching script. Please use EVAL.",
};
inline constexpr std::string_view kCompilePrefix = "ERR Error compiling script (new function): ";
inline constexpr std::string_view kLoadPrefix = "ERR Error loading script: ";
inline constexpr std::string_view kUnknownError = "unknown error";
// Bodies are compiled as source text only: the bytecode loader trusts its input.
inline constexpr std::string_view kPrecompiledRefused = "precompiled chunks are not accepted";
inline constexpr std::string_view kLogPrefix = "skelda-core script (level ";
// What every run shares stays out of a script's reach (see script.cpp, "isolation of runs").
inline constexpr std::string_view kSharedEnvironment =
    "Script attempted to change the environment of a C function or of the thread";
inline constexpr std::string_view kSharedMetatable =
    "Script attempted to change a metatable shared with other scripts";
inline constexpr std::string_view kNoRegistry = "debug.getregistry is not available to scripts";
// Log lines of a collection outside any script whose finalisers raised (see collect_garbage).
inline constexpr const char* kFinaliserFailed = "a Lua finaliser failed during a collection: %s\n";
inline constexpr const char* kMoreFinalisersFailed = "%d more Lua finalisers failed during that collection\n";
inline constexpr std::string_view kCollectionOutOfMemory = "a Lua collection outside a script ran out of memory\n";
inline constexpr std::string_view kStateClosed =
    "the Lua state was closed after a collection it could not finish; the next script gets a new one\n";
}  // namespace lua_script_text

struct LuaBridge;

class ScriptEngine {
public:
    ScriptEngine(Store& store, NestedCommandDispatch dispatch);
    ~ScriptEngine();
    ScriptEngine(const ScriptEngine&) = delete;
    ScriptEngine& operator=(const ScriptEngine&) = delete;

    // `args` are the request's arguments after the command name; one reply is appended to `out`.
    void eval(std::span<const std::string_view> args, std::string& out);
    void eval_sha(std::span<const std::string_view> args, std::string& out);
    void script(std::span<const std::string_view> args, std::string& out);

    // Makes the state on first need; false when the library could not make one (retried by the
    // next command).
    bool ensure_vm();
    // Compiles `body` as Lua source into its dumped bytecode. On failure appends the compile
    // error reply and returns false.
    bool compile_to_bytecode(std::string_view body, std::string& compiled, std::string& out);
    // Runs a compiled form with KEYS and ARGV; appends its reply or its error reply.
    void run(const std::string& compiled, std::span<const std::string_view> keys,
             std::span<const std::string_view> argv, std::string& out);

    // The compile step of the shared command contract (script_shared::eval_command).
    bool compile(std::string_view body, std::string& compiled, std::string& out);
    // The cache's bytecode counted against the engine's ceilings (script_shared::file_compiled).
    ScriptCacheCharge& cache_charge() noexcept { return cache_charge_; }

    // For tests and the fuzzer: the number of cached scripts, and the state (null until made).
    std::size_t cached_scripts() const { return cache_.size(); }
    lua_State* lua_state() const { return state_; }

private:
    friend struct LuaBridge;

    // Runs one nested command with the Lua values on the stack as its arguments; pushes one
    // value (returns 1) or raises a Lua error.
    int redis_call_impl(lua_State* L, bool raise_on_error);
    // Puts back what a run may have changed in what every run shares.
    void end_of_run(lua_State* L);
    // A full collection outside any script, under protection: a finaliser a script left that
    // raises is logged and ends only its own call. A state that cannot finish the collection
    // (no memory for it, or thousands of failing finalisers) is closed; the cache, kept as
    // bytecode, stays, and the next script makes a new state.
    void collect_garbage();
    // One call of the whole collection or of the rest of one (see script.cpp); the library's
    // status, with the error value pushed when it is not 0.
    int protected_collection(bool whole);
    void close_state();

    // The library's collector defaults, restored after a run that changed them.
    static constexpr int kCollectorPause = 200;
    static constexpr int kCollectorStepMultiplier = 200;
    // Each failed attempt of a collection has used up one pending finaliser; a collection that
    // still fails after this many closes the state instead.
    static constexpr int kCollectionAttempts = 4096;

    Store& store_;
    script_shared::NestedCall nested_;  // the dispatch copy, argument views and reply buffer
    ScriptHeapMeter heap_;              // the state's allocator; made before the state
    lua_State* state_ = nullptr;
    int runner_ref_ = 0;  // registry reference of the eval_runner closure, made with the state
    script_shared::ScriptCache<std::string> cache_;
    ScriptCacheCharge cache_charge_{heap_};
    std::string result_;
    const std::string_view* keys_ = nullptr;
    std::uint64_t key_count_ = 0;
    const std::string_view* argv_ = nullptr;
    std::uint64_t arg_count_ = 0;
    bool collector_changed_ = false;  // set by the scripts' collectgarbage, cleared by end_of_run
    // Registry references of the run's globals and of the set of library views (see script.cpp,
    // "isolation of runs"); made with the state.
    int environment_ref_ = 0;
    int views_ref_ = 0;
    // Registry reference of the string "err", which a failed run's error table is read by
    // without allocating (no collection, and so no finaliser, can then run outside protection).
    int err_key_ref_ = 0;
    int full_collection_ref_ = 0;
    int finish_collection_ref_ = 0;
    // The coroutine a script resumed and that runs now (null: the main state), for a stop
    // request's hook; set and put back by the resume functions (see script.cpp).
    std::atomic<lua_State*> running_thread_{nullptr};
};

}  // namespace skelda::core
