#pragma once

// MemberIndex<Storage, Meta>: the efficient (classic) index from member bytes to the dense id
// under which an owner stores the member. Open addressing over one control byte and one Meta
// per slot; the member bytes are never copied in: every comparison and every rehash reads them
// back from the owner's Storage through the id in the slot (`Storage::view(id)`, a
// std::string_view-like pointer and length).
//
//   control: [ c0 c1 ... c(capacity-1) | c0 ... c15 ]   0x80 empty, 0xFE deleted, 0x00-0x7F tag
//   metas:   [ m0 m1 ... m(capacity-1) ]
//
// The 16 bytes after the table mirror the first 16, so a window of 16 control bytes can be
// read from any slot below capacity with one unaligned load. A probe starts at the member's
// home slot, reads window after window (16 slots each, not aligned, wrapping at capacity) and
// stops at the first window holding an empty byte, or after capacity/16 windows: the table
// may be full (a 16-slot table holds 16 members), so every loop over windows is bounded by the
// window count, never by finding an empty byte.
//
// Invariants (check_invariants checks exactly these):
//   (1) capacity is 0 or a multiple of 16 no larger than kMaxCapacity; with capacity 0 both
//       vectors are empty, otherwise control has capacity + 16 entries, metas capacity.
//   (2) control[capacity + i] == control[i] for i < 16.
//   (3) every control byte is kEmpty, kDeleted or a tag below 0x80; size counts the tags,
//       tombstones the kDeleted bytes.
//   (4) size + tombstones <= capacity - capacity/32.
//   (5) an empty slot's meta is 0.
//   (6) every full slot is where a lookup of its member's bytes finds it: its tag is the
//       member's tag and no other full slot holds equal bytes.
//
// Growing a large table (kIncrementalSlots slots or more) does not move every member at once:
// grow_to installs the new arrays and keeps the old ones as the "draining" table, and each later
// commit_slot moves the next few of its slots (a bounded number, paced so that the draining
// table is empty well before the new one reaches its load limit). Meanwhile:
//   - size counts the members of both tables, tombstones and capacity are the new table's, and
//     every insertion goes into the new table, so size + tombstones <= load limit still ensures
//     room for what is left to move;
//   - lookups search the new table, then the draining one; a slot found there is returned with
//     kDrainingSlot set (meta_at and erase_slot take it; commit_slot never does);
//   - a moved slot, and an erased one, of the draining table becomes a tombstone there, so its
//     probes still reach the members behind it.
// Slots of the new table never move while it drains, so a slot number held across a commit_slot
// stays valid; a draining slot is valid until the next commit_slot or growth. A rebuild at the
// same or a smaller capacity (the purge of tombstones, the owners' shrink) drains the same way.
//
// A growth may come while a drain runs: the owners' shrink goes to the tightest capacity, which
// leaves almost no room, so the insertions after it need a growth long before the shrink's
// drain could end at a bounded pace. Such a growth keeps the draining table where it is, turns
// the current table into the "queued" table and installs the grown arrays; both old tables then
// drain straight into the grown one (the draining table first, then the queued one from its
// slot 0), paced to end within three quarters of the grown table's free room, so that no later
// insertion finds three tables full. Lookups search the current, the draining, then the queued table; a
// slot found in the queued one carries kQueuedSlot and is valid as a draining slot is. A growth
// while two tables drain (only an owner reserving room ahead can ask for one) finishes them
// first; a rebuild that does not grow is put off until the drains end, since the owners ask for
// their upkeep again after each erase.
//   (7) while draining: the draining table satisfies (1) and (2) at its own capacity, holds
//       draining_live full slots, none below drain_next; every one is found by a lookup as that
//       draining slot and its bytes are in no full slot of the new table; size is the full slots
//       of all tables.
//   (8) the index is on this thread's idle-drain list exactly while it drains.
//   (9) a queued table exists only while draining; it satisfies (1) and (2) at its own
//       capacity, holds queued_live full slots, and every one is found by a lookup as that queued
//       slot (so its bytes are in no full slot of the other two tables).
// The server loop, when it has nothing else to do, drains the listed indexes a bounded number of
// slots at a time (drain_idle_member_indexes), so a structure left mid-drain does not keep two
// tables for good. A copy of a draining index is listed too; a moved-from one is not.
//
// Memory and failure: a rehash charges its net growth (new arrays minus what the old vectors
// hold) to the active budget before it allocates; an incremental growth charges the whole new
// arrays, since the old ones stay allocated until they are drained; an incremental rebuild at the
// same or a smaller capacity charges the net growth as rehash does (nothing): it ends holding no
// more than before, and a full ceiling must not keep tombstones for good. MaxMemoryExceeded,
// std::bad_alloc or a capacity error leave the index exactly as it was. Lookups never allocate
// or throw.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/index_meta.h"
#include "foundation/memory.h"
#include "foundation/simd.h"
#include "foundation/simd_probe.h"
#include "foundation/table_array.h"

namespace skelda::core {

namespace detail {

// std::_Hash_bytes with the seed of std::hash<std::string_view>, folded to 32 bits. The tag
// is the low 7 bits; the home slot is (h32 * capacity) >> 32.
std::uint64_t member_index_hash64(const void* data, std::size_t size) noexcept;
inline std::uint32_t fold_hash32(std::uint64_t h64) noexcept {
    return static_cast<std::uint32_t>(h64) ^ static_cast<std::uint32_t>(h64 >> 32);
}
inline std::uint32_t member_index_hash32(std::string_view bytes) noexcept {
    return fold_hash32(member_index_hash64(bytes.data(), bytes.size()));
}

[[noreturn]] void throw_member_index_capacity_exhausted();
[[noreturn]] void throw_member_index_size_overflow();
[[noreturn]] void throw_member_index_no_insertion_slot();

inline constexpr double kDefaultMemberIndexGrowth = 1.189207115002721;  // 2^(1/4)

// Slots the server loop's idle step moves between two readings of its clock. A slot of a large
// table costs a few microseconds (its member's bytes and its new home are both cache misses), so
// the step is bounded by time, not by a count.
inline constexpr std::uint64_t kIdleDrainSlots = 32;

// A member index's place on the list of draining indexes of this thread. A copy of a listed
// index is listed, a moved-from one leaves the list, and destruction leaves it. Modified only by
// MemberIndex (list while it drains) and by these special members.
class IdleDrainLink {
public:
    // Moves up to n slots of the index behind the link; returns the slots it moved (at least 1).
    using Step = std::uint64_t (*)(IdleDrainLink&, std::uint64_t) noexcept;

    IdleDrainLink() noexcept = default;
    IdleDrainLink(const IdleDrainLink& other) noexcept : step_(other.step_) {
        if (other.listed_) list();
    }
    IdleDrainLink(IdleDrainLink&& other) noexcept : step_(other.step_) {
        if (!other.listed_) return;
        other.unlist();
        list();
    }
    IdleDrainLink& operator=(const IdleDrainLink& other) noexcept {
        if (this == &other) return *this;
        step_ = other.step_;
        if (other.listed_) {
            list();
        } else {
            unlist();
        }
        return *this;
    }
    IdleDrainLink& operator=(IdleDrainLink&& other) noexcept {
        if (this == &other) return *this;
        step_ = other.step_;
        const bool was = other.listed_;
        other.unlist();
        if (was) {
            list();
        } else {
            unlist();
        }
        return *this;
    }
    ~IdleDrainLink() { unlist(); }

