#pragma once
// PackedLeafRefTable: the member table of a packed sorted set. For each member it holds only a
// 4-byte reference to the tree leaf that holds the member's entry, under the member's hash;
// neither the key nor the score is stored. The owner gives the reference its meaning (a leaf index,
// with a position hint) and confirms a candidate slot by finding the key in that leaf.
//
// Layout. One control byte per slot, 16 of them mirrored after the last slot so that a 16-byte
// group read from any slot stays inside the array, and one u32 reference per slot:
//   control: 0x80 empty | 0xFE deleted | 0x00..0x7F full: the low 7 bits (tag) of the member's hash
// A hash's home slot is the high 64 bits of hash x capacity.
//
// Probing is linear and a probe ends at the first empty slot (not at the end of the first group
// that holds one), so a member's probe run is the contiguous range from its home to its slot with
// no empty slot in it. That keeps updates unambiguous when members of one leaf share a tag: if a
// probe from member A's home meets a slot s with A's tag and A's leaf before A's own slot, s is
// the slot of some member B with the same tag and leaf, B's run reaches s and, through A's run,
// A's own slot, so A and B may trade slots (both name the same leaf; at most a position hint, which
// guides a search and never decides it, differs). Hence "the first slot on A's run with A's tag
// and A's leaf" is always a valid slot for A to update or erase.
//
// Invariants (check_invariants checks (1)-(4); the owner checks (5) against its tree):
//   (1) capacity is 0 with no arrays, or a multiple of 16 with capacity + 16 control bytes and
//       capacity references;
//   (2) control bytes capacity .. capacity + 15 repeat bytes 0 .. 15;
//   (3) every control byte is empty, deleted or a tag; size and tombstones count them;
//   (4) size + tombstones <= floor(capacity x 0.92), so every probe meets an empty slot;
//   (5) members and full slots match one to one such that each slot carries its member's tag and a
//       reference to the leaf holding the member, and no slot from the member's home to it is empty.
//
// Memory and failure. Growing and shrinking build fresh arrays, charged to the active budget
// before anything changes, and refill them from the owner's tree; a refused charge leaves the table
// as it was. A rebuild at the same capacity (to drop tombstones, or after the tree renumbered its
// leaves) reuses the arrays and cannot fail. Lookups, updates, inserts into reserved room and
// erases allocate nothing and never throw.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "foundation/memory_resource.h"
#include "foundation/simd_probe.h"
#include "foundation/swiss_table.h"

namespace skelda::core::detail {

inline constexpr const char* kPackedMemberTableOverflowText = "packed member table size overflow";

class PackedLeafRefTable {
public:
    static constexpr std::uint8_t kEmpty = 0x80;
    static constexpr std::uint8_t kDeleted = 0xFE;
    static constexpr std::uint64_t kGroup = 16;
    static constexpr double kGrowthFactor = 1.2574334296829355;

    PackedLeafRefTable() = default;
    PackedLeafRefTable(PackedLeafRefTable&& other) noexcept { swap(other); }
    PackedLeafRefTable& operator=(PackedLeafRefTable&& other) noexcept {
        PackedLeafRefTable(std::move(other)).swap(*this);
        return *this;
    }
    PackedLeafRefTable(const PackedLeafRefTable&) = delete;
    PackedLeafRefTable& operator=(const PackedLeafRefTable&) = delete;

    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t tombstones() const noexcept { return tombstones_; }
    std::uint64_t allocated_bytes() const noexcept {
        return control_.capacity() + refs_.capacity() * sizeof(std::uint32_t);
    }

    static constexpr std::uint64_t load_limit(std::uint64_t capacity) noexcept {
        return control_group::load_limit(capacity);
    }
    // The smallest capacity (a multiple of 16) that holds n members.
    static std::uint64_t capacity_for(std::uint64_t n) noexcept {
        std::uint64_t c = std::max<std::uint64_t>(n / kGroup * kGroup, kGroup);
        while (load_limit(c) < n) c += kGroup;
        return c;
    }

    // ---------------------------------------------------------------- lookup

