/*
 * Builds and clears a Store, numbers its mutations, and measures its memory in two ways. The
 * constructor hands the memory ceiling and the script heaps callbacks that lead back to
 * tracked_usage(), the cheap sum of running figures. memory_report() reaches the same total by
 * walking the keys, and check_invariants() throws when the two differ. Code that resizes a value
 * must therefore report its size before and after, as optimize() does.
 */
#include "store/store.h"

#include <chrono>
#include <limits>
#include <stdexcept>

#include "foundation/memory_resource.h"
#include "store/value_dispatch.h"

namespace skelda::core {

namespace {

// What the ceiling compares: the data and the script engines' heaps.
std::uint64_t store_usage(void* user) {
    const Store* store = static_cast<const Store*>(user);
    return store->tracked_usage() + store->script_heaps().total();
}

// Data alone: this goes to the script heaps' own accounting, while store_usage adds the heaps'
// total for the ceiling.
std::uint64_t data_usage(const void* user) { return static_cast<const Store*>(user)->tracked_usage(); }

}  // namespace

// ---------------------------------------------------------------- lifecycle

Store::Store(StoreOptions o)
    : options(o),
      zset_options(make_zset_options(o)),
      memory_ceiling_{o.maxmemory, nullptr, nullptr},
      keyspace_(make_hash_options(o), make_list_options(o), make_set_options(o), make_array_options(o),
                o.string_encoding,
                o.real_time ? MemberIndexImplementation::realtime : MemberIndexImplementation::classic,
                o.real_time || o.hash_implementation == HashImplementation::rt) {
    const double e = o.packed_zset_merge_exponent;
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too.
    if (!(e >= 0.0 && e <= 1.0)) throw std::invalid_argument(kBadMergeExponent);
    // The ceiling was initialised with null callbacks; they are set in the body, once the keyspace
    // and TTL set they read exist. Keeping a raw this is sound because a Store cannot be copied or
    // assigned.
    memory_ceiling_.user = this;
    memory_ceiling_.usage = &store_usage;
    script_heaps_.engine_limit = o.script_memory_bytes;
    script_heaps_.shared_limit = o.maxmemory;
    script_heaps_.data_user = this;
    script_heaps_.data_usage = &data_usage;
    // Comes after the wiring above, since usage is measured through those callbacks.
    memory_ceiling_.ensure_current_fits();
    reset_replication_identity();
}

Store::~Store() = default;

void Store::clear() {
    // Counted here because fire_keyspace_cleared() does not count. The hook runs while the keys
    // are still present. The kept lookup must go, as find_ref() would read the type at its id
    // without checking that the key still exists; expiries go for the same reason, being held by
    // key id. The replication identity stays.
    ++key_change_count_;
    fire_keyspace_cleared();
    forget_lookup();
    keyspace_.clear();
    ttl_.clear_all();
    value_bytes_ = 0;
}

std::uint64_t Store::now_ms() const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Rounds down: 1,999,999 ns gives 1 ms.
    return static_cast<std::uint64_t>(ns) / 1000000u;
}

void Store::reset_replication_identity() {
    const ReplicationId id = make_replication_id();
    replication_writer_ = make_replication_writer();
    // Offset 0, no Kafka offset yet, and a known digest starting at 0, so later batches fold into
    // it.
    identity_ = ReplicationIdentity{id, 0, -1, true, 0, true};
}

std::uint64_t Store::next_replication_offset() {
    // Data without a history gets one first, so its first mutation is numbered 1.
    if (!identity_.present) reset_replication_identity();
    // Checked before the increment: at the maximum the offset stays put instead of wrapping to 0.
    if (identity_.offset == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("replication offset exhausted");
    }
    return ++identity_.offset;
}

// ---------------------------------------------------------------- memory

std::uint64_t Store::tracked_usage() const {
    // Value bytes are reported to the keyspace's running sum or to the Store's
    // (note_value_bytes of either); only their sum has a meaning.
    return keyspace_.structure_bytes() + ttl_.allocated_bytes() + detail::blob_pool_resource().in_use +
           keyspace_.value_bytes() + value_bytes_;
}