    bool listed() const noexcept { return listed_; }

protected:
    void list(Step step) noexcept {
        step_ = step;
        list();
    }
    void unlist() noexcept {
        if (!listed_) return;
        if (prev_ != nullptr) {
            prev_->next_ = next_;
        } else {
            head() = next_;
        }
        if (next_ != nullptr) next_->prev_ = prev_;
        prev_ = next_ = nullptr;
        listed_ = false;
    }

private:
    friend bool drain_idle_member_indexes(std::uint64_t slots) noexcept;
    friend bool member_indexes_draining() noexcept;

    static IdleDrainLink*& head() noexcept {
        static constinit thread_local IdleDrainLink* first = nullptr;
        return first;
    }
    void list() noexcept {
        if (listed_) return;
        prev_ = nullptr;
        next_ = head();
        if (next_ != nullptr) next_->prev_ = this;
        head() = this;
        listed_ = true;
    }

    Step step_ = nullptr;
    IdleDrainLink* prev_ = nullptr;
    IdleDrainLink* next_ = nullptr;
    bool listed_ = false;
};

// Whether any index of this thread is draining.
inline bool member_indexes_draining() noexcept { return IdleDrainLink::head() != nullptr; }

// Moves up to `slots` slots of this thread's draining indexes (the last listed first); for the
// server loop's idle turns. Returns whether any index is still draining. Allocates nothing.
inline bool drain_idle_member_indexes(std::uint64_t slots) noexcept {
    while (slots != 0 && IdleDrainLink::head() != nullptr) {
        IdleDrainLink& link = *IdleDrainLink::head();
        const std::uint64_t moved = link.step_(link, slots);
        slots -= moved < slots ? moved : slots;
    }
    return IdleDrainLink::head() != nullptr;
}

}  // namespace detail

// Client-invisible error texts of the member index (std::length_error / std::logic_error).
inline constexpr const char* kMemberIndexCapacityExhausted = "zset member index capacity exhausted";
inline constexpr const char* kMemberIndexSizeOverflow = "member index size overflow";
inline constexpr const char* kMemberIndexNoInsertionSlot = "member index has no insertion slot";
// Refusal texts of read_accelerator (raised through the reader, as snapshot errors).
inline constexpr const char* kSnapshotIndexCapacityInvalid = "snapshot member index capacity invalid";
inline constexpr const char* kSnapshotIndexCountsInvalid = "snapshot member index counts invalid";
inline constexpr const char* kSnapshotIndexControlInvalid = "snapshot member index control bytes invalid";
inline constexpr const char* kSnapshotIndexIdOutOfRange = "snapshot member index id out of range";

template <class Storage, class Meta>
class MemberIndex : private detail::IdleDrainLink {
public:
    static constexpr std::uint8_t kEmpty = 0x80;
    static constexpr std::uint8_t kDeleted = 0xFE;
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    static constexpr std::uint64_t kMaxCapacity = 0xFFFFFFF0;
    static constexpr std::uint64_t kGroup = 16;
    // Set in a slot number that lies in the draining table, or in the queued one.
    static constexpr std::uint64_t kDrainingSlot = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kQueuedSlot = std::uint64_t{1} << 61;
    // Smallest table whose growth drains incrementally; smaller ones rebuild at once.
    static constexpr std::uint64_t kIncrementalSlots = 4096;
    // Most slots one after_erase moves (erases use no room, so they need no larger steps).
    static constexpr std::uint64_t kEraseDrainSlots = 64;
    // Most slots one commit_slot moves while only one table drains. A rebuild that leaves less
    // room than its drain needs at this pace (a shrink) is overtaken by a growth mid-drain,
    // which paces the rest over the grown table's room.
    static constexpr std::uint64_t kInsertDrainSlots = 64;
    // Full slots one drain stage covers (see drain).
    static constexpr unsigned kDrainGroup = 16;

    // How make_room_for_one grows: hash and set owners take one growth step; the key index and
    // sorted-set owners step until one more member fits and refuse at size 2^64 - 1.
    enum class Growth : std::uint8_t { one_step, until_fits };

    const Storage* storage = nullptr;
    TableArray<std::uint8_t> control;
    TableArray<Meta> metas;
    std::uint64_t size = 0;
    std::uint64_t tombstones = 0;
    std::uint64_t capacity = 0;
    double growth = detail::kDefaultMemberIndexGrowth;

    MemberIndex() = default;
    explicit MemberIndex(const Storage* owner, double growth_factor = detail::kDefaultMemberIndexGrowth)
        : storage(owner), growth(growth_factor) {}

    static std::uint64_t load_limit(std::uint64_t cap) noexcept { return cap - cap / 32; }
    static std::uint8_t tag_of(std::uint32_t h32) noexcept { return static_cast<std::uint8_t>(h32 & 0x7F); }
    std::uint64_t home_of(std::uint32_t h32) const noexcept {
        return (static_cast<std::uint64_t>(h32) * capacity) >> 32;
    }

    // ---- lookups: a slot number (read metas[slot]) or kNone --------------------------------

    [[nodiscard]] std::uint64_t find_index(std::string_view bytes) const noexcept {
        if (capacity == 0) return kNone;
        return find_index_with_hash(bytes, detail::member_index_hash32(bytes));
    }

    // The probe loops below are instantiated per group matcher and chosen once per call, so the
    // matcher and the key compare inline.
    [[nodiscard]] std::uint64_t find_index_with_hash(std::string_view bytes,
                                                     std::uint32_t h32) const noexcept {
        if (capacity == 0) return kNone;
        return simd::with_probe_group([&](auto group) {
            const std::uint64_t slot = find_in(group, current(), bytes, h32);
            if (slot != kNone || draining_capacity_ == 0) return slot;
            const std::uint64_t old = find_in(group, draining_table(), bytes, h32);
            if (old != kNone || queued_capacity_ == 0) return draining_slot(old);
            return find_queued(group, bytes, h32);
        });
    }

    // The slot whose meta equals `meta`, searched along the probe sequence of h32 (for an owner
    // that knows a member's id and hash, so no bytes are compared); kNone when absent.
    [[nodiscard]] std::uint64_t find_index_of_meta(std::uint32_t h32, const Meta& meta) const noexcept {
        if (capacity == 0) return kNone;
        return simd::with_probe_group([&](auto group) {
            auto same = [&](const Table& t, std::uint64_t slot) { return t.metas[slot] == meta; };
            const std::uint64_t slot = probe_in(group, current(), h32, same);
            if (slot != kNone || draining_capacity_ == 0) return slot;
            const std::uint64_t old = probe_in(group, draining_table(), h32, same);
            if (old != kNone || queued_capacity_ == 0) return draining_slot(old);
            return probe_queued(group, h32, same);
        });
    }

    // Starts loading the first window of h32's probe (control bytes and metas) in the current
    // table, for an owner about to look up several members whose cache misses should overlap.
    void prefetch(std::uint32_t h32) const noexcept {
        if (capacity == 0) return;
        const std::uint64_t home = home_of(h32);
        __builtin_prefetch(control.data() + home);
        __builtin_prefetch(metas.data() + home);
    }

