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
#include <cstring>
#include <exception>
#include <new>

#include "command/resp_reply_reader.h"
#include "scripting/lua_cjson_buffers.h"
#include "scripting/lua_conversions.h"
#include "scripting/script_stop.h"
#include "store/store.h"
#include "foundation/log_line.h"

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
    log_line(LogTo::err, "unprotected error in the Lua state\n");
    return 0;
}

// lua_Writer of lua_dump: appends every block to the string.
int append_bytecode(lua_State*, const void* p, std::size_t size, void* ud) {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(p), size);
    return 0;
}

// The error value at the top of the stack as text: strings and numbers, else `fallback`. Read
// outside any protected call, so nothing here allocates in the state: an allocation may run a
// collection step, and with it a script's finaliser, whose error would have no handler. A number
// is formatted as the library formats it, instead of converted in place.
std::string error_value_text(lua_State* L, int index, std::string_view fallback) {
    std::size_t length = 0;
    const int type = lua_type(L, index);
    if (type == LUA_TSTRING) {
        const char* text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    if (type == LUA_TNUMBER) {
        std::array<char, 64> buffer;
        const int written = std::snprintf(buffer.data(), buffer.size(), LUA_NUMBER_FMT, lua_tonumber(L, index));
        return std::string(buffer.data(), written > 0 ? static_cast<std::size_t>(written) : 0);
    }
    return std::string(fallback);
}

// The reply text of a failed run (the error value at the top of the stack). A table is a server
// error re-raised by redis.call, or the script's own: its "err" field goes out as it is. The
// field is read raw, by the key kept at `err_key_ref`, so neither a metatable nor an allocation
// can raise here, outside any protected call.
std::string run_error_text(lua_State* L, int err_key_ref) {
    std::string text;
    if (lua_type(L, -1) == LUA_TTABLE) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, err_key_ref);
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

// bit.tohex in front of the library's own (its one upvalue). The library takes the magnitude of
// a negative digit count by negation, which leaves -2^31 negative and writes far outside its
// digit buffer; such a count becomes -8, which asks for the same digits (upper case, at most
// eight).
int guarded_tohex(lua_State* L) {
    if (lua_gettop(L) >= 2 && lua_isnumber(L, 2)) {
        // The library's reading of a number as 32 bits: the low word after adding 2^52 + 2^51.
        const double shifted = lua_tonumber(L, 2) + 6755399441055744.0;
        std::uint64_t bits = 0;
        std::memcpy(&bits, &shifted, sizeof bits);
        if (static_cast<std::uint32_t>(bits) == 0x80000000U) {
            lua_pushnumber(L, -8);
            lua_replace(L, 2);
        }
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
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

// A table of the views as strings at 1 .. n, stored raw under `name` in the table at `index`.
void set_string_array(lua_State* L, int index, const char* name, const std::string_view* views,
                      std::uint64_t count) {
    lua_pushstring(L, name);
    lua_createtable(L, static_cast<int>(count), 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        lua_pushlstring(L, views[i].data(), views[i].size());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_rawset(L, index);
}

// ---- isolation of runs ----------------------------------------------------------------------
//
// Every run gets a fresh view of the environment. Its function's globals are the table E, which
// is emptied after every run (and made anew when a run filled it), and whose locked metatable
// reads absent names from the base globals table G. A library table (string, redis, ...) reads
// as its view: an empty table, emptied after every run, whose locked metatable reads through to
// the library; cjson keeps settings in its instance, so a run gets a new instance instead. A
// script may therefore change what it finds in its own run (redis.x = 1, string.rep = f,
// rawset(_G, ...)) and none of it reaches another run. G, the library tables, the strings'
// metatable and the registry are out of every script's reach: the functions that could hand
// them out or change what every run shares (getfenv, setfenv and the debug library's
// metatable, environment, upvalue and registry functions) are wrapped, hooks are cleared after
// each run, and collector settings a script changed are put back.

// Registry keys: the addresses of these bytes.
const char kBaseGlobalsKey = 0;
const char kRunMetatableKey = 0;
const char kRunEnvironmentKey = 0;

// A run that leaves more entries than this in E gets a new E, so one run's large table does
// not stay allocated for the rest of the server's life.
constexpr int kKeptEnvironmentEntries = 64;

void push_registry(lua_State* L, const char* key) {
    lua_pushlightuserdata(L, const_cast<char*>(key));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

void set_registry_from_top(lua_State* L, const char* key) {
    lua_pushlightuserdata(L, const_cast<char*>(key));
    lua_insert(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

bool is_name(lua_State* L, int index, const char* name) {
    return lua_type(L, index) == LUA_TSTRING && std::strcmp(lua_tostring(L, index), name) == 0;
}

// __index of a run's globals (1: E, 2: the name). Upvalues: G, and the table from library
// names to their views.
int l_run_global_read(lua_State* L) {
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(2));
    if (lua_istable(L, 3)) {
        if (is_name(L, 2, "cjson")) {
            lua_getmetatable(L, 3);
            lua_getfield(L, -1, "__index");
            lua_getfield(L, -1, "new");
            lua_call(L, 0, 1);
        }
    } else {
        lua_pushvalue(L, 2);
        lua_rawget(L, lua_upvalueindex(1));
        if (lua_isnil(L, -1)) return 1;
    }
    lua_pushvalue(L, 2);
    lua_pushvalue(L, -2);
    lua_rawset(L, 1);
    return 1;
}

// __newindex of a run's globals (1: E, 2: name, 3: value). Upvalue: G. Existing globals may be
// reassigned, for this run; new ones are refused.
int l_run_global_write(lua_State* L) {
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    const bool exists = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!exists) {
        const int type = lua_type(L, 2);
        const char* name = (type == LUA_TSTRING || type == LUA_TNUMBER) ? lua_tostring(L, 2) : "?";
        return luaL_error(L, "Script attempted to create global variable '%s'", name);
    }
    lua_rawset(L, 1);
    return 0;
}

// The run's globals at the top of the stack, made when there are none. The hot path reads them
// by the integer reference `environment_ref` (the registry's array part); the registry key
// serves the rare readers (getfenv).
void push_run_environment(lua_State* L, int environment_ref) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, environment_ref);
    if (lua_istable(L, -1)) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 8);
    push_registry(L, &kRunMetatableKey);
    lua_setmetatable(L, -2);
    lua_pushvalue(L, -1);
    set_registry_from_top(L, &kRunEnvironmentKey);
    lua_pushvalue(L, -1);
    lua_rawseti(L, LUA_REGISTRYINDEX, environment_ref);
}

// Empties the table at `index`; allocates nothing.
void clear_table(lua_State* L, int index) {
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        lua_pop(L, 1);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, index);
    }
}

