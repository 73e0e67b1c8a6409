// Member indexes against absl::flat_hash_map and std::unordered_map: find hit, find miss,
// insert, erase, bytes per entry, and the worst single insertion while a table grows from
// empty (the real-time index must show no rehash spike); the worst batch of 1,000 erases that
// drain a large table with the set owner's upkeep (its purges and shrinks); the worst batch of
// 1,000 insertions after that upkeep's shrink (which leaves the tightest capacity); the slowest
// insertion of churn that starts once the next growth is readied.
//
// Every index maps member bytes held in one shared std::vector<std::string> to their ids; the
// maps store string_views into it, so none of them copies member bytes.

#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/linear_hash_index.h"
#include "foundation/member_index.h"
#include "foundation/table_array.h"
#include "thread_cpu.h"

namespace {

using namespace skelda::core;

struct Members {
    std::vector<std::string> names;
    std::string_view view(std::uint64_t id) const { return names[id]; }
};

const Members& members(std::size_t n) {
    static Members all;
    while (all.names.size() < n)
        all.names.push_back("member:" + std::to_string(all.names.size() * 2654435761u % 1000000007u));
    return all;
}

std::string miss_key(std::size_t i) { return "absent:" + std::to_string(i); }

// ---- adapters -----------------------------------------------------------------------

struct ClassicAdapter {
    using Index = MemberIndex<Members, ZSetMemberMeta>;
    explicit ClassicAdapter(const Members& m, std::size_t) : index(&m) {}
    void insert(std::uint32_t id, std::string_view bytes) {
        ZSetMemberMeta meta;
        meta.set(id);
        index.insert_absent(meta, detail::member_index_hash32(bytes), Index::Growth::one_step);
    }
    bool find(std::string_view bytes) const { return index.find_index(bytes) != Index::kNone; }
    void erase(std::string_view bytes) { index.erase(bytes); }
    std::uint64_t bytes() const {
        return index.control.capacity() + index.metas.capacity() * sizeof(ZSetMemberMeta) + sizeof(index);
    }
    Index index;
};

struct RealTimeAdapter {
    using Index = LinearHashIndex<Members, ZSetMemberMeta>;
    using Arena = LinearHashArena<ZSetMemberMeta>;
    static std::uint64_t arena_bytes(std::size_t n) {
        const std::uint64_t buckets = n / 5 + 4096;
        return std::max<std::uint64_t>(
            Arena::kUnitBytes,
            buckets * (Arena::kHashBytes + sizeof(LinearHashBucketRecord<ZSetMemberMeta>)) * 3 / 2);
    }
    RealTimeAdapter(const Members& m, std::size_t n) : index(&m, std::make_shared<Arena>(arena_bytes(n))) {}
    void insert(std::uint32_t id, std::string_view bytes) {
        ZSetMemberMeta meta;
        meta.set(id);
        index.insert_absent(bytes, meta);
    }
    bool find(std::string_view bytes) const { return index.find_location(bytes) != Index::kNoLocation; }
    void erase(std::string_view bytes) { index.erase(bytes); }
    // The buckets the index holds (the arena is sized up front and shared by all indexes).
    std::uint64_t bytes() const {
        return index.held_buckets * (Arena::kHashBytes + sizeof(LinearHashBucketRecord<ZSetMemberMeta>)) +
               sizeof(index);
    }
    Index index;
};

struct AbslAdapter {
    explicit AbslAdapter(const Members&, std::size_t) {}
    void insert(std::uint32_t id, std::string_view bytes) { map.emplace(bytes, id); }
    bool find(std::string_view bytes) const { return map.find(bytes) != map.end(); }
    void erase(std::string_view bytes) { map.erase(bytes); }
    // One control byte and one slot per bucket.
    std::uint64_t bytes() const {
        return map.capacity() * (sizeof(std::pair<std::string_view, std::uint32_t>) + 1) + sizeof(map);
    }
    absl::flat_hash_map<std::string_view, std::uint32_t> map;
};

struct StdAdapter {
    explicit StdAdapter(const Members&, std::size_t) {}
    void insert(std::uint32_t id, std::string_view bytes) { map.emplace(bytes, id); }
    bool find(std::string_view bytes) const { return map.find(bytes) != map.end(); }
    void erase(std::string_view bytes) { map.erase(bytes); }
    // Bucket array plus one heap node per entry (next pointer, value, cached hash; malloc
    // rounds to 16 bytes): an estimate, the standard map does not report its nodes.
    std::uint64_t bytes() const {
        const std::uint64_t node =
            (8 + sizeof(std::pair<const std::string_view, std::uint32_t>) + 8 + 15) / 16 * 16 + 8;
        return map.bucket_count() * sizeof(void*) + map.size() * node + sizeof(map);
    }
    std::unordered_map<std::string_view, std::uint32_t> map;
};

template <class A>
std::unique_ptr<A> build(std::size_t n) {
    const Members& m = members(n);
    auto a = std::make_unique<A>(m, n);
    for (std::size_t i = 0; i < n; ++i) a->insert(static_cast<std::uint32_t>(i), m.names[i]);
    return a;
}

// ---- benchmarks -----------------------------------------------------------------------

template <class A>
void BM_FindHit(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    auto a = build<A>(n);
    const Members& m = members(n);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a->find(m.names[i]));
        i = i + 7919 < n ? i + 7919 : (i + 7919) % n;
    }
    state.counters["bytes_per_entry"] = static_cast<double>(a->bytes()) / static_cast<double>(n);
}

