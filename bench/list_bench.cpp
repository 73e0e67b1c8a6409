// Lists through the Store at 1e5, 1e6 and 1e7 elements: bytes per element (the store's memory
// total, blob pool included) and the throughput of LPUSH, RPUSH, LPOP, RPOP, LINDEX and a 100-element LRANGE,
// for small integers and 16-byte strings, in the segmented form (pma:0) and the packed-memory-array
// form (pma:1); pushes of 100 values per command at either end; and one blob pool take and give.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/memory_resource.h"
#include "store/store.h"

namespace {

using skelda::core::EncodedStringView;
using skelda::core::Store;
using skelda::core::StoreOptions;

std::string element(std::uint64_t i, bool integers) {
    if (integers) return std::to_string(i % 1000);
    char buf[17];
    std::snprintf(buf, sizeof buf, "elem-%011llu", static_cast<unsigned long long>(i));
    return buf;
}

struct Loaded {
    std::unique_ptr<Store> store;
    std::uint64_t bytes = 0;
    Loaded(std::uint64_t n, bool integers, bool pma) {
        StoreOptions options;
        options.list_implementation =
            pma ? skelda::core::ListImplementation::pma : skelda::core::ListImplementation::segmented;
        store = std::make_unique<Store>(options);
        const std::uint64_t before = store->tracked_usage();
        std::vector<std::string> batch;
        std::vector<std::string_view> views;
        for (std::uint64_t i = 0; i < n; i += 1000) {
            batch.clear();
            for (std::uint64_t j = i; j < i + 1000 && j < n; ++j) batch.push_back(element(j, integers));
            views.assign(batch.begin(), batch.end());
            store->rpush("list", views, false);
        }
        bytes = store->tracked_usage() - before;
    }
};

// One loaded list per (size, kind), kept for the whole run: loading 1e7 elements takes seconds.
// They are never destroyed: the blob pool they return blobs to may be gone at exit.
Loaded& loaded(std::uint64_t n, bool integers, bool pma) {
    static Loaded* cache[3][2][2] = {};
    Loaded*& slot = cache[n > 1000000 ? 2 : n > 100000 ? 1 : 0][integers ? 1 : 0][pma ? 1 : 0];
    if (slot == nullptr) slot = new Loaded(n, integers, pma);
    return *slot;
}

void args(benchmark::internal::Benchmark* b) {
    for (const long n : {100000L, 1000000L, 10000000L}) {
        for (const long integers : {1L, 0L}) {
            for (const long pma : {0L, 1L}) b->Args({n, integers, pma});
        }
    }
    b->ArgNames({"elements", "integers", "pma"});
}

void BM_BytesPerElement(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        Loaded& l = loaded(n, state.range(1) != 0, state.range(2) != 0);
        benchmark::DoNotOptimize(l.bytes);
    }
    state.counters["bytes_per_element"] =
        static_cast<double>(loaded(n, state.range(1) != 0, state.range(2) != 0).bytes) /
        static_cast<double>(n);
}
BENCHMARK(BM_BytesPerElement)->Apply(args)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pushes, with the list cut back to its loaded size every 4,096 of them.
void BM_Lpush(benchmark::State& state) {
    Loaded& l = loaded(static_cast<std::uint64_t>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    const std::string v = element(7, state.range(1) != 0);
    const std::string_view views[] = {v};
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.store->lpush("list", views, false));
        if (++pushed == 4096) {
            // Back to the loaded size now and then, off the clock.
            state.PauseTiming();
            l.store->rpop("list", pushed);
            pushed = 0;
            state.ResumeTiming();
        }
    }
    l.store->rpop("list", pushed);
}
BENCHMARK(BM_Lpush)->Apply(args);

void BM_Rpush(benchmark::State& state) {
    Loaded& l = loaded(static_cast<std::uint64_t>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    const std::string v = element(7, state.range(1) != 0);
    const std::string_view views[] = {v};
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(l.store->rpush("list", views, false));
        if (++pushed == 4096) {
            // Back to the loaded size now and then, off the clock.
            state.PauseTiming();
            l.store->lpop("list", pushed);
            pushed = 0;
            state.ResumeTiming();
        }
    }
    l.store->lpop("list", pushed);
}
BENCHMARK(BM_Rpush)->Apply(args);

