#pragma once

// SwissTable: the general open-addressing hash map (TTL key ids, packed
// sorted-set members, ZUNIONSTORE member texts, Pub/Sub names, WATCH keys).
//
// Layout. One control byte per slot, plus a 16-byte mirror of the first
// group after the end so that a 16-byte group read that starts at any slot
// below the capacity stays inside the control array:
//
//   control: [c0 c1 ... c(cap-1)] [c0 c1 ... c15]      slots: [s0 ... s(cap-1)]
//   cN = 0x80 empty | 0xFE deleted | 0x00..0x7F full, the low 7 bits (tag) of the key's hash
//
// Probing. A hash h gives tag = h & 0x7F and home = high 64 bits of h * capacity.
// A probe reads the groups starting at home, home + 16, home + 32, ... (mod
// capacity), at most capacity / 16 of them, which covers every slot exactly
// once. In each group only slots whose byte equals the tag are compared
// (a group matcher chosen once per probe, see simd_probe.h); a group holding an empty byte
// ends a lookup. Deleted bytes (tombstones) never end a lookup; insertion
// reuses the first one met. Slots turn back to empty only by a rebuild.
//
// Invariants (check_invariants checks exactly these):
//   (1) capacity is 0 with no arrays, or a multiple of 16 (at least 16) with
//       capacity + 16 control bytes;
//   (2) control bytes capacity .. capacity + 15 equal bytes 0 .. 15;
//   (3) every control byte is empty, deleted or a tag; size counts the full
//       bytes (of both tables while a growth drains), tombstones the deleted
//       bytes of the current table;
//   (4) size + tombstones <= floor(capacity * 0.92) after every insertion
//       through the growing paths, so probes meet an empty byte;
//   (5) a full slot's byte is its key's tag, and a lookup of its key from the
//       key's home reaches this slot (hence no key is stored twice).
// Probes are bounded by the group count even when (4) was broken by inserting
// at reserved positions beyond what was reserved: a full table still answers.
//
// Growing a large table (kIncrementalSlots slots or more) does not move every
// entry at once: the new arrays take every insertion from the growth on, the
// old ones stay as the "draining" table, and each later insertion moves the
// next few of its slots (paced so that the drain ends well before the new table
// reaches its load limit; after_erase moves some too). Meanwhile:
//   - size counts the entries of both tables; tombstones and capacity are the
//     current table's, so size + tombstones <= the load limit still ensures
//     room for everything left to move;
//   - lookups search the current table, then the draining one; a slot found
//     there carries kDrainingSlot in its index (slot_at and erase_at take it);
//   - a moved or erased slot of the draining table turns deleted there, so the
//     probes of the entries behind it still pass;
//   - iteration visits the current table, then what the draining one holds;
//     only insertions and after_erase move entries, so erasing while iterating
//     sees every entry exactly once.
//   (6) while draining: the draining table satisfies (1) and (2) at its own
//       capacity and holds draining_live full slots, none below the drain
//       point; each is reached by a lookup as that draining slot (so its key is
//       in no slot of the current table).
// The next growth's arrays, when they are mappings of their own, are readied a
// page per insertion ahead of it (see plan_preparation). A sweep at the same
// capacity keeps the arrays it drains whole and files them in the page-block
// reserve when it ends, where the next sweep's arrays are taken from: churn at
// a steady size sweeps again and again, and a fresh mapping faults in every page.
//
// Memory and failure. A rebuild at once charges the net growth of its arrays
// to the active memory budget before allocating anything; an incremental growth
// charges the whole new arrays, since the old ones stay until drained, and
// falls back to a rebuild at once when that charge does not fit.
// MaxMemoryExceeded (or std::bad_alloc) from a growth leaves every entry in
// place and the table usable. Growth is in whole pages: an empty table first
// gets the slots that fill one page, later growths add at least one page and
// at least a factor of 1.2574334296829355. A table whose load comes only from
// tombstones is rebuilt at the same capacity instead of growing, so
// insert/erase churn keeps a table of constant size at constant capacity.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>  // std::_Hash_bytes, the standard string hash
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/memory.h"
#include "foundation/page_block.h"
#include "foundation/simd.h"
#include "foundation/simd_probe.h"
#include "foundation/table_array.h"

namespace skelda::core {

namespace detail {

// The 64-bit finaliser of integer keys (splitmix64's): spreads every input
// bit over the whole word, so the high bits that pick the home slot differ
// even for consecutive small keys.
constexpr std::uint64_t mix_hash64(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return x;
}

inline constexpr std::string_view kSwissTableSizeOverflow = "Swiss table size overflow";

// What every table with 16-byte control groups shares (SwissTable here, the packed sorted sets'
// member table): control bytes 0x80 empty, 0xFE deleted, else a 7-bit tag; a hash's home slot is
// the high 64 bits of hash x capacity; probes wrap at the capacity; the first group is mirrored
// after the last slot; the load stays at or below 92 %.
namespace control_group {
inline constexpr std::uint64_t kWidth = 16;
constexpr bool is_full(std::uint8_t c) noexcept { return (c & 0x80) == 0; }
constexpr std::uint64_t home(std::uint64_t hash, std::uint64_t capacity) noexcept {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(hash) * capacity) >> 64);
}
constexpr std::uint64_t wrap(std::uint64_t pos, std::uint64_t capacity) noexcept {
    return pos >= capacity ? pos - capacity : pos;
}
// floor(capacity x 0.92), exactly and without overflow.
constexpr std::uint64_t load_limit(std::uint64_t capacity) noexcept {
    return capacity / 100 * 92 + capacity % 100 * 92 / 100;
}
// Sets slot i's byte and its mirror.
inline void set(std::uint8_t* control, std::uint64_t capacity, std::uint64_t i, std::uint8_t c) noexcept {
    control[i] = c;
    if (i < kWidth) control[capacity + i] = c;
}
}  // namespace control_group

}  // namespace detail

// Hash and equality of 48-bit keys stored in six little-endian bytes (the TTL
// set's key ids). Dense ids are consecutive small numbers, so they are mixed
// before use; the raw id as hash would put every home at the front of the
// table. Also accepts plain unsigned integers (ids below 2^48).
struct PackedU48Hash {
    template <class Key>
    std::uint64_t operator()(const Key& key) const noexcept {
        return detail::mix_hash64(load(key));
    }

