#include "server/session_dispatch.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "auth/auth.h"
#include "command/command.h"
#include "command/command_rows.h"
#include "command/framer/resp_parser.h"
#include "command/resp_writer.h"
#include "command/server_state.h"
#include "sbe/sbe_dispatch.h"
#include "sbe/codec/sbe_replies.h"
#include "server/log_rate_limit.h"
#include "server/sbe_session.h"
#include "server/script_engines.h"
#include "store/store.h"
#include "foundation/log_line.h"

namespace skelda::core {

namespace {

using namespace command_flag;

bool is_pubsub(CommandType t) { return command_row(t).family == CommandFamily::kPubSub; }

void update_wire_mode(EndpointSession& s) {
    if (s.push.wire_mode == kWireSbe) return;
    s.push.wire_mode = s.resp_version == resp::Version::kResp3 ? kWireResp3 : kWireResp2;
}

void clear_transaction(detail::TransactionState& t) {
    t.buffer.clear();
    t.in_multi = false;
    t.abort_reason = detail::kAbortNone;
}

void run_pubsub(EndpointSession& s, DispatchContext& ctx, const Command& command,
                const CommandExecutionOptions&) {
    ctx.pubsub.execute(s.push, command, s.output);
}

bool mode_is(std::string_view word, std::string_view mode) { return equals_ascii_ci(word, mode); }

// SKELDA.DUMPWORLD turns the connection into the receiver of a streamed snapshot. Every start
// condition (RESP3, the mode word, no running child, no HugeTLB arenas, the pipe and the fork)
// is settled before the session leaves its registries, so a refusal leaves it as it was.
void start_dump_world(EndpointSession& s, DispatchContext& ctx, const Command& command) {
    if (s.resp_version != resp::Version::kResp3) {
        resp::append_error(s.output, "ERR SKELDA.DUMPWORLD requires HELLO 3");
        return;
    }
    bool accelerators = true;
    if (!command.args.empty()) {
        if (mode_is(command.args[0], "NOACCEL")) {
            accelerators = false;
        } else if (!mode_is(command.args[0], "ACCEL")) {
            resp::append_error(s.output, "ERR syntax error, expected ACCEL or NOACCEL");
            return;
        }
    }
    const std::uint64_t started = ctx.state.snapshots.start_background_dump(ctx.store, accelerators);
    switch (dump_status(started)) {
        case DumpStatus::started: break;
        case DumpStatus::child_running:
            resp::append_error(s.output, "ERR background snapshot already in progress");
            return;
        case DumpStatus::pipe_failed:
            resp::append_error(s.output, "ERR cannot create background snapshot pipe");
            return;
        case DumpStatus::fork_failed:
            resp::append_error(s.output, "ERR cannot fork for background snapshot");
            return;
        case DumpStatus::huge_pages:
            resp::append_error(s.output,
                               "ERR streamed snapshots are unavailable with HugeTLB arenas; fork COW "
                               "can exhaust the huge-page pool");
            return;
        default:
            resp::append_error(s.output,
                               "ERR streamed snapshots are unavailable while a transport that cannot "
                               "survive fork is active");
            return;
    }
    ctx.pubsub.remove(s.push);
    ctx.watches.remove(s.transaction);
    ctx.blocked.remove(s);
    ctx.snapshot.start(s, dump_read_descriptor(started));
}

// SKELDA.FIREHOSE makes the connection a replica; SKELDA.DUMPWORLD a snapshot receiver.
void run_stream_switch(EndpointSession& s, DispatchContext& ctx, const Command& command, bool dump_world) {
    if (dump_world) {
        start_dump_world(s, ctx, command);
        return;
    }
    ctx.replication.add_replica(s, ctx.store, ctx.pubsub, ctx.watches, ctx.blocked);
}

void exec_transaction(EndpointSession& s, DispatchContext& ctx, const CommandExecutionOptions& options) {
    auto& t = s.transaction;
    if (!t.in_multi) {
        resp::append_error(s.output, session_text::kExecWithoutMulti);
        return;
    }
    const bool dirty = t.dirty;
    ctx.watches.remove(t);
    if (dirty) {
        clear_transaction(t);
        s.output += s.resp_version == resp::Version::kResp3 ? "_\r\n" : "*-1\r\n";
        return;
    }
    if (t.abort_reason == detail::kAbortBufferOverflow) {
        const std::uint64_t capacity = t.buffer.capacity();
        clear_transaction(t);
        std::string text(session_text::kExecAbortLimitPrefix);
        text += std::to_string(capacity);
        text += session_text::kExecAbortLimitSuffix;
        resp::append_error(s.output, text);
        return;
    }
    if (t.abort_reason == detail::kAbortRefusedCommand) {
        clear_transaction(t);
        resp::append_error(s.output, session_text::kExecAbortPrevious);
        return;
    }
    resp::append_array_header(s.output, t.buffer.count());
    CommandExecutionOptions replay = options;
    replay.park_context = nullptr;
    replay.park_hook = nullptr;  // a blocking command inside EXEC answers at once
    t.in_multi = false;
    std::uint64_t offset = 0;
    // Replay views point into the transaction buffer; the vector is reused across EXECs.
    thread_local std::vector<std::string_view> args;
    for (std::uint64_t i = 0; i < t.buffer.count(); ++i) {
        if (!t.buffer.decode(offset, args)) {
            resp::append_error(s.output, session_text::kCorruptTransaction);
            break;
        }
        const CommandParseResult parsed = parse_command(args);
        if (!parsed.ok) {
            resp::append_error(s.output, parsed.error);
        } else if (parsed.command.type == CommandType::kUnwatch) {
            resp::append_simple_string(s.output, session_text::kOk);
        } else if (is_pubsub(parsed.command.type)) {
            run_pubsub(s, ctx, parsed.command, replay);
        } else {
            execute_command_into(ctx.store, parsed.command, s.output, replay);
        }
        scrub_auth_request(args);
    }
    clear_transaction(t);
}

void queue_in_transaction(EndpointSession& s, std::span<const std::string_view> arguments) {
    auto& t = s.transaction;
    if (t.abort_reason == detail::kAbortBufferOverflow) {
        append_transaction_limit_error(s.output, t.buffer.capacity());
        return;
    }
    if (!t.buffer.append(arguments)) {
        t.abort_reason = detail::kAbortBufferOverflow;
        append_transaction_limit_error(s.output, t.buffer.capacity());
        return;
    }
    resp::append_simple_string(s.output, session_text::kQueued);
}

}  // namespace

bool request_credentials(std::span<const std::string_view> args, std::size_t& user, std::size_t& password) {
    if (args.empty()) return false;
    if (equals_ascii_ci(args[0], "AUTH")) {
        if (args.size() == 2) {
            user = kDefaultUserWord;
            password = 1;
            return true;
        }
        if (args.size() == 3) {
            user = 1;
            password = 2;
            return true;
        }
        return false;
    }
    if (!equals_ascii_ci(args[0], "HELLO")) return false;
    bool has_auth = false;
    bool has_name = false;
    for (std::size_t i = 2; i < args.size();) {
        if (equals_ascii_ci(args[i], "AUTH") && !has_auth && i + 2 < args.size()) {
            has_auth = true;
            user = i + 1;
            password = i + 2;
            i += 3;
        } else if (equals_ascii_ci(args[i], "SETNAME") && !has_name && i + 1 < args.size()) {
            has_name = true;
            i += 2;
        } else {
            return false;
        }
    }
    return has_auth;
}

void transaction_credentials(const detail::TransactionState& t, std::vector<std::string>& words) {
    if (!t.in_multi || t.dirty || t.abort_reason != detail::kAbortNone) return;
    std::set<std::pair<std::string_view, std::string_view>> seen;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;  // views into the buffer
    thread_local std::vector<std::string_view> args;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < t.buffer.count(); ++i) {
        if (!t.buffer.decode(offset, args)) break;  // the replay stops there too
        std::size_t user = 0;
        std::size_t password = 0;
        if (!request_credentials(args, user, password)) continue;
        const std::string_view name = user == kDefaultUserWord ? kDefaultUserName : args[user];
        if (seen.emplace(name, args[password]).second) pairs.emplace_back(name, args[password]);
    }
    // Room first: a vector that grew would leave moved short passwords behind in freed memory.
    words.reserve(words.size() + 2 * pairs.size());
    for (const auto& [name, password] : pairs) {
        words.emplace_back(name);
        words.emplace_back(password);
    }
}

