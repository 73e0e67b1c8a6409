/*
 * Tests a bounded FIFO of sequenced payloads kept in one circular byte region. Each record takes
 * 12 bytes on top of its payload and lies in one piece, so a record that does not fit before the
 * region's end starts again at offset 0 and leaves a gap. The tests pick payload sizes that put
 * head and tail at exact offsets, then check used bytes, payload bytes and record order, with
 * check_invariants() run between steps. The last test replays random operations against a deque.
 */
#include "foundation/unsolicited_output_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

namespace skelda::core::detail {
namespace {

TEST(UnsolicitedOutputQueue, ZeroCapacityCannotBeMapped) {
    EXPECT_THROW(UnsolicitedOutputQueue(0), std::bad_alloc);
    // The two-step route, default construction then map(), must refuse zero as the constructor
    // does, and the failed call must leave the queue unmapped.
    UnsolicitedOutputQueue later;
    EXPECT_THROW(later.map(0), std::bad_alloc);
    EXPECT_FALSE(later.mapped());
}

TEST(UnsolicitedOutputQueue, WithoutARegionUntilMapped) {
    UnsolicitedOutputQueue q;
    EXPECT_FALSE(q.mapped());
    EXPECT_EQ(q.capacity(), 0u);
    // Before mapping, even an empty payload is refused, while pop() and clear() do nothing, so
    // callers need no mapped() check first.
    EXPECT_FALSE(q.push(1, ""));
    EXPECT_FALSE(q.front());
    q.pop();
    q.clear();
    q.check_invariants();
    q.map(4096);
    EXPECT_TRUE(q.mapped());
    EXPECT_EQ(q.capacity(), 4096u);
    ASSERT_TRUE(q.push(1, "abc"));
    ASSERT_TRUE(q.front());
    EXPECT_EQ(q.front()->payload, "abc");
    q.check_invariants();
}

TEST(UnsolicitedOutputQueue, RecordFillingTheEndWrapsTailToZero) {
    UnsolicitedOutputQueue q(4096);
    // This record takes 3984 bytes, leaving 112, which is exactly the 100-byte payload below plus
    // its 12.
    ASSERT_TRUE(q.push(1, std::string(4096 - 12 - 100 - 12, 'a')));
    ASSERT_TRUE(q.push(2, std::string(100, 'b')));  // exactly the room left
    // Head and tail are now both 0, just as in an empty queue, so only the used count tells full
    // from empty.
    EXPECT_EQ(q.tail(), 0u);
    EXPECT_EQ(q.used(), 4096u);
    EXPECT_FALSE(q.push(3, ""));
    q.check_invariants();
}

TEST(UnsolicitedOutputQueue, WrapGapWithAndWithoutMarker) {
    struct Case {
        std::uint64_t left_at_end;
        bool marker;
    };
    // The gap left at the region's end is 2, 3, 4 or 40 bytes, on both sides of the size where a
    // marker fits.
    for (const Case c : {Case{2, false}, Case{3, false}, Case{4, true}, Case{40, true}}) {
        UnsolicitedOutputQueue q(4096);
        ASSERT_TRUE(q.push(1, std::string(4096 - 12 - c.left_at_end, 'x')));
        q.pop();  // head and tail reset once the queue empties
        ASSERT_TRUE(q.push(1, std::string(200, 'h')));
        // Sized to stop short of the end by the wanted gap: for a gap of 2 the record spans [212,
        // 4094).
        ASSERT_TRUE(q.push(2, std::string(4096 - 212 - 12 - c.left_at_end, 'y')));
        ASSERT_EQ(q.tail(), 4096 - c.left_at_end) << c.left_at_end;
        q.pop();  // head is now past the first record: room at the front
        ASSERT_TRUE(q.push(3, std::string(50, 'z'))) << c.left_at_end;
        // The 62-byte record (50 + 12) did not fit in the gap, so it lies at [0, 62). For a gap of
        // 2, used is 3882 + 2 + 62 = 3946.
        EXPECT_EQ(q.tail(), 62u);
        EXPECT_EQ(q.used(), (4096 - 212) + 62) << "gap counts in used";
        q.check_invariants();
        auto f = q.front();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->sequence, 2u);
        // The caller passes the payload size it already has from front().
        q.pop_front(f->payload.size());
        f = q.front();  // skips the gap
        ASSERT_TRUE(f);
        EXPECT_EQ(f->sequence, 3u);
        EXPECT_EQ(f->payload, std::string(50, 'z'));
        EXPECT_EQ(q.head(), 0u);
        q.check_invariants();
    }
}

// Free bytes alone do not decide a push: 224 are free here, yet a 142-byte record is refused
// because neither free run can hold it whole. The refusal must leave used unchanged.
TEST(UnsolicitedOutputQueue, RefusesWrapWhenHeadLeavesTooLittleRoomAtTheFront) {
    UnsolicitedOutputQueue q(1024);
    ASSERT_TRUE(q.push(1, std::string(88, 'a')));    // [0,100)
    ASSERT_TRUE(q.push(2, std::string(788, 'b')));   // [100,900)
    q.pop();                                         // head 100, free: 100 at front + 124 at end
    EXPECT_FALSE(q.push(3, std::string(130, 'c')));  // needs 142: not at the end, head 100 < 142
    EXPECT_EQ(q.used(), 800u);
    EXPECT_TRUE(q.push(3, std::string(88, 'c')));  // fits the 124 bytes at the end
    q.check_invariants();
}

// The oldest record stays in place (a writer may be part-way through it); the room of the others
// is free again, also when the oldest ends the region or the queue wraps behind it.
TEST(UnsolicitedOutputQueue, KeepFrontOnlyDropsTheRestInPlace) {
    struct Case {
        const char* name;
        std::uint64_t first, second;  // payload sizes pushed after a record that is popped
    };
    for (const Case c :
         {Case{"front in the middle", 100, 500}, Case{"front ends the region", 4096 - 212 - 12, 50},
          Case{"others wrapped", 3700, 180}}) {
        SCOPED_TRACE(c.name);
        UnsolicitedOutputQueue q(4096);
        ASSERT_TRUE(q.push(1, std::string(200, 'p')));
        ASSERT_TRUE(q.push(2, std::string(c.first, 'f')));
        q.pop();
        ASSERT_TRUE(q.push(3, std::string(c.second, 's')));
        if (c.first == 3700) {
            ASSERT_LT(q.tail(), q.head());  // the last record wrapped
        }
        // Compared again after the call: an equal address shows that the kept payload was not
        // moved, which a half-finished write from it relies on.
        const char* front = q.front()->payload.data();
        q.keep_front_only();
        q.check_invariants();
        ASSERT_EQ(q.payload_bytes(), c.first);
        EXPECT_EQ(q.front()->payload.data(), front);
        EXPECT_EQ(q.front()->sequence, 2u);
        // Goes in directly behind the kept record, or at offset 0 when that record ends the
        // region, so the dropped records' room must really be free.
        ASSERT_TRUE(q.push(4, std::string(40, 'l')));
        q.check_invariants();
        q.pop();
        EXPECT_EQ(q.front()->sequence, 4u);
    }
    UnsolicitedOutputQueue empty(4096);
    empty.keep_front_only();
    EXPECT_TRUE(empty.empty());
}

TEST(UnsolicitedOutputQueue, EmptyPayloadAndPayloadCounter) {
    UnsolicitedOutputQueue q(4096);
    EXPECT_FALSE(q.front());
    EXPECT_EQ(q.used(), 0u);
    ASSERT_TRUE(q.push(7, ""));
    // An empty payload still costs its 12 bytes and counts as a record, though it adds nothing to
    // payload_bytes().
    EXPECT_EQ(q.used(), 12u);
    ASSERT_TRUE(q.push(8, std::string(10, 'a')));
    ASSERT_TRUE(q.push(9, std::string(20, 'b')));
    EXPECT_EQ(q.payload_bytes(), 30u);
    auto f = q.front();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sequence, 7u);
    EXPECT_TRUE(f->payload.empty());
    q.pop_front(0);
    q.pop_front(10);
    EXPECT_EQ(q.payload_bytes(), 20u);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.payload_bytes(), 0u);
}

