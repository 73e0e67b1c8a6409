/*
 * Tests saving and loading whole stores, from the byte layout of the file to the processes that
 * write it in the background. The round trips fill a store, turn it into bytes with saved(), load
 * them into another store and compare the two through contents(). The damage tests patch or
 * hand-build files and demand that a refused load leaves the live store as it was. The last group
 * works on real files, forked children and pipes, where a running child has to be reaped before
 * another save or dump can begin.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/page_block.h"
#include "foundation/simd.h"
#include "persistence/background_snapshots.h"
#include "persistence/codec/fd_stream.h"
#include "persistence/codec/snapshot_format.h"
#include "persistence/codec/snapshot_paths.h"
#include "store/store.h"

namespace skelda::core {
namespace {

namespace fs = std::filesystem;

// Everything a client can observe of a store: per key its type and a rendering of its value,
// and its expiry.
std::map<std::string, std::string> contents(const Store& s) {
    std::map<std::string, std::string> out;
    const Keyspace& ks = s.keyspace();
    // The loop takes ids to run from 0 to size() - 1 without gaps. The map orders the result by
    // key, so stores that number their keys differently still compare equal.
    for (std::uint64_t id = 0; id < ks.size(); ++id) {
        const std::string key(ks.key_at(id));
        std::string v;
        switch (ks.type_at(id)) {
            case KeyType::string: v = "s:" + s.get(key)->to_string(); break;
            case KeyType::zset:
                v = "z:";
                // Members are taken in rank order, so the order is part of the comparison.
                // std::to_string gives six decimals: 1.5 becomes 1.500000.
                for (const auto& e : s.zrange(key, 0, -1))
                    v += std::string(e.member) + "=" + std::to_string(e.score) + ",";
                break;
            case KeyType::packed_zset:
                // The kind is part of the text, so a set that comes back with the same members
                // under another kind compares as different.
                v = "p" + std::to_string(static_cast<int>(*s.packed_zset_kind(key))) + ":";
                for (const auto& e : s.packed_zrange_by_rank(key, 0, -1, false)) {
                    v += e.member + "=" + std::to_string(e.score) + ",";
                }
                break;
            case KeyType::hash: {
                // Iteration order is no part of a hash's value, so the fields are sorted before
                // they are joined. Sets are treated the same way below.
                std::vector<std::string> fields;
                s.hash_for_each(key, [&](std::string_view f, const auto& value) {
                    fields.push_back(std::string(f) + "=" + value.to_string());
                });
                std::sort(fields.begin(), fields.end());
                v = "h:";
                for (const auto& f : fields) v += f + ",";
                break;
            }
            case KeyType::list:
                v = "l:";
                for (const auto& e : s.lrange(key, 0, -1)) v += e.to_string() + ",";
                break;
            case KeyType::set: {
                std::vector<std::string> members;
                s.smembers_for_each(
                    key, [](auto) {}, [&](const auto& m) { members.push_back(m.to_string()); });
                std::sort(members.begin(), members.end());
                v = "S:";
                for (const auto& m : members) v += m + ",";
                break;
            }
            case KeyType::array:
                v = "a:";
                // Arrays are sampled at these four indexes, with - for an absent element; elements
                // elsewhere do not enter the comparison.
                for (std::uint64_t i : {0ull, 1ull, 7ull, 1000000ull}) {
                    const auto e = s.arget(key, i);
                    v += e ? e->to_string() + "," : "-,";
                }
                break;
            default: v = "?"; break;
        }
        const auto ttl = s.ttl().expiry(id);
        if (ttl) v += " ttl=" + std::to_string(*ttl);
        out[key] = v;
    }
    return out;
}

std::string saved(const Store& s, bool accel = true) {
    std::ostringstream out;
    s.save(out, accel);
    return out.str();
}

SnapshotLoadResult load_bytes(Store& s, const std::string& bytes) {
    std::istringstream in(bytes);
    return s.load(in);
}

// Returns the message of whatever standard exception the load throws, not just a snapshot_error,
// because the memory ceiling test also goes through here. A load that succeeds gives "<loaded>".
std::string load_error(Store& s, const std::string& bytes) {
    try {
        load_bytes(s, bytes);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<loaded>";
}

// zset_members also sets the size of the large hash, list and set. The round-trip test adds up the
// element counts made here, so a change in this function has to be carried over to that sum.
void fill(Store& s, int zset_members) {
    s.set("int", "12345");
    s.set("neg", "-7");
    s.set("uuid", "123e4567-e89b-12d3-a456-426614174000");
    s.set("short", "hello");
    s.set("long", std::string(3000, 'x') + "tail");
    s.set("empty", "");
    // The explicit lengths carry the zero bytes into the key and the value; a C string would end
    // at the first one.
    s.set(std::string("bin\0key", 7), std::string("\0\1\2\xff", 4));
    for (int i = 0; i < zset_members; ++i) s.zadd("zbig", i * 0.5, "m" + std::to_string(i));
    s.zadd("zsmall", 1.5, "a");
    s.zadd("zsmall", -2, "b");
    std::vector<PackedZSetAddItem> items;
    std::vector<std::string> texts;
    // The members run from -100 to 1993 in steps of 7, so negative numbers are covered too.
    for (int i = 0; i < 300; ++i) texts.push_back(std::to_string(i * 7 - 100));
    for (int i = 0; i < 300; ++i) items.push_back(PackedZSetAddItem{i * 0.25, texts[i]});
    s.packed_zadd("p32", PackedZSetKind{1}, items, PackedZSetAddOptions{});
    s.packed_zadd("p64", PackedZSetKind{4}, items, PackedZSetAddOptions{});
    const PackedZSetAddItem uuid{3.0, "123e4567-e89b-12d3-a456-426614174000"};
    s.packed_zadd("pu", PackedZSetKind{6}, std::span(&uuid, 1), PackedZSetAddOptions{});
    std::vector<std::string> many;
    // The names have to be distinct, or the set and the hash would hold fewer entries than the
    // tests count. They are: i = 150 gives e150, and i = 50, the one other index whose triple is
    // 150, gives e50.
    for (int i = 0; i < zset_members; ++i) many.push_back("e" + std::to_string(i % 50 == 0 ? i : i * 3));
    // The views point into many, which must not change or go away while they are in use.
    std::vector<std::string_view> views(many.begin(), many.end());
    for (std::size_t i = 0; i < many.size(); ++i) s.hset("h", many[i], std::to_string(i));
    s.hset("hsmall", "f", "v");
    s.rpush("list", views, false);
    const std::vector<std::string_view> ints = {"1", "22", "333", "text"};
    s.rpush("lsmall", ints, false);
    s.sadd("set", views);
    s.sadd("ssmall", ints);
    // Together with the next call this fills indexes 0 to 3 and 1000000 to 1000003: eight elements
    // with a wide gap between them.
    s.arset("arr", 0, ints, ArrayImplementation::classic);
    s.arset("arr", 1000000, ints, ArrayImplementation::classic);
    // One hour ahead, so that nothing falls due during a test. The two expiries differ by 1 ms, so
    // swapping them would be noticed.
    const std::uint64_t far = s.now_ms() + 3600 * 1000;
    s.expire_at_ms("short", far, s.now_ms(), 0);
    s.expire_at_ms("zbig", far + 1, s.now_ms(), 0);
}

StoreOptions with_lz4(StoreOptions o) {
    o.string_encoding.bits = 65;  // compress values of 64 bytes and more
    return o;
}
StoreOptions real_time(StoreOptions o) {
    o.real_time = true;
    return o;
}
StoreOptions verbatim(StoreOptions o) {
    // Adds one bit and keeps the rest of the encoding setting, unlike with_lz4, which replaces the
    // whole value.
    o.string_encoding.bits |= StringEncodingOptions::kVerbatimBit;
    return o;
}

// ---------------------------------------------------------------- round trips

TEST(NativeSnapshot, RoundTripsEveryBuiltTypeAcrossOptionsAndAccelerators) {
    struct Case {
        const char* name;
        StoreOptions writer, reader;
        bool accel;
        bool expect_accelerated;
    };
    const StoreOptions plain{};
    // Writer and reader options differ in several rows, because the contents must not depend on
    // how either side holds its data. Accelerators count as used in the rows saved with them, even
    // when the reader is configured differently from the writer.
    const std::vector<Case> cases = {
        {"plain accel", plain, plain, true, true},
        {"plain noaccel", plain, plain, false, false},
        {"lz4 writer", with_lz4(plain), plain, true, true},
        {"lz4 reader", plain, with_lz4(plain), true, true},
        {"verbatim reader", plain, verbatim(plain), true, true},
        {"real-time both", real_time(plain), real_time(plain), true, true},
        {"real-time writer", real_time(plain), plain, true, true},
        {"real-time reader noaccel", plain, real_time(plain), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int members : {3, 2000}) {
            Store w(c.writer);
            fill(w, members);
            Store r(c.reader);
            const SnapshotLoadResult got = load_bytes(r, saved(w, c.accel));
            EXPECT_EQ(contents(r), contents(w));
            EXPECT_EQ(got.keys, w.keyspace().size());
            // Elements of collections are counted, strings are not: zbig, zsmall 2, p32 and p64
            // 300 each, pu 1, h, hsmall 1, list, lsmall 4, set, ssmall 4 and arr 8. That is 4 *
            // members + 620, so 632 for 3 members and 8620 for 2000.
            EXPECT_EQ(got.members,
                      members + 2u + 300 + 300 + 1 + members + 1 + members + 4 + members + 4 + 8);
            EXPECT_EQ(got.accelerated, c.expect_accelerated);
            EXPECT_EQ(r.replication_id(), w.replication_id());
            r.check_invariants();
        }
    }
}

TEST(NativeSnapshot, LoadIntoAStoreThatHoldsKeysLeavesEveryHashUsable) {
    // Hashes reach their arenas through their store's context: after a load into a store that
    // already held keys, both the loaded hashes and the ones the load replaced must be usable.
    for (const StoreOptions& options : {StoreOptions{}, real_time(StoreOptions{})}) {
        Store source(options);
        source.hset("small", "f", "v");
        for (int i = 0; i < 500; ++i) source.hset("big", "f" + std::to_string(i), std::to_string(i));
        const std::string bytes = saved(source);

        Store s(options);
        // The target gets a string, a small hash and a large hash of its own, so the load has
        // something of each to replace.
        s.set("other", "x");
        s.hset("replaced", "a", "b");
        for (int i = 0; i < 500; ++i) s.hset("replaced-big", "g" + std::to_string(i), "w");
        load_bytes(s, bytes);
        EXPECT_TRUE(s.hexists("small", "f"));
        EXPECT_TRUE(s.hexists("big", "f499"));
        EXPECT_FALSE(s.hexists("replaced", "a"));
        // Writes go through the context: they must land in this store's arenas.
        for (int i = 0; i < 500; ++i) s.hset("big", "n" + std::to_string(i), std::string(40, 'z'));
        s.hset("small", "g", "w");
        // The hset calls after the load add fields but no keys, so both stores have two keys;
        // other, replaced and replaced-big are gone.
        EXPECT_EQ(contents(s).size(), contents(source).size());
        s.check_invariants();
    }
}

TEST(NativeSnapshot, EmptyStoreLayout) {
    Store s(StoreOptions{});
    // The offsets 9 and 41 are read back after the load at the end of the test.
    s.set_replication_identity({s.replication_id(), 9, 41, true});
    const std::string bytes = saved(s);
    // Header, nine section headers, nine end markers, one 13-byte record of 42 bytes.
    ASSERT_EQ(bytes.size(), 16u + 9 * 16 + 9 + 13 + 42);
    // Magic, version 4, a zero word and the section count 9, with the words little-endian.
    EXPECT_EQ(bytes.substr(0, 16), std::string("SCSN\4\0\0\0\0\0\0\0\x09\0\0\0", 16));
    // The sections are not in numeric order. Type 8, the metadata, comes last and is the one
    // section with a record here. An empty section takes 17 bytes, header plus end marker, so
    // section i starts at 16 + 17 * i.
    const std::uint32_t order[9] = {1, 9, 3, 4, 5, 7, 2, 6, 8};
    std::size_t at = 16;
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(bytes[at]), order[i]) << "section " << i;
        at += 16;
        if (order[i] == 8) at += 13 + 42;
        EXPECT_EQ(bytes[at], '\0');
        at += 1;
    }
    Store r(StoreOptions{});
    const SnapshotLoadResult got = load_bytes(r, bytes);
    EXPECT_EQ(got.keys, 0u);
    // The save asked for accelerators, but a load without keys does not report itself as
    // accelerated.
    EXPECT_FALSE(got.accelerated);
    EXPECT_EQ(r.replication_offset(), 9u);
    EXPECT_EQ(r.replication_identity().kafka_offset, 41);
    EXPECT_EQ(r.replication_id(), s.replication_id());
}

TEST(NativeSnapshot, DueExpiryDropsTheKeyOnLoad) {
    Store w(StoreOptions{});
    w.set("gone", "1");
    w.set("kept", "2");
    // The key is meant to be alive when saved and due when loaded: it expires after 50 ms and the
    // sleep below lasts 80 ms.
    w.expire_at_ms("gone", w.now_ms() + 50, w.now_ms(), 0);
    const std::string bytes = saved(w);
    ::usleep(80 * 1000);
    Store r(StoreOptions{});
    const SnapshotLoadResult got = load_bytes(r, bytes);
    // The dropped key is not counted as loaded.
    EXPECT_EQ(got.keys, 1u);
    EXPECT_FALSE(r.get("gone"));
    EXPECT_TRUE(r.get("kept"));
}

TEST(NativeSnapshot, LoadReplacesLiveKeysAndKeepsIdentityWithoutMetadata) {
    Store w(StoreOptions{});
    w.set("new", "1");
    Store r(StoreOptions{});
    r.set("old", "x");
    r.zadd("oldz", 1, "m");
    load_bytes(r, saved(w));
    EXPECT_EQ(contents(r), contents(w));
    r.check_invariants();
    // After the old keys are replaced, the running total must agree with the report; memory still
    // charged for old or old and new keys together would make them differ.
    EXPECT_EQ(r.tracked_usage(), r.memory_report().total);
}

// ---------------------------------------------------------------- damage

// Patches a little-endian u32 at `at`.
std::string with_u32(std::string bytes, std::size_t at, std::uint32_t v) {
    // bytes is a copy, so a case can patch a shared file without changing it for the next one.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    return bytes;
}

// A hand-built file: header, then the given sections, each {type, records}.
std::string build_file(const std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& sections,
                       std::uint32_t version = 4, std::uint8_t marker = 1) {
    std::string out("SCSN", 4);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(version);
    u32(0);
    u32(static_cast<std::uint32_t>(sections.size()));
    for (const auto& [type, records] : sections) {
        u32(type);
        u32(type == snapshot::kSectionMetadata ? 1 : 0);  // as the writer flags its sections
        // In a saved file these eight bytes hold the hash probe; here they stay zero, to go with
        // the cleared accelerator flag.
        out.append(8, '\0');
        for (const std::string& p : records) {
            std::string payload = p;
            out.push_back(static_cast<char>(marker));
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<char>(static_cast<std::uint64_t>(payload.size()) >> (8 * i)));
            // The checksum is correct for the payload, so a bad payload gets past the framing and
            // fails at the check that the case is about.
            u32(simd::checksum(payload));
            out += payload;
        }
        out.push_back('\0');
    }
    return out;
}

std::string str_field(std::string_view s) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(s.size() >> (8 * i)));
    out.append(s);
    return out;
}

std::vector<std::pair<std::uint32_t, std::vector<std::string>>> nine(
    std::map<std::uint32_t, std::vector<std::string>> records) {
    // Lays the given records out in the file's section order. records[t] creates an empty entry
    // for a type that was not given, and since the map is a copy this stays local.
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> out;
    for (std::uint32_t t : snapshot::kSectionOrder) out.push_back({t, records[t]});
    return out;
}

TEST(NativeSnapshot, DamagedFilesFailWithTheirErrorAndLeaveTheStoreAsItWas) {
    const std::string kv = str_field("k") + str_field("v");
    // This file has no metadata record and is refused for that once the last section has been
    // read. A case whose damage sits earlier has to report its own error first.
    const std::string file_ok = build_file(nine({{2, {kv}}}));
    // The length field is 0x7fffffff, with a single byte behind it.
    const std::string huge_string = str_field("k") + std::string("\xff\xff\xff\x7f", 4) + "v";
    // A record of 2^40 bytes at the start of the string section (six empty sections before it),
    // on a stream that ends after three.
    std::string huge_record = file_ok.substr(0, 16 + 17 * 6 + 16) + std::string(1, '\1') +
                              std::string("\0\0\0\0\0\x01\0\0", 8) + std::string(4, '\0') + "abc";
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    // In the 2^32 list the fifth byte of the count is 1. The expiry has its eighth byte set to 1,
    // which is 2^56 and beyond 48 bits, and the Kafka offset is 2^63 + 1. In "a section twice" the
    // count stays nine, with a second type 2 where 6 belongs. In "list over a string" lists come
    // before strings in the file, so it is the string that meets an existing key.
    std::vector<Case> cases = {
        {"empty stream", "", "snapshot truncated"},
        {"bad magic", "SCSX" + file_ok.substr(4), "not a Skelda Core snapshot"},
        {"version 1", with_u32(file_ok, 4, 1), "unsupported snapshot version"},
        {"version 5", with_u32(file_ok, 4, 5), "unsupported snapshot version"},
        {"eight sections", with_u32(file_ok, 12, 8), "snapshot section count invalid"},
        {"zero sections", with_u32(file_ok, 12, 0), "snapshot section count invalid"},
        {"unknown section type",
         build_file({{1, {}}, {10, {}}, {3, {}}, {4, {}}, {5, {}}, {7, {}}, {2, {kv}}, {6, {}}, {8, {}}}),
         "snapshot section type invalid"},
        {"sections out of order",
         build_file({{1, {}}, {3, {}}, {9, {}}, {4, {}}, {5, {}}, {7, {}}, {2, {kv}}, {6, {}}, {8, {}}}),
         "snapshot section out of order"},
        {"a section twice",
         build_file({{1, {}}, {9, {}}, {3, {}}, {4, {}}, {5, {}}, {7, {}}, {2, {kv}}, {2, {}}, {8, {}}}),
         "snapshot section out of order"},
        {"no metadata record", build_file(nine({{2, {kv}}})), "snapshot metadata record count invalid"},
        {"two metadata records", build_file(nine({{8, {std::string(33, '\0'), std::string(33, '\0')}}})),
         "snapshot metadata record count invalid"},
        {"record marker 2", build_file(nine({{2, {kv}}}), 4, 2), "snapshot record marker invalid"},
        {"string twice", build_file(nine({{2, {kv, kv}}})), "snapshot duplicate key"},
        {"huge string length", build_file(nine({{2, {huge_string}}})), "snapshot truncated"},
        {"huge record length", huge_record, "snapshot truncated"},
        {"hash record cut after its key", build_file(nine({{3, {str_field("h")}}})), "snapshot truncated"},
        {"list of 2^32 elements",
         build_file(nine({{4, {str_field("l") + std::string(4, '\0') + "\x01" + std::string(3, '\0')}}})),
         "snapshot list is too large"},
        {"list count beyond its record",
         build_file(nine({{4, {str_field("l") + std::string("\xff\xff\xff", 3) + std::string(5, '\0')}}})),
         "snapshot truncated"},
        {"list over a string",
         build_file(
             nine({{2, {kv}},
                   {4, {str_field("k") + std::string("\x01", 1) + std::string(7, '\0') + str_field("e")}}})),
         "snapshot duplicate key"},
        {"expiry beyond 48 bits",
         build_file(nine({{2, {kv}}, {6, {str_field("k") + std::string(7, '\0') + "\x01"}}})),
         "snapshot expiry out of range"},
        {"kafka above 2^63",
         build_file(nine({{8,
                           {std::string(1, '\0') + std::string(16, '\0') + std::string(8, '\0') +
                            std::string("\1\0\0\0\0\0\0\x80", 8)}}})),
         "snapshot Kafka offset out of range"},
        {"identity with empty id", build_file(nine({{8, {std::string(1, '\1') + std::string(32, '\0')}}})),
         "snapshot replication id is empty"},
    };
    // A sorted set under the key of a string record.
    std::string zset_then_string;
    {
        Store z(StoreOptions{});
        z.zadd("k", 1, "m");
        std::string f = saved(z);
        // Insert the string record into the string section (the seventh).
        std::size_t at = 16;
        // Walks to the first byte after the seventh section's header. In the six sections before
        // it, records are skipped by their length, 13 header bytes plus n, up to the end marker.
        for (int i = 0; i < 7; ++i) {
            at += 16;
            if (i == 6) break;
            while (f[at] != '\0') {
                std::uint64_t n = 0;
                for (int b = 0; b < 8; ++b)
                    n |= static_cast<std::uint64_t>(static_cast<unsigned char>(f[at + 1 + b])) << (8 * b);
                at += 13 + n;
            }
            at += 1;
        }
        // Builds a well-formed record with marker, length and matching checksum. The string
        // section of z is empty, so this becomes its one record, and its key clashes with one
        // loaded from an earlier section.
        std::string rec(1, '\1');
        for (int b = 0; b < 8; ++b) rec.push_back(static_cast<char>(kv.size() >> (8 * b)));
        const std::uint32_t crc = simd::checksum(kv);
        for (int b = 0; b < 4; ++b) rec.push_back(static_cast<char>(crc >> (8 * b)));
        zset_then_string = f.substr(0, at) + rec + kv + f.substr(at);
    }
    cases.push_back({"string over a sorted set", zset_then_string, "snapshot duplicate key"});
    // Section headers as a real save writes them, with one field changed. Offsets: the file header
    // is 16 bytes; the sorted-set section header follows at once and, with no keys, its end
    // marker; then the packed section's header at 33, the hash section's at 50.
    {
        // In a section header the type, the flag and the probe lie at offsets 0, 4 and 8. That
        // gives 20 for the first section's flag, 37 and 41 for the packed section's flag and
        // probe, and 54 and 58 for the hash section's. The flag is set for an empty store too,
        // which the case that clears it relies on.
        Store empty(StoreOptions{});
        const std::string f = saved(empty);
        cases.push_back({"accelerator flag 2", with_u32(f, 20, 2), "snapshot section flag invalid"});
        cases.push_back({"flag on the packed section", with_u32(f, 37, 1), "snapshot section flag invalid"});
        cases.push_back({"hash section without the flag of the others", with_u32(f, 54, 0),
                         "snapshot section flag invalid"});
        cases.push_back({"hash probe unlike the sorted-set probe", with_u32(f, 58, 12345),
                         "snapshot section hash probe invalid"});
        cases.push_back({"probe on the packed section", with_u32(f, 41, 1), "snapshot section hash probe invalid"});
    }

    // One store takes the whole series of refused loads, so a trace left by one would also spoil
    // the checks after it. The invariant check at the end covers damage that contents() does not
    // show.
    Store live(StoreOptions{});
    fill(live, 500);
    const auto before = contents(live);
    const ReplicationId id = live.replication_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load_error(live, c.bytes), c.error);
        EXPECT_EQ(contents(live), before);
        EXPECT_EQ(live.replication_id(), id);
    }
    live.check_invariants();
}

TEST(NativeSnapshot, EveryTruncationAndEveryHeaderBitFlipIsRefused) {
    Store small(StoreOptions{});
    small.set("a", "1");
    small.zadd("z", 2, "m");
    const std::string file = saved(small);
    Store live(StoreOptions{});
    live.set("live", "yes");
    const auto before = contents(live);
    // Cut 0 is an empty stream; the last cut drops just the final byte, the end marker of the
    // metadata section.
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        EXPECT_NE(load_error(live, file.substr(0, cut)), "<loaded>") << "cut at " << cut;
        // ASSERT stops at the first difference, since later loads would run against a store that
        // has already changed.
        ASSERT_EQ(contents(live), before) << "cut at " << cut;
    }
    // The file header and the first section header; the reserved word (8..11) is ignored.
    for (std::size_t byte = 0; byte < 32; ++byte) {
        if (byte >= 8 && byte < 12) continue;
        for (int bit = 0; bit < 8; ++bit) {
            std::string damaged = file;
            damaged[byte] = static_cast<char>(damaged[byte] ^ (1 << bit));
            const std::string error = load_error(live, damaged);
            // Flag and probe bytes too: they must agree with the file's other section headers.
            EXPECT_NE(error, "<loaded>") << byte << ":" << bit;
            ASSERT_EQ(contents(live), before) << byte << ":" << bit;
        }
    }
}

// Small forms give way to full ones after a few entries, so a file of a few KB holds every
// representation of every type.
StoreOptions small_forms() {
    StoreOptions o;
    // With limits of four, the three-entry and the nine-entry collections filled below fall on
    // either side.
    o.zset_listpack_max_entries = 4;
    o.hash_listpack_max_entries = 4;
    o.list_listpack_max_entries = 4;
    o.set_listpack_max_entries = 4;
    // Small arenas: each load builds its own, and the test loads thousands of files.
    o.zset_chunk_bytes = o.hash_chunk_bytes = o.list_chunk_bytes = o.set_chunk_bytes = o.array_chunk_bytes = 4096;
    o.rt_hash_index_bytes = 4096;
    return o;
}

void fill_every_representation(Store& s) {
    const std::vector<std::string_view> few = {"1", "two", "333"};
    const std::vector<std::string_view> many = {"a", "b", "c", "d", "e", "f", "7", "8", "-9"};
    s.set("str", "plain");
    s.set("num", "-42");
    s.zadd("zs", 1.5, "a");
    for (int i = 0; i < 9; ++i) s.zadd("zf", i * 0.5, "m" + std::to_string(i));
    const std::vector<std::string> texts = {"5", "-3", "70000"};
    std::vector<PackedZSetAddItem> items;
    for (std::size_t i = 0; i < texts.size(); ++i) items.push_back(PackedZSetAddItem{i * 0.25, texts[i]});
    s.packed_zadd("p32", PackedZSetKind{1}, items, PackedZSetAddOptions{});
    s.packed_zadd("p64", PackedZSetKind{4}, items, PackedZSetAddOptions{});
    const PackedZSetAddItem uuid{3.0, "123e4567-e89b-12d3-a456-426614174000"};
    s.packed_zadd("pu", PackedZSetKind{6}, std::span(&uuid, 1), PackedZSetAddOptions{});
    s.hset("hs", "f", "v");
    // Naming the implementation puts both full forms of a hash into the file, whatever the store's
    // default is. Lists and arrays are given theirs by name below.
    for (HashImplementation impl : {HashImplementation::efficient, HashImplementation::rt}) {
        const std::string key = impl == HashImplementation::rt ? "hrt" : "heff";
        for (std::string_view f : many) s.hset(key, f, std::string(f) + "!", impl);
    }
    s.rpush("ls", few, false);
    s.rpush("lpma", many, false, ListImplementation::pma);
    s.rpush("lseg", many, false, ListImplementation::segmented);
    s.sadd("ss", few);
    s.sadd("sf", many);
    s.arset("ac", 3, few, ArrayImplementation::classic);
    s.arset("art", 1000000, few, ArrayImplementation::realtime);
    const std::uint64_t far = s.now_ms() + 3600 * 1000;
    // The three expiries differ, so one given to the wrong key would show.
    s.expire_at_ms("str", far, s.now_ms(), 0);
    s.expire_at_ms("lpma", far + 1, s.now_ms(), 0);
    s.expire_at_ms("art", far + 2, s.now_ms(), 0);
}

// What a byte of a native file is: a selector (its value chooses how the rest is read: the file
// header, the low byte of each section type, each record marker and each end marker), another
// byte no checksum covers (the rest of a section header, a record's length and checksum), or a
// byte of a record payload, which the record's CRC-32C covers.
enum class ByteRole { selector, header, payload };

std::vector<ByteRole> byte_roles(const std::string& file) {
    // Payload is the default role, and the other two are marked over it. The walk follows the
    // lengths found in the file without checking them, so it needs an intact file.
    std::vector<ByteRole> out(file.size(), ByteRole::payload);
    auto mark = [&](std::size_t from, std::size_t n, ByteRole role) {
        for (std::size_t i = from; i < from + n && i < file.size(); ++i) out[i] = role;
    };
    mark(0, 16, ByteRole::selector);
    std::size_t at = 16;
    for (std::uint32_t s = 0; s < snapshot::kSectionCount && at < file.size(); ++s) {
        // The order matters: the whole header is marked first, then the low byte of its type on
        // top as a selector. Record headers below are done the same way.
        mark(at, 16, ByteRole::header);
        mark(at, 1, ByteRole::selector);
        at += 16;
        while (at < file.size() && file[at] != '\0') {
            std::uint64_t n = 0;
            for (int b = 0; b < 8; ++b)
                n |= static_cast<std::uint64_t>(static_cast<unsigned char>(file[at + 1 + b])) << (8 * b);
            mark(at, 13, ByteRole::header);
            mark(at, 1, ByteRole::selector);
            // Steps over the payload, which keeps its default role.
            at += 13 + n;
        }
        mark(at, 1, ByteRole::selector);
        at += 1;
    }
    return out;
}

TEST(NativeSnapshot, EverySingleByteChangeIsRefusedOrLoadsTheOriginal) {
    Store original(small_forms());
    fill_every_representation(original);
    const auto want = contents(original);
    const std::string file = saved(original);
    // The file is loaded several times per byte below, so its size decides how long the test
    // takes.
    ASSERT_LT(file.size(), 8000u);
    const std::vector<ByteRole> roles = byte_roles(file);
    Store live(small_forms());
    live.set("live", "yes");
    const std::string live_file = saved(live);
    const auto before = contents(live);
    const ReplicationId live_id = live.replication_id();
    std::size_t accepted = 0;
    for (std::size_t at = 0; at < file.size(); ++at) {
        // A new copy for each position, so the damaged file differs from the original in one byte.
        std::string damaged = file;
        const unsigned char was = static_cast<unsigned char>(file[at]);
        // Every value of a selector; every single-bit flip and both extremes of another header
        // byte; in a payload, where the CRC-32C finds any change of one byte, the lowest and the
        // highest bit and both extremes.
        std::vector<unsigned char> values = {0x00, 0xff};
        switch (roles[at]) {
            case ByteRole::selector:
                // Together with 0x00 and 0xff this gives the 256 values once each. Skipping the
                // original value leaves 255 per selector byte, which the final count relies on.
                for (int v = 1; v < 255; ++v) values.push_back(static_cast<unsigned char>(v));
                break;
            case ByteRole::header:
                // A flip can repeat 0x00 or 0xff, for example 1 ^ 1. That does not disturb the
                // final count, because changes to these bytes must be refused.
                for (int bit = 0; bit < 8; ++bit) values.push_back(static_cast<unsigned char>(was ^ (1 << bit)));
                break;
            case ByteRole::payload:
                values.push_back(static_cast<unsigned char>(was ^ 0x01));
                values.push_back(static_cast<unsigned char>(was ^ 0x80));
                break;
        }
        for (const unsigned char value : values) {
            if (value == was) continue;
            damaged[at] = static_cast<char>(value);
            std::istringstream in(damaged);
            bool loaded = true;
            try {
                live.load(in);
            } catch (const std::exception&) {
                loaded = false;
            }
            // As an int the value prints as a number and not as a character.
            const int shown = value;
            if (!loaded) {
                ASSERT_EQ(contents(live), before) << "byte " << at << " = " << shown;
                ASSERT_EQ(live.replication_id(), live_id) << "byte " << at << " = " << shown;
                continue;
            }
            // Has to end at 1021: four reserved bytes with 255 other values each, plus the version
            // changed to 3.
            ++accepted;
            // Bytes 8 to 11 are the reserved word, and byte 4 is the low byte of the version.
            EXPECT_TRUE((at >= 8 && at < 12) || (at == 4 && value == 3)) << "byte " << at << " = " << shown;
            // An accepted file must load completely, with the original's contents and replication
            // id.
            ASSERT_EQ(contents(live), want) << "byte " << at << " = " << shown;
            ASSERT_EQ(live.replication_id(), original.replication_id()) << "byte " << at << " = " << shown;
            live.check_invariants();
            // Puts the live key and the live replication id back, which the checks after a refused
            // load compare against.
            load_bytes(live, live_file);
        }
    }
    // Only the reserved word of the file header and the version's downgrade to 3 (read by the
    // older, lenient rules) leave a file that still says the same.
    EXPECT_EQ(accepted, 4u * 255 + 1);
}

TEST(NativeSnapshot, FailedLoadUnderTheCeilingKeepsLiveKeys) {
    Store big(StoreOptions{});
    for (int i = 0; i < 20000; ++i) big.zadd("z", i, "member-" + std::to_string(i));
    const std::string file = saved(big);
    StoreOptions tight;
    // This store has no added ceiling and measures what one live key costs. The ceiling is then
    // set 64 KiB above that: room for the key, but not for 20000 sorted-set members.
    Store probe(tight);
    probe.set("live", "yes");
    tight.maxmemory = probe.tracked_usage() + 64 * 1024;
    Store live(tight);
    live.set("live", "yes");
    const std::string error = load_error(live, file);
    EXPECT_EQ(error, kMaxMemoryExceededText);
    EXPECT_EQ(live.get("live")->to_string(), "yes");
    // The one key is the live one, so no part of z was left behind by the failed load.
    EXPECT_EQ(live.keyspace().size(), 1u);
}

// ---------------------------------------------------------------- files

class SnapshotFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart; remains of an earlier
        // process with the same id are cleared next.
        dir_ = fs::temp_directory_path() / ("skelda-snap-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "sub");
        old_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        // Goes back before deleting, so that the next test does not start in a directory that is
        // gone.
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    static std::string read_file(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::vector<std::string> names(const fs::path& d) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_, old_;
};

TEST_F(SnapshotFiles, SaveWritesTheSnapshotAndLeavesNoTemporary) {
    Store s(StoreOptions{});
    fill(s, 10);
    EXPECT_TRUE(s.save_to_file("sub/a.scsn", true));
    // Saving to a file must give the same bytes as saving to a stream, which needs two saves of an
    // unchanged store to be identical.
    EXPECT_EQ(read_file("sub/a.scsn"), saved(s));
    EXPECT_EQ(names(dir_ / "sub"), std::vector<std::string>{"a.scsn"});
    // A missing directory fails and leaves nothing behind.
    EXPECT_FALSE(s.save_to_file("missing/a.scsn", true));
    EXPECT_FALSE(fs::exists("missing"));
}

TEST_F(SnapshotFiles, SymlinksOnTheWayAreRefusedAndTheTargetKept) {
    fs::create_directories(dir_ / "outside");
    // A link on the way to the file makes the save fail, while a link as the last component is
    // replaced by the new file. In both cases nothing behind the link is written.
    fs::create_directory_symlink(dir_ / "outside", dir_ / "link");
    Store s(StoreOptions{});
    s.set("k", "v");
    EXPECT_FALSE(s.save_to_file("link/a.scsn", true));
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
    // A symlink as the last component is replaced, never written through.
    { std::ofstream("outside/target") << "keep"; }
    fs::create_symlink(dir_ / "outside" / "target", dir_ / "last");
    EXPECT_TRUE(s.save_to_file("last", true));
    EXPECT_EQ(read_file("outside/target"), "keep");
    EXPECT_FALSE(fs::is_symlink("last"));
    EXPECT_EQ(open_snapshot_for_reading("link/a.scsn"), -1);
}

TEST(SnapshotPaths, ClientPathsStayUnderTheWorkingDirectory) {
    // ".." is refused just as a whole path component, so a..b and ..x pass. An absolute path, a
    // trailing slash, an empty path and the control bytes tried here are refused as well.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"dump.scsn", true},
        {"sub/dir/x", true},
        {"./x", true},
        {"a..b", true},
        {"..x", true},
        {"", false},
        {"/etc/passwd", false},
        {"..", false},
        {"../x", false},
        {"a/../b", false},
        {"a/..", false},
        {"dir/", false},
        {std::string("a\0b", 3), false},
        {"a\nb", false},
        {"a\rb", false},
        {"a\tb", false},
        {"\x1f", false},
        {"a\x7f", false},
        {"caf\xc3\xa9 \x80~", true},  // bytes above 0x7f are not control characters
    };
    for (const auto& [path, ok] : cases) {
        EXPECT_EQ(client_path_acceptable(path), ok) << path;
        if (!ok) {
            // The length 6 keeps the leading zero byte in the search set. Paths with a control
            // byte get a refusal line of their own; the other refused paths share one.
            const bool control = path.find_first_of(std::string("\0\n\r\t\x1f\x7f", 6)) != std::string::npos;
            EXPECT_EQ(client_path_refusal(path).line,
                      control ? kClientPathControl.line : kClientPathRefused.line) << path;
        }
    }
}

TEST_F(SnapshotFiles, BackgroundSaveHoldsTheStateAtForkTime) {
    Store s(StoreOptions{});
    for (int i = 0; i < 50000; ++i) s.set("k" + std::to_string(i), std::to_string(i));
    for (int i = 0; i < 5000; ++i) s.zadd("z", i, "m" + std::to_string(i));
    // Taken before the fork: the background file has to match this, not the store as it is changed
    // afterwards.
    const auto at_fork = contents(s);
    BackgroundSnapshots children;
    ASSERT_EQ(children.start_background_save(s, "bg.scsn", true), BackgroundSaveStatus::started);
    // The running child counts as one suspension of arena compaction; after it is reaped the count
    // must be 0 again.
    EXPECT_EQ(detail::arena_compaction_suspensions.load(), 1u);
    // While a child runs, a second background save, a foreground save and a dump are turned away
    // alike.
    EXPECT_EQ(children.start_background_save(s, "bg2.scsn", true), BackgroundSaveStatus::child_running);
    EXPECT_EQ(children.save_file(s, "fg.scsn", true), SaveStatus::child_running);
    EXPECT_EQ(dump_status(children.start_background_dump(s, true)), DumpStatus::child_running);
    // Writes go on while the child saves.
    for (int i = 0; i < 50000; i += 2) s.erase_key("k" + std::to_string(i));
    // After fork the parent's writes go to its own copies of the memory pages, so the erased and
    // the added keys must not show in the child's file.
    s.set("after", "fork");
    s.zadd("z", -1, "late");
    // The reap call returns empty while the child is still running, so the loop asks again after
    // each millisecond.
    std::optional<BackgroundSaveResult> reaped;
    while (!(reaped = children.reap_background_save())) ::usleep(1000);
    EXPECT_TRUE(reaped->success);
    EXPECT_EQ(reaped->path, "bg.scsn");
    EXPECT_EQ(detail::arena_compaction_suspensions.load(), 0u);
    EXPECT_FALSE(children.save_running());
    EXPECT_EQ(children.save_file(s, "fg.scsn", true), SaveStatus::written);
    Store r(StoreOptions{});
    std::ifstream in("bg.scsn", std::ios::binary);
    r.load(in);
    EXPECT_EQ(contents(r), at_fork);
    // The refused start must not have created its file.
    EXPECT_FALSE(fs::exists("bg2.scsn"));
}

TEST_F(SnapshotFiles, ChildKilledBySignalIsReapedAsFailure) {
    Store s(StoreOptions{});
    // About 20 MB of values give the child enough to write that the signal should arrive before it
    // is done.
    for (int i = 0; i < 200000; ++i) s.set("k" + std::to_string(i), std::string(100, 'v'));
    BackgroundSnapshots children;
    ASSERT_EQ(children.start_background_save(s, "killed.scsn", true), BackgroundSaveStatus::started);
    ::kill(children.save_pid(), SIGKILL);
    std::optional<BackgroundSaveResult> reaped;
    while (!(reaped = children.reap_background_save())) ::usleep(1000);
    EXPECT_FALSE(reaped->success);
    // A failed child must not block the next one: once it is reaped, a new save starts and
    // succeeds.
    EXPECT_EQ(children.start_background_save(s, "again.scsn", true), BackgroundSaveStatus::started);
    while (!(reaped = children.reap_background_save())) ::usleep(1000);
    EXPECT_TRUE(reaped->success);
}

TEST(SnapshotDump, PipeCarriesTheSnapshotAndAnEarlyCloseFailsTheChild) {
    Store s(StoreOptions{});
    fill(s, 3000);
    BackgroundSnapshots children;
    // The result packs two values: the low 32 bits are 0 for a started dump, and the high 32 bits
    // are the read end of the pipe, which the caller has to close.
    const std::uint64_t started = children.start_background_dump(s, false);
    ASSERT_EQ(started & 0xFFFFFFFF, 0u);
    const int fd = static_cast<int>(started >> 32);
    // One child at a time, whichever kind runs.
    EXPECT_EQ(children.start_background_dump(s, false), (std::uint64_t{0xFFFFFFFF} << 32) | 1);
    EXPECT_EQ(children.start_background_save(s, "during-dump.scsn", true),
              BackgroundSaveStatus::child_running);
    EXPECT_EQ(children.save_file(s, "during-dump.scsn", true), SaveStatus::child_running);
    EXPECT_EQ(detail::arena_compaction_suspensions.load(), 1u);
    std::string got;
    char buf[65536];
    // The pipe has to be emptied before reaping, because it holds a limited amount and a child
    // blocked in a write does not exit. Reading 0 bytes means that the write end is closed; EAGAIN
    // means that nothing has arrived yet on the non-blocking descriptor.
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, n);
        } else if (n == 0) {
            break;
        } else {
            ASSERT_EQ(errno, EAGAIN);
            ::usleep(500);
        }
    }
    ::close(fd);
    // 0 means that the child is still running. The finished results have 1 in the high byte and
    // success in the low byte: 0x101 here, 0x100 for the failed dump below.
    std::uint16_t reaped;
    while ((reaped = children.reap_background_dump()) == 0) ::usleep(1000);
    EXPECT_EQ(reaped, 0x101);
    EXPECT_EQ(detail::arena_compaction_suspensions.load(), 0u);
    EXPECT_EQ(got, saved(s, false));

    // A reader that goes away: the child's write fails (SIGPIPE ignored as in the server).
    ::signal(SIGPIPE, SIG_IGN);
    // 5 MB of values are far more than a pipe holds by default, so the child cannot finish before
    // the read end is closed. It inherits the ignored SIGPIPE, so its write returns an error
    // instead of killing it.
    for (int i = 0; i < 100000; ++i) s.set("pad" + std::to_string(i), std::string(50, 'p'));
    const std::uint64_t again = children.start_background_dump(s, true);
    ASSERT_EQ(again & 0xFFFFFFFF, 0u);
    ::close(static_cast<int>(again >> 32));
    while ((reaped = children.reap_background_dump()) == 0) ::usleep(1000);
    EXPECT_EQ(reaped, 0x100);
}

TEST(SnapshotStreams, WriteErrorsFailTheSaveInsteadOfLooping) {
    Store s(StoreOptions{});
    s.set("k", std::string(5000, 'x'));
    // Writes to this Linux device fail with ENOSPC, as on a full disk.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // The buffer size of 4096 is below the value's 5000 bytes, so the device can be reached before
    // the final flush.
    FdOutputStreambuf buffer(full, 4096);
    std::ostream out(&buffer);
    // Two outcomes count as a failed save: save() throws by itself, or it leaves the stream in a
    // failed state, which the check after flush() turns into an exception. A buffer that kept
    // retrying the write would hang here.
    EXPECT_THROW(
        {
            s.save(out, true);
            out.flush();
            if (!out) throw std::runtime_error("failed");
        },
        std::exception);
    ::close(full);
}

}  // namespace
}  // namespace skelda::core
