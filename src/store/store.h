#pragma once
// The whole database of one server: options, memory ceiling, keyspace, TTL
// set, change hooks and replication identity. Every
// path (RESP, binary protocol, scripts, replication) calls the operations
// below and nothing underneath. A request finds its key once: lookup()
// expires a due key and keeps the key's id and type for the operations the
// request then calls on it.
//
// Invariants (check_invariants checks exactly these):
//   (1) the keyspace and the TTL set satisfy their own invariants;
//   (2) every key id in the TTL set is below the key count;
//   (3) tracked_usage() equals memory_report().total.
//
// Memory: with a limit set, the ceiling's usage is tracked_usage(), which
// costs O(1): the store's own structures report their capacity directly and
// the bytes held by values are kept as a running sum that every operation
// updates from the touched value's size before and after. memory_report()
// walks every key and is the reference the running sum is checked against.
//
// Failure: an operation that throws MaxMemoryExceeded leaves what it already
// did (as the command layer expects), but never half a key: creation rolls
// back, deletion secures what it needs before changing anything, and RENAME
// and COPY build the new state before they remove the destination.

#include <array>
#include <iosfwd>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/memory.h"
#include "foundation/script_heap.h"
#include "persistence/snapshot_format.h"
#include "store/keyspace.h"
#include "store/store_options.h"
#include "store/string_encoding.h"
#include "store/ttl_set.h"
#include "store/zset_slot.h"           // sorted sets: see the marked block in Store
#include "types/packed/packed_zset.h"  // packed sorted sets: see the marked block in Store
#include "types/array/array.h"         // arrays: see the marked block in Store
#include "types/set/set.h"             // sets: see the marked block in Store
#include "types/list/list.h"           // lists: see the marked block in Store
#include "types/hash/hash.h"           // hashes: see the marked block in Store

namespace skelda::core {

// 16 random bytes naming one replication history; all zero means none.
struct ReplicationId {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const ReplicationId&, const ReplicationId&) = default;

    bool empty() const noexcept {
        for (const std::uint8_t b : bytes) {
            if (b != 0) return false;
        }
        return true;
    }
    // 32 lower-case hex digits, byte 0 first, high nibble first.
    std::string hex() const {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text(32, '0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            text[2 * i] = kDigits[bytes[i] >> 4];
            text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
        }
        return text;
    }
};

// The history a Store's data follows: `id` names it, `offset` counts its mutations applied here,
// `kafka_offset` is the last Kafka offset acknowledged (-1 none). Without `present` the data
// follows no history yet (a follower then adopts its upstream's).
//
// `digest` tells two histories of one lineage apart where their offsets agree: every completed
// batch folds its last offset and the token of the process that wrote it into the digest, so a
// leader restarted from an older snapshot that writes up to the same offset again reaches
// another digest. Without `digest_known` (data saved before the digest existed, or followed from
// an upstream that had none) nothing can be told from it.
struct ReplicationIdentity {
    ReplicationId id{};
    std::uint64_t offset = 0;
    std::int64_t kafka_offset = -1;
    bool present = false;
    std::uint64_t digest = 0;
    bool digest_known = false;
    friend bool operator==(const ReplicationIdentity&, const ReplicationIdentity&) = default;
};

// A fresh random id (libsodium's generator, initialised once per process); throws
// std::runtime_error "libsodium initialization failed" when that initialisation failed.
ReplicationId make_replication_id();
// A fresh random writer token (see Store::replication_writer); throws as make_replication_id.
std::uint64_t make_replication_writer();

// The digest after a batch ending at `last_offset`, written by `writer`, on top of `digest`.
std::uint64_t fold_replication_digest(std::uint64_t digest, std::uint64_t writer,
                                      std::uint64_t last_offset) noexcept;

// The ten counters of Store::memory_report().
struct MemoryReport {
    std::uint64_t total = 0;
    std::uint64_t reclaimable = 0;
    std::uint64_t hash_heap_allocated_bytes = 0;
    std::uint64_t blob_pool_requested_bytes = 0;
    std::uint64_t blob_pool_capacity_bytes = 0;
    std::uint64_t blob_pool_fragmentation_bytes = 0;
    std::uint64_t blob_pool_live_allocations = 0;
    std::uint64_t blob_pool_upstream_allocations = 0;
    std::uint64_t realtime_hash_index_pool_bytes = 0;
    std::uint64_t realtime_keyspace_index_pool_bytes = 0;
};

// Store::memory_stats(): a summary over sorted sets.
struct StoreMemoryStats {
    std::uint64_t reserved0 = 0;
    std::uint64_t zset_count = 0;
    std::uint64_t packed_zset_count = 0;
    std::uint64_t key_count = 0;
    std::uint64_t keyspace_bytes = 0;
    std::uint64_t reserved1 = 0;
    std::uint64_t reserved2 = 0;
    std::uint64_t zset_value_bytes = 0;
    std::uint64_t total_bytes = 0;
};

struct ClaimResult {
    bool claimed = false;
    bool wrong_type = false;
    std::optional<std::string> value;
};

enum class RenameResult : std::uint8_t { moved = 0, no_source = 1, destination_exists = 2 };
enum class CopyResult : std::uint8_t { copied = 0, no_source = 1, destination_exists = 2, same_key = 3 };

// Condition flags of Store::expire_at_ms.
inline constexpr std::uint32_t kExpireNx = 1;
inline constexpr std::uint32_t kExpireXx = 2;
inline constexpr std::uint32_t kExpireGt = 4;
inline constexpr std::uint32_t kExpireLt = 8;

inline constexpr const char* kBadMergeExponent = "packed zset merge exponent must be between 0 and 1";

using KeyChangedHook = void (*)(void* user, std::string_view key);
using KeyspaceClearedHook = void (*)(void* user);

// Finite double of the whole text (general format); no sign "+", spaces,
// hex floats, infinities or NaN.
std::optional<double> parse_double(std::string_view text);

class Store {
public:
    explicit Store(StoreOptions options);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // ---- lifecycle ----
    void clear();
    std::uint64_t now_ms() const;

    // ---- memory ----
    MemoryReport memory_report() const;
    StoreMemoryStats memory_stats() const;
    // Bytes saved by compacting the key's value; empty for an absent key, a string or an array.
    std::optional<std::uint64_t> optimize(std::string_view key, double target);
    // The usage the ceiling measures: equal to memory_report().total, in O(1).
    std::uint64_t tracked_usage() const;
    // Value types report each change of a value's own bytes (before, after).
    void note_value_bytes(std::uint64_t before, std::uint64_t after) {
        value_bytes_ = value_bytes_ - before + after;
    }

