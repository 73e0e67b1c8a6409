/*
 * Drives a linear hash index through growth, shrinking, bulk reservation and failed allocation,
 * and reads its counters after each stage. The index stores ids in its metas and gets the member
 * bytes back from a name list, while its buckets, apart from an inline first one, come from a
 * shared arena. Names are picked by the low bits of their hash, which decides the chain that fills
 * and whether a split or merge stretches over several operations. Later insertions and erases
 * carry such work forward, so the order of calls matters. Arena counters are compared with the
 * index's own to show that buckets are given back.
 */
#include "foundation/linear_hash_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace skelda::core {
namespace {

// Ids are positions in names, and an id outside the list throws through at(). A returned view
// points into the stored string, so it holds only until a push_back reallocates the vector.
struct VectorStorage {
    std::vector<std::string> names;
    std::string_view view(std::uint64_t id) const { return names.at(id); }
};

using Arena = LinearHashArena<ZSetMemberMeta>;
using Index = LinearHashIndex<VectorStorage, ZSetMemberMeta>;
using KeyIndex = LinearHashIndex<VectorStorage, KeyMeta>;

// Uses the index's own hash, so a test can tell from a name's low bits which chain it will land
// in.
std::uint32_t h32_of(std::string_view s) { return detail::linear_hash32(s); }

// Members whose h32 satisfies pred, "p0", "p1", ... filtered.
template <class Pred>
std::vector<std::string> members_where(std::size_t n, Pred pred, const std::string& prefix = "p") {
    // The loop ends only when n names have matched, so pred must accept enough hashes. A test on
    // two bits accepts about one name in four, so 27 names take roughly a hundred tries. Lists
    // used together in one index need different prefixes or predicates to stay disjoint.
    std::vector<std::string> out;
    for (int i = 0; out.size() < n; ++i) {
        std::string s = prefix + std::to_string(i);
        if (pred(h32_of(s))) out.push_back(s);
    }
    return out;
}

// The index keeps a pointer to storage, so storage is declared before it and destroyed after it.
// Copying a fixture would leave the copy's index reading the first fixture's names.
struct Fixture {
    explicit Fixture(std::uint64_t arena_bytes = 1)
        : arena(std::make_shared<Arena>(arena_bytes)), index(&storage, arena) {}
    VectorStorage storage;
    std::shared_ptr<Arena> arena;
    Index index;

