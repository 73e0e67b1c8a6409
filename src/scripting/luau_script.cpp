#include "scripting/luau_script.h"

// luau_symbols.h maps Luau's C names onto the renamed symbols of the linked library; it must
// come before every Luau header.
#include "luau_symbols.h"
#include "luau/lua.h"
#include "luau/luacode.h"
#include "luau/lualib.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "store/store.h"
#include "foundation/decimal_integer.h"
#include "scripting/luau_texts.h"
#include "scripting/script_commands.h"
#include "scripting/script_nested_call.h"
#include "scripting/script_stop.h"

namespace skelda::core {

// The Luau C functions that need the engine's private parts.
struct LuauBridge {
    static int redis_call(lua_State* state);
    static int redis_pcall(lua_State* state);
    // Runs the loaded script (its only argument) under the run's protection: sets KEYS and
    // ARGV, calls the script and converts its first result into the engine's result buffer.
    static int run_protected(lua_State* state);
    static LuauEngine& engine(lua_State* state) {
        return *static_cast<LuauEngine*>(lua_tolightuserdata(state, lua_upvalueindex(1)));
    }
    // A stop request sets the VM's interrupt callback, which it calls at every loop back edge,
    // call and return once set (and never looks for while unset); it ends the script, and every
    // pcall inside it, with an error. Storing the pointer is all the signal handler does.
    static void interrupt(void* self) noexcept {
        lua_callbacks(static_cast<LuauEngine*>(self)->main_)->interrupt = &stop_interrupt;
    }
    static void stop_interrupt(lua_State* state, int gc) {
        // A collector step must not raise; neither must anything after a new run's reset.
        if (gc >= 0 || !script_stop::requested()) return;
        lua_rawcheckstack(state, 1);
        lua_pushlstring(state, script_stop::kStoppedText.data(), script_stop::kStoppedText.size());
        lua_error(state);
    }
};

namespace {

using namespace luau_text;
using script_shared::replace_line_breaks;

[[noreturn]] void raise_string(lua_State* state, std::string_view text) {
    lua_pushlstring(state, text.data(), text.size());
    lua_error(state);
}

// The text of the value at `index` when it is a string or a number, else `fallback`.
std::string text_or(lua_State* state, int index, std::string_view fallback) {
    const int type = lua_type(state, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) return std::string(fallback);
    std::size_t length = 0;
    const char* text = lua_tolstring(state, index, &length);
    return std::string(text, length);
}

std::string_view digest_of(std::string_view body, script_shared::DigestHex& digest) {
    script_shared::sha1_hex_into(body, digest.data());
    return script_shared::digest_view(digest);
}

// The reader's next value to one Luau value; see the conversion table of the engine header.
void resp_reply_to_lua(lua_State* state, resp::ReplyReader& reader, bool* error) {
    luaL_checkstack(state, 6, "resp reply too deep");
    if (reader.at_end()) {
        lua_pushboolean(state, 0);
        return;
    }
    const resp::ReplyValue value = reader.next();
    switch (value.kind) {
        case resp::ReplyKind::kBulk: lua_pushlstring(state, value.text.data(), value.text.size()); return;
        case resp::ReplyKind::kArray: {
            // Every element takes at least three bytes; a count beyond that is not real.
            const std::int64_t count = value.number;
            const std::int64_t room =
                std::min<std::int64_t>(count, static_cast<std::int64_t>(reader.remaining() / 3 + 1));
            lua_createtable(state, static_cast<int>(std::min<std::int64_t>(room, 1 << 20)), 0);
            for (std::int64_t k = 1; k <= count && !reader.at_end(); ++k) {
                resp_reply_to_lua(state, reader, nullptr);
                lua_rawseti(state, -2, static_cast<int>(k));
            }
            return;
        }
        case resp::ReplyKind::kStatus:
        case resp::ReplyKind::kError: {
            const bool is_error = value.kind == resp::ReplyKind::kError;
            lua_createtable(state, 0, 1);
            lua_pushlstring(state, value.text.data(), value.text.size());
            lua_setfield(state, -2, is_error ? "err" : "ok");
            if (is_error && error != nullptr) *error = true;
            return;
        }
        case resp::ReplyKind::kInteger: lua_pushnumber(state, static_cast<double>(value.number)); return;
        default: lua_pushboolean(state, 0); return;  // nulls and what RESP2 does not have
    }
}

std::int64_t truncate_to_int64(double value) {
    if (std::isnan(value) || std::isinf(value)) return 0;
    // 2^63 is exact as a double; anything at or above it is out of range.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (value >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (value < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

void append_line_text(std::string& out, const char* text, std::size_t length) {
    const std::size_t from = out.size();
    out.append(text, length);
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\r', ' ');
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\n', ' ');
}

// Converts the value at the top of the stack to RESP2 and leaves the stack as it was. Each
// table level holds one slot and demands four more, so nesting ends within Luau's fixed bound
// of slots per C frame with "resp return too deep", a self-containing table included.
// Once `out` holds more than `limit` bytes no further array element is added (the caller refuses
// the reply).
void lua_value_to_resp(lua_State* state, std::string& out, std::size_t limit) {
    luaL_checkstack(state, 4, "resp return too deep");
    switch (lua_type(state, -1)) {
        case LUA_TBOOLEAN:
            if (lua_toboolean(state, -1)) {
                resp::append_integer(out, 1);
            } else {
                out += kNullBulk;
            }
            return;
        case LUA_TNUMBER: resp::append_integer(out, truncate_to_int64(lua_tonumber(state, -1))); return;
        case LUA_TSTRING: {
            std::size_t length = 0;
            const char* text = lua_tolstring(state, -1, &length);
            resp::append_bulk_string(out, std::string_view(text, length));
            return;
        }
        case LUA_TTABLE: {
            std::size_t length = 0;
            lua_getfield(state, -1, "err");
            if (lua_type(state, -1) == LUA_TSTRING) {
                const char* text = lua_tolstring(state, -1, &length);
                out += '-';
                append_line_text(out, text, length);
                out += "\r\n";
                lua_pop(state, 1);
                return;
            }
            lua_pop(state, 1);
            lua_getfield(state, -1, "ok");
            if (lua_type(state, -1) == LUA_TSTRING) {
                const char* text = lua_tolstring(state, -1, &length);
                out += '+';
                append_line_text(out, text, length);
                out += "\r\n";
                lua_pop(state, 1);
                return;
            }
            lua_pop(state, 1);
            int count = 0;
            while (true) {
                lua_rawgeti(state, -1, count + 1);
                const bool absent = lua_type(state, -1) == LUA_TNIL;
                lua_pop(state, 1);
                if (absent) break;
                ++count;
            }
            resp::append_array_header(out, static_cast<std::uint64_t>(count));
            for (int i = 1; i <= count && out.size() <= limit; ++i) {
                lua_rawgeti(state, -1, i);
                lua_value_to_resp(state, out, limit);
                lua_pop(state, 1);
            }
            return;
        }
        default:  // nil and every type outside the five that scripts exchange
            out += kNullBulk;
            return;
    }
}

int l_redis_error_reply(lua_State* state) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(state, 1, &length);
    lua_createtable(state, 0, 1);
    lua_pushlstring(state, text, length);
    lua_setfield(state, -2, "err");
    return 1;
}

int l_redis_status_reply(lua_State* state) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(state, 1, &length);
    lua_createtable(state, 0, 1);
    lua_pushlstring(state, text, length);
    lua_setfield(state, -2, "ok");
    return 1;
}

int l_redis_sha1hex(lua_State* state) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(state, 1, &length);
    script_shared::DigestHex digest{};
    digest_of(std::string_view(text, length), digest);
    lua_pushlstring(state, digest.data(), digest.size());
    return 1;
}

