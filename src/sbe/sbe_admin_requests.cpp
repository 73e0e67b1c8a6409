// Scripts and administration: Info, Eval, EvalSha, Script, SkeldaMemory, SkeldaSave and
// SkeldaLoad. Script templates reach an engine through the same command path as their RESP
// twins (EVAL, LUAU.EVAL, ...), so the engine sees exactly the arguments a RESP client would
// send; its RESP2 reply is flattened into one ScriptReply. Snapshot paths follow the rule of
// SAVE: relative to the working directory, no "..", no symlink on the way.

#include <unistd.h>

#include <istream>
#include <string>
#include <vector>

#include "command/info.h"
#include "command/memory_commands.h"
#include "command/server_state.h"
#include "persistence/codec/fd_stream.h"
#include "persistence/codec/snapshot_paths.h"
#include "sbe/sbe_dispatch.h"
#include "sbe/sbe_handlers.h"
#include "sbe/sbe_type_requests.h"
#include "sbe/codec/sbe_replies.h"
#include "sbe/codec/sbe_texts.h"
#include "store/store.h"

namespace skelda::core::sbe {
namespace {

using ScriptOp = ScriptOperation;

// The engine byte comes straight from the frame, so the range test must stand first: it keeps the
// index in the last test inside the array, and the null test keeps the dereference valid.
bool engine_present(const CommandExecutionOptions& o, std::uint8_t engine) {
    return engine < kScriptEngineCount && o.script_engines != nullptr &&
           (*o.script_engines)[engine].present();
}

// `arguments` is the command's argument list without its name.
void run_and_reply(Store& store, const CommandExecutionOptions& options, std::uint8_t engine, ScriptOp op,
                   std::span<const std::string_view> arguments, std::string& out) {
    // This also bounds the index into kScriptEngineRows below, so it has to stay ahead of it.
    if (!engine_present(options, engine)) return reply_error(out, sbe_text::kErr, sbe_text::kNoEngine);
    // Kept per thread so their capacity is reused between calls; both must be cleared first, or an
    // earlier command's words or reply would remain.
    thread_local std::vector<std::string_view> request;
    thread_local std::string reply;
    request.clear();
    reply.clear();
    // The operation's enum value is the column in the engine's name row, so the order of
    // ScriptOperation and of the names must agree.
    request.push_back(kScriptEngineRows[engine].names[static_cast<std::size_t>(op)]);
    request.insert(request.end(), arguments.begin(), arguments.end());
    // Changes a copy, so the caller's options keep their own protocol version.
    CommandExecutionOptions resp2 = options;
    resp2.resp_version = nullptr;  // engines answer in RESP2 for the flattening
    handle_command_into(store, request, reply, resp2);
    reply_script(out, reply);
}

// Rebuilds the argument order of the text command: script, key count, keys, arguments. With keys a
// and b and argument x the list becomes script, "2", a, b, x.
void eval_common(Request& r, ScriptOp op) {
    const std::uint8_t engine = r.message.u8(0);
    thread_local std::vector<std::string_view> keys;
    thread_local std::vector<std::string_view> args;
    thread_local std::vector<std::string_view> list;
    // The list holds a view of this string, so it must stay unchanged until run_and_reply returns.
    thread_local std::string count;
    keys.clear();
    args.clear();
    list.clear();
    // The reads share the decoder's one cursor and must keep the wire order: keys, arguments, then
    // script.
    append_var_group(r.message, keys);
    append_var_group(r.message, args);
    const std::string_view script = r.message.var_data();
    count = std::to_string(keys.size());
    list.push_back(script);
    list.push_back(count);
    list.insert(list.end(), keys.begin(), keys.end());
    list.insert(list.end(), args.begin(), args.end());
    run_and_reply(r.store, r.options, engine, op, list, r.out);
}

}  // namespace

namespace handlers {

void eval(Request& r) { eval_common(r, ScriptOp::kEval); }

// The trailing var-data that eval_common puts first is the sha here, so both templates share one
// layout.
void eval_sha(Request& r) { eval_common(r, ScriptOp::kEvalSha); }

// The arguments go on as sent, with no key count inserted, unlike eval_common.
void script(Request& r) {
    const std::uint8_t engine = r.message.u8(0);
    thread_local std::vector<std::string_view> args;
    args.clear();
    append_var_group(r.message, args);
    run_and_reply(r.store, r.options, engine, ScriptOp::kScript, args, r.out);
}

void info(Request& r) { reply_bulk(r.out, render_server_info(r.store, r.options.server)); }

// An empty result becomes a nil reply; otherwise the strings are sent as alternating fields and
// values.
void memory(Request& r) {
    const auto fields = skelda_memory_fields(r.store, r.message.var_data());
    if (!fields) return reply_nil(r.out);
    reply_map(r.out, *fields);
}

// Bit 0 of the flags asks for accelerators and bit 1 for a background save, so 3 asks for both and
// 0 is a plain save that replies when the write has ended.
void save(Request& r) {
    const std::uint8_t flags = r.message.u8(0);
    const std::string path(r.message.var_data());
    const bool accelerators = flags & 1;
    // The path comes from the client, so it is checked before either kind of save can use it.
    if (!client_path_acceptable(path)) {
        const ClientText& refusal = client_path_refusal(path);
        return reply_error(r.out, refusal.code(), refusal.message());
    }
    ServerState* server = r.options.server;
    // With a server the save goes through its snapshot state, which can report a running child;
    // without one the store writes directly and the result is just written or failed.
    if ((flags & 2) == 0) {
        const SaveStatus saved = server != nullptr ? server->snapshots.save_file(r.store, path, accelerators)
                                 : r.store.save_to_file(path, accelerators) ? SaveStatus::written
                                                                            : SaveStatus::write_failed;
        switch (saved) {
            case SaveStatus::written: return reply_status(r.out, "OK");
            case SaveStatus::child_running:
                return reply_error(r.out, sbe_text::kErr, sbe_text::kSnapshotInProgress);
            default: return reply_error(r.out, sbe_text::kErr, sbe_text::kSaveFailed);
        }
    }
    // Without a server run there is no loop to reap a child: no fork.
    switch (server != nullptr ? server->snapshots.start_background_save(r.store, path, accelerators)
                              : BackgroundSaveStatus::fork_forbidden) {
        case BackgroundSaveStatus::started: return reply_status(r.out, sbe_text::kBackgroundStarted);
        case BackgroundSaveStatus::child_running:
            return reply_error(r.out, sbe_text::kErr, sbe_text::kSnapshotInProgress);
        case BackgroundSaveStatus::fork_failed:
            return reply_error(r.out, sbe_text::kErr, sbe_text::kCannotFork);
        case BackgroundSaveStatus::huge_pages:
            return reply_error(r.out, sbe_text::kErr, sbe_text::kBgsaveHugeTlb);
        // fork_forbidden ends here, which includes each background request made without a server.
        default: return reply_error(r.out, sbe_text::kErr, sbe_text::kBgsaveNoFork);
    }
}

void load(Request& r) {
    const std::string path(r.message.var_data());
    if (!client_path_acceptable(path)) {
        const ClientText& refusal = client_path_refusal(path);
        return reply_error(r.out, refusal.code(), refusal.message());
    }
    // From here on this function owns the descriptor and closes it after the load, whether that
    // succeeded or threw a std::exception.
    const int fd = open_snapshot_for_reading(path);
    if (fd < 0) return reply_error(r.out, sbe_text::kErr, sbe_text::kCannotOpenSnapshot);
    FdInputStreambuf buffer(fd);
    std::istream in(&buffer);
    // The error text is kept until the descriptor is closed and only then sent; empty means the
    // load succeeded.
    std::string failure;
    try {
        // The reply is the number of keys loaded. reply_int appends nothing when it throws, so the
        // error reply sent afterwards is still the only frame.
        const SnapshotLoadResult loaded = r.store.load(in);
        reply_int(r.out, static_cast<std::int64_t>(loaded.keys));
    } catch (const std::exception& e) {
        failure = std::string(sbe_text::kLoadFailedPrefix) + e.what();
    }
    ::close(fd);
    if (!failure.empty()) reply_error(r.out, sbe_text::kErr, failure);
}

}  // namespace handlers

}  // namespace skelda::core::sbe
