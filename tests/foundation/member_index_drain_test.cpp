// Growth of a large member index: the new table takes insertions at once while the previous
// one drains a bounded number of slots per insertion; lookups, erases, rebuilds, copies and
// stored indexes must see every member exactly once meanwhile.

#include "foundation/member_index.h"
#include "persistence/codec/snapshot_codec.h"
#include "foundation/scoped_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace skelda::core {
namespace {

using testing::ScopedBudget;

// Dense-id storage that counts how many member views the index asked for: each one is a read
// of member bytes (and, in a move, one hash of them).
struct CountingStorage {
    std::vector<std::string> names;
    mutable std::uint64_t views = 0;
    std::string_view view(std::uint64_t id) const {
        ++views;
        return names.at(id);
    }
};

using Index = MemberIndex<CountingStorage, ZSetMemberMeta>;
using KeyIndex = MemberIndex<CountingStorage, KeyMeta>;

std::uint32_t h32_of(std::string_view s) { return detail::member_index_hash32(s); }

// A storage and an index of it, grown by the owners' insert path.
template <class I>
struct Fixture {
    CountingStorage storage;
    I index{&storage};

    // Inserts a new member as the owners do (room first, then the slot, then the commit).
    std::uint64_t add(const std::string& name, typename I::Growth mode = I::Growth::one_step) {
        const std::uint32_t h = h32_of(name);
        index.make_room_for_one(mode);
        const std::uint64_t slot = index.find_insert_index(h);
        EXPECT_NE(slot, I::kNone);
        storage.names.push_back(name);
        typename std::remove_reference_t<decltype(index.metas)>::value_type meta;
        meta.set(storage.names.size() - 1);
        index.commit_slot(slot, meta, h);
        return slot;
    }

    // Inserts members "p<i>" until the next insertion would start a drain.
    void fill_to_growth() {
        while (true) {
            if (index.capacity >= I::kIncrementalSlots &&
                index.size + index.tombstones + 1 > I::load_limit(index.capacity))
                return;
            add("p" + std::to_string(storage.names.size()));
        }
    }

    // Erases a member and moves the last one into its id, as the set owner does.
    void erase(const std::string& name) {
        const std::uint64_t slot = index.find_index(name);
        ASSERT_NE(slot, I::kNone) << name;
        const std::uint64_t id = index.meta_at(slot).value();
        index.erase_slot(slot);
        const std::uint64_t last = storage.names.size() - 1;
        if (id != last) {
            const std::string moved = storage.names[last];
            const std::uint64_t moved_slot = index.find_index(moved);
            ASSERT_NE(moved_slot, I::kNone);
            ASSERT_EQ(index.meta_at(moved_slot).value(), last);
            index.meta_at(moved_slot).set(id);
            storage.names[id] = moved;
        }
        storage.names.pop_back();
    }

    // erase, then the upkeep the set and sorted-set owners run after an erase: a shrink once the
    // size falls below a quarter of the capacity, else a rebuild at the same capacity once the
    // tombstones (4096 or more) reach the size. Returns the rebuild's capacity (0: none) and
    // whether its arrays had been readied.
    struct Upkeep {
        std::uint64_t rebuilt_to = 0;
        bool readied = false;
    };
    Upkeep erase_with_upkeep(const std::string& name) {
        erase(name);
        index.after_erase();
        Upkeep u;
        const std::uint64_t s = index.size;
        const std::uint64_t c = index.capacity;
        if (c > 16 && s < c / 4 && I::shrunk_capacity(s) < c) {
            u.rebuilt_to = I::shrunk_capacity(s);
        } else if (index.tombstones > 4095 && index.tombstones >= s) {
            u.rebuilt_to = c;
        }
        if (u.rebuilt_to != 0) {
            u.readied = index.prepared_capacity() == u.rebuilt_to;
            index.grow_to(u.rebuilt_to);
        }
        return u;
    }

    // Grows by insertions until the metas are at least `bytes` and no drain runs.
    void grow_to_bytes(std::uint64_t bytes) {
        while (index.capacity * sizeof(index.metas[0]) < bytes || index.draining())
            add("p" + std::to_string(storage.names.size()));
    }

    // The ids of `count` members picked with rng are where a lookup finds them.
    void expect_sample_found(std::mt19937_64& rng, int count) const {
        for (int i = 0; i < count; ++i) {
            const std::uint64_t id = rng() % storage.names.size();
            const std::uint64_t slot = index.find_index(storage.names[id]);
            ASSERT_NE(slot, I::kNone) << storage.names[id];
            ASSERT_EQ(index.meta_at(slot).value(), id) << storage.names[id];
        }
    }

