#include "scripting/lua_cjson_buffers.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "scripting/script_memory.h"

namespace skelda::core {
namespace {

// Every block cjson allocates starts with this header and is listed until cjson frees it. Blocks
// made inside a guarded encode or decode are in `g_abandonable`; the others (the kept encode
// buffer of each cjson instance) in `g_kept`, as long as the instance lives. Once a state has
// closed, nothing can reach a block counted in its meter any more, and close_lua_state frees it.
struct alignas(16) BlockHeader {
    BlockHeader* prev;
    BlockHeader* next;
    ScriptHeapMeter* meter;
    bool abandonable;
};
static_assert(sizeof(BlockHeader) == 32);

ScriptHeapMeter* g_meter = nullptr;
// The state of the guarded call running now; null outside one.
lua_State* g_call = nullptr;
// While a state closes, its finalizers may read cjson: a new instance made then would never be
// finalized (nor its buffer freed), so every cjson function refuses.
bool g_closing = false;
BlockHeader g_abandonable{&g_abandonable, &g_abandonable, nullptr, true};
BlockHeader g_kept{&g_kept, &g_kept, nullptr, false};

void link(BlockHeader* h) noexcept {
    BlockHeader& list = h->abandonable ? g_abandonable : g_kept;
    h->prev = &list;
    h->next = list.next;
    list.next->prev = h;
    list.next = h;
}

void unlink(BlockHeader* h) noexcept {
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

std::size_t usable(void* block) noexcept { return block != nullptr ? malloc_usable_size(block) : 0; }

// Resizes `h` (null: a new block) to `bytes` with the header included. A block that the running
// call may abandon (one made inside a guarded encode or decode) obeys the meter's ceilings, and
// a refusal raises Lua's memory error in that call (the block is still whole and listed). Any
// other block is cjson's own state, which must not see an error halfway through a resize: it
// grows past the ceilings, and the Lua heap, which the meter then finds full, refuses the next
// allocation instead.
BlockHeader* resize(BlockHeader* h, std::size_t bytes) {
    const bool abandonable = h != nullptr ? h->abandonable : g_call != nullptr;
    ScriptHeapMeter* meter = h != nullptr ? h->meter : g_meter;
    if (h != nullptr) unlink(h);
    void* moved = nullptr;
    if (meter != nullptr && abandonable && g_call != nullptr) {
        moved = meter->reallocate(h, bytes);
    } else {
        const std::size_t before = usable(h);
        moved = std::realloc(h, bytes);
        if (moved != nullptr && meter != nullptr) {
            meter->uncount(before);
            meter->count(usable(moved));
        }
    }
    if (moved == nullptr) {
        if (h != nullptr) link(h);
        if (abandonable && g_call != nullptr) {
            lua_pushliteral(g_call, "not enough memory");
            lua_error(g_call);
        }
        return nullptr;  // the system has no memory: the library ends the process
    }
    auto* header = static_cast<BlockHeader*>(moved);
    if (h == nullptr) {
        header->meter = meter;
        header->abandonable = abandonable;
    }
    link(header);
    return header;
}

void free_block(BlockHeader* h) noexcept {
    unlink(h);
    if (h->meter != nullptr) {
        h->meter->reallocate(h, 0);
    } else {
        std::free(h);
    }
}

void free_abandoned() noexcept {
    while (g_abandonable.next != &g_abandonable) free_block(g_abandonable.next);
}

void free_kept_of(const ScriptHeapMeter* meter) noexcept {
    for (BlockHeader* h = g_kept.next; h != &g_kept;) {
        BlockHeader* next = h->next;
        if (h->meter == meter) free_block(h);
        h = next;
    }
}

// A finalizer can run at any allocation, also inside an encode or a decode, and could then
// reset the buffer that call is filling. While one runs, every cjson function refuses.
void refuse_when_busy(lua_State* L) {
    if (g_call != nullptr) luaL_error(L, "cjson is in use");
    if (g_closing) luaL_error(L, "cjson is closed");
    // Upvalue 2 of every guard: whether the instance's settings are still there. Finalizers
    // may call an instance after its own finalizer freed them (always so when the state closes).
    if (!*static_cast<const bool*>(lua_touserdata(L, lua_upvalueindex(2)))) {
        luaL_error(L, "cjson is closed");
    }
}

// Puts the library's function (upvalue 1) below the arguments; returns their count.
int push_library_function(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    return lua_gettop(L) - 1;
}

// encode and decode: the library's function under protection, so that a failure frees the
// buffers it left and then goes on as the same error.
int guarded_buffers_call(lua_State* L) {
    refuse_when_busy(L);
    const int arguments = push_library_function(L);
    g_call = L;
    const int status = lua_pcall(L, arguments, LUA_MULTRET, 0);
    g_call = nullptr;
    free_abandoned();
    if (status != 0) return lua_error(L);
    return lua_gettop(L);
}

// The settings functions: the library's function when no cjson call runs.
int guarded_call(lua_State* L) {
    refuse_when_busy(L);
    lua_call(L, push_library_function(L), LUA_MULTRET);
    return lua_gettop(L);
}

// cjson.new: a new instance, guarded as the module itself.
int guarded_new(lua_State* L) {
    refuse_when_busy(L);
    lua_call(L, push_library_function(L), 1);
    if (lua_istable(L, -1)) guard_cjson_module(L);
    return 1;
}

// The settings' finalizer: marks the instance closed, then runs the library's.
int guarded_finalizer(lua_State* L) {
    *static_cast<bool*>(lua_touserdata(L, lua_upvalueindex(2))) = false;
    lua_call(L, push_library_function(L), 0);
    return 0;
}

// Pushes the instance's liveness flag and puts guarded_finalizer in front of the finalizer of the
// settings that `function` (at `index`) holds as its upvalue 1; false when it holds none.
bool push_liveness(lua_State* L, int index) {
    if (lua_getupvalue(L, index, 1) == nullptr) return false;
    if (!lua_isuserdata(L, -1) || lua_islightuserdata(L, -1) || !lua_getmetatable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_getfield(L, -1, "__gc");  // settings, metatable, finalizer
    if (!lua_iscfunction(L, -1)) {
        lua_pop(L, 3);
        return false;
    }
    *static_cast<bool*>(lua_newuserdata(L, sizeof(bool))) = true;
    lua_pushvalue(L, -1);
    lua_insert(L, -5);  // liveness, settings, metatable, finalizer, liveness
    lua_pushcclosure(L, &guarded_finalizer, 2);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 2);
    return true;
}

}  // namespace

void set_cjson_meter(ScriptHeapMeter* meter) noexcept { g_meter = meter; }

void close_lua_state(lua_State* L, ScriptHeapMeter& meter) {
    g_closing = true;
    lua_close(L);
    g_closing = false;
    free_abandoned();
    free_kept_of(&meter);
    if (g_meter == &meter) g_meter = nullptr;
}

void guard_cjson_module(lua_State* L) {
    lua_getfield(L, -1, "encode");
    const bool found = lua_iscfunction(L, -1) && push_liveness(L, lua_gettop(L));
    lua_remove(L, found ? -2 : -1);
    if (!found) return;  // not the library's table: left as it is
    const int liveness = lua_gettop(L);
    // Replacing the values of keys that exist is allowed while the table is traversed.
    lua_pushnil(L);
    while (lua_next(L, liveness - 1) != 0) {
        if (lua_iscfunction(L, -1) && lua_type(L, -2) == LUA_TSTRING) {
            const std::string_view name = lua_tostring(L, -2);
            lua_CFunction guard = &guarded_call;
            if (name == "encode" || name == "decode") guard = &guarded_buffers_call;
            if (name == "new") guard = &guarded_new;
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_pushvalue(L, liveness);
            lua_pushcclosure(L, guard, 2);
            lua_rawset(L, liveness - 1);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

}  // namespace skelda::core

// The allocator lua-cjson's archive is linked against.
extern "C" {

void* skelda_cjson_malloc(std::size_t size) {
    using skelda::core::BlockHeader;
    BlockHeader* h = skelda::core::resize(nullptr, sizeof(BlockHeader) + size);
    return h != nullptr ? h + 1 : nullptr;
}

void* skelda_cjson_realloc(void* block, std::size_t size) {
    using skelda::core::BlockHeader;
    if (block == nullptr) return skelda_cjson_malloc(size);
    auto* h = static_cast<BlockHeader*>(block) - 1;
    if (size == 0) {
        skelda::core::free_block(h);
        return nullptr;
    }
    h = skelda::core::resize(h, sizeof(BlockHeader) + size);
    return h != nullptr ? h + 1 : nullptr;
}

void skelda_cjson_free(void* block) {
    if (block != nullptr) skelda::core::free_block(static_cast<skelda::core::BlockHeader*>(block) - 1);
}

}  // extern "C"
