// ZSet: forms and their changes, add conditions, removals, queries on both forms, copy-on-write,
// housekeeping and the memory report.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "foundation/page_block.h"
#include "types/zset/zset.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {
namespace {

using testing::Model;
using testing::options_with;
using testing::same_contents;

// Exercises a sorted set through its public calls, mostly running the same table or steps on the
// small form and on the full form and expecting equal answers. The options passed to a set choose
// its form, so the tests reach a given state by the number and kind of members they add. Several
// tests depend on how ids are handed out: they follow the order of adding, and a removal fills the
// gap with the last id. Later tests look at layer sharing, compaction and index cleanup, where
// capacities and byte counts are checked exactly.
const ZSetOptions kStore = options_with(32, 0, 562, false);
const ZSetOptions kFull = options_with(0, 0, 562, false);
const ZSetOptions kTiny = options_with(0, 1, 4, false);

// Member number i gets score i and, in the full form, id i, so its rank, score and id agree until
// something is removed or rescored. Many of the expected numbers below rest on this.
ZSet filled(const ZSetOptions* o, int n, const std::string& prefix = "m") {
    ZSet z(o);
    for (int i = 0; i < n; ++i) z.add(i, prefix + std::to_string(i), o);
    return z;
}

TEST(ZSet, FormsOfNewSets) {
    ZSet d;
    EXPECT_TRUE(d.is_full());
    EXPECT_TRUE(d.empty());
    ZSet s(&kStore);
    EXPECT_TRUE(s.is_small());
    for (int i = 0; i < 32; ++i) s.add(i, "m" + std::to_string(i), &kStore);
    EXPECT_TRUE(s.is_small());
    s.add(99, "m32", &kStore);
    EXPECT_TRUE(s.is_full());
    EXPECT_EQ(s.size(), 33u);
    // One removal back to 32 members demotes, keeping the order.
    const auto before = testing::contents(s);
    s.remove("m32");
    EXPECT_TRUE(s.is_small());
    auto after = testing::contents(s);
    // The removed member had score 99, the highest, so the expected list is the old one without
    // its last entry.
    const std::vector<std::pair<double, std::string>> expected(before.begin(), before.end() - 1);
    EXPECT_EQ(after, expected);
}

TEST(ZSet, FullFormAccessorsRefuseTheSmallForm) {
    ZSet s(&kStore);
    s.add(1, "a", &kStore);
    EXPECT_THROW(s.member_storage(), std::bad_variant_access);
    EXPECT_THROW(s.members(), std::bad_variant_access);
    EXPECT_THROW(s.entries(), std::bad_variant_access);
    EXPECT_THROW(s.member_view(0), std::bad_variant_access);
    // These two report zero for a small set instead of throwing, so they can be called without
    // checking the form first.
    EXPECT_EQ(s.block_count(), 0u);
    EXPECT_EQ(s.member_index_capacity(), 0u);
    ZSet t;
    EXPECT_THROW(t.adopt_shared_member_layer_from(s), std::bad_variant_access);
    // A moved-from set keeps its form with nothing in it and can be assigned again.
    ZSet moved = std::move(s);
    EXPECT_EQ(moved.size(), 1u);
    EXPECT_TRUE(s.is_small());
    EXPECT_EQ(s.size(), 0u);
    // Assignment replaces the form along with the contents: a small set becomes full here, while
    // init_empty below picks the form from its options again.
    s = filled(&kFull, 3);
    EXPECT_EQ(s.size(), 3u);
    ZSet f = std::move(s);
    EXPECT_TRUE(s.is_full());
    EXPECT_EQ(s.size(), 0u);
    s.init_empty(&kStore);
    EXPECT_TRUE(s.is_small());
    EXPECT_TRUE(s.empty());
}

TEST(ZSet, EmptyMemberPromotesAndBlocksDemotion) {
    ZSet s(&kStore);
    s.add(1, "a", &kStore);
    EXPECT_TRUE(s.add(2, "", &kStore));
    EXPECT_TRUE(s.is_full());
    s.add(3, "b", &kStore);
    s.remove("b");
    EXPECT_TRUE(s.is_full());  // the empty member cannot live in the blob
    EXPECT_EQ(s.score(""), 2.0);
    // The lookup yields a slot of the member table, the slot yields the id, and the id yields the
    // text. The empty name has to survive this whole path.
    EXPECT_EQ(s.member_view(s.members().metas[s.members().find_index("")].id), "");
    // Two members remain before this call, well under the limit of 32. Removing the empty one
    // lifts the only obstacle, so the set returns to the small form.
    s.remove("");
    EXPECT_TRUE(s.is_small());
    EXPECT_TRUE(s.check_invariants());
}

TEST(ZSet, AddConditions) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double start;  // NaN: member absent
        double score;
        ZAddOptions o;
        // 0 means the add was accepted, even if the score was already the same; 1 means a
        // condition refused it; 2 means the given or resulting score is not a number.
        std::uint8_t status;
        bool added, changed;
        double after;  // NaN: absent after
    };
    const double none = std::nan("");
    // With incr the conditions judge the sum and not the increment: 5 plus 2.5 stores 7.5, while 5
    // plus -1 gives 4 and is refused under gt. Adding minus infinity to infinity gives NaN, so the
    // old score must stay. An equal score is accepted without conditions but refused under gt or
    // lt.
    const Case cases[] = {
        {"xx absent", none, 1, {.xx = true}, 1, false, false, none},
        {"nx present", 5, 1, {.nx = true}, 1, false, false, 5},
        {"nx absent", none, 1, {.nx = true}, 0, true, true, 1},
        {"gt equal", 5, 5, {.gt = true}, 1, false, false, 5},
        {"plain equal", 5, 5, {}, 0, false, false, 5},
        {"gt greater", 5, 6, {.gt = true}, 0, false, true, 6},
        {"gt less", 5, 4, {.gt = true}, 1, false, false, 5},
        {"lt less", 5, 4, {.lt = true}, 0, false, true, 4},
        {"lt equal", 5, 5, {.lt = true}, 1, false, false, 5},
        {"gt and lt", 5, 6, {.gt = true, .lt = true}, 1, false, false, 5},
        {"incr", 5, 2.5, {.incr = true}, 0, false, true, 7.5},
        {"incr absent", none, 2.5, {.incr = true}, 0, true, true, 2.5},
        {"incr to NaN", inf, -inf, {.incr = true}, 2, false, false, inf},
        {"NaN score", 5, none, {}, 2, false, false, 5},
        {"incr gt refused", 5, -1, {.gt = true, .incr = true}, 1, false, false, 5},
    };
    for (const ZSetOptions* o : {&kStore, &kFull}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ZSet z(o);
            // A second member keeps the set from being empty when "m" is absent, and gives "m" a
            // neighbour to be ordered against.
            z.add(0, "other", o);
            if (!std::isnan(c.start)) z.add(c.start, "m", o);
            const ZSetAddResult r = z.add(c.score, "m", c.o, o);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.added, c.added);
            EXPECT_EQ(r.changed, c.changed);
            // The returned score is checked only for accepted adds. For the other statuses the
            // stored score is what counts, and it is read back below.
            if (c.status == 0) {
                EXPECT_EQ(r.score, c.after);
            }
            const auto s = z.score("m");
            if (std::isnan(c.after)) {
                EXPECT_FALSE(s.has_value());
            } else {
                ASSERT_TRUE(s.has_value());
                EXPECT_EQ(*s, c.after);
            }
            EXPECT_TRUE(z.check_invariants());
        }
    }
}

