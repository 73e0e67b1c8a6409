// Throughput of CRC-32C (table and instruction paths) and of hash_bytes on
// every back-end this CPU runs, over a range of input sizes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/simd.h"
#include "foundation/simd_crc.h"

namespace {

using namespace skelda::core;

// Filled once, on the first call, and then shared by the CRC and hash benchmarks, which read a
// prefix of it. The fixed seed gives every back-end the same bytes.
const std::vector<unsigned char>& input() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> v(1 << 20);
        std::mt19937_64 rng(1);
        for (auto& b : v) b = static_cast<unsigned char>(rng());
        return v;
    }();
    return bytes;
}

// The largest size is exactly the length of input(); a larger entry would read past its end.
const std::int64_t kSizes[] = {8, 16, 64, 128, 240, 1024, 4096, 65536, 1 << 20};

void crc_table(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(simd::detail::table_checksum(input().data(), n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void crc_hardware(benchmark::State& state) {
    // The benchmark is registered on every machine, so the check has to come before the first
    // call: without the instructions it reports an error instead of running them.
    if (!simd::detail::hardware_checksum_available()) {
        state.SkipWithError("no CRC instructions");
        return;
    }
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(simd::detail::hardware_checksum(input().data(), n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void hash_on(benchmark::State& state, const simd::BackendDispatch* table) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(table->hash_bytes(input().data(), n));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The only CRLF stands at the very end, so each search crosses the whole text. An argument of 16
// makes an 18-byte text, of which 16 are counted as processed.
void find_crlf_on(benchmark::State& state, const simd::BackendDispatch* table) {
    const std::string text = std::string(static_cast<std::size_t>(state.range(0)), 'a') + "\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(table->find_crlf(text.data(), text.size(), 0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

int register_all() {
    // Scalar is always in the list; the others join only after a check of the running CPU, so no
    // back-end is called that it cannot execute.
    std::vector<const simd::BackendDispatch*> tables{&simd::scalar::backend_dispatch()};
#if defined(__x86_64__)
    if (simd::is_supported(simd::Model::sse2)) tables.push_back(&simd::sse2::backend_dispatch());
    if (simd::is_supported(simd::Model::avx2)) tables.push_back(&simd::avx2::backend_dispatch());
    if (simd::is_supported(simd::Model::avx512)) tables.push_back(&simd::avx512::backend_dispatch());
#endif
#if defined(__aarch64__)
    if (simd::is_supported(simd::Model::neon)) tables.push_back(&simd::neon::backend_dispatch());
#endif
    auto* crc_t = benchmark::RegisterBenchmark("crc32c/table", crc_table);
    auto* crc_h = benchmark::RegisterBenchmark("crc32c/hardware", crc_hardware);
    for (std::int64_t n : kSizes) {
        crc_t->Arg(n);
        crc_h->Arg(n);
    }
    // The table pointer is handed to the benchmark as an extra argument and used when it runs,
    // after this function has returned; it points at the dispatch table itself, not into the local
    // vector.
    for (const simd::BackendDispatch* t : tables) {
        const std::string name(simd::model_name(t->model));
        auto* h = benchmark::RegisterBenchmark(("hash_bytes/" + name).c_str(), hash_on, t);
        auto* f = benchmark::RegisterBenchmark(("find_crlf/" + name).c_str(), find_crlf_on, t);
        for (std::int64_t n : kSizes) h->Arg(n);
        for (std::int64_t n : {16, 256, 4096}) f->Arg(n);
    }
    return 0;
}

// Initialising this constant runs the registration before main, so the benchmarks exist when the
// library looks for them. The value itself carries nothing.
const int kRegistered = register_all();

}  // namespace

BENCHMARK_MAIN();
