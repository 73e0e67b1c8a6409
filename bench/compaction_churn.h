#pragma once
// Pairs of a churn (a removal and an insertion) timed while a member arena is being compacted in
// steps; between compactions, untimed, the churn goes on until the next one starts.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace skelda::core::bench {

// Churn has `bool compacting() const` and `void pair()`. The timed iterations call `timed_pair`, a
// function of its own so that callgrind can collect it alone (--toggle-collect).
template <class Churn>
void time_pairs_while_compacting(benchmark::State& state, Churn& c, void (*timed_pair)(Churn&)) {
    std::uint64_t compactions = 0;
    for (auto _ : state) {
        if (!c.compacting()) {
            state.PauseTiming();
            while (!c.compacting()) c.pair();
            ++compactions;
            state.ResumeTiming();
        }
        timed_pair(c);
    }
    state.counters["compactions"] = static_cast<double>(compactions);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}

}  // namespace skelda::core::bench
