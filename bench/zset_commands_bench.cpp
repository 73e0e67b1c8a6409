// Sorted-set commands through the execution frame (parsing excluded): the per-request cost of a
// write and of the range replies, over sets of several sizes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "command/command.h"
#include "command/execute.h"
#include "store/store.h"

namespace skelda::core {
namespace {

// A store holding the sorted set "k" of n members "member:<i>" with score i.
struct Fixture {
    explicit Fixture(std::int64_t n) : store(StoreOptions{}) {
        for (std::int64_t i = 0; i < n; ++i)
            store.zadd("k", static_cast<double>(i), "member:" + std::to_string(i));
    }
    Store store;
    std::string out;
};

// Parses the request once; the views point into `owned`, which the caller keeps alive.
Command parsed(const std::vector<std::string>& owned, std::vector<std::string_view>& views) {
    views.assign(owned.begin(), owned.end());
    const CommandParseResult r = parse_command(views);
    if (!r.ok) throw std::runtime_error(r.error);
    return r.command;
}

void run(benchmark::State& state, Fixture& f, const Command& command) {
    for (auto _ : state) {
        f.out.clear();
        execute_command_into(f.store, command, f.out, CommandExecutionOptions{});
        benchmark::DoNotOptimize(f.out.data());
    }
}

void BM_ZaddRescore(benchmark::State& state) {
    Fixture f(state.range(0));
    const std::vector<std::string> request = {"ZADD", "k", "0", "member:0"};
    std::vector<std::string_view> views;
    std::vector<std::string> scores;
    for (int i = 0; i < 1024; ++i) scores.push_back(std::to_string(i * 7 % 1000 + 0.5));
    std::size_t i = 0;
    std::vector<std::string> owned = request;
    for (auto _ : state) {
        owned[2] = scores[i++ & 1023];
        const Command command = parsed(owned, views);
        f.out.clear();
        execute_command_into(f.store, command, f.out, CommandExecutionOptions{});
        benchmark::DoNotOptimize(f.out.data());
    }
}
BENCHMARK(BM_ZaddRescore)->Arg(16)->Arg(10'000)->Arg(1'000'000);

// ZADD with flags and four pairs: the option scan and the pair parse weigh more than in the
// one-pair form above.
void BM_ZaddFlagsFourPairs(benchmark::State& state) {
    Fixture f(state.range(0));
    std::vector<std::string> owned = {"ZADD", "k",        "XX", "GT",       "CH", "0",       "member:0",
                                      "0",    "member:1", "0",  "member:2", "0",  "member:3"};
    std::vector<std::string_view> views;
    std::vector<std::string> scores;
    for (int i = 0; i < 1024; ++i) scores.push_back(std::to_string(i * 7 % 1000 + 0.5));
    std::size_t i = 0;
    for (auto _ : state) {
        for (std::size_t p = 5; p < owned.size(); p += 2) owned[p] = scores[i++ & 1023];
        const Command command = parsed(owned, views);
        f.out.clear();
        execute_command_into(f.store, command, f.out, CommandExecutionOptions{});
        benchmark::DoNotOptimize(f.out.data());
    }
}
BENCHMARK(BM_ZaddFlagsFourPairs)->Arg(16)->Arg(10'000);

void BM_Zscore(benchmark::State& state) {
    Fixture f(state.range(0));
    const std::vector<std::string> owned = {"ZSCORE", "k", "member:7"};
    std::vector<std::string_view> views;
    run(state, f, parsed(owned, views));
}
BENCHMARK(BM_Zscore)->Arg(16)->Arg(10'000)->Arg(1'000'000);

void BM_ZrangeWithscores100(benchmark::State& state) {
    Fixture f(state.range(0));
    const std::vector<std::string> owned = {"ZRANGE", "k", "5", "104", "WITHSCORES"};
    std::vector<std::string_view> views;
    run(state, f, parsed(owned, views));
}
BENCHMARK(BM_ZrangeWithscores100)->Arg(200)->Arg(10'000)->Arg(1'000'000);

void BM_ZrangeByScoreLimit10(benchmark::State& state) {
    Fixture f(state.range(0));
    const std::vector<std::string> owned = {"ZRANGEBYSCORE", "k", "(100", "+inf", "LIMIT", "0", "10"};
    std::vector<std::string_view> views;
    run(state, f, parsed(owned, views));
}
BENCHMARK(BM_ZrangeByScoreLimit10)->Arg(200)->Arg(10'000)->Arg(1'000'000);

// ZPOPMIN / ZPOPMAX of one member from a set of n distinct members added in random order with
// random scores;
// the popped members are added back off the clock whenever a quarter of the set (at most 65,536)
// is gone, so every pop sees a set of n to 3n/4 members.
void BM_ZpopOne(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    const bool from_max = state.range(1) != 0;
    Store store{StoreOptions{}};
    std::mt19937_64 rng(42);
    std::vector<std::pair<double, std::string>> sorted;
    sorted.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        sorted.emplace_back(std::uniform_real_distribution<double>(0, 1e6)(rng),
                            "member:" + std::to_string(i * 2'654'435'761ULL % 10'000'000'000ULL));
    for (const auto& [score, member] : sorted) store.zadd("k", score, member);
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string> owned = {from_max ? "ZPOPMAX" : "ZPOPMIN", "k"};
    std::vector<std::string_view> views;
    const Command command = parsed(owned, views);
    const std::uint64_t refill_every = std::min<std::uint64_t>(65'536, n / 4);
    std::uint64_t popped = 0;
    std::string out;
    for (auto _ : state) {
        out.clear();
        execute_command_into(store, command, out, CommandExecutionOptions{});
        benchmark::DoNotOptimize(out.data());
        if (++popped == refill_every) {
            state.PauseTiming();
            for (std::uint64_t i = 0; i < popped; ++i) {
                const auto& [score, member] = from_max ? sorted[sorted.size() - 1 - i] : sorted[i];
                store.zadd("k", score, member);
            }
            popped = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ZpopOne)
    ->Args({10'000, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->ArgNames({"members", "from_max"});

}  // namespace
}  // namespace skelda::core

BENCHMARK_MAIN();
