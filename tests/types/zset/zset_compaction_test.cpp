// A full sorted set whose member arena is being compacted in steps: every operation interleaved
// with the compaction against a model (members in id order and in score order), the removal that
// brings the last id below the compaction cursor, refused and suspended steps, snapshots taken
// meanwhile, OPTIMIZE in the middle of it, and the per-id columns across their segment edges.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/page_block.h"
#include "types/zset/score_format.h"
#include "types/zset/zset.h"
#include "types/zset/zset_test_support.h"
#include "types/id_order_model.h"

namespace skelda::core {
namespace {

using testing::BudgetScope;
using testing::Model;
using testing::options_with;
using testing::same_contents;

// Long members, so that a few thousand removals pass the 1 MiB of dead bytes that starts a
// compaction. Every score has a fraction: the score array is at its widest from the first add, as
// it is in a set rebuilt from the same members.
std::string member(std::uint64_t i) { return std::string(150, static_cast<char>('a' + i % 26)) + ":" + std::to_string(i); }
double score_of(std::uint64_t i) { return static_cast<double>(i % 5000) + 0.5; }

using test_support::IdOrder;

struct Tracked {
    ZSet z;
    Model model;
    IdOrder ids;
    const ZSetOptions* o;
    std::uint64_t next = 0;

    explicit Tracked(const ZSetOptions* options) : z(options), o(options) {}

    void add_new() {
        const std::string m = member(next);
        ASSERT_TRUE(z.add(score_of(next), m, o));
        model.put(m, score_of(next));
        ids.add(m);
        ++next;
    }
    void remove(const std::string& m) {
        ASSERT_TRUE(z.remove(m)) << m;
        model.erase(m);
        ids.remove(m);
    }
    void remove_end(bool from_max) {
        const std::string m = from_max ? model.order.rbegin()->second : model.order.begin()->second;
        ASSERT_TRUE(z.remove_end(from_max));
        model.erase(m);
        ids.remove(m);
    }
    const ZSetMemberStorage& storage() const { return z.member_storage(); }
    bool compacting() const { return z.is_full() && storage().compacting(); }

