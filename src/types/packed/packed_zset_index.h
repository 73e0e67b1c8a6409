#pragma once
// PackedZSetIndex: one packed sorted set: the order-statistic tree of (score, key) entries, which
// alone holds keys and scores, and a member table that finds a member's entry by key: it keeps,
// under the key's hash, only the index of the leaf holding the entry (PackedLeafRefTable). A
// lookup takes each slot whose tag matches and looks the key up in that slot's leaf; the tree
// reports every live entry that changes leaf (splits, merges, rebalancing, replace), and the table
// follows at once, so leaf indexes in the table are never stale. Repacking renumbers every leaf;
// the table is then refilled from the tree in place.
//
// A slot's 32 bits hold the leaf index in the low 24; then 5 bits of where the entry sat in its
// leaf's base when the tree last reported it (splits, rebalancing) or the table was refilled, in
// 32nds of the base's length (the middle for an entry added since); then 3 more bits of the
// member's hash. The lookup searches the leaf outwards from that position, so it reads a few
// of the leaf's entries rather than all (a position only guides the search: a stale one costs
// time, never a wrong answer), and the hash bits, beside the 7 of the control byte, spare it most
// searches of leaves that do not hold the member. Once the leaf arena reaches 2^24 - 1 records
// the table is refilled with whole 32-bit leaf indexes and neither (refs_are_narrow_ false), and
// back after a repack that shrinks it below.
//
// Invariants (check_invariants checks exactly these, besides the tree's and the table's own):
//   (1) the table's full slots match the tree's live entries one to one: each slot carries its
//       member's hash tag and the index of the in-use leaf that holds the member's live entry, and
//       is reached by a probe from the member's home (the table's size is the tree's live_count);
//       with narrow refs every leaf index is below 2^24 - 1;
//   (2) no stored score is NaN and no stored score is -0;
//   (3) leaf_bytes_ is the sum over every leaf record (in use or free) of its own arrays' capacity
//       in bytes, so allocated_bytes() costs O(1) and not a walk of the leaf arena.
//
// Memory and failure. A batch add validates every item before the first change, then reserves the
// member table once for the members it will create; each item reserves what it needs before it
// touches the tree, and a new member's slot is written after its entry, so an exception stops a
// batch between two complete items (earlier items stay applied, no rollback). Every table update
// the tree reports is in place and cannot fail; a split refused by MaxMemoryExceeded has moved no
// entry, and a split that completed has reported its moves, so the table matches the tree either
// way. A removal erases the member's slot before the tree changes and puts it back when the tree
// refuses (only run-length trees reserve token room, before any change); batch removals reserve
// the token room of the whole batch before the first removal and then cannot be refused.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/memory_resource.h"
#include "types/packed/packed_bplus_tree.h"
#include "types/packed/packed_codec.h"
#include "types/packed/packed_leaf_ref_table.h"
#include "types/packed/packed_zset_types.h"

namespace skelda::core::detail {

inline constexpr const char* kPackedBadMergeExponentText =
    "packed zset merge exponent must be between 0 and 1";

template <class KeyTraits, class Score, bool ScoreRle>
class PackedZSetIndex {
public:
    using Traits = KeyTraits;
    using Key = typename KeyTraits::Key;
    using ScoreType = Score;
    using Tree = PackedBPlusTree<KeyTraits, Score, ScoreRle>;
    using Entry = typename Tree::Entry;
    using Table = PackedLeafRefTable;
    static constexpr bool kScoreRle = ScoreRle;
    static constexpr std::size_t kLeafCapacity = Tree::kLeafCapacity;

    struct Parsed {
        Key key;
        double input_score;
        std::optional<Score> converted_score;  // empty under INCR
    };

    explicit PackedZSetIndex(double k) : tree(checked(k)), merge_exponent_(k) {}
    PackedZSetIndex(PackedZSetIndex&&) noexcept = default;
    PackedZSetIndex& operator=(PackedZSetIndex&&) noexcept = default;

    static std::uint64_t hash_of(const Key& key) noexcept { return typename KeyTraits::Hash{}(key); }

    std::uint64_t size() const noexcept { return member_table.size(); }
    double merge_exponent() const noexcept { return merge_exponent_; }
    // The ordered entries, for reads; every change goes through this index.
    const Tree& tree_view() const noexcept { return tree; }

    // ---------------------------------------------------------------- writes

