// Run-length score storage of score-RLE leaves: token layout, checkpoints, random and sequential
// decoding, shrinking, and what a new score-RLE leaf reserves.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "types/packed/packed_tree_peer.h"
#include "types/packed/packed_bplus_tree.h"

namespace skelda::core::detail {
namespace {

using Tree = PackedBPlusTree<PackedIntegerTraits<int>, float, true>;  // N = 512
using Entry = Tree::Entry;
using Runs = Tree::Runs;
// Encodes sorted scores into a leaf's token words and checks both the words and the scores read
// back. Most tests take the same path: entries_of turns a score list into entries, encoded builds
// the runs, and expect_decodes compares each entry by index and through a cursor. The shrink test
// works on bare runs, and the last two tests reach into a tree through its test peer.
constexpr std::size_t N = Tree::kLeafCapacity;

// Keys are the positions, so the entries are in score-then-key order as long as the scores passed
// in do not decrease.
std::vector<Entry> entries_of(const std::vector<float>& scores) {
    std::vector<Entry> out;
    for (std::size_t i = 0; i < scores.size(); ++i) out.push_back(Entry{scores[i], static_cast<int>(i)});
    return out;
}

Runs encoded(const std::vector<Entry>& entries) {
    // N words are enough for either array: a run of four or more costs three words and a shorter
    // one a word per entry, so tokens never outnumber entries.
    Runs runs;
    runs.members.reserve(N);
    runs.score_tokens.reserve(N);
    runs.encode(entries.data(), entries.size());
    return runs;
}

void expect_decodes(const Runs& runs, const std::vector<Entry>& entries) {
    // One cursor serves the whole walk and is asked for rising positions only, while entry(i) has
    // to find each position on its own.
    Runs::Cursor cursor(runs);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(runs.entry(i).score, entries[i].score) << "entry " << i;
        EXPECT_EQ(runs.entry(i).key, entries[i].key) << "entry " << i;
        EXPECT_EQ(cursor.score_at(i), entries[i].score) << "cursor at " << i;
    }
}

TEST(PackedScoreRunsTest, ShortRunsArePlainWords) {
    // The three 2s stay plain, since a run token would take three words as well and save nothing.
    const auto entries = entries_of({1, 2, 2, 2, 3});
    const Runs runs = encoded(entries);
    EXPECT_EQ(runs.compressed, 0);
    ASSERT_EQ(runs.score_tokens.size(), 5U);
    EXPECT_EQ(runs.score_tokens[1], Runs::word_of(2.0f));
    expect_decodes(runs, entries);
}

TEST(PackedScoreRunsTest, FourEqualScoresBecomeOneToken) {
    const auto entries = entries_of({5, 5, 5, 5});
    const Runs runs = encoded(entries);
    EXPECT_EQ(runs.compressed, 1);
    ASSERT_EQ(runs.score_tokens.size(), 3U);
    // A run token is a marker, the run length and the score word. The marker is the bit pattern of
    // a quiet NaN, which no number or infinity shares, so a plain score cannot be taken for one.
    EXPECT_EQ(runs.score_tokens[0], 0x7fc00000U);
    EXPECT_EQ(runs.score_tokens[1], 4U);
    EXPECT_EQ(runs.score_tokens[2], Runs::word_of(5.0f));
    expect_decodes(runs, entries);
}

TEST(PackedScoreRunsTest, FullLeafOfEqualScores) {
    const auto entries = entries_of(std::vector<float>(N, 7.5f));
    const Runs runs = encoded(entries);
    EXPECT_EQ(runs.score_tokens.size(), 3U);
    // The only token starts at entry 0 and word 0, so the checkpoint of every block leads back to
    // it.
    for (std::uint32_t checkpoint : runs.checkpoints) EXPECT_EQ(checkpoint, 0U);
    expect_decodes(runs, entries);
}

struct CheckpointCase {
    std::size_t distinct;
    std::size_t equal;
    std::uint32_t checkpoint1;
    // An entry inside the equal run, such as 70 in the run from 40 to 79, read by index.
    std::size_t probe;
};

TEST(PackedScoreRunsTest, CheckpointsPointAtTheCoveringToken) {
    // Block 1 starts at entry 32. With 30 distinct scores the run covers entries 30 to 37, so the
    // checkpoint must step back to 30, where the marker is also word 30 because only plain words
    // precede it. With 40 distinct scores entry 32 is itself a plain word.
    const CheckpointCase cases[] = {
        {30, 8, (30U << 16) | 30U, 33},  // the run began before block 1
        {32, 4, (32U << 16) | 32U, 34},  // the run begins exactly at block 1
        {40, 40, (32U << 16) | 32U, 70},
    };
    for (const CheckpointCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.distinct) + " distinct, " + std::to_string(c.equal) + " equal");
        std::vector<float> scores;
        for (std::size_t i = 0; i < c.distinct; ++i) scores.push_back(static_cast<float>(i));
        for (std::size_t i = 0; i < c.equal; ++i) scores.push_back(1000.0f);
        const auto entries = entries_of(scores);
        const Runs runs = encoded(entries);
        EXPECT_EQ(runs.checkpoints[1], c.checkpoint1);
        EXPECT_EQ(runs.entry(c.probe).score, 1000.0f);
        expect_decodes(runs, entries);
    }
}

