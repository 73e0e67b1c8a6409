#pragma once
// The script engines as the command layer sees them: one row per engine (its command names and
// their command types, in the order of the binary protocol's engine byte) and one slot per engine
// (an opaque engine and its three entry points). The command layer calls an engine only through
// its slot, so it knows no engine type; the server fills the slots with the engines it built.
//
// A slot whose engine is null stands for an engine this build or this caller does not have; its
// commands answer as unavailable.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "command/command.h"
#include "foundation/script_heap.h"

namespace skelda::core {

enum class ScriptOperation : std::uint8_t { kEval, kEvalSha, kScript };
inline constexpr std::size_t kScriptOperationCount = 3;

struct ScriptEngineRow {
    std::string_view prefix;  // of the engine's command names
    std::array<std::string_view, kScriptOperationCount> names;
    std::array<CommandType, kScriptOperationCount> types;
};

// Indexed by ScriptEngineKind, which is also the engine byte of the binary protocol's script
// requests.
inline constexpr std::array<ScriptEngineRow, kScriptEngineCount> kScriptEngineRows{{
    {"", {"EVAL", "EVALSHA", "SCRIPT"}, {CommandType::kEval, CommandType::kEvalsha, CommandType::kScript}},
    {"LUAU.",
     {"LUAU.EVAL", "LUAU.EVALSHA", "LUAU.SCRIPT"},
     {CommandType::kLuauEval, CommandType::kLuauEvalsha, CommandType::kLuauScript}},
    {"WREN.",
     {"WREN.EVAL", "WREN.EVALSHA", "WREN.SCRIPT"},
     {CommandType::kWrenEval, CommandType::kWrenEvalsha, CommandType::kWrenScript}},
    {"TCL.",
     {"TCL.EVAL", "TCL.EVALSHA", "TCL.SCRIPT"},
     {CommandType::kTclEval, CommandType::kTclEvalsha, CommandType::kTclScript}},
    {"UPYTHON.",
     {"UPYTHON.EVAL", "UPYTHON.EVALSHA", "UPYTHON.SCRIPT"},
     {CommandType::kUpythonEval, CommandType::kUpythonEvalsha, CommandType::kUpythonScript}},
    {"QUICKJS.",
     {"QUICKJS.EVAL", "QUICKJS.EVALSHA", "QUICKJS.SCRIPT"},
     {CommandType::kQuickjsEval, CommandType::kQuickjsEvalsha, CommandType::kQuickjsScript}},
}};

// `args` are the request's arguments after the command name; exactly one reply is appended.
using ScriptEntryPoint = void (*)(void* engine, std::span<const std::string_view> args, std::string& out);

struct ScriptEngineSlot {
    void* engine = nullptr;
    std::array<ScriptEntryPoint, kScriptOperationCount> entry{};

    bool present() const { return engine != nullptr; }
    void call(ScriptOperation operation, std::span<const std::string_view> args, std::string& out) const {
        entry[static_cast<std::size_t>(operation)](engine, args, out);
    }
};

using ScriptEngineSlots = std::array<ScriptEngineSlot, kScriptEngineCount>;

// The slot of an engine that offers eval, eval_sha and script (args, out).
template <class Engine>
ScriptEngineSlot script_engine_slot(Engine* engine) {
    ScriptEngineSlot slot;
    slot.engine = engine;
    slot.entry[0] = [](void* e, std::span<const std::string_view> args, std::string& out) {
        static_cast<Engine*>(e)->eval(args, out);
    };
    slot.entry[1] = [](void* e, std::span<const std::string_view> args, std::string& out) {
        static_cast<Engine*>(e)->eval_sha(args, out);
    };
    slot.entry[2] = [](void* e, std::span<const std::string_view> args, std::string& out) {
        static_cast<Engine*>(e)->script(args, out);
    };
    return slot;
}

}  // namespace skelda::core