    template <class Key>
    static std::uint64_t load(const Key& key) noexcept {
        if constexpr (std::is_integral_v<Key>) {
            return static_cast<std::uint64_t>(key) & 0xFFFFFFFFFFFFull;
        } else {
            static_assert(sizeof(Key) == 6 && std::is_trivially_copyable_v<Key>,
                          "a 48-bit key is six bytes, low 32 bits first");
            unsigned char b[6];
            std::memcpy(b, &key, 6);
            std::uint64_t v = 0;
            for (int i = 5; i >= 0; --i) v = (v << 8) | b[i];
            return v;
        }
    }
};

struct PackedU48Eq {
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return PackedU48Hash::load(a) == PackedU48Hash::load(b);
    }
};

// String keys: the standard library's string hash of the bytes, and byte
// equality; both accept std::string_view so a view finds the stored string.
struct StringTableHash {
    using is_transparent = void;
    std::uint64_t operator()(std::string_view s) const noexcept {
        return std::_Hash_bytes(s.data(), s.size(), 0xc70f6907u);
    }
};

struct StringTableEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return a.size() == b.size() && simd::probe_bytes_equal(a.data(), b.data(), a.size());
    }
};

template <class Key, class Value, class Hash, class Eq, std::size_t GroupWidth = 16,
          class Alloc = std::allocator<std::pair<Key, Value>>>
class SwissTable {
    static_assert(GroupWidth == 16, "control groups are 16 bytes wide");

public:
    using key_type = Key;
    using mapped_type = Value;
    using Slot = std::pair<Key, Value>;
    // Accepted for the signature; the arrays are TableArrays (heap blocks, or mappings of their
    // own when large), so that a large growth can be readied ahead and a drained table given back
    // a page at a time.
    using allocator_type = Alloc;

    static constexpr std::uint8_t kEmpty = 0x80;
    static constexpr std::uint8_t kDeleted = 0xFE;
    static constexpr std::uint64_t kGroup = 16;
    static constexpr std::uint64_t kSlotBytes = sizeof(Slot);
    // Set in a slot index that lies in the draining table.
    static constexpr std::uint64_t kDrainingSlot = std::uint64_t{1} << 62;
    // Smallest table whose growth drains incrementally; smaller ones rebuild at once.
    static constexpr std::uint64_t kIncrementalSlots = 4096;
    // Most slots one after_erase moves (erases use no room, so they need no larger steps).
    static constexpr std::uint64_t kEraseDrainSlots = 64;
    // A growth's drain ends within 1/kDrainPace of the new table's free room.
    static constexpr std::uint64_t kDrainPace = 16;

    static_assert(alignof(Slot) <= alignof(std::max_align_t), "slots live in malloc'd or mapped blocks");
    static_assert(std::is_nothrow_move_constructible_v<Slot>, "rebuilds and drains move entries and cannot fail");

    // Result of find_insert_slot. `index` is the key's slot (of either table) when `value` is not
    // null, else the insert position in the current table (-1 when there is none); `slots` is the
    // current slot array. Any later insertion or rebuild makes the record stale; insert_at finds
    // the position again then.
    struct InsertSlot {
        Value* value;
        std::int64_t index;
        std::uint64_t hash;
        Slot* slots;
    };

    SwissTable() = default;
    ~SwissTable() { destroy_all(); }

    // A copy charges its arrays to the active budget like a rebuild would; a draining table is
    // copied as it stands, drain point included.
    SwissTable(const SwissTable& other) : hash_(other.hash_), eq_(other.eq_) {
        if (other.capacity_ == 0) return;
        detail::charge_active_budget(other.allocated_bytes());
        TableArray<std::uint8_t> control(other.control_);
        SlotBlock slots = copy_slots(other.control_.data(), other.slot_data(), other.capacity_, 0);
        TableArray<std::uint8_t> draining_control;
        SlotBlock draining_slots;
        if (other.draining_capacity_ != 0) {
            try {
                draining_control = TableArray<std::uint8_t>(other.draining_control_);
                draining_slots = copy_slots(other.draining_control_.data(), other.draining_slot_data(),
                                            other.draining_capacity_, other.drain_next_);
            } catch (...) {
                destroy_in(control.data(), reinterpret_cast<Slot*>(slots.data()), other.capacity_, 0);
                throw;
            }
        }
        control_.swap(control);
        slots_.swap(slots);
        capacity_ = other.capacity_;
        size_ = other.size_;
        tombstones_ = other.tombstones_;
        draining_control_.swap(draining_control);
        draining_slots_.swap(draining_slots);
        draining_capacity_ = other.draining_capacity_;
        draining_live_ = other.draining_live_;
        drain_next_ = other.drain_next_;
        drain_step_ = other.drain_step_;
        drained_homes_ = other.drained_homes_;
        drain_keeps_arrays_ = other.drain_keeps_arrays_;
        plan_preparation();
    }

    SwissTable(SwissTable&& other) noexcept { swap(other); }

    SwissTable& operator=(SwissTable other) noexcept {
        swap(other);
        return *this;
    }

    // Arrays readied ahead stay behind: each side plans its own afresh.
    void swap(SwissTable& other) noexcept {
        using std::swap;
        swap(hash_, other.hash_);
        swap(eq_, other.eq_);
        control_.swap(other.control_);
        slots_.swap(other.slots_);
        swap(size_, other.size_);
        swap(tombstones_, other.tombstones_);
        swap(capacity_, other.capacity_);
        draining_control_.swap(other.draining_control_);
        draining_slots_.swap(other.draining_slots_);
        swap(draining_capacity_, other.draining_capacity_);
        swap(draining_live_, other.draining_live_);
        swap(drain_next_, other.drain_next_);
        swap(drain_step_, other.drain_step_);
        swap(drained_homes_, other.drained_homes_);
        swap(drain_keeps_arrays_, other.drain_keeps_arrays_);
        plan_preparation();
        other.plan_preparation();
    }

    // Entries of both tables while a growth drains.
    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Deleted slots of the current table.
    std::uint64_t tombstones() const noexcept { return tombstones_; }
    // Slots of the current table (the one every insertion goes into).
    std::uint64_t capacity() const noexcept { return capacity_; }
    // Bytes held: the arrays of the current table and of a draining one, as allocated.
    std::uint64_t allocated_bytes() const noexcept {
        return control_.bytes() + slots_.bytes() + draining_control_.bytes() + draining_slots_.bytes();
    }