    // ---- keys ----
    Keyspace& keyspace() { return keyspace_; }
    const Keyspace& keyspace() const { return keyspace_; }
    const TtlSet& ttl() const { return ttl_; }
    std::optional<KeyType> type_of(std::string_view key) const {
        const auto ref = find_ref(key);
        return ref ? std::optional<KeyType>(ref->type) : std::nullopt;
    }
    bool exists(std::string_view key) const { return find_ref(key).has_value(); }
    // The type of a key of a multi-key request after its lazy expiry, in one probe; none when
    // it is absent or was due (and is deleted now).
    std::optional<KeyType> live_type(std::string_view key, std::uint64_t now_ms) {
        const auto ref = live_ref(key, now_ms);
        return ref ? std::optional<KeyType>(ref->type) : std::nullopt;
    }
    bool erase_key(std::string_view key);
    // Deletes the keys that are there once the due ones are expired; the number deleted (a key
    // named twice counts once).
    std::uint64_t del(std::span<const std::string_view> keys, std::uint64_t now_ms);

    // ---- the request's key ----
    // A key's id and type, valid until the keyspace next changes.
    struct KeyRef {
        std::uint64_t id;
        KeyType type;
    };
    // The one probe of the key index a request makes for its key: a due key is deleted on the
    // way and is then absent. The answer is kept for the operations that name the key through
    // the same view (same bytes at the same address), which then do not probe again; it lapses
    // when a key is deleted or renamed, when an absent key may have been added, and at
    // forget_lookup, which whoever called lookup calls when the request ends.
    std::optional<KeyRef> lookup(std::string_view key);
    void forget_lookup() noexcept { held_.valid = false; }
    // Deletes the key of `id`; the caller has removed its expiry already.
    void erase_keyspace_at(std::uint64_t id);

    // ---- strings ----
    std::optional<EncodedStringView> get(std::string_view key) const;
    // GET of a key of a multi-key request: lazy expiry and the read in one probe.
    std::optional<EncodedStringView> get_live(std::string_view key, std::uint64_t now_ms) {
        const auto ref = live_ref(key, now_ms);
        if (!ref || ref->type != KeyType::string) return std::nullopt;
        return keyspace_.string_view_of(keyspace_.string_at(ref->id));
    }
    // A string value and the page block its tail has to itself (null when it shares one or has
    // none): a reply may send such a tail from where it lies while it holds the block.
    struct StoredString {
        EncodedStringView view;
        const PageBlock* block = nullptr;
    };
    std::optional<StoredString> get_stored(std::string_view key) const {
        const auto ref = find_ref(key);
        if (!ref || ref->type != KeyType::string) return std::nullopt;
        const StringValue& value = keyspace_.string_at(ref->id);
        return StoredString{keyspace_.string_view_of(value), keyspace_.own_tail_block(value)};
    }
    std::optional<StoredString> get_live_stored(std::string_view key, std::uint64_t now_ms) {
        const auto ref = live_ref(key, now_ms);
        if (!ref || ref->type != KeyType::string) return std::nullopt;
        const StringValue& value = keyspace_.string_at(ref->id);
        return StoredString{keyspace_.string_view_of(value), keyspace_.own_tail_block(value)};
    }
    std::string getrange(std::string_view key, long long start, long long end) const;
    std::optional<std::size_t> strlen(std::string_view key) const;
    void set(std::string_view key, std::string_view value);
    void set_keep_ttl(std::string_view key, std::string_view value);
    bool set_nx(std::string_view key, std::string_view value);
    std::optional<std::string> get_del(std::string_view key);
    std::optional<std::string> get_set(std::string_view key, std::string_view value);
    // Expires every key due at now_ms first, then writes all pairs only when none of the keys
    // exists; without a time no key counts as due.
    bool mset_nx(std::span<const std::pair<std::string_view, std::string_view>> pairs,
                 std::uint64_t now_ms = 0);
    std::optional<std::size_t> append(std::string_view key, std::string_view bytes);
    std::optional<std::size_t> setrange(std::string_view key, std::size_t offset, std::string_view bytes);
    std::optional<long long> incr_by(std::string_view key, long long delta);
    std::optional<long long> incr_expire(std::string_view key, unsigned long when_ms, unsigned long now_ms);
    std::optional<long long> incr_bound(std::string_view key, long long delta, long long bound);
    std::optional<long long> decr_positive(std::string_view key);
    std::optional<std::string> incr_by_float(std::string_view key, double delta);
    bool compare_and_set(std::string_view key, std::string_view expected, std::string_view value);
    bool compare_and_delete(std::string_view key, std::string_view expected);
    ClaimResult claim(std::string_view key, std::string_view other_key, std::string_view value,
                      unsigned long when_ms, unsigned long now_ms);

    // ---- expiry ----
    bool purge_if_expired(std::string_view key, std::uint64_t now_ms);
    std::uint64_t active_expire(std::uint64_t now_ms, std::uint64_t max);
    bool expire_at_ms(std::string_view key, std::uint64_t when_ms, std::uint64_t now_ms, std::uint32_t flags);
    std::int64_t pttl_ms(std::string_view key, std::uint64_t now_ms) const;
    std::int64_t expiretime_ms(std::string_view key) const;
    bool persist(std::string_view key);
    bool compare_and_expire(std::string_view key, std::string_view expected, std::uint64_t when_ms,
                            std::uint64_t now_ms);
    std::uint64_t touch(std::span<const std::string_view> keys, std::uint64_t now_ms);
    // How many of the keys exist once the due ones are expired (a key named twice counts twice).
    std::uint64_t count_live(std::span<const std::string_view> keys, std::uint64_t now_ms);

    // ---- key operations ----
    RenameResult rename(std::string_view source, std::string_view destination, bool no_overwrite,
                        std::uint64_t now_ms);
    CopyResult copy(std::string_view source, std::string_view destination, bool replace,
                    std::uint64_t now_ms);
    // Calls visit(key, KeyType) for each examined key that is not due; returns the next cursor.
    template <class Visit>
    std::uint64_t scan(std::uint64_t cursor, std::uint64_t count, Visit&& visit) const {
        const bool any_ttl = !ttl_.empty();
        const std::uint64_t now = any_ttl ? now_ms() : 0;
        return keyspace_.scan(cursor, count, [&](std::uint64_t id, std::string_view key, KeyType type) {
            if (any_ttl) {
                const auto deadline = ttl_.expiry(id);
                if (deadline && *deadline <= now) return;
            }
            visit(key, type);
        });
    }
    std::optional<std::string> random_key(std::uint64_t now_ms, std::uint64_t r);
    std::uint64_t dbsize(std::uint64_t now_ms);

    // ---- replication identity ----
    void reset_replication_identity();
    std::uint64_t next_replication_offset();