    PackedZSetAddResult add(std::span<const PackedZSetAddItem> items, PackedZSetAddOptions options) {
        PackedZSetAddResult result;
        if (items.empty()) return result;
        if (items.size() == 1) {
            Parsed parsed;
            if (!validate(items[0], options, parsed, result)) return result;
            return apply_one(parsed, options);
        }
        std::vector<Parsed> parsed;
        reserve_memory_vector(parsed, items.size());
        for (const PackedZSetAddItem& item : items) {
            Parsed p;
            if (!validate(item, options, p, result)) return result;
            parsed.push_back(p);
        }
        if (!options.xx) {
            std::vector<Key> absent;
            for (const Parsed& p : parsed) {
                if (locate(p.key, hash_of(p.key)).slot >= 0) continue;
                reserve_memory_vector_for_push(absent, 16);
                absent.push_back(p.key);
            }
            std::sort(absent.begin(), absent.end(),
                      [](const Key& a, const Key& b) { return KeyTraits::less(a, b); });
            const auto last = std::unique(absent.begin(), absent.end());
            reserve_members(static_cast<std::uint64_t>(last - absent.begin()));
        }
        for (const Parsed& p : parsed) {
            const PackedZSetAddResult r = apply_one(p, options);
            result.added += r.added;
            result.changed += r.changed;
            if (options.incr) result.score = r.score;
            if (r.invalid_score) {
                result.score.reset();
                result.invalid_score = true;
                return result;
            }
        }
        return result;
    }

    PackedZSetAddResult apply_one(const Parsed& item, PackedZSetAddOptions options) {
        PackedZSetAddResult result;
        const std::uint64_t hash = hash_of(item.key);
        const Located found = locate(item.key, hash);
        const bool present = found.slot >= 0;
        Score v;
        if (options.incr) {
            const double base = present ? static_cast<double>(found.score) : 0.0;
            const auto converted = convert_packed_score<Score>(base + item.input_score);
            if (!converted) {
                result.invalid_score = true;
                return result;
            }
            v = *converted;
        } else {
            v = *item.converted_score;
        }
        if (!present) {
            if (options.xx) return result;
            reserve_members(1);
            keep_refs_wide_enough();
            const Entry e{v, item.key};
            std::uint32_t leaf;
            {
                LeafBytesWatch watch(*this, &e, nullptr);
                const ObserverScope observing(*this);
                leaf = tree.insert(e);
            }
            // Pending in its leaf: where it will sit in the base is not known yet. A split or a
            // rebalance of the leaf records it; until then a lookup starts in the middle.
            member_table.insert(hash, ref_of(leaf, 0, 0, hash));
            result.added = 1;
            result.changed = 1;
            if (options.incr) result.score = static_cast<double>(v);
            return result;
        }
        const Score s = found.score;
        if (options.nx) return result;
        if (options.gt) {
            if (!(s < v) || options.lt) return result;
        } else if (options.lt) {
            if (!(s > v)) return result;
        } else if (v == s) {
            if (options.incr) result.score = static_cast<double>(v);
            return result;
        }
        {
            const Entry from{s, item.key};
            const Entry to{v, item.key};
            keep_refs_wide_enough();
            LeafBytesWatch watch(*this, &from, &to);
            const ObserverScope observing(*this);
            tree.replace(from, to);  // the member's slot follows its entry through the observer
        }
        result.changed = 1;
        if (options.incr) result.score = static_cast<double>(v);
        return result;
    }

    // 1 when the member was present and is gone, 0 when absent. Throws only before any change.
    std::size_t remove_one(const Key& member) {
        const std::uint64_t hash = hash_of(member);
        const Located found = locate(member, hash);
        if (found.slot < 0) return 0;
        const auto slot = static_cast<std::uint64_t>(found.slot);
        // The slot goes first: while the tree rebalances, the moves it reports must not meet a slot
        // whose member has no live entry.
        member_table.erase_at(slot);
        try {
            const Entry e{found.score, member};
            LeafBytesWatch watch(*this, &e, nullptr);
            const ObserverScope observing(*this);
            tree.erase(e);
        } catch (...) {
            member_table.restore_at(slot, hash, found.ref);
            throw;
        }
        return 1;
    }

