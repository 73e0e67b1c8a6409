// The frame's answers for commands whose work lives in other subsystems: the replication and
// snapshot-stream switches, Pub/Sub, the script engines, SKELDA.OPTIMIZE and the snapshot
// commands. Client connections handle the switches and Pub/Sub before the frame is reached;
// what is here is what scripts, replicated batches, queued transactions and option-less
// callers get.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <string>
#include <string_view>

#include "command/argument_parsers.h"
#include "command/command_rows.h"
#include "command/data_type_commands.h"
#include "command/handler_context.h"
#include "command/reply_texts.h"
#include "command/resp_reply_reader.h"
#include "command/server_state.h"
#include "persistence/codec/fd_stream.h"
#include "persistence/codec/snapshot_paths.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

constexpr std::string_view kFirehoseNeedsConnection = "ERR SKELDA.FIREHOSE requires a live connection";
constexpr std::string_view kDumpWorldNeedsConnection =
    "ERR SKELDA.DUMPWORLD requires a live RESP3 connection";
constexpr std::string_view kPubSubNeedsConnection = "ERR Pub/Sub requires a live client connection";
constexpr std::string_view kScriptUnavailable = client_text::kScriptUnavailable.line;
constexpr std::string_view kBadDensity = client_text::kBadDensity.line;
constexpr double kDefaultDensity = 0.97;

// Snapshot commands.
constexpr std::string_view kDefaultSnapshotPath = "dump.scsn";
constexpr std::string_view kAccelSyntax = "ERR syntax error, expected ACCEL or NOACCEL";
constexpr std::string_view kSnapshotInProgress = client_text::kSnapshotInProgress.line;
constexpr std::string_view kSaveFailed = client_text::kSaveFailed.line;
constexpr std::string_view kBackgroundStarted = client_text::kBackgroundStarted;
constexpr std::string_view kCannotFork = client_text::kCannotFork.line;
constexpr std::string_view kBgsaveHugeTlb = client_text::kBgsaveHugeTlb.line;
constexpr std::string_view kBgsaveNoFork = client_text::kBgsaveNoFork.line;
constexpr std::string_view kCannotOpenSnapshot = client_text::kCannotOpenSnapshot.line;
constexpr std::string_view kLoadFailedPrefix = client_text::kLoadFailedPrefix.line;

// Engines answer in RESP2. On a RESP3 connection every null of the reply from `from` on, nested
// or not, becomes RESP3's "_" (a RESP3 client reads "$-1" as a length); the reply shrinks in
// place, and one without a null is left untouched.
void script_nulls_to_resp3(std::string& out, std::size_t from) {
    // Most replies hold no null: one search of the bytes then skips the walk over the frames.
    if (std::string_view(out).substr(from).find("-1\r\n") == std::string_view::npos) return;
    resp::ReplyReader reader(std::string_view(out).substr(from));
    std::size_t write = from;    // end of the rewritten bytes
    std::size_t pending = from;  // start of the bytes read but not yet moved
    while (!reader.at_end()) {
        const std::size_t start = from + reader.position();
        const resp::ReplyValue value = reader.next();
        if (value.kind != resp::ReplyKind::kNull || value.type == '_') continue;
        // Only bytes before the reader's position change: a null takes five bytes, its
        // replacement three.
        if (write != pending) std::memmove(out.data() + write, out.data() + pending, start - pending);
        write += start - pending;
        std::memcpy(out.data() + write, "_\r\n", 3);
        write += 3;
        pending = from + reader.position();
    }
    if (pending == from) return;
    std::memmove(out.data() + write, out.data() + pending, out.size() - pending);
    out.resize(write + (out.size() - pending));
}

// Each engine appends exactly one reply; an engine that this build does not carry has an empty
// slot, so its family answers as unavailable.
void execute_script(CommandContext& ctx) {
    const CommandType type = ctx.command_type();
    const ScriptEngineSlots* slots = ctx.options.script_engines;
    for (std::size_t engine = 0; engine < kScriptEngineCount; ++engine) {
        for (std::size_t op = 0; op < kScriptOperationCount; ++op) {
            if (kScriptEngineRows[engine].types[op] != type) continue;
            if (slots == nullptr || !(*slots)[engine].present()) break;
            const std::size_t reply_start = ctx.out.size();
            (*slots)[engine].call(static_cast<ScriptOperation>(op), ctx.command.args, ctx.out);
            if (resp::is_resp3(ctx.version)) script_nulls_to_resp3(ctx.out, reply_start);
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
        resp::append_error(ctx.out, client_path_refusal(path).line);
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
        resp::append_error(ctx.out, client_path_refusal(path).line);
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

namespace handlers {

void skelda_firehose(CommandContext& ctx) { resp::append_error(ctx.out, kFirehoseNeedsConnection); }
void skelda_dumpworld(CommandContext& ctx) { resp::append_error(ctx.out, kDumpWorldNeedsConnection); }
void publish(CommandContext& ctx) { execute_publish(ctx); }
void pubsub_needs_connection(CommandContext& ctx) { resp::append_error(ctx.out, kPubSubNeedsConnection); }
void script(CommandContext& ctx) { execute_script(ctx); }
void skelda_optimize(CommandContext& ctx) { execute_optimize(ctx); }
void save(CommandContext& ctx) { execute_save(ctx); }
void skelda_load(CommandContext& ctx) { execute_load(ctx); }

}  // namespace handlers

}  // namespace skelda::core::detail
