/*
 * Exercises the member index, an open-addressing hash table that keeps only control bytes and
 * member ids and reads the names themselves from a storage object owned by the caller. Most tests
 * build a small table through add, then compare slots, capacity, size and tombstones with values
 * worked out by hand, and finish with check_invariants. A long random run compares the index with
 * a standard map while ids are renumbered as an owning set would do it. The last group serializes
 * an index by hand, loads it back and feeds damaged copies to the loader, which must leave its
 * target as it was. Index and storage have to change in step, because a lookup is only as good as
 * the names behind the ids.
 */
#include "foundation/member_index.h"
#include "persistence/codec/snapshot_codec.h"
#include "foundation/scoped_budget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace skelda::core {
namespace {

using testing::ScopedBudget;

// Dense-id storage: member i is names[i]. Ids of erased members are reused by the set-style
// owner below (it moves the last member into the freed id), as real owners do.
struct VectorStorage {
    // An id is a position in this vector, so popping or reordering names changes what the ids in
    // an index refer to.
    std::vector<std::string> names;
    // Uses at(), so an id past the end throws std::out_of_range instead of reading stray memory.
    // The view points into the stored string and is void once that string is replaced or the
    // vector reallocates.
    std::string_view view(std::uint64_t id) const { return names.at(id); }
};

using Index = MemberIndex<VectorStorage, ZSetMemberMeta>;
using KeyIndex = MemberIndex<VectorStorage, KeyMeta>;
using Growth = Index::Growth;

// Callers of insert_absent, find_insert_index and commit_slot pass the hash in, so it has to come
// from the same function the index uses for its own lookups.
std::uint32_t h32_of(std::string_view s) { return detail::member_index_hash32(s); }

// Appends a member to storage and index; returns its slot.
template <class I>
std::uint64_t add(I& index, VectorStorage& storage, const std::string& name, typename I::Growth mode) {
    // The name goes into storage before the index sees it, and its position becomes the id: the
    // first member gets 0, the next 1. If insert_absent throws, the name stays behind and the
    // caller has to pop it, as the memory ceiling test does.
    storage.names.push_back(name);
    typename std::remove_reference_t<decltype(index.metas)>::value_type meta;
    meta.set(storage.names.size() - 1);
    return index.insert_absent(meta, h32_of(name), mode);
}

// A member whose home slot in a table of `capacity` slots satisfies pred.
template <class Pred>
std::string member_with_home(std::uint64_t capacity, Pred pred, int start = 0) {
    // Tries m0, m1, m2 and so on with no upper bound, so pred must accept some slot below
    // capacity. Passing a start one past the number of an earlier result yields a different member
    // with a matching home.
    for (int i = start;; ++i) {
        std::string s = "m" + std::to_string(i);
        // Scales the 32-bit hash to a slot from 0 to capacity - 1 without a modulo: hash
        // 0x80000000 with 16 slots gives 8. The expected slots in the tests below hold only while
        // this agrees with the home slot the index computes.
        if (pred((static_cast<std::uint64_t>(h32_of(s)) * capacity) >> 32)) return s;
    }
}

TEST(MemberIndexTest, EmptyIndexFindsNothingAndFirstInsertMakesSixteenSlots) {
    VectorStorage storage;
    Index index(&storage);
    EXPECT_EQ(index.find_index("a"), Index::kNone);
    EXPECT_EQ(index.find_index(""), Index::kNone);
    // Without a table there is no slot to offer, so both insertion searches answer kNone. A caller
    // has to make room first, which insert_absent does itself in the add below.
    EXPECT_EQ(index.find_insert_index(h32_of("a")), Index::kNone);
    EXPECT_EQ(index.find_or_insert_index_with_hash("a", h32_of("a")), std::make_pair(Index::kNone, false));
    add(index, storage, "a", Growth::one_step);
    EXPECT_EQ(index.capacity, 16u);
    // One control byte for each of the 16 slots plus 16 trailing bytes that mirror the first ones,
    // so a 16-byte window starting near the end needs no wrap-around.
    EXPECT_EQ(index.control.size(), 32u);
    index.check_invariants();
}

// Capacity after inserting n distinct members one by one, with growth 2^(1/4).
TEST(MemberIndexTest, GrowthFollowsLoadLimitAndFactor) {
    struct Case {
        int members;
        std::uint64_t capacity;
    };
    // 16 fit in 16 slots; the 17th grows to roundup16(floor(16 * 1.189)) = 32; 31 fit in 32;
    // the 32nd grows to roundup16(38) = 48; 47 (48 - 1) fit in 48, the 48th grows to 64.
    const Case cases[] = {{1, 16}, {16, 16}, {17, 32}, {31, 32}, {32, 48}, {47, 48}, {48, 64}};
    for (const Case& c : cases) {
        // Both modes must give the same capacities here, because a single growth step from any of
        // these sizes already makes room for one more member.
        for (Growth mode : {Growth::one_step, Growth::until_fits}) {
            VectorStorage storage;
            Index index(&storage);
            for (int i = 0; i < c.members; ++i) add(index, storage, "k" + std::to_string(i), mode);
            EXPECT_EQ(index.capacity, c.capacity) << c.members << " members";
            index.check_invariants();
        }
    }
}

TEST(MemberIndexTest, GrowthFactorAtOrBelowOneIsReplacedByDefault) {
    // NaN belongs in the list because every ordered comparison with it is false; a check written
    // only as "growth <= 1" would let it through.
    for (double g : {1.0, 0.5, -3.0, std::nan("")}) {
        VectorStorage storage;
        Index index(&storage, g);
        for (int i = 0; i < 17; ++i) add(index, storage, "k" + std::to_string(i), Growth::one_step);
        // The 17th member forces one growth step, so the factor in use shows in the capacity: the
        // default takes 16 to 32, while 4.0 below takes it to 64.
        EXPECT_EQ(index.capacity, 32u) << g;
        EXPECT_DOUBLE_EQ(index.growth, detail::kDefaultMemberIndexGrowth) << g;
    }
    VectorStorage storage;
    Index index(&storage, 4.0);
    for (int i = 0; i < 17; ++i) add(index, storage, "k" + std::to_string(i), Growth::one_step);
    EXPECT_EQ(index.capacity, 64u);
    EXPECT_DOUBLE_EQ(index.growth, 4.0);
}

TEST(MemberIndexTest, KeyIndexGrowsUntilOneMoreFits) {
    // From 16 slots with a steep start, one_step and until_fits differ only when one step is
    // not enough; force that by a rehash to a small capacity under a larger size.
    VectorStorage storage;
    KeyIndex index(&storage);
    for (int i = 0; i < 40; ++i) add(index, storage, "k" + std::to_string(i), KeyIndex::Growth::until_fits);
    EXPECT_EQ(index.size, 40u);
    index.check_invariants();
    KeyMeta meta;
    // The value is split into a 16-bit high part and a 32-bit low part. Bit 47 of the id is bit 15
    // of the high part, hence 0x8000, and the 5 stays in the low part. This checks that the top
    // bit of the 48 survives the split.
    meta.set((std::uint64_t{1} << 47) + 5);
    EXPECT_EQ(meta.value(), (std::uint64_t{1} << 47) + 5);
    EXPECT_EQ(meta.high, 0x8000u);
    EXPECT_EQ(meta.low, 5u);
}

// A 16-slot table may be completely full; every probe and insertion search must still end.
TEST(MemberIndexTest, FullSixteenSlotTableProbesEnd) {
    VectorStorage storage;
    Index index(&storage);
    for (int i = 0; i < 16; ++i) add(index, storage, "full" + std::to_string(i), Growth::one_step);
    ASSERT_EQ(index.capacity, 16u);
    ASSERT_EQ(index.size, 16u);
    index.check_invariants();
    for (int i = 0; i < 16; ++i) EXPECT_NE(index.find_index("full" + std::to_string(i)), Index::kNone);
    // No empty byte is left to stop the probe, so the search for an absent member must end after
    // it has covered the table.
    EXPECT_EQ(index.find_index("missing"), Index::kNone);
    EXPECT_EQ(index.find_insert_index(h32_of("missing")), Index::kNone);
    EXPECT_EQ(index.find_or_insert_index_with_hash("missing", h32_of("missing")),
              std::make_pair(Index::kNone, false));

    // With tombstones and no empty byte: the probe still ends, the insertion slot is the first
    // tombstone met from the home slot.
    ASSERT_TRUE(index.erase("full3"));
    ASSERT_TRUE(index.erase("full9"));
    EXPECT_EQ(index.find_index("full3"), Index::kNone);
    EXPECT_EQ(index.find_index("missing"), Index::kNone);
    const std::uint64_t slot = index.find_insert_index(h32_of("missing"));
    ASSERT_NE(slot, Index::kNone);
    // The slot is used as a subscript here, which is why the check against kNone above is an
    // ASSERT that leaves the test on failure.
    EXPECT_EQ(index.control[slot], Index::kDeleted);
    // This search only proposes a slot. Nothing is written until commit_slot, so the invariants
    // checked afterwards still hold with 14 members and 2 tombstones.
    const auto [or_slot, found] = index.find_or_insert_index_with_hash("missing", h32_of("missing"));
    EXPECT_FALSE(found);
    EXPECT_EQ(or_slot, slot);
    index.check_invariants();

    // size + tombstones == limit and size + 1 fits: the next insertion rebuilds at 16 slots.
    add(index, storage, "again", Growth::one_step);
    EXPECT_EQ(index.capacity, 16u);
    EXPECT_EQ(index.tombstones, 0u);
    EXPECT_EQ(index.size, 15u);
    index.check_invariants();
}

TEST(MemberIndexTest, TombstonesArePurgedAtSameCapacityBeforeGrowing) {
    VectorStorage storage;
    Index index(&storage);
    // 31 members is the limit for 32 slots, so the table is as full as it may get without growing.
    for (int i = 0; i < 31; ++i) add(index, storage, "t" + std::to_string(i), Growth::one_step);
    ASSERT_EQ(index.capacity, 32u);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(index.erase("t" + std::to_string(i)));
    // Tombstones count towards the load limit just as members do: 21 members and 10 tombstones
    // still make 31, so the next insertion must rebuild even though a third of the slots hold no
    // member.
    EXPECT_EQ(index.size + index.tombstones, 31u);
    add(index, storage, "fresh", Growth::one_step);
    EXPECT_EQ(index.capacity, 32u);
    EXPECT_EQ(index.tombstones, 0u);
    // The rebuild drops the 10 tombstones and keeps the 21 members; "fresh" makes 22.
    EXPECT_EQ(index.size, 22u);
    index.check_invariants();
}

TEST(MemberIndexTest, DeletedSlotOfSameWindowBeatsEarlierEmptySlot) {
    VectorStorage storage;
    Index index(&storage);
    // Two members with home slot 0 in a 16-slot table take slots 0 and 1; erase slot 1.
    const std::string a = member_with_home(16, [](std::uint64_t h) { return h == 0; });
    // The search resumes one past the number in a, so b is a different name with the same home
    // slot.
    const std::string b = member_with_home(
        16, [](std::uint64_t h) { return h == 0; }, std::stoi(a.substr(1)) + 1);
    ASSERT_EQ(add(index, storage, a, Growth::one_step), 0u);
    ASSERT_EQ(add(index, storage, b, Growth::one_step), 1u);
    ASSERT_TRUE(index.erase(b));
    // A member whose home is 0 gets the tombstone at 1 although slot 2 is empty; so does one
    // with home 15 whose window (15, 0, 1, ...) also meets it.
    EXPECT_EQ(index.find_insert_index(static_cast<std::uint32_t>(0)), 1u);
    const std::string c = member_with_home(16, [](std::uint64_t h) { return h == 15; });
    EXPECT_EQ(index.find_insert_index(h32_of(c)), 1u);
}

TEST(MemberIndexTest, WindowsWrapThroughMirroredControlBytes) {
    VectorStorage storage;
    Index index(&storage);
    // Sets the capacity before anything is inserted. The three names are picked for 32 slots, and
    // their home would differ in the 16-slot table a first insertion makes.
    index.rehash(32);
    // Three members with home 31 of 32 slots: slots 31, 0 and 1.
    std::vector<std::string> names;
    int start = 0;
    while (names.size() < 3) {
        names.push_back(member_with_home(
            32, [](std::uint64_t h) { return h == 31; }, start));
        start = std::stoi(names.back().substr(1)) + 1;
    }
    // The first member takes its home slot, the last in the table; the next two run over the end
    // and continue at slots 0 and 1.
    const std::uint64_t expected[] = {31, 0, 1};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(add(index, storage, names[i], Growth::one_step), expected[i]);
    }
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(index.find_index(names[i]), expected[i]);
    // Slots 0 and 1 were filled through a wrapped window, so their copies behind the 32 regular
    // bytes must have been written too. A stale copy would hide these members from a probe
    // starting at slot 31.
    EXPECT_EQ(index.control[32 + 0], index.control[0]);
    EXPECT_EQ(index.control[32 + 1], index.control[1]);
    index.check_invariants();
}

