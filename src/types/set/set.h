#pragma once
// Set: the value of a key of type set, in one of two forms.
//
//   small: a SetListpack blob (at most small_entry_limit members, each encoded below 32 KiB);
//          member order is insertion order, a removal closes the gap.
//   full:  a SetStorage (dense member ids, arena of encoded bytes, compression allowed) and a
//          MemberIndex over it; member order is id order, a removal moves the last id into
//          the freed one.
// The set promotes itself when a member or the count no longer fits the small form, and demotes
// only through maybe_demote_to_small (removals and OPTIMIZE call it). Positions (storage order)
// are what at(), scans, random draws and snapshots use; a change of form keeps every position.
//
// Invariants (check_invariants checks exactly these):
//   (1) the small form's blob and the full form's storage and index satisfy their invariants;
//   (2) full form: the index holds exactly the ids 0 .. size-1, each found by its stored bytes;
//   (3) every member appears once.
//
// Memory: the Set object (kSetCharge) is charged by whoever creates one (make); a full state
// (kFullStateCharge) is charged before it is built; blobs, columns, blocks and index arrays are
// charged by their allocators. Failure: add/add_full/ensure_full that throw leave the members
// as they were (a promotion that fails leaves the set small; the index may have been rehashed).
// Optional upkeep after a removal (index shrink, arena compaction, demotion) is skipped when the
// ceiling refuses it, so a removal never fails after its member is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/index_meta.h"
#include "foundation/member_index.h"
#include "persistence/codec/snapshot_codec.h"
#include "types/set/set_options.h"
#include "types/set/set_listpack.h"
#include "types/set/set_storage.h"

namespace skelda::core {

inline constexpr const char* kSetMemberCannotFit = "set member cannot fit its encoded form";
inline constexpr const char* kSetIdAssignmentMismatch = "set member id assignment mismatch";
inline constexpr const char* kSetIndexSizeMismatch = "snapshot set index size mismatch";
inline constexpr const char* kSetDuplicateMember = "snapshot set duplicate member";
inline constexpr const char* kSetCountImplausible = "snapshot set member count implausible";
inline constexpr const char* kSetIndexInvalid = "snapshot set member index invalid";

struct SetMemoryStats {
    std::uint64_t member_count = 0;
    std::uint64_t member_live_bytes = 0;
    std::uint64_t member_dead_bytes = 0;
    std::uint64_t member_allocated_bytes = 0;
    std::uint64_t member_index_capacity = 0;
    std::uint64_t member_index_tombstones = 0;
    std::uint64_t member_index_allocated_bytes = 0;
    std::uint64_t total_allocated_bytes = 0;
    bool small_form = true;
};

class Set {
public:
    using Index = MemberIndex<SetStorage, ZSetMemberMeta>;
    struct FullState {
        std::unique_ptr<SetStorage> storage;
        Index index;
    };

    static constexpr std::uint64_t kSetCharge = 48;  // what a Set object is charged as
    static constexpr std::uint64_t kFullStateCharge = sizeof(FullState) + sizeof(SetStorage);
    static constexpr std::uint64_t kDemoteMaxMembers = 10921;
    static constexpr std::uint64_t kCompactDeadBytes = 1048576;

    // Slots for n members at the fill: max(16, n / fill) rounded up to 16, then raised until the
    // index's maximum load (31/32) holds them (32 members at 0.97 would otherwise fill 32 slots).
    static std::uint64_t index_capacity_for(std::uint64_t n, double fill) noexcept {
        std::uint64_t c = Index::capacity_for_density(n, fill);
        while (Index::load_limit(c) < n && c <= Index::kMaxCapacity) c += 16;
        return c;
    }

    // A new empty set (small, or full when the limit is 0), its object charged first.
    static std::unique_ptr<Set> make(const SetOptions& options);
    explicit Set(const SetOptions& options) : options_(options) {}

