// libFuzzer target: bytes handed to Store::load, the one entry of native snapshots and RDB
// imports, on a Store that holds keys. Beside crashes, leaks and hangs it checks that a refused
// load leaves the Store exactly as it was, and that an accepted one leaves a consistent Store
// whose save, loaded again, saves to the same bytes.
//
// With SKELDA_SNAPSHOT_SEEDS=DIR in the environment, the target first writes into DIR one
// snapshot per type and implementation, saved by the Store itself with and without stored
// indexes (scripts/fuzz-smoke adds RDB files written by redis-server).

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

using namespace skelda::core;

// Small forms give way to full ones after a few entries, so that short inputs reach every
// representation.
StoreOptions fuzz_options(bool real_time) {
    StoreOptions o;
    o.maxmemory = 64ull << 20;
    o.zset_listpack_max_entries = 4;
    o.hash_listpack_max_entries = 4;
    o.list_listpack_max_entries = 4;
    o.set_listpack_max_entries = 4;
    o.real_time = real_time;
    return o;
}

std::string save_bytes(const Store& s) {
    std::ostringstream out;
    s.save(out, true);
    return out.str();
}

bool load_bytes(Store& s, const std::string& bytes) {
    std::istringstream in(bytes);
    try {
        s.load(in);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

const std::vector<std::string_view> kFew = {"1", "two", "333"};
const std::vector<std::string_view> kMany = {"a", "b", "c", "d", "e", "f", "7", "8", "-9"};

// One filler per type and implementation; each makes one seed.
const std::vector<std::pair<const char*, std::function<void(Store&)>>>& fillers() {
    static const std::vector<std::pair<const char*, std::function<void(Store&)>>> all = {
        {"strings",
         [](Store& s) {
             s.set("str", "plain");
             s.set("num", "-42");
             s.set("uuid", "123e4567-e89b-12d3-a456-426614174000");
         }},
        {"zset-small", [](Store& s) { s.zadd("zs", 1.5, "a"); }},
        {"zset-full",
         [](Store& s) {
             for (int i = 0; i < 9; ++i) s.zadd("zf", i * 0.5, "m" + std::to_string(i));
         }},
        {"packed",
         [](Store& s) {
             const std::vector<std::string> texts = {"5", "-3", "70000"};
             std::vector<PackedZSetAddItem> items;
             for (std::size_t i = 0; i < texts.size(); ++i) items.push_back({i * 0.25, texts[i]});
             s.packed_zadd("p32", PackedZSetKind{1}, items, PackedZSetAddOptions{});
             s.packed_zadd("p64", PackedZSetKind{4}, items, PackedZSetAddOptions{});
             const PackedZSetAddItem uuid{3.0, "123e4567-e89b-12d3-a456-426614174000"};
             s.packed_zadd("pu", PackedZSetKind{6}, std::span(&uuid, 1), PackedZSetAddOptions{});
         }},
        {"hash-small", [](Store& s) { s.hset("hs", "f", "v"); }},
        {"hash-efficient",
         [](Store& s) {
             for (std::string_view f : kMany) s.hset("he", f, std::string(f) + "!", HashImplementation::efficient);
         }},
        {"hash-rt",
         [](Store& s) {
             for (std::string_view f : kMany) s.hset("hr", f, std::string(f) + "!", HashImplementation::rt);
         }},
        {"list-small", [](Store& s) { s.rpush("ls", kFew, false); }},
        {"list-pma", [](Store& s) { s.rpush("lp", kMany, false, ListImplementation::pma); }},
        {"list-segmented", [](Store& s) { s.rpush("lg", kMany, false, ListImplementation::segmented); }},
        {"set-small", [](Store& s) { s.sadd("ss", kFew); }},
        {"set-full", [](Store& s) { s.sadd("sf", kMany); }},
        {"array-classic", [](Store& s) { s.arset("ac", 3, kFew, ArrayImplementation::classic); }},
        {"array-realtime", [](Store& s) { s.arset("ar", 1000000, kFew, ArrayImplementation::realtime); }},
        {"expiries",
         [](Store& s) {
             s.set("str", "plain");
             s.rpush("ls", kFew, false);
             const std::uint64_t far = s.now_ms() + 3600 * 1000;
             s.expire_at_ms("str", far, s.now_ms(), 0);
             s.expire_at_ms("ls", far + 1, s.now_ms(), 0);
         }},
    };
    return all;
}

void write_seeds(const std::string& dir) {
    for (const auto& [name, fill] : fillers()) {
        for (bool accelerators : {true, false}) {
            Store s(fuzz_options(false));
            fill(s);
            std::ofstream out(dir + "/" + name + (accelerators ? "-accel" : "-noaccel"), std::ios::binary);
            s.save(out, accelerators);
        }
    }
}

// The Store every input is loaded into, holding keys of its own so that a refused load has
// something to keep.
struct Target {
    Store store{fuzz_options(false)};
    Store again{fuzz_options(false)};
    std::string baseline;

    Target() {
        store.set("live", "yes");
        store.zadd("live-z", 1, "m");
        for (std::string_view f : kMany) store.hset("live-h", f, f);
        // Taken from a loaded Store, as every later state of it is.
        if (!load_bytes(store, save_bytes(store))) std::abort();
        baseline = save_bytes(store);
    }
};

Target& target() {
    static Target t;
    return t;
}

// A deadline close to now may pass between two loads and drop its key from the second.
bool has_near_deadline(const Store& s) {
    const std::uint64_t soon = s.now_ms() + 600 * 1000;
    for (std::uint64_t id = 0; id < s.keyspace().size(); ++id) {
        const auto deadline = s.ttl().expiry(id);
        if (deadline && *deadline <= soon) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* dir = std::getenv("SKELDA_SNAPSHOT_SEEDS")) write_seeds(dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Target& t = target();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const ReplicationId id_before = t.store.replication_id();
    if (!load_bytes(t.store, input)) {
        if (save_bytes(t.store) != t.baseline || t.store.replication_id() != id_before) std::abort();
        return 0;
    }
    t.store.check_invariants();
    const std::string first = save_bytes(t.store);
    if (!has_near_deadline(t.store)) {
        if (!load_bytes(t.again, first)) std::abort();
        t.again.check_invariants();
        if (save_bytes(t.again) != first) std::abort();
    }
    // Back to the keys of its own for the next input.
    if (!load_bytes(t.store, t.baseline)) std::abort();
    return 0;
}
