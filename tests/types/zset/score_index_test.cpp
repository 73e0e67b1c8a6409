// The score index on its own: block capacities, order, widening, positions through the sum tree,
// splits, merges, rescoring and the block-hint cache turning wide.

#include <gtest/gtest.h>

#include <string>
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
