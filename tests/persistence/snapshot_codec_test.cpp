/*
 * Pins down the byte format of snapshots at two levels: single fields written by Writer and read
 * by Reader, and whole records with a marker, a length and a checksum. Expected bytes are spelled
 * out in hex, so a mistake that writer and reader share still fails. Round trips and cuts check
 * that reading mirrors writing and ends in a snapshot_error when bytes run out. The framing tests
 * pass in a bitwise checksum defined here.
 */
#include "persistence/codec/snapshot_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace skelda::core::snapshot {
namespace {

// Bitwise CRC-32C reference (reflected Castagnoli, initial all ones, complemented).
std::uint32_t crc32c(std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in just for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Going through unsigned char keeps b >> 4 within 0..15; a negative char would index before
    // the table.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs f and returns the text of the snapshot_error it throws, copied out before the exception
// object dies. Another exception type passes through and fails the calling test; a normal return
// gives a text that matches none of the expected messages.
template <class F>
std::string expect_error(F&& f) {
    try {
        f();
    } catch (const snapshot_error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(SnapshotErrorTest, IsARuntimeError) {
    const snapshot_error e(kTruncatedText);
    const std::runtime_error& base = e;
    EXPECT_STREQ(base.what(), "snapshot truncated");
}

TEST(WriterTest, FieldLayouts) {
    struct Case {
        const char* name;
        void (*write)(Writer&);
        const char* hex;
    };
    // Numbers are little-endian, so 0x01020304 becomes 04030201. The double 1.0 has the bits
    // 0x3ff0000000000000 and ends in f03f, while -0.0 has just its sign bit set, in the last byte.
    // A string is a u32 length followed by its bytes; raw bytes get no length.
    const std::vector<Case> cases = {
        {"u8", [](Writer& w) { w.u8(0xab); }, "ab"},
        {"u32", [](Writer& w) { w.u32(0x01020304); }, "04030201"},
        {"u64", [](Writer& w) { w.u64(0x0102030405060708ull); }, "0807060504030201"},
        {"double 1.0", [](Writer& w) { w.f64(1.0); }, "000000000000f03f"},
        {"double -0.0", [](Writer& w) { w.f64(-0.0); }, "0000000000000080"},
        {"empty string", [](Writer& w) { w.str(""); }, "00000000"},
        {"string", [](Writer& w) { w.str("abc"); }, "03000000616263"},
        {"string with a zero byte", [](Writer& w) { w.str(std::string_view("a\0b", 3)); }, "03000000610062"},
        {"raw bytes", [](Writer& w) { w.bytes("xy", 2); }, "7879"},
    };
    for (const auto& c : cases) {
        std::string out = "P";  // appends after what is there
        Writer w{&out};
        c.write(w);
        // 'P' is 0x50, hence the leading 50; without it a write would have replaced the buffer's
        // content.
        EXPECT_EQ(hex(out), "50" + std::string(c.hex)) << c.name;
    }
}

TEST(ReaderTest, ReadsBackWhatTheWriterWrote) {
    std::string out;
    Writer w{&out};
    w.u8(7);
    w.u32(0xdeadbeef);
    w.u64(~std::uint64_t{0});
    w.f64(-2.5);
    w.str("");
    w.str("member");
    Reader r(out);
    // need() checks that the bytes are there without moving cur, so the byte is read in place and
    // stepped over by hand.
    r.need(1);
    EXPECT_EQ(static_cast<unsigned char>(*r.cur), 7);
    ++r.cur;
    EXPECT_EQ(r.get<unsigned int>(), 0xdeadbeefu);
    // This reads the 8 bytes of a u64, which takes a platform where unsigned long has 64 bits.
    EXPECT_EQ(r.get<unsigned long>(), ~0ul);
    EXPECT_EQ(r.f64(), -2.5);
    EXPECT_EQ(r.str(), "");
    // str() returns a view, not a copy: it is valid as long as out is alive and unchanged.
    const std::string_view member = r.str();
    EXPECT_EQ(member, "member");
    EXPECT_GE(member.data(), out.data());
    EXPECT_LT(member.data(), out.data() + out.size()) << "views point into the buffer";
    EXPECT_EQ(r.cur, r.end);
    EXPECT_EQ(r.remaining(), 0u);
}

// Every read with fewer bytes than it needs reports truncation and reads nothing past the end.
TEST(ReaderTest, TruncationAtEveryShortLength) {
    struct Case {
        const char* name;
        std::string bytes;
        void (*read)(Reader&);
    };
    std::vector<Case> cases;
    for (std::size_t k = 0; k < 8; ++k) {
        cases.push_back({"u64 short", std::string(k, '\x01'), [](Reader& r) { r.get<unsigned long>(); }});
    }
    for (std::size_t k = 0; k < 4; ++k) {
        cases.push_back({"u32 short", std::string(k, '\x01'), [](Reader& r) { r.get<unsigned int>(); }});
        cases.push_back({"string length cut short", std::string(k, '\0'), [](Reader& r) { r.str(); }});
    }
    cases.push_back({"u8 of nothing", "", [](Reader& r) { r.u8(); }});
    cases.push_back({"need one more", "abc", [](Reader& r) { r.need(4); }});
    // The length says 5 but 4 body bytes follow, so the prefix reads fine and the failure has to
    // come from the body.
    cases.push_back({"string body one short", std::string("\x05\0\0\0abcd", 8), [](Reader& r) { r.str(); }});
    // The length is 0xffffffff with two bytes behind it. The literal is split because a hex escape
    // takes in the hex digits that follow it, and 'a' and 'b' are such digits.
    cases.push_back({"string length beyond any buffer",
                     std::string("\xff\xff\xff\xff"
                                 "ab",
                                 6),
                     [](Reader& r) { r.str(); }});
    cases.push_back({"second string cut short", std::string("\x01\0\0\0a\x02\0\0\0b", 10), [](Reader& r) {
                         EXPECT_EQ(r.str(), "a");
                         r.str();
                     }});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + std::to_string(c.bytes.size()) + " bytes)");
        // Copy into an exactly sized heap buffer so that a read past the end is caught by ASan.
        std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        // For the zero-byte cases both pointers are equal and may be null, which the reader has to
        // take as empty input.
        Reader r(buffer.data(), buffer.data() + buffer.size());
        EXPECT_EQ(expect_error([&] { c.read(r); }), "snapshot truncated");
        EXPECT_LE(r.cur, r.end);
    }
}

TEST(ReaderTest, ExactLengthsSucceed) {
    const std::string bytes("\x02\0\0\0hi", 6);
    Reader r(bytes);
    // A request equal to what remains is accepted: 4 length bytes plus 2 of text are 6. At the end
    // of the buffer need(0) still passes and need(1) fails.
    r.need(6);
    EXPECT_EQ(r.str(), "hi");
    r.need(0);
    EXPECT_EQ(expect_error([&] { r.need(1); }), "snapshot truncated");
}

// Random field sequences round-trip through the writer and the reader.
TEST(ReaderTest, RandomFieldSequencesRoundTrip) {
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 300; ++round) {
        struct Field {
            int kind;
            std::uint64_t value;
            std::string text;
        };
        std::vector<Field> fields;
        std::string out;
        Writer w{&out};
        const int count = static_cast<int>(rng() % 40);
        for (int i = 0; i < count; ++i) {
            // Braced initialisers are evaluated left to right, so kind is drawn before value. Kind
            // 3 is a string and ignores value.
            Field f{static_cast<int>(rng() % 4), rng(), {}};
            switch (f.kind) {
                case 0: w.u8(static_cast<std::uint8_t>(f.value)); break;
                case 1: w.u32(static_cast<std::uint32_t>(f.value)); break;
                case 2: w.u64(f.value); break;
                default:
                    f.text.resize(rng() % 70);
                    for (char& ch : f.text) ch = static_cast<char>(rng());
                    w.str(f.text);
            }
            fields.push_back(f);
        }
        Reader r(out);
        for (const Field& f : fields) {
            switch (f.kind) {
                case 0: ASSERT_EQ(r.u8(), static_cast<std::uint8_t>(f.value)); break;
                case 1: ASSERT_EQ(r.get<unsigned int>(), static_cast<std::uint32_t>(f.value)); break;
                case 2: ASSERT_EQ(r.get<unsigned long>(), f.value); break;
                default: ASSERT_EQ(r.str(), f.text);
            }
        }
        ASSERT_EQ(r.remaining(), 0u);
        // Any cut of a non-empty sequence is reported as truncation somewhere along the reads.
        if (!out.empty()) {
            // The cut is below out.size(), so at least one byte is missing; the guard above avoids
            // a modulo by zero. String lengths before the cut are intact, so the reads ask for the
            // same total as before and must run out.
            const std::size_t cut = rng() % out.size();
            std::vector<char> shorter(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cut));
            Reader s(shorter.data(), shorter.data() + shorter.size());
            EXPECT_EQ(expect_error([&] {
                          for (const Field& f : fields) {
                              switch (f.kind) {
                                  case 0: s.u8(); break;
                                  case 1: s.get<unsigned int>(); break;
                                  case 2: s.get<unsigned long>(); break;
                                  default: s.str();
                              }
                          }
                      }),
                      "snapshot truncated");
        }
    }
}

