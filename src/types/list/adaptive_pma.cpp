/*
 * Keeps an ordered sequence of value references in a slot array with gaps, so that an insert at a
 * rank seldom has to move much. A bitmap marks the taken slots, and a Fenwick tree over its words
 * turns ranks into slots and back, so the two must agree before a lookup. An insert tries free
 * slots first, then an even respread of a small enough window, and last a rebuild in a larger
 * array. Two end weights, moved by inserts and erases, steer how much free room a spread leaves at
 * front and back. References stay packed in 31 bits until one does not fit; then the whole array
 * is widened.
 */
#include "types/list/adaptive_pma.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"

namespace skelda::core {

namespace {

// The top bit of a block number travels beside the position and is kept out of all shifts, so it
// survives packing, unpacking and widening.
constexpr std::uint32_t kMarker = 0x80000000u;
constexpr std::uint32_t kPosition = 0x7FFFFFFFu;

// Weights stay in 1..8. Clamping the step first keeps the sum small however many elements a bulk
// call reports: raise(3, 1000) adds 8 and ends at 8.
std::uint8_t raise(std::uint8_t w, std::uint64_t by) noexcept {
    const std::uint64_t step = by < 8 ? by : 8;
    return static_cast<std::uint8_t>(w + step > 8 ? 8 : w + step);
}
// The comparison comes before the subtraction because w - by is unsigned and would wrap: lower(3,
// 5) gives 1, lower(5, 2) gives 3.
std::uint8_t lower(std::uint8_t w, std::uint64_t by) noexcept {
    return static_cast<std::uint8_t>(w <= by ? 1 : std::max<std::uint64_t>(1, w - by));
}

}  // namespace

// block_shift splits a packed position into block and offset; with 21 the offset mask is 2097151.
// It must be below 64 for the shift to be defined.
AdaptivePma::AdaptivePma(double max_density, double growth, unsigned block_shift) noexcept
    : rules_(pma_capacity::Rules::from(max_density, growth)),
      block_shift_(block_shift),
      offset_mask_((1ull << block_shift) - 1) {}

// Finds the slot of the rank-th element by walking down the Fenwick tree, then inside one bitmap
// word. REQUIRES: rank < count_, otherwise the walk can end past the last word.
std::uint64_t AdaptivePma::select_slot(std::uint64_t rank) const noexcept {
    const std::size_t words = occupied_.size();
    std::uint32_t target = static_cast<std::uint32_t>(rank + 1);
    std::size_t pos = 0;
    // Skips whole words while their total stays below target. With word counts 3 and 5, rank 4
    // gives target 5: entry 2 holds 8 and is not skipped, entry 1 holds 3 and is, leaving target 2
    // in word 1. The bound on pos + step is needed when the word count is no power of two.
    for (std::size_t step = std::bit_floor(words); step > 0; step >>= 1) {
        if (pos + step <= words && word_counts_[pos + step] < target) {
            pos += step;
            target -= word_counts_[pos];
        }
    }
    std::uint64_t w = occupied_[pos];
    // Drops the target - 1 lowest set bits, so the lowest one left belongs to the wanted element.
    for (std::uint32_t i = 1; i < target; ++i) w &= w - 1;
    return (static_cast<std::uint64_t>(pos) << 6) + static_cast<unsigned>(std::countr_zero(w));
}

// Does not look at the bitmap: a free slot yields whatever reference was left in it.
ListValueRef AdaptivePma::read_slot(std::uint64_t slot) const noexcept {
    ListValueRef ref;
    const std::uint32_t word = slot_words_[slot];
    if (wide()) {
        ref.block = wide_blocks_[slot];
        ref.offset = word;
    } else {
        ref.block = (word & kMarker) | static_cast<std::uint32_t>((word & kPosition) >> block_shift_);
        ref.offset = static_cast<std::uint32_t>((word & kPosition) & offset_mask_);
    }
    ref.length = lengths_[slot];
    return ref;
}

// Tests the position without the marker bit, in 64 bits so that the shift loses nothing. With a
// block_shift_ of 21, block 1023 is the last that fits, since 1024 << 21 is already 2^31.
bool AdaptivePma::fits_narrow(ListValueRef ref) const noexcept {
    const std::uint64_t p = (static_cast<std::uint64_t>(ref.block & kPosition) << block_shift_) | ref.offset;
    return p <= kPosition;
}

// Stores the reference without touching the bitmap, the tree or count_. It can throw when it has
// to widen, so callers that change several slots widen beforehand.
void AdaptivePma::write_slot(std::uint64_t slot, ListValueRef ref) {
    if (!wide() && !fits_narrow(ref)) promote_references();
    if (wide()) {
        wide_blocks_[slot] = ref.block;
        slot_words_[slot] = ref.offset;
    } else {
        const std::uint64_t p =
            (static_cast<std::uint64_t>(ref.block & kPosition) << block_shift_) | ref.offset;
        slot_words_[slot] = (ref.block & kMarker) | static_cast<std::uint32_t>(p);
    }
    lengths_[slot] = ref.length;
}

// Switches from packed words to a separate block array. Later reallocations keep the wide layout;
// reset drops it. With no slots there is nothing to convert, so callers starting from empty must
// allocate first.
void AdaptivePma::promote_references() {
    if (wide() || capacity() == 0) return;
    // Reserving first means the resize and the conversion below cannot fail halfway: a refused
    // reservation leaves the packed layout whole.
    reserve_memory_vector(wide_blocks_, slot_words_.size());
    wide_blocks_.resize(slot_words_.size());
    // Free slots are converted too. Their contents do not matter, and this saves a bitmap test.
    for (std::size_t s = 0; s < slot_words_.size(); ++s) {
        const std::uint32_t w = slot_words_[s];
        wide_blocks_[s] = (w & kMarker) | static_cast<std::uint32_t>((w & kPosition) >> block_shift_);
        slot_words_[s] = static_cast<std::uint32_t>((w & kPosition) & offset_mask_);
    }
}

// Does the one step of a bulk rewrite that can fail, ahead of it. One reference that does not fit
// is enough, as widening covers the whole array.
void AdaptivePma::prepare_for(std::span<const ListValueRef> refs) {
    if (wide()) return;
    for (const ListValueRef& r : refs) {
        if (!fits_narrow(r)) {
            promote_references();
            return;
        }
    }
}

// Overwrites the references in rank order and leaves slots and bitmap as they are. If refs is
// shorter than the sequence, the elements after it keep their old references.
void AdaptivePma::rewrite_all(std::span<const ListValueRef> refs) {
    std::size_t r = 0;
    for (std::size_t w = 0; w < occupied_.size() && r < refs.size(); ++w) {
        for (std::uint64_t bits = occupied_[w]; bits != 0 && r < refs.size(); bits &= bits - 1) {
            const std::uint64_t s =
                (static_cast<std::uint64_t>(w) << 6) | static_cast<unsigned>(std::countr_zero(bits));
            write_slot(s, refs[r++]);  // cannot widen: prepare_for came first
        }
    }
}

// The element keeps its slot, so neither the tree nor the end weights change.
void AdaptivePma::replace(std::uint64_t rank, ListValueRef ref) {
    if (rank >= count_) throw std::out_of_range(kPmaEraseRank);
    write_slot(select_slot(rank), ref);
}

// Tree entries are numbered from 1, and i & (~i + 1) is the lowest set bit of i. With 8 words, a
// change in word 2 updates entries 3, 4 and 8.
void AdaptivePma::fenwick_add(std::size_t word, std::int64_t delta) noexcept {
    const std::size_t n = occupied_.size();
    for (std::size_t i = word + 1; i <= n; i += i & (~i + 1)) {
        word_counts_[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(word_counts_[i]) + delta);
    }
}

void AdaptivePma::set_occupied(std::uint64_t slot, bool on) noexcept {
    const std::size_t w = static_cast<std::size_t>(slot >> 6);
    const std::uint64_t bit = 1ull << (slot & 63);
    const bool was = (occupied_[w] & bit) != 0;
    // A bit that already has the wanted state must not reach the tree, or its counts would drift
    // from the bitmap.
    if (was == on) return;
    if (on) {
        occupied_[w] |= bit;
    } else {
        occupied_[w] &= ~bit;
    }
    fenwick_add(w, on ? 1 : -1);
}

// Works word by word with one tree update per changed word, by the real change in set bits, so the
// range may mix free and taken slots.
void AdaptivePma::set_occupied_range(std::uint64_t first, std::uint64_t end, bool on) noexcept {
    while (first < end) {
        const std::size_t w = static_cast<std::size_t>(first >> 6);
        const std::uint64_t lo = first & 63;
        const std::uint64_t hi = std::min<std::uint64_t>(64, lo + (end - first));
        // A shift by 64 is undefined, hence the separate case. For slots 60 to 69 the first pass
        // covers bits 60..63 of word 0 and the second bits 0..5 of word 1.
        const std::uint64_t mask = (hi == 64 ? ~0ull : ((1ull << hi) - 1)) & (~0ull << lo);
        const int before = std::popcount(occupied_[w]);
        if (on) {
            occupied_[w] |= mask;
        } else {
            occupied_[w] &= ~mask;
        }
        const int after = std::popcount(occupied_[w]);
        if (after != before) fenwick_add(w, after - before);
        first += hi - lo;
    }
}

// Leaves the tree out of date. The caller must repair it before the next rank lookup.
void AdaptivePma::set_bits_quietly(std::uint64_t first, std::uint64_t end, bool on) noexcept {
    while (first < end) {
        const std::size_t w = static_cast<std::size_t>(first >> 6);
        const std::uint64_t lo = first & 63;
        const std::uint64_t hi = std::min<std::uint64_t>(64, lo + (end - first));
        const std::uint64_t mask = (hi == 64 ? ~0ull : ((1ull << hi) - 1)) & (~0ull << lo);
        if (on) {
            occupied_[w] |= mask;
        } else {
            occupied_[w] &= ~mask;
        }
        first += hi - lo;
    }
}

// Counts the elements below a slot; slot may equal the capacity. For slot 130 it takes tree entry
// 2 (words 0 and 1) and adds the two lowest bits of word 2.
std::uint64_t AdaptivePma::occupied_before(std::uint64_t slot) const noexcept {
    std::size_t w = static_cast<std::size_t>(slot >> 6);
    std::uint64_t sum = 0;
    for (std::size_t i = w; i > 0; i -= i & (~i + 1)) sum += word_counts_[i];
    // When slot is a multiple of 64 there is no partial word, and at the end of the array
    // occupied_[w] would not exist.
    if ((slot & 63) != 0)
        sum += static_cast<std::uint64_t>(std::popcount(occupied_[w] & ((1ull << (slot & 63)) - 1)));
    return sum;
}

std::vector<ListValueRef> AdaptivePma::values_in(std::uint64_t first, std::uint64_t end) const {
    std::vector<ListValueRef> out;
    append_values_in(out, first, end);
    return out;
}

void AdaptivePma::append_values_in(std::vector<ListValueRef>& out, std::uint64_t first, std::uint64_t end) const {
    end = std::min(end, capacity());
    if (first >= end) return;
    out.reserve(out.size() + static_cast<std::size_t>(occupied_before(end) - occupied_before(first)));
    for (std::uint64_t s = first; s < end;) {
        const std::size_t w = static_cast<std::size_t>(s >> 6);
        std::uint64_t bits = occupied_[w] & (~0ull << (s & 63));
        const std::uint64_t word_end = (static_cast<std::uint64_t>(w) + 1) << 6;
        // Here end lies strictly inside the word, so end & 63 is not 0 and the mask keeps exactly
        // the bits below end.
        if (end < word_end) bits &= (1ull << (end & 63)) - 1;
        for (; bits != 0; bits &= bits - 1) {
            out.push_back(read_slot((static_cast<std::uint64_t>(w) << 6) |
                                    static_cast<unsigned>(std::countr_zero(bits))));
        }
        s = word_end;
    }
}

// Counts vector capacities, not sizes, so memory kept after a reset or a shrink is still included.
std::uint64_t AdaptivePma::order_bytes() const noexcept {
    return wide_blocks_.capacity() * 4 + slot_words_.capacity() * 4 + lengths_.capacity() * 2 +
           occupied_.capacity() * 8 + word_counts_.capacity() * 4;
}

// Sizes the arrays for the new capacity and zeroes them, so the elements must be copied out first.
// The caller fills the slots and sets count_.
void AdaptivePma::allocate_slots(std::uint64_t capacity) {
    const std::uint64_t words = (capacity + 63) / 64;
    const auto keep = [](std::uint64_t cap, std::uint64_t want) { return std::max(cap, want); };
    const std::uint64_t now = order_bytes();
    // A vector never gives up capacity on assign, hence the maximum of held and wanted. With
    // capacities equal to sizes, going from 8 to 64 packed slots means 64 to 400 bytes, a charge
    // of 336.
    const std::uint64_t then =
        (wide() ? keep(wide_blocks_.capacity(), capacity) * 4 : wide_blocks_.capacity() * 4) +
        keep(slot_words_.capacity(), capacity) * 4 + keep(lengths_.capacity(), capacity) * 2 +
        keep(occupied_.capacity(), words) * 8 + keep(word_counts_.capacity(), words + 1) * 4;
    // Charged before the first assign, so a refusal leaves the old contents untouched.
    if (then > now) detail::charge_active_budget(then - now);
    const bool was_wide = wide();
    slot_words_.assign(capacity, 0);
    lengths_.assign(capacity, 0);
    if (was_wide) wide_blocks_.assign(capacity, 0);
    occupied_.assign(words, 0);
    word_counts_.assign(words + 1, 0);
}

// Builds the tree in linear time: each entry starts with its own word's count and then adds its
// finished sum to the next entry that covers it.
void AdaptivePma::rebuild_word_counts() noexcept {
    const std::size_t n = occupied_.size();
    std::fill(word_counts_.begin(), word_counts_.end(), 0u);
    for (std::size_t w = 0; w < n; ++w)
        word_counts_[w + 1] = static_cast<std::uint32_t>(std::popcount(occupied_[w]));
    for (std::size_t i = 1; i <= n; ++i) {
        const std::size_t up = i + (i & (~i + 1));
        if (up <= n) word_counts_[up] += word_counts_[i];
    }
}

// Clears the window and spreads values over it. REQUIRES: values holds at most end - first
// references, is a copy and not a view of these slots, and fits the current layout, since a failed
// widening after the clearing would lose elements. count_ is left to the caller.
void AdaptivePma::redistribute(std::uint64_t first, std::uint64_t end, std::span<const ListValueRef> values) {
    // A spread over the whole array rebuilds the tree in one pass. A window fixes only the tree
    // entries that cover its words: those inside it and the path above its last word, from the
    // prefix sums of its words' count changes. Both leave the same exact tree, and a window costs
    // its own size plus one path, not the array's size.
    const std::size_t w_first = static_cast<std::size_t>(first >> 6);
    // Words are counted whole even if the window starts or ends inside one: bits outside it are in
    // both the old and the new count and cancel out.
    const std::size_t w_end = static_cast<std::size_t>((end + 63) >> 6);
    const std::size_t words = occupied_.size();
    const bool whole = w_first == 0 && w_end == words;
    thread_local std::vector<std::int64_t> prefix;
    if (!whole) {
        prefix.resize(w_end - w_first + 1);
        for (std::size_t w = w_first; w < w_end; ++w) prefix[w - w_first] = std::popcount(occupied_[w]);
    }
    set_bits_quietly(first, end, false);
    const std::uint64_t n = values.size();
    if (n > 0) {
        std::uint64_t gaps = (end - first) - n;
        // A weight matters only where the window touches that end of the array, and a weight of 1
        // asks for no extra room.
        const std::uint64_t a = (first == 0 && front_weight_ > 1) ? front_weight_ - 1u : 0;
        const std::uint64_t b = (end == capacity() && back_weight_ > 1) ? back_weight_ - 1u : 0;
        std::uint64_t front_slack = 0;
        // Half of the gaps, rounded up, goes to the ends in proportion to the weights. With
        // weights 4 and 2 and 20 gaps, half is 10 and front_slack is 3 * 10 / 4 = 7; the other 3
        // stay behind the last value.
        if (a + b > 0) {
            const std::uint64_t half = (gaps + 1) / 2;
            gaps -= half;
            front_slack = a * half / (a + b);
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            // The term i makes slots strictly rising, and the gaps are shared over n + 1
            // intervals. Without slack, 3 values in slots 0 to 6 have 4 gaps and land on 1, 3 and
            // 5.
            const std::uint64_t s = first + front_slack + i + (i + 1) * gaps / (n + 1);
            write_slot(s, values[i]);
            occupied_[s >> 6] |= 1ull << (s & 63);
        }
    }
    if (whole) {
        rebuild_word_counts();
        return;
    }
    // prefix[j] becomes the change of the words w_first .. w_first + j - 1 together.
    const std::size_t m = w_end - w_first;
    std::int64_t run = 0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::int64_t delta = std::popcount(occupied_[w_first + j]) - prefix[j];
        prefix[j] = run;
        run += delta;
    }
    prefix[m] = run;
    // Change of the words below word index x (0 below the window, the whole change above it).
    const auto changed_below = [&](std::size_t x) -> std::int64_t {
        if (x <= w_first) return 0;
        return x >= w_end ? run : prefix[x - w_first];
    };
    // An entry's range ends at i, so its change is the difference between two prefix changes.
    const auto add = [&](std::size_t i) {
        const std::int64_t d = changed_below(i) - changed_below(i - (i & (~i + 1)));
        if (d != 0) word_counts_[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(word_counts_[i]) + d);
    };
    // Entry i covers words [i - lowbit(i), i): the entries inside the window, then those above it
    // whose range still reaches its last word (the update path of that word).
    for (std::size_t i = w_first + 1; i <= w_end; ++i) add(i);
    // Starts one step above w_end, which the loop before has already updated. For words 2 and 3 of
    // 8, that loop does entries 3 and 4 and this one entry 8; adding twice would corrupt the
    // count.
    for (std::size_t i = w_end + (w_end & (~w_end + 1)); i <= words; i += i & (~i + 1)) add(i);
}