    // The meta of a slot a lookup returned (of any table).
    [[nodiscard]] Meta& meta_at(std::uint64_t slot) noexcept {
        if ((slot & kDrainingSlot) != 0) return draining_metas_[slot & ~kDrainingSlot];
        if ((slot & kQueuedSlot) != 0) return queued_metas_[slot & ~kQueuedSlot];
        return metas[slot];
    }
    [[nodiscard]] const Meta& meta_at(std::uint64_t slot) const noexcept {
        if ((slot & kDrainingSlot) != 0) return draining_metas_[slot & ~kDrainingSlot];
        if ((slot & kQueuedSlot) != 0) return queued_metas_[slot & ~kQueuedSlot];
        return metas[slot];
    }

    // True while a growth is still moving members out of the previous table.
    [[nodiscard]] bool draining() const noexcept { return draining_capacity_ != 0; }
    [[nodiscard]] std::uint64_t draining_capacity() const noexcept { return draining_capacity_; }
    [[nodiscard]] std::uint64_t draining_live() const noexcept { return draining_live_; }
    // The capacity of the table queued behind the draining one (0 when there is none).
    [[nodiscard]] std::uint64_t queued_capacity() const noexcept { return queued_capacity_; }
    [[nodiscard]] std::uint64_t queued_live() const noexcept { return queued_live_; }

    // The capacity whose arrays are readied ahead and complete (0 when none are).
    [[nodiscard]] std::uint64_t prepared_capacity() const noexcept {
        if (!next_metas_.ready()) return 0;
        return !prepared_ahead(next_metas_.size() + kGroup) || next_control_.ready() ? next_metas_.size() : 0;
    }

    // Bytes the arrays of every table hold.
    [[nodiscard]] std::uint64_t allocated_bytes() const noexcept {
        return control.bytes() + metas.bytes() + draining_control_.bytes() + draining_metas_.bytes() +
               queued_control_.bytes() + queued_metas_.bytes();
    }

    // Calls f(slot, meta) for every member, in every table.
    template <class F>
    void for_each_slot(F&& f) const {
        for (std::uint64_t slot = 0; slot < capacity; ++slot) {
            if (control[slot] < 0x80) f(slot, metas[slot]);
        }
        for (std::uint64_t slot = drain_next_; slot < draining_capacity_; ++slot) {
            if (draining_control_[slot] < 0x80) f(slot | kDrainingSlot, draining_metas_[slot]);
        }
        for (std::uint64_t slot = 0; slot < queued_capacity_; ++slot) {
            if (queued_control_[slot] < 0x80) f(slot | kQueuedSlot, queued_metas_[slot]);
        }
    }

    // Where a member known to be absent goes: the first deleted slot met, else the lowest empty
    // slot of the first window that has one; kNone when the table has neither.
    [[nodiscard]] std::uint64_t find_insert_index(std::uint32_t h32) const noexcept {
        if (capacity == 0) return kNone;
        return simd::with_probe_group([&](auto group) { return insert_index_in(group, current(), h32); });
    }

    // One pass: (member's slot, true), or (insertion slot, false), or (kNone, false) when the
    // capacity is 0 or no slot is free. A window's tag matches are tested before its free bytes.
    [[nodiscard]] std::pair<std::uint64_t, bool> find_or_insert_index_with_hash(
        std::string_view bytes, std::uint32_t h32) const noexcept {
        if (capacity == 0) return {kNone, false};
        return simd::with_probe_group([&](auto group) {
            const auto r = find_or_insert_in(group, bytes, h32);
            if (r.second || draining_capacity_ == 0) return r;
            const std::uint64_t old = find_in(group, draining_table(), bytes, h32);
            if (old != kNone) return std::pair<std::uint64_t, bool>{old | kDrainingSlot, true};
            if (queued_capacity_ == 0) return r;
            const std::uint64_t queued = find_queued(group, bytes, h32);
            return queued == kNone ? r : std::pair<std::uint64_t, bool>{queued, true};
        });
    }

    // ---- owner-side steps ------------------------------------------------------------------

    // Makes room for one more member before an insertion (rehash at the same capacity when only
    // tombstones are in the way, else grow). The caller searches its insertion slot afterwards.
    void make_room_for_one(Growth mode) {
        if (mode == Growth::until_fits && size == ~std::uint64_t{0})
            detail::throw_member_index_size_overflow();
        if (capacity == 0) {
            rehash(16);
            return;
        }
        const std::uint64_t limit = load_limit(capacity);
        if (size + tombstones + 1 <= limit) return;
        // Two tables draining should have ended before the grown one filled; if they did not,
        // the rest moves now and the rule runs on fewer tables.
        if (queued_capacity_ != 0) {
            drain_all();
            if (size + tombstones + 1 <= limit) return;
        }
        // While a drain runs, a rebuild at the same capacity would be left with the little room
        // the tombstones held, too little to pace two drains over: it grows instead.
        if (size + 1 <= limit && !draining()) {
            grow_to(capacity);
            return;
        }
        std::uint64_t target = grown_capacity(capacity);
        if (mode == Growth::until_fits) {
            while (target <= kMaxCapacity && size + 1 > load_limit(target)) target = grown_capacity(target);
        }
        grow_to(target);
    }

    // Stores meta with the tag of h32 in a slot that find_insert_index (or the miss of
    // find_or_insert_index_with_hash) returned.
    // While draining, it then moves the next drain_step slots of the old tables.
    void commit_slot(std::uint64_t slot, const Meta& meta, std::uint32_t h32) noexcept {
        if (control[slot] == kDeleted) --tombstones;
        metas[slot] = meta;
        set_control(slot, tag_of(h32));
        ++size;
        if (size + tombstones >= prepare_at_) [[unlikely]] prepare_for_insertions();
        if (draining_capacity_ != 0) drain(drain_step_);
    }

    // make_room_for_one, then the insertion slot, then commit_slot; the member must be absent.
    // Returns the slot.
    std::uint64_t insert_absent(const Meta& meta, std::uint32_t h32, Growth mode) {
        make_room_for_one(mode);
        const std::uint64_t slot = find_insert_index(h32);
        if (slot == kNone) detail::throw_member_index_no_insertion_slot();
        commit_slot(slot, meta, h32);
        return slot;
    }

    // A slot of an old table becomes a tombstone there; the new table's counts stay.
    void erase_slot(std::uint64_t slot) noexcept {
        if ((slot & kDrainingSlot) != 0) {
            set_draining_control(slot & ~kDrainingSlot, kDeleted);
            --draining_live_;
            --size;
            return;
        }
        if ((slot & kQueuedSlot) != 0) {
            set_queued_control(slot & ~kQueuedSlot, kDeleted);
            --queued_live_;
            --size;
            return;
        }
        set_control(slot, kDeleted);
        --size;
        ++tombstones;
    }

    // One drain step after an erase; owners call it once the erase is complete (a draining slot
    // they still hold would be moved by it), so that a shrinking structure drains too.
    // It also readies the arrays of the owners' upkeep rebuild when that is near.
    void after_erase() noexcept {
        if (draining_capacity_ != 0) drain(erase_drain_step_);
        if (erase_preparation_ && (size < shrink_below_ || size <= tombstones + purge_margin_)) [[unlikely]]
            prepare_for_erasures();
    }

