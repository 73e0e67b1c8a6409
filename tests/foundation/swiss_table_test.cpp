/*
 * Exercises SwissTable through four key kinds: packed 48-bit ids, strings, mixed integers and raw
 * integers whose bits choose their own slot. The fixed-case tests pin capacities, memory charges,
 * probe positions, refusal of memory and entry lifetimes. The differential tests run random
 * operations on a table and a std::unordered_map side by side and compare them after every step.
 * Most tests finish an operation with check_invariants, so internal damage shows up near its
 * cause. Expected capacities follow from entry size, page size, 16-slot groups and a load limit of
 * 92 percent.
 */
#include "foundation/swiss_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/memory.h"
#include "foundation/page_block.h"

namespace skelda::core {
namespace {

// A 48-bit key in six bytes, low 32 bits first, as the TTL set stores ids.
struct U48 {
    // Bytes need no alignment, so a U48 pair takes 12 bytes instead of the 16 that two padded
    // integers would take.
    unsigned char b[6];
    static U48 of(std::uint64_t v) {
        U48 u;
        // Shifting instead of copying memory gives the same byte order on any host. Bits 48 and up
        // of v are dropped.
        for (int i = 0; i < 6; ++i) u.b[i] = static_cast<unsigned char>(v >> (8 * i));
        return u;
    }
    std::uint64_t value() const { return PackedU48Hash::load(*this); }
};
// The capacity and charge figures below rest on 12-byte entries, so padding here would make them
// wrong.
static_assert(sizeof(U48) == 6);

using TtlTable = SwissTable<U48, U48, PackedU48Hash, PackedU48Eq, 16>;
using StringTable = SwissTable<std::string, double, StringTableHash, StringTableEqual, 16>;

// Small integers need mixing because the home slot comes from the top of hash * capacity: unmixed,
// 500 in a table of 1,000 slots gives 500,000 >> 64 = 0, so dense keys would all share home 0.
struct MixedIntHash {
    std::uint64_t operator()(std::int64_t k) const noexcept {
        return detail::mix_hash64(static_cast<std::uint64_t>(k));
    }
};
using IntTable = SwissTable<std::int64_t, std::int64_t, MixedIntHash, std::equal_to<std::int64_t>, 16>;

// The key is its own hash: lets a test place homes and tags exactly.
struct RawHash {
    // With no mixing, the top bits of the key decide the home slot and the low seven bits are the
    // tag.
    std::uint64_t operator()(std::uint64_t k) const noexcept { return k; }
};
using RawTable = SwissTable<std::uint64_t, int, RawHash, std::equal_to<std::uint64_t>, 16>;

// Key with home slot `home` in a table of `capacity` slots and the given tag.
std::uint64_t raw_key(std::uint64_t home, std::uint64_t capacity, std::uint64_t tag, std::uint64_t salt = 0) {
    // high64(k * capacity) == home for k in [home * 2^64 / capacity, (home + 1) * 2^64 / capacity).
    const unsigned __int128 lo = (static_cast<unsigned __int128>(home) << 64) / capacity + 1;
    // The salt sits above the tag bits, so keys with equal home and tag still differ. For example,
    // home 15, capacity 16, tag 0x2A and salt 1 give 0xF00000000000012A.
    std::uint64_t k = static_cast<std::uint64_t>(lo) + (salt << 8);
    // The tag must stay below 0x80, or it would spill into the bits above the seven cleared here.
    k = (k & ~std::uint64_t{0x7F}) | tag;
    return k;
}

// Installs a budget scope for a ceiling of `limit` bytes over zero usage.
class BudgetScope {
public:
    // The budget points at this object's own ceiling and the global points at its budget, so the
    // object must stay where it was built until its destructor runs.
    explicit BudgetScope(std::uint64_t limit) {
        ceiling_.limit = limit;
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    // Putting the previous budget back, rather than null, lets scopes nest as long as they end in
    // reverse order.
    ~BudgetScope() { detail::active_memory_budget = previous_; }
    // Net bytes charged while this scope is active; the growth test compares it with exact table
    // sizes.
    std::uint64_t reserved() const { return budget_.reserved; }

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

// The exact capacities hold only for this page size, so tests that name them skip themselves
// elsewhere.
bool four_k_pages() { return page_bytes() == 4096; }

TEST(SwissTableHashes, FunctorsGiveTheDocumentedValues) {
    // splitmix64's first output for seed 0.
    EXPECT_EQ(detail::mix_hash64(0x9e3779b97f4a7c15ull), 0xe220a8397b1dcdafull);
    EXPECT_EQ(detail::mix_hash64(0), 0u);
    // String keys that differ only in length, an inner zero byte or their last byte stay apart,
    // and a view over another buffer finds each.
    const std::string keys[] = {std::string(),     std::string("a"),      std::string("a\0", 2),
                                std::string("ab"), std::string(100, 'z'), std::string(99, 'z') + "y"};
    StringTable strings;
    for (std::size_t i = 0; i < std::size(keys); ++i) strings.try_emplace(keys[i], static_cast<double>(i));
    EXPECT_EQ(strings.size(), std::size(keys));
    for (std::size_t i = 0; i < std::size(keys); ++i) {
        const std::string elsewhere = keys[i];
        const auto* found = strings.find(std::string_view(elsewhere));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(*found, static_cast<double>(i)) << i;
    }
    EXPECT_EQ(PackedU48Hash{}(U48::of(0x123456789ABCull)), detail::mix_hash64(0x123456789ABCull));
    // An integer key has its top 16 bits ignored, so it hashes like the six-byte key holding the
    // same low 48 bits.
    EXPECT_EQ(PackedU48Hash{}(std::uint64_t{0xFFFF123456789ABCull}), detail::mix_hash64(0x123456789ABCull));
    EXPECT_TRUE(PackedU48Eq{}(U48::of(77), U48::of(77)));
    // Adding 1 << 40 changes only the last of the six bytes, which catches a comparison that stops
    // too early.
    EXPECT_FALSE(PackedU48Eq{}(U48::of(77), U48::of(77 + (1ull << 40))));
    EXPECT_TRUE(StringTableEqual{}(std::string("abc"), std::string_view("abc")));
    EXPECT_FALSE(StringTableEqual{}(std::string("abc"), std::string_view("abd")));
    EXPECT_FALSE(StringTableEqual{}(std::string("abc"), std::string_view("ab")));
}

TEST(SwissTableGrowth, PageRoundedCapacities) {
    if (!four_k_pages()) GTEST_SKIP() << "capacities below assume 4,096-byte pages";
    TtlTable ttl;
    EXPECT_EQ(ttl.capacity(), 0u);
    ttl.insert_or_assign(U48::of(1), U48::of(100));
    // A 4,096-byte page holds 341 entries of 12 bytes; rounded down to whole groups of 16 that is
    // 336.
    EXPECT_EQ(ttl.capacity(), 336u);
    for (std::uint64_t id = 2; id <= 309; ++id) ttl.insert_or_assign(U48::of(id), U48::of(id));
    EXPECT_EQ(ttl.size(), 309u);
    EXPECT_EQ(ttl.capacity(), 336u);  // 309 = floor(336 * 0.92)
    ttl.insert_or_assign(U48::of(310), U48::of(310));
    // The 310th entry passes the load limit. Two pages hold 682 entries, which rounds down to 672.
    EXPECT_EQ(ttl.capacity(), 672u);
    ttl.check_invariants();
    for (std::uint64_t id = 1; id <= 310; ++id) {
        ASSERT_NE(ttl.find(U48::of(id)), nullptr) << id;
    }
    // Id 1 was stored with value 100, unlike the other ids, so this shows that the value moved
    // along with its key.
    EXPECT_EQ(ttl.find(U48::of(1))->value(), 100u);

    StringTable strings;
    strings.try_emplace(std::string_view("a"), 1.0);
    // With a 32-byte std::string an entry takes 40 bytes: 102 fit in a page, and 96 is the next
    // lower multiple of 16.
    EXPECT_EQ(strings.capacity(), 96u);
}

TEST(SwissTableGrowth, RebuildsChargeOnlyTheNetGrowth) {
    if (!four_k_pages()) GTEST_SKIP() << "capacities below assume 4,096-byte pages";
    BudgetScope scope(std::uint64_t{1} << 40);
    TtlTable ttl;
    ttl.insert_or_assign(U48::of(1), U48::of(1));
    // Each slot costs 12 entry bytes and one control byte, and 16 mirrored control bytes follow:
    // 336 * 13 + 16 = 4,384.
    EXPECT_EQ(scope.reserved(), 336u * 13 + 16);
    for (std::uint64_t id = 2; id <= 310; ++id) ttl.insert_or_assign(U48::of(id), U48::of(id));
    // The total is 8,752 bytes, so the rebuild added 4,368 to the first 4,384 and the old block no
    // longer counts.
    EXPECT_EQ(scope.reserved(), 672u * 13 + 16);  // (672*13+16) - (336*12 + 352) on top
    // A same-capacity rebuild costs nothing.
    const std::uint64_t before = scope.reserved();
    ttl.rehash(ttl.capacity());
    EXPECT_EQ(scope.reserved(), before);
}

TEST(SwissTableGrowth, ChurnRebuildsInPlaceInsteadOfGrowing) {
    TtlTable ttl;
    ttl.reserve_additional(100);
    const std::uint64_t capacity = ttl.capacity();
    // Constant live size, ever new ids: tombstones pile up and are swept.
    for (std::uint64_t id = 0; id < 20 * capacity; ++id) {
        ttl.insert_or_assign(U48::of(id), U48::of(id));
        if (id >= 50) {
            ASSERT_TRUE(ttl.erase(U48::of(id - 50)));
        }
    }
    EXPECT_EQ(ttl.capacity(), capacity);
    EXPECT_EQ(ttl.size(), 50u);
    ttl.check_invariants();
}

TEST(SwissTableReserve, Cases) {
    IntTable t;
    t.reserve_additional(0);
    EXPECT_EQ(t.capacity(), 0u);
    try {
        t.insert_or_assign(1, 1);
        // One entry is present, so adding 2^64 - 1 would wrap the total to 0. The check has to
        // come before the sum is used as a size.
        t.reserve_additional(~std::uint64_t{0});
        FAIL() << "no overflow error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Swiss table size overflow");
    }
    EXPECT_EQ(t.size(), 1u);
    // This count fits in 64 bits, but 2^62 entries of 16 bytes need 2^66 bytes, so the byte size
    // overflows instead and a different exception reports it.
    EXPECT_THROW(t.reserve_additional(std::uint64_t{1} << 62), std::bad_array_new_length);
    EXPECT_EQ(t.size(), 1u);
    t.check_invariants();

    // Afterwards n absent keys go in without a rebuild.
    t.reserve_additional(5000);
    const std::uint64_t capacity = t.capacity();
    // The limit must cover the 5,000 promised keys plus the one already stored.
    EXPECT_GE(IntTable::load_limit(capacity), 5001u);
    for (std::int64_t k = 100; k < 5100; ++k) {
        auto slot = t.find_insert_slot(k);
        ASSERT_EQ(slot.value, nullptr);
        ASSERT_GE(slot.index, 0);
        t.insert_at(slot, k, k * 2);
    }
    EXPECT_EQ(t.capacity(), capacity);
    t.check_invariants();

    // Tombstones alone in the way: same capacity, tombstones swept.
    for (std::int64_t k = 100; k < 4000; ++k) ASSERT_TRUE(t.erase(k));
    // Tombstones use up the load limit as entries do, so this is how many absent keys still fit
    // without a rebuild.
    const std::uint64_t free_now = IntTable::load_limit(capacity) - t.size() - t.tombstones();
    // One more than fits forces a rebuild. With only 1,101 live entries left, sweeping the
    // tombstones makes enough room at the same capacity.
    t.reserve_additional(free_now + 1);
    EXPECT_EQ(t.capacity(), capacity);
    EXPECT_EQ(t.tombstones(), 0u);
    t.check_invariants();
    for (std::int64_t k = 4000; k < 5100; ++k) ASSERT_EQ(*t.find(k), k * 2);
}

TEST(SwissTableReserve, StaleInsertSlotIsFoundAgain) {
    IntTable t;
    t.insert_or_assign(1, 1);
    auto slot = t.find_insert_slot(std::int64_t{42});
    t.reserve_additional(10000);  // moves the slot array
    // If the new array had landed at the old address the slot would not look stale, and the
    // insertion below would prove nothing.
    ASSERT_NE(slot.slots, t.slots());
    // The slot remembers the array it was found in, and its index means nothing in the new one, so
    // insert_at has to search again for the key.
    t.insert_at(slot, std::int64_t{42}, std::int64_t{4200});
    EXPECT_EQ(*t.find(std::int64_t{42}), 4200);
    t.check_invariants();
}

TEST(SwissTableRehash, NeverShrinksBelowItsEntries) {
    IntTable t;
    for (std::int64_t k = 0; k < 500; ++k) t.insert_or_assign(k, k);
    t.rehash(0);
    // A request below the minimum is raised until the load limit admits the 500 entries, so 0
    // means as small as possible.
    EXPECT_GE(IntTable::load_limit(t.capacity()), 500u);
    EXPECT_EQ(t.capacity() % 16, 0u);
    t.check_invariants();
    t.rehash(1000);
    EXPECT_EQ(t.capacity(), 992u);
    // Requests round down to whole groups: both 1000 and 1007 give 62 * 16 = 992.
    t.rehash(1007);
    EXPECT_EQ(t.capacity(), 992u);
    for (std::int64_t k = 0; k < 500; ++k) ASSERT_EQ(*t.find(k), k);
}

TEST(SwissTableProbing, HomeInLastGroupWrapsAndMirrors) {
    RawTable t;
    t.rehash(16);
    ASSERT_EQ(t.capacity(), 16u);
    // Thirteen keys (below the 14-entry limit) all homed at slot 15, same tag.
    std::vector<std::uint64_t> keys;
    // The salt is the only thing that differs, so the tag matches for each of these keys and only
    // a full key comparison can tell them apart.
    for (std::uint64_t i = 0; i < 13; ++i) keys.push_back(raw_key(15, 16, 0x2A, i));
    for (std::uint64_t k : keys) {
        ASSERT_EQ(t.hash_of(k) & 0x7F, 0x2Au);
        t.insert_or_assign(k, static_cast<int>(k & 0xFFFF));
    }
    EXPECT_EQ(t.capacity(), 16u);
    EXPECT_EQ(t.find_index(keys[0]), 15);
    EXPECT_EQ(t.find_index(keys[1]), 0);  // wrapped to group 0
    for (std::uint64_t i = 0; i < 16; ++i) {
        // Control bytes 16 to 31 repeat 0 to 15. Sixteen bytes read from slot 15 cover 15 to 30,
        // so the wrapped slots are seen without a second read; a stale copy would hide or invent
        // entries.
        EXPECT_EQ(t.control_byte(16 + i), t.control_byte(i)) << i;
    }
    t.check_invariants();

    // Erasing the first of same-tag keys must not hide the later ones, and the
    // erased key itself is gone although its tag still appears in the group.
    ASSERT_TRUE(t.erase(keys[0]));
    EXPECT_EQ(t.find_index(keys[0]), -1);
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_GE(t.find_index(keys[i]), 0) << i;
    EXPECT_EQ(t.control_byte(15), RawTable::kDeleted);
    // The tombstone is reused by the next insertion homed there.
    const std::uint64_t extra = raw_key(15, 16, 0x11, 99);
    auto slot = t.find_insert_slot(extra);
    EXPECT_EQ(slot.index, 15);
    t.insert_at(slot, extra, 5);
    // Filling a tombstone must also lower the count, or the table would rebuild earlier than its
    // load requires.
    EXPECT_EQ(t.tombstones(), 0u);
    t.check_invariants();
}

TEST(SwissTableProbing, FullTableProbesEnd) {
    RawTable t;
    t.rehash(16);
    // Fill every slot by inserting at found positions without reserving: the
    // probe bound, not an empty byte, must end every search.
    std::vector<std::uint64_t> keys;
    for (std::uint64_t i = 0; i < 16; ++i) {
        const std::uint64_t k = raw_key(i % 3, 16, i % 2, i);
        auto slot = t.find_insert_slot(k);
        ASSERT_GE(slot.index, 0) << i;
        // insert_at does not grow the table when the slot is still current, which is how 16
        // entries get past the limit of 14.
        t.insert_at(slot, k, static_cast<int>(i));
        keys.push_back(k);
    }
    ASSERT_EQ(t.size(), 16u);
    // Shares home and tag with the keys for i = 1, 7 and 13, so the search has tag matches to
    // reject before it gives up.
    const std::uint64_t missing = raw_key(1, 16, 1, 1000);
    EXPECT_EQ(t.find_index(missing), -1);
    EXPECT_EQ(t.find_insert_slot(missing).index, -1);
    // An index of -1 means no free slot was found. Passing it on must throw rather than write
    // outside the array.
    EXPECT_THROW(t.insert_at(t.find_insert_slot(missing), missing, 0), std::logic_error);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(*t.find(keys[i]), static_cast<int>(i));

    // Full of entries and tombstones, no empty byte anywhere.
    for (std::size_t i : {2u, 9u, 13u}) ASSERT_TRUE(t.erase(keys[i]));
    EXPECT_EQ(t.tombstones(), 3u);
    EXPECT_EQ(t.find_index(missing), -1);
    EXPECT_EQ(t.find_index(keys[2]), -1);
    auto slot = t.find_insert_slot(missing);
    ASSERT_GE(slot.index, 0);
    EXPECT_EQ(t.control_byte(static_cast<std::uint64_t>(slot.index)), RawTable::kDeleted);
    t.insert_at(slot, missing, 77);
    // The table now holds 14 entries and two tombstones, still without an empty byte.
    EXPECT_EQ(*t.find(missing), 77);
    // A growing insertion restores the load limit.
    t.insert_or_assign(raw_key(7, 16, 3, 5000), 1);
    t.check_invariants();
    EXPECT_EQ(t.size(), 15u);
}

TEST(SwissTableProbing, ConsecutiveKeyIdsSpreadOverTheTable) {
    // Dense ids 0..n: with a mixed hash each key sits near its home.
    TtlTable ttl;
    const std::uint64_t n = 20000;
    for (std::uint64_t id = 0; id < n; ++id) ttl.insert_or_assign(U48::of(id), U48::of(id));
    std::uint64_t total_displacement = 0;
    std::uint64_t max_home = 0;
    for (auto it = ttl.begin(); it != ttl.end(); ++it) {
        // An entry still in a draining table sits near its home there.
        const bool old = (it.index() & TtlTable::kDrainingSlot) != 0;
        const std::uint64_t capacity = old ? ttl.draining_capacity() : ttl.capacity();
        const std::uint64_t slot = it.index() & ~TtlTable::kDrainingSlot;
        const std::uint64_t h = ttl.hash_of(it->first);
        // The home is the high half of the 128-bit product, which scales the hash to the range 0
        // to capacity - 1 without a division.
        const auto home = static_cast<std::uint64_t>((static_cast<unsigned __int128>(h) * capacity) >> 64);
        if (!old) max_home = std::max(max_home, home);
        // Adding capacity before subtracting keeps the unsigned result right when a probe wrapped:
        // slot 2 with home 670 of 672 gives (2 + 672 - 670) % 672 = 4.
        total_displacement += (slot + capacity - home) % capacity;
    }
    EXPECT_GT(max_home, ttl.capacity() * 9 / 10);  // homes reach the end of the table
    EXPECT_LT(total_displacement / n, 16u);  // and entries sit within a group of them
}

TEST(SwissTableMemory, ExhaustionLeavesTheTableUsable) {
    IntTable t;
    std::map<std::int64_t, std::int64_t> model;
    for (std::int64_t k = 0; k < 100; ++k) {
        t.insert_or_assign(k, -k);
        model[k] = -k;
    }
    const std::uint64_t capacity = t.capacity();
    {
        BudgetScope scope(3000);  // far below the next rebuild
        std::int64_t k = 100;
        bool refused = false;
        for (; k < 100000; ++k) {
            try {
                t.insert_or_assign(k, -k);
                // The model is updated only once the table call has returned, so the refused key
                // appears in neither.
                model[k] = -k;
            } catch (const MaxMemoryExceeded& e) {
                EXPECT_STREQ(e.what(), "maxmemory limit exceeded");
                refused = true;
                break;
            }
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(t.capacity(), capacity);
        EXPECT_EQ(t.size(), model.size());
        EXPECT_EQ(t.find(k), nullptr);
        // The table is at its load limit, so even room for one more key needs the refused rebuild.
        EXPECT_THROW(t.reserve_additional(1), MaxMemoryExceeded);
        t.check_invariants();
        for (const auto& [key, value] : model) ASSERT_EQ(*t.find(key), value);
        // Present keys can still be assigned, and erase-then-insert rebuilds in place for free.
        t.insert_or_assign(std::int64_t{5}, std::int64_t{55});
        model[5] = 55;
        ASSERT_TRUE(t.erase(std::int64_t{6}));
        model.erase(6);
        t.insert_or_assign(k, -k);
        model[k] = -k;
        EXPECT_EQ(t.capacity(), capacity);
        t.check_invariants();
    }
    t.insert_or_assign(std::int64_t{-1}, std::int64_t{1});  // no ceiling any more
    model[-1] = 1;
    // The table is full to its limit again, so this new key forces the growth that the ceiling had
    // blocked.
    EXPECT_GT(t.capacity(), capacity);
    t.check_invariants();
    for (const auto& [key, value] : model) ASSERT_EQ(*t.find(key), value);
}

TEST(SwissTableMemory, FirstAllocationRefusedLeavesAnEmptyTable) {
    BudgetScope scope(100);
    StringTable t;
    EXPECT_THROW(t.try_emplace(std::string_view("k"), 1.0), MaxMemoryExceeded);
    // The refused first allocation must leave no half-made table; lookups still have to work with
    // zero capacity.
    EXPECT_EQ(t.capacity(), 0u);
    EXPECT_EQ(t.find(std::string_view("k")), nullptr);
    t.check_invariants();
}

TEST(SwissTableLifetime, EntriesAreDestroyedExactlyOnce) {
    auto token = std::make_shared<int>(0);
    {
        SwissTable<std::string, std::shared_ptr<int>, StringTableHash, StringTableEqual, 16> t;
        for (int i = 0; i < 300; ++i) t.try_emplace(std::to_string(i), token);
        // The count is the local token plus one per entry, so a leaked or doubly destroyed value
        // shifts it: 300 entries give 301.
        EXPECT_EQ(token.use_count(), 301);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.erase(std::string_view(std::to_string(i))));
        EXPECT_EQ(token.use_count(), 201);
        auto copy = t;
        // Copying adds one reference for each of the 200 live entries; a copy that also took
        // erased slots would exceed 401.
        EXPECT_EQ(token.use_count(), 401);
        copy.check_invariants();
        EXPECT_EQ(copy.size(), 200u);
        auto moved = std::move(copy);
        // The source of a move must read as a valid empty table, while the unchanged entries now
        // belong to the target.
        EXPECT_EQ(copy.size(), 0u);
        EXPECT_EQ(copy.capacity(), 0u);
        copy.check_invariants();
        moved.clear();
        EXPECT_EQ(token.use_count(), 201);
        // clear destroys the entries but keeps the storage, whereas reset below gives the storage
        // back too.
        EXPECT_GT(moved.capacity(), 0u);
        moved.check_invariants();
        t.reset();
        EXPECT_EQ(token.use_count(), 1);
        EXPECT_EQ(t.capacity(), 0u);
        EXPECT_EQ(t.allocated_bytes(), 0u);
        t.check_invariants();
        // Refilling after reset shows the table is reusable and leaves 50 entries for its
        // destructor to release.
        for (int i = 0; i < 50; ++i) t.try_emplace(std::to_string(i), token);
    }
    EXPECT_EQ(token.use_count(), 1);
}

// Random operations against std::unordered_map, invariants after every step.
template <class Table, class Key, class MakeKey>
void run_differential(std::uint64_t seed, int steps, std::uint64_t key_range, MakeKey make_key) {
    // An ASSERT failure returns from this function only, so the caller goes on with its next seed.
    // key_range must not be zero, since it is used as a divisor.
    Table t;
    std::unordered_map<Key, std::int64_t> model;
    std::mt19937_64 rng(seed);
    for (int step = 0; step < steps; ++step) {
        const Key key = make_key(rng() % key_range);
        const auto value = static_cast<std::int64_t>(rng() % 1000);
        const unsigned op = static_cast<unsigned>(rng() % 100);
        // Names the seed and step in a failure message; since the generator is seeded, the same
        // run can be repeated from them.
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + " op " +
                     std::to_string(op));
        if (op < 30) {
            const bool inserted = t.insert_or_assign(key, value);
            ASSERT_EQ(inserted, model.count(key) == 0);
            model[key] = value;
        } else if (op < 40) {
            auto [v, inserted] = t.try_emplace(key, value);
            auto [it, model_inserted] = model.try_emplace(key, value);
            ASSERT_EQ(inserted, model_inserted);
            ASSERT_EQ(*v, it->second);
        } else if (op < 50) {
            auto slot = t.find_insert_slot(key);
            const auto it = model.find(key);
            ASSERT_EQ(slot.value != nullptr, it != model.end());
            if (slot.value == nullptr) {
                // Reserving between the search and the insertion may rebuild the table, so
                // insert_at is given both current and stale slots.
                t.reserve_additional(1 + rng() % 3);
                t.insert_at(slot, key, value);
                model[key] = value;
            } else {
                ASSERT_EQ(*slot.value, it->second);
            }
        } else if (op < 80) {
            const bool erased = t.erase(key);
            ASSERT_EQ(erased, model.erase(key) == 1);
        } else if (op < 97) {
            const auto* v = t.find(key);
            const auto it = model.find(key);
            ASSERT_EQ(v != nullptr, it != model.end());
            if (v != nullptr) {
                ASSERT_EQ(*v, it->second);
            }
        } else if (op < 98) {
            // The request is often too small for the live entries, which tests the lower bound
            // along with shrinking and growing.
            t.rehash(rng() % 600);
        } else if (op < 99) {
            t.reserve_additional(rng() % 200);
        } else if (rng() % 8 == 0) {
            t.clear();
            model.clear();
        } else {
            // Copying and then moving back replaces the table's storage, and the later steps
            // continue on the copy.
            Table copy = t;
            t = std::move(copy);
        }
        t.check_invariants();
        ASSERT_EQ(t.size(), model.size());
    }
    std::size_t walked = 0;
    for (const auto& [k, v] : t) {
        ASSERT_EQ(model.at(k), v);
        ++walked;
    }
    // model.at throws for a key that should not be there; the count then catches an iteration that
    // skips or repeats entries.
    ASSERT_EQ(walked, model.size());
}

TEST(SwissTableDifferential, IntegerKeys) {
    for (std::uint64_t seed : {1, 2, 3}) {
        run_differential<IntTable, std::int64_t>(
            seed, 6000, 1 + seed * 300, [](std::uint64_t r) { return static_cast<std::int64_t>(r) - 100; });
    }
}

TEST(SwissTableDifferential, StringKeys) {
    for (std::uint64_t seed : {4, 5}) {
        run_differential<SwissTable<std::string, std::int64_t, StringTableHash, StringTableEqual, 16>,
                         std::string>(seed, 5000, 700, [](std::uint64_t r) {
            // The padding of 0 to 39 characters gives both short keys and ones too long for a
            // string's inline buffer.
            return "key:" + std::to_string(r) + std::string(r % 40, 'x');
        });
    }
}

TEST(SwissTableDifferential, ClusteredRawHashesOnEveryBackend) {
    // Few distinct homes and tags: long probe chains, many tag collisions;
    // probed through each SIMD back-end this CPU runs.
    for (simd::Model model : {simd::Model::scalar, simd::Model::sse2, simd::Model::avx2, simd::Model::avx512,
                              simd::Model::neon}) {
        if (!simd::is_supported(model)) continue;
        simd::configure(simd::model_name(model));
        SCOPED_TRACE(std::string(simd::model_name(model)));
        run_differential<RawTable, std::uint64_t>(
            6, 4000, 400, [](std::uint64_t r) { return ((r % 4) << 62) | (r << 7) | (r % 3); });
    }
    // The chosen back-end outlasts the loop, so automatic selection is restored for whatever runs
    // next.
    simd::configure("auto");
}

}  // namespace
}  // namespace skelda::core
