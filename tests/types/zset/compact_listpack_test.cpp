// The small blob: its byte layout, widening, limits and the order of its entries.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "types/zset/compact_listpack.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {
namespace {

// Copies one entry's raw bytes, from its leading length field to its trailing one. Offsets count
// from h.first, the start of the entries, not from the start of the blob. The position must be
// below the entry count, and the copy stays valid when the list changes later.
std::string entry_bytes_of(const CompactListpack& lp, std::uint64_t position) {
    const auto h = lp.header();
    const std::uint64_t off = lp.offset_of_position(position, h);
    const auto e = CompactListpack::entry_at(h, off);
    return std::string(h.first + off, e.size);
}

TEST(CompactListpack, LengthFieldsByMemberLength) {
    struct Case {
        std::size_t n;
        std::vector<unsigned char> prefix;
        std::vector<unsigned char> suffix;
    };
    // Lengths up to 128 are stored as n - 1 in one byte, so 128 gives 0x7f. Longer ones store n -
    // 128 in 15 bits, high byte first, with the top bit of the first byte set: 129 gives 1, hence
    // 0x80 0x01, and 32895 gives 32767, hence 0xff 0xff. The trailing field holds the same bytes
    // in reverse, so a reader coming from the end meets the marked byte first.
    const Case cases[] = {
        {1, {0x00}, {0x00}},
        {128, {0x7f}, {0x7f}},
        {129, {0x80, 0x01}, {0x01, 0x80}},
        {32895, {0xff, 0xff}, {0xff, 0xff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        CompactListpack lp;
        const std::string m(c.n, 'm');
        ASSERT_TRUE(lp.add(1, m, 32).changed);
        const std::string bytes = entry_bytes_of(lp, 0);
        const std::string prefix(c.prefix.begin(), c.prefix.end());
        const std::string suffix(c.suffix.begin(), c.suffix.end());
        EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
        EXPECT_EQ(bytes.substr(bytes.size() - suffix.size()), suffix);
        EXPECT_EQ(bytes.size(), CompactListpack::entry_bytes(c.n, ScoreWidth::i16));
        EXPECT_TRUE(lp.check_invariants());
        // Walking backwards from the end finds the same entry.
        const auto h = lp.header();
        // h.payload is the offset just past the last entry; from there the trailing length field
        // tells how far back the entry starts.
        EXPECT_EQ(CompactListpack::entry_before(h, h.payload).member, m);
    }
    CompactListpack lp;
    // 32896 - 128 = 32768 no longer fits 15 bits. The empty member below has no code either, since
    // 0 already means length 1.
    EXPECT_TRUE(lp.add(1, std::string(32896, 'm'), 32).does_not_fit);
    EXPECT_TRUE(lp.add(1, "", 32).does_not_fit);
    // Both refusals came before any allocation, so the list still has no blob.
    EXPECT_EQ(lp.blob(), nullptr);
}

TEST(CompactListpack, EntrySizesAndHeader) {
    // Two length fields, the score and the member: 1 + 2 + 5 + 1 = 9 here, and 2 + 8 + 200 + 2 =
    // 212 below.
    EXPECT_EQ(CompactListpack::entry_bytes(5, ScoreWidth::i16), 9u);
    EXPECT_EQ(CompactListpack::entry_bytes(200, ScoreWidth::f64), 212u);
    CompactListpack lp;
    lp.add(3, "abcde", 32);
    const char* b = lp.blob();
    std::uint32_t payload;
    std::memcpy(&payload, b, 4);
    // The payload size leaves out the eight header bytes, so it equals the size of the single
    // entry.
    EXPECT_EQ(payload, 9u);
    EXPECT_EQ(static_cast<unsigned char>(b[4]), 1);
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(b[6], 0);  // two-byte scores
    EXPECT_EQ(b[7], 0);
    // The entry is 5 - 1 = 4, the score 3 with its low byte first, the member, and 4 again. The
    // literal is split because a hex escape would otherwise swallow the letters a to e, and the
    // length is given because the zero byte would end the string early.
    EXPECT_EQ(std::string(b + 8, 9), std::string("\x04\x03\x00"
                                                 "abcde"
                                                 "\x04",
                                                 9));
}

TEST(CompactListpack, WidensButNeverNarrowsOnItsOwn) {
    struct Step {
        double score;
        const char* member;
        ScoreWidth width;
    };
    // The fourth step rescores c from 1.5 to 2, after which no entry needs doubles, and d would
    // fit 16 bits; the width still stays f64.
    const Step steps[] = {
        {1, "a", ScoreWidth::i16}, {40000, "b", ScoreWidth::i32}, {1.5, "c", ScoreWidth::f64},
        {2, "c", ScoreWidth::f64}, {0.0, "d", ScoreWidth::f64},
    };
    CompactListpack lp;
    for (const Step& s : steps) {
        lp.add(s.score, s.member, 32);
        EXPECT_EQ(lp.width(), s.width) << s.member;
        EXPECT_TRUE(lp.check_invariants());
    }
    struct Need {
        double score;
        ScoreWidth width;
    };
    // Pairs on both sides of each integer limit. -0.0 needs a double because an integer zero has
    // no sign, and 2^53 needs one although it is whole, since it exceeds 32 bits.
    const Need needs[] = {{0.0, ScoreWidth::i16},
                          {-0.0, ScoreWidth::f64},
                          {32767, ScoreWidth::i16},
                          {-32768, ScoreWidth::i16},
                          {32768, ScoreWidth::i32},
                          {2147483647.0, ScoreWidth::i32},
                          {2147483648.0, ScoreWidth::f64},
                          {0.5, ScoreWidth::f64},
                          {9007199254740992.0, ScoreWidth::f64},
                          {1e300, ScoreWidth::f64},
                          {std::nan(""), ScoreWidth::f64}};
    for (const Need& n : needs) EXPECT_EQ(score_width_needed(n.score), n.width) << n.score;
}

TEST(CompactListpack, OrderLimitsAndScoreChanges) {
    CompactListpack lp;
    // Equal scores leave the order to the member bytes, where a prefix such as ab comes before
    // abc. The three names also fill the list to its limit of 3.
    for (const char* m : {"b", "abc", "ab"}) lp.add(5, m, 3);
    auto h = lp.header();
    std::vector<std::string> order;
    std::uint64_t off = 0;
    for (int i = 0; i < 3; ++i) {
        const auto e = CompactListpack::entry_at(h, off);
        order.emplace_back(e.member);
        off += e.size;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ab", "abc", "b"}));
    // Full at the limit: a new member does not fit, a score change still does.
    EXPECT_TRUE(lp.add(1, "new", 3).does_not_fit);
    const char* before = lp.blob();
    // Re-adding with the same score writes nothing.
    const auto same = lp.add(5, "abc", 3);
    EXPECT_TRUE(same.existed);
    EXPECT_FALSE(same.changed);
    // Order kept: written in place, same blob.
    const auto in_place = lp.add(5, "ab", 3);
    EXPECT_FALSE(in_place.changed);
    // A score of 4 keeps ab ahead of the two members at 5, so no entry has to move.
    lp.add(4, "ab", 3);
    EXPECT_EQ(lp.blob(), before);
    // Order changes: moved in one new blob.
    const auto moved = lp.add(9, "ab", 3);
    EXPECT_TRUE(moved.changed && moved.existed && !moved.does_not_fit);
    EXPECT_NE(lp.blob(), before);
    EXPECT_TRUE(lp.check_invariants());
    // The earlier h points into the blob that the move replaced, so the header has to be read
    // again.
    h = lp.header();
    EXPECT_EQ(CompactListpack::entry_before(h, h.payload).member, "ab");
    // Erasing everything leaves a header-only blob.
    while (lp.count() > 0) lp.erase_at(0);
    // A list that was emptied keeps its blob, unlike one that never took a member, whose blob is
    // null.
    EXPECT_NE(lp.blob(), nullptr);
    EXPECT_EQ(lp.payload_size(), 0u);
    EXPECT_TRUE(lp.check_invariants());
}

TEST(CompactListpack, PayloadSizeLimit) {
    CompactListpack lp;
    // Three members of 22,000 bytes exceed the 65,531-byte payload.
    EXPECT_FALSE(lp.add(1, std::string(22000, 'a'), 32).does_not_fit);
    EXPECT_FALSE(lp.add(2, std::string(22000, 'b'), 32).does_not_fit);
    EXPECT_TRUE(lp.add(3, std::string(22000, 'c'), 32).does_not_fit);
    EXPECT_EQ(lp.count(), 2u);
    // Widening the existing entries to doubles still fits.
    EXPECT_FALSE(lp.add(1.5, std::string(22000, 'a'), 32).does_not_fit);
    EXPECT_EQ(lp.width(), ScoreWidth::f64);
    EXPECT_TRUE(lp.check_invariants());
}

TEST(CompactListpack, MovingScoreChangeKeepsTheMemberWhenMemoryRunsOut) {
    CompactListpack lp;
    for (int i = 0; i < 20; ++i) lp.add(i, "member-" + std::to_string(i), 32);
    // Takes the eight header bytes along with the payload, so a changed count or width would show
    // up too.
    const std::string before(lp.blob(), 8 + lp.payload_size());
    // Blobs of this size come from the pool's chunks: exhaust them so that the next allocation
    // needs fresh memory, which the budget refuses.
    bool threw = false;
    {
        testing::BudgetScope scope(0);
        // Declared inside the scope and kept until its end, so the filler lists go on occupying
        // their memory while the tested add runs.
        std::vector<CompactListpack> fill;
        try {
            for (int i = 0; i < 10000; ++i) {
                CompactListpack f;
                f.rewiden(ScoreWidth::i16);
                for (int j = 0; j < 20; ++j) f.add(j, "member-" + std::to_string(j), 32);
                fill.push_back(std::move(f));
            }
        } catch (const MaxMemoryExceeded&) {
        }
        try {
            // Score 100 sends member-3 from the fourth place to the last, which takes a new blob
            // rather than a write in place.
            lp.add(100, "member-3", 32);
        } catch (const MaxMemoryExceeded&) {
            threw = true;
        }
    }
    // The pool may still have had a free piece, in which case the move went through and the bytes
    // rightly differ. The checks after this block hold in both outcomes: the list is consistent
    // and member-3 is in it.
    if (threw) {
        EXPECT_EQ(std::string(lp.blob(), 8 + lp.payload_size()), before);
    }
    EXPECT_TRUE(lp.check_invariants());
    double s;
    EXPECT_NE(lp.find("member-3", &s), CompactListpack::kNotFound);
}

}  // namespace
}  // namespace skelda::core
