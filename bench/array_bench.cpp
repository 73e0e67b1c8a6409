// Array throughput and footprint through the Store: ARSET and ARGET per element for a dense array
// (indexes 0 .. 1e6 - 1) and a sparse one (random indexes below 2^40), classic and real-time, with
// the bytes each element costs once loaded; and the worst single set of a reserved real-time
// array against an unreserved one. Values are 8-byte texts.
//
//   build/bench/array_bench --benchmark_filter=Array

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"

namespace skelda::core {
namespace {

constexpr std::uint64_t kDense = 1'000'000;
constexpr std::uint64_t kSparse = 1'000'000;
// A real-time slice is dense over all its slots from its first element, so random indexes below
// 2^40 cost one slice each: 64-slot slices and a tenth of the elements keep that within memory.
constexpr std::uint64_t kSparseRealtime = 100'000;

enum Shape : int { kDenseShape = 0, kSparseShape = 1 };

struct Setup {
    StoreOptions options;
    ArrayImplementation impl;
    std::vector<std::uint64_t> indexes;
};

Setup setup_for(int shape, bool realtime) {
    Setup s;
    s.impl = realtime ? ArrayImplementation::realtime : ArrayImplementation::classic;
    if (shape == kDenseShape) {
        s.indexes.resize(kDense);
        for (std::uint64_t i = 0; i < kDense; ++i) s.indexes[i] = i;
        s.options.array_initial_depth = 2;  // a real-time array needs 2^20 indexes
    } else {
        std::mt19937_64 rng(1);
        const std::uint64_t n = realtime ? kSparseRealtime : kSparse;
        s.indexes.resize(n);
        for (auto& i : s.indexes) i = rng() & ((std::uint64_t{1} << 40) - 1);
        if (realtime) {
            s.options.array_slice_slots = 64;
            s.options.array_initial_depth = 6;  // 64 x 64^6 = 2^42 indexes
        }
    }
    return s;
}

std::string value_of(std::uint64_t i) {
    std::string v = "v" + std::to_string(i % 10'000'000);
    v.resize(8, '.');
    return v;
}

void fill(Store& store, const Setup& s) {
    std::string v;
    for (const std::uint64_t i : s.indexes) {
        v = value_of(i);
        const std::string_view one[] = {v};
        store.arset("a", i, one, s.impl);
    }
}

void label(benchmark::State& state, int shape, bool realtime) {
    state.SetLabel(std::string(realtime ? "realtime " : "classic ") +
                   (shape == kDenseShape ? "dense" : "sparse"));
}

// ARSET of every index into a new array; bytes per element of the result.
void BM_ArraySet(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const bool realtime = state.range(1) != 0;
    const Setup s = setup_for(shape, realtime);
    double bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>(s.options);
        const std::uint64_t empty = store->tracked_usage();
        state.ResumeTiming();
        fill(*store, s);
        state.PauseTiming();
        bytes =
            static_cast<double>(store->tracked_usage() - empty) / static_cast<double>(store->arcount("a"));
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.indexes.size()));
    state.counters["bytes_per_element"] = bytes;
    label(state, shape, realtime);
}

// ARGET of every index in shuffled order.
void BM_ArrayGet(benchmark::State& state) {
    const int shape = static_cast<int>(state.range(0));
    const bool realtime = state.range(1) != 0;
    Setup s = setup_for(shape, realtime);
    Store store(s.options);
    fill(store, s);
    std::shuffle(s.indexes.begin(), s.indexes.end(), std::mt19937_64(2));
    std::uint64_t found = 0;
    for (auto _ : state) {
        for (const std::uint64_t i : s.indexes) {
            const auto v = store.arget("a", i);
            found += v ? v->stored_size() : 0;
        }
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.indexes.size()));
    label(state, shape, realtime);
}

// The slowest single set out of a million into one real-time array, reserved up front (nothing
// allocates) or not (slices, tables and arena blocks grow on the way). A shared machine preempts
// now and then, so besides the worst set of the quietest run the 99.99th and 99.9th percentiles
// are reported.
void BM_ArrayWorstSet(benchmark::State& state) {
    const bool reserved = state.range(0) != 0;
    StoreOptions o;
    o.array_initial_depth = 2;
    std::vector<std::int64_t> ns(kDense);
    double worst = 1e18, p9999 = 0, p999 = 0, mean = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Store store(o);
        if (reserved)
            store.arreserve("a", kDense - 1, kDense,
                            kDense * 10);  // 9 bytes a value, with room for skipped block tails
        std::string v;
        std::int64_t total = 0;
        for (std::uint64_t i = 0; i < kDense; ++i) {
            v = value_of(i);
            const std::string_view one[] = {v};
            const auto t0 = std::chrono::steady_clock::now();
            store.arset("a", (i * 7919) % kDense, one, ArrayImplementation::realtime);
            ns[i] =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                    .count();
            total += ns[i];
        }
        std::sort(ns.begin(), ns.end());
        worst = std::min(worst, static_cast<double>(ns.back()));
        p9999 = static_cast<double>(ns[kDense - kDense / 10000]);
        p999 = static_cast<double>(ns[kDense - kDense / 1000]);
        mean = static_cast<double>(total) / static_cast<double>(kDense);
        state.ResumeTiming();
    }
    state.counters["worst_ns"] = worst;
    state.counters["p9999_ns"] = p9999;
    state.counters["p999_ns"] = p999;
    state.counters["mean_ns"] = mean;
    state.SetLabel(reserved ? "realtime reserved" : "realtime unreserved");
}

BENCHMARK(BM_ArraySet)
    ->ArgsProduct({{kDenseShape, kSparseShape}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ArrayGet)->ArgsProduct({{kDenseShape, kSparseShape}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayWorstSet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace skelda::core
