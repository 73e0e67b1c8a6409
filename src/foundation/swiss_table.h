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
//   (3) every control byte is empty, deleted or a tag; size and tombstones
//       count the full and deleted bytes;
//   (4) size + tombstones <= floor(capacity * 0.92) after every insertion
//       through the growing paths, so probes meet an empty byte;
//   (5) a full slot's byte is its key's tag, and a lookup of its key from the
//       key's home reaches this slot (hence no key is stored twice).
// Probes are bounded by the group count even when (4) was broken by inserting
// at reserved positions beyond what was reserved: a full table still answers.
//
// Memory and failure. Every rebuild charges the net growth of its arrays to the
// active memory budget before allocating anything; MaxMemoryExceeded (or
// std::bad_alloc) from a rebuild leaves the table exactly as it was, still
// usable. Growth is in whole pages: an empty table first gets the slots that
// fill one page, later rebuilds add at least one page and at least a factor of
// 1.2574334296829355. A table whose load comes only from tombstones is
// rebuilt at the same capacity instead of growing, so insert/erase churn
// keeps a table of constant size at constant capacity.

#include <algorithm>

#include <cstdint>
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
    using SlotAllocator = typename std::allocator_traits<Alloc>::template rebind_alloc<Slot>;

    static constexpr std::uint8_t kEmpty = 0x80;
    static constexpr std::uint8_t kDeleted = 0xFE;
    static constexpr std::uint64_t kGroup = 16;
    static constexpr std::uint64_t kSlotBytes = sizeof(Slot);

    // Result of find_insert_slot. `index` is the key's slot when `value` is not
    // null, else the insert position (-1 when there is none); `slots` is the
    // slot array it refers to, so a later rebuild makes the record stale.
    struct InsertSlot {
        Value* value;
        std::int64_t index;
        std::uint64_t hash;
        Slot* slots;
    };

    SwissTable() = default;
    ~SwissTable() { destroy_all(); }

    // A copy charges its arrays to the active budget like a rebuild would.
    SwissTable(const SwissTable& other) : hash_(other.hash_), eq_(other.eq_), alloc_(other.alloc_) {
        if (other.capacity_ == 0) return;
        detail::charge_active_budget(rebuilt_bytes(other.capacity_));
        std::vector<std::uint8_t> control(other.control_.begin(), other.control_.end());
        Slot* slots = allocate_slots(other.capacity_);
        std::uint64_t i = 0;
        try {
            for (; i < other.capacity_; ++i) {
                if (is_full_byte(control[i])) ::new (static_cast<void*>(slots + i)) Slot(other.slots_[i]);
            }
        } catch (...) {
            for (std::uint64_t j = 0; j < i; ++j) {
                if (is_full_byte(control[j])) slots[j].~Slot();
            }
            deallocate_slots(slots, other.capacity_);
            throw;
        }
        control_ = std::move(control);
        slots_ = slots;
        capacity_ = other.capacity_;
        size_ = other.size_;
        tombstones_ = other.tombstones_;
    }

    SwissTable(SwissTable&& other) noexcept
        : hash_(std::move(other.hash_)),
          eq_(std::move(other.eq_)),
          alloc_(std::move(other.alloc_)),
          control_(std::move(other.control_)),
          slots_(std::exchange(other.slots_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          tombstones_(std::exchange(other.tombstones_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {
        other.control_.clear();
    }

    SwissTable& operator=(SwissTable other) noexcept {
        swap(other);
        return *this;
    }

    void swap(SwissTable& other) noexcept {
        using std::swap;
        swap(hash_, other.hash_);
        swap(eq_, other.eq_);
        swap(alloc_, other.alloc_);
        control_.swap(other.control_);
        swap(slots_, other.slots_);
        swap(size_, other.size_);
        swap(tombstones_, other.tombstones_);
        swap(capacity_, other.capacity_);
    }

    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint64_t tombstones() const noexcept { return tombstones_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    // Bytes held: the control array as allocated and the slot array.
    std::uint64_t allocated_bytes() const noexcept { return control_.capacity() + capacity_ * kSlotBytes; }

    template <class K>
    std::uint64_t hash_of(const K& key) const noexcept {
        return static_cast<std::uint64_t>(hash_(key));
    }

    // ---- lookup ---------------------------------------------------------------

    // The slot holding the key, or -1. `hash` must be hash_of(key).
    template <class K>
    [[nodiscard]] std::int64_t find_index_with_hash(const K& key, std::uint64_t hash) const noexcept {
        if (capacity_ == 0) return -1;
        return simd::with_probe_group([&](auto group) { return find_in(group, key, hash); });
    }

    // The probe loops are instantiated per group matcher, so matching and compares inline.
    template <class Group, class K>
    [[nodiscard]] std::int64_t find_in(Group, const K& key, std::uint64_t hash) const noexcept {
        const auto tag = static_cast<std::uint8_t>(hash & 0x7F);
        std::uint64_t pos = home(hash);
        for (std::uint64_t g = 0; g < capacity_ / kGroup; ++g) {
            const std::uint8_t* group = control_.data() + pos;
            for (std::uint32_t m = Group::match(group, tag); m != 0; m &= m - 1) {
                const std::uint64_t i = wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(m)));
                if (eq_(slots_[i].first, key)) return static_cast<std::int64_t>(i);
            }
            if (Group::match(group, kEmpty) != 0) return -1;
            pos = wrap(pos + kGroup);
        }
        return -1;
    }

    template <class K>
    [[nodiscard]] std::int64_t find_index(const K& key) const noexcept {
        return find_index_with_hash(key, hash_of(key));
    }

    template <class K>
    [[nodiscard]] Value* find(const K& key) noexcept {
        const std::int64_t i = find_index(key);
        return i < 0 ? nullptr : &slots_[i].second;
    }
    template <class K>
    [[nodiscard]] const Value* find(const K& key) const noexcept {
        const std::int64_t i = find_index(key);
        return i < 0 ? nullptr : &slots_[i].second;
    }
    template <class K>
    [[nodiscard]] bool contains(const K& key) const noexcept {
        return find_index(key) >= 0;
    }

    // Looks the key up and, when absent, finds where it would go. Allocates
    // nothing and never throws.
    template <class K>
    [[nodiscard]] InsertSlot find_insert_slot(const K& key) noexcept {
        const std::uint64_t hash = hash_of(key);
        if (capacity_ == 0) return {nullptr, -1, hash, slots_};
        return simd::with_probe_group([&](auto group) { return find_insert_slot_in(group, key, hash); });
    }

    template <class Group, class K>
    [[nodiscard]] InsertSlot find_insert_slot_in(Group, const K& key, std::uint64_t hash) noexcept {
        const auto tag = static_cast<std::uint8_t>(hash & 0x7F);
        std::int64_t deleted = -1;
        std::uint64_t pos = home(hash);
        for (std::uint64_t g = 0; g < capacity_ / kGroup; ++g) {
            const std::uint8_t* group = control_.data() + pos;
            for (std::uint32_t m = Group::match(group, tag); m != 0; m &= m - 1) {
                const std::uint64_t i = wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(m)));
                if (eq_(slots_[i].first, key))
                    return {&slots_[i].second, static_cast<std::int64_t>(i), hash, slots_};
            }
            if (deleted < 0 && tombstones_ != 0) deleted = first_in_group<Group>(group, pos, kDeleted);
            const std::int64_t empty = first_in_group<Group>(group, pos, kEmpty);
            if (empty >= 0) return {nullptr, deleted >= 0 ? deleted : empty, hash, slots_};
            pos = wrap(pos + kGroup);
        }
        return {nullptr, deleted, hash, slots_};
    }

    // ---- insertion ------------------------------------------------------------

    // Stores a key known to be absent at the slot's position (found again for
    // the slot's hash when the table was rebuilt since). REQUIRES: room was
    // reserved (reserve_additional); a table with no free slot at all throws
    // std::logic_error. Returns the stored value.
    template <class K, class... Args>
    Value& insert_at(const InsertSlot& slot, K&& key, Args&&... value) {
        std::int64_t index = slot.index;
        if (slot.slots != slots_ || index < 0) index = insert_position(slot.hash);
        if (index < 0) throw std::logic_error("Swiss table insert without reserved room");
        return construct_at(static_cast<std::uint64_t>(index), slot.hash, std::forward<K>(key),
                            std::forward<Args>(value)...);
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

    // Makes room for n more entries: afterwards n absent keys can be inserted
    // without a rebuild. Throws std::length_error when size + n overflows, and
    // MaxMemoryExceeded (table unchanged) when the rebuild does not fit.
    void reserve_additional(std::uint64_t n) {
        if (n == 0) return;
        if (n > UINT64_MAX - size_) throw std::length_error(std::string(detail::kSwissTableSizeOverflow));
        const std::uint64_t needed = size_ + n;
        const std::uint64_t limit = load_limit(capacity_);
        if (tombstones_ <= UINT64_MAX - needed && limit >= needed + tombstones_) return;
        if (limit < needed) {
            std::uint64_t target = grown_capacity();
            if (load_limit(target) < needed) target = capacity_for(needed);
            rebuild(target);
        } else {
            rebuild(capacity_);  // only tombstones are in the way
        }
    }

    // Rebuilds at capacity max(16, count rounded down to a multiple of 16),
    // raised by whole groups while it could not hold the current entries
    // within the load limit.
    void rehash(std::uint64_t count) {
        std::uint64_t c = count / kGroup * kGroup;
        if (c < kGroup) c = kGroup;
        while (load_limit(c) < size_) c += kGroup;
        rebuild(c);
    }

    // ---- removal --------------------------------------------------------------

    // Destroys the entry of a full slot and marks it deleted.
    void erase_at(std::int64_t index) noexcept {
        const auto i = static_cast<std::uint64_t>(index);
        slots_[i].~Slot();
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

    // Destroys every entry; keeps the arrays, all slots empty again.
    void clear() noexcept {
        destroy_entries();
        if (capacity_ != 0) std::memset(control_.data(), kEmpty, control_.size());
        size_ = 0;
        tombstones_ = 0;
    }

    // Destroys every entry and frees both arrays; capacity becomes 0.
    void reset() noexcept {
        destroy_all();
        std::vector<std::uint8_t>().swap(control_);
        slots_ = nullptr;
        size_ = 0;
        tombstones_ = 0;
        capacity_ = 0;
    }

    // ---- slot access and iteration (slot order) -------------------------------

    bool is_full(std::uint64_t index) const noexcept { return is_full_byte(control_[index]); }
    std::uint8_t control_byte(std::uint64_t index) const noexcept { return control_[index]; }
    Slot& slot_at(std::uint64_t index) noexcept { return slots_[index]; }
    const Slot& slot_at(std::uint64_t index) const noexcept { return slots_[index]; }
    Slot* slots() noexcept { return slots_; }

    template <bool Const>
    class Iterator {
    public:
        using Owner = std::conditional_t<Const, const SwissTable, SwissTable>;
        using reference = std::conditional_t<Const, const Slot&, Slot&>;
        Iterator(Owner* table, std::uint64_t index) : table_(table), index_(index) { skip(); }
        reference operator*() const { return table_->slots_[index_]; }
        std::remove_reference_t<reference>* operator->() const { return &table_->slots_[index_]; }
        Iterator& operator++() {
            ++index_;
            skip();
            return *this;
        }
        bool operator==(const Iterator& o) const { return index_ == o.index_; }
        std::uint64_t index() const { return index_; }

    private:
        void skip() {
            while (index_ < table_->capacity_ && !table_->is_full(index_)) ++index_;
        }
        Owner* table_;
        std::uint64_t index_;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, capacity_); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, capacity_); }

    // Throws std::logic_error naming the first broken invariant (see the top).
    void check_invariants() const {
        auto fail = [](const char* what) { throw std::logic_error(std::string("SwissTable: ") + what); };
        if (capacity_ == 0) {
            if (!control_.empty() || slots_ != nullptr || size_ != 0 || tombstones_ != 0)
                fail("an empty table holds arrays or entries");
            return;
        }
        if (capacity_ % kGroup != 0) fail("capacity is not a multiple of 16");
        if (control_.size() != capacity_ + kGroup) fail("control array is not capacity + 16 bytes");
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
                const std::uint64_t h = hash_of(slots_[i].first);
                if (c != (h & 0x7F)) fail("control byte is not the key's tag");
                if (find_index_with_hash(slots_[i].first, h) != static_cast<std::int64_t>(i))
                    fail("a stored key is not reached from its home");
            } else if (c != kEmpty) {
                fail("control byte is neither empty, deleted nor a tag");
            }
        }
        if (full != size_) fail("size does not count the full slots");
        if (deleted != tombstones_) fail("tombstones do not count the deleted slots");
        if (size_ + tombstones_ > load_limit(capacity_)) fail("load passes 92 % of the capacity");
    }

    static constexpr std::uint64_t load_limit(std::uint64_t capacity) noexcept {
        return detail::control_group::load_limit(capacity);
    }