// Empties the run's globals; forgets them when the run left many entries. Allocates nothing
// (assigning nil to an existing field never does), so it may run outside any protection.
void clear_run_environment(lua_State* L, int environment_ref, int views_ref) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, environment_ref);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, views_ref);
    int entries = 0;
    lua_pushnil(L);
    while (lua_next(L, -3) != 0) {
        // A library's view that the run used: emptied too (views are kept for the next run).
        lua_pushvalue(L, -1);
        lua_rawget(L, -4);
        if (lua_toboolean(L, -1) != 0) clear_table(L, -2);
        lua_pop(L, 2);
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, -5);
        ++entries;
    }
    lua_pop(L, 2);
    if (entries > kKeptEnvironmentEntries) {
        lua_pushnil(L);
        set_registry_from_top(L, &kRunEnvironmentKey);
        lua_pushboolean(L, 0);
        lua_rawseti(L, LUA_REGISTRYINDEX, environment_ref);
    }
}

// Puts the function at stack level `level` (as the caller of the wrapper counts it) in place of
// argument 1; false when there is no such level.
bool level_to_function(lua_State* L, int level) {
    lua_Debug ar;
    if (lua_getstack(L, level, &ar) == 0) return false;
    lua_getinfo(L, "f", &ar);
    lua_replace(L, 1);
    return true;
}

// getfenv and debug.getfenv: the shared base table is reported as the run's own globals, the
// thread's (level 0) too. Upvalue 1: the library's function.
int l_safe_getfenv(lua_State* L) {
    if (lua_type(L, 1) == LUA_TNUMBER || lua_isnone(L, 1)) {
        const int level = lua_isnone(L, 1) ? 1 : static_cast<int>(lua_tointeger(L, 1));
        if (level < 0) return luaL_argerror(L, 1, "level must be non-negative");
        if (level == 0) {
            push_registry(L, &kRunEnvironmentKey);
            return 1;
        }
        if (!level_to_function(L, level)) return luaL_argerror(L, 1, "invalid level");
    }
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, 1);
    push_registry(L, &kBaseGlobalsKey);
    const bool shared = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 1);
    if (shared) {
        lua_pop(L, 1);
        push_registry(L, &kRunEnvironmentKey);
    }
    return 1;
}

