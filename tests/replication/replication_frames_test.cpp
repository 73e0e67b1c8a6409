#include "replication/replication_frames.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "command/resp_writer.h"

namespace skelda::core {
namespace {

constexpr std::string_view kIdHex = "00112233445566778899aabbccddeeff";

ReplicationId sample_id() {
    ReplicationId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 0x11);
    return id;
}

// A frame of arbitrary fields, so hostile headers can be written field by field.
std::string frame(std::vector<std::string_view> fields) { return resp::array(fields); }

std::string set_payload() {
    std::vector<std::string_view> f{"SET", "k", "v"};
    return encode_resp2_command(f);
}

TEST(ReplicationId, HexAndParseRoundTrip) {
    const ReplicationId id = sample_id();
    EXPECT_EQ(id.hex(), kIdHex);
    EXPECT_FALSE(id.empty());
    EXPECT_TRUE(ReplicationId{}.empty());
    EXPECT_EQ(ReplicationId{}.hex(), std::string(32, '0'));

    EXPECT_EQ(parse_replication_id(kIdHex), id);
    EXPECT_EQ(parse_replication_id("00112233445566778899AABBCCDDEEFF"), id);
    EXPECT_EQ(parse_replication_id(std::string(32, '0')), ReplicationId{});  // callers decide
    for (const std::string_view bad :
         {std::string_view("00112233445566778899aabbccddeef"),
          std::string_view("00112233445566778899aabbccddeeff0"),
          std::string_view("00112233445566778899aabbccddeefG"), std::string_view("")}) {
        EXPECT_FALSE(parse_replication_id(bad)) << bad;
    }
}

TEST(ReplicationId, FreshIdsDifferAndResetStartsALineage) {
    const ReplicationId a = make_replication_id();
    const ReplicationId b = make_replication_id();
    EXPECT_NE(a, b);
    EXPECT_FALSE(a.empty());

    Store store(StoreOptions{});
    const ReplicationId before = store.replication_id();
    store.set_replication_identity({before, 99, 5, false});
    store.reset_replication_identity();
    EXPECT_TRUE(store.replication_identity().present);
    EXPECT_NE(store.replication_id(), before);
    EXPECT_EQ(store.replication_offset(), 0u);
    EXPECT_EQ(store.replication_identity().kafka_offset, -1);
}

TEST(ReplicationEncoding, Resp2Commands) {
    EXPECT_EQ(encode_resp2_command({}), "*0\r\n");
    std::vector<std::string_view> binary{"SET", std::string_view("a\r\n\0b", 5), ""};
    EXPECT_EQ(encode_resp2_command(binary),
              std::string("*3\r\n$3\r\nSET\r\n$5\r\na\r\n\0b\r\n$0\r\n\r\n", 30));
    std::vector<std::string_view> many(300, "x");
    EXPECT_EQ(encode_resp2_command(many).substr(0, 6), "*300\r\n");
}

TEST(ReplicationEncoding, CompactionKeys) {
    std::vector<std::string_view> set_key{"SET", "k"};
    EXPECT_EQ(make_replication_compaction_key(set_key),
              std::string("\x02\x03\x00\x00\x00SET\x01\x00\x00\x00k", 13));
    std::vector<std::string_view> hash_key{"HSET", "user", "name"};
    EXPECT_EQ(make_replication_compaction_key(hash_key),
              std::string("\x03\x04\x00\x00\x00HSET\x04\x00\x00\x00user\x04\x00\x00\x00name", 25));
    EXPECT_EQ(make_replication_compaction_key({}), std::string(1, '\0'));
}

TEST(ReplicationEncoding, OversizedCompactionComponentIsRefusedBeforeAnyCopy) {
    // A view claiming 2^32 bytes: the length check must come before any byte is read.
    const char byte = 'x';
    std::vector<std::string_view> huge{"SET", std::string_view(&byte, std::size_t{1} << 32)};
    try {
        (void)make_replication_compaction_key(huge);
        FAIL() << "no throw";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "replication compaction component is too large");
    }
}

