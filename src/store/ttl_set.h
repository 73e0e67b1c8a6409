#pragma once
// Expiry deadlines of the keys, by dense key id.
//
// The same facts are kept twice: an ordered list of (deadline, key id) for
// walking keys in deadline order (active expiry), and a table key id ->
// deadline for lookups by key.
//
// Invariants (check_invariants checks exactly these):
//   (1) entries_ holds {d, id} exactly when deadlines_ maps id to d;
//   (2) both structures satisfy their own invariants.
// Deadlines are at most kMaxDeadlineMs; ids are below 2^48.
//
// Memory and failure: set() keeps the set unchanged when it throws (list
// insertion first, undone if the table insertion throws). rekey() of a
// smaller id cannot fail (the list needs no memory, and a refused table sweep
// falls back to one that needs none), so a deletion that moves the last key
// into the freed id never leaves the two structures disagreeing.

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "foundation/swiss_table.h"
#include "foundation/chunked_sorted_list.h"

namespace skelda::core {

// The largest deadline a key may carry, in milliseconds since the epoch: deadlines are stored in
// 48 bits, here, in snapshots and on the wire.
inline constexpr std::uint64_t kMaxDeadlineMs = (std::uint64_t{1} << 48) - 1;

// base_ms + amount * unit_ms computed exactly; a negative result gives 0 (already due), a result
// above kMaxDeadlineMs gives none.
inline std::optional<std::uint64_t> compute_when_ms(std::uint64_t base_ms, std::int64_t amount,
                                                    std::int64_t unit_ms) noexcept {
    const __int128 when = static_cast<__int128>(amount) * unit_ms + static_cast<__int128>(base_ms);
    if (when < 0) return 0;
    if (when > static_cast<__int128>(kMaxDeadlineMs)) return std::nullopt;
    return static_cast<std::uint64_t>(when);
}

// What TTL and EXPIRETIME reply in seconds: the remaining time rounded to the nearest second, the
// deadline truncated; the negative answers (-1 no deadline, -2 no key) pass through unchanged.
inline std::int64_t ttl_seconds(std::int64_t remaining_ms) noexcept {
    return remaining_ms < 0 ? remaining_ms : (remaining_ms + 500) / 1000;
}
inline std::int64_t deadline_seconds(std::int64_t deadline_ms) noexcept {
    return deadline_ms < 0 ? deadline_ms : deadline_ms / 1000;
}

// A 48-bit value in exactly 6 bytes: u32 low word, then u16 high word.
#pragma pack(push, 1)
struct PackedU48 {
    std::uint32_t low = 0;
    std::uint16_t high = 0;

    PackedU48() = default;
    explicit PackedU48(std::uint64_t v) { store(v); }
    void store(std::uint64_t v) {
        low = static_cast<std::uint32_t>(v);
        high = static_cast<std::uint16_t>(v >> 32);
    }
    std::uint64_t value() const { return (static_cast<std::uint64_t>(high) << 32) | low; }
};
#pragma pack(pop)
static_assert(sizeof(PackedU48) == 6);

// Writes the low 48 bits of v to 6 bytes at dst.
inline void store_u48(void* dst, std::uint64_t v) {
    const PackedU48 p(v);
    std::memcpy(dst, &p, 6);
}

struct TtlEntry {
    PackedU48 deadline_ms;
    PackedU48 key_id;
};
static_assert(sizeof(TtlEntry) == 12);

struct TtlEntryLess {
    bool operator()(const TtlEntry& a, const TtlEntry& b) const {
        const std::uint64_t da = a.deadline_ms.value(), db = b.deadline_ms.value();
        if (da != db) return da < db;
        return a.key_id.value() < b.key_id.value();
    }
};

class TtlSet {
public:
    using List = ChunkedSortedList<TtlEntry, TtlEntryLess, 256>;
    using Table = SwissTable<PackedU48, PackedU48, PackedU48Hash, PackedU48Eq, 16>;

    // Gives the key the deadline, replacing any earlier one.
    void set(std::uint64_t key_id, std::uint64_t deadline_ms);
    // Removes the key's expiry; true when it had one.
    bool clear(std::uint64_t key_id) noexcept;
    std::optional<std::uint64_t> expiry(std::uint64_t key_id) const noexcept;
    void clear_all() noexcept;
    void swap(TtlSet& other) noexcept {
        std::swap(entries_, other.entries_);
        deadlines_.swap(other.deadlines_);
    }
    // Moves the expiry of `from` (if any) to `to`, which has none. With `to`
    // below `from` (the deletion path moves the last id down) nothing fails and
    // nothing is refused by the budget: the deletion that calls it has nothing
    // to secure first.
    void rekey(std::uint64_t from, std::uint64_t to) noexcept;
    std::uint64_t size() const noexcept { return deadlines_.size(); }
    bool empty() const noexcept { return deadlines_.size() == 0; }
    // The entry with the smallest deadline (ties: smallest key id).
    std::optional<TtlEntry> earliest();

    // What the memory report counts for the set (O(1)).
    std::uint64_t allocated_bytes() const noexcept;

    const List& entries() const { return entries_; }
    const Table& deadlines() const { return deadlines_; }
    void check_invariants() const;

private:
    List entries_;
    Table deadlines_;
};

}  // namespace skelda::core
