#include "scripting/script.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

int luaopen_cjson(lua_State* L);
int luaopen_cmsgpack(lua_State* L);
int luaopen_struct(lua_State* L);
int luaopen_bit(lua_State* L);
}

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "scripting/lua_conversions.h"
#include "store/store.h"

// The Lua library reports errors by longjmp. Every function below that can raise (directly or
// through a Lua API call) holds no object with a destructor across the raise; work that needs
// such objects is done in a helper that returns before the raise.

namespace skelda::core {

using namespace lua_script_text;

namespace {

constexpr const char* kChunkName = "@user_script";
constexpr std::size_t kKeptBufferBytes = 1U << 20;
constexpr std::string_view kBadArgument = "Lua redis lib command arguments must be strings or integers";

// The library's default allocator (realloc and free), with the engine as its data.
// An error outside every protected call: as the library's own handler does, report and stop.
int lua_panic(lua_State*) {
    std::fputs("skelda-core: unprotected error in the Lua state\n", stderr);
    std::fflush(stderr);
    return 0;
}

// lua_Writer of lua_dump: appends every block to the string.
int append_bytecode(lua_State*, const void* p, std::size_t size, void* ud) {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
    return 0;
}

// The error value at the top of the stack as text: strings and numbers, else `fallback`.
std::string error_value_text(lua_State* L, int index, std::string_view fallback) {
    std::size_t length = 0;
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        const char* text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    return std::string(fallback);
}

// The reply text of a failed run (the error value at the top of the stack). A table is a server
// error re-raised by redis.call, or the script's own: its "err" field goes out as it is. The
// field is read raw, outside any protected call, so a metatable cannot raise here.
std::string run_error_text(lua_State* L) {
    std::string text;
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_pushstring(L, "err");
        lua_rawget(L, -2);
        text = error_value_text(L, -1, "script error");
        lua_pop(L, 1);
        script_shared::replace_line_breaks(text);
        return text;
    }
    text = error_value_text(L, -1, "script error");
    script_shared::replace_line_breaks(text);
    return script_shared::ensure_error_code(text);
}

int l_deny_global_write(lua_State* L) {
    const int type = lua_type(L, 2);
    const char* name = (type == LUA_TSTRING || type == LUA_TNUMBER) ? lua_tostring(L, 2) : "?";
    return luaL_error(L, "Script attempted to create global variable '%s'", name);
}

int l_redis_error_reply(lua_State* L) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, text, length);
    lua_setfield(L, -2, "err");
    return 1;
}

int l_redis_status_reply(lua_State* L) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    lua_createtable(L, 0, 1);
    lua_pushlstring(L, text, length);
    lua_setfield(L, -2, "ok");
    return 1;
}

int l_redis_sha1hex(lua_State* L) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    script_shared::DigestHex digest;
    script_shared::sha1_hex_into(std::string_view(text, length), digest.data());
    lua_pushlstring(L, digest.data(), digest.size());
    return 1;
}