// Copies the references out before allocate_slots zeroes the arrays. If the charge is refused, the
// sequence is unchanged.
void AdaptivePma::rebuild(std::uint64_t capacity) {
    const std::vector<ListValueRef> refs = values_in(0, this->capacity());
    allocate_slots(capacity);
    redistribute(0, capacity, refs);
    count_ = refs.size();
}

void AdaptivePma::rebuild_with_insert_many(std::uint64_t capacity, std::uint64_t rank,
                                           std::span<const ListValueRef> refs) {
    // Merging the new references into the copy lets one spread place everything, instead of a
    // rebuild followed by inserts. capacity must hold the old and new elements together.
    std::vector<ListValueRef> all = values_in(0, this->capacity());
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(rank), refs.begin(), refs.end());
    allocate_slots(capacity);
    redistribute(0, capacity, all);
    count_ = all.size();
}

// Respreads the smallest tried window around the insertion point that stays within its density
// limit. REQUIRES: count_ > 0. Returns false, with nothing changed, when even the whole array is
// too dense.
bool AdaptivePma::insert_in_window(std::uint64_t rank, std::span<const ListValueRef> refs) {
    const std::uint64_t cap = capacity();
    const std::uint64_t n = refs.size();
    const std::uint64_t anchor = select_slot(std::min(rank, count_ - 1));
    std::uint64_t w = cap <= 63 ? cap : 64;
    for (;;) {
        std::uint64_t start = w * (anchor / w);
        std::uint64_t end = start + w;
        // A window running past the end is moved back to keep its width. With capacity 100 and
        // anchor 70, the 64 slots from 64 become slots 36 to 99.
        if (end > cap) {
            start = cap - w;
            end = cap;
        }
        const std::uint64_t p = occupied_before(start);
        const std::uint64_t k = occupied_before(end) - p;
        // The rank must fall between the elements before the window and those up to its end, or
        // the new references would land out of order. At w == cap, p is 0 and k is count_, so the
        // caller's own density check makes this succeed.
        if (p <= rank && rank <= p + k && k + n <= rules_.density_limit(w)) {
            // Reused from spread to spread so that a push allocates nothing.
            thread_local std::vector<ListValueRef> local;
            local.clear();
            append_values_in(local, start, end);
            local.insert(local.begin() + static_cast<std::ptrdiff_t>(rank - p), refs.begin(), refs.end());
            redistribute(start, end, local);
            count_ += n;
            return true;
        }
        if (w == cap) return false;
        w = std::min(2 * w, cap);
    }
}

