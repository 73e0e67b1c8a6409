// Packed tree: memory per entry at a million entries, insert / rank / range throughput, and the
// slowest single insert while a tree grows (arena reallocations show up there).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "types/packed/packed_bplus_tree.h"

namespace skelda::core::detail {
namespace {

using Int64Float = PackedBPlusTree<PackedIntegerTraits<long>, float, false>;
using Int64FloatRle = PackedBPlusTree<PackedIntegerTraits<long>, float, true>;
using UuidDouble = PackedBPlusTree<PackedUuidTraits, double, false>;
using UuidDoubleRle = PackedBPlusTree<PackedUuidTraits, double, true>;

constexpr std::size_t kMillion = 1000000;

// The same index yields the same key on each call, so a benchmark can rebuild a stored key from
// its index instead of keeping a list of a million.
template <class Key>
Key key_of(std::uint64_t i) {
    if constexpr (std::is_same_v<Key, PackedUuid>) {
        PackedUuid key;
        // Adding 1 keeps index 0 away from a zero state, which the shifts and multiplications
        // below would leave at zero for all 16 bytes. With it, index 0 starts from 1 and its first
        // byte comes out as 0xbf.
        std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
        for (std::size_t b = 0; b < 16; ++b) {
            x ^= x >> 29;
            x *= 0xbf58476d1ce4e5b9ULL;
            key.bytes[b] = static_cast<std::uint8_t>(x >> 56);
        }
        return key;
    } else {
        // Indices below a million give products under 2.7e15, which fit a signed 64-bit key, so no
        // two of them collide.
        return static_cast<Key>(i * 2654435761ULL);
    }
}

// Scores with many repeats, as leaderboards have them.
template <class Tree>
typename Tree::Entry entry_of(std::uint64_t i) {
    // 10007 is prime, so each run of 10,007 indices visits every score from 0 to 10006 once and
    // then repeats: index 1 scores 7919, index 2 scores 5831, index 10008 scores 7919 again. A
    // million entries put 99 or 100 on each score.
    return typename Tree::Entry{static_cast<typename Tree::ScoreType>((i * 7919) % 10007),
                                key_of<typename Tree::Key>(i)};
}

// Sums capacities rather than sizes, so reserved but unfilled room counts as well. Allocator
// overhead is not included.
template <class Tree>
std::uint64_t allocated_bytes(const Tree& tree) {
    std::uint64_t bytes = tree.leaf_arena_capacity() * sizeof(typename Tree::Leaf) +
                          tree.branch_arena_capacity() * sizeof(typename Tree::Branch);
    for (const auto& leaf : tree.leaf_records()) {
        // The choice is made at compile time, so each leaf type needs only the vectors named in
        // its own branch.
        if constexpr (std::is_same_v<typename Tree::Leaf, typename Tree::RleLeaf>) {
            bytes += leaf.runs.members.capacity() * sizeof(typename Tree::Key) +
                     leaf.runs.score_tokens.capacity() * sizeof(typename Tree::Runs::ScoreWord) +
                     leaf.runs.pending.capacity() * sizeof(typename Tree::Entry);
        } else {
            bytes += leaf.entries.capacity() * sizeof(typename Tree::Entry);
        }
    }
    return bytes;
}

template <class Tree>
void fill(Tree& tree, std::size_t n) {
    for (std::uint64_t i = 0; i < n; ++i) tree.insert(entry_of<Tree>(i));
}

template <class Tree>
void BM_BytesPerEntry(benchmark::State& state) {
    for (auto _ : state) {
        Tree tree(0.5);
        fill(tree, kMillion);
        state.counters["bytes_per_entry"] = static_cast<double>(allocated_bytes(tree)) / kMillion;
        state.counters["leaves"] = static_cast<double>(tree.leaves_in_use());
    }
}

template <class Tree>
void BM_Insert(benchmark::State& state) {
    Tree tree(0.5);
    std::uint64_t next = 0;
    for (auto _ : state) {
        tree.insert(entry_of<Tree>(next++));
        // The reset holds the tree between empty and a million entries, off the clock. The index
        // runs on across resets, so the result averages over whole growths.
        if (tree.size() == kMillion) {
            state.PauseTiming();
            tree.reset();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Tree>
void BM_Rank(benchmark::State& state) {
    Tree tree(0.5);
    fill(tree, kMillion);
    std::mt19937_64 rng(1);
    // Drawing below the fill count means each probe is an entry that was inserted. The draw and
    // the rebuilding of the entry are timed too.
    for (auto _ : state) benchmark::DoNotOptimize(tree.rank(entry_of<Tree>(rng() % kMillion), false));
    state.SetItemsProcessed(state.iterations());
}

template <class Tree>
void BM_RangeByRank10(benchmark::State& state) {
    Tree tree(0.5);
    fill(tree, kMillion);
    std::mt19937_64 rng(2);
    for (auto _ : state) {
        // The highest start is 999,989, whose window ends at 999,998, so no window is cut short by
        // the end of the tree.
        const auto start = static_cast<std::int64_t>(rng() % (kMillion - 10));
        benchmark::DoNotOptimize(tree.range_by_rank(start, start + 9, false));
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Tree>
void BM_RangeByScore10(benchmark::State& state) {
    Tree tree(0.5);
    fill(tree, kMillion);
    std::mt19937_64 rng(3);
    for (auto _ : state) {
        // The minimum is at most 9999 while scores reach 10006, and 1e9 lies above them all, so
        // there are always more than ten entries to find.
        const double min = static_cast<double>(rng() % 10000);
        benchmark::DoNotOptimize(tree.range_by_score(min, false, 1e9, false, false, 0, 10));
    }
    state.SetItemsProcessed(state.iterations());
}

template <class Tree>
void BM_WorstInsertWhileGrowing(benchmark::State& state) {
    for (auto _ : state) {
        Tree tree(0.5);
        double worst = 0;
        for (std::uint64_t i = 0; i < kMillion; ++i) {
            // Each insert is timed alone because an average would hide one slow call. The maximum
            // also catches any pause the system causes.
            const auto begin = std::chrono::steady_clock::now();
            tree.insert(entry_of<Tree>(i));
            const double took =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
            worst = std::max(worst, took);
        }
        state.counters["worst_insert_us"] = worst;
    }
}

// The two benchmarks that build a whole tree per pass are fixed at one iteration. The argument
// must be an alias: the commas in a spelled-out template type would split it into several macro
// arguments.
#define SKELDA_PACKED_TREE_BENCHES(Tree)                                                      \
    BENCHMARK_TEMPLATE(BM_BytesPerEntry, Tree)->Iterations(1)->Unit(benchmark::kMillisecond); \
    BENCHMARK_TEMPLATE(BM_Insert, Tree);                                                      \
    BENCHMARK_TEMPLATE(BM_Rank, Tree);                                                        \
    BENCHMARK_TEMPLATE(BM_RangeByRank10, Tree);                                               \
    BENCHMARK_TEMPLATE(BM_RangeByScore10, Tree);                                              \
    BENCHMARK_TEMPLATE(BM_WorstInsertWhileGrowing, Tree)->Iterations(1)->Unit(benchmark::kMillisecond);

SKELDA_PACKED_TREE_BENCHES(Int64Float)
SKELDA_PACKED_TREE_BENCHES(Int64FloatRle)
SKELDA_PACKED_TREE_BENCHES(UuidDouble)
SKELDA_PACKED_TREE_BENCHES(UuidDoubleRle)

}  // namespace
}  // namespace skelda::core::detail

BENCHMARK_MAIN();