private:
    static constexpr double kGrowthFactor = 1.2574334296829355;

    static bool is_full_byte(std::uint8_t c) noexcept { return detail::control_group::is_full(c); }
    std::uint64_t home(std::uint64_t hash) const noexcept {
        return detail::control_group::home(hash, capacity_);
    }
    std::uint64_t wrap(std::uint64_t pos) const noexcept {
        return detail::control_group::wrap(pos, capacity_);
    }
    void set_control(std::uint64_t i, std::uint8_t c) noexcept {
        detail::control_group::set(control_.data(), capacity_, i, c);
    }

    // The first deleted slot met before the first group with an empty slot,
    // else that group's first empty slot; -1 when no slot is free.
    std::int64_t insert_position(std::uint64_t hash) const noexcept {
        if (capacity_ == 0) return -1;
        return simd::with_probe_group([&](auto group) { return insert_position_in(group, hash); });
    }

    template <class Group>
    std::int64_t insert_position_in(Group, std::uint64_t hash) const noexcept {
        std::int64_t deleted = -1;
        std::uint64_t pos = home(hash);
        for (std::uint64_t g = 0; g < capacity_ / kGroup; ++g) {
            const std::uint8_t* group = control_.data() + pos;
            if (deleted < 0 && tombstones_ != 0) deleted = first_in_group<Group>(group, pos, kDeleted);
            const std::int64_t empty = first_in_group<Group>(group, pos, kEmpty);
            if (empty >= 0) return deleted >= 0 ? deleted : empty;
            pos = wrap(pos + kGroup);
        }
        return deleted;
    }

    // The slot of the lowest byte equal to c in the group at pos, or -1.
    template <class Group>
    std::int64_t first_in_group(const std::uint8_t* group, std::uint64_t pos, std::uint8_t c) const noexcept {
        const std::uint32_t m = Group::match(group, c);
        if (m == 0) return -1;
        return static_cast<std::int64_t>(wrap(pos + static_cast<std::uint64_t>(__builtin_ctz(m))));
    }

    template <class K, class... Args>
    Value& construct_at(std::uint64_t i, std::uint64_t hash, K&& key, Args&&... value) {
        ::new (static_cast<void*>(slots_ + i))
            Slot(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                 std::forward_as_tuple(std::forward<Args>(value)...));
        const bool was_deleted = control_[i] == kDeleted;
        set_control(i, static_cast<std::uint8_t>(hash & 0x7F));
        ++size_;
        if (was_deleted) --tombstones_;
        return slots_[i].second;
    }

    // Slots whose array fills `pages` pages, in whole groups, at least one group.
    static std::uint64_t capacity_for_pages(std::uint64_t pages) noexcept {
        const std::uint64_t c = page_bytes() * pages / (kGroup * kSlotBytes) * kGroup;
        return c == 0 ? kGroup : c;
    }
    static std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return (a + b - 1) / b; }

    // The next capacity by the growth rule: one page's worth for an empty
    // table; else at least one more page and at least the growth factor.
    std::uint64_t grown_capacity() const noexcept {
        const std::uint64_t page = page_bytes();
        if (capacity_ == 0)
            return capacity_for_pages(std::max<std::uint64_t>(1, ceil_div(kGroup * kSlotBytes, page)));
        const auto by_factor = static_cast<std::uint64_t>(static_cast<double>(capacity_) * kGrowthFactor);
        const std::uint64_t target = std::max(by_factor, capacity_ + kGroup);
        const std::uint64_t pages =
            std::max(ceil_div(target * kSlotBytes, page), ceil_div(capacity_ * kSlotBytes, page) + 1);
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

    Slot* allocate_slots(std::uint64_t n) {
        return std::allocator_traits<SlotAllocator>::allocate(alloc_, static_cast<std::size_t>(n));
    }
    void deallocate_slots(Slot* p, std::uint64_t n) noexcept {
        if (p != nullptr)
            std::allocator_traits<SlotAllocator>::deallocate(alloc_, p, static_cast<std::size_t>(n));
    }

    // Moves every entry into fresh arrays of capacity c, in slot order.
    // Charges first; nothing changes until both arrays exist.
    void rebuild(std::uint64_t c) {
        const std::uint64_t old_bytes = allocated_bytes();
        const std::uint64_t new_bytes = rebuilt_bytes(c);
        if (new_bytes > old_bytes) detail::charge_active_budget(new_bytes - old_bytes);
        std::vector<std::uint8_t> control(c + kGroup, kEmpty);
        Slot* slots = allocate_slots(c);

        std::vector<std::uint8_t> old_control = std::move(control_);
        Slot* old_slots = slots_;
        const std::uint64_t old_capacity = capacity_;
        control_ = std::move(control);
        slots_ = slots;
        capacity_ = c;
        size_ = 0;
        tombstones_ = 0;
        for (std::uint64_t i = 0; i < old_capacity; ++i) {
            if (!is_full_byte(old_control[i])) continue;
            const std::uint64_t h = hash_of(old_slots[i].first);
            const std::int64_t at = insert_position(h);  // fresh arrays: no tombstones, always room
            ::new (static_cast<void*>(slots_ + at)) Slot(std::move(old_slots[i]));
            old_slots[i].~Slot();
            set_control(static_cast<std::uint64_t>(at), static_cast<std::uint8_t>(h & 0x7F));
            ++size_;
        }
        deallocate_slots(old_slots, old_capacity);
    }

    void destroy_entries() noexcept {
        if constexpr (!std::is_trivially_destructible_v<Slot>) {
            for (std::uint64_t i = 0; i < capacity_; ++i) {
                if (is_full_byte(control_[i])) slots_[i].~Slot();
            }
        }
    }
    void destroy_all() noexcept {
        destroy_entries();
        deallocate_slots(slots_, capacity_);
    }

    [[no_unique_address]] Hash hash_{};
    [[no_unique_address]] Eq eq_{};
    [[no_unique_address]] SlotAllocator alloc_{};
    std::vector<std::uint8_t> control_;  // capacity + 16 bytes, or empty
    Slot* slots_ = nullptr;              // capacity slots; only full ones hold objects
    std::uint64_t size_ = 0;             // full slots
    std::uint64_t tombstones_ = 0;       // deleted slots
    std::uint64_t capacity_ = 0;         // 0 or a multiple of 16
};

}  // namespace skelda::core