    void expect_all_found() const {
        for (std::uint64_t id = 0; id < storage.names.size(); ++id) {
            const std::uint64_t slot = index.find_index(storage.names[id]);
            ASSERT_NE(slot, I::kNone) << storage.names[id];
            ASSERT_EQ(index.meta_at(slot).value(), id) << storage.names[id];
        }
    }
};

template <class I>
class MemberIndexDrainTest : public ::testing::Test {};
using Indexes = ::testing::Types<Index, KeyIndex>;
TYPED_TEST_SUITE(MemberIndexDrainTest, Indexes);

// Bytes of one slot's meta in index type I.
template <class I>
constexpr std::uint64_t kMetaBytes =
    sizeof(typename std::remove_reference_t<decltype(std::declval<I&>().metas)>::value_type);

// The insertion that passes the load limit of a large table starts a drain instead of moving
// every member; every later insertion reads a bounded number of members, and the drain ends
// before the new table reaches its own limit.
TYPED_TEST(MemberIndexDrainTest, GrowthDrainsInBoundedSteps) {
    using I = TypeParam;
    Fixture<I> f;
    f.fill_to_growth();
    const std::uint64_t old_capacity = f.index.capacity;
    const std::uint64_t members = f.index.size;
    f.storage.views = 0;
    f.add("first-after");
    EXPECT_TRUE(f.index.draining());
    EXPECT_EQ(f.index.draining_capacity(), old_capacity);
    EXPECT_GT(f.index.capacity, old_capacity);
    EXPECT_EQ(f.index.size, members + 1);
    EXPECT_LT(f.storage.views, old_capacity / 16) << "the growing insertion moved too much at once";
    f.index.check_invariants();
    f.expect_all_found();

    std::uint64_t most_views = 0;
    std::uint64_t insertions = 1;
    while (f.index.draining()) {
        f.storage.views = 0;
        f.add("after" + std::to_string(insertions++));
        most_views = std::max(most_views, f.storage.views);
        if (insertions % 97 == 0) {
            ASSERT_NO_THROW(f.index.check_invariants()) << insertions;
        }
    }
    EXPECT_LE(most_views, 64u);
    EXPECT_LE(f.index.size + f.index.tombstones, I::load_limit(f.index.capacity));
    // The drain took a fair share of the room it had, not one step.
    EXPECT_GT(insertions, (I::load_limit(f.index.capacity) - members) / 4);
    f.index.check_invariants();
    f.expect_all_found();
}

// Lookups, find-or-insert, erases (of members in either table) and id rewrites while the drain
// runs, checked against a model; the draining-slot form of a slot appears and is accepted.
TYPED_TEST(MemberIndexDrainTest, MixedOperationsAgainstModelWhileDraining) {
    using I = TypeParam;
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        Fixture<I> f;
        f.fill_to_growth();
        std::mt19937_64 rng(seed);
        std::unordered_map<std::string, std::uint64_t> model;
        for (std::uint64_t id = 0; id < f.storage.names.size(); ++id) model[f.storage.names[id]] = id;
        bool found_draining = false, erased_draining = false, drained = false;
        std::uint64_t fresh = 0;
        for (int step = 0; step < 20000 && !(drained && step > 6000); ++step) {
            const int roll = static_cast<int>(rng() % 10);
            const std::string existing = f.storage.names[rng() % f.storage.names.size()];
            if (roll < 5) {  // find-or-insert of a new or an existing member
                const std::string name = roll < 3 ? "n" + std::to_string(seed) + "-" + std::to_string(fresh++)
                                                  : existing;
                const std::uint32_t h = h32_of(name);
                auto [slot, found] = f.index.find_or_insert_index_with_hash(name, h);
                ASSERT_EQ(found, model.count(name) == 1) << name;
                if (found) {
                    found_draining |= (slot & I::kDrainingSlot) != 0;
                    ASSERT_EQ(f.index.meta_at(slot).value(), model[name]);
                    continue;
                }
                if (slot == I::kNone || f.index.size + f.index.tombstones + 1 > I::load_limit(f.index.capacity)) {
                    f.index.make_room_for_one(I::Growth::one_step);
                    slot = f.index.find_insert_index(h);
                }
                ASSERT_NE(slot, I::kNone);
                ASSERT_EQ(slot & I::kDrainingSlot, 0u);
                f.storage.names.push_back(name);
                typename std::remove_reference_t<decltype(f.index.metas)>::value_type meta;
                meta.set(f.storage.names.size() - 1);
                f.index.commit_slot(slot, meta, h);
                model[name] = f.storage.names.size() - 1;
            } else if (roll < 8) {  // erase with the last member moved into the freed id
                const std::uint64_t slot = f.index.find_index(existing);
                erased_draining |= (slot & I::kDrainingSlot) != 0;
                const std::string last = f.storage.names.back();
                ASSERT_NO_FATAL_FAILURE(f.erase(existing));
                const std::uint64_t id = model[existing];
                model.erase(existing);
                if (last != existing) model[last] = id;
            } else {  // lookup by bytes and by meta
                const std::uint64_t slot = f.index.find_index(existing);
                ASSERT_NE(slot, I::kNone);
                found_draining |= (slot & I::kDrainingSlot) != 0;
                ASSERT_EQ(f.index.meta_at(slot).value(), model[existing]);
                typename std::remove_reference_t<decltype(f.index.metas)>::value_type meta;
                meta.set(model[existing]);
                ASSERT_EQ(f.index.find_index_of_meta(h32_of(existing), meta), slot);
            }
            ASSERT_EQ(f.index.size, model.size());
            if (f.index.draining() || step % 500 == 0) {
                if (step % 211 == 0) {
                    ASSERT_NO_THROW(f.index.check_invariants()) << step;
                }
            }
            drained |= f.index.capacity > 4096 && !f.index.draining();
        }
        f.index.check_invariants();
        f.expect_all_found();
        EXPECT_TRUE(found_draining);
        EXPECT_TRUE(erased_draining);
        EXPECT_TRUE(drained);
    }
}

