// Store throughput and footprint at a million keys: SET, GET and EXPIRE per
// operation, bytes per key after loading, classic against real-time key
// index, and active expiry cost per expired key. Keys are "key:N"; values are
// 16-byte texts, integers or dashed UUIDs.
//
//   build/bench/store_bench --benchmark_filter=Store

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "thread_cpu.h"

namespace skelda::core {
namespace {

constexpr std::uint64_t kKeys = 1'000'000;

enum ValueKind : int { kText = 0, kInteger = 1, kUuid = 2 };

std::string value_for(int kind, std::uint64_t i) {
    switch (kind) {
        case kInteger: return std::to_string(1'000'000'000ull + i * 7919);
        case kUuid: {
            static const char* hex = "0123456789abcdef";
            std::string u(36, '-');
            std::uint64_t x = i * 0x9e3779b97f4a7c15ull + 1;
            for (std::size_t p = 0; p < 36; ++p) {
                if (p == 8 || p == 13 || p == 18 || p == 23) continue;
                x ^= x >> 13;
                x *= 0xff51afd7ed558ccdull;
                u[p] = hex[x & 15];
            }
            return u;
        }
        default: {
            std::string v = "value-" + std::to_string(i);
            v.resize(16, '.');
            return v;
        }
    }
}

std::vector<std::string> make_keys(std::uint64_t n) {
    std::vector<std::string> keys;
    keys.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) keys.push_back("key:" + std::to_string(i));
    return keys;
}

const std::vector<std::string>& keys() {
    static const std::vector<std::string> k = make_keys(kKeys);
    return k;
}

StoreOptions options_for(bool real_time) {
    StoreOptions o;
    o.real_time = real_time;
    if (real_time) {
        o.hash_implementation = HashImplementation::rt;
        o.rt_hash_index_bytes = 128u << 20;  // the default 16 MiB holds far fewer keys
    }
    return o;
}

std::unique_ptr<Store> loaded_store(bool real_time, int kind) {
    auto store = std::make_unique<Store>(options_for(real_time));
    for (std::uint64_t i = 0; i < kKeys; ++i) store->set(keys()[i], value_for(kind, i));
    return store;
}

const char* index_name(bool rt) { return rt ? "realtime" : "classic"; }
const char* kind_name(int kind) { return kind == kInteger ? "int" : kind == kUuid ? "uuid" : "text16"; }

void label(benchmark::State& state, bool rt, int kind) {
    state.SetLabel(std::string(index_name(rt)) + "/" + kind_name(kind));
}

// Loading a million keys; reports the store's bytes per key.
void BM_StoreLoad(benchmark::State& state) {
    const bool rt = state.range(0) != 0;
    const int kind = static_cast<int>(state.range(1));
    std::vector<std::string> values;
    values.reserve(kKeys);
    for (std::uint64_t i = 0; i < kKeys; ++i) values.push_back(value_for(kind, i));
    double bytes_per_key = 0;
    for (auto _ : state) {
        Store store(options_for(rt));
        for (std::uint64_t i = 0; i < kKeys; ++i) store.set(keys()[i], values[i]);
        state.PauseTiming();
        const MemoryReport r = store.memory_report();
        const std::uint64_t pools = r.realtime_hash_index_pool_bytes;  // not the keys' own cost
        bytes_per_key = static_cast<double>(r.total - pools) / static_cast<double>(kKeys);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
    state.counters["bytes_per_key"] = bytes_per_key;
    label(state, rt, kind);
}

void BM_StoreSetExisting(benchmark::State& state) {
    const bool rt = state.range(0) != 0;
    const int kind = static_cast<int>(state.range(1));
    auto store = loaded_store(rt, kind);
    std::vector<std::string> values;
    for (std::uint64_t i = 0; i < 4096; ++i) values.push_back(value_for(kind, i + 17));
    std::uint64_t i = 0;
    for (auto _ : state) {
        store->set(keys()[(i * 7919) % kKeys], values[i & 4095]);
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    label(state, rt, kind);
}

void BM_StoreGet(benchmark::State& state) {
    const bool rt = state.range(0) != 0;
    const int kind = static_cast<int>(state.range(1));
    auto store = loaded_store(rt, kind);
    std::string out;
    std::uint64_t i = 0;
    for (auto _ : state) {
        const auto v = store->get(keys()[(i * 7919) % kKeys]);
        out.clear();
        v->append_to(out);  // the decode a reply does
        benchmark::DoNotOptimize(out.data());
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    label(state, rt, kind);
}

void BM_StoreExpire(benchmark::State& state) {
    const bool rt = state.range(0) != 0;
    auto store = loaded_store(rt, kText);
    const std::uint64_t now = store->now_ms();
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::uint64_t k = (i * 7919) % kKeys;
        store->expire_at_ms(keys()[k], now + 3'600'000 + (i & 65535), now, 0);
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["keys_with_expiry"] = static_cast<double>(store->ttl().size());
    label(state, rt, kText);
}

// Active expiry of a million due keys, in calls of 1000 as the server loop makes them.
void BM_StoreActiveExpire(benchmark::State& state) {
    const bool rt = state.range(0) != 0;
    std::uint64_t expired = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = loaded_store(rt, kText);
        for (std::uint64_t i = 0; i < kKeys; ++i) store->expire_at_ms(keys()[i], 1000 + i % 5000, 0, 0);
        state.ResumeTiming();
        while (const std::uint64_t n = store->active_expire(10'000, 1000)) expired += n;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(expired));  // items/s = expired keys per second
    label(state, rt, kText);
}

void index_and_kind(benchmark::internal::Benchmark* b) {
    for (int rt : {0, 1})
        for (int kind : {kText, kInteger, kUuid}) b->Args({rt, kind});
}

double thread_cpu_us() { return static_cast<double>(bench::thread_cpu_ns()) / 1e3; }

// The largest single SET while the store grows by `writes` SETs of `value_bytes`, one in every
// `new_every` a new key and the others overwrites of random earlier keys. After each SET runs what
// the server loop runs between requests. Counters: the largest and the 99.99th percentile time of
// one SET and the largest loop step after it, in microseconds of the thread's CPU time (a shared
// machine's preemption is not the store's). Arg: real-time index.
void growth_latency(benchmark::State& state, std::uint64_t value_bytes, std::uint64_t writes,
                    std::uint64_t new_every) {
    const std::string value(value_bytes, 'v');
    for (auto _ : state) {
        Store store(options_for(state.range(0) != 0));
        std::mt19937_64 rng(1);
        std::vector<double> set_us, step_us;
        set_us.reserve(writes);
        step_us.reserve(writes);
        std::uint64_t created = 0;
        for (std::uint64_t n = 0; n < writes; ++n) {
            const std::uint64_t k = n % new_every == 0 ? created++ : rng() % created;
            const std::string key = "key:" + std::to_string(k);
            const double t0 = thread_cpu_us();
            store.set(key, value);
            const double t1 = thread_cpu_us();
            store.keyspace().run_maintenance(kLoopMaintenanceBytes);
            store.keyspace().prepare_next_block();
            const double t2 = thread_cpu_us();
            set_us.push_back(t1 - t0);
            step_us.push_back(t2 - t1);
        }
        std::sort(set_us.begin(), set_us.end());
        std::sort(step_us.begin(), step_us.end());
        state.counters["set_max_us"] = set_us.back();
        state.counters["set_p9999_us"] = set_us[set_us.size() * 9999 / 10000];
        state.counters["loop_step_max_us"] = step_us.back();
        state.counters["arena_MiB"] =
            static_cast<double>(store.keyspace().storage().accounted_bytes) / (1 << 20);
        state.counters["keys"] = static_cast<double>(created);
    }
}

// A number from the environment, or the fallback when the variable is unset.
double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtod(v, nullptr) : fallback;
}

// 4 KiB values, a new key then two overwrites, until SKELDA_GROWTH_GIB (default 2) GiB of values
// were written (at 2 GiB about 0.7 GiB live at the end).
void BM_StoreGrowthSetLatency(benchmark::State& state) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(env_number("SKELDA_GROWTH_GIB", 2)) << 30;
    growth_latency(state, 4096, bytes / 4096, 3);
}

// Four million new keys of 16-byte values: the per-key columns grow through millions of ids.
void BM_StoreKeyCreationLatency(benchmark::State& state) { growth_latency(state, 16, 4u << 20, 1); }

// The machine's own pauses, on the clock the growth runs read: a loop that only reads the thread's
// CPU clock (Arg 0), or between reads also makes 16 random reads and writes in a buffer of
// SKELDA_STALL_GIB GiB (default 1) touched beforehand (Arg 1), for SKELDA_STALL_SECONDS (default 10).
// Counters: the gaps between two reads above 250 us and above 1 ms, and the largest. A virtual
// machine that stops its guest now and then shows it here, and no SET can be steadier than this.
void BM_MachineStall(benchmark::State& state) {
    const bool walk = state.range(0) != 0;
    const std::uint64_t words =
        walk ? static_cast<std::uint64_t>(env_number("SKELDA_STALL_GIB", 1)) << 27 : 1;
    const double seconds = env_number("SKELDA_STALL_SECONDS", 10);
    for (auto _ : state) {
        std::vector<std::uint64_t> buffer(words, 1);
        std::mt19937_64 rng(1);
        std::uint64_t over_250 = 0, over_1000 = 0, sum = 0;
        double largest = 0;
        double last = thread_cpu_us();
        const double end = last + seconds * 1e6;
        while (last < end) {
            if (walk) {
                for (int i = 0; i < 16; ++i) {
                    std::uint64_t& w = buffer[static_cast<std::uint64_t>(
                        (static_cast<unsigned __int128>(rng()) * words) >> 64)];
                    sum += w;
                    w = sum;
                }
            }
            const double now = thread_cpu_us();
            const double gap = now - last;
            last = now;
            over_250 += gap > 250;
            over_1000 += gap > 1000;
            largest = std::max(largest, gap);
        }
        benchmark::DoNotOptimize(sum);
        state.counters["gaps_over_250us"] = static_cast<double>(over_250);
        state.counters["gaps_over_1ms"] = static_cast<double>(over_1000);
        state.counters["gap_max_us"] = largest;
        state.counters["buffer_MiB"] = walk ? static_cast<double>(words >> 17) : 0;
    }
}

BENCHMARK(BM_StoreLoad)->Apply(index_and_kind)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreSetExisting)->Apply(index_and_kind);
BENCHMARK(BM_StoreGet)->Apply(index_and_kind);
BENCHMARK(BM_StoreExpire)->Arg(0)->Arg(1);
BENCHMARK(BM_StoreActiveExpire)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreGrowthSetLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StoreKeyCreationLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MachineStall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace skelda::core

BENCHMARK_MAIN();
