#include "scripting/upython_script.h"

extern "C" {
#include "py/compile.h"
#include "py/gc.h"
#include "py/mpstate.h"
#include "py/lexer.h"
#include "py/nlr.h"
#include "py/objlist.h"
#include "py/objstr.h"
#include "py/runtime.h"
#include "py/stackctrl.h"
#include "upython_port.h"
}

#include <pthread.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "store/store.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"
#include "scripting/script_stop.h"
#include "scripting/upython_bridge.h"

// Interpreter errors travel by longjmp: a frame that can be left that way holds no C++ object
// with a destructor, except the entry points' own locals, which outlive their handlers.

namespace skelda::core {
namespace {

// The text with every CR and LF replaced by a space: one reply line or one log line.
std::string one_line(std::string_view text) {
    std::string line(text);
    script_shared::replace_line_breaks(line);
    return line;
}

constexpr std::string_view kEvalArity = "ERR wrong number of arguments for 'upython.eval' command";
constexpr std::string_view kEvalShaArity = "ERR wrong number of arguments for 'upython.evalsha' command";
constexpr std::string_view kScriptArity = "ERR wrong number of arguments for 'upython.script' command";
constexpr std::string_view kNoScript = "NOSCRIPT No matching script. Please use UPYTHON.EVAL.";
constexpr std::string_view kCompileError = "ERR Error compiling script: ";
constexpr const char* kBadArgument = "redis.call arguments must be str, bytes, int or float";
constexpr char kLogFormat[] = "skelda-core upython script: %.*s\n";

constexpr std::size_t kHeapBytes = 1048576;
// The collector scans the C stack up to this far above an entry's own frame.
constexpr std::uintptr_t kStackBound = 8192;
// How deep the interpreter may use the C stack below an entry before RuntimeError.
constexpr mp_uint_t kStackLimit = 512 * 1024;

enum Root : std::size_t { kModule = 0, kGlobals = 1, kKeepAlive = 2 };

UPythonEngine* s_engine = nullptr;
// The engine that holds the process-global interpreter, if any.
UPythonEngine* s_owner = nullptr;

// The upper end of the calling thread's stack: the collector's scan must stop there even when
// an entry is called from a shallow frame, where 8 KiB above it is no longer stack.
std::uintptr_t thread_stack_end() {
    static std::uintptr_t end = [] {
        pthread_attr_t attr;
        std::uintptr_t found = UINTPTR_MAX;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                found = reinterpret_cast<std::uintptr_t>(base) + size;
            }
            pthread_attr_destroy(&attr);
        }
        return found;
    }();
    return end;
}

// A script's gc.disable() lasts until that script ends: with collection left off, one script
// that fills the heap would make every later compile and run fail with MemoryError for good.
void restore_collection() { MP_STATE_MEM(gc_auto_collect_enabled) = 1; }

void set_stack_bound(volatile char* marker) {
    std::uintptr_t top = reinterpret_cast<std::uintptr_t>(marker) + kStackBound;
    const std::uintptr_t end = thread_stack_end();
    if (top > end) top = end;
    mp_stack_set_top(reinterpret_cast<void*>(top));
    mp_stack_set_limit(kStackLimit);
}

// Stack bound and recursion limit, relative to a local of the entering frame.
#define SKELDA_UPY_ENTER()          \
    volatile char stack_marker = 0; \
    set_stack_bound(&stack_marker)

mp_obj_t root(Root which) { return static_cast<mp_obj_t>(skelda_upython_roots[which]); }

mp_obj_dict_t* globals_dict() { return static_cast<mp_obj_dict_t*>(MP_OBJ_TO_PTR(root(kGlobals))); }

mp_obj_t qname(const char* name) { return MP_OBJ_NEW_QSTR(qstr_from_str(name)); }

void print_capture_cb(void* data, const char* bytes, std::size_t length) {
    static_cast<std::string*>(data)->append(bytes, length);
}

