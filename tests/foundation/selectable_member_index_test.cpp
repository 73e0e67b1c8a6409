/*
 * Runs the selectable member index through its classic and real-time kinds, with the key text held
 * outside the index and reached by id. An owner pairs the name storage with the index and keeps
 * the two in step: a name is stored before its id is indexed, and an erase refills the freed id
 * from the end. Parameterised tests put both kinds through the same inserts, erases and lookups,
 * including a random run against a standard map. Separate real-time tests watch buckets merge as
 * entries go, and buckets return to a shared arena on destruction.
 */
#include "foundation/selectable_member_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace skelda::core {
namespace {

// Key-index style storage: dense ids, and the owner moves the last key into an erased id.
struct KeyStorage {
    // The position in this vector is the id, so ids stay dense from 0 to size - 1; at() turns an
    // out-of-range id into an exception.
    std::vector<std::string> names;
    std::string_view view(std::uint64_t id) const { return names.at(id); }
};

using Selectable = SelectableMemberIndex<KeyStorage, KeyMeta>;
using Classic = Selectable::Classic;
using RealTime = Selectable::RealTime;

// The index is built on the address of this object's own storage, so an Owner has to stay where it
// was constructed.
struct Owner {
    explicit Owner(bool real_time) {
        if (real_time) {
            index = Selectable(
                std::make_unique<RealTime>(&storage, std::make_shared<LinearHashArena<KeyMeta>>(1)));
        } else {
            index = Selectable(Classic(&storage));
        }
    }

    // The key must be absent. Its name is pushed first, which makes the new id size - 1 and lets
    // the index read the key back through storage.
    void insert(const std::string& key) {
        storage.names.push_back(key);
        KeyMeta meta;
        meta.set(storage.names.size() - 1);
        if (index.is_real_time()) {
            RealTime& rt = index.real_time();
            const std::uint32_t h = detail::linear_hash32(key);
            // The first bucket has to exist before the lookup, which also reports a reusable slot;
            // a location is prepared only when it reports none.
            rt.init_first_bucket();
            std::uint64_t free_slot = RealTime::kNoLocation;
            ASSERT_EQ(rt.find_location_with_hash(key, h, &free_slot), RealTime::kNoLocation);
            const std::uint64_t loc =
                free_slot != RealTime::kNoLocation ? free_slot : rt.prepare_insert_location(rt.address(h));
            rt.commit_insert(loc, h, meta);
            // The caller keeps the entry count here, and raises it before the maintenance step so
            // that step sees the new total.
            ++rt.entries;
            rt.maintenance_step();
        } else {
            index.classic().insert_absent(meta, detail::member_index_hash32(key),
                                          Classic::Growth::until_fits);
        }
    }

    // Erase with swap-last, as the keyspace does.
    bool erase(const std::string& key) {
        KeyMeta* meta = index.find(key);
        if (meta == nullptr) return index.erase(key);
        // Read the id now, because meta points at the entry that the next line erases.
        const std::uint64_t id = meta->value();
        EXPECT_TRUE(index.erase(key));
        const std::uint64_t last = storage.names.size() - 1;
        if (id != last) {
            // With names a, b, c, erasing a (id 0) finds c while its id 2 still resolves, sets
            // that id to 0, copies c into names[0] and then drops the last name.
            KeyMeta* moved = index.find(storage.names[last]);
            EXPECT_NE(moved, nullptr);
            if (moved != nullptr && moved->value() == last) moved->set(id);
            storage.names[id] = storage.names[last];
        }
        // The key may be a reference to this last name, as in the merge test, so it is not read
        // after this point.
        storage.names.pop_back();
        return true;
    }