// Copies the reference alone; the bitmap is the caller's concern.
void AdaptivePma::move_slot(std::uint64_t from, std::uint64_t to) noexcept {
    slot_words_[to] = slot_words_[from];
    lengths_[to] = lengths_[from];
    if (wide()) wide_blocks_[to] = wide_blocks_[from];
}

// REQUIRES: a free slot, or count_ would rise without a new bit. The write comes first because it
// is the step that can throw.
void AdaptivePma::put(std::uint64_t slot, ListValueRef ref) {
    write_slot(slot, ref);
    set_occupied(slot, true);
    ++count_;
}

void AdaptivePma::insert(std::uint64_t rank, ListValueRef ref) {
    if (rank > count_) throw std::out_of_range(kPmaInsertRank);
    if (count_ == pma_capacity::kMaxSlots) throw std::length_error(kPmaElementSpaceExhausted);
    // Widening happens before weights or slots change, so a refusal leaves the list as it was.
    if (capacity() != 0 && !wide() && !fits_narrow(ref)) promote_references();
    // Inserts at one end raise its weight and lower the other, while inserts in the middle lower
    // both. In an empty list rank 0 counts as the front.
    if (rank == 0) {
        front_weight_ = raise(front_weight_, 1);
        back_weight_ = lower(back_weight_, 1);
    } else if (rank == count_) {
        front_weight_ = lower(front_weight_, 1);
        back_weight_ = raise(back_weight_, 1);
    } else {
        front_weight_ = lower(front_weight_, 1);
        back_weight_ = lower(back_weight_, 1);
    }
    const std::uint64_t cap = capacity();
    if (cap == 0) {
        allocate_slots(8);
        // Has to follow allocate_slots, because widening does nothing while there are no slots.
        if (!fits_narrow(ref)) promote_references();
        const ListValueRef one[1] = {ref};
        // If both weights were 1 before this call, the front one is now 2: of 7 gaps 4 become
        // front slack, and the element lands on slot 4 + 1 * 3 / 2 = 5.
        redistribute(0, 8, one);
        count_ = 1;
        return;
    }
    if (rank == 0) {
        const std::uint64_t f = select_slot(0);
        if (f > 0) return put(f - 1, ref);
    } else if (rank == count_) {
        const std::uint64_t l = select_slot(count_ - 1);
        if (l + 1 < cap) return put(l + 1, ref);
    }
    // Local shift: the nearest free slot below the previous element or from the next one up.
    const std::uint64_t next = rank < count_ ? select_slot(rank) : cap;
    bool have_back = false;
    bool have_fwd = false;
    std::uint64_t prev = 0;
    std::uint64_t b = 0;
    std::uint64_t f = 0;
    if (rank > 0) {
        prev = select_slot(rank - 1);
        if (prev > 0) {
            // Both searches look at 64 slots beyond the neighbour at most, which bounds the number
            // of references a shift moves.
            const std::uint64_t lo = prev >= 64 ? prev - 64 : 0;
            for (std::uint64_t s = prev; s-- > lo;) {
                if (!slot_occupied(s)) {
                    b = s;
                    have_back = true;
                    break;
                }
            }
        }
    }
    if (next < cap) {
        const std::uint64_t hi = std::min(next + 65, cap);
        for (std::uint64_t s = next; s < hi; ++s) {
            if (!slot_occupied(s)) {
                f = s;
                have_fwd = true;
                break;
            }
        }
    }
    // The shorter shift wins, and a tie goes backward. If prev is 10 and b is 7, three references
    // move; if next is 11 and f is 13, two do, so forward is taken.
    if (have_back && have_fwd && f - next < prev - b) have_back = false;
    if (have_back) {
        // Runs upward from the free slot so that each reference is copied before its slot is
        // overwritten. Slot prev stays taken and receives the new one; b is the one bit that
        // changes.
        for (std::uint64_t s = b; s < prev; ++s) move_slot(s + 1, s);
        set_occupied(b, true);
        write_slot(prev, ref);
        ++count_;
        return;
    }
    if (have_fwd) {
        // The mirror case must run downward for the same reason, and frees slot next for the new
        // reference.
        for (std::uint64_t s = f; s > next; --s) move_slot(s - 1, s);
        set_occupied(f, true);
        write_slot(next, ref);
        ++count_;
        return;
    }
    const ListValueRef one[1] = {ref};
    if (count_ + 1 <= rules_.density_limit(cap) && insert_in_window(rank, one)) return;
    rebuild_with_insert_many(grown_capacity(count_ + 1), rank, one);
}