// The exception as its type name, ": " and its whole message: the printed exception without the
// traceback lines that lead it (a message of several lines is kept whole; the callers turn its
// line breaks into spaces). Printing runs script code (an argument's __str__), so it has a
// handler of its own.
std::string exception_message(void* exception) {
    std::string printed;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        const mp_print_t print{&printed, print_capture_cb};
        mp_obj_print_exception(&print, static_cast<mp_obj_t>(exception));
        nlr_pop();
    } else {
        printed.clear();
    }
    constexpr std::string_view kTracebackHead = "Traceback (most recent call last):\n";
    constexpr std::string_view kFrameLine = "  File \"";
    std::size_t start = 0;
    if (std::string_view(printed).substr(0, kTracebackHead.size()) == kTracebackHead) {
        start = kTracebackHead.size();
        while (std::string_view(printed).substr(start, kFrameLine.size()) == kFrameLine) {
            const std::size_t line_end = printed.find('\n', start);
            if (line_end == std::string::npos) break;
            start = line_end + 1;
        }
    }
    printed.erase(0, start);
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
    return printed;
}

mp_obj_t upy_redis_call(std::size_t n, const mp_obj_t* args) {
    return static_cast<mp_obj_t>(
        s_engine->upy_redis_call_impl(n, reinterpret_cast<void* const*>(args), true));
}
mp_obj_t upy_redis_pcall(std::size_t n, const mp_obj_t* args) {
    return static_cast<mp_obj_t>(
        s_engine->upy_redis_call_impl(n, reinterpret_cast<void* const*>(args), false));
}

mp_obj_t new_single_dict(const char* key, mp_obj_t value) {
    mp_obj_t dict = mp_obj_new_dict(1);
    mp_obj_dict_store(dict, qname(key), value);
    return dict;
}
mp_obj_t upy_redis_error(mp_obj_t value) { return new_single_dict("err", value); }
mp_obj_t upy_redis_status(mp_obj_t value) { return new_single_dict("ok", value); }

mp_obj_t upy_redis_sha1hex(mp_obj_t value) {
    std::size_t length = 0;
    const char* bytes = mp_obj_str_get_data(value, &length);
    char hex[40];
    script_shared::sha1_hex_into(std::string_view(bytes, length), hex);
    return mp_obj_new_str(hex, sizeof hex);
}

mp_obj_t upy_redis_log(mp_obj_t level, mp_obj_t message) {
    (void)level;
    std::size_t length = 0;
    const char* bytes = "";
    if (mp_obj_is_str_or_bytes(message)) bytes = mp_obj_str_get_data(message, &length);
    // A zero byte ends the text; CR and LF become spaces, so one call is one log line.
    std::size_t shown = 0;
    while (shown < length && bytes[shown] != '\0') ++shown;
    {
        const std::string line = one_line(std::string_view(bytes, shown));
        std::fprintf(stderr, kLogFormat, static_cast<int>(line.size()), line.data());
    }
    return mp_const_none;
}

MP_DEFINE_CONST_FUN_OBJ_VAR(upy_redis_call_obj, 1, upy_redis_call);
MP_DEFINE_CONST_FUN_OBJ_VAR(upy_redis_pcall_obj, 1, upy_redis_pcall);
MP_DEFINE_CONST_FUN_OBJ_1(upy_redis_error_obj, upy_redis_error);
MP_DEFINE_CONST_FUN_OBJ_1(upy_redis_status_obj, upy_redis_status);
MP_DEFINE_CONST_FUN_OBJ_1(upy_redis_sha1hex_obj, upy_redis_sha1hex);
MP_DEFINE_CONST_FUN_OBJ_2(upy_redis_log_obj, upy_redis_log);

}  // namespace

UPythonEngine::UPythonEngine(Store& store, NestedCommandDispatch dispatch)
    : store_(store), nested_(dispatch), meter_(script_heaps_of(store), ScriptEngineKind::upython) {}

UPythonEngine::~UPythonEngine() {
    if (started_) {
        mp_deinit();
        started_ = false;
        for (void*& slot : skelda_upython_roots) slot = nullptr;
        s_owner = nullptr;
    }
    meter_.reallocate(heap_, 0);
    heap_ = nullptr;
}

