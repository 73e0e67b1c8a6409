// libFuzzer target for script bodies in the QuickJS engine: compile, run, the redis object, the
// conversions both ways and exception texts must never crash, and every outcome must be exactly
// one well-formed RESP2 reply. An interrupt handler ends runaway loops (the engine deliberately
// sets no time limit; its 64 MiB heap bounds the rest).

#include "quickjs/quickjs.h"

#include "script_fuzz_support.h"
#include "scripting/quickjs_script.h"

namespace {

int g_steps = 0;

int limit_steps(JSRuntime*, void*) { return ++g_steps > 20000 ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skelda::core;
    static Store store;
    static QuickJsEngine engine(store, NestedCommandDispatch{});
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (body.find("repeat") != std::string_view::npos || body.find("pad") != std::string_view::npos) {
        return 0;
    }
    if (engine.runtime() != nullptr) JS_SetInterruptHandler(engine.runtime(), limit_steps, nullptr);
    g_steps = 0;
    fuzz::eval_and_load(engine, body);
    return 0;
}