int l_redis_log(lua_State* state) {
    const int count = lua_gettop(state);
    if (count < 2) luaL_errorL(state, "%s", kLogArity);
    if (lua_type(state, 1) != LUA_TNUMBER) luaL_errorL(state, "%s", kLogLevelNotNumber);
    const double raw = lua_tonumber(state, 1);
    int level = 0;
    if (!std::isnan(raw)) {
        level = static_cast<int>(std::clamp(std::trunc(raw), double(std::numeric_limits<std::int32_t>::min()),
                                            double(std::numeric_limits<std::int32_t>::max())));
    }
    std::string message;
    for (int i = 2; i <= count; ++i) {
        const int type = lua_type(state, i);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) continue;
        if (i > 2) message += ' ';
        std::size_t length = 0;
        const char* text = lua_tolstring(state, i, &length);
        message.append(text, length);
    }
    // Up to the first NUL, with line breaks flattened so that a script cannot forge log lines.
    message.resize(std::strlen(message.c_str()));
    replace_line_breaks(message);
    std::string line = std::string(kLogPrefix) + std::to_string(level) + "): " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 0;
}

int l_redis_setresp(lua_State* state) {
    const int version = luaL_checkinteger(state, 1);
    if (version != 2 && version != 3) luaL_errorL(state, "%s", kRespVersion);
    return 0;
}

