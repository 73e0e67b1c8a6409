// The payload of a set's snapshot record (after the key):
//   u64 index growth (double bits) | u64 member count N | N x (u32 length, decoded bytes)
//   | u8 index flag | [u32 encoding word | u64 capacity | u64 size | u64 tombstones
//   | capacity + 16 control bytes | capacity x u32 member id]
// Members are stored decoded, so a record loads under any encoding options; the stored index is
// used only when the loader allows it and the encoding word matches, and it is checked before use.

#include <bit>
#include <cstring>

#include "foundation/memory_resource.h"
#include "types/set/set.h"

namespace skelda::core {
namespace {

[[noreturn]] void fail(const char* text) { throw snapshot::snapshot_error(text); }

// Indexes ids 0 .. n-1 of a freshly loaded full set; a record naming one member twice is refused.
void index_loaded_members(Set::FullState& st) {
    const std::uint64_t n = st.storage->size();
    Set::Index fresh(st.storage.get(), st.index.growth);
    if (n > 0) {
        fresh.rehash(Set::index_capacity_for(n, 0.97));
        for (std::uint64_t id = 0; id < n; ++id) {
            const std::string_view bytes = st.storage->view(id);
            const std::uint32_t h32 = detail::member_index_hash32(bytes);
            const auto [slot, found] = fresh.find_or_insert_index_with_hash(bytes, h32);
            if (found) fail(kSetDuplicateMember);
            if (slot == Set::Index::kNone) detail::throw_member_index_no_insertion_slot();
            ZSetMemberMeta meta;
            meta.set(id);
            fresh.commit_slot(slot, meta, h32);
        }
    }
    st.index = std::move(fresh);
}

// Moves past a stored index that will not be used, checking only what bounds its length.
void skip_stored_index(snapshot::Reader& reader) {
    const std::uint64_t cap = reader.u64();
    reader.u64();
    reader.u64();
    if (cap % 16 != 0 || cap > Set::Index::kMaxCapacity) fail(kSnapshotIndexCapacityInvalid);
    reader.bytes(cap + 16);
    reader.bytes(cap * 4);
}

}  // namespace

void Set::save(snapshot::Writer& writer, bool with_index) const {
    writer.f64(options_.member_index_growth);
    const std::uint64_t n = size();
    writer.u64(n);
    std::string value;
    for (std::uint64_t i = 0; i < n; ++i) {
        value.clear();
        at(i).append_to(value);
        writer.str(value);
    }
    // A table still draining is not written: the loader rebuilds the index from the members.
    if (!with_index || is_small() || full().index.draining()) {
        writer.u8(0);
        return;
    }
    const Index& index = full().index;
    writer.u8(1);
    writer.u32(encoding().bits);
    writer.u64(index.capacity);
    writer.u64(index.size);
    writer.u64(index.tombstones);
    if (index.capacity == 0) {
        const std::uint8_t empty[16] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
        writer.bytes(empty, sizeof empty);
        return;
    }
    writer.bytes(index.control.data(), index.capacity + 16);
    for (std::uint64_t slot = 0; slot < index.capacity; ++slot) writer.u32(index.metas[slot].id);
}

std::unique_ptr<Set> Set::load(snapshot::Reader& reader, bool use_index, const SetOptions& options) {
    reader.u64();  // the saved growth: a loaded set takes the loading store's options
    const std::uint64_t n = reader.u64();
    if (n > SetStorage::kMaxMembers) fail(kSetCountImplausible);
    // Every member takes at least its 4-byte length: a count the record cannot hold is refused
    // before anything is reserved for it.
    if (n > reader.remaining() / 4) snapshot::throw_truncated();
    std::vector<std::string_view> values;
    values.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) values.push_back(reader.str());
    const std::uint8_t flag = reader.u8();

    std::unique_ptr<Set> set = make(options);
    const std::uint64_t limit = options.listpack_max_entries;
    if (flag == 0 && limit != 0 && n <= limit) {
        if (!set->small_mut().add_many(values, limit, options.string_encoding).does_not_fit) return set;
    }
    set->ensure_full();
    FullState& st = set->full_mut();
    st.storage->reserve_ids(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        const EncodedString encoded(values[i], options.string_encoding, StringCompressionMode::allow);
        if (st.storage->append(encoded) != i) fail(kSetIdAssignmentMismatch);
    }
    if (flag == 0) {
        index_loaded_members(st);
        return set;
    }
    const std::uint32_t stored_encoding = reader.u32();
    if (!use_index || stored_encoding != options.string_encoding.bits) {
        skip_stored_index(reader);
        index_loaded_members(st);
        return set;
    }
    st.index.read_accelerator(reader, *st.storage, n);
    if (st.index.size != n) fail(kSetIndexSizeMismatch);
    // The stored index must find every member under its own id: this refuses wrong tags, ids
    // that appear twice and members stored twice.
    for (std::uint64_t id = 0; id < n; ++id) {
        const std::uint64_t slot = st.index.find_index(st.storage->view(id));
        if (slot == Index::kNone || st.index.meta_at(slot).value() != id) fail(kSetIndexInvalid);
    }
    return set;
}

}  // namespace skelda::core