    // True while a growth is still moving entries out of the previous table.
    bool draining() const noexcept { return draining_capacity_ != 0; }
    std::uint64_t draining_capacity() const noexcept { return draining_capacity_; }
    std::uint64_t draining_live() const noexcept { return draining_live_; }
    // The capacity whose arrays are readied ahead and complete (0 when none are).
    std::uint64_t prepared_capacity() const noexcept {
        if (!next_slots_.ready()) return 0;
        return !prepared_ahead(next_slots_.size() + kGroup) || next_control_.ready() ? next_slots_.size() : 0;
    }

    template <class K>
    std::uint64_t hash_of(const K& key) const noexcept {
        return static_cast<std::uint64_t>(hash_(key));
    }

    // ---- lookup ---------------------------------------------------------------

    // The slot holding the key (kDrainingSlot set when it lies in the draining table), or -1.
    // `hash` must be hash_of(key).
    template <class K>
    [[nodiscard]] std::int64_t find_index_with_hash(const K& key, std::uint64_t hash) const noexcept {
        if (capacity_ == 0) return -1;
        return simd::with_probe_group([&](auto group) { return find_in(group, key, hash); });
    }

    // The probe loops are instantiated per group matcher, so matching and compares inline.
    template <class Group, class K>
    [[nodiscard]] std::int64_t find_in(Group group, const K& key, std::uint64_t hash) const noexcept {
        const std::uint64_t i = probe(group, control_.data(), slot_data(), capacity_, key, hash);
        if (i != kNone) return static_cast<std::int64_t>(i);
        if (!may_be_draining(hash)) [[likely]] return -1;
        const std::uint64_t d = probe(group, draining_control_.data(), draining_slot_data(), draining_capacity_, key, hash);
        return d == kNone ? -1 : static_cast<std::int64_t>(d | kDrainingSlot);
    }

    template <class K>
    [[nodiscard]] std::int64_t find_index(const K& key) const noexcept {
        return find_index_with_hash(key, hash_of(key));
    }

    template <class K>
    [[nodiscard]] Value* find(const K& key) noexcept {
        const std::int64_t i = find_index(key);
        return i < 0 ? nullptr : &slot_at(static_cast<std::uint64_t>(i)).second;
    }
    template <class K>
    [[nodiscard]] const Value* find(const K& key) const noexcept {
        const std::int64_t i = find_index(key);
        return i < 0 ? nullptr : &slot_at(static_cast<std::uint64_t>(i)).second;
    }
    template <class K>
    [[nodiscard]] bool contains(const K& key) const noexcept {
        return find_index(key) >= 0;
    }

    // Looks the key up (in both tables) and, when absent, finds where in the current table it
    // would go. Allocates nothing and never throws.
    template <class K>
    [[nodiscard]] InsertSlot find_insert_slot(const K& key) noexcept {
        const std::uint64_t hash = hash_of(key);
        if (capacity_ == 0) return {nullptr, -1, hash, slot_data()};
        return simd::with_probe_group([&](auto group) { return find_insert_slot_in(group, key, hash); });
    }