int l_redis_replicate_commands(lua_State* state) {
    lua_pushboolean(state, 1);
    return 1;
}

int l_redis_set_repl(lua_State* state) {
    luaL_checkinteger(state, 1);
    return 0;
}

int l_redis_noop_false(lua_State* state) {
    lua_pushboolean(state, 0);
    return 1;
}

// Reads the field "err" of argument 1 with metamethods, under protection of its own.
int read_err_field(lua_State* state) {
    lua_getfield(state, 1, "err");
    return 1;
}

// The error reply of a failed run from the error value at the top of `state`.
void append_run_error(lua_State* state, std::string& out) {
    if (lua_type(state, -1) == LUA_TTABLE) {
        lua_pushcclosurek(state, read_err_field, "err", 0, nullptr);
        lua_pushvalue(state, -2);
        std::string text(kScriptError);
        if (lua_pcall(state, 1, 1, 0) == 0) text = text_or(state, -1, kScriptError);
        lua_pop(state, 1);
        replace_line_breaks(text);
        resp::append_error(out, text);
        return;
    }
    std::string text = text_or(state, -1, kScriptError);
    replace_line_breaks(text);
    resp::append_error(out, script_shared::ensure_error_code(text));
}

}  // namespace

int LuauBridge::redis_call(lua_State* state) { return engine(state).redis_call_impl(state, true); }

int LuauBridge::redis_pcall(lua_State* state) { return engine(state).redis_call_impl(state, false); }

int LuauBridge::run_protected(lua_State* state) {
    LuauEngine& self = engine(state);
    const auto fill = [state](std::span<const std::string_view> values, const char* name) {
        lua_createtable(state, static_cast<int>(values.size()), 0);
        for (std::size_t i = 0; i < values.size(); ++i) {
            lua_pushlstring(state, values[i].data(), values[i].size());
            lua_rawseti(state, -2, static_cast<int>(i + 1));
        }
        lua_setglobal(state, name);
    };
    fill(self.current_keys_, "KEYS");
    fill(self.current_argv_, "ARGV");
    lua_call(state, 0, 1);
    const std::size_t limit = self.heap_.reply_limit();
    lua_value_to_resp(state, self.result_, limit);
    if (self.result_.size() > limit) {
        // Refused like a growth of the state: the run answers the script memory error.
        self.result_.clear();
        self.heap_.refuse();
        luaL_error(state, "%s", kScriptMemoryExceededText);
    }
    return 0;
}

// Counted against the engine's ceilings; a refused growth makes Luau raise its memory error.
static void* luau_allocate(void* meter, void* block, std::size_t old_size, std::size_t size) {
    return static_cast<ScriptHeapMeter*>(meter)->reallocate_sized(block, old_size, size);
}