    // ==== sorted sets (store_zset.cpp) =============================================================
    // Readers and removers treat a key of another type like a missing key; a write that would have
    // to create a sorted set over another type throws std::logic_error (callers type-check first).
    // Every removal that changes a key calls the key-changed hook once and deletes a key whose set
    // became empty; no operation leaves an empty sorted set behind, also when it throws part-way.
    ZSet* find_zset(std::string_view key);
    const ZSet* find_zset(std::string_view key) const;
    // A read may build a set's position caches lazily; whoever walks a set found through
    // find_zset reports the change of zset_lazy_cache_bytes so the memory figures stay exact.
    void note_zset_read(const ZSet& set, std::uint64_t lazy_bytes_before) const;

    std::optional<double> zscore(std::string_view key, std::string_view member) const;
    std::uint64_t zcard(std::string_view key) const;
    std::optional<std::uint64_t> zrank(std::string_view key, std::string_view member) const;
    std::optional<std::uint64_t> zrevrank(std::string_view key, std::string_view member) const;
    std::uint64_t zcount(std::string_view key, double min, bool min_exclusive, double max,
                         bool max_exclusive) const;
    std::vector<ZSetRangeEntry> zrange(std::string_view key, std::int64_t start, std::int64_t stop) const;
    std::uint64_t zrange_size(std::string_view key, std::int64_t start, std::int64_t stop) const;
    std::optional<ZSetMemoryStats> zset_memory_stats(std::string_view key) const;

    // Applies the items in order. Changes applied before an exception stay and are announced
    // through the key-changed hook; a key this call created is removed again while still empty.
    ZAddResult zadd(std::string_view key, std::span<const ZAddItem> items, ZAddOptions options);
    ZAddResult zadd(std::string_view key, double score, std::string_view member);
    std::uint64_t zrem(std::string_view key, std::span<const std::string_view> members);
    std::uint64_t zremrangebyscore(std::string_view key, double min, bool min_exclusive, double max,
                                   bool max_exclusive);
    std::uint64_t zremrangebyrank(std::string_view key, std::int64_t start, std::int64_t stop);
    // Up to `count` lowest entries ascending, or with from_max the highest descending.
    std::vector<ZPopEntry> zpop(std::string_view key, std::uint64_t count, bool from_max);
    // Trims scores <= cutoff, then adds the member and sets the expiry unless the set still holds
    // max_size members; true when the member was added.
    bool zwindow(std::string_view key, double score, double cutoff, std::int64_t max_size,
                 std::string_view member, std::uint64_t deadline_ms, std::uint64_t now_ms);

    // The weighted union / intersection of the sources, stored under `destination` as a standard
    // sorted set (deleted when empty). The result is built completely before the destination is
    // touched; on NaN nothing is written. `weights` is empty or holds one weight per key.
    ZSetStoreResult zunionstore(std::string_view destination, std::span<const std::string_view> keys,
                                std::span<const double> weights, ZSetAggregate aggregate);
    ZSetStoreResult zinterstore(std::string_view destination, std::span<const std::string_view> keys,
                                std::span<const double> weights, ZSetAggregate aggregate);

    // Streaming reads: visitors get views into the set, valid until it is next changed. C is called
    // once with the number of entries that follow. Each returns the number visited.
    template <class F>
    std::uint64_t for_each_zset_entry(std::string_view key, F&& f) const {
        const ZSet* z = find_zset(key);
        if (z == nullptr) return 0;
        const std::uint64_t lazy = detail::zset_lazy_cache_bytes(*z);
        const std::uint64_t n = z->for_each_entry(f);
        note_zset_read(*z, lazy);
        return n;
    }
    template <class C, class F>
    std::uint64_t zrange_members_for_each_counted(std::string_view key, std::int64_t start, std::int64_t stop,
                                                  C&& count, F&& f) const {
        return zset_rank_walk<false>(key, start, stop, count,
                                     [&](std::string_view m, double, std::string_view) { f(m); });
    }
    template <class C, class F>
    std::uint64_t zrevrange_members_for_each_counted(std::string_view key, std::int64_t start,
                                                     std::int64_t stop, C&& count, F&& f) const {
        return zset_rank_walk<true>(key, start, stop, count,
                                    [&](std::string_view m, double, std::string_view) { f(m); });
    }
    template <class C, class F>
    std::uint64_t zrange_values_for_each_counted(std::string_view key, std::int64_t start, std::int64_t stop,
                                                 C&& count, F&& f) const {
        return zset_rank_walk<false>(key, start, stop, count,
                                     [&](std::string_view m, double s, std::string_view) { f(m, s); });
    }
    template <class C, class F>
    std::uint64_t zrevrange_values_for_each_counted(std::string_view key, std::int64_t start,
                                                    std::int64_t stop, C&& count, F&& f) const {
        return zset_rank_walk<true>(key, start, stop, count,
                                    [&](std::string_view m, double s, std::string_view) { f(m, s); });
    }
    template <class C, class F>
    std::uint64_t zrange_by_score_members_for_each_counted(std::string_view key, double min,
                                                           bool min_exclusive, double max, bool max_exclusive,
                                                           bool reverse, std::uint64_t offset,
                                                           std::optional<std::uint64_t> limit, C&& count,
                                                           F&& f) const {
        return zset_score_walk(key, min, min_exclusive, max, max_exclusive, reverse, offset, limit, count,
                               [&](std::string_view m, double, std::string_view) { f(m); });
    }
    template <class C, class F>
    std::uint64_t zrange_by_score_values_for_each_counted(std::string_view key, double min,
                                                          bool min_exclusive, double max, bool max_exclusive,
                                                          bool reverse, std::uint64_t offset,
                                                          std::optional<std::uint64_t> limit, C&& count,
                                                          F&& f) const {
        return zset_score_walk(key, min, min_exclusive, max, max_exclusive, reverse, offset, limit, count,
                               [&](std::string_view m, double s, std::string_view) { f(m, s); });
    }
    // The range replies' read: read(set) once with the standard sorted set at `key`; false, and
    // no call, when the key holds none. The position caches the read builds are accounted when it
    // ends, also by an exception.
    template <class F>
    bool read_zset(std::string_view key, F&& read) const {
        const ZSet* z = find_zset(key);
        if (z == nullptr) return false;
        struct NoteRead {
            const Store& store;
            const ZSet& set;
            std::uint64_t lazy;
            ~NoteRead() { store.note_zset_read(set, lazy); }
        } note{*this, *z, detail::zset_lazy_cache_bytes(*z)};
        read(*z);
        return true;
    }
    // f(optional score) once per requested member, in order; the key is looked up once.
    template <class F>
    std::uint64_t zmscore_for_each(std::string_view key, std::span<const std::string_view> members,
                                   F&& f) const {
        const ZSet* z = find_zset(key);
        for (const std::string_view m : members) f(z == nullptr ? std::optional<double>() : z->score(m));
        return members.size();
    }
    // f(member, score) for up to `count` entries from `cursor` in stored order; the next cursor,
    // 0 when the walk is complete or the key holds no sorted set.
    template <class F>
    std::uint64_t zscan(std::string_view key, std::uint64_t cursor, std::uint64_t count, F&& f) const {
        const ZSet* z = find_zset(key);
        return z == nullptr ? 0 : z->scan(cursor, count, f);
    }
    // ==== end of sorted sets =======================================================================

