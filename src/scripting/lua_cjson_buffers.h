#pragma once
// lua-cjson builds its output and its decoding scratch in buffers of its own, from malloc. The
// server links its archive with malloc, realloc and free renamed to the functions of
// lua_cjson_buffers.cpp, which count those buffers in the Lua engine's meter. A Lua error raised
// inside encode or decode (the Lua heap is full) unwinds past the code that would free the
// buffer it was building: the buffers made inside those two calls are listed, and the guarded
// call frees what is left of them when the call fails. No cjson function runs while an encode or
// a decode does (a finalizer could otherwise reset the buffer in use), after the instance's own
// finalizer, or while the state closes.

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

namespace skelda::core {

class ScriptHeapMeter;

// The meter that cjson's buffers count in from now on (the engine whose state runs next).
void set_cjson_meter(ScriptHeapMeter* meter) noexcept;

// lua_close, with every cjson function refused while the state's finalizers run; then frees
// what cjson still holds in `meter` (the state's engine), which nothing can reach any more, and
// forgets the meter.
void close_lua_state(lua_State* L, ScriptHeapMeter& meter);

// Replaces every function of the cjson module table at the top of the stack with a guarded call
// of the same function.
void guard_cjson_module(lua_State* L);

}  // namespace skelda::core