// rehash, reset_empty and a stored index each replace both tables; a copy drains on its own.
TYPED_TEST(MemberIndexDrainTest, RebuildResetLoadAndCopyEndTheDrain) {
    using I = TypeParam;
    Fixture<I> f;
    f.fill_to_growth();
    f.add("x0");
    ASSERT_TRUE(f.index.draining());

    {  // a copy is independent: draining it to the end leaves the original draining
        I copy = f.index;
        for (int i = 0; copy.draining(); ++i) {
            const std::string name = "copy" + std::to_string(i);
            copy.make_room_for_one(I::Growth::one_step);
            const std::uint64_t slot = copy.find_insert_index(h32_of(name));
            f.storage.names.push_back(name);
            typename std::remove_reference_t<decltype(copy.metas)>::value_type meta;
            meta.set(f.storage.names.size() - 1);
            copy.commit_slot(slot, meta, h32_of(name));
        }
        EXPECT_TRUE(f.index.draining());
        EXPECT_EQ(f.index.find_index("copy0"), I::kNone);
        f.storage.names.resize(f.index.size);
        f.index.check_invariants();
    }

    {  // a rebuild at a smaller capacity (the set's shrink) takes the members of both tables
        I shrunk = f.index;
        shrunk.rehash((shrunk.size * 32 / 31 + 31) / 16 * 16);
        EXPECT_LT(shrunk.capacity, f.index.capacity);
        EXPECT_FALSE(shrunk.draining());
        EXPECT_EQ(shrunk.size, f.index.size);
        shrunk.check_invariants();
        for (const auto& name : f.storage.names) EXPECT_NE(shrunk.find_index(name), I::kNone);
    }

    {  // a stored index replaces both tables
        I source(&f.storage);
        source.rehash(64);
        std::string out;
        snapshot::Writer w{&out};
        w.u64(source.capacity);
        w.u64(0);
        w.u64(0);
        w.bytes(source.control.data(), source.control.size());
        for (std::uint64_t i = 0; i < source.capacity; ++i) w.u32(0);
        I loaded = f.index;
        snapshot::Reader reader(out);
        loaded.read_accelerator(reader, f.storage, f.storage.names.size());
        EXPECT_FALSE(loaded.draining());
        EXPECT_EQ(loaded.size, 0u);
        EXPECT_EQ(loaded.find_index(f.storage.names.front()), I::kNone);
        loaded.check_invariants();
    }

    I emptied = f.index;
    emptied.reset_empty();
    EXPECT_FALSE(emptied.draining());
    EXPECT_EQ(emptied.allocated_bytes(), emptied.control.capacity() + emptied.metas.capacity() * sizeof(emptied.metas[0]));
    emptied.check_invariants();
}

// Both tables' arrays are counted while the drain runs, and the growth charges the whole new
// arrays (the old ones are not released yet); a refused charge leaves the index as it was.
TYPED_TEST(MemberIndexDrainTest, MemoryWhileDraining) {
    using I = TypeParam;
    constexpr std::uint64_t kMeta = kMetaBytes<I>;
    Fixture<I> f;
    f.fill_to_growth();
    const std::uint64_t before = f.index.allocated_bytes();
    const std::uint64_t old_capacity = f.index.capacity;
    {
        ScopedBudget tight(1u << 30, (1u << 30) - 64);
        EXPECT_THROW(f.add("refused"), MaxMemoryExceeded);
        EXPECT_FALSE(f.index.draining());
        EXPECT_EQ(f.index.capacity, old_capacity);
        EXPECT_EQ(f.index.allocated_bytes(), before);
        f.index.check_invariants();
    }
    {
        ScopedBudget roomy(1u << 30, 0);
        f.add("charged");
        ASSERT_TRUE(f.index.draining());
        EXPECT_EQ(roomy.reserved(), f.index.capacity * (kMeta + 1) + 16);
    }
    EXPECT_GE(f.index.allocated_bytes(), before + f.index.capacity * (kMeta + 1) + 16);
    while (f.index.draining()) f.add("y" + std::to_string(f.storage.names.size()));
    EXPECT_EQ(f.index.allocated_bytes(), f.index.control.capacity() + f.index.metas.capacity() * kMeta);
}

