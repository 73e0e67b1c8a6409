// Scores that need a wider width than a full set holds them at: one such add rewrites at most one
// part of the score column and one score block, never the whole set; a model-based run over scores
// of all three widths (and the edges between them) with ranks, ranges, removals, compaction and
// snapshots whose bytes are those of a set held at one width throughout.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "types/id_order_model.h"
#include "types/zset/zset.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {
namespace {

using testing::BudgetScope;
using testing::Model;
using testing::options_with;
using testing::same_contents;

std::string member(std::uint64_t i) { return "m" + std::to_string(i); }

// Bytes charged and bytes the memory report adds for one operation.
struct Cost {
    std::uint64_t charged = 0;
    std::int64_t reported = 0;
};

template <class F>
Cost cost_of(ZSet& z, F&& op) {
    const std::uint64_t before = z.memory_stats(nullptr).total_allocated_bytes;
    BudgetScope scope(std::uint64_t{1} << 40);
    op();
    Cost c;
    c.charged = scope.budget.reserved;
    c.reported = static_cast<std::int64_t>(z.memory_stats(nullptr).total_allocated_bytes) -
                 static_cast<std::int64_t>(before);
    return c;
}

// One part of the score column (2,048 doubles) and two of the largest score blocks (a split or a
// merge may rewrite two), with room for the block list's own small growth.
constexpr std::uint64_t kOnePartBytes = 2048 * 8 + 2 * 1125 * 16 + 4096;

TEST(ZSetWidening, OneWideningAddRewritesOnePartNotTheSet) {
    const ZSetOptions o = options_with(0, 0, 562, false);
    ZSet z(&o);
    const std::uint64_t n = 200000;
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(z.add(static_cast<double>(i % 30000), member(i), &o));
    ASSERT_EQ(z.memory_stats(&o).score_width, 0);
    // Each row needs a width the set has not held there before; rescores keep the member count,
    // so every byte the report adds is the widening's.
    struct Case {
        const char* name;
        double score;
        std::uint64_t id;
        std::uint8_t width_after;
    };
    const Case cases[] = {
        {"32-bit score in the middle", 40000, n / 2, 1},
        {"fraction at the start", 0.5, 0, 2},
        {"negative zero near the end", -0.0, n - 3, 2},
        {"above 2^53 at a part's edge", 9007199254740994.0, 8192, 2},
        {"fraction into a 32-bit part", 40000.5, n / 2 + 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cost cost = cost_of(z, [&] { ASSERT_EQ(z.add(c.score, member(c.id), {}, &o).status, 0); });
        EXPECT_LE(cost.charged, kOnePartBytes);
        EXPECT_LE(cost.reported, static_cast<std::int64_t>(kOnePartBytes));
        EXPECT_EQ(z.memory_stats(&o).score_width, c.width_after);
        ASSERT_TRUE(z.check_invariants()) << z.invariant_failure();
        const auto s = z.score(member(c.id));
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(std::signbit(*s), std::signbit(c.score));
        EXPECT_EQ(*s, c.score);
    }
    // A new member with a wide score, and a removal that moves the last (wide) member into a
    // narrow part of the column, are bounded the same way (the member's own bytes aside).
    const Cost added = cost_of(z, [&] { ASSERT_TRUE(z.add(77.25, "new-wide", &o)); });
    EXPECT_LE(added.charged, kOnePartBytes + 3 * 65536);
    const Cost removed = cost_of(z, [&] { ASSERT_TRUE(z.remove(member(10000))); });
    EXPECT_LE(removed.reported, static_cast<std::int64_t>(kOnePartBytes));
    EXPECT_EQ(z.score("new-wide"), 77.25);
    EXPECT_TRUE(z.check_invariants()) << z.invariant_failure();
}

// ---- model-based run ----------------------------------------------------------------------------

ScoreWidth need(double s) { return score_width_needed(s); }

// Scores of every width and the edges between them.
double pick_score(std::mt19937_64& rng) {
    static const double edges[] = {0.0,
                                   -0.0,
                                   1.0,
                                   -1.0,
                                   32767,
                                   32768,
                                   -32768,
                                   -32769,
                                   2147483647.0,
                                   2147483648.0,
                                   -2147483648.0,
                                   -2147483649.0,
                                   9007199254740992.0,
                                   -9007199254740992.0,
                                   9007199254740994.0,
                                   0.5,
                                   -0.25,
                                   1e300,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::denorm_min()};
    switch (rng() % 6) {
        case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
        case 1: return static_cast<double>(static_cast<std::int64_t>(rng() % 200000) - 100000);
        case 2: return static_cast<double>(static_cast<std::int64_t>(rng() % 8000000000) - 4000000000);
        case 3: return static_cast<double>(rng() % 1000) / 8.0;
        default: return static_cast<double>(static_cast<std::int64_t>(rng() % 64) - 32);  // ties
    }
}

struct Tracked {
    ZSetOptions o;
    ZSet z;
    Model model;
    test_support::IdOrder ids;
    // The widest width any score written to the member storage needed: the width a set that
    // held all its scores at one width would be saved at.
    ScoreWidth widest = ScoreWidth::i16;

    explicit Tracked(const ZSetOptions& options) : o(options), z(&o) {}

    void write(const std::string& m, double s) {
        const bool present = model.scores.count(m) != 0;
        if (present && model.scores.at(m) == s) return;  // equal scores (also 0 and -0) change nothing
        if (!present) ids.add(m);
        model.put(m, s);
        widest = wider(widest, need(s));
    }
    void erase(const std::string& m) {
        model.erase(m);
        ids.remove(m);
    }
};

// The payload of a set held at width w throughout: members in id order, scores at w.
std::string expected_payload(const Tracked& r, ScoreWidth w) {
    std::string p;
    auto put = [&p](const void* v, std::size_t n) { p.append(static_cast<const char*>(v), n); };
    const std::uint8_t mode = r.o.rank_cache_mode, texts = r.o.score_string_cache ? 1 : 0;
    const double growth = r.o.member_index_growth;
    put(&mode, 1);
    put(&texts, 1);
    put(&growth, 8);
    const std::uint8_t wb = static_cast<std::uint8_t>(w);
    put(&wb, 1);
    const std::uint64_t n = r.ids.order().size();
    put(&n, 8);
    for (const std::string& m : r.ids.order()) {
        const double s = r.model.scores.at(m);
        if (w == ScoreWidth::i16) {
            const auto v = static_cast<std::int16_t>(s);
            put(&v, 2);
        } else if (w == ScoreWidth::i32) {
            const auto v = static_cast<std::int32_t>(s);
            put(&v, 4);
        } else {
            put(&s, 8);
        }
        const auto len = static_cast<std::uint32_t>(m.size());
        put(&len, 4);
        p += m;
    }
    p.push_back('\0');
    return p;
}

void check_reads(const Tracked& r, std::mt19937_64& rng) {
    const auto asc = r.model.ascending();
    for (int k = 0; k < 4 && !asc.empty(); ++k) {
        const std::uint64_t i = rng() % asc.size();
        ASSERT_EQ(r.z.rank(asc[i].second), i) << asc[i].second;
        ASSERT_EQ(r.z.reverse_rank(asc[i].second), asc.size() - 1 - i);
        const auto got = r.z.range(static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) + 5);
        const std::uint64_t want = std::min<std::uint64_t>(6, asc.size() - i);
        ASSERT_EQ(got.size(), want);
        for (std::uint64_t j = 0; j < want; ++j) {
            ASSERT_EQ(got[j].member, asc[i + j].second);
            ASSERT_EQ(got[j].score, asc[i + j].first);
            ASSERT_EQ(std::signbit(got[j].score), std::signbit(asc[i + j].first));
        }
    }
}

void check_snapshot(const Tracked& r) {
    std::string payload;
    snapshot::Writer w{&payload};
    r.z.save(w, false, &r.o);
    ASSERT_EQ(payload, expected_payload(r, r.widest)) << "width " << static_cast<int>(r.widest);
    for (bool accel : {false, true}) {
        std::string again;
        snapshot::Writer wa{&again};
        r.z.save(wa, accel, &r.o);
        snapshot::Reader rd(again);
        const ZSet loaded = ZSet::load(rd, accel, &r.o);
        ASSERT_TRUE(same_contents(loaded, r.model));
        // Loaded back, it keeps the ids and saves at the width its scores need now (a set
        // widened at once and loaded back does the same).
        ScoreWidth now = ScoreWidth::i16;
        for (const auto& [s, m] : r.model.order) now = wider(now, need(s));
        std::string third;
        snapshot::Writer wt{&third};
        loaded.save(wt, false, &r.o);
        ASSERT_EQ(third, expected_payload(r, now));
    }
}

void model_run(const ZSetOptions& o, std::uint64_t seed, int steps) {
    Tracked r(o);
    std::mt19937_64 rng(seed);
    std::uint64_t next = 0;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::uint64_t op = rng() % 100;
        const bool have = !r.model.scores.empty();
        auto any_member = [&]() -> std::string {
            const auto& order = r.ids.order();
            return order[rng() % order.size()];
        };
        if (op < 35 || !have) {
            const std::string m = member(next++);
            const double s = pick_score(rng);
            ASSERT_TRUE(r.z.add(s, m, &r.o));
            r.write(m, s);
        } else if (op < 65) {
            const std::string m = any_member();
            const double s = pick_score(rng);
            const ZSetAddResult a = r.z.add(s, m, {}, &r.o);
            ASSERT_EQ(a.status, ZSetAddResult::kDone);
            r.write(m, s);
        } else if (op < 72) {
            const std::string m = any_member();
            const double inc = pick_score(rng);
            const double sum = r.model.scores.at(m) + inc;
            ZAddOptions zo;
            zo.incr = true;
            const ZSetAddResult a = r.z.add(inc, m, zo, &r.o);
            if (std::isnan(sum)) {
                ASSERT_EQ(a.status, ZSetAddResult::kNaN);
            } else {
                ASSERT_EQ(a.status, ZSetAddResult::kDone);
                ASSERT_EQ(a.score, sum);
                r.write(m, sum);
            }
        } else if (op < 88) {
            const std::string m = any_member();
            ASSERT_TRUE(r.z.remove(m));
            r.erase(m);
        } else if (op < 94) {
            const bool from_max = rng() % 2 == 0;
            const std::string m = from_max ? r.model.order.rbegin()->second : r.model.order.begin()->second;
            ASSERT_TRUE(r.z.remove_end(from_max));
            r.erase(m);
        } else if (op < 97) {
            const double a = pick_score(rng), b = pick_score(rng);
            const double lo = std::min(a, b), hi = std::max(a, b);
            std::vector<std::string> victims;
            for (const auto& [s, m] : r.model.order)
                if (s >= lo && s <= hi) victims.push_back(m);
            ASSERT_EQ(r.z.remove_by_score_range(lo, false, hi, false), victims.size());
            for (const std::string& m : victims) r.erase(m);
        } else if (op < 98) {
            // OPTIMIZE: new ids in score order, the column and the blocks narrowed to what the
            // scores need now.
            r.z.compact(0);
            test_support::IdOrder fresh;
            ScoreWidth w = ScoreWidth::i16;
            for (const auto& [s, m] : r.model.order) {
                fresh.add(m);
                w = wider(w, need(s));
            }
            r.ids = fresh;
            r.widest = w;
        } else {
            ASSERT_NO_FATAL_FAILURE(check_snapshot(r));
        }
        ASSERT_TRUE(r.z.check_invariants()) << r.z.invariant_failure();
        ASSERT_EQ(r.z.size(), r.model.scores.size());
        ASSERT_EQ(r.z.memory_stats(&r.o).score_width, static_cast<std::uint8_t>(r.widest));
        if (step % 16 == 0) {
            ASSERT_TRUE(same_contents(r.z, r.model));
            ASSERT_NO_FATAL_FAILURE(check_reads(r, rng));
        }
    }
    ASSERT_TRUE(same_contents(r.z, r.model));
    ASSERT_NO_FATAL_FAILURE(check_snapshot(r));
}

