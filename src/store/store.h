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
//
// Where things are: the class below opens with the operations on every key (strings, expiry,
// key operations, replication identity, snapshots, the ceiling and the hooks); each value type's
// operations stand in store/<type>_operations.inc, included inside the class after them, with the
// helpers only that type's operations use; the Store's own helpers and state close the class.
// The replication identity and the memory report types have headers of their own.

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
#include "persistence/codec/snapshot_format.h"
#include "store/keyspace.h"
#include "store/memory_report.h"
#include "store/replication_identity.h"
#include "store/store_options.h"
#include "store/core/string_encoding.h"
#include "store/ttl_set.h"
// The value types, whose operations the files included inside the class declare.
#include "store/zset_slot.h"
#include "types/packed/packed_zset.h"
#include "types/array/array.h"
#include "types/set/set.h"
#include "types/list/list.h"
#include "types/hash/hash.h"

namespace skelda::core {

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

namespace detail {
class NativeSnapshotLoader;
}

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

    // ---- replication identity: the history the data follows ----
    // Saved and loaded with the data (a failed load keeps both as they were); the mutations of
    // this server or of its upstream advance the offset.
    void reset_replication_identity();
    std::uint64_t next_replication_offset();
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
    // O_NOFOLLOW, random name, persistence/codec/snapshot_files.h), fsync, rename over the target, fsync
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

    // ---- public state: fixed by the constructor, read by every layer ----
    const StoreOptions options;
    const ZSetOptions zset_options;

    // ---- the operations of each value type, one file each ----
#include "store/zset_operations.inc"
#include "store/packed_zset_operations.inc"
#include "store/hash_operations.inc"
#include "store/list_operations.inc"
#include "store/set_operations.inc"
#include "store/array_operations.inc"

private:
    // Reads a native snapshot's sections into this Store for load_native.
    friend class detail::NativeSnapshotLoader;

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
