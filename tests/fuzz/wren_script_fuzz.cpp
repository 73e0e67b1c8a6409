// libFuzzer target for script bodies in the Wren engine: the wrapper check, compile, run, the
// Redis class, the conversions both ways and error shaping must never crash, and every outcome
// must be exactly one well-formed RESP2 reply. Wren has no interrupt, so bodies that could loop
// or recurse (loops, functions, fibers, classes, string repetition, Meta) are skipped.

#include "script_fuzz_support.h"
#include "scripting/wren_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skelda::core;
    static Store store;
    static WrenEngine engine(store, NestedCommandDispatch{});
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const std::string_view word : {"while", "for", "Fn", "Fiber", "class", "*", "Meta", "import",
                                        "construct", "static", "..", "Random", "filled"}) {
        if (body.find(word) != std::string_view::npos) return 0;
    }
    fuzz::eval_and_load(engine, body);
    return 0;
}
