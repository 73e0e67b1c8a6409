// Sets through the Store: bytes per member at a million members (integers and 16-byte strings)
// and the throughput of SADD, SISMEMBER, SREM and SPOP at that size; SINTER of two 100,000-member
// sets; the thread CPU time of batches of 1,000 SADDs growing one set to three million members and
// of 1,000 SPOPs draining it (worst and mean batch); the same for 3 and 10 million members with
// what the server loop does between passes (giving freed index mappings back) timed apart.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/table_array.h"
#include "store/store.h"
#include "thread_cpu.h"

namespace {

using skelda::core::Store;
using skelda::core::StoreOptions;

constexpr std::uint64_t kMembers = 1000000;

// Integers as text ("1234567") or 16-byte strings ("member:00001234").
std::string member(std::uint64_t i, bool strings) {
    char buf[32];
    if (strings) {
        std::snprintf(buf, sizeof buf, "member:%09llu", static_cast<unsigned long long>(i));
    } else {
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(i + 1000000));
    }
    return buf;
}

std::vector<std::string> members(std::uint64_t n, bool strings) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(member(i, strings));
    std::shuffle(out.begin(), out.end(), std::mt19937_64(42));
    return out;
}

void fill(Store& store, std::string_view key, const std::vector<std::string>& all) {
    for (const std::string& m : all) {
        const std::string_view v = m;
        store.sadd(key, std::span<const std::string_view>(&v, 1));
    }
}

