// The set snapshot payload: byte layout, round trips in both forms with and without the stored
// index, a change of encoding options between save and load, and hostile records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/set/set_test_support.h"

namespace skelda::core {
namespace {

using testing::members_of;
using testing::set_options;
using testing::saved;

// The whole payload must be consumed, even when use_index is false and a stored index is present:
// the loader has to read past it, or whatever follows a set in a larger record would be misread.
std::unique_ptr<Set> loaded(const std::string& payload, bool use_index, const SetOptions& options) {
    snapshot::Reader r(payload);
    auto s = Set::load(r, use_index, options);
    EXPECT_EQ(r.remaining(), 0u);
    return s;
}

std::unique_ptr<Set> filled(int n, std::uint64_t small_limit) {
    auto s = Set::make(set_options(small_limit));
    for (int i = 0; i < n; ++i) s->add("member-" + std::to_string(i));
    return s;
}

// Goes through the snapshot writer so that patched fields have the same width and byte order as
// the real ones.
std::string u64(std::uint64_t v) {
    std::string out;
    snapshot::Writer{&out}.u64(v);
    return out;
}
std::string u32(std::uint32_t v) {
    std::string out;
    snapshot::Writer{&out}.u32(v);
    return out;
}

TEST(SetSnapshot, SmallSetBytesAndRoundTrip) {
    auto s = Set::make(set_options());
    for (const char* m : {"b", "a", "17"}) s->add(m);
    const std::string payload = saved(*s, true);
    std::string expected;
    snapshot::Writer w{&expected};
    // Pins the layout byte by byte: a change to the order or width of a field fails here. The
    // members keep insertion order, and "17" is written as text like the others.
    w.f64(1.189207115002721);
    w.u64(3);
    w.str("b");
    w.str("a");
    w.str("17");
    // The flag is zero although an index was asked for, because a small set has none to store.
    w.u8(0);
    EXPECT_EQ(payload, expected);
    auto back = loaded(payload, true, set_options());
    EXPECT_TRUE(back->is_small());
    EXPECT_EQ(members_of(*back), (std::vector<std::string>{"b", "a", "17"}));
}

TEST(SetSnapshot, FullSetRoundTrips) {
    // (members, save with index, load allows index, expected form small)
    struct Case {
        int n;
        bool save_index;
        bool use_index;
        bool small;
    };
    // The two ten-member cases differ only in the stored index: with it the set comes back full,
    // without it the loader picks the small form. In the third case an index is stored but the
    // loader is told to ignore it.
    for (const Case c :
         {Case{50, false, true, false}, Case{50, true, true, false}, Case{50, true, false, false},
          Case{10, true, true, false}, Case{10, false, true, true}}) {
        auto s = filled(c.n, 0);  // full from the start
        auto back = loaded(saved(*s, c.save_index), c.use_index, set_options());
        EXPECT_EQ(back->is_small(), c.small) << c.n;
        EXPECT_EQ(members_of(*back), members_of(*s)) << c.n;  // same ids in record order
        back->check_invariants();
        // Here the loader built the index itself, so its capacity follows from the member count
        // and not from the saved set.
        if (!c.small && !(c.save_index && c.use_index)) {
            EXPECT_EQ(back->full().index.capacity, Set::Index::capacity_for_density(c.n, 0.97)) << c.n;
        }
        // An accepted stored index keeps its capacity, whatever a rebuild would have chosen.
        if (c.save_index && c.use_index) {
            EXPECT_EQ(back->full().index.capacity, s->full().index.capacity);
        }
    }
}

TEST(SetSnapshot, OtherEncodingOptionsRebuildTheIndex) {
    // Forty members exceed the limit of 32, so the set is full and has an index to save.
    auto s = filled(40, 32);
    s->add("12345");
    SetOptions verbatim = set_options();
    // Only the loading side changes, so the stored index was made under other options. A lookup of
    // "12345" must still work under the new ones.
    verbatim.string_encoding.set_verbatim(true);
    auto back = loaded(saved(*s, true), true, verbatim);
    EXPECT_EQ(members_of(*back), members_of(*s));
    EXPECT_TRUE(back->contains("12345"));
    back->check_invariants();
}

TEST(SetSnapshot, HostileRecordsAreRefused) {
    // Eight zero bytes, the same width as the double that opens a record.
    const std::string growth = u64(0);
    // The count is separate from the members so that the header can disagree with what follows.
    // The flag byte isn't added; callers append it where the case needs one.
    auto with_members = [&](std::uint64_t count, std::vector<std::string> members) {
        std::string p = growth + u64(count);
        for (const std::string& m : members) p += u32(static_cast<std::uint32_t>(m.size())) + m;
        return p;
    };
    auto s = filled(20, 0);
    // The damaged copies below replace bytes with the same number of bytes, so the offsets worked
    // out here hold for all of them.
    std::string good = saved(*s, true);
    // The stored index starts after growth, count, the members, the flag and the encoding word.
    std::size_t index_at = 16;
    // Each member takes a 4-byte length plus its text: ten of 12 bytes and ten of 13 make 250.
    // With the 16 before them and the 5 after, the index starts at 271.
    for (int i = 0; i < 20; ++i) index_at += 4 + ("member-" + std::to_string(i)).size();
    index_at += 1 + 4;
    struct Case {
        const char* name;
        std::string payload;
        const char* error;
    };
    std::string bad_capacity = good;
    bad_capacity.replace(index_at, 8, u64(17));
    std::string bad_size = good;
    // The index claims 19 entries while the record holds 20 members.
    bad_size.replace(index_at + 8, 8, u64(19));
    std::string bad_id = good;
    {
        // Point the first occupied slot at an id past the members.
        const std::uint64_t cap = s->full().index.capacity;
        std::size_t slot = 0;
        while (s->full().index.control[slot] >= 0x80) ++slot;
        // The ids follow 24 bytes, then cap bytes, then 16 more, at four bytes a slot. Valid ids
        // are 0 to 19, so 20 is the first one out of range.
        bad_id.replace(index_at + 24 + cap + 16 + 4 * slot, 4, u32(20));
    }
    std::string twice = good;
    {
        // Two occupied slots naming one id: every id is no longer found under itself.
        const std::uint64_t cap = s->full().index.capacity;
        std::vector<std::size_t> slots;
        for (std::size_t i = 0; i < cap && slots.size() < 2; ++i) {
            if (s->full().index.control[i] < 0x80) slots.push_back(i);
        }
        const std::string first = twice.substr(index_at + 24 + cap + 16 + 4 * slots[0], 4);
        // The overwritten slot's own id is now missing while the counts and the range of ids still
        // look right, so simple bounds checks can't find this damage.
        twice.replace(index_at + 24 + cap + 16 + 4 * slots[1], 4, first);
    }
    // Each case must fail with its own message, so each breaks one thing. In the first, the third
    // member's length needs four bytes and only the flag byte is left.
    const std::vector<Case> cases = {
        {"count past the record", with_members(3, {"a", "b"}) + std::string(1, '\0'),
         snapshot::kTruncatedText},
        {"count beyond 32 bits", with_members(1ull << 32, {}), kSetCountImplausible},
        {"huge count, few bytes", with_members(~0ull >> 1, {"a"}), kSetCountImplausible},
        {"missing flag", with_members(1, {"a"}), snapshot::kTruncatedText},
        {"duplicate in the full form",
         with_members(40, std::vector<std::string>(40, "same")) + std::string(1, '\0'), kSetDuplicateMember},
        {"index capacity not a multiple of 16", bad_capacity, kSnapshotIndexCapacityInvalid},
        {"index size", bad_size, kSnapshotIndexCountsInvalid},
        {"index id out of range", bad_id, kSnapshotIndexIdOutOfRange},
        {"index naming one id twice", twice, kSetIndexInvalid},
        {"index cut short", good.substr(0, good.size() - 3), snapshot::kTruncatedText},
    };
    for (const Case& c : cases) {
        snapshot::Reader r(c.payload);
        try {
            // Reaching the next line means the load was accepted, which is the failure. Only
            // snapshot_error is caught, so another exception type also fails the test.
            Set::load(r, true, set_options());
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const snapshot::snapshot_error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
    // A small-form record naming one value twice is one member.
    auto one = loaded(with_members(2, {"x", "x"}) + std::string(1, '\0'), true, set_options());
    // The same repetition that is refused in the full form is merged here, so the set ends up
    // smaller than the recorded count.
    EXPECT_EQ(members_of(*one), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace skelda::core
