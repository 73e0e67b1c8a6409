// The collection-family requests of the binary protocol in process: one request frame through the
// SBE dispatcher (decoding, type pre-check, store call, reply frame) beside the same command as RESP
// bytes through the request parser and the execution frame, on a warm store whose key holds 1,000
// members, so that what differs is the protocol path and not the data structure.
//
// Each iteration is one request; the writes overwrite an existing member or push and pop one
// element, so the key does not grow.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "command/execute.h"
#include "command/framer/resp_parser.h"
#include "sbe/sbe_dispatch.h"
#include "store/store.h"

namespace skelda::core {
namespace {

// ---- frames ----

void put16(std::string& s, std::uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
// The value goes in as its bytes lie in memory, so the frames take the byte order of the machine
// that runs the benchmark.
void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
// Variable-length data is a four-byte length and then the bytes with no terminator: "h" takes 5
// bytes, "f500" takes 8.
void var(std::string& s, std::string_view v) {
    put32(s, static_cast<std::uint32_t>(v.size()));
    s.append(v);
}
// The leading length counts the eight header bytes, the fixed block and the body, but not its own
// four bytes. For HGet on "h" and "f500" the fixed block is empty and the body is 5 + 8 = 13
// bytes, so the length says 21 and the whole frame is 25 bytes.
std::string frame(std::uint16_t id, std::string_view fixed, std::string_view body) {
    std::string f;
    put32(f, static_cast<std::uint32_t>(8 + fixed.size() + body.size()));
    put16(f, static_cast<std::uint16_t>(fixed.size()));
    put16(f, id);
    put16(f, 7);
    put16(f, 2);
    f.append(fixed);
    f.append(body);
    return f;
}
// A group starts with the size of an entry's fixed part and the entry count, here 1; the entry's
// variable data follows its fixed part and is not in that size. ZAdd's group is 4 + 8 (score) + 8
// ("m500") = 20 bytes.
std::string one_entry_group(std::string_view fixed, std::initializer_list<std::string_view> vars) {
    std::string g;
    put16(g, static_cast<std::uint16_t>(fixed.size()));
    put16(g, 1);
    g.append(fixed);
    for (const auto v : vars) var(g, v);
    return g;
}
std::string vars(std::initializer_list<std::string_view> items) {
    std::string s;
    for (const auto v : items) var(s, v);
    return s;
}

// HGET h f500 becomes *3, $4, HGET, $1, h, $4, f500, each ended by CRLF.
std::string resp(std::initializer_list<std::string_view> args) {
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto a : args) s += "$" + std::to_string(a.size()) + "\r\n" + std::string(a) + "\r\n";
    return s;
}

// Both strings must carry the same commands, since the two benchmarks pick a case by the same
// index and are compared by label.
struct Case {
    const char* name;
    std::string sbe;
    std::string resp;
};

// In each body the group comes before the key. RPushLPop is two requests back to back: "x" goes in
// at the tail and one element leaves at the head, so the list stays at 1,000 elements while its
// contents turn into "x".
std::vector<Case> cases() {
    const double score = 500;
    std::string score_bytes(8, '\0');
    std::memcpy(score_bytes.data(), &score, 8);
    const std::string count_one(8, '\x01');
    std::int64_t minus_one = -1;
    const std::string pop_one(reinterpret_cast<const char*>(&minus_one), 8);
    const std::string no_flags(2, '\0');
    return {
        {"HSet", frame(46, "", one_entry_group("", {"f500", "value-1234"}) + vars({"h"})),
         resp({"HSET", "h", "f500", "value-1234"})},
        {"HGet", frame(48, "", vars({"h", "f500"})), resp({"HGET", "h", "f500"})},
        {"ZAdd", frame(17, std::string(1, '\0'), one_entry_group(score_bytes, {"m500"}) + vars({"z"})),
         resp({"ZADD", "z", "500", "m500"})},
        {"ZScore", frame(19, "", vars({"z", "m500"})), resp({"ZSCORE", "z", "m500"})},
        {"SAdd", frame(102, "", one_entry_group("", {"s500"}) + vars({"s"})), resp({"SADD", "s", "s500"})},
        {"SIsMember", frame(105, "", vars({"s", "s500"})), resp({"SISMEMBER", "s", "s500"})},
        {"RPushLPop",
         frame(86, no_flags, one_entry_group("", {"x"}) + vars({"l"})) + frame(87, pop_one, vars({"l"})),
         resp({"RPUSH", "l", "x"}) + resp({"LPOP", "l"})},
    };
}

// Member 500 exists in every collection, and "m500" already has score 500, so the HSet, ZAdd and
// SAdd cases rewrite what is there.
void fill(Store& store) {
    std::vector<std::string> names;
    for (int i = 0; i < 1000; ++i) names.push_back(std::to_string(i));
    for (const auto& n : names) {
        store.hset("h", "f" + n, "value-1234");
        store.zadd("z", static_cast<double>(std::stoi(n)), "m" + n);
        const std::string member = "s" + n;
        const std::string_view view = member;
        store.sadd("s", std::span(&view, 1));
        const std::string_view element = n;
        store.rpush("l", std::span(&element, 1), false);
    }
}

void BM_Sbe(benchmark::State& state) {
    const Case c = cases()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.name);
    Store store(StoreOptions{});
    fill(store);
    CommandExecutionOptions options;
    std::string out;
    for (auto _ : state) {
        out.clear();
        // The view is cut by the byte count each dispatch returns, so a case of two frames takes
        // two calls; the bytes in c.sbe stay intact for the next iteration.
        std::string_view input = c.sbe;
        while (!input.empty()) input.remove_prefix(sbe_dispatch_one(store, input, out, options));
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_Resp(benchmark::State& state) {
    const Case c = cases()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.name);
    Store store(StoreOptions{});
    fill(store);
    CommandExecutionOptions options;
    RespParser parser;
    std::vector<std::string_view> request;
    std::string out;
    for (auto _ : state) {
        out.clear();
        // The parser lives across iterations, and draining it before the next append keeps
        // requests from piling up.
        parser.append(c.resp);
        while (parser.pop_into(request)) handle_command_into(store, request, out, options);
        benchmark::DoNotOptimize(out.data());
    }
}

// Indexes 0 to 6 match the seven entries of cases(), which are fetched without a bounds check; a
// new case needs both ranges raised.
BENCHMARK(BM_Sbe)->DenseRange(0, 6);
BENCHMARK(BM_Resp)->DenseRange(0, 6);

}  // namespace
}  // namespace skelda::core