TEST(FirehoseHello, EncodesTheDocumentedBytesAndDecodesBack) {
    const std::string hello = encode_firehose_hello({sample_id(), 42});
    EXPECT_EQ(hello.size(), 80u);
    EXPECT_EQ(hello, frame({"SKELDA.FIREHOSE", "1", kIdHex, "42"}));
    std::string error = "stale";
    const auto state = decode_firehose_hello(hello, error);
    ASSERT_TRUE(state) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(state->id, sample_id());
    EXPECT_EQ(state->offset, 42u);

    const auto zero = decode_firehose_hello(encode_firehose_hello({sample_id(), 0}), error);
    ASSERT_TRUE(zero) << error;
    EXPECT_EQ(zero->offset, 0u);
}

TEST(FirehoseHello, CarriesTheHistoryDigestAndWriterWhenKnown) {
    ReplicationState known{sample_id(), 42, true, 0x0123456789abcdefull, 0xfedcba9876543210ull};
    const std::string hello = encode_firehose_hello(known);
    EXPECT_EQ(hello, frame({"SKELDA.FIREHOSE", "1", kIdHex, "42", "0123456789abcdef", "fedcba9876543210"}));
    std::string error;
    const auto state = decode_firehose_hello(hello, error);
    ASSERT_TRUE(state) << error;
    EXPECT_TRUE(state->has_digest);
    EXPECT_EQ(state->digest, known.digest);
    EXPECT_EQ(state->writer, known.writer);

    // A leader without a digest sends the four-field hello, and it decodes as such.
    const auto plain = decode_firehose_hello(encode_firehose_hello({sample_id(), 42}), error);
    ASSERT_TRUE(plain) << error;
    EXPECT_FALSE(plain->has_digest);

    const std::string_view d = "0123456789ABCDEF";  // either letter case
    struct Case {
        const char* name;
        std::vector<std::string_view> fields;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"upper case digits", {"SKELDA.FIREHOSE", "1", kIdHex, "1", d, d}, ""},
        {"five fields", {"SKELDA.FIREHOSE", "1", kIdHex, "1", d}, firehose_text::kHelloFieldCount},
        {"seven fields", {"SKELDA.FIREHOSE", "1", kIdHex, "1", d, d, d}, firehose_text::kHelloFieldCount},
        {"short digest", {"SKELDA.FIREHOSE", "1", kIdHex, "1", d.substr(1), d}, firehose_text::kInvalidDigest},
        {"long writer", {"SKELDA.FIREHOSE", "1", kIdHex, "1", d, "0123456789abcdef0"}, firehose_text::kInvalidDigest},
        {"not hex", {"SKELDA.FIREHOSE", "1", kIdHex, "1", "0123456789abcdeg", d}, firehose_text::kInvalidDigest},
        {"bad offset first", {"SKELDA.FIREHOSE", "1", kIdHex, "x", d, d}, firehose_text::kInvalidOffset},
    };
    for (const Case& c : cases) {
        const auto decoded = decode_firehose_hello(frame(c.fields), error);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(decoded.has_value(), c.error.empty()) << c.name;
    }
}

TEST(ReplicationDigest, DependsOnTheWriterTheOffsetAndWhatCameBefore) {
    const std::uint64_t base = fold_replication_digest(0, 7, 10);
    EXPECT_EQ(base, fold_replication_digest(0, 7, 10));
    EXPECT_NE(base, fold_replication_digest(0, 8, 10));  // another writer reaching the same offset
    EXPECT_NE(base, fold_replication_digest(0, 7, 11));
    EXPECT_NE(base, fold_replication_digest(1, 7, 10));
    // The same offsets reached in other batches give another history.
    EXPECT_NE(fold_replication_digest(fold_replication_digest(0, 7, 5), 7, 10), base);

    Store store{StoreOptions{}};
    const ReplicationIdentity start = store.replication_identity();
    EXPECT_TRUE(start.digest_known);
    EXPECT_EQ(start.digest, 0u);
    store.complete_replication_batch(3);
    EXPECT_EQ(store.replication_offset(), 3u);
    EXPECT_EQ(store.replication_identity().digest, fold_replication_digest(0, store.replication_writer(), 3));
    // An unknown digest stays unknown: nothing can be told from it.
    ReplicationIdentity unknown = store.replication_identity();
    unknown.digest_known = false;
    unknown.digest = 0;
    store.set_replication_identity(unknown);
    store.complete_replication_batch(4);
    EXPECT_FALSE(store.replication_identity().digest_known);
    EXPECT_EQ(store.replication_identity().digest, 0u);
}

