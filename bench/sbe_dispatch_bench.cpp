// The binary protocol's request path in process: one frame through sbe_dispatch_one (budget,
// checks, template, reply frame) against the same operation through the RESP command path
// (handle_command_into: parse, table lookup, execute, RESP reply). No sockets: this isolates
// what the server spends per request on each protocol.
//
//   build-bench/bench/sbe_dispatch_bench

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "command/execute.h"
#include "sbe/codec/sbe_codec.h"
#include "sbe/sbe_dispatch.h"
#include "store/store.h"

namespace skelda::core {
namespace {

constexpr int kKeys = 100000;

std::string key(int i) { return "key:" + std::to_string(i); }

// All benchmarks here share this one store, filled on the first call and kept until the process
// exits. The SET benchmarks write back the same 16-byte value to existing keys, so they leave the
// data as the GET benchmarks expect it.
Store& loaded_store() {
    static Store store{StoreOptions{}};
    static bool loaded = false;
    if (!loaded) {
        for (int i = 0; i < kKeys; ++i) store.set(key(i), "value-of-sixteen");
        loaded = true;
    }
    return store;
}

// The 1024 frames are built before the loop, so only dispatch is timed, not the client's encoding.
// Their keys are 97 apart and all distinct: the largest index is 1023 * 97 = 99,231, still below
// kKeys.
void BM_SbeGet(benchmark::State& state) {
    Store& store = loaded_store();
    std::vector<std::string> frames;
    for (int i = 0; i < 1024; ++i)
        frames.push_back(skelda_sbe::FrameBuilder(22, 0).var(key(i * 97 % kKeys)).frame());
    CommandExecutionOptions options{};
    std::string out;
    std::size_t n = 0;
    for (auto _ : state) {
        // Replies are appended to out, so it is emptied each time; clearing keeps the capacity,
        // and later replies need no new allocation.
        out.clear();
        // The mask works as a modulus because 1024 is a power of two: request 1024 uses frame 0
        // again. The number of frames and the mask must change together.
        benchmark::DoNotOptimize(sbe_dispatch_one(store, frames[n++ & 1023], out, options));
    }
}
BENCHMARK(BM_SbeGet);

// Uses the same key sequence as BM_SbeGet, so both look up the same entries. The command arrives
// as separate words, so splitting RESP wire bytes is not part of this time.
void BM_RespGet(benchmark::State& state) {
    Store& store = loaded_store();
    std::vector<std::string> keys;
    for (int i = 0; i < 1024; ++i) keys.push_back(key(i * 97 % kKeys));
    CommandExecutionOptions options{};
    std::string out;
    std::size_t n = 0;
    for (auto _ : state) {
        out.clear();
        const std::string_view request[] = {"GET", keys[n++ & 1023]};
        handle_command_into(store, request, out, options);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RespGet);

// Here the keys are 89 apart, up to index 91,047, so every SET overwrites a loaded key and the
// store does not grow.
void BM_SbeSet(benchmark::State& state) {
    Store& store = loaded_store();
    std::vector<std::string> frames;
    for (int i = 0; i < 1024; ++i) {
        frames.push_back(
            skelda_sbe::FrameBuilder(23, 10).var(key(i * 89 % kKeys)).var("value-of-sixteen").frame());
    }
    CommandExecutionOptions options{};
    std::string out;
    std::size_t n = 0;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(sbe_dispatch_one(store, frames[n++ & 1023], out, options));
    }
}
BENCHMARK(BM_SbeSet);

void BM_RespSet(benchmark::State& state) {
    Store& store = loaded_store();
    std::vector<std::string> keys;
    for (int i = 0; i < 1024; ++i) keys.push_back(key(i * 89 % kKeys));
    CommandExecutionOptions options{};
    std::string out;
    std::size_t n = 0;
    for (auto _ : state) {
        out.clear();
        const std::string_view request[] = {"SET", keys[n++ & 1023], "value-of-sixteen"};
        handle_command_into(store, request, out, options);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RespSet);

// A single frame is sent over and over, so the same 16 distinct keys, indexes 0 to 15,195, are
// read in every iteration.
void BM_SbeMGet16(benchmark::State& state) {
    Store& store = loaded_store();
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back(key(i * 1013 % kKeys));
    std::vector<std::string_view> views(names.begin(), names.end());
    const std::string frame = skelda_sbe::FrameBuilder(64, 0).var_group(views).frame();
    CommandExecutionOptions options{};
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(sbe_dispatch_one(store, frame, out, options));
    }
}
BENCHMARK(BM_SbeMGet16);

void BM_RespMGet16(benchmark::State& state) {
    Store& store = loaded_store();
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i) names.push_back(key(i * 1013 % kKeys));
    std::vector<std::string_view> request = {"MGET"};
    // The request holds views into names, 17 words with the command. names must stay alive and
    // unchanged while the loop runs.
    request.insert(request.end(), names.begin(), names.end());
    CommandExecutionOptions options{};
    std::string out;
    for (auto _ : state) {
        out.clear();
        handle_command_into(store, request, out, options);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RespMGet16);

}  // namespace
}  // namespace skelda::core