// Insertions and erases of new members while the drain runs, then the same churn on the one
// table: tombstones are reused or purged and no member is lost or found twice.
TYPED_TEST(MemberIndexDrainTest, ChurnWhileDrainingKeepsEveryMember) {
    using I = TypeParam;
    Fixture<I> f;
    f.fill_to_growth();
    f.add("z0");
    ASSERT_TRUE(f.index.draining());
    std::uint64_t i = 1;
    std::uint64_t capacity = f.index.capacity;
    while (f.index.draining() && f.index.capacity == capacity) {
        f.add("z" + std::to_string(i));
        if (i % 2 == 0) {
            ASSERT_NO_FATAL_FAILURE(f.erase("z" + std::to_string(i - 1)));
        }
        ++i;
        if (i % 101 == 0) {
            ASSERT_NO_THROW(f.index.check_invariants()) << i;
        }
    }
    f.index.check_invariants();
    f.expect_all_found();
    capacity = f.index.capacity;
    // With the drain over, the same churn only purges or grows as on one table.
    for (std::uint64_t j = 0; j < 3 * capacity; ++j, ++i) {
        f.add("z" + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(f.erase("z" + std::to_string(i)));
    }
    f.index.check_invariants();
    f.expect_all_found();
}

// A table whose next arrays are mappings of their own readies them over the insertions before
// its growth, and the growth takes them: the control bytes must come out empty and the metas
// zero, whether readied or made at once. A copy made meanwhile readies its own, and a rebuild
// at the same capacity (tombstones) keeps what was readied.
TYPED_TEST(MemberIndexDrainTest, NextTableReadiedAheadIsTakenByTheGrowth) {
    using I = TypeParam;
    constexpr std::uint64_t kMeta = kMetaBytes<I>;
    Fixture<I> f;
    // Large enough that the next metas are a mapping of their own.
    while (f.index.capacity * kMeta < detail::kTableArrayMappedBytes || f.index.draining())
        f.add("p" + std::to_string(f.storage.names.size()));
    f.fill_to_growth();
    const std::uint64_t old_capacity = f.index.capacity;
    ASSERT_NE(f.index.prepared_capacity(), 0u) << "nothing readied before the growth";

    // Tombstones at the limit: the rebuild at the same capacity leaves the readied arrays alone.
    for (int i = 0; i < 40; ++i) f.erase("p" + std::to_string(i));
    Fixture<I> copy;
    copy.storage.names = f.storage.names;
    copy.index = f.index;
    copy.index.storage = &copy.storage;
    EXPECT_EQ(copy.index.prepared_capacity(), 0u);
    const std::uint64_t readied = f.index.prepared_capacity();
    while (f.index.capacity == old_capacity) {
        f.add("q" + std::to_string(f.storage.names.size()));
        if (f.index.capacity == old_capacity && f.index.size + f.index.tombstones + 1 > I::load_limit(old_capacity)) {
            ASSERT_EQ(f.index.prepared_capacity(), readied) << "the readied arrays were dropped";
        }
    }
    EXPECT_EQ(f.index.capacity, readied);
    EXPECT_GT(f.index.capacity, old_capacity);
    EXPECT_TRUE(f.index.draining());
    EXPECT_EQ(f.index.prepared_capacity(), 0u);
    f.index.check_invariants();
    f.expect_all_found();
    // Halfway through the drain the moved front of the old metas is given back; a copy made
    // then drains on its own.
    while (f.index.draining() && f.index.draining_live() > f.index.size / 2)
        f.add("s" + std::to_string(f.storage.names.size()));
    {
        Fixture<I> mid;
        mid.storage.names = f.storage.names;
        mid.index = f.index;
        mid.index.storage = &mid.storage;
        mid.index.check_invariants();
        while (mid.index.draining()) mid.add("m" + std::to_string(mid.storage.names.size()));
        mid.index.check_invariants();
        mid.expect_all_found();
    }
    while (f.index.draining()) f.add("s" + std::to_string(f.storage.names.size()));
    f.index.check_invariants();
    f.expect_all_found();

    // The copy shares no preparation: it readies its own, or makes its arrays at once.
    const std::uint64_t copy_capacity = copy.index.capacity;
    while (copy.index.capacity == copy_capacity || copy.index.draining())
        copy.add("c" + std::to_string(copy.storage.names.size()));
    copy.index.check_invariants();
    copy.expect_all_found();
}

// Erasing members from a table whose arrays are mappings of their own: the owners' purge at the
// same capacity finds its arrays readied by the erases before it and drains like a growth, with
// every member found meanwhile; a copy made half-way drains on its own.
TYPED_TEST(MemberIndexDrainTest, ErasesReadyThePurgeThatFollows) {
    using I = TypeParam;
    Fixture<I> f;
    f.grow_to_bytes(detail::kTableArrayMappedBytes);
    f.fill_to_growth();
    const std::uint64_t capacity = f.index.capacity;
    std::mt19937_64 rng(7);
    typename Fixture<I>::Upkeep purge;
    while (purge.rebuilt_to == 0) {
        const std::string victim = f.storage.names[rng() % f.storage.names.size()];
        purge = f.erase_with_upkeep(victim);
        if (f.index.size % 4096 == 0) {
            ASSERT_NO_FATAL_FAILURE(f.expect_sample_found(rng, 64));
        }
    }
    EXPECT_EQ(purge.rebuilt_to, capacity);
    EXPECT_TRUE(purge.readied) << "the purge made its arrays at once";
    ASSERT_TRUE(f.index.draining());
    EXPECT_EQ(f.index.capacity, capacity);
    EXPECT_EQ(f.index.tombstones, 0u);
    EXPECT_EQ(f.index.prepared_capacity(), 0u) << "the purge did not take the readied arrays";
    f.index.check_invariants();
    f.expect_all_found();

    // Half-way through the purge's drain: a copy drains to the end by itself.
    while (f.index.draining_live() > f.index.size / 2) {
        f.storage.views = 0;
        ASSERT_EQ(f.erase_with_upkeep(f.storage.names[rng() % f.storage.names.size()]).rebuilt_to, 0u);
        ASSERT_LE(f.storage.views, 2 * I::kEraseDrainSlots) << "an erase moved too much";
    }
    {
        Fixture<I> mid;
        mid.storage.names = f.storage.names;
        mid.index = f.index;
        mid.index.storage = &mid.storage;
        mid.index.check_invariants();
        while (mid.index.draining()) mid.add("m" + std::to_string(mid.storage.names.size()));
        mid.index.check_invariants();
        mid.expect_all_found();
    }
    EXPECT_TRUE(f.index.draining());
    while (f.index.draining()) ASSERT_EQ(f.erase_with_upkeep(f.storage.names.back()).rebuilt_to, 0u);
    f.index.check_invariants();
    f.expect_all_found();
}

// Insertions and erases that leave more tombstones than fresh slots as the table nears its load
// limit: the rebuild at the same capacity that the next insertion runs takes readied arrays,
// whether the churn starts right after the growth's drain or only once the next growth's arrays
// are readied in full.
TYPED_TEST(MemberIndexDrainTest, ChurnReadiesTheSameCapacityRebuild) {
    using I = TypeParam;
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "churn after the growth is readied" : "churn after the drain");
        Fixture<I> f;
        f.grow_to_bytes(detail::kTableArrayMappedBytes);
        const std::uint64_t capacity = f.index.capacity;
        if (late) {
            while (f.index.prepared_capacity() <= capacity) f.add("p" + std::to_string(f.storage.names.size()));
        }
        std::mt19937_64 rng(11);
        bool readied = false;
        for (std::uint64_t i = 0; !f.index.draining(); ++i) {
            // Rebuilds at the same capacity are the only ones churn at this size can start.
            if (f.index.size + f.index.tombstones + 1 > I::load_limit(capacity)) {
                readied = f.index.prepared_capacity() == capacity;
            }
            f.add("c" + std::to_string(i));
            if (i % 2 == 1) {
                ASSERT_NO_FATAL_FAILURE(f.erase(f.storage.names[rng() % f.storage.names.size()]));
            }
            ASSERT_EQ(f.index.capacity, capacity) << "the churn grew the table";
        }
        EXPECT_TRUE(readied) << "nothing readied for the rebuild";
        EXPECT_EQ(f.index.draining_capacity(), capacity);
        EXPECT_EQ(f.index.prepared_capacity(), 0u);
        f.index.check_invariants();
        f.expect_all_found();
    }
}

