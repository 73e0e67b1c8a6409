#pragma once
// The map from key bytes to values inside a Store.
//
// Every live key has a dense id: with n keys the ids are exactly 0 .. n-1.
// The id indexes parallel columns: where the key's bytes lie in the key arena
// (block, offset, length), the key's KeyType byte and a 16-byte object slot
// that holds the value (strings inline) or owns it (heap types). A key index
// maps key bytes to the id.
//
// Invariants (check_invariants checks exactly these):
//   (1) key_block, key_offset, key_length, objects and types all have n entries;
//   (2) every types entry is 0..6 and the slot holds a value of that type;
//   (3) the key index holds n entries and maps the key bytes of every id to it;
//       no two ids have equal key bytes;
//   (4) every key and string tail lies inside the arena's used bytes;
//   (5) the key arena satisfies its own invariants (KeyspaceStorage, key_arena.h);
//   (6) n <= 2^48.
//
// Memory and failure: every column, arena and index growth is charged before
// it happens. A failed create_key leaves the same keys as before (key bytes
// already copied remain as dead bytes, vectors may keep a larger capacity).
// Deletion frees the id by moving the key with the highest id into it; it
// allocates nothing except an optional arena compaction step, whose
// MaxMemoryExceeded is swallowed (what was moved stays moved, nothing is
// lost). A compaction is charged against the bytes it gives back rather than
// the command's budget, so a full ceiling never stops it from freeing deleted
// bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/chunked_column.h"
#include "foundation/page_block.h"
#include "store/core/key_arena.h"
#include "store/key_index.h"
#include "store/key_type.h"
#include "store/core/scan_cursor.h"
#include "store/store_options.h"
#include "store/core/string_encoding.h"

namespace skelda::core {

// 16 bytes whose meaning depends only on the KeyType of the same id.
struct alignas(8) KeyObjectSlot {
    unsigned char bytes[16];
};
static_assert(sizeof(KeyObjectSlot) == 16);

// The inline value of a string key: the stored form (see string_encoding.h)
// in `data` when it has at most 14 bytes, else {u32 tail_block, u32
// tail_offset, 6 head bytes} in `data` and stored bytes 6.. in the key arena.
// An all-zero value holds a stored form of length 0.
struct StringValue {
    static constexpr std::size_t kInlineBytes = 14;
    static constexpr std::size_t kHeadBytes = 6;

    char data[kInlineBytes];
    std::uint16_t length;

    bool has_tail() const { return length > kInlineBytes; }
    std::uint32_t tail_block() const { return load32(0); }
    std::uint32_t tail_offset() const { return load32(4); }
    const char* head() const { return data + 8; }
    char* head() { return data + 8; }
    void set_tail(unsigned block, unsigned offset) {
        const std::uint32_t b = block, o = offset;
        std::memcpy(data, &b, 4);
        std::memcpy(data + 4, &o, 4);
    }
    std::size_t tail_length() const { return has_tail() ? length - kHeadBytes : 0; }

private:
    std::uint32_t load32(int at) const {
        std::uint32_t v;
        std::memcpy(&v, data + at, 4);
        return v;
    }
};
static_assert(sizeof(StringValue) == 16);

class Keyspace {
public:
    Keyspace(HashOptions hash, ListOptions list, SetOptions set, ArrayOptions array,
             StringEncodingOptions encoding, MemberIndexImplementation index, bool realtime_hash_arena);
    ~Keyspace();
    Keyspace(const Keyspace&) = delete;
    Keyspace& operator=(const Keyspace&) = delete;

    // ---- lookups (never allocate, never throw) ----
    std::optional<std::uint64_t> find_id(std::string_view key) const;
    std::optional<KeyType> type_of(std::string_view key) const;
    std::uint64_t size() const { return types_.size(); }
    KeyType type_at(std::uint64_t id) const { return types_[id]; }
    std::string_view key_at(std::uint64_t id) const { return storage_.view(id); }
    KeyObjectSlot& slot_at(std::uint64_t id) { return objects_[id]; }
    const KeyObjectSlot& slot_at(std::uint64_t id) const { return objects_[id]; }
    StringValue& string_at(std::uint64_t id);
    const StringValue& string_at(std::uint64_t id) const;
    EncodedStringView string_view_of(const StringValue& value) const;
    // The block a value's tail has to itself (tails of kOwnBlockBytes or more), else null.
    const PageBlock* own_tail_block(const StringValue& value) const noexcept {
        if (!value.has_tail() || (storage_.meta[value.tail_block()].flags & KeyspaceStorage::kOwnBlock) == 0)
            return nullptr;
        return &storage_.blocks[value.tail_block()];
    }