    // Finds and erases a member; false when absent.
    bool erase(std::string_view bytes) noexcept {
        const std::uint64_t slot = find_index(bytes);
        if (slot == kNone) return false;
        erase_slot(slot);
        return true;
    }

    // Empties the index; the vectors keep their memory (the old tables are freed).
    void reset_empty() noexcept {
        control.clear();
        metas.clear();
        size = 0;
        tombstones = 0;
        capacity = 0;
        drop_draining();
        plan_preparation();
    }

    // The capacity the set and sorted-set owners shrink a table of n members to after an erase:
    // max(16, the smallest multiple of 16 at or above n * 32 / 31).
    static std::uint64_t shrunk_capacity(std::uint64_t n) noexcept {
        if (n <= 14) return 16;
        return ((32 * n + 30) / 31 + 15) & ~std::uint64_t{15};
    }

    // Capacity for n members at density d (0 < d <= 1; other values are the caller's to map).
    static std::uint64_t capacity_for_density(std::uint64_t n, double density) noexcept {
        double scaled = std::floor(static_cast<double>(n) / density);
        std::uint64_t want = n;
        if (scaled >= 18446744073709549568.0) {
            want = ~std::uint64_t{0} - 15;
        } else if (scaled > static_cast<double>(n)) {
            want = static_cast<std::uint64_t>(scaled);
        }
        if (want > ~std::uint64_t{0} - 15) want = ~std::uint64_t{0} - 15;
        const std::uint64_t rounded = (want + 15) & ~std::uint64_t{15};
        return rounded < 16 ? 16 : rounded;
    }

    // ---- rebuild ---------------------------------------------------------------------------

    // Rebuilds the table at max(16, n rounded up to a multiple of 16) slots, dropping tombstones.
    void rehash(std::uint64_t n) {
        if (n > kMaxCapacity) detail::throw_member_index_capacity_exhausted();
        const std::uint64_t c = n < 16 ? 16 : (n + 15) & ~std::uint64_t{15};
        if (c < size) detail::throw_member_index_no_insertion_slot();
        charge_arrays(c);

        TableArray<std::uint8_t> new_control(c + kGroup, kEmpty);
        TableArray<Meta> new_metas(c);
        std::uint64_t moved = 0;
        auto place = [&](const Meta& meta) {
            const auto bytes = storage->view(meta.value());
            const std::uint32_t h32 =
                detail::member_index_hash32(std::string_view(bytes.data(), bytes.size()));
            const std::uint64_t target = simd::with_probe_group(
                [&](auto group) { return first_empty_in(group, new_control.data(), c, h32); });
            if (target == kNone) detail::throw_member_index_no_insertion_slot();
            new_metas[target] = meta;
            new_control[target] = tag_of(h32);
            if (target < kGroup) new_control[c + target] = tag_of(h32);
            ++moved;
        };
        for_each_slot([&](std::uint64_t, const Meta& meta) { place(meta); });
        control.swap(new_control);
        metas.swap(new_metas);
        size = moved;
        tombstones = 0;
        capacity = c;
        drop_draining();
        if (!(growth > 1.0)) growth = detail::kDefaultMemberIndexGrowth;
        plan_preparation();
    }

    // Rebuilds the table at n slots as rehash does, except that a table of kIncrementalSlots or
    // more moves its members over the following operations: the new arrays are made (or taken
    // from what was readied) and charged now, the old ones drain drain_step slots per commit_slot
    // and per after_erase, and the server loop's idle steps drain them too. The step is paced to
    // end the drain within half the new table's free room, at most kInsertDrainSlots (two old
    // tables: within three quarters, unbounded); erases do not use room. A growth while one table
    // drains queues the current table behind it (see the header), whatever its size; a rebuild
    // that does not grow finishes that drain first. While two tables drain, a growth finishes
    // both first and a rebuild that does not grow waits.
    void grow_to(std::uint64_t n) {
        if (n > kMaxCapacity) detail::throw_member_index_capacity_exhausted();
        const std::uint64_t c = n < 16 ? 16 : (n + 15) & ~std::uint64_t{15};
        if (c < size) detail::throw_member_index_no_insertion_slot();
        if (queued_capacity_ != 0) {
            if (c <= capacity) return;
            drain_all();
        }
        if (draining() && c <= capacity) drain_all();
        const bool behind = draining();  // the draining table stays; the current one queues
        const std::uint64_t room = load_limit(c) > size ? load_limit(c) - size : 0;
        if (!behind && capacity < kIncrementalSlots) {
            rehash(c);
            return;
        }
        if (c > capacity) {
            detail::charge_active_budget(c * (sizeof(Meta) + 1) + kGroup);
        } else {
            charge_arrays(c);
        }
        // Arrays readied ahead for this capacity cost nothing more here.
        TableArray<std::uint8_t> new_control = next_control_.ready() && next_control_.size() == c + kGroup
                                                   ? next_control_.take()
                                                   : TableArray<std::uint8_t>(c + kGroup, kEmpty);
        TableArray<Meta> new_metas =
            next_metas_.ready() && next_metas_.size() == c ? next_metas_.take() : TableArray<Meta>(c);
        if (behind) {
            queued_control_.swap(control);
            queued_metas_.swap(metas);
            queued_capacity_ = capacity;
            queued_live_ = size - draining_live_;
        } else {
            draining_control_.swap(control);
            draining_metas_.swap(metas);
            draining_capacity_ = capacity;
            draining_live_ = size;
            drain_next_ = 0;
        }
        control.swap(new_control);
        metas.swap(new_metas);
        const std::uint64_t left = draining_capacity_ - drain_next_ + queued_capacity_;
        // Two tables left to drain get three quarters of the room: nothing overtakes them, and
        // size + tombstones rise by at most one per commit_slot, so a quarter is margin enough.
        std::uint64_t half = behind ? room / 4 * 3 : room / 2;
        if (half == 0) half = 1;
        drain_step_ = (left + half - 1) / half;
        if (drain_step_ < 8) drain_step_ = 8;
        // One draining table that its room cannot pace is overtaken by a growth instead; two
        // must end within the room, since nothing overtakes them.
        if (!behind && drain_step_ > kInsertDrainSlots) drain_step_ = kInsertDrainSlots;
        // Erases need no room, only to end the drain before the owners' next upkeep rebuild, at
        // least size/2 erases away: paced to end within size/4 of them, at most kEraseDrainSlots.
        const std::uint64_t quarter = size / 4 == 0 ? 1 : size / 4;
        erase_drain_step_ = (left + quarter - 1) / quarter;
        if (erase_drain_step_ < 8) erase_drain_step_ = 8;
        if (erase_drain_step_ > kEraseDrainSlots) erase_drain_step_ = kEraseDrainSlots;
        capacity = c;
        tombstones = 0;
        if (!(growth > 1.0)) growth = detail::kDefaultMemberIndexGrowth;
        list(&idle_drain_step);
        plan_preparation();
    }

    // Moves the next `slots` slots of the old tables, the draining one first; frees each once it
    // is empty (the queued table then drains from its slot 0). Allocates nothing.
    void drain(std::uint64_t slots) noexcept {
        while (slots != 0 && draining_capacity_ != 0) {
            const std::uint64_t left = draining_capacity_ - drain_next_;
            const std::uint64_t step = slots < left ? slots : left;
            drain_draining_table(step);
            slots -= step;
        }
    }
    void drain_all() noexcept { drain(~std::uint64_t{0}); }