MemoryReport Store::memory_report() const {
    MemoryReport r;
    r.realtime_hash_index_pool_bytes = keyspace_.hash_arena_pool_bytes();
    r.realtime_keyspace_index_pool_bytes = keyspace_.key_index().arena_pool_bytes();
    // Each value's own bytes, walked once per key.
    const std::uint64_t n = keyspace_.size();
    // Key ids run from 0 to the key count minus one without gaps, so counting visits each key
    // once.
    for (std::uint64_t id = 0; id < n; ++id) {
        const KeyType type = keyspace_.type_at(id);
        if (type == KeyType::string) continue;
        r.total += detail::value_memory_bytes(type, keyspace_.slot_at(id));
        r.reclaimable += detail::value_reclaimable_bytes(type, keyspace_.slot_at(id));
        r.hash_heap_allocated_bytes += detail::value_hash_heap_bytes(type, keyspace_.slot_at(id));
    }
    // From here the terms match those of tracked_usage(); a term added to one must be added to the
    // other or invariant (3) fails.
    r.total += ttl_.allocated_bytes();
    r.total += keyspace_.structure_bytes();
    const auto& pool = detail::blob_pool_resource();
    r.blob_pool_requested_bytes = pool.requested;
    r.blob_pool_capacity_bytes = pool.upstream.bytes;
    // The comparison guards the unsigned subtraction: capacity 4096 with 3000 requested gives
    // 1096, and with 5000 requested gives 0 rather than a huge number.
    r.blob_pool_fragmentation_bytes =
        pool.upstream.bytes > pool.requested ? pool.upstream.bytes - pool.requested : 0;
    r.blob_pool_live_allocations = pool.live;
    r.blob_pool_upstream_allocations = pool.upstream.allocations;
    r.total += pool.in_use;  // the pool's free blocks are an idle reserve, not stored data
    r.reclaimable += keyspace_.storage().dead_bytes;
    return r;
}

StoreMemoryStats Store::memory_stats() const {
    StoreMemoryStats s;
    const std::uint64_t n = keyspace_.size();
    for (std::uint64_t id = 0; id < n; ++id) {
        const KeyType type = keyspace_.type_at(id);
        if (type == KeyType::zset) {
            ++s.zset_count;
            // Every form's bytes, the small blob included (the keyspace figures count it with the
            // blob pool, so value_memory_bytes leaves it out).
            s.zset_value_bytes +=
                detail::zset_in(keyspace_.slot_at(id)).memory_stats(&zset_options).total_allocated_bytes;
        } else if (type == KeyType::packed_zset) {
            ++s.packed_zset_count;
            s.zset_value_bytes += detail::value_memory_bytes(type, keyspace_.slot_at(id));
        }
    }
    s.key_count = n;
    s.keyspace_bytes = keyspace_.structure_bytes();
    s.total_bytes = s.keyspace_bytes + s.zset_value_bytes;
    return s;
}

std::optional<std::uint64_t> Store::optimize(std::string_view key, double target) {
    const auto id = keyspace_.find_id(key);
    if (!id) return std::nullopt;
    const KeyType type = keyspace_.type_at(*id);
    KeyObjectSlot& slot = keyspace_.slot_at(*id);
    // Measured before compaction, because the old size cannot be recovered afterwards.
    const std::uint64_t before = detail::value_memory_bytes(type, slot);
    const auto saved = detail::optimize_value(type, slot, target);
    // Keeps the running sum in step: a value going from 1000 to 700 bytes lowers it by 300. No key
    // change is counted and no hook fires.
    keyspace_.note_value_bytes(before, detail::value_memory_bytes(type, slot));
    return saved;
}

// ---------------------------------------------------------------- invariants

void Store::check_invariants() const {
    keyspace_.check_invariants();
    ttl_.check_invariants();
    const std::uint64_t n = keyspace_.size();
    bool ok = true;
    ttl_.entries().for_each([&](const TtlEntry& e) {
        // The visitor only records a failure and the throw follows the walk. With 5 keys the
        // highest valid id is 4, so an expiry for id 5 fails.
        if (e.key_id.value() >= n) ok = false;
    });
    if (!ok) throw std::logic_error("Store invariant: (2) expiry of a key id past the key count");
    // Costs a walk over all keys, unlike tracked_usage() alone.
    if (tracked_usage() != memory_report().total) {
        throw std::logic_error("Store invariant: (3) tracked usage differs from the memory report");
    }
}

ScriptHeapUsage& script_heaps_of(Store& store) noexcept { return store.script_heaps(); }

}  // namespace skelda::core