// Builds and writes one log line; a script's CR and LF become spaces so it cannot forge lines of
// its own. Returns before the caller could raise.
void write_log_line(lua_State* L, int argc) {
    std::string line(kLogPrefix);
    line += std::to_string(static_cast<std::int32_t>(lua_tointeger(L, 1)));
    line += "): ";
    for (int i = 2; i <= argc; ++i) {
        const int type = lua_type(L, i);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) continue;
        if (i > 2) line.push_back(' ');
        std::size_t length = 0;
        const char* text = lua_tolstring(L, i, &length);
        const std::size_t start = line.size();
        line.append(text, length);
        for (std::size_t k = start; k < line.size(); ++k) {
            if (line[k] == '\r' || line[k] == '\n') line[k] = ' ';
        }
    }
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int l_redis_log(lua_State* L) {
    const int argc = lua_gettop(L);
    if (argc < 2) return luaL_error(L, "redis.log() requires two arguments or more.");
    if (lua_isnumber(L, 1) == 0) return luaL_error(L, "First argument must be a number (log level).");
    bool out_of_memory = false;
    try {
        write_log_line(L, argc);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (out_of_memory) return luaL_error(L, "not enough memory");
    return 0;
}

int l_redis_setresp(lua_State* L) {
    const lua_Integer version = luaL_checkinteger(L, 1);
    if (version != 2 && version != 3) return luaL_error(L, "RESP version must be 2 or 3.");
    return 0;
}

int l_redis_replicate_commands(lua_State* L) {
    lua_pushboolean(L, 1);
    return 1;
}

int l_redis_set_repl(lua_State* L) {
    luaL_checkinteger(L, 1);
    return 0;
}

int l_redis_noop_false(lua_State* L) {
    lua_pushboolean(L, 0);
    return 1;
}

void set_number(lua_State* L, const char* name, lua_Number value) {
    lua_pushnumber(L, value);
    lua_setfield(L, -2, name);
}

void set_function(lua_State* L, const char* name, lua_CFunction f) {
    lua_pushcfunction(L, f);
    lua_setfield(L, -2, name);
}

// A table of the views as strings at 1 .. n, stored raw under `name` in the globals.
void set_string_array(lua_State* L, const char* name, const std::string_view* views, std::uint64_t count) {
    lua_pushstring(L, name);
    lua_createtable(L, static_cast<int>(count), 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        lua_pushlstring(L, views[i].data(), views[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_rawset(L, LUA_GLOBALSINDEX);
}

}  // namespace

// The C functions registered in the state. The closures carry the engine as their upvalue, but
// the engine is read from where scripts cannot change it (below).
struct LuaBridge {
    // The engine is taken from the state's allocator data, which no script can reach: the
    // closures' upvalue is visible to debug.setupvalue, and a script could replace it.
    // The state's allocator (its user data is the engine): counted against the engine's
    // ceilings; a refused growth makes Lua raise "not enough memory".
    static void* allocate(void* self, void* block, std::size_t old_size, std::size_t size) {
        return static_cast<ScriptEngine*>(self)->heap_.reallocate_sized(block, old_size, size);
    }

    static ScriptEngine& engine(lua_State* L) {
        void* self = nullptr;
        lua_getallocf(L, &self);
        return *static_cast<ScriptEngine*>(self);
    }
    static int redis_call(lua_State* L) { return engine(L).redis_call_impl(L, true); }
    static int redis_pcall(lua_State* L) { return engine(L).redis_call_impl(L, false); }

    // Inside the run's protection: KEYS and ARGV, the script itself, then its result.
    static int eval_runner(lua_State* L) {
        ScriptEngine& e = engine(L);
        set_string_array(L, "KEYS", e.keys_, e.key_count_);
        set_string_array(L, "ARGV", e.argv_, e.arg_count_);
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        // A reply too large for memory must become a Lua error here, not an exception unwinding
        // through the library's frames (which would leave the shared state broken).
        bool out_of_memory = false;
        try {
            detail::lua_value_to_resp(L, e.result_);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        if (out_of_memory) {
            e.result_.clear();
            e.result_.shrink_to_fit();
            lua_pushstring(L, "not enough memory");
            return lua_error(L);
        }
        return 0;
    }

    // Opens the libraries and builds the environment; run under lua_cpcall so that a failure
    // leaves a state that is closed instead of a panic.
    static int build_environment(lua_State* L) {
        ScriptEngine* e = static_cast<ScriptEngine*>(lua_touserdata(L, 1));
        const struct {
            const char* name;
            lua_CFunction open;
        } libraries[] = {{"", luaopen_base},
                         {LUA_TABLIBNAME, luaopen_table},
                         {LUA_STRLIBNAME, luaopen_string},
                         {LUA_MATHLIBNAME, luaopen_math},
                         {LUA_DBLIBNAME, luaopen_debug},
                         {LUA_OSLIBNAME, luaopen_os}};
        for (const auto& library : libraries) {
            lua_pushcfunction(L, library.open);
            lua_pushstring(L, library.name);
            lua_call(L, 1, 0);
        }
        lua_getglobal(L, "os");
        for (const char* name : {"execute", "exit", "getenv", "remove", "rename", "setlocale", "tmpname"}) {
            lua_pushnil(L);
            lua_setfield(L, -2, name);
        }
        lua_pop(L, 1);
        for (const char* name : {"dofile", "loadfile", "load", "loadstring", "print"}) {
            lua_pushnil(L);
            lua_setglobal(L, name);
        }
        const struct {
            const char* name;
            lua_CFunction open;
        } modules[] = {{"cjson", luaopen_cjson},
                       {"cmsgpack", luaopen_cmsgpack},
                       {"struct", luaopen_struct},
                       {"bit", luaopen_bit}};
        for (const auto& module : modules) {
            lua_pushcfunction(L, module.open);
            lua_call(L, 0, 1);
            lua_setglobal(L, module.name);
        }

        lua_newtable(L);
        lua_pushlightuserdata(L, e);
        lua_pushcclosure(L, &LuaBridge::redis_call, 1);
        lua_setfield(L, -2, "call");
        lua_pushlightuserdata(L, e);
        lua_pushcclosure(L, &LuaBridge::redis_pcall, 1);
        lua_setfield(L, -2, "pcall");
        set_function(L, "error_reply", l_redis_error_reply);
        set_function(L, "status_reply", l_redis_status_reply);
        set_function(L, "sha1hex", l_redis_sha1hex);
        set_function(L, "log", l_redis_log);
        set_function(L, "setresp", l_redis_setresp);
        set_function(L, "replicate_commands", l_redis_replicate_commands);
        set_function(L, "set_repl", l_redis_set_repl);
        set_function(L, "breakpoint", l_redis_noop_false);
        set_function(L, "debug", l_redis_noop_false);
        set_number(L, "LOG_DEBUG", 0);
        set_number(L, "LOG_VERBOSE", 1);
        set_number(L, "LOG_NOTICE", 2);
        set_number(L, "LOG_WARNING", 3);
        set_number(L, "REPL_NONE", 0);
        set_number(L, "REPL_AOF", 1);
        set_number(L, "REPL_SLAVE", 2);
        set_number(L, "REPL_REPLICA", 2);
        set_number(L, "REPL_ALL", 3);
        lua_pushvalue(L, -1);
        lua_setglobal(L, "redis");
        lua_setglobal(L, "server");

        // The guard: assignments to absent globals fail; existing ones and raw access still work.
        lua_newtable(L);
        lua_pushcfunction(L, l_deny_global_write);
        lua_setfield(L, -2, "__newindex");
        lua_setmetatable(L, LUA_GLOBALSINDEX);

        // The run's protected entry, made once instead of per run.
        lua_pushlightuserdata(L, e);
        lua_pushcclosure(L, &LuaBridge::eval_runner, 1);
        e->runner_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        return 0;
    }
};

ScriptEngine::ScriptEngine(Store& store, NestedCommandDispatch dispatch)
    : store_(store), nested_(dispatch), heap_(store.script_heaps(), ScriptEngineKind::lua) {}

ScriptEngine::~ScriptEngine() {
    if (state_ != nullptr) lua_close(state_);
}

void ScriptEngine::eval(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_command(*this, cache_, kCommands, args, out);
}

void ScriptEngine::eval_sha(std::span<const std::string_view> args, std::string& out) {
    script_shared::eval_sha_command(*this, cache_, kCommands, args, out);
}

void ScriptEngine::script(std::span<const std::string_view> args, std::string& out) {
    script_shared::script_command(*this, cache_, kCommands, args, out);
    if (state_ != nullptr && script_shared::is_flush(args)) {
        lua_gc(state_, LUA_GCCOLLECT, 0);
        give_back_script_memory();
    }
}

bool ScriptEngine::ensure_vm() {
    if (state_ != nullptr) return true;
    lua_State* L = lua_newstate(&LuaBridge::allocate, this);
    if (L == nullptr) return false;
    lua_atpanic(L, &lua_panic);
    if (lua_cpcall(L, &LuaBridge::build_environment, this) != 0) {
        lua_close(L);
        return false;
    }
    lua_settop(L, 0);
    state_ = L;
    return true;
}

bool ScriptEngine::compile(std::string_view body, std::string& compiled, std::string& out) {
    return compile_to_bytecode(body, compiled, out);
}

bool ScriptEngine::compile_to_bytecode(std::string_view body, std::string& compiled, std::string& out) {
    if (!ensure_vm()) {
        resp::append_error(out, script_shared::kCannotInitialize);
        return false;
    }
    std::string text(kCompilePrefix);
    // The library would take a body that opens with its bytecode signature as a precompiled
    // chunk, which it loads without verification.
    if (!body.empty() && body[0] == LUA_SIGNATURE[0]) {
        text += kPrecompiledRefused;
        resp::append_error(out, text);
        return false;
    }
    const int top = lua_gettop(state_);
    if (luaL_loadbuffer(state_, body.data(), body.size(), kChunkName) != 0) {
        std::string message = error_value_text(state_, -1, kUnknownError);
        script_shared::replace_line_breaks(message);
        text += message;
        resp::append_error(out, text);
        lua_settop(state_, top);
        return false;
    }
    compiled.clear();
    lua_dump(state_, append_bytecode, &compiled);
    lua_settop(state_, top);
    return true;
}

void ScriptEngine::run(const std::string& compiled, std::span<const std::string_view> keys,
                       std::span<const std::string_view> argv, std::string& out) {
    if (!ensure_vm()) {
        resp::append_error(out, script_shared::kCannotInitialize);
        return;
    }
    lua_State* L = state_;
    const int top = lua_gettop(L);
    if (luaL_loadbuffer(L, compiled.data(), compiled.size(), kChunkName) != 0) {
        std::string message = error_value_text(L, -1, kUnknownError);
        script_shared::replace_line_breaks(message);
        std::string text(kLoadPrefix);
        text += message;
        resp::append_error(out, text);
        lua_settop(L, top);
        return;
    }
    result_.clear();
    keys_ = keys.data();
    key_count_ = keys.size();
    argv_ = argv.data();
    arg_count_ = argv.size();
    lua_rawgeti(L, LUA_REGISTRYINDEX, runner_ref_);
    // The registry is reachable through debug.getregistry: a replaced entry is made again.
    if (lua_tocfunction(L, -1) != &LuaBridge::eval_runner) {
        lua_pop(L, 1);
        lua_pushlightuserdata(L, this);
        lua_pushcclosure(L, &LuaBridge::eval_runner, 1);
    }
    lua_insert(L, -2);
    heap_.take_refusal();
    const int status = lua_pcall(L, 1, 0, 0);
    const bool heap_exhausted = heap_.take_refusal();
    keys_ = argv_ = nullptr;
    key_count_ = arg_count_ = 0;
    if (status == 0) {
        out += result_;
    } else if (heap_exhausted) {
        resp::append_error(out, kScriptMemoryExceededText);
    } else {
        resp::append_error(out, run_error_text(L));
    }
    lua_settop(L, top);
    if (heap_exhausted) {
        // What the failed script built is garbage now: free it before the next script needs room.
        lua_gc(L, LUA_GCCOLLECT, 0);
        give_back_script_memory();
    }
    // One huge reply must not pin its buffer for the rest of the run.
    if (result_.capacity() > kKeptBufferBytes) std::string().swap(result_);
}

namespace {
enum class NestedOutcome { kRan, kNoArguments, kBadArgument, kBlocked, kFailed };
}

int ScriptEngine::redis_call_impl(lua_State* L, bool raise_on_error) {
    const int argc = lua_gettop(L);
    NestedOutcome outcome = NestedOutcome::kRan;
    if (argc == 0) {
        outcome = NestedOutcome::kNoArguments;
    } else {
        for (int i = 1; i <= argc && outcome == NestedOutcome::kRan; ++i) {
            const int type = lua_type(L, i);
            if (type != LUA_TSTRING && type != LUA_TNUMBER) outcome = NestedOutcome::kBadArgument;
        }
    }
    if (outcome == NestedOutcome::kRan) {
        // Numbers go as the text clients expect (the library's own "%.14g" drops digits). The
        // text replaces the number in its slot, where it lives until the call returns.
        for (int i = 1; i <= argc; ++i) {
            if (lua_type(L, i) != LUA_TNUMBER) continue;
            std::array<char, script_shared::kNumberTextBytes> buffer;
            const std::string_view text = script_shared::number_argument_text(lua_tonumber(L, i), buffer);
            lua_pushlstring(L, text.data(), text.size());
            lua_replace(L, i);
        }
        // An exception must not unwind through the library's C frames.
        try {
            std::vector<std::string_view>& views = nested_.begin(static_cast<std::size_t>(argc));
            for (int i = 1; i <= argc; ++i) {
                std::size_t length = 0;
                const char* bytes = lua_tolstring(L, i, &length);
                views.emplace_back(bytes, length);
            }
            if (!nested_.run(store_)) outcome = NestedOutcome::kBlocked;
        } catch (const std::exception&) {
            outcome = NestedOutcome::kFailed;
        }
    }
    switch (outcome) {
        case NestedOutcome::kNoArguments:
            lua_pushlstring(L, script_shared::kNoArguments.data(), script_shared::kNoArguments.size());
            return lua_error(L);
        case NestedOutcome::kBadArgument:
            lua_pushlstring(L, kBadArgument.data(), kBadArgument.size());
            return lua_error(L);
        case NestedOutcome::kBlocked:
            lua_pushlstring(L, script_shared::kNotAllowedFromScript.data(),
                            script_shared::kNotAllowedFromScript.size());
            return lua_error(L);
        case NestedOutcome::kFailed: lua_pushstring(L, "nested command failed"); return lua_error(L);
        case NestedOutcome::kRan: break;
    }
    // The command has run and its arguments are no longer needed: the reply gets the whole of
    // the call's stack, so a call with thousands of arguments cannot run and then fail to
    // return its reply.
    lua_settop(L, 0);
    const std::string& reply = nested_.reply();
    const char* cursor = reply.data();
    bool is_error = false;
    detail::resp_reply_to_lua(L, &cursor, reply.data() + reply.size(), &is_error);
    if (is_error && raise_on_error) return lua_error(L);
    return 1;
}

}  // namespace skelda::core