    template <class Group, class K>
    [[nodiscard]] InsertSlot find_insert_slot_in(Group, const K& key, std::uint64_t hash) noexcept {
        const auto tag = static_cast<std::uint8_t>(hash & 0x7F);
        Slot* slots = slot_data();
        const std::uint8_t* control = control_.data();
        std::int64_t deleted = -1;
        std::uint64_t pos = home(hash, capacity_);
        for (std::uint64_t g = 0; g < capacity_ / kGroup; ++g) {
            const std::uint8_t* group = control + pos;
            for (std::uint32_t m = Group::match(group, tag); m != 0; m &= m - 1) {
                const std::uint64_t i = wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(m)), capacity_);
                if (eq_(slots[i].first, key)) return {&slots[i].second, static_cast<std::int64_t>(i), hash, slots};
            }
            if (deleted < 0 && tombstones_ != 0) deleted = first_in_group<Group>(group, pos, kDeleted);
            const std::int64_t empty = first_in_group<Group>(group, pos, kEmpty);
            if (empty >= 0) {
                deleted = deleted >= 0 ? deleted : empty;
                break;
            }
            pos = wrap(pos + kGroup, capacity_);
        }
        if (may_be_draining(hash)) {
            const std::uint64_t d =
                probe(Group{}, draining_control_.data(), draining_slot_data(), draining_capacity_, key, hash);
            if (d != kNone) {
                return {&draining_slot_data()[d].second, static_cast<std::int64_t>(d | kDrainingSlot), hash, slots};
            }
        }
        return {nullptr, deleted, hash, slots};
    }

    // ---- insertion ------------------------------------------------------------

    // Stores a key known to be absent at the slot's position (found again for the slot's hash
    // when the record is stale). REQUIRES: room was reserved (reserve_additional); a table with
    // no free slot at all throws std::logic_error. While a growth drains, moves the next few
    // entries of the draining table afterwards. Returns the stored value.
    template <class K, class... Args>
    Value& insert_at(const InsertSlot& slot, K&& key, Args&&... value) {
        std::uint64_t index = static_cast<std::uint64_t>(slot.index);
        if (slot.slots != slot_data() || slot.index < 0 || (index & kDrainingSlot) != 0 ||
            is_full_byte(control_[index])) {
            index = insert_position(slot.hash);
        }
        if (index == kNone) throw std::logic_error("Swiss table insert without reserved room");
        Value& v = construct_at(index, slot.hash, std::forward<K>(key), std::forward<Args>(value)...);
        if (size_ >= prepare_at_) [[unlikely]] prepare_step();
        if (draining_capacity_ != 0) drain(drain_step_);
        return v;
    }

    // Sets the value of a present key, or inserts it (growing first when the
    // table is at its load limit). Returns true when the key was inserted.
    template <class K, class V>
    bool insert_or_assign(K&& key, V&& value) {
        InsertSlot slot = find_insert_slot(key);
        if (slot.value != nullptr) {
            *slot.value = std::forward<V>(value);
            return false;
        }
        reserve_additional(1);
        insert_at(slot, std::forward<K>(key), std::forward<V>(value));
        return true;
    }

    // Inserts the key with a value built from `args` unless present; the key is
    // constructed from `key` (a view is copied into a std::string key).
    // Returns the value and whether it was inserted.
    template <class K, class... Args>
    std::pair<Value*, bool> try_emplace(K&& key, Args&&... args) {
        InsertSlot slot = find_insert_slot(key);
        if (slot.value != nullptr) return {slot.value, false};
        reserve_additional(1);
        Value& v = insert_at(slot, std::forward<K>(key), std::forward<Args>(args)...);
        return {&v, true};
    }

    // Makes room for n more entries: afterwards n absent keys can be inserted without a
    // growth. Throws std::length_error when size + n overflows, and MaxMemoryExceeded (entries
    // unchanged) when the growth does not fit.
    void reserve_additional(std::uint64_t n) {
        if (n == 0) return;
        if (n > UINT64_MAX - size_) throw std::length_error(std::string(detail::kSwissTableSizeOverflow));
        if (fits(n)) return;
        // The drain should have ended before the current table filled; when erases and
        // re-insertions outran it, the rest moves now and the rule runs on the one table.
        if (draining()) {
            drain(draining_capacity_);
            if (fits(n)) return;
        }
        const std::uint64_t needed = size_ + n;
        if (load_limit(capacity_) < needed) {
            std::uint64_t target = grown_capacity(capacity_);
            if (load_limit(target) < needed) target = capacity_for(needed);
            grow_to(target);
        } else {
            grow_to(capacity_);  // only tombstones are in the way
        }
    }

    // Rebuilds at once at capacity max(16, count rounded down to a multiple of 16), raised by
    // whole groups while it could not hold the current entries within the load limit. A
    // draining table is emptied into the new one too.
    void rehash(std::uint64_t count) {
        std::uint64_t c = count / kGroup * kGroup;
        if (c < kGroup) c = kGroup;
        while (load_limit(c) < size_) c += kGroup;
        rebuild(c);
    }

    // ---- removal --------------------------------------------------------------

    // Destroys the entry of a full slot (of either table) and marks it deleted. Moves no other
    // entry, so it is safe while iterating.
    void erase_at(std::int64_t index) noexcept {
        const auto i = static_cast<std::uint64_t>(index);
        if ((i & kDrainingSlot) != 0) {
            const std::uint64_t d = i & ~kDrainingSlot;
            draining_slot_data()[d].~Slot();
            detail::control_group::set(draining_control_.data(), draining_capacity_, d, kDeleted);
            --draining_live_;
            --size_;
            return;
        }
        slot_data()[i].~Slot();
        set_control(i, kDeleted);
        --size_;
        ++tombstones_;
    }

    template <class K>
    bool erase(const K& key) noexcept {
        const std::int64_t i = find_index(key);
        if (i < 0) return false;
        erase_at(i);
        return true;
    }

    // One drain step, for owners to call after an erase (not inside an iteration: it moves
    // entries), so that a table that only shrinks still finishes its drain.
    void after_erase() noexcept {
        if (draining_capacity_ != 0) drain(drain_step_ < kEraseDrainSlots ? drain_step_ : kEraseDrainSlots);
    }

    // Destroys every entry; keeps the current arrays, all slots empty again (a draining table
    // is freed).
    void clear() noexcept {
        destroy_entries();
        drop_draining();
        if (capacity_ != 0) std::memset(control_.data(), kEmpty, control_.size());
        size_ = 0;
        tombstones_ = 0;
    }

    // Destroys every entry and frees all arrays; capacity becomes 0.
    void reset() noexcept {
        destroy_all();
        TableArray<std::uint8_t>().swap(control_);
        SlotBlock().swap(slots_);
        size_ = 0;
        tombstones_ = 0;
        capacity_ = 0;
        drop_preparation();
        prepare_at_ = kNone;
    }

    // ---- slot access and iteration --------------------------------------------
    // Slot indexes are those of lookups: kDrainingSlot marks the draining table.

    bool is_full(std::uint64_t index) const noexcept { return is_full_byte(control_byte(index)); }
    std::uint8_t control_byte(std::uint64_t index) const noexcept {
        return (index & kDrainingSlot) != 0 ? draining_control_[index & ~kDrainingSlot] : control_[index];
    }
    Slot& slot_at(std::uint64_t index) noexcept {
        return (index & kDrainingSlot) != 0 ? draining_slot_data()[index & ~kDrainingSlot] : slot_data()[index];
    }
    const Slot& slot_at(std::uint64_t index) const noexcept {
        return (index & kDrainingSlot) != 0 ? draining_slot_data()[index & ~kDrainingSlot] : slot_data()[index];
    }
    // The current table's slot array.
    Slot* slots() noexcept { return slot_data(); }

    // Visits every entry once: the current table in slot order, then what the draining table
    // still holds. Erasing the entry under the iterator (erase_at(it.index())) is allowed; any
    // insertion or after_erase invalidates it.
    template <bool Const>
    class Iterator {
    public:
        using Owner = std::conditional_t<Const, const SwissTable, SwissTable>;
        using reference = std::conditional_t<Const, const Slot&, Slot&>;
        Iterator(Owner* table, std::uint64_t pos) : table_(table), pos_(pos) { skip(); }
        reference operator*() const { return table_->slot_at(index()); }
        std::remove_reference_t<reference>* operator->() const { return &table_->slot_at(index()); }
        Iterator& operator++() {
            ++pos_;
            skip();
            return *this;
        }
        bool operator==(const Iterator& o) const { return pos_ == o.pos_; }
        // The slot index, as slot_at and erase_at take it.
        std::uint64_t index() const {
            return pos_ < table_->capacity_ ? pos_ : (pos_ - table_->capacity_) | kDrainingSlot;
        }

    private:
        void skip() {
            const std::uint64_t cap = table_->capacity_;
            while (pos_ < cap && !is_full_byte(table_->control_[pos_])) ++pos_;
            if (pos_ < cap) return;
            const std::uint64_t end = cap + table_->draining_capacity_;
            if (pos_ < cap + table_->drain_next_) pos_ = cap + table_->drain_next_;
            while (pos_ < end && !is_full_byte(table_->draining_control_[pos_ - cap])) ++pos_;
            if (pos_ > end) pos_ = end;
        }
        Owner* table_;
        std::uint64_t pos_;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, capacity_ + draining_capacity_); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, capacity_ + draining_capacity_); }

    // Throws std::logic_error naming the first broken invariant (see the top).
    void check_invariants() const;

    static constexpr std::uint64_t load_limit(std::uint64_t capacity) noexcept {
        return detail::control_group::load_limit(capacity);
    }

