/*
 * Keeps scored entries in order in a counted B+ tree whose leaves and branches live in two arenas
 * addressed by index. Each leaf pairs a sorted base with a small key-ordered buffer of pending
 * writes, and a bitmap marks the base entries that a pending write has replaced. Writes locate a
 * leaf, make room if it is full, buffer the change, correct counts and maximum keys up the path,
 * and merge the buffer once it reaches the threshold. Removals also join or even out small
 * neighbouring leaves. Reads combine base and buffer, using the per-child counts and maximum keys
 * to find where to start.
 */
#pragma once
// Out-of-line members of PackedBPlusTree; included only by packed_bplus_tree.cpp, which
// instantiates the twelve trees.

#include <cstring>
#include <limits>

#include "types/packed/packed_bplus_tree.h"

namespace skelda::core::detail {

// Both macros exist only so that each out-of-line definition can repeat the same three template
// parameters briefly. They are undefined at the end of the header, so nothing that includes it
// sees them.
#define SKELDA_PACKED_TREE_TEMPLATE template <class KeyTraits, class Score, bool ScoreRle>
#define SKELDA_PACKED_TREE PackedBPlusTree<KeyTraits, Score, ScoreRle>

// ---------------------------------------------------------------------------------------------
// Construction, thresholds, arenas
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
SKELDA_PACKED_TREE::PackedBPlusTree(double exponent)
    : merge_exponent(exponent), merge_threshold(merge_threshold_for(exponent)) {}

SKELDA_PACKED_TREE_TEMPLATE
std::uint64_t SKELDA_PACKED_TREE::threshold_for(double exponent) noexcept {
    const double rounded = std::ceil(std::pow(static_cast<double>(kLeafCapacity), exponent));
    if (!(rounded >= 1.0)) return 1;  // also catches NaN
    // The upper clamp is done while the value is still a double, so a huge or infinite power never
    // reaches the integer conversion, which would be undefined for it.
    if (rounded >= static_cast<double>(kLeafCapacity)) return kLeafCapacity;
    return static_cast<std::uint64_t>(rounded);
}

// The two end points are answered directly and so do not depend on how pow and ceil round.
// Exponent 0 gives 1, which merges after each write; exponent 1 lets the buffer grow to a whole
// leaf capacity.
SKELDA_PACKED_TREE_TEMPLATE
std::uint64_t SKELDA_PACKED_TREE::merge_threshold_for(double exponent) noexcept {
    if (exponent == 0) return 1;
    if (exponent == 1) return kLeafCapacity;
    return threshold_for(exponent);
}

// Hands out a leaf with empty contents and its buffers reserved, reusing a freed record before
// growing the arena. It may move the arena, so references into leaves taken before the call must
// be fetched again. The record is not yet counted or linked: the caller raises leaf_count and sets
// the neighbours, the maximum and the live count.
SKELDA_PACKED_TREE_TEMPLATE
std::uint32_t SKELDA_PACKED_TREE::allocate_leaf() {
    // The new record's buffers are reserved first, so a refused charge leaves the tree untouched and
    // the buffers are freed while unwinding.
    Leaf fresh;
    // These reservations are what let set_dirty, which is noexcept, insert without reallocating. A
    // run-length leaf keeps its pending entries in a vector of their own; a plain leaf appends
    // them after the base in one vector, hence capacity plus threshold.
    if constexpr (ScoreRle) {
        reserve_memory_vector(fresh.runs.members, kLeafCapacity);
        reserve_memory_vector(fresh.runs.pending, merge_threshold);
        reserve_memory_vector(fresh.runs.score_tokens,
                              std::min<std::size_t>(merge_threshold + 3, kLeafCapacity));
    } else {
        reserve_memory_vector(fresh.entries, kLeafCapacity + merge_threshold);
    }
    std::uint32_t index;
    if (free_leaf != kNoIndex) {
        // The list head has to advance before the record is overwritten, because the link to the
        // next free leaf is stored inside that record.
        index = free_leaf;
        free_leaf = leaves[index].next_free;
        leaves[index] = std::move(fresh);  // releases the record's old buffers
    } else {
        // kNoIndex marks "no node", so the arena must stop before an index could take that value.
        if (leaves.size() >= kNoIndex) throw std::length_error(kPackedLeafArenaExhaustedText);
        reserve_memory_vector_for_push(leaves, kArenaFirstCapacity);
        index = static_cast<std::uint32_t>(leaves.size());
        leaves.push_back(std::move(fresh));
    }
    leaves[index].in_use = 1;
    return index;
}

// Unlike allocate_leaf, this raises branch_count itself. It grows the arena only when the free
// list is empty and the capacity is used up, so a caller that reserved enough beforehand can rely
// on it neither throwing nor moving existing branches.
SKELDA_PACKED_TREE_TEMPLATE
std::uint32_t SKELDA_PACKED_TREE::allocate_branch() {
    std::uint32_t index;
    if (free_branch != kNoIndex) {
        index = free_branch;
        free_branch = branches[index].next_free;
        branches[index] = Branch{};
    } else {
        if (branches.size() >= kNoIndex) throw std::length_error(kPackedBranchArenaExhaustedText);
        reserve_memory_vector_for_push(branches, kArenaFirstCapacity);
        index = static_cast<std::uint32_t>(branches.size());
        branches.push_back(Branch{});
    }
    Branch& branch = branches[index];
    branch.next_free = kNoIndex;
    branch.in_use = 1;
    ++branch_count;
    return index;
}

// Puts the branch at the head of the free list, so the branch released last is the first to be
// reused. Keys and children are left as they are, since allocate_branch resets the whole record.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::release_branch(std::uint32_t index) noexcept {
    Branch& branch = branches[index];
    branch.total = 0;
    branch.child_count = 0;
    branch.in_use = 0;
    branch.next_free = free_branch;
    free_branch = index;
    --branch_count;
}

// Clears a leaf and puts it on the free list without touching leaf_count, the tree-wide totals or
// the neighbours' links. split_leaf uses it directly to give back a leaf that was never counted; a
// counted leaf goes through release_leaf.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::return_leaf_record(std::uint32_t index) noexcept {
    // Buffers are emptied but keep their capacity; allocate_leaf replaces them on reuse.
    Leaf& leaf = leaves[index];
    if constexpr (ScoreRle) {
        leaf.runs.members.clear();
        leaf.runs.score_tokens.clear();
        leaf.runs.pending.clear();
        leaf.runs.compressed = 0;
    } else {
        leaf.entries.clear();
    }
    // The bitmap must be zero while the base is empty: a bit left over would hide an unrelated
    // entry stored later at that position.
    leaf.superseded.fill(0);
    leaf.sorted_count = 0;
    leaf.live_count = 0;
    leaf.has_max = 0;
    leaf.in_use = 0;
    leaf.next = kNoIndex;
    leaf.prev = kNoIndex;
    leaf.next_free = free_leaf;
    free_leaf = index;
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::release_leaf(std::uint32_t index) noexcept {
    return_leaf_record(index);
    --leaf_count;
}

// Returns the tree to the empty state. The free lists have to be dropped along with the arenas,
// because their indices would otherwise point past the end of the cleared vectors. The merge
// threshold and the observer are kept.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::reset() noexcept {
    leaves.clear();  // frees every record's buffers; the arena keeps its capacity
    branches.clear();
    root = kNoIndex;
    first_leaf = kNoIndex;
    last_leaf = kNoIndex;
    free_leaf = kNoIndex;
    free_branch = kNoIndex;
    levels = 0;
    leaf_count = 0;
    branch_count = 0;
    live_count = 0;
    sorted_count = 0;
    pending_count = 0;
}

// ---------------------------------------------------------------------------------------------
// Append buffer and merge
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
std::size_t SKELDA_PACKED_TREE::next_live_base(const Leaf& leaf, std::size_t from) noexcept {
    // Finds the first base position at or after from that is not superseded, or sorted_count if
    // there is none. It tests 64 positions at a time: the inverted word has a set bit per live
    // entry, and the shifted mask drops the positions before from. With from = 70 and bits 70 and
    // 71 superseded, word 1 is masked below bit 6, its lowest live bit is 8, and the result is 72.
    const std::size_t sorted = leaf.sorted_count;
    while (from < sorted) {
        const std::size_t word = from / 64;
        const std::uint64_t live = ~leaf.superseded[word] & (~std::uint64_t{0} << (from % 64));
        if (live != 0) {
            const std::size_t found = word * 64 + static_cast<std::size_t>(std::countr_zero(live));
            // Bits past the end of the base are zero in the bitmap and so look live. The
            // comparison turns such a hit into sorted_count.
            return found < sorted ? found : sorted;
        }
        from = (word + 1) * 64;
    }
    return sorted;
}