// A set drained to a fraction of a large table: the owners' shrink finds its arrays readied as
// well, and each erase moves a bounded number of slots of the old table.
TEST(MemberIndexShrinkTest, ErasesReadyTheShrinkThatFollows) {
    Fixture<Index> f;
    // A quarter of the table is a mapping of its own.
    f.grow_to_bytes(4 * detail::kTableArrayMappedBytes + (64u << 10));
    f.fill_to_growth();
    const std::uint64_t capacity = f.index.capacity;
    std::mt19937_64 rng(5);
    std::vector<typename Fixture<Index>::Upkeep> rebuilds;
    std::uint64_t most_views = 0;
    while (f.index.capacity == capacity) {
        f.storage.views = 0;
        const auto u = f.erase_with_upkeep(f.storage.names[rng() % f.storage.names.size()]);
        if (u.rebuilt_to != 0) rebuilds.push_back(u);
        if (u.rebuilt_to == 0) most_views = std::max(most_views, f.storage.views);
    }
    ASSERT_EQ(rebuilds.size(), 2u) << "expected the purge, then the shrink";
    EXPECT_EQ(rebuilds[0].rebuilt_to, capacity);
    EXPECT_EQ(rebuilds[1].rebuilt_to, Index::shrunk_capacity(capacity / 4 - 1));
    EXPECT_TRUE(rebuilds[0].readied) << "the purge made its arrays at once";
    EXPECT_TRUE(rebuilds[1].readied) << "the shrink made its arrays at once";
    EXPECT_LE(most_views, 2 * Index::kEraseDrainSlots + 4);
    ASSERT_TRUE(f.index.draining());
    f.index.check_invariants();
    f.expect_all_found();
    while (f.index.draining()) f.erase_with_upkeep(f.storage.names[rng() % f.storage.names.size()]);
    f.index.check_invariants();
    f.expect_all_found();
}

