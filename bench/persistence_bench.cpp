// Snapshot speed and size: SAVE (a durable file: write, fsync, rename) and load of a million
// string keys and of a million-member sorted set, and the parent's pause when BGSAVE forks with
// a million and ten million keys. Counters: file bytes; the pause is the time
// BackgroundSnapshots::start_background_save takes in the parent. Compare with redis-server
// through bench/load.sh (persistence function).
//
//   build/bench/persistence_bench --benchmark_filter=Snapshot

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "persistence/background_snapshots.h"
#include "store/store.h"

namespace skelda::core {
namespace {

// Keys and values follow from i alone, so every call with the same n builds the same data: key:2
// holds value:15838, which is 2 * 7919.
std::unique_ptr<Store> strings(std::uint64_t n) {
    auto s = std::make_unique<Store>(StoreOptions{});
    for (std::uint64_t i = 0; i < n; ++i)
        s->set("key:" + std::to_string(i), "value:" + std::to_string(i * 7919));
    return s;
}

// Scores arrive out of order. With n at 1,000,000 they are all distinct, since 31 shares no factor
// with n: they climb in steps of 31 and then wrap, so i = 32259 gives 1,000,029 % 1,000,000 = 29.
std::unique_ptr<Store> sorted_set(std::uint64_t n) {
    auto s = std::make_unique<Store>(StoreOptions{});
    for (std::uint64_t i = 0; i < n; ++i)
        s->zadd("z", static_cast<double>(i * 31 % n), "member:" + std::to_string(i));
    return s;
}

// The process id keeps two concurrent runs apart. Within one run every benchmark gets the same
// path, so each removes the file when it is done.
std::string path() {
    return std::filesystem::temp_directory_path() / ("skelda-bench-" + std::to_string(::getpid()) + ".scsn");
}

// Only saves are timed here; load_from times the other direction. Each iteration writes to the
// same path.
void save_and_load(benchmark::State& state, Store& s) {
    const std::string p = path();
    for (auto _ : state) {
        if (!s.save_to_file(p, true)) state.SkipWithError("save failed");
    }
    // The size has to be read before the file is removed below.
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(p));
    std::filesystem::remove(p);
}

void BM_SnapshotSaveStrings(benchmark::State& state) {
    // Static, because the library may call a benchmark function more than once; the million keys
    // are built a single time, outside the timed loop.
    static auto s = strings(1'000'000);
    save_and_load(state, *s);
}
void BM_SnapshotSaveSortedSet(benchmark::State& state) {
    static auto s = sorted_set(1'000'000);
    save_and_load(state, *s);
}

void load_from(benchmark::State& state, Store& source) {
    const std::string p = path();
    source.save_to_file(p, true);
    for (auto _ : state) {
        // A fresh store per iteration makes each load start from empty. Its destruction at the end
        // of the body falls inside the timed loop as well.
        Store target{StoreOptions{}};
        std::ifstream in(p, std::ios::binary);
        const auto r = target.load(in);
        benchmark::DoNotOptimize(r.keys);
    }
    std::filesystem::remove(p);
}
void BM_SnapshotLoadStrings(benchmark::State& state) {
    static auto s = strings(1'000'000);
    load_from(state, *s);
}
void BM_SnapshotLoadSortedSet(benchmark::State& state) {
    static auto s = sorted_set(1'000'000);
    load_from(state, *s);
}

void BM_SnapshotForkPause(benchmark::State& state) {
    // Not static as in the other benchmarks, because the key count changes with range(0).
    auto s = strings(static_cast<std::uint64_t>(state.range(0)));
    const std::string p = path();
    BackgroundSnapshots children;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (children.start_background_save(*s, p, true) != BackgroundSaveStatus::started)
            state.SkipWithError("fork failed");
        const auto t1 = std::chrono::steady_clock::now();
        // Only the call itself is reported. The wait below comes after t1 and lets the child
        // finish, so no save is still running when the next iteration starts.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        while (!children.reap_background_save()) ::usleep(1000);
    }
    std::filesystem::remove(p);
}

BENCHMARK(BM_SnapshotSaveStrings)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotLoadStrings)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotSaveSortedSet)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SnapshotLoadSortedSet)->Unit(benchmark::kMillisecond)->Iterations(3);
// UseManualTime makes the library report what SetIterationTime was given; wall time would also
// count the wait for the child.
BENCHMARK(BM_SnapshotForkPause)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace skelda::core
