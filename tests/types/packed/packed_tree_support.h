/*
 * Supplies the typed test list, in which six pairings of key and score type each appear plain and
 * run-length coded, and the helpers the tree tests share. Reference applies one operation to a
 * tree and to two standard containers, and a test then compares a full read of the tree with all()
 * through same_entries. Keys come from make_key and fixed scores pass through stored_score first,
 * so both sides start from identical values. BudgetScope replaces the active memory budget while
 * it lives and puts the former one back.
 */
#pragma once
// Shared fixtures of the packed tree tests: the twelve instances, key and score generators, a
// reference model (std::map of members plus std::set of entries) and a memory budget scope.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "types/packed/packed_bplus_tree.h"

namespace skelda::core::packed_test {

using detail::PackedBPlusTree;
using detail::PackedIntegerTraits;
using detail::PackedUuid;
using detail::PackedUuidTraits;

using AllTrees = ::testing::Types<
    PackedBPlusTree<PackedIntegerTraits<int>, float, false>,
    PackedBPlusTree<PackedIntegerTraits<int>, double, false>,
    PackedBPlusTree<PackedIntegerTraits<long>, float, false>,
    PackedBPlusTree<PackedIntegerTraits<long>, double, false>,
    PackedBPlusTree<PackedUuidTraits, float, false>, PackedBPlusTree<PackedUuidTraits, double, false>,
    PackedBPlusTree<PackedIntegerTraits<int>, float, true>,
    PackedBPlusTree<PackedIntegerTraits<int>, double, true>,
    PackedBPlusTree<PackedIntegerTraits<long>, float, true>,
    PackedBPlusTree<PackedIntegerTraits<long>, double, true>, PackedBPlusTree<PackedUuidTraits, float, true>,
    PackedBPlusTree<PackedUuidTraits, double, true>>;

class TreeNames {
public:
    template <class Tree>
    static std::string GetName(int) {
        std::string name;
        using Key = typename Tree::Key;
        if constexpr (std::is_same_v<Key, int>) name = "Int32";
        if constexpr (std::is_same_v<Key, long>) name = "Int64";
        if constexpr (std::is_same_v<Key, PackedUuid>) name = "Uuid";
        name += sizeof(typename Tree::ScoreType) == 4 ? "Float32" : "Float64";
        // The leaf type tells the two codings apart, so Int32Float32 and Int32Float32Rle stay
        // distinct test names.
        if constexpr (std::is_same_v<typename Tree::Leaf, typename Tree::RleLeaf>) name += "Rle";
        return name;
    }
};

// Distinct ordinals map to distinct keys; the mapping mixes signs (integers) and high bytes
// (UUIDs) so that signed and unsigned-byte order both matter.
template <class Key>
Key make_key(std::int64_t ordinal) {
    if constexpr (std::is_same_v<Key, int>) {
        return static_cast<int>(ordinal);
    } else if constexpr (std::is_same_v<Key, long>) {
        // The factor pushes keys past 32 bits early: ordinal 2148 already gives 2148006444, above
        // the largest int. The product must still fit a long.
        return ordinal * 1000003L;
    } else {
        PackedUuid key;
        // Multiplying by an odd number modulo 2^64 maps distinct ordinals to distinct values and
        // scatters the leading bytes, so key order differs from ordinal order. Ordinal 1 gives a
        // first byte of 0x9E, which has its top bit set.
        const auto u = static_cast<std::uint64_t>(ordinal) * 0x9E3779B97F4A7C15ULL;
        for (std::size_t i = 0; i < 8; ++i) key.bytes[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
        // The second half holds the ordinal itself, lowest byte first: 258 gives bytes 2 and 1,
        // then zeros.
        for (std::size_t i = 8; i < 16; ++i)
            key.bytes[i] = static_cast<std::uint8_t>(ordinal >> (8 * (i - 8)));
        return key;
    }
}

// Narrowing keeps zero positive: -1e-50 narrows to -0.0f, which is stored as +0.
template <class Score>
Score stored_score(double x) {
    Score s = static_cast<Score>(x);
    // The comparison holds for zero of either sign, so the assignment drops a sign bit that
    // same_entries would report as a difference.
    if (s == 0) s = 0;
    return s;
}

template <class Tree>
struct KeyLess {
    bool operator()(const typename Tree::Key& a, const typename Tree::Key& b) const {
        return Tree::Traits::less(a, b);
    }
};
template <class Tree>
struct EntryLess {
    bool operator()(const typename Tree::Entry& a, const typename Tree::Entry& b) const {
        return Tree::entry_less(a, b);
    }
};

// The tree and a reference kept in step by the same operations.
template <class Tree>
struct Reference {
    using Entry = typename Tree::Entry;
    using Key = typename Tree::Key;
    using Score = typename Tree::ScoreType;

    // Both containers describe the same members, so each change must reach the two of them. This
    // one finds the current score of a key, which is needed to build the entry that the ordered
    // set and the tree hold.
    std::map<Key, Score, KeyLess<Tree>> members;
    std::set<Entry, EntryLess<Tree>> ordered;

    // Applies an add to both; returns false when the member already had that score.
    bool add(Tree& tree, const Key& key, Score score) {
        auto it = members.find(key);
        if (it == members.end()) {
            tree.insert(Entry{score, key});
            members.emplace(key, score);
            ordered.insert(Entry{score, key});
            return true;
        }
        if (it->second == score) return false;
        tree.replace(Entry{it->second, key}, Entry{score, key});
        // The old entry has to go before it->second is overwritten below, because it is rebuilt
        // from that score.
        ordered.erase(Entry{it->second, key});
        ordered.insert(Entry{score, key});
        it->second = score;
        return true;
    }
    void remove(Tree& tree, const Key& key) {
        // The key must be present, since the iterator is dereferenced unchecked; callers look in
        // members first.
        auto it = members.find(key);
        tree.erase(Entry{it->second, key});
        ordered.erase(Entry{it->second, key});
        members.erase(it);
    }
    std::vector<Entry> all() const { return std::vector<Entry>(ordered.begin(), ordered.end()); }
};

template <class Entry>
::testing::AssertionResult same_entries(const std::vector<Entry>& expected,
                                        const std::vector<Entry>& actual) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Comparing bits separates +0 from -0, which == would accept as equal. Widening a float to
        // double is exact, so one comparison serves both score types.
        const bool same_score = std::bit_cast<std::uint64_t>(static_cast<double>(expected[i].score)) ==
                                std::bit_cast<std::uint64_t>(static_cast<double>(actual[i].score));
        if (!same_score || !(expected[i].key == actual[i].key)) {
            return ::testing::AssertionFailure()
                   << "entries differ at position " << i << " (score " << actual[i].score << ", expected "
                   << expected[i].score << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// Installs a budget that accepts `allowance` bytes in total for its lifetime.
class BudgetScope {
public:
    explicit BudgetScope(std::uint64_t allowance) {
        // Usage is reported as 1, so a limit of allowance + 1 leaves a gap of exactly the
        // allowance: 100 gives 101 - 1.
        ceiling_.limit = allowance + 1;
        ceiling_.usage = [](void*) -> std::uint64_t { return 1; };
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    // A copy would restore the previous budget a second time, and the active pointer refers to
    // this object's own budget_.
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
    ~BudgetScope() { detail::active_memory_budget = previous_; }
    std::uint64_t reserved() const { return budget_.reserved; }

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_ = nullptr;
};

}  // namespace skelda::core::packed_test
