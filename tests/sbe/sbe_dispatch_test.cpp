/*
 * Sends built request frames through the dispatcher and checks three results together: the reply,
 * what the store then holds, and which writes reached the write hook. SbeFixture passes one frame
 * at a time to sbe_dispatch_one; SessionFixture extends it and feeds byte streams through
 * dispatch_sbe_command, which also serves Pub/Sub and can ask for the session to be closed. The
 * store and the write log live as long as one test, so the order of requests matters, and tests
 * clear the log once their setup is done. In a frame the block length is at byte 4, the template
 * id at byte 6 and the body from byte 12.
 */
#include "sbe/sbe_dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "persistence/codec/snapshot_paths.h"
#include "pubsub/pubsub.h"
#include "replication/leader/replication_runtime.h"
#include "sbe/sbe_sample_frames.h"
#include "sbe/sbe_test_util.h"
#include "sbe/codec/sbe_texts.h"
#include "server/endpoint_session.h"
#include "server/sbe_session.h"
#include "store/store.h"

namespace skelda::core {
namespace {

using sbe_test::decode_replies;
using sbe_test::Reply;
using skelda_sbe::FrameBuilder;

// Turns each call of the write hook into one text line, the name and then its arguments. The
// command is what the dispatcher hands on, not the request itself: a successful increment of n is
// logged as "SET n". An empty argument still adds its space, which is why some expected lines end
// in one.
void record_write(void* context, Store&, const Command& command, std::string_view reply) {
    // The context is the fixture's vector, set in its constructor.
    auto* log = static_cast<std::vector<std::string>*>(context);
    std::string line(command.name);
    for (std::string_view a : command.args) line += " " + std::string(a);
    // A write that stopped part-way hands its items over with the stopped reply, so that the
    // state it left is replicated.
    if (reply == sbe::kStoppedWriteReply) {
        line += " (stopped)";
    } else {
        EXPECT_EQ(reply, "+OK\r\n");
    }
    log->push_back(line);
}

// Gives each test a fresh store with the write hook installed from the start. A test that needs a
// dispatcher without the hook has to clear it itself.
struct SbeFixture : ::testing::Test {
    Store store{StoreOptions{}};
    std::vector<std::string> writes;
    CommandExecutionOptions options{};
    std::string out;

    SbeFixture() {
        options.hook_context = &writes;
        options.write_hook = record_write;
    }