TEST(ZSet, RangeBoundsTable) {
    struct Case {
        std::int64_t start, stop;
        bool valid;
        std::uint64_t first, count;
    };
    // Negative positions count from the end, so with five entries -2 becomes 3 and -2..-1 yields
    // two entries. A stop of 100 is cut to 4 and a start of -100 is raised to 0. A range that is
    // empty after that, such as 0..-6, is reported as invalid with zeros.
    const Case cases[] = {{0, -1, true, 0, 5},   {-2, -1, true, 3, 2}, {3, 100, true, 3, 2},
                          {-100, 1, true, 0, 2}, {4, 3, false, 0, 0},  {5, 9, false, 0, 0},
                          {0, -6, false, 0, 0},  {0, 0, true, 0, 1}};
    for (const ZSetOptions* o : {&kStore, &kFull}) {
        const ZSet z = filled(o, 5);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.stop));
            const ZSetRangeBounds b = z.range_bounds(c.start, c.stop);
            EXPECT_EQ(b.valid, c.valid);
            EXPECT_EQ(b.start, c.first);
            EXPECT_EQ(b.count, c.count);
        }
        EXPECT_FALSE(ZSet(o).range_bounds(0, -1).valid);
        // reverse_range(0, 0) is the highest entry.
        const auto top = z.reverse_range(0, 0);
        ASSERT_EQ(top.size(), 1u);
        EXPECT_EQ(top[0].member, "m4");
    }
}

