// Cost of the charge paths that every stored byte goes through.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/memory.h"
#include "foundation/memory_resource.h"
#include "foundation/page_block.h"

namespace {

using namespace skelda::core;

// Appending small runs to a key arena with 1 MiB blocks under a roomy ceiling.
void BM_ReserveRunBytes(benchmark::State& state) {
    const std::uint64_t run = static_cast<std::uint64_t>(state.range(0));
    // 2^50 bytes is far beyond the 20 MB that the larger argument (100000 runs of 200 bytes) asks
    // for in an iteration.
    MemoryCeiling ceiling{std::uint64_t{1} << 50, nullptr, nullptr};
    for (auto _ : state) {
        state.PauseTiming();
        detail::ActiveMemoryBudget budget{&ceiling};
        // Points at a local of the loop body, so it has to be cleared before the iteration ends.
        detail::active_memory_budget = &budget;
        std::vector<std::shared_ptr<char[]>> blocks;
        std::uint64_t cursor = 0, capacity = 0, accounted = 0;
        state.ResumeTiming();
        for (int i = 0; i < 100000; ++i) {
            const RunReservation r = reserve_run_bytes(blocks, cursor, capacity, accounted, 1u << 20, 20,
                                                       (1u << 20) - 1, 1.189207115002721, 64, run);
            // Writing the run puts the cost of touching fresh memory into the timing; the fill
            // byte is i modulo 256.
            std::memset(r.data, i, run);
        }
        benchmark::DoNotOptimize(blocks.data());
        state.PauseTiming();
        // Cleared while budget is still alive, so the pointer never dangles between iterations;
        // the blocks are then released untimed.
        detail::active_memory_budget = nullptr;
        blocks.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ReserveRunBytes)->Arg(16)->Arg(200);

// The charge itself, with and without a limit.
void BM_Ensure(benchmark::State& state) {
    // Argument 0 gives a ceiling of 0, argument 1 the largest 64-bit value, which 8-byte charges
    // cannot reach in practice.
    MemoryCeiling ceiling{state.range(0) ? ~std::uint64_t{0} : 0, nullptr, nullptr};
    detail::ActiveMemoryBudget budget{&ceiling};
    detail::active_memory_budget = &budget;
    for (auto _ : state) {
        detail::charge_active_budget(8);
        // Makes the compiler assume memory is read here, so it cannot merge the charges' writes
        // across iterations.
        benchmark::ClobberMemory();
    }
    detail::active_memory_budget = nullptr;
}
BENCHMARK(BM_Ensure)->Arg(0)->Arg(1);

// Reported time covers 4096 pushes into a vector grown from empty, not one push.
void BM_VectorPush(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::uint32_t> v;
        for (std::uint32_t i = 0; i < 4096; ++i) {
            reserve_memory_vector_for_push(v, 4);
            v.push_back(i);
        }
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(BM_VectorPush);

}  // namespace