// Builds one record and then overwrites its first byte with the wanted marker. The checksum covers
// just the payload, so it still matches afterwards.
std::string framed(std::string_view payload, char marker = 1) {
    std::ostringstream out;
    write_record(out, payload, crc32c(payload));
    std::string bytes = out.str();
    bytes[0] = marker;
    return bytes;
}

RecordRead read_one(const std::string& bytes, std::string& payload) {
    std::istringstream in(bytes);
    return read_record(in, payload, &crc32c);
}

// Thirteen bytes are the marker (1), the length (8) and the checksum (4). The local crc32c is
// checked first because the framing tests depend on it.
TEST(RecordFramingTest, EmptyPayloadIsThirteenBytes) {
    EXPECT_EQ(crc32c(""), 0u);
    EXPECT_EQ(crc32c("123456789"), 0xe3069283u) << "reference CRC-32C check value";
    const std::string bytes = framed("");
    EXPECT_EQ(hex(bytes),
              "01"
              "0000000000000000"
              "00000000");
    std::string payload = "stale";
    EXPECT_EQ(read_one(bytes, payload), RecordRead::kRecord);
    EXPECT_EQ(payload, "");
}

TEST(RecordFramingTest, HeaderLayout) {
    const auto header = record_header(0x0102030405060708ull, 0xa1b2c3d4u);
    EXPECT_EQ(hex(std::string_view(header.data(), header.size())),
              "01"
              "0807060504030201"
              "d4c3b2a1");
}

