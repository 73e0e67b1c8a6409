// Incremental compaction of the full hash storage: a model run with tiny chunks and random step
// budgets, the victim choice, both donation modes and their byte allowance, the revisit list,
// suspension, and a failed charge at every point of a cycle.

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/memory.h"
#include "foundation/page_block.h"
#include "types/hash/hash_storage.h"

namespace skelda::core {
namespace {

using State = HashStorage::CompactionState;
constexpr std::uint64_t kAll = ~std::uint64_t{0};

StringEncodingOptions verbatim() {
    StringEncodingOptions o;
    o.set_verbatim(true);
    return o;
}

// A storage whose chunks are `chunk` bytes (below what the options accept, to force many chunks).
HashStorage tiny(std::uint64_t chunk, bool knapsack, StringEncodingOptions enc = verbatim()) {
    HashStorage s(131072, 0, knapsack, enc);
    s.chunk_bytes = chunk;
    s.chunk_shift = static_cast<std::uint64_t>(std::countr_zero(chunk));
    s.offset_mask = chunk - 1;
    return s;
}

std::string value_of(const HashStorage& s, std::uint64_t id) {
    return EncodedStringView(s.encoded_value(id), {}, !s.encoding.verbatim()).to_string();
}

std::uint64_t chunk_of_value(const HashStorage& s, std::uint64_t id) {
    return s.value_offset(id) >> s.chunk_shift;
}
std::uint64_t chunk_of_field(const HashStorage& s, std::uint64_t id) {
    return s.field_offsets[id] >> s.chunk_shift;
}

using Model = std::vector<std::pair<std::string, std::string>>;

void expect_matches(const HashStorage& s, const Model& m) {
    ASSERT_NO_THROW(s.check_invariants());
    ASSERT_EQ(s.count(), m.size());
    for (std::uint64_t id = 0; id < m.size(); ++id) {
        ASSERT_EQ(s.view(id), m[id].first) << "id " << id;
        ASSERT_EQ(value_of(s, id), m[id].second) << "id " << id;
    }
    // The capacity counted for every chunk is what its block really occupies.
    for (std::size_t c = 0; c < s.chunks.size(); ++c) {
        ASSERT_EQ(s.chunk_usage[c].capacity, page_block_size(s.chunks[c])) << "chunk " << c;
    }
}

// Erase as the hash does it: the last id moves into the erased one.
void erase(HashStorage& s, Model& m, std::uint64_t id) {
    const std::uint64_t last = s.count() - 1;
    if (id != last && s.relocated(last) != HashStorage::kNoPosition) s.ensure_relocation_block(id);
    s.mark_dead(id);
    s.move_last_into(id);
    m[id] = m.back();
    m.pop_back();
}

void run_to_completion(HashStorage& s) {
    for (int cycles = 0; cycles < 10000; ++cycles) {
        const std::uint64_t before = s.dead_bytes;
        const auto r = s.compact_step(kAll, kAll);
        ASSERT_TRUE(r.finished);
        // Only a whole cycle that changed nothing shows there is nothing left: the end of a
        // cycle begun earlier may change nothing while other chunks still hold dead bytes.
        if (r.started && s.dead_bytes == before) return;
    }
    FAIL() << "compaction does not converge";
}

struct ModelCase {
    const char* name;
    bool knapsack;
    bool encoded;  // the default string encoding instead of verbatim bytes
};

class HashCompactionModel : public ::testing::TestWithParam<ModelCase> {};

// Random writes interleaved with steps of random budget and allowance; every record reads back
// and the byte counters hold after every operation, and an unbounded run leaves no dead byte.
TEST_P(HashCompactionModel, StepsBetweenWritesKeepEveryRecord) {
    const ModelCase c = GetParam();
    HashStorage s = tiny(1024, c.knapsack, c.encoded ? StringEncodingOptions{} : verbatim());
    Model m;
    std::mt19937_64 rng(0xc0ffee + (c.knapsack ? 1 : 0) + (c.encoded ? 2 : 0));
    auto text = [&](std::size_t max) {
        const std::size_t n = rng() % 8 == 0 ? 0 : rng() % max;
        return std::string(n, static_cast<char>('a' + rng() % 26));
    };
    const std::uint64_t allowances[] = {1, 40, 300, 16384, kAll};
    std::uint64_t cycles_finished = 0, moved = 0;
    for (int step = 0; step < 6000; ++step) {
        const unsigned op = static_cast<unsigned>(rng() % 100);
        if (op < 25 || m.empty()) {
            std::string f = text(24) + "#" + std::to_string(step);
            if (rng() % 16 == 0) f.clear();
            std::string v = text(rng() % 4 == 0 ? 400 : 40);
            s.push_back(f, v);
            m.emplace_back(std::move(f), std::move(v));
        } else if (op < 55) {
            const std::uint64_t id = rng() % m.size();
            std::string v = text(rng() % 3 == 0 ? 300 : 30);
            s.set_value(id, v);
            m[id].second = std::move(v);
        } else if (op < 70) {
            erase(s, m, rng() % m.size());
        } else {
            const std::uint64_t budget = rng() % 6 == 0 ? 0 : 1 + rng() % 40;
            const auto r = s.compact_step(budget, allowances[rng() % 5]);
            cycles_finished += r.finished ? 1 : 0;
            moved += r.bytes_moved;
            if (budget == 0) {
                ASSERT_EQ(r.work_done, 0u);
            }
            ASSERT_EQ(r.state, static_cast<std::uint8_t>(s.compaction_state));
        }
        ASSERT_NO_FATAL_FAILURE(expect_matches(s, m)) << "step " << step;
    }
    EXPECT_GT(cycles_finished, 10u);
    EXPECT_GT(moved, 0u);
    ASSERT_NO_FATAL_FAILURE(run_to_completion(s));
    EXPECT_EQ(s.dead_bytes, 0u);
    EXPECT_EQ(s.compaction_state, State::idle);
    ASSERT_NO_FATAL_FAILURE(expect_matches(s, m));
}

INSTANTIATE_TEST_SUITE_P(Modes, HashCompactionModel,
                         ::testing::Values(ModelCase{"greedy", false, false},
                                           ModelCase{"knapsack", true, false},
                                           ModelCase{"greedy_encoded", false, true},
                                           ModelCase{"knapsack_encoded", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Chunks of 256 bytes, one record of an empty field and `used` value bytes each, shrunk so that
// `dead` bytes die; a last record without dead bytes stays the active chunk.
HashStorage chunks_with(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& used_dead) {
    HashStorage s = tiny(256, false);
    for (const auto& [used, dead] : used_dead) {
        const std::uint64_t id = s.push_back("", std::string(used, 'x'));
        s.set_value(id, std::string(used - dead, 'x'));
    }
    s.push_back("", std::string(200, 'z'));
    return s;
}

TEST(HashCompaction, VictimIsTheLargestDeadShare) {
    struct Case {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
        std::uint32_t victim;
    };
    const Case cases[] = {
        {{{100, 50}, {200, 60}}, 0},    // share 0.5 beats 0.3
        {{{100, 50}, {200, 100}}, 1},   // equal share: more dead bytes
        {{{100, 50}, {200, 200}}, 1},   // wholly dead beats any partly dead chunk
        {{{200, 200}, {100, 100}}, 0},  // both wholly dead: the most dead bytes
        {{{100, 0}, {200, 10}}, 1},     // a chunk without dead bytes is never chosen
    };
    for (const Case& c : cases) {
        HashStorage s = chunks_with(c.chunks);
        ASSERT_EQ(s.chunks.size(), c.chunks.size() + 1);
        const std::uint64_t n = s.chunks.size();
        // Budget 1: one chunk examined per step.
        for (std::uint64_t i = 0; i < n; ++i) {
            const auto r = s.compact_step(1, kAll);
            ASSERT_EQ(r.work_done, 1u);
            EXPECT_EQ(r.started, i == 0);
            EXPECT_EQ(r.candidates_remaining, n - i - 1);
        }
        EXPECT_EQ(s.victim_chunk, c.victim);
        s.check_invariants();
    }
}

TEST(HashCompaction, CycleWithoutDeadBytesOrOnlyInTheActiveChunk) {
    HashStorage s = chunks_with({{100, 0}, {200, 0}});
    auto r = s.compact_step(32, kAll);
    EXPECT_TRUE(r.started && r.finished);
    EXPECT_EQ(r.work_done, 3u);  // one per chunk
    EXPECT_EQ(r.bytes_moved, 0u);
    EXPECT_EQ(s.compaction_state, State::idle);

    // Dead bytes only in the active chunk: it is settled in place, nothing moves elsewhere.
    s.set_value(2, "short");
    const std::uint64_t before0 = s.chunk_usage[0].used;
    r = s.compact_step(32, kAll);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.bytes_moved, 0u);
    EXPECT_EQ(s.dead_bytes, 0u);
    EXPECT_EQ(s.chunk_usage[0].used, before0);
    EXPECT_EQ(s.chunk_usage[2].capacity, 64u);  // the settled tail shrinks to what it uses
    EXPECT_EQ(value_of(s, 2), "short");
    s.check_invariants();
}

TEST(HashCompaction, BudgetZeroAndSuspensionOnlyReport) {
    HashStorage s = chunks_with({{100, 50}, {200, 60}});
    auto r = s.compact_step(2, kAll);
    ASSERT_EQ(s.compaction_state, State::selecting);
    const auto dead = s.dead_bytes;
    r = s.compact_step(0, kAll);
    EXPECT_EQ(r.work_done, 0u);
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.candidates_remaining, 1u);
    detail::arena_compaction_suspensions.fetch_add(1);
    r = s.compact_step(kAll, kAll);
    detail::arena_compaction_suspensions.fetch_sub(1);
    EXPECT_EQ(r.work_done, 0u);
    EXPECT_EQ(s.compaction_state, State::selecting);
    EXPECT_EQ(s.candidate_cursor, 2u);
    EXPECT_EQ(s.dead_bytes, dead);
    r = s.compact_step(kAll, kAll);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(s.chunk_usage[0].dead, 0u);   // the victim
    EXPECT_EQ(s.chunk_usage[1].dead, 60u);  // untouched
}

// Victim chunk 0 with 1,000 bytes of room after densify; the active chunk holds records of 600,
// 500 and 500 bytes (ids 1, 2, 3).
HashStorage room_fixture(bool knapsack) {
    HashStorage s = tiny(2048, knapsack);
    s.push_back("v", std::string(2047, 'v'));
    s.set_value(0, std::string(1047, 'v'));
    s.push_back("a", std::string(599, 'a'));
    s.push_back("b", std::string(499, 'b'));
    s.push_back("c", std::string(499, 'c'));
    return s;
}

TEST(HashCompaction, GreedyTakesTheFirstFitKnapsackTheBestSum) {
    for (const bool knapsack : {false, true}) {
        HashStorage s = room_fixture(knapsack);
        ASSERT_EQ(s.chunks.size(), 2u);
        ASSERT_EQ(s.chunk_usage[0].capacity - (s.chunk_usage[0].used - s.chunk_usage[0].dead), 1000u);
        const auto r = s.compact_step(kAll, kAll);
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.bytes_moved, knapsack ? 1000u : 600u);
        const std::vector<std::uint64_t> in_victim =
            knapsack ? std::vector<std::uint64_t>{0, 2, 3} : std::vector<std::uint64_t>{0, 1};
        for (std::uint64_t id = 0; id < 4; ++id) {
            const bool expected = std::find(in_victim.begin(), in_victim.end(), id) != in_victim.end();
            EXPECT_EQ(chunk_of_field(s, id) == 0, expected) << "knapsack " << knapsack << " id " << id;
        }
        EXPECT_EQ(s.dead_bytes, 0u);
        EXPECT_EQ(value_of(s, 1), std::string(599, 'a'));
        EXPECT_EQ(value_of(s, 3), std::string(499, 'c'));
        s.check_invariants();
    }
}

TEST(HashCompaction, EmptiedActiveChunkIsDropped) {
    HashStorage s = tiny(2048, false);
    s.push_back("v", std::string(2047, 'v'));
    s.set_value(0, std::string(1047, 'v'));
    s.push_back("", std::string(400, 'a'));  // a value-only piece: it needs a relocation entry
    s.push_back("b", std::string(299, 'b'));
    ASSERT_EQ(s.chunks.size(), 2u);
    const std::uint64_t active_capacity = s.chunk_usage[1].capacity;
    const auto r = s.compact_step(kAll, kAll);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.bytes_moved, 700u);
    // The emptied active chunk, and the victim's block shrunk to what it uses when it settles.
    EXPECT_EQ(r.bytes_released, active_capacity + (2048 - 1748));
    EXPECT_EQ(s.chunks.size(), 1u);
    EXPECT_EQ(s.active_chunk, 0u);
    EXPECT_NE(s.relocated(1), HashStorage::kNoPosition);
    EXPECT_EQ(value_of(s, 1), std::string(400, 'a'));
    EXPECT_EQ(s.allocated_bytes, s.chunk_usage[0].capacity);
    s.check_invariants();
}

TEST(HashCompaction, ByteAllowanceBoundsAStep) {
    // A first donor larger than the allowance still moves; then the step ends.
    {
        HashStorage s(131072, 0, false, verbatim());
        s.push_back("", std::string(60000, 'v'));
        s.push_back("", std::string(60000, 'w'));
        s.push_back("", std::string(40000, 'd'));
        s.set_value(0, std::string(10000, 'v'));
        ASSERT_EQ(s.chunks.size(), 2u);
        auto r = s.compact_step(32, 16384);
        while (!r.finished && r.bytes_moved == 0) r = s.compact_step(32, 16384);
        EXPECT_EQ(r.bytes_moved, 40000u);
        EXPECT_EQ(chunk_of_value(s, 2), 0u);
        s.check_invariants();
    }
    // A pass that moved 1,000 bytes stops at a 20,000-byte donor; the next pass of the same step
    // starts with it and moves it.
    {
        HashStorage s(131072, 0, false, verbatim());
        s.push_back("", std::string(60000, 'v'));
        s.push_back("", std::string(40000, 'w'));
        s.push_back("", std::string(1000, 'a'));
        s.push_back("", std::string(20000, 'b'));
        s.push_back("", std::string(30000, 'c'));  // opens chunk 1
        s.set_value(0, std::string(5000, 'v'));    // chunk 0 becomes the victim
        ASSERT_EQ(s.chunks.size(), 2u);
        ASSERT_EQ(chunk_of_value(s, 3), 0u);
        // Move ids 2 and 3 out to the active chunk so they become donors.
        s.set_value(2, std::string(1001, 'a'));
        s.set_value(3, std::string(20001, 'b'));
        ASSERT_EQ(chunk_of_value(s, 3), 1u);
        auto r = s.compact_step(32, 16384);
        while (!r.finished && r.bytes_moved == 0) r = s.compact_step(32, 16384);
        EXPECT_EQ(r.bytes_moved, 1001u + 20001u);
        EXPECT_EQ(chunk_of_value(s, 3), 0u);
        s.check_invariants();
    }
}

TEST(HashCompaction, RewrittenIdsBelowTheCursorAreRevisited) {
    HashStorage s(131072, 0, false, verbatim());
    s.push_back("", std::string(60000, 'v'));
    s.push_back("", std::string(60000, 'w'));
    s.push_back("big", std::string(40000, 'b'));  // opens chunk 1
    for (int i = 3; i < 42; ++i) s.push_back("f" + std::to_string(i), std::string(10, 's'));
    s.set_value(0, "tiny");
    ASSERT_EQ(s.chunks.size(), 2u);
    s.compact_step(2, kAll);  // selects
    s.compact_step(1, kAll);  // densifies the victim
    ASSERT_EQ(s.compaction_state, State::donating);
    s.compact_step(20, kAll);  // ids 0 to 19 moved to the victim
    ASSERT_EQ(s.tail_cursor, 20u);
    ASSERT_EQ(chunk_of_field(s, 5), 0u);
    for (int id = 2; id < 12; ++id) s.set_value(id, std::string(30, 'g'));  // relocated to the tail
    ASSERT_EQ(s.revisit_count, 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.revisit_ids[i], static_cast<std::uint32_t>(2 + i));
    while (!s.compact_step(32, kAll).finished) {
    }
    for (int id = 2; id < 10; ++id) EXPECT_EQ(chunk_of_value(s, id), 0u) << id;
    EXPECT_EQ(chunk_of_value(s, 10), 1u);  // the ninth id was not revisited
    EXPECT_EQ(value_of(s, 10), std::string(30, 'g'));
    EXPECT_EQ(s.chunk_usage[1].dead, 0u);  // the settled tail; the bytes the writes left in
                                           // the victim wait for a later cycle
    s.check_invariants();
}

TEST(HashCompaction, ReportsOfACycle) {
    HashStorage s = chunks_with({{100, 50}, {200, 60}});
    s.compact_step(1, kAll);
    auto r = s.compaction_report();
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.candidates_remaining, 2u);
    EXPECT_EQ(r.fields_total, 0u);  // only counted past selection
    while (!s.compact_step(1, kAll).finished) {
    }
    r = s.compaction_report();
    EXPECT_EQ(r.state, 0u);
    EXPECT_EQ(r.victim_chunk, HashStorage::kNoChunk);
    EXPECT_EQ(r.relocated_fields, 0u);
    EXPECT_GT(r.selection_ns + r.densify_ns + r.donor_ns + r.tail_settle_ns, 0u);
}

