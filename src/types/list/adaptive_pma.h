#pragma once
// AdaptivePma: the element order of a list in its packed-memory-array form. Slots hold one
// ListValueRef per element in list order with gaps between them; an occupancy bitmap and a Fenwick
// tree over the population count of its words turn a rank into a slot. The spare slots at the two
// ends follow recent activity there (front and back weights, 1 to 8).
//
// A slot is narrow (one u32: raw marker | arena position) until a reference at arena position
// 2^31 or beyond must be written; then the whole array widens (block and offset words apart) and
// stays wide until it is emptied.
//
// Invariants (check_invariants checks exactly these):
//   (1) `count` equals the number of set bits; no bit is set at or past the capacity;
//   (2) every `word_counts` entry is the Fenwick sum of its words' population counts;
//   (3) capacity and count are at most 4,294,967,295; an empty PMA has capacity 0;
//   (4) the weights lie in 1..8; the wide array is empty or as long as the capacity.
//
// Memory and failure: the five arrays are charged before they grow (allocate_slots charges the
// increase of their reservations, widening grows the wide array through the budget). Every rank
// and count check comes first, widening happens before any slot moves, and allocation is charged
// before the arrays change, so MaxMemoryExceeded and the length errors leave every element where it
// was; only the weights may have moved already. Shrinking after a removal is upkeep: a refused
// shrink keeps the larger array and the removal stands.

#include <cstdint>
#include <span>
#include <vector>

#include "types/list/list_value_arena.h"
#include "types/list/pma_capacity.h"

namespace skelda::core {

inline constexpr const char* kPmaInsertRank = "PMA insert rank";
inline constexpr const char* kPmaEraseRank = "PMA erase rank";
inline constexpr const char* kPmaEraseRange = "PMA erase range";
inline constexpr const char* kPmaElementSpaceExhausted = "list element space exhausted";

class AdaptivePma {
public:
    enum class EndpointBias : std::uint8_t { by_rank = 0, front = 1, back = 2 };

    AdaptivePma(double max_density, double growth, unsigned block_shift) noexcept;

    std::uint64_t size() const noexcept { return count_; }
    std::uint64_t capacity() const noexcept { return slot_words_.size(); }
    bool wide() const noexcept { return !wide_blocks_.empty(); }
    std::uint8_t front_weight() const noexcept { return front_weight_; }
    std::uint8_t back_weight() const noexcept { return back_weight_; }
    const pma_capacity::Rules& rules() const noexcept { return rules_; }

    std::uint64_t minimum_capacity(std::uint64_t n) const { return rules_.minimum_capacity(n); }
    std::uint64_t grown_capacity(std::uint64_t needed) const {
        return rules_.grown_capacity(capacity(), needed);
    }

    // REQUIRES rank < size().
    std::uint64_t select_slot(std::uint64_t rank) const noexcept;
    ListValueRef read_slot(std::uint64_t slot) const noexcept;
    bool slot_occupied(std::uint64_t slot) const noexcept {
        return ((occupied_[slot >> 6] >> (slot & 63)) & 1) != 0;
    }
    ListValueRef at(std::uint64_t rank) const noexcept { return read_slot(select_slot(rank)); }
    // The references of the occupied slots in [first, end), in slot order.
    std::vector<ListValueRef> values_in(std::uint64_t first, std::uint64_t end) const;

    // f(ListValueRef) for ranks first .. first + n - 1 (clamped), walking the bitmap.
    template <class F>
    void for_range(std::uint64_t first, std::uint64_t n, F&& f) const {
        if (n == 0 || first >= count_) return;
        std::uint64_t left = n < count_ - first ? n : count_ - first;
        std::uint64_t slot = select_slot(first);
        std::size_t w = static_cast<std::size_t>(slot >> 6);
        std::uint64_t bits = occupied_[w] & (~0ull << (slot & 63));
        while (left > 0) {
            while (bits == 0) bits = occupied_[++w];
            const std::uint64_t s =
                (static_cast<std::uint64_t>(w) << 6) | static_cast<unsigned>(__builtin_ctzll(bits));
            bits &= bits - 1;
            f(read_slot(s));
            --left;
        }
    }

    // Whether a reference can be written without widening.
    bool fits_narrow(ListValueRef ref) const noexcept;
    // Widens now when any of `refs` needs it (MaxMemoryExceeded before anything changes).
    void prepare_for(std::span<const ListValueRef> refs);
    // Writes refs[r] into the slot of rank r for every rank; REQUIRES refs.size() == size() and
    // prepare_for(refs) done, so nothing can fail.
    void rewrite_all(std::span<const ListValueRef> refs);
    // Replaces the reference of one element (widening first when needed).
    void replace(std::uint64_t rank, ListValueRef ref);

    void insert(std::uint64_t rank, ListValueRef ref);
    void insert_many(std::uint64_t rank, std::span<const ListValueRef> refs, EndpointBias bias);
    ListValueRef erase(std::uint64_t rank);
    void erase_range(std::uint64_t first, std::uint64_t n);
    void maybe_shrink();
    // Re-spreads at the smallest capacity and releases spare reservations (the optimise step).
    void optimise();

    // Reserved bytes of the five arrays.
    std::uint64_t order_bytes() const noexcept;
    // Slots before the first element and after the last (the capacity when empty).
    std::uint64_t front_slack() const noexcept;
    std::uint64_t back_slack() const noexcept;

    void check_invariants() const;

private:
    void write_slot(std::uint64_t slot, ListValueRef ref);
    void set_occupied(std::uint64_t slot, bool on) noexcept;
    void set_occupied_range(std::uint64_t first, std::uint64_t end, bool on) noexcept;
    // Sets or clears the bits of [first, end) without touching word_counts (the caller fixes it).
    void set_bits_quietly(std::uint64_t first, std::uint64_t end, bool on) noexcept;
    void append_values_in(std::vector<ListValueRef>& out, std::uint64_t first, std::uint64_t end) const;
    void fenwick_add(std::size_t word, std::int64_t delta) noexcept;
    std::uint64_t occupied_before(std::uint64_t slot) const noexcept;
    void promote_references();
    void allocate_slots(std::uint64_t capacity);
    void redistribute(std::uint64_t first, std::uint64_t end, std::span<const ListValueRef> values);
    void rebuild_word_counts() noexcept;
    void rebuild(std::uint64_t capacity);
    void rebuild_with_insert_many(std::uint64_t capacity, std::uint64_t rank,
                                  std::span<const ListValueRef> refs);
    bool insert_in_window(std::uint64_t rank, std::span<const ListValueRef> refs);
    void move_slot(std::uint64_t from, std::uint64_t to) noexcept;
    void put(std::uint64_t slot, ListValueRef ref);
    void reset() noexcept;

    std::vector<std::uint32_t> wide_blocks_;
    std::vector<std::uint32_t> slot_words_;
    std::vector<std::uint16_t> lengths_;
    std::vector<std::uint64_t> occupied_;
    std::vector<std::uint32_t> word_counts_;
    std::uint64_t count_ = 0;
    pma_capacity::Rules rules_;
    std::uint8_t front_weight_ = 1;
    std::uint8_t back_weight_ = 1;
    unsigned block_shift_;
    std::uint64_t offset_mask_;
};

}  // namespace skelda::core