TEST(ZSetWidening, ModelRunMixedWidths) {
    struct Config {
        const char* name;
        ZSetOptions o;
        int steps;
    };
    const Config configs[] = {
        {"tiny blocks, no cache", options_with(0, 0, 4, false), 3000},
        {"tiny blocks, exact cache", options_with(0, 1, 4, false), 3000},
        {"small blocks, block hints", options_with(0, 2, 16, false), 3000},
        {"small blocks, score texts", options_with(0, 1, 16, true), 2000},
        {"default blocks", options_with(0, 0, 562, false), 3000},
    };
    for (const Config& c : configs) {
        SCOPED_TRACE(c.name);
        for (std::uint64_t seed : {1u, 2u}) ASSERT_NO_FATAL_FAILURE(model_run(c.o, seed, c.steps));
    }
}

// A large set widened part by part: after every widening add it holds the same bytes in its
// snapshot as a set whose column and blocks were all widened at once, and loads back equal.
TEST(ZSetWidening, SnapshotMidWayEqualsOneWidth) {
    const ZSetOptions o = options_with(0, 1, 562, false);
    Tracked r(o);
    for (std::uint64_t i = 0; i < 40000; ++i) {
        ASSERT_TRUE(r.z.add(static_cast<double>(i % 20000), member(i), &r.o));
        r.write(member(i), static_cast<double>(i % 20000));
    }
    const std::pair<std::uint64_t, double> widening[] = {
        {123, 100000}, {39999, 0.5}, {8192, -0.0}, {20000, 3e9}, {0, -7.75}};
    for (const auto& [id, s] : widening) {
        ASSERT_EQ(r.z.add(s, member(id), {}, &r.o).status, 0);
        r.write(member(id), s);
        ASSERT_TRUE(r.z.check_invariants()) << r.z.invariant_failure();
        ASSERT_NO_FATAL_FAILURE(check_snapshot(r));
    }
    // Removals that move the last member into every part of the column.
    for (std::uint64_t i = 0; i < 40000; i += 997) {
        ASSERT_TRUE(r.z.remove(member(i)));
        r.erase(member(i));
    }
    ASSERT_TRUE(r.z.check_invariants()) << r.z.invariant_failure();
    ASSERT_NO_FATAL_FAILURE(check_snapshot(r));
}

}  // namespace
}  // namespace skelda::core