// Binary search for the first base position whose entry is not less than the given one. Superseded
// entries take part, as they still hold their place in the order until the next merge, so the
// result is a physical position and not a rank.
SKELDA_PACKED_TREE_TEMPLATE
std::size_t SKELDA_PACKED_TREE::base_lower_bound(const Leaf& leaf, const Entry& entry) const noexcept {
    std::size_t lo = 0;
    std::size_t hi = leaf.sorted_count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (entry_less(base_entry(leaf, mid), entry)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Records one write in the leaf's pending buffer, which is kept sorted by key with at most one
// entry per key. A missing score stores a tombstone. superseded, when given, must be the member's
// live entry in this leaf, because the position found for it is marked without an equality test.
// Leaf and tree live counts, path counts and the maximum are left to the caller.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::set_dirty(Leaf& leaf, const Key& key, std::optional<Score> score,
                                   std::optional<Entry> superseded) noexcept {
    Entry* begin;
    Entry* end;
    if constexpr (ScoreRle) {
        begin = leaf.runs.pending.data();
        end = begin + leaf.runs.pending.size();
    } else {
        begin = leaf.entries.data() + leaf.sorted_count;
        end = leaf.entries.data() + leaf.entries.size();
    }
    Entry* pos = std::lower_bound(begin, end, key,
                                  [](const Entry& e, const Key& k) { return KeyTraits::less(e.key, k); });
    const Score value = score ? *score : tombstone();
    // The pointer is at the first key not less than the wanted one, so a single reverse comparison
    // settles equality. Overwriting in place also covers a member erased and inserted again before
    // a merge: its tombstone becomes the new score while the old base entry stays superseded.
    if (pos != end && !KeyTraits::less(key, pos->key)) {
        // The member's base entry, if any, was marked with its first pending entry.
        pos->score = value;
        return;
    }
    // Marking the base entry hides it from readers and from the next merge, while its slot stays
    // occupied so that the other base positions do not shift.
    if (superseded) {
        const std::size_t i = base_lower_bound(leaf, *superseded);
        if (i < leaf.sorted_count) leaf.superseded[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    // Capacity was reserved at allocation for the whole buffer: this never reallocates.
    if constexpr (ScoreRle) {
        leaf.runs.pending.insert(leaf.runs.pending.begin() + (pos - begin), Entry{value, key});
    } else {
        leaf.entries.insert(leaf.entries.begin() + (pos - leaf.entries.data()), Entry{value, key});
    }
    // Counts only new buffer entries, tombstones included. The overwrite above returns early
    // because the buffer did not grow.
    ++pending_count;
}

// Copies the pending entries that carry a score into slots and sorts them in entry order, because
// the buffer itself is ordered by key. Tombstones are recognised by their NaN score and dropped;
// the bitmap already removes the base entries they stand for. Returns the number of slots filled.
SKELDA_PACKED_TREE_TEMPLATE
std::size_t SKELDA_PACKED_TREE::collect_additions(const Leaf& leaf, MergeSlots& slots) const noexcept {
    std::size_t n = 0;
    for (const Entry& p : pending_entries(leaf)) {
        if (is_nan(p.score)) continue;
        slots[n++] = MergeSlot{p.score, p.key};
    }
    std::sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n),
              [](const MergeSlot& a, const MergeSlot& b) {
                  return entry_less(Entry{a.score, a.key}, Entry{b.score, b.key});
              });
    return n;
}

// Merges the pending buffer into a plain leaf's base in place, without allocating. First the
// superseded entries are squeezed out, then the sorted additions are woven in from the back. The
// live entries are the same before and after, so leaf and path counts need no change, but base
// positions do change.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::compact_leaf(std::uint32_t index) noexcept {
    if constexpr (!ScoreRle) {  // plain leaves only (see merge_base)
        Leaf& leaf = leaves[index];
        const std::size_t old_sorted = leaf.sorted_count;
        const std::size_t old_pending = leaf.entries.size() - old_sorted;
        if (old_pending == 0) return;
        // The additions must be copied out first, since the buffer lies directly behind the base
        // in the same vector and the moves below may write over it.
        MergeSlots slots;
        const std::size_t n = collect_additions(leaf, slots);
        Entry* e = leaf.entries.data();

        // Slide the kept runs between superseded positions down, walking only the set bits.
        std::size_t kept = 0;
        // kept is where the next surviving run goes and run_start is where it begins now. For A B
        // C D E with B and D superseded: A stays, C moves to position 1, the tail E moves to
        // position 2, and kept ends at 3.
        std::size_t run_start = 0;
        for (std::size_t w = 0; w < kSupersededWords; ++w) {
            std::uint64_t bits = leaf.superseded[w];
            while (bits != 0) {
                const std::size_t pos = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                // Clears the lowest set bit, so the loop runs once per superseded entry and not
                // once per base entry.
                bits &= bits - 1;
                const std::size_t run = pos - run_start;
                if (run != 0 && kept != run_start) std::memmove(e + kept, e + run_start, run * sizeof(Entry));
                kept += run;
                run_start = pos + 1;
            }
        }
        // The loop above moves only runs that end at a superseded entry. What follows the last of
        // them, or the whole base if none was marked, is handled here.
        if (run_start < old_sorted) {
            const std::size_t run = old_sorted - run_start;
            if (kept != run_start) std::memmove(e + kept, e + run_start, run * sizeof(Entry));
            kept += run;
        }
        leaf.entries.resize(kept + n);  // only shortens
        e = leaf.entries.data();

        if (n != 0) {
            // When the smallest addition lies above the last kept entry, or nothing was kept, the
            // additions can be appended as they are. This is the usual case for entries arriving
            // in ascending order.
            if (kept == 0 || entry_less(e[kept - 1], Entry{slots[0].score, slots[0].key})) {
                for (std::size_t s = 0; s < n; ++s) e[kept + s] = Entry{slots[s].score, slots[s].key};
            } else {
                // From the back: each slot finds the kept entries above it by galloping, moves that block
                // once to its final place and lands just below it.
                std::size_t out = kept + n;
                // Entries below unmoved have not been placed yet, and out is one past the next
                // free final position. Kept 10 20 30 40 with additions 15 35: 35 sends 40 to
                // position 5 and lands at 4; 15 sends 20 30 to positions 2 and 3 and lands at 1.
                // The result is 10 15 20 30 35 40. Working from the back means no unplaced entry
                // is overwritten.
                std::size_t unmoved = kept;
                for (std::size_t s = n; s-- > 0;) {
                    const Entry slot{slots[s].score, slots[s].key};
                    std::size_t hi = unmoved;
                    std::size_t lo = 0;
                    std::size_t step = 1;
                    // Probes downwards from the last unplaced entry in steps of 1, 2, 4 and so on
                    // until an entry not above the slot turns up. That brackets the insertion
                    // point between lo and hi, so an addition close to the previous one costs few
                    // comparisons even in a long base.
                    while (hi > 0) {
                        const std::size_t probe = hi >= step ? hi - step : 0;
                        if (entry_less(slot, e[probe])) {
                            hi = probe;
                            step *= 2;
                        } else {
                            lo = probe + 1;
                            break;
                        }
                    }
                    const Entry* first_above = std::partition_point(
                        e + lo, e + hi, [&](const Entry& x) { return !entry_less(slot, x); });
                    const std::size_t p = static_cast<std::size_t>(first_above - e);
                    const std::size_t block = unmoved - p;
                    out -= block;
                    if (block != 0 && out != p) std::memmove(e + out, e + p, block * sizeof(Entry));
                    unmoved = p;
                    e[--out] = slot;
                }
            }
        }
        // The tree-wide totals change by the same differences as this leaf's own, which keeps them
        // equal to the sums over all leaves.
        sorted_count = sorted_count + (kept + n) - old_sorted;
        pending_count -= old_pending;
        leaf.sorted_count = kept + n;
        leaf.superseded.fill(0);
    }
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::maybe_compact_leaf(std::uint32_t index) noexcept {
    if constexpr (!ScoreRle) {  // plain leaves only (see merge_base)
        const Leaf& leaf = leaves[index];
        if (leaf.entries.size() - leaf.sorted_count >= merge_threshold) compact_leaf(index);
    }
}

// Merges a leaf's buffer whichever layout the tree uses. A plain merge cannot fail, while a
// run-length merge may need more score tokens and can therefore throw unless they were reserved
// beforehand.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::compact(std::uint32_t index) {
    if constexpr (ScoreRle) {
        compact_rle_leaf(index);
    } else {
        compact_leaf(index);
    }
}