// Erases (with the owners' upkeep) until the shrink to the tightest capacity has happened.
template <class I>
void erase_until_shrunk(Fixture<I>& f, std::mt19937_64& rng) {
    const std::uint64_t before = f.index.capacity;
    while (f.index.capacity >= before) {
        f.erase_with_upkeep(f.storage.names[rng() % f.storage.names.size()]);
        if (f.storage.names.size() % 1024 == 0) {
            ASSERT_NO_THROW(f.index.check_invariants());
        }
    }
    ASSERT_TRUE(f.index.draining());
    ASSERT_EQ(f.index.capacity, I::shrunk_capacity(f.index.size));
}

// The owners shrink a table to the tightest capacity once it is less than a quarter full, which
// leaves next to no free room: the insertions that follow soon need a growth while the shrink's
// drain still runs. Neither they nor that growth may move the old tables at once: each insertion
// moves a bounded number of slots (the growth drains the old tables straight into the grown
// one), every member stays found, and the drains end before the grown table fills.
TYPED_TEST(MemberIndexDrainTest, ShrinkThenInsertionsMoveBoundedSteps) {
    using I = TypeParam;
    for (const auto mode : {I::Growth::one_step, I::Growth::until_fits}) {
        SCOPED_TRACE(mode == I::Growth::one_step ? "one step" : "until fits");
        Fixture<I> f;
        while (f.index.capacity < 4 * I::kIncrementalSlots || f.index.draining())
            f.add("p" + std::to_string(f.storage.names.size()));
        std::mt19937_64 rng(13);
        ASSERT_NO_FATAL_FAILURE(erase_until_shrunk(f, rng));
        f.index.check_invariants();
        const std::uint64_t shrunk = f.index.capacity;
        const std::uint64_t members = f.index.size;

        std::uint64_t most_views = 0;
        bool grew_while_draining = false;
        std::uint64_t insertions = 0;
        while (f.index.draining()) {
            f.storage.views = 0;
            f.add("s" + std::to_string(insertions++), mode);
            most_views = std::max(most_views, f.storage.views);
            // The grown table holds the shrunk one queued behind the draining one.
            if (f.index.queued_capacity() != 0 && !grew_while_draining) {
                grew_while_draining = true;
                EXPECT_GT(f.index.capacity, shrunk);
                // A copy drains all three tables on its own; a rebuild at once takes every member.
                Fixture<I> copy;
                copy.storage.names = f.storage.names;
                copy.index = f.index;
                copy.index.storage = &copy.storage;
                copy.index.check_invariants();
                while (copy.index.draining()) copy.add("c" + std::to_string(copy.storage.names.size()));
                copy.index.check_invariants();
                copy.expect_all_found();
                I rebuilt = f.index;
                rebuilt.rehash(rebuilt.capacity);
                EXPECT_FALSE(rebuilt.draining());
                EXPECT_EQ(rebuilt.size, f.index.size);
                rebuilt.check_invariants();
                EXPECT_TRUE(f.index.draining());
            }
            if (insertions % 8 == 0) {
                ASSERT_NO_THROW(f.index.check_invariants()) << insertions;
            }
        }
        EXPECT_TRUE(grew_while_draining) << "the shrink's drain ended before its room ran out";
        EXPECT_LE(most_views, 2 * I::kEraseDrainSlots) << "an insertion moved too much at once";
        EXPECT_LE(f.index.size + f.index.tombstones, I::load_limit(f.index.capacity));
        EXPECT_EQ(f.index.size, members + insertions);
        EXPECT_EQ(f.index.queued_capacity(), 0u);
        f.index.check_invariants();
        f.expect_all_found();
    }
}

