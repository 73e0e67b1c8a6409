#include "store/value_dispatch.h"

#include <malloc.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/store.h"  // packed sorted sets in their value slot
#include "foundation/memory_resource.h"
#include "store/zset_slot.h"

namespace skelda::core {

namespace {

[[noreturn]] void unsupported(KeyType type) {
    throw std::logic_error(std::string("value type not available in this build: ") +
                           std::string(key_type_name(type)));
}

// A small set's copy stays small (the same entries fit the same blob), so it needs no more of the
// options than a limit at least its size; this record is that, and it outlives every set.
constexpr ZSetOptions kSmallCopyOptions{0,
                                        false,
                                        kDefaultZSetOptions.member_index_growth,
                                        kDefaultZSetOptions.chunk_bytes,
                                        kDefaultZSetOptions.load_factor,
                                        CompactListpack::kMaxPayloadPlusFour};

// An independent copy of `source` (no shared parts), built entry by entry in rank order with the
// options of the source: the Store's, held by a full set.
void copy_zset(const Keyspace& keyspace, const ZSet& source, KeyObjectSlot& to) {
    const ZSetOptions* options = source.is_full() ? source.full().options : &kSmallCopyOptions;
    ZSet copy(options);
    const std::uint64_t lazy = detail::zset_lazy_cache_bytes(source);
    try {
        source.for_each_entry(
            [&](std::string_view member, double score) { copy.add(score, member, options); });
    } catch (...) {
        const_cast<Keyspace&>(keyspace).note_value_bytes(lazy, detail::zset_lazy_cache_bytes(source));
        throw;
    }
    // Walking the source may have built its position caches; the keyspace is only reached
    // through a const path here, the object itself is the Store's own.
    const_cast<Keyspace&>(keyspace).note_value_bytes(lazy, detail::zset_lazy_cache_bytes(source));
    detail::construct_zset_in(to, std::move(copy));
}

// An independent packed copy: every entry of the source, added in one batch to a new set of the
// source's kind and settings (the slot seams do not see the Store's options).
void copy_packed_zset(const PackedZSet& source, KeyObjectSlot& to) {
    PackedZSet copy(source.kind(), source.merge_exponent(), source.score_rle_enabled());
    {
        const std::vector<PackedZSetEntry> entries = source.range_by_rank(0, -1, false);
        std::vector<PackedZSetAddItem> items;
        reserve_memory_vector(items, entries.size());
        for (const PackedZSetEntry& e : entries) items.push_back(PackedZSetAddItem{e.score, e.member});
        copy.add(items, PackedZSetAddOptions{});
    }
    detail::charge_active_budget(sizeof(PackedZSet));
    PackedZSet* object = new PackedZSet(std::move(copy));
    std::memcpy(to.bytes, &object, sizeof object);
}

// Rebuilds the set compactly; the bytes saved. Nothing while a forked child shares the arenas.
// A rebuild the ceiling refuses leaves the set as it was and saves nothing.
std::uint64_t optimize_zset(ZSet& set, double target) {
    if (detail::arena_compaction_suspended()) return 0;
    const std::uint64_t before = set.memory_stats(&kDefaultZSetOptions).total_allocated_bytes;
    try {
        set.compact(target);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const std::uint64_t after = set.memory_stats(&kDefaultZSetOptions).total_allocated_bytes;
    return after < before ? before - after : 0;
}

// An independent copy with the source's options, member by member in the source's order.
void copy_set(const Set& source, KeyObjectSlot& to) {
    std::unique_ptr<Set> copy = Set::make(source.options());
    for (std::uint64_t i = 0; i < source.size(); ++i) copy->add(source.member_at(i));
    Set* raw = copy.release();
    std::memcpy(to.bytes, &raw, sizeof raw);
}

// Compacts a full set's storage and index, then demotes it when it fits the small form, and hands
// the heap it freed back to the system; the bytes saved. Nothing while a forked child shares the
// arenas; a refused step leaves what it had.
std::uint64_t optimize_set(Set& set, double target) {
    if (detail::arena_compaction_suspended()) return 0;
    const std::uint64_t before = set.memory_stats().total_allocated_bytes;
    if (!set.is_small()) {
        try {
            SetStorage& storage = *set.full().storage;
            storage.compact();
            storage.shrink_to_fit();
            set.rebuild_member_index(target);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        set.maybe_demote_to_small();
    }
    const std::uint64_t after = set.memory_stats().total_allocated_bytes;
    return after < before ? before - after : 0;
}

// An independent list with a private copy of the source's options, holding the same elements.
void copy_list(const List& source, KeyObjectSlot& to) {
    std::vector<std::string> values;
    reserve_memory_vector(values, source.size());
    source.for_range(0, source.size(), [&](const EncodedStringView& v) { values.push_back(v.to_string()); });
    const std::vector<std::string_view> views(values.begin(), values.end());
    detail::charge_active_budget(sizeof(ListOptions));
    auto options = std::make_shared<ListOptions>(source.options());
    std::unique_ptr<List> copy(List::create(std::move(options)));
    copy->assign(views);
    List* object = copy.release();
    std::memcpy(to.bytes, &object, sizeof object);
}

// Merges the list's leaves and hands the heap it freed back to the system; the bytes saved.
// Nothing while a forked child shares the blobs, and a rebuild the ceiling refuses saves nothing.
std::uint64_t optimize_list(List& list) {
    if (detail::arena_compaction_suspended()) return 0;
    const std::uint64_t before = list.memory_stats().total_allocated_bytes;
    try {
        list.compact();
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const std::uint64_t after = list.memory_stats().total_allocated_bytes;
    return after < before ? before - after : 0;
}

Hash& hash_slot(KeyObjectSlot& slot) noexcept { return *reinterpret_cast<Hash*>(slot.bytes); }
const Hash& hash_slot(const KeyObjectSlot& slot) noexcept {
    return *reinterpret_cast<const Hash*>(slot.bytes);
}

// Compacts the hash completely and hands the heap it freed back to the system; the bytes saved. A
// rebuild the ceiling refuses keeps what was done.
std::uint64_t optimize_hash(Hash& hash, double target) {
    if (detail::arena_compaction_suspended()) return 0;
    const std::uint64_t before = hash.memory_stats().total_allocated_bytes;
    try {
        hash.compact(target);
    } catch (const std::bad_alloc&) {
    }
    const std::uint64_t after = hash.memory_stats().total_allocated_bytes;
    return after < before ? before - after : 0;
}

}  // namespace

std::string_view value_type_name_or_none(std::uint8_t type) {
    return type < kKeyTypeCount ? key_type_name(static_cast<KeyType>(type)) : "none";
}

namespace detail {

void destroy_value(KeyType type, KeyObjectSlot& slot) noexcept {
    switch (type) {
        case KeyType::string: break;  // nothing owned; the tail is counted dead by the keyspace
        case KeyType::zset: zset_in(slot).~ZSet(); break;
        case KeyType::packed_zset: delete Store::packed_zset_in(slot); break;
        case KeyType::array: delete Store::array_in(slot); break;
        case KeyType::set: delete Store::set_in(slot); break;
        case KeyType::list: delete Store::list_in(slot); break;
        case KeyType::hash:
            hash_slot(slot).destroy_representation();
            break;
            // Their value forms plug in here; no such value can be stored yet.
            break;
    }
    std::memset(slot.bytes, 0, sizeof slot.bytes);
}

void relocate_value(KeyType type, KeyObjectSlot& to, KeyObjectSlot& from) noexcept {
    switch (type) {
        case KeyType::string:
        case KeyType::list:
        case KeyType::set:
        case KeyType::array:
        case KeyType::packed_zset:
            // Inline bytes or one owning pointer: a byte move, then `from` holds nothing.
            std::memcpy(to.bytes, from.bytes, sizeof to.bytes);
            std::memset(from.bytes, 0, sizeof from.bytes);
            break;
        case KeyType::zset: {
            // Inline object with its own move: construct in `to`, then end the moved-from one.
            ZSet& source = zset_in(from);
            construct_zset_in(to, std::move(source));
            source.~ZSet();
            std::memset(from.bytes, 0, sizeof from.bytes);
            break;
        }
        case KeyType::hash:
            // A Hash is trivially relocatable: its handle names the blob or the heap state.
            std::memcpy(to.bytes, from.bytes, sizeof to.bytes);
            std::memset(from.bytes, 0, sizeof from.bytes);
            break;
    }
}

std::uint64_t value_memory_bytes(KeyType type, const KeyObjectSlot& slot) noexcept {
    switch (type) {
        case KeyType::string: return 0;
        case KeyType::zset: return zset_value_bytes(zset_in(slot));
        case KeyType::packed_zset: return Store::packed_zset_value_bytes(*Store::packed_zset_in(slot));
        case KeyType::array: return Store::array_in(slot)->value_bytes();
        case KeyType::set: return Store::set_in(slot)->value_bytes();
        case KeyType::list: return Store::list_value_bytes(*Store::list_in(slot));
        case KeyType::hash: return hash_slot(slot).value_bytes();
        default: return 0;
    }
}

std::uint64_t value_reclaimable_bytes(KeyType type, const KeyObjectSlot& slot) noexcept {
    switch (type) {
        case KeyType::string: return 0;
        case KeyType::zset: return zset_reclaimable_bytes(zset_in(slot));
        case KeyType::array: return Store::array_in(slot)->storage().dead_bytes();
        case KeyType::set: return Store::set_in(slot)->memory_stats().member_dead_bytes;
        case KeyType::hash: return hash_slot(slot).memory_stats().field_value_dead_bytes;
        default: return 0;
    }
}

void copy_value(KeyType type, const Keyspace& keyspace, const KeyObjectSlot& from, KeyObjectSlot& to) {
    std::memset(to.bytes, 0, sizeof to.bytes);
    if (type == KeyType::zset) {
        copy_zset(keyspace, zset_in(from), to);
        return;
    }
    if (type == KeyType::packed_zset) {
        copy_packed_zset(*Store::packed_zset_in(from), to);
        return;
    }
    if (type == KeyType::array) {
        // Options, reservation, elements (re-encoded) and cursor of the source.
        Array copy = Store::array_in(from)->copy();
        detail::charge_active_budget(sizeof(Array));
        Array* object = new Array(std::move(copy));
        std::memcpy(to.bytes, &object, sizeof object);
        return;
    }
    if (type == KeyType::set) {
        copy_set(*Store::set_in(from), to);
        return;
    }
    if (type == KeyType::list) {
        copy_list(*Store::list_in(from), to);
        return;
    }
    if (type == KeyType::hash) {
        hash_slot(from).copy_to(hash_slot(to));
        return;
    }
    unsupported(type);
}

std::uint64_t value_hash_heap_bytes(KeyType type, const KeyObjectSlot& slot) noexcept {
    switch (type) {
        case KeyType::hash: return hash_slot(slot).memory_stats().hash_heap_allocated_bytes;
        default: return 0;
    }
}

std::optional<std::uint64_t> optimize_value(KeyType type, KeyObjectSlot& slot, double target) {
    std::uint64_t saved = 0;
    switch (type) {
        case KeyType::string:
        case KeyType::array: return std::nullopt;
        case KeyType::zset: return optimize_zset(zset_in(slot), target);
        case KeyType::packed_zset: {
            PackedZSet& set = *Store::packed_zset_in(slot);
            const std::uint64_t before = set.allocated_bytes();
            set.force_merge();
            set.shrink_to_fit();
            const std::uint64_t after = set.allocated_bytes();
            saved = before > after ? before - after : 0;
            break;
        }
        case KeyType::set: saved = optimize_set(*Store::set_in(slot), target); break;
        case KeyType::list: saved = optimize_list(*Store::list_in(slot)); break;
        case KeyType::hash: saved = optimize_hash(hash_slot(slot), target); break;
        default: return std::nullopt;
    }
    // What the rebuild freed goes back to the system, so the saving shows outside too.
    malloc_trim(0);
    return saved;
}

bool value_is_empty(KeyType type, const KeyObjectSlot& slot) noexcept {
    switch (type) {
        case KeyType::string: return false;
        case KeyType::zset: return zset_in(slot).empty();
        case KeyType::packed_zset: return Store::packed_zset_in(slot)->empty();
        // An array may stay as an empty key (it holds its cursor or a reservation).
        case KeyType::array: return false;
        case KeyType::set: return Store::set_in(slot)->empty();
        case KeyType::list: return Store::list_in(slot)->empty();
        case KeyType::hash: return hash_slot(slot).empty();
        default: return false;
    }
}

}  // namespace detail
}  // namespace skelda::core