// A ceiling that accepts `headroom` bytes of charges in all.
class Limit {
public:
    explicit Limit(std::uint64_t headroom) {
        ceiling_.limit = headroom + 1;
        ceiling_.usage = [](void*) -> std::uint64_t { return 1; };
        budget_.ceiling = &ceiling_;
        previous_ = detail::active_memory_budget;
        detail::active_memory_budget = &budget_;
    }
    ~Limit() { detail::active_memory_budget = previous_; }
    Limit(const Limit&) = delete;
    Limit& operator=(const Limit&) = delete;

private:
    MemoryCeiling ceiling_;
    detail::ActiveMemoryBudget budget_;
    detail::ActiveMemoryBudget* previous_;
};

// Value pieces need relocation blocks in 64-id groups of their own: at every headroom a failed
// charge leaves every record readable, and the cycle completes once memory is there.
TEST(HashCompaction, FailedChargeAtEveryPointLeavesAConsistentStorage) {
    for (const bool knapsack : {false, true}) {
        bool done = false;
        for (std::uint64_t headroom = 0; !done; headroom += 64) {
            ASSERT_LT(headroom, 8192u);
            HashStorage s = tiny(4096, knapsack);
            Model m;
            for (int i = 0; i < 200; ++i) {
                std::string f = i % 64 == 0 ? "" : "f" + std::to_string(i),
                            v(40, static_cast<char>('a' + i % 26));
                s.push_back(f, v);
                m.emplace_back(std::move(f), std::move(v));
            }
            for (std::uint64_t id = 0; id < 200; id += 3) {
                m[id].second = std::string(5, 'q');
                s.set_value(id, m[id].second);
            }
            try {
                Limit limit(headroom);
                for (int i = 0; i < 200 && !(s.compaction_state == State::idle && s.dead_bytes == 0); ++i) {
                    s.compact_step(32, 16384);
                }
                done = true;
            } catch (const MaxMemoryExceeded&) {
                ASSERT_NO_FATAL_FAILURE(expect_matches(s, m)) << "headroom " << headroom;
            }
            ASSERT_NO_FATAL_FAILURE(run_to_completion(s));
            EXPECT_EQ(s.dead_bytes, 0u);
            ASSERT_NO_FATAL_FAILURE(expect_matches(s, m)) << "headroom " << headroom;
        }
    }
}

}  // namespace
}  // namespace skelda::core
