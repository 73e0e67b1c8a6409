#pragma once
// Hash: the value of a hash key, held in the key's 16-byte object slot.
//
// Two forms:
//   small  one blob in the keyspace's key arena (see hash_listpack.h), located by the handle
//          (block << 32 | offset; all ones when the hash has no field);
//   full   a FullState on the heap: a HashStorage of chunked field and value bytes with dense
//          field ids and a member index (efficient MemberIndex or real-time LinearHashIndex)
//          from field bytes to id.
// The context word carries the HashContext address and the form bits.
//
// Invariants (check_invariants checks exactly these):
//   (1) a real-time hash, or any hash under a listpack maximum of 0, is full;
//   (2) small: the handle is all ones exactly when there is no field, and the blob is well
//       formed (hash_listpack.h);
//   (3) full: the storage satisfies its invariants and the index maps every field's bytes to
//       its id and holds nothing else.
//
// Failure: every operation charges the active budget before it allocates. A set that throws
// leaves the hash as it was; set_many keeps the pairs it applied before the failure (small
// form: none, the blob is rebuilt once); a conversion to the full form that fails leaves the
// hash small and unchanged; an erase that throws has removed nothing. Compaction failures are
// swallowed by the write that triggers them.
//
// The object is trivially relocatable (a byte move); it owns its representation, which
// destroy_representation frees.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/linear_hash_arena.h"
#include "foundation/selectable_member_index.h"
#include "persistence/codec/snapshot_codec.h"
#include "store/core/key_arena.h"
#include "store/core/string_encoding.h"
#include "types/hash/hash_listpack.h"
#include "types/hash/hash_options.h"
#include "types/hash/hash_storage.h"

namespace skelda::core {

using HashIndex = SelectableMemberIndex<HashStorage, ZSetMemberMeta>;
using HashRtArena = LinearHashArena<ZSetMemberMeta>;

// Texts of the hash's std::length_error / snapshot errors (never shown to clients as such).
inline constexpr const char* kHashFieldTooLarge = "hash field too large (max 65,535 bytes)";
inline constexpr const char* kHashValueCannotFit = "hash value cannot fit its encoded form";
inline constexpr const char* kHashInvalidImplementation = "invalid hash implementation";
inline constexpr const char* kHashDuplicateField = "snapshot hash field duplicated";
inline constexpr const char* kHashTooManyFields = "snapshot hash field count invalid";

inline constexpr std::uint64_t kHashMaxFieldBytes = 65535;
inline constexpr std::uint64_t kHashCompactionDeadBytes = 1u << 20;
inline constexpr std::uint64_t kHashCompactionByteAllowance = 16384;

// The settings and shared pieces every hash of one keyspace points at.
struct HashContext {
    KeyspaceStorage* arena = nullptr;  // holds the small blobs
    HashOptions options;
    void* hook_user = nullptr;                          // the keyspace
    void (*compaction_hook)(void*) noexcept = nullptr;  // key arena compaction check
    // The shared real-time index arena lives with its owner (the keyspace), which counts it.
    std::shared_ptr<HashRtArena>* rt_arena = nullptr;

    std::uint64_t listpack_limit() const noexcept {
        return options.listpack_max_entries < 0 ? ~std::uint64_t{0}
                                                : static_cast<std::uint64_t>(options.listpack_max_entries);
    }
    double growth() const noexcept {
        return options.member_index_growth > 1.0 ? options.member_index_growth : kQuarterPowerOfTwo;
    }
    const std::shared_ptr<HashRtArena>& ensure_realtime_arena();
};

// Where the memory of one hash goes.
struct HashMemoryStats {
    std::uint8_t implementation = 0;
    std::uint64_t field_count = 0;
    std::uint64_t field_value_live_bytes = 0;
    std::uint64_t field_value_dead_bytes = 0;
    std::uint64_t field_value_allocated_bytes = 0;
    std::uint64_t field_index_allocated_bytes = 0;
    std::uint64_t field_compaction_active = 0;
    std::uint64_t field_compaction_victim_chunk = 0;
    std::uint64_t field_compaction_fields_scanned = 0;
    std::uint64_t field_compaction_fields_total = 0;
    std::uint64_t field_compaction_candidates_remaining = 0;
    std::uint64_t field_compaction_relocated_fields = 0;
    std::uint64_t field_compaction_relocated_bytes = 0;
    std::uint64_t field_compaction_selection_nanoseconds = 0;
    std::uint64_t field_compaction_densify_nanoseconds = 0;
    std::uint64_t field_compaction_donor_nanoseconds = 0;
    std::uint64_t field_compaction_tail_settle_nanoseconds = 0;
    std::uint64_t hash_heap_allocated_bytes = 0;
    std::uint64_t keyspace_accounted_bytes = 0;
    std::uint64_t total_allocated_bytes = 0;
};

class Hash {
public:
    static constexpr std::uintptr_t kFullBit = 1;
    static constexpr std::uintptr_t kOwnedBit = 2;
    static constexpr std::uintptr_t kRealTimeBit = 4;
    static constexpr std::uint64_t kNoBlob = ~std::uint64_t{0};

    struct FullState {
        HashStorage storage;
        HashIndex index;
        LinearHashIndex<HashStorage, ZSetMemberMeta>* rt = nullptr;
    };
    // The fixed charge of a full form.
    static constexpr std::uint64_t kFullFixedBytes = sizeof(FullState);

    std::uintptr_t word = 0;
    std::uint64_t handle = kNoBlob;

