// Stand-ins for the script engines' entry points in the dispatcher fuzz target: the target's
// options carry no engine, so the command layer never calls these.

#include <cstdlib>

#include "scripting/luau_script.h"
#include "scripting/script.h"
#include "scripting/tcl_script.h"
#include "scripting/upython_script.h"
#include "scripting/wren_script.h"

namespace skelda::core {

#define SKELDA_FUZZ_ENGINE_STUBS(Engine)                                                           \
    void Engine::eval(std::span<const std::string_view>, std::string&) { std::abort(); }         \
    void Engine::eval_sha(std::span<const std::string_view>, std::string&) { std::abort(); }     \
    void Engine::script(std::span<const std::string_view>, std::string&) { std::abort(); }

SKELDA_FUZZ_ENGINE_STUBS(ScriptEngine)
SKELDA_FUZZ_ENGINE_STUBS(LuauEngine)
SKELDA_FUZZ_ENGINE_STUBS(WrenEngine)
SKELDA_FUZZ_ENGINE_STUBS(TclEngine)
SKELDA_FUZZ_ENGINE_STUBS(UPythonEngine)

}  // namespace skelda::core