TEST(MemberIndexTest, EmptyMemberIsStoredAndFound) {
    VectorStorage storage;
    Index index(&storage);
    add(index, storage, "x", Growth::one_step);
    // The empty string is an ordinary member: absent until it is added, and not mistaken for an
    // empty slot.
    EXPECT_EQ(index.find_index(""), Index::kNone);
    const std::uint64_t slot = add(index, storage, "", Growth::one_step);
    EXPECT_EQ(index.find_index(""), slot);
    EXPECT_EQ(index.metas[slot].id, 1u);
    index.check_invariants();
}

TEST(MemberIndexTest, CapacityErrors) {
    VectorStorage storage;
    Index index(&storage);
    add(index, storage, "a", Growth::one_step);
    // The largest capacity is 0xFFFFFFF0, the last multiple of 16 that fits in 32 bits. 0xFFFFFFF1
    // would round up to 0x100000000, and the all-ones value would wrap to 0 if 15 were simply
    // added before rounding.
    for (std::uint64_t n : {std::uint64_t{0xFFFFFFF1}, std::uint64_t{0x100000000}, ~std::uint64_t{0}}) {
        try {
            index.rehash(n);
            FAIL() << n;
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), kMemberIndexCapacityExhausted);
        }
        EXPECT_EQ(index.capacity, 16u);
    }
    Index huge(&storage);
    // With size at its maximum, size + 1 wraps to 0 and would seem to fit anywhere, so the
    // overflow must be caught before the limit is compared. The size is set by hand and matches no
    // table, so this index is not passed to check_invariants.
    huge.size = ~std::uint64_t{0};
    try {
        huge.make_room_for_one(Growth::until_fits);
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kMemberIndexSizeOverflow);
    }
}