// Empties the buffers of all leaves in list order. Merging changes neither links nor live counts,
// so the walk is not disturbed. If a run-length merge throws part way, the leaves already done
// stay merged, the rest keep their buffers, and the content of the tree is the same.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::merge_all_pending() {
    for (std::uint32_t leaf = first_leaf; leaf != kNoIndex; leaf = leaves[leaf].next) {
        if (pending_size(leaves[leaf]) > 0) compact(leaf);
    }
}

// Writers call this after each buffered change, so a buffer reaches the threshold only briefly.
// With a threshold of 1 the buffer is emptied after each write.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::compact_if_due(std::uint32_t index) {
    if (pending_size(leaves[index]) >= merge_threshold) compact(index);
}

// ---------------------------------------------------------------------------------------------
// Score run-length leaves
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
std::size_t SKELDA_PACKED_TREE::merge_base(const Leaf& leaf, Entry* out) const noexcept {
    // Only run-length trees call this; clang 14 instantiates constrained members of an
    // explicitly instantiated class regardless, so the body is discarded rather than constrained.
    if constexpr (ScoreRle) {
        // Writes the leaf's live entries to out in order by merging the live base with the sorted
        // additions, and returns how many there are. The leaf itself is not changed, so a caller
        // can still give up afterwards. out needs room for the leaf's live count.
        MergeSlots slots;
        const std::size_t additions = collect_additions(leaf, slots);
        const std::size_t sorted = leaf.sorted_count;
        typename Runs::Cursor cursor(leaf.runs);
        std::size_t written = 0;
        std::size_t k = 0;
        // Both the start and each later step go through next_live_base, so superseded entries are
        // skipped. When an addition is written, i stays put and the same base entry is compared
        // with the next addition; the cursor therefore sees positions that never go backwards.
        std::size_t i = next_live_base(leaf, 0);
        while (i < sorted) {
            const Entry base{cursor.score_at(i), leaf.runs.members[i]};
            if (k < additions) {
                const Entry addition{slots[k].score, slots[k].key};
                if (!entry_less(base, addition)) {
                    out[written++] = addition;
                    ++k;
                    continue;
                }
            }
            out[written++] = base;
            i = next_live_base(leaf, i + 1);
        }
        // Additions above the last live base entry, or all of them when the base has none left,
        // follow at the end.
        for (; k < additions; ++k) out[written++] = Entry{slots[k].score, slots[k].key};
        return written;
    } else {
        return 0;
    }
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::grow_tokens(Leaf& leaf, std::size_t words) {
    // Only run-length trees call this; clang 14 instantiates constrained members of an
    // explicitly instantiated class regardless, so the body is discarded rather than constrained.
    if constexpr (ScoreRle) {
        // Makes room for at least words score tokens and at least doubles the capacity when it
        // grows, up to the leaf capacity. A capacity of 10 with 12 needed becomes 20. This is the
        // step that can throw, so callers run it before they change any entries.
        auto& tokens = leaf.runs.score_tokens;
        const std::size_t capacity = tokens.capacity();
        if (capacity >= words) return;
        reserve_memory_vector(tokens, std::min(std::max(2 * capacity, words), kLeafCapacity));
    }
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::assign_rle_base(Leaf& leaf, std::span<const Entry> entries) noexcept {
    // Only run-length trees call this; clang 14 instantiates constrained members of an
    // explicitly instantiated class regardless, so the body is discarded rather than constrained.
    if constexpr (ScoreRle) {
        // Replaces the leaf's whole content with the given entries and drops its buffer. It is
        // noexcept, so the token capacity must have been reserved already, and the entries must
        // not lie in the leaf's own storage, which is overwritten. The two totals are adjusted
        // first because they need the old sizes. live_count and max_entry remain the caller's job.
        sorted_count = sorted_count + entries.size() - leaf.sorted_count;
        pending_count -= leaf.runs.pending.size();
        leaf.runs.encode(entries.data(), entries.size());
        leaf.runs.pending.clear();
        leaf.sorted_count = entries.size();
        leaf.superseded.fill(0);
    }
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::compact_rle_leaf(std::uint32_t index) {
    // Only run-length trees call this; clang 14 instantiates constrained members of an
    // explicitly instantiated class regardless, so the body is discarded rather than constrained.
    if constexpr (ScoreRle) {
        // Merges through a stack array instead of in place, since scores are stored as runs and
        // cannot be shifted like plain entries. The array suffices because a leaf holds at most
        // kLeafCapacity live entries. If grow_tokens throws, the base and the buffer are still as
        // they were.
        Leaf& leaf = leaves[index];
        if (!leaf.runs.pending.empty()) {
            std::array<Entry, kLeafCapacity> merged;
            const std::size_t m = merge_base(leaf, merged.data());
            // m is 0 when each of the leaf's entries has been erased. No tokens are needed then,
            // and the leaf is given an empty base.
            if (m > 0) grow_tokens(leaf, Runs::token_count(merged.data(), m));
            assign_rle_base(leaf, std::span<const Entry>(merged.data(), m));
        }
        leaf.runs.maybe_shrink(merge_threshold);
    }
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::reserve_rle_tokens(Leaf& leaf) {
    // Only run-length trees call this; clang 14 instantiates constrained members of an
    // explicitly instantiated class regardless, so the body is discarded rather than constrained.
    if constexpr (ScoreRle) {
        // A merge adds at most one word per pending addition and never more words for the remaining
        // base, so this makes the compaction the next pending entry triggers infallible.
        const std::size_t pending = leaf.runs.pending.size() + 1;
        if (pending < merge_threshold) return;
        grow_tokens(leaf, std::min(pending + leaf.runs.score_tokens.size(), kLeafCapacity));
    }
}

// ---------------------------------------------------------------------------------------------
// Location, max keys, counts
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
typename SKELDA_PACKED_TREE::Path SKELDA_PACKED_TREE::locate(const Entry& entry) const noexcept {
    // Walks from the root to the leaf whose range covers the entry, noting the branch and slot
    // taken at each level. With levels at 0 the root is itself the leaf and the path is empty. The
    // entry need not be present. A path becomes stale as soon as a split or a join changes the
    // branches on it.
    Path path;
    std::uint32_t node = root;
    for (std::uint64_t level = 0; level < levels; ++level) {
        const Branch& branch = branches[node];
        const std::size_t n = branch.child_count;
        std::size_t lo = 0;
        std::size_t hi = n;
        // Each key is an upper bound for its child, so the first key not less than the entry names
        // the child. For keys 10 20 30, entry 15 goes to slot 1.
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (entry_less(branch.keys[mid], entry)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // An entry above all keys goes to the last child, here 35 to slot 2. The inserting caller
        // then lifts the keys along that path with raise_max.
        const std::size_t s = lo < n ? lo : n - 1;
        path.branch[path.depth] = node;
        path.slot[path.depth] = static_cast<std::uint16_t>(s);
        ++path.depth;
        node = branch.children[s];
    }
    path.leaf = node;
    return path;
}

// Lifts the leaf's maximum to the new entry and carries it up the path. Removals do not lower a
// maximum, so it is an upper bound and may name an entry that no longer exists. That is enough for
// searching, and it spares each removal from rewriting keys.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::raise_max(const Path& path, const Entry& entry) noexcept {
    Leaf& leaf = leaves[path.leaf];
    if (leaf.has_max && !entry_less(leaf.max_entry, entry)) return;
    leaf.max_entry = entry;
    leaf.has_max = 1;
    Entry key = entry;
    for (std::uint64_t d = path.depth; d-- > 0;) {
        Branch& branch = branches[path.branch[d]];
        branch.keys[path.slot[d]] = key;
        // The parent stores this branch's last key, which differs from the one just written unless
        // the path runs through the last slot. Reading it back keeps each parent key equal to the
        // last key of its child.
        key = branch.keys[branch.child_count - 1];
    }
}

// Adds delta to the slot taken at each level and to that branch's total, so a slot's count stays
// equal to the number of live entries below it. rank and range_by_rank depend on this sum.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::add_path_counts(const Path& path, std::int64_t delta) noexcept {
    for (std::uint64_t d = path.depth; d-- > 0;) {
        Branch& branch = branches[path.branch[d]];
        branch.counts[path.slot[d]] += delta;
        branch.total += delta;
    }
}

// Does the work of add_path_counts and also rewrites the keys from the leaf's current maximum.
// Unlike raise_max it can lower a key, which is needed when entries leave the upper end of a leaf.
// The leaf's max_entry must be set before the call.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::refresh_path(const Path& path, std::int64_t delta) noexcept {
    if (path.depth == 0) return;
    Entry key = leaves[path.leaf].max_entry;
    for (std::uint64_t d = path.depth; d-- > 0;) {
        Branch& branch = branches[path.branch[d]];
        const std::size_t s = path.slot[d];
        branch.counts[s] += delta;
        branch.total += delta;
        branch.keys[s] = key;
        key = branch.keys[branch.child_count - 1];
    }
}

// ---------------------------------------------------------------------------------------------
// Split
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::reserve_branches_for_split() {
    // Room for a new branch per level plus a new root, so no step of the split grows the arena.
    // Grown geometrically: reserving exactly this before every split would reallocate the arena on
    // nearly every split of a bulk load.
    const std::size_t need = branches.size() + static_cast<std::size_t>(levels) + 1;
    const std::size_t capacity = branches.capacity();
    if (capacity >= need) return;
    reserve_memory_vector(branches, std::max(need, capacity * 2));
}

// Divides a full leaf into two halves: the old index keeps the lower one and a new leaf takes the
// upper one. All steps that can fail from lack of memory come before the first entry moves, so a
// failure leaves the tree with the same content. The caller's path is stale afterwards and must be
// located again.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::split_leaf(const Path& path) {
    if (levels >= kMaxLevels) {
        // A split that reaches the root now would need a path longer than a Path holds; refuse it
        // before anything changes.
        bool reaches_root = true;
        // The split climbs only while branches are full. One branch on the path with a free slot
        // absorbs it, and the height stays as it is.
        for (std::uint64_t d = 0; d < path.depth; ++d) {
            if (branches[path.branch[d]].child_count < kBranchMaxChildren) reaches_root = false;
        }
        if (reaches_root) throw std::length_error(kPackedTreeHeightExhaustedText);
    }
    const std::uint32_t left = path.leaf;
    // With the buffer merged, the base holds exactly the live entries and can be cut by position.
    // The superseded bits are clear too.
    compact(left);
    reserve_branches_for_split();
    const std::uint32_t right = allocate_leaf();
    // References are taken only now because allocate_leaf may have moved the arena.
    Leaf& l = leaves[left];
    Leaf& r = leaves[right];
    // The right half inherits this old upper bound, so the key that the parent range ends with
    // does not change. The left half gets its own last entry as its new maximum.
    const Entry old_max = l.max_entry;
    if constexpr (ScoreRle) {
        // Both leaves are written again from this decoded copy, since the left leaf's tokens are
        // overwritten before all of its readers are done. With 7 entries, h is 3: the left leaf
        // keeps 3 and the right one takes 4.
        std::array<Entry, kLeafCapacity> decoded;
        const std::size_t c = l.sorted_count;
        {
            typename Runs::Cursor cursor(l.runs);
            for (std::size_t i = 0; i < c; ++i) decoded[i] = Entry{cursor.score_at(i), l.runs.members[i]};
        }
        const std::size_t h = c / 2;
        try {
            grow_tokens(l, Runs::token_count(decoded.data(), h));
            grow_tokens(r, Runs::token_count(decoded.data() + h, c - h));
        } catch (...) {
            return_leaf_record(right);  // leaf_count was not raised yet
            throw;
        }
        assign_rle_base(r, std::span<const Entry>(decoded.data() + h, c - h));
        assign_rle_base(l, std::span<const Entry>(decoded.data(), h));
        // Both halves are reported, including the entries that stay in the left leaf, together
        // with the size of the base they now sit in.
        notify_moved(std::span<const Entry>(decoded.data(), h), left, left, 0, h);
        notify_moved(std::span<const Entry>(decoded.data() + h, c - h), left, right, 0, c - h);
        r.live_count = c - h;
        l.live_count = h;
        l.max_entry = decoded[h - 1];
    } else {
        const std::size_t h = l.sorted_count / 2;
        // Within the N + threshold entries reserved for every leaf.
        r.entries.assign(l.entries.begin() + static_cast<std::ptrdiff_t>(h), l.entries.end());
        l.entries.resize(h);
        notify_moved(std::span<const Entry>(l.entries.data(), h), left, left, 0, h);
        notify_moved(r.entries, left, right, 0, r.entries.size());
        r.sorted_count = r.entries.size();
        r.live_count = r.entries.size();
        l.sorted_count = h;
        l.live_count = h;
        l.max_entry = l.entries[h - 1];
    }
    r.max_entry = old_max;
    r.has_max = 1;
    link_split(path, left, right);
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::link_split(const Path& path, std::uint32_t left, std::uint32_t right) {
    {
        Leaf& l = leaves[left];
        Leaf& r = leaves[right];
        // The new leaf enters the list directly after the left one, so walking next still visits
        // the entries in ascending order. Its neighbour's back link must be changed before l.next
        // is overwritten.
        r.prev = left;
        r.next = l.next;
        if (l.next != kNoIndex) leaves[l.next].prev = right;
        l.next = right;
        if (last_leaf == left) last_leaf = right;
        ++leaf_count;
    }
    struct Part {
        std::uint32_t index;
        Entry key;
        std::int64_t count;
    };
    // lower and upper describe the two nodes that replace one child slot at the level being worked
    // on. Each round either fits them into the parent and ends, or splits the parent and describes
    // its two halves in the same way.
    Part lower{left, leaves[left].max_entry, static_cast<std::int64_t>(leaves[left].live_count)};
    Part upper{right, leaves[right].max_entry, static_cast<std::int64_t>(leaves[right].live_count)};
    for (std::uint64_t d = path.depth; d-- > 0;) {
        const std::uint32_t parent_index = path.branch[d];
        const std::size_t s = path.slot[d];
        {
            Branch& p = branches[parent_index];
            // The slot that pointed to the undivided node now describes its lower half. Its child
            // index needs no change, because the lower half keeps the old index.
            p.keys[s] = lower.key;
            p.counts[s] = lower.count;
            // Shifts from the back so that no slot is overwritten before it is copied. A full
            // branch briefly holds one child more than kBranchMaxChildren, so its arrays need that
            // extra place.
            for (std::size_t i = p.child_count; i-- > s + 1;) {
                p.keys[i + 1] = p.keys[i];
                p.children[i + 1] = p.children[i];
                p.counts[i + 1] = p.counts[i];
            }
            p.keys[s + 1] = upper.key;
            p.children[s + 1] = upper.index;
            p.counts[s + 1] = upper.count;
            ++p.child_count;
            // Stopping here is enough. The two counts add up to the old one and the upper key is
            // the old maximum, so the parent's total and the keys and counts of the branches above
            // are still right.
            if (p.child_count <= kBranchMaxChildren) return;
        }
        const std::uint32_t sibling_index = allocate_branch();  // within the reserved capacity
        Branch& p = branches[parent_index];
        Branch& q = branches[sibling_index];
        // The first kBranchKeep children stay and the rest move to the new sibling. Their counts
        // are added up on the way, so both totals can be set without visiting the kept children.
        const std::size_t moved = p.child_count - kBranchKeep;
        std::int64_t moved_total = 0;
        for (std::size_t i = 0; i < moved; ++i) {
            q.keys[i] = p.keys[kBranchKeep + i];
            q.children[i] = p.children[kBranchKeep + i];
            q.counts[i] = p.counts[kBranchKeep + i];
            moved_total += q.counts[i];
        }
        q.child_count = static_cast<std::uint16_t>(moved);
        q.total = moved_total;
        p.child_count = static_cast<std::uint16_t>(kBranchKeep);
        p.total -= moved_total;
        lower = Part{parent_index, p.keys[kBranchKeep - 1], p.total};
        upper = Part{sibling_index, q.keys[moved - 1], q.total};
    }
    // Reached only when the old root was itself split, be it a branch or the single leaf. The new
    // root has the two halves as its children, and all leaves end up one level deeper together.
    const std::uint32_t new_root = allocate_branch();
    Branch& t = branches[new_root];
    t.keys[0] = lower.key;
    t.children[0] = lower.index;
    t.counts[0] = lower.count;
    t.keys[1] = upper.key;
    t.children[1] = upper.index;
    t.counts[1] = upper.count;
    t.child_count = 2;
    t.total = lower.count + upper.count;
    root = new_root;
    ++levels;
    if (levels > kHeightLimit) throw std::length_error(kPackedTreeHeightExhaustedText);
}

// ---------------------------------------------------------------------------------------------
// Rebalance
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::merge_into_left(std::uint32_t left, std::uint32_t right, const Path& left_path,
                                         const Path& right_path, std::int64_t moved) noexcept {
    {
        Leaf& l = leaves[left];
        Leaf& r = leaves[right];
        // The left leaf now covers both ranges, so it takes over the right one's upper bound. Its
        // own would be too low for the entries it received.
        l.max_entry = r.max_entry;
        l.next = r.next;
        if (r.next != kNoIndex) leaves[r.next].prev = left;
        if (last_leaf == right) last_leaf = left;
    }
    refresh_path(left_path, moved);
    // Remove the right leaf's slot, releasing branches that lose their last child.
    std::uint64_t d = right_path.depth;
    // The climb has two phases. While a branch loses its last child, it is released and its slot
    // is removed one level higher. The first branch that keeps a child ends this, and the levels
    // above it only have their counts, totals and keys corrected.
    while (d > 0) {
        --d;
        const std::uint32_t index = right_path.branch[d];
        Branch& p = branches[index];
        const std::size_t s = right_path.slot[d];
        for (std::size_t i = s + 1; i < p.child_count; ++i) {
            p.keys[i - 1] = p.keys[i];
            p.children[i - 1] = p.children[i];
            p.counts[i - 1] = p.counts[i];
        }
        --p.child_count;
        p.total -= moved;
        if (p.child_count == 0) {
            release_branch(index);
            continue;
        }
        Entry key = p.keys[p.child_count - 1];
        while (d > 0) {
            --d;
            Branch& above = branches[right_path.branch[d]];
            const std::size_t slot = right_path.slot[d];
            above.counts[slot] -= moved;
            above.total -= moved;
            above.keys[slot] = key;
            key = above.keys[above.child_count - 1];
        }
        break;
    }
    // A root with one child adds a level without dividing anything. The loop repeats because the
    // child may be in the same state, and when levels reaches 0 the root index refers to a leaf.
    while (levels > 0 && branches[root].child_count == 1) {
        const std::uint32_t old_root = root;
        root = branches[old_root].children[0];
        --levels;
        release_branch(old_root);
    }
    // Comes last because releasing the record clears its links, which the unlinking above still
    // had to read.
    release_leaf(right);
}

// Looks after a plain leaf that has dropped below kRebalanceBelow entries by pairing it with its
// next neighbour, or with the previous one if it is last. If both fit in one leaf they are joined,
// otherwise they share their entries evenly. A joined leaf may still be small, so the loop goes
// round again with it. A lone leaf is left as it is.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::maybe_rebalance_leaf(std::uint32_t a) noexcept {
    if constexpr (!ScoreRle) {  // plain leaves only (see merge_base)
        for (;;) {
            if (a == kNoIndex) return;
            const Leaf& leaf = leaves[a];
            if (!leaf.in_use || leaf_count < 2 || leaf.live_count >= kRebalanceBelow) return;
            std::uint32_t left;
            std::uint32_t right;
            if (leaf.next != kNoIndex) {
                left = a;
                right = leaf.next;
            } else if (leaf.prev != kNoIndex) {
                left = leaf.prev;
                right = a;
            } else {
                return;
            }
            // After both merges, entries.size() equals live_count in each leaf, which the moves by
            // position below rely on.
            compact_leaf(left);
            compact_leaf(right);
            // A leaf's max_entry matches its key in the branches, so searching for it leads back
            // to that leaf even if the entry itself is gone. Both paths must be taken before
            // either maximum changes.
            const Path left_path = locate(leaves[left].max_entry);
            const Path right_path = locate(leaves[right].max_entry);
            Leaf& l = leaves[left];
            Leaf& r = leaves[right];
            const std::size_t u = l.live_count;
            const std::size_t v = r.live_count;
            const std::size_t w = u + v;
            if (w > kLeafCapacity) {
                // With u = 10 and v = 121, too many for one leaf, b is 65: the left leaf takes the
                // first 55 entries of the right one, which keeps 66. Neither share exceeds a
                // leaf's capacity, so the inserts stay within the reserved space.
                const std::size_t b = w / 2;
                if (u < b) {
                    const auto count = static_cast<std::ptrdiff_t>(b - u);
                    l.entries.insert(l.entries.end(), r.entries.begin(), r.entries.begin() + count);
                    r.entries.erase(r.entries.begin(), r.entries.begin() + count);
                    // u marks where the entries' origin changes: positions below it were in the
                    // left leaf already, while those from u on came from the right one.
                    notify_base(l.entries.data(), 0, b, u, left, right, left, 0, b);
                    notify_moved(r.entries, right, right, 0, w - b);
                } else if (u > b) {
                    r.entries.insert(r.entries.begin(), l.entries.begin() + static_cast<std::ptrdiff_t>(b),
                                     l.entries.end());
                    l.entries.resize(b);
                    notify_moved(l.entries, left, left, 0, b);
                    notify_base(r.entries.data(), 0, w - b, u - b, left, right, right, 0, w - b);
                }
                l.sorted_count = b;
                l.live_count = b;
                r.sorted_count = w - b;
                r.live_count = w - b;
                // The boundary between the two leaves has moved, so the left maximum must follow
                // it. The right leaf still ends where it did, and only its count changes on its
                // path.
                l.max_entry = l.entries[b - 1];
                refresh_path(left_path, static_cast<std::int64_t>(b) - static_cast<std::int64_t>(u));
                refresh_path(right_path, static_cast<std::int64_t>(w - b) - static_cast<std::int64_t>(v));
                return;
            }
            l.entries.insert(l.entries.end(), r.entries.begin(), r.entries.end());
            notify_base(l.entries.data(), 0, w, u, left, right, left, 0, w);
            l.sorted_count = w;
            l.live_count = w;
            merge_into_left(left, right, left_path, right_path, static_cast<std::int64_t>(v));
            a = left;
        }
    }
}

SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::rebalance_rle_leaves(std::uint32_t left, std::uint32_t right) noexcept {
    // Only run-length trees call this; clang 14 instantiates constrained members of an
    // explicitly instantiated class regardless, so the body is discarded rather than constrained.
    if constexpr (ScoreRle) {
        // Does for run-length leaves what maybe_rebalance_leaf does for plain ones, but decodes
        // both leaves into one array and encodes them again. left and right must be neighbours in
        // list order, so that the two outputs put end to end are sorted.
        for (;;) {
            const std::size_t u = leaves[left].live_count;
            const std::size_t v = leaves[right].live_count;
            const std::size_t c = u + v;
            // Everything goes to the left leaf if it fits; otherwise each takes half, the right
            // one getting the odd entry. A right_share of 0 is the sign for a join further down.
            const std::size_t left_share = c <= kLeafCapacity ? c : c / 2;
            const std::size_t right_share = c - left_share;
            std::array<Entry, 2 * kLeafCapacity> merged;
            const std::size_t from_left = merge_base(leaves[left], merged.data());
            const std::size_t m = from_left + merge_base(leaves[right], merged.data() + from_left);
            // Up to here the entries of both leaves are untouched, so giving up costs nothing but
            // the balance. Past this block no step allocates tokens, which the noexcept encoding
            // requires.
            try {
                if (left_share > 0) grow_tokens(leaves[left], Runs::token_count(merged.data(), left_share));
                if (right_share > 0) {
                    grow_tokens(leaves[right], Runs::token_count(merged.data() + left_share, right_share));
                }
            } catch (const std::bad_alloc&) {
                return;  // unbalanced but valid
            }
            const Path left_path = locate(leaves[left].max_entry);
            const Path right_path = locate(leaves[right].max_entry);
            assign_rle_base(leaves[left], std::span<const Entry>(merged.data(), left_share));
            // On a join this gives the right leaf an empty base. That takes its entries out of the
            // tree-wide sorted and pending totals before the record is released.
            assign_rle_base(leaves[right], std::span<const Entry>(merged.data() + left_share, right_share));
            notify_base(merged.data(), 0, left_share, from_left, left, right, left, 0, left_share);
            notify_base(merged.data(), left_share, m, from_left, left, right, right, left_share, right_share);
            leaves[left].live_count = left_share;
            leaves[right].live_count = right_share;
            if (right_share > 0) {
                leaves[left].max_entry = merged[left_share - 1];
                refresh_path(left_path, static_cast<std::int64_t>(left_share) - static_cast<std::int64_t>(u));
                refresh_path(right_path,
                             static_cast<std::int64_t>(right_share) - static_cast<std::int64_t>(v));
            } else {
                merge_into_left(left, right, left_path, right_path, static_cast<std::int64_t>(v));
            }
            leaves[left].runs.maybe_shrink(merge_threshold);
            leaves[right].runs.maybe_shrink(merge_threshold);

            const Leaf& l = leaves[left];
            if (!l.in_use || l.live_count >= kRebalanceBelow || leaf_count < 2) return;
            // If the left leaf is still small, it is paired again, by preference with its next
            // neighbour. When it is the last leaf it becomes the right partner, so the list order
            // of the pair is kept.
            if (l.next != kNoIndex) {
                right = l.next;
            } else if (l.prev != kNoIndex) {
                right = left;
                left = l.prev;
            } else {
                return;
            }
        }
    }
}

// Entry point for both layouts after a removal. Call it last: it may release leaves and branches,
// which makes paths and leaf indices held by the caller stale. Pairing needs a second leaf, so a
// single leaf may shrink to any size.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::rebalance_after_removal(std::uint32_t index) noexcept {
    if constexpr (ScoreRle) {
        if (root == kNoIndex || index == kNoIndex) return;
        const Leaf& leaf = leaves[index];
        if (!leaf.in_use || leaf_count < 2 || leaf.live_count >= kRebalanceBelow) return;
        if (leaf.next != kNoIndex) {
            rebalance_rle_leaves(index, leaf.next);
        } else if (leaf.prev != kNoIndex) {
            rebalance_rle_leaves(leaf.prev, index);
        }
    } else {
        maybe_rebalance_leaf(index);
    }
}