void scrub_auth_request(std::span<const std::string_view> arguments) {
    if (arguments.empty()) return;
    if (!equals_ascii_ci(arguments[0], "AUTH") && !equals_ascii_ci(arguments[0], "HELLO")) return;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        secure_zero_memory(const_cast<char*>(arguments[i].data()), arguments[i].size());
    }
}

CommandExecutionOptions session_options(EndpointSession& s, DispatchContext& ctx, bool* close_flag,
                                        BlockingParkContext* park) {
    CommandExecutionOptions o{};
    o.max_output_bytes = ctx.config.output_high_water;
    o.resp_version = &s.resp_version;
    o.client_id = s.client_id();
    o.auth_database = ctx.auth;
    o.authenticated = &s.authenticated;
    o.user = &s.user;
    o.client_name = &s.client_name;
    o.lib_name = &s.library_name;
    o.lib_version = &s.library_version;
    o.close_requested = close_flag;
    o.hook_context = &ctx.replication;
    o.write_hook = &ReplicationRuntime::replicate;
    o.info_hook = &ReplicationRuntime::append_info;
    o.read_only = ctx.config.replica_source.has_value();
    o.server = &ctx.state;
    if (s.references.output != nullptr) o.references = &s.references;
    if (park != nullptr) {
        o.park_context = park;
        o.park_hook = &park_blocking_list;
    }
    if (ctx.engines != nullptr) ctx.engines->fill(o);
    return o;
}