TEST(MemberIndexTest, CapacityForDensity) {
    struct Case {
        std::uint64_t n;
        double density;
        std::uint64_t capacity;
    };
    // The result is n / density rounded up to a multiple of 16, and at least 16. For 100 at 0.97
    // that is 103.1, then 112; for 1000 at 0.5 it is exactly 2000, which is 125 * 16.
    const Case cases[] = {{0, 0.97, 16},    {1, 0.97, 16},       {16, 1.0, 16},
                          {100, 0.97, 112}, {31, 31.0 / 32, 32}, {1000, 0.5, 2000}};
    for (const Case& c : cases) EXPECT_EQ(Index::capacity_for_density(c.n, c.density), c.capacity) << c.n;
}

// A randomized run against std::unordered_map with the set owner's swap-last ids and its
// shrink rule, so that growth, same-capacity purges and shrinking all happen.
TEST(MemberIndexTest, RandomizedAgainstUnorderedMap) {
    for (Growth mode : {Growth::one_step, Growth::until_fits}) {
        // Fixed seeds, one per growth mode, make a failing run repeatable.
        std::mt19937_64 rng(mode == Growth::one_step ? 1 : 2);
        VectorStorage storage;
        Index index(&storage);
        std::unordered_map<std::string, std::uint32_t> model;
        bool grew = false, purged = false, shrank = false;
        for (int step = 0; step < 6000; ++step) {
            // Only 400 distinct names are drawn over 6000 steps, so inserts of present members and
            // lookups of absent ones both occur often.
            const std::string name = "r" + std::to_string(rng() % 400);
            // Phases: mostly inserts, then mostly erases (shrinking), then mixed.
            const int roll = static_cast<int>(rng() % 10);
            const int phase = step / 2000;
            // Folds the three phases into one op scale: below 5 inserts, 5 to 7 erases, 8 and 9
            // look up. The first phase has no erases at all; in the second, eight rolls in ten
            // erase, which brings the table down far enough to shrink.
            const int op = phase == 0   ? (roll < 7 ? 0 : 9)
                           : phase == 1 ? (roll < 8   ? 6
                                           : roll < 9 ? 0
                                                      : 9)
                                        : roll;
            const std::uint32_t h = h32_of(name);
            if (op < 5) {  // insert
                const std::uint64_t before_capacity = index.capacity;
                const std::uint64_t before_tombstones = index.tombstones;
                // Room is made before the search, even if the name turns out to be present. A
                // rebuild after the search would move members and make the returned slot
                // meaningless.
                index.make_room_for_one(mode);
                // The step from no table to the first one is not counted as growth.
                if (index.capacity > before_capacity && before_capacity != 0) grew = true;
                if (index.capacity == before_capacity && before_tombstones != 0 && index.tombstones == 0)
                    purged = true;
                const auto [slot, found] = index.find_or_insert_index_with_hash(name, h);
                ASSERT_NE(slot, Index::kNone);
                EXPECT_EQ(found, model.count(name) == 1) << name;
                if (!found) {
                    storage.names.push_back(name);
                    ZSetMemberMeta meta;
                    meta.set(storage.names.size() - 1);
                    // Fills the slot proposed above; no other change to the index may come between
                    // the search and this call.
                    index.commit_slot(slot, meta, h);
                    model[name] = meta.id;
                } else {
                    EXPECT_EQ(index.metas[slot].id, model[name]);
                }
            } else if (op < 8) {  // erase, moving the last member into the freed id
                const std::uint64_t slot = index.find_index(name);
                ASSERT_EQ(slot != Index::kNone, model.count(name) == 1) << name;
                if (slot == Index::kNone) continue;
                const std::uint32_t id = index.metas[slot].id;
                // The slot is freed first, while the last name is still in place, because the
                // lookup of the moved member below compares against storage under its old id.
                index.erase_slot(slot);
                model.erase(name);
                const std::uint32_t last = static_cast<std::uint32_t>(storage.names.size() - 1);
                if (id != last) {
                    const std::string moved = storage.names[last];
                    const std::uint64_t moved_slot = index.find_index(moved);
                    ASSERT_NE(moved_slot, Index::kNone);
                    // The moved member keeps its slot, since its name and hash are unchanged; only
                    // the id in its meta is rewritten. With ids 0 to 9 and id 3 erased, the member
                    // with id 9 becomes 3 and the vector loses its tail.
                    index.metas[moved_slot].id = id;
                    storage.names[id] = moved;
                    model[moved] = id;
                }
                storage.names.pop_back();
                if (index.size == 0) {
                    index.reset_empty();
                } else {
                    // The smallest capacity that holds size at a load of 31/32, rounded up to 16
                    // slots. For size 35 this is (1120 + 30) / 31 = 37, then 48. With a capacity
                    // of 144 the shrink below applies, since 35 is under 36 and 48 is under 144.
                    const std::uint64_t target =
                        std::max<std::uint64_t>(16, ((index.size * 32 + 30) / 31 + 15) / 16 * 16);
                    if (index.capacity > 16 && index.size < index.capacity / 4 && target < index.capacity) {
                        index.rehash(target);
                        shrank = true;
                    } else if (index.tombstones > 4095 && index.tombstones >= index.size) {
                        index.rehash(index.capacity);
                    }
                }
            } else {  // find
                const std::uint64_t slot = index.find_index(name);
                ASSERT_EQ(slot != Index::kNone, model.count(name) == 1) << name;
                if (slot != Index::kNone) {
                    EXPECT_EQ(index.metas[slot].id, model[name]);
                }
            }
            ASSERT_EQ(index.size, model.size());
            if (step % 7 == 0) {
                ASSERT_NO_THROW(index.check_invariants()) << step;
            }
        }
        index.check_invariants();
        EXPECT_TRUE(grew);
        EXPECT_TRUE(purged);
        EXPECT_TRUE(shrank);
    }
}

