/*
 * Runs Redis-style scripts on an embedded Wren VM and turns their results into RESP2 replies. A
 * body is checked for bracket balance, compiled inside a wrapper in module "main", and kept as a
 * handle in the cache; a run calls that handle, during which the foreign methods read the current
 * keys and arguments, issue nested commands and record a reply value. That value is converted
 * after the call returns. The commands run under a guard: when the VM's allocator throws for lack
 * of memory, the whole VM is dropped, a new one is made and the kept sources are compiled again.
 */
#include "scripting/wren_script.h"

extern "C" {
#include "wren/wren.h"
// wren_gc_hold.c
std::size_t skelda_wren_hold_gc(WrenVM* vm);
// C linkage carries no parameter types, so the linker cannot notice a mismatch between these
// declarations and the C definitions: a changed signature has to be changed in both places.
void skelda_wren_release_gc(WrenVM* vm, std::size_t saved);
// wren_string_repeat.c
bool skelda_wren_bind_string_repeat(WrenVM* vm);
// wren_module_guard.c
void* skelda_wren_find_module(WrenVM* vm, const char* name);
int skelda_wren_module_variable_count(const void* module);
void skelda_wren_save_module_variables(const void* module, std::uint64_t* saved, int count);
void skelda_wren_restore_module_variables(void* module, const std::uint64_t* saved, int count);
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "store/store.h"
#include "scripting/script_stop.h"
#include "scripting/wren_texts.h"

namespace skelda::core {

// The VM callbacks that need the engine's private parts.
struct WrenBridge {
    // The user data is the engine itself, set in ensure_vm, so a callback finds its engine without
    // any global variable.
    static WrenEngine& engine(WrenVM* vm) { return *static_cast<WrenEngine*>(wrenGetUserData(vm)); }
    // The flag decides what an error reply does: with true it aborts the calling fiber, with false
    // it comes back to the script as a map with the key "err".
    static void call(WrenVM* vm) { engine(vm).foreign_call(vm, true); }
    static void pcall(WrenVM* vm) { engine(vm).foreign_call(vm, false); }
    static void sha1hex(WrenVM* vm) { engine(vm).foreign_sha1hex(vm); }
    static void log(WrenVM* vm) { engine(vm).foreign_log(vm); }
    static void keys(WrenVM* vm) { engine(vm).foreign_keys(vm); }
    static void argv(WrenVM* vm) { engine(vm).foreign_argv(vm); }
    static void set_reply(WrenVM* vm) { engine(vm).foreign_set_reply(vm); }
    static void stash(WrenVM* vm) { engine(vm).foreign_stash(vm); }
    static void write(WrenVM* vm, const char* text) { engine(vm).note_write(text); }
    // The VM's allocator: a growth past the engine's ceilings throws ScriptHeapExhausted out of
    // the VM (Wren would dereference a null block), and the engine then replaces the VM.
    static void* reallocate(void* memory, std::size_t size, void* user) {
        return static_cast<WrenEngine*>(user)->region_.reallocate(memory, size);
    }
    // Compile errors get their line number put in front; runtime errors pass as they are. The
    // remaining type, stack trace entries, matches neither branch and is dropped, so a reply
    // carries the message without the trace.
    static void error(WrenVM* vm, WrenErrorType type, const char*, int line, const char* message) {
        if (message == nullptr) return;
        if (type == WREN_ERROR_COMPILE) {
            engine(vm).report_error("at line " + std::to_string(line) + ": " + message);
        } else if (type == WREN_ERROR_RUNTIME) {
            engine(vm).report_error(message);
        }
    }
};

namespace {

using namespace wren_text;
using script_shared::replace_line_breaks;

// Resolves the foreign methods declared by the prelude. Module, class and static flag must match
// before the signature is looked up, so a foreign declaration elsewhere gets null, which tells the
// VM that the host does not provide the method.
WrenForeignMethodFn bind_foreign_method(WrenVM*, const char* module, const char* class_name, bool is_static,
                                        const char* signature) {
    if (!is_static || std::strcmp(module, "skelda") != 0 || std::strcmp(class_name, "Redis") != 0) {
        return nullptr;
    }
    // Wren spells a signature with one underscore per parameter, so "log(_,_)" takes two. The
    // texts must agree exactly with the prelude's declarations; an added or removed parameter
    // there needs a new text here.
    static constexpr struct {
        const char* signature;
        WrenForeignMethodFn function;
    } kMethods[] = {
        {"call_(_,_,_)", WrenBridge::call},      {"pcall_(_,_,_)", WrenBridge::pcall},
        {"sha1hex(_)", WrenBridge::sha1hex},     {"log(_,_)", WrenBridge::log},
        {"keys_(_)", WrenBridge::keys},          {"argv_(_)", WrenBridge::argv},
        {"setReply_(_)", WrenBridge::set_reply}, {"stash_(_)", WrenBridge::stash},
    };
    for (const auto& method : kMethods) {
        if (std::strcmp(signature, method.signature) == 0) return method.function;
    }
    return nullptr;
}

// Ends the running fiber with the text as its error. The C++ code goes on after wrenAbortFiber, so
// a foreign method has to return at once; the callers do so with "return abort_with(...)".
void abort_with(WrenVM* vm, std::string_view text) {
    wrenSetSlotBytes(vm, 0, text.data(), text.size());
    wrenAbortFiber(vm, 0);
}

// The reader's next value into slot 1, with slots 2 and 3 as scratch: a fixed four slots
// whatever the nesting, since a foreign method must not grow the stack (see the prelude). A
// list under construction waits in a handle while its elements are made. Nesting beyond the
// engine's bound yields null.
void resp_to_wren(WrenVM* vm, resp::ReplyReader& reader, int depth) {
    if (reader.at_end() || depth > WrenEngine::kMaxNesting) {
        wrenSetSlotNull(vm, 1);
        return;
    }
    const resp::ReplyValue value = reader.next();
    switch (value.kind) {
        case resp::ReplyKind::kStatus:
        case resp::ReplyKind::kError:
            // Status and error replies become one-entry maps, so a script can tell them from bulk
            // strings: +OK gives {"ok": "OK"}. An error nested in an array also ends up here, and
            // does not abort the script.
            wrenSetSlotNewMap(vm, 1);
            wrenSetSlotString(vm, 2, value.kind == resp::ReplyKind::kStatus ? "ok" : "err");
            wrenSetSlotBytes(vm, 3, value.text.data(), value.text.size());
            wrenSetMapValue(vm, 1, 2, 3);
            return;
        // Wren has only doubles, so integers beyond 2^53 in magnitude can be rounded:
        // 9007199254740993 arrives as 9007199254740992.
        case resp::ReplyKind::kInteger: wrenSetSlotDouble(vm, 1, static_cast<double>(value.number)); return;
        case resp::ReplyKind::kBulk: wrenSetSlotBytes(vm, 1, value.text.data(), value.text.size()); return;
        case resp::ReplyKind::kArray: {
            wrenSetSlotNewList(vm, 1);
            // Each element is built in slot 1, overwriting the list there. The handle keeps the
            // list reachable for the collector meanwhile, and index -1 in the insertion below
            // appends, so the order of the reply is kept.
            WrenHandle* list = wrenGetSlotHandle(vm, 1);
            for (std::int64_t i = 0; i < value.number && !reader.at_end(); ++i) {
                resp_to_wren(vm, reader, depth + 1);
                wrenSetSlotHandle(vm, 2, list);
                wrenInsertInList(vm, 2, -1, 1);
            }
            wrenSetSlotHandle(vm, 1, list);
            wrenReleaseHandle(vm, list);
            return;
        }
        default: wrenSetSlotNull(vm, 1); return;  // nulls and what RESP2 does not have
    }
}

std::int64_t saturate_to_int64(double value) {
    if (std::isnan(value) || std::isinf(value)) return 0;
    constexpr double kTwo63 = 9223372036854775808.0;
    // The largest int64, 2^63 - 1, has no exact double, so the test is against 2^63 itself, the
    // first value that does not fit. On the negative side -2^63 does fit, hence the strict
    // comparison there.
    if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (value < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// The string of the map in slot s under `key`, through slots s + 1 and s + 2.
bool map_string(WrenVM* vm, int s, const char* key, std::string& text) {
    wrenSetSlotString(vm, s + 1, key);
    if (!wrenGetMapContainsKey(vm, s, s + 1)) return false;
    wrenGetMapValue(vm, s, s + 1, s + 2);
    if (wrenGetSlotType(vm, s + 2) != WREN_TYPE_STRING) return false;
    int length = 0;
    const char* bytes = wrenGetSlotBytes(vm, s + 2, &length);
    text.assign(bytes, static_cast<std::size_t>(length));
    // The text becomes a one-line reply (simple string or error), where a line break inside would
    // end the reply early and put the client out of step.
    replace_line_breaks(text);
    return true;
}

// The value in slot s to RESP2; false when lists nest deeper than the engine's bound (a list
// that contains itself included), leaving `out` partial. Once `out` holds more than `limit`
// bytes no further list element is added (the caller refuses the reply).
bool wren_value_to_resp(WrenVM* vm, int s, std::string& out, int depth, std::size_t limit) {
    // The depth check is what ends the recursion for a list that contains itself: each round goes
    // one level deeper until the bound is passed.
    if (depth > WrenEngine::kMaxNesting) return false;
    // A level uses its own slot plus up to two above it for map lookups. A list stays in slot s
    // while its elements go through s + 1, so the need for slots grows with the nesting and is
    // renewed at every level.
    wrenEnsureSlots(vm, s + 4);
    switch (wrenGetSlotType(vm, s)) {
        case WREN_TYPE_BOOL:
            // True becomes the integer 1 and false the null bulk, so a client cannot tell false
            // from null.
            if (wrenGetSlotBool(vm, s)) {
                resp::append_integer(out, 1);
            } else {
                out += kNullBulk;
            }
            return true;
        case WREN_TYPE_NUM:
            resp::append_integer(out, saturate_to_int64(wrenGetSlotDouble(vm, s)));
            return true;
        case WREN_TYPE_STRING: {
            int length = 0;
            const char* bytes = wrenGetSlotBytes(vm, s, &length);
            resp::append_bulk_string(out, std::string_view(bytes, static_cast<std::size_t>(length)));
            return true;
        }
        case WREN_TYPE_LIST: {
            const int count = wrenGetListCount(vm, s);
            // The header announces the full count before any element is written. If the limit
            // stops the loop, fewer elements follow than announced; run then sees a size above the
            // limit and discards the buffer.
            resp::append_array_header(out, static_cast<std::uint64_t>(count));
            for (int i = 0; i < count && out.size() <= limit; ++i) {
                wrenGetListElement(vm, s, i, s + 1);
                if (!wren_value_to_resp(vm, s + 1, out, depth + 1, limit)) return false;
            }
            return true;
        }
        case WREN_TYPE_MAP: {
            std::string text;
            // "err" wins over "ok" when both hold strings. A key whose value is not a string
            // counts as absent, so {"err": 5, "ok": "done"} gives the status "done", and a map
            // with neither gives the null bulk.
            if (map_string(vm, s, "err", text)) {
                resp::append_error(out, text);
            } else if (map_string(vm, s, "ok", text)) {
                resp::append_simple_string(out, text);
            } else {
                out += kNullBulk;
            }
            return true;
        }
        default: out += kNullBulk; return true;
    }
}

}  // namespace

namespace detail {
namespace {
// Plain ASCII ranges, so the result does not depend on the process locale and bytes above 127 are
// never part of a word.
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_byte(char c) { return is_word_start(c) || (c >= '0' && c <= '9'); }
}  // namespace

// Checks that a body stays inside the wrapper it will be pasted into; an empty result means
// accepted, otherwise it is the refusal text. A small scanner follows strings, comments and
// brackets, so that only brackets in code count. The body "} foo {" is refused at its first byte:
// nothing is open yet, so that brace would close the wrapper's own.
std::string_view wren_body_refusal(std::string_view body) {
    // The compiler gets the source as a C string and stops at the first zero byte, so the scan
    // ends there as well.
    body = body.substr(0, body.find('\0'));
    enum class Mode { kCode, kString, kRawString, kLineComment, kBlockComment };
    Mode mode = Mode::kCode;
    int comment_depth = 0;
    // Open brackets; 'i' marks a string interpolation "%(", whose ')' returns to the string.
    std::string open;
    const std::size_t n = body.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = body[i];
        const char next = i + 1 < n ? body[i + 1] : '\0';
        switch (mode) {
            case Mode::kLineComment:
                if (c == '\n') mode = Mode::kCode;
                break;
            case Mode::kBlockComment:
                if (c == '/' && next == '*') {
                    ++comment_depth;
                    ++i;
                } else if (c == '*' && next == '/') {
                    ++i;
                    if (--comment_depth == 0) mode = Mode::kCode;
                }
                break;
            case Mode::kRawString:
                if (body.substr(i, 3) == "\"\"\"") {
                    i += 2;
                    mode = Mode::kCode;
                }
                break;
            case Mode::kString:
                if (c == '\\') {
                    ++i;  // the escaped byte, whatever it is
                } else if (c == '%' && next == '(') {
                    if (open.size() >= kWrenMaxBodyNesting) return wren_text::kBodyOutsideWrapper;
                    open.push_back('i');
                    ++i;
                    mode = Mode::kCode;
                } else if (c == '"') {
                    mode = Mode::kCode;
                }
                break;
            case Mode::kCode:
                if (c == '/' && next == '/') {
                    mode = Mode::kLineComment;
                    ++i;
                } else if (c == '/' && next == '*') {
                    mode = Mode::kBlockComment;
                    comment_depth = 1;
                    ++i;
                } else if (c == '"') {
                    // Three quotes must be tested before one, otherwise a raw string would be read
                    // as an empty string followed by the start of another. Skipping two here plus
                    // the loop's own step passes all three.
                    if (body.substr(i, 3) == "\"\"\"") {
                        mode = Mode::kRawString;
                        i += 2;
                    } else {
                        mode = Mode::kString;
                    }
                } else if (is_word_start(c) && (i == 0 || !is_word_byte(body[i - 1]))) {
                    std::size_t stop = i;
                    while (stop < n && is_word_byte(body[stop])) ++stop;
                    // The built-in modules compile Wren source at run time, outside the
                    // collector hold of compile_to_handle.
                    if (body.substr(i, stop - i) == "import") return wren_text::kImportRefused;
                    // Leaves the index on the word's last byte, so that the loop's increment lands
                    // on the first byte after it.
                    i = stop - 1;
                } else if (c == '(' || c == '[' || c == '{') {
                    // Tested before the push, so at most kWrenMaxBodyNesting brackets and
                    // interpolations are open together; both kinds share the one stack.
                    if (open.size() >= kWrenMaxBodyNesting) return wren_text::kBodyOutsideWrapper;
                    open.push_back(c);
                } else if (c == ')' || c == ']' || c == '}') {
                    if (open.empty()) return wren_text::kBodyOutsideWrapper;
                    const char top = open.back();
                    open.pop_back();
                    // Only ")" ends an interpolation. With 'i' on top, "]" or "}" fits none of the
                    // pairs below and is refused.
                    if (top == 'i' && c == ')') {
                        mode = Mode::kString;
                    } else if (!((top == '(' && c == ')') || (top == '[' && c == ']') ||
                                 (top == '{' && c == '}'))) {
                        return wren_text::kBodyOutsideWrapper;
                    }
                }
                break;
        }
    }
    // A trailing line comment ends at the wrapper's own line feed.
    if (!open.empty() || (mode != Mode::kCode && mode != Mode::kLineComment)) {
        return wren_text::kBodyOutsideWrapper;
    }
    return {};
}

}  // namespace detail

// No VM is made here: the first compile makes it through ensure_vm, so an engine that runs no
// script costs no VM heap.
WrenEngine::WrenEngine(Store& store, NestedCommandDispatch dispatch)
    : store_(store),
      nested_(dispatch),
      meter_(script_heaps_of(store), ScriptEngineKind::wren),
      region_(meter_) {}

// The handles belong to the VM and have to be released before wrenFreeVM. Freeing goes back
// through the allocator callback into region_, which is still alive because members are destroyed
// only after this body.
WrenEngine::~WrenEngine() {
    if (vm_ == nullptr) return;
    for (auto& entry : cache_) wrenReleaseHandle(vm_, entry.second);
    cache_.clear();
    release_stash();
    release_reply_value();
    if (call_handle_ != nullptr) wrenReleaseHandle(vm_, call_handle_);
    wrenFreeVM(vm_);
}

// Makes the VM on first use and does nothing when there is one. Failure is shown only by vm_
// staying null, so callers have to test it afterwards.
void WrenEngine::ensure_vm() {
    if (vm_ != nullptr) return;
    WrenConfiguration config;
    wrenInitConfiguration(&config);
    config.reallocateFn = WrenBridge::reallocate;
    config.bindForeignMethodFn = bind_foreign_method;
    config.writeFn = WrenBridge::write;
    config.errorFn = WrenBridge::error;
    config.initialHeapSize = 1024 * 1024;
    config.minHeapSize = 256 * 1024;
    // Must be set before wrenNewVM, which already allocates through the callback and hands it this
    // pointer.
    config.userData = this;
    WrenVM* vm = nullptr;
    try {
        vm = wrenNewVM(&config);
        if (vm == nullptr) return;
        vm_ = vm;
        skelda_wren_bind_string_repeat(vm);
        // The order matters: the prelude defines module "skelda", "main" then imports from it, and
        // only after that is the snapshot of main's variables complete. Taken earlier, it would
        // lack what the import brings in.
        wrenInterpret(vm, "skelda", kPrelude);
        wrenInterpret(vm, "main", kImportLine);
        call_handle_ = wrenMakeCallHandle(vm, "call()");
        // What module "main" holds now is what every script must find there (see
        // wren_module_guard.c); a script that assigns one of them changes its own run only.
        main_module_ = skelda_wren_find_module(vm, "main");
        if (main_module_ != nullptr) {
            main_variables_.resize(static_cast<std::size_t>(skelda_wren_module_variable_count(main_module_)));
            skelda_wren_save_module_variables(main_module_, main_variables_.data(),
                                              static_cast<int>(main_variables_.size()));
        }
    } catch (const ScriptHeapExhausted&) {
        abandon_vm();
        return;
    }
    first_error_.clear();
}

void WrenEngine::abandon_vm() noexcept {
    // The VM may have been left half-way: none of its code runs again, its blocks go at once.
    cache_.clear();
    // The handles are forgotten, not released: they live in the VM's own blocks, and releasing
    // them would work on a VM that may be inconsistent. region_ frees those blocks in one go
    // below.
    call_handle_ = nullptr;
    stash_ = nullptr;
    reply_value_ = nullptr;
    reply_set_ = false;
    main_module_ = nullptr;
    main_variables_.clear();
    vm_ = nullptr;
    region_.release_all();
    give_back_script_memory();
}

// Gives the engine a fresh VM after memory ran out, and fills the cache again from the kept
// sources, since the old handles died with the old VM. A body that fails to compile is skipped;
// its error text goes to a throwaway string because no client asked for it.
void WrenEngine::replace_vm() {
    abandon_vm();
    ensure_vm();
    if (vm_ == nullptr) return;
    std::string ignored;
    try {
        for (const auto& [digest, body] : sources_) {
            ignored.clear();
            if (WrenHandle* handle = compile_to_handle(body, ignored)) cache_.emplace(digest, handle);
        }
    } catch (const ScriptHeapExhausted&) {
        // Running out again here drops this VM too. The cache is then empty, so the loop below
        // erases every source, and the next compile starts from nothing.
        abandon_vm();
    }
    // A body there was no room to compile again leaves the cache with its source.
    for (auto it = sources_.begin(); it != sources_.end();) {
        it = cache_.contains(it->first) ? std::next(it) : sources_.erase(it);
    }
}

// Runs one command and turns exhausted script memory into an ordinary error reply. The output is
// cut back to its length on entry: if it held 40 bytes and the command had grown it to 55, the 15
// partial bytes go before the error is appended, and earlier replies stay whole.
template <class Work>
void WrenEngine::guarded(std::string& out, Work&& work) {
    const std::size_t mark = out.size();
    try {
        work();
    } catch (const ScriptHeapExhausted&) {
        // The exception skipped the cleanup at the end of run, so the views into the request are
        // dropped here, as is any half-printed line.
        current_keys_ = {};
        current_argv_ = {};
        print_pending_.clear();
        out.resize(mark);
        resp::append_error(out, kScriptMemoryExceededText);
        replace_vm();
    }
}

void WrenEngine::release_stash() {
    if (stash_ != nullptr) {
        wrenReleaseHandle(vm_, stash_);
        stash_ = nullptr;
    }
}

// Keeps the first message only, since one failed compile can report several errors and the later
// ones often follow from the first. Compile and run clear it before they start.
void WrenEngine::report_error(std::string_view text) {
    if (first_error_.empty()) first_error_ = text;
}

void WrenEngine::note_write(std::string_view text) {
    // One prefixed line per line of output, so a script cannot forge the server's log lines.
    for (const char c : text) {
        // Output can arrive in pieces, so text is held until its line feed: "a" followed by "b\n"
        // logs one line "ab". A carriage return becomes a space.
        if (c == '\n') {
            std::string line = std::string(kPrintPrefix) + print_pending_ + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            print_pending_.clear();
        } else {
            print_pending_ += c == '\r' ? ' ' : c;
        }
    }
}

// Completes a line the script left without a line feed, so that it does not run into the output of
// the next script.
void WrenEngine::flush_print() {
    if (!print_pending_.empty()) note_write("\n");
}

// Compiles a body to a handle the caller then owns, or appends an error and returns null. The
// handle does not come from wrenInterpret directly: running the wrapped source has to call
// foreign_stash, which leaves the function in stash_.
WrenHandle* WrenEngine::compile_to_handle(std::string_view body, std::string& out) {
    ensure_vm();
    if (vm_ == nullptr) {
        resp::append_error(out, script_shared::kCannotInitialize);
        return nullptr;
    }
    first_error_.clear();
    release_stash();
    if (const std::string_view refusal = detail::wren_body_refusal(body); !refusal.empty()) {
        resp::append_error(out, std::string(kCompileErrorPrefix) + std::string(refusal));
        return nullptr;
    }
    std::string source;
    source.reserve(kWrapperHead.size() + body.size() + kWrapperTail.size());
    source.append(kWrapperHead).append(body).append(kWrapperTail);
    // If the compile throws for lack of memory, the collector's threshold is not put back; that
    // does no harm, because the VM it belongs to is then abandoned.
    const std::size_t saved_gc = skelda_wren_hold_gc(vm_);
    const WrenInterpretResult result = wrenInterpret(vm_, "main", source.c_str());
    // This may collect at once. The new function survives because stash_ already holds a handle to
    // it.
    skelda_wren_release_gc(vm_, saved_gc);
    flush_print();
    // Success alone is not enough: source that ran without stashing anything has produced no
    // function, and is answered as a compile error.
    if (result == WREN_RESULT_SUCCESS && stash_ != nullptr) {
        WrenHandle* handle = stash_;
        stash_ = nullptr;
        return handle;
    }
    std::string message = first_error_.empty() ? std::string(kCompileError) : first_error_;
    replace_line_breaks(message);
    resp::append_error(out, std::string(kCompileErrorPrefix) + message);
    release_stash();
    return nullptr;
}

bool WrenEngine::compile(std::string_view body, WrenHandle*& handle, std::string& out) {
    handle = compile_to_handle(body, out);
    if (handle == nullptr) return false;
    script_shared::DigestHex digest;
    script_shared::sha1_hex_into(body, digest.data());
    // The source is kept under the digest of the body so that replace_vm can compile it again. A
    // body compiled before keeps its existing entry.
    sources_.try_emplace(std::string(script_shared::digest_view(digest)), body);
    return true;
}

void WrenEngine::flush() {
    for (auto& entry : cache_) wrenReleaseHandle(vm_, entry.second);
    cache_.clear();
    // Without this, a later replace_vm would bring the flushed scripts back into the cache.
    sources_.clear();
    if (vm_ != nullptr) {
        // Comes after the handles are released, since until then they keep the compiled functions
        // alive.
        wrenCollectGarbage(vm_);
        give_back_script_memory();
    }
}

// Runs a compiled function and appends one reply to the output. It needs a live VM and a handle
// made by that same VM. A script that fails still yields true, as its error is already written as
// the reply.
bool WrenEngine::run(WrenHandle* handle, std::span<const std::string_view> keys,
                     std::span<const std::string_view> argv, std::string& out) {
    current_keys_ = keys;
    current_argv_ = argv;
    reply_.clear();
    reply_set_ = false;
    first_error_.clear();
    wrenEnsureSlots(vm_, 1);
    // Slot 0 holds the receiver of the "call()" handle, here the function itself.
    wrenSetSlotHandle(vm_, 0, handle);
    WrenInterpretResult result = WREN_RESULT_SUCCESS;
    {
        // The VM has no interrupt: a stop request during this call is ended by the server's
        // deadline instead.
        const script_stop::RunningScript running("Wren", nullptr, this);
        result = wrenCall(vm_, call_handle_);
    }
    if (main_module_ != nullptr) {
        // Done before the result is looked at, so that a failed script's assignments are undone as
        // well.
        skelda_wren_restore_module_variables(main_module_, main_variables_.data(),
                                             static_cast<int>(main_variables_.size()));
    }
    // The views point into this request only.
    current_keys_ = {};
    current_argv_ = {};
    flush_print();
    // An error outranks a reply: a script that sets its reply and then aborts answers with the
    // error.
    if (result != WREN_RESULT_SUCCESS) {
        std::string message = first_error_.empty() ? std::string(kScriptError) : first_error_;
        replace_line_breaks(message);
        resp::append_error(out, script_shared::ensure_error_code(message));
    } else if (reply_set_) {
        wrenEnsureSlots(vm_, 1);
        wrenSetSlotHandle(vm_, 0, reply_value_);
        // The reply is built in reply_, not in the output, so one that is too deep or too large
        // can be refused without leaving part of it behind.
        const std::size_t limit = meter_.reply_limit();
        if (!wren_value_to_resp(vm_, 0, reply_, 0, limit)) {
            resp::append_error(out, script_shared::ensure_error_code(kReplyTooDeep));
        } else if (reply_.size() > limit) {
            resp::append_error(out, kScriptMemoryExceededText);
        } else {
            out += reply_;
        }
    } else {
        out += kNullBulk;
    }
    release_reply_value();
    reply_set_ = false;
    return true;
}

// The shared body of call_ and pcall_. All arguments are converted to strings before the command
// starts, so a bad argument in any position runs nothing.
void WrenEngine::foreign_call(WrenVM* vm, bool raise) {
    if (wrenGetSlotType(vm, 1) != WREN_TYPE_LIST) return abort_with(vm, kCallNotList);
    const int count = wrenGetListCount(vm, 1);
    if (count == 0) return abort_with(vm, kCallNoArguments);
    // Slots 0 to 3 are the receiver, the list and the two scratch arguments of the prelude.
    call_strings_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        wrenGetListElement(vm, 1, i, 2);
        std::string& argument = call_strings_[static_cast<std::size_t>(i)];
        const WrenType type = wrenGetSlotType(vm, 2);
        if (type == WREN_TYPE_STRING) {
            int length = 0;
            const char* bytes = wrenGetSlotBytes(vm, 2, &length);
            argument.assign(bytes, static_cast<std::size_t>(length));
        } else if (type == WREN_TYPE_NUM) {
            const double d = wrenGetSlotDouble(vm, 2);
            char buffer[32];
            int written = 0;
            // Whole numbers are written without a fraction or exponent: 3.0 becomes "3". The bound
            // 9.2e18 lies just under 2^63, which keeps the cast to long long defined. Other values
            // get 17 significant digits, enough to read back the same double: 0.1 becomes
            // "0.10000000000000001".
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
                written = std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(d));
            } else {
                written = std::snprintf(buffer, sizeof buffer, "%.17g", d);
            }
            argument.assign(buffer, static_cast<std::size_t>(std::max(written, 0)));
        } else {
            return abort_with(vm, kCallBadArgument);
        }
    }
    nested_.begin(call_strings_.size()).assign(call_strings_.begin(), call_strings_.end());
    if (!nested_.run(store_)) return abort_with(vm, script_shared::kNotAllowedFromScript);
    resp::ReplyReader reader(nested_.reply());
    // Only a reply that is itself an error takes the path below. An empty reply goes to
    // resp_to_wren, which makes it null.
    if (reader.at_end() || reader.peek_type() != '-') {
        resp_to_wren(vm, reader, 0);
        // Wren takes a foreign method's result from slot 0, while the converter leaves its value
        // in slot 1; the handle carries it across.
        WrenHandle* result = wrenGetSlotHandle(vm, 1);
        wrenSetSlotHandle(vm, 0, result);
        wrenReleaseHandle(vm, result);
        return;
    }
    const std::string_view text = reader.next().text;
    if (raise) return abort_with(vm, text);
    wrenSetSlotNewMap(vm, 0);
    wrenSetSlotString(vm, 1, "err");
    wrenSetSlotBytes(vm, 2, text.data(), text.size());
    wrenSetMapValue(vm, 0, 1, 2);
}

