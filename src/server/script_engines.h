#pragma once
// The server's script engines: built once per run, in the fixed order Lua 5.1, Luau, Wren, Tcl,
// MicroPython, JavaScript, each from the Store and a copy of the one nested dispatch, and put
// into every connection's execution options. An engine this build does not carry stays null, and
// its commands answer "ERR This Redis command is not available".
//
// Lifetime: owned by the server run; destroyed before the Pub/Sub registry and the replication
// runtime that the nested dispatch points at.

#include <memory>

#include "command/execute.h"
#include "scripting/luau_script.h"
#include "scripting/quickjs_script.h"
#include "scripting/script.h"
#include "scripting/wren_script.h"
#include "scripting/tcl_script.h"
#include "scripting/upython_script.h"

namespace skelda::core {

class Store;

namespace detail {
class PubSubRegistry;
}

// The dispatch that every engine copies: PUBLISH through the registry (excluding nobody), the
// write hook of the replication runtime, the read-only flag of a follower and the run's state.
NestedCommandDispatch make_nested_dispatch(detail::PubSubRegistry& pubsub, void* write_hook_context,
                                           CommandWriteHook write_hook, bool read_only, ServerState* server);

struct ScriptEngines {
    std::unique_ptr<ScriptEngine> lua;
    std::unique_ptr<LuauEngine> luau;
    std::unique_ptr<WrenEngine> wren;
    std::unique_ptr<TclEngine> tcl;
    std::unique_ptr<UPythonEngine> upython;
    std::unique_ptr<QuickJsEngine> quickjs;
    // The command layer's view of the engines above; filled by build.
    ScriptEngineSlots slots{};

    void build(Store& store, const NestedCommandDispatch& dispatch);
    // Points the options at the engines' slots.
    void fill(CommandExecutionOptions& options) const;
};

}  // namespace skelda::core