    // Inserts through find_or_emplace; returns whether the member was new.
    bool insert(const std::string& name) {
        return index.find_or_emplace(
            name, [](ZSetMemberMeta&) {},
            [&] {
                // The name is appended inside the callback, so a duplicate, or an insertion
                // refused before the callback runs, leaves the list as it was. The new id is the
                // last position: with three names stored, the fourth gets id 3.
                storage.names.push_back(name);
                ZSetMemberMeta m;
                m.set(storage.names.size() - 1);
                return m;
            },
            true);
    }
    bool found(const std::string& name) const { return index.find_location(name) != Index::kNoLocation; }
};

TEST(LinearHashIndexTest, FirstInsertionMakesBucketZeroAndFourteenthSplits) {
    Fixture f;
    EXPECT_EQ(f.index.find_location("a"), Index::kNoLocation);
    // A bucket has 16 slots and the table splits above 13 entries per primary bucket, so 13
    // members still fit one bucket and the 14th asks for a second.
    for (int i = 0; i < 13; ++i) ASSERT_TRUE(f.insert("e" + std::to_string(i)));
    EXPECT_EQ(f.index.primary_count, 1u);
    EXPECT_EQ(f.index.level_size, 1u);
    EXPECT_EQ(f.index.held_buckets, 0u);  // bucket 0 is inline
    f.index.check_invariants();
    ASSERT_TRUE(f.insert("e13"));
    // The split of bucket 0 (no overflow) completes within the insertion.
    EXPECT_EQ(f.index.primary_count, 2u);
    EXPECT_FALSE(f.index.splitting);
    // Splitting the only bucket of level 1 ends that level, so the level size doubles to 2 and the
    // split position returns to 0.
    EXPECT_EQ(f.index.level_size, 2u);
    EXPECT_EQ(f.index.split_next, 0u);
    EXPECT_EQ(f.index.address_bound, 2u);
    EXPECT_EQ(f.index.segment_handles[0], 0u);  // the first run comes from chunk 0
    // Only bucket 1 is needed, but its segment is allocated as a whole: buckets 1 to 4 are held at
    // once.
    EXPECT_EQ(f.index.held_buckets, 4u);
    EXPECT_EQ(f.arena->primary_buckets_in_use, 4u);
    f.index.check_invariants();
    for (int i = 0; i < 14; ++i) EXPECT_TRUE(f.found("e" + std::to_string(i)));
    EXPECT_FALSE(f.insert("e3"));
}

TEST(LinearHashIndexTest, MemberStillInSourceIsFoundDuringSplit) {
    Fixture f;
    // Everything lands in chain 0 (h & 1 == 0), so chain 0 overflows before the second split,
    // and that split (source 0, new bucket 2) takes more than one step.
    const auto names = members_where(27, [](std::uint32_t h) { return (h & 1) == 0; });
    for (const auto& n : names) ASSERT_TRUE(f.insert(n));
    // The 14th member caused the first split, which left every even hash in chain 0. The 27th
    // exceeds 2 * 13 = 26 and starts the second, with 16 members in the primary bucket and 11 in
    // overflow.
    ASSERT_TRUE(f.index.splitting);
    ASSERT_NE(f.index.split_cursor, kNoBucket);
    f.index.check_invariants();
    int in_source_overflow = 0;
    for (const auto& n : names) {
        const std::uint64_t loc = f.index.find_location(n);
        ASSERT_NE(loc, Index::kNoLocation) << n;
        // A hash ending in binary 10 belongs to new bucket 2 once the split is over. Finding such
        // a member in an overflow bucket shows that the lookup also searches the chain it has yet
        // to leave.
        if ((h32_of(n) & 3) == 2 && (loc & Index::kOverflowBit)) ++in_source_overflow;
    }
    EXPECT_GT(in_source_overflow, 0);  // found through the partner rule
    // Later operations finish the split.
    for (const auto& n : members_where(
             5, [](std::uint32_t h) { return (h & 1) == 1; }, "q"))
        f.insert(n);
    EXPECT_FALSE(f.index.splitting);
    f.index.check_invariants();
}

TEST(LinearHashIndexTest, SourceMemberIsFoundThroughTargetDuringMerge) {
    Fixture f;
    // Seventeen members with low bits 11 are one more than a bucket holds, so bucket 3 needs an
    // overflow bucket. With the 23 others there are 40 entries, above 3 * 13 = 39, which gives the
    // four primary buckets expected below.
    const auto last = members_where(17, [](std::uint32_t h) { return (h & 3) == 3; });
    const auto others = members_where(
        23, [](std::uint32_t h) { return (h & 3) != 3; }, "o");
    for (const auto& n : last) ASSERT_TRUE(f.insert(n));
    for (const auto& n : others) ASSERT_TRUE(f.insert(n));
    ASSERT_EQ(f.index.primary_count, 4u);
    bool saw_merge = false;
    // Only members outside chain 3 are erased. That chain keeps its 17 members, so its merge
    // cannot finish in a single step and can be observed part way.
    for (const auto& n : others) {
        ASSERT_TRUE(f.index.erase(n));
        f.index.check_invariants();
        if (f.index.merging) {
            saw_merge = true;
            for (const auto& m : last) EXPECT_TRUE(f.found(m)) << m;
        }
    }
    EXPECT_TRUE(saw_merge);
    ASSERT_TRUE(f.index.merging);  // bucket 3 had an overflow bucket
    EXPECT_EQ(f.index.merge_source, 3u);
    // The last bucket folds back into the one it was split from: 3 minus half of the four buckets
    // is 1.
    EXPECT_EQ(f.index.merge_target, 1u);
    // Erasing a member of the source chain while its merge runs must keep the counts and chains
    // consistent.
    f.index.erase(last[0]);
    f.index.check_invariants();
}

TEST(LinearHashIndexTest, MergingAwayFirstBucketOfSegmentReturnsItsRun) {
    Fixture f;
    std::vector<std::string> names;
    // The sixth primary bucket comes with the 66th member, since 5 * 13 = 65. Insertions go on
    // while a split runs, so the counts below describe a settled table.
    for (int i = 0; f.index.primary_count < 6 || f.index.splitting; ++i) {
        names.push_back("g" + std::to_string(i));
        ASSERT_TRUE(f.insert(names.back()));
    }
    EXPECT_NE(f.index.segment_handles[1], kNoBucket);  // bucket 5 starts the 8-bucket segment
    // The runs of 4 and 8 buckets both count in full, though only bucket 5 of the second is in
    // use.
    EXPECT_EQ(f.arena->primary_buckets_in_use, 12u);
    for (const auto& n : names) {
        f.index.erase(n);
        // Waits for the merge to end as well, because bucket 5 must be emptied before its run can
        // go back to the arena.
        if (f.index.primary_count <= 5 && !f.index.merging) break;
    }
    EXPECT_EQ(f.index.segment_handles[1], kNoBucket);
    EXPECT_EQ(f.arena->primary_buckets_in_use, 4u);
    EXPECT_EQ(f.index.held_buckets, 4u + f.index.overflow_buckets);
    f.index.check_invariants();
}

TEST(LinearHashIndexTest, ReserveForDensity) {
    struct Case {
        std::uint64_t n;
        double density;
        std::uint64_t buckets;
        std::uint64_t level_size;
        std::uint64_t split_next;
    };
    const Case cases[] = {
        {1000, 0.97, 77, 64, 13},                                            // density capped at 13/16
        {13, 1.0, 1, 1, 0},       {14, 0.8125, 2, 2, 0}, {1, 2.0, 1, 1, 0},  // out of range: 13/16
        {100, 0.5, 13, 8, 5},                                                // ceil(100 / 8)
        {300, -1.0, 24, 16, 8},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.index.reserve_for_density(c.n, c.density);
        EXPECT_EQ(f.index.primary_count, c.buckets) << c.n;
        EXPECT_EQ(f.index.level_size, c.level_size) << c.n;
        EXPECT_EQ(f.index.split_next, c.split_next) << c.n;
        EXPECT_EQ(f.index.address_bound, c.buckets) << c.n;
        f.index.check_invariants();
        // Filling the reserved table, up to 200 members, checks that addressing works from a level
        // and split position that were set directly and not reached by splits.
        for (std::uint64_t i = 0; i < c.n && i < 200; ++i) f.insert("d" + std::to_string(i));
        f.index.check_invariants();
    }
    Fixture f;
    f.insert("x");
    f.index.reserve_for_density(1000, 0.97);  // not empty: nothing
    EXPECT_EQ(f.index.primary_count, 1u);
}

TEST(LinearHashIndexTest, DirectoriesForLargeTables) {
    struct Case {
        std::uint64_t buckets;
        std::uint64_t extents;
        std::uint64_t directories;
    };
    // Extents start at bucket 253; extents 4 and up live in directories of 512 extents.
    const Case cases[] = {{252, 0, 0},
                          {253 + 4 * 64, 4, 0},
                          {253 + 4 * 64 + 1, 5, 1},
                          {253 + (4 + 512) * 64, 516, 1},
                          {253 + (4 + 512) * 64 + 1, 517, 2}};
    auto arena = std::make_shared<Arena>(3 * 2 * 1024 * 1024);
    VectorStorage storage;
    for (const Case& c : cases) {
        Index index(&storage, arena);
        // Thirteen entries per bucket at density 13/16 make the reservation come out at exactly
        // the wanted number of buckets.
        index.reserve_for_density(c.buckets * 13, 0.8125);
        ASSERT_EQ(index.primary_count, c.buckets);
        EXPECT_EQ(index.extents, c.extents) << c.buckets;
        EXPECT_EQ(index.directories, c.directories) << c.buckets;
        EXPECT_EQ(arena->directories_in_use, c.directories) << c.buckets;
        EXPECT_EQ(arena->tables_in_use, c.directories > 0 ? 1u : 0u) << c.buckets;
        index.check_invariants();
        index.clear();
        EXPECT_EQ(arena->buckets_in_use, 0u);
        EXPECT_EQ(arena->directories_in_use, 0u);
        EXPECT_EQ(arena->tables_in_use, 0u);
    }
    arena->check_invariants();
}

TEST(LinearHashIndexTest, GrowthFailuresLeaveIndexUnchanged) {
    // Too many buckets for the arena: the reservation is undone.
    Fixture f;
    EXPECT_THROW(f.index.reserve_for_density(20000 * 13, 0.8125), std::length_error);
    EXPECT_EQ(f.index.primary_count, 1u);
    EXPECT_EQ(f.arena->buckets_in_use, 0u);
    f.index.check_invariants();
    // Too few directories: a one-unit arena has 25; take them all, then need one.
    Fixture g;
    // The directories are taken straight from the arena, so buckets are still plentiful and the
    // reservation can fail only at the directory step. The buckets taken before that point must be
    // returned.
    std::vector<std::uint32_t> taken;
    for (std::uint64_t i = 0; i < g.arena->directory_count; ++i) taken.push_back(g.arena->take_directory());
    try {
        g.index.reserve_for_density((253 + 4 * 64 + 1) * 13, 0.8125);
        // FAIL returns from the test, so the checks after the catch run only when the exception
        // was thrown.
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kRtDirectoryPoolExhausted);
    }
    EXPECT_EQ(g.index.primary_count, 1u);
    EXPECT_EQ(g.arena->buckets_in_use, 0u);
    EXPECT_EQ(g.arena->tables_in_use, 0u);
    g.arena->check_invariants();
    // The primary bucket space.
    Fixture h;
    h.index.init_first_bucket();
    // The count is forged to reach the limit without allocating four billion buckets. It is put
    // back to 1 afterwards, because the real table holds just the inline bucket.
    h.index.primary_count = 0xFFFFFFFF;
    try {
        h.index.append_primary();
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kLinearHashBucketSpaceExhausted);
    }
    h.index.primary_count = 1;
    // The quotient is near 1e318, beyond 32-bit bucket numbers and even the range of a double, so
    // the request has to be refused before it is turned into an integer.
    EXPECT_THROW(h.index.reserve_for_density(~std::uint64_t{0}, 1e-300), std::length_error);
}

