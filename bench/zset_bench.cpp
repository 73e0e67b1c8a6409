// Sorted-set value: memory per member at a million members and the throughput of the hot
// operations (add, score, rank, range).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "types/zset/zset.h"

namespace {

using skelda::core::ZSet;
using skelda::core::ZSetOptions;

const ZSetOptions& options() {
    static const ZSetOptions o = [] {
        ZSetOptions x;
        x.listpack_max_entries = 32;
        return x;
    }();
    return o;
}

std::string member_text(std::uint64_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(i));
    return buf;
}

void BM_BytesPerMember(benchmark::State& state) {
    const bool fractional = state.range(0) != 0;
    const std::uint64_t n = 1000000;
    for (auto _ : state) {
        ZSet z(&options());
        for (std::uint64_t i = 0; i < n; ++i) {
            const double score = fractional ? static_cast<double>(i) + 0.5 : static_cast<double>(i % 30000);
            z.add(score, member_text(i), &options());
        }
        const auto stats = z.memory_stats(&options());
        state.counters["bytes_per_member"] =
            static_cast<double>(stats.total_allocated_bytes) / static_cast<double>(n);
        state.counters["score_width"] = stats.score_width;
        z.compact(0);
        const auto compacted = z.memory_stats(&options());
        state.counters["bytes_per_member_compacted"] =
            static_cast<double>(compacted.total_allocated_bytes) / static_cast<double>(n);
        benchmark::DoNotOptimize(z.size());
    }
}
BENCHMARK(BM_BytesPerMember)
    ->Arg(1)
    ->Arg(0)
    ->ArgNames({"double_scores"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct Loaded {
    ZSet z{&options()};
    std::vector<std::string> members;
    explicit Loaded(std::uint64_t n) {
        members.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i) {
            members.push_back(member_text(i * 7919 % n));
            z.add(static_cast<double>(i % 1000), members.back(), &options());
        }
    }
};

Loaded& loaded() {
    static Loaded l(100000);
    return l;
}

void BM_ZAddRescore(benchmark::State& state) {
    Loaded& l = loaded();
    std::mt19937_64 rng(1);
    for (auto _ : state) {
        const auto& m = l.members[rng() % l.members.size()];
        benchmark::DoNotOptimize(l.z.add(static_cast<double>(rng() % 1000), m, {}, &options()));
    }
}
BENCHMARK(BM_ZAddRescore);

void BM_ZAddNewAndRemove(benchmark::State& state) {
    Loaded& l = loaded();
    std::uint64_t i = 0;
    for (auto _ : state) {
        const std::string m = "new-" + std::to_string(i++ % 1024);
        l.z.add(static_cast<double>(i % 1000), m, &options());
        l.z.remove(m);
    }
}
BENCHMARK(BM_ZAddNewAndRemove);

void BM_ZScore(benchmark::State& state) {
    Loaded& l = loaded();
    std::mt19937_64 rng(2);
    for (auto _ : state) benchmark::DoNotOptimize(l.z.score(l.members[rng() % l.members.size()]));
}
BENCHMARK(BM_ZScore);

void BM_ZRank(benchmark::State& state) {
    Loaded& l = loaded();
    std::mt19937_64 rng(3);
    for (auto _ : state) benchmark::DoNotOptimize(l.z.rank(l.members[rng() % l.members.size()]));
}
BENCHMARK(BM_ZRank);

void BM_ZRange10(benchmark::State& state) {
    Loaded& l = loaded();
    std::mt19937_64 rng(4);
    std::uint64_t sum = 0;
    for (auto _ : state) {
        const auto start = static_cast<std::int64_t>(rng() % (l.members.size() - 10));
        const auto b = l.z.range_bounds(start, start + 9);
        l.z.for_range_values(
            b, [&](std::string_view m, double s) { sum += m.size() + static_cast<std::uint64_t>(s); });
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ZRange10);

}  // namespace

BENCHMARK_MAIN();