// Inserts refs as one run at rank. bias affects the end weights and nothing else; by_rank derives
// the end from rank.
void AdaptivePma::insert_many(std::uint64_t rank, std::span<const ListValueRef> refs, EndpointBias bias) {
    if (rank > count_) throw std::out_of_range(kPmaInsertRank);
    const std::uint64_t n = refs.size();
    if (n == 0) return;
    // Written as a subtraction because count_ + n could overflow.
    if (pma_capacity::kMaxSlots - count_ < n) throw std::length_error(kPmaElementSpaceExhausted);
    bool widen = false;
    if (!wide()) {
        for (const ListValueRef& r : refs) widen = widen || !fits_narrow(r);
    }
    // One widening ahead of all writes, so none of the paths below can fail on it midway.
    if (widen && capacity() != 0) promote_references();
    const bool head = bias == EndpointBias::front || (bias == EndpointBias::by_rank && rank == 0);
    const bool tail = !head && (bias == EndpointBias::back ||
                                (bias == EndpointBias::by_rank && rank == count_ && count_ > 0));
    // The weights move by n, so seven or more elements take the favoured end to 8 and the other to
    // 1 at once.
    if (head) {
        front_weight_ = raise(front_weight_, n);
        back_weight_ = lower(back_weight_, n);
    } else if (tail) {
        front_weight_ = lower(front_weight_, n);
        back_weight_ = raise(back_weight_, n);
    } else {
        front_weight_ = lower(front_weight_, n);
        back_weight_ = lower(back_weight_, n);
    }
    if (capacity() == 0) {
        const std::uint64_t cap = minimum_capacity(count_ + n);
        allocate_slots(cap);
        if (widen) promote_references();
        redistribute(0, cap, refs);
        count_ += n;
        return;
    }
    const std::uint64_t cap = capacity();
    if (rank == 0) {
        const std::uint64_t f = select_slot(0);
        // The free slots before the first element take the run whole or not at all: with f = 10
        // and n = 4 it fills slots 6 to 9.
        if (f >= n) {
            for (std::uint64_t i = 0; i < n; ++i) write_slot(f - n + i, refs[i]);
            set_occupied_range(f - n, f, true);
            count_ += n;
            return;
        }
    } else if (rank == count_) {
        const std::uint64_t l = select_slot(count_ - 1);
        if (cap - 1 - l >= n) {
            for (std::uint64_t i = 0; i < n; ++i) write_slot(l + 1 + i, refs[i]);
            set_occupied_range(l + 1, l + 1 + n, true);
            count_ += n;
            return;
        }
    }
    if (count_ + n <= rules_.density_limit(cap) && insert_in_window(rank, refs)) return;
    rebuild_with_insert_many(grown_capacity(count_ + n), rank, refs);
}

