// The score index on its own: block capacities, order, widening, positions through the sum tree,
// splits, merges, rescoring and the block-hint cache turning wide.

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "types/zset/score_index.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {

// The sum tree and the block-hint tables are caches no reply shows, and widening, merging and
// prefix sums are steps inside an update; their tests look inside.
struct ZSetScoreIndexTestPeer {
    static void ensure_score_width(ZSetScoreIndex& i, double score) { i.ensure_score_width(score); }
    static bool merge_with_next(ZSetScoreIndex& i, std::uint64_t b) { return i.merge_with_next(b); }
    static std::uint64_t prefix_size(const ZSetScoreIndex& i, std::uint64_t b) { return i.prefix_size(b); }
    static std::uint32_t compute_prefix(const ZSetScoreIndex& i, std::uint32_t id) {
        return i.compute_prefix(id);
    }
    static bool has_cached_location(const ZSetScoreIndex& i, const ZSetScoreEntry& e) {
        return i.cached_entry_location(e).has_value();
    }
    static std::vector<std::uint64_t>& block_sums(ZSetScoreIndex& i) { return i.block_sums; }
    static std::uint64_t tree_leaf_base(const ZSetScoreIndex& i) { return i.tree_leaf_base; }
    static bool wide_hints(const ZSetScoreIndex& i) { return i.wide_hints; }
    static std::uint32_t next_block_id(const ZSetScoreIndex& i) { return i.next_block_id; }
    static const ChunkedColumn<std::uint16_t>& block_hints16(const ZSetScoreIndex& i) {
        return i.block_hints16;
    }
    static const ChunkedColumn<std::uint32_t>& block_hints32(const ZSetScoreIndex& i) {
        return i.block_hints32;
    }
    static void set_narrow_hint_limit(ZSetScoreIndex& i, std::uint32_t limit) { i.narrow_hint_limit = limit; }
    static const char* record_address(const ZSetScoreIndex& i, std::uint64_t b, std::uint64_t p) {
        return i.block(b).record(p);
    }
};

namespace {

using Policy = ZSetScoreIndex::EraseRebalancePolicy;

struct Fixture {
    ZSetMemberLayer layer{false, 2097152, 1.189207115002721};
    ZSetScoreIndex index;

    explicit Fixture(std::uint8_t mode = 0, std::uint64_t target = 562)
        : index(layer.storage.get(), mode, target) {}

    std::uint32_t member(std::string_view m, double score) { return layer.storage->push_back(m, score); }
    std::uint32_t add(std::string_view m, double score) {
        const std::uint32_t id = member(m, score);
        index.insert({score, id, 0});
        return id;
    }
    void check() {
        const char* broken = index.check_invariants();
        EXPECT_EQ(broken, nullptr) << broken;
    }
    std::vector<std::uint64_t> counts() const {
        std::vector<std::uint64_t> c;
        for (const auto& b : index.all_blocks()) c.push_back(b.count);
        return c;
    }
    // n members "e<i>" with scores i, bulk-built.
    void bulk(std::uint64_t n) {
        std::vector<ZSetScoreEntry> entries;
        for (std::uint64_t i = 0; i < n; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "e%07llu", static_cast<unsigned long long>(i));
            entries.push_back({static_cast<double>(i), member(name, static_cast<double>(i)), 0});
        }
        index.assign_sorted(entries);
    }
};

TEST(ScoreIndex, BlockCapacityRule) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{1, 16},      {17, 64},     {65, 562},
                                                             {563, 576},   {600, 640},   {1088, 1088},
                                                             {1089, 1125}, {1124, 1125}, {1126, 1126}};
    for (const auto& [wanted, cap] : cases)
        EXPECT_EQ(ZSetScoreIndex::Block::capacity_for(wanted, 562), cap) << wanted;
}

TEST(ScoreIndex, EntryOrderByScorePrefixAndBytes) {
    Fixture f;
    for (const char* m : {"b", "ab", "a", "abcdz", "abcda"}) f.add(m, 5);
    f.add("", 5);
    std::vector<std::string> order;
    for (const auto& e : f.index.range(0, 10)) order.emplace_back(f.layer.storage->view(e.member_id));
    EXPECT_EQ(order, (std::vector<std::string>{"", "a", "ab", "abcda", "abcdz", "b"}));
    f.check();
}