    // Reserves, for a run of removals of `entries` from a score-RLE tree, the token room its leaves
    // may need, so that the run is not refused half-way: compactions and rebalancing in the middle
    // of the run may regrow token arrays of the leaves involved and their neighbours. The estimate
    // (per leaf touched, plus two neighbours, one full token array) is charged before anything
    // changes; the removals then draw on it first, through a budget of their own that starts the
    // estimate lower, and whatever they allocate beyond it is charged as usual (and may be
    // refused like any charge). The outer budget ends up charged with the larger of the estimate
    // and what the run really allocated. Score-plain removals allocate nothing.
    class RemovalReservation {
    public:
        RemovalReservation(const PackedZSetIndex& index, std::span<const Entry> entries) {
            if constexpr (ScoreRle) {
                if (entries.size() < 2 || detail::active_memory_budget == nullptr) return;
                std::vector<std::uint32_t> leaves;
                reserve_memory_vector(leaves, entries.size());
                for (const Entry& e : entries) leaves.push_back(index.tree.leaf_of(e));
                std::sort(leaves.begin(), leaves.end());
                const auto distinct =
                    static_cast<std::uint64_t>(std::unique(leaves.begin(), leaves.end()) - leaves.begin());
                const std::uint64_t estimate = (distinct + 2) * kLeafCapacity * sizeof(Score);
                detail::charge_active_budget(estimate);
                outer_ = detail::active_memory_budget;
                run_ = *outer_;
                run_.reserved = outer_->reserved >= estimate ? outer_->reserved - estimate : 0;
                detail::active_memory_budget = &run_;
            } else {
                (void)index;
                (void)entries;
            }
        }
        ~RemovalReservation() {
            if (outer_ == nullptr) return;
            detail::active_memory_budget = outer_;
            if (run_.reserved > outer_->reserved) outer_->reserved = run_.reserved;
            if (run_.usage_known && !outer_->usage_known) {
                outer_->usage = run_.usage;
                outer_->usage_known = true;
            }
        }
        RemovalReservation(const RemovalReservation&) = delete;
        RemovalReservation& operator=(const RemovalReservation&) = delete;

    private:
        detail::ActiveMemoryBudget* outer_ = nullptr;
        detail::ActiveMemoryBudget run_;
    };

    // Removes the members of `entries` (live entries of this set) in order; returns how many went.
    std::uint64_t remove_entries(std::span<const Entry> entries) {
        const RemovalReservation reservation(*this, entries);
        std::uint64_t n = 0;
        for (const Entry& e : entries) n += remove_one(e.key);
        return n;
    }

    // Compacts every leaf that has pending entries; nothing else changes.
    void force_merge() {
        try {
            tree.merge_all_pending();
        } catch (...) {
            leaf_bytes_ = walk_leaf_bytes();
            throw;
        }
        leaf_bytes_ = walk_leaf_bytes();
    }

    // Gives back the room the set holds beyond its members: the tree repacked into full leaves
    // with arenas of exactly its records, and the member table rebuilt at its load ceiling (which
    // also drops its tombstones). Housekeeping: a refused charge leaves that part as it was.
    void shrink_to_fit() noexcept {
        bool repacked = false;
        try {
            repacked = tree.repack();
        } catch (const std::bad_alloc&) {
        }
        leaf_bytes_ = walk_leaf_bytes();
        // Every leaf has a new index: the table is refilled where it is, which cannot fail.
        if (repacked) {
            refs_are_narrow_ = tree.leaf_records().size() + 1 < narrow_leaf_limit();
            member_table.refill_in_place(refill());
        }
        // Rebuilt smaller only when that gives room back or drops tombstones (a table reserved once
        // for a whole load is already at its ceiling).
        member_table.shrink_to_fit(refill());
    }

    // ---------------------------------------------------------------- reads

    std::optional<Score> find_score(const Key& key) const noexcept {
        const Located found = locate(key, hash_of(key));
        if (found.slot < 0) return std::nullopt;
        return found.score;
    }

    PackedZSetLookup score(std::string_view text) const noexcept {
        PackedZSetLookup r;
        const auto key = KeyTraits::parse(text);
        if (!key) return r;
        r.member_valid = true;
        if (const auto s = find_score(*key)) {
            r.found = true;
            r.score = static_cast<double>(*s);
        }
        return r;
    }

    PackedZSetRankLookup rank(std::string_view text, bool reverse) const {
        PackedZSetRankLookup r;
        const auto key = KeyTraits::parse(text);
        if (!key) return r;
        r.member_valid = true;
        const auto s = find_score(*key);
        if (!s) return r;
        const auto position = tree.rank(Entry{*s, *key}, reverse);
        if (!position) return r;
        r.found = true;
        r.rank = *position;
        return r;
    }

