// A script's server calls see the state of the server run they are in: the nested options carry
// the dispatch's server state, in the engines that build their options through the shared helper
// and in those that fill them by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/server_state.h"
#include "scripting/engine_slots.h"
#include "scripting/script.h"
#include "scripting/script_harness.h"
#include "scripting/tcl_script.h"
#include "scripting/upython_script.h"

namespace skelda::core::testing {
namespace {

template <class Engine>
void expect_script_sees_follower(const char* eval, ScriptEngineKind id, const std::string& body) {
    RespHarness h;
    Connection& c = h.connect();
    DispatchProbe probe;
    NestedCommandDispatch dispatch = probe.dispatch();
    dispatch.server = &h.server;
    Engine engine(h.store, dispatch);
    EngineSlots slots;
    slots.put(h.base_options, id, engine);
    EXPECT_EQ(h.run(c, {eval, body, "0"}), integer(0)) << eval << " as a leader";
    h.server.replica.is_replica = true;
    h.server.replica.replica_state = ReplicaState::kLive;
    EXPECT_EQ(h.run(c, {eval, body, "0"}), integer(1)) << eval << " as a follower";
}

TEST(ScriptServerState, NestedInfoReportsTheFollowerInEveryWayOfBuildingTheOptions) {
    expect_script_sees_follower<ScriptEngine>(
        "EVAL", ScriptEngineKind::lua,
        "if string.find(redis.call('INFO'), 'role:slave', 1, true) then return 1 end return 0");
    expect_script_sees_follower<TclEngine>("TCL.EVAL", ScriptEngineKind::tcl,
                                           "return [string match {*role:slave*} [redis call INFO]]");
    expect_script_sees_follower<UPythonEngine>("UPYTHON.EVAL", ScriptEngineKind::upython,
                                               "reply = 1 if 'role:slave' in redis.call('INFO') else 0");
}

}  // namespace
}  // namespace skelda::core::testing