    // One frame through the handler; exactly one reply is expected.
    Reply run(const std::string& frame) {
        out.clear();
        // The full size is expected for refused requests too; a smaller result would make a caller
        // start the next frame in the wrong place.
        EXPECT_EQ(sbe_dispatch_one(store, frame, out, options), frame.size());
        auto replies = decode_replies(out);
        EXPECT_EQ(replies.size(), 1u)
            << "frame of template " << skelda_sbe::load_le<std::uint16_t>(frame.data() + 6);
        // A missing reply has been reported above; the blank one lets the caller's checks fail
        // normally instead of indexing an empty vector.
        return replies.empty() ? Reply{} : replies[0];
    }
    Reply key_only(std::uint16_t id, std::string_view key) {
        return run(FrameBuilder(id, 0).var(key).frame());
    }
    Reply key_value(std::uint16_t id, std::string_view key, std::string_view value) {
        return run(FrameBuilder(id, 0).var(key).var(value).frame());
    }
    // The fixed block is 10 bytes: flags at 0, the expiry unit at 1 and the amount at 2. The flag
    // bits used below are 1 for NX, 2 for XX and 4 for GET, so 6 means GET with XX.
    Reply set(std::string_view key, std::string_view value, std::uint8_t flags = 0, std::uint8_t unit = 0,
              std::int64_t expiry = 0) {
        return run(FrameBuilder(23, 10).u8(0, flags).u8(1, unit).i64(2, expiry).var(key).var(value).frame());
    }
    Reply keys(std::uint16_t id, std::vector<std::string_view> ks) {
        return run(FrameBuilder(id, 0).var_group(ks).frame());
    }
    // Reply id 3 carries an error, with its code and its text as separate fields.
    void expect_error(const Reply& r, std::string_view code, std::string_view text) {
        EXPECT_EQ(r.id, 3);
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.text, text);
    }
    // Reply id 4 carries an integer. Code and text are printed on a mismatch because the usual
    // surprise is an error reply.
    void expect_int(const Reply& r, std::int64_t v) {
        EXPECT_EQ(r.id, 4) << r.code << " " << r.text;
        EXPECT_EQ(r.integer, v);
    }
    // A key whose deadline has passed but that active expiry has not reached yet.
    void make_due(std::string_view key) {
        store.set(key, "old");
        // The deadline is one millisecond ahead and the sleep lasts three, so it has passed by the
        // time the caller sends its request.
        store.expire_at_ms(key, store.now_ms() + 1, store.now_ms(), 0);
        ::usleep(3000);
        // The key must still be in the keyspace, otherwise the caller would be looking at a key
        // that is simply absent and would prove nothing about due ones.
        ASSERT_TRUE(store.keyspace().find_id(key).has_value());
    }
};

// ---- dispatch rules --------------------------------------------------------------------------

TEST_F(SbeFixture, IncompleteFramesConsumeNothing) {
    // Three bytes cannot even hold the length. A result of 0 means that more input is needed, and
    // it comes without a reply.
    EXPECT_EQ(sbe_dispatch_one(store, std::string(3, '\0'), out, options), 0u);
    std::string frame = FrameBuilder(16, 0).frame();
    EXPECT_EQ(sbe_dispatch_one(store, frame.substr(0, frame.size() - 1), out, options), 0u);
    EXPECT_TRUE(out.empty());
}

TEST_F(SbeFixture, ReadOnlyRefusesWritesBeforeDecodingTheirBody) {
    options.read_only = true;
    std::string malformed = FrameBuilder(23, 10).frame();  // no key, no value
    // The frame has no key to decode, so an answer of READONLY instead of a decoding error shows
    // which check comes first.
    expect_error(run(malformed), "READONLY", sbe_text::kReadOnly);
    expect_error(run(FrameBuilder(84, 0).var("x").frame()), "READONLY", sbe_text::kReadOnly);
    EXPECT_EQ(key_only(22, "k").id, 1);                                    // Get is served
    EXPECT_EQ(run(FrameBuilder(77, 8).f64(0, 0).var("k").frame()).id, 1);  // SkeldaOptimize too
    EXPECT_TRUE(writes.empty());
}

TEST_F(SbeFixture, WriteSetMasksMatchTheTemplateList) {
    const std::set<int> writes_list = {17, 23, 24,  25,  26,  28,  29,  30,  31,  32,  33, 34, 37, 38,
                                       39, 40, 43,  46,  47,  50,  57,  59,  60,  62,  63, 66, 67, 68,
                                       70, 71, 72,  73,  74,  75,  76,  84,  85,  86,  87, 88, 92, 93,
                                       94, 95, 102, 103, 108, 110, 114, 115, 116, 119, 123};
    // The loop runs past the request ids to 255, so a lookup that used only the low 7 bits would
    // be caught: 145 would then pass for 17.
    for (int id = 0; id < 256; ++id) EXPECT_EQ(sbe::is_write_template(id), writes_list.count(id) == 1) << id;
}

// Every request id from 16 to 127 but the reply id 125 has one row, found by its id; the
// session's own Pub/Sub templates are the only ones without a handler, and no two rows share a
// handler or a name.
TEST(SbeTemplateRows, OneRowPerRequestTemplate) {
    std::set<std::uint16_t> row_ids;
    std::set<std::string_view> names;
    std::set<sbe::TemplateHandler> handlers;
    for (const sbe::TemplateRow& row : sbe::template_rows()) {
        row_ids.insert(row.id);
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        // The address is compared, so the lookup has to return the table's own row and not an
        // equal copy.
        EXPECT_EQ(sbe::template_row(row.id), &row);
        const bool served = row.handler != nullptr;
        // A row has a handler exactly when it is not marked session-only; a row with both or
        // neither fails here.
        EXPECT_EQ(served, !row.has(sbe::template_flag::kSessionOnly)) << row.name;
        if (served) {
            EXPECT_TRUE(handlers.insert(row.handler).second) << row.name;
        }
    }
    std::set<std::uint16_t> expected_ids;
    for (std::uint16_t id = 16; id <= 127; ++id) {
        if (id != 125) expected_ids.insert(id);
    }
    EXPECT_EQ(row_ids, expected_ids);
    // These ids lie on or beyond the edges of the range, plus the gap at 125.
    for (std::uint16_t id : {0, 15, 125, 128, 300}) EXPECT_EQ(sbe::template_row(id), nullptr) << id;
}

TEST_F(SbeFixture, LoadIsRefusedWhileAWriteHookIsInstalled) {
    // The file does not exist either, yet the answer is about the hook: the refusal comes before
    // the path is opened.
    expect_error(run(FrameBuilder(84, 0).var("dump.snap").frame()), "ERR", sbe_text::kLoadRefused);
}

TEST_F(SbeFixture, UnknownTemplateIds) {
    // 96 and 101 do have rows, but they belong to the session. This entry point reports them as
    // unknown, while dispatch_sbe_command serves them.
    for (std::uint16_t id : {5, 15, 96, 101, 125, 128, 200}) {
        expect_error(run(FrameBuilder(id, 0).frame()), "ERR",
                     "unknown SBE template id " + std::to_string(id));
    }
}

TEST_F(SbeFixture, TypePreCheckAndTheTemplatesOwnChecks) {
    store.hset("h", "f", "v");
    expect_error(key_only(27, "h"), "WRONGTYPE", sbe_text::kWrongType);  // StrLen
    expect_error(key_only(22, "h"), "WRONGTYPE", sbe_text::kWrongType);  // Get, in the template
    expect_error(key_value(28, "h", "x"), "WRONGTYPE", sbe_text::kWrongType);
    // With GET the old value has to be returned as a string, so a hash is refused here although a
    // plain Set may overwrite it.
    expect_error(set("h", "v", 4), "WRONGTYPE", sbe_text::kWrongType);  // Set GET
    const Reply t = key_only(36, "h");
    EXPECT_EQ(t.id, 2);
    EXPECT_EQ(t.text, "hash");
    EXPECT_EQ(set("h", "v").text, "OK");  // a plain Set replaces the hash
    EXPECT_EQ(key_only(36, "h").text, "string");
}

// The first key is expired, then type-tested, then the template checks its own fields.
TEST_F(SbeFixture, WrongTypeBeforeTheTemplatesOwnChecksAndExpiryBeforeBoth) {
    struct Case {
        std::string frame;      // on the key "k"
        bool holder_is_string;  // else a hash holds "k"
        std::string_view refusal;
    };
    // Each request has a bad field of its own, so the error returned tells which check ran first.
    const std::vector<Case> cases = {
        {FrameBuilder(32, 8).i64(0, INT64_MIN).var("k").frame(), false, sbe_text::kNotInteger},  // DecrBy
        {FrameBuilder(119, 8).f64(0, std::nan("")).var("k").var("m").frame(), true,
         sbe_text::kNotFloat},  // ZIncrBy
        {FrameBuilder(87, 8).i64(0, -5).var("k").frame(), true,
         "value is out of range, must be positive"},                                    // LPop
        {FrameBuilder(127, 18).var("k").var("").frame(), true, sbe_text::kNotInteger},  // HScan, count 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(skelda_sbe::load_le<std::uint16_t>(c.frame.data() + 6));
        store.clear();
        // With the key absent there is no type to object to, and the field's own error shows.
        expect_error(run(c.frame), "ERR", c.refusal);
        if (c.holder_is_string) {
            store.set("k", "v");
        } else {
            store.hset("k", "f", "v");
        }
        // The same frame now meets a key of the wrong type, and that error wins over the bad
        // field.
        expect_error(run(c.frame), "WRONGTYPE", sbe_text::kWrongType);
        // The call is given 0 as the current time, so a deadline of 1 ms is still ahead for it,
        // though long past by the real clock.
        ASSERT_TRUE(store.expire_at_ms("k", 1, 0, 0));  // due, not yet reached by active expiry
        expect_error(run(c.frame), "ERR", c.refusal);
        // The due key is removed even though the request that touched it was refused.
        EXPECT_EQ(store.keyspace().size(), 0u);
    }
}

TEST_F(SbeFixture, MalformedRequestsStillGetExactlyOneReply) {
    // The key's length runs past the frame; the next frame is served as usual.
    std::string bad = FrameBuilder(22, 0).frame();
    // Announces a key of 16 bytes with none following.
    bad += std::string("\x10\x00\x00\x00", 4);
    // The outer length is rewritten to match the new size. Without this the error would lie in the
    // framing and not in the key.
    skelda_sbe::store_le<std::uint32_t>(bad.data(), static_cast<std::uint32_t>(bad.size() - 4));
    expect_error(run(bad), "ERR", skelda_sbe::codec_text::kBufferTooShort);
    // A frame shorter than its template's own fixed block (IncrBy needs 8 bytes).
    std::string short_block = FrameBuilder(31, 0).var("k").frame();
    expect_error(run(short_block), "ERR", skelda_sbe::codec_text::kBufferTooShort);
    // The refused increment must not have created its counter.
    EXPECT_FALSE(store.get("k").has_value());
    EXPECT_EQ(run(FrameBuilder(16, 0).frame()).text, "PONG");
}

// Every template, cut at every length and with its block and group headers bent, is answered
// exactly once and never read past (the sanitizer build checks the reads).
TEST_F(SbeFixture, EveryTemplateSurvivesTruncatedAndBentFrames) {
    for (const sbe::TemplateRow& row : sbe::template_rows()) {
        const skelda_sbe::TemplateInfo t = row.schema();
        if (t.id == 83 || t.id == 84) continue;  // snapshot files
        const std::string whole = sbe_test::sample_frame(t);
        std::vector<std::string> variants;
        // Cuts start at 12, the end of the message header, and the length is rewritten for each.
        // The frame is thus complete as a frame and only its contents are short; otherwise the
        // dispatcher would wait for more bytes.
        for (std::size_t cut = 12; cut < whole.size(); ++cut) {
            std::string v = whole.substr(0, cut);
            skelda_sbe::store_le<std::uint32_t>(v.data(), static_cast<std::uint32_t>(cut - 4));
            variants.push_back(v);
        }
        // Smaller blocks shift the start of the body, and 0xFFFF claims more bytes than the
        // message has.
        for (std::uint16_t block : {0, 1, 7, 0xFFFF}) {
            std::string v = whole;
            skelda_sbe::store_le<std::uint16_t>(v.data() + 4, block);
            variants.push_back(v);
        }
        // Group headers claiming more entries, or bigger entries, than the frame holds.
        const std::size_t group_at = 12 + t.block_length;
        // Only a body that begins with a group has a group header at this position; elsewhere the
        // same bytes are a string's length.
        if (t.body.substr(0, t.body.find(' ')).find('[') != std::string_view::npos) {
            // Read as little-endian, the low half is the entry size and the high half the count:
            // 0xFFFF0000 claims 65535 empty entries, 0x0002FFFF two entries of 65535 bytes.
            for (std::uint32_t head : {0xFFFF0000u, 0x0002FFFFu, 0xFFFFFFFFu}) {
                std::string v = whole;
                skelda_sbe::store_le<std::uint32_t>(v.data() + group_at, head);
                variants.push_back(v);
            }
        }
        // A bent frame may be answered with a result or an error, since some variants still
        // decode. What must hold is that it is consumed whole and answered once.
        for (const std::string& v : variants) {
            out.clear();
            ASSERT_EQ(sbe_dispatch_one(store, v, out, options), v.size()) << t.name;
            ASSERT_EQ(decode_replies(out).size(), 1u) << t.name << " of " << v.size() << " bytes";
        }
    }
}

TEST_F(SbeFixture, OutOfMemoryAnswersOnlyTheOomErrorAndKeepsWhatWasDone) {
    // 256 KiB is 262144 bytes, room for at most four values of 60000, while the request carries
    // forty. The write therefore stops after the first keys and well before the last.
    store.memory_ceiling().limit = store.tracked_usage() + 256 * 1024;
    const std::string big(60000, 'v');
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("k" + std::to_string(i));
    FrameBuilder b(63, 0);
    b.group(0, 40);
    for (const std::string& n : names) b.var(n).var(big);
    expect_error(run(b.frame()), "OOM", sbe_text::kOom);
    EXPECT_TRUE(store.get("k0").has_value());
    EXPECT_FALSE(store.get("k39").has_value());
    // Every key it names goes to replication, which reads what each now holds.
    ASSERT_EQ(writes.size(), names.size());
    // Keys that were not stored are logged as well, in request order, and each line carries the
    // mark of the stopped reply.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(writes[i], "SET " + names[i] + " (stopped)");
}

TEST_F(SbeFixture, DueKeysReadAsAbsentOnSingleKeyRequests) {
    make_due("lock");
    // If the due holder still counted, NX would fail and the lock would stay taken until active
    // expiry came round.
    EXPECT_EQ(set("lock", "me", 1).text, "OK");  // NX: the expired holder no longer counts
    EXPECT_EQ(key_only(22, "lock").text, "me");
    make_due("d");
    EXPECT_EQ(key_only(22, "d").id, 1);
    make_due("t");
    // -2 is the answer for a key that does not exist, as opposed to -1 for one without a deadline.
    expect_int(key_only(42, "t"), -2);
    make_due("m");
    // A due key inside a multi-key read is a null item; the other item keeps its place.
    const Reply mget = keys(64, {"m", "lock"});
    ASSERT_EQ(mget.items.size(), 2u);
    EXPECT_FALSE(mget.items[0].has_value());
    EXPECT_EQ(*mget.items[1], "me");
}

// ---- strings, keys and expiry ----------------------------------------------------------------

TEST_F(SbeFixture, SetFlagsAndExpiryUnits) {
    struct Case {
        const char* what;
        std::uint8_t flags, unit;
        std::int64_t expiry;
        std::uint16_t reply;
        bool present;
    };
    // Reply 2 is OK and reply 1 is null. An expiry at or before the current time still answers OK
    // but leaves no key, and the smallest i64 has to land in the past instead of wrapping round to
    // a later time.
    const std::vector<Case> cases = {
        {"ignored high bits", 0x10, 0, 0, 2, true},
        {"seconds from now, zero", 0, 1, 0, 2, false},
        {"unknown unit is absolute ms", 0, 9, 5, 2, false},
        {"minimum i64 ms from now", 0, 2, INT64_MIN, 2, false},
        {"an hour", 0, 1, 3600, 2, true},
        {"XX on a missing key", 2, 0, 0, 1, false},
        {"GET XX on a missing key", 6, 0, 0, 1, false},
    };
    for (const Case& c : cases) {
        // Cases must not see each other's key: an XX case would succeed on one left behind.
        store.erase_key("k");
        writes.clear();
        const Reply r = set("k", "v", c.flags, c.unit, c.expiry);
        EXPECT_EQ(r.id, c.reply) << c.what;
        EXPECT_EQ(store.keyspace().find_id("k").has_value(), c.present) << c.what;
        // A Set that leaves no key still counts as a write and is handed to the hook, while an
        // unmet XX is not.
        EXPECT_EQ(writes.size(), c.reply == 2 ? 1u : 0u) << c.what;
    }
    // 3 is NX and XX together.
    expect_error(set("k", "v", 3), "ERR", sbe_text::kSyntax);
    // Flag 8 cannot be combined with an expiry.
    expect_error(set("k", "v", 8, 1, 10), "ERR", sbe_text::kSyntax);
    // The amount is 2^48, refused as an expiry although it fits the i64 field easily.
    expect_error(set("k", "v", 0, 4, 281474976710656), "ERR", sbe_text::kSetExpireInvalid);
    set("k", "old");
    EXPECT_EQ(set("k", "new", 4).text, "old");
    expect_error(set("k", std::string(70000, 'x')), "ERR",
                 std::string(sbe_text::kValueTooLargePrefix) + std::string(sbe_text::kDocumentation));
}

TEST_F(SbeFixture, CountersAndRangeErrors) {
    // A missing key counts as 0, so the steps are 0 + 1 = 1, + 41 = 42, - 2 = 40, - 1 = 39.
    expect_int(key_only(29, "n"), 1);
    expect_int(run(FrameBuilder(31, 8).i64(0, 41).var("n").frame()), 42);
    expect_int(run(FrameBuilder(32, 8).i64(0, 2).var("n").frame()), 40);
    expect_int(key_only(30, "n"), 39);
    // The i64 minimum cannot be negated; refused even with a truncated key.
    expect_error(run(FrameBuilder(32, 8).i64(0, INT64_MIN).frame()), "ERR", sbe_text::kNotInteger);
    set("s", "abc");
    expect_error(key_only(29, "s"), "ERR", sbe_text::kNotInteger);
    // The float increment works on the integer left by the steps above: 39 + 1.5 = 40.5.
    const Reply f = run(FrameBuilder(33, 8).f64(0, 1.5).var("n").frame());
    EXPECT_EQ(f.text, "40.5");
    expect_error(run(FrameBuilder(33, 8).f64(0, 1).var("s").frame()), "ERR", sbe_text::kNotFloat);
    // Only the requests that succeeded appear, in order: four integer steps, the Set of s and the
    // float step. The refused ones add no line.
    EXPECT_EQ(writes, (std::vector<std::string>{"SET n", "SET n", "SET n", "SET n", "SET s", "SET n"}));
}

TEST_F(SbeFixture, MultiKeyTemplates) {
    set("a", "1");
    writes.clear();
    // The existence count takes each mention, so a given twice counts as 2 and the missing zz adds
    // nothing.
    expect_int(keys(35, {"a", "a", "zz"}), 2);
    // Deleting counts keys really removed, hence 1 for a named twice, while the logged command
    // keeps both mentions.
    expect_int(keys(34, {"a", "a"}), 1);
    EXPECT_EQ(writes, (std::vector<std::string>{"DEL a a"}));
    // MSet with one value too large stores none of the pairs.
    FrameBuilder b(63, 0);
    // The bad pair comes second, so finding x absent shows that sizes are checked before the first
    // pair is stored.
    b.group(0, 2).var("x").var("1").var("y").var(std::string(70000, 'y'));
    EXPECT_EQ(run(b.frame()).id, 3);
    EXPECT_FALSE(store.get("x").has_value());
    FrameBuilder ok(63, 0);
    // With a key named twice in one request, the later value stays.
    ok.group(0, 2).var("x").var("1").var("x").var("2");
    EXPECT_EQ(run(ok.frame()).text, "OK");
    EXPECT_EQ(key_only(22, "x").text, "2");
}

TEST_F(SbeFixture, ExpiryTemplates) {
    set("k", "v");
    writes.clear();
    // The amount is at 0 and the flags at 8, a 9-byte block shared by the expiry templates used
    // here.
    auto expire = [&](std::uint16_t id, std::int64_t amount, std::uint8_t flags) {
        return run(FrameBuilder(id, 9).i64(0, amount).u8(8, flags).var("k").frame());
    };
    // 3 sets NX and a second condition, while 12 sets GT and LT without NX, and each combination
    // has its own error text.
    expect_error(expire(37, 10, 3), "ERR", sbe_text::kNxWithOthers);
    expect_error(expire(37, 10, 12), "ERR", sbe_text::kGtWithLt);
    expect_error(expire(40, 281474976710656, 0), "ERR", sbe_text::kExpireInvalid);
    // These three requests were refused, yet each handed a PERSIST for the key to the hook.
    EXPECT_EQ(writes, (std::vector<std::string>{"PERSIST k", "PERSIST k", "PERSIST k"}));
    expect_int(key_only(41, "k"), -1);
    // 1,800 ms read back as 2 s, not the truncated 1, with room for a slow machine between the two.
    expect_int(expire(38, 1800, 0), 1);
    expect_int(key_only(41, "k"), 2);
    const Reply pt = key_only(45, "k");
    // This template answers with the deadline as an absolute time in milliseconds, not with the
    // time left.
    EXPECT_GT(pt.integer, static_cast<std::int64_t>(store.now_ms()));
    expect_int(key_only(43, "k"), 1);
    expect_int(key_only(41, "k"), -1);
    // A negative amount puts the deadline in the past: the request answers 1 as applied, and the
    // key is gone at the next read.
    expect_int(expire(37, -1, 0), 1);
    expect_int(key_only(41, "k"), -2);
    expect_int(key_only(44, "k"), -2);
}

TEST_F(SbeFixture, RangesAndScan) {
    set("s", "hello");
    // Negative positions count from the end, so 1 to -2 in "hello" covers positions 1 to 3.
    EXPECT_EQ(run(FrameBuilder(61, 16).i64(0, 1).i64(8, -2).var("s").frame()).text, "ell");
    expect_error(run(FrameBuilder(62, 8).i64(0, -1).var("s").var("x").frame()), "ERR",
                 sbe_text::kOffsetRange);
    // Writing at 7 in a 5-byte value extends it over the gap: 7 + 1 = 8 bytes.
    expect_int(run(FrameBuilder(62, 8).i64(0, 7).var("s").var("!").frame()), 8);
    set("*star", "1");
    store.hset("h", "f", "v");
    // Cursor at 0, count at 8, then one byte each saying whether the pattern and the type apply.
    // Both strings are sent in either case, so an unused one is left empty but still takes its
    // place on the wire.
    auto scan = [&](std::uint64_t count, bool has_pattern, std::string_view pattern, bool has_type,
                    std::string_view type) {
        return run(FrameBuilder(126, 18)
                       .u64(0, 0)
                       .u64(8, count)
                       .u8(16, has_pattern)
                       .u8(17, has_type)
                       .var(pattern)
                       .var(type)
                       .frame());
    };
    expect_error(scan(0, false, "", false, ""), "ERR", sbe_text::kNotInteger);
    // The type name is matched without regard to case. Of the three keys only the two strings
    // remain, and a cursor of 0 in the reply means that the scan is finished.
    const Reply all = scan(100, false, "", true, "STRING");
    EXPECT_EQ(all.id, 125);
    EXPECT_EQ(all.items.size(), 2u);
    EXPECT_EQ(all.cursor, 0u);
    // The same glob as RESP: "*" matches a key that begins with "*".
    EXPECT_EQ(scan(100, true, "*", false, "").items.size(), 3u);
    EXPECT_EQ(scan(100, true, "\\*s*", false, "").items.size(), 0u);
    EXPECT_EQ(run(FrameBuilder(65, 0).var("echo").frame()).text, "echo");
}

// ---- extensions ------------------------------------------------------------------------------

TEST_F(SbeFixture, CompareAndSetFamily) {
    set("k", "v");
    writes.clear();
    // A comparison that fails answers 0, changes nothing and must not be replicated.
    expect_int(key_value(66, "k", "other"), 0);
    EXPECT_TRUE(writes.empty());
    const Reply cas = run(FrameBuilder(68, 0).var("k").var("v").var("w").frame());
    EXPECT_EQ(cas.id, 2);
    // The first swap left "w", so comparing with "v" now fails. Success and failure also differ in
    // reply type: a text against the integer 0.
    expect_int(run(FrameBuilder(68, 0).var("k").var("v").var("x").frame()), 0);
    expect_int(key_value(66, "k", "w"), 1);
    // The swap and the later matching request are both handed on as a SET naming only the key.
    EXPECT_EQ(writes, (std::vector<std::string>{"SET k", "SET k"}));
    set("k", "v");
    // The comparison matches, so the answer is 1, but the far negative expiry leaves no key
    // behind.
    expect_int(run(FrameBuilder(67, 8).i64(0, -1000000000000000).var("k").var("v").frame()), 1);
    EXPECT_FALSE(store.get("k").has_value());
    // The key is gone by now, so the range of the expiry is checked whether or not the comparison
    // could match.
    expect_error(run(FrameBuilder(67, 8).i64(0, INT64_MAX).var("k").var("v").frame()), "ERR",
                 sbe_text::kExpireInvalid);
}

TEST_F(SbeFixture, CountersWithBoundsAndLeases) {
    const Reply first = run(FrameBuilder(70, 8).i64(0, 60).var("c").frame());
    expect_int(first, 1);
    // The increment that created the counter also gave it a deadline.
    EXPECT_GT(store.pttl_ms("c", store.now_ms()), 0);
    set("b", "8");
    // 8 + 5 = 13 would pass the bound of 10, so the answer is -1 and the counter keeps its value.
    expect_int(run(FrameBuilder(72, 16).i64(0, 5).i64(8, 10).var("b").frame()), -1);
    EXPECT_EQ(key_only(22, "b").text, "8");
    expect_int(key_only(73, "missing"), -1);
    expect_error(run(FrameBuilder(76, 8).i64(0, 0).var("k").var("r").var("v").frame()), "ERR",
                 sbe_text::kClaimExpireInvalid);
    // Key k is the claim and r the place of the result. The first caller gets the claim, a second
    // one gets null while r is empty, and once r holds a value that value is returned instead.
    EXPECT_EQ(run(FrameBuilder(76, 8).i64(0, 10).var("k").var("r").var("v").frame()).text, "CLAIMED");
    EXPECT_EQ(run(FrameBuilder(76, 8).i64(0, 10).var("k").var("r").var("v").frame()).id, 1);
    set("r", "owner");
    EXPECT_EQ(run(FrameBuilder(76, 8).i64(0, 10).var("k").var("r").var("v").frame()).text, "owner");
}

TEST_F(SbeFixture, TimeDecayRankingKeepsTheBestInVisitOrder) {
    // EXP decay with half-life 1 at now 2: ages 1, 1 and ~0.15 give 0.5, 0.5 and 0.9.
    store.zadd("z", 1.0, "a");
    store.zadd("z", 1.0, "b");
    // The score is worked backwards from the wanted result: log2(1 / 0.9) is about 0.152, so the
    // age is 0.152 and 2^-0.152 gives 0.9.
    store.zadd("z", 2.0 - std::log2(1 / 0.9), "c");
    auto rescore = [&](std::int64_t limit, std::uint8_t mode) {
        return run(FrameBuilder(69, 25).f64(0, 2).f64(8, 1).i64(16, limit).u8(24, mode).var("z").frame());
    };
    // With room for two, c comes first, and a and b tie at 0.5. The tie goes to a, which is
    // visited before b.
    const Reply r = rescore(2, 1);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(*r.items[0], "c");
    EXPECT_EQ(*r.items[1], "a");
    EXPECT_NEAR(r.scores[1], 0.5, 1e-12);
    EXPECT_EQ(rescore(0, 1).items.size(), 0u);
    expect_error(rescore(2, 3), "ERR", sbe_text::kModeInvalid);
    // The threshold is 2 - 1 = 1. Scores of exactly 1 still count, so all three members get 1.
    EXPECT_EQ(rescore(5, 2).scores, (std::vector<double>{1, 1, 1}));  // STEP: score >= now - halfLife
}

TEST_F(SbeFixture, WindowRefusesNanAndReplicatesAlways) {
    auto window = [&](double score, double w, std::int64_t max) {
        return run(FrameBuilder(71, 24).f64(0, score).f64(8, w).i64(16, max).var("w").var("m").frame());
    };
    // NaN compares false with everything, so a range check written as a plain comparison could let
    // it through.
    expect_error(window(10, std::nan(""), 5), "ERR", sbe_text::kExpireInvalid);
    expect_error(window(10, 1e16, 5), "ERR", sbe_text::kExpireInvalid);
    EXPECT_TRUE(writes.empty());
    // A maximum of 0 admits nothing, and no empty key may be left behind.
    expect_int(window(0, 1.9, 0), 0);
    EXPECT_FALSE(store.keyspace().find_id("w").has_value());
    expect_int(window(10, 1.9, 5), 1);
    const std::int64_t ttl = store.pttl_ms("w", store.now_ms());
    EXPECT_GT(ttl, 0);
    // The window of 1.9 gives a lifetime of at most 1000 ms: the fraction is dropped, not rounded
    // up.
    EXPECT_LE(ttl, 1000);
    // The window command is logged first, with its numbers as they were sent, and the PERSIST for
    // the same key follows it.
    EXPECT_EQ(writes.back(), "PERSIST w");
    EXPECT_EQ(writes[writes.size() - 2], "SKELDA.ZWINDOW w 10 1.9 5 m");
}

TEST_F(SbeFixture, HashExtensionsAndOptimize) {
    store.hset("h", "f", "5");
    // A bad number in the request and a bad number in the stored field have different errors; the
    // second case comes three requests further on.
    expect_error(run(FrameBuilder(75, 0).var("h").var("f").var("abc").frame()), "ERR", sbe_text::kNotFloat);
    // 7 is greater than the stored 5 and replaces it, which the last request on this field then
    // relies on.
    expect_int(run(FrameBuilder(75, 0).var("h").var("f").var("7").frame()), 1);
    store.hset("h", "x", "text");
    expect_error(run(FrameBuilder(75, 0).var("h").var("x").var("1").frame()), "ERR", sbe_text::kHashNotFloat);
    expect_int(run(FrameBuilder(74, 0).var("h").var("f").var("7").frame()), 1);
    // Each line ends in a space because the third argument is empty: the hook is told the field,
    // not its value. The refused requests add no line.
    EXPECT_EQ(writes, (std::vector<std::string>{"HSET h f ", "HSET h f "}));
    // The density is checked before the key's type matters; with a density of 0 a missing key
    // answers null and the hash an integer.
    expect_error(run(FrameBuilder(77, 8).f64(0, 1.5).var("h").frame()), "ERR", sbe_text::kDensityRange);
    EXPECT_EQ(run(FrameBuilder(77, 8).f64(0, 0).var("missing").frame()).id, 1);
    EXPECT_EQ(run(FrameBuilder(77, 8).f64(0, 0).var("h").frame()).id, 4);
}

// ---- scripts and administration --------------------------------------------------------------

TEST_F(SbeFixture, ScriptsWithoutAnEngineAnswerNotAvailable) {
    // No engine is installed, so the engine byte makes no difference to the answer, even at values
    // such as 255.
    for (std::uint8_t engine : {0, 3, 6, 255}) {
        FrameBuilder b(79, 1);
        // The order on the wire is the group of keys, the group of arguments, here empty, and then
        // the script.
        b.u8(0, engine).group(0, 1).var("k").group(0, 0).var("return 1");
        expect_error(run(b.frame()), "ERR", sbe_text::kNoEngine);
    }
    FrameBuilder s(81, 1);
    s.u8(0, 0).group(0, 1).var("FLUSH");
    expect_error(run(s.frame()), "ERR", sbe_text::kNoEngine);
}

TEST_F(SbeFixture, SnapshotPathsStayUnderTheWorkingDirectory) {
    // The process id keeps test processes running at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("sbe_save_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto old = std::filesystem::current_path();
    // Relative snapshot paths resolve against the current directory, which belongs to the whole
    // process, so it is changed here and put back at the end.
    std::filesystem::current_path(dir);
    set("k", "v");
    // The third path starts inside the directory and leaves it only once its parts are resolved,
    // so looking at the beginning alone would not catch it.
    for (std::string_view bad : {"/tmp/escape.snap", "../escape.snap", "a/../../escape.snap", ""}) {
        expect_error(run(FrameBuilder(83, 1).u8(0, 0).var(bad).frame()), "ERR", sbe_text::kPathRefused);
    }
    // A path with a control character gets a different message from one that leaves the directory.
    expect_error(run(FrameBuilder(83, 1).u8(0, 0).var("x\nskelda-core: forged").frame()), "ERR",
                 kClientPathControl.message());
    EXPECT_EQ(run(FrameBuilder(83, 1).u8(0, 4).var("ok.snap").frame()).text, "OK");
    EXPECT_TRUE(std::filesystem::exists(dir / "ok.snap"));
    // With the hook installed each load below would be refused before its path was looked at.
    options.write_hook = nullptr;
    expect_error(run(FrameBuilder(84, 0).var("/etc/passwd").frame()), "ERR", sbe_text::kPathRefused);
    expect_error(run(FrameBuilder(84, 0).var("x\r").frame()), "ERR", kClientPathControl.message());
    expect_error(run(FrameBuilder(84, 0).var("missing.snap").frame()), "ERR", sbe_text::kCannotOpenSnapshot);
    // The key is removed first, so finding it afterwards proves that it came from the file.
    store.erase_key("k");
    expect_int(run(FrameBuilder(84, 0).var("ok.snap").frame()), 1);
    EXPECT_EQ(key_only(22, "k").text, "v");
    // Leave the directory before deleting it. The checks above are EXPECTs, which carry on after a
    // failure, so a failed one still reaches this cleanup.
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
}

TEST_F(SbeFixture, InfoAndMemory) {
    const Reply info = run(FrameBuilder(78, 0).var("ignored").frame());
    EXPECT_EQ(info.id, 6);
    EXPECT_NE(info.text.find("# Server"), std::string::npos);
    set("s", "v");
    // A string gets the same null as a missing key; the hash below gets a report with a reply id
    // of its own.
    EXPECT_EQ(key_only(82, "s").id, 1);
    EXPECT_EQ(key_only(82, "missing").id, 1);
    store.hset("h", "f", "v");
    EXPECT_EQ(key_only(82, "h").id, 11);
}

// ---- the session entry: Pub/Sub, pipelines and framing ------------------------------------------

struct SessionFixture : SbeFixture {
    EndpointSession session{64 * 1024, 4096, 1, false};
    detail::PubSubRegistry registry;
    ReplicationRuntime replication;
    bool close = false;

