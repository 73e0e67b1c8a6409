#include "scripting/tcl_script.h"

#include <jim.h>

#include <array>
#include <cstdint>
#include <cstdio>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "store/store.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"
#include "scripting/script_stop.h"
#include "scripting/tcl_bridge.h"

namespace skelda::core {
namespace {

// The text with every CR and LF replaced by a space: one reply line or one log line.
std::string one_line(std::string_view text) {
    std::string line(text);
    script_shared::replace_line_breaks(line);
    return line;
}

constexpr std::string_view kEvalArity = "ERR wrong number of arguments for 'tcl.eval' command";
constexpr std::string_view kEvalShaArity = "ERR wrong number of arguments for 'tcl.evalsha' command";
constexpr std::string_view kScriptArity = "ERR wrong number of arguments for 'tcl.script' command";
constexpr std::string_view kNoScript = "NOSCRIPT No matching script. Please use TCL.EVAL.";
constexpr std::string_view kIncomplete =
    "ERR Error compiling script: script is not complete (unbalanced braces, brackets, or quotes)";
constexpr std::string_view kExtraAfterBrace =
    "ERR Error compiling script: extra characters after close-brace";
constexpr char kAssocKey[] = "skelda.tcl.engine";
constexpr char kLogFormat[] = "skelda-core tcl script: %.*s\n";

// Core and extension commands that reach files, the environment or other processes.
constexpr const char* kRemovedCommands[] = {"exit", "source", "popen", "puts", "env", "package"};

// ---- commands every script shares --------------------------------------------------------
//
// The interpreter is shared by every script, and a script may leave procedures for later ones.
// It must not replace or remove a command that was there when the interpreter was made (proc
// redis, rename set {}, alias list ..., proc unknown): every later script would run the
// replacement. proc, rename and alias, through which every such change goes (local and the
// library's helpers call them), refuse those names and otherwise do what they did.

constexpr const char* kGuardedCommands[] = {"proc", "rename", "alias"};
// How many words after each guarded command's name are command names.
constexpr int kGuardedNameWords[] = {1, 2, 1};
// Not defined at start, but consulted for every unknown command once a script defines it.
constexpr const char* kReservedNames[] = {"unknown"};
constexpr char kProtectedCommand[] = "cannot replace or remove the built-in command \"%#s\"";

// A command name without the leading colons the interpreter ignores.
std::string_view plain_command_name(std::string_view name) {
    while (!name.empty() && name.front() == ':') name.remove_prefix(1);
    return name;
}

}  // namespace

struct TclCommandGuard {
    // One per guarded command: what it did before the guard, and how many words after the
    // command's name are command names.
    using Original = TclEngine::GuardedOriginal;

    // By the name as given and by the command it resolves to, so no spelling of a built-in's
    // name slips through.
    static bool is_protected(TclEngine& engine, Jim_Interp* interp, Jim_Obj* name) {
        const std::string_view plain = plain_command_name(string_of_obj(name));
        if (plain.empty()) return false;
        if (engine.builtin_commands_.contains(std::string(plain))) return true;
        const Jim_Cmd* existing = Jim_GetCommand(interp, name, JIM_NONE);
        if (existing == nullptr || existing->cmdNameObj == nullptr) return false;
        const std::string_view resolved = plain_command_name(string_of_obj(existing->cmdNameObj));
        return engine.builtin_commands_.contains(std::string(resolved));
    }

    static int command(Jim_Interp* interp, int argc, Jim_Obj* const* argv) {
        auto* original = static_cast<Original*>(Jim_CmdPrivData(interp));
        for (int i = 1; i <= original->checked_words && i < argc; ++i) {
            if (is_protected(*original->engine, interp, argv[i])) {
                Jim_SetResultFormatted(interp, kProtectedCommand, argv[i]);
                return JIM_ERR;
            }
        }
        interp->cmdPrivData = original->data;
        return original->procedure(interp, argc, argv);
    }

