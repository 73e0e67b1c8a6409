/*
 * Drives a real Store from raw client bytes and collects the reply bytes in one string, so a test
 * can script whole exchanges without a socket. Bytes given to send_raw() collect in the
 * connection's parser; complete requests are copied out and go to dispatch(), which answers MULTI,
 * WATCH, DISCARD and EXEC itself, queues commands while a transaction is open, and runs the rest
 * on the Store. Key changes flow back through the Store's change hooks into a WatchRegistry shared
 * by the harness's connections, which is how a write on one connection can make another's EXEC
 * answer null. The free functions build requests and expected replies and run scripted steps.
 */
#pragma once
// In-process harness for the command layer: raw RESP bytes go through the request parser, the
// transaction protocol of a client connection and the execution frame against a real Store; the
// tests compare the exact reply bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "command/argument_parsers.h"
#include "command/command.h"
#include "command/execute.h"
#include "command/framer/resp_parser.h"
#include "command/resp_writer.h"
#include "command/server_state.h"
#include "command/transaction.h"
#include "store/store.h"

namespace skelda::core::testing {

// The RESP array of bulk strings a client sends for `request`.
inline std::string encode_request(const std::vector<std::string>& request) {
    // Sizes are byte counts, so arguments may hold CR LF or zero bytes. {"GET", "k"} becomes
    // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", and an empty request becomes "*0\r\n".
    std::string bytes = "*" + std::to_string(request.size()) + "\r\n";
    for (const std::string& argument : request) {
        bytes += "$" + std::to_string(argument.size()) + "\r\n" + argument + "\r\n";
    }
    return bytes;
}

// Reply builders for expected bytes.
inline std::string ok() { return "+OK\r\n"; }
inline std::string simple(std::string_view text) { return "+" + std::string(text) + "\r\n"; }
// The text follows the "-" directly, so the caller includes the error code word.
inline std::string err(std::string_view text) { return "-" + std::string(text) + "\r\n"; }
inline std::string integer(long long n) { return ":" + std::to_string(n) + "\r\n"; }
inline std::string bulk(std::string_view bytes) {
    return "$" + std::to_string(bytes.size()) + "\r\n" + std::string(bytes) + "\r\n";
}
// The RESP2 null bulk string. The RESP2 null array is other bytes, "*-1\r\n", and does not compare
// equal to this.
inline std::string null2() { return "$-1\r\n"; }
inline std::string null3() { return "_\r\n"; }
// Only the header: the expected elements are appended by the caller, as in array(2) + ok() +
// integer(1).
inline std::string array(std::size_t n) { return "*" + std::to_string(n) + "\r\n"; }

// One client connection: its protocol state and the transaction state the server gives it.
struct Connection {
    explicit Connection(std::uint64_t client_id = 1, std::size_t transaction_bytes = 4096)
        : id(client_id), transaction(transaction_bytes) {}

    std::uint64_t id;
    resp::Version version = resp::Version::kResp2;
    bool authenticated = false;
    std::string user;
    std::string client_name;
    std::string lib_name;
    std::string lib_version;
    // Commands reach this flag through options_for(). The harness does not read it, so requests
    // later in the same bytes are still dispatched after it is set.
    bool close_requested = false;
    RespParser parser;
    detail::TransactionState transaction;
};

class RespHarness {
public:
    explicit RespHarness(StoreOptions options = {}) : store(options) {
        // The hooks keep the address of `watches` as their context, and base_options keeps that of
        // `server`, so the harness must stay at one address while it is in use.
        store.set_change_hooks(
            {&watches,
             [](void* user, std::string_view key) {
                 static_cast<detail::WatchRegistry*>(user)->modified(key);
             },
             [](void* user) { static_cast<detail::WatchRegistry*>(user)->modified_all(); }});
        base_options.server = &server;
    }
    ~RespHarness() {
        // Runs while the connections and the registry are both still alive, so the registry lets
        // go of each transaction state before the members are destroyed.
        for (Connection* c : connections_) watches.remove(c->transaction);
    }

    // The returned reference stays valid as more connections are added, because owned_ holds
    // pointers and its growth moves only those. Ids follow the order of creation: 1, 2, 3.
    Connection& connect(std::size_t transaction_bytes = 4096) {
        owned_.push_back(std::make_unique<Connection>(owned_.size() + 1, transaction_bytes));
        connections_.push_back(owned_.back().get());
        return *owned_.back();
    }