void UPythonEngine::ensure_vm() {
    if (started_) return;
    if (s_owner != nullptr) return;
    // The fixed heap is all the interpreter takes; it counts against the ceilings like any other.
    heap_ = meter_.reallocate(nullptr, kHeapBytes);
    if (heap_ == nullptr) return;
    SKELDA_UPY_ENTER();
    gc_init(heap_, static_cast<char*>(heap_) + kHeapBytes);
    mp_init();
    started_ = true;
    s_owner = this;

    mp_obj_t module = mp_obj_new_module(qstr_from_str("redis"));
    skelda_upython_roots[kModule] = module;
    mp_obj_t members = MP_OBJ_FROM_PTR(mp_obj_module_get_globals(module));
    mp_obj_dict_store(members, qname("call"), MP_OBJ_FROM_PTR(&upy_redis_call_obj));
    mp_obj_dict_store(members, qname("pcall"), MP_OBJ_FROM_PTR(&upy_redis_pcall_obj));
    mp_obj_dict_store(members, qname("error"), MP_OBJ_FROM_PTR(&upy_redis_error_obj));
    mp_obj_dict_store(members, qname("status"), MP_OBJ_FROM_PTR(&upy_redis_status_obj));
    mp_obj_dict_store(members, qname("sha1hex"), MP_OBJ_FROM_PTR(&upy_redis_sha1hex_obj));
    mp_obj_dict_store(members, qname("log"), MP_OBJ_FROM_PTR(&upy_redis_log_obj));
    // The module is one for every script: fixed, a script can neither rebind nor add a member
    // (redis.call = f fails with AttributeError), so none can change what another runs.
    mp_obj_module_get_globals(module)->map.is_fixed = 1;
    // The globals dictionary and the keep-alive list are the engine's roots only: were they
    // members of the module, a script could empty the list and free cached functions.
    skelda_upython_roots[kGlobals] = mp_obj_new_dict(8);
    skelda_upython_roots[kKeepAlive] = mp_obj_new_list(0, nullptr);
}

void UPythonEngine::reset_keep_alive() {
    SKELDA_UPY_ENTER();
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        skelda_upython_roots[kKeepAlive] = mp_obj_new_list(0, nullptr);
        nlr_pop();
    } else {
        // No room for an empty list: emptying the old one in place frees the functions as well.
        mp_obj_list_t* list = static_cast<mp_obj_list_t*>(MP_OBJ_TO_PTR(root(kKeepAlive)));
        list->len = 0;
    }
}

void* UPythonEngine::compile_body(std::string_view body, std::string& out) {
    ensure_vm();
    if (!started_) {
        resp::append_error(out, script_shared::kCannotInitialize);
        return nullptr;
    }
    SKELDA_UPY_ENTER();
    restore_collection();
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        mp_obj_dict_t* globals = globals_dict();
        // What the last run bound is garbage once it has ended (the next run starts with empty
        // globals anyway): a run that filled the heap must not leave too little to compile in.
        mp_map_clear(&globals->map);
        mp_globals_set(globals);
        mp_locals_set(globals);
        mp_lexer_t* lexer =
            mp_lexer_new_from_str_len(qstr_from_str("<upython>"), body.data(), body.size(), 0);
        const qstr source_name = lexer->source_name;
        mp_parse_tree_t tree = mp_parse(lexer, MP_PARSE_FILE_INPUT);
        mp_obj_t function = mp_compile(&tree, source_name, false);
        // Rooted before anything else can collect it.
        mp_obj_list_append(root(kKeepAlive), function);
        nlr_pop();
        return function;
    }
    std::string text(kCompileError);
    text.append(one_line(exception_message(nlr.ret_val)));
    resp::append_error(out, text);
    return nullptr;
}

void UPythonEngine::interrupt(void*) noexcept { mp_sched_keyboard_interrupt(); }

