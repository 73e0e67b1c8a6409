// Stand-ins for the script engines' entry points and the leader's request bracket in the
// dispatcher fuzz target: the target's options carry no engine and it calls the one-frame
// dispatcher, which never brackets, so none of these runs.

#include <cstdlib>

#include "replication/leader/replication_runtime.h"
#include "scripting/luau_script.h"
#include "scripting/quickjs_script.h"
#include "scripting/script.h"
#include "scripting/tcl_script.h"
#include "scripting/upython_script.h"
#include "scripting/wren_script.h"

namespace skelda::core {

#define SKELDA_FUZZ_ENGINE_STUBS(Engine)                                                     \
    void Engine::eval(std::span<const std::string_view>, std::string&) { std::abort(); }     \
    void Engine::eval_sha(std::span<const std::string_view>, std::string&) { std::abort(); } \
    void Engine::script(std::span<const std::string_view>, std::string&) { std::abort(); }

SKELDA_FUZZ_ENGINE_STUBS(ScriptEngine)
SKELDA_FUZZ_ENGINE_STUBS(LuauEngine)
SKELDA_FUZZ_ENGINE_STUBS(WrenEngine)
SKELDA_FUZZ_ENGINE_STUBS(TclEngine)
SKELDA_FUZZ_ENGINE_STUBS(UPythonEngine)
SKELDA_FUZZ_ENGINE_STUBS(QuickJsEngine)

void ReplicationRuntime::finish(Store&) { std::abort(); }

}  // namespace skelda::core