// clear keeps the vectors' capacity, so a refill is charged just for growth beyond it. It also
// brings back the packed layout.
void AdaptivePma::reset() noexcept {
    wide_blocks_.clear();
    slot_words_.clear();
    lengths_.clear();
    occupied_.clear();
    word_counts_.clear();
    count_ = 0;
    front_weight_ = 1;
    back_weight_ = 1;
}

ListValueRef AdaptivePma::erase(std::uint64_t rank) {
    if (rank >= count_) throw std::out_of_range(kPmaEraseRank);
    const std::uint64_t slot = select_slot(rank);
    const ListValueRef ref = read_slot(slot);
    const std::uint64_t last = count_ - 1;
    // Clearing the bit is enough; the old reference stays in the slot until a later write.
    set_occupied(slot, false);
    --count_;
    if (rank == 0) {
        front_weight_ = raise(front_weight_, 1);
    } else if (rank == last) {
        back_weight_ = raise(back_weight_, 1);
    }
    // An empty list holds no slots, a rule that check_invariants tests.
    if (count_ == 0) {
        reset();
        return ref;
    }
    maybe_shrink();
    return ref;
}

void AdaptivePma::erase_range(std::uint64_t first, std::uint64_t n) {
    if (n == 0) return;
    // Testing first alone keeps count_ - first from wrapping. A zero-length range has returned
    // already, whatever first is.
    if (first > count_ || n > count_ - first) throw std::out_of_range(kPmaEraseRange);
    const std::uint64_t from = select_slot(first);
    const std::uint64_t to = select_slot(first + n - 1);
    const bool at_tail = first > 0 && first + n == count_;
    // The run may contain gaps. That does no harm, since the tree is adjusted by the bits that
    // really changed.
    set_occupied_range(from, to + 1, false);
    count_ -= n;
    if (first == 0) {
        front_weight_ = raise(front_weight_, n);
    } else if (at_tail) {
        back_weight_ = raise(back_weight_, n);
    }
    if (count_ == 0) {
        reset();
        return;
    }
    maybe_shrink();
}