    // ---- creation and deletion ----
    // REQUIRES: the key is absent. The new slot is zeroed for the caller to fill.
    std::uint64_t create_key(std::string_view key, KeyType type);
    // Undoes create_key of the last id whose slot was never filled.
    void rollback_created_key(std::uint64_t id);
    // Undoes the creation of the key (highest id) whose value was already placed.
    void rollback_last_created_key(std::string_view key);
    // Removes the key of `id` by swap-last; returns the id that moved into `id`
    // (the old last id), or none when nothing moved. Does not touch expiry or hooks.
    std::optional<std::uint64_t> erase_at(std::uint64_t id);
    void destroy_object(std::uint64_t id);
    void relocate_object(std::uint64_t to, std::uint64_t from);
    void clear();
    // Exchanges every key and value with `other` (built with the same options), so that a
    // snapshot can be loaded beside the live keys and swapped in whole. Values must not hold
    // the address of their Keyspace; they may share its arenas through their own pointers.
    void swap_contents(Keyspace& other) noexcept;

    // RENAME in two steps so that everything that can fail happens before the
    // destination is deleted: prepare_name copies the new name into the arena
    // and makes room in the key index (throws with the keyspace unchanged but
    // for dead arena bytes); commit_name points the id at it. abandon_name
    // counts an unused prepared name as dead. A compaction between prepare and
    // commit would drop the prepared bytes, so the caller suppresses it.
    struct PreparedName {
        std::uint32_t block = 0;
        std::uint32_t offset = 0;
        std::uint16_t length = 0;
    };
    PreparedName prepare_name(std::string_view name);
    // On an exception (real-time index arena exhausted) the id keeps its old name.
    void commit_name(std::uint64_t id, const PreparedName& prepared);
    void abandon_name(const PreparedName& prepared) { storage_.retire(prepared.block, prepared.length); }

    // ---- strings ----
    // Encodes `value` into `slot` (a tail goes to the arena). When `reuse` (the value being
    // replaced) has a tail of exactly the length needed, the tail is written over it and true is
    // returned: the caller must not retire that tail. Throws before anything is written.
    bool write_string_value(StringValue& slot, std::string_view value, const StringValue* reuse = nullptr);
    std::optional<EncodedStringView> get_string(std::string_view key) const;
    // Stores a string under key, replacing a value of any type or creating the key.
    std::uint64_t set_string(std::string_view key, std::string_view value);
    // The same for a known id: the old value is replaced only once the new one is encoded.
    void set_string_at(std::uint64_t id, std::string_view value);
    // Replaces the value of `id` (any type) by an already written string value. Never throws.
    void install_string(std::uint64_t id, const StringValue& fresh) noexcept;
    // Counts the tail of a written but unused string value as dead.
    void discard_string(const StringValue& unused) noexcept;

    // Installs a value built elsewhere (COPY, snapshot load, *STORE commands):
    // place_value creates the absent key; on failure the built value is
    // destroyed and nothing is left in the keyspace. replace_value swaps the
    // value of an existing id and never throws. Both add the installed value's
    // value_memory_bytes to the running sum (and destroying the old one takes
    // its bytes off).
    std::uint64_t place_value(std::string_view key, KeyType type, KeyObjectSlot& built);
    void replace_value(std::uint64_t id, KeyType type, KeyObjectSlot& built) noexcept;

    // ---- value bytes ----
    // Running sum over all keys of detail::value_memory_bytes (bytes values hold
    // outside the keyspace's structures). Value types report every change.
    std::uint64_t value_bytes() const { return value_bytes_; }
    void note_value_bytes(std::uint64_t before, std::uint64_t after) {
        value_bytes_ = value_bytes_ - before + after;
    }

    // ---- arena compaction ----
    // True when there is arena maintenance to do (and evacuation is not suspended).
    bool compaction_due() const;
    // Evacuates every block holding dead bytes, whole (for tests and explicit calls; the write path
    // uses the bounded steps). MaxMemoryExceeded leaves every value readable where it is or was
    // moved to; no byte is lost.
    void compact_arena();
    // One maintenance step: gives emptied blocks back, then either chooses the blocks to evacuate
    // (the deadest, each at least a quarter dead, once a quarter of the arena is) or moves the
    // live runs of a bounded run of ids out of them. A step copies about kCompactionStepBytes at
    // most; a refused budget ends the pass, nothing is lost.
    void compact_arena_if_needed() noexcept;
    // Steps until nothing is due or about max_bytes were copied: what the server loop runs
    // between requests, so that an evacuation begun by the last request ends without waiting
    // for more writes.
    void run_maintenance(std::uint64_t max_bytes) noexcept;
    // Once a column is near the end of its last chunk, or the current shared block three quarters
    // full, has the page-block reserve keep the chunk or block that comes next, mapping and
    // populating kBlockPreparationBytes per call: what the server loop runs between requests, so
    // that the write that begins a block or chunk neither maps nor faults in all of it.
    void prepare_next_block() noexcept;
    static void compact_hash_arena_if_needed(void* keyspace) noexcept;

