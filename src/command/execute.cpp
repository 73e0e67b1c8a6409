#include "command/execute.h"

#include <exception>
#include <string>

#include "command/command_table.h"
#include "command/handler_context.h"
#include "command/reply_texts.h"
#include "foundation/memory.h"
#include "store/store.h"

namespace skelda::core {
namespace {

using detail::CommandContext;
using detail::type_number;

constexpr std::uint32_t kFirstListType = 105;
constexpr std::uint32_t kLastListType = 124;
constexpr std::uint32_t kLoadType = 205;
constexpr std::uint32_t kUnknownType = 219;

// Makes the store's budget the active one unless a budget for the same store is already active
// (a script's nested calls charge the script command's budget).
class BudgetScope {
public:
    explicit BudgetScope(Store& store) : previous_(detail::active_memory_budget) {
        if (previous_ == nullptr || previous_->ceiling != &store.memory_ceiling) {
            own_.ceiling = &store.memory_ceiling;
            detail::active_memory_budget = &own_;
            installed_ = true;
        }
    }
    ~BudgetScope() {
        if (installed_) {
            detail::active_memory_budget = previous_;
        }
    }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;

private:
    detail::ActiveMemoryBudget* previous_;
    detail::ActiveMemoryBudget own_{};
    bool installed_ = false;
};

// Calls the write hook on every way out of the handler, the unwinding by an exception included,
// with the bytes the command wrote since the guard began.
class ReplicationGuard {
public:
    ReplicationGuard(Store& store, const Command& command, std::string& out, std::uint32_t type,
                     const CommandExecutionOptions& options)
        : store_(store), command_(command), out_(out), reply_start_(out.size()), type_(type),
          options_(options) {}
    ~ReplicationGuard() {
        if (options_.write_hook == nullptr ||
            !command_mutates_store(static_cast<CommandType>(type_))) {
            return;
        }
        const std::size_t start = reply_start_ <= out_.size() ? reply_start_ : out_.size();
        options_.write_hook(options_.hook_context, store_, command_,
                            std::string_view(out_).substr(start));
    }
    ReplicationGuard(const ReplicationGuard&) = delete;
    ReplicationGuard& operator=(const ReplicationGuard&) = delete;

private:
    Store& store_;
    const Command& command_;
    std::string& out_;
    std::size_t reply_start_;
    std::uint32_t type_;
    const CommandExecutionOptions& options_;
};

std::uint32_t effective_type(const Store& store, std::uint32_t type) {
    if (type < kFirstListType || type > kLastListType) {
        return type;
    }
    switch (static_cast<unsigned>(store.options.list_implementation)) {
        case 0:  // pma
            return type + 20;
        case 1:  // segmented
            return type + 40;
        default:
            return type;
    }
}

void dispatch(CommandContext& ctx) {
    const std::uint32_t t = ctx.type;
    if (t <= 7 || t == 13 || t == 14 || t == 217) {
        detail::execute_connection_command(ctx);
    } else if (t <= 12) {
        detail::execute_transaction_in_frame(ctx);
    } else if ((t >= 15 && t <= 40) || (t >= 203 && t <= 205)) {
        detail::execute_server_side_command(ctx);
    } else if (t <= 164 || t == 209 || t == 211 || t == 214 || t == 215) {
        detail::execute_data_type_command(ctx);
    } else if ((t >= 165 && t <= 182) || t == 206 || t == 208 || t == 210 || t == 212 ||
               t == 213 || t == 216) {
        detail::execute_string_command(ctx);
    } else if ((t >= 183 && t <= 201) || t == 207) {
        detail::execute_key_command(ctx);
    } else if (t == 202) {
        detail::execute_memory_command(ctx);
    } else if (t == 218) {
        detail::execute_info_command(ctx);
    } else if (t == kUnknownType) {
        std::string text(reply_text::kUnknownCommandPrefix);
        text.append(ctx.command.name);
        text.push_back('\'');
        resp::append_error(ctx.out, text);
    } else {
        resp::append_error(ctx.out, reply_text::kInternalDispatch);
    }
}

}  // namespace

namespace detail {

std::string exception_reply_text(std::string_view what) {
    std::size_t i = 0;
    while (i < what.size() && what[i] >= 'A' && what[i] <= 'Z') {
        ++i;
    }
    const bool has_code_word = i > 0 && (i == what.size() || what[i] == ' ');
    std::string text = has_code_word ? std::string() : std::string("ERR ");
    text.append(what);
    // CR or LF would end the error line early and desynchronise the client.
    for (char& c : text) {
        if (c == '\r' || c == '\n') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace detail

void execute_command_into_impl(Store& store, const Command& command, std::string& out,
                               CommandExecutionOptions options) {
    const std::uint32_t type = effective_type(store, type_number(command.type));
    const resp::Version version =
        options.resp_version != nullptr ? *options.resp_version : resp::Version::kResp2;

    const bool mutates = command_mutates_store(static_cast<CommandType>(type));
    if (options.read_only && (type == kLoadType || mutates)) {
        resp::append_error(out, reply_text::kReadOnly);
        return;
    }
    if (type == kLoadType && options.write_hook != nullptr) {
        resp::append_error(out, reply_text::kLoadRefused);
        return;
    }

    ReplicationGuard guard(store, command, out, type, options);
    CommandContext ctx{store, command, out, options, type, version};

    if (!command.args.empty() && command_has_key_arg(static_cast<CommandType>(type)) &&
        !store.ttl().empty()) {
        store.purge_if_expired(command.args[0], store.now_ms());
    }

    // A packed prefix is only ever parsed onto a sorted-set type; anything else is unknown.
    if (type >= 41 && type <= 60 && detail::route_sorted_set(ctx)) {
        return;
    }

    if (!command.args.empty()) {
        if (const auto required = command_requires_type(static_cast<CommandType>(type))) {
            const auto actual = store.keyspace().type_of(command.args[0]);
            if (actual && *actual != *required) {
                resp::append_error(out, reply_text::kWrongType);
                return;
            }
        }
    }
    dispatch(ctx);
}

void execute_command_into(Store& store, const Command& command, std::string& out,
                          CommandExecutionOptions options) {
    const std::size_t start = out.size();
    BudgetScope budget(store);
    try {
        execute_command_into_impl(store, command, out, options);
    } catch (const MaxMemoryExceeded&) {
        out.resize(start);
        resp::append_error(out, reply_text::kOutOfMemory);
    } catch (const std::exception& failure) {
        // No client input may end the server: whatever a handler lets through is answered like
        // the memory ceiling, with the partial reply cut back.
        out.resize(start);
        resp::append_error(out, detail::exception_reply_text(failure.what()));
    } catch (...) {
        out.resize(start);
        resp::append_error(out, reply_text::kInternalDispatch);
    }
}

void handle_command_into(Store& store, std::span<const std::string_view> request,
                         std::string& out, CommandExecutionOptions options) {
    const CommandParseResult parsed = parse_command(request);
    if (!parsed.ok) {
        resp::append_error(out, parsed.error);
        return;
    }
    execute_command_into(store, parsed.command, out, options);
}

std::string handle_command(Store& store, std::span<const std::string_view> request) {
    std::string out;
    handle_command_into(store, request, out, CommandExecutionOptions{});
    return out;
}

std::string execute_command(Store& store, const Command& command) {
    std::string out;
    execute_command_into(store, command, out, CommandExecutionOptions{});
    return out;
}

}  // namespace skelda::core
