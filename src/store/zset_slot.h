#pragma once
// How a standard sorted set sits in a key's value slot, and the records of the Store's
// sorted-set operations.
//
// A ZSet is 16 bytes and lives inline in the KeyObjectSlot of a key of type KeyType::zset: the
// slot is constructed with placement new when the value is placed and destroyed in place. The
// bytes a set holds outside the keyspace (what the memory report adds for it) are those of its
// full form; a small set's blob is counted with the blob pool.

#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include "store/keyspace.h"
#include "types/zset/zset.h"

namespace skelda::core {

// One popped entry of Store::zpop.
struct ZPopEntry {
    std::string member;
    double score = 0;
};

// The result of Store::zunionstore and Store::zinterstore.
struct ZSetStoreResult {
    std::uint64_t size = 0;  // members in the stored set
    bool nan = false;        // abandoned: a combined score was NaN, nothing was written
};

inline constexpr const char* kNotAZSetKey = "get_or_create_zset on a key that is not a zset";

namespace detail {

static_assert(sizeof(ZSet) <= sizeof(KeyObjectSlot) && alignof(ZSet) <= alignof(KeyObjectSlot),
              "a ZSet must fit the inline value slot");

inline ZSet& zset_in(KeyObjectSlot& slot) noexcept {
    return *std::launder(reinterpret_cast<ZSet*>(slot.bytes));
}
inline const ZSet& zset_in(const KeyObjectSlot& slot) noexcept {
    return *std::launder(reinterpret_cast<const ZSet*>(slot.bytes));
}
// Moves `value` into the raw (zeroed or destroyed) slot.
inline ZSet& construct_zset_in(KeyObjectSlot& slot, ZSet&& value) noexcept {
    return *new (slot.bytes) ZSet(std::move(value));
}

// total_allocated_bytes of ZSet::memory_stats for a full set whose parts nothing shares (the
// only kind the store holds), from running totals and capacities with no walk over the score
// blocks: every write computes it before and after, so it sits on the hot path of large sets.
// Sets with shared parts take the report itself.
inline std::uint64_t zset_unshared_total_bytes(const ZSet& set) noexcept {
    const ZSet::FullState& st = set.full();
    const ZSetMemberStorage& ms = *st.layer->storage;
    const ZSetScoreIndex& idx = *st.entries;
    if (st.layer.use_count() != 1 || st.entries.use_count() != 1 || ms.arena.use_count() > 1 ||
        ms.fresh.use_count() > 1) {
        return set.memory_stats(&kDefaultZSetOptions).total_allocated_bytes;
    }
    const ZSetMemberIndex& index = st.layer->index;
    std::uint64_t arena = 0;
    for (const ZSetMemberByteArena* a : {ms.arena.get(), ms.fresh.get()}) {
        if (a == nullptr) continue;
        arena += a->member_accounted_bytes + a->text_accounted_bytes +
                 (a->member_blocks.capacity() + a->text_blocks.capacity()) * 16 + 152;
    }
    const std::uint64_t tables = ms.table_bytes();
    const std::uint64_t score_index = idx.location_cache_bytes() + idx.block_table_bytes();
    const std::uint64_t member_index = index.allocated_bytes();
    return tables + arena + member_index + 264 + score_index + 232 + 40;
}

// What the memory report counts for the set outside the keyspace's own structures.
inline std::uint64_t zset_value_bytes(const ZSet& set) noexcept {
    return set.is_full() ? zset_unshared_total_bytes(set) : 0;
}
// The part of those bytes that const reads may grow: the position caches a full set builds
// lazily (block-size sums and block-hint positions). Readers report its change.
inline std::uint64_t zset_lazy_cache_bytes(const ZSet& set) noexcept {
    if (!set.is_full()) return 0;
    const ZSetScoreIndex& index = *set.full().entries;
    return index.lazy_cache_bytes();
}
inline std::uint64_t zset_reclaimable_bytes(const ZSet& set) noexcept {
    return set.is_full() ? set.memory_stats(&kDefaultZSetOptions).member_dead_bytes : 0;
}

}  // namespace detail
}  // namespace skelda::core