    // Options as a client connection fills them; tests adjust the returned copy.
    CommandExecutionOptions options_for(Connection& c) {
        // Starts from base_options, so what a test sets there reaches each request, except for the
        // fields overwritten below. Those point into the connection: a value written through them
        // lasts to the next request, and the options must not outlive `c`.
        CommandExecutionOptions options = base_options;
        options.resp_version = &c.version;
        options.client_id = c.id;
        options.authenticated = &c.authenticated;
        options.user = &c.user;
        options.client_name = &c.client_name;
        options.lib_name = &c.lib_name;
        options.lib_version = &c.lib_version;
        options.close_requested = &c.close_requested;
        return options;
    }

    // Feeds raw bytes to the connection and returns the replies of every complete request.
    std::string send_raw(Connection& c, std::string_view bytes) {
        std::string out;
        c.parser.append(bytes);
        std::vector<std::string_view> request;
        while (c.parser.pop_into(request)) {
            // The views point into the parser; copy before the next pop reuses its storage.
            std::vector<std::string> owned(request.begin(), request.end());
            std::vector<std::string_view> views(owned.begin(), owned.end());
            dispatch(c, views, out);
        }
        // The error reply comes after the replies of the requests completed before it. Clearing
        // the parser drops its latched error, so the same connection can be used again. An
        // incomplete request is no error: it stays buffered and the next call may finish it.
        if (c.parser.has_error()) {
            resp::append_error(out, c.parser.error());
            c.parser.clear();
        }
        return out;
    }

    // Expects no partial request left over from send_raw(), since these bytes are appended behind
    // whatever the parser still holds.
    std::string run(Connection& c, const std::vector<std::string>& request) {
        return send_raw(c, encode_request(request));
    }

    Store store;
    ServerState server;
    detail::WatchRegistry watches;
    CommandExecutionOptions base_options{};

private:
    // The transaction protocol of a client connection, then the execution frame.
    void dispatch(Connection& c, std::span<const std::string_view> request, std::string& out) {
        detail::TransactionState& tx = c.transaction;
        const CommandParseResult parsed = parse_command(request);
        if (!parsed.ok) {
            // A request that fails to parse inside MULTI dooms the transaction, but an overflow
            // already recorded stays, as EXEC reports that one with its own error.
            if (tx.in_multi && tx.abort_reason != detail::kAbortBufferOverflow) {
                tx.abort_reason = detail::kAbortRefusedCommand;
            }
            resp::append_error(out, parsed.error);
            return;
        }
        const Command& command = parsed.command;
        const CommandExecutionOptions options = options_for(c);
        switch (command.type) {
            case CommandType::kMulti:
                // A nested MULTI gets an error and nothing else: the queue and the abort reason
                // stay, so the open transaction can still be executed.
                if (tx.in_multi) {
                    resp::append_error(out, transaction_text::kMultiNested);
                } else {
                    tx.buffer.clear();
                    tx.in_multi = true;
                    tx.abort_reason = detail::kAbortNone;
                    resp::append_simple_string(out, "OK");
                }
                return;
            case CommandType::kWatch:
                if (tx.in_multi) {
                    resp::append_error(out, transaction_text::kWatchInsideMulti);
                    return;
                }
                // Keys already expired are purged before the watch is registered, so their removal
                // is not later counted as a change to a watched key.
                for (std::string_view key : command.args) {
                    store.purge_if_expired(key, store.now_ms());
                }
                try {
                    watches.watch(tx, command.args);
                    resp::append_simple_string(out, "OK");
                } catch (const std::bad_alloc&) {
                    resp::append_error(out, transaction_text::kWatchRegisterFailed);
                }
                return;
            case CommandType::kUnwatch:
                if (!tx.in_multi) {
                    watches.remove(tx);
                    resp::append_simple_string(out, "OK");
                    return;
                }
                // Inside MULTI, UNWATCH leaves the switch and is queued like other commands;
                // exec() answers it.
                break;
            case CommandType::kDiscard:
                if (!tx.in_multi) {
                    resp::append_error(out, transaction_text::kDiscardWithoutMulti);
                } else {
                    watches.remove(tx);
                    tx.buffer.clear();
                    tx.in_multi = false;
                    tx.abort_reason = detail::kAbortNone;
                    resp::append_simple_string(out, "OK");
                }
                return;
            case CommandType::kExec:
                if (!tx.in_multi) {
                    resp::append_error(out, transaction_text::kExecWithoutMulti);
                } else {
                    exec(c, options, out);
                }
                return;
            default: break;
        }
        // An unknown command is never queued. It is executed at once only to produce its error
        // reply, and the transaction is marked so that EXEC refuses it.
        if (tx.in_multi && command.type == CommandType::kUnknown) {
            if (tx.abort_reason != detail::kAbortBufferOverflow) {
                tx.abort_reason = detail::kAbortRefusedCommand;
            }
            execute_command_into(store, command, out, options);
            return;
        }
        if (tx.in_multi) {
            // After one overflow the append is not even tried, so a later command small enough to
            // fit is refused too. An overflow also replaces an earlier refused-command reason.
            if (tx.abort_reason != detail::kAbortBufferOverflow && tx.buffer.append(request)) {
                resp::append_simple_string(out, transaction_text::kQueued);
            } else {
                tx.abort_reason = detail::kAbortBufferOverflow;
                append_transaction_limit_error(out, tx.buffer.capacity());
            }
            return;
        }
        execute_command_into(store, command, out, options);
    }