    // Offers the reference of every full slot that carries hash's tag, in probe order up to the
    // first empty slot, to accept(ref); returns the first slot accepted, or -1.
    template <class Accept>
    std::int64_t find(std::uint64_t hash, Accept&& accept) const noexcept {
        if (capacity_ == 0) return -1;
        return simd::with_probe_group([&](auto group) { return find_in(group, hash, accept); });
    }

    std::uint32_t ref_at(std::uint64_t slot) const noexcept { return refs_[slot]; }
    std::uint8_t control_at(std::uint64_t slot) const noexcept { return control_[slot]; }
    void set_ref(std::uint64_t slot, std::uint32_t ref) noexcept { refs_[slot] = ref; }

    // ---------------------------------------------------------------- changes

    // Stores a member that has no slot. REQUIRES room (reserve_additional); returns the slot.
    std::uint64_t insert(std::uint64_t hash, std::uint32_t ref) noexcept {
        const std::uint64_t slot = free_position(hash);
        if (control_[slot] == kDeleted) --tombstones_;
        set_control(slot, tag_of(hash));
        refs_[slot] = ref;
        ++size_;
        return slot;
    }

    void erase_at(std::uint64_t slot) noexcept {
        set_control(slot, kDeleted);
        --size_;
        ++tombstones_;
    }
    // Undoes erase_at(slot) when nothing else changed the table since.
    void restore_at(std::uint64_t slot, std::uint64_t hash, std::uint32_t ref) noexcept {
        set_control(slot, tag_of(hash));
        refs_[slot] = ref;
        ++size_;
        --tombstones_;
    }

    // Makes room for n more inserts. refill(table) must insert every current member (the owner
    // walks its tree). Throws MaxMemoryExceeded (table unchanged) when growth does not fit.
    template <class Refill>
    void reserve_additional(std::uint64_t n, Refill&& refill) {
        if (n == 0) return;
        if (n > UINT64_MAX / 2 - size_) throw std::length_error(kPackedMemberTableOverflowText);
        const std::uint64_t needed = size_ + n;
        const std::uint64_t limit = load_limit(capacity_);
        if (limit >= needed + tombstones_) return;
        if (limit >= needed) {
            refill_in_place(refill);  // only tombstones are in the way
            return;
        }
        rebuild(std::max(grown_capacity(), capacity_for(needed)), refill);
    }

    // Empties every slot and refills at the same capacity; for after the tree renumbered its leaves.
    template <class Refill>
    void refill_in_place(Refill&& refill) noexcept {
        if (capacity_ == 0) return;
        std::memset(control_.data(), kEmpty, control_.size());
        size_ = 0;
        tombstones_ = 0;
        refill(*this);
    }

