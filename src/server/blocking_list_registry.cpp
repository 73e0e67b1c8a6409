/*
 * Parks a session whose list command found nothing, by keeping the command's words and an absolute
 * steady-clock deadline, and later replays those words until they give an answer.
 * park_blocking_list() puts a session on the registry's list. serve_ready() walks that list, runs
 * each command through the parser and executor again, and takes growth of the session's output as
 * the sign that it was answered. nearest_deadline() tells a caller how long it may wait before a
 * deadline needs a pass. The keys_changed flag is only cleared here, so the code that modifies
 * keys has to set it.
 */
#include "server/blocking_list_registry.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>

namespace skelda::core {

namespace {

// Compared with the numeric value of Command::type, so these numbers must stay in step with it.
constexpr std::uint32_t kBlpop = 113, kBrpop = 114, kBlmpop = 117;
constexpr std::uint32_t kPmaBlpop = 133, kPmaBrpop = 134, kPmaBlmpop = 137;
constexpr std::uint32_t kSegBlpop = 153, kSegBrpop = 154, kSegBlmpop = 157;

// Picks the RESP2 timeout reply: the listed types get a null array, any other parked command a
// null bulk string.
bool answers_null_array(std::uint32_t type) {
    switch (type) {
        case kBlpop:
        case kBrpop:
        case kBlmpop:
        case kPmaBlpop:
        case kPmaBrpop:
        case kPmaBlmpop:
        case kSegBlpop:
        case kSegBrpop:
        case kSegBlmpop: return true;
        default: return false;
    }
}

// A re-run that finds nothing again must not park a second time: the session already is.
bool serve_ready_repark(void*, const Command&) { return true; }

}  // namespace

// Deadlines use the steady clock, so setting the wall clock neither expires nor extends a wait.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool park_blocking_list(void* context, const Command& command) {
    auto* ctx = static_cast<BlockingParkContext*>(context);
    EndpointSession& session = *ctx->session;
    // A second call keeps the words and deadline of the first.
    if (session.parked) return true;
    try {
        ParkedCommand parked;
        // The name goes in front of the arguments, so the words form a complete request that
        // parse_command() can take again.
        parked.words.reserve(command.args.size() + 1);
        parked.words.emplace_back(command.name);
        for (const auto& a : command.args) parked.words.emplace_back(a);
        parked.array_null_timeout = answers_null_array(static_cast<std::uint32_t>(command.type));
        const double t = command.timeout_seconds;
        // A timeout of 0 sets no deadline, and the session waits until its command produces
        // output.
        if (t > 0) {
            const std::int64_t now = steady_now_ns();
            constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
            // Compared in seconds before the conversion, so a huge or infinite timeout cannot
            // overflow the integer. With t = 1.5 the deadline is now + 1500000000.
            if (t < static_cast<double>(kMax - now) / 1e9) {
                parked.deadline = now + static_cast<std::int64_t>(t * 1e9);
            } else {
                parked.deadline = kMax;
            }
            parked.has_deadline = true;
        }
        // Room in the list is reserved before the session is marked, so push_back() below needs no
        // allocation and a session cannot end up parked but unlisted.
        ctx->registry->sessions.reserve(ctx->registry->sessions.size() + 1);
        session.parked = std::move(parked);
        ctx->registry->sessions.push_back(&session);
        return true;
    } catch (const std::bad_alloc&) {
        session.parked.reset();
        return false;
    }
}

// Leaves `nearest` untouched when it returns false. With now_ns = 1000, deadlines of 1500 and 1200
// give 200, and one of 900 gives 0.
bool BlockingListRegistry::nearest_deadline(std::int64_t now_ns, std::int64_t& nearest) const {
    bool any = false;
    for (const EndpointSession* s : sessions) {
        if (!s->parked || !s->parked->has_deadline) continue;
        const std::int64_t left = s->parked->deadline <= now_ns ? 0 : s->parked->deadline - now_ns;
        if (!any || left < nearest) nearest = left;
        any = true;
        if (left == 0) break;
    }
    return any;
}

void BlockingListRegistry::serve_ready(Store& store, ReplicationRuntime& replication) {
    if (sessions.empty()) {
        keys_changed = false;
        return;
    }
    // With no key changed, a pass is worth its cost only if a deadline has passed. That pass still
    // re-runs every parked command, not just the overdue ones.
    if (!keys_changed) {
        const std::int64_t now = steady_now_ns();
        const bool due = std::any_of(sessions.begin(), sessions.end(), [now](const EndpointSession* s) {
            return s->parked && s->parked->has_deadline && s->parked->deadline <= now;
        });
        if (!due) return;
    }
    // A pass whose re-runs changed keys (BLMOVE pushing into a key another client waits on) is
    // followed by another; each further pass needs an answered session, so this ends.
    bool again = true;
    while (again) {
        // Cleared before the re-runs, so a true value after the pass comes from a change made
        // during it.
        keys_changed = false;
        bool answered_any = false;
        std::size_t i = 0;
        while (i < sessions.size()) {
            EndpointSession& s = *sessions[i];
            if (!s.parked) {
                // The erase shifts the next session into slot i, so the index stays where it is.
                sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            CommandExecutionOptions options{};
            options.resp_version = &s.resp_version;
            options.park_hook = &serve_ready_repark;
            options.hook_context = &replication;
            options.write_hook = &ReplicationRuntime::replicate;
            s.arguments.clear();
            for (const auto& w : s.parked->words) s.arguments.emplace_back(w);
            const CommandParseResult parsed = parse_command(s.arguments);
            ReplicatedRequest request(replication, store);
            // A result and an error both make the output grow past this mark; an unchanged size
            // means the command would wait again.
            const std::uint64_t before = s.output.size();
            if (!parsed.ok) {
                resp::append_error(s.output, parsed.error);
            } else {
                execute_command_into(store, parsed.command, s.output, options);
            }
            // Needs the reply to be in the output already, since record_reply() measures it from
            // `before`. It removes entry i, so the caller must continue without advancing the
            // index.
            auto answered = [&] {
                answered_any = true;
                s.record_reply(before);
                s.arguments.clear();
                s.parked.reset();
                sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(i));
                request.close();
            };
            if (s.output.size() != before) {
                answered();
                continue;
            }
            // Checked after the re-run, so an element that is available at the deadline still wins
            // over the timeout reply.
            if (s.parked->has_deadline && steady_now_ns() >= s.parked->deadline) {
                if (s.resp_version == resp::Version::kResp3)
                    s.output += "_\r\n";
                else if (s.parked->array_null_timeout)
                    s.output += "*-1\r\n";
                else
                    s.output += "$-1\r\n";
                answered();
                continue;
            }
            // Still waiting: the parked words stay for the next pass, and only this path moves the
            // index on.
            s.arguments.clear();
            request.close();
            ++i;
        }
        again = keys_changed && answered_any && !sessions.empty();
    }
    keys_changed = false;
}

// Also fine for a session that is not listed: the search finds nothing and the reset has nothing
// to drop.
void BlockingListRegistry::remove(EndpointSession& session) {
    const auto it = std::find(sessions.begin(), sessions.end(), &session);
    if (it != sessions.end()) sessions.erase(it);
    session.parked.reset();
}

void BlockingListRegistry::check_invariants() const {
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        for (std::size_t j = i + 1; j < sessions.size(); ++j) {
            if (sessions[i] == sessions[j]) throw std::logic_error("blocked clients: session listed twice");
        }
    }
}

}  // namespace skelda::core
