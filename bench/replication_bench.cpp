// Replication's cost per write: a write through the execution frame without a write hook, with
// one that builds its mutations, and with the leader runtime's own hook and request bracket while
// no replica listens (what every write of a server without replicas pays); the encoding of a
// batch; decoding and applying one; the history digest's share of a batch's end.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "command/command.h"
#include "command/execute.h"
#include "replication/replication_apply.h"
#include "replication/replication_mutations.h"
#include "replication/leader/replication_runtime.h"
#include "store/store.h"

namespace skelda::core {
namespace {

struct Pending {
    std::vector<ReplicationMutation> mutations;
};

void build_hook(void* context, Store& store, const Command& command, std::string_view reply) {
    auto* pending = static_cast<Pending*>(context);
    for (ReplicationMutation& m : build_replication_mutations(store, command, reply)) {
        pending->mutations.push_back(std::move(m));
    }
}

// range(0): 0 without a write hook, 1 with the mutation-building hook, 2 with the leader
// runtime's hook inside a request bracket and no replica.
// `setup` runs once first, without a hook.
void write_through_frame(benchmark::State& state, std::vector<std::string> request,
                         std::vector<std::string> setup = {}) {
    Store store(StoreOptions{});
    if (!setup.empty()) {
        const std::vector<std::string_view> words(setup.begin(), setup.end());
        (void)handle_command(store, words);
    }
    Pending pending;
    ReplicationRuntime runtime;
    CommandExecutionOptions options{};
    if (state.range(0) == 1) {
        options.hook_context = &pending;
        options.write_hook = &build_hook;
    } else if (state.range(0) == 2) {
        options.hook_context = &runtime;
        options.write_hook = &ReplicationRuntime::replicate;
    }
    std::vector<std::string_view> views(request.begin(), request.end());
    const CommandParseResult parsed = parse_command(views);
    std::string out;
    for (auto _ : state) {
        out.clear();
        pending.mutations.clear();
        runtime.begin_request();
        execute_command_into(store, parsed.command, out, options);
        runtime.finish(store);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(pending.mutations.data());
    }
    if (runtime.failed()) state.SkipWithError(runtime.failure_text().c_str());
    state.counters["offset"] = static_cast<double>(store.replication_offset());
}

void BM_SetThroughFrame(benchmark::State& state) {
    write_through_frame(state, {"SET", "key:1", "value-of-16-byte"});
}
void BM_HsetThroughFrame(benchmark::State& state) {
    write_through_frame(state, {"HSET", "h", "field", "value"});
}
void BM_ZaddThroughFrame(benchmark::State& state) {
    write_through_frame(state, {"ZADD", "z", "1.5", "member"});
}
// A plain ZADD on a packed set sends the named member's state, as a ZADD of the set's kind.
void BM_PackedZaddThroughFrame(benchmark::State& state) {
    write_through_frame(state, {"ZADD", "p", "1.5", "123456789"},
                        {"SKELDA.PACKED_INT64_FLOAT64.ZADD", "p", "1", "123456789"});
}
BENCHMARK(BM_SetThroughFrame)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HsetThroughFrame)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ZaddThroughFrame)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_PackedZaddThroughFrame)->Arg(0)->Arg(1)->Arg(2);

ReplicationBatch set_batch(const ReplicationId& id, std::uint64_t first, std::size_t n) {
    ReplicationBatch batch{id, first, {}};
    const std::vector<std::string_view> fields{"SET", "key:1", "value-of-16-byte"};
    for (std::size_t i = 0; i < n; ++i) batch.mutations.push_back({"", encode_resp2_command(fields)});
    return batch;
}

void BM_EncodeBatch(benchmark::State& state) {
    const ReplicationBatch batch =
        set_batch(make_replication_id(), 1, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string bytes = encode_firehose_batch(batch);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_EncodeBatch)->Arg(1)->Arg(16);

void BM_DecodeAndApplyBatch(benchmark::State& state) {
    Store follower(StoreOptions{});
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::uint64_t next = 1;
    std::string error;
    for (auto _ : state) {
        const std::string bytes = encode_firehose_batch(set_batch(follower.replication_id(), next, n));
        const auto batch = decode_firehose_batch(bytes, error);
        if (!batch || !apply_firehose_batch(follower, *batch, error)) state.SkipWithError(error.c_str());
        next += n;
    }
}
BENCHMARK(BM_DecodeAndApplyBatch)->Arg(1)->Arg(16);

// What the history digest adds to every committed or applied batch: /0 only moves the offset
// (what a batch's end cost before the digest), /1 also folds the batch into the digest.
void BM_CompleteBatch(benchmark::State& state) {
    Store store(StoreOptions{});
    std::uint64_t offset = 0;
    const bool fold = state.range(0) == 1;
    for (auto _ : state) {
        if (fold) {
            store.complete_replication_batch(++offset);
        } else {
            store.set_replication_offset(++offset);
        }
        benchmark::DoNotOptimize(store.replication_identity().digest);
    }
}
BENCHMARK(BM_CompleteBatch)->Arg(0)->Arg(1);

}  // namespace
}  // namespace skelda::core