// Random finds, find-or-inserts, insertions, erases and id rewrites against a model, from the
// shrink through the growth it leads to until both drains are over; the invariants are checked
// after every step, and slots of both old tables are found and erased on the way.
TYPED_TEST(MemberIndexDrainTest, ShrinkAndRegrowAgainstModel) {
    using I = TypeParam;
    for (std::uint64_t seed : {21u, 22u}) {
        SCOPED_TRACE(seed);
        Fixture<I> f;
        while (f.index.capacity < 4 * I::kIncrementalSlots || f.index.draining())
            f.add("p" + std::to_string(f.storage.names.size()));
        std::mt19937_64 rng(seed);
        ASSERT_NO_FATAL_FAILURE(erase_until_shrunk(f, rng));
        std::unordered_map<std::string, std::uint64_t> model;
        for (std::uint64_t id = 0; id < f.storage.names.size(); ++id) model[f.storage.names[id]] = id;
        bool found_draining = false, found_queued = false, erased_queued = false;
        std::uint64_t fresh = 0;
        for (int step = 0; f.index.draining() && step < 50000; ++step) {
            const int roll = static_cast<int>(rng() % 10);
            const std::string existing = f.storage.names[rng() % f.storage.names.size()];
            auto note = [&](std::uint64_t slot) {
                found_draining |= (slot & I::kDrainingSlot) != 0;
                found_queued |= (slot & I::kQueuedSlot) != 0;
            };
            if (roll < 6) {  // find-or-insert, mostly of new members
                const std::string name = roll < 5 ? "n" + std::to_string(fresh++) : existing;
                const std::uint32_t h = h32_of(name);
                auto [slot, found] = f.index.find_or_insert_index_with_hash(name, h);
                ASSERT_EQ(found, model.count(name) == 1) << name;
                if (found) {
                    note(slot);
                    ASSERT_EQ(f.index.meta_at(slot).value(), model[name]);
                    continue;
                }
                if (slot == I::kNone || f.index.size + f.index.tombstones + 1 > I::load_limit(f.index.capacity)) {
                    f.index.make_room_for_one(I::Growth::one_step);
                    slot = f.index.find_insert_index(h);
                }
                ASSERT_NE(slot, I::kNone);
                ASSERT_EQ(slot & (I::kDrainingSlot | I::kQueuedSlot), 0u);
                f.storage.names.push_back(name);
                typename std::remove_reference_t<decltype(f.index.metas)>::value_type meta;
                meta.set(f.storage.names.size() - 1);
                f.index.commit_slot(slot, meta, h);
                model[name] = f.storage.names.size() - 1;
            } else if (roll < 8) {  // erase, the last member moved into the freed id, then a drain step
                const std::uint64_t slot = f.index.find_index(existing);
                erased_queued |= (slot & I::kQueuedSlot) != 0;
                const std::string last = f.storage.names.back();
                ASSERT_NO_FATAL_FAILURE(f.erase(existing));
                f.index.after_erase();
                const std::uint64_t id = model[existing];
                model.erase(existing);
                if (last != existing) model[last] = id;
            } else {  // lookup by bytes and by meta
                const std::uint64_t slot = f.index.find_index(existing);
                ASSERT_NE(slot, I::kNone);
                note(slot);
                ASSERT_EQ(f.index.meta_at(slot).value(), model[existing]);
                typename std::remove_reference_t<decltype(f.index.metas)>::value_type meta;
                meta.set(model[existing]);
                ASSERT_EQ(f.index.find_index_of_meta(h32_of(existing), meta), slot);
            }
            ASSERT_EQ(f.index.size, model.size());
            ASSERT_NO_THROW(f.index.check_invariants()) << step;
        }
        EXPECT_FALSE(f.index.draining());
        EXPECT_TRUE(found_draining);
        EXPECT_TRUE(found_queued);
        EXPECT_TRUE(erased_queued);
        f.index.check_invariants();
        f.expect_all_found();
    }
}

// The growth that comes while a shrink drains charges the whole grown arrays (the two old
// tables stay until drained); a refused charge leaves both tables as they were.
TYPED_TEST(MemberIndexDrainTest, GrowthWhileDrainingChargesItsArraysOrChangesNothing) {
    using I = TypeParam;
    constexpr std::uint64_t kMeta = kMetaBytes<I>;
    Fixture<I> f;
    while (f.index.capacity < 4 * I::kIncrementalSlots || f.index.draining())
        f.add("p" + std::to_string(f.storage.names.size()));
    std::mt19937_64 rng(5);
    ASSERT_NO_FATAL_FAILURE(erase_until_shrunk(f, rng));
    // Fill the shrunk table's room without its growth.
    while (f.index.size + f.index.tombstones + 1 <= I::load_limit(f.index.capacity))
        f.add("r" + std::to_string(f.storage.names.size()));
    ASSERT_TRUE(f.index.draining());
    const std::uint64_t capacity = f.index.capacity;
    const std::uint64_t draining_capacity = f.index.draining_capacity();
    const std::uint64_t draining_live = f.index.draining_live();
    const std::uint64_t size = f.index.size;
    const std::uint64_t bytes = f.index.allocated_bytes();
    {
        ScopedBudget tight(1u << 30, (1u << 30) - 64);
        EXPECT_THROW(f.index.make_room_for_one(I::Growth::one_step), MaxMemoryExceeded);
        EXPECT_EQ(f.index.capacity, capacity);
        EXPECT_EQ(f.index.draining_capacity(), draining_capacity);
        EXPECT_EQ(f.index.draining_live(), draining_live);
        EXPECT_EQ(f.index.queued_capacity(), 0u);
        EXPECT_EQ(f.index.size, size);
        EXPECT_EQ(f.index.allocated_bytes(), bytes);
        f.index.check_invariants();
        f.expect_all_found();
    }
    {
        ScopedBudget roomy(1u << 30, 0);
        f.add("charged");
        ASSERT_EQ(f.index.queued_capacity(), capacity);
        EXPECT_GT(f.index.capacity, capacity);
        EXPECT_EQ(roomy.reserved(), f.index.capacity * (kMeta + 1) + 16);
    }
    EXPECT_GE(f.index.allocated_bytes(), bytes + f.index.capacity * (kMeta + 1) + 16);
    f.index.check_invariants();
    while (f.index.draining()) f.add("y" + std::to_string(f.storage.names.size()));
    EXPECT_EQ(f.index.allocated_bytes(), f.index.control.capacity() + f.index.metas.capacity() * kMeta);
    f.index.check_invariants();
    f.expect_all_found();
}

