// The frame's answers for commands whose work lives in other subsystems: the replication and
// snapshot-stream switches, Pub/Sub, the script engines, SKELDA.OPTIMIZE and the snapshot
// commands. Client connections handle the switches and Pub/Sub before the frame is reached;
// what is here is what scripts, replicated batches, queued transactions and option-less
// callers get.

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <istream>
#include <string>
#include <string_view>

#include "command/argument_parsers.h"
#include "command/command_rows.h"
#include "command/data_type_commands.h"
#include "command/handler_context.h"
#include "command/reply_texts.h"
#include "persistence/fd_stream.h"
#include "persistence/snapshot_paths.h"
#include "server/server_state.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

constexpr std::string_view kFirehoseNeedsConnection = "ERR SKELDA.FIREHOSE requires a live connection";
constexpr std::string_view kDumpWorldNeedsConnection =
    "ERR SKELDA.DUMPWORLD requires a live RESP3 connection";
constexpr std::string_view kPubSubNeedsConnection = "ERR Pub/Sub requires a live client connection";
constexpr std::string_view kScriptUnavailable = "ERR This Redis command is not available";
constexpr std::string_view kBadDensity = "ERR packing density must be in (0, 1]";
constexpr double kDefaultDensity = 0.97;

// Snapshot commands.
constexpr std::string_view kDefaultSnapshotPath = "dump.scsn";
constexpr std::string_view kAccelSyntax = "ERR syntax error, expected ACCEL or NOACCEL";
constexpr std::string_view kSnapshotInProgress = "ERR background snapshot already in progress";
constexpr std::string_view kSaveFailed = "ERR snapshot save failed";
constexpr std::string_view kBackgroundStarted = "Background saving started";
constexpr std::string_view kCannotFork = "ERR cannot fork for background save";
constexpr std::string_view kBgsaveHugeTlb = "ERR BGSAVE is unavailable with HugeTLB arenas; use SAVE";
constexpr std::string_view kBgsaveNoFork =
    "ERR BGSAVE is unavailable while a transport that cannot survive fork is active; use SAVE";
constexpr std::string_view kCannotOpenSnapshot = "ERR cannot open snapshot file for reading";
constexpr std::string_view kLoadFailedPrefix = "ERR snapshot load failed: ";

// Each engine appends exactly one reply; an engine that this build does not carry has an empty
// slot, so its family answers as unavailable.
void execute_script(CommandContext& ctx) {
    const CommandType type = ctx.command_type();
    const ScriptEngineSlots* slots = ctx.options.script_engines;
    for (std::size_t engine = 0; engine < kScriptEngineCount; ++engine) {
        for (std::size_t op = 0; op < kScriptOperationCount; ++op) {
            if (kScriptEngineRows[engine].types[op] != type) continue;
            if (slots == nullptr || !(*slots)[engine].present()) break;
            (*slots)[engine].call(static_cast<ScriptOperation>(op), ctx.command.args, ctx.out);
            return;
        }
    }
    resp::append_error(ctx.out, kScriptUnavailable);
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
    bool accelerators = true;
    if (args.size() == 2) {
        if (equals_ci(args[1], "noaccel")) {
            accelerators = false;
        } else if (!equals_ci(args[1], "accel")) {
            resp::append_error(ctx.out, kAccelSyntax);
            return;
        }
    }
    const std::string path(args.empty() ? kDefaultSnapshotPath : args[0]);
    // The save renames over its target: a client may only name files under the working directory.
    if (!client_path_acceptable(path)) {
        resp::append_error(ctx.out, kClientPathRefused);
        return;
    }
    ServerState* server = ctx.options.server;
    if (!ctx.command.background) {
        const SaveStatus saved = server != nullptr
                                     ? server->snapshots.save_file(ctx.store, path, accelerators)
                                 : ctx.store.save_to_file(path, accelerators) ? SaveStatus::written
                                                                              : SaveStatus::write_failed;
        switch (saved) {
            case SaveStatus::written: resp::append_simple_string(ctx.out, "OK"); return;
            case SaveStatus::child_running: resp::append_error(ctx.out, kSnapshotInProgress); return;
            default: resp::append_error(ctx.out, kSaveFailed); return;
        }
    }
    // Without a server run there is no loop to reap a child: no fork.
    switch (server != nullptr ? server->snapshots.start_background_save(ctx.store, path, accelerators)
                              : BackgroundSaveStatus::fork_forbidden) {
        case BackgroundSaveStatus::started: resp::append_simple_string(ctx.out, kBackgroundStarted); return;
        case BackgroundSaveStatus::child_running: resp::append_error(ctx.out, kSnapshotInProgress); return;
        case BackgroundSaveStatus::fork_failed: resp::append_error(ctx.out, kCannotFork); return;
        case BackgroundSaveStatus::huge_pages: resp::append_error(ctx.out, kBgsaveHugeTlb); return;
        default: resp::append_error(ctx.out, kBgsaveNoFork); return;
    }
}

void execute_load(CommandContext& ctx) {
    const std::string path(ctx.arg(0));
    if (!client_path_acceptable(path)) {
        resp::append_error(ctx.out, kClientPathRefused);
        return;
    }
    const int fd = open_snapshot_for_reading(path);
    if (fd < 0) {
        resp::append_error(ctx.out, kCannotOpenSnapshot);
        return;
    }
    FdInputStreambuf buffer(fd);
    std::istream in(&buffer);
    try {
        const SnapshotLoadResult loaded = ctx.store.load(in);
        resp::append_integer(ctx.out, static_cast<std::int64_t>(loaded.keys));
    } catch (const std::exception& e) {
        std::string text(kLoadFailedPrefix);
        text += e.what();
        resp::append_error(ctx.out, text);
    }
    ::close(fd);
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
        execute_load(ctx);
    } else {
        resp::append_error(ctx.out, reply_text::kInternalDispatch);
    }
}

}  // namespace skelda::core::detail