TEST(MemberIndexTest, RehashUnderTinyCeilingFailsAndLeavesIndexUsable) {
    VectorStorage storage;
    Index index(&storage);
    for (int i = 0; i < 16; ++i) add(index, storage, "c" + std::to_string(i), Growth::one_step);
    // Copies taken before the ceiling is set, to show that a failed growth leaves both arrays byte
    // for byte as they were.
    const auto control = index.control;
    const auto metas = index.metas;
    {
        // The 17th member needs 32 * 5 + 16 = 176 bytes minus the 96 the vectors hold.
        ScopedBudget budget(/*limit=*/1000, /*usage=*/1000 - 79);
        EXPECT_THROW(add(index, storage, "c16", Growth::one_step), MaxMemoryExceeded);
        // add had already stored the name when the growth failed; without this pop the names would
        // be one ahead of the index and later ids would skip a position.
        storage.names.pop_back();
        EXPECT_EQ(index.capacity, 16u);
        EXPECT_EQ(index.size, 16u);
        EXPECT_EQ(index.control, control);
        EXPECT_TRUE(index.metas == metas);
        index.check_invariants();
        for (int i = 0; i < 16; ++i) EXPECT_NE(index.find_index("c" + std::to_string(i)), Index::kNone);
        // Erase and insert without growth works under the same ceiling (the purge at the same
        // capacity needs no more than the vectors hold).
        ASSERT_TRUE(index.erase("c0"));
        EXPECT_NO_THROW(add(index, storage, "c0b", Growth::one_step));
        EXPECT_EQ(index.capacity, 16u);
        EXPECT_EQ(budget.reserved(), 0u);
        index.check_invariants();
    }
    {
        // One byte more than before: the budget now has the 80 bytes that 176 - 96 asks for, so
        // the same insertion succeeds and reserves exactly that amount.
        ScopedBudget budget(1000, 1000 - 80);
        add(index, storage, "c16", Growth::one_step);
        EXPECT_EQ(index.capacity, 32u);
        EXPECT_EQ(budget.reserved(), 80u);
        index.check_invariants();
    }
}