void AdaptivePma::maybe_shrink() {
    if (count_ == 0) return;
    // The rules return the present capacity when no shrink is due, which ends the call without a
    // rebuild.
    const std::uint64_t target = rules_.shrunk_capacity(capacity(), count_);
    if (target == capacity()) return;
    try {
        rebuild(target);
    } catch (const MaxMemoryExceeded&) {
        // Shrinking is upkeep: the element is gone either way, and a refused rebuild (charged
        // before the arrays change) keeps the larger array.
    }
}

// Packs the list into its minimum capacity. Unlike in maybe_shrink, a refused charge reaches the
// caller.
void AdaptivePma::optimise() {
    if (count_ == 0) {
        reset();
    } else {
        rebuild(minimum_capacity(count_));
    }
    // rebuild reuses the old buffers, so the memory is not given back before these calls.
    wide_blocks_.shrink_to_fit();
    slot_words_.shrink_to_fit();
    lengths_.shrink_to_fit();
    occupied_.shrink_to_fit();
    word_counts_.shrink_to_fit();
}

std::uint64_t AdaptivePma::front_slack() const noexcept { return count_ == 0 ? capacity() : select_slot(0); }

std::uint64_t AdaptivePma::back_slack() const noexcept {
    return count_ == 0 ? capacity() : capacity() - 1 - select_slot(count_ - 1);
}

