// Sorted-set value: memory per member at a million members, the throughput of the hot
// operations (add, score, rank, range), and the worst batch of 1,000 ZADDs growing one set and of
// 1,000 ZPOPMINs draining it again through the store; ZREM + ZADD pairs while the member arena
// is being compacted in steps.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "types/zset/zset.h"
#include "compaction_churn.h"
#include "thread_cpu.h"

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
    char buf[24];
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

// The same walk reading every member's bytes, as a reply that copies them does.
void BM_ZRange10Bytes(benchmark::State& state) {
    Loaded& l = loaded();
    std::mt19937_64 rng(4);
    std::uint64_t sum = 0;
    for (auto _ : state) {
        const auto start = static_cast<std::int64_t>(rng() % (l.members.size() - 10));
        const auto b = l.z.range_bounds(start, start + 9);
        l.z.for_range_values(b, [&](std::string_view m, double s) {
            sum += static_cast<unsigned char>(m.back()) + static_cast<std::uint64_t>(s);
        });
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ZRange10Bytes);

// One sorted set grown to range(0) members ("m<i>" with score i) by batches of 1,000 ZADDs, then
// drained by batches of 1,000 ZPOPMINs, as a pipelined client does: thread CPU time per batch,
// worst and mean, and the member count before the worst batch. A per-member table that doubles
// and copies, or an arena rewritten in one go, shows up as one slow batch. Run it with the
// server's locked memory (an LD_PRELOAD that calls mlockall) to see page faulting as the server
// sees it.
void BM_ZAddThenZPopMinBatches(benchmark::State& state) {
    using skelda::core::Store;
    using skelda::core::StoreOptions;
    const std::uint64_t total = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t kBatch = 1000;
    std::uint64_t worst_add = 0, worst_add_at = 0, sum_add = 0;
    std::uint64_t worst_pop = 0, worst_pop_at = 0, sum_pop = 0;
    std::string m;
    for (auto _ : state) {
        auto store = std::make_unique<Store>(StoreOptions{});
        for (std::uint64_t base = 0; base < total; base += kBatch) {
            const std::uint64_t t0 = skelda::core::bench::thread_cpu_ns();
            for (std::uint64_t i = base; i < base + kBatch && i < total; ++i) {
                m = "m" + std::to_string(i);
                store->zadd("growth:z", static_cast<double>(i), m);
            }
            const std::uint64_t took = skelda::core::bench::thread_cpu_ns() - t0;
            sum_add += took;
            if (took > worst_add) {
                worst_add = took;
                worst_add_at = base;
            }
        }
        for (std::uint64_t left = total; left > 0; left -= std::min(left, kBatch)) {
            const std::uint64_t t0 = skelda::core::bench::thread_cpu_ns();
            for (std::uint64_t i = 0; i < kBatch && i < left; ++i)
                benchmark::DoNotOptimize(store->zpop("growth:z", 1, false));
            const std::uint64_t took = skelda::core::bench::thread_cpu_ns() - t0;
            sum_pop += took;
            if (took > worst_pop) {
                worst_pop = took;
                worst_pop_at = left;
            }
        }
        store.reset();
    }
    const double batches = static_cast<double>((total + kBatch - 1) / kBatch * state.iterations());
    state.counters["zadd_worst_ms"] = static_cast<double>(worst_add) / 1e6;
    state.counters["zadd_worst_at"] = static_cast<double>(worst_add_at);
    state.counters["zadd_mean_ms"] = static_cast<double>(sum_add) / 1e6 / batches;
    state.counters["zpop_worst_ms"] = static_cast<double>(worst_pop) / 1e6;
    state.counters["zpop_worst_at"] = static_cast<double>(worst_pop_at);
    state.counters["zpop_mean_ms"] = static_cast<double>(sum_pop) / 1e6 / batches;
}
BENCHMARK(BM_ZAddThenZPopMinBatches)->Arg(3000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A set of range(0) members with 16-bit scores, then ZADDs that each need a wider score: the
// first fractional score, then 1,000 more to members spread over the set (each may widen another
// part of the score column and of the score index), then 1,000 to members chosen at random. Thread
// CPU time of the first add, the worst single add and each batch of 1,000. Storing a set's scores
// at one width shows up as one add that rewrites every member's score and record.
void BM_ZAddWidening(benchmark::State& state) {
    const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t first = 0, worst = 0, spread = 0, random = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto z = std::make_unique<ZSet>(&options());
        for (std::uint64_t i = 0; i < n; ++i) z->add(static_cast<double>(i % 30000), member_text(i), &options());
        // As the idle server loop would, finish the member index's rebuild left by the growth.
        while (skelda::core::detail::drain_idle_member_indexes(1u << 20)) {
        }
        state.ResumeTiming();
        std::mt19937_64 rng(5);
        auto timed = [&](double score, const std::string& m) {
            const std::uint64_t t0 = skelda::core::bench::thread_cpu_ns();
            z->add(score, m, {}, &options());
            const std::uint64_t took = skelda::core::bench::thread_cpu_ns() - t0;
            worst = std::max(worst, took);
            return took;
        };
        first = timed(0.5, member_text(n / 2));
        for (std::uint64_t k = 0; k < 1000; ++k) spread += timed(static_cast<double>(k) + 0.25, member_text(k * (n / 1000)));
        for (std::uint64_t k = 0; k < 1000; ++k) random += timed(static_cast<double>(k) + 0.75, member_text(rng() % n));
        state.PauseTiming();
        z.reset();
        state.ResumeTiming();
    }
    state.counters["first_ms"] = static_cast<double>(first) / 1e6;
    state.counters["worst_ms"] = static_cast<double>(worst) / 1e6;
    state.counters["spread_1000_ms"] = static_cast<double>(spread) / 1e6;
    state.counters["random_1000_ms"] = static_cast<double>(random) / 1e6;
}
BENCHMARK(BM_ZAddWidening)->Arg(1000000)->Arg(5000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// 12,000 members of 100 bytes with fractional scores (1.2 MB live, past the 1 MiB of dead bytes
// that starts a compaction once as much is dead), with the score string cache (its texts move
// with the members) and without. Each pair removes a member chosen at random (below the
// compaction cursor or above it), runs the upkeep the store runs after a removal, and adds a new
// member; only pairs taken while a compaction runs are timed (a fixed number, so that runs
// compare). Under callgrind, collect only zchurn_pair_while_compacting (--toggle-collect) for the
// instructions per pair.
struct ZSetChurn {
    ZSetOptions o;
    std::unique_ptr<ZSet> z;
    std::vector<std::string> present;
    std::string incoming;
    std::mt19937_64 rng{9};
    std::uint64_t next = 0;

    ZSetChurn(std::uint64_t n, bool texts) : o(options()) {
        o.score_string_cache = texts;
        z = std::make_unique<ZSet>(&o);
        for (; next < n; ++next) {
            present.push_back(member(next));
            z->add(score(next), present.back(), &o);
        }
    }
    static std::string member(std::uint64_t i) {
        std::string m(100, static_cast<char>('a' + i % 26));
        const std::string tail = std::to_string(i * 7919);
        m.replace(m.size() - tail.size(), tail.size(), tail);
        return m;
    }
    static double score(std::uint64_t i) { return static_cast<double>(i % 10000) + 0.25; }
    bool compacting() const { return z->member_storage().compacting(); }
    void pair() {
        std::string& out = present[rng() % present.size()];
        incoming = member(next);
        z->remove(out);
        z->compact_after_removal_if_needed(1);
        z->add(score(next++), incoming, &o);
        out.swap(incoming);
    }
};

[[gnu::noinline]] void zchurn_pair_while_compacting(ZSetChurn& c) { c.pair(); }

void BM_ZremZaddWhileCompacting(benchmark::State& state) {
    ZSetChurn c(12000, state.range(0) != 0);
    skelda::core::bench::time_pairs_while_compacting(state, c, zchurn_pair_while_compacting);
}
BENCHMARK(BM_ZremZaddWhileCompacting)->Arg(0)->Arg(1)->ArgNames({"score_texts"})->Iterations(50000);

}  // namespace

BENCHMARK_MAIN();