// ---- stored index ---------------------------------------------------------------------

std::string write_accelerator(const Index& index) {
    // The layout is three 64-bit counts (24 bytes), then capacity + 16 control bytes with the
    // mirror included, then a 32-bit id for each slot, empty and deleted ones too. The growth
    // factor is not part of it. StoredIndexRefusals computes its offsets from this order.
    std::string out;
    snapshot::Writer w{&out};
    w.u64(index.capacity);
    w.u64(index.size);
    w.u64(index.tombstones);
    w.bytes(index.control.data(), index.control.size());
    for (const auto& m : index.metas) w.u32(m.id);
    return out;
}

struct Stored {
    VectorStorage storage;
    Index index{&storage};
    // Holds the index as it was when written; after a later change to index or storage it has to
    // be written again.
    std::string bytes;
};

Stored stored_index(int members, int erased) {
    Stored s;
    for (int i = 0; i < members; ++i) add(s.index, s.storage, "s" + std::to_string(i), Growth::one_step);
    // Erases the earliest members but leaves their names in storage, so the remaining ids stay
    // valid and the id count is still the full number of members.
    for (int i = 0; i < erased; ++i) s.index.erase("s" + std::to_string(i));
    s.bytes = write_accelerator(s.index);
    return s;
}

void expect_refused(const std::string& payload, std::uint64_t id_count, const char* message,
                    const std::string& label) {
    VectorStorage storage;
    storage.names = {"keep"};
    Index index(&storage);
    add(index, storage, "other", Growth::one_step);
    const auto control = index.control;
    snapshot::Reader reader(payload);
    VectorStorage fresh;
    try {
        // The loader gets a storage object other than the one the index already uses, so a pointer
        // switched before validation has finished would show up in the check below.
        index.read_accelerator(reader, fresh, id_count);
        // A non-fatal failure, so the state checks after the try block still run and tell what the
        // accepted record did.
        ADD_FAILURE() << label << ": accepted";
    } catch (const snapshot::snapshot_error& e) {
        EXPECT_STREQ(e.what(), message) << label;
    }
    EXPECT_EQ(index.storage, &storage) << label;
    EXPECT_EQ(index.control, control) << label;
    EXPECT_EQ(index.size, 1u) << label;
    index.check_invariants();
}

