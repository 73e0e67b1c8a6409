#pragma once
// Puts an engine under test into a harness's options the way the server puts its engines there:
// through the command layer's slot of that engine.

#include <cstddef>

#include "command/execute.h"

namespace skelda::core::testing {

class EngineSlots {
public:
    template <class Engine>
    void put(CommandExecutionOptions& options, ScriptEngineKind id, Engine& engine) {
        slots_[static_cast<std::size_t>(id)] = script_engine_slot(&engine);
        options.script_engines = &slots_;
    }

private:
    ScriptEngineSlots slots_{};
};

}  // namespace skelda::core::testing
