// Hash operations of the Store, in process: HSET / HGET / HDEL throughput and bytes per field for
// one hash of many fields and for many small hashes of 10 fields, and the tail latency of HSET on
// small hashes (key arena compaction and blob rebuilds show up there, not in the mean).
//
// Counters: bytes_per_field = growth of the Store's memory report / fields; p50_ns, p99_ns and
// max_ns of single HSET calls where measured.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "thread_cpu.h"

namespace skelda::core {
namespace {

std::vector<std::string> names(const char* prefix, std::uint64_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    std::shuffle(out.begin(), out.end(), std::mt19937_64(20261215));
    return out;
}

StoreOptions options_for(std::int64_t implementation) {
    StoreOptions o;
    o.hash_implementation = implementation == 1 ? HashImplementation::rt : HashImplementation::efficient;
    return o;
}

void set_latency_counters(benchmark::State& state, std::vector<std::uint64_t>& ns) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = static_cast<double>(ns[ns.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(ns[ns.size() * 99 / 100]);
    state.counters["max_ns"] = static_cast<double>(ns.back());
}

// One hash of range(0) fields (8-16 byte names, short values); arg 1: 0 efficient, 1 real-time.
void BM_HsetOneHash(benchmark::State& state) {
    const auto fields = names("field:", static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>(options_for(state.range(1)));
        const std::uint64_t before = store->memory_report().total;
        state.ResumeTiming();
        for (const auto& f : fields) store->hset("h", f, "value-1234");
        state.PauseTiming();
        state.counters["bytes_per_field"] =
            static_cast<double>(store->memory_report().total - before) / static_cast<double>(fields.size());
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
}
BENCHMARK(BM_HsetOneHash)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One full hash of 200,000 fields whose values are rewritten with alternating lengths, so dead
// bytes pile up in its storage and compaction runs: p50/p99/max of the single HSET calls.
void BM_HsetOverwriteOneHash(benchmark::State& state) {
    const auto fields = names("field:", 200000);
    std::vector<std::uint64_t> ns;
    std::string long_value, short_value;
    std::mt19937_64 rng(7);
    for (int i = 0; i < 120; ++i)
        long_value.push_back(static_cast<char>('!' + rng() % 90));  // incompressible
    short_value = long_value.substr(0, 40);
    for (auto _ : state) {
        state.PauseTiming();
        StoreOptions o;
        o.hash_compaction_knapsack = state.range(0) == 1;
        auto store = std::make_unique<Store>(o);
        for (const auto& f : fields) store->hset("h", f, short_value);
        ns.clear();
        ns.reserve(fields.size() * 10);
        state.ResumeTiming();
        for (int round = 0; round < 10; ++round) {
            const std::string& v = round % 2 == 0 ? long_value : short_value;
            for (const auto& f : fields) {
                const auto t0 = std::chrono::steady_clock::now();
                store->hset("h", f, v);
                ns.push_back(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::steady_clock::now() - t0)
                                                            .count()));
            }
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    set_latency_counters(state, ns);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size() * 10));
}
BENCHMARK(BM_HsetOverwriteOneHash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HgetOneHash(benchmark::State& state) {
    const auto fields = names("field:", static_cast<std::uint64_t>(state.range(0)));
    Store store(options_for(state.range(1)));
    for (const auto& f : fields) store.hset("h", f, "value-1234");
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.hget("h", fields[i]));
        if (++i == fields.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HgetOneHash)->Args({1000000, 0})->Args({1000000, 1});

void BM_HdelOneHash(benchmark::State& state) {
    const auto fields = names("field:", static_cast<std::uint64_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>(options_for(state.range(1)));
        for (const auto& f : fields) store->hset("h", f, "value-1234");
        state.ResumeTiming();
        for (const auto& f : fields) store->hdel("h", f);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fields.size()));
}
BENCHMARK(BM_HdelOneHash)
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// range(0) keys of 10 fields each, filled field by field in rounds (every HSET rebuilds a blob),
// then overwritten with values of another length; per-call latency of the second pass.
void BM_HsetSmallHashes(benchmark::State& state) {
    const std::uint64_t keys = static_cast<std::uint64_t>(state.range(0));
    const auto key_names = names("user:", keys);
    std::vector<std::uint64_t> ns;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>(StoreOptions{});
        const std::uint64_t before = store->memory_report().total;
        ns.clear();
        ns.reserve(keys * 10);
        state.ResumeTiming();
        for (int f = 0; f < 10; ++f) {
            const std::string field = "f" + std::to_string(f);
            for (const auto& k : key_names) store->hset(k, field, "value-1234");
        }
        state.PauseTiming();
        const double per = static_cast<double>(keys * 10);
        state.counters["bytes_per_field"] = static_cast<double>(store->memory_report().total - before) / per;
        // Where the bytes go: live and dead bytes of the key arena (keys and blobs), the arena's
        // blocks beyond both, and the rest (per-key columns and the key index).
        const auto& arena = store->keyspace().storage();
        state.counters["arena_live_per_field"] =
            static_cast<double>(arena.appended_bytes - arena.dead_bytes) / per;
        state.counters["arena_dead_per_field"] = static_cast<double>(arena.dead_bytes) / per;
        state.counters["arena_unused_per_field"] =
            static_cast<double>(arena.accounted_bytes - arena.appended_bytes) / per;
        state.ResumeTiming();
        for (int f = 0; f < 10; ++f) {
            const std::string field = "f" + std::to_string(f);
            for (const auto& k : key_names) {
                const auto t0 = std::chrono::steady_clock::now();
                store->hset(k, field, "a-longer-value-1234");
                ns.push_back(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            std::chrono::steady_clock::now() - t0)
                                                            .count()));
            }
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    set_latency_counters(state, ns);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys * 20));
}
BENCHMARK(BM_HsetSmallHashes)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// One hash grown to range(0) fields by batches of 1,000 HSETs, as a pipelined client grows it:
// thread CPU time per batch, worst and mean, and the field count before the worst batch. The first
// few thousand fields are the small form's (every field grows one blob); a column that doubles
// and copies shows up as one slow batch at the size where it doubles.
void BM_HsetGrowBatches(benchmark::State& state) {
    const std::uint64_t total = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t kBatch = 1000;
    std::uint64_t worst = 0, worst_at = 0, sum = 0, batches = 0;
    std::string field;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = std::make_unique<Store>(StoreOptions{});
        state.ResumeTiming();
        for (std::uint64_t base = 0; base < total; base += kBatch) {
            const std::uint64_t t0 = bench::thread_cpu_ns();
            for (std::uint64_t i = base; i < base + kBatch && i < total; ++i) {
                field = "f" + std::to_string(i);
                store->hset("growth:h", field, "v");
            }
            const std::uint64_t took = bench::thread_cpu_ns() - t0;
            sum += took;
            ++batches;
            if (took > worst) {
                worst = took;
                worst_at = base;
            }
        }
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["worst_batch_us"] = static_cast<double>(worst) / 1000.0;
    state.counters["worst_at"] = static_cast<double>(worst_at);
    state.counters["mean_batch_us"] = batches == 0 ? 0.0 : static_cast<double>(sum) / 1000.0 / batches;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_HsetGrowBatches)->Arg(20000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HgetSmallHashes(benchmark::State& state) {
    const std::uint64_t keys = static_cast<std::uint64_t>(state.range(0));
    const auto key_names = names("user:", keys);
    Store store(StoreOptions{});
    const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"f0", "v"}, {"f1", "v"}, {"f2", "v"}, {"f3", "v"}, {"f4", "v"},
        {"f5", "v"}, {"f6", "v"}, {"f7", "v"}, {"f8", "v"}, {"f9", "v"}};
    for (const auto& k : key_names) store.hset_many(k, pairs);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.hget(key_names[i], "f7"));
        if (++i == key_names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HgetSmallHashes)->Arg(1000000);

}  // namespace
}  // namespace skelda::core