    // ==== packed sorted sets (store_packed_zset.cpp) ===============================================
    // Callers expire due keys, refuse keys of another type (WRONGTYPE) and prefixes of another kind
    // first. A packed key exists exactly while its set has members: writes create a key only for a
    // non-empty set and delete a key whose set became empty, also when they stop on an exception;
    // a write that changed a key calls the key-changed hook (on an exception part-way, always).
    static PackedZSet* packed_zset_in(const KeyObjectSlot& slot) noexcept {
        PackedZSet* set;
        std::memcpy(&set, slot.bytes, sizeof set);
        return set;
    }
    // Bytes a packed set holds outside the keyspace: its object and everything it owns.
    static std::uint64_t packed_zset_value_bytes(const PackedZSet& set) noexcept {
        return set.allocated_bytes() + sizeof(PackedZSet);
    }
    PackedZSet* find_packed_zset(std::string_view key);
    const PackedZSet* find_packed_zset(std::string_view key) const;
    // For the standard operations that accept packed sources: f(canonical text, score) for every
    // entry of the key's packed set in ascending order; false when the key holds none.
    template <class F>
    bool for_each_packed_zset_entry(std::string_view key, F&& f) const {
        const PackedZSet* set = find_packed_zset(key);
        if (set == nullptr) return false;
        for (const PackedZSetEntry& e : set->range_by_rank(0, -1, false))
            f(std::string_view(e.member), e.score);
        return true;
    }

    std::optional<PackedZSetKind> packed_zset_kind(std::string_view key) const;
    std::uint64_t packed_zcard(std::string_view key) const;
    PackedZSetLookup packed_zscore(std::string_view key, PackedZSetKind kind, std::string_view member) const;
    PackedZSetRankLookup packed_zrank(std::string_view key, PackedZSetKind kind, std::string_view member,
                                      bool reverse) const;
    std::uint64_t packed_zcount(std::string_view key, double min, bool min_exclusive, double max,
                                bool max_exclusive) const;
    std::vector<PackedZSetEntry> packed_zrange_by_rank(std::string_view key, long long start, long long stop,
                                                       bool reverse) const;
    std::vector<PackedZSetEntry> packed_zrange_by_score(std::string_view key, double min, bool min_exclusive,
                                                        double max, bool max_exclusive, bool reverse,
                                                        std::size_t offset,
                                                        std::optional<std::size_t> count) const;
    PackedZSetScanResult packed_zscan(std::string_view key, std::size_t cursor, std::size_t count) const;
    std::optional<PackedZSetMemoryStats> packed_zset_memory_stats(std::string_view key) const;

    PackedZSetAddResult packed_zadd(std::string_view key, PackedZSetKind kind,
                                    std::span<const PackedZSetAddItem> items, PackedZSetAddOptions options);
    PackedZSetRemoveResult packed_zrem(std::string_view key, PackedZSetKind kind,
                                       std::span<const std::string_view> members);
    std::uint64_t packed_zremrangebyscore(std::string_view key, double min, bool min_exclusive, double max,
                                          bool max_exclusive);
    std::uint64_t packed_zremrangebyrank(std::string_view key, long long start, long long stop);
    std::vector<PackedZSetEntry> packed_zpop(std::string_view key, std::size_t count, bool highest);

    // Sources may be standard and packed sorted sets of any kind; member texts are taken through
    // the destination's kind (7 and 007 are one member). The result replaces the destination only
    // once it is complete and its value object allocated.
    PackedZSetStoreResult packed_zunionstore(std::string_view destination, PackedZSetKind kind,
                                             std::span<const std::string_view> sources,
                                             std::span<const double> weights, ZSetAggregate aggregate);
    PackedZSetStoreResult packed_zinterstore(std::string_view destination, PackedZSetKind kind,
                                             std::span<const std::string_view> sources,
                                             std::span<const double> weights, ZSetAggregate aggregate);

    // Snapshot records of kSectionPackedZSet: the payload of the packed key with id `id`, and the
    // loading of one record (snapshot::snapshot_error for a damaged record or a key already present).
    void save_packed_zset_payload(std::uint64_t id, snapshot::Writer& writer) const;
    void load_packed_zset_payload(std::string_view payload, std::uint64_t& keys_loaded,
                                  std::uint64_t& members_loaded);

private:
    // Running sum, then deletion of an emptied key or the hook.
    void settle_packed_write(std::string_view key, PackedZSet& set, std::uint64_t bytes_before, bool changed);
    // Moves `set` into a new value object under the absent key.
    void place_packed_zset(std::string_view key, PackedZSet&& set);
    // Replaces whatever `destination` holds by `set` (deletes it when the set is empty).
    void store_packed_zset_result(std::string_view destination, PackedZSet&& set);

public:
    // ==== end of packed sorted sets ================================================================

    // ==== hashes (store_hash.cpp) ====
    // Readers and removers treat a missing key and a key of another type alike (callers answer
    // WRONGTYPE first). A write creates the key when needed, with the implementation the command
    // names, else real-time under --real-time, else --hash-implementation; a key it created and
    // left empty on an exception is removed again. Every write that took effect calls the
    // key-changed hook, also when it stopped part-way on an exception; a hash that became empty
    // is deleted with its key (whose deletion calls the hook).
    HashContext& hash_context();
    Hash* find_hash(std::string_view key);
    const Hash* find_hash(std::string_view key) const;

    bool hexists(std::string_view key, std::string_view field) const;
    std::uint64_t hlen(std::string_view key) const;
    std::optional<EncodedStringView> hget(std::string_view key, std::string_view field) const;
    std::uint64_t hstrlen(std::string_view key, std::string_view field) const;
    std::optional<HashMemoryStats> hash_memory_stats(std::string_view key) const;