// ---------------------------------------------------------------------------------------------
// Whole-entry operations
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
std::uint32_t SKELDA_PACKED_TREE::insert(const Entry& entry) {
    // Adds an entry whose key must not be live in the tree, as no check is made here, and returns
    // the index of the leaf it was buffered in. An empty tree has no leaf at all, so the first
    // entry creates one that is root, first and last leaf at once. The tree's fields are set only
    // after allocate_leaf, the step that can fail here, has succeeded.
    if (root == kNoIndex) {
        const std::uint32_t index = allocate_leaf();
        Leaf& leaf = leaves[index];
        leaf.max_entry = entry;
        leaf.has_max = 1;
        leaf.live_count = 1;
        set_dirty(leaf, entry.key, entry.score, std::nullopt);
        root = index;
        first_leaf = index;
        last_leaf = index;
        leaf_count = 1;
        live_count = 1;
        compact_if_due(index);
        return index;
    }
    Path path = locate(entry);
    // A full leaf is split before the entry is added, so its live count does not pass the
    // capacity. The split changes branches and slots and the entry may belong to the new right
    // leaf, hence the second search.
    if (leaves[path.leaf].live_count >= kLeafCapacity) {
        split_leaf(path);
        path = locate(entry);
    }
    // Has to come before the counters are raised. If it throws, counts and entries still agree,
    // and once it has succeeded the merge at the end cannot run out of tokens.
    if constexpr (ScoreRle) reserve_rle_tokens(leaves[path.leaf]);
    Leaf& leaf = leaves[path.leaf];
    ++leaf.live_count;
    ++live_count;
    set_dirty(leaf, entry.key, entry.score, std::nullopt);
    raise_max(path, entry);
    add_path_counts(path, 1);
    compact_if_due(path.leaf);
    return path.leaf;
}