// A wider score rewrites only the block its record enters, charged for that block's records.
TEST(ScoreIndex, WideningRewritesOnlyTheBlockARecordEnters) {
    Fixture f(0, 4);
    f.bulk(20);  // five blocks of four records, 16 allocated each
    auto widths = [&f] {
        std::vector<ScoreWidth> w;
        for (const auto& b : f.index.all_blocks()) w.push_back(b.width);
        return w;
    };
    using W = ScoreWidth;
    ASSERT_EQ(widths(), (std::vector<W>{W::i16, W::i16, W::i16, W::i16, W::i16}));
    {
        // The index width alone changes nothing and charges nothing.
        testing::BudgetScope scope(1 << 20);
        ZSetScoreIndexTestPeer::ensure_score_width(f.index, 0.0);
        EXPECT_EQ(f.index.score_width(), W::i16);
        ZSetScoreIndexTestPeer::ensure_score_width(f.index, 40000);
        EXPECT_EQ(f.index.score_width(), W::i32);
        EXPECT_EQ(scope.budget.reserved, 0u);
    }
    EXPECT_EQ(widths(), (std::vector<W>{W::i16, W::i16, W::i16, W::i16, W::i16}));
    const std::uint32_t x = f.member("x", 2.5);
    {
        testing::BudgetScope scope(1 << 20);
        f.index.insert({2.5, x, 0});  // into block 0: 16 records from 10 to 16 bytes
        EXPECT_EQ(scope.budget.reserved, 16u * 6);
    }
    EXPECT_EQ(f.index.score_width(), W::f64);
    EXPECT_EQ(widths(), (std::vector<W>{W::f64, W::i16, W::i16, W::i16, W::i16}));
    {
        // A rescore moves e0000010 from block 2 into the last block, which becomes 32-bit.
        testing::BudgetScope scope(1 << 20);
        EXPECT_TRUE(f.index.rescore({10, 10, 0}, {40000, 10, 0}));
        EXPECT_EQ(scope.budget.reserved, 16u * 2);
    }
    EXPECT_EQ(widths(), (std::vector<W>{W::f64, W::i16, W::i16, W::i16, W::i32}));
    f.check();
    // A refused widening changes nothing.
    const std::uint32_t id = f.member("z", 5.5);
    {
        testing::BudgetScope scope(0);
        EXPECT_THROW(f.index.insert({5.5, id, 0}), MaxMemoryExceeded);
    }
    EXPECT_EQ(widths(), (std::vector<W>{W::f64, W::i16, W::i16, W::i16, W::i32}));
    EXPECT_EQ(f.index.size(), 21u);
    f.check();
}

TEST(ScoreIndex, ScoreBoundsInsideBlocks) {
    Fixture f;
    f.add("a", 1);
    f.add("b", 2);
    f.add("c", 3);
    ZSetScoreIndexTestPeer::ensure_score_width(f.index, 40000);
    f.add("d", 40000);
    EXPECT_EQ(f.index.block(0).lower_bound_score(2.5), 2u);
    Fixture g;
    g.add("a", 1);
    EXPECT_EQ(g.index.block(0).lower_bound_score(-40000), 0u);
    // 1, 2, 2, 3
    Fixture h;
    for (auto [m, s] : std::vector<std::pair<const char*, double>>{{"a", 1}, {"b", 2}, {"c", 2}, {"d", 3}})
        h.add(m, s);
    EXPECT_EQ(h.index.first_position_by_score(2, false), 1u);
    EXPECT_EQ(h.index.first_position_by_score(2, true), 3u);
    ZSetScoreIndexTestPeer::ensure_score_width(h.index, 40000);
    EXPECT_EQ(h.index.first_position_by_score(2.5, true), 3u);
    EXPECT_EQ(h.index.first_position_by_score(9, false), 4u);
}

TEST(ScoreIndex, BulkBuildCutsRunsOfTheTarget) {
    Fixture f;
    f.bulk(1200);
    EXPECT_EQ(f.counts(), (std::vector<std::uint64_t>{562, 562, 76}));
    f.check();
    Fixture g;
    g.index.assign_sorted({});
    EXPECT_TRUE(g.index.empty());
    EXPECT_EQ(g.index.size(), 0u);
}