namespace {

// Before login only the rows allowed before login run, and in subscribed mode only those allowed
// there too.
void run_before_login(EndpointSession& s, DispatchContext& ctx, const Command& command, const CommandRow& row,
                      bool subscribed, std::span<const std::string_view> arguments,
                      const CommandExecutionOptions& options) {
    if (!row.has(kBeforeLogin)) {
        resp::append_error(s.output, session_text::kNoAuth);
        return;
    }
    if (subscribed && !row.has(kSubscribed)) {
        resp::append_error(s.output, session_text::kSubscribedMode);
        return;
    }
    if (s.transaction.in_multi)
        queue_in_transaction(s, arguments);
    else
        execute_command_into(ctx.store, command, s.output, options);
}

// PING in subscribed mode is answered in the form of a message.
void run_subscribed_ping(EndpointSession& s, const Command& command) {
    s.output += "*2\r\n$4\r\npong\r\n";
    if (command.args.empty())
        s.output += "$0\r\n\r\n";
    else
        resp::append_bulk_string(s.output, command.args[0]);
}

void run_discard(EndpointSession& s, DispatchContext& ctx) {
    auto& t = s.transaction;
    if (!t.in_multi) {
        resp::append_error(s.output, session_text::kDiscardWithoutMulti);
        return;
    }
    ctx.watches.remove(t);
    clear_transaction(t);
    resp::append_simple_string(s.output, session_text::kOk);
}

void run_multi(EndpointSession& s) {
    auto& t = s.transaction;
    if (t.in_multi) {
        resp::append_error(s.output, session_text::kNestedMulti);
        return;
    }
    t.buffer.clear();
    t.in_multi = true;
    t.abort_reason = detail::kAbortNone;
    resp::append_simple_string(s.output, session_text::kOk);
}

void run_watch(EndpointSession& s, DispatchContext& ctx, const Command& command) {
    auto& t = s.transaction;
    if (t.in_multi) {
        resp::append_error(s.output, session_text::kWatchInsideMulti);
        return;
    }
    for (const auto& key : command.args) ctx.store.purge_if_expired(key, ctx.store.now_ms());
    try {
        ctx.watches.watch(t, std::span<const std::string_view>(command.args.data(), command.args.size()));
        resp::append_simple_string(s.output, session_text::kOk);
    } catch (const std::bad_alloc&) {
        resp::append_error(s.output, session_text::kWatchNoMemory);
    }
}

// Every other command: queued inside MULTI, else run where its family runs.
void run_ordinary(EndpointSession& s, DispatchContext& ctx, const Command& command, const CommandRow& row,
                  std::span<const std::string_view> arguments, const CommandExecutionOptions& options) {
    if (s.transaction.in_multi) {
        queue_in_transaction(s, arguments);
    } else if (row.family == CommandFamily::kStream) {
        run_stream_switch(s, ctx, command, command.type == CommandType::kSkeldaDumpworld);
    } else if (row.family == CommandFamily::kPubSub) {
        run_pubsub(s, ctx, command, options);
    } else {
        execute_command_into(ctx.store, command, s.output, options);
    }
}

void run_parsed(EndpointSession& s, DispatchContext& ctx, const Command& command,
                std::span<const std::string_view> arguments, const CommandExecutionOptions& options) {
    const CommandRow& row = command_row(command.type);
    const bool subscribed =
        s.push.wire_mode == kWireResp2 && (s.push.channel_count + s.push.pattern_count) != 0;
    if (s.auth_required && !s.authenticated) {
        run_before_login(s, ctx, command, row, subscribed, arguments, options);
        return;
    }
    if (subscribed) {
        if (!row.has(kSubscribed)) {
            resp::append_error(s.output, session_text::kSubscribedMode);
            return;
        }
        if (command.type == CommandType::kPing) {
            run_subscribed_ping(s, command);
            return;
        }
    }
    switch (command.type) {
        case CommandType::kDiscard: run_discard(s, ctx); return;
        case CommandType::kMulti: run_multi(s); return;
        case CommandType::kWatch: run_watch(s, ctx, command); return;
        case CommandType::kExec: exec_transaction(s, ctx, options); return;
        case CommandType::kUnwatch:
            if (!s.transaction.in_multi) {
                ctx.watches.remove(s.transaction);
                resp::append_simple_string(s.output, session_text::kOk);
                return;
            }
            break;  // queued like any other command
        default: break;
    }
    run_ordinary(s, ctx, command, row, arguments, options);
}

}  // namespace

