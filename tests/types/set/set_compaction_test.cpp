// A full set whose member arena is being compacted in steps: every operation interleaved with
// the compaction against a model of the members in id order, the removal that brings the last id
// below the compaction cursor, refused and suspended steps, snapshots taken meanwhile, and the id
// columns across their segment edges.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/page_block.h"
#include "types/set/set_test_support.h"
#include "types/id_order_model.h"

namespace skelda::core {
namespace {

using testing::Budget;
using testing::members_of;
using testing::saved;
using testing::set_options;

std::string member(std::uint64_t i) { return "compaction-member:" + std::to_string(i); }

using test_support::IdOrder;

const SetStorage& storage_of(const Set& s) { return *s.full().storage; }

// A set without a small form holding `n` members, then members removed (from the front of the id
// order, so removals move the last ids) until a compaction starts.
std::unique_ptr<Set> set_until_compacting(std::uint64_t n, IdOrder& order, std::uint64_t& next) {
    auto s = Set::make(set_options(0));
    for (next = 0; next < n; ++next) {
        s->add(member(next));
        order.add(member(next));
    }
    while (!storage_of(*s).compacting()) {
        const std::string m = order.order()[0];
        EXPECT_TRUE(s->erase(m));
        order.remove(m);
        if (order.order().empty()) {
            ADD_FAILURE() << "no compaction started";
            break;
        }
    }
    return s;
}

void expect_matches(const Set& s, const IdOrder& order) {
    ASSERT_EQ(members_of(s), order.order());
    s.check_invariants();
}

TEST(SetCompaction, EveryOperationInterleavedMatchesTheModel) {
    IdOrder order;
    std::uint64_t next = 0;
    auto s = set_until_compacting(120000, order, next);
    std::mt19937_64 rng(7);
    std::uint64_t compactions_ended = 0;
    bool was_compacting = true;
    bool saw_report_of_both = false;
    for (int step = 0; step < 60000; ++step) {
        const SetStorage& st = storage_of(*s);
        if (st.compacting() && st.fresh.accounted_bytes > 0) {
            // The report counts both arenas while both exist.
            EXPECT_EQ(s->memory_stats().member_allocated_bytes, st.allocated_bytes());
            EXPECT_GE(st.allocated_bytes(), st.accounted_bytes + st.fresh.accounted_bytes);
            saw_report_of_both = true;
        }
        switch (rng() % 8) {
            case 0: {  // add a new member
                s->add(member(next));
                order.add(member(next++));
                break;
            }
            case 1: {  // add one already present: nothing changes
                const std::string m = order.order()[rng() % order.order().size()];
                s->add(m);
                break;
            }
            case 2:
            case 3: {  // remove a present member, sometimes below the cursor, sometimes above
                const std::string m = order.order()[rng() % order.order().size()];
                ASSERT_TRUE(s->erase(m));
                order.remove(m);
                break;
            }
            case 4: {  // pop
                const auto popped = s->pop();
                ASSERT_TRUE(popped.has_value());
                ASSERT_TRUE(order.contains(*popped));
                order.remove(*popped);
                break;
            }
            case 5: {  // random members and membership
                const auto m = s->random_member();
                ASSERT_TRUE(m.has_value());
                ASSERT_TRUE(order.contains(*m));
                for (const std::string& r : s->random_members(5, true)) ASSERT_TRUE(order.contains(r));
                ASSERT_FALSE(s->contains(member(next + 1)));
                break;
            }
            case 6: {  // the reads of an intersection: every member found by its stored bytes
                if (step % 97 != 0) break;
                for (std::uint64_t p = 0; p < s->size(); p += 13) {
                    ASSERT_TRUE(s->contains(s->member_at(p)));
                    ASSERT_EQ(s->member_at(p), order.order()[p]);
                }
                break;
            }
            case 7: {  // a snapshot payload: the same as a set that never compacted
                if (step % 1009 != 0) break;
                auto reference = Set::make(set_options(0));
                for (const std::string& m : order.order()) reference->add(m);
                ASSERT_EQ(saved(*s, false), saved(*reference, false));
                break;
            }
        }
        if (was_compacting && !storage_of(*s).compacting()) ++compactions_ended;
        was_compacting = storage_of(*s).compacting();
        if (step % 4999 == 0) expect_matches(*s, order);
        // Drain hard so that more compactions start and end.
        if (step % 2 == 0 && order.order().size() > 1000) {
            const std::string m = order.order()[0];
            ASSERT_TRUE(s->erase(m));
            order.remove(m);
        }
    }
    expect_matches(*s, order);
    EXPECT_GE(compactions_ended, 2u);
    EXPECT_TRUE(saw_report_of_both);
}

TEST(SetCompaction, TheLastIdMovedBelowTheCursorIsCopiedToTheFreshArena) {
    IdOrder order;
    std::uint64_t next = 0;
    auto s = set_until_compacting(100000, order, next);
    const SetStorage& st = storage_of(*s);
    ASSERT_TRUE(st.compacting());
    ASSERT_GT(st.compact_cursor, 0u);
    // Remove the member at id 0 (below the cursor): the last member takes id 0.
    const std::string last = order.order().back();
    const std::uint64_t dead_before = st.dead_bytes;
    const std::uint64_t last_bytes = st.lengths[st.size() - 1];
    const std::uint64_t removed_bytes = st.lengths[0];
    ASSERT_TRUE(s->erase(order.order()[0]));
    order.remove(order.order()[0]);
    ASSERT_EQ(order.position(last), 0u);
    EXPECT_EQ(s->member_at(0), last);
    // Its old copy is dead now, besides the removed member's bytes (steps move and kill more).
    EXPECT_GE(st.dead_bytes, dead_before + removed_bytes + last_bytes);
    // Id 0 reads from the fresh arena: its location is inside a fresh block below its cursor.
    ASSERT_LT(0u, st.compact_cursor);
    const std::uint64_t at = st.locations[0];
    ASSERT_LT(at >> st.block_shift, st.fresh.blocks.size());
    EXPECT_LE(at + st.lengths[0], st.fresh.cursor);
    expect_matches(*s, order);
}

// Large incompressible members in 64 KiB blocks: a fresh block holds two, so removals that bring
// the last id below the cursor need new fresh blocks while every charge is refused or while
// compaction is suspended.
std::string big_member(std::uint64_t i) {
    std::string m(30000, '\0');
    std::mt19937_64 rng(i);
    for (char& c : m) c = static_cast<char>(rng());
    return m + std::to_string(i);
}

// A set without a small form holding big_member(0 .. n-1) verbatim in 64 KiB blocks.
std::unique_ptr<Set> big_member_set(std::uint64_t n, IdOrder& order) {
    SetOptions options = set_options(0);
    options.chunk_bytes = 65536;
    StringEncodingOptions verbatim;
    verbatim.set_verbatim(true);
    options.string_encoding = verbatim;
    auto s = Set::make(options);
    for (std::uint64_t i = 0; i < n; ++i) {
        s->add(big_member(i));
        order.add(big_member(i));
    }
    return s;
}

TEST(SetCompaction, RemovalsBelowTheCursorSucceedWhenStepsCannot) {
    for (const bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "refused");
        IdOrder order;
        auto s = big_member_set(120, order);
        while (!storage_of(*s).compacting()) {
            const std::string m = order.order()[0];
            ASSERT_TRUE(s->erase(m));
            order.remove(m);
        }
        const SetStorage& st = storage_of(*s);
        const std::uint64_t cursor = st.compact_cursor;
        ASSERT_GT(cursor, 0u);
        ASSERT_GT(st.size(), cursor + 6);
        {
            std::unique_ptr<Budget> nothing;
            if (suspended) {
                detail::arena_compaction_suspensions.fetch_add(1);
            } else {
                nothing = std::make_unique<Budget>(0);
            }
            // Every removal at id 0 brings the last id below the cursor.
            for (int k = 0; k < 6; ++k) {
                const std::string m = order.order()[0];
                ASSERT_TRUE(s->erase(m));
                order.remove(m);
                // Suspended, no step moves anything; refused, a step moves only what fits the
                // room the fresh arena already has.
                if (suspended) {
                    EXPECT_EQ(st.compact_cursor, cursor);
                }
                expect_matches(*s, order);
            }
            if (suspended) detail::arena_compaction_suspensions.fetch_sub(1);
        }
        // Steps resume and the compaction ends; the members stay.
        for (std::uint64_t i = 1000; st.compacting(); ++i) {
            s->add(big_member(i));
            order.add(big_member(i));
        }
        expect_matches(*s, order);
        EXPECT_EQ(st.fresh.accounted_bytes, 0u);
    }
}

TEST(SetCompaction, SnapshotsMidCompactionLoadTheSameMembers) {
    IdOrder order;
    std::uint64_t next = 0;
    auto s = set_until_compacting(60000, order, next);
    ASSERT_TRUE(storage_of(*s).compacting());
    auto reference = Set::make(set_options(0));
    for (const std::string& m : order.order()) reference->add(m);
    EXPECT_EQ(saved(*s, false), saved(*reference, false));
    for (const bool with_index : {false, true}) {
        for (const bool use_index : {false, true}) {
            SCOPED_TRACE(std::to_string(with_index) + std::to_string(use_index));
            const std::string payload = saved(*s, with_index);
            snapshot::Reader reader{payload};
            auto loaded = Set::load(reader, use_index, set_options(0));
            expect_matches(*loaded, order);
            EXPECT_FALSE(storage_of(*loaded).compacting());
        }
    }
}

TEST(SetCompaction, CompactInOneCallFinishesARunningCompaction) {
    IdOrder order;
    std::uint64_t next = 0;
    auto s = set_until_compacting(60000, order, next);
    SetStorage& st = *s->full().storage;
    ASSERT_TRUE(st.compacting());
    st.compact();
    EXPECT_FALSE(st.compacting());
    EXPECT_EQ(st.dead_bytes, 0u);
    EXPECT_EQ(st.fresh.accounted_bytes, 0u);
    expect_matches(*s, order);
}

// compact() at a full ceiling (OPTIMIZE's rewrite), from no compaction and from one under way:
// it throws with every member as it was, the compaction stays under way, and the steps of later
// operations finish it. While compaction is suspended none starts.
TEST(SetCompaction, ARefusedCompactKeepsEveryMemberAndTheStepsFinishIt) {
    for (const bool running : {false, true}) {
        SCOPED_TRACE(running ? "under way" : "from none");
        IdOrder order;
        auto s = big_member_set(60, order);
        // Removals from the end move no member; dead bytes without a compaction.
        for (int k = 0; k < 10; ++k) {
            const std::string m = order.order().back();
            ASSERT_TRUE(s->erase(m));
            order.remove(m);
        }
        SetStorage& st = *s->full().storage;
        ASSERT_FALSE(st.compacting());
        ASSERT_GT(st.dead_bytes, 0u);
        detail::arena_compaction_suspensions.fetch_add(1);
        st.begin_compaction();
        EXPECT_FALSE(st.compacting());
        detail::arena_compaction_suspensions.fetch_sub(1);
        if (running) {
            st.begin_compaction();
            ASSERT_TRUE(st.compacting());
        }
        {
            const Budget nothing(0);
            EXPECT_THROW(st.compact(), MaxMemoryExceeded);
        }
        EXPECT_TRUE(st.compacting());
        expect_matches(*s, order);
        // The next operations take the steps the ceiling refused.
        for (std::uint64_t i = 1000; st.compacting(); ++i) {
            s->add(big_member(i));
            order.add(big_member(i));
            ASSERT_LT(i, 1100u) << "the compaction does not end";
        }
        expect_matches(*s, order);
        EXPECT_EQ(st.fresh.accounted_bytes, 0u);
        EXPECT_EQ(st.dead_bytes, 0u);  // nothing was removed while it ran
    }
}

TEST(SetCompaction, IdColumnsAcrossSegmentEdges) {
    // The lengths column changes segment every 32,768 ids and the locations column every 16,384:
    // grow past both edges several times, then shrink back below them.
    StringEncodingOptions verbatim;
    verbatim.set_verbatim(true);
    SetStorage st(verbatim, 65536);
    constexpr std::uint64_t kIds = 4 * 32768 + 5;
    for (std::uint64_t i = 0; i < kIds; ++i) {
        const std::string m = member(i);
        ASSERT_EQ(st.append(EncodedString(m, verbatim, StringCompressionMode::allow)), i);
    }
    for (const std::uint64_t id : {std::uint64_t{16383}, std::uint64_t{16384}, std::uint64_t{32767},
                                   std::uint64_t{32768}, std::uint64_t{65535}, std::uint64_t{65536}, kIds - 1}) {
        EXPECT_EQ(std::string(st.view(id)), member(id)) << id;
    }
    st.check_invariants();
    const std::uint64_t grown = st.allocated_bytes();
    // Remove the last ids down to a few: the columns give back their empty segments as they go.
    while (st.size() > 10) st.remove(static_cast<std::uint32_t>(st.size() - 1));
    for (std::uint64_t id = 0; id < 10; ++id) EXPECT_EQ(std::string(st.view(id)), member(id));
    // Each keeps its first chunk's worth of small segments and one empty chunk as slack.
    constexpr std::uint64_t kChunk = ChunkedColumn<std::uint32_t>::kChunkBytes;
    EXPECT_LE(st.locations.allocated_bytes(), 2 * kChunk + 1024);
    EXPECT_LE(st.lengths.allocated_bytes(), 2 * kChunk + 1024);
    EXPECT_LT(st.allocated_bytes(), grown);
    // reserve_ids makes room at once, no more than needed segment by segment.
    st.reserve_ids(40000);
    EXPECT_GE(st.locations.capacity(), 40000u);
    EXPECT_LT(st.locations.capacity(), 40000u + ChunkedColumn<std::uint32_t>::kPerChunk);
    EXPECT_GE(st.lengths.capacity(), 40000u);
    st.check_invariants();
}

}  // namespace
}  // namespace skelda::core
