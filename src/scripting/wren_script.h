#pragma once
// The Wren engine behind WREN.EVAL, WREN.EVALSHA and WREN.SCRIPT.
//
// A body is pasted into a fixed wrapper and interpreted in module "main"; interpreting it runs
// only the wrapper's outer statement, which hands the script's function to `Redis.stash_`. The
// cache maps the 40-digit lower-case SHA-1 of a body to a handle of that function.
//
// Invariants:
// - One VM, made on the first compile and freed only by the destructor; the cache, the call
//   handle and the stash slot hold the only handles the engine owns.
// - A body is compiled only when its brackets, strings and comments stay inside the wrapper
//   (detail::wren_body_refusal), so no body can close the wrapper early and run code of
//   its own while it is compiled (WREN.SCRIPT LOAD included). Bodies may not import modules:
//   the built-in ones compile source at run time, where the collector hold of a compile (see
//   wren_gc_hold.c) does not reach.
// - The key and argument views point into the request being executed and are empty outside
//   WrenEngine::run, so nothing can read an earlier request's keys.
// - Values cross between RESP2 and Wren within kMaxNesting levels; a deeper script result fails
//   the run with an error reply instead of exhausting the native stack.
//
// Failure behaviour: every outcome is one RESP2 reply appended to `out`; the nested commands'
// changes stay when a script fails later. Wren's memory counts against the script ceilings; a
// script that passes them fails with the script memory error and the VM is replaced (module
// variables that scripts left are gone; cached scripts are compiled again).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "scripting/script_memory.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"

struct WrenVM;
struct WrenHandle;

namespace skelda::core {

class Store;
struct WrenBridge;

namespace detail {
// Empty when `body` (up to its first NUL, which is all the VM sees) leaves every bracket, string,
// interpolation and block comment it opens closed again, never closes one it did not open,
// nests at most kWrenMaxBodyNesting deep and imports no module; otherwise the reason it is
// refused.
std::string_view wren_body_refusal(std::string_view body);
inline constexpr std::size_t kWrenMaxBodyNesting = 200;
}  // namespace detail

class WrenEngine {
public:
    WrenEngine(Store& store, NestedCommandDispatch dispatch);
    ~WrenEngine();
    WrenEngine(const WrenEngine&) = delete;
    WrenEngine& operator=(const WrenEngine&) = delete;

    void eval(std::span<const std::string_view> args, std::string& out);
    void eval_sha(std::span<const std::string_view> args, std::string& out);
    void script(std::span<const std::string_view> args, std::string& out);

    static constexpr int kMaxNesting = 1000;

    std::size_t cached_scripts() const { return cache_.size(); }

private:
    SKELDA_SCRIPT_COMMAND_FRIENDS;
    friend struct WrenBridge;

    void ensure_vm();
    // After ScriptHeapExhausted: frees the VM whole, without running it (abandon_vm), and makes
    // a new one with the cached bodies compiled again (replace_vm).
    void abandon_vm() noexcept;
    void replace_vm();
    template <class Work>
    void guarded(std::string& out, Work&& work);
    // compile_to_handle in the shape the shared commands call; keeps the body for replace_vm.
    bool compile(std::string_view body, WrenHandle*& handle, std::string& out);
    WrenHandle* compile_to_handle(std::string_view body, std::string& out);
    // Releases every cached handle, empties the cache and collects what the scripts left.
    void flush();
    bool run(WrenHandle* handle, std::span<const std::string_view> keys,
             std::span<const std::string_view> argv, std::string& out);
    void release_stash();
    void release_reply_value();
    void report_error(std::string_view text);
    void note_write(std::string_view text);
    void flush_print();

    void foreign_call(WrenVM* vm, bool raise);
    void foreign_sha1hex(WrenVM* vm);
    void foreign_log(WrenVM* vm);
    void foreign_set_reply(WrenVM* vm);
    void foreign_stash(WrenVM* vm);
    void foreign_keys(WrenVM* vm);
    void foreign_argv(WrenVM* vm);

    Store& store_;
    script_shared::NestedCall nested_;  // the dispatch copy, argument views and reply buffer
    ScriptHeapMeter meter_;    // counts region_ against the engine's ceilings
    ScriptHeapRegion region_;  // every block of the VM; outlives it
    WrenVM* vm_ = nullptr;
    script_shared::ScriptCache<WrenHandle*> cache_;
    script_shared::ScriptCache<std::string> sources_;  // the bodies of cache_, to compile again
    WrenHandle* call_handle_ = nullptr;
    WrenHandle* stash_ = nullptr;
    std::span<const std::string_view> current_keys_;
    std::span<const std::string_view> current_argv_;
    std::string reply_;
    WrenHandle* reply_value_ = nullptr;  // the value last given to Redis.setReply_ in this run
    bool reply_set_ = false;
    std::string first_error_;
    std::vector<std::string> call_strings_;  // a nested call's arguments, reused from call to call
    // Module "main" and the values of its variables when the VM was made, put back after every
    // run (see wren_module_guard.c).
    void* main_module_ = nullptr;
    std::vector<std::uint64_t> main_variables_;
    std::string print_pending_;  // printed text after its last line feed
};

}  // namespace skelda::core