    // One scan step. Members are walked in the order of their hashes, which neither a score
    // change nor a move between leaves alters, and which the table keeps across a change of
    // capacity (a member's home slot is the high part of hash x capacity, and it sits at its home
    // or later in a run without an empty slot). `cursor` is the lowest hash not yet given (0:
    // the start); the step gives the live members whose hash lies in [cursor, next) and returns
    // next, 0 when it reached the top. So a member present for a whole scan is given exactly
    // once, whatever is added, removed, rescored or repacked between the steps.
    //
    // Cost: about `count` full slots from the cursor's home, up to `count` more to reach an empty
    // slot (at most 16 x count + 64 slots in all, so a sparse table answers with fewer members,
    // or none, but a cursor that moved), the rest of the run when no empty slot was reached, and
    // a read of the keys of each distinct leaf those slots name.
    std::uint64_t scan_step(std::uint64_t cursor, std::uint64_t count, std::vector<Entry>& out) const {
        const std::uint64_t capacity = member_table.capacity();
        if (member_table.size() == 0 || capacity == 0) return 0;
        if (count == 0) count = 10;
        const std::uint64_t slot_budget =
            count > (~std::uint64_t{0} - 64) / 16 ? ~std::uint64_t{0} : count * 16 + 64;
        const std::uint32_t mask = leaf_mask();
        std::vector<std::uint32_t> leaves;
        const auto take = [&](std::uint64_t slot) {
            if (member_table.control_at(slot) >= Table::kEmpty) return;
            reserve_memory_vector_for_push(leaves, 64);
            leaves.push_back(member_table.ref_at(slot) & mask);
        };
        const std::uint64_t first = detail::control_group::home(cursor, capacity);
        std::uint64_t end = first;
        std::uint64_t full = 0;
        while (end < capacity && full < count && end - first < slot_budget) {
            if (member_table.control_at(end) < Table::kEmpty) ++full;
            take(end);
            ++end;
        }
        // Up to `count` slots more to end at an empty slot: then no member of the step sits
        // beyond it, and the next step starts where no earlier member spilled over.
        for (std::uint64_t more = 0; more < count && end < capacity && end - first < slot_budget &&
                                     member_table.control_at(end) != Table::kEmpty;
             ++more) {
            take(end);
            ++end;
        }
        // Members whose home lies below `end` may sit further on, up to the next empty slot.
        for (std::uint64_t s = end, walked = 0; walked < capacity; ++walked, ++s) {
            const std::uint64_t slot = s >= capacity ? s - capacity : s;
            if (member_table.control_at(slot) == Table::kEmpty) break;
            take(slot);
        }
        const bool last = end >= capacity;
        // The lowest hash whose home is `end`.
        const std::uint64_t next =
            last ? 0
                 : static_cast<std::uint64_t>(((static_cast<unsigned __int128>(end) << 64) + capacity - 1) /
                                              capacity);
        std::sort(leaves.begin(), leaves.end());
        leaves.erase(std::unique(leaves.begin(), leaves.end()), leaves.end());
        const auto in_step = [&](const Key& key) {
            const std::uint64_t hash = hash_of(key);
            return hash >= cursor && (last || hash < next);
        };
        for (const std::uint32_t leaf : leaves) {
            tree.for_each_live_entry_by_key(leaf, in_step, [&](const Entry& e) {
                reserve_memory_vector_for_push(out, 16);
                out.push_back(e);
            });
        }
        return next;
    }

    // Tree entries into reply entries, in order; the result is charged before it is allocated.
    static std::vector<PackedZSetEntry> format_entries(const std::vector<Entry>& entries) {
        std::vector<PackedZSetEntry> out;
        reserve_memory_vector(out, entries.size());
        for (const Entry& e : entries)
            out.push_back(PackedZSetEntry{KeyTraits::text(e.key), static_cast<double>(e.score)});
        return out;
    }

    // ---------------------------------------------------------------- statistics

    std::uint64_t tree_height() const noexcept {
        return tree.root_index() == Tree::kNoIndex ? 0 : tree.branch_levels() + 1;
    }

    std::uint64_t compressed_leaf_count() const noexcept {
        if constexpr (ScoreRle) {
            std::uint64_t n = 0;
            for (const auto& leaf : tree.leaf_records()) n += (leaf.in_use && leaf.runs.compressed) ? 1 : 0;
            return n;
        } else {
            return 0;
        }
    }

