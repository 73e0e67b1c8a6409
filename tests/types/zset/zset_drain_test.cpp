// A full sorted set whose member index drains into a new table: adds, score lookups, removals
// by member and from either end, a copy of the member layer, and the snapshot meanwhile.

#include <gtest/gtest.h>

#include <string>

#include "types/zset/zset.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {
namespace {

using testing::Model;
using testing::options_with;
using testing::same_contents;

const ZSetOptions kFull = options_with(0, 0, 562, false);

std::string save(const ZSet& z, bool accel) {
    std::string out;
    snapshot::Writer w{&out};
    z.save(w, accel, &kFull);
    return out;
}

std::string member(int i) { return "z" + std::to_string(i); }

// Adds members (score = i % 101) until the member index drains; returns the count added.
int grow_until_draining(ZSet& z, Model& m) {
    int n = 0;
    while (!z.is_full() || !z.members().draining()) {
        z.add(n % 101, member(n), &kFull);
        m.put(member(n), n % 101);
        ++n;
        if (n > 1'000'000) ADD_FAILURE() << "no drain started";
    }
    return n;
}

TEST(ZSetDrain, OperationsWhileDrainingMatchTheModel) {
    ZSet z(&kFull);
    Model m;
    int n = grow_until_draining(z, m);
    EXPECT_TRUE(z.check_invariants());
    // (operation, member index step): updates of old members, removals by member, pops from
    // both ends, new members; each while the drain runs.
    for (int round = 0; z.members().draining(); ++round) {
        const int old = (round * 13) % n;
        switch (round % 5) {
            case 0:  // update a member that may still be in the old table
                if (m.scores.count(member(old)) != 0) {
                    z.add(-1.0 * round, member(old), &kFull);
                    m.put(member(old), -1.0 * round);
                }
                break;
            case 1:
                EXPECT_EQ(z.remove(member(old)), m.erase(member(old))) << member(old);
                break;
            case 2: {
                const bool from_max = round % 2 == 0;
                const std::string end = from_max ? m.order.rbegin()->second : m.order.begin()->second;
                ASSERT_TRUE(z.remove_end(from_max));
                m.erase(end);
                break;
            }
            default:
                z.add(round % 7, member(n), &kFull);
                m.put(member(n), round % 7);
                ++n;
        }
        if (round % 257 == 0) {
            ASSERT_TRUE(z.check_invariants()) << round;
            ASSERT_TRUE(same_contents(z, m)) << round;
        }
    }
    EXPECT_TRUE(z.check_invariants());
    EXPECT_TRUE(same_contents(z, m));
}

// A snapshot taken mid-drain is the payload without accelerators and loads back whole; a set
// sharing the member layer copies it (both tables) on its first write and drains on its own.
TEST(ZSetDrain, SnapshotAndCopyWhileDraining) {
    ZSet z(&kFull);
    Model m;
    grow_until_draining(z, m);
    const std::string with = save(z, true);
    EXPECT_EQ(with, save(z, false));
    snapshot::Reader r(with);
    ZSet back = ZSet::load(r, true, &kFull);
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_TRUE(back.check_invariants());
    EXPECT_TRUE(same_contents(back, m));

    ZSet copy(&kFull);
    copy.adopt_shared_member_layer_from(z);
    Model copy_model = m;
    for (int i = 0; copy.members().draining(); ++i) {
        copy.add(0.5, "copy" + std::to_string(i), &kFull);
        copy_model.put("copy" + std::to_string(i), 0.5);
    }
    EXPECT_TRUE(z.members().draining());
    EXPECT_TRUE(z.check_invariants());
    EXPECT_TRUE(copy.check_invariants());
    EXPECT_TRUE(same_contents(z, m));
    EXPECT_TRUE(same_contents(copy, copy_model));
}

}  // namespace
}  // namespace skelda::core
