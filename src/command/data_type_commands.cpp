/*
 * Settles, before or inside a handler, which implementation of a collection type a command works
 * on, and routes memory statistics by key type. The implementation can come from the command's own
 * prefix, from the key already stored, or from the store's options. For sorted sets the execution
 * frame calls choose_sorted_set_form before its own type test, and the result travels to the
 * handler in ctx.zset_kind. A false return means the error reply is already written and the
 * handler must not run.
 */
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

// The two stores that write a destination of the default kind whatever their sources are.
bool is_sorted_set_store(const CommandContext& ctx) {
    return ctx.command_type() == CommandType::kZinterstore || ctx.command_type() == CommandType::kZunionstore;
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
    // For arrays the efficient selector means the classic implementation, so the selector's name
    // does not match the result here.
    if (ctx.command.implementation == kImplementationEfficient) return ArrayImplementation::classic;
    return ctx.store.options.realtime_arrays ? ArrayImplementation::realtime : ArrayImplementation::classic;
}

// An explicit packed prefix wins, then the kind of the stored key, then the store's default for a
// key that does not exist yet.
bool choose_sorted_set_form(CommandContext& ctx) {
    const auto& args = ctx.command.args;
    const auto packed_kind = static_cast<PackedZSetKind>(ctx.command.packed_kind);
    const PackedZSetKind default_kind = ctx.store.options.zset_implementation;
    if (packed_kind != PackedZSetKind::standard) {
        // The store commands' first key is their destination, which they replace.
        if (!args.empty() && !is_sorted_set_store(ctx)) {
            // A missing key passes, since the command may create it in the requested kind. An
            // existing key must be packed and of exactly that kind: a plain sorted set, or one
            // packed in another kind, gets the wrong-type error.
            const auto type = ctx.store.type_of(args[0]);
            if (type &&
                (*type != KeyType::packed_zset || ctx.store.packed_zset_kind(args[0]) != packed_kind)) {
                resp::append_error(ctx.out, reply_text::kWrongType);
                return false;
            }
        }
        ctx.zset_kind = packed_kind;
        return true;
    }
    // The destination's current type is not looked up, so an existing key there does not influence
    // the kind.
    if (is_sorted_set_store(ctx)) {
        ctx.zset_kind = default_kind;
        return true;
    }
    if (args.empty()) return true;
    const auto type = ctx.store.type_of(args[0]);
    if (type && *type == KeyType::packed_zset) {
        ctx.zset_kind = *ctx.store.packed_zset_kind(args[0]);
    } else if (!type) {
        // A key of any other type, a plain sorted set included, leaves zset_kind at the standard
        // value the frame set, and the frame's own type test then accepts or refuses it.
        ctx.zset_kind = default_kind;
    }
    return true;
}

std::optional<MemoryFieldList> data_type_memory_fields(const Store& store, std::string_view key,
                                                       KeyType type) {
    // The type is taken from the caller and not checked against the store, so it must be the one
    // the key holds now.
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
