// The array value: a randomized workload against a std::map reference in classic and real-time
// arrays, the slice forms and their conversions, the capacity limits, the element arena in both
// regimes, reservations and the snapshot payload.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "foundation/memory.h"
#include "persistence/codec/snapshot_codec.h"
#include "types/array/array.h"

namespace skelda::core {
namespace {

using Model = std::map<std::uint64_t, std::string>;

// The 64 KiB arena block set here is part of several expectations below, such as the cursor
// position in ReservationLimits. Slots and depth together bound a realtime array: 4096 slots at
// depth 1 hold 4096 x 4096 indexes.
ArrayOptions options_for(ArrayImplementation impl, std::uint64_t slots = 4096, std::uint64_t depth = 1) {
    ArrayOptions o;
    o.implementation = impl;
    o.slice_slots = slots;
    o.initial_depth = depth;
    o.chunk_bytes = 65536;
    return o;
}

// Compares count, length and every element with the reference. The length is the highest index
// plus one, or 0 for an empty array, and for_each has to visit in ascending index order because
// the map iterator advances in step with it.
void expect_matches(const Array& a, const Model& m) {
    ASSERT_EQ(a.check_invariants(), nullptr);
    ASSERT_EQ(a.count(), m.size());
    ASSERT_EQ(a.length(), m.empty() ? 0 : m.rbegin()->first + 1);
    auto it = m.begin();
    a.for_each([&](std::uint64_t index, const EncodedStringView& v) {
        // Stops an extra element from dereferencing the end iterator. It leaves only the lambda,
        // so the walk itself goes on.
        ASSERT_NE(it, m.end());
        EXPECT_EQ(index, it->first);
        EXPECT_EQ(v.to_string(), it->second);
        ++it;
    });
    // Catches the opposite case, where the walk ended before the reference did.
    EXPECT_EQ(it, m.end());
}

// A scope in which every positive charge is refused: whatever runs in it must not allocate.
class NoAllocation {
public:
    NoAllocation() {
        // Usage is reported as 1 against a limit of 1, so the ceiling is already met and a charge
        // of even one byte goes past it.
        ceiling_.limit = 1;
        ceiling_.usage = [](void*) -> std::uint64_t { return 1; };
        budget_.ceiling = &ceiling_;
        // The active budget is a global pointer. The one in force is saved here and put back by
        // the destructor, so scopes can nest and later code does not charge a budget that no
        // longer exists.
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~NoAllocation() { detail::active_memory_budget = previous_; }

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

// One parameter set of the model run; the name becomes part of the test's name.
struct ModelCase {
    const char* name;
    ArrayImplementation impl;
    std::uint64_t slots;
    std::uint64_t depth;
    std::uint64_t span;  // indexes drawn below this (0: the full 63-bit range near its ends)
    int steps;
};

class ArrayModel : public ::testing::TestWithParam<ModelCase> {};

// set / get / del / overwrite with invariants and the reference after every step. Small slices
// make classic slices flip between sparse and dense and make the directory deepen.
TEST_P(ArrayModel, MatchesReference) {
    const ModelCase c = GetParam();
    Array a(options_for(c.impl, c.slots, c.depth));
    Model m;
    // A fixed seed makes each run repeat exactly, so a step number in a failure message is enough
    // to find the failing operation again. Cases with equal slot counts share a seed.
    std::mt19937_64 rng(42 + c.slots);
    const std::uint64_t top = std::uint64_t{1} << 63;
    // With span 0 a third of the draws fall in 0 to 63, a third in the last 64 indexes below 2^63,
    // and the rest anywhere below 2^40. The two narrow ranges make collisions likely, the wide one
    // scatters elements over many slices.
    auto draw = [&]() -> std::uint64_t {
        if (c.span != 0) return rng() % c.span;
        switch (rng() % 3) {
            case 0: return rng() % 64;
            case 1: return top - 1 - rng() % 64;
            default: return rng() % (std::uint64_t{1} << 40);
        }
    };
    for (int step = 0; step < c.steps; ++step) {
        const std::uint64_t r = rng() % 10;
        if (r < 5) {
            const std::uint64_t i = draw();
            // A quarter of the values are decimal text, which can be stored as packed integers;
            // the others are 0 to 39 equal letters, so empty values occur too.
            std::string v = (rng() % 4 == 0) ? std::to_string(rng() % 1000)
                                             : std::string(rng() % 40, char('a' + step % 26));
            a.set(i, v);
            m[i] = v;
        } else if (r < 8) {
            // Deleting a set index half the time, so the highest element is removed often.
            std::uint64_t i = draw();
            if (!m.empty() && rng() % 2 == 0) {
                i = (rng() % 3 == 0) ? m.rbegin()->first : std::next(m.begin(), rng() % m.size())->first;
            }
            // The return value tells whether an element was there, so deleting an unset index must
            // report false in both containers.
            EXPECT_EQ(a.del(i), m.erase(i) == 1);
        } else {
            // Half of the reads ask for the lowest index in the array. Over a wide span a random
            // index would nearly always miss and the found path would hardly run.
            const std::uint64_t i = !m.empty() && rng() % 2 ? m.begin()->first : draw();
            const auto got = a.get(i);
            const auto want = m.find(i);
            ASSERT_EQ(got.has_value(), want != m.end());
            if (got) {
                EXPECT_EQ(*got, want->second);
            }
        }
        ASSERT_EQ(a.check_invariants(), nullptr) << "step " << step;
        ASSERT_EQ(a.count(), m.size());
        // The highest index is 0 both for an empty array and for one holding only index 0; the
        // count checked just before tells them apart.
        ASSERT_EQ(a.highest(), m.empty() ? 0 : m.rbegin()->first);
    }
    expect_matches(a, m);
    // Two separate accounts of the memory, the array's own and its statistics, must agree after
    // all the conversions and deletions.
    EXPECT_EQ(a.value_bytes(), a.memory_stats().total_allocated_bytes);
}

// Every span stays inside what its form can address, so no set may throw. Two slots reach exactly
// 2^33 indexes, the span of ClassicTwoSlots, while 64 slots at depth 4 reach 64^5 = 2^30, well
// above the 2^24 drawn for RealtimeWide.
INSTANTIATE_TEST_SUITE_P(
    Forms, ArrayModel,
    ::testing::Values(ModelCase{"ClassicSmallSlicesDense", ArrayImplementation::classic, 16, 1, 512, 3000},
                      ModelCase{"ClassicDefaultDense", ArrayImplementation::classic, 4096, 1, 6000, 3000},
                      ModelCase{"ClassicSmallSlicesWide", ArrayImplementation::classic, 16, 1, 0, 2000},
                      ModelCase{"ClassicDefaultWide", ArrayImplementation::classic, 4096, 1, 0, 600},
                      ModelCase{"ClassicTwoSlots", ArrayImplementation::classic, 2, 1, std::uint64_t{1} << 33,
                                2000},
                      ModelCase{"RealtimeDense", ArrayImplementation::realtime, 64, 2, 4096, 3000},
                      ModelCase{"RealtimeWide", ArrayImplementation::realtime, 64, 4, 1 << 24, 2000}),
    [](const auto& info) { return std::string(info.param.name); });

// The dense threshold is a quarter of the slots: 4096 x 0.25 = 1,024 elements are still sparse and
// one more converts the slice.
TEST(ArraySlices, SparseTurnsDenseAndWidensByTheGrowthStep) {
    Array a(options_for(ArrayImplementation::classic));
    for (std::uint64_t i = 0; i < 1024; ++i) a.set(i, "v");
    EXPECT_FALSE(a.slice_for_read(0)->dense);
    a.set(1024, "v");  // the 1,025th element
    const Array::Slice* s = a.slice_for_read(0);
    ASSERT_TRUE(s->dense);
    EXPECT_EQ(s->base, 0);
    EXPECT_EQ(s->size, 1025u);
    // The slice pointer taken before this write is read again after it, so widening must leave the
    // slice at its address. The capacity may exceed the 4,096 slots of a slice; the size may not.
    a.set(4095, "w");
    EXPECT_EQ(s->size, 4096u);
    EXPECT_EQ(s->capacity, 4897u);
    // Back to sparse once deletions leave 408 elements (below 409 = 4096 x 0.1).
    for (std::uint64_t i = 0; i < 1026 - 409; ++i) ASSERT_TRUE(a.del(i));
    EXPECT_TRUE(a.slice_for_read(0)->dense);
    // Of 1,026 elements the loop removed 617 (indexes 0 to 616), leaving 409, which is still
    // dense. Index 700 lies above that range, so this deletion is a real one and leaves 408.
    ASSERT_TRUE(a.del(700));
    s = a.slice_for_read(0);
    EXPECT_FALSE(s->dense);
    // In sparse form the size counts elements; in dense form it counted the slots of the window,
    // holes included.
    EXPECT_EQ(s->size, 408u);
    EXPECT_EQ(a.get(4095), "w");
    EXPECT_EQ(a.check_invariants(), nullptr);
}

// A dense slice stores a window that starts at its lowest index. Writing below the base has to
// shift the stored slots up by the difference, here 10 - 3 = 7, or the old values would be read at
// wrong indexes.
TEST(ArraySlices, DenseBaseMovesDownKeepingEverySlot) {
    Array a(options_for(ArrayImplementation::classic, 16));
    for (std::uint64_t i = 10; i < 16; ++i) a.set(i, std::to_string(i));  // dense from 5 elements
    ASSERT_TRUE(a.slice_for_read(0)->dense);
    EXPECT_EQ(a.slice_for_read(0)->base, 10);
    a.set(3, "3");
    EXPECT_EQ(a.slice_for_read(0)->base, 3);
    for (std::uint64_t i = 10; i < 16; ++i) EXPECT_EQ(a.get(i), std::to_string(i));
    EXPECT_EQ(a.get(3), "3");
    // Index 4 lies in the gap opened between the new base and the old one. Those slots must read
    // as unset, not as leftovers of the move.
    EXPECT_FALSE(a.get(4).has_value());
}

// Turning dense is optional: when its memory is refused, the write that would have triggered it
// still has to succeed in sparse form.
TEST(ArraySlices, TightCeilingKeepsSliceSparseAndSucceeds) {
    Array a(options_for(ArrayImplementation::classic, 64));  // dense above 16 elements
    for (std::uint64_t i = 0; i < 16; ++i) a.set(i * 3, "x");
    // With 64 slots, index 100 belongs to the second slice, so the first one keeps its 16
    // elements.
    a.set(100, "x");  // leaves a free id behind, so the next element needs no table growth
    ASSERT_TRUE(a.del(100));
    const std::uint64_t before = a.value_bytes();
    {
        NoAllocation none;
        // The 17th element fits the sparse table's capacity; turning dense would need bytes.
        a.set(1, "x");
    }
    EXPECT_FALSE(a.slice_for_read(0)->dense);
    EXPECT_EQ(a.count(), 17u);
    EXPECT_GE(a.value_bytes(), before);
    EXPECT_EQ(a.check_invariants(), nullptr);
}

// A classic array deepens its directory when an index lies beyond its reach, while a realtime
// array keeps the depth it was built with and refuses. A refused set leaves the count as it was.
TEST(ArrayLimits, CapacityOfEachForm) {
    Array classic(options_for(ArrayImplementation::classic));
    classic.set(16777215, "a");
    EXPECT_EQ(classic.depth(), 1u);
    classic.set(16777216, "b");
    EXPECT_EQ(classic.depth(), 2u);
    classic.set(~std::uint64_t{0}, "top");
    EXPECT_EQ(classic.get(~std::uint64_t{0}), "top");
    EXPECT_EQ(classic.check_invariants(), nullptr);

    Array rt(options_for(ArrayImplementation::realtime));
    rt.set(16777215, "a");
    try {
        rt.set(16777216, "b");
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kArrayRtFixedCapacity);
    }
    EXPECT_EQ(rt.count(), 1u);

    Array two(options_for(ArrayImplementation::classic, 2));
    two.set((std::uint64_t{1} << 33) - 1, "edge");
    // Two slots doubled by 32 levels give 2 x 2^32 = 2^33 indexes. At that depth the next index is
    // refused instead of adding a level.
    EXPECT_EQ(two.depth(), 32u);
    try {
        two.set(std::uint64_t{1} << 33, "past");
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kArrayAddressableRange);
    }
    EXPECT_EQ(two.count(), 1u);
    EXPECT_EQ(two.check_invariants(), nullptr);
}

// Unusable options are replaced, not rejected. The sparse threshold ends up well below the dense
// one, so a slice that has just converted does not convert back at the next deletion.
TEST(ArrayLimits, OptionsAreNormalised) {
    ArrayOptions o;
    o.slice_slots = 3000;
    o.initial_depth = 40;
    o.dense_threshold = 1.5;
    o.sparse_threshold = 0.9;
    o.chunk_bytes = 1000;
    o.classic_growth = 0.5;
    const ArrayOptions n = normalize_array_options(o);
    EXPECT_EQ(n.slice_slots, 4096u);
    // This bounds only the starting depth: a two-slot classic array grows to depth 32 in the test
    // above.
    EXPECT_EQ(n.initial_depth, 16u);
    EXPECT_EQ(n.dense_threshold, 0.25);
    EXPECT_EQ(n.sparse_threshold, 0.1);
    EXPECT_EQ(n.chunk_bytes, 2097152u);
    EXPECT_GT(n.classic_growth, 1.0);
    o.initial_depth = 0;
    EXPECT_EQ(normalize_array_options(o).initial_depth, 1u);
}

TEST(ArrayStorage, OverwritesDeletesAndCompaction) {
    Array a(options_for(ArrayImplementation::classic));
    a.set(5, "");
    EXPECT_EQ(a.get(5), std::string());  // an empty value is a value
    a.set(7, std::string(100, 'x'));
    a.set(7, std::string(100, 'y'));
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(a.highest(), 7u);
    EXPECT_EQ(a.storage().dead_bytes(), 101u);  // the raw tag and 100 bytes
    EXPECT_EQ(a.get(7), std::string(100, 'y'));

    // Dead bytes past 4,096 and past the live bytes compact the arena; ids and values stay.
    for (int i = 0; i < 60; ++i) a.set(7, std::string(100, char('a' + i % 26)));
    EXPECT_LT(a.storage().dead_bytes(), 4096u);
    EXPECT_EQ(a.get(7), std::string(100, char('a' + 59 % 26)));
    ASSERT_TRUE(a.del(7));
    ASSERT_TRUE(a.del(5));
    EXPECT_EQ(a.highest(), 0u);
    EXPECT_EQ(a.check_invariants(), nullptr);
}

TEST(ArrayStorage, CompactionWaitsWhileAChildSharesTheArena) {
    Array a(options_for(ArrayImplementation::classic));
    a.set(0, "keep");
    // The counter is shared by the whole process and must be lowered again before the test ends.
    // The check in between is an EXPECT for that reason: an ASSERT could return early and leave
    // compaction off for later tests.
    detail::arena_compaction_suspensions.fetch_add(1);
    for (int i = 0; i < 100; ++i) a.set(1, std::string(100, 'z'));
    const std::uint64_t dead = a.storage().dead_bytes();
    EXPECT_GT(dead, 4096u);
    detail::arena_compaction_suspensions.fetch_sub(1);
    a.set(1, std::string(100, 'q'));  // the next write that meets the trigger compacts
    // Zero, not 101: the value this write replaced is already counted dead when the compaction
    // runs.
    EXPECT_EQ(a.storage().dead_bytes(), 0u);
    EXPECT_EQ(a.get(0), "keep");
    EXPECT_EQ(a.check_invariants(), nullptr);
}

// Works on the storage directly. With no live value to copy, compaction has to drop its blocks and
// return the cursor to 0 instead of keeping an empty block.
TEST(ArrayStorage, CompactingAllDeletedLeavesNoBlocks) {
    ArrayStorage s(65536, 2.0, StringEncodingOptions{});
    const std::string v(200, 'b');
    std::uint32_t ids[40];
    for (auto& id : ids) id = s.take_id(EncodedString(v, {}, StringCompressionMode::allow));
    for (auto id : ids) s.release(id);
    s.compact();
    EXPECT_EQ(s.block_count(), 0u);
    EXPECT_EQ(s.appended_bytes(), 0u);
    EXPECT_EQ(s.arena_cursor(), 0u);
    EXPECT_EQ(s.check_invariants(), nullptr);
}

TEST(ArrayStorage, PositionsPastThirtyTwoBitsAreRefusedBeforeTheyWrap) {
    Array a(options_for(ArrayImplementation::classic));
    // A limit of 1,000 takes the place of the 32-bit range, so the refusal is reached without
    // filling gigabytes. The first value fits; the second would end near 1,200.
    a.storage_for_testing().set_position_limit(1000);
    a.set(0, std::string(600, 'a'));
    try {
        a.set(1, std::string(600, 'b'));
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), kArrayArenaExhausted);
    }
    // The refusal must come before an id or slot is taken, otherwise index 1 would show up as set
    // or the invariants would fail.
    EXPECT_EQ(a.count(), 1u);
    EXPECT_FALSE(a.get(1).has_value());
    EXPECT_EQ(a.get(0), std::string(600, 'a'));
    EXPECT_EQ(a.check_invariants(), nullptr);
}

