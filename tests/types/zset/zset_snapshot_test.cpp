// The snapshot payload of a sorted set: its bytes, round trips between forms and options, and
// records that are cut short or damaged.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "types/zset/zset.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {
namespace {

using testing::Model;
using testing::options_with;
using testing::same_contents;

// Sets are saved to a string, loaded back under the same or other options, and compared with a
// reference model. Further tests pin the exact bytes, cut the payload at each length, splice its
// pieces together wrongly or flip random bytes, and expect a given error text or a set that still
// passes its own checks. The spliced cases rely on the layout: option bytes, width, count, entries
// and a flag byte, followed by the member index and the score order when the accelerator is
// present.
const ZSetOptions kStore = options_with(32, 0, 562, false);
const ZSetOptions kFull = options_with(0, 0, 562, false);
const ZSetOptions kTexts = options_with(0, 1, 4, true);
const ZSetOptions kHints = options_with(0, 2, 3, false);

std::string save(const ZSet& z, bool accel, const ZSetOptions* o) {
    std::string out;
    snapshot::Writer w{&out};
    z.save(w, accel, o);
    return out;
}

// `left` receives the number of bytes the load did not consume, which lets a test see where
// reading stopped.
ZSet load(const std::string& payload, bool accel, const ZSetOptions* o, std::size_t* left = nullptr) {
    snapshot::Reader r(payload);
    ZSet z = ZSet::load(r, accel, o);
    if (left != nullptr) *left = r.remaining();
    return z;
}

// Only snapshot_error is turned into text. An exception of another type passes through and fails
// the calling test.
std::string load_error(const std::string& payload, bool accel, const ZSetOptions* o) {
    try {
        load(payload, accel, o);
    } catch (const snapshot::snapshot_error& e) {
        return e.what();
    }
    return "";
}

ZSet build(const ZSetOptions* o, int n, Model& m) {
    ZSet z(o);
    for (int i = 0; i < n; ++i) {
        // The number repeats every 97 members and the run of x every 5, so a name first recurs
        // after 485 members. The tests build at most 300, which keeps names unique.
        const std::string member = "k" + std::to_string(i * 31 % 97) + std::string(i % 5, 'x');
        // Mixes fractions, negative numbers and ties: members 0 to 7 get 0, -2, -1, 1.5, 1, 2, 3
        // and -3.
        const double s = i % 3 == 0 ? i * 0.5 : (i % 7) - 3;
        z.add(s, member, o);
        m.put(member, s);
    }
    return z;
}

TEST(ZSetSnapshot, SmallFormBytes) {
    ZSet z(&kStore);
    // The members go in out of order, and the expected bytes list them by score, with the tie at 2
    // settled by name.
    z.add(2, "bb", &kStore);
    z.add(1, "a", &kStore);
    z.add(2, "c", &kStore);
    for (bool accel : {false, true}) {
        std::string want;
        snapshot::Writer w{&want};
        w.u8(0);
        w.u8(0);
        w.f64(kStore.member_index_growth);
        w.u8(0);
        w.u64(3);
        for (const auto& [s, m] :
             std::vector<std::pair<std::int16_t, std::string>>{{1, "a"}, {2, "bb"}, {2, "c"}}) {
            // With width 0 a score takes two bytes, low byte first. The high byte can be a
            // constant zero only because the scores used here are 1 and 2.
            w.u8(static_cast<std::uint8_t>(s));
            w.u8(0);
            w.str(m);
        }
        // The flag is 0 even when an accelerator was asked for, since a small set has none to
        // write.
        w.u8(0);
        EXPECT_EQ(save(z, accel, &kStore), want);
    }
}

TEST(ZSetSnapshot, FullFormWithoutAcceleratorEndsAfterTheLastMember) {
    ZSet z(&kFull);
    z.add(1.5, "x", &kFull);
    z.add(-2, "y", &kFull);
    const std::string p = save(z, false, &kFull);
    // 10 option bytes, width, count, two entries of 8 + 4 + 1 bytes, the flag.
    ASSERT_EQ(p.size(), 10u + 1 + 8 + 2 * 13 + 1);
    EXPECT_EQ(p[10], 2);  // double scores
    EXPECT_EQ(p.back(), 0);
    // "y" has the lower score yet comes last, so the full form writes members in the order of
    // their ids and not of their scores.
    EXPECT_EQ(p.substr(p.size() - 2, 1), "y");
}

TEST(ZSetSnapshot, RoundTripsBetweenFormsAndOptions) {
    const ZSetOptions* savers[] = {&kStore, &kFull, &kTexts, &kHints};
    const ZSetOptions* loaders[] = {&kStore, &kFull, &kTexts, &kHints};
    // Under a limit of 32, the sizes 3 and 16 fit the small form while 40 and 300 do not. Zero
    // covers a payload without entries.
    for (int n : {0, 3, 16, 40, 300}) {
        for (const ZSetOptions* so : savers) {
            Model m;
            ZSet z = build(so, n, m);
            for (bool accel : {false, true}) {
                const std::string payload = save(z, accel, so);
                for (const ZSetOptions* lo : loaders) {
                    for (bool allow : {false, true}) {
                        SCOPED_TRACE("n " + std::to_string(n) + " accel " + std::to_string(accel) +
                                     " allow " + std::to_string(allow));
                        // A start value other than zero shows that the load really reported the
                        // remaining bytes.
                        std::size_t left = 99;
                        ZSet back = load(payload, allow, lo, &left);
                        EXPECT_TRUE(same_contents(back, m));
                        // A small-form payload is read whole; an unused accelerator is left to the framing.
                        if (!(accel && !allow && z.is_full())) {
                            EXPECT_EQ(left, 0u);
                        }
                        // A loaded set is small only if the loader's limit is nonzero and covers
                        // n, no score texts are wanted, and the payload carries no accelerator.
                        // Sixteen members saved from a full set with an accelerator stay full even
                        // under a limit of 32, and even if the accelerator is not used.
                        const bool small_expected =
                            lo->listpack_max_entries != 0 &&
                            lo->listpack_max_entries >= static_cast<std::uint64_t>(n) &&
                            !lo->score_string_cache && !(accel && z.is_full());
                        EXPECT_EQ(back.is_small(), small_expected);
                        if (back.is_full()) {
                            EXPECT_EQ(back.entries().cache_mode(), lo->rank_cache_mode);
                        }
                        // The loaded set keeps working.
                        back.add(-1e6, "after-load", lo);
                        back.remove("k0");
                        EXPECT_TRUE(back.check_invariants()) << back.invariant_failure();
                    }
                }
            }
        }
    }
}

TEST(ZSetSnapshot, StoredOptionValuesHaveNoEffect) {
    Model m;
    const ZSet z = build(&kFull, 50, m);
    std::string p = save(z, true, &kFull);
    // The first two bytes are options and the third is the first byte of the index growth. The
    // load must take its settings from the options passed in, so the cache mode is 0 and not the
    // stored 2.
    p[0] = 2;
    p[1] = 1;
    p[2] = 0x7f;
    const ZSet back = load(p, true, &kStore);
    EXPECT_TRUE(same_contents(back, m));
    EXPECT_EQ(back.entries().cache_mode(), 0);
    EXPECT_FALSE(back.member_storage().score_text);
}

TEST(ZSetSnapshot, EveryTruncationFails) {
    for (const ZSetOptions* o : {&kStore, &kFull}) {
        Model m;
        const ZSet z = build(o, 20, m);
        const std::string p = save(z, true, o);
        // Cuts run from nothing up to one byte short of the whole payload, and the same error text
        // is required whichever field the cut falls in.
        for (std::size_t cut = 0; cut < p.size(); ++cut) {
            EXPECT_EQ(load_error(p.substr(0, cut), true, o), snapshot::kTruncatedText) << "cut at " << cut;
        }
    }
}

// A payload written field by field, for records no writer produces.
struct Crafted {
    // Must be declared before the writer, whose initializer takes its address.
    std::string bytes;
    snapshot::Writer w{&bytes};
    // Writes the header up to the count. The caller adds the entries and the flag byte, so the
    // count need not match what follows.
    Crafted(std::uint8_t width, std::uint64_t count) {
        w.u8(0);
        w.u8(0);
        w.f64(1.5);
        w.u8(width);
        w.u64(count);
    }
    void entry(double score, std::string_view member) {
        w.f64(score);
        w.str(member);
    }
};

TEST(ZSetSnapshot, HostileRecordsAreRefused) {
    struct Case {
        const char* name;
        std::string payload;
        bool accel;
        const char* error;
    };
    std::vector<Case> cases;
    {
        Crafted c(3, 0);
        c.w.u8(0);
        cases.push_back({"width 3", c.bytes, false, kSnapshotZSetWidthInvalid});
    }
    {
        // A count of 2^30 is not refused for its size, so the error has to come from the record
        // being too short. A count of 2^33 in the next case is refused for its own value.
        Crafted c(2, 1ull << 30);
        c.entry(1, "a");
        c.w.u8(0);
        cases.push_back({"count beyond the record", c.bytes, false, snapshot::kTruncatedText});
    }
    {
        Crafted c(2, 1ull << 33);
        cases.push_back({"count of 2^33", c.bytes, false, kSnapshotZSetCountInvalid});
    }
    {
        Crafted c(2, 2);
        c.entry(1, "a");
        c.entry(std::nan(""), "b");
        c.w.u8(0);
        cases.push_back({"NaN score", c.bytes, false, kSnapshotZSetScoreInvalid});
    }
    {
        Crafted c(2, 1);
        c.entry(1, "a");
        c.w.u8(2);
        cases.push_back({"accelerator flag 2", c.bytes, false, kSnapshotZSetAcceleratorFlagInvalid});
    }
    // The two entries differ in score, so only the repeated name can be the reason for refusal.
    // Both forms are tried.
    for (const ZSetOptions* o : {&kStore, &kFull}) {
        Crafted c(2, 2);
        c.entry(1, "dup");
        c.entry(2, "dup");
        c.w.u8(0);
        cases.push_back({o == &kStore ? "duplicate member, small" : "duplicate member, full", c.bytes, false,
                         kSnapshotZSetDuplicateMember});
    }
    // Accelerators taken apart and put together wrongly.
    Model m;
    const ZSet z = build(&kFull, 10, m);
    const std::string plain = save(z, false, &kFull);
    const std::string accel = save(z, true, &kFull);
    // The two payloads differ only in the flag byte up to this length, so the accelerated one can
    // be cut here. Its last 40 bytes are ten four-byte ids in score order, and what lies between
    // is the member index.
    const std::string head = accel.substr(0, plain.size());  // ends with the flag byte 1
    const std::string index_part = accel.substr(plain.size(), accel.size() - plain.size() - 4 * 10);
    std::string order = accel.substr(accel.size() - 4 * 10);
    auto with_order = [&](std::string o) { return head + index_part + o; };
    auto id_at = [&](std::string& o, int i, std::uint32_t id) {
        for (int b = 0; b < 4; ++b) o[4 * i + b] = static_cast<char>(id >> (8 * b));
    };
    {
        std::string o = order;
        // Ten members have the ids 0 to 9, so 10 is the first value out of range.
        id_at(o, 3, 10);
        cases.push_back({"score order id N", with_order(o), true, kSnapshotZSetScoreOrderIdOutOfRange});
    }
    {
        std::string o = order;
        std::memcpy(&o[4], &o[0], 4);
        cases.push_back(
            {"duplicate id in the score order", with_order(o), true, kSnapshotZSetScoreOrderInvalid});
    }
    {
        std::string o = order;
        // Exchanging the first two ids keeps each id present once, so only the check of the
        // ordering can refuse this record.
        std::swap_ranges(o.begin(), o.begin() + 4, o.begin() + 8);
        cases.push_back({"score order not ascending", with_order(o), true, kSnapshotZSetScoreOrderInvalid});
    }
    {
        // The index of a 9-member set behind the entries of a 10-member set.
        Model m9;
        ZSet nine(&kFull);
        for (int i = 0; i < 9; ++i) nine.add(i, "n" + std::to_string(i), &kFull);
        const std::string p9 = save(nine, false, &kFull);
        const std::string a9 = save(nine, true, &kFull);
        cases.push_back(
            {"index size mismatch", head + a9.substr(p9.size()), true, kSnapshotZSetIndexSizeMismatch});
    }
    {
        // Two slots naming the same member id: the sizes agree but a member is missing.
        std::string idx = index_part;
        const std::uint64_t cap = 16;
        ASSERT_EQ(static_cast<unsigned char>(idx[0]), cap);
        // The index part starts with 24 bytes of header, followed by one tag byte per slot and 16
        // more tag bytes. With a capacity of 16, the four-byte ids therefore begin at offset 56.
        std::size_t ids = 24 + cap + 16;
        std::vector<std::size_t> full_slots;
        for (std::size_t s = 0; s < cap; ++s) {
            // A tag below 0x80 marks an occupied slot, so only those have an id that can be
            // swapped for another.
            if (static_cast<unsigned char>(idx[24 + s]) < 0x80) {
                full_slots.push_back(s);
            }
        }
        ASSERT_GE(full_slots.size(), 2u);
        std::memcpy(&idx[ids + 4 * full_slots[1]], &idx[ids + 4 * full_slots[0]], 4);
        cases.push_back(
            {"member index names an id twice", head + idx + order, true, kSnapshotZSetDuplicateMember});
        // A slot whose tag is not its member's.
        std::string tag = index_part;
        // Flipping the lowest bit changes the tag but leaves it below 0x80, so the slot still
        // counts as occupied.
        tag[24 + full_slots[0]] = static_cast<char>(static_cast<unsigned char>(tag[24 + full_slots[0]]) ^ 1);
        // The first 16 tags are stored a second time behind the last slot. Both copies are changed
        // together, so the record fails because of the member's tag and not because the copies
        // differ.
        if (full_slots[0] < 16) tag[24 + cap + full_slots[0]] = tag[24 + full_slots[0]];
        cases.push_back(
            {"member index tag of another member", head + tag + order, true, kSnapshotZSetIndexInvalid});
    }
    for (const Case& c : cases) {
        EXPECT_EQ(load_error(c.payload, c.accel,
                             c.name == std::string("duplicate member, small") ? &kStore : &kFull),
                  c.error)
            << c.name;
    }
}

TEST(ZSetSnapshot, DamagedRecordsNeverBreakTheSet) {
    // A fixed seed gives the same damage on each run, so a failure can be reproduced.
    std::mt19937_64 rng(7);
    for (const ZSetOptions* o : {&kStore, &kFull, &kHints}) {
        Model m;
        const ZSet z = build(o, 30, m);
        for (bool accel : {false, true}) {
            const std::string p = save(z, accel, o);
            for (int trial = 0; trial < 400; ++trial) {
                std::string d = p;
                const int flips = 1 + static_cast<int>(rng() % 3);
                // The mask is between 1 and 255 and never zero, so a flip always alters the byte
                // it hits.
                for (int f = 0; f < flips; ++f) d[rng() % d.size()] ^= static_cast<char>(1 + rng() % 255);
                try {
                    // Damage need not be detected, since a changed score can still make a valid
                    // record. What is required is a refusal or a set whose invariants hold.
                    ZSet back = load(d, accel, o);
                    EXPECT_TRUE(back.check_invariants()) << back.invariant_failure();
                } catch (const snapshot::snapshot_error&) {
                } catch (const std::length_error&) {
                    // member storage limits (a member length over 65,535)
                }
            }
        }
    }
}

}  // namespace
}  // namespace skelda::core
