// Sets through the Store: bytes per member at a million members (integers and 16-byte strings)
// and the throughput of SADD, SISMEMBER, SREM and SPOP at that size; SINTER of two 100,000-member
// sets.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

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

}  // namespace