    std::uint64_t sorted_score_bytes() const noexcept {
        if constexpr (ScoreRle) {
            std::uint64_t n = 0;
            for (const auto& leaf : tree.leaf_records()) {
                if (leaf.in_use) n += leaf.runs.score_tokens.size() * sizeof(Score);
            }
            return n;
        } else {
            return tree.base_entry_count() * sizeof(Score);
        }
    }

    // Constant time: the leaves' own arrays are kept as a running sum (leaf_bytes_).
    std::uint64_t allocated_bytes() const noexcept {
        return member_table.allocated_bytes() + tree.leaf_arena_capacity() * sizeof(typename Tree::Leaf) +
               tree.branch_arena_capacity() * sizeof(typename Tree::Branch) + leaf_bytes_;
    }

    // The capacity in bytes of one leaf record's own arrays.
    static std::uint64_t own_bytes(const typename Tree::Leaf& leaf) noexcept {
        if constexpr (ScoreRle) {
            return leaf.runs.members.capacity() * sizeof(Key) +
                   leaf.runs.score_tokens.capacity() * sizeof(Score) +
                   leaf.runs.pending.capacity() * sizeof(Entry);
        } else {
            return leaf.entries.capacity() * sizeof(Entry);
        }
    }
    std::uint64_t walk_leaf_bytes() const noexcept {
        std::uint64_t n = 0;
        for (const auto& leaf : tree.leaf_records()) n += own_bytes(leaf);
        return n;
    }

    void check_invariants() const {
        auto fail = [](const char* what) { throw std::logic_error(std::string("PackedZSetIndex: ") + what); };
        member_table.check_invariants();
        tree.check_invariants();
        if (member_table.size() != tree.size()) fail("(1) table size differs from the tree's live count");
        // Slots and members counted per (tag, hash bits, leaf): equal counts, and each member's probe
        // meeting a slot of its own class, together give the one-to-one match of (1).
        std::map<std::tuple<std::uint8_t, std::uint32_t, std::uint32_t>, std::int64_t> balance;
        if (refs_are_narrow_ && tree.leaf_records().size() >= narrow_leaf_limit())
            fail("(1) narrow refs with leaf indexes beyond 24 bits");
        member_table.for_each_full([&](std::uint64_t, std::uint8_t tag, std::uint32_t ref) {
            const std::uint32_t leaf = ref & leaf_mask();
            if (leaf >= tree.leaf_records().size() || !tree.leaf_at(leaf).in_use)
                fail("(1) a slot names a leaf not in use");
            ++balance[{tag, refs_are_narrow_ ? ref & kHashBits : 0, leaf}];
        });
        std::uint64_t seen = 0;
        for (std::uint32_t leaf = tree.first_leaf_index(); leaf != Tree::kNoIndex;
             leaf = tree.leaf_at(leaf).next) {
            tree.for_each_leaf_entry(leaf, [&](const Entry& e) {
                const Score score = e.score;
                if (score != score) fail("(2) NaN score");
                if (score == 0 && std::signbit(score)) fail("(2) negative zero score");
                const std::uint64_t hash = hash_of(e.key);
                if (slot_of_leaf(hash, leaf) < 0) fail("(1) no slot of a member's leaf on its probe");
                const Located found = locate(e.key, hash);
                if (found.slot < 0) fail("(1) tree entry of a member the table does not find");
                if (found.leaf != leaf || !(found.score == score) ||
                    std::signbit(found.score) != std::signbit(score))
                    fail("(1) the table finds a member elsewhere than its entry");
                --balance[{Table::tag_of(hash), hash_bits(hash), leaf}];
                ++seen;
                return true;
            });
        }
        if (seen != member_table.size()) fail("(1) tree walk count differs from the table");
        for (const auto& [where, count] : balance) {
            if (count != 0) fail("(1) slots of a leaf and tag differ from its members");
        }
        if (leaf_bytes_ != walk_leaf_bytes()) fail("(3) running sum of leaf bytes differs from the leaves");
    }

private:
    Table member_table;
    Tree tree;
    double merge_exponent_;
    std::uint64_t leaf_bytes_ = 0;
    bool refs_are_narrow_ = true;

    // ---------------------------------------------------------------- slot contents