TEST(LinearHashIndexTest, ExhaustedArenaRefusesInsertionAndKeepsEntries) {
    Fixture f;
    std::unordered_map<std::string, std::uint32_t> model;
    for (int i = 0; i < 200; ++i) {
        const std::string n = "x" + std::to_string(i);
        f.insert(n);
        model[n] = static_cast<std::uint32_t>(f.storage.names.size() - 1);
    }
    // Takes every remaining bucket one at a time. From here on, members can only go into free
    // slots of buckets the index already holds.
    while (f.arena->alloc_run(0) != kNoBucket) {
    }
    bool refused = false;
    for (int i = 0; i < 100000 && !refused; ++i) {
        const std::string n = "y" + std::to_string(i);
        const std::uint64_t before = f.index.entries;
        const std::size_t names_before = f.storage.names.size();
        try {
            f.insert(n);
            model[n] = static_cast<std::uint32_t>(f.storage.names.size() - 1);
        } catch (const std::length_error& e) {
            // The message alone does not tell the cases apart, since a split step that runs after
            // a successful insertion can throw the same one. An unchanged entry count shows that
            // the member itself was refused.
            if (std::string(e.what()) == kRtArenaOverflowExhausted && f.index.entries == before) {
                refused = true;
                EXPECT_EQ(f.storage.names.size(), names_before);  // on_insert never ran
                EXPECT_FALSE(f.found(n));
            } else {
                // A split could not start or continue after the insertion was made.
                model[n] = static_cast<std::uint32_t>(f.storage.names.size() - 1);
            }
        }
        ASSERT_NO_THROW(f.index.check_invariants());
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(f.index.entries, model.size());
    for (const auto& [n, id] : model) {
        const std::uint64_t loc = f.index.find_location(n);
        ASSERT_NE(loc, Index::kNoLocation) << n;
        EXPECT_EQ(f.index.meta_at(loc)->id, id);
    }
}

TEST(LinearHashIndexTest, SplitStepWithoutOverflowBucketKeepsItsPlace) {
    Fixture f;
    // 27 members whose address after the second split is bucket 2: the first split step fills
    // bucket 2's primary with the 16 of primary 0, and the 11 in chain 0's overflow bucket wait.
    const auto names = members_where(27, [](std::uint32_t h) { return (h & 3) == 2; });
    for (const auto& n : names) ASSERT_TRUE(f.insert(n));
    ASSERT_TRUE(f.index.splitting);
    const std::uint32_t cursor = f.index.split_cursor;
    ASSERT_NE(cursor, kNoBucket);
    std::vector<std::uint32_t> drained;
    for (std::uint32_t p; (p = f.arena->alloc_run(0)) != kNoBucket;) drained.push_back(p);

    // A hash ending in 01 goes to bucket 1, which is empty because all the others are even. The
    // insertion therefore needs no new bucket, and only the split step after it can fail.
    const std::string extra = members_where(
        1, [](std::uint32_t h) { return (h & 3) == 1; }, "z")[0];
    try {
        f.insert(extra);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kRtArenaOverflowExhausted);
    }
    // The insertion itself was made; the split waits at the same bucket.
    EXPECT_TRUE(f.found(extra));
    // The 27 members plus the extra one: the exception did not roll the insertion back.
    EXPECT_EQ(f.index.entries, 28u);
    EXPECT_TRUE(f.index.splitting);
    EXPECT_EQ(f.index.split_cursor, cursor);
    f.index.check_invariants();
    for (const auto& n : names) EXPECT_TRUE(f.found(n)) << n;

    // With one bucket back, the next operation finishes the split.
    f.arena->release_run(drained.back(), 0);
    ASSERT_TRUE(f.index.erase(extra));
    EXPECT_FALSE(f.index.splitting);
    f.index.check_invariants();
    for (const auto& n : names) EXPECT_TRUE(f.found(n)) << n;
}