    // Members in id order, as the storage sees them.
    void expect_ids_match() const {
        const ZSetMemberStorage& ms = storage();
        ASSERT_EQ(ms.count(), ids.order().size());
        for (std::uint64_t id = 0; id < ms.count(); ++id) {
            ASSERT_EQ(ms.view(id), ids.order()[id]) << id;
            ASSERT_EQ(ms.scores.at(id), model.scores.at(ids.order()[id])) << id;
            if (ms.score_text) {
                ASSERT_EQ(ms.text_view(id), score_format::format(ms.scores.at(id))) << id;
            }
        }
    }
};

// n members, then removals from the front of the id order (each moves the last id) until the
// after-removal upkeep starts a compaction.
void fill_until_compacting(Tracked& t, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) t.add_new();
    while (!t.compacting()) {
        ASSERT_GT(t.ids.order().size(), 1u) << "no compaction started";
        t.remove(t.ids.order()[0]);
        t.z.compact_after_removal_if_needed(1);
    }
}

std::string saved(const ZSet& z, bool accel, const ZSetOptions* o) {
    std::string out;
    snapshot::Writer w{&out};
    z.save(w, accel, o);
    return out;
}

// The same members with the same ids in a set that never compacted.
std::string saved_reference(const Tracked& t) {
    ZSet ref(t.o);
    for (const std::string& m : t.ids.order()) ref.add(t.model.scores.at(m), m, t.o);
    return saved(ref, false, t.o);
}

const ZSetOptions kPlain = options_with(0, 0, 562, false);
const ZSetOptions kExactTexts = options_with(0, 1, 16, true);
const ZSetOptions kHints = options_with(0, 2, 16, false);

TEST(ZSetCompaction, EveryOperationInterleavedMatchesTheModel) {
    for (const ZSetOptions* o : {&kPlain, &kExactTexts, &kHints}) {
        SCOPED_TRACE(o->rank_cache_mode);
        Tracked t(o);
        fill_until_compacting(t, 12000);
        std::mt19937_64 rng(11);
        int compactions_ended = 0;
        bool saw_report_of_both = false;
        bool was_compacting = true;
        for (int step = 0; step < 40000; ++step) {
            const ZSetMemberStorage& ms = t.storage();
            if (ms.compacting() && ms.fresh->member_accounted_bytes > 0) {
                // The report counts both arenas while both exist.
                const ZSetMemoryStats s = t.z.memory_stats(o);
                EXPECT_GE(s.member_storage_allocated_bytes,
                          ms.arena->member_accounted_bytes + ms.fresh->member_accounted_bytes + ms.table_bytes());
                saw_report_of_both = true;
            }
            // Refill between the drains, so that the set keeps members to remove and grows past
            // the cursor again.
            if (t.ids.order().size() < 1000) {
                for (int k = 0; k < 3000; ++k) t.add_new();
            }
            const std::vector<std::string>& order = t.ids.order();
            const std::string any = order[rng() % order.size()];
            switch (rng() % 10) {
                case 0: t.add_new(); break;
                case 1: {  // a new score: the score text goes to the arena the id reads from
                    const double s = static_cast<double>(rng() % 7000) + 0.25;
                    const ZSetAddResult r = t.z.add(s, any, {}, o);
                    ASSERT_TRUE(r.changed);
                    t.model.put(any, s);
                    break;
                }
                case 2: {  // an increment, and conditions that refuse
                    ZAddOptions incr;
                    incr.incr = true;
                    const double before = t.model.scores.at(any);
                    ASSERT_EQ(t.z.add(1, any, incr, o).score, before + 1);
                    t.model.put(any, before + 1);
                    ZAddOptions nx;
                    nx.nx = true;
                    ASSERT_FALSE(t.z.add(0.5, any, nx, o).changed);
                    ZAddOptions xx;
                    xx.xx = true;
                    ASSERT_FALSE(t.z.add(0.5, "absent", xx, o).changed);
                    break;
                }
                case 3:
                case 4: {  // below the cursor or above it
                    const std::string m = any;
                    t.remove(m);
                    break;
                }
                case 5: t.remove_end(rng() % 2 == 0); break;
                case 6: {  // a narrow score range
                    const double lo = static_cast<double>(rng() % 5000);
                    std::vector<std::string> victims;
                    for (const auto& [s, m] : t.model.order) {
                        if (s >= lo && s <= lo + 1) victims.push_back(m);
                    }
                    ASSERT_EQ(t.z.remove_by_score_range(lo, false, lo + 1, false), victims.size());
                    for (const std::string& m : victims) {
                        t.model.erase(m);
                        t.ids.remove(m);
                    }
                    break;
                }
                case 7: {  // reads by member and by rank
                    ASSERT_EQ(t.z.score(any), t.model.scores.at(any));
                    const auto rank = t.z.rank(any);
                    ASSERT_TRUE(rank.has_value());
                    const auto at = std::next(t.model.order.begin(), static_cast<std::ptrdiff_t>(*rank));
                    ASSERT_EQ(at->second, any);
                    std::vector<std::string> got;
                    t.z.for_range_values(t.z.range_bounds(static_cast<std::int64_t>(*rank),
                                                          static_cast<std::int64_t>(*rank) + 4),
                                         [&](std::string_view m, double) { got.emplace_back(m); });
                    ASSERT_FALSE(got.empty());
                    ASSERT_EQ(got[0], any);
                    break;
                }
                case 8: {  // a snapshot payload: the same as a set that never compacted
                    if (step % 1013 != 0) break;
                    ASSERT_EQ(saved(t.z, false, o), saved_reference(t));
                    break;
                }
                case 9: {  // the upkeep the store runs after each removal
                    t.z.compact_after_removal_if_needed(1);
                    break;
                }
            }
            if (was_compacting && !t.compacting()) ++compactions_ended;
            was_compacting = t.compacting();
            if (step % 3001 == 0) {
                ASSERT_TRUE(same_contents(t.z, t.model));
                t.expect_ids_match();
            }
            // Drain hard so that more compactions start and end.
            if (step % 2 == 0 && t.ids.order().size() > 1500) {
                t.remove(t.ids.order()[0]);
                t.z.compact_after_removal_if_needed(1);
            }
        }
        ASSERT_TRUE(same_contents(t.z, t.model));
        t.expect_ids_match();
        EXPECT_GE(compactions_ended, 2);
        EXPECT_TRUE(saw_report_of_both);
    }
}

TEST(ZSetCompaction, TheLastIdMovedBelowTheCursorIsCopiedToTheFreshArena) {
    for (const ZSetOptions* o : {&kPlain, &kExactTexts}) {
        Tracked t(o);
        fill_until_compacting(t, 12000);
        const ZSetMemberStorage& ms = t.storage();
        ASSERT_GT(ms.compact_cursor, 0u);
        const std::string last = t.ids.order().back();
        const std::uint64_t dead_before = ms.arena->member_dead_bytes;
        const std::uint64_t removed_bytes = ms.length(0);
        t.remove(t.ids.order()[0]);
        ASSERT_EQ(t.ids.position(last), 0u);
        EXPECT_EQ(ms.view(0), last);
        // Its old copy is dead now, besides the removed member's bytes.
        EXPECT_GE(ms.arena->member_dead_bytes, dead_before + removed_bytes + last.size());
        // Id 0 reads from the fresh arena: its bytes lie in a fresh block below its cursor.
        ASSERT_LT(0u, ms.compact_cursor);
        const ZSetMemberRef r = ms.refs[0];
        ASSERT_LT(r.offset >> ms.fresh->chunk_shift, ms.fresh->member_blocks.size());
        EXPECT_LE(r.offset + r.length, ms.fresh->member_cursor);
        if (o->score_string_cache) {
            EXPECT_LE(static_cast<std::uint32_t>(ms.score_texts[0]) + (ms.score_texts[0] >> 32),
                      ms.fresh->text_cursor);
        }
        ASSERT_TRUE(same_contents(t.z, t.model));
        t.expect_ids_match();
    }
}

// Members of 30,000 bytes in 64 KiB blocks: a fresh block holds two, so removals that bring the
// last id below the cursor need new fresh blocks while every charge is refused or while compaction
// is suspended.
TEST(ZSetCompaction, RemovalsBelowTheCursorSucceedWhenStepsCannot) {
    for (const bool suspended : {false, true}) {
        for (bool texts : {false, true}) {
            SCOPED_TRACE(std::string(suspended ? "suspended" : "refused") + (texts ? " texts" : ""));
            ZSetOptions o = options_with(0, texts ? 1 : 0, 16, texts);
            o.chunk_bytes = 65536;
            Tracked t(&o);
            auto big = [](std::uint64_t i) { return std::string(30000, static_cast<char>('A' + i % 26)) + std::to_string(i); };
            for (std::uint64_t i = 0; i < 120; ++i) {
                ASSERT_TRUE(t.z.add(i + 0.5, big(i), &o));
                t.model.put(big(i), i + 0.5);
                t.ids.add(big(i));
            }
            while (!t.compacting()) {
                t.remove(t.ids.order()[0]);
                t.z.compact_after_removal_if_needed(1);
            }
            const ZSetMemberStorage& ms = t.storage();
            const std::uint64_t cursor = ms.compact_cursor;
            ASSERT_GT(cursor, 0u);
            ASSERT_GT(ms.count(), cursor + 6);
            std::uint64_t removed_below = 0;
            {
                std::unique_ptr<BudgetScope> nothing;
                if (suspended)
                    detail::arena_compaction_suspensions.fetch_add(1);
                else
                    nothing = std::make_unique<BudgetScope>(0);
                for (int k = 0; k < 6; ++k) {
                    removed_below += t.ids.order()[0].size();
                    t.remove(t.ids.order()[0]);  // brings the last id below the cursor
                    if (suspended) {
                        EXPECT_EQ(ms.compact_cursor, cursor);
                    }
                    ASSERT_TRUE(same_contents(t.z, t.model));
                    t.expect_ids_match();
                }
                if (suspended) detail::arena_compaction_suspensions.fetch_sub(1);
            }
            ASSERT_TRUE(same_contents(t.z, t.model));
            // Steps resume and the compaction ends; the members stay.
            for (std::uint64_t i = 1000; t.compacting(); ++i) {
                ASSERT_TRUE(t.z.add(i + 0.5, big(i), &o));
                t.model.put(big(i), i + 0.5);
                t.ids.add(big(i));
            }
            EXPECT_EQ(t.storage().fresh, nullptr);
            // What was removed below the cursor was dead in the fresh arena, and is dead in it now.
            EXPECT_EQ(t.storage().arena->member_dead_bytes, removed_below);
            ASSERT_TRUE(same_contents(t.z, t.model));
            t.expect_ids_match();
        }
    }
}

// At a full ceiling a start (the fresh arena's record is charged) starts nothing, and the
// storage's compact() throws, from no compaction and from one under way, with every member as it
// was; the steps of later operations then finish the compaction under way.
TEST(ZSetCompaction, RefusedStartsAndRewritesKeepEveryMember) {
    for (const bool texts : {false, true}) {
        SCOPED_TRACE(texts ? "texts" : "plain");
        ZSetOptions o = options_with(0, texts ? 1 : 0, 16, texts);
        o.chunk_bytes = 65536;
        Tracked t(&o);
        auto big = [](std::uint64_t i) { return std::string(30000, static_cast<char>('A' + i % 26)) + std::to_string(i); };
        auto add = [&](std::uint64_t i) {
            ASSERT_TRUE(t.z.add(i + 0.5, big(i), &o));
            t.model.put(big(i), i + 0.5);
            t.ids.add(big(i));
        };
        for (std::uint64_t i = 0; i < 60; ++i) add(i);
        for (int k = 0; k < 35; ++k) t.remove(t.ids.order()[0]);
        ASSERT_TRUE(t.z.should_compact_after_removal(1));
        ZSetMemberStorage& ms = t.z.member_storage();
        {
            const BudgetScope nothing(0);
            EXPECT_FALSE(t.z.compact_after_removal_if_needed(1));
            EXPECT_THROW(ms.compact(), MaxMemoryExceeded);
        }
        EXPECT_FALSE(ms.compacting());
        ASSERT_TRUE(same_contents(t.z, t.model));
        t.expect_ids_match();
        ASSERT_TRUE(t.z.compact_after_removal_if_needed(1));
        {
            const BudgetScope nothing(0);
            EXPECT_THROW(ms.compact(), MaxMemoryExceeded);
        }
        EXPECT_TRUE(ms.compacting());
        ASSERT_TRUE(same_contents(t.z, t.model));
        t.expect_ids_match();
        for (std::uint64_t i = 1000; t.compacting(); ++i) {
            add(i);
            ASSERT_LT(i, 1100u) << "the compaction does not end";
        }
        EXPECT_EQ(t.storage().arena->member_dead_bytes, 0u);
        ASSERT_TRUE(same_contents(t.z, t.model));
        t.expect_ids_match();
    }
}

TEST(ZSetCompaction, SnapshotsMidCompactionMatchAndLoad) {
    for (const ZSetOptions* o : {&kPlain, &kExactTexts, &kHints}) {
        Tracked t(o);
        fill_until_compacting(t, 8000);
        ASSERT_TRUE(t.compacting());
        EXPECT_EQ(saved(t.z, false, o), saved_reference(t));
        for (const bool with_index : {false, true}) {
            for (const bool use_index : {false, true}) {
                SCOPED_TRACE(std::to_string(with_index) + std::to_string(use_index));
                const std::string payload = saved(t.z, with_index, o);
                snapshot::Reader reader{payload};
                ZSet loaded = ZSet::load(reader, use_index, o);
                EXPECT_TRUE(same_contents(loaded, t.model));
                EXPECT_FALSE(loaded.member_storage().compacting());
            }
        }
    }
}

TEST(ZSetCompaction, CompactingInOneCallFinishesARunningCompaction) {
    for (const ZSetOptions* o : {&kPlain, &kExactTexts}) {
        {  // OPTIMIZE rebuilds the whole set
            Tracked t(o);
            fill_until_compacting(t, 8000);
            t.z.compact(0);
            EXPECT_FALSE(t.compacting());
            EXPECT_EQ(t.storage().arena->member_dead_bytes, 0u);
            EXPECT_TRUE(same_contents(t.z, t.model));
        }
        {  // the storage's own rewrite keeps the ids
            Tracked t(o);
            fill_until_compacting(t, 8000);
            ZSetMemberStorage& ms = t.z.member_storage();
            ms.compact();
            EXPECT_FALSE(ms.compacting());
            EXPECT_EQ(ms.arena->member_dead_bytes, 0u);
            std::uint64_t live = 0;
            for (std::uint64_t id = 0; id < ms.count(); ++id) live += ms.length(id);
            EXPECT_EQ(ms.arena->member_bytes, live);
            EXPECT_TRUE(same_contents(t.z, t.model));
            t.expect_ids_match();
        }
    }
}

TEST(ZSetCompaction, ASharedLayerMidCompactionKeepsBothSets) {
    // A copy made while the arena is being rewritten shares both arenas; writes to either set go
    // on with the compaction and leave the other's members as they were.
    Tracked t(&kExactTexts);
    fill_until_compacting(t, 8000);
    ZSet twin(&kExactTexts);
    twin.adopt_shared_member_layer_from(t.z);
    const Model twin_model = t.model;
    for (int k = 0; k < 2000 && t.ids.order().size() > 10; ++k) {
        if (k % 3 == 0)
            t.add_new();
        else
            t.remove(t.ids.order()[k % t.ids.order().size()]);
    }
    EXPECT_TRUE(same_contents(t.z, t.model));
    EXPECT_TRUE(same_contents(twin, twin_model));
    for (int k = 0; k < 500; ++k) ASSERT_TRUE(twin.remove_end(false));
    EXPECT_TRUE(same_contents(t.z, t.model));
    t.expect_ids_match();
}

TEST(ZSetCompaction, PerIdColumnsAcrossSegmentEdges) {
    // The member references change segment every 8,192 ids, the 16-bit scores every 32,768: grow
    // past both edges, read every id at the edges, then shrink back and grow again.
    ZSetMemberLayer layer(false, 2097152, 2.0);
    ZSetMemberStorage& ms = *layer.storage;
    constexpr std::uint64_t kIds = 2 * 32768 + 9;
    for (std::uint64_t i = 0; i < kIds; ++i) ASSERT_EQ(ms.push_back(std::to_string(i), static_cast<double>(i % 30000)), i);
    for (const std::uint64_t id : {std::uint64_t{8191}, std::uint64_t{8192}, std::uint64_t{32767}, std::uint64_t{32768},
                                   kIds - 1}) {
        EXPECT_EQ(ms.view(id), std::to_string(id)) << id;
        EXPECT_EQ(ms.scores.at(id), static_cast<double>(id % 30000)) << id;
    }
    EXPECT_EQ(ms.scores.width(), ScoreWidth::i16);
    const std::uint64_t grown = ms.table_bytes();
    // No table holds much more than its ids: segments, not doubled vectors.
    EXPECT_LE(grown, kIds * (8 + 2) + 3 * ChunkedColumn<std::uint64_t>::kChunkBytes);
    while (ms.count() > 10) {
        ms.discard(static_cast<std::uint32_t>(ms.count() - 1));
        ms.pop_back();
    }
    EXPECT_LT(ms.table_bytes(), grown);
    for (std::uint64_t id = 0; id < 10; ++id) EXPECT_EQ(ms.view(id), std::to_string(id));
    // Widening converts every score, in columns of the new width.
    ms.push_back("wide", 0.75);
    EXPECT_EQ(ms.scores.width(), ScoreWidth::f64);
    for (std::uint64_t id = 0; id < 10; ++id) EXPECT_EQ(ms.scores.at(id), static_cast<double>(id));
    EXPECT_EQ(ms.scores.at(10), 0.75);
    EXPECT_TRUE(ms.check_invariants());
}

}  // namespace
}  // namespace skelda::core