    static constexpr std::uint32_t narrow_leaf_limit() noexcept {
        if constexpr (requires { KeyTraits::kNarrowLeafLimit; }) {
            return KeyTraits::kNarrowLeafLimit;  // tests reach the wide form with few leaves
        } else {
            return std::uint32_t{1} << 24;
        }
    }
    static constexpr std::uint32_t kLeafBits = 0xFFFFFF;
    std::uint32_t leaf_mask() const noexcept { return refs_are_narrow_ ? kLeafBits : ~std::uint32_t{0}; }
    static constexpr std::uint32_t kHashBits = 0xE0000000U;
    // The ref's bits above the leaf index that a member's hash fixes (none when wide).
    std::uint32_t hash_bits(std::uint64_t hash) const noexcept {
        return refs_are_narrow_ ? static_cast<std::uint32_t>(hash >> 7 & 7) << 29 : 0;
    }
    // Leaf, position (the middle when length is 0: not known) and hash bits.
    std::uint32_t ref_of(std::uint32_t leaf, std::size_t position, std::size_t length,
                         std::uint64_t hash) const noexcept {
        if (!refs_are_narrow_) return leaf;
        const std::size_t fraction = length == 0 ? 16 : std::min<std::size_t>(31, position * 32 / length);
        return leaf | static_cast<std::uint32_t>(fraction) << 24 | hash_bits(hash);
    }
    // The position, in 256ths of the base, to search from: the middle of the recorded 32nd.
    std::uint32_t hint_of(std::uint32_t ref) const noexcept {
        return refs_are_narrow_ ? (ref >> 24 & 31) * 8 + 4 : 128;
    }
    // Whether a slot of the member with this hash may name leaf `leaf`.
    bool names(std::uint32_t ref, std::uint64_t hash, std::uint32_t leaf) const noexcept {
        if (!refs_are_narrow_) return ref == leaf;
        return (ref & kLeafBits) == leaf && (ref & kHashBits) == hash_bits(hash);
    }
    // The first slot on the probe of `hash` with its tag, hash bits and leaf `leaf`, or -1.
    std::int64_t slot_of_leaf(std::uint64_t hash, std::uint32_t leaf) const noexcept {
        return member_table.find(hash, [&](std::uint32_t ref) { return names(ref, hash, leaf); });
    }
    // Before an operation that may add a leaf record: narrow refs must still hold its index.
    void keep_refs_wide_enough() noexcept {
        if (refs_are_narrow_ && tree.leaf_records().size() + 1 >= narrow_leaf_limit()) {
            refs_are_narrow_ = false;
            member_table.refill_in_place(refill());
        }
    }

    // A member found by key: its slot (-1 when absent), the slot's contents, its leaf and score.
    struct Located {
        std::int64_t slot = -1;
        std::uint32_t ref = 0;
        std::uint32_t leaf = 0;
        Score score{};
    };
    Located locate(const Key& key, std::uint64_t hash) const noexcept {
        Located found;
        const std::uint32_t mask = leaf_mask();
        const std::uint32_t bits = hash_bits(hash);
        found.slot = member_table.find(hash, [&](std::uint32_t ref) {
            if (refs_are_narrow_ && (ref & kHashBits) != bits) return false;
            const std::optional<Score> s = tree.live_score_in_leaf(ref & mask, key, hint_of(ref));
            if (!s) return false;
            found.ref = ref;
            found.leaf = ref & mask;
            found.score = *s;
            return true;
        });
        return found;
    }

    // Inserts every live entry of the tree into the table (which holds none of them).
    auto refill() const noexcept {
        return [this](Table& table) noexcept {
            for (std::uint32_t leaf = tree.first_leaf_index(); leaf != Tree::kNoIndex;
                 leaf = tree.leaf_at(leaf).next) {
                const std::size_t length = tree.leaf_at(leaf).live_count;
                std::size_t position = 0;
                tree.for_each_leaf_entry(leaf, [&](const Entry& e) {
                    const std::uint64_t hash = hash_of(e.key);
                    table.insert(hash, ref_of(leaf, position++, length, hash));
                    return true;
                });
            }
        };
    }
    void reserve_members(std::uint64_t n) { member_table.reserve_additional(n, refill()); }