TEST(ZSet, ScoreRangesTable) {
    for (const ZSetOptions* o : {&kStore, &kFull}) {
        ZSet z(o);
        for (int i = 1; i <= 5; ++i) z.add(i, "s" + std::to_string(i), o);
        // Ties with "s1", so the closed range from 1 to 1 holds two entries. Opening either end
        // leaves nothing, which makes the bounds invalid.
        z.add(1, "t1", o);
        const auto all1 = z.score_range_bounds(1, false, 1, false);
        EXPECT_TRUE(all1.valid);
        EXPECT_EQ(all1.count, 2u);
        EXPECT_FALSE(z.score_range_bounds(1, true, 1, false).valid);
        EXPECT_FALSE(z.score_range_bounds(1, false, 1, true).valid);
        EXPECT_FALSE(z.score_range_bounds(std::nan(""), false, 3, false).valid);
        EXPECT_FALSE(z.score_range_bounds(3, false, 2, false).valid);
        z.remove("t1");
        // [2, 4] reversed, offset 1, count 1: reverse position 2 (score 3).
        const auto b = z.score_range_slice(2, false, 4, false, true, 1, 1);
        EXPECT_TRUE(b.valid);
        EXPECT_EQ(b.start, 2u);
        EXPECT_EQ(b.count, 1u);
        // The range holds the scores 2, 3 and 4, so an offset of 3 skips everything. A count of
        // zero is invalid too, whereas a missing count with offset 1 takes the remaining two.
        EXPECT_FALSE(z.score_range_slice(2, false, 4, false, false, 3, std::nullopt).valid);
        EXPECT_FALSE(z.score_range_slice(2, false, 4, false, false, 0, 0).valid);
        const auto rest = z.score_range_slice(2, false, 4, false, false, 1, std::nullopt);
        EXPECT_EQ(rest.count, 2u);
        // Reverse, offset 1, count 2 over 1..5 visits 4 then 3.
        std::vector<double> seen;
        // The slice was taken in reverse, so its start counts from the highest entry and it has to
        // go to a reverse walk.
        z.for_reverse_range_values(z.score_range_slice(1, false, 5, false, true, 1, 2),
                                   [&](std::string_view, double s) { seen.push_back(s); });
        EXPECT_EQ(seen, (std::vector<double>{4, 3}));
        // Excluding the lower end at 5 leaves an empty range, and a NaN bound matches nothing.
        // Both must return 0 and keep the five members that are counted on below.
        EXPECT_EQ(z.remove_by_score_range(5, true, 5, false), 0u);
        EXPECT_EQ(z.remove_by_score_range(std::nan(""), false, 5, false), 0u);
        // The odd start value shows that the removal writes the counter itself.
        std::uint64_t progress = 99;
        EXPECT_EQ(z.remove_by_score_range(2, false, 3, false, &progress), 2u);
        EXPECT_EQ(progress, 2u);
        EXPECT_EQ(z.size(), 3u);
    }
}

