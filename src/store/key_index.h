#pragma once
// The keyspace's key index: key bytes -> 48-bit key id, read back from the
// key arena through KeyspaceStorage::view (the index never copies key bytes).
// Classic: a MemberIndex (std::_Hash_bytes); real-time (--real-time): a
// LinearHashIndex (XXH3) whose buckets come from its own arena.
//
// This is the one place the keyspace touches the index's internals; the
// keyspace only asks for find / insert / erase / rewrite of an id.
//
// Invariants: the index holds exactly one entry per live key id.
// Memory and failure: classic growth happens only in reserve_for_one(), which
// charges before rebuilding and leaves the index unchanged on
// MaxMemoryExceeded; after it, the next insert() does not allocate. The
// real-time index never allocates; an exhausted arena throws std::length_error
// and the failed insertion stores nothing.

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/index_meta.h"
#include "foundation/linear_hash_arena.h"
#include "foundation/selectable_member_index.h"
#include "store/store_options.h"

namespace skelda::core {

struct KeyspaceStorage;

class KeyIndex {
public:
    using Selectable = SelectableMemberIndex<KeyspaceStorage, KeyMeta>;
    using Classic = Selectable::Classic;
    using RealTime = Selectable::RealTime;
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    // rt_index_bytes: size of the real-time index's arena (ignored for classic).
    KeyIndex(const KeyspaceStorage* storage, MemberIndexImplementation impl, std::uint64_t rt_index_bytes);

    MemberIndexImplementation implementation() const {
        return index_.is_real_time() ? MemberIndexImplementation::realtime
                                     : MemberIndexImplementation::classic;
    }

    // The id stored for the key, or kNone. Never allocates.
    std::uint64_t find(std::string_view key) const noexcept;
    // Makes room so that one more entry fits without a rebuild.
    void reserve_for_one();
    // Real-time: refuses (std::length_error, the arena's exhaustion text) when
    // the arena has too few free buckets to be sure an erase followed by an
    // insert succeeds. RENAME calls it before deleting its destination.
    void ensure_room_to_reinsert() const;
    // Adds key -> id; nothing when the key is already present.
    void insert(std::string_view key, std::uint64_t id);
    // Removes the key's entry when present.
    void erase(std::string_view key) noexcept;
    // The entry of `key`, when it holds old_id, now holds new_id.
    void rewrite_id(std::string_view key, std::uint64_t old_id, std::uint64_t new_id) noexcept;
    void clear() noexcept;
    // Exchanges the entries with `other`; afterwards each index reads key bytes from its own
    // keyspace's storage (mine, theirs), which the caller swaps at the same time.
    void swap_entries(KeyIndex& other, const KeyspaceStorage* mine, const KeyspaceStorage* theirs) noexcept;

    std::uint64_t entries() const noexcept;
    // Bytes the memory report counts for the index object and the buckets it holds
    // (real-time: without the rest of its arena, see arena_bytes()).
    std::uint64_t allocated_bytes() const noexcept;
    // Real-time only: the arena's allocated bytes not already in allocated_bytes().
    std::uint64_t arena_bytes() const noexcept;
    // Real-time only: the arena's whole allocated bytes (0 for classic).
    std::uint64_t arena_pool_bytes() const noexcept;

    void check_invariants() const { index_.check_invariants(); }

private:
    Selectable index_;
};

}  // namespace skelda::core