    // Replaces the table by one stored in a snapshot record: u64 capacity, u64 size, u64
    // tombstones, capacity + 16 control bytes, capacity u32 ids (little-endian). The payload is
    // checked before use: capacity a multiple of 16 within kMaxCapacity, counts within the load
    // limit and equal to what the control bytes say, mirror bytes equal, and the id of every
    // full slot below id_count (the owner's number of ids). Deleted slots may keep stale ids.
    // Refuses through Reader::fail (a snapshot error) and leaves the index unchanged;
    // MaxMemoryExceeded from the charge of the arrays likewise.
    template <class Reader>
    void read_accelerator(Reader& reader, const Storage& owner, std::uint64_t id_count) {
        const std::uint64_t cap = reader.template get<unsigned long>();
        const std::uint64_t stored_size = reader.template get<unsigned long>();
        const std::uint64_t stored_tombstones = reader.template get<unsigned long>();
        if (cap % kGroup != 0 || cap > kMaxCapacity) Reader::fail(kSnapshotIndexCapacityInvalid);
        if (stored_size > cap || stored_tombstones > cap - stored_size ||
            stored_size + stored_tombstones > load_limit(cap)) {
            Reader::fail(kSnapshotIndexCountsInvalid);
        }
        // cap <= 0xFFFFFFF0, so neither length below overflows.
        const std::uint64_t control_bytes = cap + kGroup;
        const std::uint64_t meta_bytes = cap * 4;
        if (reader.remaining() < control_bytes + meta_bytes) Reader::fail_truncated();
        charge_arrays(cap);

        TableArray<std::uint8_t> new_control(control_bytes);
        std::memcpy(new_control.data(), reader.bytes(control_bytes).data(), control_bytes);
        TableArray<Meta> new_metas(cap);
        std::uint64_t full = 0;
        std::uint64_t deleted = 0;
        for (std::uint64_t slot = 0; slot < cap; ++slot) {
            const std::uint32_t id = reader.template get<unsigned int>();
            const std::uint8_t c = new_control[slot];
            if (c < 0x80) {
                if (id >= id_count) Reader::fail(kSnapshotIndexIdOutOfRange);
                new_metas[slot].set(id);
                ++full;
            } else if (c == kDeleted) {
                new_metas[slot].set(id);
                ++deleted;
            } else if (c != kEmpty) {
                Reader::fail(kSnapshotIndexControlInvalid);
            }
        }
        for (std::uint64_t i = 0; i < kGroup; ++i) {
            const std::uint8_t expected = cap == 0 ? kEmpty : new_control[i];
            if (new_control[cap + i] != expected) Reader::fail(kSnapshotIndexControlInvalid);
        }
        if (full != stored_size || deleted != stored_tombstones) {
            Reader::fail(kSnapshotIndexCountsInvalid);
        }

        storage = &owner;
        if (cap == 0) {
            reset_empty();
            return;
        }
        drop_draining();
        control.swap(new_control);
        metas.swap(new_metas);
        size = stored_size;
        tombstones = stored_tombstones;
        capacity = cap;
        plan_preparation();
    }

    // Throws std::logic_error naming the first broken invariant of the header comment.
    void check_invariants() const;

private:
    // Moves slots drain_next to drain_next + slots (at most the end) of the draining table.
    void drain_draining_table(std::uint64_t slots) noexcept {
        const std::uint64_t end = drain_next_ + slots;
        // A group of full slots at a time, each stage over the whole group before the next: a
        // large table's member bytes and new homes are cache misses, and this way those of one
        // member overlap the others' instead of following one another.
        const Table t = current();
        std::uint64_t from[kDrainGroup];
        const char* data[kDrainGroup];
        std::size_t length[kDrainGroup];
        std::uint32_t hashes[kDrainGroup];
        for (std::uint64_t slot = drain_next_; slot < end;) {
            unsigned n = 0;
            for (; slot < end && n < kDrainGroup; ++slot) {
                if (draining_control_[slot] < 0x80) from[n++] = slot;
            }
            for (unsigned i = 0; i < n; ++i) {
                const auto bytes = storage->view(draining_metas_[from[i]].value());
                data[i] = bytes.data();
                length[i] = bytes.size();
                __builtin_prefetch(data[i]);
            }
            for (unsigned i = 0; i < n; ++i) {
                hashes[i] = detail::member_index_hash32(std::string_view(data[i], length[i]));
                const std::uint64_t home = t.home(hashes[i]);
                __builtin_prefetch(t.control + home);
                __builtin_prefetch(t.metas + home, 1);
            }
            for (unsigned i = 0; i < n; ++i) {
                const std::uint32_t h32 = hashes[i];
                const std::uint64_t target =
                    simd::with_probe_group([&](auto group) { return insert_index_in(group, t, h32); });
                if (control[target] == kDeleted) --tombstones;
                metas[target] = draining_metas_[from[i]];
                set_control(target, tag_of(h32));
                set_draining_control(from[i], kDeleted);
                --draining_live_;
            }
        }
        drain_next_ = end;
        if (draining_live_ == 0 || drain_next_ == draining_capacity_) {
            end_draining_table();
            return;
        }
        // No full slot is left below the drain point, so no lookup reads a meta there (the
        // control bytes stay: probes of the members behind them pass over them).
        draining_metas_.release_prefix(drain_next_ * sizeof(Meta));
    }

    // One table's arrays, for the probe loops that run on either.
    struct Table {
        const std::uint8_t* control;
        const Meta* metas;
        std::uint64_t capacity;
        std::uint64_t home(std::uint32_t h32) const noexcept {
            return (static_cast<std::uint64_t>(h32) * capacity) >> 32;
        }
        std::uint64_t wrap(std::uint64_t slot) const noexcept {
            return slot >= capacity ? slot - capacity : slot;
        }
        std::uint64_t next(std::uint64_t p) const noexcept {
            return p + kGroup >= capacity ? p + kGroup - capacity : p + kGroup;
        }
    };
    Table current() const noexcept { return Table{control.data(), metas.data(), capacity}; }
    Table draining_table() const noexcept {
        return Table{draining_control_.data(), draining_metas_.data(), draining_capacity_};
    }
    Table queued_table() const noexcept {
        return Table{queued_control_.data(), queued_metas_.data(), queued_capacity_};
    }
    static std::uint64_t draining_slot(std::uint64_t slot) noexcept {
        return slot == kNone ? kNone : slot | kDrainingSlot;
    }
    static std::uint64_t queued_slot(std::uint64_t slot) noexcept {
        return slot == kNone ? kNone : slot | kQueuedSlot;
    }
    // The queued table exists only for a short while after a shrink: its probes stay out of line
    // so that those of the other two tables inline into every lookup.
    template <class Group>
    [[gnu::noinline]] std::uint64_t find_queued(Group group, std::string_view bytes,
                                                std::uint32_t h32) const noexcept {
        return queued_slot(find_in(group, queued_table(), bytes, h32));
    }
    template <class Group, class Same>
    [[gnu::noinline]] std::uint64_t probe_queued(Group group, std::uint32_t h32, Same same) const noexcept {
        return queued_slot(probe_in(group, queued_table(), h32, same));
    }

