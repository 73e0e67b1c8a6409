#pragma once
// CPU time of the calling thread, for benchmarks that time single batches inside one run (a worst
// batch against the mean), where the benchmark's own timer only sees the whole run.

#include <time.h>

#include <cstdint>

namespace skelda::core::bench {

inline std::uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace skelda::core::bench