// Changes a member's entry from one value to another. Both must carry the same key and from must
// be live, because set_dirty looks up the key of one and marks the base position of the other. An
// unchanged entry returns at once without using buffer space.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::replace(Entry from, Entry to) {
    if (from.score == to.score && keys_equal(from.key, to.key)) return;
    Path from_path = locate(from);
    Path to_path = locate(to);
    if (from_path.leaf == to_path.leaf) {
        const std::uint32_t index = from_path.leaf;
        if constexpr (ScoreRle) reserve_rle_tokens(leaves[index]);
        // Within one leaf a single pending entry both hides the old value and supplies the new
        // one. The number of live entries stays the same, so only the maximum may need raising.
        set_dirty(leaves[index], to.key, to.score, from);
        raise_max(from_path, to);
        compact_if_due(index);
        return;
    }
    // Only the target leaf is split, and from does not live in it, so the old and new leaves
    // remain different. Both paths are searched again because the split may have changed branches
    // that they share.
    if (leaves[to_path.leaf].live_count >= kLeafCapacity) {
        split_leaf(to_path);
        from_path = locate(from);
        to_path = locate(to);
    }
    const std::uint32_t old_leaf = from_path.leaf;
    const std::uint32_t new_leaf = to_path.leaf;
    // Both reservations come before the first change. If the second one failed after the member
    // had left its old leaf, the member would be lost or counted twice.
    if constexpr (ScoreRle) {
        reserve_rle_tokens(leaves[old_leaf]);
        reserve_rle_tokens(leaves[new_leaf]);
    }
    --leaves[old_leaf].live_count;
    ++leaves[new_leaf].live_count;
    // The old leaf receives a tombstone that hides the entry there, and the new leaf an addition.
    // The tree-wide live_count stays the same, while the two paths trade one entry between them.
    set_dirty(leaves[old_leaf], from.key, std::nullopt, from);
    set_dirty(leaves[new_leaf], to.key, to.score, std::nullopt);
    notify_moved(std::span<const Entry>(&to, 1), old_leaf, new_leaf, 0, 0);
    add_path_counts(from_path, -1);
    raise_max(to_path, to);
    add_path_counts(to_path, 1);
    // Both reservations are made, so neither compaction can fail.
    compact_if_due(old_leaf);
    compact_if_due(new_leaf);
    // Only the old leaf lost an entry, so only it can have become too small. The paths and indices
    // above must not be used after this call.
    rebalance_after_removal(old_leaf);
}

