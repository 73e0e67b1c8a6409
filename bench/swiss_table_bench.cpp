// SwissTable against absl::flat_hash_map and std::unordered_map: inserts
// into a growing table, hits, misses and insert/erase churn at a steady size.

#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/swiss_table.h"

namespace {

using namespace skelda::core;

struct MixedHash {
    std::uint64_t operator()(std::int64_t k) const noexcept {
        return detail::mix_hash64(static_cast<std::uint64_t>(k));
    }
};

using Swiss = SwissTable<std::int64_t, std::int64_t, MixedHash, std::equal_to<std::int64_t>, 16>;
using Absl = absl::flat_hash_map<std::int64_t, std::int64_t>;
using Std = std::unordered_map<std::int64_t, std::int64_t>;
using SwissString = SwissTable<std::string, double, StringTableHash, StringTableEqual, 16>;
using AbslString = absl::flat_hash_map<std::string, double>;
using StdString = std::unordered_map<std::string, double>;

std::vector<std::int64_t> keys(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::int64_t> out(n);
    for (auto& k : out) k = static_cast<std::int64_t>(rng() >> 1);
    return out;
}

std::vector<std::string> string_keys(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> out(n);
    for (auto& k : out) k = "member:" + std::to_string(rng() % 100000000);
    return out;
}

template <class Map>
void put(Map& m, const typename Map::key_type& k, typename Map::mapped_type v) {
    if constexpr (requires { m.insert_or_assign(k, v); }) {
        m.insert_or_assign(k, v);
    }
}

template <class Map>
bool has(const Map& m, const typename Map::key_type& k) {
    if constexpr (requires { m.contains(k); }) {
        return m.contains(k);
    } else {
        return m.find(k) != m.end();
    }
}

template <class Map>
void insert_growing(benchmark::State& state) {
    const auto ks = keys(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        Map m;
        for (auto k : ks) put(m, k, k);
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

template <class Map>
void find_hit(benchmark::State& state) {
    const auto ks = keys(static_cast<std::size_t>(state.range(0)), 2);
    Map m;
    for (auto k : ks) put(m, k, k);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(has(m, ks[i]));
        if (++i == ks.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class Map>
void find_miss(benchmark::State& state) {
    const auto ks = keys(static_cast<std::size_t>(state.range(0)), 3);
    const auto misses = keys(static_cast<std::size_t>(state.range(0)), 4);
    Map m;
    for (auto k : ks) put(m, k, k);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(has(m, misses[i]));
        if (++i == misses.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class Map>
void churn(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto ks = keys(n * 4, 5);
    Map m;
    for (std::size_t i = 0; i < n; ++i) put(m, ks[i], 0);
    std::size_t in = n, out = 0;
    for (auto _ : state) {
        m.erase(ks[out]);
        put(m, ks[in], 1);
        if (++in == ks.size()) in = 0;
        if (++out == ks.size()) out = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class Map>
void string_find_hit(benchmark::State& state) {
    const auto ks = string_keys(static_cast<std::size_t>(state.range(0)), 6);
    Map m;
    for (const auto& k : ks) put(m, k, 1.0);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(has(m, ks[i]));
        if (++i == ks.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

#define SKELDA_TABLE_BENCH(fn, Map) BENCHMARK_TEMPLATE(fn, Map)->Arg(1000)->Arg(100000)->Arg(1000000)

SKELDA_TABLE_BENCH(insert_growing, Swiss);
SKELDA_TABLE_BENCH(insert_growing, Absl);
SKELDA_TABLE_BENCH(insert_growing, Std);
SKELDA_TABLE_BENCH(find_hit, Swiss);
SKELDA_TABLE_BENCH(find_hit, Absl);
SKELDA_TABLE_BENCH(find_hit, Std);
SKELDA_TABLE_BENCH(find_miss, Swiss);
SKELDA_TABLE_BENCH(find_miss, Absl);
SKELDA_TABLE_BENCH(find_miss, Std);
SKELDA_TABLE_BENCH(churn, Swiss);
SKELDA_TABLE_BENCH(churn, Absl);
SKELDA_TABLE_BENCH(churn, Std);
SKELDA_TABLE_BENCH(string_find_hit, SwissString);
SKELDA_TABLE_BENCH(string_find_hit, AbslString);
SKELDA_TABLE_BENCH(string_find_hit, StdString);

}  // namespace

BENCHMARK_MAIN();