TEST(ScoreIndex, SumTreeAndLinearWalkAgree) {
    Fixture f(0, 30);
    f.bulk(90);
    // Bring the blocks to 10, 20 and 30 records.
    for (int i = 0; i < 20; ++i) f.index.erase_at(0, 0, Policy::no_merge);
    for (int i = 0; i < 10; ++i) f.index.erase_at(1, 0, Policy::no_merge);
    ASSERT_EQ(f.counts(), (std::vector<std::uint64_t>{10, 20, 30}));
    auto expect_positions = [&] {
        auto p = f.index.position_at(29);
        EXPECT_EQ(p.block, 1u);
        EXPECT_EQ(p.position, 19u);
        p = f.index.position_at(30);
        EXPECT_EQ(p.block, 2u);
        EXPECT_EQ(p.position, 0u);
        EXPECT_EQ(ZSetScoreIndexTestPeer::prefix_size(f.index, 2), 30u);
        EXPECT_EQ(ZSetScoreIndexTestPeer::prefix_size(f.index, 0), 0u);
    };
    {
        // No memory for the tree: the same answers from the walk, and no tree.
        testing::BudgetScope scope(0);
        ZSetScoreIndexTestPeer::block_sums(f.index).clear();
        expect_positions();
        EXPECT_TRUE(ZSetScoreIndexTestPeer::block_sums(f.index).empty());
    }
    expect_positions();
    ASSERT_EQ(ZSetScoreIndexTestPeer::block_sums(f.index).size(), 7u);
    EXPECT_EQ(ZSetScoreIndexTestPeer::tree_leaf_base(f.index), 3u);
    EXPECT_EQ(ZSetScoreIndexTestPeer::block_sums(f.index)[0], 60u);
    f.check();
    // One block: a one-node tree.
    Fixture g;
    g.bulk(5);
    const auto p = g.index.position_at(3);
    EXPECT_EQ(p.block, 0u);
    EXPECT_EQ(p.position, 3u);
    EXPECT_EQ(ZSetScoreIndexTestPeer::block_sums(g.index).size(), 1u);
}

TEST(ScoreIndex, SplitsAtTwiceTheTarget) {
    Fixture f;
    for (int i = 0; i < 1124; ++i) f.add("m" + std::to_string(i), i);
    EXPECT_EQ(f.counts(), (std::vector<std::uint64_t>{1124}));
    f.add("last", 5000);
    EXPECT_EQ(f.counts(), (std::vector<std::uint64_t>{562, 563}));
    f.check();
}

TEST(ScoreIndex, MergesFollowTheBudget) {
    for (bool limited : {true, false}) {
        SCOPED_TRACE(limited);
        Fixture f;
        f.bulk(1200);  // 562, 562, 76
        // Shape blocks of 200 and 1000.
        for (int i = 0; i < 362; ++i) f.index.erase_at(0, 0, Policy::no_merge);
        for (int i = 0; i < 76; ++i) f.index.erase_at(2, 0, Policy::no_merge);
        ASSERT_EQ(f.counts(), (std::vector<std::uint64_t>{200, 562}));
        std::vector<ZSetScoreEntry> extra;
        for (int i = 0; i < 438; ++i) f.add("x" + std::to_string(i), 1e6 + i);
        ASSERT_EQ(f.counts(), (std::vector<std::uint64_t>{200, 1000}));
        if (limited) {
            testing::BudgetScope scope(1ull << 30);
            EXPECT_FALSE(ZSetScoreIndexTestPeer::merge_with_next(f.index, 0));
            EXPECT_EQ(f.counts(), (std::vector<std::uint64_t>{200, 1000}));
        } else {
            EXPECT_TRUE(ZSetScoreIndexTestPeer::merge_with_next(f.index, 0));
            EXPECT_EQ(f.counts(), (std::vector<std::uint64_t>{600, 600}));
        }
        f.check();
    }
    // Below half the target a block merges with its next one, the last with its previous one.
    Fixture g;
    g.bulk(1200);
    for (int i = 0; i < 282; ++i) g.index.erase_at(0, 0, Policy::merge_below_half);
    EXPECT_EQ(g.counts(), (std::vector<std::uint64_t>{280 + 562, 76}));
    g.index.erase_at(1, 0, Policy::merge_below_half);
    EXPECT_EQ(g.counts(), (std::vector<std::uint64_t>{842 + 75}));
    g.check();
    // no_merge never merges; erasing a block's last record removes it.
    Fixture h;
    h.bulk(600);
    for (int i = 0; i < 38; ++i) h.index.erase_at(1, 0, Policy::no_merge);
    EXPECT_EQ(h.counts(), (std::vector<std::uint64_t>{562}));
    h.check();
}