// Model: a deque of (sequence, payload); the queue must agree on every push result it can
// decide by size alone and return the same records in the same order.
TEST(UnsolicitedOutputQueue, RandomizedAgainstDeque) {
    // The fixed seed makes a failing run repeat exactly.
    std::mt19937_64 rng(12345);
    for (std::uint64_t capacity : {4096ull, 8192ull}) {
        UnsolicitedOutputQueue q(capacity);
        std::deque<std::pair<std::uint64_t, std::string>> model;
        std::uint64_t seq = 1;
        for (int step = 0; step < 20000; ++step) {
            const int op = static_cast<int>(rng() % 10);
            if (op < 6) {
                // Two thirds of the payloads are under 40 bytes and the rest under 600, so the
                // queue both holds many records and meets wraps with varied gaps.
                const std::size_t len = rng() % 3 == 0 ? rng() % 600 : rng() % 40;
                std::string payload(len, static_cast<char>('a' + seq % 26));
                std::uint64_t model_used = 0;
                for (auto& m : model) model_used += m.second.size() + 12;
                const bool pushed = q.push(seq, payload);
                // Checked in one direction only. A push with too few free bytes must fail, but one
                // with enough in total may also fail, since wrap gaps and split free runs are
                // unknown to the model. The model therefore follows the queue's own answer.
                if (capacity - model_used < len + 12) {
                    ASSERT_FALSE(pushed);
                }
                if (pushed) model.emplace_back(seq, payload);
                // Advances after a refused push too, so stored sequences may skip numbers but
                // still rise.
                ++seq;
            } else if (op < 9) {
                auto f = q.front();
                ASSERT_EQ(f.has_value(), !model.empty());
                if (f) {
                    ASSERT_EQ(f->sequence, model.front().first);
                    ASSERT_EQ(f->payload, model.front().second);
                    q.pop_front(f->payload.size());
                    model.pop_front();
                }
            } else {
                // May run on an empty queue, where it must change nothing.
                q.pop();
                if (!model.empty()) model.pop_front();
            }
            q.check_invariants();
            std::uint64_t bytes = 0;
            for (auto& m : model) bytes += m.second.size();
            ASSERT_EQ(q.payload_bytes(), bytes);
        }
    }
}

}  // namespace
}  // namespace skelda::core::detail