TEST(RecordFramingTest, SectionRoundTrip) {
    std::ostringstream out;
    // The empty payload is a record with marker 1 and length 0, distinct from the end marker 0.
    // The short record after the large one shows that the stream stands at the right byte and that
    // the reused payload string shrinks.
    const std::vector<std::string> payloads = {"a", "", std::string(3'000'000, 'z'), "last"};
    for (const auto& p : payloads) write_record(out, p, crc32c(p));
    write_section_end(out);
    write_section_end(out);  // an empty second section
    std::istringstream in(out.str());
    std::string payload;
    for (const auto& p : payloads) {
        ASSERT_EQ(read_record(in, payload, &crc32c), RecordRead::kRecord);
        ASSERT_EQ(payload, p);
    }
    EXPECT_EQ(read_record(in, payload, &crc32c), RecordRead::kSectionEnd);
    EXPECT_EQ(read_record(in, payload, &crc32c), RecordRead::kSectionEnd);
    EXPECT_EQ(expect_error([&] { read_record(in, payload, &crc32c); }), "snapshot truncated");
}

TEST(RecordFramingTest, EveryCutIsTruncation) {
    const std::string bytes = framed("payload bytes");
    // 13 header bytes and 13 payload bytes give cuts from 0 to 25, through marker, length,
    // checksum and payload.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::string payload;
        EXPECT_EQ(expect_error([&] { read_one(bytes.substr(0, cut), payload); }), "snapshot truncated")
            << "cut at " << cut;
    }
}