TEST(ScoreIndex, RescoreAndRetarget) {
    Fixture f(1, 4);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 30; ++i) ids.push_back(f.add("m" + std::to_string(100 + i), i));
    // Same place: only the score changes.
    const auto blocks_before = f.counts();
    EXPECT_TRUE(f.index.rescore({5, ids[5], 0}, {5.5, ids[5], 0}));
    EXPECT_EQ(f.counts(), blocks_before);
    // Far away, into other blocks.
    EXPECT_TRUE(f.index.rescore({6, ids[6], 0}, {100, ids[6], 0}));
    EXPECT_TRUE(f.index.rescore({0, ids[0], 0}, {15.5, ids[0], 0}));
    f.check();
    EXPECT_EQ(f.index.rank({100, ids[6], 0}), 29u);
    // Not there: nothing changes.
    EXPECT_FALSE(f.index.rescore({7.5, ids[7], 0}, {1, ids[7], 0}));
    Fixture empty;
    EXPECT_FALSE(empty.index.rescore({1, 0, 0}, {2, 0, 0}));
    // A record holding another id is not retargeted.
    const auto loc =
        f.index.locate_entry({9, ids[9], ZSetScoreIndexTestPeer::compute_prefix(f.index, ids[9])});
    ASSERT_TRUE(loc.has_value());
    EXPECT_FALSE(f.index.retarget_member_id_at(loc->block, loc->position, ids[8], ids[9]));
    f.check();
    EXPECT_FALSE(f.index.rank({1234, ids[3], 0}).has_value());
}

// A member that moved with its bytes and score into another id keeps its record's place: the
// record takes the new id, the block's first and last copies and the location caches follow, for
// a record at a block's start, inside it and at its end, in every cache mode; a place whose
// record holds another id changes nothing.
TEST(ScoreIndex, MovedMemberIdKeepsItsPlace) {
    for (const std::uint8_t mode : {0, 1, 2}) {
        for (const int at : {0, 1, 3}) {  // blocks of four: first, inside, last
            Fixture f(mode, 4);
            std::vector<std::uint32_t> ids;
            for (int i = 0; i < 16; ++i) ids.push_back(f.add("m" + std::to_string(100 + i), i));
            f.check();
            const std::uint32_t old_id = ids[4 + at];
            const double score = 4 + at;
            const std::uint32_t prefix = ZSetScoreIndexTestPeer::compute_prefix(f.index, old_id);
            const auto loc = f.index.locate_entry({score, old_id, prefix});
            ASSERT_TRUE(loc.has_value());
            ASSERT_EQ(loc->position, static_cast<std::uint64_t>(at)) << "blocks of four expected";
            const std::uint64_t rank = *f.index.rank({score, old_id, prefix});
            EXPECT_FALSE(f.index.move_member_id_at(loc->block, loc->position, ids[2], 99)) << int(mode);
            // The id the member moves into holds the same bytes and score.
            const std::string bytes(f.layer.storage->view(old_id));  // an append may move the block
            const std::uint32_t new_id = f.member(bytes, score);
            ASSERT_TRUE(f.index.move_member_id_at(loc->block, loc->position, old_id, new_id)) << int(mode);
            EXPECT_EQ(f.index.block(loc->block).member_id(loc->position), new_id);
            EXPECT_EQ(f.index.rank({score, new_id, prefix}), rank) << int(mode) << " " << at;
            EXPECT_FALSE(f.index.rank({score, old_id, prefix}).has_value());
            const auto found = f.index.locate_entry({score, new_id, prefix});
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->block, loc->block);
            EXPECT_EQ(found->position, loc->position);
            f.check();
        }
    }
}

