#pragma once
// PackedZSetIndex: one packed sorted set: a member table from member key to current score and
// the order-statistic tree of (score, key) entries, kept in step.
//
// Invariants (check_invariants checks exactly these, besides the tree's and the table's own):
//   (1) every member of member_table has exactly one live entry in the tree, with the same score,
//       and the tree has no other live entries (the table's size is the tree's live_count);
//   (2) no stored score is NaN and no stored score is -0.
//
// Memory and failure. A batch add validates every item before the first change, then reserves the
// member table once for the members it will create; each item reserves what it needs before it
// touches the tree, and the tree is changed before the table, so an exception stops a batch between
// two complete items (earlier items stay applied, no rollback). A removal changes nothing when it
// throws (only run-length trees reserve token room, before any change); batch removals reserve the
// token room of every leaf they will touch before the first removal.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/memory_resource.h"
#include "foundation/swiss_table.h"
#include "types/packed/packed_bplus_tree.h"
#include "types/packed/packed_codec.h"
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
  using Table = SwissTable<Key, Score, typename KeyTraits::Hash, std::equal_to<Key>>;
  static constexpr bool kScoreRle = ScoreRle;
  static constexpr std::size_t kLeafCapacity = Tree::kLeafCapacity;

  struct Parsed {
    Key key;
    double input_score;
    std::optional<Score> converted_score;  // empty under INCR
  };

  Table member_table;
  Tree tree;
  double merge_exponent;

  explicit PackedZSetIndex(double k) : tree(checked(k)), merge_exponent(k) {}
  PackedZSetIndex(PackedZSetIndex&&) noexcept = default;
  PackedZSetIndex& operator=(PackedZSetIndex&&) noexcept = default;

  std::uint64_t size() const noexcept { return member_table.size(); }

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
        if (member_table.find_index(p.key) >= 0) continue;
        reserve_memory_vector_for_push(absent, 16);
        absent.push_back(p.key);
      }
      std::sort(absent.begin(), absent.end(), [](const Key& a, const Key& b) { return KeyTraits::less(a, b); });
      const auto last = std::unique(absent.begin(), absent.end());
      member_table.reserve_additional(static_cast<std::uint64_t>(last - absent.begin()));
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
    auto slot = member_table.find_insert_slot(item.key);
    const bool present = slot.value != nullptr;
    Score v;
    if (options.incr) {
      const double base = present ? static_cast<double>(*slot.value) : 0.0;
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
      member_table.reserve_additional(1);
      tree.insert(Entry{v, item.key});
      member_table.insert_at(slot, item.key, v);
      result.added = 1;
      result.changed = 1;
      if (options.incr) result.score = static_cast<double>(v);
      return result;
    }
    const Score s = *slot.value;
    if (options.nx) return result;
    if (options.gt) {
      if (!(s < v) || options.lt) return result;
    } else if (options.lt) {
      if (!(s > v)) return result;
    } else if (v == s) {
      if (options.incr) result.score = static_cast<double>(v);
      return result;
    }
    tree.replace(Entry{s, item.key}, Entry{v, item.key});
    *slot.value = v;
    result.changed = 1;
    if (options.incr) result.score = static_cast<double>(v);
    return result;
  }

  // 1 when the member was present and is gone, 0 when absent. Throws only before any change.
  std::size_t remove_one(const Key& member) {
    const auto slot = member_table.find_insert_slot(member);
    if (slot.value == nullptr) return 0;
    tree.erase(Entry{*slot.value, member});
    member_table.erase_at(slot.index);
    return 1;
  }

  // Gives every leaf that holds one of `entries` the token room a run of removals from it can
  // need, so that removing them one after another cannot be refused half-way. Nothing to do in
  // score-plain trees, whose removals allocate nothing.
  void reserve_removals(std::span<const Entry> entries) {
    if constexpr (ScoreRle) {
      for (const Entry& e : entries) {
        auto& leaf = tree.leaves[tree.locate(e).leaf];
        auto& tokens = leaf.runs.score_tokens;
        const std::size_t need =
            std::min<std::size_t>(tokens.size() + tree.merge_threshold + 1, kLeafCapacity);
        if (tokens.capacity() < need) reserve_memory_vector(tokens, need);
      }
    } else {
      (void)entries;
    }
  }

  // Removes the members of `entries` (live entries of this set) in order; returns how many went.
  std::uint64_t remove_entries(std::span<const Entry> entries) {
    reserve_removals(entries);
    std::uint64_t n = 0;
    for (const Entry& e : entries) n += remove_one(e.key);
    return n;
  }

  // ---------------------------------------------------------------- reads

  const Score* find_score(const Key& key) const noexcept {
    const std::int64_t i = member_table.find_index_with_hash(key, member_table.hash_of(key));
    return i < 0 ? nullptr : &member_table.slot_at(static_cast<std::uint64_t>(i)).second;
  }

  PackedZSetLookup score(std::string_view text) const noexcept {
    PackedZSetLookup r;
    const auto key = KeyTraits::parse(text);
    if (!key) return r;
    r.member_valid = true;
    if (const Score* s = find_score(*key)) {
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
    const Score* s = find_score(*key);
    if (s == nullptr) return r;
    const auto position = tree.rank(Entry{*s, *key}, reverse);
    if (!position) return r;
    r.found = true;
    r.rank = *position;
    return r;
  }

  // Tree entries into reply entries, in order; the result is charged before it is allocated.
  static std::vector<PackedZSetEntry> format_entries(const std::vector<Entry>& entries) {
    std::vector<PackedZSetEntry> out;
    reserve_memory_vector(out, entries.size());
    for (const Entry& e : entries) out.push_back(PackedZSetEntry{KeyTraits::text(e.key), static_cast<double>(e.score)});
    return out;
  }

  // ---------------------------------------------------------------- statistics

  std::uint64_t tree_height() const noexcept { return tree.root == Tree::kNoIndex ? 0 : tree.levels + 1; }

  std::uint64_t compressed_leaf_count() const noexcept {
    if constexpr (ScoreRle) {
      std::uint64_t n = 0;
      for (const auto& leaf : tree.leaves) n += (leaf.in_use && leaf.runs.compressed) ? 1 : 0;
      return n;
    } else {
      return 0;
    }
  }

  std::uint64_t sorted_score_bytes() const noexcept {
    if constexpr (ScoreRle) {
      std::uint64_t n = 0;
      for (const auto& leaf : tree.leaves) {
        if (leaf.in_use) n += leaf.runs.score_tokens.size() * sizeof(Score);
      }
      return n;
    } else {
      return tree.sorted_count * sizeof(Score);
    }
  }

  std::uint64_t allocated_bytes() const noexcept {
    std::uint64_t n = member_table.allocated_bytes();
    n += tree.leaves.capacity() * sizeof(typename Tree::Leaf);
    n += tree.branches.capacity() * sizeof(typename Tree::Branch);
    for (const auto& leaf : tree.leaves) {
      if constexpr (ScoreRle) {
        n += leaf.runs.members.capacity() * sizeof(Key);
        n += leaf.runs.score_tokens.capacity() * sizeof(Score);
        n += leaf.runs.pending.capacity() * sizeof(Entry);
      } else {
        n += leaf.entries.capacity() * sizeof(Entry);
      }
    }
    return n;
  }

  void check_invariants() const {
    auto fail = [](const char* what) { throw std::logic_error(std::string("PackedZSetIndex: ") + what); };
    member_table.check_invariants();
    tree.check_invariants();
    if (member_table.size() != tree.live_count) fail("(1) table size differs from the tree's live count");
    for (const auto& [key, score] : member_table) {
      if (score != score) fail("(2) NaN score");
      if (score == 0 && std::signbit(score)) fail("(2) negative zero score");
    }
    std::uint64_t seen = 0;
    for (std::uint32_t leaf = tree.first_leaf; leaf != Tree::kNoIndex; leaf = tree.leaves[leaf].next) {
      tree.for_each_leaf_entry(leaf, [&](const Entry& e) {
        const Score* s = find_score(e.key);
        if (s == nullptr) fail("(1) tree entry of a member not in the table");
        if (!(*s == e.score) || std::signbit(*s) != std::signbit(e.score)) {
          fail("(1) tree entry score differs from the table");
        }
        ++seen;
        return true;
      });
    }
    if (seen != member_table.size()) fail("(1) tree walk count differs from the table");
  }

 private:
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
