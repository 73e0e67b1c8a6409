/*
 * Builds the COMMAND replies from the command rows as nested RESP arrays in one string. The full
 * listing writes its outer header first and then one descriptor per name, so the number of entries
 * must be known before the first is written.
 */
#include "command/command_descriptors.h"

#include "command/argument_parsers.h"
#include "command/command_rows.h"
#include "command/resp_writer.h"

namespace skelda::core::detail {

void append_command_descriptor(std::string& out, std::string_view name, CommandType type) {
    const CommandDescriptorFields& fields = command_row(type).descriptor;
    // A nested array counts as one element here, so the appends below must keep adding up to ten.
    resp::append_array_header(out, 10);
    resp::append_bulk_string(out, lowercase_ascii(name));
    resp::append_integer(out, fields.arity);
    resp::append_array_header(out, 1);
    resp::append_bulk_string(out, fields.flag);
    resp::append_integer(out, fields.first_key);
    resp::append_integer(out, fields.last_key);
    resp::append_integer(out, fields.key_step);
    resp::append_array_header(out, 1);
    resp::append_bulk_string(out, fields.category);
    resp::append_array_header(out, 0);
    resp::append_array_header(out, 0);
    resp::append_array_header(out, 0);
}

void append_all_command_descriptors(std::string& out) {
    // This filter must match the one in the loop below, or the header would announce a wrong
    // count. With six prefixes, two flagged rows would add 12 entries.
    std::size_t packed_types = 0;
    for (const CommandRow& row : command_rows()) packed_types += row.has(command_flag::kPackedForm) ? 1 : 0;
    resp::append_array_header(out, kCommandNames.size() + kPackedZSetPrefixes.size() * packed_types);
    for (const CommandName& entry : kCommandNames) {
        const std::string_view name(entry.text, entry.length);
        append_command_descriptor(out, name, entry.type);
    }
    std::string name;
    for (const PackedZSetPrefix& prefix : kPackedZSetPrefixes) {
        for (const CommandRow& row : command_rows()) {
            if (!row.has(command_flag::kPackedForm)) continue;
            name.assign(prefix.text, prefix.length);
            name.append(row.name);
            append_command_descriptor(out, name, row.type);
        }
    }
}

}  // namespace skelda::core::detail
