// The member layer: member limits, score widths, score texts, sharing an arena and compaction.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "types/zset/member_storage.h"
#include "types/zset/score_format.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {
namespace {

TEST(MemberStorage, MemberLengthLimits) {
    ZSetMemberLayer layer(false, 65536, 2.0);
    ZSetMemberStorage& s = *layer.storage;
    // The empty string is a valid member here and takes id 0 like any other.
    EXPECT_EQ(s.push_back("", 1), 0u);
    EXPECT_EQ(s.view(0), "");
    const std::string largest(65535, 'L');
    // 65,535 bytes is the longest member accepted, and it still fits a block of 65,536 bytes; one
    // byte more is refused below.
    EXPECT_EQ(s.push_back(largest, 2), 1u);
    EXPECT_EQ(s.view(1), largest);
    try {
        s.push_back(std::string(65536, 'x'), 3);
        ADD_FAILURE() << "accepted a 65,536-byte member";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kZSetMemberTooLarge);
    }
    // The refused member took no id.
    EXPECT_EQ(s.count(), 2u);
    EXPECT_TRUE(s.check_invariants());
}

TEST(MemberStorage, ScoreArrayWidensOnly) {
    struct Case {
        double score;
        ScoreWidth width;
    };
    const Case cases[] = {{32767, ScoreWidth::i16},        {-32768, ScoreWidth::i16},
                          {0.0, ScoreWidth::i16},          {32768, ScoreWidth::i32},
                          {2147483648.0, ScoreWidth::f64}, {0.5, ScoreWidth::f64},
                          {-0.0, ScoreWidth::f64},         {9007199254740992.0, ScoreWidth::f64},
                          {1e300, ScoreWidth::f64}};
    for (const Case& c : cases) {
        // A fresh array for each case, so the width shows what that score alone requires and not
        // what an earlier one left behind.
        ScoreArray a;
        a.make_room_for(c.score);
        EXPECT_EQ(a.width(), c.width) << c.score;
    }
    ZSetMemberLayer layer(false, 0, 0);
    ZSetMemberStorage& s = *layer.storage;
    s.push_back("a", 1);
    // 0.5 turns the whole array into doubles, including the score of a, which was stored as an
    // integer and must still read 1.0 below.
    s.push_back("b", 0.5);
    s.pop_back();
    EXPECT_EQ(s.scores.width(), ScoreWidth::f64);  // stays wide after the member left
    EXPECT_EQ(s.scores.at(0), 1.0);
    // Defaults replace unusable geometry.
    EXPECT_EQ(s.arena->chunk_bytes, 2097152u);
    EXPECT_EQ(s.arena->growth, 1.189207115002721);
    // An excessive block size of 2^40 falls back to the same 2 MiB as the zero above.
    ZSetMemberLayer huge(false, std::uint64_t{1} << 40, std::nan(""));
    EXPECT_EQ(huge.storage->arena->chunk_bytes, 2097152u);
}

TEST(MemberStorage, ScoreTextsAndTheirFailure) {
    ZSetMemberLayer layer(true, 65536, 2.0);
    ZSetMemberStorage& s = *layer.storage;
    for (double x : {1.0, -0.0, 0.1, std::numeric_limits<double>::infinity(), 1e300}) {
        const std::uint32_t id = s.push_back("m" + std::to_string(s.count()), x);
        // The stored text has to be the one format_score gives, including the sign of -0.0 and the
        // name of infinity.
        EXPECT_EQ(s.text_view(id), format_score(x));
    }
    // A text that cannot be stored leaves the count and tables alone; the member bytes are dead.
    const std::uint64_t count = s.count();
    const std::uint64_t dead = s.arena->member_dead_bytes;
    // Fill the text block so the next text needs a new one, which the budget refuses.
    const std::uint64_t room = s.arena->text_block_capacity - (s.arena->text_cursor & s.arena->chunk_mask);
    bool threw = false;
    {
        testing::BudgetScope scope(0);
        try {
            // Each push stores a text of at least one byte, so room + 1 pushes cannot all fit the
            // block and a refusal has to come before the loop ends.
            for (std::uint64_t i = 0; i <= room; ++i) s.push_back("", 123456.75);
        } catch (const MaxMemoryExceeded&) {
            threw = true;
        }
    }
    ASSERT_TRUE(threw);
    EXPECT_TRUE(s.check_invariants());
    // Pushes made before the refusal succeeded and stay, hence at least the earlier count and not
    // exactly it.
    EXPECT_GE(s.count(), count);
    EXPECT_EQ(s.arena->member_dead_bytes, dead);  // empty members have no bytes to lose
    {
        testing::BudgetScope scope(0);
        const std::uint64_t before = s.count();
        // This member has bytes of its own, which a failure may leave behind as dead ones, so the
        // check is on the count and the invariants.
        EXPECT_THROW(s.push_back("named", 7.25), MaxMemoryExceeded);
        EXPECT_EQ(s.count(), before);
    }
    EXPECT_TRUE(s.check_invariants());
}

TEST(MemberStorage, SharedArenaAndCompaction) {
    ZSetMemberLayer layer(false, 65536, 2.0);
    for (int i = 0; i < 100; ++i) layer.storage->push_back("member-" + std::to_string(i), i);
    auto twin = layer.clone_shallow(2.0);
    // The shallow copy starts on the same arena. The first appends to the twin have to separate
    // the two, or its bytes would land in the arena the original still uses.
    EXPECT_EQ(layer.storage->arena.get(), twin->storage->arena.get());
    for (int i = 0; i < 100; ++i) twin->storage->push_back("twin-" + std::to_string(i), i);
    EXPECT_NE(layer.storage->arena.get(), twin->storage->arena.get());
    EXPECT_EQ(layer.storage->count(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(layer.storage->view(i), "member-" + std::to_string(i));
    // The twin's new ids continue after the 100 it shares, so id 150 is the 51st new member.
    EXPECT_EQ(twin->storage->view(150), "twin-50");
    // Compaction drops dead bytes and keeps every view.
    ZSetMemberStorage& s = *layer.storage;
    const std::uint64_t before_bytes = s.arena->member_bytes;
    s.compact();  // no dead bytes: nothing happens
    EXPECT_EQ(s.arena->member_bytes, before_bytes);
    std::uint64_t live = 0;
    for (int i = 0; i < 50; ++i) {
        // The bytes must be given up before the id goes: after pop_back, count - 1 would name the
        // member before it.
        s.discard(static_cast<std::uint32_t>(s.count() - 1));
        s.pop_back();
    }
    // member-0 to member-49 remain: ten names of 8 bytes and forty of 9, so live is 440 and the
    // compacted arena must hold exactly that.
    for (std::uint64_t i = 0; i < s.count(); ++i) live += s.length(i);
    s.compact();
    EXPECT_EQ(s.arena->member_bytes, live);
    EXPECT_EQ(s.arena->member_dead_bytes, 0u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(s.view(i), "member-" + std::to_string(i));
    // Compacting one layer must not disturb the bytes that the twin reads.
    EXPECT_EQ(twin->storage->view(0), "member-0");
    // A deep copy shares nothing and keeps ids.
    auto deep = layer.clone(2.0);
    EXPECT_NE(deep->storage->arena.get(), s.arena.get());
    EXPECT_EQ(deep->storage->view(49), "member-49");
    // The members went straight into the storage, without a call to the layer's index, so this
    // lookup shows that the copy's index covers what is stored.
    EXPECT_NE(deep->index.find_index("member-7"), ZSetMemberIndex::kNone);
    EXPECT_NO_THROW(deep->index.check_invariants());
}

}  // namespace
}  // namespace skelda::core
