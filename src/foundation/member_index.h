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
// Memory and failure: a rehash charges its net growth (new arrays minus what the old vectors
// hold) to the active budget before it allocates; MaxMemoryExceeded, std::bad_alloc or a
// capacity error leave the index exactly as it was. Lookups never allocate or throw.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/index_meta.h"
#include "foundation/memory.h"
#include "foundation/simd.h"
#include "foundation/simd_probe.h"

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
class MemberIndex {
public:
    static constexpr std::uint8_t kEmpty = 0x80;
    static constexpr std::uint8_t kDeleted = 0xFE;
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    static constexpr std::uint64_t kMaxCapacity = 0xFFFFFFF0;
    static constexpr std::uint64_t kGroup = 16;

    // How make_room_for_one grows: hash and set owners take one growth step; the key index and
    // sorted-set owners step until one more member fits and refuse at size 2^64 - 1.
    enum class Growth : std::uint8_t { one_step, until_fits };

    const Storage* storage = nullptr;
    std::vector<std::uint8_t> control;
    std::vector<Meta> metas;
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
        return simd::with_probe_group([&](auto group) { return find_in(group, bytes, h32); });
    }

    // Where a member known to be absent goes: the first deleted slot met, else the lowest empty
    // slot of the first window that has one; kNone when the table has neither.
    [[nodiscard]] std::uint64_t find_insert_index(std::uint32_t h32) const noexcept {
        if (capacity == 0) return kNone;
        return simd::with_probe_group([&](auto group) { return insert_index_in(group, h32); });
    }

    // One pass: (member's slot, true), or (insertion slot, false), or (kNone, false) when the
    // capacity is 0 or no slot is free. A window's tag matches are tested before its free bytes.
    [[nodiscard]] std::pair<std::uint64_t, bool> find_or_insert_index_with_hash(
        std::string_view bytes, std::uint32_t h32) const noexcept {
        if (capacity == 0) return {kNone, false};
        return simd::with_probe_group([&](auto group) { return find_or_insert_in(group, bytes, h32); });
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
        if (size + 1 <= limit) {
            rehash(capacity);
            return;
        }
        std::uint64_t target = grown_capacity(capacity);
        if (mode == Growth::until_fits) {
            while (target <= kMaxCapacity && size + 1 > load_limit(target)) target = grown_capacity(target);
        }
        rehash(target);
    }

    // Stores meta with the tag of h32 in a slot that find_insert_index (or the miss of
    // find_or_insert_index_with_hash) returned.
    void commit_slot(std::uint64_t slot, const Meta& meta, std::uint32_t h32) noexcept {
        if (control[slot] == kDeleted) --tombstones;
        metas[slot] = meta;
        set_control(slot, tag_of(h32));
        ++size;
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

    void erase_slot(std::uint64_t slot) noexcept {
        set_control(slot, kDeleted);
        --size;
        ++tombstones;
    }

    // Finds and erases a member; false when absent.
    bool erase(std::string_view bytes) noexcept {
        const std::uint64_t slot = find_index(bytes);
        if (slot == kNone) return false;
        erase_slot(slot);
        return true;
    }

    // Empties the index; the vectors keep their memory.
    void reset_empty() noexcept {
        control.clear();
        metas.clear();
        size = 0;
        tombstones = 0;
        capacity = 0;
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

        std::vector<std::uint8_t> new_control(c + kGroup, kEmpty);
        std::vector<Meta> new_metas(c);
        std::uint64_t moved = 0;
        for (std::uint64_t slot = 0; slot < capacity; ++slot) {
            if (control[slot] >= 0x80) continue;
            const auto bytes = storage->view(metas[slot].value());
            const std::uint32_t h32 =
                detail::member_index_hash32(std::string_view(bytes.data(), bytes.size()));
            const std::uint64_t target = simd::with_probe_group(
                [&](auto group) { return first_empty_in(group, new_control.data(), c, h32); });
            if (target == kNone) detail::throw_member_index_no_insertion_slot();
            new_metas[target] = metas[slot];
            new_control[target] = tag_of(h32);
            if (target < kGroup) new_control[c + target] = tag_of(h32);
            ++moved;
        }
        control.swap(new_control);
        metas.swap(new_metas);
        size = moved;
        tombstones = 0;
        capacity = c;
        if (!(growth > 1.0)) growth = detail::kDefaultMemberIndexGrowth;
    }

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

        std::vector<std::uint8_t> new_control(control_bytes);
        std::memcpy(new_control.data(), reader.bytes(control_bytes).data(), control_bytes);
        std::vector<Meta> new_metas(cap);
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
        control.swap(new_control);
        metas.swap(new_metas);
        size = stored_size;
        tombstones = stored_tombstones;
        capacity = cap;
    }

    // Throws std::logic_error naming the first broken invariant of the header comment.
    void check_invariants() const;

private:
    template <class Group>
    [[nodiscard]] std::uint64_t find_in(Group, std::string_view bytes, std::uint32_t h32) const noexcept {
        const std::uint8_t tag = tag_of(h32);
        std::uint64_t p = home_of(h32);
        const std::uint64_t windows = capacity / kGroup;
        for (std::uint64_t w = 0; w < windows; ++w) {
            const std::uint8_t* group = control.data() + p;
            for (std::uint32_t m = Group::match(group, tag); m != 0; m &= m - 1) {
                const std::uint64_t slot = wrap(p + static_cast<unsigned>(std::countr_zero(m)));
                if (matches(slot, bytes)) return slot;
            }
            if (Group::match(group, kEmpty) != 0) return kNone;
            p = next_window(p);
        }
        return kNone;
    }

    template <class Group>
    std::uint64_t insert_index_in(Group, std::uint32_t h32) const noexcept {
        std::uint64_t p = home_of(h32);
        std::uint64_t deleted = kNone;
        const std::uint64_t windows = capacity / kGroup;
        for (std::uint64_t w = 0; w < windows; ++w) {
            const std::uint8_t* group = control.data() + p;
            if (deleted == kNone && tombstones != 0) {
                if (const std::uint32_t d = Group::match(group, kDeleted)) {
                    deleted = wrap(p + static_cast<unsigned>(std::countr_zero(d)));
                }
            }
            if (const std::uint32_t e = Group::match(group, kEmpty)) {
                return deleted != kNone ? deleted : wrap(p + static_cast<unsigned>(std::countr_zero(e)));
            }
            p = next_window(p);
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
        const std::uint64_t held = control.capacity() + metas.capacity() * sizeof(Meta);
        if (held < need) detail::charge_active_budget(need - held);
    }
};

template <class Storage, class Meta>
void MemberIndex<Storage, Meta>::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("MemberIndex invariant: " + what); };
    if (capacity == 0) {
        if (!control.empty() || !metas.empty() || size != 0 || tombstones != 0)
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
    if (full != size || deleted != tombstones) fail("(3) counts");
    if (size + tombstones > load_limit(capacity)) fail("(4) load limit");
    for (std::uint64_t slot = 0; slot < capacity; ++slot) {
        if (control[slot] >= 0x80) continue;
        const auto bytes = storage->view(metas[slot].value());
        const std::string_view view(bytes.data(), bytes.size());
        if (tag_of(detail::member_index_hash32(view)) != control[slot])
            fail("(6) tag of slot " + std::to_string(slot));
        if (find_index(view) != slot) fail("(6) slot " + std::to_string(slot) + " not found by its bytes");
    }
}

}  // namespace skelda::core