LuauEngine::LuauEngine(Store& store, NestedCommandDispatch dispatch)
    : store_(store), nested_(dispatch), heap_(script_heaps_of(store), ScriptEngineKind::luau) {}

LuauEngine::~LuauEngine() {
    if (main_ != nullptr) lua_close(main_);
}

void LuauEngine::ensure_vm() {
    if (main_ != nullptr) return;
    lua_State* state = lua_newstate(&luau_allocate, &heap_);
    if (state == nullptr) return;
    try {
        luaL_openlibs(state);
        lua_createtable(state, 0, 20);
        lua_pushlightuserdatatagged(state, this, 0);
        lua_pushcclosurek(state, LuauBridge::redis_call, "redis.call", 1, nullptr);
        lua_setfield(state, -2, "call");
        lua_pushlightuserdatatagged(state, this, 0);
        lua_pushcclosurek(state, LuauBridge::redis_pcall, "redis.pcall", 1, nullptr);
        lua_setfield(state, -2, "pcall");
        const struct {
            const char* field;
            lua_CFunction function;
            const char* debug_name;
        } functions[] = {
            {"error_reply", l_redis_error_reply, "error_reply"},
            {"status_reply", l_redis_status_reply, "status_reply"},
            {"sha1hex", l_redis_sha1hex, "sha1hex"},
            {"log", l_redis_log, "log"},
            {"setresp", l_redis_setresp, "setresp"},
            {"replicate_commands", l_redis_replicate_commands, "replicate_commands"},
            {"set_repl", l_redis_set_repl, "set_repl"},
            {"breakpoint", l_redis_noop_false, "breakpoint"},
            {"debug", l_redis_noop_false, "debug"},
        };
        for (const auto& f : functions) {
            lua_pushcclosurek(state, f.function, f.debug_name, 0, nullptr);
            lua_setfield(state, -2, f.field);
        }
        const struct {
            const char* field;
            int value;
        } constants[] = {
            {"LOG_DEBUG", 0}, {"LOG_VERBOSE", 1}, {"LOG_NOTICE", 2},   {"LOG_WARNING", 3}, {"REPL_NONE", 0},
            {"REPL_AOF", 1},  {"REPL_SLAVE", 2},  {"REPL_REPLICA", 2}, {"REPL_ALL", 3},
        };
        for (const auto& c : constants) {
            lua_pushinteger(state, c.value);
            lua_setfield(state, -2, c.field);
        }
        lua_pushvalue(state, -1);
        lua_setglobal(state, "redis");
        lua_setglobal(state, "server");
        lua_pushlightuserdatatagged(state, this, 0);
        lua_pushcclosurek(state, LuauBridge::run_protected, "user_script_runner", 1, nullptr);
        runner_ref_ = lua_ref(state, -1);
        lua_pop(state, 1);
        luaL_sandbox(state);
    } catch (const std::exception&) {
        // Out of memory while building the environment: no half-made state is kept.
        lua_close(state);
        return;
    }
    main_ = state;
}

bool LuauEngine::ready(std::string& out) {
    ensure_vm();
    if (main_ != nullptr) return true;
    resp::append_error(out, script_shared::kCannotInitialize);
    return false;
}

bool LuauEngine::compile(std::string_view body, std::string& bytecode, std::string& out) {
    if (!ready(out)) return false;
    std::size_t size = 0;
    char* raw = luau_compile(body.data(), body.size(), nullptr, &size);
    if (raw == nullptr) {
        resp::append_error(out, kCannotCompile);
        return false;
    }
    bytecode.assign(raw, size);
    std::free(raw);
    const int top = lua_gettop(main_);
    try {
        if (luau_load(main_, kChunkName, bytecode.data(), bytecode.size(), 0) != 0) {
            std::string message = text_or(main_, -1, kUnknownError);
            replace_line_breaks(message);
            lua_settop(main_, top);
            resp::append_error(out, std::string(kCompileErrorPrefix) + message);
            return false;
        }
    } catch (const std::exception&) {
        lua_settop(main_, top);
        resp::append_error(out, kCannotCompile);
        return false;
    }
    lua_settop(main_, top);
    return true;
}

