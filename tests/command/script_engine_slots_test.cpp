/*
 * Checks the table of script engine commands, then sends its commands through a RespHarness to see
 * which engine answers. Each engine is a RecordingEngine that notes the entry point and first
 * argument and replies with the entry point's name. The slots are reached through a pointer in the
 * harness options, so the test can empty a slot or drop the pointer between runs and see the next
 * reply change.
 */
#include "command/script_engine_slots.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "command/command_table.h"
#include "command/resp_harness.h"

namespace skelda::core {
namespace {

TEST(ScriptEngineRows, EveryNameIsTheCommandOfItsTypeAndCarriesItsPrefix) {
    for (const ScriptEngineRow& row : kScriptEngineRows) {
        for (std::size_t op = 0; op < kScriptOperationCount; ++op) {
            EXPECT_EQ(lookup_command_type(row.names[op]), row.types[op]) << row.names[op];
            EXPECT_TRUE(row.names[op].starts_with(row.prefix)) << row.names[op];
        }
    }
}

// Records which entry point ran, with what.
struct RecordingEngine {
    std::vector<std::string> calls;
    void note(const char* what, std::span<const std::string_view> args, std::string& out) {
        // The first argument is the one after the command name, so EVAL with "body" is noted as
        // "eval:body". A call without arguments leaves the part after the colon empty.
        calls.push_back(std::string(what) + ":" + std::string(args.empty() ? "" : args[0]));
        out += "+" + std::string(what) + "\r\n";
    }
    void eval(std::span<const std::string_view> args, std::string& out) { note("eval", args, out); }
    void eval_sha(std::span<const std::string_view> args, std::string& out) { note("eval_sha", args, out); }
    void script(std::span<const std::string_view> args, std::string& out) { note("script", args, out); }
};

TEST(ScriptEngineSlots, EachScriptCommandReachesItsEnginesEntryPointAndNoOther) {
    testing::RespHarness h;
    testing::Connection& c = h.connect();
    std::array<RecordingEngine, kScriptEngineCount> engines;
    ScriptEngineSlots slots{};
    // A slot is built from the engine's address, so engines is a fixed array that stays in place
    // while commands run.
    for (std::size_t e = 0; e < kScriptEngineCount; ++e) slots[e] = script_engine_slot(&engines[e]);
    h.base_options.script_engines = &slots;
    // The order must match the operations in a row's names, because op indexes both.
    static constexpr const char* kWhat[] = {"eval", "eval_sha", "script"};
    for (std::size_t e = 0; e < kScriptEngineCount; ++e) {
        for (std::size_t op = 0; op < kScriptOperationCount; ++op) {
            const std::string name(kScriptEngineRows[e].names[op]);
            EXPECT_EQ(h.run(c, {name, "body", "0"}), "+" + std::string(kWhat[op]) + "\r\n") << name;
            // back() on an empty vector is undefined, so this check has to stop the test first.
            ASSERT_FALSE(engines[e].calls.empty()) << name;
            EXPECT_EQ(engines[e].calls.back(), std::string(kWhat[op]) + ":body") << name;
        }
    }
    // A total equal to the number of operations shows that no engine also received another
    // engine's command.
    for (const RecordingEngine& engine : engines) EXPECT_EQ(engine.calls.size(), kScriptOperationCount);
    // An empty slot answers as unavailable; so does a caller without slots.
    slots[static_cast<std::size_t>(ScriptEngineKind::wren)] = {};
    EXPECT_EQ(h.run(c, {"WREN.EVAL", "x", "0"}), "-ERR This Redis command is not available\r\n");
    h.base_options.script_engines = nullptr;
    EXPECT_EQ(h.run(c, {"EVAL", "x", "0"}), "-ERR This Redis command is not available\r\n");
}

}  // namespace
}  // namespace skelda::core