    int hset(std::string_view key, std::string_view field, std::string_view value,
             std::optional<HashImplementation> implementation = std::nullopt);
    std::uint64_t hset_many(std::string_view key,
                            std::span<const std::pair<std::string_view, std::string_view>> pairs,
                            std::optional<HashImplementation> implementation = std::nullopt);
    int hsetnx(std::string_view key, std::string_view field, std::string_view value,
               std::optional<HashImplementation> implementation = std::nullopt);
    std::optional<std::int64_t> hincrby(std::string_view key, std::string_view field, std::int64_t increment,
                                        std::optional<HashImplementation> implementation = std::nullopt);
    std::optional<std::string> hincrbyfloat(std::string_view key, std::string_view field, double increment,
                                            std::optional<HashImplementation> implementation = std::nullopt);
    // True when set, false when not, none when the current value is not a float.
    std::optional<bool> hash_set_if_greater(std::string_view key, std::string_view field, double score,
                                            std::string_view value);

    bool hdel(std::string_view key, std::string_view field);
    std::uint64_t hdel_many(std::string_view key, std::span<const std::string_view> fields);
    bool hash_compare_and_delete(std::string_view key, std::string_view field, std::string_view expected);

    // f(optional EncodedStringView) once per requested field, in order.
    template <class F>
    void hash_mget(std::string_view key, std::span<const std::string_view> fields, F&& f) const {
        const Hash* h = find_hash(key);
        for (const std::string_view field : fields)
            f(h == nullptr ? std::optional<EncodedStringView>() : h->get(field));
    }
    template <class F>
    void hash_for_each(std::string_view key, F&& f) const {
        if (const Hash* h = find_hash(key)) h->for_each(f);
    }
    // size(n) once (not called for a missing key), then f(field, value) for every field.
    template <class S, class F>
    bool hash_for_each_sized(std::string_view key, S&& size, F&& f) const {
        const Hash* h = find_hash(key);
        if (h == nullptr) return false;
        size(h->size());
        h->for_each(f);
        return true;
    }
    template <class F>
    bool hash_at(std::string_view key, std::uint64_t position, F&& f) const {
        const Hash* h = find_hash(key);
        return h != nullptr && h->at(position, f);
    }
    // Visits the count (0 = 10) positions just below the cursor (0: the top), ascending;
    // visit(field, value) for those whose field passes match. The next cursor, 0 at the end.
    // Both forms keep positions dense and only move passed fields down (scan_cursor.h), and a
    // change of form keeps every position, so a field present for a whole scan is visited.
    template <class M, class F>
    std::uint64_t hscan(std::string_view key, std::uint64_t cursor, std::uint64_t count, M&& match,
                        F&& visit) const {
        const Hash* h = find_hash(key);
        if (h == nullptr) return 0;
        const ScanWindow w = descending_scan_window(cursor, h->size(), count);
        for (std::uint64_t p = w.first; p < w.end; ++p) {
            h->at(p, [&](std::string_view field, EncodedStringView value) {
                if (match(field)) visit(field, value);
            });
        }
        return w.next();
    }

    // Snapshot records of kSectionHash: the payload after the key of the hash key with id `id`, and
    // the loading of one record's remainder under `key` (snapshot::snapshot_error for a damaged
    // record or a key already present; nothing is left behind on failure).
    void save_hash_payload(std::uint64_t id, snapshot::Writer& writer, bool accelerators) const;
    void load_hash_payload(std::string_view key, snapshot::Reader& reader, bool accelerators_accepted,
                           bool has_implementation_byte);

private:
    HashImplementation hash_implementation_for(std::optional<HashImplementation> named) const {
        if (named) return *named;
        if (options.real_time) return HashImplementation::rt;
        return options.hash_implementation;
    }
    // Finds or creates the hash, runs op(hash) and settles: running sum, rollback of a created key
    // left empty, the hook when `changed(result)` or when an exception stopped a write part-way.
    template <class Op>
    auto hash_write(std::string_view key, std::optional<HashImplementation> implementation, Op&& op);
    void settle_hash_removal(std::string_view key, Hash& hash, std::uint64_t bytes_before,
                             std::uint64_t removed);

    HashContext hash_context_{};
    bool hash_context_ready_ = false;

public:
    // ==== end of hashes ====

    // ==== lists (store_list.cpp) ====
    // Callers refuse keys of another type first (WRONGTYPE); the readers and removers treat one
    // like a missing key, and lpush, rpush and lmove throw std::logic_error rather than create a
    // list over it. A list key exists exactly while its list holds an element. Every change calls
    // the key-changed hook once per changed key, also when it stops part-way on an exception
    // (values pushed, removals made before the failure stay); a key the failing call created and
    // left empty is removed again.
    static List* list_in(const KeyObjectSlot& slot) noexcept {
        List* list;
        std::memcpy(&list, slot.bytes, sizeof list);
        return list;
    }
    // Bytes a list holds outside the keyspace and the blob pool.
    static std::uint64_t list_value_bytes(const List& list) noexcept { return list.heap_bytes(); }
    List* find_list(std::string_view key);
    const List* find_list(std::string_view key) const;

    std::uint64_t lpush(std::string_view key, std::span<const std::string_view> values, bool only_existing,
                        std::optional<ListImplementation> implementation = std::nullopt);
    std::uint64_t rpush(std::string_view key, std::span<const std::string_view> values, bool only_existing,
                        std::optional<ListImplementation> implementation = std::nullopt);
    std::optional<std::string> lpop(std::string_view key);
    std::optional<std::string> rpop(std::string_view key);
    std::vector<std::string> lpop(std::string_view key, std::uint64_t count);
    std::vector<std::string> rpop(std::string_view key, std::uint64_t count);
    // The destination (and its growth) is secured before the source changes: a refusal leaves
    // both lists as they were.
    std::optional<std::string> lmove(std::string_view source, std::string_view destination, bool from_left,
                                     bool to_left,
                                     std::optional<ListImplementation> implementation = std::nullopt);
    std::vector<EncodedStringView> lrange(std::string_view key, std::int64_t start, std::int64_t stop) const;
    // count(n) once with the number of elements that follow, then f(EncodedStringView) for each.
    template <class C, class F>
    void lrange_for_each(std::string_view key, std::int64_t start, std::int64_t stop, C&& count,
                         F&& f) const {
        const List* list = find_list(key);
        std::uint64_t first = 0, n = 0;
        if (list != nullptr) list_range_bounds(list->size(), start, stop, first, n);
        count(n);
        if (n != 0) list->for_range(first, n, f);
    }
    std::optional<EncodedStringView> lindex(std::string_view key, std::int64_t index) const;
    std::uint64_t llen(std::string_view key) const;
    enum class LsetResult { set, no_such_key, index_out_of_range };
    LsetResult lset(std::string_view key, std::int64_t index, std::string_view value);
    std::int64_t linsert(std::string_view key, bool before, std::string_view pivot, std::string_view value);
    std::uint64_t lrem(std::string_view key, std::int64_t count, std::string_view value);
    void ltrim(std::string_view key, std::int64_t start, std::int64_t stop);
    std::optional<ListMemoryStats> list_memory_stats(std::string_view key) const;