namespace {

// A request that names no command, or names one with the wrong arity: the error is its reply,
// and inside MULTI it dooms the transaction. Nothing ran, so replication has nothing to close.
// Input storage a drained session keeps. Above it (only requests near a megabyte get there: a
// pass reads at most four chunks) the storage goes back; below it, steady traffic never pays
// for growing the input again.
constexpr std::size_t kIdleInputBytes = std::size_t{1} << 20;

void refuse_unparsed(EndpointSession& s, const CommandParseResult& parsed,
                     std::span<const std::string_view> arguments, std::uint64_t before) {
    auto& t = s.transaction;
    if (t.in_multi && t.abort_reason != detail::kAbortBufferOverflow)
        t.abort_reason = detail::kAbortRefusedCommand;
    resp::append_error(s.output, parsed.error);
    s.record_reply(before);
    scrub_auth_request(arguments);
}

// An unknown command inside MULTI is answered at once and dooms the transaction.
void refuse_unknown_in_multi(EndpointSession& s, DispatchContext& ctx, const Command& command,
                             std::span<const std::string_view> arguments,
                             const CommandExecutionOptions& options, std::uint64_t before) {
    auto& t = s.transaction;
    if (t.abort_reason != detail::kAbortBufferOverflow) t.abort_reason = detail::kAbortRefusedCommand;
    execute_command_into(ctx.store, command, s.output, options);
    scrub_auth_request(arguments);
    s.record_reply(before);
}

// After a request ran: its secrets wiped, the wire mode it may have switched, its reply closed,
// and the blocked clients its writes may have served.
void finish_request(EndpointSession& s, DispatchContext& ctx, std::span<const std::string_view> arguments,
                    std::uint64_t before) {
    scrub_auth_request(arguments);
    update_wire_mode(s);
    s.record_reply(before);
    ctx.blocked.serve_ready(ctx.store, ctx.replication);
}

}  // namespace

void dispatch_resp_command(EndpointSession& s, DispatchContext& ctx,
                           std::span<const std::string_view> arguments,
                           const CommandExecutionOptions& options) {
    const std::uint64_t before = s.output.size();
    const CommandParseResult parsed = parse_command(arguments);
    if (!parsed.ok) {
        refuse_unparsed(s, parsed, arguments, before);
        return;
    }
    const Command& command = parsed.command;
    ReplicatedRequest request(ctx.replication, ctx.store);
    if (s.transaction.in_multi && command.type == CommandType::kUnknown) {
        refuse_unknown_in_multi(s, ctx, command, arguments, options, before);
        return;
    }
    run_parsed(s, ctx, command, arguments, options);
    finish_request(s, ctx, arguments, before);
    request.close();
}

void sync_request_limits(EndpointSession& s) {
    const bool before_login = s.auth_required && !s.authenticated;
    // A login (the limits switch from the pre-authentication ones) brings the buffers a
    // connection goes without before it.
    const bool login = !before_login && s.parser.limits().one_frame;
    s.parser.set_limits(before_login ? kRespPreAuthLimits : kRespStandardLimits);
    if (login) [[unlikely]] map_buffers_after_login(s);
}

