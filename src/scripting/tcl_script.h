#pragma once
// TclEngine: TCL.EVAL, TCL.EVALSHA and TCL.SCRIPT on one Jim Tcl interpreter.
//
// Invariants:
//  - the interpreter is null until the first TCL.EVAL or TCL.SCRIPT LOAD that passes its argument
//    checks, and once made lives until the destructor; it is shared by every script and never
//    reset (globals, procedures and replaced commands stay, also after TCL.SCRIPT FLUSH);
//  - every cache entry holds one reference on its body object, in which Jim keeps the parsed
//    script, so a cached body is parsed once; a body that does not parse is never cached;
//  - the interpreter has Jim's core commands and the stdlib and tclcompat extensions, minus every
//    command that reaches files, the environment or other processes (exit, source, popen, puts,
//    env, package) and minus the ::env copy of the environment;
//  - a nested call runs with the nested options of the dispatch copy; the call buffers belong to
//    the one call in progress.
// Failure behaviour: every outcome is one RESP2 reply appended to `out`; nothing is thrown for a
// script's own failures. Interpreter memory is not charged to the memory ceiling; a
// MaxMemoryExceeded of a nested command is already an error reply when it reaches the script.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "command/execute.h"
#include "scripting/script_memory.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"

struct Jim_Interp;
struct Jim_Obj;

namespace skelda::core {

class Store;

class TclEngine {
public:
    TclEngine(Store& store, NestedCommandDispatch dispatch);
    ~TclEngine();
    TclEngine(const TclEngine&) = delete;
    TclEngine& operator=(const TclEngine&) = delete;

    void eval(std::span<const std::string_view> args, std::string& out);
    void eval_sha(std::span<const std::string_view> args, std::string& out);
    void script(std::span<const std::string_view> args, std::string& out);

    // The body of the Tcl command `redis`; public for the command procedure only.
    int redis_command(Jim_Interp* interp, int argc, Jim_Obj* const* argv);

private:
    // The shared EVALSHA runs a cached script through run().
    template <class Engine, class Compiled>
    friend void script_shared::eval_sha_command(Engine&, script_shared::ScriptCache<Compiled>&,
                                                const script_shared::ScriptCommandTexts&,
                                                std::span<const std::string_view>, std::string&);
    void ensure_vm();
    // A stop request: raises the interpreter's signal mark, which ends the script after its
    // current command (async-signal-safe: one store).
    static void interrupt(void* engine) noexcept;
    void run(Jim_Obj* script, std::span<const std::string_view> keys, std::span<const std::string_view> argv,
             std::string& out);
    int nested_call(Jim_Interp* interp, int argc, Jim_Obj* const* argv, bool raise_on_error);
    void flush_cache();

    // Frees the interpreter whole (after a script stopped at the memory ceiling) and makes a new
    // one with the cached bodies filed again.
    void replace_interpreter();
    void eval_unguarded(std::span<const std::string_view> args, std::string& out);
    void script_unguarded(std::span<const std::string_view> args, std::string& out);
    template <class Work>
    void guarded(std::string& out, Work&& work);

    Store& store_;
    script_shared::NestedCall nested_;  // the dispatch copy, argument views and reply buffer
    ScriptHeapMeter meter_;    // counts region_ against the engine's ceilings
    ScriptHeapRegion region_;  // every block of the interpreter; outlives it
    Jim_Interp* interp_ = nullptr;
    bool replace_pending_ = false;  // a script stopped at the memory margin
    script_shared::ScriptCache<Jim_Obj*> cache_;
    std::vector<std::string> call_args_;  // a nested call's arguments, reused from call to call
    // The commands no script may replace or remove, and what proc, rename and alias did before
    // they were guarded (see TclCommandGuard); filled when the interpreter is made.
    friend struct TclCommandGuard;
    std::unordered_set<std::string> builtin_commands_;
    struct GuardedOriginal {
        TclEngine* engine;
        int (*procedure)(Jim_Interp*, int, Jim_Obj* const*);
        void* data;
        int checked_words;
    };
    std::array<GuardedOriginal, 3> guarded_{};  // proc, rename, alias
};

}  // namespace skelda::core
