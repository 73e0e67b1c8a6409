// libFuzzer target for script bodies in the Luau engine: the sandbox, the redis library, the
// conversions both ways and error shaping must never crash, and every outcome must be exactly one
// well-formed RESP2 reply. An interrupt ends runaway loops and string.rep is kept out (the engine
// deliberately limits neither time nor memory; the fuzzer must).

#include "luau_symbols.h"
#include "luau/lua.h"
#include "luau/lualib.h"

#include "script_fuzz_support.h"
#include "scripting/luau_script.h"

namespace {

int g_steps = 0;

void limit_steps(lua_State* state, int gc) {
    // Only outside the collector may the interrupt raise.
    if (gc < 0 && ++g_steps > 20000) luaL_errorL(state, "fuzz instruction limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skelda::core;
    static Store store;
    static LuauEngine engine(store, NestedCommandDispatch{});
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (body.find("rep") != std::string_view::npos) return 0;
    // The first body makes the state; from then on every run is bounded.
    if (engine.main_state() != nullptr) lua_callbacks(engine.main_state())->interrupt = limit_steps;
    g_steps = 0;
    fuzz::eval_and_load(engine, body);
    return 0;
}
