#include "types/list/list_snapshot.h"

#include <string>
#include <string_view>
#include <vector>

namespace skelda::core {

void save_list_payload(const List& list, snapshot::Writer& writer, bool accelerators) {
    writer.u64(list.size());
    bool all_raw = true;
    // Each element decodes straight into the record after its length word: no copy in between.
    list.for_range(0, list.size(), [&](const EncodedStringView& v) {
        if (v.encoded() && v.prefix() != 0xFF) all_raw = false;
        writer.u32(static_cast<std::uint32_t>(v.size()));
        v.append_to(*writer.out);
    });
    if (!accelerators) return;
    writer.u8(all_raw ? 1 : 0);
    if (all_raw) writer.u8(list.options().string_encoding.verbatim() ? 0 : 1);
}

std::uint64_t load_list_payload(snapshot::Reader& reader, bool accelerators_allowed, List& list,
                                bool& accelerated) {
    const std::uint64_t count = reader.u64();
    if (count > 0xFFFFFFFFull) throw snapshot::snapshot_error(kSnapshotListTooLarge);
    // Every element takes at least its 4-byte length: a count the record cannot hold is found
    // before anything is reserved for it.
    if (count > reader.remaining() / 4) snapshot::throw_truncated();
    std::vector<std::string_view> values;
    values.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) values.push_back(reader.str());
    bool raw = false;
    if (accelerators_allowed) {
        if (reader.u8() != 0) {
            const bool encoding_enabled = reader.u8() != 0;
            raw = encoding_enabled == !list.options().string_encoding.verbatim();
        }
    }
    if (raw) {
        list.assign_raw(values);
        accelerated = true;
    } else {
        list.assign(values);
    }
    return count;
}

}  // namespace skelda::core
