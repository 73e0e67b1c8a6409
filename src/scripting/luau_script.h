#pragma once
// The Luau engine behind LUAU.EVAL, LUAU.EVALSHA and LUAU.SCRIPT.
//
// Invariants:
// - One main Luau state, made on first need and closed only by the destructor. Its global table,
//   every library table and the `redis`/`server` table are read-only (Luau's sandbox), so no run
//   can change what a later run finds.
// - Every run gets a fresh thread whose own global table falls back to the main globals; a
//   script's globals die with its thread. The main state's stack is the same after every command
//   as before it.
// - The cache maps the 40-digit lower-case SHA-1 of a body to the bytecode luau_compile made of
//   it; only bodies that compiled and test-loaded are filed, and only FLUSH removes entries.
// - Bodies are always compiled from source here; nothing a client sends is loaded as bytecode.
//
// Failure behaviour: every outcome of the three commands is one RESP2 reply appended to `out`;
// nothing is thrown to the caller for a script's own failures. Luau's memory is its own (the
// library's allocator), outside the server's ceiling; the nested commands a script runs are
// charged as usual, and their changes stay when the script fails later. A result that nests too
// deeply fails within Luau's fixed stack bound and becomes an error reply.
//
// The engine must not move while its main state exists: `redis.call` and `redis.pcall` hold its
// address.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "scripting/script_memory.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"

struct lua_State;

namespace skelda::core {

class Store;
struct LuauBridge;

class LuauEngine {
public:
    LuauEngine(Store& store, NestedCommandDispatch dispatch);
    ~LuauEngine();
    LuauEngine(const LuauEngine&) = delete;
    LuauEngine& operator=(const LuauEngine&) = delete;

    // `args` are the request's arguments after the command name; each appends one reply.
    void eval(std::span<const std::string_view> args, std::string& out);
    void eval_sha(std::span<const std::string_view> args, std::string& out);
    void script(std::span<const std::string_view> args, std::string& out);

    // The main state once made (for the fuzzer's instruction bound); null before.
    lua_State* main_state() const { return main_; }
    std::size_t cached_scripts() const { return cache_.size(); }

private:
    friend struct LuauBridge;

    SKELDA_SCRIPT_COMMAND_FRIENDS;
    // Every LUAU.EVAL and LUAU.SCRIPT LOAD compiles its body, cached or not.
    static constexpr bool kRecompilesKnownBodies = true;

    void ensure_vm();
    // ensure_vm, with the error reply when there is still no state.
    bool ready(std::string& out);
    // Compiles and test-loads `body` into its bytecode; on failure the error reply is in `out`.
    bool compile(std::string_view body, std::string& bytecode, std::string& out);
    // Empties the cache and collects what the scripts left.
    void flush();
    // The cache's bytecode counted against the engine's ceilings (script_shared::file_compiled).
    ScriptCacheCharge& cache_charge() noexcept { return cache_charge_; }
    void run(std::string_view bytecode, std::span<const std::string_view> keys,
             std::span<const std::string_view> argv, std::string& out);
    int redis_call_impl(lua_State* state, bool raise_on_error);

    Store& store_;
    script_shared::NestedCall nested_;  // the dispatch copy, argument views and reply buffer
    ScriptHeapMeter heap_;  // the state's allocator; made before the state
    lua_State* main_ = nullptr;
    int runner_ref_ = 0;  // registry reference of the protected runner, valid once main_ exists
    script_shared::ScriptCache<std::string> cache_;  // digest to bytecode
    ScriptCacheCharge cache_charge_{heap_};
    std::string result_;  // RESP2 form of the result of the run in progress
    // KEYS and ARGV of the run in progress; they point into the request, so they are empty
    // outside a run.
    std::span<const std::string_view> current_keys_;
    std::span<const std::string_view> current_argv_;
};

}  // namespace skelda::core