    // Clamps a signed inclusive range to a list of `size`; n = 0 when it is empty.
    static void list_range_bounds(std::uint64_t size, std::int64_t start, std::int64_t stop,
                                  std::uint64_t& first, std::uint64_t& n) noexcept;

private:
    std::uint64_t list_push(std::string_view key, std::span<const std::string_view> values,
                            bool only_existing, std::optional<ListImplementation> implementation,
                            bool at_front);
    std::optional<std::string> list_pop_one(std::string_view key, bool at_front);
    std::vector<std::string> list_pop_many(std::string_view key, std::uint64_t count, bool at_front);
    // The list at the key, created empty with the implementation (or the Store's default).
    List& get_or_create_list(std::string_view key, std::optional<ListImplementation> implementation,
                             bool& created);
    // Running sum, then the deletion of an emptied key or the hook (when changed).
    void settle_list_write(std::string_view key, List& list, std::uint64_t bytes_before, bool changed);

public:
    // ==== end of lists ====

    // ==== sets (store_set.cpp) ====
    // A key holds a set exactly while its set has members. Readers treat a missing key and a key
    // of another type alike (absent); writes that would create a set over another type throw
    // std::logic_error kNotASetKey (callers expire due keys and answer WRONGTYPE first). Every
    // write that changed a key calls the key-changed hook, also when it stops on an exception
    // part-way, and deletes a key whose set became empty. The STORE forms build their result
    // completely before the destination is touched; SMOVE changes both sets or neither.
    static Set* set_in(const KeyObjectSlot& slot) noexcept {
        Set* set;
        std::memcpy(&set, slot.bytes, sizeof set);
        return set;
    }
    Set* find_set(std::string_view key);
    const Set* find_set(std::string_view key) const;

    std::uint64_t sadd(std::string_view key, std::span<const std::string_view> members);
    std::uint64_t srem(std::string_view key, std::span<const std::string_view> members);
    std::uint64_t scard(std::string_view key) const;
    bool sismember(std::string_view key, std::string_view member) const;
    std::optional<SetMemoryStats> set_memory_stats(std::string_view key) const;
    std::vector<std::string> sinter(std::span<const std::string_view> keys) const;
    std::uint64_t sintercard(std::span<const std::string_view> keys, std::uint64_t limit) const;
    std::vector<std::string> sunion(std::span<const std::string_view> keys) const;
    std::vector<std::string> sdiff(std::span<const std::string_view> keys) const;
    std::uint64_t sinterstore(std::string_view destination, std::span<const std::string_view> keys);
    std::uint64_t sunionstore(std::string_view destination, std::span<const std::string_view> keys);
    std::uint64_t sdiffstore(std::string_view destination, std::span<const std::string_view> keys);
    bool smove(std::string_view source, std::string_view destination, std::string_view member);
    std::optional<std::string> srandmember(std::string_view key) const;
    std::vector<std::string> srandmember(std::string_view key, std::uint64_t count, bool distinct) const;
    std::optional<std::string> spop(std::string_view key);
    std::vector<std::string> spop(std::string_view key, std::uint64_t count);
    // Snapshot load: places a loaded set under an absent key (an empty set is dropped).
    void place_loaded_set(std::string_view key, std::unique_ptr<Set> set);

    // on_result(bool) once per member, in order; the key is looked up once.
    template <class F>
    void smismember(std::string_view key, std::span<const std::string_view> members, F&& on_result) const {
        const Set* set = find_set(key);
        for (const std::string_view m : members) on_result(set != nullptr && set->contains(m));
    }
    // Visits positions downwards from just below the cursor (0: the top): match(member) for
    // each visited member, then emit(std::string) for those that matched, in ascending order.
    // Stops after `count` matched, after a budget of 10 x count visits (count when that
    // overflows) or at position 0. Returns the lowest position visited as the next cursor, 0 at
    // the end. At least one position is visited per call that has one to visit. Both forms only
    // move passed members down and a change of form keeps every position (scan_cursor.h), so a
    // member present for a whole scan is visited.
    template <class Match, class Emit>
    std::uint64_t sscan(std::string_view key, std::uint64_t cursor, std::uint64_t count, Match&& match,
                        Emit&& emit) const {
        const Set* set = find_set(key);
        if (set == nullptr) return 0;
        std::uint64_t top = descending_scan_top(cursor, set->size());
        if (top == 0) return 0;
        const std::uint64_t budget = count > ~std::uint64_t{0} / 10 ? count : count * 10;
        std::uint64_t visited = 0;
        // Kept aside and emitted in ascending order, like the other scans.
        thread_local std::vector<std::string> picked;
        picked.clear();
        do {
            --top;
            std::string member = set->member_at(top);
            if (match(std::string_view(member))) picked.push_back(std::move(member));
            ++visited;
        } while (top > 0 && visited < budget && picked.size() < count);
        for (auto it = picked.rbegin(); it != picked.rend(); ++it) emit(std::move(*it));
        picked.clear();
        return top;
    }
    // on_count(n), then on_member(EncodedStringView) for every member in storage order.
    template <class C, class F>
    void smembers_for_each(std::string_view key, C&& on_count, F&& on_member) const {
        const Set* set = find_set(key);
        const std::uint64_t n = set == nullptr ? 0 : set->size();
        on_count(n);
        for (std::uint64_t i = 0; i < n; ++i) on_member(set->at(i));
    }

private:
    // Running sum, then the deletion of an emptied key or the hook when `changed`.
    void settle_set_write(std::string_view key, const Set& set, std::uint64_t bytes_before, bool changed);
    // Replaces whatever `destination` holds by a new set of `members` (deletes it when empty).
    std::uint64_t store_set_result(std::string_view destination, const std::vector<std::string>& members);
    // Places a new set under the absent key; returns it.
    Set* place_set(std::string_view key, std::unique_ptr<Set> set);

public:
    // ==== end of sets ====

    // ==== arrays (store_array.cpp) ====
    // Each operation finds the key once (a due key is expired on the way). Readers treat a key of
    // another type like a missing key; a write over another type throws std::logic_error
    // (callers type-check first). Writes create a missing key with the implementation given; a
    // write that changed the array calls the key-changed hook once, also when it stops on an
    // exception part-way; a key it created that is still empty and unreserved when it fails is
    // removed again, so a failed write never leaves an empty array behind.
    static Array* array_in(const KeyObjectSlot& slot) noexcept {
        Array* array;
        std::memcpy(&array, slot.bytes, sizeof array);
        return array;
    }
    Array* find_array(std::string_view key);
    const Array* find_array(std::string_view key) const;
    std::optional<ArrayMemoryStats> array_memory_stats(std::string_view key) const;