private:
    static constexpr double kGrowthFactor = 1.2574334296829355;
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    // Raw room for one slot; a full slot holds a live Slot constructed in place.
    struct alignas(Slot) SlotBytes {
        unsigned char bytes[sizeof(Slot)];
    };
    static_assert(sizeof(SlotBytes) == sizeof(Slot));

    // Room for the slots: a TableArray when large (a mapping of its own, which can be readied
    // ahead and given back as it drains, and comes zeroed for free), else a heap block left
    // unfilled, since every slot is written before it is read.
    class SlotBlock {
    public:
        SlotBlock() = default;
        explicit SlotBlock(std::uint64_t n) {
            if (n == 0) return;
            if (n > ~std::uint64_t{0} / sizeof(SlotBytes)) throw std::bad_alloc();
            if (n * sizeof(SlotBytes) >= detail::kTableArrayMappedBytes) {
                TableArray<SlotBytes>(n, typename TableArray<SlotBytes>::Unfilled{}).swap(mapped_);
                p_ = mapped_.data();
            } else {
                p_ = static_cast<SlotBytes*>(std::malloc(n * sizeof(SlotBytes)));
                if (p_ == nullptr) throw std::bad_alloc();
                heap_ = true;
            }
            n_ = n;
        }
        explicit SlotBlock(TableArray<SlotBytes>&& made) noexcept : mapped_(std::move(made)) {
            p_ = mapped_.data();
            n_ = mapped_.size();
        }
        SlotBlock(const SlotBlock&) = delete;
        SlotBlock(SlotBlock&& other) noexcept { swap(other); }
        SlotBlock& operator=(SlotBlock other) noexcept {
            swap(other);
            return *this;
        }
        ~SlotBlock() {
            if (heap_) std::free(p_);
        }
        void swap(SlotBlock& other) noexcept {
            mapped_.swap(other.mapped_);
            std::swap(p_, other.p_);
            std::swap(n_, other.n_);
            std::swap(heap_, other.heap_);
        }
        SlotBytes* data() const noexcept { return p_; }
        std::uint64_t size() const noexcept { return n_; }
        bool empty() const noexcept { return n_ == 0; }
        std::uint64_t bytes() const noexcept { return n_ * sizeof(SlotBytes); }
        // See TableArray::release_prefix; a heap block keeps its bytes.
        void release_prefix(std::uint64_t bytes) noexcept {
            if (!heap_) mapped_.release_prefix(bytes);
        }
        // See TableArray::release_for_reuse; a heap block is freed as usual.
        void release_for_reuse() noexcept {
            if (heap_ || n_ == 0) return;
            mapped_.release_for_reuse();
            p_ = nullptr;
            n_ = 0;
        }
        std::uint64_t mapped_bytes() const noexcept { return heap_ ? 0 : mapped_.mapped_bytes(); }

    private:
        TableArray<SlotBytes> mapped_;  // owns a large block
        SlotBytes* p_ = nullptr;
        std::uint64_t n_ = 0;
        bool heap_ = false;  // p_ is a malloc'd block of its own
    };

    Slot* slot_data() const noexcept { return reinterpret_cast<Slot*>(slots_.data()); }
    Slot* draining_slot_data() const noexcept { return reinterpret_cast<Slot*>(draining_slots_.data()); }

    static bool is_full_byte(std::uint8_t c) noexcept { return detail::control_group::is_full(c); }
    static std::uint64_t home(std::uint64_t hash, std::uint64_t capacity) noexcept {
        return detail::control_group::home(hash, capacity);
    }
    static std::uint64_t wrap(std::uint64_t pos, std::uint64_t capacity) noexcept {
        return detail::control_group::wrap(pos, capacity);
    }
    void set_control(std::uint64_t i, std::uint8_t c) noexcept {
        detail::control_group::set(control_.data(), capacity_, i, c);
    }

    // Whether a key of this hash may still be in the draining table: a probe from a home below
    // drained_homes_ ends at an empty byte below the drain point, where no entry is left.
    bool may_be_draining(std::uint64_t hash) const noexcept {
        return draining_capacity_ != 0 && home(hash, draining_capacity_) >= drained_homes_;
    }

    // Whether n more entries fit the current table without passing its load limit.
    bool fits(std::uint64_t n) const noexcept {
        const std::uint64_t needed = size_ + n;
        return tombstones_ <= UINT64_MAX - needed && load_limit(capacity_) >= needed + tombstones_;
    }

    // The slot of one table holding the key, or kNone.
    template <class Group, class K>
    std::uint64_t probe(Group, const std::uint8_t* control, const Slot* slots, std::uint64_t capacity,
                        const K& key, std::uint64_t hash) const noexcept {
        const auto tag = static_cast<std::uint8_t>(hash & 0x7F);
        std::uint64_t pos = home(hash, capacity);
        for (std::uint64_t g = 0; g < capacity / kGroup; ++g) {
            const std::uint8_t* group = control + pos;
            for (std::uint32_t m = Group::match(group, tag); m != 0; m &= m - 1) {
                const std::uint64_t i = wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(m)), capacity);
                if (eq_(slots[i].first, key)) return i;
            }
            if (Group::match(group, kEmpty) != 0) return kNone;
            pos = wrap(pos + kGroup, capacity);
        }
        return kNone;
    }

    // The first deleted slot met before the first group with an empty slot,
    // else that group's first empty slot; kNone when no slot is free.
    std::uint64_t insert_position(std::uint64_t hash) const noexcept {
        if (capacity_ == 0) return kNone;
        return simd::with_probe_group([&](auto group) { return insert_position_in(group, hash); });
    }

    template <class Group>
    std::uint64_t insert_position_in(Group, std::uint64_t hash) const noexcept {
        std::int64_t deleted = -1;
        std::uint64_t pos = home(hash, capacity_);
        const std::uint8_t* control = control_.data();
        for (std::uint64_t g = 0; g < capacity_ / kGroup; ++g) {
            const std::uint8_t* group = control + pos;
            if (deleted < 0 && tombstones_ != 0) deleted = first_in_group<Group>(group, pos, kDeleted);
            const std::int64_t empty = first_in_group<Group>(group, pos, kEmpty);
            if (empty >= 0) return static_cast<std::uint64_t>(deleted >= 0 ? deleted : empty);
            pos = wrap(pos + kGroup, capacity_);
        }
        return deleted >= 0 ? static_cast<std::uint64_t>(deleted) : kNone;
    }

    // The slot of the lowest byte equal to c in the current table's group at pos, or -1.
    template <class Group>
    std::int64_t first_in_group(const std::uint8_t* group, std::uint64_t pos, std::uint8_t c) const noexcept {
        const std::uint32_t m = Group::match(group, c);
        if (m == 0) return -1;
        return static_cast<std::int64_t>(wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(m)), capacity_));
    }

    template <class K, class... Args>
    Value& construct_at(std::uint64_t i, std::uint64_t hash, K&& key, Args&&... value) {
        Slot* slot = slot_data() + i;
        ::new (static_cast<void*>(slot)) Slot(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                                              std::forward_as_tuple(std::forward<Args>(value)...));
        const bool was_deleted = control_[i] == kDeleted;
        set_control(i, static_cast<std::uint8_t>(hash & 0x7F));
        ++size_;
        if (was_deleted) --tombstones_;
        return slot->second;
    }

    // Slots whose array fills `pages` pages, in whole groups, at least one group.
    static std::uint64_t capacity_for_pages(std::uint64_t pages) noexcept {
        const std::uint64_t c = page_bytes() * pages / (kGroup * kSlotBytes) * kGroup;
        return c == 0 ? kGroup : c;
    }
    static std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return (a + b - 1) / b; }

    // The next capacity by the growth rule: one page's worth for an empty
    // table; else at least one more page and at least the growth factor.
    static std::uint64_t grown_capacity(std::uint64_t capacity) noexcept {
        const std::uint64_t page = page_bytes();
        if (capacity == 0)
            return capacity_for_pages(std::max<std::uint64_t>(1, ceil_div(kGroup * kSlotBytes, page)));
        const auto by_factor = static_cast<std::uint64_t>(static_cast<double>(capacity) * kGrowthFactor);
        const std::uint64_t target = std::max(by_factor, capacity + kGroup);
        const std::uint64_t pages =
            std::max(ceil_div(target * kSlotBytes, page), ceil_div(capacity * kSlotBytes, page) + 1);
        return capacity_for_pages(pages);
    }

    // The page-rounded capacity that holds `needed` entries under the load limit.
    static std::uint64_t capacity_for(std::uint64_t needed) {
        const double slots = static_cast<double>(needed) / 0.92;
        // Beyond any address space: the byte count itself would not fit.
        if (slots * static_cast<double>(kSlotBytes + 1) > 9.0e18) throw std::bad_array_new_length();
        const auto min_slots = static_cast<std::uint64_t>(slots) + 1;
        std::uint64_t c = capacity_for_pages(ceil_div(min_slots * kSlotBytes, page_bytes()));
        while (load_limit(c) < needed) c += kGroup;  // guards the rounding of the division above
        return c;
    }

    static std::uint64_t rebuilt_bytes(std::uint64_t capacity) noexcept {
        return capacity * (kSlotBytes + 1) + kGroup;
    }

    // A slot array of `capacity` holding copies of the full slots at `from` and above.
    static SlotBlock copy_slots(const std::uint8_t* control, const Slot* src, std::uint64_t capacity,
                                            std::uint64_t from) {
        SlotBlock out(capacity);
        Slot* dst = reinterpret_cast<Slot*>(out.data());
        std::uint64_t i = from;
        try {
            for (; i < capacity; ++i) {
                if (is_full_byte(control[i])) ::new (static_cast<void*>(dst + i)) Slot(src[i]);
            }
        } catch (...) {
            for (std::uint64_t j = from; j < i; ++j) {
                if (is_full_byte(control[j])) dst[j].~Slot();
            }
            throw;
        }
        return out;
    }

    // Grows (or sweeps the tombstones of) the table to c slots. A table of kIncrementalSlots or
    // more does not move its entries now: the new arrays are made (and charged whole, since the
    // old ones stay until drained) and take every insertion from here on; the old ones become
    // the draining table, drain_step_ slots of which move per insertion. The step is paced to
    // end the drain within 1/kDrainPace of the new table's free room: lookups of absent keys
    // probe both tables while it lasts, so a short drain costs less than a gentle one. When the whole charge does not fit,
    // the table is rebuilt at once, which charges only the net growth (as small tables always do).
    // REQUIRES: not draining.
    void grow_to(std::uint64_t c) {
        if (capacity_ < kIncrementalSlots || size_ == 0) {
            rebuild(c);
            return;
        }
        try {
            detail::charge_active_budget(rebuilt_bytes(c));
        } catch (const MaxMemoryExceeded&) {
            rebuild(c);
            return;
        }
        const bool control_ahead = prepared_ahead(c + kGroup);
        TableArray<std::uint8_t> control = control_ahead && next_control_.ready() && next_control_.size() == c + kGroup
                                               ? next_control_.take()
                                               : TableArray<std::uint8_t>(c + kGroup, kEmpty);
        SlotBlock slots = next_slots_.ready() && next_slots_.size() == c ? SlotBlock(next_slots_.take()) : SlotBlock(c);
        drop_preparation();
        const std::uint64_t room = load_limit(c) > size_ ? load_limit(c) - size_ : 0;
        draining_control_.swap(control_);
        draining_slots_.swap(slots_);
        control_.swap(control);
        slots_.swap(slots);
        draining_capacity_ = capacity_;
        draining_live_ = size_;
        drain_next_ = 0;
        const std::uint64_t span = room / kDrainPace == 0 ? 1 : room / kDrainPace;
        drain_step_ = std::max<std::uint64_t>(16, ceil_div(draining_capacity_, span));
        drained_homes_ = 0;
        // A sweep at the same capacity is followed by more of them while the churn goes on, each
        // wanting arrays of this size: the drained ones are kept for it when the reserve can.
        drain_keeps_arrays_ = c == capacity_ && draining_slots_.mapped_bytes() != 0 &&
                              draining_slots_.mapped_bytes() + draining_control_.mapped_bytes() <=
                                  detail::page_block_reserve_stats().limit_bytes;
        capacity_ = c;
        tombstones_ = 0;
        plan_preparation();
    }

    // Moves every entry (of both tables) into fresh arrays of capacity c, in slot order.
    // Charges the net growth first; nothing changes until both arrays exist.
    void rebuild(std::uint64_t c) {
        const std::uint64_t old_bytes = allocated_bytes();
        const std::uint64_t new_bytes = rebuilt_bytes(c);
        if (new_bytes > old_bytes) detail::charge_active_budget(new_bytes - old_bytes);
        TableArray<std::uint8_t> control(c + kGroup, kEmpty);
        SlotBlock slots(c);
        Slot* to = reinterpret_cast<Slot*>(slots.data());
        std::uint64_t moved = 0;
        auto move_from = [&](const std::uint8_t* from_control, Slot* from, std::uint64_t capacity, std::uint64_t first) {
            for (std::uint64_t i = first; i < capacity; ++i) {
                if (!is_full_byte(from_control[i])) continue;
                const std::uint64_t h = hash_of(from[i].first);
                const std::uint64_t at = simd::with_probe_group(
                    [&](auto group) { return first_empty(group, control.data(), c, h); });
                ::new (static_cast<void*>(to + at)) Slot(std::move(from[i]));
                from[i].~Slot();
                detail::control_group::set(control.data(), c, at, static_cast<std::uint8_t>(h & 0x7F));
                ++moved;
            }
        };
        move_from(control_.data(), slot_data(), capacity_, 0);
        if (draining_capacity_ != 0) move_from(draining_control_.data(), draining_slot_data(), draining_capacity_, drain_next_);
        drop_draining();
        control_.swap(control);
        slots_.swap(slots);
        capacity_ = c;
        size_ = moved;
        tombstones_ = 0;
        plan_preparation();
    }

    // Rebuild placement: the first empty slot from the home of h in a fresh table of c slots
    // (one that holds no tombstones and room for every entry).
    template <class Group>
    static std::uint64_t first_empty(Group, const std::uint8_t* control, std::uint64_t c, std::uint64_t h) noexcept {
        std::uint64_t pos = home(h, c);
        for (;;) {
            if (const std::uint32_t m = Group::match(control + pos, kEmpty))
                return wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(m)), c);
            pos = wrap(pos + kGroup, c);
        }
    }

    // Moves the next `count` slots of the draining table (all of them for draining_capacity_)
    // into the current one; frees the draining table once it is empty. Allocates nothing.
    void drain(std::uint64_t count) noexcept {
        const std::uint64_t end =
            count >= draining_capacity_ - drain_next_ ? draining_capacity_ : drain_next_ + count;
        std::uint8_t* from_control = draining_control_.data();
        Slot* from = draining_slot_data();
        Slot* to = slot_data();
        simd::with_probe_group([&](auto group) {
            for (std::uint64_t i = drain_next_; i < end; ++i) {
                if (!is_full_byte(from_control[i])) continue;
                const std::uint64_t h = hash_of(from[i].first);
                // Room: size_ counts this entry already.
                const std::uint64_t at = insert_position_in(group, h);
                if (control_[at] == kDeleted) --tombstones_;
                ::new (static_cast<void*>(to + at)) Slot(std::move(from[i]));
                from[i].~Slot();
                set_control(at, static_cast<std::uint8_t>(h & 0x7F));
                // A moved slot turns deleted, so the probes of entries behind it still pass.
                detail::control_group::set(from_control, draining_capacity_, i, kDeleted);
                --draining_live_;
            }
        });
        const std::uint64_t released = drain_next_ * kSlotBytes / kReleaseBytes;
        drain_next_ = end;
        if (draining_live_ == 0 || drain_next_ == draining_capacity_) {
            if (drain_keeps_arrays_) {
                draining_control_.release_for_reuse();
                draining_slots_.release_for_reuse();
            }
            drop_draining();
            return;
        }
        // The highest empty byte at least a group below the drain point ends every probe from a
        // home at or below it before the drain point.
        if (end >= 2 * kGroup) {
            const std::uint64_t at = end - 2 * kGroup;
            const std::uint32_t m = simd::with_probe_group(
                [&](auto group) { return decltype(group)::match(from_control + at, kEmpty); });
            if (m != 0) {
                const std::uint64_t e = at + 31 - static_cast<std::uint64_t>(__builtin_clz(m));
                if (e + 1 > drained_homes_) drained_homes_ = e + 1;
            }
        }
        // No full slot is left below the drain point, so no lookup reads a slot there. Given
        // back in runs of kReleaseBytes: an unmapping is a system call, and costly in itself.
        // Arrays kept for the next sweep stay whole.
        if (!drain_keeps_arrays_ && drain_next_ * kSlotBytes / kReleaseBytes != released)
            draining_slots_.release_prefix(drain_next_ * kSlotBytes / kReleaseBytes * kReleaseBytes);
    }

    void drop_draining() noexcept {
        if (draining_live_ != 0)
            destroy_in(draining_control_.data(), draining_slot_data(), draining_capacity_, drain_next_);
        TableArray<std::uint8_t>().swap(draining_control_);
        SlotBlock().swap(draining_slots_);
        draining_capacity_ = 0;
        draining_live_ = 0;
        drain_next_ = 0;
        drain_step_ = 0;
        drained_homes_ = 0;
        drain_keeps_arrays_ = false;
    }

    // The next growth's arrays, when they are large enough to be mappings of their own, are
    // readied a page per insertion over the last insertions before the growth: the server locks
    // its memory, and a locked mapping faults all its pages in when it is made, which would put
    // the making of a large table inside the one insertion that grows it. The steps start early
    // enough to finish twice over; a growth that comes first (or to another capacity) makes its
    // arrays at once. Readied arrays are not charged until the growth takes them.
    // Each step opens kPrepareStepBytes (one system call), every kPrepareEvery insertions.
    static constexpr std::uint64_t kPrepareStepBytes = 64u << 10;
    static constexpr std::uint64_t kPrepareEvery = 16;
    static constexpr std::uint64_t kReleaseBytes = 1u << 20;

    static bool prepared_ahead(std::uint64_t bytes) noexcept { return bytes >= detail::kTableArrayMappedBytes; }

    void plan_preparation() noexcept {
        prepare_at_ = kNone;
        const std::uint64_t next = capacity_ < kIncrementalSlots ? 0 : grown_capacity(capacity_);
        if (next == 0 || !prepared_ahead(next * kSlotBytes)) {
            drop_preparation();
            return;
        }
        if (next_slots_.active() && next_slots_.size() != next) drop_preparation();
        const std::uint64_t insertions = (rebuilt_bytes(next) / kPrepareStepBytes + 2) * kPrepareEvery;
        const std::uint64_t limit = load_limit(capacity_);
        prepare_at_ = limit > 2 * insertions ? limit - 2 * insertions : 0;
    }

    void prepare_step() noexcept {
        const std::uint64_t next = grown_capacity(capacity_);
        const bool control_ahead = prepared_ahead(next + kGroup);
        if (!next_slots_.active()) {
            // Readying what the ceiling would refuse to take only holds memory.
            if (!detail::active_budget_allows(rebuilt_bytes(next))) {
                prepare_at_ = size_ + kPrepareEvery;
                return;
            }
            if (!next_slots_.start(next, 0) || (control_ahead && !next_control_.start(next + kGroup, kEmpty))) {
                drop_preparation();
                prepare_at_ = kNone;
                return;
            }
        }
        bool ok = true;
        if (control_ahead && !next_control_.ready()) {
            ok = next_control_.step(kPrepareStepBytes);
        } else if (!next_slots_.ready()) {
            ok = next_slots_.step(kPrepareStepBytes);
        } else {
            prepare_at_ = kNone;  // all ready: nothing more until the growth
        }
        if (!ok) {
            drop_preparation();
            prepare_at_ = kNone;
        } else if (prepare_at_ != kNone) {
            prepare_at_ = size_ + kPrepareEvery;
        }
    }

    void drop_preparation() noexcept {
        next_control_.drop();
        next_slots_.drop();
    }

    static void destroy_in(const std::uint8_t* control, Slot* slots, std::uint64_t capacity,
                           std::uint64_t from) noexcept {
        if constexpr (!std::is_trivially_destructible_v<Slot>) {
            for (std::uint64_t i = from; i < capacity; ++i) {
                if (is_full_byte(control[i])) slots[i].~Slot();
            }
        }
    }
    void destroy_entries() noexcept {
        if (capacity_ != 0) destroy_in(control_.data(), slot_data(), capacity_, 0);
        if (draining_capacity_ != 0) {
            destroy_in(draining_control_.data(), draining_slot_data(), draining_capacity_, drain_next_);
            // Nothing is left to destroy there; the arrays go with drop_draining or the destructor.
            std::memset(draining_control_.data() + drain_next_, kDeleted, draining_capacity_ - drain_next_);
            draining_live_ = 0;
        }
    }
    void destroy_all() noexcept {
        destroy_entries();
        drop_draining();
    }

    [[no_unique_address]] Hash hash_{};
    [[no_unique_address]] Eq eq_{};
    TableArray<std::uint8_t> control_;  // capacity + 16 bytes, or empty
    SlotBlock slots_;                   // capacity slots; only full ones hold objects
    std::uint64_t size_ = 0;            // full slots of both tables
    std::uint64_t tombstones_ = 0;      // deleted slots of the current table
    std::uint64_t capacity_ = 0;        // 0 or a multiple of 16

    // The previous table while it drains (capacity 0 otherwise).
    TableArray<std::uint8_t> draining_control_;
    SlotBlock draining_slots_;
    std::uint64_t draining_capacity_ = 0;
    std::uint64_t draining_live_ = 0;  // its full slots
    std::uint64_t drain_next_ = 0;     // the next slot to move; every slot below it is moved
    std::uint64_t drain_step_ = 0;     // slots moved per insertion
    std::uint64_t drained_homes_ = 0;  // keys homed below it there are known absent there
    bool drain_keeps_arrays_ = false;  // a sweep's drained arrays go to the reserve, whole

    // The next growth's arrays while they are readied ahead (a copy readies its own).
    TableArrayPreparation<std::uint8_t> next_control_;
    TableArrayPreparation<SlotBytes> next_slots_;
    // The size from which insertions ready them: the live entries, not the tombstones, decide
    // whether the table grows, so churn at a steady size (swept at its capacity) readies nothing.
    std::uint64_t prepare_at_ = kNone;
};