void LuauEngine::flush() {
    cache_.clear();
    if (main_ != nullptr) {
        lua_gc(main_, LUA_GCCOLLECT, 0);
        give_back_script_memory();
    }
}

void LuauEngine::run(std::string_view bytecode, std::span<const std::string_view> keys,
                     std::span<const std::string_view> argv, std::string& out) {
    const int top = lua_gettop(main_);
    bool heap_exhausted = false;
    try {
        lua_State* thread = lua_newthread(main_);
        luaL_sandboxthread(thread);
        lua_setsafeenv(thread, LUA_GLOBALSINDEX, 0);
        if (luau_load(thread, kChunkName, bytecode.data(), bytecode.size(), 0) != 0) {
            std::string message = text_or(thread, -1, kLoadError);
            replace_line_breaks(message);
            resp::append_error(out, script_shared::ensure_error_code(message));
        } else {
            lua_getref(thread, runner_ref_);
            lua_insert(thread, -2);
            result_.clear();
            current_keys_ = keys;
            current_argv_ = argv;
            heap_.take_refusal();
            int status = 0;
            {
                const script_stop::RunningScript running("Luau", &LuauBridge::interrupt, this);
                status = lua_pcall(thread, 1, 0, 0);
            }
            current_keys_ = {};
            current_argv_ = {};
            // Also after a script that caught the refusal and went on: what it built up to the
            // ceiling is garbage, and no allocation is left to drive the collector.
            heap_exhausted = heap_.take_refusal();
            if (status == 0) {
                out += result_;
            } else if (heap_exhausted) {
                resp::append_error(out, kScriptMemoryExceededText);
            } else {
                append_run_error(thread, out);
            }
        }
    } catch (const std::exception&) {
        // Only memory exhaustion outside the run's protection gets here.
        current_keys_ = {};
        current_argv_ = {};
        heap_exhausted = true;
        resp::append_error(out, kScriptMemoryExceededText);
    }
    lua_settop(main_, top);
    if (heap_exhausted) {
        // The script's thread and what it built are garbage now; free them at once.
        lua_gc(main_, LUA_GCCOLLECT, 0);
        give_back_script_memory();
    }
}

int LuauEngine::redis_call_impl(lua_State* state, bool raise_on_error) {
    const int count = lua_gettop(state);
    if (count == 0) raise_string(state, script_shared::kNoArguments);
    for (int i = 1; i <= count; ++i) {
        const int type = lua_type(state, i);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) raise_string(state, kCallBadArgument);
    }
    std::vector<std::string_view>& views = nested_.begin(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
        std::size_t length = 0;
        const char* text = lua_tolstring(state, i, &length);
        views.emplace_back(text, length);
    }
    if (!nested_.run(store_)) raise_string(state, script_shared::kNotAllowedFromScript);
    // The arguments are no longer needed: the reply gets the whole of the call's stack, so a
    // call with thousands of arguments cannot run and then fail to return its reply.
    lua_settop(state, 0);
    bool is_error = false;
    resp::ReplyReader reader(nested_.reply());
    resp_reply_to_lua(state, reader, &is_error);
    if (is_error && raise_on_error) lua_error(state);
    return 1;
}

namespace {
constexpr script_shared::ScriptCommandTexts kTexts{kEvalArity, kEvalshaArity, kScriptArity, kNoScript};
}  // namespace

void LuauEngine::eval(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_command(*this, cache_, kTexts, args, out);
}

void LuauEngine::eval_sha(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_sha_command(*this, cache_, kTexts, args, out);
}

void LuauEngine::script(std::span<const std::string_view> args, std::string& out) {
    script_shared::script_command(*this, cache_, kTexts, args, out);
}

}  // namespace skelda::core