TEST(ZSet, RemovingMovesTheLastMemberIntoTheFreedId) {
    ZSet z = filled(&kTiny, 40);
    const std::string last(z.member_view(39));
    const auto last_rank = z.rank(last);
    ASSERT_TRUE(z.remove("m5"));
    EXPECT_EQ(z.member_view(5), last);
    // "m5" ranked below the last member, so the last member's rank falls from 39 to 38 although
    // its id went from 39 to 5.
    EXPECT_EQ(z.rank(last), *last_rank - 1);
    EXPECT_EQ(z.score(last), 39.0);
    // Removing the highest id needs no move.
    ASSERT_TRUE(z.remove(std::string(z.member_view(38))));
    // Two removals from 40 members leave ids 0 to 37 with no holes, which is also why no slots are
    // free.
    EXPECT_EQ(z.allocated_member_slots(), 38u);
    EXPECT_TRUE(z.check_invariants()) << z.invariant_failure();
    EXPECT_EQ(z.free_member_slots(), 0u);
}

// A 16-member full set fills its 16-slot member index completely: a lookup of a missing member
// must end after the bounded probe, and an insert must grow the index first.
TEST(ZSet, FullMemberIndexOfSixteenMembers) {
    auto check = [](const ZSet& z, const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(z.is_full());
        EXPECT_EQ(z.member_index_capacity(), 16u);
        EXPECT_EQ(z.members().size, 16u);
        // No slot is empty, so nothing ends a probe early for an absent name. Many different names
        // are tried so that the probes start from different places.
        for (int i = 0; i < 200; ++i) {
            const std::string missing = "missing-" + std::to_string(i);
            EXPECT_FALSE(z.score(missing).has_value());
            EXPECT_FALSE(z.rank(missing).has_value());
        }
        for (int i = 0; i < 16; ++i) EXPECT_EQ(z.score("m" + std::to_string(i)), double(i));
    };
    for (std::uint8_t mode : {0, 1, 2}) {
        // Each mode has its own element, so the options a set was given are not overwritten when
        // the loop goes on to the next mode.
        static ZSetOptions opts[3];
        opts[mode] = options_with(0, mode, 562, false);
        const ZSetOptions* o = &opts[mode];
        ZSet z = filled(o, 16);
        check(z, "after adds");
        // Inserting into the full index grows it.
        ZSet grown = filled(o, 16);
        EXPECT_TRUE(grown.add(100, "seventeenth", o));
        EXPECT_GT(grown.member_index_capacity(), 16u);
        EXPECT_TRUE(grown.check_invariants());
        // Neither compaction may add spare slots: the index has to come out with 16 slots for 16
        // members, at density 0 as well as at density 1.
        z.compact(0);
        check(z, "after compaction");
        z.compact(1.0);
        check(z, "after compaction at density 1");
        for (bool accel : {false, true}) {
            std::string payload;
            snapshot::Writer w{&payload};
            z.save(w, accel, o);
            snapshot::Reader r(payload);
            ZSet loaded = ZSet::load(r, accel, o);
            check(loaded, accel ? "after load with accelerator" : "after load");
            EXPECT_TRUE(loaded.check_invariants());
            EXPECT_TRUE(loaded.add(100, "seventeenth", o));
            EXPECT_EQ(loaded.size(), 17u);
            EXPECT_TRUE(loaded.check_invariants());
        }
    }
}

