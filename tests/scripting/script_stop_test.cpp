// A stop request against the engines that can be interrupted: a script started after the request
// (one queued behind an interrupted script) ends with an error at once instead of running, and
// once the request is forgotten (a new server run in the same process) the same engine runs
// loops to the end again: no hook, callback, signal mark or pending exception is left behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripting/luau_script.h"
#include "scripting/quickjs_script.h"
#include "scripting/script.h"
#include "scripting/script_harness.h"
#include "scripting/script_stop.h"
#include "scripting/tcl_script.h"
#include "scripting/upython_script.h"

namespace skelda::core::testing {
namespace {

// `command` picks the entry point in run_script (any name ending in ".EVAL" is eval).
struct StopCase {
    std::string command;
    std::string endless;
    std::string counted;  // runs a loop of 100,000 turns, then answers 1
};

template <class Engine>
void check_engine(Engine& engine, const StopCase& c) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run_script(engine, {c.command, c.counted, "0"}), ":1\r\n");
    script_stop::request();
    const std::string stopped = run_script(engine, {c.command, c.endless, "0"});
    EXPECT_EQ(stopped.substr(0, 1), "-") << stopped;
    script_stop::reset();
    EXPECT_EQ(run_script(engine, {c.command, c.counted, "0"}), ":1\r\n");
}

TEST(ScriptStop, ARunAfterTheRequestEndsAtOnceAndTheEngineRunsAgainAfterReset) {
    RespHarness h;
    DispatchProbe probe;
    ScriptEngine lua{h.store, probe.dispatch()};
    LuauEngine luau{h.store, probe.dispatch()};
    TclEngine tcl{h.store, probe.dispatch()};
    UPythonEngine upython{h.store, probe.dispatch()};
    QuickJsEngine quickjs{h.store, probe.dispatch()};
    const std::string lua_loop = "local n = 0 for i = 1, 100000 do n = n + 1 end return 1";
    check_engine(lua, {"LUA.EVAL", "while true do end", lua_loop});
    check_engine(lua, {"LUA.EVAL", "coroutine.wrap(function() while true do end end)()", lua_loop});
    check_engine(luau, {"LUAU.EVAL", "while true do end", lua_loop});
    check_engine(tcl, {"TCL.EVAL", "while 1 {}", "for {set i 0} {$i < 100000} {incr i} {}; return 1"});
    check_engine(upython, {"UPYTHON.EVAL", "while True:\n    pass", "n = 0\nfor i in range(100000):\n    n += 1\nreply = 1"});
    check_engine(quickjs, {"QUICKJS.EVAL", "for (;;) {}", "let n = 0; for (let i = 0; i < 100000; i++) n++; return 1;"});
}

}  // namespace
}  // namespace skelda::core::testing
