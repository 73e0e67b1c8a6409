// A full set whose member index is draining into a larger (or, after removals, a rebuilt)
// table: membership, removals, pops, the memory report and the snapshot payload meanwhile.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "types/set/set_test_support.h"

namespace skelda::core {
namespace {

using testing::members_of;
using testing::set_options;
using testing::saved;

std::string member(int i) { return "member-" + std::to_string(i); }

// Adds members until the index drains; returns how many were added.
int grow_until_draining(Set& s) {
    int n = 0;
    while (!s.full().index.draining()) {
        s.add(member(n++));
        if (n > 1'000'000) ADD_FAILURE() << "no drain started";
    }
    return n;
}

TEST(SetDrain, MembershipRemovalAndReportWhileDraining) {
    auto s = Set::make(set_options(0));
    int n = grow_until_draining(*s);
    const Set::Index& index = s->full().index;
    EXPECT_GE(index.draining_capacity(), Set::Index::kIncrementalSlots);
    EXPECT_GT(index.draining_live(), 0u);
    s->check_invariants();

    // The report counts both tables' arrays.
    EXPECT_EQ(s->memory_stats().member_index_allocated_bytes, index.allocated_bytes());
    EXPECT_GT(index.allocated_bytes(), index.control.capacity() + index.metas.capacity() * 4);

    // Removals of members still in the old table and of new ones, and re-adds, keep the set.
    std::set<std::string> expected;
    for (int i = 0; i < n; ++i) expected.insert(member(i));
    for (int i = 0; i < n && index.draining(); i += 7) {
        EXPECT_TRUE(s->erase(member(i)));
        expected.erase(member(i));
        EXPECT_FALSE(s->contains(member(i)));
        EXPECT_TRUE(s->contains(member(i + 1)));  // in one table or the other
        s->add(member(n));
        expected.insert(member(n++));
        if (i % 301 == 0) s->check_invariants();
    }
    s->check_invariants();
    for (const auto& m : expected) ASSERT_TRUE(s->contains(m)) << m;
    const auto all = members_of(*s);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), expected);
}

// Mid-drain the stored index is left out (the loader rebuilds it); the payload is exactly the
// one saved without an index, and it loads back to the same members in the same order.
TEST(SetDrain, SnapshotWhileDrainingLeavesTheIndexOut) {
    auto s = Set::make(set_options(0));
    grow_until_draining(*s);
    const std::string with_index = saved(*s, true);
    EXPECT_EQ(with_index, saved(*s, false));
    snapshot::Reader r(with_index);
    auto back = Set::load(r, true, set_options(0));
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(back->full().index.draining());
    EXPECT_EQ(members_of(*back), members_of(*s));
    back->check_invariants();

    // Once drained, the index is stored again.
    while (s->full().index.draining()) s->add("more-" + std::to_string(s->size()));
    EXPECT_NE(saved(*s, true), saved(*s, false));
}

// Pops from a large set: the tombstone purge and the shrink rebuild drain over the following
// removals instead of at once, and every remaining member stays found.
TEST(SetDrain, PopsDrainThePurgeAndTheShrink) {
    auto s = Set::make(set_options(0));
    constexpr int kMembers = 40'000;
    for (int i = 0; i < kMembers; ++i) s->add(member(i));
    while (s->full().index.draining()) s->add(member(static_cast<int>(s->size())));
    const std::uint64_t peak = s->full().index.capacity;
    bool drained_by_removals = false;
    std::uint64_t popped = 0;
    while (s->size() > 2000) {
        ASSERT_TRUE(s->pop().has_value());
        ++popped;
        const Set::Index& index = s->full().index;
        if (index.draining()) drained_by_removals = true;
        if (popped % 977 == 0) {
            ASSERT_NO_THROW(s->check_invariants()) << popped;
        }
    }
    s->check_invariants();
    EXPECT_TRUE(drained_by_removals);
    EXPECT_LT(s->full().index.capacity, peak);
    for (const auto& m : members_of(*s)) ASSERT_TRUE(s->contains(m)) << m;
}

}  // namespace
}  // namespace skelda::core