    // Rebuilds at the smallest capacity that holds the members, when that is smaller or drops
    // tombstones. Returns false when it changed nothing (also when the charge was refused).
    template <class Refill>
    bool shrink_to_fit(Refill&& refill) noexcept {
        if (size_ == 0) {
            if (capacity_ == 0) return false;
            PackedLeafRefTable().swap(*this);
            return true;
        }
        const std::uint64_t target = capacity_for(size_);
        if (target >= capacity_) {
            if (tombstones_ == 0) return false;
            refill_in_place(refill);
            return true;
        }
        try {
            rebuild(target, refill);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // Calls f(slot, tag, ref) for every full slot.
    template <class F>
    void for_each_full(F&& f) const {
        for (std::uint64_t i = 0; i < capacity_; ++i) {
            if (is_full_byte(control_[i])) f(i, control_[i], refs_[i]);
        }
    }

    void check_invariants() const {
        auto fail = [](const char* what) {
            throw std::logic_error(std::string("PackedLeafRefTable: ") + what);
        };
        if (capacity_ == 0) {
            if (!control_.empty() || !refs_.empty() || size_ != 0 || tombstones_ != 0)
                fail("(1) an empty table holds arrays or members");
            return;
        }
        if (capacity_ % kGroup != 0) fail("(1) capacity is not a multiple of 16");
        if (control_.size() != capacity_ + kGroup || refs_.size() != capacity_)
            fail("(1) arrays do not match the capacity");
        for (std::uint64_t i = 0; i < kGroup; ++i) {
            if (control_[capacity_ + i] != control_[i]) fail("(2) mirrored group differs from group 0");
        }
        std::uint64_t full = 0;
        std::uint64_t deleted = 0;
        for (std::uint64_t i = 0; i < capacity_; ++i) {
            const std::uint8_t c = control_[i];
            if (c == kDeleted) {
                ++deleted;
            } else if (is_full_byte(c)) {
                ++full;
            } else if (c != kEmpty) {
                fail("(3) control byte is neither empty, deleted nor a tag");
            }
        }
        if (full != size_ || deleted != tombstones_) fail("(3) counts differ from the control bytes");
        if (size_ + tombstones_ > load_limit(capacity_)) fail("(4) load passes 92 % of the capacity");
    }

    static std::uint8_t tag_of(std::uint64_t hash) noexcept { return static_cast<std::uint8_t>(hash & 0x7F); }

private:
    static bool is_full_byte(std::uint8_t c) noexcept { return control_group::is_full(c); }
    std::uint64_t home(std::uint64_t hash) const noexcept { return control_group::home(hash, capacity_); }
    std::uint64_t wrap(std::uint64_t pos) const noexcept { return control_group::wrap(pos, capacity_); }
    void set_control(std::uint64_t i, std::uint8_t c) noexcept {
        control_group::set(control_.data(), capacity_, i, c);
    }

    template <class Group, class Accept>
    std::int64_t find_in(Group, std::uint64_t hash, Accept& accept) const noexcept {
        const std::uint8_t tag = tag_of(hash);
        std::uint64_t pos = home(hash);
        for (;;) {
            const std::uint8_t* group = control_.data() + pos;
            std::uint32_t candidates = Group::match(group, tag);
            const std::uint32_t empty = Group::match(group, kEmpty);
            // Only the slots before the first empty one belong to the run.
            if (empty != 0) candidates &= (empty & (0U - empty)) - 1;
            for (; candidates != 0; candidates &= candidates - 1) {
                const std::uint64_t i = wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(candidates)));
                if (accept(refs_[i])) return static_cast<std::int64_t>(i);
            }
            if (empty != 0) return -1;
            pos = wrap(pos + kGroup);
        }
    }

    // The first empty or deleted slot from hash's home. (4) guarantees one.
    std::uint64_t free_position(std::uint64_t hash) const noexcept {
        std::uint64_t pos = home(hash);
        for (;;) {
            std::uint32_t free = 0;
            for (std::uint64_t b = 0; b < kGroup; ++b) {
                free |= static_cast<std::uint32_t>(control_[pos + b] >> 7) << b;
            }
            if (free != 0) return wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(free)));
            pos = wrap(pos + kGroup);
        }
    }

    // One group for an empty table; else the growth factor in whole groups, at least one more.
    std::uint64_t grown_capacity() const noexcept {
        if (capacity_ == 0) return kGroup;
        const auto by_factor = static_cast<std::uint64_t>(static_cast<double>(capacity_) * kGrowthFactor);
        return std::max(capacity_ + kGroup, by_factor / kGroup * kGroup);
    }

    template <class Refill>
    void rebuild(std::uint64_t c, Refill& refill) {
        const std::uint64_t old_bytes = allocated_bytes();
        const std::uint64_t new_bytes = (c + kGroup) + c * sizeof(std::uint32_t);
        if (new_bytes > old_bytes) detail::charge_active_budget(new_bytes - old_bytes);
        std::vector<std::uint8_t> control(c + kGroup, kEmpty);
        std::vector<std::uint32_t> refs(c);
        control_.swap(control);
        refs_.swap(refs);
        capacity_ = c;
        size_ = 0;
        tombstones_ = 0;
        refill(*this);
    }

    void swap(PackedLeafRefTable& other) noexcept {
        control_.swap(other.control_);
        refs_.swap(other.refs_);
        std::swap(size_, other.size_);
        std::swap(tombstones_, other.tombstones_);
        std::swap(capacity_, other.capacity_);
    }

    std::vector<std::uint8_t> control_;  // capacity + 16 bytes, or empty
    std::vector<std::uint32_t> refs_;    // capacity references, or empty
    std::uint64_t size_ = 0;
    std::uint64_t tombstones_ = 0;
    std::uint64_t capacity_ = 0;
};

}  // namespace skelda::core::detail