    const SetOptions& options() const noexcept { return options_; }
    bool is_small() const noexcept { return rep_.index() == 0; }
    std::uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }
    StringEncodingOptions encoding() const noexcept { return options_.string_encoding; }

    void init_empty();
    // Adds one member (no-op when present); std::length_error kSetMemberCannotFit.
    void add(std::string_view member);
    // SADD's batch: checks every member first, then merges them (small) or reserves once and adds
    // them in order (full). Returns the number added.
    std::uint64_t add_batch(std::span<const std::string_view> members);
    bool add_full(std::string_view member);
    bool erase_full(std::string_view member);
    // Removes the member in either form (small: one blob rebuild); demotion is the caller's.
    bool erase(std::string_view member);
    // Removes every listed member that is present with all-or-nothing blob work in the small
    // form; returns how many were removed.
    std::uint64_t erase_many(std::span<const std::string_view> members);
    bool contains(std::string_view member) const;

    // The removal of a present member, prepared so that committing it cannot fail (SMOVE takes
    // the member out of its source only once the destination holds it). Small form: the new
    // blob is built by prepare; full form: the member's index slot is found. An uncommitted
    // preparation frees what it built.
    class PreparedRemoval {
    public:
        PreparedRemoval() = default;
        PreparedRemoval(PreparedRemoval&& o) noexcept : blob_(o.blob_), slot_(o.slot_), armed_(o.armed_) {
            o.armed_ = false;
        }
        PreparedRemoval& operator=(PreparedRemoval&&) = delete;
        ~PreparedRemoval() {
            if (armed_) SetListpack::free_blob(blob_);
        }
        bool armed() const noexcept { return armed_; }

    private:
        friend class Set;
        char* blob_ = nullptr;
        std::uint64_t slot_ = 0;
        bool armed_ = false;
    };
    // Unarmed when the member is absent.
    PreparedRemoval prepare_removal(std::string_view member) const;
    void commit_removal(PreparedRemoval& prepared) noexcept;
    EncodedStringView at(std::uint64_t position) const noexcept;
    std::string member_at(std::uint64_t position) const { return at(position).to_string(); }

    void ensure_full();
    void maybe_demote_to_small() noexcept;
    void rebuild_member_index(double fill);
    void maybe_compact_arena() noexcept;
    SetMemoryStats memory_stats() const noexcept;
    // What the memory report counts for the set outside the blob pool.
    std::uint64_t value_bytes() const noexcept;

    // ---- random members ----
    static std::uint64_t& rng_state() noexcept;
    // A uniform position in 0 .. n-1 (n >= 2), advancing the generator.
    static std::uint64_t draw(std::uint64_t n) noexcept;
    std::vector<std::string> random_members(std::uint64_t count, bool distinct) const;
    std::optional<std::string> random_member() const;
    std::optional<std::string> pop();
    // Up to `count` pops as one operation: members are chosen as successive pops would choose
    // them and decoded before anything is removed.
    std::vector<std::string> pop_many(std::uint64_t count);

    // ---- snapshots ----
    void save(snapshot::Writer& writer, bool with_index) const;
    static std::unique_ptr<Set> load(snapshot::Reader& reader, bool use_index, const SetOptions& options);

    const SetListpack& small() const { return std::get<0>(rep_); }
    const FullState& full() const { return *std::get<1>(rep_); }

    void check_invariants() const;

private:
    SetListpack& small_mut() { return std::get<0>(rep_); }
    FullState& full_mut() { return *std::get<1>(rep_); }
    std::unique_ptr<FullState> new_full_state(std::uint64_t reserve_ids) const;
    double index_growth() const noexcept;
    void reserve_full_for(std::uint64_t count);
    void shrink_index_after_removal() noexcept;
    void remove_full_at(std::uint64_t slot) noexcept;

    SetOptions options_;
    std::variant<SetListpack, std::unique_ptr<FullState>> rep_;
};

}  // namespace skelda::core