    HashContext* context() const noexcept {
        return reinterpret_cast<HashContext*>(word & ~std::uintptr_t{7});
    }
    bool is_full() const noexcept { return (word & kFullBit) != 0; }
    bool is_realtime() const noexcept { return (word & kRealTimeBit) != 0; }
    FullState& full() const noexcept { return *reinterpret_cast<FullState*>(handle); }

    // Makes the hash empty on `context`: small, or full for a real-time hash or a listpack
    // maximum of 0.
    void init_empty(HashContext* context, bool realtime);

    int set(std::string_view field, std::string_view value);
    // `applied`, when given, becomes true as soon as one pair has changed the hash (so a caller
    // that sees an exception knows whether to announce a change).
    std::uint64_t set_many(std::span<const std::pair<std::string_view, std::string_view>> pairs,
                           bool* applied = nullptr);
    bool set_nx(std::string_view field, std::string_view value);
    std::optional<EncodedStringView> get(std::string_view field) const;
    // Removes the fields present (a field named twice counts once); the count removed.
    // Small form: one rebuild of the blob; full form: one erase per field, then a compaction
    // step and a demotion attempt. MaxMemoryExceeded keeps what was removed before it.
    std::uint64_t erase_many(std::span<const std::string_view> fields,
                             std::uint64_t* removed_before_throw = nullptr);
    bool erase_full(std::string_view field);
    std::uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    void ensure_full();
    void maybe_demote_to_small();
    void maybe_compact();
    void maybe_compact_keyspace() const;
    std::uint64_t compact_blob_bytes() const noexcept;
    const char* blob() const noexcept;
    // Points a small hash at a moved blob (key arena compaction).
    void relocate_blob(std::uint32_t block, std::uint32_t offset) noexcept {
        handle = (std::uint64_t{block} << 32) | offset;
    }
    // Frees the representation; the hash becomes small and empty on the same context.
    void destroy_representation() noexcept;
    // An independent copy on the same context (COPY).
    void copy_to(Hash& target) const;

    // f(field bytes, EncodedStringView value) in the hash's order: blob order of the small form,
    // field-id order of the full form. Small-form fields are decoded into a scratch string
    // valid during the call.
    template <class F>
    void for_each(F&& f) const;
    template <class F>
    bool at(std::uint64_t position, F&& f) const;

    HashMemoryStats memory_stats() const noexcept;
    // Bytes the hash holds outside the keyspace's own structures (the small blob is the key
    // arena's): what the Store's running sum counts.
    std::uint64_t value_bytes() const noexcept { return is_full() ? full_allocated_bytes() : 0; }
    void compact(double density);

    void save(snapshot::Writer& writer, bool accelerators) const;
    // Fills `into` (uninitialised) from the payload after the key. On any exception `into` is
    // left empty with its representation freed.
    static void load(Hash& into, snapshot::Reader& reader, bool accelerators_accepted, HashContext* context,
                     HashImplementation default_implementation, bool has_implementation_byte);

    void check_invariants() const;

private:
    // memory_stats()'s total for the full form, without the rest of the report: every write
    // takes it before and after. REQUIRES is_full().
    std::uint64_t full_allocated_bytes() const noexcept;
    std::uint64_t field_index_bytes() const noexcept;
    void make_full_state(std::uint64_t expected_fields);
    std::optional<std::uint32_t> find_id(std::string_view field) const noexcept;
    // Insert or update in the full form; 1 for an insert.
    int full_set(std::string_view field, std::string_view value, bool only_if_absent, bool* updated);
    void install_blob(std::string_view bytes);
    void retire_blob() noexcept;
};

static_assert(sizeof(Hash) == 16);

// ---------------------------------------------------------------- templates

namespace detail {
inline thread_local std::string hash_field_scratch;
}

template <class F>
void Hash::for_each(F&& f) const {
    if (is_full()) {
        const HashStorage& s = full().storage;
        const bool encoded = !s.encoding.verbatim();
        const std::uint64_t n = s.count();
        for (std::uint64_t id = 0; id < n; ++id)
            f(s.view(id), EncodedStringView(s.encoded_value(id), {}, encoded));
        return;
    }
    const char* b = blob();
    if (b == nullptr) return;
    const bool encoded = !context()->options.string_encoding.verbatim();
    const HashListpack::Header h = HashListpack::header(b);
    for (std::uint32_t i = 0; i < h.count; ++i) {
        const HashListpack::Entry e = HashListpack::entry(h, i);
        std::string& field = detail::hash_field_scratch;
        field.clear();
        EncodedStringView(e.field, {}, encoded).append_to(field);
        f(std::string_view(field), EncodedStringView(e.value, {}, encoded));
    }
}

template <class F>
bool Hash::at(std::uint64_t position, F&& f) const {
    if (position >= size()) return false;
    if (is_full()) {
        const HashStorage& s = full().storage;
        f(s.view(position), EncodedStringView(s.encoded_value(position), {}, !s.encoding.verbatim()));
        return true;
    }
    const bool encoded = !context()->options.string_encoding.verbatim();
    const HashListpack::Header h = HashListpack::header(blob());
    const HashListpack::Entry e = HashListpack::entry(h, static_cast<std::uint32_t>(position));
    std::string& field = detail::hash_field_scratch;
    field.clear();
    EncodedStringView(e.field, {}, encoded).append_to(field);
    f(std::string_view(field), EncodedStringView(e.value, {}, encoded));
    return true;
}

}  // namespace skelda::core