template <class A>
void BM_FindMiss(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    auto a = build<A>(n);
    std::vector<std::string> misses;
    for (std::size_t i = 0; i < 4096; ++i) misses.push_back(miss_key(i));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a->find(misses[i]));
        i = (i + 1) & 4095;
    }
}

// Builds a table of n entries from empty per iteration; reports the mean per insertion and
// the worst single insertion seen (the growth spike).
template <class A>
void BM_InsertGrow(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Members& m = members(n);
    double worst_ns = 0;
    double slow = 0;  // insertions above 50 us: rehash spikes (preemption shows up as a few)
    for (auto _ : state) {
        state.PauseTiming();
        auto a = std::make_unique<A>(m, n);
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            a->insert(static_cast<std::uint32_t>(i), m.names[i]);
            const auto t1 = std::chrono::steady_clock::now();
            const double ns =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
            worst_ns = std::max(worst_ns, ns);
            slow += ns > 50000.0;
        }
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["worst_insert_ns"] = worst_ns;
    state.counters["inserts_over_50us"] = benchmark::Counter(slow, benchmark::Counter::kAvgIterations);
}

// Adds n new members from empty as a set owner does (find-or-insert, then the commit), so every
// miss also asks the draining table while a growth drains. Reports the mean per insertion and
// the worst batch of 1,000 insertions in thread CPU time (growths and drains included).
void BM_AddNewGrowBatches(benchmark::State& state) {
    using Index = ClassicAdapter::Index;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Members& m = members(n);
    auto cpu_ns = [] { return static_cast<double>(bench::thread_cpu_ns()); };
    double worst_batch_ns = 0;
    double total_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto index = std::make_unique<Index>(&m);
        state.ResumeTiming();
        for (std::size_t i = 0; i < n;) {
            const double t0 = cpu_ns();
            const std::size_t end = std::min(n, i + 1000);
            for (; i < end; ++i) {
                const std::string_view bytes = m.names[i];
                const std::uint32_t h = detail::member_index_hash32(bytes);
                index->make_room_for_one(Index::Growth::one_step);
                const auto place = index->find_or_insert_index_with_hash(bytes, h);
                if (place.second) state.SkipWithError("member found before it was added");
                ZSetMemberMeta meta;
                meta.set(static_cast<std::uint32_t>(i));
                index->commit_slot(place.first, meta, h);
            }
            const double ns = cpu_ns() - t0;
            total_ns += ns;
            worst_batch_ns = std::max(worst_batch_ns, ns);
        }
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
    state.counters["cpu_ns_per_insert"] =
        total_ns / static_cast<double>(state.iterations()) / static_cast<double>(n);
    state.counters["worst_1000_batch_ms"] = worst_batch_ns / 1e6;
}

// What the server loop does between passes for the index: freed mappings given back in a piece.
void loop_turn() {
    detail::release_retired_mappings(detail::kLoopRetiredReleaseBytes);
}

// The first n members inserted as a server would (a loop turn every 1,000), the last drain ended,
// so a timed phase starts from a settled table.
void load_settled(ClassicAdapter& a, const Members& m, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        a.insert(static_cast<std::uint32_t>(i), m.names[i]);
        if (i % 1000 == 0) loop_turn();
    }
    while (a.index.draining()) a.index.drain(a.index.draining_capacity());
}

