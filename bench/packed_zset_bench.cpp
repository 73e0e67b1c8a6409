// Packed sorted sets at a million members: bytes per member after loading (INT64_FLOAT32,
// INT32_FLOAT32, UUID_FLOAT64, plain and run-length scores) beside a standard sorted set of the
// same members, and ZADD / ZSCORE / ZRANK per operation through the Store.
//
//   build/bench/packed_zset_bench --benchmark_filter=Footprint

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "store/store.h"

namespace skelda::core {
namespace {

// Measures what a million-member set costs in memory and how long single operations on it take.
// Member texts and scores are computed from an index alone, so the loader and the probes agree
// without sharing data. The footprint run builds a new store and reports the growth of its tracked
// usage. Each operation benchmark keeps its own loaded store in a function static, filled on the
// first call and reused when the library calls again with more iterations. The two that write
// therefore start later calls from the scores earlier ones left, but with the same members.
constexpr std::uint64_t kMembers = 1'000'000;

// Gives distinct indices a text that suits the kind: UUID form, a number within 32 bits, or a
// larger integer, which also serves the standard set.
std::string member_text(PackedZSetKind kind, std::uint64_t i) {
    if (kind == PackedZSetKind::uuid_float64 || kind == PackedZSetKind::uuid_float32) {
        static const char* hex = "0123456789abcdef";
        std::string u(36, '-');
        std::uint64_t x = i * 0x9e3779b97f4a7c15ull + 1;
        for (std::size_t p = 0; p < 36; ++p) {
            // The string starts as 36 dashes, so skipping these positions leaves the separators of
            // the 8-4-4-4-12 form in place.
            if (p == 8 || p == 13 || p == 18 || p == 23) continue;
            x ^= x >> 13;
            x *= 0xff51afd7ed558ccdull;
            u[p] = hex[(x >> 7) & 15];
        }
        return u;
    }
    if (kind == PackedZSetKind::int32_float32 || kind == PackedZSetKind::int32_float64) {
        // The cast comes before the subtraction because unsigned arithmetic would wrap for small
        // indices. Values run from -1,000,000,000 to 1,002,997,997. Beyond about 1.57 million
        // members they would leave the 32-bit range.
        return std::to_string(static_cast<std::int64_t>(i * 2003) - 1'000'000'000);
    }
    // Runs from 1,000,000,000 to 8,918,992,081, so each text has ten digits.
    return std::to_string(1'000'000'000ull + i * 7919);
}

// Scores with ties (a leaderboard of 10,000 distinct values) so run-length scores have runs.
double score_of(std::uint64_t i) { return static_cast<double>((i * 2654435761u) % 10000); }

void load(Store& store, PackedZSetKind kind) {
    std::vector<std::string> texts;
    std::vector<PackedZSetAddItem> items;
    constexpr std::uint64_t kBatch = 1000;
    // Whole batches are written without a bounds check, so the member count must stay a multiple
    // of the batch size.
    for (std::uint64_t base = 0; base < kMembers; base += kBatch) {
        texts.clear();
        items.clear();
        for (std::uint64_t i = base; i < base + kBatch; ++i) texts.push_back(member_text(kind, i));
        // Runs after all texts of the batch are in place, so no item is built from a string that a
        // later push_back could move.
        for (std::uint64_t i = 0; i < kBatch; ++i) items.push_back({score_of(base + i), texts[i]});
        if (kind == PackedZSetKind::standard) {
            for (const PackedZSetAddItem& item : items) store.zadd("z", item.score, item.member);
        } else {
            store.packed_zadd("z", kind, items, PackedZSetAddOptions{});
        }
    }
}

// Arguments: kind (0 = standard, members as INT64 text), score RLE (0/1), UUID members for the
// standard set (0/1).
void BM_Footprint(benchmark::State& state) {
    // The argument is the enumerator's number, so the registrations below depend on the order of
    // the enum.
    const auto kind = static_cast<PackedZSetKind>(state.range(0));
    const bool rle = state.range(1) != 0;
    const bool uuid_members = state.range(2) != 0;
    std::uint64_t bytes = 0;
    std::uint64_t after_optimize = 0;
    for (auto _ : state) {
        StoreOptions options;
        options.packed_zset_score_rle = rle;
        Store store(options);
        // Taken before loading, so the store's own fixed cost drops out of both later readings.
        const std::uint64_t empty = store.tracked_usage();
        // Bypasses the loader, which would give a standard set integer texts. The UUID kind passed
        // here only selects the text form.
        if (kind == PackedZSetKind::standard && uuid_members) {
            std::vector<std::string> texts;
            for (std::uint64_t i = 0; i < kMembers; ++i)
                store.zadd("z", score_of(i), member_text(PackedZSetKind::uuid_float64, i));
        } else {
            load(store, kind);
        }
        // Must be read before the optimize call below, which changes the usage.
        bytes = store.tracked_usage() - empty;
        // The per-member figures divide by the intended count, so a refused member would make them
        // too low. The call marks the run as failed but does not leave the loop body.
        if (kind != PackedZSetKind::standard && store.packed_zcard("z") != kMembers)
            state.SkipWithError("members refused");
        if (kind != PackedZSetKind::standard) {
            // Where the bytes go: leaf fill, the merge room of each leaf buffer, and what
            // repacking the tree and trimming the table gives back.
            const auto stats = store.packed_zset_memory_stats("z");
            if (stats) {
                // A value of 1 means full leaves. For instance, a million members in 5,000 leaves
                // of 256 would give about 0.78.
                state.counters["leaf_fill"] = static_cast<double>(stats->member_count) /
                                              static_cast<double>(stats->leaf_count * stats->leaf_capacity);
                state.counters["merge_threshold"] = static_cast<double>(stats->merge_threshold);
                state.counters["leaves"] = static_cast<double>(stats->leaf_count);
                state.counters["value_bytes_per_member"] =
                    static_cast<double>(stats->total_allocated_bytes) / static_cast<double>(kMembers);
            }
            store.optimize("z", 0);
            after_optimize = store.tracked_usage() - empty;
            if (const auto packed = store.packed_zset_memory_stats("z")) {
                state.counters["leaves_after_optimize"] = static_cast<double>(packed->leaf_count);
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes_per_member"] = static_cast<double>(bytes) / static_cast<double>(kMembers);
    // Zero means the optimize step was not run, as for the standard set, and the counter is then
    // left out.
    if (after_optimize != 0) {
        state.counters["after_optimize"] =
            static_cast<double>(after_optimize) / static_cast<double>(kMembers);
    }
}
BENCHMARK(BM_Footprint)
    ->ArgNames({"kind", "rle", "uuid"})
    ->Args({3, 0, 0})
    ->Args({3, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({6, 0, 0})
    ->Args({6, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

class Loaded {
public:
    explicit Loaded(PackedZSetKind kind) : store(StoreOptions{}) { load(store, kind); }
    Store store;
};

// 4096 members spread over the loaded set, in a fixed order.
std::vector<std::string> probe_members() {
    // 7777 shares no factor with 1,000,000, so the 4096 indices are distinct, and all belong to
    // loaded members: probe 129 is member 3,233.
    std::vector<std::string> probes;
    for (std::uint64_t i = 0; i < 4096; ++i)
        probes.push_back(member_text(PackedZSetKind::int64_float32, (i * 7777) % kMembers));
    return probes;
}

void BM_PackedZScore(benchmark::State& state) {
    static Loaded loaded(PackedZSetKind::int64_float32);
    const std::vector<std::string> probes = probe_members();
    std::size_t k = 0;
    for (auto _ : state) {
        // The mask wraps the counter only because the probe count is a power of two.
        benchmark::DoNotOptimize(
            loaded.store.packed_zscore("z", PackedZSetKind::int64_float32, probes[k++ & 4095]));
    }
}
BENCHMARK(BM_PackedZScore);

void BM_PackedZRank(benchmark::State& state) {
    static Loaded loaded(PackedZSetKind::int64_float32);
    const std::vector<std::string> probes = probe_members();
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            loaded.store.packed_zrank("z", PackedZSetKind::int64_float32, probes[k++ & 4095], false));
    }
}
BENCHMARK(BM_PackedZRank);

void BM_PackedZAddRescore(benchmark::State& state) {
    static Loaded loaded(PackedZSetKind::int64_float32);
    const std::vector<std::string> probes = probe_members();
    std::size_t k = 0;
    for (auto _ : state) {
        // The score cycle and the probe cycle differ in length, so a member gets a new score on
        // each pass: probe 0 receives 0, 4096, 8192, then 2288.
        const PackedZSetAddItem item{static_cast<double>(k % 10000), probes[k & 4095]};
        ++k;
        benchmark::DoNotOptimize(loaded.store.packed_zadd("z", PackedZSetKind::int64_float32,
                                                          std::span<const PackedZSetAddItem>(&item, 1),
                                                          PackedZSetAddOptions{}));
    }
}
BENCHMARK(BM_PackedZAddRescore);

// ZREM of a present member, then ZADD of it back: a removal and the insertion of a new member
// (whose member-table lookup misses), at a constant set size.
void BM_PackedZRemZAdd(benchmark::State& state) {
    static Loaded loaded(PackedZSetKind::int64_float32);
    const std::vector<std::string> probes = probe_members();
    std::size_t k = 0;
    for (auto _ : state) {
        const std::string& member = probes[k & 4095];
        const std::string_view gone[] = {member};
        benchmark::DoNotOptimize(loaded.store.packed_zrem("z", PackedZSetKind::int64_float32, gone));
        // Adding the same member back keeps the set whole, so the removal finds its member when
        // this probe comes round again.
        const PackedZSetAddItem item{static_cast<double>(k % 10000), member};
        ++k;
        benchmark::DoNotOptimize(loaded.store.packed_zadd("z", PackedZSetKind::int64_float32,
                                                          std::span<const PackedZSetAddItem>(&item, 1),
                                                          PackedZSetAddOptions{}));
    }
}
BENCHMARK(BM_PackedZRemZAdd);

}  // namespace
}  // namespace skelda::core

BENCHMARK_MAIN();