void AdaptivePma::check_invariants() const {
    const std::uint64_t cap = capacity();
    if (cap > pma_capacity::kMaxSlots || count_ > cap)
        throw std::logic_error("pma: count or capacity out of range");
    if (count_ == 0 && cap != 0) throw std::logic_error("pma: empty with slots");
    if (lengths_.size() != cap || occupied_.size() != (cap + 63) / 64 ||
        word_counts_.size() != (cap == 0 ? 0 : occupied_.size() + 1)) {
        throw std::logic_error("pma: array sizes");
    }
    if (!wide_blocks_.empty() && wide_blocks_.size() != cap) throw std::logic_error("pma: wide array size");
    if (front_weight_ < 1 || front_weight_ > 8 || back_weight_ < 1 || back_weight_ > 8) {
        throw std::logic_error("pma: weights");
    }
    std::uint64_t bits = 0;
    for (std::size_t w = 0; w < occupied_.size(); ++w)
        bits += static_cast<std::uint64_t>(std::popcount(occupied_[w]));
    // A stray bit there would let select_slot return a slot outside the arrays.
    if ((cap & 63) != 0 && !occupied_.empty() && (occupied_.back() >> (cap & 63)) != 0) {
        throw std::logic_error("pma: bit past the capacity");
    }
    if (bits != count_) throw std::logic_error("pma: count differs from the bitmap");
    // Recounts the words under every tree entry from the bitmap. Entry 6 has lowest bit 2, so it
    // must hold the sum of words 4 and 5.
    for (std::size_t i = 1; i < word_counts_.size(); ++i) {
        std::uint64_t sum = 0;
        const std::size_t low = i - (i & (~i + 1));
        for (std::size_t w = low; w < i; ++w) sum += static_cast<std::uint64_t>(std::popcount(occupied_[w]));
        if (word_counts_[i] != sum) throw std::logic_error("pma: Fenwick entry wrong");
    }
}

}  // namespace skelda::core