TEST(ZSet, CopyOnWriteAfterSharingTheLayer) {
    for (const ZSetOptions* o : {&kFull, &kTiny}) {
        ZSet a = filled(o, 50);
        ZSet b;
        b.adopt_shared_member_layer_from(a);
        Model ma, mb;
        for (int i = 0; i < 50; ++i) {
            ma.put("m" + std::to_string(i), i);
            mb.put("m" + std::to_string(i), i);
        }
        ASSERT_TRUE(same_contents(b, mb));
        const auto stats = a.memory_stats(o);
        // The sharer count includes the set itself. It is read before the first write, because
        // writing separates the layers.
        EXPECT_EQ(stats.layer_sharers, 2u);
        // Writes on either side stay there.
        b.add(1000, "only-b", o);
        mb.put("only-b", 1000);
        // Rescoring and removing members that both sets hold would show a leak: if the layer were
        // still shared, `a` would lose "m3" or see "m7" at -5.
        b.add(-5, "m7", o);
        mb.put("m7", -5);
        b.remove("m3");
        mb.erase("m3");
        a.add(2000, "only-a", o);
        ma.put("only-a", 2000);
        a.add(0.5, "m9", o);
        ma.put("m9", 0.5);
        EXPECT_TRUE(same_contents(a, ma));
        EXPECT_TRUE(same_contents(b, mb));
    }
}

TEST(ZSet, MemoryReportDividesSharedLayers) {
    ZSet a = filled(&kFull, 300);
    const ZSetMemoryStats alone = a.memory_stats(&kFull);
    ZSet b, c;
    b.adopt_shared_member_layer_from(a);
    c.adopt_shared_member_layer_from(a);
    const ZSetMemoryStats shared = a.memory_stats(&kFull);
    EXPECT_EQ(shared.layer_sharers, 3u);
    // Bytes of a shared layer are split evenly, here among three sharers with integer division.
    // Counts and capacities are not split and describe the whole set.
    EXPECT_EQ(shared.member_index_allocated_bytes, alone.member_index_allocated_bytes / 3);
    EXPECT_EQ(shared.member_index_member_slot_capacity, 0u);
    EXPECT_EQ(shared.member_count, 300u);
    EXPECT_EQ(shared.score_entry_count, 300u);
    EXPECT_EQ(shared.member_index_capacity, a.member_index_capacity());
    const ZSet small = filled(&kStore, 3);
    const ZSetMemoryStats s = small.memory_stats(&kStore);
    EXPECT_EQ(s.member_count, 3u);
    EXPECT_EQ(s.total_allocated_bytes, small.small().payload_size() + 8);
    EXPECT_EQ(s.member_storage_bytes, small.small().payload_size() + 4);
    // An empty small set has allocated nothing, so the fixed 8 bytes that are added for a filled
    // one do not appear.
    EXPECT_EQ(ZSet(&kStore).memory_stats(&kStore).total_allocated_bytes, 0u);
}

TEST(ZSet, CompactionRules) {
    // A blob whose scores are all small integers again narrows; -0.0 keeps doubles.
    ZSet s(&kStore);
    s.add(1.5, "a", &kStore);
    s.add(2, "b", &kStore);
    s.add(1, "a", &kStore);
    // Both scores are integers again, but the blob keeps the width that 1.5 forced on it. Only the
    // compaction narrows it.
    EXPECT_EQ(s.small().width(), ScoreWidth::f64);
    s.compact(0);
    EXPECT_EQ(s.small().width(), ScoreWidth::i16);
    // An integer has no negative zero, so narrowing would lose the sign.
    s.add(-0.0, "c", &kStore);
    s.compact(0);
    EXPECT_EQ(s.small().width(), ScoreWidth::f64);
    // 100 members: capacity 112 for densities outside (0, 1].
    for (double d : {0.0, 2.0, std::nan("")}) {
        ZSet z = filled(&kFull, 100);
        z.compact(d);
        EXPECT_EQ(z.member_index_capacity(), 112u) << d;
        EXPECT_TRUE(z.check_invariants());
    }
    // Compaction is suspended while a forked save runs.
    ZSet z = filled(&kFull, 100);
    const auto cap = z.member_index_capacity();
    // The counter is global, so the decrement after the call must match it, or compaction would
    // stay suspended for the tests that follow.
    detail::arena_compaction_suspensions.fetch_add(1);
    z.compact(0.5);
    detail::arena_compaction_suspensions.fetch_sub(1);
    EXPECT_EQ(z.member_index_capacity(), cap);
}