    void exec(Connection& c, CommandExecutionOptions options, std::string& out) {
        detail::TransactionState& tx = c.transaction;
        // Read before remove() touches the transaction state. The watches must also be gone before
        // the queue runs, or the transaction's own writes would be reported to it through the
        // change hooks.
        const bool was_dirty = tx.dirty;
        watches.remove(tx);
        const std::uint8_t reason = tx.abort_reason;
        auto finish = [&] {
            tx.buffer.clear();
            tx.in_multi = false;
            tx.abort_reason = detail::kAbortNone;
        };
        // A changed watched key wins over both abort reasons: a transaction that is dirty and has
        // also overflowed gets the null array, not an error.
        if (was_dirty) {
            finish();
            resp::append_null_array(out, c.version);
            return;
        }
        if (reason == detail::kAbortBufferOverflow) {
            const std::uint64_t capacity = tx.buffer.capacity();
            finish();
            append_transaction_buffer_abort(out, capacity);
            return;
        }
        if (reason == detail::kAbortRefusedCommand) {
            finish();
            resp::append_error(out, transaction_text::kExecAbortPreviousErrors);
            return;
        }
        // The header announces the number of queued commands up front; the replies are then
        // appended behind it in queue order.
        resp::append_array_header(out, tx.buffer.count());
        tx.in_multi = false;
        // `options` is this call's own copy, so only the queued commands run without the park
        // hook.
        options.park_hook = nullptr;
        options.park_context = nullptr;
        std::vector<std::string_view> arguments;
        std::uint64_t offset = 0;
        for (std::uint64_t i = 0; i < tx.buffer.count(); ++i) {
            if (!tx.buffer.decode(offset, arguments)) {
                resp::append_error(out, transaction_text::kCorruptBuffer);
                break;
            }
            // The buffer holds the raw arguments, so each command is parsed again here. A command
            // that fails puts its error in its own place in the array and the ones after it still
            // run.
            const CommandParseResult parsed = parse_command(arguments);
            if (!parsed.ok) {
                resp::append_error(out, parsed.error);
            } else if (parsed.command.type == CommandType::kUnwatch) {
                // The watches were already removed above, so only the reply is left to give.
                resp::append_simple_string(out, "OK");
            } else {
                execute_command_into(store, parsed.command, out, options);
            }
        }
        finish();
    }

    std::vector<std::unique_ptr<Connection>> owned_;
    std::vector<Connection*> connections_;
};

// Makes `key` hold a sorted set, for tests of commands meeting a key of another type. False when
// this build answers ZADD with an error (sorted sets absent).
inline bool make_sorted_set(RespHarness& harness, Connection& c, const std::string& key) {
    // ":1" means one member was added, so this is also false when the key already holds "member",
    // or when `c` is inside MULTI and gets "+QUEUED".
    return harness.run(c, {"ZADD", key, "1", "member"}) == ":1\r\n";
}

// One step of a scripted exchange: the request and the exact reply bytes.
struct Step {
    std::vector<std::string> request;
    std::string reply;
};

// Runs the steps in order on one connection, naming the failing step.
inline void run_steps(RespHarness& harness, Connection& c, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        std::string shown;
        for (const auto& a : step.request) shown += (shown.empty() ? "" : " ") + a;
        // EXPECT, not ASSERT: the steps after a mismatch still run, on whatever state the failed
        // one left, so the first reported step is the one to look at.
        EXPECT_EQ(harness.run(c, step.request), step.reply) << "step " << i << ": " << shown;
    }
}

}  // namespace skelda::core::testing