TEST(LinearHashIndexTest, FailingInsertCallbackStoresNothing) {
    Fixture f;
    // Fill chain 0 so that the next member of chain 0 needs an overflow bucket.
    for (const auto& n : members_where(13, [](std::uint32_t) { return true; })) f.insert(n);
    const std::uint64_t held = f.index.held_buckets;
    const std::uint64_t entries = f.index.entries;
    // Each attempt uses a new name. After 13 members the bucket has three free slots, so leaking
    // one per failure would run out at the fourth attempt and show in the held buckets or the
    // entries.
    for (int i = 0; i < 20; ++i) {
        EXPECT_THROW(f.index.find_or_emplace(
                         "boom" + std::to_string(i), [](ZSetMemberMeta&) {},
                         []() -> ZSetMemberMeta { throw std::runtime_error("append failed"); }, true),
                     std::runtime_error);
    }
    EXPECT_EQ(f.index.entries, entries);
    EXPECT_EQ(f.index.held_buckets, held);
    f.index.check_invariants();
    int hits = 0;
    // The first stored name has id 0, so the hit callback must run once and see that id. The
    // failed attempts have left existing entries reachable.
    f.index.find_or_emplace(
        f.storage.names[0], [&](ZSetMemberMeta& m) { hits += m.id == 0; }, [] { return ZSetMemberMeta{}; },
        true);
    EXPECT_EQ(hits, 1);
}