// The set owner's upkeep after an erase: a shrink below a quarter of the capacity, else a purge
// at the same capacity once tombstones reach the size. Returns whether it rebuilt.
bool set_upkeep(ClassicAdapter::Index& index) {
    const std::uint64_t s = index.size;
    const std::uint64_t c = index.capacity;
    if (s == 0) {
        index.reset_empty();
    } else if (c > 16 && s < c / 4) {
        const std::uint64_t t = ClassicAdapter::Index::shrunk_capacity(s);
        if (t < c) {
            index.grow_to(t);
            return true;
        }
    } else if (index.tombstones > 4095 && index.tombstones >= s) {
        index.grow_to(c);
        return true;
    }
    return false;
}

// A table of n grown by insertions, then erased down to empty in batches of 1,000 with the set
// owner's upkeep after each erase (a shrink below a quarter of the capacity, else a purge at the
// same capacity once tombstones reach the size). Thread CPU time of each batch, the loop's turn
// between batches timed apart.
void BM_EraseDrainBatches(benchmark::State& state) {
    using Index = ClassicAdapter::Index;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Members& m = members(n);
    auto cpu_ns = [] { return static_cast<double>(bench::thread_cpu_ns()); };
    double worst_batch_ns = 0, total_ns = 0, worst_turn_ns = 0;
    std::size_t worst_at = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClassicAdapter a(m, n);
        Index& index = a.index;
        load_settled(a, m, n);
        state.ResumeTiming();
        for (std::size_t i = 0; i < n;) {
            const double t0 = cpu_ns();
            const std::size_t end = std::min(n, i + 1000);
            for (; i < end; ++i) {
                index.erase(m.names[i]);
                index.after_erase();
                set_upkeep(index);
            }
            const double ns = cpu_ns() - t0;
            total_ns += ns;
            if (ns > worst_batch_ns) {
                worst_batch_ns = ns;
                worst_at = n - i;
            }
            const double t1 = cpu_ns();
            loop_turn();
            worst_turn_ns = std::max(worst_turn_ns, cpu_ns() - t1);
        }
    }
    state.counters["worst_1000_batch_ms"] = worst_batch_ns / 1e6;
    state.counters["worst_at_size"] = static_cast<double>(worst_at);
    state.counters["mean_1000_batch_ms"] =
        total_ns / static_cast<double>(state.iterations()) / (static_cast<double>(n) / 1000) / 1e6;
    state.counters["worst_turn_ms"] = worst_turn_ns / 1e6;
}

// A table of n grown by insertions and erased with the set owner's upkeep until its shrink
// (untimed), then new members added as the set owner adds them in batches of 1,000 until no
// table drains: the shrink leaves almost no free room, so the growth comes while the shrink's
// drain runs. Thread CPU time of the worst batch, and how many batches the drains lasted.
void BM_ShrinkThenAddBatches(benchmark::State& state) {
    using Index = ClassicAdapter::Index;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Members& m = members(n + n / 2);
    auto cpu_ns = [] { return static_cast<double>(bench::thread_cpu_ns()); };
    double worst_batch_ns = 0, total_ns = 0, growth_ns = 0;
    std::size_t batches = 0, worst_at = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ClassicAdapter a(m, n);
        Index& index = a.index;
        load_settled(a, m, n);
        std::size_t erased = 0;
        bool shrunk = false;
        while (!shrunk) {
            index.erase(m.names[erased++]);
            index.after_erase();
            shrunk = set_upkeep(index) && index.capacity < n;
            if (erased % 1000 == 0) loop_turn();
        }
        state.ResumeTiming();
        for (std::size_t i = n; index.draining() && i < m.names.size();) {
            const double t0 = cpu_ns();
            const std::size_t end = std::min(m.names.size(), i + 1000);
            for (; i < end; ++i) {
                const std::string_view bytes = m.names[i];
                const std::uint32_t h = detail::member_index_hash32(bytes);
                auto place = index.find_or_insert_index_with_hash(bytes, h);
                if (place.second) state.SkipWithError("member found before it was added");
                if (place.first == Index::kNone || index.size + index.tombstones + 1 > Index::load_limit(index.capacity)) {
                    const double g0 = cpu_ns();
                    index.make_room_for_one(Index::Growth::one_step);
                    growth_ns = std::max(growth_ns, cpu_ns() - g0);
                    place.first = index.find_insert_index(h);
                }
                ZSetMemberMeta meta;
                meta.set(static_cast<std::uint32_t>(i));
                index.commit_slot(place.first, meta, h);
            }
            const double ns = cpu_ns() - t0;
            total_ns += ns;
            if (ns > worst_batch_ns) {
                worst_batch_ns = ns;
                worst_at = batches;
            }
            ++batches;
            loop_turn();
        }
    }
    state.counters["worst_1000_batch_ms"] = worst_batch_ns / 1e6;
    state.counters["batches_draining"] = static_cast<double>(batches) / static_cast<double>(state.iterations());
    state.counters["worst_batch_no"] = static_cast<double>(worst_at);
    state.counters["worst_growth_ms"] = growth_ns / 1e6;
    state.counters["mean_1000_batch_ms"] = total_ns / static_cast<double>(batches) / 1e6;
}