    // Declared before the index so that it is destroyed after it.
    KeyStorage storage;
    Selectable index;
};

class SelectableMemberIndexTest : public ::testing::TestWithParam<bool> {};

TEST_P(SelectableMemberIndexTest, EmptyIndexFindsNothing) {
    Owner o(GetParam());
    EXPECT_EQ(o.index.is_real_time(), GetParam());
    EXPECT_EQ(o.index.find("a"), nullptr);
    EXPECT_EQ(o.index.find(""), nullptr);
    EXPECT_FALSE(o.index.erase("a"));
    o.index.check_invariants();
}

TEST_P(SelectableMemberIndexTest, EraseOfAbsentKeyChangesNothingAndOnlyKeyLeavesEmptyIndex) {
    Owner o(GetParam());
    o.insert("only");
    ASSERT_NE(o.index.find("only"), nullptr);
    EXPECT_EQ(o.index.find("only")->value(), 0u);
    EXPECT_FALSE(o.erase("other"));
    EXPECT_NE(o.index.find("only"), nullptr);
    EXPECT_TRUE(o.erase("only"));
    EXPECT_EQ(o.index.find("only"), nullptr);
    if (GetParam()) {
        EXPECT_EQ(o.index.real_time().primary_count, 1u);  // one empty bucket 0
        EXPECT_EQ(o.index.real_time().entries, 0u);
    } else {
        EXPECT_EQ(o.index.classic().size, 0u);
        EXPECT_EQ(o.index.classic().tombstones, 1u);  // the key index does not shrink
    }
    o.index.check_invariants();
}

TEST(SelectableMemberIndexRealTimeTest, ErasesBelowThresholdMergeOneBucketEach) {
    Owner o(true);
    for (int i = 0; i < 200; ++i) o.insert("m" + std::to_string(i));
    RealTime& rt = o.index.real_time();
    while (rt.splitting) o.insert("extra" + std::to_string(rt.entries));
    const std::uint64_t buckets = rt.primary_count;
    ASSERT_GT(buckets, 8u);
    // Erase until the merge threshold entries < 6 (N - 1) is passed, then each erase below it
    // removes one more bucket while merges complete at once.
    int removed_on_threshold_erases = 0;
    int threshold_erases = 0;
    while (rt.entries > 0) {
        const std::uint64_t before = rt.primary_count;
        // Taking the last name means the erased id is the last one, so no other id has to move.
        o.erase(o.storage.names.back());
        // With 10 buckets before the erase, the threshold is 6 * 9 = 54, so 53 entries or fewer
        // count as below it.
        if (!rt.merging && before >= 2 && rt.entries < 6 * (before - 1)) {
            ++threshold_erases;
            removed_on_threshold_erases += rt.primary_count == before - 1;
        }
        o.index.check_invariants();
    }
    EXPECT_GT(threshold_erases, 0);
    EXPECT_GT(removed_on_threshold_erases, 0);
    EXPECT_EQ(rt.primary_count, 1u);
}

TEST_P(SelectableMemberIndexTest, RandomizedAgainstUnorderedMap) {
    Owner o(GetParam());
    std::unordered_map<std::string, bool> model;
    std::mt19937_64 rng(GetParam() ? 5 : 6);
    for (int step = 0; step < 8000; ++step) {
        const std::string key = "k" + std::to_string(rng() % 700);
        const int roll = static_cast<int>(rng() % 10);
        // Phases of 2000 steps alternate: growing ones insert on 6 rolls in 10 and erase on 2,
        // shrinking ones swap those shares.
        const bool grow = (step / 2000) % 2 == 0;
        if (roll < (grow ? 6 : 2)) {
            if (model.count(key) == 0) {
                o.insert(key);
                model[key] = true;
            }
        } else if (roll < 8) {
            // The key is often absent, so both results of erase are compared with the model.
            ASSERT_EQ(o.erase(key), model.erase(key) == 1) << key;
        } else {
            const KeyMeta* meta = o.index.find(key);
            ASSERT_EQ(meta != nullptr, model.count(key) == 1) << key;
            if (meta != nullptr) {
                // Catches an id left stale by the swap in erase, which a mere presence check would
                // miss.
                ASSERT_EQ(o.storage.names.at(meta->value()), key);
            }
        }
        ASSERT_EQ(o.storage.names.size(), model.size());
        if (step % 17 == 0) {
            ASSERT_NO_THROW(o.index.check_invariants()) << step;
        }
    }
    o.index.check_invariants();
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SelectableMemberIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RealTime" : "Classic"; });

TEST(SelectableMemberIndexRealTimeTest, DestroyingReturnsBucketsToArena) {
    // The test keeps its own reference, so the arena outlives the index and its count can be read
    // afterwards.
    auto arena = std::make_shared<LinearHashArena<KeyMeta>>(1);
    KeyStorage storage;
    {
        Selectable index(std::make_unique<RealTime>(&storage, arena));
        index.real_time().reserve_for_density(5000, 0.8);
        EXPECT_GT(arena->buckets_in_use, 300u);
    }
    EXPECT_EQ(arena->buckets_in_use, 0u);
    arena->check_invariants();
}

}  // namespace
}  // namespace skelda::core
