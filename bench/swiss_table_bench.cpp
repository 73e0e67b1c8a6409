// SwissTable against absl::flat_hash_map and std::unordered_map: inserts
// into a growing table, hits, misses and insert/erase churn at a steady size.
// The TTL set's table (48-bit key ids to deadlines): the worst batch of 1,000
// insertions and the mean per insertion while it grows to ten million ids, and
// lookups by id. Run the growth under locked memory, as the server runs (an
// LD_PRELOAD whose constructor calls mlockall(MCL_CURRENT | MCL_FUTURE)).

#include <benchmark/benchmark.h>

#include <time.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/swiss_table.h"
#include "thread_cpu.h"

namespace {

using namespace skelda::core;

// The signed key is cast to unsigned before mixing. The absl and std tables keep their default
// hashes, so the results compare hash and table together.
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

// A fixed seed gives the same sequence on each run, so the compared tables see identical keys. The
// shift clears the top bit, which keeps the keys nonnegative. Duplicates are not filtered out, but
// among 63-bit values they are very unlikely.
std::vector<std::int64_t> keys(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::int64_t> out(n);
    for (auto& k : out) k = static_cast<std::int64_t>(rng() >> 1);
    return out;
}

// Gives texts of 8 to 15 characters. The number is drawn from 100,000,000 values, so a million
// keys hold roughly 5,000 repeats and the table ends slightly smaller than n.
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

// Falls back to find() for a map without contains(). The choice is made at compile time, so it
// adds no branch to a timed loop.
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
        // The map is built and destroyed inside the iteration, and nothing is reserved, so the
        // time covers every growth step and the final release as well as the insertions.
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
        // Wrapping by comparison avoids a division in the timed loop. Keys are probed in insertion
        // order, and the vector must not be empty, since ks[0] is read first.
        if (++i == ks.size()) i = 0;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

template <class Map>
void find_miss(benchmark::State& state) {
    const auto ks = keys(static_cast<std::size_t>(state.range(0)), 3);
    // Another seed gives keys unrelated to the stored ones. Overlap is not checked, but with a
    // million 63-bit keys on each side the odds are about one in ten million.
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

// A window of n live keys slides over a ring of 4n. With n = 1000, the first step erases ks[0] and
// inserts ks[1000]. After 3,000 steps the insert index wraps to ks[0], which was erased long
// before, so with distinct keys each erase finds its key and each insert adds a new one.
template <class Map>
void churn(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto ks = keys(n * 4, 5);
    Map m;
    for (std::size_t i = 0; i < n; ++i) put(m, ks[i], 0);
    std::size_t in = n, out = 0;
    for (auto _ : state) {
        // Erasing first keeps the table from rising above n entries, so the churn itself does not
        // push it past its steady size.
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

// A key id or deadline in six bytes, as the TTL set stores them.
struct Id48 {
    // Plain bytes need no alignment, so an id and its deadline can sit side by side in 12 bytes
    // without padding.
    unsigned char b[6];
    // Stores the lowest byte first whatever the host's byte order: 0x010203 becomes 03 02 01 00 00
    // 00. Bits from 48 upwards are dropped, so values must stay below 2^48.
    static Id48 of(std::uint64_t v) {
        Id48 u;
        for (int i = 0; i < 6; ++i) u.b[i] = static_cast<unsigned char>(v >> (8 * i));
        return u;
    }
};
using TtlTable = SwissTable<Id48, Id48, PackedU48Hash, PackedU48Eq, 16>;

// The monotonic clock does not jump when the system time is set. A double holds whole nanoseconds
// exactly up to 2^53, about 104 days; beyond that, readings round by a nanosecond or more.
double wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Dense ids 0..n-1 inserted from empty, as SET ... EX on new keys gives them: the worst batch
// of 1,000 insertions (thread CPU time, which includes page faults, and wall time) and the
// mean per insertion, growths included.
void ttl_grow_batches(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    double worst_cpu = 0, worst_wall = 0, total_cpu = 0;
    for (auto _ : state) {
        // Held by pointer so that the table can be destroyed at a chosen point, while the
        // benchmark's timer is paused.
        auto t = std::make_unique<TtlTable>();
        // The header has no increment because the inner loop advances id to the end of the batch.
        // Ten million ids make 10,000 batches, and std::min shortens the last one when n is not a
        // multiple of 1,000.
        for (std::uint64_t id = 0; id < n;) {
            const double c0 = static_cast<double>(bench::thread_cpu_ns()), w0 = wall_ns();
            const std::uint64_t end = std::min(n, id + 1000);
            for (; id < end; ++id) t->insert_or_assign(Id48::of(id), Id48::of(id + 1700000000000ull));
            const double c = static_cast<double>(bench::thread_cpu_ns()) - c0, w = wall_ns() - w0;
            total_cpu += c;
            worst_cpu = std::max(worst_cpu, c);
            worst_wall = std::max(worst_wall, w);
        }
        benchmark::DoNotOptimize(t->size());
        state.PauseTiming();
        t.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["worst_1000_cpu_ms"] = worst_cpu / 1e6;
    state.counters["worst_1000_wall_ms"] = worst_wall / 1e6;
    state.counters["cpu_ns_per_insert"] = total_cpu / static_cast<double>(state.iterations() * n);
}
BENCHMARK(ttl_grow_batches)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Lookups of present ids (random order) and of absent ones in a settled table of n ids.
void ttl_find(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const bool hit = state.range(1) != 0;
    TtlTable t;
    for (std::uint64_t id = 0; id < n; ++id) t.insert_or_assign(Id48::of(id), Id48::of(id));
    std::vector<Id48> probes;
    std::mt19937_64 rng(7);
    // Present ids come from 0..n-1 and absent ones from n..2n-1, so for n = 1,000,000 a miss
    // probes 1,000,000 to 1,999,999. Drawing them beforehand keeps the generator out of the timed
    // loop.
    for (int i = 0; i < 4096; ++i) probes.push_back(Id48::of(hit ? rng() % n : n + rng() % n));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(t.find(probes[i]));
        // The mask wraps the index only because 4096 is a power of two; change it together with
        // the number of probes.
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(ttl_find)->Args({1000000, 1})->Args({1000000, 0})->Args({10000000, 1})->Args({10000000, 0});

// Map has to be a single macro argument, and a template argument list with commas would be split,
// so tables are passed through aliases such as Swiss.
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