    std::uint64_t arlen(std::string_view key) const;
    std::uint64_t arcount(std::string_view key) const;
    std::uint64_t arnext(std::string_view key) const;
    std::optional<EncodedStringView> arget(std::string_view key, std::uint64_t index) const;
    // f(optional<EncodedStringView>) once per index, in order.
    template <class F>
    void armget_for_each(std::string_view key, std::span<const std::uint64_t> indexes, F&& f) const {
        const Array* array = find_array(key);
        for (const std::uint64_t i : indexes) {
            f(array == nullptr ? std::optional<EncodedStringView>() : array->get_view(i));
        }
    }

    // Values at index, index + 1, ...; the number written.
    std::uint64_t arset(std::string_view key, std::uint64_t index, std::span<const std::string_view> values,
                        ArrayImplementation implementation);
    std::uint64_t armset(std::string_view key, std::span<const ArrayItem> items,
                         ArrayImplementation implementation);
    // Values at the insert cursor, advancing it once per value; the first index written.
    std::uint64_t arinsert(std::string_view key, std::span<const std::string_view> values,
                           ArrayImplementation implementation);
    void arseek(std::string_view key, std::uint64_t index, ArrayImplementation implementation);
    // Removes the indexes; deletes the key when the array is left empty and unreserved (also
    // when nothing was removed). The number removed; 0 for a missing key.
    std::uint64_t ardel(std::string_view key, std::span<const std::uint64_t> indexes);
    // Reserves a real-time array (created when missing).
    void arreserve(std::string_view key, std::uint64_t max_index, std::uint64_t values, std::uint64_t bytes);

    // Moves a loaded array under the absent key (snapshot load).
    void place_loaded_array(std::string_view key, Array&& array);
    // Snapshot array section: the record payload (key, then the array's payload) of the array
    // key with id `id`, and the loading of one record with the server's array options
    // (snapshot::snapshot_error for a damaged record or a key already present).
    void save_array_payload(std::uint64_t id, snapshot::Writer& writer) const;
    void load_array_payload(std::string_view payload, std::uint64_t& keys_loaded,
                            std::uint64_t& members_loaded);

private:
    struct ArrayTarget {
        Array* array = nullptr;
        bool created = false;
        std::uint64_t bytes_before = 0;
    };
    // The key's live array id, expiring a due key first.
    std::optional<std::uint64_t> live_array_id(std::string_view key);
    ArrayTarget array_for_write(std::string_view key, ArrayImplementation implementation);
    // The running sum, then the hook when something changed; a failed write's created, still
    // empty and unreserved key is rolled back without a hook.
    void settle_array_write(std::string_view key, const ArrayTarget& target, bool changed, bool failed);

public:
    // ==== end of arrays ====

    // ==== snapshots and loading (store_persistence.cpp) ====
    // The one entry of every snapshot load (persistence library): makes the Store's budget the
    // active one, calls the keyspace-cleared hook, and reads the native format or RDB by the
    // first five bytes. A Store that holds keys loads into a Store beside it and swaps the result
    // in only when the whole stream has loaded within the ceiling (live keys and loaded values
    // counted together), so a failed load leaves every key, expiry and the identity as they were.
    SnapshotLoadResult load(std::istream& in);
    // Replaces keys, expiries and (when present) the identity with the stream's; on failure the
    // keyspace and the expiries are empty and the identity unchanged.
    SnapshotLoadResult load_native(std::istream& in);
    // Writes the whole snapshot; snapshot::snapshot_error "snapshot write failed" when the stream
    // has failed by the end. Changes nothing and charges nothing.
    void save(std::ostream& out, bool accelerators) const;
    // Writes the snapshot durably: a new locked temporary file beside the target (O_EXCL |
    // O_NOFOLLOW, random name, persistence/snapshot_files.h), fsync, rename over the target, fsync
    // of the directory. A relative path is walked from the working directory without following
    // any symlink. Never throws; the target is untouched by every failure.
    bool save_to_file(const std::string& path, bool accelerators) const;
    // Writes the whole snapshot into the open file `fd` and forces it to disk; false on any
    // failure. Never throws; does not close `fd`.
    bool write_snapshot_file(int fd, bool accelerators) const;
    // Exchanges keys, values and expiries with `staged` (same options). Never throws.
    void swap_contents(Store& staged) noexcept;
    // Points the hashes that name `previous` (another store's context) at this store's own: a
    // hash reaches its arenas through the context of the store that made it.
    void adopt_hash_context(HashContext* previous) noexcept;

    // ==== end of snapshots and loading ====

    void check_invariants() const;

    // ---- memory ceiling ----
    // The ceiling every charge for this store's data is checked against; its usage is
    // tracked_usage(). The execution frame makes it the active budget of each command.
    MemoryCeiling& memory_ceiling() noexcept { return memory_ceiling_; }
    const MemoryCeiling& memory_ceiling() const noexcept { return memory_ceiling_; }
    // The script engines' heaps; with a limit set they count against it with the data.
    ScriptHeapUsage& script_heaps() noexcept { return script_heaps_; }
    const ScriptHeapUsage& script_heaps() const noexcept { return script_heaps_; }

    // ---- change notification ----
    // The key-changed hook runs once for each change to a key, the keyspace-cleared hook when
    // every key goes at once (FLUSHALL, a snapshot load); both get `user`; a null hook is skipped.
    struct ChangeHooks {
        void* user = nullptr;
        KeyChangedHook key_changed = nullptr;
        KeyspaceClearedHook keyspace_cleared = nullptr;
    };
    void set_change_hooks(const ChangeHooks& hooks) noexcept { hooks_ = hooks; }
    // Every key change counts, hook or not (a whole-keyspace clear counts once).
    std::uint64_t key_change_count() const noexcept { return key_change_count_; }
    // The execution frame marks the start of each write, so that replication can tell a failed
    // write that changed nothing from one that stopped part-way.
    void mark_write_start() noexcept { key_changes_at_write_start_ = key_change_count_; }
    bool changed_since_write_start() const noexcept {
        return key_change_count_ != key_changes_at_write_start_;
    }

    // ---- public state, set or read by its owners ----
    const StoreOptions options;
    const ZSetOptions zset_options;