namespace {

// A pass whose time slice is spent takes no more requests; the rest wait for the next pass like
// those beyond the allowance.
void end_spent_slice(EndpointSession& s, PassClock& clock) {
    if (s.dispatch_allowance == kUnlimitedDispatch || s.dispatch_allowance == 0) return;
    const std::int64_t now = steady_now_ns();
    clock.mark_ns = now;
    if (now - s.pass_started_ns >= PassClock::kSliceNs) s.dispatch_allowance = 0;
}

// Whether the clock is read after this request, when more requests wait: after the 1st, 4th and
// 16th of a pass, then every kRequestsPerClockCheck-th. A pass of fast requests reads it a few
// times, and one of slow requests (scans of a long list) ends after at most about four times its
// slice, not after kRequestsPerClockCheck of them.
bool clock_check_due(std::uint32_t allowance) {
    const std::uint32_t taken = PassClock::kRequestsPerPass - allowance;
    return taken % PassClock::kRequestsPerClockCheck == 0 || taken == 1 || taken == 4 || taken == 16;
}

// Dispatches the framed requests, one by one, while the session may take more: not paused, not
// parked, not closing or streaming, and within this pass's allowance and time slice.
void take_requests(EndpointSession& s, Client* client, const bool* close_flag, DispatchContext& ctx,
                   const CommandExecutionOptions& options) {
    auto may_take = [&] {
        return !(client != nullptr && client->reads_paused) && s.takes_requests() && !*close_flag &&
               !s.close_after_flush && s.dispatch_allowance != 0;
    };
    while (may_take()) {
        if (!s.parser.pop_into(s.arguments)) break;
        if (s.dispatch_allowance != kUnlimitedDispatch) --s.dispatch_allowance;
        if (ctx.defer_request != nullptr && ctx.defer_request(ctx.defer_context, s, s.arguments)) break;
        dispatch_resp_command(s, ctx, s.arguments, options);
        // A login lifts the pre-authentication limits for the requests after it.
        sync_request_limits(s);
        compact_output_if_needed(s);
        if (client != nullptr) update_read_backpressure(*client, ctx.config);
        if (ctx.pass_clock != nullptr && clock_check_due(s.dispatch_allowance) &&
            (s.parser.has_queued_frames() || s.parser.has_unparsed_input()))
            end_spent_slice(s, *ctx.pass_clock);
    }
    // The requests taken are done with (a parked one keeps copies of its words): their bytes
    // leave the input now rather than at the next read.
    s.parser.compact_consumed_prefix();
    if (!s.parser.has_unparsed_input()) s.input.release_if_idle(kIdleInputBytes);
}

bool over_preauth_caps(const RespParser& parser) {
    const std::string_view error = parser.error();
    return parser.limits().one_frame &&
           (error == kRespErrorMultibulkTooLarge || error == kRespErrorBulkTooLarge ||
            error == kRespErrorInlineTooLarge);
}

// The latched protocol error is the reply after the last request framed before it. A socket
// closes after it; a ring answers it and starts over with the next bytes.
void answer_parse_error(EndpointSession& s, Client* client, bool* close_flag, DispatchContext& ctx,
                        bool close_on_parse_error) {
    if (!close_on_parse_error || !*close_flag) {
        const std::uint64_t before = s.output.size();
        resp::append_error(s.output, s.parser.error());
        s.record_reply(before);
    }
    if (close_on_parse_error) {
        *close_flag = true;
        if (client != nullptr) update_read_backpressure(*client, ctx.config);
    }
    s.parser.clear();
}

}  // namespace

void process_resp_input(EndpointSession& s, Client* client, bool* close_flag, DispatchContext& ctx,
                        const CommandExecutionOptions& options, bool close_on_parse_error) {
    // Until the session has authenticated the parser frames one request at a time under the
    // pre-authentication limits, so each request is judged with the state of its own moment.
    sync_request_limits(s);
    if (!*close_flag && !s.streams_out() && !s.close_after_flush) s.parser.parse();
    take_requests(s, client, close_flag, ctx, options);
    if (s.parked) return;
    // While requests framed before the error still wait (reading paused), so does the error.
    if (s.parser.has_error() && !s.parser.has_queued_frames()) {
        // A request over the pre-authentication caps closes the session whatever carries it.
        answer_parse_error(s, client, close_flag, ctx, close_on_parse_error || over_preauth_caps(s.parser));
    }
    if (s.streams_out()) s.parser.clear();
}