TEST(PackedScoreRunsTest, InfinitiesAndMixedRunsDecode) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> scores;
    for (int i = 0; i < 5; ++i) scores.push_back(-inf);
    // Integer division makes runs of three, which stay plain. The whole list takes 3 + 40 + 3 + 3
    // = 49 words for 121 entries.
    for (int i = 0; i < 40; ++i) scores.push_back(static_cast<float>(i / 3));
    for (int i = 0; i < 70; ++i) scores.push_back(100);
    for (int i = 0; i < 6; ++i) scores.push_back(inf);
    const auto entries = entries_of(scores);
    const Runs runs = encoded(entries);
    EXPECT_EQ(runs.compressed, 1);
    // token_count must predict what encode writes, word for word.
    EXPECT_EQ(runs.score_tokens.size(), Runs::token_count(entries.data(), entries.size()));
    EXPECT_TRUE(Runs::is_marker(runs.score_tokens[0]));
    expect_decodes(runs, entries);
}

TEST(PackedScoreRunsTest, EmptyBase) {
    const Runs runs = encoded({});
    EXPECT_TRUE(runs.members.empty());
    EXPECT_TRUE(runs.score_tokens.empty());
    EXPECT_EQ(runs.compressed, 0);
}

TEST(PackedScoreRunsTest, ShrinkKeepsExactlyHalfAndShrinksBelowIt) {
    // target = n + words held; the array shrinks only when the target is below half the capacity.
    Runs runs;
    runs.score_tokens.reserve(64);
    runs.score_tokens.resize(10);
    runs.maybe_shrink(22);  // target 32 = 64 / 2: kept
    EXPECT_EQ(runs.score_tokens.capacity(), 64U);
    runs.maybe_shrink(21);  // target 31: shrunk to exactly 31
    EXPECT_EQ(runs.score_tokens.capacity(), 31U);
    EXPECT_EQ(runs.score_tokens.size(), 10U);
}

TEST(PackedScoreRunsTest, NewLeafReservations) {
    struct Case {
        double exponent;
        std::size_t pending;
        std::size_t tokens;
    };
    // The token reservation is the pending one plus three, capped at N: 1 gives 4, 23 gives 26,
    // and N stays N.
    for (const Case c : {Case{0.0, 1, 4}, Case{1.0, N, N}, Case{0.5, 23, 26}}) {
        Tree tree(c.exponent);
        const std::uint32_t index = PackedBPlusTreeTestPeer::allocate_leaf(tree);
        const auto& leaf = PackedBPlusTreeTestPeer::leaves(tree)[index];
        EXPECT_EQ(leaf.runs.members.capacity(), N);
        EXPECT_EQ(leaf.runs.pending.capacity(), c.pending) << "exponent " << c.exponent;
        EXPECT_EQ(leaf.runs.score_tokens.capacity(), c.tokens) << "exponent " << c.exponent;
    }
}

// Through the tree: a compaction re-encodes the base, here from one run down to a plain word.
TEST(PackedScoreRunsTest, CompactionReencodesTheBase) {
    // Exponent 1.0 puts the compaction threshold at N = 512, so neither the 300 insertions nor the
    // 299 removals compact the leaf, and the explicit calls decide when the base is rewritten.
    Tree tree(1.0);
    for (int i = 0; i < 300; ++i) tree.insert(Entry{1.0f, i});
    PackedBPlusTreeTestPeer::compact(tree, tree.root_index());
    EXPECT_EQ(PackedBPlusTreeTestPeer::leaves(tree)[tree.root_index()].runs.compressed, 1);
    EXPECT_EQ(PackedBPlusTreeTestPeer::leaves(tree)[tree.root_index()].runs.score_tokens.size(), 3U);
    for (int i = 0; i < 299; ++i) tree.erase(Entry{1.0f, i});
    tree.check_invariants();
    const auto& leaf = PackedBPlusTreeTestPeer::leaves(tree)[tree.root_index()];
    EXPECT_EQ(tree.size(), 1U);
    // The reference leaf was taken before this call and is read after it, so compaction must not
    // move the leaf records.
    PackedBPlusTreeTestPeer::compact(tree, tree.root_index());
    EXPECT_EQ(leaf.sorted_count, 1U);
    EXPECT_EQ(leaf.runs.compressed, 0);
    tree.check_invariants();
}

}  // namespace
}  // namespace skelda::core::detail