    // The first full slot of h32's probe sequence in t for which same(t, slot) holds.
    template <class Group, class Same>
    static std::uint64_t probe_in(Group, const Table& t, std::uint32_t h32, Same&& same) noexcept {
        const std::uint8_t tag = tag_of(h32);
        std::uint64_t p = t.home(h32);
        const std::uint64_t windows = t.capacity / kGroup;
        for (std::uint64_t w = 0; w < windows; ++w) {
            const std::uint8_t* group = t.control + p;
            for (std::uint32_t m = Group::match(group, tag); m != 0; m &= m - 1) {
                const std::uint64_t slot = t.wrap(p + static_cast<unsigned>(std::countr_zero(m)));
                if (same(t, slot)) return slot;
            }
            if (Group::match(group, kEmpty) != 0) return kNone;
            p = t.next(p);
        }
        return kNone;
    }

    template <class Group>
    [[nodiscard]] std::uint64_t find_in(Group group, const Table& t, std::string_view bytes,
                                        std::uint32_t h32) const noexcept {
        return probe_in(group, t, h32, [&](const Table& in, std::uint64_t slot) {
            const auto stored = storage->view(in.metas[slot].value());
            return stored.size() == bytes.size() &&
                   simd::probe_bytes_equal(stored.data(), bytes.data(), bytes.size());
        });
    }

    template <class Group>
    std::uint64_t insert_index_in(Group, const Table& t, std::uint32_t h32) const noexcept {
        std::uint64_t p = t.home(h32);
        std::uint64_t deleted = kNone;
        const std::uint64_t windows = t.capacity / kGroup;
        for (std::uint64_t w = 0; w < windows; ++w) {
            const std::uint8_t* group = t.control + p;
            if (deleted == kNone && tombstones != 0) {
                if (const std::uint32_t d = Group::match(group, kDeleted)) {
                    deleted = t.wrap(p + static_cast<unsigned>(std::countr_zero(d)));
                }
            }
            if (const std::uint32_t e = Group::match(group, kEmpty)) {
                return deleted != kNone ? deleted : t.wrap(p + static_cast<unsigned>(std::countr_zero(e)));
            }
            p = t.next(p);
        }
        return deleted;
    }

    template <class Group>
    [[nodiscard]] std::pair<std::uint64_t, bool> find_or_insert_in(Group, std::string_view bytes,
                                                                   std::uint32_t h32) const noexcept {
        const std::uint8_t tag = tag_of(h32);
        std::uint64_t p = home_of(h32);
        std::uint64_t deleted = kNone;
        const std::uint64_t windows = capacity / kGroup;
        for (std::uint64_t w = 0; w < windows; ++w) {
            const std::uint8_t* group = control.data() + p;
            for (std::uint32_t m = Group::match(group, tag); m != 0; m &= m - 1) {
                const std::uint64_t slot = wrap(p + static_cast<unsigned>(std::countr_zero(m)));
                if (matches(slot, bytes)) return {slot, true};
            }
            if (deleted == kNone && tombstones != 0) {
                if (const std::uint32_t d = Group::match(group, kDeleted)) {
                    deleted = wrap(p + static_cast<unsigned>(std::countr_zero(d)));
                }
            }
            if (const std::uint32_t e = Group::match(group, kEmpty)) {
                return {deleted != kNone ? deleted : wrap(p + static_cast<unsigned>(std::countr_zero(e))),
                        false};
            }
            p = next_window(p);
        }
        return {deleted, false};
    }

    // Rebuild placement: the first empty slot from the home of h32 in a fresh table of c slots.
    template <class Group>
    static std::uint64_t first_empty_in(Group, const std::uint8_t* ctrl, std::uint64_t c,
                                        std::uint32_t h32) noexcept {
        std::uint64_t p = (static_cast<std::uint64_t>(h32) * c) >> 32;
        for (std::uint64_t w = 0; w < c / kGroup; ++w) {
            if (const std::uint32_t e = Group::match(ctrl + p, kEmpty)) {
                std::uint64_t target = p + static_cast<unsigned>(std::countr_zero(e));
                if (target >= c) target -= c;
                return target;
            }
            p = p + kGroup >= c ? p + kGroup - c : p + kGroup;
        }
        return kNone;
    }

    std::uint64_t wrap(std::uint64_t slot) const noexcept {
        return slot >= capacity ? slot - capacity : slot;
    }
    std::uint64_t next_window(std::uint64_t p) const noexcept {
        return p + kGroup >= capacity ? p + kGroup - capacity : p + kGroup;
    }

    bool matches(std::uint64_t slot, std::string_view bytes) const noexcept {
        const auto stored = storage->view(metas[slot].value());
        return stored.size() == bytes.size() &&
               simd::probe_bytes_equal(stored.data(), bytes.data(), bytes.size());
    }

    void set_control(std::uint64_t slot, std::uint8_t value) noexcept {
        control[slot] = value;
        if (slot < kGroup) control[capacity + slot] = value;
    }
    void set_draining_control(std::uint64_t slot, std::uint8_t value) noexcept {
        draining_control_[slot] = value;
        if (slot < kGroup) draining_control_[draining_capacity_ + slot] = value;
    }
    void set_queued_control(std::uint64_t slot, std::uint8_t value) noexcept {
        queued_control_[slot] = value;
        if (slot < kGroup) queued_control_[queued_capacity_ + slot] = value;
    }
    void drop_draining() noexcept {
        unlist();
        TableArray<std::uint8_t>().swap(draining_control_);
        TableArray<Meta>().swap(draining_metas_);
        TableArray<std::uint8_t>().swap(queued_control_);
        TableArray<Meta>().swap(queued_metas_);
        draining_capacity_ = 0;
        draining_live_ = 0;
        drain_next_ = 0;
        queued_capacity_ = 0;
        queued_live_ = 0;
        drain_step_ = 0;
        erase_drain_step_ = 0;
    }
    // The draining table is empty: the queued one takes its place, or the drain is over. The
    // paces stay, since they were set for both.
    void end_draining_table() noexcept {
        if (queued_live_ == 0) {
            drop_draining();
            return;
        }
        draining_control_.swap(queued_control_);
        draining_metas_.swap(queued_metas_);
        TableArray<std::uint8_t>().swap(queued_control_);
        TableArray<Meta>().swap(queued_metas_);
        draining_capacity_ = queued_capacity_;
        draining_live_ = queued_live_;
        drain_next_ = 0;
        queued_capacity_ = 0;
        queued_live_ = 0;
    }

    // The loop's idle step: up to n slots of the draining table.
    static std::uint64_t idle_drain_step(detail::IdleDrainLink& link, std::uint64_t n) noexcept {
        MemberIndex& self = static_cast<MemberIndex&>(link);
        if (!self.draining()) {  // a copy assignment that failed half-way
            self.unlist();
            return 1;
        }
        const std::uint64_t left = self.draining_capacity_ - self.drain_next_ + self.queued_capacity_;
        const std::uint64_t moved = n < left ? n : left;
        self.drain(moved);
        return moved == 0 ? 1 : moved;
    }