bool decide_wire_mode(EndpointSession& s, bool enable_sbe) {
    if (s.push.wire_mode != kWireUndecided) return true;
    if (!enable_sbe) {
        s.push.wire_mode = kWireResp2;
        return true;
    }
    const std::size_t n = std::min<std::size_t>(s.input.size(), kSkeldaMagicBytes.size());
    // Nothing has arrived yet (a peer that connects and closes): nothing to decide, and empty
    // storage may have no address to compare.
    if (n == 0) return false;
    if (std::memcmp(s.input.data(), kSkeldaMagicBytes.data(), n) != 0) {
        s.push.wire_mode = kWireResp2;
        return true;
    }
    if (n < kSkeldaMagicBytes.size()) return false;
    // SBE sessions are trusted and never authenticate.
    s.push.wire_mode = kWireSbe;
    s.auth_required = false;
    s.authenticated = true;
    s.user.clear();
    s.input.consume(kSkeldaMagicBytes.size());
    map_buffers_after_login(s);
    return true;
}

bool refuse_sbe_preamble(EndpointSession& s, bool sbe_allowed, bool enable_sbe, std::string_view where,
                         bool* close_flag) {
    if (sbe_allowed || !enable_sbe || s.push.wire_mode != kWireUndecided ||
        s.input.size() < kSkeldaMagicBytes.size() ||
        s.input.view().substr(0, kSkeldaMagicBytes.size()) != kSkeldaMagicBytes) {
        return false;
    }
    // Any peer can send the preamble as often as it connects: one line a second at most.
    static LogRateLimit refusals;
    if (refusals.admit(steady_now_ns() / 1000000)) {
        std::string line = "SBE refused on ";
        line += where;
        line += ": the listener requires AUTH and the binary protocol has no login";
        log_line(LogTo::err, line + refusals.held_back_note() + "\n");
    }
    // None of what followed the preamble runs; the one reply says why, in the protocol the
    // peer speaks, and the session ends once it is written.
    s.input.clear();
    const std::uint64_t before = s.output.size();
    sbe::reply_error(s.output, kSbeRefusedCode, kSbeRefusedText);
    s.record_reply(before);
    s.close_after_flush = true;
    *close_flag = true;
    return true;
}

bool has_complete_request(EndpointSession& s) {
    if (s.push.wire_mode == kWireSbe) {
        std::uint32_t length = 0;
        if (s.input.size() >= 4) std::memcpy(&length, s.input.data(), 4);
        return s.input.size() >= 4 && s.input.size() - 4 >= length;
    }
    if (s.parser.has_queued_frames()) return true;
    if (s.push.wire_mode == kWireUndecided || !s.parser.has_unparsed_input()) return s.parser.has_error();
    // One request at a time before login: the next one is framed only now, under the limits the
    // session has now. A refused frame is a complete request too: its error is owed.
    sync_request_limits(s);
    s.parser.parse();
    return s.parser.has_queued_frames() || s.parser.has_error();
}

void process_buffered_commands(Client& client, DispatchContext& ctx) {
    EndpointSession& s = client.session;
    if (!s.takes_requests()) return;
    compact_output_if_needed(s);
    update_read_backpressure(client, ctx.config);
    BlockingParkContext park{&ctx.blocked, &s};
    const CommandExecutionOptions options = session_options(s, ctx, &client.close_requested, &park);

    if (refuse_sbe_preamble(s, client.sbe_allowed, ctx.config.enable_sbe, client.listener,
                            &client.close_requested)) {
        update_read_backpressure(client, ctx.config);
        return;
    }
    if (!decide_wire_mode(s, ctx.config.enable_sbe)) return;
    if (s.push.wire_mode == kWireSbe) {
        if (client.reads_paused) return;
        std::uint64_t offset = 0;
        for (;;) {
            const std::uint64_t before = s.output.size();
            const std::uint64_t used = dispatch_sbe_command(s, ctx.store, ctx.pubsub, ctx.replication,
                                                            s.input.view().substr(offset), options);
            if (used == 0) break;
            s.record_reply(before);
            ctx.blocked.serve_ready(ctx.store, ctx.replication);
            offset += used;
            if (client.close_requested) break;
            compact_output_if_needed(s);
            update_read_backpressure(client, ctx.config);
            if (client.reads_paused) break;
        }
        s.input.consume(offset);
        return;
    }
    process_resp_input(s, &client, &client.close_requested, ctx, options);
}

}  // namespace skelda::core