    // Entries the tree moved between leaves, or whose base position changed: each member's slot
    // takes its new leaf and position. The first slot on the member's probe with its tag and old
    // leaf is a valid one to take (see the table).
    static void on_moved(void* context, std::span<const Entry> entries, std::uint32_t from, std::uint32_t to,
                         std::size_t first, std::size_t length) noexcept {
        auto& index = *static_cast<PackedZSetIndex*>(context);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::uint64_t hash = hash_of(entries[i].key);
            const std::int64_t slot = index.slot_of_leaf(hash, from);
            if (slot >= 0) {
                index.member_table.set_ref(static_cast<std::uint64_t>(slot),
                                           index.ref_of(to, first + i, length, hash));
            }
        }
    }
    // Points the tree's move reports at this index for one operation (the index may move between
    // operations, so the tree keeps no lasting pointer to it).
    class ObserverScope {
    public:
        explicit ObserverScope(PackedZSetIndex& index) noexcept : tree_(index.tree) {
            tree_.set_move_observer({&PackedZSetIndex::on_moved, &index});
        }
        ~ObserverScope() { tree_.set_move_observer({}); }
        ObserverScope(const ObserverScope&) = delete;
        ObserverScope& operator=(const ObserverScope&) = delete;

    private:
        Tree& tree_;
    };

    // Keeps leaf_bytes_ exact across one tree operation (also one that throws): the leaves an
    // operation can resize are those of its entries and their neighbours, the free-list head it may
    // reuse and records it appends; a reset empties the arena.
    class LeafBytesWatch {
    public:
        LeafBytesWatch(PackedZSetIndex& index, const Entry* a, const Entry* b) noexcept
            : index_(index), old_size_(index.tree.leaf_records().size()) {
            const Tree& tree = index.tree;
            add(tree.free_leaf_head());
            for (const Entry* e : {a, b}) {
                if (e == nullptr || tree.root_index() == Tree::kNoIndex) continue;
                const std::uint32_t leaf = tree.leaf_of(*e);
                add(leaf);
                add(tree.leaf_at(leaf).prev);
                add(tree.leaf_at(leaf).next);
            }
            for (std::size_t i = 0; i < count_; ++i) before_ += own_bytes(tree.leaf_at(ids_[i]));
        }
        ~LeafBytesWatch() {
            const Tree& tree = index_.tree;
            const std::size_t size = tree.leaf_records().size();
            if (size < old_size_) {
                index_.leaf_bytes_ = index_.walk_leaf_bytes();
                return;
            }
            std::uint64_t after = 0;
            for (std::size_t i = 0; i < count_; ++i) after += own_bytes(tree.leaf_at(ids_[i]));
            for (std::size_t i = old_size_; i < size; ++i) after += own_bytes(tree.leaf_at(i));
            index_.leaf_bytes_ = index_.leaf_bytes_ - before_ + after;
        }
        LeafBytesWatch(const LeafBytesWatch&) = delete;
        LeafBytesWatch& operator=(const LeafBytesWatch&) = delete;

    private:
        void add(std::uint32_t leaf) noexcept {
            if (leaf == Tree::kNoIndex || leaf >= old_size_) return;
            for (std::size_t i = 0; i < count_; ++i) {
                if (ids_[i] == leaf) return;
            }
            ids_[count_++] = leaf;
        }
        PackedZSetIndex& index_;
        std::size_t old_size_;
        std::array<std::uint32_t, 7> ids_{};
        std::size_t count_ = 0;
        std::uint64_t before_ = 0;
    };

    static double checked(double k) {
        if (!(k >= 0.0 && k <= 1.0)) throw std::invalid_argument(kPackedBadMergeExponentText);
        return k == 0.0 ? 0.0 : k;
    }

    static bool validate(const PackedZSetAddItem& item, PackedZSetAddOptions options, Parsed& out,
                         PackedZSetAddResult& rejected) noexcept {
        const auto key = KeyTraits::parse(item.member);
        if (!key) {
            rejected = PackedZSetAddResult{};
            rejected.invalid_member = true;
            return false;
        }
        out.key = *key;
        out.input_score = item.score;
        if (options.incr) {
            out.converted_score.reset();
            if (item.score != item.score) {
                rejected = PackedZSetAddResult{};
                rejected.invalid_score = true;
                return false;
            }
            return true;
        }
        out.converted_score = convert_packed_score<Score>(item.score);
        if (!out.converted_score) {
            rejected = PackedZSetAddResult{};
            rejected.invalid_score = true;
            return false;
        }
        return true;
    }
};

}  // namespace skelda::core::detail