// The move of the block hints to 32 bits takes a bounded step per insertion, and every hint read
// meanwhile is right (check_invariants compares each with its block's id) or none.
TEST(ScoreIndex, BlockHintsTurnWideInBoundedSteps) {
    Fixture f(2, 4);
    ZSetScoreIndexTestPeer::set_narrow_hint_limit(f.index, 4000);
    std::mt19937_64 rng(11);
    std::vector<std::pair<double, std::uint32_t>> live;
    std::uint64_t steps_while_moving = 0;
    for (int i = 0; i < 40000; ++i) {
        const std::uint64_t wide_before = ZSetScoreIndexTestPeer::block_hints32(f.index).size();
        const bool moving_before = ZSetScoreIndexTestPeer::wide_hints(f.index) &&
                                   ZSetScoreIndexTestPeer::block_hints16(f.index).size() != 0;
        const double score = static_cast<double>(rng() % 100000);
        char name[32];
        std::snprintf(name, sizeof name, "w%07d", i);
        live.emplace_back(score, f.add(name, score));
        const std::uint64_t wide_after = ZSetScoreIndexTestPeer::block_hints32(f.index).size();
        ASSERT_LE(wide_after, std::max<std::uint64_t>(wide_before, live.size()) + 4096) << i;
        if (moving_before) ++steps_while_moving;
        if (i % 7 == 0 && live.size() > 1) {
            // Rescores and removals move records between blocks and rewrite hints meanwhile.
            auto& [old_score, id] = live[rng() % live.size()];
            const double next = static_cast<double>(rng() % 100000);
            ASSERT_TRUE(f.index.rescore({old_score, id, 0}, {next, id, 0}));
            old_score = next;
            const std::size_t k = rng() % live.size();
            const auto loc = f.index.find_entry({live[k].first, live[k].second, 0});
            ASSERT_TRUE(loc.has_value());
            f.index.erase_at(loc->block, loc->position, Policy::merge_below_half);
            live[k] = live.back();
            live.pop_back();
        }
        if (i % 97 == 0) f.check();
    }
    f.check();
    EXPECT_GT(steps_while_moving, 2u);  // the move was spread, not one copy
    EXPECT_TRUE(ZSetScoreIndexTestPeer::wide_hints(f.index));
    EXPECT_EQ(ZSetScoreIndexTestPeer::block_hints16(f.index).size(), 0u);
    std::sort(live.begin(), live.end(), [&](const auto& a, const auto& b) {
        return f.index.compare({a.first, a.second, 0}, {b.first, b.second, 0}) < 0;
    });
    for (std::size_t r = 0; r < live.size(); r += 101) {
        const ZSetScoreEntry e{live[r].first, live[r].second,
                               ZSetScoreIndexTestPeer::compute_prefix(f.index, live[r].second)};
        EXPECT_EQ(f.index.rank(e), r);
        // A lookup repairs a hint the move had to leave out.
        ASSERT_TRUE(f.index.find_entry(e).has_value());
        EXPECT_TRUE(ZSetScoreIndexTestPeer::has_cached_location(f.index, e)) << r;
    }
}

TEST(ScoreIndex, BlockHintsTurnWideAndKeepTheirValues) {
    // Target 1 splits a block at every third record, so block ids pass 65,535 quickly.
    Fixture f(2, 1);
    const int n = 66010;
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "h%07d", i);
        f.add(name, i);
    }
    EXPECT_TRUE(ZSetScoreIndexTestPeer::wide_hints(f.index));
    EXPECT_GE(ZSetScoreIndexTestPeer::next_block_id(f.index), 65535u);
    EXPECT_EQ(ZSetScoreIndexTestPeer::block_hints16(f.index).size(), 0u);
    for (int i = 0; i < n; i += 997) {
        const auto id = static_cast<std::uint32_t>(i);
        EXPECT_EQ(f.index.rank({static_cast<double>(i), id, 0}), static_cast<std::uint64_t>(i));
        EXPECT_TRUE(ZSetScoreIndexTestPeer::has_cached_location(
            f.index, {static_cast<double>(i), id, ZSetScoreIndexTestPeer::compute_prefix(f.index, id)}));
    }
    f.check();
}

}  // namespace
}  // namespace skelda::core

