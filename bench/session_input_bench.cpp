// The user-space cost of a connection's requests between the socket and the reply: the bytes a
// read delivered enter the session's input, are framed, dispatched and answered. No sockets: the
// append stands for the copy the kernel makes into the buffer the read names.
//   SessionGets/D    D pipelined "GET key" (16-byte value) per read; items = requests
//   SessionSets/D    D pipelined "SET key value" (16-byte value, overwritten) per read
//   SessionLargeSet  one SET of a 61,440-byte value arriving in 16 KiB reads; items = requests

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "server/endpoint_session.h"
#include "server/server_runtime.h"
#include "server/session_dispatch.h"
#include "store/store.h"

namespace skelda::core {
namespace {

std::string command(std::initializer_list<std::string_view> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (auto a : args) out += "$" + std::to_string(a.size()) + "\r\n" + std::string(a) + "\r\n";
    return out;
}

struct Session {
    Store store{StoreOptions{}};
    ServerConfig config;
    detail::WatchRegistry watches;
    BlockingListRegistry blocked;
    ReplicationRuntime replication;
    detail::PubSubRegistry pubsub;
    DumpWorldRuntime snapshot;
    ServerState state;
    DispatchContext ctx{store, watches, blocked, replication, pubsub, snapshot, config, state, nullptr};
    Client client{4096, 4096, 1, false, -1};

    // One read's bytes in, every request answered, the replies taken as written.
    void deliver(std::string_view bytes) {
        EndpointSession& s = client.session;
        s.input += bytes;
        process_buffered_commands(client, ctx);
        advance_output(s, false, s.output.size() - s.output_written);
        compact_output_if_needed(s);
    }
};

void SessionGets(benchmark::State& state) {
    Session session;
    session.store.set("key", std::string(16, 'v'));
    std::string wire;
    for (int i = 0; i < state.range(0); ++i) wire += command({"GET", "key"});
    for (auto _ : state) session.deliver(wire);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SessionGets)->Arg(1)->Arg(16);

void SessionSets(benchmark::State& state) {
    Session session;
    std::string wire;
    for (int i = 0; i < state.range(0); ++i) wire += command({"SET", "key", std::string(16, 'v')});
    for (auto _ : state) session.deliver(wire);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SessionSets)->Arg(1)->Arg(16);

void SessionLargeSet(benchmark::State& state) {
    Session session;
    const std::string wire = command({"SET", "key", std::string(61440, 'v')});
    constexpr std::size_t kRead = 16384;
    for (auto _ : state) {
        for (std::size_t at = 0; at < wire.size(); at += kRead) {
            session.deliver(std::string_view(wire).substr(at, kRead));
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SessionLargeSet);

}  // namespace
}  // namespace skelda::core
