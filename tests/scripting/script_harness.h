#pragma once
// A script engine in front of the real command layer: script commands go to the engine under
// test, whose nested calls run through the parser, the execution frame and a real Store; the
// tests compare exact reply bytes. The dispatch records every write the hook sees and counts
// publishes.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "command/resp_harness.h"

namespace skelda::core::testing {

struct DispatchProbe {
    std::vector<std::string> writes;  // command names as the write hook saw them
    int publishes = 0;

    NestedCommandDispatch dispatch(bool read_only = false) {
        NestedCommandDispatch d;
        d.publish_context = this;
        d.publish = [](void* context, std::string_view, std::string_view) -> std::uint64_t {
            ++static_cast<DispatchProbe*>(context)->publishes;
            return 3;
        };
        d.write_hook_context = this;
        d.write_hook = [](void* context, Store&, const Command& command, std::string_view) {
            static_cast<DispatchProbe*>(context)->writes.emplace_back(command.name);
        };
        d.read_only = read_only;
        return d;
    }
};

// Runs one script request {"X.EVAL" | "X.EVALSHA" | "X.SCRIPT", args...} on `engine`.
template <typename Engine>
std::string run_script(Engine& engine, const std::vector<std::string>& request) {
    std::vector<std::string_view> args(request.begin() + 1, request.end());
    std::string out;
    const std::string_view name = request.front();
    if (name.ends_with(".EVALSHA")) {
        engine.eval_sha(args, out);
    } else if (name.ends_with(".EVAL")) {
        engine.eval(args, out);
    } else {
        engine.script(args, out);
    }
    return out;
}

// One row of a table: a request and the exact reply bytes.
struct ScriptCase {
    std::vector<std::string> request;
    std::string reply;
};

}  // namespace skelda::core::testing