TEST(FirehoseBatch, EncodesTheDocumentedBytesAndRoundTrips) {
    ReplicationBatch batch{sample_id(), 43, {}};
    std::vector<std::string_view> del{"DEL", "k"};
    batch.mutations.push_back({"ignored", encode_resp2_command(del)});
    ASSERT_EQ(batch.mutations[0].payload.size(), 20u);
    const std::string bytes = encode_firehose_batch(batch);
    EXPECT_EQ(bytes.size(), 103u);
    EXPECT_EQ(bytes.substr(0, 4), "*5\r\n");
    EXPECT_EQ(bytes.substr(bytes.size() - 27), "$20\r\n" + batch.mutations[0].payload + "\r\n");

    // Payloads with CR, LF and NUL, and enough of them for a header beyond the precomputed table.
    ReplicationBatch big{sample_id(), 7, {}};
    for (int i = 0; i < 300; ++i) {
        const std::string value = "v\r\n" + std::string(1, '\0') + std::to_string(i);
        std::vector<std::string_view> f{"SET", "k", value};
        big.mutations.push_back({"key", encode_resp2_command(f)});
    }
    for (const ReplicationBatch* b : {&batch, &big}) {
        std::string error;
        const auto decoded = decode_firehose_batch(encode_firehose_batch(*b), error);
        ASSERT_TRUE(decoded) << error;
        EXPECT_EQ(decoded->id, b->id);
        EXPECT_EQ(decoded->first_offset, b->first_offset);
        ASSERT_EQ(decoded->mutations.size(), b->mutations.size());
        for (std::size_t i = 0; i < b->mutations.size(); ++i) {
            EXPECT_EQ(decoded->mutations[i].payload, b->mutations[i].payload);
            EXPECT_TRUE(decoded->mutations[i].compaction_key.empty());
        }
    }
}

struct HostileFrame {
    const char* name;
    std::string bytes;
    std::string_view error;
};

// Header faults shared by both frames: each case is written for the hello and for the batch.
TEST(FirehoseDecode, HostileHeadersAreRefusedWithTheirReason) {
    const std::string zeros(32, '0');
    const std::string p = set_payload();
    struct HeaderCase {
        const char* name;
        std::string_view first, version, id, offset;
        std::string_view error;
    };
    const std::vector<HeaderCase> cases = {
        {"version 01", "", "01", kIdHex, "5", ""},
        {"version 2", "", "2", kIdHex, "5", firehose_text::kUnsupportedVersion},
        {"version +1", "", "+1", kIdHex, "5", firehose_text::kUnsupportedVersion},
        {"version space", "", " 1", kIdHex, "5", firehose_text::kUnsupportedVersion},
        {"version empty", "", "", kIdHex, "5", firehose_text::kUnsupportedVersion},
        {"zero id", "", "1", zeros, "5", firehose_text::kInvalidId},
        {"short id", "", "1", kIdHex.substr(1), "5", firehose_text::kInvalidId},
        {"max offset", "", "1", kIdHex, "18446744073709551615", ""},
        {"offset past 64 bits", "", "1", kIdHex, "18446744073709551616", firehose_text::kInvalidOffset},
        {"negative offset", "", "1", kIdHex, "-1", firehose_text::kInvalidOffset},
        {"fractional offset", "", "1", kIdHex, "1.0", firehose_text::kInvalidOffset},
        {"empty offset", "", "1", kIdHex, "", firehose_text::kInvalidOffset},
        {"name in lower case", "lower", "1", kIdHex, "5", firehose_text::kUnexpectedFrame},
    };
    for (const HeaderCase& c : cases) {
        std::string error;
        const std::string hello_name = c.first.empty() ? "SKELDA.FIREHOSE" : "skelda.firehose";
        const auto hello = decode_firehose_hello(frame({hello_name, c.version, c.id, c.offset}), error);
        EXPECT_EQ(error, c.error) << "hello: " << c.name;
        EXPECT_EQ(hello.has_value(), c.error.empty()) << "hello: " << c.name;

        const std::string batch_name = c.first.empty() ? "SKELDA.REPL" : "skelda.repl";
        const std::string_view offset = c.offset;
        const auto batch = decode_firehose_batch(frame({batch_name, c.version, c.id, offset, p}), error);
        EXPECT_EQ(error, c.error) << "batch: " << c.name;
        EXPECT_EQ(batch.has_value(), c.error.empty()) << "batch: " << c.name;
    }
}

