/*
 * Answers the memory command: the key's type picks the field builder, and its flat name/value list
 * becomes one reply, or a null when there is no list.
 */
#include "command/memory_commands.h"

#include "command/data_type_commands.h"
#include "command/handler_context.h"
#include "store/store.h"

namespace skelda::core {

std::optional<MemoryFieldList> skelda_memory_fields(const Store& store, std::string_view key) {
    const auto type = store.type_of(key);
    if (!type || *type == KeyType::string) {
        return std::nullopt;
    }
    return detail::data_type_memory_fields(store, key, *type);
}

std::string fields_response(const MemoryFieldList& fields, resp::Version version) {
    std::string out;
    if (resp::is_resp3(version)) {
        // A list of 28 strings is announced as 14 pairs here and as 28 elements below; an odd
        // length would leave its last string outside the map.
        resp::append_map_header(out, fields.size() / 2);
    } else {
        resp::append_array_header(out, fields.size());
    }
    for (const std::string& field : fields) {
        resp::append_bulk_string(out, field);
    }
    return out;
}

namespace detail {

void handlers::skelda_memory(CommandContext& ctx) {
    const auto fields = skelda_memory_fields(ctx.store, ctx.arg(0));
    if (!fields) {
        resp::append_null(ctx.out, ctx.version);
        return;
    }
    ctx.out.append(fields_response(*fields, ctx.version));
}

}  // namespace detail
}  // namespace skelda::core
