#pragma once
// The nested call through which a script reaches the server: the commands a script may not call,
// the options of a nested command, the text a script's number becomes as an argument, and the
// buffers each engine reuses from call to call.

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_rows.h"
#include "command/execute.h"
#include "foundation/ascii.h"

namespace skelda::core::script_shared {

// ---- texts ---------------------------------------------------------------------------------

inline constexpr std::string_view kNotAllowedFromScript = "This Redis command is not allowed from script";
inline constexpr std::string_view kNoArguments =
    "Please specify at least one argument for this redis lib call";

// ---- numbers as command arguments ----------------------------------------------------------

// Room for the longest text number_argument_text makes ("-2.2250738585072014e-308" and the like).
inline constexpr std::size_t kNumberTextBytes = 32;

// The text a script's number becomes when it is passed to a server command: an integral value
// below 9.2e18 in magnitude (so inside the signed 64-bit range) as a plain integer, any other
// value in the shortest form that reads back as the same double. No digit the script computed
// is lost, which a fixed precision such as "%.14g" would do. Allocation-free.
inline std::string_view number_argument_text(double value, std::array<char, kNumberTextBytes>& buffer) {
    char* const first = buffer.data();
    char* const last = first + buffer.size();
    std::to_chars_result written{};
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9.2e18) {
        written = std::to_chars(first, last, static_cast<long long>(value));
    } else if (std::isnan(value)) {
        return "nan";
    } else {
        written = std::to_chars(first, last, value);
    }
    return {first, static_cast<std::size_t>(written.ptr - first)};
}

// ---- nested commands ------------------------------------------------------------------------

// The commands a script may not call: those whose command row lacks the in-scripts flag (the
// connection and transaction commands that need the client's own session, the subscription
// commands, and every script command, so no engine is ever entered twice). Any letter case; no
// allocation.
inline bool command_blocked_in_script(std::string_view name) { return !script_may_call(name); }

// The options of one nested command: RESP2, no connection state, no engines; only the
// dispatch's write hook, read-only flag, server state and the dispatch itself (for PUBLISH).
inline CommandExecutionOptions nested_options(const NestedCommandDispatch& dispatch) {
    CommandExecutionOptions options{};
    options.hook_context = dispatch.write_hook_context;
    options.write_hook = dispatch.write_hook;
    options.read_only = dispatch.read_only;
    options.server = dispatch.server;
    options.nested = dispatch;
    return options;
}

// One engine's buffers for nested commands, reused from call to call. An engine fills `views`
// (pointing into its language's strings, alive for the call), then calls run(); the reply is in
// `reply` until the next call.
// Invariant: `views` and `reply` are only meaningful during one nested call.
class NestedCall {
public:
    explicit NestedCall(const NestedCommandDispatch& dispatch) : dispatch_(dispatch) {}

    std::vector<std::string_view>& begin(std::size_t argument_count) {
        views_.clear();
        if (views_.capacity() < argument_count) views_.reserve(argument_count);
        return views_;
    }

    // Runs the command in `views` (unless its name is blocked: then false and nothing runs).
    bool run(Store& store) {
        if (views_.empty() || command_blocked_in_script(views_[0])) return false;
        // One huge reply must not pin its buffer for the rest of the run.
        if (reply_.capacity() > kKeptReplyBytes) std::string().swap(reply_);
        reply_.clear();
        handle_command_into(store, views_, reply_, nested_options(dispatch_));
        return true;
    }

    const std::string& reply() const { return reply_; }
    const NestedCommandDispatch& dispatch() const { return dispatch_; }

private:
    static constexpr std::size_t kKeptReplyBytes = 1U << 20;

    NestedCommandDispatch dispatch_;
    std::vector<std::string_view> views_;
    std::string reply_;
};

}  // namespace skelda::core::script_shared