// A table grown past n until the next growth's arrays are readied in full (untimed), then churn:
// a new member added and, every second insertion, a random one erased as the set owner erases
// (the last id moves into the freed one), until the rebuild at the same capacity that the
// tombstones bring has started. Thread CPU time of the slowest single insertion.
void BM_ChurnAfterReadiedGrowth(benchmark::State& state) {
    struct Owned {
        std::vector<std::string> names;
        std::string_view view(std::uint64_t id) const { return names[id]; }
    };
    using Index = MemberIndex<Owned, ZSetMemberMeta>;
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    double worst_ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Owned owned;
        auto index = std::make_unique<Index>(&owned);
        auto add = [&](std::string name) {
            const std::uint32_t h = detail::member_index_hash32(name);
            index->make_room_for_one(Index::Growth::one_step);
            const std::uint64_t slot = index->find_insert_index(h);
            owned.names.push_back(std::move(name));
            ZSetMemberMeta meta;
            meta.set(static_cast<std::uint32_t>(owned.names.size() - 1));
            index->commit_slot(slot, meta, h);
        };
        while (index->capacity < n || index->draining()) add("p" + std::to_string(owned.names.size()));
        const std::uint64_t capacity = index->capacity;
        while (index->prepared_capacity() <= capacity) add("p" + std::to_string(owned.names.size()));
        std::uint64_t seed = 7;
        state.ResumeTiming();
        for (std::size_t i = 0; !index->draining() && index->capacity == capacity; ++i) {
            std::string name = "c" + std::to_string(i);
            const double t0 = static_cast<double>(bench::thread_cpu_ns());
            add(std::move(name));
            worst_ns = std::max(worst_ns, static_cast<double>(bench::thread_cpu_ns()) - t0);
            if (i % 2 == 0) continue;
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            const std::uint64_t id = (seed >> 33) % owned.names.size();
            index->erase_slot(index->find_index(owned.names[id]));
            const std::uint64_t last = owned.names.size() - 1;
            if (id != last) {
                index->meta_at(index->find_index(owned.names[last])).set(static_cast<std::uint32_t>(id));
                owned.names[id] = std::move(owned.names[last]);
            }
            owned.names.pop_back();
            index->after_erase();
        }
        state.PauseTiming();
        index.reset();
        state.ResumeTiming();
    }
    state.counters["worst_insertion_ms"] = worst_ns / 1e6;
}

// Erases every entry of a table of n (rebuilt per iteration, untimed).
template <class A>
void BM_Erase(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const Members& m = members(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto a = build<A>(n);
        state.ResumeTiming();
        for (std::size_t i = 0; i < n; ++i) a->erase(m.names[i]);
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

#define INDEX_BENCH(fn, unit)                                                                        \
    BENCHMARK_TEMPLATE(fn, ClassicAdapter)->RangeMultiplier(10)->Range(1000, 10000000)->Unit(unit);  \
    BENCHMARK_TEMPLATE(fn, RealTimeAdapter)->RangeMultiplier(10)->Range(1000, 10000000)->Unit(unit); \
    BENCHMARK_TEMPLATE(fn, AbslAdapter)->RangeMultiplier(10)->Range(1000, 10000000)->Unit(unit);     \
    BENCHMARK_TEMPLATE(fn, StdAdapter)->RangeMultiplier(10)->Range(1000, 10000000)->Unit(unit)

INDEX_BENCH(BM_FindHit, benchmark::kNanosecond);
INDEX_BENCH(BM_FindMiss, benchmark::kNanosecond);
INDEX_BENCH(BM_InsertGrow, benchmark::kMillisecond);
INDEX_BENCH(BM_Erase, benchmark::kMillisecond);
BENCHMARK(BM_AddNewGrowBatches)->Arg(1000000)->Arg(3000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EraseDrainBatches)->Arg(3000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShrinkThenAddBatches)->Arg(1000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChurnAfterReadiedGrowth)->Arg(3000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