// setfenv and debug.setfenv: the environment of a Lua function only (the script's own); the
// thread's, a C function's and any other object's environment are shared by every run.
int l_safe_setfenv(lua_State* L) {
    if (lua_type(L, 1) == LUA_TNUMBER) {
        const int level = static_cast<int>(lua_tointeger(L, 1));
        if (level <= 0 || !level_to_function(L, level)) {
            return luaL_error(L, "%s", lua_script_text::kSharedEnvironment.data());
        }
    }
    if (lua_type(L, 1) != LUA_TFUNCTION || lua_iscfunction(L, 1)) {
        return luaL_error(L, "%s", lua_script_text::kSharedEnvironment.data());
    }
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

// debug.getmetatable that honours a locked metatable (its __metatable field), as getmetatable
// does: the locked ones are those every run shares.
int l_safe_debug_getmetatable(lua_State* L) {
    luaL_checkany(L, 1);
    if (lua_getmetatable(L, 1) == 0) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushstring(L, "__metatable");
    lua_rawget(L, -2);
    if (!lua_isnil(L, -1)) return 1;
    lua_pop(L, 1);
    return 1;
}

// debug.setmetatable of a script's own table or userdata; the metatables of the other types are
// one per type for every run, and locked ones are shared. Upvalue 1: the library's function.
int l_safe_debug_setmetatable(lua_State* L) {
    const int type = lua_type(L, 1);
    bool refused = type != LUA_TTABLE && type != LUA_TUSERDATA;
    if (!refused && lua_getmetatable(L, 1) != 0) {
        lua_pushstring(L, "__metatable");
        lua_rawget(L, -2);
        refused = !lua_isnil(L, -1);
        lua_pop(L, 2);
    }
    if (refused) return luaL_error(L, "%s", lua_script_text::kSharedMetatable.data());
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

// debug.getupvalue and debug.setupvalue: the upvalues of C functions (the libraries' private
// state, such as cjson's settings) read as absent. Upvalue 1: the library's function.
int l_safe_upvalue(lua_State* L) {
    if (lua_iscfunction(L, 1)) return 0;
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

int l_refuse_getregistry(lua_State* L) { return luaL_error(L, "%s", lua_script_text::kNoRegistry.data()); }

// collectgarbage, noting a change of the collector's settings, which the engine undoes after
// the run. Upvalue 1: the library's function; upvalue 2: the engine's flag.
int l_safe_collectgarbage(lua_State* L) {
    const char* option = luaL_optstring(L, 1, "collect");
    if (std::strcmp(option, "stop") == 0 || std::strcmp(option, "setpause") == 0 ||
        std::strcmp(option, "setstepmul") == 0) {
        *static_cast<bool*>(lua_touserdata(L, lua_upvalueindex(2))) = true;
    }
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

// The bodies of ScriptEngine::collect_garbage's protected calls: a full collection, and the rest
// of one that a raising finaliser broke off. The rest only runs the finalisers still pending (each
// failed call has used one up); those they leave behind wait for the next cycle.
int full_collection(lua_State* L) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

int finish_collection(lua_State* L) {
    while (lua_gc(L, LUA_GCSTEP, 0) == 0) {
    }
    return 0;
}

// Replaces table[name] (the table at the top of the stack) by `wrapper`, with the old value as
// its upvalue.
void wrap_field(lua_State* L, const char* name, lua_CFunction wrapper) {
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, wrapper, 1);
    lua_setfield(L, -2, name);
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

    // A stop request: a hook on every instruction, call and return of the running state, which
    // ends the script (and every pcall inside it) with an error. Only the request installs it, as
    // the library's own interpreter does from its signal handler; end_of_run removes it.
    // Hooks are per thread: the request reaches the main state and the coroutine running now
    // (resume_tracked below), and every resume made after it hooks the coroutine it resumes and,
    // on return, its caller.
    static void interrupt(void* self) noexcept {
        ScriptEngine* e = static_cast<ScriptEngine*>(self);
        set_stop_hook(e->state_);
        if (lua_State* running = e->running_thread_.load()) set_stop_hook(running);
    }
    static void set_stop_hook(lua_State* L) noexcept {
        lua_sethook(L, &stop_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    }
    static void stop_hook(lua_State* L, lua_Debug*) {
        lua_pushlstring(L, script_stop::kStoppedText.data(), script_stop::kStoppedText.size());
        lua_error(L);
    }

    // coroutine.resume and coroutine.wrap as the library has them, with the running thread kept
    // for the stop request: resumes `co` with the `narg` values on top of L and moves its results
    // onto L (their count), or its error value (-1). The thread is put back as soon as lua_resume
    // returns (it raises nothing), so it never names one the collector may free.
    enum CoroutineStatus { kRunning, kSuspended, kNormal, kDead };
    static CoroutineStatus coroutine_status(lua_State* L, lua_State* co) {
        if (L == co) return kRunning;
        switch (lua_status(co)) {
            case LUA_YIELD: return kSuspended;
            case 0: {
                lua_Debug ar;
                if (lua_getstack(co, 0, &ar) > 0) return kNormal;
                return lua_gettop(co) == 0 ? kDead : kSuspended;
            }
            default: return kDead;
        }
    }
    static int resume_tracked(lua_State* L, lua_State* co, int narg) {
        static const char* const kStatusNames[] = {"running", "suspended", "normal", "dead"};
        const CoroutineStatus status = coroutine_status(L, co);
        if (!lua_checkstack(co, narg)) luaL_error(L, "too many arguments to resume");
        if (status != kSuspended) {
            lua_pushfstring(L, "cannot resume %s coroutine", kStatusNames[status]);
            return -1;
        }
        lua_xmove(L, co, narg);
        lua_setlevel(L, co);
        ScriptEngine& e = engine(L);
        lua_State* const previous = e.running_thread_.load();
        e.running_thread_.store(co);
        if (script_stop::requested()) set_stop_hook(co);
        const int outcome = lua_resume(co, narg);
        e.running_thread_.store(previous);
        if (script_stop::requested()) set_stop_hook(L);
        if (outcome == 0 || outcome == LUA_YIELD) {
            const int results = lua_gettop(co);
            if (!lua_checkstack(L, results + 1)) luaL_error(L, "too many results to resume");
            lua_xmove(co, L, results);
            return results;
        }
        lua_xmove(co, L, 1);
        return -1;
    }
    static int resume(lua_State* L) {
        lua_State* co = lua_tothread(L, 1);
        luaL_argcheck(L, co != nullptr, 1, "coroutine expected");
        const int results = resume_tracked(L, co, lua_gettop(L) - 1);
        if (results < 0) {
            lua_pushboolean(L, 0);
            lua_insert(L, -2);
            return 2;
        }
        lua_pushboolean(L, 1);
        lua_insert(L, -(results + 1));
        return results + 1;
    }
    static int wrap(lua_State* L) {
        lua_State* co = lua_newthread(L);
        luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
        lua_pushvalue(L, 1);
        lua_xmove(L, co, 1);
        lua_pushcclosure(L, &wrapped_resume, 1);
        return 1;
    }
    // The function coroutine.wrap returns. Upvalue: the coroutine.
    static int wrapped_resume(lua_State* L) {
        lua_State* co = lua_tothread(L, lua_upvalueindex(1));
        const int results = resume_tracked(L, co, lua_gettop(L));
        if (results < 0) {
            // The coroutine's error goes on in the caller, a text with the caller's position.
            if (lua_isstring(L, -1)) {
                luaL_where(L, 1);
                lua_insert(L, -2);
                lua_concat(L, 2);
            }
            return lua_error(L);
        }
        return results;
    }

    // Inside the run's protection: KEYS and ARGV, the script itself, then its result.
    static int eval_runner(lua_State* L) {
        ScriptEngine& e = engine(L);
        // The run's own globals (see "isolation of runs"), at index 2.
        push_run_environment(L, e.environment_ref_);
        lua_pushvalue(L, lua_upvalueindex(2));  // "_G", made once
        lua_pushvalue(L, 2);
        lua_rawset(L, 2);
        set_string_array(L, 2, "KEYS", e.keys_, e.key_count_);
        set_string_array(L, 2, "ARGV", e.argv_, e.arg_count_);
        lua_pushvalue(L, 2);
        lua_setfenv(L, 1);
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        // A reply too large for memory must become a Lua error here, not an exception unwinding
        // through the library's frames (which would leave the shared state broken).
        bool out_of_memory = false;
        const std::size_t limit = e.heap_.reply_limit();
        try {
            detail::lua_value_to_resp(L, e.result_, limit);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        if (!out_of_memory && e.result_.size() > limit) {
            // Refused like a growth of the state: the run answers the script memory error.
            e.heap_.refuse();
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

    // What every run shares is made unreachable or unchangeable for scripts (see "isolation
    // of runs"); G keeps no guard of its own, since no script runs with it as its globals.
    static void isolate_runs(lua_State* L, ScriptEngine* e) {
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        set_registry_from_top(L, &kBaseGlobalsKey);

        // Library name to its view: an empty table whose locked metatable reads the library.
        // redis and server share one view. The set of views, at -1, is what the end of a run
        // empties.
        lua_createtable(L, 0, 16);
        lua_createtable(L, 0, 16);
        for (const char* name : {"string", "table", "math", "os", "debug", "coroutine", "cjson", "cmsgpack",
                                 "struct", "bit", "redis"}) {
            lua_createtable(L, 0, 0);
            lua_createtable(L, 0, 2);
            lua_getglobal(L, name);
            lua_setfield(L, -2, "__index");
            lua_pushboolean(L, 0);
            lua_setfield(L, -2, "__metatable");
            lua_setmetatable(L, -2);
            lua_pushvalue(L, -1);
            lua_pushboolean(L, 1);
            lua_rawset(L, -4);
            lua_setfield(L, -3, name);
        }
        e->views_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_pushboolean(L, 0);
        e->environment_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_getfield(L, -1, "redis");
        lua_setfield(L, -2, "server");

        lua_createtable(L, 0, 3);
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        lua_pushvalue(L, -3);
        lua_pushcclosure(L, l_run_global_read, 2);
        lua_setfield(L, -2, "__index");
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        lua_pushcclosure(L, l_run_global_write, 1);
        lua_setfield(L, -2, "__newindex");
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
        set_registry_from_top(L, &kRunMetatableKey);
        lua_pop(L, 1);

        lua_pushvalue(L, LUA_GLOBALSINDEX);
        wrap_field(L, "getfenv", l_safe_getfenv);
        wrap_field(L, "setfenv", l_safe_setfenv);
        lua_getfield(L, -1, "collectgarbage");
        lua_pushlightuserdata(L, &e->collector_changed_);
        lua_pushcclosure(L, l_safe_collectgarbage, 2);
        lua_setfield(L, -2, "collectgarbage");
        lua_pop(L, 1);

        lua_getglobal(L, "debug");
        wrap_field(L, "getfenv", l_safe_getfenv);
        wrap_field(L, "setfenv", l_safe_setfenv);
        wrap_field(L, "setmetatable", l_safe_debug_setmetatable);
        wrap_field(L, "getupvalue", l_safe_upvalue);
        wrap_field(L, "setupvalue", l_safe_upvalue);
        lua_pushcfunction(L, l_safe_debug_getmetatable);
        lua_setfield(L, -2, "getmetatable");
        lua_pushcfunction(L, l_refuse_getregistry);
        lua_setfield(L, -2, "getregistry");
        lua_pop(L, 1);

        // The strings' metatable is one for every run: getmetatable("") no longer hands it out.
        lua_pushliteral(L, "");
        lua_getmetatable(L, -1);
        lua_pushboolean(L, 0);
        lua_setfield(L, -2, "__metatable");
        lua_pop(L, 2);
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
        set_cjson_meter(&e->heap_);
        for (const auto& module : modules) {
            lua_pushcfunction(L, module.open);
            lua_call(L, 0, 1);
            if (module.open == &luaopen_cjson) guard_cjson_module(L);
            lua_setglobal(L, module.name);
        }
        lua_getglobal(L, "bit");
        wrap_field(L, "tohex", &guarded_tohex);
        lua_pop(L, 1);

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

        lua_getglobal(L, "coroutine");
        lua_pushcfunction(L, &LuaBridge::resume);
        lua_setfield(L, -2, "resume");
        lua_pushcfunction(L, &LuaBridge::wrap);
        lua_setfield(L, -2, "wrap");
        lua_pop(L, 1);

        isolate_runs(L, e);

        lua_pushliteral(L, "err");
        e->err_key_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_pushcfunction(L, &full_collection);
        e->full_collection_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_pushcfunction(L, &finish_collection);
        e->finish_collection_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);

        // The run's protected entry, made once instead of per run.
        lua_pushlightuserdata(L, e);
        lua_pushliteral(L, "_G");
        lua_pushcclosure(L, &LuaBridge::eval_runner, 2);
        e->runner_ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        return 0;
    }
};

ScriptEngine::ScriptEngine(Store& store, NestedCommandDispatch dispatch)
    : store_(store), nested_(dispatch), heap_(script_heaps_of(store), ScriptEngineKind::lua) {}

ScriptEngine::~ScriptEngine() {
    if (state_ != nullptr) close_lua_state(state_, heap_);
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
        collect_garbage();
        give_back_script_memory();
    }
}

void ScriptEngine::collect_garbage() {
    // Finalizers run here, outside a run too (SCRIPT FLUSH): cjson's buffers they make are ours.
    set_cjson_meter(&heap_);
    int failures = 0;
    bool finished = false;
    for (int attempt = 0; attempt < kCollectionAttempts && !finished; ++attempt) {
        const int status = protected_collection(attempt == 0);
        if (status == 0) {
            finished = true;
        } else if (status == LUA_ERRMEM) {
            // Without memory for the collection itself, only closing the state frees what it holds.
            lua_pop(state_, 1);
            log_line(LogTo::err, kCollectionOutOfMemory);
            break;
        } else {
            // Reported once per collection: a script may leave thousands of failing finalisers.
            if (failures++ == 0) {
                std::string text = error_value_text(state_, -1, "script error");
                script_shared::replace_line_breaks(text);
                log_linef(LogTo::err, kFinaliserFailed, text.c_str());
            }
            lua_pop(state_, 1);
        }
    }
    if (failures > 1) log_linef(LogTo::err, kMoreFinalisersFailed, failures - 1);
    if (!finished) close_state();
}

// The bodies are kept in the registry since the state was made, so the call allocates nothing:
// after a script that reached the memory ceiling there may be no room even for a closure.
int ScriptEngine::protected_collection(bool whole) {
    lua_rawgeti(state_, LUA_REGISTRYINDEX, whole ? full_collection_ref_ : finish_collection_ref_);
    return lua_pcall(state_, 0, 0, 0);
}

// lua_close runs the finalisers still pending under its own protection and frees everything.
void ScriptEngine::close_state() {
    close_lua_state(state_, heap_);
    state_ = nullptr;
    runner_ref_ = environment_ref_ = views_ref_ = err_key_ref_ = 0;
    full_collection_ref_ = finish_collection_ref_ = 0;
    collector_changed_ = false;
    log_line(LogTo::err, kStateClosed);
}

bool ScriptEngine::ensure_vm() {
    if (state_ != nullptr) return true;
    lua_State* L = lua_newstate(&LuaBridge::allocate, this);
    if (L == nullptr) return false;
    lua_atpanic(L, &lua_panic);
    if (lua_cpcall(L, &LuaBridge::build_environment, this) != 0) {
        close_lua_state(L, heap_);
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
        lua_pushliteral(L, "_G");
        lua_pushcclosure(L, &LuaBridge::eval_runner, 2);
    }
    lua_insert(L, -2);
    heap_.take_refusal();
    set_cjson_meter(&heap_);
    int status = 0;
    {
        const script_stop::RunningScript running("Lua", &LuaBridge::interrupt, this);
        status = lua_pcall(L, 1, 0, 0);
    }
    const bool heap_exhausted = heap_.take_refusal();
    keys_ = argv_ = nullptr;
    key_count_ = arg_count_ = 0;
    end_of_run(L);
    if (status == 0) {
        out += result_;
    } else if (heap_exhausted) {
        resp::append_error(out, kScriptMemoryExceededText);
    } else {
        resp::append_error(out, run_error_text(L, err_key_ref_));
    }
    lua_settop(L, top);
    if (heap_exhausted) {
        // What the failed script built is garbage now: free it before the next script needs room.
        collect_garbage();
        give_back_script_memory();
    }
    // One huge reply must not pin its buffer for the rest of the run.
    if (result_.capacity() > kKeptBufferBytes) std::string().swap(result_);
}

// What a run may have left in what every run shares, put back: its hook, its globals and its
// collector settings.
void ScriptEngine::end_of_run(lua_State* L) {
    lua_sethook(L, nullptr, 0, 0);
    running_thread_.store(nullptr);
    clear_run_environment(L, environment_ref_, views_ref_);
    if (collector_changed_) {
        collector_changed_ = false;
        lua_gc(L, LUA_GCSETPAUSE, kCollectorPause);
        lua_gc(L, LUA_GCSETSTEPMUL, kCollectorStepMultiplier);
        lua_gc(L, LUA_GCRESTART, 0);
    }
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
    resp::ReplyReader reader(nested_.reply());
    bool is_error = false;
    detail::resp_reply_to_lua(L, reader, &is_error);
    if (is_error && raise_on_error) return lua_error(L);
    return 1;
}

}  // namespace skelda::core