    SessionFixture() {
        // Pushes must be encoded like the replies, otherwise they could not be decoded from the
        // same output.
        session.push.wire_mode = kWireSbe;
        // The dispatcher reports a framing error through this pointer, and feed() stops on it.
        options.close_requested = &close;
    }
    // Feeds `input` frame by frame as the session loop does; the replies in order.
    std::vector<Reply> feed(std::string input) {
        session.output.clear();
        std::size_t offset = 0;
        // Once closing is requested the rest of the input is dropped. A result of 0 stops the loop
        // too, since an incomplete frame would otherwise be offered again without end.
        while (offset < input.size() && !close) {
            const std::size_t used = dispatch_sbe_command(session, store, registry, replication,
                                                          std::string_view(input).substr(offset), options);
            if (used == 0) break;
            offset += used;
        }
        // Whatever way a request ended, refusals included, the depth must be back at 0.
        EXPECT_EQ(replication.request_depth(), 0u);
        return decode_replies(session.output);
    }
    std::string pubsub(std::uint8_t op, std::vector<std::string_view> args) {
        return FrameBuilder(101, 1).u8(0, op).var_group(args).frame();
    }
};

TEST_F(SessionFixture, APipelineWithFailuresAnswersEveryRequestInOrder) {
    // The key claims 255 bytes and has none, while the frame's own length is correct, so the
    // stream stays in step for the next request.
    std::string bad_key = FrameBuilder(22, 0).frame() + std::string("\xff\x00\x00\x00", 4);
    skelda_sbe::store_le<std::uint32_t>(bad_key.data(), static_cast<std::uint32_t>(bad_key.size() - 4));
    // Good and bad requests alternate, and the good ones depend on each other: a is set to 1,
    // raised to 2 and read back after a refused increment.
    const std::string pipeline = FrameBuilder(23, 10).var("a").var("1").frame() + bad_key +
                                 FrameBuilder(200, 0).frame() + FrameBuilder(29, 0).var("a").frame() +
                                 FrameBuilder(31, 0).var("a").frame() + FrameBuilder(22, 0).var("a").frame() +
                                 FrameBuilder(96, 0).group(0, 0).frame() + FrameBuilder(16, 0).frame();
    const auto replies = feed(pipeline);
    ASSERT_EQ(replies.size(), 8u);
    EXPECT_EQ(replies[0].text, "OK");
    EXPECT_EQ(replies[1].text, skelda_sbe::codec_text::kBufferTooShort);
    EXPECT_EQ(replies[2].text, "unknown SBE template id 200");
    EXPECT_EQ(replies[3].integer, 2);
    EXPECT_EQ(replies[4].text, skelda_sbe::codec_text::kBufferTooShort);
    // Still 2, so the increment with the missing block changed nothing.
    EXPECT_EQ(replies[5].text, "2");
    EXPECT_EQ(replies[6].text, "SUBSCRIBE requires at least one channel");
    EXPECT_EQ(replies[7].text, "PONG");
    EXPECT_FALSE(close);
}

TEST_F(SessionFixture, FramingErrorsCloseTheSession) {
    // The first three lengths are below the 8-byte message header, and the other two are above the
    // largest accepted length.
    for (std::uint32_t length : {0u, 5u, 7u, kMaxSbeFrameLength + 1, 0xFFFFFFFFu}) {
        // The flag stays set after a framing error, and feed() would then read nothing in the next
        // round.
        close = false;
        std::string frame(4, '\0');
        skelda_sbe::store_le(frame.data(), length);
        // Short lengths get their bytes, so the length itself is at fault. The huge ones get none,
        // which shows that they are refused at once without waiting for the data.
        if (length < 8) frame += std::string(length, '\0');
        const auto replies = feed(frame + FrameBuilder(16, 0).frame());
        // The valid request behind the bad frame must stay unanswered, because after a wrong
        // length the start of the next frame is unknown.
        ASSERT_EQ(replies.size(), 1u) << length;
        EXPECT_EQ(replies[0].text, sbe_text::kBadFrameLength);
        EXPECT_TRUE(close) << length;
    }
}

TEST_F(SessionFixture, PubSubTemplates) {
    auto r = feed(pubsub(2, {}));
    EXPECT_EQ(r[0].integer, 0);
    r = feed(pubsub(9, {}));
    EXPECT_EQ(r[0].text, "unknown PUBSUB subcommand");
    r = feed(pubsub(2, {"x"}));
    EXPECT_EQ(r[0].text, "wrong number of arguments for 'pubsub|numpat' command");

    struct Edge {
        std::vector<std::string_view> args;
        std::string_view answer;
    };
    // The first number must be a nonzero decimal that fits 64 bits, and 18446744073709551616 is
    // 2^64, one too many. The role is matched with its case, and a missing or wrong role gets the
    // shape error.
    const std::vector<Edge> refused = {
        {{"0", "aggregate"}, sbe_text::kEdgeRegistration},
        {{"12", "Aggregate"}, sbe_text::kEdgeRegistrationShape},
        {{"18446744073709551616", "aggregate"}, sbe_text::kEdgeRegistration},
        {{"12"}, sbe_text::kEdgeRegistrationShape},
        {{"1x", "publisher"}, sbe_text::kEdgeRegistration},
    };
    for (const Edge& e : refused) EXPECT_EQ(feed(pubsub(3, e.args))[0].text, e.answer);
    // Before the session is registered as an edge, a weight update is refused with the shape
    // error, although the same bytes succeed later.
    EXPECT_EQ(feed(pubsub(4, {"channel", "c", "3"}))[0].text, sbe_text::kWeightUpdateShape);
    // 2^64 - 1, the largest number accepted. The earlier refusals must not have registered the
    // session, or this would fail as the next line does.
    EXPECT_EQ(feed(pubsub(3, {"18446744073709551615", "aggregate"}))[0].text, "OK");
    EXPECT_EQ(feed(pubsub(3, {"12", "aggregate"}))[0].text, sbe_text::kEdgeRegistration);
    // Registered now, but not yet subscribed to c, so the error changes.
    EXPECT_EQ(feed(pubsub(4, {"channel", "c", "3"}))[0].text, sbe_text::kWeightNeedsSubscription);
    const auto ack = feed(FrameBuilder(96, 0).group(0, 1).var("c").frame());
    EXPECT_EQ(ack[0].id, 12);
    EXPECT_EQ(ack[0].push_kind, 2);
    // Zero, 2^32 and a number with a trailing letter are refused although the subscription now
    // exists. They share the error text for a missing subscription.
    for (std::string_view w : {"0", "4294967296", "3x"}) {
        EXPECT_EQ(feed(pubsub(4, {"channel", "c", w}))[0].text, sbe_text::kWeightNeedsSubscription) << w;
    }
    EXPECT_EQ(feed(pubsub(4, {"channel", "c", "3"}))[0].text, "OK");
    const auto numsub = feed(pubsub(1, {"c"}));
    EXPECT_EQ(numsub[0].id, 13);
    // A publish with its payload cut short publishes nothing and says why.
    std::string cut = FrameBuilder(100, 0).var("c").frame() + std::string("\x09\x00\x00\x00", 4);
    // The payload claims 9 bytes and has none; correcting the outer length lets the request reach
    // the publish step instead of waiting for more input.
    skelda_sbe::store_le<std::uint32_t>(cut.data(), static_cast<std::uint32_t>(cut.size() - 4));
    EXPECT_EQ(feed(cut)[0].text, skelda_sbe::codec_text::kBufferTooShort);
    // The session is subscribed to c, so a publish that went ahead before the payload was checked
    // could show up here.
    EXPECT_TRUE(session.push.queue.empty());
    // The edge's own publications never come back to it.
    EXPECT_EQ(feed(FrameBuilder(100, 0).var("c").var("p").frame())[0].integer, 0);
}

}  // namespace
}  // namespace skelda::core