TEST(ArrayReserve, ReservedArrayDoesNotAllocateOnSet) {
    Array a(options_for(ArrayImplementation::realtime, 64, 2));
    a.reserve_realtime(4095, 1000, 65536);
    const std::uint64_t bytes = a.value_bytes();
    {
        NoAllocation none;
        // 37 is odd and so shares no factor with 4096, which makes the 1,000 indexes distinct: the
        // array holds exactly the number of values reserved. After 500 deletions, at most 500 new
        // ones follow, so the count never passes the reservation.
        for (std::uint64_t i = 0; i < 1000; ++i) a.set((i * 37) % 4096, std::to_string(i * 1000003));
        for (std::uint64_t i = 0; i < 500; ++i) a.del((i * 37) % 4096);
        for (std::uint64_t i = 0; i < 500; ++i) a.set(i, "again");
    }
    // Equal bytes show that the deletions returned no memory either; the reservation stays whole
    // for later writes.
    EXPECT_EQ(a.value_bytes(), bytes);
    EXPECT_EQ(a.check_invariants(), nullptr);
}

TEST(ArrayReserve, ReservationLimits) {
    Array a(options_for(ArrayImplementation::realtime));
    a.reserve_realtime(100, 2, 2 * 65536);
    a.set(0, "a");
    a.set(1, "b");
    auto refusal = [&](std::uint64_t index, const std::string& v) -> std::string {
        try {
            a.set(index, v);
        } catch (const std::length_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(refusal(2, "c"), kArrayReservedValuesExhausted);
    // Both limits are broken here, since the two values are also used up. The index range is the
    // one reported, so it is checked first.
    EXPECT_EQ(refusal(101, "c"), kArrayReservedIndexRange);
    ASSERT_TRUE(a.del(1));
    a.set(50, "c");  // the freed id is reused
    // A value that does not fit the first block's rest starts the next one; the tail is lost.
    const std::string big(65530, 'x');
    a.set(50, big);
    // The value takes 65,531 bytes with its tag and fills the second block from its start. Five
    // bytes remain of the 131,072 reserved, enough for "d" but not for the 600 bytes tried after
    // it.
    EXPECT_EQ(a.storage().arena_cursor(), 65536u + 65531u);
    EXPECT_EQ(refusal(50, "d"), "");
    // Overwrites use new bytes every time; once the arena is used up every set fails.
    EXPECT_EQ(refusal(0, std::string(600, 'e')), kArrayReservedBytesExhausted);
    EXPECT_EQ(a.get(0), "a");
    EXPECT_EQ(a.get(50), "d");
    EXPECT_EQ(a.check_invariants(), nullptr);
}

// Each refused reservation must leave elements, count and the unreserved state alone, so that a
// valid one can still follow on the same array.
TEST(ArrayReserve, RefusalsLeaveTheArrayAsItWas) {
    Array classic(options_for(ArrayImplementation::classic));
    EXPECT_THROW(classic.reserve_realtime(10, 1, 1), std::length_error);

    Array a(options_for(ArrayImplementation::realtime));
    a.set(10, "ten");
    a.set(20, "twenty");
    a.insert_cursor = 33;
    auto refusal = [&](std::uint64_t max_index, std::uint64_t values, std::uint64_t bytes) -> std::string {
        try {
            a.reserve_realtime(max_index, values, bytes);
        } catch (const std::length_error& e) {
            return e.what();
        }
        return "";
    };
    // Index 20 is already set, so a maximum of 19 would cut it off. The next call fails from the
    // other side: 16777215 is the last index that 4096 slots at depth 1 can reach.
    EXPECT_EQ(refusal(19, 10, 1000), kArrayReservationCapacity);
    EXPECT_EQ(refusal(16777216, 10, 1000), kArrayReservationCapacity);
    EXPECT_EQ(refusal(100, 1, 1000), kArrayReservedValuesExhausted);
    EXPECT_EQ(refusal(100, 0, 1000), kArrayValueReservationRange);
    EXPECT_EQ(refusal(100, 10, 0), kArrayByteReservationRange);
    EXPECT_FALSE(a.realtime_reserved());
    EXPECT_EQ(a.get(10), "ten");
    EXPECT_EQ(a.count(), 2u);
    EXPECT_EQ(refusal(100, 10, 1000), "");
    EXPECT_TRUE(a.realtime_reserved());
    // Elements and the insert cursor must survive the move into reserved memory, and an array can
    // be reserved only once.
    EXPECT_EQ(a.get(20), "twenty");
    EXPECT_EQ(a.insert_cursor, 33u);
    EXPECT_EQ(refusal(100, 10, 1000), kArrayReserveNeedsUnreserved);
    EXPECT_EQ(a.check_invariants(), nullptr);
}

// ---------------------------------------------------------------- snapshot payload

std::string payload_of(const Array& a) {
    std::string out;
    snapshot::Writer w{&out};
    a.save(w);
    return out;
}

Array load_payload(const std::string& bytes,
                   ArrayOptions options = options_for(ArrayImplementation::classic)) {
    snapshot::Reader r(bytes);
    return Array::load(r, options);
}

// Returns the loader's message, or an empty string if the payload loads. Only snapshot_error is
// caught, so an array exception that the loader let through would fail the test.
std::string load_error(const std::string& bytes) {
    try {
        load_payload(bytes);
    } catch (const snapshot::snapshot_error& e) {
        return e.what();
    }
    return "";
}

// The fixed header of a payload with the given element count.
std::string header(std::uint8_t impl, std::uint64_t n, std::uint64_t slots = 4096) {
    std::string out;
    snapshot::Writer w{&out};
    w.u8(impl);
    w.u64(slots);
    w.u64(slots);
    w.u64(1);
    w.f64(0.25);
    w.f64(0.1);
    w.u64(0);
    w.u64(n);
    return out;
}

// Appends one element record: the index, then the text behind its 32-bit length.
void element(std::string& out, std::uint64_t index, std::string_view v) {
    snapshot::Writer w{&out};
    w.u64(index);
    w.str(v);
}

TEST(ArraySnapshot, RoundTrips) {
    Array rt(options_for(ArrayImplementation::realtime, 64, 3));
    rt.reserve_realtime(1000, 10, 65536);
    rt.set(3, "12345");  // a packed integer, written as its text
    rt.set(999, std::string(300, 'r'));
    rt.insert_cursor = 77;
    const std::string bytes = payload_of(rt);
    // Loaded under other slice options and another encoding, it keeps its stored shape.
    ArrayOptions other = options_for(ArrayImplementation::classic, 4096, 1);
    other.encoding.set_verbatim(true);
    Array back = load_payload(bytes, other);
    EXPECT_EQ(back.implementation(), ArrayImplementation::realtime);
    // The reservation belongs to the running array and is not part of the payload.
    EXPECT_FALSE(back.realtime_reserved());
    EXPECT_EQ(back.options().slice_slots, 64u);
    EXPECT_EQ(back.depth(), 3u);
    EXPECT_EQ(back.insert_cursor, 77u);
    EXPECT_EQ(back.get(3), "12345");
    EXPECT_EQ(back.get(999), std::string(300, 'r'));
    EXPECT_EQ(back.count(), 2u);
    // The stored shape of 64 slots at depth 3 reaches 64^4 = 2^24 indexes, so this is the first
    // one beyond it.
    EXPECT_THROW(back.set(std::uint64_t{1} << 24, "x"), std::length_error);  // same fixed capacity
    EXPECT_EQ(back.check_invariants(), nullptr);

    Array empty(options_for(ArrayImplementation::classic));
    empty.insert_cursor = 5;
    Array e = load_payload(payload_of(empty));
    EXPECT_EQ(e.count(), 0u);
    EXPECT_EQ(e.insert_cursor, 5u);
}

// Damaged payloads must end in a snapshot_error with the right text. Here the header promises
// three elements and the data ends after two.
TEST(ArraySnapshot, HostileRecords) {
    std::string short_by_one = header(0, 3);
    element(short_by_one, 1, "a");
    element(short_by_one, 2, "b");
    EXPECT_EQ(load_error(short_by_one), snapshot::kTruncatedText);

    // This record is complete and parses to its end, but the second element overwrites the first,
    // so one element stands against a count of two.
    std::string twice = header(0, 2);
    element(twice, 1, "a");
    element(twice, 1, "b");
    EXPECT_EQ(load_error(twice), kSnapshotArrayCountMismatch);

    EXPECT_EQ(load_error(header(2, 0)), kSnapshotArrayImplementation);
    // 2^32 is the first count refused as such; 2^32 - 1 is an allowed count and fails only because
    // the data is missing.
    EXPECT_EQ(load_error(header(0, 4294967296ull)), kSnapshotArrayTooLarge);
    // A count the record cannot hold fails before anything is reserved for it.
    EXPECT_EQ(load_error(header(0, 4294967295ull)), snapshot::kTruncatedText);

    std::string cut_value = header(0, 1);
    element(cut_value, 1, "abcdef");
    cut_value.resize(cut_value.size() - 2);
    EXPECT_EQ(load_error(cut_value), snapshot::kTruncatedText);

    std::string lying_length = header(0, 1);
    snapshot::Writer w{&lying_length};
    w.u64(1);
    // The length claims almost 4 GiB and no text follows, so it has to be compared with the
    // remaining bytes before it is used.
    w.u32(0xFFFFFFFFu);
    EXPECT_EQ(load_error(lying_length), snapshot::kTruncatedText);

    std::string beyond = header(1, 1);
    element(beyond, 16777216, "x");
    // The array's own refusal is passed on behind the loader's prefix, which keeps the cause
    // readable.
    EXPECT_EQ(load_error(beyond), std::string(kSnapshotArrayLoadFailed) + kArrayRtFixedCapacity);

    // Twenty bytes end inside the fixed header, before the element count.
    EXPECT_EQ(load_error(header(0, 0).substr(0, 20)), snapshot::kTruncatedText);
}

}  // namespace
}  // namespace skelda::core