// A rebuild that does not grow the table (a purge, a shrink) charges what an at-once rebuild
// charges, nothing, so a full ceiling does not keep tombstones; a growth is still refused.
TYPED_TEST(MemberIndexDrainTest, RebuildsThatDoNotGrowAreNotRefusedByAFullCeiling) {
    using I = TypeParam;
    struct Case {
        const char* name;
        bool readied;  // large enough that its arrays are readied ahead
    };
    for (const Case c : {Case{"heap arrays", false}, Case{"readied mappings", true}}) {
        SCOPED_TRACE(c.name);
        Fixture<I> f;
        if (c.readied) f.grow_to_bytes(detail::kTableArrayMappedBytes);
        f.fill_to_growth();
        std::mt19937_64 rng(3);
        // Tombstones up to the owners' purge point, without their upkeep.
        while (f.index.tombstones + 2 < f.index.size) {
            ASSERT_NO_FATAL_FAILURE(f.erase(f.storage.names[rng() % f.storage.names.size()]));
            f.index.after_erase();
        }
        const std::uint64_t capacity = f.index.capacity;
        if (c.readied) {
            EXPECT_EQ(f.index.prepared_capacity(), capacity);
        }
        ScopedBudget full(1u << 30, 1u << 30);
        I grown = f.index;
        EXPECT_THROW(grown.grow_to(capacity + 16), MaxMemoryExceeded);
        EXPECT_FALSE(grown.draining());
        I shrunk = f.index;
        EXPECT_NO_THROW(shrunk.grow_to(I::shrunk_capacity(shrunk.size)));
        EXPECT_TRUE(shrunk.draining());
        shrunk.check_invariants();
        EXPECT_NO_THROW(f.index.grow_to(capacity));
        EXPECT_TRUE(f.index.draining());
        EXPECT_EQ(f.index.tombstones, 0u);
        EXPECT_EQ(full.reserved(), 0u);
        f.index.check_invariants();
        f.expect_all_found();
    }
}

// The loop's idle steps drain every listed index (copies included) a bounded number of slots
// at a time, until none is left; a moved index stays listed under its new place, and one that
// is destroyed mid-drain leaves the list.
TYPED_TEST(MemberIndexDrainTest, IdleStepsDrainEveryListedIndex) {
    using I = TypeParam;
    detail::drain_idle_member_indexes(~std::uint64_t{0});
    ASSERT_FALSE(detail::member_indexes_draining());
    Fixture<I> f;
    f.fill_to_growth();
    f.add("x0");
    ASSERT_TRUE(f.index.draining());
    EXPECT_TRUE(detail::member_indexes_draining());
    {
        I doomed = f.index;  // destroyed while it drains
        I copy = f.index;
        I moved = std::move(copy);
        EXPECT_TRUE(moved.draining());
        moved.check_invariants();
    }
    I copy = f.index;
    I target;
    target = std::move(copy);
    target.check_invariants();
    const std::uint64_t slots = f.index.draining_capacity() + target.draining_capacity();
    std::uint64_t steps = 0;
    while (detail::member_indexes_draining()) {
        f.storage.views = 0;
        detail::drain_idle_member_indexes(256);
        ASSERT_LE(f.storage.views, 256u);
        ASSERT_LE(++steps, slots) << "no progress";
    }
    EXPECT_GE(steps, slots / 256);
    EXPECT_FALSE(f.index.draining());
    EXPECT_FALSE(target.draining());
    f.index.check_invariants();
    target.check_invariants();
    f.expect_all_found();
    for (const auto& name : f.storage.names) ASSERT_NE(target.find_index(name), I::kNone) << name;
}

}  // namespace
}  // namespace skelda::core