// Pushes of 100 values per command (as a pipelining client sends them), at the back or the front
// of a list of 1e5 elements, cut back to that size every 4,096 pushes, off the clock.
void BM_PushBatch100(benchmark::State& state) {
    const bool integers = state.range(0) != 0;
    const bool front = state.range(1) != 0;
    Loaded& l = loaded(100000, integers, false);
    std::vector<std::string> values;
    for (int i = 0; i < 100; ++i) values.push_back(element(static_cast<std::uint64_t>(1000 + i), integers));
    const std::vector<std::string_view> views(values.begin(), values.end());
    std::uint64_t pushed = 0;
    for (auto _ : state) {
        if (front) {
            benchmark::DoNotOptimize(l.store->lpush("list", views, false));
        } else {
            benchmark::DoNotOptimize(l.store->rpush("list", views, false));
        }
        if (++pushed == 4096) {
            state.PauseTiming();
            if (front) {
                l.store->rpop("list", pushed * 100);
            } else {
                l.store->lpop("list", pushed * 100);
            }
            pushed = 0;
            state.ResumeTiming();
        }
    }
    if (front) {
        l.store->rpop("list", pushed * 100);
    } else {
        l.store->lpop("list", pushed * 100);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_PushBatch100)->ArgsProduct({{1, 0}, {0, 1}})->ArgNames({"integers", "front"});

// One small blob taken and given back, its size walking 1 .. 1,024 bytes as a small collection
// that grows entry by entry does: the pool's class choice on both calls.
void BM_BlobPoolTakeGive(benchmark::State& state) {
    auto& pool = skelda::core::detail::blob_pool_resource();
    std::size_t n = 1;
    for (auto _ : state) {
        void* p = pool.allocate(n, 1);
        benchmark::DoNotOptimize(p);
        pool.deallocate(p, n, 1);
        n = n >= 1024 ? 1 : n + 13;
    }
}
BENCHMARK(BM_BlobPoolTakeGive);

// LPOP and an RPUSH of the popped value, as a pair: the list rotates and keeps its size.
void BM_LpopRpushPair(benchmark::State& state) {
    Loaded& l = loaded(static_cast<std::uint64_t>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    for (auto _ : state) {
        const auto v = l.store->lpop("list");
        const std::string_view views[] = {*v};
        l.store->rpush("list", views, false);
    }
}
BENCHMARK(BM_LpopRpushPair)->Apply(args);

// RPOP and an LPUSH of the popped value: the other end's pop and push.
void BM_RpopLpushPair(benchmark::State& state) {
    Loaded& l = loaded(static_cast<std::uint64_t>(state.range(0)), state.range(1) != 0, state.range(2) != 0);
    for (auto _ : state) {
        const auto v = l.store->rpop("list");
        const std::string_view views[] = {*v};
        l.store->lpush("list", views, false);
    }
}
BENCHMARK(BM_RpopLpushPair)->Apply(args);

void BM_Lindex(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    Loaded& l = loaded(n, state.range(1) != 0, state.range(2) != 0);
    std::mt19937_64 rng(1);
    std::string out;
    for (auto _ : state) {
        const auto v = l.store->lindex("list", static_cast<std::int64_t>(rng() % n));
        out.clear();
        v->append_to(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Lindex)->Apply(args);

void BM_Lrange100(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    Loaded& l = loaded(n, state.range(1) != 0, state.range(2) != 0);
    std::mt19937_64 rng(2);
    std::string out;
    for (auto _ : state) {
        const auto start = static_cast<std::int64_t>(rng() % (n - 100));
        out.clear();
        l.store->lrange_for_each(
            "list", start, start + 99, [](std::uint64_t) {},
            [&](const EncodedStringView& v) { v.append_to(out); });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_Lrange100)->Apply(args);

}  // namespace
