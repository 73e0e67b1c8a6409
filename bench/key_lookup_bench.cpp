// The per-request cost of finding the key: GET, SET, HGET and ZSCORE of an existing key through
// the execution frame (parsing excluded) and GET / SET through the binary-protocol dispatcher,
// on 100,000 keys that all have a deadline far ahead (Arg 1) or none (Arg 0). A key with a
// deadline makes the frame expire it lazily before the handler runs, so the two rows show what
// that lookup costs on top of the operation.
//
//   build/bench/key_lookup_bench

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "command/command.h"
#include "command/execute.h"
#include "sbe/codec/sbe_codec.h"
#include "sbe/sbe_dispatch.h"
#include "store/store.h"

namespace skelda::core {
namespace {

constexpr int kKeys = 100000;
constexpr int kRequests = 1024;

std::string key(const char* prefix, int i) { return std::string(prefix) + std::to_string(i); }

// Strings "s:N", hashes "h:N" of 8 fields, sorted sets "z:N" of 8 members; with deadlines every
// key expires a day from now. The stores live until the process ends: destroyed among the other
// statics, their hashes would outlive the pools they came from.
Store& loaded_store(bool deadlines) {
    static Store* const plain = new Store(StoreOptions{});
    static Store* const timed = new Store(StoreOptions{});
    static bool loaded[2] = {false, false};
    Store& store = deadlines ? *timed : *plain;
    if (!loaded[deadlines]) {
        const std::uint64_t when = store.now_ms() + 86'400'000;
        for (int i = 0; i < kKeys; ++i) {
            const std::string s = key("s:", i), h = key("h:", i), z = key("z:", i);
            store.set(s, "value-of-sixteen");
            for (int f = 0; f < 8; ++f) {
                const std::string field = "field:" + std::to_string(f);
                store.hset(h, field, "value-of-sixteen");
                store.zadd(z, f, "member:" + std::to_string(f));
            }
            if (deadlines) {
                store.expire_at_ms(s, when, store.now_ms(), 0);
                store.expire_at_ms(h, when, store.now_ms(), 0);
                store.expire_at_ms(z, when, store.now_ms(), 0);
            }
        }
        loaded[deadlines] = true;
    }
    return store;
}

// kRequests parsed commands over spread keys; `owned` keeps the bytes the views point into.
struct Requests {
    std::vector<std::vector<std::string>> owned;
    std::vector<std::vector<std::string_view>> views;
    std::vector<Command> commands;
};

Requests make_requests(const std::vector<std::string>& shape, const char* prefix) {
    Requests r;
    r.owned.resize(kRequests);
    r.views.resize(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        r.owned[i] = shape;
        r.owned[i][1] = key(prefix, i * 97 % kKeys);
    }
    for (int i = 0; i < kRequests; ++i) {
        r.views[i].assign(r.owned[i].begin(), r.owned[i].end());
        const CommandParseResult parsed = parse_command(r.views[i]);
        if (!parsed.ok) throw std::runtime_error(parsed.error);
        r.commands.push_back(parsed.command);
    }
    return r;
}

void run_commands(benchmark::State& state, const std::vector<std::string>& shape, const char* prefix) {
    Store& store = loaded_store(state.range(0) != 0);
    const Requests r = make_requests(shape, prefix);
    const CommandExecutionOptions options{};
    std::string out;
    std::size_t n = 0;
    for (auto _ : state) {
        out.clear();
        execute_command_into(store, r.commands[n++ % kRequests], out, options);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(state.range(0) ? "deadlines" : "no deadlines");
}

void BM_FrameGet(benchmark::State& state) { run_commands(state, {"GET", ""}, "s:"); }
void BM_FrameSet(benchmark::State& state) { run_commands(state, {"SET", "", "value-of-sixteen"}, "s:"); }
void BM_FrameHget(benchmark::State& state) { run_commands(state, {"HGET", "", "field:3"}, "h:"); }
void BM_FrameZscore(benchmark::State& state) { run_commands(state, {"ZSCORE", "", "member:3"}, "z:"); }
BENCHMARK(BM_FrameGet)->Arg(0)->Arg(1);
BENCHMARK(BM_FrameSet)->Arg(0)->Arg(1);
BENCHMARK(BM_FrameHget)->Arg(0)->Arg(1);
BENCHMARK(BM_FrameZscore)->Arg(0)->Arg(1);

void run_frames(benchmark::State& state, std::uint16_t template_id, std::uint16_t block, bool with_value) {
    Store& store = loaded_store(state.range(0) != 0);
    std::vector<std::string> frames;
    for (int i = 0; i < kRequests; ++i) {
        skelda_sbe::FrameBuilder builder(template_id, block);
        builder.var(key("s:", i * 89 % kKeys));
        if (with_value) builder.var("value-of-sixteen");
        frames.push_back(builder.frame());
    }
    const CommandExecutionOptions options{};
    std::string out;
    std::size_t n = 0;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(sbe_dispatch_one(store, frames[n++ % kRequests], out, options));
    }
    state.SetLabel(state.range(0) ? "deadlines" : "no deadlines");
}

void BM_SbeGet(benchmark::State& state) { run_frames(state, 22, 0, false); }
void BM_SbeSet(benchmark::State& state) { run_frames(state, 23, 10, true); }
BENCHMARK(BM_SbeGet)->Arg(0)->Arg(1);
BENCHMARK(BM_SbeSet)->Arg(0)->Arg(1);

}  // namespace
}  // namespace skelda::core