    static void install(TclEngine& engine, Jim_Interp* interp) {
        Jim_Obj* names = nullptr;
        if (Jim_Eval(interp, "info commands") == JIM_OK) names = Jim_GetResult(interp);
        if (names != nullptr) {
            Jim_IncrRefCount(names);
            const int count = Jim_ListLength(interp, names);
            for (int i = 0; i < count; ++i) {
                const std::string_view listed = string_of_obj(Jim_ListGetIndex(interp, names, i));
                engine.builtin_commands_.emplace(plain_command_name(listed));
            }
            Jim_DecrRefCount(interp, names);
        }
        for (const char* name : kReservedNames) engine.builtin_commands_.emplace(name);
        for (std::size_t k = 0; k < std::size(kGuardedCommands); ++k) {
            Jim_Obj* name = Jim_NewStringObj(interp, kGuardedCommands[k], -1);
            Jim_IncrRefCount(name);
            Jim_Cmd* existing = Jim_GetCommand(interp, name, JIM_NONE);
            if (existing != nullptr && (existing->flags & JIM_CMD_ISPROC) == 0) {
                Original& original = engine.guarded_[k];
                original = {&engine, existing->u.native.cmdProc, existing->u.native.privData,
                            kGuardedNameWords[k]};
                // With the original's usage and argument counts, which the interpreter checks
                // before a native command runs: the originals rely on it (proc reads argv[3]).
                Jim_RegisterCommand(interp, Jim_NewStringObj(interp, kGuardedCommands[k], -1), command,
                                    nullptr, existing->u.native.usage, existing->u.native.help,
                                    existing->u.native.minargs, existing->u.native.maxargs, existing->flags,
                                    &original);
            }
            Jim_DecrRefCount(interp, name);
        }
    }

    static std::string_view string_of_obj(Jim_Obj* obj) {
        int length = 0;
        const char* bytes = Jim_GetString(obj, &length);
        return {bytes, static_cast<std::size_t>(length)};
    }
};

namespace {

int tcl_redis_cmd(Jim_Interp* interp, int argc, Jim_Obj* const* argv) {
    auto* engine = static_cast<TclEngine*>(Jim_GetAssocData(interp, kAssocKey));
    return engine->redis_command(interp, argc, argv);
}

std::string_view string_of(Jim_Obj* obj) {
    int length = 0;
    const char* bytes = Jim_GetString(obj, &length);
    return {bytes, static_cast<std::size_t>(length)};
}

// Jim's parse state of a script object: ' ' (complete), '}' (extra characters after a close
// brace), '\\' (a trailing backslash, which Jim accepts) or the missing terminator.
char parse_state(Jim_Interp* interp, Jim_Obj* script) {
    char missing = ' ';
    Jim_ScriptIsComplete(interp, script, &missing);
    return missing;
}

bool parses(char state) { return state == ' ' || state == '\\'; }

Jim_Obj* typed_reply(Jim_Interp* interp, std::string_view kind, Jim_Obj* value) {
    Jim_Obj* parts[3] = {
        Jim_NewStringObj(interp, detail::kTclReplyMarker.data(),
                         static_cast<int>(detail::kTclReplyMarker.size())),
        Jim_NewStringObj(interp, kind.data(), static_cast<int>(kind.size())),
        value,
    };
    return Jim_NewListObj(interp, parts, 3);
}

// Jim's allocator is one per process: it reaches the heap of the engine that entered Jim through
// this scope. A growth near the ceiling raises the interpreter's signal mark, which Jim checks
// after every command, so the script stops there (code JIM_SIGNAL) before a growth is refused.
struct TclHeapScope {
    static inline thread_local ScriptHeapRegion* region = nullptr;
    static inline thread_local Jim_Interp* const* interp = nullptr;