template <class Key, class Value, class Hash, class Eq, std::size_t GroupWidth, class Alloc>
void SwissTable<Key, Value, Hash, Eq, GroupWidth, Alloc>::check_invariants() const {
    auto fail = [](const std::string& what) { throw std::logic_error("SwissTable: " + what); };
    if (capacity_ == 0) {
        if (!control_.empty() || !slots_.empty() || size_ != 0 || tombstones_ != 0 || draining())
            fail("an empty table holds arrays or entries");
        return;
    }
    if (capacity_ % kGroup != 0) fail("capacity is not a multiple of 16");
    if (control_.size() != capacity_ + kGroup || slots_.size() != capacity_)
        fail("control array is not capacity + 16 bytes");
    for (std::uint64_t i = 0; i < kGroup; ++i) {
        if (control_[capacity_ + i] != control_[i]) fail("mirrored group differs from group 0");
    }
    std::uint64_t full = 0, deleted = 0;
    for (std::uint64_t i = 0; i < capacity_; ++i) {
        const std::uint8_t c = control_[i];
        if (c == kDeleted) {
            ++deleted;
        } else if (is_full_byte(c)) {
            ++full;
            const std::uint64_t h = hash_of(slot_data()[i].first);
            if (c != (h & 0x7F)) fail("control byte is not the key's tag");
            if (find_index_with_hash(slot_data()[i].first, h) != static_cast<std::int64_t>(i))
                fail("a stored key is not reached from its home");
        } else if (c != kEmpty) {
            fail("control byte is neither empty, deleted nor a tag");
        }
    }
    if (full + draining_live_ != size_) fail("size does not count the full slots");
    if (deleted != tombstones_) fail("tombstones do not count the deleted slots");
    if (size_ + tombstones_ > load_limit(capacity_)) fail("load passes 92 % of the capacity");
    if (!draining()) {
        if (draining_live_ != 0 || !draining_control_.empty() || !draining_slots_.empty())
            fail("draining arrays without a draining table");
        return;
    }
    const std::uint64_t dc = draining_capacity_;
    if (dc % kGroup != 0 || draining_control_.size() != dc + kGroup || draining_slots_.size() != dc ||
        drain_next_ >= dc || drain_step_ == 0) {
        fail("draining table shape");
    }
    for (std::uint64_t i = 0; i < kGroup; ++i) {
        if (draining_control_[dc + i] != draining_control_[i]) fail("draining mirror differs from its group 0");
    }
    std::uint64_t live = 0;
    for (std::uint64_t i = 0; i < dc; ++i) {
        const std::uint8_t c = draining_control_[i];
        if (!is_full_byte(c)) {
            if (c != kEmpty && c != kDeleted) fail("draining control byte is neither empty, deleted nor a tag");
            continue;
        }
        if (i < drain_next_) fail("a draining entry below the drain point");
        if (home(hash_of(draining_slot_data()[i].first), dc) < drained_homes_)
            fail("a draining entry homed where lookups skip the draining table");
        ++live;
        const Slot& slot = draining_slot_data()[i];
        const std::uint64_t h = hash_of(slot.first);
        if (c != (h & 0x7F)) fail("draining control byte is not the key's tag");
        // Found as itself also means no entry of the current table holds the same key.
        if (find_index_with_hash(slot.first, h) != static_cast<std::int64_t>(i | kDrainingSlot))
            fail("a draining key is not reached as itself");
    }
    if (live != draining_live_) fail("draining count");
}

}  // namespace skelda::core
