// libFuzzer target for script bodies in the Lua 5.1 engine: compile, run, the redis library, the
// conversions both ways and error shaping must never crash, and every outcome must be exactly
// one well-formed RESP2 reply. Nested commands are answered from a table of canned replies, so
// the target needs none of the Store. A count hook ends runaway loops, and bodies naming
// string.rep or debug.sethook are skipped (the engine deliberately limits neither time nor
// memory; the fuzzer must).

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" {
#include <lua.h>
}

#include "scripting/script.h"
#include "script_fuzz_support.h"

namespace {

using namespace skelda::core;

void limit_instructions(lua_State* L, lua_Debug*) {
    lua_pushstring(L, "fuzz instruction limit");
    lua_error(L);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Store store;
    static ScriptEngine engine(store, NestedCommandDispatch{});
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    // Memory bombs and a script that removes the count hook are the fuzzer's problem, not faults.
    if (body.find("rep") != std::string_view::npos || body.find("sethook") != std::string_view::npos)
        return 0;
    if (!engine.ensure_vm()) return 0;
    lua_sethook(engine.lua_state(), limit_instructions, LUA_MASKCOUNT, 20000);
    fuzz::eval_and_load(engine, body);
    return 0;
}