// Removes an entry that must be live in the tree, which also means the tree is not empty. The
// entry is hidden by a tombstone at once and leaves the base at the leaf's next merge. A failed
// token reservation leaves everything unchanged.
SKELDA_PACKED_TREE_TEMPLATE
void SKELDA_PACKED_TREE::erase(const Entry& entry) {
    const Path path = locate(entry);
    const std::uint32_t index = path.leaf;
    if constexpr (ScoreRle) reserve_rle_tokens(leaves[index]);
    --leaves[index].live_count;
    --live_count;
    set_dirty(leaves[index], entry.key, std::nullopt, entry);
    add_path_counts(path, -1);
    // After the last removal the whole tree is dropped, which keeps the rule that a root exists
    // only while there are live entries. No merge or rebalance is then needed.
    if (live_count == 0) {
        reset();
        return;
    }
    compact_if_due(index);
    rebalance_after_removal(index);
}

// ---------------------------------------------------------------------------------------------
// Repacking
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
bool SKELDA_PACKED_TREE::repack() {
    // Builds the smallest tree that holds the live entries and puts it in place of this one.
    // Returns false if there is nothing to do and true if the tree was rebuilt. Rebuilding gives
    // entries new leaf indices, and this method makes no notify call for them, so a true result
    // tells the caller that indices it remembers are stale.
    if (root == kNoIndex) return false;
    const std::uint64_t n = live_count;
    // Nodes per level, leaves first: each level holds the fewest nodes that fit the one below.
    std::array<std::uint64_t, kMaxLevels + 1> nodes{};
    // Rounded-up division, repeated for each level until a single node remains. When one leaf is
    // enough, no branch level is added and that leaf becomes the root.
    nodes[0] = (n + kLeafCapacity - 1) / kLeafCapacity;
    std::uint64_t new_levels = 0;
    std::uint64_t branch_total = 0;
    while (nodes[new_levels] > 1) {
        nodes[new_levels + 1] = (nodes[new_levels] + kBranchMaxChildren - 1) / kBranchMaxChildren;
        branch_total += nodes[new_levels + 1];
        ++new_levels;
    }
    // Comparing node counts alone would not do: spare arena capacity and unmerged buffers also
    // take memory that a rebuild would free.
    if (leaf_count == nodes[0] && pending_count == 0 && leaves.capacity() == leaf_count &&
        branches.capacity() == branch_total && branch_count == branch_total) {
        return false;  // already as small as it gets
    }

    // Everything is built aside and charged first; the old tree stays until the swap.
    PackedBPlusTree fresh(merge_exponent);
    reserve_memory_vector(fresh.leaves, static_cast<std::size_t>(nodes[0]));
    reserve_memory_vector(fresh.branches, static_cast<std::size_t>(branch_total));
    // The fresh tree has an empty free list, so the leaves receive the indices 0, 1, 2 and so on
    // in order. The neighbour links in emit and the loop over the finished leaves depend on that.
    for (std::uint64_t i = 0; i < nodes[0]; ++i) fresh.allocate_leaf();

    // Leaves filled evenly: the first n mod L leaves take one entry more.
    std::array<Entry, kLeafCapacity> chunk;
    std::size_t filled = 0;
    std::uint32_t target = 0;
    // Gives the number of entries for leaf i. Ten entries over three leaves give 4, 3 and 3, which
    // add up to exactly ten, so the last chunk is emitted when the last entry arrives and none is
    // left over.
    auto leaf_size = [&](std::uint32_t i) {
        return static_cast<std::size_t>(n / nodes[0] + (i < n % nodes[0] ? 1 : 0));
    };
    auto emit = [&] {
        Leaf& leaf = fresh.leaves[target];
        const std::span<const Entry> entries(chunk.data(), filled);
        if constexpr (ScoreRle) {
            const std::size_t words = Runs::token_count(entries.data(), entries.size());
            if (leaf.runs.score_tokens.capacity() < words)
                reserve_memory_vector(leaf.runs.score_tokens, words);
            fresh.assign_rle_base(leaf, entries);
        } else {
            leaf.entries.assign(entries.begin(), entries.end());  // within the reserved N + threshold
            leaf.sorted_count = filled;
            fresh.sorted_count += filled;
        }
        leaf.live_count = filled;
        leaf.max_entry = chunk[filled - 1];
        leaf.has_max = 1;
        leaf.prev = target == 0 ? kNoIndex : target - 1;
        leaf.next = target + 1 == nodes[0] ? kNoIndex : target + 1;
        ++target;
        filled = 0;
    };
    // Reads the old tree leaf by leaf, with live base and pending entries combined in order. The
    // old tree is only read, so an exception during the rebuild leaves it intact.
    for (std::uint32_t leaf = first_leaf; leaf != kNoIndex; leaf = leaves[leaf].next) {
        for_each_leaf_entry(leaf, [&](const Entry& e) {
            chunk[filled++] = e;
            if (filled == leaf_size(target)) emit();
            return true;
        });
    }

    // Branches bottom-up, children spread evenly (a level of c nodes under p parents gives each
    // at least 32 when p > 1), keys and counts from the level below.
    struct Child {
        std::uint32_t index;
        Entry key;
        std::int64_t count;
    };
    std::vector<Child> level;
    std::vector<Child> above;
    reserve_memory_vector(level, static_cast<std::size_t>(nodes[0]));
    // The level right above the leaves is the widest branch level. With room for it here, neither
    // vector grows in the loop below, even though the two are swapped after each level.
    reserve_memory_vector(above, static_cast<std::size_t>(nodes[new_levels > 0 ? 1 : 0]));
    for (std::uint32_t i = 0; i < nodes[0]; ++i) {
        const Leaf& leaf = fresh.leaves[i];
        level.push_back(Child{i, leaf.max_entry, static_cast<std::int64_t>(leaf.live_count)});
    }
    for (std::uint64_t l = 1; l <= new_levels; ++l) {
        const std::size_t c = level.size();
        const std::size_t p = static_cast<std::size_t>(nodes[l]);
        above.clear();
        std::size_t next_child = 0;
        for (std::size_t j = 0; j < p; ++j) {
            // Spreads the children in the same way as the entries were spread over the leaves: the
            // first c mod p branches take one more than the others.
            const std::size_t take = c / p + (j < c % p ? 1 : 0);
            const std::uint32_t index = fresh.allocate_branch();  // within the reserved capacity
            Branch& branch = fresh.branches[index];
            branch.total = 0;
            for (std::size_t k = 0; k < take; ++k) {
                const Child& child = level[next_child++];
                branch.keys[k] = child.key;
                branch.children[k] = child.index;
                branch.counts[k] = child.count;
                branch.total += child.count;
            }
            branch.child_count = static_cast<std::uint16_t>(take);
            // The last child's key becomes the key for the whole branch, since children are taken
            // in ascending order.
            above.push_back(Child{index, branch.keys[take - 1], branch.total});
        }
        level.swap(above);
    }

    // One node remains at this point: the top branch, or the only leaf when new_levels is 0.
    fresh.root = level.front().index;
    fresh.first_leaf = 0;
    fresh.last_leaf = static_cast<std::uint32_t>(nodes[0] - 1);
    fresh.levels = new_levels;
    fresh.leaf_count = nodes[0];
    fresh.live_count = n;
    // Handed over before the assignment below replaces all of this object's state.
    fresh.observer_ = observer_;
    *this = std::move(fresh);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reads
// ---------------------------------------------------------------------------------------------

SKELDA_PACKED_TREE_TEMPLATE
std::optional<Score> SKELDA_PACKED_TREE::live_score_in_leaf(std::uint32_t index, const Key& key,
                                                            std::uint32_t hint) const noexcept {
    // Finds a member's live score in a known leaf by key alone. The base is ordered by entry and
    // not by key, so it is scanned outwards from a guess, and a wrong hint costs time but does not
    // change the answer.
    const Leaf& leaf = leaves[index];
    // The base first, outwards from the hint: an entry found there that is not superseded is the
    // live one, and the pending entries (which a superseded entry always has) need not be read.
    const std::size_t sorted = leaf.sorted_count;
    const auto key_at = [&](std::size_t i) -> Key {
        if constexpr (ScoreRle) {
            return leaf.runs.members[i];
        } else {
            return leaf.entries[i].key;
        }
    };
    std::size_t found = sorted;
    if (sorted != 0) {
        // The hint is a position in 256ths of the base. With 100 entries, hint 128 starts at
        // position 50. Clamping to the last entry keeps a large hint in range.
        const std::size_t start = std::min<std::size_t>(sorted - 1, std::size_t{hint} * sorted / 256);
        // start, start - 1, start + 1, start - 2, ...
        std::size_t up = start;
        std::size_t down = start;
        while (up < sorted || down > 0) {
            if (up < sorted) {
                if (key_at(up) == key) {
                    found = up;
                    break;
                }
                ++up;
            }
            if (down > 0) {
                --down;
                if (key_at(down) == key) {
                    found = down;
                    break;
                }
            }
        }
    }
    // A superseded hit is out of date and falls through to the pending buffer, as does a member
    // that is not in the base.
    if (found < sorted && (leaf.superseded[found / 64] >> (found % 64) & 1) == 0) {
        if constexpr (ScoreRle) {
            return leaf.runs.entry(found).score;
        } else {
            return leaf.entries[found].score;
        }
    }
    // A pending entry is the member's latest word in this leaf: a new score or a tombstone.
    const std::span<const Entry> pending = pending_entries(leaf);
    const auto pos = std::lower_bound(pending.begin(), pending.end(), key,
                                      [](const Entry& e, const Key& k) { return KeyTraits::less(e.key, k); });
    // A tombstone found here means that the member has left this leaf, and it is reported in the
    // same way as a key that was not found.
    if (pos != pending.end() && !KeyTraits::less(key, pos->key) && !is_nan(pos->score)) return pos->score;
    return std::nullopt;
}

SKELDA_PACKED_TREE_TEMPLATE
std::optional<std::uint64_t> SKELDA_PACKED_TREE::rank(const Entry& entry, bool reverse) const {
    // Returns the number of live entries below the given one, or counted from the top when reverse
    // is set. Gives nullopt if the exact entry, score and key, is not live.
    if (root == kNoIndex) return std::nullopt;
    const Path path = locate(entry);
    std::uint64_t prefix = 0;
    for (std::uint64_t d = 0; d < path.depth; ++d) {
        const Branch& branch = branches[path.branch[d]];
        // Adds up the entries in all children to the left of the path. The counts include pending
        // writes, so no other leaf has to be read.
        for (std::size_t s = 0; s < path.slot[d]; ++s) prefix += static_cast<std::uint64_t>(branch.counts[s]);
    }
    // Within the leaf: the live base entries below the entry's place in the base (one binary
    // search and a popcount of the superseded bits), plus the pending additions that precede it.
    const Leaf& leaf = leaves[path.leaf];
    const std::size_t i = base_lower_bound(leaf, entry);
    const std::uint64_t dead = superseded_below(leaf, i);
    bool found = false;
    if (i < leaf.sorted_count && (leaf.superseded[i / 64] >> (i % 64) & 1) == 0) {
        const Entry base = base_entry(leaf, i);
        found = base.score == entry.score && keys_equal(base.key, entry.key);
    }
    // If the entry's place is 7 with 2 superseded entries below it and one pending addition
    // precedes it, the position is 6. With a prefix of 100 the rank is 106; among 200 live entries
    // the reverse rank is 200 - 1 - 106 = 93.
    std::uint64_t position = i - dead;
    // The buffer is ordered by key, so smaller entries may stand anywhere in it and the whole of
    // it is read. An entry that is missing from the live base may still turn up here.
    for (const Entry& p : pending_entries(leaf)) {
        if (is_nan(p.score)) continue;
        if (entry_less(p, entry)) {
            ++position;
        } else if (!found && p.score == entry.score && keys_equal(p.key, entry.key)) {
            found = true;
        }
    }
    if (!found) return std::nullopt;
    const std::uint64_t ascending = prefix + position;
    return reverse ? live_count - 1 - ascending : ascending;
}

SKELDA_PACKED_TREE_TEMPLATE
std::vector<typename SKELDA_PACKED_TREE::Entry> SKELDA_PACKED_TREE::range_by_rank(std::int64_t start,
                                                                                  std::int64_t stop,
                                                                                  bool reverse) const {
    std::vector<Entry> result;
    // Returns the entries from rank start to stop, both included. Negative ranks count from the
    // end, a start before the first entry is moved up to it, a stop past the last is cut back, and
    // an empty range gives an empty result. Of 10 entries, -3 to -1 means ranks 7 to 9.
    if (live_count == 0) return result;
    const auto n = static_cast<std::int64_t>(live_count);
    std::int64_t s = start;
    if (s < 0) {
        s += n;
        if (s < 0) s = 0;
    }
    std::int64_t e = stop;
    if (e < 0) {
        e += n;
        if (e < 0) return result;
    }
    if (s >= n || s > e) return result;
    e = std::min(e, n - 1);
    const auto wanted = static_cast<std::uint64_t>(e - s + 1);
    // A reversed range is read as the matching ascending stretch and turned round at the end. For
    // ranks 7 to 9 of 10 in reverse, skip is 10 - 9 - 1 = 0: the three lowest entries are read and
    // then reversed.
    std::uint64_t skip = reverse ? static_cast<std::uint64_t>(n - e - 1) : static_cast<std::uint64_t>(s);
    reserve_memory_vector(result, wanted);

    std::uint32_t node = root;
    for (std::uint64_t level = 0; level < levels; ++level) {
        const Branch& branch = branches[node];
        std::size_t c = 0;
        // Passes over children that end at or before the wanted rank. For counts 5, 0, 4 and skip
        // 5 it stops at the third child with skip 0. Using <= also steps over empty children. As
        // skip is less than the number of entries below the node, the loop stops at an existing
        // child.
        while (c < branch.child_count && static_cast<std::uint64_t>(branch.counts[c]) <= skip) {
            skip -= static_cast<std::uint64_t>(branch.counts[c]);
            ++c;
        }
        node = branch.children[c];
    }
    // `skip` now lies inside the first leaf, which jumps over it; the leaves after start at once.
    for (std::uint32_t leaf = node; leaf != kNoIndex && result.size() < wanted; leaf = leaves[leaf].next) {
        for_each_leaf_entry(
            leaf,
            [&](const Entry& entry) {
                result.push_back(entry);
                return result.size() < wanted;
            },
            skip);
        // Only the first leaf is entered part way; the later ones are read from their beginning.
        skip = 0;
    }
    if (reverse) std::reverse(result.begin(), result.end());
    return result;
}

SKELDA_PACKED_TREE_TEMPLATE
std::vector<typename SKELDA_PACKED_TREE::Entry> SKELDA_PACKED_TREE::range_by_score(
    double min, bool min_exclusive, double max, bool max_exclusive, bool reverse, std::uint64_t offset,
    std::optional<std::uint64_t> count) const {
    std::vector<Entry> result;
    // Returns the entries whose scores lie between the bounds, then applies offset and count. NaN
    // bounds, reversed bounds, a single point with an excluded end and a count of 0 all give an
    // empty result before the tree is read.
    if (root == kNoIndex) return result;
    if (min != min || max != max) return result;
    if (min > max) return result;
    if (min == max && (min_exclusive || max_exclusive)) return result;
    if (count && *count == 0) return result;

    const auto above_min = [&](double s) { return min_exclusive ? s > min : s >= min; };
    std::uint32_t node = root;
    for (std::uint64_t level = 0; level < levels; ++level) {
        const Branch& branch = branches[node];
        // Takes the first child whose maximum reaches into the range; if none does, all entries
        // lie below min. A maximum may outlive its entry, so the leaf reached can turn out to hold
        // nothing suitable, and the walk then simply goes on to the next leaf.
        std::size_t s = 0;
        while (s < branch.child_count && !above_min(static_cast<double>(branch.keys[s].score))) ++s;
        if (s == branch.child_count) return result;
        node = branch.children[s];
    }

    std::uint64_t position = 0;
    bool stopped = false;
    const auto append = [&](const Entry& entry) {
        // The number of matches is unknown beforehand, so the result starts with room for 64
        // entries and doubles from there.
        if (result.size() == result.capacity()) {
            reserve_memory_vector(result, result.capacity() == 0 ? 64 : result.capacity() * 2);
        }
        result.push_back(entry);
    };
    // The first leaf starts at its first entry inside the range: the live base entries below min
    // (a binary search) plus the pending additions below it are jumped over.
    std::uint64_t skip = 0;
    {
        const Leaf& first = leaves[node];
        // Finds the first base position inside the range, counting superseded entries as well,
        // which are then subtracted because skip counts live entries only. Position 12 with 3
        // superseded entries below it and 2 pending additions below min gives 12 - 3 + 2 = 11.
        std::size_t lo = 0;
        std::size_t hi = first.sorted_count;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (above_min(static_cast<double>(base_entry(first, mid).score))) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        skip = lo - superseded_below(first, lo);
        for (const Entry& e : pending_entries(first)) {
            if (!is_nan(e.score) && !above_min(static_cast<double>(e.score))) ++skip;
        }
    }
    for (std::uint32_t leaf = node; leaf != kNoIndex; leaf = leaves[leaf].next) {
        for_each_leaf_entry(
            leaf,
            [&](const Entry& entry) {
                const double s = static_cast<double>(entry.score);
                if (s < min || (s == min && min_exclusive)) return true;
                if (s > max || (s == max && max_exclusive)) {
                    stopped = true;
                    return false;
                }
                // In reverse, offset and count apply from the highest score downwards, and that
                // end is reached last. All matches are therefore collected first and trimmed after
                // the loop.
                if (reverse) {
                    append(entry);
                    return true;
                }
                // Entries inside the offset are counted but not stored, so memory is used only for
                // those that are returned.
                const std::uint64_t p = position++;
                if (p < offset) return true;
                append(entry);
                if (count && result.size() == *count) {
                    stopped = true;
                    return false;
                }
                return true;
            },
            skip);
        skip = 0;
        if (stopped) break;
        const double leaf_max = static_cast<double>(leaves[leaf].max_entry.score);
        // Later leaves hold only entries above this leaf's maximum. With an inclusive max of 5 and
        // a leaf maximum of 5 the walk must go on, since the next leaf may hold further keys with
        // score 5; with an exclusive max it can stop.
        if (max_exclusive ? leaf_max >= max : leaf_max > max) break;
    }
    if (reverse) {
        std::reverse(result.begin(), result.end());
        // An offset past the last match leaves nothing. Testing it first also keeps the iterator
        // arithmetic in the other branch within the vector.
        if (offset >= result.size()) {
            result.clear();
        } else {
            result.erase(result.begin(), result.begin() + static_cast<std::ptrdiff_t>(offset));
        }
        if (count && *count < result.size()) result.resize(static_cast<std::size_t>(*count));
    }
    return result;
}

#undef SKELDA_PACKED_TREE
#undef SKELDA_PACKED_TREE_TEMPLATE

}  // namespace skelda::core::detail