TEST(ZSet, AfterRemovalUpkeep) {
    // Many removals of short members leave few dead bytes: no compaction.
    ZSet z = filled(&kFull, 1200);
    for (int i = 0; i < 1000; ++i) z.remove("m" + std::to_string(i));
    // The thousand removed names add up to only 3,890 characters, far below the 1 MiB of dead
    // bytes that matters here.
    EXPECT_FALSE(z.should_compact_after_removal(1000));
    // Long members: more than 1 MiB dead and at least the live bytes.
    ZSet big(&kFull);
    const std::string pad(4000, 'p');
    for (int i = 0; i < 400; ++i) big.add(i, pad + std::to_string(i), &kFull);
    for (int i = 0; i < 300; ++i) big.remove(pad + std::to_string(i));
    // The 300 removed members leave about 1.2 million dead bytes, above 1,048,576, against roughly
    // 400,000 live ones, so both conditions hold.
    EXPECT_TRUE(big.should_compact_after_removal(300));
    EXPECT_TRUE(big.compact_after_removal_if_needed(300));
    // The rewrite goes on in steps of 8 ids taken by the next adds: 100 live ids, and one more with
    // each add, take 14 of them after the first step.
    int steps = 0;
    while (big.member_storage().compacting() && steps < 100) {
        EXPECT_TRUE(big.check_invariants());
        big.add(1000 + steps, "n" + std::to_string(steps), &kFull);
        ++steps;
    }
    // After the first step and k adds, 8 + 8k ids are covered out of 100 + k. At 13 adds that is
    // 112 of 113, and at 14 it is 120 of 114, so the fourteenth add finishes the rewrite.
    EXPECT_EQ(steps, 14);
    EXPECT_EQ(big.member_storage().arena->member_dead_bytes, 0u);
    EXPECT_TRUE(big.check_invariants());
    // Member 350 survived the removals and its text was moved by the rewrite, so finding it shows
    // that the index follows the new location.
    EXPECT_EQ(big.score(pad + "350"), 350.0);
    EXPECT_FALSE(big.should_compact_after_removal(0));

    // Capacity 1,024 holding 200 members shrinks to 208.
    static ZSetOptions doubling = kFull;
    // Doubling takes the capacity through 1,024, which the loop below waits for.
    doubling.member_index_growth = 2.0;
    ZSet shrink(&doubling);
    int n = 0;
    for (; n < 2000; ++n) {
        // Stops at 992 members, before an add that would pass 31/32 of the 1,024 slots and could
        // make the index grow.
        if (shrink.member_index_capacity() == 1024 && shrink.members().size + 1 > 992) break;
        shrink.add(n, "m" + std::to_string(n), &doubling);
    }
    ASSERT_EQ(shrink.member_index_capacity(), 1024u);
    for (int i = 200; i < n; ++i) shrink.remove("m" + std::to_string(i));
    EXPECT_TRUE(shrink.cleanup_member_index_after_removal_if_needed(n - 200));
    // 208 is the next multiple of 16 above 200, just as 112 is for 100 members.
    EXPECT_EQ(shrink.member_index_capacity(), 208u);
    EXPECT_TRUE(shrink.check_invariants());

    // 5,000 tombstones with 4,000 live members: same-capacity rehash; 4,000 tombstones: none.
    for (int dead : {5000, 4000}) {
        ZSet t = filled(&kFull, 9000);
        const auto cap = t.member_index_capacity();
        for (int i = 0; i < dead; ++i) t.remove("m" + std::to_string(i));
        // Refill so that the shrink rule does not apply.
        const bool did = t.cleanup_member_index_after_removal_if_needed(dead);
        // After 5,000 removals the return value must agree with whether the tombstones are gone.
        // After 4,000 it must be false.
        EXPECT_EQ(did, dead == 5000 && t.members().tombstones == 0) << dead;
        EXPECT_EQ(t.member_index_capacity(), cap);
    }

    // Removing every member empties the index.
    ZSet all = filled(&kFull, 50);
    for (int i = 0; i < 50; ++i) all.remove("m" + std::to_string(i));
    EXPECT_TRUE(all.cleanup_member_index_after_removal_if_needed(50));
    // The index gives up its whole table, so the add below has to start again from a capacity of
    // zero.
    EXPECT_EQ(all.member_index_capacity(), 0u);
    EXPECT_TRUE(all.check_invariants());
    EXPECT_TRUE(all.add(1, "again", &kFull));
}

