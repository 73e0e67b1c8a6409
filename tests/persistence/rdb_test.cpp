#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "persistence/rdb.h"
#include "persistence/rdb_containers.h"
#include "store/store.h"

namespace skelda::core::rdb {
namespace {

std::string file(std::string_view body, bool with_checksum = true, std::string_view version = "0011") {
    std::string f = "REDIS";
    f.append(version);
    f.append(body);
    f.push_back('\xff');
    std::uint64_t crc = with_checksum ? crc64(f) : 0;
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(crc >> (8 * i)));
    return f;
}

std::string str(std::string_view s) { return std::string(1, static_cast<char>(s.size())) + std::string(s); }

std::string import_error(Store& s, const std::string& bytes) {
    std::istringstream in(bytes);
    try {
        s.load(in);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<loaded>";
}

TEST(Rdb, Crc64CheckValue) { EXPECT_EQ(crc64("123456789"), 0xe9c6d914c4b8d9caull); }

TEST(Rdb, FilesAndTheirErrors) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    std::string wrong_sum = file("");
    wrong_sum.back() ^= 1;
    // LZF: literal run "ab", then a back-reference of length 3 reaching 2 back -> "ababa".
    const std::string lzf_ok = std::string("\xc3\x05\x05\x01", 4) + "ab" + std::string("\x20\x01", 2);
    const std::string lzf_backref = std::string("\xc3\x05\x05\x01", 4) + "ab" + std::string("\x20\x05", 2);
    const std::string zset_text_score = std::string("\x03", 1) + str("z") + "\x01" + str("m");
    const std::vector<Case> cases = {
        {"empty with zero checksum", file("", false), "<loaded>"},
        {"wrong checksum", wrong_sum, "RDB CRC64 mismatch"},
        {"version 5", file("", false, "0005"), "RDB older than Redis 2.6 (v5); re-save under Redis >= 2.6"},
        {"version 12", file("", false, "0012"), "RDB newer than supported (v12)"},
        {"letter in version", file("", false, "00a1"), "bad RDB version"},
        {"short header", "REDIS00", "unexpected end of RDB"},
        {"no end opcode", "REDIS0011" + std::string("\x00", 1) + str("k") + str("v"),
         "unexpected end of RDB"},
        {"string skipped", file(std::string("\x00", 1) + str("k") + str("v")), "<loaded>"},
        {"score text consumed", file(zset_text_score + str("1.5")), "<loaded>"},
        {"score text with a tail", file(zset_text_score + str("1.5x")), "invalid score in key 'z'"},
        {"empty score text", file(zset_text_score + str("")), "invalid score in key 'z'"},
        {"NaN score", file(zset_text_score + "\xfd"), "NaN score in key 'z'"},
        {"module aux", file("\xf7"), "RDB contains module data; not supported"},
        {"stream", file("\x15" + str("k")), "RDB contains a stream; migrate streams with the import script"},
        {"type 8", file("\x08" + str("k")), "unsupported RDB type 8"},
        {"opcode F6", file("\xf6" + str("k")), "unsupported RDB type 246"},
        {"bad length byte", file(std::string("\x00", 1) + "\x90"), "bad RDB length encoding"},
        {"string of 1 TiB on a short file",
         file(std::string("\x00", 1) + str("k") + "\x81" + std::string("\0\0\x01\0\0\0\0\0", 8)),
         "unexpected end of RDB"},
        {"lzf member", file(std::string("\x03", 1) + str("z") + "\x01" + lzf_ok + str("1")), "<loaded>"},
        {"lzf backref before start",
         file(std::string("\x03", 1) + str("z") + "\x01" + lzf_backref + str("1")), "corrupt LZF backref"},
        {"lzf claims 1 TiB",
         file(std::string("\x03", 1) + str("z") + "\x01" + std::string("\xc3\x02\x81\0\0\x01\0\0\0\0\0", 11) +
              std::string("\x00"
                          "a",
                          2) +
              str("1")),
         "LZF length mismatch"},
        {"list count beyond the file", file("\x01" + str("l") + "\x80\xff\xff\xff\xff"),
         "unexpected end of RDB"},
        {"quicklist node kind 3", file("\x12" + str("l") + "\x01\x03" + str("x")),
         "unsupported quicklist node container"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store live(StoreOptions{});
        live.set("live", "1");
        EXPECT_EQ(import_error(live, c.bytes), c.error);
        if (c.error != "<loaded>") {
            EXPECT_EQ(live.get("live")->to_string(), "1");
        }
    }
}

TEST(Rdb, SortedSetsInEveryEncodingImportWithClampedInfinities) {
    std::string body;
    body += std::string("\xfe\x00", 2);       // SELECTDB 0
    body += "\xfc" + std::string(8, '\x01');  // EXPIRETIME_MS, ignored
    body += "\x03" + str("text") + "\x02" + str("a") + str("2.5") + str("b") + "\xfe";
    std::string bits(8, '\0');
    const double minus_inf = -HUGE_VAL;
    std::memcpy(bits.data(), &minus_inf, 8);
    body += "\x05" + str("binary") + "\x01" + str("low") + bits;
    // Ziplist: 10-byte header, entries (prevlen, encoding, data), 0xFF.
    std::string zl(10, '\0');
    zl += std::string("\x00\x01", 2) + "m";  // "m"
    zl += std::string("\x03\xf4", 2);        // integer 3
    zl += "\xff";
    body += "\x0c" + str("zip") + str(zl);
    // Listpack: 6-byte header, entries with back-lengths, 0xFF.
    std::string lp(6, '\0');
    lp += std::string("\x82", 1) + "mm" + "\x03";  // "mm"
    lp += std::string("\xdf\xff", 2) + "\x02";     // -1
    lp += "\xff";
    body += "\x11" + str("lp") + str(lp);
    body += "\x03" + str("none") + std::string(1, '\0');  // no pairs: counted, not created
    Store s(StoreOptions{});
    std::istringstream in(file(body));
    const SnapshotLoadResult r = s.load(in);
    EXPECT_EQ(r.keys, 5u);
    EXPECT_EQ(r.members, 5u);
    EXPECT_FALSE(r.accelerated);
    EXPECT_EQ(s.zscore("text", "a"), 2.5);
    EXPECT_EQ(s.zscore("text", "b"), 1.7976931348623157e308);
    EXPECT_EQ(s.zscore("binary", "low"), -1.7976931348623157e308);
    EXPECT_EQ(s.zscore("zip", "m"), 3.0);
    EXPECT_EQ(s.zscore("lp", "mm"), -1.0);
    EXPECT_FALSE(s.type_of("none"));
    EXPECT_TRUE(s.ttl().empty());
}

std::string le64(std::uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

TEST(Rdb, ImportCountsWhatItDoesNotKeepAndDropsKeysWhoseExpiryPassed) {
    const std::uint64_t future_ms = (std::uint64_t{1} << 46);  // about the year 4200
    const std::string type_string(1, '\0');
    std::string body;
    body += type_string + str("s1") + str("v");
    body += "\xfc" + le64(future_ms) + type_string + str("s2") + str("v");
    body += "\x02" + str("set") + "\x01" + str("m");
    body += "\x0b" + str("intset") + str("blob");
    body += "\x04" + str("hash") + "\x01" + str("f") + str("v");
    body += "\x10" + str("lphash") + str("blob");
    body += "\xfc" + le64(1000) + "\x01" + str("old-list") + "\x01" + str("e");  // expired in 1970
    body += "\xfd" + std::string("\x01\0\0\0", 4) + "\x03" + str("old-zset") + "\x01" + str("m") + str("1");
    body += "\xfc" + le64(future_ms) + "\x01" + str("live-list") + "\x02" + str("a") + str("b");
    body += "\xfc" + le64(future_ms) + "\x05" + str("live-zset") + "\x01" + str("m") + le64(0);
    body += "\x01" + str("plain") + "\x01" + str("x");
    Store s(StoreOptions{});
    std::istringstream in(file(body));
    const SnapshotLoadResult r = s.load(in);
    EXPECT_TRUE(r.rdb);
    EXPECT_EQ(r.keys, 3u);
    EXPECT_EQ(r.members, 4u);
    EXPECT_EQ(r.skipped_strings, 2u);
    EXPECT_EQ(r.skipped_sets, 2u);
    EXPECT_EQ(r.skipped_hashes, 2u);
    EXPECT_EQ(r.expired_keys, 2u);
    EXPECT_EQ(r.ignored_expiries, 2u);
    EXPECT_EQ(s.keyspace().size(), 3u);
    EXPECT_FALSE(s.type_of("old-list"));
    EXPECT_FALSE(s.type_of("old-zset"));
    EXPECT_EQ(s.llen("live-list"), 2u);
    EXPECT_TRUE(s.ttl().empty());
    // An expiry belongs to the one record after it.
    EXPECT_EQ(s.llen("plain"), 1u);
}

TEST(Rdb, ListElementAboveTheValueLimitIsRefusedNamingKeyAndLimit) {
    std::string big(70000, '\0');
    std::uint64_t x = 88172645463325252ull;  // incompressible bytes, so no encoding can shrink it
    for (char& c : big) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    // A plain length in four big-endian bytes: 70000 is 0x00011170.
    const std::string element = std::string("\x80\x00\x01\x11\x70", 5) + big;
    Store live(StoreOptions{});
    live.set("live", "1");
    EXPECT_EQ(import_error(live, file("\x01" + str("biglist") + "\x02" + str("a") + element)),
              "list element of 70000 bytes exceeds the 65535-byte limit of a stored value in key 'biglist'");
    EXPECT_EQ(live.get("live")->to_string(), "1");
}

TEST(RdbContainers, EntryEncodings) {
    auto zip_entry = [](std::string bytes) {
        Cursor c{reinterpret_cast<const unsigned char*>(bytes.data()),
                 reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
        return element_member(read_ziplist_entry(c));
    };
    auto lp_entry = [](std::string bytes) {
        Cursor c{reinterpret_cast<const unsigned char*>(bytes.data()),
                 reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()};
        return element_member(read_listpack_entry(c));
    };
    auto error_of = [](auto f, std::string bytes) {
        try {
            f(bytes);
        } catch (const rdb_error& e) {
            return std::string(e.what());
        }
        return std::string("<ok>");
    };
    EXPECT_EQ(zip_entry(std::string("\x00\xf1", 2)), "0");
    EXPECT_EQ(zip_entry(std::string("\x00\xfd", 2)), "12");
    EXPECT_EQ(zip_entry(std::string("\xfe\0\0\0\0\xfe\xfb", 7)), "-5");
    EXPECT_EQ(zip_entry(std::string("\x00\xc0\x00\x80", 4)), "-32768");
    EXPECT_EQ(error_of(zip_entry, std::string("\x00\xc1", 2)), kBadZiplistEntry);
    EXPECT_EQ(error_of(zip_entry, std::string("\x00\x3f", 2) + std::string(62, 'a')), kTruncatedBlob);
    EXPECT_EQ(lp_entry(std::string("\x7f\x01", 2)), "127");
    EXPECT_EQ(lp_entry(std::string("\xdf\xff\x02", 3)), "-1");
    EXPECT_EQ(lp_entry(std::string("\xf3\x00\x00\x00\x80\x05", 6)), "-2147483648");
    EXPECT_EQ(error_of(lp_entry, std::string("\xf3\x00\x00\x00\x80", 5)), kTruncatedBlob);
    EXPECT_EQ(error_of(lp_entry, std::string("\xf5", 1)), kBadListpackEntry);

    std::vector<std::string> seen;
    std::string empty(10, '\0');
    empty += '\xff';
    parse_ziplist_values(empty, [&](const std::string& t) { seen.push_back(t); });
    EXPECT_TRUE(seen.empty());
    std::string unterminated(10, '\0');
    unterminated += std::string("\x00\xf2", 2);
    EXPECT_THROW(parse_ziplist_values(unterminated, [&](const std::string& t) { seen.push_back(t); }),
                 rdb_error);
    EXPECT_THROW(parse_ziplist_values(std::string(9, '\0'), [&](const std::string& t) { seen.push_back(t); }),
                 rdb_error);
}

}  // namespace
}  // namespace skelda::core::rdb
