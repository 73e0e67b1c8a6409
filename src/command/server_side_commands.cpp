// The frame's answers for commands whose work lives in other subsystems: the replication and
// snapshot-stream switches, Pub/Sub, the script engines, SKELDA.OPTIMIZE and the snapshot
// commands. Client connections handle the switches and Pub/Sub before the frame is reached;
// what is here is what scripts, replicated batches, queued transactions and option-less
// callers get.

#include <cstdint>
#include <string>
#include <string_view>

#include "command/argument_parsers.h"
#include "command/command_rows.h"
#include "command/data_type_commands.h"
#include "command/handler_context.h"
#include "command/reply_texts.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

constexpr std::string_view kFirehoseNeedsConnection =
    "ERR SKELDA.FIREHOSE requires a live connection";
constexpr std::string_view kDumpWorldNeedsConnection =
    "ERR SKELDA.DUMPWORLD requires a live RESP3 connection";
constexpr std::string_view kPubSubNeedsConnection =
    "ERR Pub/Sub requires a live client connection";
constexpr std::string_view kScriptUnavailable = "ERR This Redis command is not available";
constexpr std::string_view kBadDensity = "ERR packing density must be in (0, 1]";
constexpr double kDefaultDensity = 0.97;

// Whether the options carry the engine of this script command's family.
bool engine_present(const CommandContext& ctx) {
    switch (ctx.command_type()) {
        case CommandType::kEval:
        case CommandType::kEvalsha:
        case CommandType::kScript: return ctx.options.lua_engine != nullptr;
        case CommandType::kLuauEval:
        case CommandType::kLuauEvalsha:
        case CommandType::kLuauScript: return ctx.options.luau_engine != nullptr;
        case CommandType::kWrenEval:
        case CommandType::kWrenEvalsha:
        case CommandType::kWrenScript: return ctx.options.wren_engine != nullptr;
        case CommandType::kTclEval:
        case CommandType::kTclEvalsha:
        case CommandType::kTclScript: return ctx.options.tcl_engine != nullptr;
        case CommandType::kUpythonEval:
        case CommandType::kUpythonEvalsha:
        case CommandType::kUpythonScript: return ctx.options.upython_engine != nullptr;
        default: return ctx.options.quickjs_engine != nullptr;
    }
}

void execute_script(CommandContext& ctx) {
    if (!engine_present(ctx)) {
        resp::append_error(ctx.out, kScriptUnavailable);
        return;
    }
    // No script engine is part of this build, so no options can carry one yet.
    append_not_built(ctx);
}

void execute_publish(CommandContext& ctx) {
    const NestedCommandDispatch& nested = ctx.options.nested;
    if (nested.publish == nullptr) {
        resp::append_error(ctx.out, kPubSubNeedsConnection);
        return;
    }
    const std::uint64_t receivers = nested.publish(nested.publish_context, ctx.arg(0), ctx.arg(1));
    resp::append_integer(ctx.out, static_cast<std::int64_t>(receivers));
}

void execute_optimize(CommandContext& ctx) {
    double density = kDefaultDensity;
    if (ctx.arg_count() > 1) {
        const auto parsed = parse_score(ctx.arg(1));
        if (!parsed || !(*parsed > 0.0) || *parsed > 1.0) {
            resp::append_error(ctx.out, kBadDensity);
            return;
        }
        density = *parsed;
    }
    const auto saved = ctx.store.optimize(ctx.arg(0), density);
    if (saved) {
        resp::append_integer(ctx.out, static_cast<std::int64_t>(*saved));
    } else {
        resp::append_null(ctx.out, ctx.version);
    }
}

void execute_save(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    if (args.size() == 2 && !equals_ci(args[1], "noaccel") && !equals_ci(args[1], "accel")) {
        resp::append_error(ctx.out, "ERR syntax error, expected ACCEL or NOACCEL");
        return;
    }
    // Snapshots are not part of this build.
    append_not_built(ctx);
}

}  // namespace

void execute_server_side_command(CommandContext& ctx) {
    const CommandType t = ctx.command_type();
    const CommandFamily family = command_row(t).family;
    if (t == CommandType::kSkeldaFirehose) {
        resp::append_error(ctx.out, kFirehoseNeedsConnection);
    } else if (t == CommandType::kSkeldaDumpworld) {
        resp::append_error(ctx.out, kDumpWorldNeedsConnection);
    } else if (t == CommandType::kPublish) {
        execute_publish(ctx);
    } else if (family == CommandFamily::kPubSub) {
        resp::append_error(ctx.out, kPubSubNeedsConnection);
    } else if (family == CommandFamily::kScript) {
        execute_script(ctx);
    } else if (t == CommandType::kSkeldaOptimize) {
        execute_optimize(ctx);
    } else if (t == CommandType::kSave) {
        execute_save(ctx);
    } else if (t == CommandType::kSkeldaLoad) {
        append_not_built(ctx);  // SKELDA.LOAD: snapshots are not part of this build
    } else {
        resp::append_error(ctx.out, reply_text::kInternalDispatch);
    }
}

}  // namespace skelda::core::detail
