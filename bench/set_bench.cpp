// Sets through the Store: bytes per member at a million members (integers and 16-byte strings)
// and the throughput of SADD, SISMEMBER, SREM and SPOP at that size; SINTER of two 100,000-member
// sets; the thread CPU time of batches of 1,000 SADDs growing one set to three million members and
// of 1,000 SPOPs draining it (worst and mean batch); the same for 3 and 10 million members with
// what the server loop does between passes (giving freed index mappings back) timed apart; SREM +
// SADD pairs while the member arena is being compacted in steps.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/table_array.h"
#include "store/store.h"
#include "types/set/set.h"
#include "compaction_churn.h"
#include "thread_cpu.h"

namespace {

using skelda::core::Store;
using skelda::core::StoreOptions;

// Also the divisor of the bytes-per-member figure, so every set that is measured must be filled
// with exactly this many distinct members.
constexpr std::uint64_t kMembers = 1000000;

// Integers as text ("1234567") or 16-byte strings ("member:00001234").
std::string member(std::uint64_t i, bool strings) {
    char buf[32];
    if (strings) {
        // Seven characters of prefix and nine padded digits make 16 bytes for any i below
        // 1,000,000,000; 1234 gives "member:000001234".
        std::snprintf(buf, sizeof buf, "member:%09llu", static_cast<unsigned long long>(i));
    } else {
        // The offset keeps the width at seven digits for i below 9,000,000: 0 gives "1000000" and
        // 999,999 gives "1999999". Without it, short numbers would mix with long ones.
        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(i + 1000000));
    }
    return buf;
}

// The members are distinct, because each comes from its own i. The fixed seed gives the same
// shuffled order in every run, so neither loading nor probing follows numeric order.
std::vector<std::string> members(std::uint64_t n, bool strings) {
    std::vector<std::string> out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(member(i, strings));
    std::shuffle(out.begin(), out.end(), std::mt19937_64(42));
    return out;
}

// One SADD per member, so the cost of a call and its key lookup is paid for each of them. The view
// borrows the string only for the length of the call.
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
        // Taken after the store is built, so the memory of an empty store is subtracted and only
        // what the key and its members added is divided.
        const std::uint64_t before = store.tracked_usage();
        fill(store, "k", all);
        state.counters["bytes_per_member"] =
            static_cast<double>(store.tracked_usage() - before) / static_cast<double>(kMembers);
        // A rate counter is divided by the measured time, which here spans building the store,
        // filling it and destroying it. The count covers one fill, so it matches the time only
        // with the single iteration registered below.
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

// Every probe is a hit, since it walks the same list the set was filled from. The index wraps by
// comparison, which spares the timed loop a division.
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

// The member removed is put straight back, so the set returns to a million after each pair and any
// number of iterations sees the same size. A pair counts as two items.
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

// The 500,000 iterations registered below leave half of the million members, so a run does not
// drain the set. The refill covers a larger count: an empty result reloads the same members with
// the clock stopped.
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

// Set a holds numbers 0 to 99,999 and b holds 50,000 to 149,999, so the result has 50,000 members.
// Items are counted as the 100,000 members of one input, not as the size of the result.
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

// A mean hides a single long pause, such as a table growing, so the worst batch is kept with its
// position. For SADD that is the member count before the batch, for SPOP the count still left when
// it began; on a tie the earliest batch stays.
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
                // The text is formatted inside the timed span, so each batch time includes 1,000
                // snprintf calls besides the SADDs.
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
        // The counter is unsigned, so the total must be a multiple of the batch size; otherwise
        // the subtraction would pass zero, wrap around and keep the loop going.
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
    // Must be a multiple of the batch size, as both arguments below are, because the drain loop
    // counts an unsigned value down to exactly zero.
    const auto total = static_cast<std::uint64_t>(state.range(0));
    constexpr std::uint64_t kBatch = 1000;
    // The release is timed by its own clock pair, outside the batch times, so the cost of giving
    // mappings back does not show up as slow SADDs or SPOPs.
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
        // A turn follows every batch in both phases, so the sum covers twice the batch count:
        // 3,000,000 members make 3,000 batches each way and 6,000 turns.
        state.counters["turn_mean_ms"] = sum_turn / (2 * batches);
    }
}
BENCHMARK(BM_GrowThenDrainBatchesWithLoopTurns)
    ->Arg(3000000)
    ->Arg(10000000)
    ->ArgNames({"members"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 40,000 members of 32 incompressible bytes (1.3 MB live, past the 1 MiB of dead bytes that
// starts a compaction once as much is dead). Each pair removes a member chosen at random (below
// the compaction cursor or above it) and adds a new one; only pairs taken while a compaction runs
// are timed (a fixed number, so that runs compare), the churn that makes the next one start is
// not. Under callgrind, collect only churn_pair_while_compacting (--toggle-collect) for the
// instructions per pair.
std::string churn_member(std::uint64_t i) {
    // The multiplier is odd, so different i give different x. The added 1 makes i = 0 start from
    // 1; a zero would stay zero through the shifts and multiplications below.
    std::uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
    char buf[40];
    std::uint64_t parts[2];
    // Each step can be undone (xor with a right shift, multiplication by an odd number), so the
    // first part already differs for every i and no two churn members are equal. The second part
    // continues from the first.
    for (std::uint64_t& part : parts) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 27;
        part = x;
    }
    // Two parts of 16 zero-padded hex digits give 32 characters, and with the terminator 33 of the
    // 40 bytes.
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(parts[0]),
                  static_cast<unsigned long long>(parts[1]));
    return buf;
}

// present mirrors the contents of the set, and next is the first number not yet used for a member.
// Both must move together with the set, or pair() would erase a member that is not there.
struct SetChurn {
    std::unique_ptr<skelda::core::Set> set = skelda::core::Set::make(skelda::core::SetOptions{});
    std::vector<std::string> present;
    std::string incoming;
    std::mt19937_64 rng{9};
    std::uint64_t next = 0;

    explicit SetChurn(std::uint64_t n) {
        for (; next < n; ++next) {
            present.push_back(churn_member(next));
            set->add(present.back());
        }
    }
    bool compacting() const { return set->full().storage->compacting(); }
    // The new member takes over the slot of the one it replaces, so the count stays the same and
    // any later draw finds a live member. The erase comes before the swap because out still has to
    // hold the old text; present must not be empty, as its size is the modulus.
    void pair() {
        std::string& out = present[rng() % present.size()];
        incoming = churn_member(next++);
        set->erase(out);
        set->add(incoming);
        out.swap(incoming);
    }
};

// Kept out of line so that the function has a symbol of its own for callgrind to toggle on;
// inlined into the timing loop, its instructions could not be told apart.
[[gnu::noinline]] void churn_pair_while_compacting(SetChurn& c) { c.pair(); }

void BM_SremSaddWhileCompacting(benchmark::State& state) {
    SetChurn c(40000);
    skelda::core::bench::time_pairs_while_compacting(state, c, churn_pair_while_compacting);
}
BENCHMARK(BM_SremSaddWhileCompacting)->Iterations(100000);

}  // namespace