    // The arrays of the next rebuild, when they are large enough to be mappings of their own, are
    // readied a step per operation over the operations before it, so that the rebuild itself does
    // not fault in tens of megabytes at once. Which rebuild comes is known from the counts:
    //   - insertions nearing the load limit lead to a growth, or to a rebuild at the same capacity
    //     when the tombstones outnumber the fresh slots left (a growth readied turns into it then);
    //   - erases lead to the owners' upkeep (sets, sorted sets): a rebuild at the same capacity
    //     once tombstones reach the size, or a shrink to shrunk_capacity once the size falls below
    //     a quarter of the capacity; the one fewer erases away is readied.
    // The steps start early enough to finish twice over; a rebuild that comes first (or to another
    // capacity) makes its arrays at once as before. Readied arrays are not charged until the
    // rebuild takes them, like the page-block reserve's idle blocks. An operation readies
    // kPrepareStepBytes on average, but in pieces of kPrepareStepOps times that on every
    // kPrepareStepOps-th operation: each piece costs a system call and a change of the mapping,
    // which would cost more than the pages themselves if made a page at a time.
    static constexpr std::uint64_t kPrepareStepBytes = 1u << 10;
    static constexpr std::uint32_t kPrepareStepOps = 64;
    static constexpr std::uint64_t kCatchUpBytes = 1u << 20;
    static constexpr std::uint64_t kNoPreparation = ~std::uint64_t{0};
    // The owners' purge waits for this many tombstones.
    static constexpr std::uint64_t kPurgeTombstones = 4096;

    static bool prepared_ahead(std::uint64_t bytes) noexcept { return bytes >= detail::kTableArrayMappedBytes; }
    static std::uint64_t preparation_steps(std::uint64_t cap) noexcept {
        return (cap * (sizeof(Meta) + 1) + kGroup) / kPrepareStepBytes + 2;
    }
    // Whether a rebuild of this table to cap slots would take readied arrays.
    bool readied_for(std::uint64_t cap) const noexcept {
        return capacity >= kIncrementalSlots && cap <= kMaxCapacity && prepared_ahead(cap * sizeof(Meta));
    }

    void plan_preparation() noexcept {
        prepare_at_ = kNoPreparation;
        erase_preparation_ = false;
        purge_margin_ = 0;
        shrink_below_ = 0;
        const std::uint64_t next = capacity < kIncrementalSlots ? 0 : grown_capacity(capacity);
        if (next != 0 && readied_for(next)) {
            const std::uint64_t steps = preparation_steps(next);
            const std::uint64_t limit = load_limit(capacity);
            prepare_at_ = limit > 2 * steps ? limit - 2 * steps : 0;
        }
        std::uint64_t shrunk = 0;
        if (readied_for(capacity)) {
            // Tombstones gain on the size by two per erase.
            erase_preparation_ = true;
            purge_margin_ = 4 * preparation_steps(capacity);
            const std::uint64_t quarter = capacity / 4;
            shrunk = shrunk_capacity(quarter - 1);
            if (readied_for(shrunk)) shrink_below_ = quarter + 2 * preparation_steps(shrunk);
        }
        // What none of the coming rebuilds would take only holds memory.
        if (next_metas_.active()) {
            const std::uint64_t readied = next_metas_.size();
            if (readied != next && readied != capacity && readied != shrunk) drop_preparation();
        }
    }

    void prepare_for_insertions() noexcept {
        std::uint64_t target = next_metas_.active() ? next_metas_.size() : 0;
        const std::uint64_t used = size + tombstones;
        const std::uint64_t fresh = load_limit(capacity) > used ? load_limit(capacity) - used : 0;
        const bool same = tombstones > fresh && readied_for(capacity);
        // Churn can turn the coming growth into a rebuild at the same capacity after readying
        // began (fresh slots only fall and tombstones only rise until the rebuild): it switches once.
        if (target < capacity || (same && target != capacity))
            target = same ? capacity : grown_capacity(capacity);
        // A growth readied in full is still watched: later churn may turn it into that rebuild.
        if (!prepare_step(target, target != capacity, fresh)) prepare_at_ = kNoPreparation;
    }

    void prepare_for_erasures() noexcept {
        const std::uint64_t quarter = capacity / 4;
        const std::uint64_t to_shrink = size >= quarter ? size - quarter + 1 : 0;
        std::uint64_t to_purge = size > tombstones ? (size - tombstones + 1) / 2 : 0;
        if (tombstones + to_purge < kPurgeTombstones) to_purge = kPurgeTombstones - tombstones;
        // A shrink that comes first and is too small to ready is made at once; nothing to do.
        if (to_shrink < to_purge && shrink_below_ == 0) return;
        const std::uint64_t target = to_shrink < to_purge ? shrunk_capacity(quarter - 1) : capacity;
        if (!prepare_step(target, true)) erase_preparation_ = false;
    }

    // One step of readying the arrays for `target` slots (a preparation for another capacity is
    // dropped first). False when readying failed, or when it is complete and `keep` is false.
    // `ops_left` (0: unknown) is how many more operations come before the rebuild. A readying
    // that started late (churn turned the coming growth into a rebuild at the same capacity)
    // takes larger pieces, up to kCatchUpBytes, so as to end in time, and once fewer than
    // kPrepareStepOps operations remain, a piece on each of them.
    bool prepare_step(std::uint64_t target, bool keep, std::uint64_t ops_left = 0) noexcept {
        if (next_metas_.active() && next_metas_.size() != target) drop_preparation();
        std::uint64_t piece = kPrepareStepOps * kPrepareStepBytes;
        if (next_metas_.active()) {
            const bool cadence = ++prepare_ops_ % kPrepareStepOps == 0;
            const std::uint64_t pieces = ops_left / kPrepareStepOps;
            if (!cadence && (ops_left == 0 || pieces != 0)) return true;
            if (ops_left != 0) {
                const std::uint64_t left = next_control_.left() + next_metas_.left();
                const std::uint64_t need = pieces == 0 ? left : (left + pieces - 1) / pieces;
                if (need > piece) piece = need < kCatchUpBytes ? need : kCatchUpBytes;
            }
        }
        const bool control_ahead = prepared_ahead(target + kGroup);
        if (!next_metas_.active()) {
            // Readying what the ceiling would refuse to take only holds memory (a rebuild that
            // does not grow is never refused).
            if (target > capacity && !detail::active_budget_allows(target * (sizeof(Meta) + 1) + kGroup))
                return true;
            if (!next_metas_.start(target, 0) ||
                (control_ahead && !next_control_.start(target + kGroup, kEmpty))) {
                drop_preparation();
                return false;
            }
        }
        bool ok = true;
        if (control_ahead && !next_control_.ready()) {
            ok = next_control_.step(piece);
        } else if (!next_metas_.ready()) {
            ok = next_metas_.step(piece);
        } else {
            return keep;  // all ready: nothing more until the rebuild
        }
        if (!ok) drop_preparation();
        return ok;
    }

    void drop_preparation() noexcept {
        next_control_.drop();
        next_metas_.drop();
    }