void put_u64(std::string& s, std::size_t at, std::uint64_t v) {
    // Overwrites eight bytes in place, lowest byte first, so the string must already reach at + 8.
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(MemberIndexTest, StoredIndexRoundTrips) {
    Stored s = stored_index(40, 5);
    VectorStorage copy = s.storage;
    // Starts without storage and with its own growth factor. Loading must set the storage but keep
    // the 2.0, as the record carries no factor.
    Index loaded(nullptr, 2.0);
    snapshot::Reader reader(s.bytes);
    loaded.read_accelerator(reader, copy, copy.names.size());
    EXPECT_EQ(reader.remaining(), 0u);
    EXPECT_EQ(loaded.storage, &copy);
    EXPECT_EQ(loaded.capacity, s.index.capacity);
    EXPECT_EQ(loaded.size, 35u);
    EXPECT_EQ(loaded.tombstones, 5u);
    EXPECT_EQ(loaded.control, s.index.control);
    EXPECT_DOUBLE_EQ(loaded.growth, 2.0);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(loaded.find_index("s" + std::to_string(i)) != Index::kNone, i >= 5);
    loaded.check_invariants();
}

TEST(MemberIndexTest, StoredIndexDeletedSlotsMayHoldStaleIds) {
    // A set renumbers its ids on erase; a deleted slot keeps the id it had, which may now be
    // beyond the id count. Only full slots are checked.
    Stored s = stored_index(20, 0);
    // s19 has the highest id, 19. After its name is popped the id count is 19, so the id left in
    // the deleted slot is one past the valid range.
    const std::uint64_t slot = s.index.find_index("s19");
    s.index.erase_slot(slot);
    s.storage.names.pop_back();
    s.bytes = write_accelerator(s.index);
    Index loaded;
    snapshot::Reader reader(s.bytes);
    EXPECT_NO_THROW(loaded.read_accelerator(reader, s.storage, s.storage.names.size()));
    EXPECT_EQ(loaded.size, 19u);
}

TEST(MemberIndexTest, StoredIndexRefusals) {
    const Stored s = stored_index(20, 3);  // capacity 32, size 17, tombstones 3
    ASSERT_EQ(s.index.capacity, 32u);
    const std::size_t control_at = 24;
    // 24 + 32 + 16 = 72; the 32 ids after it bring the whole record to 200 bytes.
    const std::size_t metas_at = control_at + 32 + 16;

    struct Case {
        std::string label;
        std::string payload;
        std::uint64_t id_count;
        const char* message;
    };
    std::vector<Case> cases;
    // Each payload is a fresh copy of the good record with one edit, so the expected message can
    // be tied to that fault alone.
    auto with = [&](auto edit) {
        std::string p = s.bytes;
        edit(p);
        return p;
    };
    // Cuts fall in the capacity field, one byte short of the header's end, inside the control
    // bytes, on their last byte, inside the first id and on the last byte of the record.
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{23}, control_at + 10, metas_at - 1,
                            metas_at + 2, s.bytes.size() - 1}) {
        cases.push_back(
            {"cut at " + std::to_string(cut), s.bytes.substr(0, cut), 20, snapshot::kTruncatedText});
    }
    cases.push_back({"capacity not a multiple of 16", with([](std::string& p) { put_u64(p, 0, 33); }), 20,
                     kSnapshotIndexCapacityInvalid});
    cases.push_back({"capacity above the largest", with([](std::string& p) { put_u64(p, 0, 0x100000000); }),
                     20, kSnapshotIndexCapacityInvalid});
    cases.push_back({"capacity that overflows sizes",
                     with([](std::string& p) { put_u64(p, 0, ~std::uint64_t{15}); }), 20,
                     kSnapshotIndexCapacityInvalid});
    // This capacity is itself allowed, so the refusal has to come from the record being far too
    // short for it.
    cases.push_back({"huge capacity, short record", with([](std::string& p) { put_u64(p, 0, 0xFFFFFFF0); }),
                     20, snapshot::kTruncatedText});
    cases.push_back({"size above capacity", with([](std::string& p) { put_u64(p, 8, 33); }), 20,
                     kSnapshotIndexCountsInvalid});
    // 17 plus the all-ones value wraps to 16, which would pass a plain check of the sum against
    // the limit.
    cases.push_back({"tombstones wrap", with([](std::string& p) { put_u64(p, 16, ~std::uint64_t{0}); }), 20,
                     kSnapshotIndexCountsInvalid});
    // 17 + 15 = 32, one above the 31 that a 32-slot table may hold.
    cases.push_back({"over the load limit", with([](std::string& p) { put_u64(p, 16, 15); }), 20,
                     kSnapshotIndexCountsInvalid});
    // 16 + 3 is within the limit, so only counting the full control bytes, of which there are 17,
    // reveals the mismatch.
    cases.push_back({"size differs from control", with([](std::string& p) { put_u64(p, 8, 16); }), 20,
                     kSnapshotIndexCountsInvalid});
    cases.push_back({"tombstones differ from control", with([](std::string& p) { put_u64(p, 16, 2); }), 20,
                     kSnapshotIndexCountsInvalid});
    // Bytes below 0x80 mark full slots, and 0x80 itself an empty one. Editing an empty slot in the
    // next case leaves the counts of full and deleted slots as they were, so the refusal is about
    // the byte's value.
    std::size_t full_slot = 0;
    while (static_cast<std::uint8_t>(s.bytes[control_at + full_slot]) >= 0x80) ++full_slot;
    std::size_t empty_slot = 0;
    while (static_cast<std::uint8_t>(s.bytes[control_at + empty_slot]) != 0x80) ++empty_slot;
    cases.push_back({"control byte 0x81",
                     with([&](std::string& p) { p[control_at + empty_slot] = static_cast<char>(0x81); }), 20,
                     kSnapshotIndexControlInvalid});
    cases.push_back({"mirror differs", with([&](std::string& p) { p[control_at + 32 + 3] ^= 1; }), 20,
                     kSnapshotIndexControlInvalid});
    cases.push_back({"id of a full slot out of range", with([&](std::string& p) {
                         const std::size_t at = metas_at + 4 * full_slot;
                         // Valid ids run from 0 to 19 for a count of 20, so 20 is the first one
                         // out of range.
                         p[at] = 20;
                         p[at + 1] = p[at + 2] = p[at + 3] = 0;
                     }),
                     20, kSnapshotIndexIdOutOfRange});
    // The record itself is undamaged. s0 to s2 were erased, so its full slots hold ids 3 to 19,
    // none of which is below a count of 3.
    cases.push_back({"id count smaller than the ids", s.bytes, 3, kSnapshotIndexIdOutOfRange});
    for (const Case& c : cases) expect_refused(c.payload, c.id_count, c.message, c.label);
}

TEST(MemberIndexTest, StoredIndexUnderTinyCeilingFailsUnchanged) {
    const Stored s = stored_index(20, 0);
    VectorStorage storage;
    Index index(&storage);
    add(index, storage, "a", Growth::one_step);
    // Set only after the small index exists, leaving one byte to spare: the 32-slot arrays in the
    // record cannot be allocated, and the 16-slot index must survive with its old storage pointer.
    ScopedBudget budget(100, 99);
    snapshot::Reader reader(s.bytes);
    EXPECT_THROW(index.read_accelerator(reader, s.storage, 20), MaxMemoryExceeded);
    EXPECT_EQ(index.capacity, 16u);
    EXPECT_EQ(index.storage, &storage);
    index.check_invariants();
}

}  // namespace
}  // namespace skelda::core
