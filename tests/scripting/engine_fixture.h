/*
 * Connects one script engine to a fresh store and command harness, so that a request sent like a
 * client's reaches the engine and the script's nested commands pass through a recording dispatch.
 * The constructor hands that dispatch to the engine, then registers the engine in the slot for its
 * type. Tests call send and afterwards read the two vectors, which the dispatch fills through raw
 * pointers into the fixture.
 */
#pragma once
// A script engine on a real Store behind the real command layer, with a dispatch that records
// what scripts publish and replicate.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "command/resp_harness.h"
#include "scripting/engine_slots.h"

namespace skelda::core {
class LuauEngine;
class WrenEngine;
}  // namespace skelda::core

namespace skelda::core::testing {

struct Published {
    std::string channel;
    std::string message;
};

template <class Engine>
class EngineFixture : public ::testing::Test {
protected:
    explicit EngineFixture(bool replica = false) : read_only(replica), engine(harness.store, dispatch()) {
        // A type that matches neither branch below is registered as QuickJS.
        ScriptEngineKind id = ScriptEngineKind::quickjs;
        if constexpr (std::is_same_v<Engine, LuauEngine>) {
            id = ScriptEngineKind::luau;
        } else if constexpr (std::is_same_v<Engine, WrenEngine>) {
            id = ScriptEngineKind::wren;
        }
        slots.put(harness.base_options, id, engine);
    }

    NestedCommandDispatch dispatch() {
        NestedCommandDispatch d;
        d.publish_context = &published;
        d.publish = [](void* context, std::string_view channel, std::string_view message) {
            static_cast<std::vector<Published>*>(context)->push_back(
                {std::string(channel), std::string(message)});
            return std::uint64_t{7};
        };
        d.write_hook_context = &replicated;
        d.write_hook = [](void* context, Store&, const Command& command, std::string_view) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(command.name);
        };
        d.read_only = read_only;
        return d;
    }

    std::string send(const std::vector<std::string>& request) { return harness.run(connection, request); }

    // Members are built in declaration order: the flag, the vectors and the harness must precede
    // engine, whose initializer reads the flag and takes the vectors' addresses.
    bool read_only = false;
    std::vector<Published> published;
    std::vector<std::string> replicated;  // names of the commands handed to the write hook
    RespHarness harness;
    Connection& connection = harness.connect();
    Engine engine;
    EngineSlots slots;
};

}  // namespace skelda::core::testing