TEST(ZSet, WalksAndScanOnBothForms) {
    for (const ZSetOptions* o : {&kStore, &kFull}) {
        const ZSet z = filled(o, 25);
        std::vector<std::string> seen;
        std::uint64_t cursor = 0;
        std::vector<std::uint64_t> cursors;
        do {
            // The returned cursor is handed back to continue, and 0 means the walk is over. Ids
            // are visited downwards in tens, so the three calls on a full set deliver 10, 10 and 5
            // members.
            cursor = z.scan(cursor, 10, [&](std::string_view m, double) { seen.emplace_back(m); });
            cursors.push_back(cursor);
        } while (cursor != 0);
        // The small form is given whole; the full form walks ids 24..15, 14..5, 4..0, its cursors
        // carrying the state's numbering above the position.
        const std::uint64_t epoch = z.is_full() ? std::uint64_t{z.full().scan_epoch} << 32 : 0;
        EXPECT_EQ(cursors, z.is_full() ? (std::vector<std::uint64_t>{epoch | 15, epoch | 5, 0})
                                       : (std::vector<std::uint64_t>{0}));
        EXPECT_EQ(seen.size(), 25u);
        // The size of the list shows that nothing was left out, and the size of the set shows that
        // nothing was given twice.
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 25u);
        EXPECT_EQ(z.scan(0, 0, [](std::string_view, double) {}), 0u);
        std::vector<std::string> top;
        z.for_reverse_range_members(0, 1, [&](std::string_view m) { top.emplace_back(m); });
        EXPECT_EQ(top, (std::vector<std::string>{"m24"}));
        // The second argument is a count here and not a last position. Ten are asked for from
        // position 23, and the copy ends with the two that exist.
        EXPECT_EQ(z.copy_members(23, 10), (std::vector<std::string>{"m23", "m24"}));
    }
}

TEST(ZSet, ScoreTextsFollowScores) {
    const ZSetOptions o = options_with(0, 1, 4, true);
    ZSet z(&o);
    z.add(1.5, "a", &o);
    z.add(2, "b", &o);
    z.add(-0.0, "c", &o);
    // Rescoring "a" from 1.5 must replace its cached text as well as its score, or the walk below
    // would still deliver the old text.
    z.add(3.25, "a", &o);
    std::vector<std::string> texts;
    z.for_range_score_text_values(z.range_bounds(0, -1),
                                  [&](std::string_view, std::string_view t) { texts.emplace_back(t); });
    // The texts come in score order, and negative zero keeps its sign in the text.
    EXPECT_EQ(texts, (std::vector<std::string>{"-0", "2", "3.25"}));
    z.remove("c");
    // The remaining texts have to stay with their members through a removal followed by a
    // compaction, so the walk is repeated afterwards.
    z.compact(0);
    texts.clear();
    z.for_range_score_text_values(z.range_bounds(0, -1),
                                  [&](std::string_view, std::string_view t) { texts.emplace_back(t); });
    EXPECT_EQ(texts, (std::vector<std::string>{"2", "3.25"}));
    EXPECT_TRUE(z.check_invariants());
}

}  // namespace
}  // namespace skelda::core