// Hashes the string's bytes by length, so zero bytes count too, and returns the digest as
// hexadecimal text. Numbers are not converted: anything but a string aborts the fiber.
void WrenEngine::foreign_sha1hex(WrenVM* vm) {
    if (wrenGetSlotType(vm, 1) != WREN_TYPE_STRING) return abort_with(vm, kSha1NotString);
    int length = 0;
    const char* bytes = wrenGetSlotBytes(vm, 1, &length);
    script_shared::DigestHex digest;
    script_shared::sha1_hex_into(std::string_view(bytes, static_cast<std::size_t>(length)), digest.data());
    wrenSetSlotBytes(vm, 0, digest.data(), digest.size());
}

void WrenEngine::foreign_log(WrenVM* vm) {
    int level = 0;
    if (wrenGetSlotType(vm, 1) == WREN_TYPE_NUM) {
        const double raw = wrenGetSlotDouble(vm, 1);
        // Casting NaN or an out-of-range double to int is undefined, so NaN leaves the level at 0
        // and the rest is clamped first: -2.7 gives -2, and 1e10 gives 2147483647.
        if (!std::isnan(raw)) {
            level =
                static_cast<int>(std::clamp(std::trunc(raw), double(std::numeric_limits<std::int32_t>::min()),
                                            double(std::numeric_limits<std::int32_t>::max())));
        }
    }
    std::string message;
    if (wrenGetSlotType(vm, 2) == WREN_TYPE_STRING) {
        int length = 0;
        const char* bytes = wrenGetSlotBytes(vm, 2, &length);
        message.assign(bytes, static_cast<std::size_t>(length));
        // Cuts the message at its first zero byte. A message that is not a string is logged as
        // empty text, without an error.
        message.resize(std::strlen(message.c_str()));
        replace_line_breaks(message);
    }
    const std::string line = std::string(kLogPrefix) + std::to_string(level) + "): " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The value is converted once the VM call has returned, where growing the stack is safe.
void WrenEngine::foreign_set_reply(WrenVM* vm) {
    // The last call wins. The earlier handle is released first, otherwise its value would stay
    // alive as long as the VM.
    release_reply_value();
    reply_value_ = wrenGetSlotHandle(vm, 1);
    reply_set_ = true;
}

void WrenEngine::release_reply_value() {
    if (reply_value_ != nullptr) {
        wrenReleaseHandle(vm_, reply_value_);
        reply_value_ = nullptr;
    }
}

// Receives the compiled function from the wrapper and keeps it alive by a handle until
// compile_to_handle takes it over.
void WrenEngine::foreign_stash(WrenVM* vm) {
    release_stash();
    stash_ = wrenGetSlotHandle(vm, 1);
}

// Slot 1 is the prelude's scratch argument.
void WrenEngine::foreign_keys(WrenVM* vm) {
    // The list replaces the receiver in slot 0 and so becomes the return value. Every call builds
    // a new list, so a script that changes one does not change the request's keys.
    wrenSetSlotNewList(vm, 0);
    for (const std::string_view key : current_keys_) {
        wrenSetSlotBytes(vm, 1, key.data(), key.size());
        wrenInsertInList(vm, 0, -1, 1);
    }
}

void WrenEngine::foreign_argv(WrenVM* vm) {
    wrenSetSlotNewList(vm, 0);
    for (const std::string_view argument : current_argv_) {
        wrenSetSlotBytes(vm, 1, argument.data(), argument.size());
        wrenInsertInList(vm, 0, -1, 1);
    }
}

namespace {
constexpr script_shared::ScriptCommandTexts kTexts{kEvalArity, kEvalshaArity, kScriptArity, kNoScript};
}  // namespace

void WrenEngine::eval(std::span<const std::string_view> args, std::string& out) {
    // The guard surrounds the whole shared command, not only the run, because compiling allocates
    // too. By the time it replaces the VM and refills cache_, the command has unwound and no
    // longer uses the cache.
    guarded(out, [&] { script_shared::eval_command(*this, cache_, kTexts, args, out); });
}

void WrenEngine::eval_sha(std::span<const std::string_view> args, std::string& out) {
    guarded(out, [&] { script_shared::eval_sha_command(*this, cache_, kTexts, args, out); });
}

void WrenEngine::script(std::span<const std::string_view> args, std::string& out) {
    guarded(out, [&] { script_shared::script_command(*this, cache_, kTexts, args, out); });
}

}  // namespace skelda::core
