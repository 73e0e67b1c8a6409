#include "command/data_type_commands.h"

#include <string>

#include "command/argument_parsers.h"
#include "command/array_commands.h"
#include "command/command_rows.h"
#include "command/reply_texts.h"
#include "command/list_commands.h"
#include "command/packed_zset_commands.h"
#include "command/set_commands.h"
#include "command/hash_commands.h"
#include "command/zset_commands.h"
#include "store/store.h"

namespace skelda::core::detail {
namespace {

CommandFamily family_of(std::uint32_t t) { return command_row(static_cast<CommandType>(t)).family; }

bool is_sorted_set_type(std::uint32_t t) { return family_of(t) == CommandFamily::kSortedSet; }
bool is_hash_type(std::uint32_t t) { return family_of(t) == CommandFamily::kHash; }
bool is_set_type(std::uint32_t t) { return family_of(t) == CommandFamily::kSet; }
bool is_array_type(std::uint32_t t) { return family_of(t) == CommandFamily::kArray; }
bool is_list_type(std::uint32_t t) { return family_of(t) == CommandFamily::kList; }

// The two stores that write a destination of the default kind whatever their sources are.
bool is_sorted_set_store(const CommandContext& ctx) {
    return ctx.command_type() == CommandType::kZinterstore || ctx.command_type() == CommandType::kZunionstore;
}

// Runs a sorted-set command on a packed sorted set of the given kind.
void execute_packed(CommandContext& ctx, PackedZSetKind kind) {
    execute_packed_zset_command(ctx.store, ctx.command, kind, ctx.out, ctx.options);
}

}  // namespace

void append_not_built(CommandContext& ctx) {
    std::string text(reply_text::kNotBuiltPrefix);
    append_echoed_name(text, ctx.command.name);
    text.append(reply_text::kNotBuiltSuffix);
    resp::append_error(ctx.out, text);
}

std::optional<HashImplementation> hash_implementation_for(const CommandContext& ctx) {
    // The selector was read from the name once, by parse_command; the hash names carry only the
    // real-time and efficient prefixes.
    switch (ctx.command.implementation) {
        case kImplementationRealTime: return HashImplementation::rt;
        case kImplementationEfficient: return HashImplementation::efficient;
        default: return std::nullopt;
    }
}

ArrayImplementation array_implementation_for(const CommandContext& ctx) {
    // The array names carry only the real-time and classic prefixes.
    if (ctx.command.implementation == kImplementationRealTime) return ArrayImplementation::realtime;
    if (ctx.command.implementation == kImplementationEfficient) return ArrayImplementation::classic;
    return ctx.store.options.realtime_arrays ? ArrayImplementation::realtime : ArrayImplementation::classic;
}

bool route_sorted_set(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    const auto packed_kind = static_cast<PackedZSetKind>(ctx.command.packed_kind);
    const PackedZSetKind default_kind = ctx.store.options.zset_implementation;
    if (packed_kind != PackedZSetKind::standard) {
        if (!args.empty() && !is_sorted_set_store(ctx)) {
            const auto type = ctx.store.type_of(args[0]);
            if (type &&
                (*type != KeyType::packed_zset || ctx.store.packed_zset_kind(args[0]) != packed_kind)) {
                resp::append_error(ctx.out, reply_text::kWrongType);
                return true;
            }
        }
        execute_packed(ctx, packed_kind);
        return true;
    }
    if (is_sorted_set_store(ctx)) {
        if (default_kind != PackedZSetKind::standard) {
            execute_packed(ctx, default_kind);
            return true;
        }
        return false;
    }
    if (args.empty()) {
        return false;
    }
    const auto type = ctx.store.type_of(args[0]);
    if (type && *type == KeyType::packed_zset) {
        execute_packed(ctx, *ctx.store.packed_zset_kind(args[0]));
        return true;
    }
    if (!type && default_kind != PackedZSetKind::standard) {
        execute_packed(ctx, default_kind);
        return true;
    }
    return false;
}

void execute_data_type_command(CommandContext& ctx) {
    const std::uint32_t t = ctx.type;
    if (is_sorted_set_type(t)) {
        execute_zset_command(ctx);
    } else if (is_hash_type(t)) {
        execute_hash_command(ctx);
    } else if (is_set_type(t)) {
        execute_set_command(ctx);
    } else if (is_array_type(t)) {
        execute_array_command(ctx);
    } else if (is_list_type(t)) {
        execute_list_command(ctx);
    } else {
        resp::append_error(ctx.out, reply_text::kInternalDispatch);
    }
}

std::optional<MemoryFieldList> data_type_memory_fields(const Store& store, std::string_view key,
                                                       KeyType type) {
    switch (type) {
        case KeyType::zset: return zset_memory_fields(store, key);
        case KeyType::packed_zset: return packed_zset_memory_fields(store, key);
        case KeyType::array: return array_memory_fields(store, key);
        case KeyType::set: return set_memory_fields(store, key);
        case KeyType::list: return list_memory_fields(store, key);
        case KeyType::hash: return hash_memory_fields(store, key);
        default: return std::nullopt;
    }
}

}  // namespace skelda::core::detail