void UPythonEngine::run(void* function, std::span<const std::string_view> keys,
                        std::span<const std::string_view> argv, std::string& out) {
    SKELDA_UPY_ENTER();
    restore_collection();
    // An interruption left pending by an earlier server run in this process is not this one's
    // (cleared before the run is marked, so that a request from now on is never lost).
    if (!script_stop::requested()) MP_STATE_THREAD(mp_pending_exception) = MP_OBJ_NULL;
    // Outside the interpreter's non-local returns, so that it always ends with the run.
    const script_stop::RunningScript running("MicroPython", &UPythonEngine::interrupt, this);
    s_engine = this;
    std::string result;
    nlr_buf_t nlr;
    if (nlr_push(&nlr) == 0) {
        mp_obj_dict_t* globals = globals_dict();
        mp_map_clear(&globals->map);
        mp_obj_t key_list = mp_obj_new_list(0, nullptr);
        for (const std::string_view key : keys) {
            mp_obj_list_append(key_list, mp_obj_new_str(key.data(), key.size()));
        }
        mp_obj_dict_store(MP_OBJ_FROM_PTR(globals), qname("KEYS"), key_list);
        mp_obj_t arg_list = mp_obj_new_list(0, nullptr);
        for (const std::string_view arg : argv) {
            mp_obj_list_append(arg_list, mp_obj_new_str(arg.data(), arg.size()));
        }
        mp_obj_dict_store(MP_OBJ_FROM_PTR(globals), qname("ARGV"), arg_list);
        mp_obj_dict_store(MP_OBJ_FROM_PTR(globals), qname("redis"), root(kModule));
        mp_obj_dict_store(MP_OBJ_FROM_PTR(globals), qname("reply"), mp_const_none);
        mp_globals_set(globals);
        mp_locals_set(globals);
        mp_call_function_0(static_cast<mp_obj_t>(function));
        // The script may have rebound its globals' dictionary contents; `reply` is read afresh.
        mp_map_elem_t* reply = mp_map_lookup(&globals_dict()->map, qname("reply"), MP_MAP_LOOKUP);
        const bool whole =
            detail::py_to_resp(reply != nullptr ? reply->value : mp_const_none, result, meter_.reply_limit());
        nlr_pop();
        s_engine = nullptr;
        if (whole) {
            out.append(result);
        } else {
            resp::append_error(out, kScriptMemoryExceededText);
        }
        return;
    }
    result.clear();
    s_engine = nullptr;
    resp::append_error(out, script_shared::ensure_error_code(one_line(exception_message(nlr.ret_val))));
}

namespace {
constexpr script_shared::ScriptCommandTexts kTexts{kEvalArity, kEvalShaArity, kScriptArity, kNoScript};
}  // namespace

void UPythonEngine::eval(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_command(*this, cache_, kTexts, args, out);
}

void UPythonEngine::eval_sha(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_sha_command(*this, cache_, kTexts, args, out);
}

void UPythonEngine::script(std::span<const std::string_view> args, std::string& out) {
    script_shared::script_command(*this, cache_, kTexts, args, out);
}

void UPythonEngine::flush() {
    cache_.clear();
    if (started_) reset_keep_alive();
}

void* UPythonEngine::upy_redis_call_impl(std::size_t count, void* const* arguments, bool raise_on_error) {
    auto* const* args = reinterpret_cast<const mp_obj_t*>(arguments);
    // Every argument is checked before any is used: a refused call runs nothing.
    for (std::size_t i = 0; i < count; ++i) {
        const mp_obj_t arg = args[i];
        const bool accepted = mp_obj_is_str_or_bytes(arg) || mp_obj_is_small_int(arg) ||
                              mp_obj_is_exact_type(arg, &mp_type_int) ||
                              mp_obj_is_exact_type(arg, &mp_type_float);
        if (!accepted) mp_raise_TypeError(kBadArgument);
    }
    call_args_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const mp_obj_t arg = args[i];
        std::string& slot = call_args_[i];
        slot.clear();
        if (mp_obj_is_str_or_bytes(arg)) {
            std::size_t length = 0;
            const char* bytes = mp_obj_str_get_data(arg, &length);
            slot.assign(bytes, length);
        } else if (mp_obj_is_exact_type(arg, &mp_type_float)) {
            char digits[32];
            const int printed = std::snprintf(digits, sizeof digits, "%.17g", mp_obj_get_float(arg));
            slot.assign(digits, static_cast<std::size_t>(printed));
        } else {
            // Raises OverflowError beyond the machine word.
            const mp_int_t value = mp_obj_get_int(arg);
            char digits[24];
            const int printed = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
            slot.assign(digits, static_cast<std::size_t>(printed));
        }
    }
    nested_.begin(count).assign(call_args_.begin(), call_args_.end());
    std::string_view text = script_shared::kNotAllowedFromScript;
    if (nested_.run(store_)) {
        resp::ReplyReader reader(nested_.reply());
        if (reader.at_end() || reader.peek_type() != '-') {
            return MP_OBJ_TO_PTR(static_cast<mp_obj_t>(detail::resp_to_py(reader)));
        }
        text = reader.next().text;
    }
    mp_obj_t message = mp_obj_new_str(text.data(), text.size());
    if (!raise_on_error) return MP_OBJ_TO_PTR(message);
    nlr_raise(mp_obj_exception_make_new(&mp_type_Exception, 1, 0, &message));
}

}  // namespace skelda::core
