/*
 * Builds RDB files byte by byte in memory, loads them into a store and checks the resulting keys,
 * counters or exact error text. Small helpers frame strings, ziplists and LZF payloads, and file()
 * wraps the finished body with header, end opcode and checksum, so a malformed body still reaches
 * the parser behind a valid checksum. Most refusal tests first put a key into the store and read
 * it back afterwards, which proves that a failed load changes nothing. The container decoders are
 * also called directly on single entries, where each byte of the encoding can be chosen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "persistence/rdb.h"
#include "persistence/rdb_containers.h"
#include "store/store.h"

namespace skelda::core::rdb {
namespace {

// The version goes in as four text digits and the checksum as eight little-endian bytes, computed
// over everything before it, the 0xFF end opcode included. With with_checksum false the sum is
// stored as zero, which the importer takes as "not checksummed" and accepts.
std::string file(std::string_view body, bool with_checksum = true, std::string_view version = "0011") {
    std::string f = "REDIS";
    f.append(version);
    f.append(body);
    f.push_back('\xff');
    std::uint64_t crc = with_checksum ? crc64(f) : 0;
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(crc >> (8 * i)));
    return f;
}

// The size goes into a single byte, which is a plain RDB length only while its top two bits are
// clear. Strings must therefore stay below 64 bytes; longer ones need rdb_string().
std::string str(std::string_view s) { return std::string(1, static_cast<char>(s.size())) + std::string(s); }

// Folds both outcomes into one string, so a table can name the expected error or "<loaded>" in the
// same column. The store is the caller's, who can inspect what the load left in it.
std::string import_error(Store& s, const std::string& bytes) {
    std::istringstream in(bytes);
    try {
        s.load(in);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<loaded>";
}

// "123456789" is the customary check input for CRC variants. file() uses the same crc64 as the
// importer, so without this fixed value an error common to both sides would go unnoticed.
TEST(Rdb, Crc64CheckValue) { EXPECT_EQ(crc64("123456789"), 0xe9c6d914c4b8d9caull); }

TEST(Rdb, FilesAndTheirErrors) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    };
    std::string wrong_sum = file("");
    // Flipping one bit of the last byte damages only the stored sum; the content in front of it
    // remains well formed.
    wrong_sum.back() ^= 1;
    // LZF: literal run "ab", then a back-reference of length 3 reaching 2 back -> "ababa".
    const std::string lzf_ok = std::string("\xc3\x05\x05\x01", 4) + "ab" + std::string("\x20\x01", 2);
    // The same payload with another offset byte: 0x05 means a distance of 6, but only the two
    // bytes "ab" have been produced by then, so the copy would start before the output.
    const std::string lzf_backref = std::string("\xc3\x05\x05\x01", 4) + "ab" + std::string("\x20\x05", 2);
    // A sorted set "z" with one pair, cut off right after the member "m". Each case appends its
    // own score, so only the score differs between them.
    const std::string zset_text_score = std::string("\x03", 1) + str("z") + "\x01" + str("m");
    // The oversized cases declare far more than they carry: 0x81 introduces a 64-bit big-endian
    // length, here 2^40 bytes, and 0x80 a 32-bit one, here 4294967295 list elements. They must
    // fail with an ordinary error and not by attempting the allocation. In the LZF case the two
    // compressed bytes yield just "a", which cannot match the claimed size.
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
        // Only refused files are held to leaving the earlier key in place; for files that load,
        // nothing is asserted about it.
        if (c.error != "<loaded>") {
            EXPECT_EQ(live.get("live")->to_string(), "1");
        }
    }
}

TEST(Rdb, SortedSetsInEveryEncodingImportWithClampedInfinities) {
    std::string body;
    body += std::string("\xfe\x00", 2);       // SELECTDB 0
    body += "\xfc" + std::string(8, '\x01');  // EXPIRETIME_MS, ignored
    // Text scores are length-prefixed strings, except that the length byte 0xFE stands for plus
    // infinity and has no text after it. Member "b" therefore ends at that byte.
    body += "\x03" + str("text") + "\x02" + str("a") + str("2.5") + str("b") + "\xfe";
    std::string bits(8, '\0');
    const double minus_inf = -HUGE_VAL;
    std::memcpy(bits.data(), &minus_inf, 8);
    // Type 5 stores each score as eight raw bytes of a double, so the infinity is copied in bit
    // for bit and no text parser is involved.
    body += "\x05" + str("binary") + "\x01" + str("low") + bits;
    // Ziplist: 10-byte header, entries (prevlen, encoding, data), 0xFF.
    std::string zl(10, '\0');
    // The first entry has no predecessor, hence prevlen 0, then encoding 0x01 for a one-byte
    // string. It takes three bytes in all, which is the 0x03 that opens the next entry. There 0xF4
    // holds its value in the low nibble plus one: 4 - 1 = 3.
    zl += std::string("\x00\x01", 2) + "m";  // "m"
    zl += std::string("\x03\xf4", 2);        // integer 3
    zl += "\xff";
    body += "\x0c" + str("zip") + str(zl);
    // Listpack: 6-byte header, entries with back-lengths, 0xFF.
    std::string lp(6, '\0');
    // 0x82 is a string of two bytes, and the trailing 0x03 is the entry's own length (one encoding
    // byte and two characters), kept so that a listpack can be walked backwards.
    lp += std::string("\x82", 1) + "mm" + "\x03";  // "mm"
    // A 13-bit signed integer: the low five bits of 0xDF and all of 0xFF give 8191, and 8191 -
    // 8192 = -1.
    lp += std::string("\xdf\xff", 2) + "\x02";     // -1
    lp += "\xff";
    body += "\x11" + str("lp") + str(lp);
    body += "\x03" + str("none") + std::string(1, '\0');  // no pairs: counted, not created
    Store s(StoreOptions{});
    std::istringstream in(file(body));
    const SnapshotLoadResult r = s.load(in);
    // Five records were read, "none" among them, although it leaves no key behind. The members are
    // 2 + 1 + 1 + 1 + 0 = 5.
    EXPECT_EQ(r.keys, 5u);
    EXPECT_EQ(r.members, 5u);
    EXPECT_FALSE(r.accelerated);
    EXPECT_EQ(s.zscore("text", "a"), 2.5);
    // This is the largest finite double. Infinite scores are clamped to it, with the sign kept,
    // instead of being refused like NaN.
    EXPECT_EQ(s.zscore("text", "b"), 1.7976931348623157e308);
    EXPECT_EQ(s.zscore("binary", "low"), -1.7976931348623157e308);
    EXPECT_EQ(s.zscore("zip", "m"), 3.0);
    EXPECT_EQ(s.zscore("lp", "mm"), -1.0);
    EXPECT_FALSE(s.type_of("none"));
    EXPECT_TRUE(s.ttl().empty());
}

// A member that stands twice in one set is refused in every encoding, whatever the scores, and
// the load leaves the store as it was.
TEST(Rdb, SortedSetWithARepeatedMemberIsRefused) {
    std::string zero(8, '\0');
    std::string tiny = zero;
    tiny[3] = '\xfc';  // a subnormal score: the set widens for it before the repeat replaces it
    std::string zl(10, '\0');
    zl += std::string("\x00\x01", 2) + "m" + std::string("\x03\xf4", 2);  // "m" 3
    zl += std::string("\x04\x01", 2) + "m" + std::string("\x03\xf1", 2);  // "m" 0
    zl += "\xff";
    // The repeats differ in kind: text scores 1 and 2, an empty member name scored first tiny and
    // then zero, and ziplist scores 3 and 0. The importer may neither keep the last score nor
    // compare scores to decide whether the member is new.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"text scores", "\x03" + str("z") + "\x02" + str("m") + str("1") + str("m") + str("2")},
        {"binary scores", "\x05" + str("z") + "\x03" + str("top") + zero + str("") + tiny + str("") + zero},
        {"ziplist", "\x0c" + str("z") + str(zl)},
    };
    for (const auto& [name, body] : cases) {
        Store s(StoreOptions{});
        s.set("kept", "yes");
        // Searches for the phrase only, so the rest of the message is left open.
        EXPECT_NE(import_error(s, file(body)).find("duplicate sorted-set member"), std::string::npos) << name;
        EXPECT_EQ(s.get("kept")->to_string(), "yes") << name;
        EXPECT_FALSE(s.type_of("z")) << name;
    }
}

// Serves both the millisecond expiries and, with zero, a binary score of 0.0.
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
    // "blob" is no valid intset, nor is it a valid listpack for the hash below. The load still has
    // to succeed, so skipped types must be passed over by length without decoding their content.
    body += "\x0b" + str("intset") + str("blob");
    body += "\x04" + str("hash") + "\x01" + str("f") + str("v");
    body += "\x10" + str("lphash") + str("blob");
    body += "\xfc" + le64(1000) + "\x01" + str("old-list") + "\x01" + str("e");  // expired in 1970
    // Opcode 0xFD carries seconds in four bytes, where 0xFC carries milliseconds in eight. Both
    // forms must be recognised as passed.
    body += "\xfd" + std::string("\x01\0\0\0", 4) + "\x03" + str("old-zset") + "\x01" + str("m") + str("1");
    body += "\xfc" + le64(future_ms) + "\x01" + str("live-list") + "\x02" + str("a") + str("b");
    body += "\xfc" + le64(future_ms) + "\x05" + str("live-zset") + "\x01" + str("m") + le64(0);
    body += "\x01" + str("plain") + "\x01" + str("x");
    Store s(StoreOptions{});
    std::istringstream in(file(body));
    const SnapshotLoadResult r = s.load(in);
    EXPECT_TRUE(r.rdb);
    // Kept are "live-list", "live-zset" and "plain", with 2 + 1 + 1 = 4 members.
    EXPECT_EQ(r.keys, 3u);
    EXPECT_EQ(r.members, 4u);
    EXPECT_EQ(r.skipped_strings, 2u);
    EXPECT_EQ(r.skipped_sets, 2u);
    EXPECT_EQ(r.skipped_hashes, 2u);
    EXPECT_EQ(r.expired_keys, 2u);
    // Counts the two kept keys whose future expiry was dropped. The skipped string "s2" had one as
    // well but counts only as a skipped string.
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
    // The seed must not be zero, because the xor and shift steps below would then yield zero for
    // ever and the element would compress well.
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
    // The first element "a" is acceptable, so the refusal comes in the middle of the list, and the
    // message has to name the key and not just the size.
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
    // Returns "<ok>" when nothing is thrown, so an entry that wrongly decodes shows up as a
    // readable mismatch. Only rdb_error is caught; another exception type fails the test.
    auto error_of = [](auto f, std::string bytes) {
        try {
            f(bytes);
        } catch (const rdb_error& e) {
            return std::string(e.what());
        }
        return std::string("<ok>");
    };
    // 0xF1 to 0xFD hold the values 0 to 12 in the encoding byte itself, the low nibble less one.
    // This line and the next test both ends of that range.
    EXPECT_EQ(zip_entry(std::string("\x00\xf1", 2)), "0");
    EXPECT_EQ(zip_entry(std::string("\x00\xfd", 2)), "12");
    // A first byte of 0xFE means that the previous length follows in four more bytes. The second
    // 0xFE, after them, is the encoding of an 8-bit integer, and 0xFB is -5.
    EXPECT_EQ(zip_entry(std::string("\xfe\0\0\0\0\xfe\xfb", 7)), "-5");
    EXPECT_EQ(zip_entry(std::string("\x00\xc0\x00\x80", 4)), "-32768");
    EXPECT_EQ(error_of(zip_entry, std::string("\x00\xc1", 2)), kBadZiplistEntry);
    // The encoding byte announces 63 characters and 62 follow, one short.
    EXPECT_EQ(error_of(zip_entry, std::string("\x00\x3f", 2) + std::string(62, 'a')), kTruncatedBlob);
    EXPECT_EQ(lp_entry(std::string("\x7f\x01", 2)), "127");
    EXPECT_EQ(lp_entry(std::string("\xdf\xff\x02", 3)), "-1");
    EXPECT_EQ(lp_entry(std::string("\xf3\x00\x00\x00\x80\x05", 6)), "-2147483648");
    // The integer itself is complete and only its back-length byte is missing; that must count as
    // truncated too.
    EXPECT_EQ(error_of(lp_entry, std::string("\xf3\x00\x00\x00\x80", 5)), kTruncatedBlob);
    EXPECT_EQ(error_of(lp_entry, std::string("\xf5", 1)), kBadListpackEntry);

    std::vector<std::string> seen;
    std::string empty(10, '\0');
    empty += '\xff';
    parse_ziplist_values(empty, [&](const std::string& t) { seen.push_back(t); });
    EXPECT_TRUE(seen.empty());
    // One valid entry but no 0xFF after it: running out of bytes is not accepted as the end of the
    // list. The nine-byte blob below is shorter than the header alone.
    std::string unterminated(10, '\0');
    unterminated += std::string("\x00\xf2", 2);
    EXPECT_THROW(parse_ziplist_values(unterminated, [&](const std::string& t) { seen.push_back(t); }),
                 rdb_error);
    EXPECT_THROW(parse_ziplist_values(std::string(9, '\0'), [&](const std::string& t) { seen.push_back(t); }),
                 rdb_error);
}

// An RDB length in its 6-bit, 14-bit or 32-bit form.
std::string rdb_length(std::size_t n) {
    std::string out;
    if (n < 64) {
        out.push_back(static_cast<char>(n));
    } else if (n < 16384) {
        // The top bits 01 mark the 14-bit form, with the high six bits of the length beside them:
        // 300 is 0x012C and becomes 0x41 0x2C.
        out.push_back(static_cast<char>(0x40 | (n >> 8)));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back('\x80');
        // Most significant byte first, unlike the little-endian fields inside a ziplist. Only 32
        // bits are written, so n must fit in them.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
    }
    return out;
}

std::string rdb_string(std::string_view s) { return rdb_length(s.size()).append(s); }

// A ziplist of entries given as (encoding and data) bytes: the 10-byte header, each entry behind
// the length of the one before it (one byte, or 0xFE and four little-endian bytes from 254 on),
// then the end marker.
std::string ziplist(const std::vector<std::string>& entries, std::vector<std::string>* framed = nullptr) {
    std::string out(10, '\0');
    std::size_t previous = 0;
    for (const std::string& e : entries) {
        std::string prevlen;
        if (previous < 254) {
            prevlen.push_back(static_cast<char>(previous));
        } else {
            prevlen.push_back('\xfe');
            for (int i = 0; i < 4; ++i) prevlen.push_back(static_cast<char>(previous >> (8 * i)));
        }
        out += prevlen + e;
        if (framed != nullptr) framed->push_back(prevlen + e);
        // The length handed on includes the entry's own prevlen field. A 300-byte text with a
        // two-byte encoding and a one-byte prevlen counts 303, so the entry after it needs the
        // five-byte form.
        previous = prevlen.size() + e.size();
    }
    out.push_back('\xff');
    // The total covers header and end marker: entries of 4 and 2 bytes give 10 + 4 + 2 + 1 = 17.
    // The tail offset in bytes 4 to 7 stays zero, and the count fills only its low byte, so
    // callers must pass fewer than 256 entries.
    const std::uint32_t total = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(total >> (8 * i));
    out[8] = static_cast<char>(entries.size());
    return out;
}

// Keeps the low width bytes, at most 8. Negative values work by truncation: -2 in two bytes is FE
// FF.
std::string le(std::uint64_t v, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// An LZF-compressed RDB string made of literal runs only (valid LZF that compresses nothing).
std::string lzf_literal_string(std::string_view plain) {
    std::string packed;
    // A control byte below 32 announces that many literals plus one, so a run holds at most 32
    // bytes. A text of 40 bytes becomes runs of 32 and 8 behind 0x1F and 0x07, 42 bytes in all.
    for (std::size_t i = 0; i < plain.size(); i += 32) {
        const std::size_t run = std::min<std::size_t>(32, plain.size() - i);
        packed.push_back(static_cast<char>(run - 1));
        packed.append(plain.substr(i, run));
    }
    return "\xc3" + rdb_length(packed.size()) + rdb_length(plain.size()) + packed;
}

// values[i] is the text that entries[i] decodes to, and blob holds the same entries in the same
// order.
struct ZiplistFixture {
    std::string blob;
    std::vector<std::string> values;
    std::vector<std::string> entries;  // each with its prevlen field
};

// One entry of every ziplist encoding, with the list element each stands for.
ZiplistFixture every_ziplist_encoding() {
    const std::string long_text(300, 'L');  // 14-bit length; the entry after it has a 5-byte prevlen
    const std::vector<std::pair<std::string, std::string>> entries = {
        {std::string("\x01", 1) + "a", "a"},
        {std::string("\x00", 1), ""},
        {std::string("\x41\x2c", 2) + long_text, long_text},
        {std::string("\x80\x00\x00\x00\x03", 5) + "big", "big"},
        {std::string("\xc0", 1) + le(static_cast<std::uint16_t>(-2), 2), "-2"},
        {std::string("\xd0", 1) + le(2147483647, 4), "2147483647"},
        {std::string("\xe0", 1) + le(static_cast<std::uint64_t>(INT64_MIN), 8), "-9223372036854775808"},
        {std::string("\xf0", 1) + le(0x800000, 3), "-8388608"},
        {std::string("\xfe", 1) + le(0x7f, 1), "127"},
        {std::string("\xf1", 1), "0"},
        {std::string("\xfd", 1), "12"},
    };
    ZiplistFixture f;
    std::vector<std::string> raw;
    for (const auto& [bytes, value] : entries) {
        raw.push_back(bytes);
        f.values.push_back(value);
    }
    f.blob = ziplist(raw, &f.entries);
    return f;
}

std::vector<std::string> list_of(const Store& s, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : s.lrange(key, 0, -1)) out.push_back(e.to_string());
    return out;
}

// A stream that cannot seek, as a pipe would be: the importer cannot learn its size up front.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(const std::string& bytes) : bytes_(bytes) {
        // The read pointers refer to the object's own copy, so the caller's string may go away. No
        // seek function is overridden, and the base class versions report failure.
        char* p = bytes_.data();
        setg(p, p, p + bytes_.size());
    }

private:
    std::string bytes_;
};

// Lists packed as one ziplist (type 10) and as a quicklist of ziplist nodes (type 14), one of them
// LZF-compressed and one empty, import with every element in order.
TEST(Rdb, ZiplistAndQuicklistListsImportEveryEncoding) {
    const ZiplistFixture zl = every_ziplist_encoding();
    const std::string node_a = ziplist({std::string("\x02", 1) + "n1", std::string("\xf3", 1)});
    const std::string node_b = ziplist({std::string("\x02", 1) + "n3", std::string("\xc0", 1) + le(4000, 2)});
    const std::string empty_node = ziplist({});
    std::string body;
    body += "\x0a" + str("zl") + rdb_string(zl.blob);
    // The node count of 4 includes the empty node, which must add nothing and must not end the
    // list early. The large blob needs rdb_string() because its length does not fit one byte.
    body += "\x0e" + str("ql") + "\x04" + rdb_string(node_a) + lzf_literal_string(zl.blob) + rdb_string(empty_node) +
            rdb_string(node_b);
    body += "\x0a" + str("nothing") + rdb_string(empty_node);  // no element: no key
    Store s(StoreOptions{});
    std::istringstream in(file(body));
    const SnapshotLoadResult r = s.load(in);
    EXPECT_EQ(list_of(s, "zl"), zl.values);
    std::vector<std::string> quick = {"n1", "2"};
    quick.insert(quick.end(), zl.values.begin(), zl.values.end());
    quick.insert(quick.end(), {"n3", "4000"});
    EXPECT_EQ(list_of(s, "ql"), quick);
    EXPECT_FALSE(s.type_of("nothing"));
    // "nothing" is not counted here, whereas the sorted set without pairs in the earlier test is.
    EXPECT_EQ(r.keys, 2u);
    EXPECT_EQ(r.members, zl.values.size() + quick.size());
}

// Every way such a file or blob can be cut short is refused with the importer's own error, reading
// nothing outside what it holds, and loads nothing.
TEST(Rdb, EveryTruncationOfZiplistAndQuicklistListsIsRefused) {
    const ZiplistFixture zl = every_ziplist_encoding();
    const std::string node = ziplist({std::string("\x02", 1) + "n1", std::string("\xfe\x80", 2)});
    const std::string body = "\x0a" + str("zl") + rdb_string(zl.blob) + "\x0e" + str("ql") + "\x02" +
                             rdb_string(node) + lzf_literal_string(zl.blob);
    const std::string whole = file(body);
    // Each damaged input goes through two routes that must report the same error: a seekable
    // stream into a store with a key, and an unseekable one into an empty store, which has to stay
    // empty.
    auto refused = [](const std::string& bytes, const std::string& error) {
        Store live(StoreOptions{});
        live.set("live", "1");
        EXPECT_EQ(import_error(live, bytes), error);
        EXPECT_EQ(live.get("live")->to_string(), "1");
        EXPECT_FALSE(live.type_of("zl"));
        // Without a size known up front the reads themselves find the end.
        Store bare(StoreOptions{});
        UnseekableBuffer buffer(bytes);
        std::istream pipe(&buffer);
        try {
            import(bare, pipe);
            ADD_FAILURE() << "imported";
        } catch (const rdb_error& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
        EXPECT_EQ(bare.keyspace().size(), 0u);
    };
    // Each entry cut anywhere, decoded from a buffer of exactly that size: no byte past it is read.
    for (const std::string& entry : zl.entries) {
        for (std::size_t cut = 0; cut < entry.size(); ++cut) {
            SCOPED_TRACE("entry of " + std::to_string(entry.size()) + " bytes cut to " + std::to_string(cut));
            // A heap block of exactly the cut size lets a memory checker catch a read past the
            // end, which a longer string would hide.
            const auto bytes = std::make_unique<unsigned char[]>(cut);
            std::memcpy(bytes.get(), entry.data(), cut);
            Cursor c{bytes.get(), bytes.get() + cut};
            try {
                read_ziplist_entry(c);
                ADD_FAILURE() << "decoded";
            } catch (const rdb_error& e) {
                EXPECT_EQ(std::string(e.what()), kTruncatedBlob);
            }
        }
    }
    // The file cut anywhere after its header, the checksum included.
    for (std::size_t cut = 9; cut < whole.size(); ++cut) {
        SCOPED_TRACE("file cut to " + std::to_string(cut) + " of " + std::to_string(whole.size()) + " bytes");
        refused(whole.substr(0, cut), "unexpected end of RDB");
    }
    // A blob cut anywhere, in a file that is whole around it: a ziplist list, a quicklist node
    // (plain and LZF-compressed).
    for (std::size_t cut = 0; cut < zl.blob.size(); ++cut) {
        SCOPED_TRACE("blob cut to " + std::to_string(cut) + " bytes");
        const std::string part = zl.blob.substr(0, cut);
        // The outer length matches the shortened blob and file() computes a fresh checksum, so the
        // file level finds nothing amiss and the ziplist parser itself has to notice the cut.
        refused(file("\x0a" + str("zl") + rdb_string(part)), kTruncatedBlob);
        refused(file("\x0e" + str("zl") + "\x02" + rdb_string(node) + lzf_literal_string(part)), kTruncatedBlob);
        // From the node's full size on, substr would return the whole node and the file would
        // load. Here the damaged node comes first, while the line above puts it after a good one.
        if (cut < node.size()) {
            refused(file("\x0e" + str("zl") + "\x02" + rdb_string(node.substr(0, cut)) + rdb_string(zl.blob)),
                    kTruncatedBlob);
        }
    }
}

}  // namespace
}  // namespace skelda::core::rdb