    TclHeapScope(ScriptHeapRegion& r, Jim_Interp* const& i) noexcept
        : previous_region_(region), previous_interp_(interp) {
        region = &r;
        interp = &i;
    }
    ~TclHeapScope() {
        region = previous_region_;
        interp = previous_interp_;
    }
    TclHeapScope(const TclHeapScope&) = delete;
    TclHeapScope& operator=(const TclHeapScope&) = delete;

private:
    ScriptHeapRegion* previous_region_;
    Jim_Interp* const* previous_interp_;
};

constexpr jim_wide kMemorySignal = 1;
constexpr jim_wide kStopSignal = 2;

void* tcl_allocate(void* block, std::size_t size) {
    ScriptHeapRegion* region = TclHeapScope::region;
    void* result = ScriptHeapRegion::reallocate_in(region, block, size);
    // Only a growth raises the mark: a free brings no heap nearer its ceiling, and the block it
    // frees may be the interpreter itself (the last free of Jim_FreeInterp).
    if (size != 0 && region != nullptr && region->near_ceiling() && TclHeapScope::interp != nullptr) {
        if (Jim_Interp* interp = *TclHeapScope::interp) interp->sigmask |= kMemorySignal;
    }
    return result;
}

}  // namespace

TclEngine::TclEngine(Store& store, NestedCommandDispatch dispatch)
    : store_(store),
      nested_(dispatch),
      meter_(script_heaps_of(store), ScriptEngineKind::tcl),
      region_(meter_) {
    Jim_Allocator = &tcl_allocate;
}

TclEngine::~TclEngine() {
    if (interp_ != nullptr) {
        TclHeapScope scope(region_, interp_);
        flush_cache();
        Jim_FreeInterp(interp_);
        interp_ = nullptr;
    }
}

template <class Work>
void TclEngine::guarded(std::string& out, Work&& work) {
    TclHeapScope scope(region_, interp_);
    const std::size_t mark = out.size();
    replace_pending_ = false;
    try {
        work();
    } catch (const ScriptHeapExhausted&) {
        // Thrown from inside Jim: the interpreter was left half-way and is never entered again.
        out.resize(mark);
        resp::append_error(out, kScriptMemoryExceededText);
        replace_pending_ = true;
    }
    if (replace_pending_) {
        replace_pending_ = false;
        replace_interpreter();
    }
}

void TclEngine::replace_interpreter() {
    std::vector<std::pair<std::string, std::string>> bodies;
    bodies.reserve(cache_.size());
    for (const auto& [digest, object] : cache_) {
        // Cached objects keep their text; nothing of the old interpreter's code is run here.
        if (object->bytes != nullptr) bodies.emplace_back(digest, std::string(object->bytes, object->length));
    }
    cache_.clear();
    interp_ = nullptr;
    region_.release_all();
    region_.take_near_ceiling();
    give_back_script_memory();
    try {
        ensure_vm();
        if (interp_ == nullptr) return;
        for (const auto& [digest, body] : bodies) {
            Jim_Obj* object = Jim_NewStringObj(interp_, body.data(), static_cast<int>(body.size()));
            Jim_IncrRefCount(object);
            cache_.emplace(digest, object);
        }
    } catch (const ScriptHeapExhausted&) {
        // No room even for a fresh interpreter: the next command makes one.
        cache_.clear();
        interp_ = nullptr;
        region_.release_all();
    }
}

void TclEngine::flush_cache() {
    for (auto& [digest, object] : cache_) {
        Jim_DecrRefCount(interp_, object);
    }
    cache_.clear();
}

void TclEngine::ensure_vm() {
    if (interp_ != nullptr) return;
    Jim_Interp* interp = Jim_CreateInterp();
    if (interp == nullptr) return;
    interp_ = interp;
    Jim_RegisterCoreCommands(interp);
    Jim_InitStaticExtensions(interp);
    Jim_SetAssocData(interp, kAssocKey, nullptr, this);
    Jim_CreateCommand(interp, "redis", tcl_redis_cmd, this, nullptr);
    for (const char* name : kRemovedCommands) {
        Jim_Obj* name_obj = Jim_NewStringObj(interp, name, -1);
        Jim_IncrRefCount(name_obj);
        Jim_DeleteCommand(interp, name_obj);
        Jim_DecrRefCount(interp, name_obj);
    }
    Jim_Eval(interp, "catch {unset ::env}");
    // Jim looks at the signal mark only inside `catch -signal`; at level 1 it looks after every
    // command, which is where the memory stop of tcl_allocate takes effect.
    interp->signal_level = 1;
    interp->sigmask = 0;
    TclCommandGuard::install(*this, interp);
}

void TclEngine::interrupt(void* engine) noexcept {
    if (Jim_Interp* interp = static_cast<TclEngine*>(engine)->interp_) interp->sigmask |= kStopSignal;
}

void TclEngine::eval(std::span<const std::string_view> args, std::string& out) {
    guarded(out, [&] { eval_unguarded(args, out); });
}

void TclEngine::eval_unguarded(std::span<const std::string_view> args, std::string& out) {
    if (args.size() < 2) {
        resp::append_error(out, kEvalArity);
        return;
    }
    script_shared::KeysAndArguments request;
    if (!script_shared::split_keys(args, request, out)) return;
    ensure_vm();
    if (interp_ == nullptr) {
        resp::append_error(out, script_shared::kCannotInitialize);
        return;
    }
    char hex[40];
    script_shared::sha1_hex_into(args[0], hex);
    const std::string_view digest(hex, sizeof hex);
    if (const auto found = cache_.find(digest); found != cache_.end()) {
        run(found->second, request.keys, request.argv, out);
        return;
    }
    // A body that does not parse is run for Jim's own parse error but never filed: a later
    // EVALSHA must not find a script that cannot run.
    Jim_Obj* fresh = Jim_NewStringObj(interp_, args[0].data(), static_cast<int>(args[0].size()));
    Jim_IncrRefCount(fresh);
    if (parses(parse_state(interp_, fresh))) {
        cache_.emplace(std::string(digest), fresh);
        run(fresh, request.keys, request.argv, out);
        return;
    }
    run(fresh, request.keys, request.argv, out);
    Jim_DecrRefCount(interp_, fresh);
}

void TclEngine::eval_sha(std::span<const std::string_view> args, std::string& out) {
    static constexpr script_shared::ScriptCommandTexts kTexts{kEvalArity, kEvalShaArity, kScriptArity,
                                                              kNoScript};
    guarded(out, [&] { script_shared::eval_sha_command(*this, cache_, kTexts, args, out); });
}

void TclEngine::script(std::span<const std::string_view> args, std::string& out) {
    guarded(out, [&] { script_unguarded(args, out); });
    if (script_shared::is_flush(args)) give_back_script_memory();
}

void TclEngine::script_unguarded(std::span<const std::string_view> args, std::string& out) {
    if (args.empty()) {
        resp::append_error(out, kScriptArity);
        return;
    }
    const std::string_view sub = args[0];
    if (script_shared::equals_ascii_ci(sub, "LOAD") && args.size() == 2) {
        ensure_vm();
        if (interp_ == nullptr) {
            resp::append_error(out, script_shared::kCannotInitialize);
            return;
        }
        const std::string_view body = args[1];
        Jim_SetVariableStr(interp_, "__skelda_load_src",
                           Jim_NewStringObj(interp_, body.data(), static_cast<int>(body.size())));
        Jim_Eval(interp_, "info complete $__skelda_load_src");
        jim_wide complete = 0;
        if (Jim_GetWide(interp_, Jim_GetResult(interp_), &complete) != JIM_OK || complete != 1) {
            resp::append_error(out, kIncomplete);
            return;
        }
        char hex[40];
        script_shared::sha1_hex_into(body, hex);
        const std::string_view digest(hex, sizeof hex);
        if (cache_.find(digest) == cache_.end()) {
            // `info complete` accepts text after a close brace, which Jim refuses to run.
            Jim_Obj* object = Jim_NewStringObj(interp_, body.data(), static_cast<int>(body.size()));
            Jim_IncrRefCount(object);
            if (!parses(parse_state(interp_, object))) {
                Jim_DecrRefCount(interp_, object);
                resp::append_error(out, kExtraAfterBrace);
                return;
            }
            cache_.emplace(std::string(digest), object);
        }
        resp::append_bulk_string(out, digest);
        return;
    }
    if (script_shared::equals_ascii_ci(sub, "EXISTS")) {
        resp::append_array_header(out, args.size() - 1);
        std::array<char, script_shared::kDigestHexLength + 1> scratch;
        for (std::size_t i = 1; i < args.size(); ++i) {
            resp::append_integer(out, cache_.contains(script_shared::lower_digest(args[i], scratch)) ? 1 : 0);
        }
        return;
    }
    if (script_shared::equals_ascii_ci(sub, "FLUSH")) {
        if (interp_ != nullptr) flush_cache();
        resp::append_simple_string(out, "OK");
        return;
    }
    resp::append_error(out, script_shared::kUnknownScriptSubcommand);
}

void TclEngine::run(Jim_Obj* script, std::span<const std::string_view> keys,
                    std::span<const std::string_view> argv, std::string& out) {
    const auto set_list = [this](const char* name, std::span<const std::string_view> items) {
        Jim_Obj* list = Jim_NewListObj(interp_, nullptr, 0);
        for (const std::string_view item : items) {
            Jim_ListAppendElement(interp_, list,
                                  Jim_NewStringObj(interp_, item.data(), static_cast<int>(item.size())));
        }
        Jim_SetVariableStr(interp_, name, list);
    };
    set_list("KEYS", keys);
    set_list("ARGV", argv);
    // The cache's reference keeps the body (and its parsed form) alive even when the script
    // flushes the cache from inside a nested call.
    Jim_IncrRefCount(script);
    region_.take_near_ceiling();
    interp_->sigmask = 0;
    int code = JIM_OK;
    {
        const script_stop::RunningScript running("Tcl", &TclEngine::interrupt, this);
        code = Jim_EvalObj(interp_, script);
    }
    // A return at the top of the script ends it with the code it names (return -code error is a
    // failure), as the end of a proc does.
    if (code == JIM_RETURN && --interp_->returnLevel <= 0) {
        code = interp_->returnCode;
        interp_->returnCode = JIM_OK;
        interp_->returnLevel = 0;
    }
    const bool near_ceiling = region_.take_near_ceiling();
    interp_->sigmask = 0;
    Jim_Obj* result = Jim_GetResult(interp_);
    Jim_IncrRefCount(result);
    if (near_ceiling && code != JIM_OK && code != JIM_RETURN) {
        // Stopped at the memory margin: what the script built is freed with the interpreter.
        resp::append_error(out, kScriptMemoryExceededText);
        replace_pending_ = true;
    } else if (code == JIM_OK || code == JIM_RETURN) {
        detail::tcl_result_to_resp(interp_, result, out, meter_.reply_limit());
    } else if (code == JIM_SIGNAL && script_stop::requested()) {
        resp::append_error(out, script_shared::ensure_error_code(script_stop::kStoppedText));
    } else {
        resp::append_error(out, script_shared::ensure_error_code(one_line(string_of(result))));
    }
    Jim_DecrRefCount(interp_, result);
    Jim_DecrRefCount(interp_, script);
}

int TclEngine::redis_command(Jim_Interp* interp, int argc, Jim_Obj* const* argv) {
    if (argc < 2) {
        Jim_WrongNumArgs(interp, 1, argv, "subcommand ?arg ...?");
        return JIM_ERR;
    }
    const std::string_view sub = string_of(argv[1]);
    if (sub == "call" || sub == "pcall") {
        if (argc < 3) {
            Jim_WrongNumArgs(interp, 2, argv, "command ?arg ...?");
            return JIM_ERR;
        }
        return nested_call(interp, argc, argv, sub == "call");
    }
    if (sub == "nil") {
        Jim_SetResult(interp, typed_reply(interp, "nil", Jim_NewStringObj(interp, "", 0)));
        return JIM_OK;
    }
    if (sub == "error" || sub == "status" || sub == "integer" || sub == "array") {
        if (argc != 3) {
            Jim_WrongNumArgs(interp, 2, argv, "value");
            return JIM_ERR;
        }
        Jim_SetResult(interp, typed_reply(interp, sub, argv[2]));
        return JIM_OK;
    }
    if (sub == "log") {
        if (argc >= 4) {
            const std::string line = one_line(string_of(argv[3]));
            std::fprintf(stderr, kLogFormat, static_cast<int>(line.size()), line.data());
        }
        return JIM_OK;
    }
    if (sub == "sha1hex") {
        if (argc != 3) {
            Jim_WrongNumArgs(interp, 2, argv, "string");
            return JIM_ERR;
        }
        char hex[40];
        script_shared::sha1_hex_into(string_of(argv[2]), hex);
        Jim_SetResultString(interp, hex, 40);
        return JIM_OK;
    }
    Jim_SetResultFormatted(interp, "unknown redis subcommand \"%#s\"", argv[1]);
    return JIM_ERR;
}

int TclEngine::nested_call(Jim_Interp* interp, int argc, Jim_Obj* const* argv, bool raise_on_error) {
    // Resized, not cleared: each slot keeps its capacity from call to call.
    call_args_.resize(static_cast<std::size_t>(argc - 2));
    for (int i = 2; i < argc; ++i) call_args_[static_cast<std::size_t>(i - 2)].assign(string_of(argv[i]));
    nested_.begin(call_args_.size()).assign(call_args_.begin(), call_args_.end());
    if (!nested_.run(store_)) {
        Jim_SetResultString(interp, script_shared::kNotAllowedFromScript.data(),
                            static_cast<int>(script_shared::kNotAllowedFromScript.size()));
        return JIM_ERR;
    }
    resp::ReplyReader reader(nested_.reply());
    if (!reader.at_end() && reader.peek_type() == '-') {
        const std::string_view text = reader.next().text;
        Jim_SetResultString(interp, text.data(), static_cast<int>(text.size()));
        return raise_on_error ? JIM_ERR : JIM_OK;
    }
    Jim_Obj* value = detail::resp_to_tcl(interp, reader);
    if (value == nullptr) {
        Jim_SetResultString(interp, detail::kTclServerReplyTooDeep.data(),
                            static_cast<int>(detail::kTclServerReplyTooDeep.size()));
        return JIM_ERR;
    }
    Jim_SetResult(interp, value);
    return JIM_OK;
}

}  // namespace skelda::core