// Long random runs against std::unordered_map, through growth and shrink phases, with the
// invariants checked as it goes; both instances.
template <class I>
void randomized_run(std::uint64_t seed, int steps, int universe) {
    using A = typename I::Arena;
    auto arena = std::make_shared<A>(1);
    VectorStorage storage;
    std::vector<bool> live;
    auto index = std::make_unique<I>(&storage, arena);
    std::unordered_map<std::string, std::uint64_t> model;
    std::mt19937_64 rng(seed);
    int splits_seen = 0, merges_seen = 0;
    std::uint64_t max_buckets = 0;
    std::uint64_t previous_buckets = 0;
    for (int step = 0; step < steps; ++step) {
        // Needs at least four steps, or the inner division gives a zero divisor. With 60000 steps
        // each phase lasts 15000. Growing inserts on 7 rolls in 10 and erases on 1; shrinking
        // inserts on 2 and erases on 6.
        const int phase = (step / (steps / 4)) % 2;  // grow, shrink, grow, shrink
        const std::string name = "k" + std::to_string(rng() % static_cast<std::uint64_t>(universe));
        const int roll = static_cast<int>(rng() % 10);
        const bool do_insert = phase == 0 ? roll < 7 : roll < 2;
        if (do_insert) {
            const bool added = index->find_or_emplace(
                name, [&](auto& meta) { EXPECT_EQ(meta.value(), model.at(name)); },
                [&] {
                    // Erased names stay in the list, so ids are never reused, and a name inserted
                    // again gets a new id. A stale meta would therefore differ from the model.
                    storage.names.push_back(name);
                    // The operand of decltype is not evaluated, so this only names the index's
                    // meta type and never calls meta_at. One body thus serves both index types.
                    typename std::remove_reference_t<decltype(*index->meta_at(0))> meta;
                    meta.set(storage.names.size() - 1);
                    return meta;
                },
                true);
            ASSERT_EQ(added, model.count(name) == 0) << name;
            if (added) model[name] = storage.names.size() - 1;
        } else if (roll < 8) {
            const bool erased = index->erase(name);
            ASSERT_EQ(erased, model.erase(name) == 1) << name;
        } else {
            const std::uint64_t loc = index->find_location(name);
            ASSERT_EQ(loc != I::kNoLocation, model.count(name) == 1) << name;
            if (loc != I::kNoLocation) {
                ASSERT_EQ(index->meta_at(loc)->value(), model.at(name));
            }
        }
        ASSERT_EQ(index->entries, model.size());
        // This index is the arena's only user, so the two counts must agree after every step; a
        // difference means a bucket was leaked or released twice.
        ASSERT_EQ(arena->buckets_in_use, index->held_buckets);
        splits_seen += index->splitting;
        // A merge without overflow can start and finish inside one operation, so the flag may
        // never be seen set. A drop in the bucket count catches those.
        merges_seen += index->merging || index->primary_count < previous_buckets;
        previous_buckets = index->primary_count;
        max_buckets = std::max(max_buckets, index->primary_count);
        if (step % 13 == 0) {
            ASSERT_NO_THROW(index->check_invariants()) << step;
        }
    }
    index->check_invariants();
    arena->check_invariants();
    EXPECT_GT(splits_seen, 0);
    EXPECT_GT(merges_seen, 0);
    EXPECT_GT(max_buckets, 8u);
    // The arena outlives the index through the local shared pointer, so its counters can still be
    // read after the destructor has run.
    index.reset();  // destruction returns every bucket
    EXPECT_EQ(arena->buckets_in_use, 0u);
    EXPECT_EQ(arena->primary_buckets_in_use, 0u);
    EXPECT_EQ(arena->free_buckets(), arena->bucket_capacity);
}

TEST(LinearHashIndexTest, RandomizedAgainstUnorderedMap) {
    randomized_run<Index>(11, 60000, 3000);
    randomized_run<KeyIndex>(12, 30000, 1000);
}

TEST(LinearHashIndexTest, ClearReturnsEverythingAndIndexIsReusable) {
    Fixture f;
    for (int i = 0; i < 3000; ++i) f.insert("c" + std::to_string(i));
    EXPECT_GT(f.arena->buckets_in_use, 0u);
    f.index.clear();
    // Clearing goes back to the state before any insertion, with no bucket at all, not to one
    // empty bucket. Lookups must cope with that, and the next insertion sets up bucket 0 again.
    EXPECT_EQ(f.index.primary_count, 0u);
    EXPECT_EQ(f.index.entries, 0u);
    EXPECT_EQ(f.index.held_buckets, 0u);
    EXPECT_EQ(f.arena->buckets_in_use, 0u);
    EXPECT_EQ(f.index.find_location("c1"), Index::kNoLocation);
    f.arena->check_invariants();
    f.insert("again");
    EXPECT_TRUE(f.found("again"));
    f.index.check_invariants();
}

}  // namespace
}  // namespace skelda::core
