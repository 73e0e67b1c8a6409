#pragma once
// UPythonEngine: UPYTHON.EVAL, UPYTHON.EVALSHA and UPYTHON.SCRIPT on the embedded MicroPython.
//
// Invariants:
//  - the interpreter (one fixed 1 MiB collected heap taken with malloc) is made by the first
//    compile and lives until the destructor; its state is process-global, so at most one engine
//    holds it at a time (another engine's compile answers "could not initialize");
//  - the collector's roots for what the engine keeps (the module `redis`, the globals dictionary
//    and the keep-alive list of every cached function) live outside every object a script can
//    reach, so no script can make a cached function garbage while the cache still names it;
//  - the globals dictionary is emptied at the start of every run; the module `redis` and what
//    scripts attach to it persist for the interpreter's life, also after UPYTHON.SCRIPT FLUSH;
//  - automatic collection is on at the start of every compile and run: a script's gc.disable()
//    lasts until it ends;
//  - every entry into the interpreter sets the C stack bound and the interpreter's recursion
//    limit, so deep recursion in a script raises RuntimeError instead of overflowing the
//    server's stack.
// Failure behaviour: every outcome is one RESP2 reply appended to `out`; interpreter errors are
// caught at each entry and never cross into the server. The heap is not charged to the memory
// ceiling; when it is full a script fails with MemoryError and the heap does not grow.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "scripting/script_memory.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"

namespace skelda::core {

class Store;

class UPythonEngine {
public:
    UPythonEngine(Store& store, NestedCommandDispatch dispatch);
    ~UPythonEngine();
    UPythonEngine(const UPythonEngine&) = delete;
    UPythonEngine& operator=(const UPythonEngine&) = delete;

    void eval(std::span<const std::string_view> args, std::string& out);
    void eval_sha(std::span<const std::string_view> args, std::string& out);
    void script(std::span<const std::string_view> args, std::string& out);

    // The body of redis.call and redis.pcall; public for the built-in functions only.
    void* upy_redis_call_impl(std::size_t count, void* const* arguments, bool raise_on_error);

private:
    SKELDA_SCRIPT_COMMAND_FRIENDS;
    void ensure_vm();
    void* compile_body(std::string_view body, std::string& out);
    // compile_body in the shape the shared commands call.
    bool compile(std::string_view body, void*& function, std::string& out) {
        function = compile_body(body, out);
        return function != nullptr;
    }
    // Empties the cache and lets the collector have what only it kept alive.
    void flush();
    // A stop request: the interpreter's KeyboardInterrupt becomes pending (async-signal-safe).
    static void interrupt(void* engine) noexcept;
    void run(void* function, std::span<const std::string_view> keys, std::span<const std::string_view> argv,
             std::string& out);
    void reset_keep_alive();

    Store& store_;
    script_shared::NestedCall nested_;  // the dispatch copy, argument views and reply buffer
    bool started_ = false;
    ScriptHeapMeter meter_;  // counts the fixed heap against the engine's ceilings
    void* heap_ = nullptr;
    script_shared::ScriptCache<void*> cache_;
    std::vector<std::string> call_args_;  // a nested call's arguments, reused from call to call
};

}  // namespace skelda::core
