// The set value: both forms, the change of form, removal order, the small blob's layout and
// limits, the member storage and its arena guard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/set/set_test_support.h"

namespace skelda::core {
namespace {

using testing::members_of;
using testing::set_options;

// Returns prefix0 to prefix(n-1) in counting order. The names are distinct, so adding them to an
// empty set gives each one the id equal to its position here.
std::vector<std::string> numbered(const char* prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Adds one member per call, so a change of form happens inside whichever call crosses the limit,
// in the middle of the loop.
void add_all(Set& s, const std::vector<std::string>& members) {
    for (const std::string& m : members) s.add(m);
}

TEST(SetForms, ThirtyThirdMemberPromotesInOrderAndTheRemovalBackDemotes) {
    auto s = Set::make(set_options());
    const std::vector<std::string> members = numbered("m", 33);
    // Thirty-two is the default limit from set_options, and a count equal to the limit still
    // counts as small.
    add_all(*s, std::vector<std::string>(members.begin(), members.begin() + 32));
    EXPECT_TRUE(s->is_small());
    s->add(members[32]);
    ASSERT_FALSE(s->is_small());
    // The full form has to hand out ids in the blob's order, so storage order is compared, not
    // mere membership.
    EXPECT_EQ(members_of(*s), members);
    s->check_invariants();
    ASSERT_TRUE(s->erase(members[5]));
    // The erase brought the count back to 32, which is enough for this call to return to the blob.
    s->maybe_demote_to_small();
    ASSERT_TRUE(s->is_small());
    // Removing id 5 moved the last id into it; demotion keeps the id order.
    std::vector<std::string> expected = members;
    // With m32 in place 5 the list reads m0 to m4, m32, m6 to m31; dropping the last element then
    // removes the second copy of m32.
    expected[5] = members[32];
    expected.pop_back();
    EXPECT_EQ(members_of(*s), expected);
    s->check_invariants();
}

TEST(SetForms, LimitZeroIsFullFromTheStartAndEmptiesItsIndex) {
    // With a limit of zero even an empty set is in full form, which gives the other tests the
    // index and the arena without adding 33 members.
    auto s = Set::make(set_options(0));
    EXPECT_FALSE(s->is_small());
    s->add("a");
    s->add("b");
    EXPECT_TRUE(s->erase("a"));
    EXPECT_TRUE(s->erase("b"));
    // Erasing the last member gives the whole index back, so an empty full set holds no slots.
    EXPECT_EQ(s->full().index.capacity, 0u);
    // Zero members would be within the limit by count, yet a limit of zero rules the small form
    // out altogether.
    s->maybe_demote_to_small();
    EXPECT_FALSE(s->is_small());
    s->check_invariants();
}

TEST(SetForms, FullRemovalMovesTheLastIdIntoTheGap) {
    auto s = Set::make(set_options(0));
    add_all(*s, numbered("x", 10));
    ASSERT_TRUE(s->erase("x3"));
    // Ten members hold ids 0 to 9. Moving x9 from id 9 to id 3 keeps the ids dense from 0 to 8,
    // which a plain hole would not.
    EXPECT_EQ(s->member_at(3), "x9");
    EXPECT_EQ(s->size(), 9u);
    s->check_invariants();
}

TEST(SetForms, LongAndUnencodableMembers) {
    auto s = Set::make(set_options());
    s->add("short");
    s->add(std::string(40000, 'q'));  // encoded at 32 KiB or more: full form at once
    // Two members are far below the count limit of 32, so the length alone caused the change of
    // form.
    EXPECT_FALSE(s->is_small());
    EXPECT_TRUE(s->contains(std::string(40000, 'q')));
    EXPECT_THROW(s->add(std::string(70000, 'r')), std::length_error);
    // Looking up a member too long to be stored answers false, whereas adding it throws; the
    // failed add must also leave the count at two.
    EXPECT_FALSE(s->contains(std::string(70000, 'r')));
    EXPECT_EQ(s->size(), 2u);
    s->check_invariants();
}

TEST(SetForms, IndexShrinksOnceBelowAQuarter) {
    // (members left by the removal, index capacity before it, capacity after it)
    struct Case {
        int left;
        std::uint64_t before;
        std::uint64_t after;
    };
    // The bound is strict. 20 left is below 96 / 4 = 24, so the index shrinks to 32; 63 is just
    // below 256 / 4 = 64, so it shrinks to 80; 30 is not below 24, so the 96 slots stay.
    for (const Case c : {Case{20, 96, 32}, Case{63, 256, 80}, Case{30, 96, 96}}) {
        auto s = Set::make(set_options(0));
        add_all(*s, numbered("k", c.left + 1));
        // The argument is the load to build for: members divided by wanted slots, for example 21 /
        // 96. One member more than c.left is present here, because the erase below takes one away.
        s->rebuild_member_index(static_cast<double>(c.left + 1) / static_cast<double>(c.before));
        ASSERT_EQ(s->full().index.capacity, c.before) << c.left;
        ASSERT_TRUE(s->erase("k0"));
        EXPECT_EQ(s->full().index.capacity, c.after) << c.left;
        s->check_invariants();
    }
}

TEST(SetListpackLayout, EntryPrefixesAndTheBlobLimit) {
    struct Case {
        std::size_t length;
        // The blob sizes come to 135, 137 and 32,776 bytes. The third term is the length prefix:
        // one byte while the encoded member has at most 127 bytes, two from 128 on, which is why
        // 126 and 127 raw bytes are tried side by side.
        std::uint64_t blob;
    };
    // One raw member of n bytes encodes to n + 1 bytes (tag byte 255).
    for (const Case c :
         {Case{126, 4 + 3 + 1 + 127}, Case{127, 4 + 3 + 2 + 128}, Case{32766, 4 + 3 + 2 + 32767}}) {
        SetListpack lp;
        const std::string m(c.length, 'z');
        const std::string_view one[] = {m};
        const auto r = lp.add_many(one, 32, StringEncodingOptions{});
        ASSERT_FALSE(r.does_not_fit) << c.length;
        EXPECT_EQ(lp.bytes(), c.blob) << c.length;
        EXPECT_TRUE(lp.contains(m, StringEncodingOptions{}));
        lp.check_invariants(StringEncodingOptions{});
    }
    // A second 32 KiB member would pass 65,535 bytes: refused, the blob unchanged.
    SetListpack lp;
    const std::string a(32766, 'a'), b(32766, 'b');
    const std::string_view first[] = {a};
    ASSERT_FALSE(lp.add_many(first, 32, StringEncodingOptions{}).does_not_fit);
    const char* before = lp.blob();
    // The first blob has 32,776 bytes, and the 32,767 encoded bytes of b alone would bring it to
    // 65,543.
    const std::string_view second[] = {b};
    EXPECT_TRUE(lp.add_many(second, 32, StringEncodingOptions{}).does_not_fit);
    // An equal pointer shows that the refusal kept the very same buffer instead of building a new
    // one and copying back.
    EXPECT_EQ(lp.blob(), before);
    EXPECT_EQ(lp.count(), 1u);
}

TEST(SetListpackLayout, BatchesSkipRepeatsAndKeepOrder) {
    SetListpack lp;
    const StringEncodingOptions enc{};
    const std::string_view xx[] = {"x", "x"};
    // The repeat lies within the batch itself, so a check against the members stored beforehand
    // would miss it.
    EXPECT_EQ(lp.add_many(xx, 32, enc).added, 1u);
    const std::string_view more[] = {"a", "x", "b", "12345", "a"};
    // Of five names, x is already stored and the second a repeats the first, which leaves a, b and
    // 12345.
    EXPECT_EQ(lp.add_many(more, 32, enc).added, 3u);
    std::vector<std::string> order;
    const auto h = lp.header();
    for (std::uint64_t i = 0; i < h.count; ++i)
        order.push_back(EncodedStringView(SetListpack::stored_at(h, i), {}, true).to_string());
    EXPECT_EQ(order, (std::vector<std::string>{"x", "a", "b", "12345"}));
    EXPECT_TRUE(lp.erase("a", enc));
    // Erasing an absent member reports false and is not an error.
    EXPECT_FALSE(lp.erase("a", enc));
    EXPECT_TRUE(lp.contains("12345", enc));
    lp.check_invariants(enc);
    // 33 distinct members under a limit of 32 do not fit and leave the blob as it was.
    std::vector<std::string> many = numbered("n", 33);
    // The views borrow the strings in many, which therefore has to stay unchanged until the call
    // returns.
    std::vector<std::string_view> views(many.begin(), many.end());
    const char* before = lp.blob();
    // A batch goes in whole or not at all: three members are stored, so 29 of the 33 would have
    // had room, yet none is added.
    EXPECT_TRUE(lp.add_many(views, 32, enc).does_not_fit);
    EXPECT_EQ(lp.blob(), before);
    EXPECT_EQ(lp.count(), 3u);
}

TEST(SetListpackLayout, EqualTagsDifferentBytesAreBothFound) {
    // Find two members whose tags collide.
    std::string a, b;
    // Each name is compared with the 599 that follow it. The break leaves the inner loop alone;
    // the outer one ends because b is no longer empty.
    for (int i = 0; i < 100000 && b.empty(); ++i) {
        for (int j = i + 1; j < i + 600; ++j) {
            const std::string x = "t" + std::to_string(i), y = "t" + std::to_string(j);
            if (SetListpack::tag_of(x) == SetListpack::tag_of(y)) {
                a = x;
                b = y;
                break;
            }
        }
    }
    // Without a colliding pair the checks below would pass and prove nothing.
    ASSERT_FALSE(b.empty());
    // Two short members stay in the small form, where a lookup that trusted the tag without
    // comparing bytes would take b for a repeat of a.
    auto s = Set::make(set_options());
    s->add(a);
    s->add(b);
    EXPECT_EQ(s->size(), 2u);
    EXPECT_TRUE(s->contains(a));
    EXPECT_TRUE(s->contains(b));
    EXPECT_TRUE(s->erase(a));
    EXPECT_TRUE(s->contains(b));
}

TEST(SetStorageArena, EmptyMembersCompactionAndTheSuspension) {
    StringEncodingOptions verbatim;
    verbatim.set_verbatim(true);
    SetStorage st(verbatim, 1);  // a bad chunk size falls back to 2 MiB
    EXPECT_EQ(st.member_chunk_bytes, 2097152u);
    const EncodedString empty("", verbatim, StringCompressionMode::allow);
    EXPECT_EQ(st.append(empty), 0u);
    // The empty member gets an id but no bytes, so its view has no address and no block was
    // allocated for it.
    EXPECT_EQ(st.view(0).data(), nullptr);
    EXPECT_TRUE(st.blocks.empty());
    std::vector<std::string> values = numbered("value-", 200);
    for (const std::string& v : values) st.append(EncodedString(v, verbatim, StringCompressionMode::allow));
    // Removes ids 150, 147 and so on down to 3, fifty in all, leaving 151 of the 201 members and
    // scattering dead bytes through the arena.
    for (std::uint32_t id = 150; id > 1; id -= 3) st.remove(id);
    st.check_invariants();
    std::vector<std::string> before;
    for (std::uint64_t id = 0; id < st.size(); ++id) before.emplace_back(st.view(id));
    // While this shared counter is above zero, compact leaves the dead bytes where they are. It
    // has to be lowered again, or compaction would stay off for the tests that follow in this
    // process.
    detail::arena_compaction_suspensions.fetch_add(1);
    st.compact();
    EXPECT_NE(st.dead_bytes, 0u);
    detail::arena_compaction_suspensions.fetch_sub(1);
    st.compact();
    EXPECT_EQ(st.dead_bytes, 0u);
    st.shrink_to_fit();
    st.check_invariants();
    for (std::uint64_t id = 0; id < st.size(); ++id) EXPECT_EQ(std::string(st.view(id)), before[id]);
}

TEST(SetStorageArena, RefusesARunThatWouldPassThirtyTwoBitPositions) {
    SetStorage st(StringEncodingOptions{}, 65536);
    // Table of (cursor, member length, where the run starts) with 64 KiB blocks.
    EXPECT_EQ(SetStorage::run_start(100, 10, 16), 100u);
    // 65530 + 10 passes the block end at 65536, so the run starts in the next block. In the line
    // below, 65526 + 10 ends exactly there and stays, so a run may fill a block to its last byte.
    EXPECT_EQ(SetStorage::run_start(65530, 10, 16), 65536u);
    EXPECT_EQ(SetStorage::run_start(65526, 10, 16), 65526u);
    // Place the cursor at the end of the position space; the check runs before any allocation.
    st.cursor = SetStorage::kArenaPositions - 8;
    const std::string m(20, 'w');
    try {
        st.append(EncodedString(m, StringEncodingOptions{}, StringCompressionMode::allow));
        FAIL() << "no refusal";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kSetArenaExhausted);
    }
    // The refused member took no id, and no block was allocated on the way to the refusal.
    EXPECT_EQ(st.size(), 0u);
    EXPECT_TRUE(st.blocks.empty());
}

}  // namespace
}  // namespace skelda::core