TEST(RecordFramingTest, LengthLimit) {
    const std::uint64_t kLimit = std::uint64_t{1} << 40;
    struct Case {
        std::uint64_t length;
        const char* error;
    };
    // The limit itself is allowed: 2^40 + 1 is refused on sight, while 2^40 gets as far as reading
    // and finds 24 bytes. The checksum of 0 does not matter, since truncation is reported first.
    for (const Case c : {Case{kLimit + 1, "snapshot length implausible"},
                         Case{std::numeric_limits<std::uint64_t>::max(), "snapshot length implausible"},
                         Case{kLimit, "snapshot truncated"}, Case{kLimit - 1, "snapshot truncated"}}) {
        SCOPED_TRACE(c.length);
        const auto header = record_header(c.length, 0);
        std::string bytes(header.data(), header.size());
        bytes += "only a few payload bytes";
        std::string payload;
        EXPECT_EQ(expect_error([&] { read_one(bytes, payload); }), c.error);
        // The payload buffer has to grow with the data that arrives, because a header alone can
        // claim up to 2^40 bytes.
        EXPECT_LT(payload.capacity(), std::size_t{64} << 20) << "nothing close to the length was taken";
    }
}

TEST(RecordFramingTest, EveryPayloadBitFlipIsAChecksumMismatch) {
    const std::string good = framed("abc\x01\xff");
    // The payload starts at byte 13. A flip there leaves the length alone, so the record is read
    // in full and the checksum has to find the change; a CRC detects any single-bit error.
    for (std::size_t byte = 13; byte < good.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string bad = good;
            bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
            std::string payload;
            EXPECT_EQ(expect_error([&] { read_one(bad, payload); }), "snapshot checksum mismatch")
                << "byte " << byte << " bit " << bit;
        }
    }
    std::string bad_crc = good;
    // Byte 9 is the first checksum byte, after the marker and the eight length bytes.
    bad_crc[9] = static_cast<char>(bad_crc[9] ^ 0x10);
    std::string payload;
    EXPECT_EQ(expect_error([&] { read_one(bad_crc, payload); }), "snapshot checksum mismatch");
}

TEST(RecordFramingTest, MarkerDecidesRecordSkipOrEnd) {
    struct Case {
        char marker;
        RecordRead expected;
    };
    for (const Case c : {Case{1, RecordRead::kRecord}, Case{3, RecordRead::kIgnored},
                         Case{'\xff', RecordRead::kIgnored}, Case{0, RecordRead::kSectionEnd}}) {
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.marker)));
        // The added zero byte is a section end behind the record. Reading it next shows that a
        // skipped record was consumed to its last byte.
        const std::string bytes = framed("data", c.marker) + '\0';
        std::istringstream in(bytes);
        std::string payload = "untouched";
        EXPECT_EQ(read_record(in, payload, &crc32c), c.expected);
        if (c.expected == RecordRead::kSectionEnd) {
            EXPECT_EQ(payload, "untouched");
            EXPECT_EQ(in.tellg(), 1) << "only the marker is consumed";
        } else {
            EXPECT_EQ(payload, "data");
            EXPECT_EQ(read_record(in, payload, &crc32c), RecordRead::kSectionEnd);
        }
    }
    // A skipped record is still verified.
    std::string corrupt = framed("data", 2);
    corrupt.back() ^= 1;
    std::string payload;
    EXPECT_EQ(expect_error([&] { read_one(corrupt, payload); }), "snapshot checksum mismatch");
}

}  // namespace
}  // namespace skelda::core::snapshot