    // floor(cap * growth) rounded up to a multiple of 16, at least 16 and at least cap + 16.
    // Targets past the largest capacity come back as kMaxCapacity + 16, which rehash refuses.
    std::uint64_t grown_capacity(std::uint64_t cap) const noexcept {
        const double factor = growth > 1.0 ? growth : detail::kDefaultMemberIndexGrowth;
        const double g = std::floor(static_cast<double>(cap) * factor);
        std::uint64_t target = g >= 4294967296.0
                                   ? kMaxCapacity + 16
                                   : ((static_cast<std::uint64_t>(g) + 15) & ~std::uint64_t{15});
        if (target < 16) target = 16;
        if (target <= cap) target = cap + 16;
        return target;
    }

    // Charges c slots' worth of arrays minus what the current vectors hold.
    void charge_arrays(std::uint64_t c) {
        const std::uint64_t need = c * (sizeof(Meta) + 1) + kGroup;
        const std::uint64_t held = allocated_bytes();
        if (held < need) detail::charge_active_budget(need - held);
    }

    // The previous table while it drains (capacity 0 otherwise).
    TableArray<std::uint8_t> draining_control_;
    TableArray<Meta> draining_metas_;
    std::uint64_t draining_capacity_ = 0;
    std::uint64_t draining_live_ = 0;  // its full slots
    std::uint64_t drain_next_ = 0;     // the next slot to move; every slot below it is moved
    std::uint64_t drain_step_ = 0;     // slots moved per commit_slot
    std::uint64_t erase_drain_step_ = 0;  // slots moved per after_erase
    // The table queued behind the draining one (capacity 0 otherwise); it drains from slot 0
    // once the draining one is empty.
    TableArray<std::uint8_t> queued_control_;
    TableArray<Meta> queued_metas_;
    std::uint64_t queued_capacity_ = 0;
    std::uint64_t queued_live_ = 0;  // its full slots

    // The next rebuild's arrays while they are readied ahead (a copy of the index readies its own).
    // Modified only by plan_preparation, the prepare_ functions and the rebuild that takes them.
    TableArrayPreparation<std::uint8_t> next_control_;
    TableArrayPreparation<Meta> next_metas_;
    std::uint64_t prepare_at_ = kNoPreparation;  // size + tombstones from which commit_slot readies them
    std::uint32_t prepare_ops_ = 0;              // readying operations, for the pieces' spacing
    bool erase_preparation_ = false;             // after_erase readies when one of the two below holds:
    std::uint64_t purge_margin_ = 0;             //   size <= tombstones + purge_margin_ (a purge is near)
    std::uint64_t shrink_below_ = 0;             //   size < shrink_below_ (a shrink is near)
};

template <class Storage, class Meta>
void MemberIndex<Storage, Meta>::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("MemberIndex invariant: " + what); };
    if (capacity == 0) {
        if (!control.empty() || !metas.empty() || size != 0 || tombstones != 0 || draining())
            fail("(1) empty index holds data");
        return;
    }
    if (capacity % kGroup != 0 || capacity > kMaxCapacity) fail("(1) capacity " + std::to_string(capacity));
    if (control.size() != capacity + kGroup || metas.size() != capacity) fail("(1) vector sizes");
    for (std::uint64_t i = 0; i < kGroup; ++i) {
        if (control[capacity + i] != control[i]) fail("(2) mirror byte " + std::to_string(i));
    }
    std::uint64_t full = 0;
    std::uint64_t deleted = 0;
    for (std::uint64_t slot = 0; slot < capacity; ++slot) {
        const std::uint8_t c = control[slot];
        if (c < 0x80) {
            ++full;
        } else if (c == kDeleted) {
            ++deleted;
        } else if (c == kEmpty) {
            if (!(metas[slot] == Meta{})) fail("(5) empty slot " + std::to_string(slot) + " has a meta");
        } else {
            fail("(3) control byte value at " + std::to_string(slot));
        }
    }
    if (full + draining_live_ + queued_live_ != size || deleted != tombstones) fail("(3) counts");
    if (size + tombstones > load_limit(capacity)) fail("(4) load limit");
    for (std::uint64_t slot = 0; slot < capacity; ++slot) {
        if (control[slot] >= 0x80) continue;
        const auto bytes = storage->view(metas[slot].value());
        const std::string_view view(bytes.data(), bytes.size());
        if (tag_of(detail::member_index_hash32(view)) != control[slot])
            fail("(6) tag of slot " + std::to_string(slot));
        if (find_index(view) != slot) fail("(6) slot " + std::to_string(slot) + " not found by its bytes");
    }
    if (listed() != draining()) fail("(8) idle-drain list membership");
    if (!draining()) {
        if (draining_live_ != 0 || !draining_control_.empty() || !draining_metas_.empty())
            fail("(7) draining data without a draining table");
        if (queued_capacity_ != 0 || queued_live_ != 0 || !queued_control_.empty() || !queued_metas_.empty())
            fail("(9) a queued table without a draining one");
        return;
    }
    const std::uint64_t dc = draining_capacity_;
    if (dc % kGroup != 0 || dc > kMaxCapacity || draining_control_.size() != dc + kGroup ||
        draining_metas_.size() != dc || drain_next_ >= dc || drain_step_ == 0 ||
        erase_drain_step_ == 0) {
        fail("(7) draining table shape");
    }
    // The mirror bytes, the control bytes, the tags and the count of an old table, each of whose
    // members a lookup finds as itself (slot | marker); none lies below `first`.
    auto check_old_table = [&](const char* item, const char* name, const auto& control_bytes,
                               const auto& meta_slots, std::uint64_t cap, std::uint64_t first,
                               std::uint64_t marker, std::uint64_t expected) {
        auto table = [&] { return std::string(item) + " " + name; };
        for (std::uint64_t i = 0; i < kGroup; ++i) {
            if (control_bytes[cap + i] != control_bytes[i]) fail(table() + " mirror byte " + std::to_string(i));
        }
        std::uint64_t live = 0;
        for (std::uint64_t slot = 0; slot < cap; ++slot) {
            const std::uint8_t c = control_bytes[slot];
            // Texts only for a failure: this runs over every slot after every step of a test.
            auto at = [&] { return std::string(item) + " " + name + " slot " + std::to_string(slot); };
            if (c != kEmpty && c != kDeleted && c >= 0x80)
                fail(table() + " control byte at " + std::to_string(slot));
            if (c >= 0x80) continue;
            if (slot < first) fail(at() + " below the drain point");
            ++live;
            const auto bytes = storage->view(meta_slots[slot].value());
            const std::string_view view(bytes.data(), bytes.size());
            if (tag_of(detail::member_index_hash32(view)) != c)
                fail(std::string(item) + " tag of " + name + " slot " + std::to_string(slot));
            if (find_index(view) != (slot | marker)) fail(at() + " not found as itself");
        }
        if (live != expected) fail(table() + " count");
    };
    check_old_table("(7)", "draining", draining_control_, draining_metas_, dc, drain_next_, kDrainingSlot,
                    draining_live_);
    const std::uint64_t qc = queued_capacity_;
    if (qc == 0) {
        if (queued_live_ != 0 || !queued_control_.empty() || !queued_metas_.empty()) fail("(9) queued data");
        return;
    }
    if (qc % kGroup != 0 || qc > kMaxCapacity || queued_control_.size() != qc + kGroup ||
        queued_metas_.size() != qc) {
        fail("(9) queued table shape");
    }
    check_old_table("(9)", "queued", queued_control_, queued_metas_, qc, 0, kQueuedSlot, queued_live_);
}

}  // namespace skelda::core