    // ---- memory ----
    // Bytes of the keyspace's own structures (key arena, columns, slots, key index).
    std::uint64_t structure_bytes() const;
    // The real-time hash arena's bytes not counted by the hashes (0 without one).
    std::uint64_t hash_arena_bytes() const;
    std::uint64_t hash_arena_pool_bytes() const;
    const std::shared_ptr<LinearHashArena<ZSetMemberMeta>>& realtime_hash_arena() const {
        return realtime_hash_arena_;
    }
    const KeyspaceStorage& storage() const { return storage_; }
    // The key arena and the real-time arena slot, for the hash context that keeps small blobs
    // in the one and real-time indexes in the other.
    KeyspaceStorage& hash_blob_arena() { return storage_; }
    std::shared_ptr<LinearHashArena<ZSetMemberMeta>>& realtime_hash_arena_slot() {
        return realtime_hash_arena_;
    }
    const KeyIndex& key_index() const { return index_; }

    // ---- shared option records ----
    const HashOptions& hash_options() const { return hash_options_; }
    const std::shared_ptr<ListOptions>& list_options_pma() const { return list_options_pma_; }
    const std::shared_ptr<ListOptions>& list_options_segmented() const { return list_options_segmented_; }
    const std::shared_ptr<SetOptions>& set_options() const { return set_options_; }
    const std::shared_ptr<ArrayOptions>& array_options() const { return array_options_; }
    StringEncodingOptions string_encoding() const { return string_encoding_; }
    MemberIndexImplementation index_implementation() const { return index_.implementation(); }

    // Calls visit(id, key, type) for the count (0 = 10) ids just below the cursor (0: the top),
    // in ascending order; returns the next cursor, 0 at the end (scan_cursor.h: a key present
    // for a whole scan is visited at least once, whatever is deleted or created meanwhile).
    template <class Visit>
    std::uint64_t scan(std::uint64_t cursor, std::uint64_t count, Visit&& visit) const {
        const ScanWindow w = descending_scan_window(cursor, size(), count);
        for (std::uint64_t id = w.first; id < w.end; ++id) visit(id, storage_.view(id), types_[id]);
        return w.next();
    }

    void check_invariants() const;

private:
    void grow_slots_and_types_for_one();
    void grow_columns_for_one();
    void pop_last_columns();
    // Moves the runs of `id` that lie in victim blocks; returns the bytes copied.
    std::uint64_t evacuate_id(std::uint64_t id);
    bool choose_victims(bool all);
    void end_evacuation() noexcept;
    // Runs the evacuation over at most max_ids ids and about max_bytes copied bytes.
    void evacuation_step(std::uint64_t max_ids, std::uint64_t max_bytes);

    KeyspaceStorage storage_;
    KeyIndex index_;
    ChunkedColumn<KeyObjectSlot> objects_;
    ChunkedColumn<KeyType> types_;
    HashOptions hash_options_;
    std::shared_ptr<ListOptions> list_options_pma_;
    std::shared_ptr<ListOptions> list_options_segmented_;
    std::shared_ptr<SetOptions> set_options_;
    std::shared_ptr<ArrayOptions> array_options_;
    StringEncodingOptions string_encoding_;
    std::shared_ptr<LinearHashArena<ZSetMemberMeta>> realtime_hash_arena_;
    std::uint64_t value_bytes_ = 0;
};

inline constexpr std::uint64_t kMaxKeyBytes = 65535;
// The keyspace's refusal of a key over kMaxKeyBytes; a multi-key write calls it for every key
// before its first change, so that it stores all or nothing.
inline void check_key_length(std::string_view key) {
    if (key.size() > kMaxKeyBytes) throw std::length_error(kKeyTooLarge);
}
inline constexpr std::uint64_t kMaxKeyIds = 1ull << 48;
inline constexpr std::uint64_t kCompactionDeadBytes = 65535;
// Bound on the bytes one evacuation step copies (a step may pass it by one run).
inline constexpr std::uint64_t kCompactionStepBytes = 256u << 10;
// Ids one step looks at: at least this many, and enough that a pass ends within ~512 steps.
inline constexpr std::uint64_t kCompactionStepIds = 256;
// Bytes the server loop lets the evacuation copy between two rounds of requests.
inline constexpr std::uint64_t kLoopMaintenanceBytes = 512u << 10;
// Bytes of the next arena block or column chunk that one loop pass populates.
inline constexpr std::uint64_t kBlockPreparationBytes = 64u << 10;
inline constexpr std::uint64_t kColumnChunkBytes = ChunkedColumn<KeyType>::kChunkBytes;

}  // namespace skelda::core