TEST(FirehoseDecode, HostileFramesAreRefusedWithTheirReason) {
    const std::string p = set_payload();
    const std::string hello = encode_firehose_hello({sample_id(), 3});
    const std::string batch = frame({"SKELDA.REPL", "1", kIdHex, "3", p});
    const std::vector<HostileFrame> batch_cases = {
        {"empty", "", firehose_text::kNotAnArray},
        {"simple string", "+OK\r\n", firehose_text::kNotAnArray},
        {"truncated", batch.substr(0, batch.size() - 3), firehose_text::kIncomplete},
        {"frame and part of another", batch + batch.substr(0, 5), firehose_text::kIncomplete},
        {"two frames", batch + batch, firehose_text::kNotOneFrame},
        {"not bulk strings", "*1\r\n:1\r\n", "ERR Protocol error: expected bulk string"},
        {"hello as batch", hello, firehose_text::kBatchWithoutMutation},
        {"hello name with a payload", frame({"SKELDA.FIREHOSE", "1", kIdHex, "3", p}),
         firehose_text::kUnexpectedFrame},
        {"zero first offset", frame({"SKELDA.REPL", "1", kIdHex, "0", p}), firehose_text::kZeroOffset},
        {"last offset past 64 bits", frame({"SKELDA.REPL", "1", kIdHex, "18446744073709551615", p, p}),
         firehose_text::kOffsetsOverflow},
        {"last offset at 2^64 - 1", frame({"SKELDA.REPL", "1", kIdHex, "18446744073709551614", p, p}), ""},
    };
    for (const HostileFrame& c : batch_cases) {
        std::string error = "stale";
        const auto decoded = decode_firehose_batch(c.bytes, error);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(decoded.has_value(), c.error.empty()) << c.name;
    }
    const std::vector<HostileFrame> hello_cases = {
        {"batch as hello", batch, firehose_text::kHelloFieldCount},
        {"three fields", frame({"SKELDA.FIREHOSE", "1", kIdHex}), firehose_text::kHelloFieldCount},
        {"truncated", hello.substr(0, hello.size() - 1), firehose_text::kIncomplete},
        {"two hellos", hello + hello, firehose_text::kNotOneFrame},
        {"inline text", "PING\r\n", firehose_text::kNotAnArray},
    };
    for (const HostileFrame& c : hello_cases) {
        std::string error = "stale";
        const auto decoded = decode_firehose_hello(c.bytes, error);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(decoded.has_value(), c.error.empty()) << c.name;
    }
}

TEST(FirehoseDecode, EveryTruncationOfABatchIsRefused) {
    ReplicationBatch b{sample_id(), 10, {}};
    b.mutations.push_back({"", set_payload()});
    b.mutations.push_back({"", set_payload()});
    const std::string bytes = encode_firehose_batch(b);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::string error;
        EXPECT_FALSE(decode_firehose_batch(std::string_view(bytes).substr(0, n), error)) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
}

TEST(FirehoseDecode, DecimalFieldsFollowTheStrictRules) {
    struct Case {
        std::string_view text;
        bool ok;
        std::uint64_t value;
    };
    for (const Case& c :
         {Case{"0", true, 0}, Case{"007", true, 7},
          Case{"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
          Case{"18446744073709551616", false, 0}, Case{"99999999999999999999", false, 0}, Case{"", false, 0},
          Case{" 1", false, 0}, Case{"1 ", false, 0}, Case{"+1", false, 0}, Case{"1e3", false, 0}}) {
        std::uint64_t out = 12345;
        EXPECT_EQ(detail::parse_u64_exact(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 12345u) << c.text;
    }
}

}  // namespace
}  // namespace skelda::core
