/*
 * Builds the script engines and connects them to the server. Each engine receives the same
 * dispatch, through which a script's PUBLISH reaches the registry and its writes reach the write
 * hook. The command layer finds the engines through a slot table that is filled after they are
 * built.
 */
#include "server/script_engines.h"

#include "pubsub/pubsub.h"

namespace skelda::core {
namespace {

std::uint64_t publish_to_registry(void* context, std::string_view channel, std::string_view message) {
    const std::int64_t receivers =
        static_cast<detail::PubSubRegistry*>(context)->publish(channel, message, 0);
    // A negative result is reported as 0, since the cast would turn -1 into a huge receiver count.
    return receivers < 0 ? 0 : static_cast<std::uint64_t>(receivers);
}

}  // namespace

NestedCommandDispatch make_nested_dispatch(detail::PubSubRegistry& pubsub, void* write_hook_context,
                                           CommandWriteHook write_hook, bool read_only, ServerState* server) {
    NestedCommandDispatch dispatch;
    dispatch.publish_context = &pubsub;
    dispatch.publish = &publish_to_registry;
    dispatch.write_hook_context = write_hook_context;
    dispatch.write_hook = write_hook;
    dispatch.read_only = read_only;
    dispatch.server = server;
    return dispatch;
}

void ScriptEngines::build(Store& store, const NestedCommandDispatch& dispatch) {
    lua = std::make_unique<ScriptEngine>(store, dispatch);
    luau = std::make_unique<LuauEngine>(store, dispatch);
    wren = std::make_unique<WrenEngine>(store, dispatch);
    tcl = std::make_unique<TclEngine>(store, dispatch);
    upython = std::make_unique<UPythonEngine>(store, dispatch);
    quickjs = std::make_unique<QuickJsEngine>(store, dispatch);
    // Slots are indexed by the enum's value, so the order of the assignments below does not
    // matter.
    const auto at = [this](ScriptEngineKind kind) -> ScriptEngineSlot& {
        return slots[static_cast<std::size_t>(kind)];
    };
    at(ScriptEngineKind::lua) = script_engine_slot(lua.get());
    at(ScriptEngineKind::luau) = script_engine_slot(luau.get());
    at(ScriptEngineKind::wren) = script_engine_slot(wren.get());
    at(ScriptEngineKind::tcl) = script_engine_slot(tcl.get());
    at(ScriptEngineKind::upython) = script_engine_slot(upython.get());
    at(ScriptEngineKind::quickjs) = script_engine_slot(quickjs.get());
}

// The options keep a pointer to this object's table, so it must stay in place while they are in
// use.
void ScriptEngines::fill(CommandExecutionOptions& options) const { options.script_engines = &slots; }

}  // namespace skelda::core
