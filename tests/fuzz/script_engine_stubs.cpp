// Stand-ins for the script engine's entry points in the dispatcher fuzz target: the target's
// options carry no engine, so the command layer never calls these.

#include <cstdlib>

#include "scripting/script.h"

namespace skelda::core {

void ScriptEngine::eval(std::span<const std::string_view>, std::string&) { std::abort(); }
void ScriptEngine::eval_sha(std::span<const std::string_view>, std::string&) { std::abort(); }
void ScriptEngine::script(std::span<const std::string_view>, std::string&) { std::abort(); }

}  // namespace skelda::core