void BM_SaddBytesPerMember(benchmark::State& state) {
    const bool strings = state.range(0) != 0;
    const std::vector<std::string> all = members(kMembers, strings);
    for (auto _ : state) {
        Store store(StoreOptions{});
        const std::uint64_t before = store.tracked_usage();
        fill(store, "k", all);
        state.counters["bytes_per_member"] =
            static_cast<double>(store.tracked_usage() - before) / static_cast<double>(kMembers);
        state.counters["sadd_per_s"] =
            benchmark::Counter(static_cast<double>(kMembers), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_SaddBytesPerMember)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"strings"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_Sismember(benchmark::State& state) {
    const bool strings = state.range(0) != 0;
    const std::vector<std::string> all = members(kMembers, strings);
    Store store(StoreOptions{});
    fill(store, "k", all);
    std::uint64_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.sismember("k", all[i]));
        i = i + 1 == all.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sismember)->Arg(0)->Arg(1)->ArgNames({"strings"});

void BM_SremThenSadd(benchmark::State& state) {
    const bool strings = state.range(0) != 0;
    const std::vector<std::string> all = members(kMembers, strings);
    Store store(StoreOptions{});
    fill(store, "k", all);
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::string_view v = all[i];
        benchmark::DoNotOptimize(store.srem("k", std::span<const std::string_view>(&v, 1)));
        benchmark::DoNotOptimize(store.sadd("k", std::span<const std::string_view>(&v, 1)));
        i = i + 1 == all.size() ? 0 : i + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_SremThenSadd)->Arg(0)->Arg(1)->ArgNames({"strings"});

void BM_Spop(benchmark::State& state) {
    const bool strings = state.range(0) != 0;
    const std::vector<std::string> all = members(kMembers, strings);
    Store store(StoreOptions{});
    fill(store, "k", all);
    for (auto _ : state) {
        auto popped = store.spop("k");
        if (!popped) {
            state.PauseTiming();
            fill(store, "k", all);
            state.ResumeTiming();
            continue;
        }
        benchmark::DoNotOptimize(popped);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Spop)->Arg(0)->Arg(1)->ArgNames({"strings"})->Iterations(500000);

void BM_Sinter(benchmark::State& state) {
    Store store(StoreOptions{});
    std::vector<std::string> a, b;
    for (std::uint64_t i = 0; i < 100000; ++i) {
        a.push_back(member(i, true));
        b.push_back(member(i + 50000, true));  // half of each set is shared
    }
    fill(store, "a", a);
    fill(store, "b", b);
    const std::string_view keys[] = {"a", "b"};
    for (auto _ : state) benchmark::DoNotOptimize(store.sinter(keys));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100000);
}
BENCHMARK(BM_Sinter)->Unit(benchmark::kMillisecond);

double thread_cpu_ms() { return static_cast<double>(skelda::core::bench::thread_cpu_ns()) / 1e6; }

void BM_GrowThenDrainBatches(benchmark::State& state) {
    constexpr std::uint64_t kTotal = 3000000;
    constexpr std::uint64_t kBatch = 1000;
    for (auto _ : state) {
        Store store(StoreOptions{});
        double worst_add = 0, sum_add = 0, worst_pop = 0, sum_pop = 0;
        std::uint64_t worst_add_at = 0, worst_pop_at = 0;
        std::string m;
        for (std::uint64_t done = 0; done < kTotal; done += kBatch) {
            const double t0 = thread_cpu_ms();
            for (std::uint64_t i = done; i < done + kBatch; ++i) {
                m = member(i, true);
                const std::string_view v = m;
                store.sadd("k", std::span<const std::string_view>(&v, 1));
            }
            const double dt = thread_cpu_ms() - t0;
            sum_add += dt;
            if (dt > worst_add) {
                worst_add = dt;
                worst_add_at = done;
            }
        }
        for (std::uint64_t left = kTotal; left > 0; left -= kBatch) {
            const double t0 = thread_cpu_ms();
            for (std::uint64_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(store.spop("k"));
            const double dt = thread_cpu_ms() - t0;
            sum_pop += dt;
            if (dt > worst_pop) {
                worst_pop = dt;
                worst_pop_at = left;
            }
        }
        const double batches = static_cast<double>(kTotal / kBatch);
        state.counters["sadd_worst_ms"] = worst_add;
        state.counters["sadd_worst_at"] = static_cast<double>(worst_add_at);
        state.counters["sadd_mean_ms"] = sum_add / batches;
        state.counters["spop_worst_ms"] = worst_pop;
        state.counters["spop_worst_at"] = static_cast<double>(worst_pop_at);
        state.counters["spop_mean_ms"] = sum_pop / batches;
    }
}
BENCHMARK(BM_GrowThenDrainBatches)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GrowThenDrainBatchesWithLoopTurns(benchmark::State& state) {
    const auto total = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t kBatch = 1000;
    auto loop_turn = [](double& worst, double& sum) {
        const double t0 = thread_cpu_ms();
        skelda::core::detail::release_retired_mappings(skelda::core::detail::kLoopRetiredReleaseBytes);
        const double dt = thread_cpu_ms() - t0;
        sum += dt;
        worst = std::max(worst, dt);
    };
    for (auto _ : state) {
        Store store(StoreOptions{});
        double worst_add = 0, sum_add = 0, worst_pop = 0, sum_pop = 0, worst_turn = 0, sum_turn = 0;
        std::uint64_t worst_pop_at = 0;
        std::string m;
        for (std::uint64_t done = 0; done < total; done += kBatch) {
            const double t0 = thread_cpu_ms();
            for (std::uint64_t i = done; i < done + kBatch; ++i) {
                m = member(i, true);
                const std::string_view v = m;
                store.sadd("k", std::span<const std::string_view>(&v, 1));
            }
            const double dt = thread_cpu_ms() - t0;
            sum_add += dt;
            worst_add = std::max(worst_add, dt);
            loop_turn(worst_turn, sum_turn);
        }
        for (std::uint64_t left = total; left > 0; left -= kBatch) {
            const double t0 = thread_cpu_ms();
            for (std::uint64_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(store.spop("k"));
            const double dt = thread_cpu_ms() - t0;
            sum_pop += dt;
            if (dt > worst_pop) {
                worst_pop = dt;
                worst_pop_at = left;
            }
            loop_turn(worst_turn, sum_turn);
        }
        const double batches = static_cast<double>(total / kBatch);
        state.counters["sadd_worst_ms"] = worst_add;
        state.counters["sadd_mean_ms"] = sum_add / batches;
        state.counters["spop_worst_ms"] = worst_pop;
        state.counters["spop_worst_at"] = static_cast<double>(worst_pop_at);
        state.counters["spop_mean_ms"] = sum_pop / batches;
        state.counters["turn_worst_ms"] = worst_turn;
        state.counters["turn_mean_ms"] = sum_turn / (2 * batches);
    }
}
BENCHMARK(BM_GrowThenDrainBatchesWithLoopTurns)
    ->Arg(3000000)
    ->Arg(10000000)
    ->ArgNames({"members"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