namespace skelda::core {
namespace {

using Peer = ZSetScoreIndexTestPeer;

// Erasing near a block's front moves the records before the gap, not those after it; the slots
// left at the front take the next inserts there, and every path that moves a block's records
// (growth, widening, merge, copy) starts from the first record in use.
TEST(ScoreIndex, FrontErasesAdvanceTheBlockStart) {
    Fixture f;
    f.bulk(500);  // one block of 500 in 562 slots
    const std::uint64_t capacity = f.index.block(0).capacity;
    const char* second = Peer::record_address(f.index, 0, 1);
    const char* last = Peer::record_address(f.index, 0, 499);
    f.index.erase_at(0, 0, Policy::merge_below_quarter);
    EXPECT_EQ(Peer::record_address(f.index, 0, 0), second);
    EXPECT_EQ(Peer::record_address(f.index, 0, 498), last);
    const char* third = Peer::record_address(f.index, 0, 1);
    f.index.erase_at(0, 0, Policy::merge_below_quarter);  // e0000002 .. e0000499
    EXPECT_EQ(Peer::record_address(f.index, 0, 0), third);
    // An erase in the first half moves the records before it.
    const char* tail = Peer::record_address(f.index, 0, 400);
    f.index.erase_at(0, 3, Policy::no_merge);  // e0000005
    EXPECT_EQ(Peer::record_address(f.index, 0, 399), tail);
    EXPECT_EQ(f.index.block(0).at(3).score, 6.0);
    EXPECT_EQ(f.index.block(0).at(2).score, 4.0);
    f.check();
    // An insert at the front takes a freed slot; the buffer stays.
    const char* front = Peer::record_address(f.index, 0, 0);
    f.add("first", -1);
    EXPECT_EQ(f.index.block(0).capacity, capacity);
    EXPECT_EQ(f.index.block(0).at(0).score, -1.0);
    EXPECT_EQ(Peer::record_address(f.index, 0, 1), front);
    f.check();
    // Appends fill the slots at the end, then use those at the front before the buffer grows.
    for (int i = 0; i < 64; ++i) f.add("z" + std::to_string(1000 + i), 10000 + i);
    EXPECT_EQ(f.index.size(), 562u);
    EXPECT_EQ(f.index.block(0).capacity, capacity);
    f.check();
    f.add("grow", 20000);
    EXPECT_EQ(f.index.block(0).capacity, 576u);
    EXPECT_EQ(f.index.block(0).at(562).score, 20000.0);
    EXPECT_EQ(f.index.block(0).at(0).score, -1.0);
    f.check();
}

// The start advances at most 65,535 slots (the field's range); blocks that large (a target above
// 32,767) erase at the front by moving the rest once it is reached.
TEST(ScoreIndex, FrontErasesOfVeryLargeBlocks) {
    Fixture f(0, 40000);
    for (int i = 0; i < 70000; ++i) f.add("m" + std::to_string(1000000 + i), i);
    ASSERT_EQ(f.counts(), (std::vector<std::uint64_t>{70000}));
    for (int i = 0; i < 66000; ++i) f.index.erase_at(0, 0, Policy::no_merge);
    EXPECT_EQ(f.index.block(0).head, 0xFFFFu);
    f.check();
    ASSERT_EQ(f.index.block(0).count, 4000u);
    for (std::uint64_t p = 0; p < 4000; ++p) ASSERT_EQ(f.index.block(0).at(p).score, 66000.0 + p);
    f.add("front", -1);
    EXPECT_EQ(f.index.block(0).head, 0xFFFEu);
    EXPECT_EQ(f.index.block(0).at(0).score, -1.0);
    f.check();
}

TEST(ScoreIndex, WideningMergingAndCopyingAfterFrontErases) {
    Fixture f;
    f.bulk(1200);  // 562, 562, 76
    for (int i = 0; i < 150; ++i) f.index.erase_at(0, 0, Policy::no_merge);
    for (int i = 0; i < 100; ++i) f.index.erase_at(1, 0, Policy::no_merge);
    ASSERT_GT(f.index.block(0).head, 0u);
    f.check();
    // Widening rewrites every block from its first record.
    ZSetScoreIndexTestPeer::ensure_score_width(f.index, 0.5);
    f.check();
    EXPECT_EQ(f.index.block(0).at(0).score, 150.0);
    EXPECT_EQ(f.index.block(1).at(0).score, 662.0);
    // Block 0 grows to 824 records in 832 slots, then loses 500 at its front: the next block's
    // 462 records fit its slots only once its own move to the front.
    for (int i = 150; i < 562; ++i) f.add("h" + std::to_string(i), i + 0.5);
    for (int i = 0; i < 500; ++i) f.index.erase_at(0, 0, Policy::no_merge);
    const ZSetScoreIndex::Block& a = f.index.block(0);
    const std::uint64_t m = std::uint64_t{a.count} + f.index.block(1).count;
    ASSERT_LE(m, a.capacity);
    ASSERT_GT(a.head + m, a.capacity);
    std::vector<double> want;
    for (std::uint64_t b = 0; b < 2; ++b)
        for (std::uint64_t p = 0; p < f.index.block(b).count; ++p) want.push_back(f.index.block(b).at(p).score);
    const std::uint64_t capacity = a.capacity;
    EXPECT_TRUE(ZSetScoreIndexTestPeer::merge_with_next(f.index, 0));
    f.check();
    EXPECT_EQ(f.index.block(0).capacity, capacity);
    std::vector<double> got;
    for (std::uint64_t p = 0; p < f.index.block(0).count; ++p) got.push_back(f.index.block(0).at(p).score);
    EXPECT_EQ(got, want);
    // A copy holds the same records.
    for (int i = 0; i < 30; ++i) f.index.erase_at(0, 0, Policy::no_merge);
    ZSetScoreIndex copy(f.layer.storage.get(), 0, 562);
    copy.copy_blocks_from(f.index);
    EXPECT_EQ(copy.check_invariants(), nullptr);
    ASSERT_EQ(copy.block_count(), f.index.block_count());
    for (std::uint64_t b = 0; b < copy.block_count(); ++b) {
        ASSERT_EQ(copy.block(b).count, f.index.block(b).count);
        for (std::uint64_t p = 0; p < copy.block(b).count; ++p)
            ASSERT_EQ(copy.block(b).at(p).member_id, f.index.block(b).at(p).member_id);
    }
}

// Pops at both ends mixed with inserts (often at the front), removals at random places and
// rescores, against an ordered set; the invariants are checked after every step, and some pops
// run under a budget that allows nothing: a pop never needs memory.
void run_pop_model(std::uint8_t mode, std::uint64_t target, std::uint64_t seed) {
    SCOPED_TRACE("mode " + std::to_string(mode) + " target " + std::to_string(target));
    Fixture f(mode, target);
    std::mt19937_64 rng(seed);
    std::set<std::pair<double, std::string>> model;
    std::vector<std::string> names;       // by member id
    std::vector<double> scores;           // by member id
    std::vector<std::uint32_t> live_ids;  // ids in the model
    auto entry_of = [&](std::uint32_t id) {
        return ZSetScoreEntry{scores[id], id, Peer::compute_prefix(f.index, id)};
    };
    auto forget = [&](std::uint32_t id) {
        model.erase({scores[id], names[id]});
        for (auto& v : live_ids) {
            if (v == id) {
                v = live_ids.back();
                live_ids.pop_back();
                break;
            }
        }
    };
    auto pick_score = [&]() -> double {
        const auto k = rng() % 20;
        if (k == 0) return static_cast<double>(rng() % 1000) / 4.0;  // widens to doubles
        if (k == 1 && !model.empty()) return model.begin()->first - 1;
        return static_cast<double>(static_cast<int>(rng() % 400) - 200);
    };
    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto op = rng() % 100;
        if (op < 45 || model.empty()) {
            const std::string name = "m" + std::to_string(step);
            const double s = pick_score();
            const std::uint32_t id = f.add(name, s);
            ASSERT_EQ(id, names.size());
            names.push_back(name);
            scores.push_back(s);
            live_ids.push_back(id);
            model.insert({s, name});
        } else if (op < 80) {
            const bool from_max = op >= 65;
            const std::uint64_t b = from_max ? f.index.block_count() - 1 : 0;
            const std::uint64_t p = from_max ? f.index.block(b).count - 1 : 0;
            const std::uint32_t id = f.index.block(b).member_id(p);
            const auto& want = from_max ? *model.rbegin() : *model.begin();
            ASSERT_EQ(names[id], want.second);
            ASSERT_EQ(scores[id], want.first);
            if (rng() % 4 == 0) {
                testing::BudgetScope nothing(0);
                f.index.erase_at(b, p, Policy::merge_below_quarter);
            } else {
                f.index.erase_at(b, p, rng() % 2 ? Policy::merge_below_quarter : Policy::merge_below_half);
            }
            forget(id);
        } else if (op < 90) {
            const std::uint32_t id = live_ids[rng() % live_ids.size()];
            const auto loc = f.index.locate_entry(entry_of(id));
            ASSERT_TRUE(loc.has_value());
            f.index.erase_at(loc->block, loc->position, Policy::merge_below_half);
            forget(id);
        } else {
            const std::uint32_t id = live_ids[rng() % live_ids.size()];
            const double s = pick_score();
            if (model.count({s, names[id]}) == 0) {
                ASSERT_TRUE(f.index.rescore(entry_of(id), {s, id, 0}));
                model.erase({scores[id], names[id]});
                scores[id] = s;
                model.insert({s, names[id]});
            }
        }
        const char* broken = f.index.check_invariants();
        ASSERT_EQ(broken, nullptr) << broken;
        ASSERT_EQ(f.index.size(), model.size());
        if (step % 16 == 0 || model.size() < 40) {
            auto it = model.begin();
            for (const auto& block : f.index.all_blocks()) {
                for (std::uint64_t p = 0; p < block.count; ++p, ++it) {
                    ASSERT_NE(it, model.end());
                    const ZSetScoreEntry e = block.at(p);
                    ASSERT_EQ(e.score, it->first);
                    ASSERT_EQ(names[e.member_id], it->second);
                }
            }
            ASSERT_EQ(it, model.end());
        }
    }
}

// A lookup inside a block starts from where the score would lie if the block's scores were spread
// evenly; every spread must still find every entry and the right place for an absent one.
TEST(ScoreIndex, LookupsFindEveryEntryWhateverTheSpread) {
    static constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double (*score)(int i);
    };
    const Case cases[] = {
        {"even", [](int i) { return i * 2.0; }},
        {"clustered low, one far last", [](int i) { return i < 899 ? i / 1000.0 : 1e9; }},
        {"clustered high, one far first", [](int i) { return i == 0 ? -1e9 : 1e6 + i; }},
        {"infinite ends", [](int i) { return i == 0 ? -inf : i == 899 ? inf : double(i); }},
        {"runs of equal scores", [](int i) { return double(i / 100); }},
        {"widest doubles", [](int i) { return i < 450 ? -1.7e308 + i * 1e292 : 1.7e308 - (899 - i) * 1e292; }},
        {"squares", [](int i) { return double(i) * i * i; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::vector<ZSetScoreEntry> entries;
        for (int i = 0; i < 900; ++i) {
            const double s = c.score(i);
            entries.push_back({s, f.member("k" + std::to_string(100000 + i), s), 0});
        }
        f.index.assign_sorted(entries);
        f.check();
        for (int i = 0; i < 900; ++i) {
            const ZSetScoreEntry e{entries[i].score, entries[i].member_id,
                                   Peer::compute_prefix(f.index, entries[i].member_id)};
            const auto loc = f.index.locate_entry(e);
            ASSERT_TRUE(loc.has_value()) << i;
            EXPECT_EQ(f.index.rank(e), static_cast<std::uint64_t>(i));
        }
        // Absent members sort between the present ones (ids beyond the set, bytes after "k1...").
        for (int i = 0; i < 900; i += 7) {
            const double s = c.score(i);
            const std::uint32_t id = f.member("k" + std::to_string(100000 + i) + "x", s);
            EXPECT_FALSE(f.index.locate_entry({s, id, Peer::compute_prefix(f.index, id)}).has_value());
            f.index.insert({s, id, 0});
            f.check();
            ASSERT_EQ(f.index.rank({s, id, 0}), static_cast<std::uint64_t>(i + 1 + i / 7));
        }
    }
}

TEST(ScoreIndex, PopsAtBothEndsMatchAnOrderedSet) {
    std::uint64_t seed = 7;
    for (std::uint8_t mode : {0, 1, 2}) {
        for (std::uint64_t target : {4, 40, 562}) run_pop_model(mode, target, seed++);
    }
}

}  // namespace
}  // namespace skelda::core