    // ---- replication identity: the history the data follows ----
    // Saved and loaded with the data (a failed load keeps both as they were); the mutations of
    // this server or of its upstream advance the offset.
    const ReplicationIdentity& replication_identity() const noexcept { return identity_; }
    const ReplicationId& replication_id() const noexcept { return identity_.id; }
    std::uint64_t replication_offset() const noexcept { return identity_.offset; }
    // A follower adopting its upstream's lineage, or a caller restoring a saved identity.
    void set_replication_identity(const ReplicationIdentity& identity) noexcept { identity_ = identity; }
    // The offset reached once mutations up to `offset` are applied or counted.
    void set_replication_offset(std::uint64_t offset) noexcept { identity_.offset = offset; }
    // A batch ending at `last_offset` is complete here (committed as leader or applied as
    // follower): the offset becomes `last_offset` and the digest folds it in.
    void complete_replication_batch(std::uint64_t last_offset) noexcept {
        identity_.offset = last_offset;
        if (identity_.digest_known)
            identity_.digest = fold_replication_digest(identity_.digest, replication_writer_, last_offset);
    }
    // The token of the process whose batches this Store completes: its own (random, new with each
    // identity and each load) while it leads, its upstream's while it follows.
    std::uint64_t replication_writer() const noexcept { return replication_writer_; }
    void set_replication_writer(std::uint64_t writer) noexcept { replication_writer_ = writer; }

private:
    void fire_key_changed(std::string_view key) {
        ++key_change_count_;
        if (hooks_.key_changed != nullptr) hooks_.key_changed(hooks_.user, key);
    }
    void fire_keyspace_cleared() {
        if (hooks_.keyspace_cleared != nullptr) hooks_.keyspace_cleared(hooks_.user);
    }
    // Deletion with the optional arena compaction made explicit (RENAME keeps
    // bytes it has reserved in the arena across the deletion of its destination).
    void erase_id(std::uint64_t id, bool compact);
    void carry_deadline(std::uint64_t id, std::optional<std::uint64_t> deadline);
    void sweep_due(std::uint64_t now_ms);
    // Stores a new string value, dropping nothing else (the expiry is the caller's); the id.
    std::uint64_t store_string(std::string_view key, std::string_view value);

    // ==== sorted sets (store_zset.cpp) ====
    template <bool Reverse, class C, class F>
    std::uint64_t zset_rank_walk(std::string_view key, std::int64_t start, std::int64_t stop, C& count,
                                 F&& f) const {
        const ZSet* z = find_zset(key);
        const ZSetRangeBounds b = z == nullptr ? ZSetRangeBounds{} : z->range_bounds(start, stop);
        count(b.valid ? b.count : std::uint64_t{0});
        if (!b.valid) return 0;
        const std::uint64_t lazy = detail::zset_lazy_cache_bytes(*z);
        const std::uint64_t n = z->template for_position_range<Reverse>(b.start, b.count, f);
        note_zset_read(*z, lazy);
        return n;
    }
    template <class C, class F>
    std::uint64_t zset_score_walk(std::string_view key, double min, bool min_exclusive, double max,
                                  bool max_exclusive, bool reverse, std::uint64_t offset,
                                  std::optional<std::uint64_t> limit, C& count, F&& f) const {
        const ZSet* z = find_zset(key);
        if (z == nullptr) {
            count(std::uint64_t{0});
            return 0;
        }
        const std::uint64_t lazy = detail::zset_lazy_cache_bytes(*z);
        const ZSetRangeBounds b =
            z->score_range_slice(min, min_exclusive, max, max_exclusive, reverse, offset, limit);
        count(b.valid ? b.count : std::uint64_t{0});
        const std::uint64_t n = b.valid ? z->for_position_range(b, reverse, f) : 0;
        note_zset_read(*z, lazy);
        return n;
    }
    // The housekeeping every removing operation ends with (n members removed): upkeep of the
    // set, then the hook once, or the key's deletion when the set is empty.
    void finish_zset_removal(std::string_view key, ZSet& set, std::uint64_t n, std::uint64_t bytes_before);
    // Stores `result` under `destination` in place of whatever it held; see zunionstore.
    void store_zset_result(std::string_view destination, ZSet&& result);
    // ==== end of sorted sets ====

    MemoryCeiling memory_ceiling_;
    ScriptHeapUsage script_heaps_;
    ChangeHooks hooks_;
    ReplicationIdentity identity_;
    std::uint64_t replication_writer_ = 0;
    std::uint64_t key_change_count_ = 0;
    std::uint64_t key_changes_at_write_start_ = 0;

    // The answer lookup() keeps; a present key keeps its id until a deletion or rename, so
    // only its type is read again.
    struct HeldLookup {
        const char* data = nullptr;
        std::size_t size = 0;
        std::uint64_t keys = 0;  // the key count it was made at: an absent key stays absent while it holds
        std::uint64_t id = 0;
        bool present = false;
        bool valid = false;
    };
    // The key's id and type (no expiry): the kept lookup when `key` is its view, else one probe.
    std::optional<KeyRef> find_ref(std::string_view key) const {
        if (held_.valid && key.data() == held_.data && key.size() == held_.size) {
            if (held_.present) return KeyRef{held_.id, keyspace_.type_at(held_.id)};
            if (keyspace_.size() == held_.keys) return std::nullopt;
        }
        const auto id = keyspace_.find_id(key);
        if (!id) return std::nullopt;
        return KeyRef{*id, keyspace_.type_at(*id)};
    }
    std::optional<std::uint64_t> id_of(std::string_view key) const {
        const auto ref = find_ref(key);
        return ref ? std::optional<std::uint64_t>(ref->id) : std::nullopt;
    }
    // One probe with lazy expiry: the key's id and type, or none when absent or due (deleted).
    std::optional<KeyRef> live_ref(std::string_view key, std::uint64_t now_ms);
    // The key's string value, or none when it is absent or of another type.
    std::optional<EncodedStringView> string_of(std::string_view key) const {
        const auto ref = find_ref(key);
        if (!ref || ref->type != KeyType::string) return std::nullopt;
        return keyspace_.string_view_of(keyspace_.string_at(ref->id));
    }

    Keyspace keyspace_;
    TtlSet ttl_;
    std::uint64_t value_bytes_ = 0;  // running sum of value_memory_bytes over all keys
    HeldLookup held_;
};

// Calls forget_lookup when the request that called lookup ends, however it ends: the kept view
// belongs to the request.
class KeptLookup {
public:
    KeptLookup(Store& store, bool active) noexcept : store_(active ? &store : nullptr) {}
    ~KeptLookup() {
        if (store_ != nullptr) store_->forget_lookup();
    }
    KeptLookup(const KeptLookup&) = delete;
    KeptLookup& operator=(const KeptLookup&) = delete;

private:
    Store* store_;
};

// The script engines reach their heap counters through this call rather than through the Store's
// layout, so that the script fuzz targets can run an engine over a stand-in Store.
ScriptHeapUsage& script_heaps_of(Store& store) noexcept;

}  // namespace skelda::core
