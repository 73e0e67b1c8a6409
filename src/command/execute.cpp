#include "command/execute.h"

#include <exception>
#include <string>

#include "command/argument_parsers.h"
#include "command/command_rows.h"
#include "command/handler_context.h"
#include "command/reply_references.h"
#include "command/reply_texts.h"
#include "foundation/memory.h"
#include "store/store.h"

namespace skelda::core {
namespace {

using detail::CommandContext;
using namespace command_flag;

// Makes the store's budget the active one unless a budget for the same store is already active
// (a script's nested calls charge the script command's budget).
class BudgetScope {
public:
    explicit BudgetScope(Store& store) : previous_(detail::active_memory_budget) {
        if (previous_ == nullptr || previous_->ceiling != &store.memory_ceiling()) {
            own_.ceiling = &store.memory_ceiling();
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
    ReplicationGuard(Store& store, const Command& command, std::string& out, const CommandRow& row,
                     const CommandExecutionOptions& options)
        : store_(store),
          command_(command),
          out_(out),
          reply_start_(out.size()),
          row_(row),
          options_(options) {
        if (row.has(kWrites)) store.mark_write_start();
    }
    ~ReplicationGuard() {
        if (options_.write_hook == nullptr || !row_.has(kWrites)) {
            return;
        }
        const std::size_t start = reply_start_ <= out_.size() ? reply_start_ : out_.size();
        options_.write_hook(options_.hook_context, store_, command_, std::string_view(out_).substr(start));
    }
    ReplicationGuard(const ReplicationGuard&) = delete;
    ReplicationGuard& operator=(const ReplicationGuard&) = delete;

private:
    Store& store_;
    const Command& command_;
    std::string& out_;
    std::size_t reply_start_;
    const CommandRow& row_;
    const CommandExecutionOptions& options_;
};

}  // namespace

namespace detail {

void handlers::unknown(CommandContext& ctx) {
    std::string text(reply_text::kUnknownCommandPrefix);
    append_echoed_name(text, ctx.command.name);
    text.push_back('\'');
    resp::append_error(ctx.out, text);
}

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
                               const CommandExecutionOptions& options) {
    const CommandType type = list_command_form(command.type, store.options.list_implementation);
    const CommandRow& row = command_row(type);
    const resp::Version version =
        options.resp_version != nullptr ? *options.resp_version : resp::Version::kResp2;

    if (options.read_only && row.has(kRefusedReadOnly)) {
        resp::append_error(out, reply_text::kReadOnly);
        return;
    }
    if (row.has(kReplacesKeyspace) && options.write_hook != nullptr) {
        resp::append_error(out, reply_text::kLoadRefused);
        return;
    }

    ReplicationGuard guard(store, command, out, row, options);
    CommandContext ctx{store, command, out, options, static_cast<std::uint32_t>(type), version,
                       PackedZSetKind::standard};

    // One probe of the first key serves its lazy expiry, the packed routing, the type test and
    // the handler's Store operation, which finds the kept answer through the same view.
    const bool key_checked = !command.args.empty() && row.has(kFrameKeyCheck);
    const KeptLookup kept(store, key_checked);
    std::optional<Store::KeyRef> key;
    if (key_checked) key = store.lookup(command.args[0]);

    // A packed prefix is only ever parsed onto a sorted-set type; anything else is unknown. The
    // form chosen for a packed set has had its type test.
    if (row.has(kPackedForm) && !detail::choose_sorted_set_form(ctx)) {
        return;
    }

    if (!ctx.packed() && key && row.key_type && key->type != *row.key_type) {
        resp::append_error(out, reply_text::kWrongType);
        return;
    }
    row.handler(ctx);
}

void execute_command_into(Store& store, const Command& command, std::string& out,
                          const CommandExecutionOptions& options) {
    const std::size_t start = out.size();
    BudgetScope budget(store);
    auto cut_back = [&] {
        out.resize(start);
        if (options.references != nullptr && options.references->accepts(out)) options.references->cut_back(start);
    };
    try {
        execute_command_into_impl(store, command, out, options);
    } catch (const MaxMemoryExceeded&) {
        cut_back();
        resp::append_error(out, reply_text::kOutOfMemory);
    } catch (const std::exception& failure) {
        // No client input may end the server: whatever a handler lets through is answered like
        // the memory ceiling, with the partial reply cut back.
        cut_back();
        resp::append_error(out, detail::exception_reply_text(failure.what()));
    } catch (...) {
        cut_back();
        resp::append_error(out, reply_text::kInternalDispatch);
    }
}

void handle_command_into(Store& store, std::span<const std::string_view> request, std::string& out,
                         const CommandExecutionOptions& options) {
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
