// Randomized runs of ZSet against an ordered reference set, over both forms, every rank-cache
// mode, small score blocks (so that splits and merges happen constantly) and the score-text cache,
// with the invariants checked after every step.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "types/zset/zset_test_support.h"
#include "types/zset/score_format.h"
#include "types/zset/zset.h"

namespace skelda::core {
namespace {

using testing::Model;
using testing::same_contents;

// Builds 52 distinct names, few enough that random picks often hit a member already in the set.
// Many are prefixes of one another or differ in a single byte, which tests how ties on score are
// ordered by member.
std::vector<std::string> member_pool() {
    // The entries with zero bytes are built with an explicit length, because construction from a
    // plain literal would stop at the first zero and turn two of them into the empty string.
    std::vector<std::string> p = {"",
                                  "a",
                                  "ab",
                                  "abc",
                                  "abcd",
                                  "abcde",
                                  "abcdf",
                                  "abd",
                                  "b",
                                  "ba",
                                  "z",
                                  std::string("\xff\x00\x01", 3),
                                  std::string("\x00", 1),
                                  std::string("\x00\x00", 2),
                                  "member:1",
                                  "member:2",
                                  "member:10",
                                  "member:100"};
    // 7919 leaves 919 modulo 1000, which shares no factor with 1000, so the 30 names are all
    // different and arrive out of order: m0, m919, m838 and so on.
    for (int i = 0; i < 30; ++i) p.push_back("m" + std::to_string(i * 7919 % 1000));
    // The 129-byte name is a prefix of the next two, and those agree in their first 200 bytes, so
    // only a comparison that reaches the last byte can tell them apart.
    p.push_back(std::string(129, 'x'));
    p.push_back(std::string(200, 'x') + "1");
    p.push_back(std::string(200, 'x') + "2");
    p.push_back(std::string(1000, 'q'));
    return p;
}

// Draws a special value 30% of the time, a whole number from -10 to 10 half of the time, and
// otherwise a multiple of 1/8 from -125 to 125. The narrow middle band makes equal scores common,
// and the eighths are exact in binary, so comparing with == is sound.
double random_score(std::mt19937_64& rng) {
    // Both zeros are listed because they compare equal yet differ in sign. The two infinities let
    // an increment produce NaN, and 9007199254740992 is 2^53, above which a double can no longer
    // hold every integer.
    static const std::array<double, 18> kSpecial = {0.0,
                                                    -0.0,
                                                    1,
                                                    -1,
                                                    2,
                                                    3,
                                                    32767,
                                                    32768,
                                                    -32768,
                                                    -32769,
                                                    1e10,
                                                    9007199254740992.0,
                                                    0.5,
                                                    -2.5,
                                                    1e300,
                                                    std::numeric_limits<double>::infinity(),
                                                    -std::numeric_limits<double>::infinity(),
                                                    7};
    const auto pick = rng() % 10;
    if (pick < 3) return kSpecial[rng() % kSpecial.size()];
    // The cast to int has to come before the subtraction, since the generator returns an unsigned
    // value and 3 - 10 would otherwise wrap to a huge number.
    if (pick < 8) return static_cast<double>(static_cast<int>(rng() % 21) - 10);
    return static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 8.0;
}

struct Config {
    // Shown in the failure trace, so a failing assertion names its configuration.
    const char* name;
    // The set receives a pointer to this member, so the Config must outlive the run that uses it.
    ZSetOptions options;
    int steps;
};

// Reference outcome of one add.
ZSetAddResult expected_add(const Model& m, double score, const std::string& member, ZAddOptions o) {
    ZSetAddResult r;
    // NaN is rejected before the lookup, so an xx add of an absent member with a NaN score still
    // reports kNaN and not kNotApplied.
    if (std::isnan(score)) {
        r.status = ZSetAddResult::kNaN;
        return r;
    }
    auto it = m.scores.find(member);
    // For an absent member only xx refuses. The flags gt and lt have nothing to compare with, and
    // incr stores the given score as if it were added to zero.
    if (it == m.scores.end()) {
        if (o.xx) {
            r.status = ZSetAddResult::kNotApplied;
            return r;
        }
        r.added = r.changed = true;
        r.score = score;
        return r;
    }
    const double cur = it->second;
    // The sum replaces the score before the conditions are tested, so gt and lt judge the result
    // and not the increment. With a current score of 2, an increment of -3 and gt, the sum is -1
    // and the add is refused. Adding opposite infinities gives NaN.
    if (o.incr) {
        score = cur + score;
        if (std::isnan(score)) {
            r.status = ZSetAddResult::kNaN;
            return r;
        }
    }
    // An equal score counts as a refusal under gt or lt: current 3 and new 3 with gt yields
    // kNotApplied, while the same add without flags succeeds with changed set to false.
    if (o.nx || (o.gt && cur >= score) || (o.lt && cur <= score)) {
        r.status = ZSetAddResult::kNotApplied;
        return r;
    }
    r.score = score;
    // With gt or lt an equal score was already turned away above, so reaching this line means a
    // change. Without them, 0.0 over -0.0 is no change, as the two compare equal, and the model
    // keeps its old value.
    r.changed = !(!o.gt && !o.lt && cur == score);
    return r;
}

// Applies one random operation per step to the set and the model and compares them. All draws come
// from one seeded generator, so the same configuration and seed repeat a failure, and an extra
// draw shifts everything after it. A failed ASSERT leaves this function only; the caller goes on
// to the next configuration.
void run(const Config& cfg, std::uint64_t seed) {
    SCOPED_TRACE(cfg.name);
    const ZSetOptions* opts = &cfg.options;
    std::mt19937_64 rng(seed);
    const auto pool = member_pool();
    Model model;
    ZSet z(opts);
    // Returns a reference into the constant pool, which outlives the loop, so callers may hold it
    // across changes to the set.
    auto member = [&]() -> const std::string& { return pool[rng() % pool.size()]; };
    for (int step = 0; step < cfg.steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        // Out of 100: 40 adds, 15 removals, 5 score-range removals, 5 pops, 10 rank lookups, 10
        // index ranges, 7 score ranges, 3 compactions, 3 save and load trips, and 2 twin checks,
        // which do nothing unless the set is in full form.
        const auto op = rng() % 100;
        if (op < 40) {
            ZAddOptions o;
            // The value 0 and those from 10 to 15 set no flag, so 7 of 16 adds are plain.
            const auto f = rng() % 16;
            if (f == 1) o.nx = true;
            if (f == 2) o.xx = true;
            if (f == 3) o.gt = true;
            if (f == 4) o.lt = true;
            if (f == 5) o.gt = o.xx = true;
            if (f >= 6 && f <= 8) o.incr = true;
            if (f == 9) o.incr = o.gt = true;
            const std::string& m = member();
            const double s = rng() % 50 == 0 ? std::nan("") : random_score(rng);
            // The expectation must be taken before the add and before the model changes, since it
            // depends on the current score.
            const ZSetAddResult want = expected_add(model, s, m, o);
            if (rng() % 8 == 0) {
                // Under a tight budget the add either completes or leaves the set as it was.
                testing::BudgetScope scope(rng() % 4096);
                try {
                    const ZSetAddResult got = z.add(s, m, o, opts);
                    ASSERT_EQ(got.status, want.status);
                    // The model is updated only after the add has returned. If it throws, the
                    // model still holds the earlier contents, and the comparison below then proves
                    // that the set does too.
                    if (want.status == ZSetAddResult::kDone && want.changed) model.put(m, want.score);
                } catch (const MaxMemoryExceeded&) {
                }
                ASSERT_TRUE(same_contents(z, model));
                continue;
            }
            const ZSetAddResult got = z.add(s, m, o, opts);
            ASSERT_EQ(got.status, want.status) << "add '" << m << "' " << s;
            if (want.status == ZSetAddResult::kDone) {
                ASSERT_EQ(got.added, want.added);
                ASSERT_EQ(got.changed, want.changed);
                ASSERT_EQ(got.score, want.score);
                if (want.changed) model.put(m, want.score);
            }
        } else if (op < 55) {
            const std::string& m = member();
            if (rng() % 8 == 0) {
                testing::BudgetScope scope(rng() % 2048);
                try {
                    // The removal is a statement of its own so that a throw skips the erase.
                    // Inside one ASSERT_EQ the order of evaluation is unspecified, and the model
                    // could lose the member before the set throws.
                    const bool gone = z.remove(m);
                    ASSERT_EQ(gone, model.erase(m)) << "remove '" << m << "'";
                } catch (const MaxMemoryExceeded&) {
                }
                ASSERT_TRUE(same_contents(z, model));
                continue;
            }
            ASSERT_EQ(z.remove(m), model.erase(m)) << "remove '" << m << "'";
        } else if (op < 60) {
            double a = random_score(rng), b = random_score(rng);
            // This does not sort the bounds; reversed ones are wanted here and must remove
            // nothing.
            if (rng() % 3 == 0) std::swap(a, b);
            const bool ax = rng() % 2, bx = rng() % 2;
            std::vector<std::string> victims;
            for (const auto& [s, m] : model.order) {
                if ((ax ? a < s : a <= s) && (bx ? s < b : s <= b)) victims.push_back(m);
            }
            // An interval is empty when its bounds are reversed, or when it is a single point with
            // an open end: from 3 exclusive to 3 inclusive matches no score.
            const bool valid = !(b < a) && !(a == b && (ax || bx));
            if (!valid) victims.clear();
            ASSERT_EQ(z.remove_by_score_range(a, ax, b, bx), victims.size());
            for (const auto& m : victims) model.erase(m);
            z.compact_after_removal_if_needed(victims.size());
            if (z.is_full()) z.cleanup_member_index_after_removal_if_needed(victims.size());
        } else if (op < 65) {
            // Pop from either end, as the store does: copy out, then remove each.
            const std::uint64_t k = rng() % 5;
            const bool from_max = rng() % 2;
            // Clamped to the size, so asking for 4 from a set of 2 expects 2.
            const std::uint64_t n = std::min<std::uint64_t>(k, z.size());
            std::vector<std::string> taken;
            if (from_max) {
                // The names are copied because they are needed after the removals below have
                // changed the set.
                z.for_reverse_range_members(0, n, [&](std::string_view m) { taken.emplace_back(m); });
            } else {
                z.for_range_members(0, n, [&](std::string_view m) { taken.emplace_back(m); });
            }
            auto want = model.ascending();
            ASSERT_EQ(taken.size(), n);
            for (std::uint64_t i = 0; i < n; ++i) {
                // From the high end the whole order is mirrored, ties included: with 5 members,
                // the first one taken is index 4 of the ascending list.
                ASSERT_EQ(taken[i], from_max ? want[want.size() - 1 - i].second : want[i].second);
            }
            // Either by member, or by position from the same end (the pop path), sometimes
            // under a tight budget: each removal completes or leaves the set as it was.
            const bool by_position = rng() % 2;
            // Counts completed removals, because a throw can end the loop early and the follow-up
            // calls below must be given the real number, not n.
            std::uint64_t done = 0;
            {
                // Optional, so that the budget applies to some rounds only. The enclosing braces
                // end it before the empty check and the compaction calls.
                std::optional<testing::BudgetScope> scope;
                if (rng() % 8 == 0) scope.emplace(rng() % 2048);
                try {
                    for (const auto& m : taken) {
                        // When this throws, the erase and the count are skipped, so the member is
                        // still expected in both the set and the model.
                        ASSERT_TRUE(by_position ? z.remove_end(from_max) : z.remove(m));
                        model.erase(m);
                        ++done;
                        ASSERT_TRUE(z.check_invariants()) << z.invariant_failure();
                    }
                } catch (const MaxMemoryExceeded&) {
                }
            }
            if (z.empty()) {
                ASSERT_FALSE(z.remove_end(from_max));
            }
            z.compact_after_removal_if_needed(done);
            if (z.is_full()) z.cleanup_member_index_after_removal_if_needed(done);
        } else if (op < 75) {
            const std::string& m = member();
            const auto want = model.ascending();
            std::optional<std::uint64_t> rank;
            // A plain scan gives a rank independent of the set's own structures, and leaves it
            // unset for an absent member. The reverse rank mirrors it: rank 3 of 10 becomes 6.
            for (std::uint64_t i = 0; i < want.size(); ++i) {
                if (want[i].second == m) rank = i;
            }
            ASSERT_EQ(z.rank(m), rank) << m;
            ASSERT_EQ(z.reverse_rank(m),
                      rank ? std::optional<std::uint64_t>(want.size() - 1 - *rank) : std::nullopt);
            const auto s = z.score(m);
            ASSERT_EQ(s.has_value(), model.scores.count(m) == 1);
            if (s) {
                ASSERT_EQ(*s, model.scores.at(m));
            }
        } else if (op < 85) {
            const auto want = model.ascending();
            const auto n = static_cast<std::int64_t>(want.size());
            const std::int64_t start = static_cast<std::int64_t>(rng() % 30) - 15;
            const std::int64_t stop = static_cast<std::int64_t>(rng() % 30) - 15;
            // Negative indexes count from the end. With 5 members, a start of -2 becomes 3, a
            // start of -9 is raised to 0, and a stop of 9 drops to 4. A stop of -9 stays negative
            // at -4, so the range is empty.
            std::int64_t s = start < 0 ? start + n : start;
            if (s < 0) s = 0;
            std::int64_t e = stop < 0 ? stop + n : stop;
            if (e >= n) e = n - 1;
            std::vector<std::pair<double, std::string>> fwd, rev;
            if (n > 0 && s < n && e >= s) {
                for (std::int64_t i = s; i <= e; ++i) fwd.push_back(want[i]);
                for (std::int64_t i = s; i <= e; ++i) rev.push_back(want[n - 1 - i]);
            }
            const auto r1 = z.range(start, stop);
            const auto r2 = z.reverse_range(start, stop);
            ASSERT_EQ(r1.size(), fwd.size());
            ASSERT_EQ(r2.size(), rev.size());
            for (std::size_t i = 0; i < fwd.size(); ++i) {
                ASSERT_EQ(std::string(r1[i].member), fwd[i].second);
                ASSERT_EQ(r1[i].score, fwd[i].first);
                ASSERT_EQ(std::string(r2[i].member), rev[i].second);
                // Score texts are compared only with the cache option on and the set in full form.
                if (opts->score_string_cache && z.is_full()) {
                    ASSERT_EQ(std::string(r1[i].score_text), format_score(r1[i].score));
                }
            }
        } else if (op < 92) {
            double a = random_score(rng), b = random_score(rng);
            // Unlike the range removal above, the bounds are put in order here, so reversed input
            // is not covered by this branch.
            if (b < a) std::swap(a, b);
            const bool ax = rng() % 2, bx = rng() % 2, reverse = rng() % 2;
            const std::uint64_t offset = rng() % 4;
            std::optional<std::uint64_t> count;
            if (rng() % 2) count = rng() % 5;
            std::vector<std::string> in;
            for (const auto& [s, m] : model.order) {
                if ((ax ? a < s : a <= s) && (bx ? s < b : s <= b)) in.push_back(m);
            }
            if (a == b && (ax || bx)) in.clear();
            // Reversal precedes the offset and count, which therefore work from the high end: for
            // a, b, c, d with offset 1 and count 2, the result is c, b.
            if (reverse) std::reverse(in.begin(), in.end());
            std::vector<std::string> want;
            for (std::uint64_t i = offset; i < in.size() && (!count || want.size() < *count); ++i)
                want.push_back(in[i]);
            const ZSetRangeBounds bounds = z.score_range_slice(a, ax, b, bx, reverse, offset, count);
            std::vector<std::string> got;
            // The walk also runs when the bounds are marked invalid, and must then visit nothing.
            z.for_position_range(bounds, reverse,
                                 [&](std::string_view m, double, std::string_view) { got.emplace_back(m); });
            ASSERT_EQ(got, want) << a << (ax ? "(" : "[") << " " << b << (bx ? ")" : "]") << " rev "
                                 << reverse << " off " << offset;
            // The bounds must be invalid whenever nothing is selected, including a count of 0 or
            // an offset past the last match.
            ASSERT_EQ(bounds.valid, !want.empty());
        } else if (op < 95) {
            z.compact(rng() % 2 ? 0.5 : 0);
        } else if (op < 98) {
            std::string payload;
            snapshot::Writer w{&payload};
            // One flag serves both saving and loading, so the reader expects the layout that was
            // written.
            const bool accel = rng() % 2;
            z.save(w, accel, opts);
            snapshot::Reader r(payload);
            // The loaded set replaces the original, so later steps run on it. The payload is gone
            // by then, so the set cannot depend on its bytes.
            z = ZSet::load(r, accel, opts);
            ASSERT_EQ(r.remaining(), 0u);
        } else if (z.is_full()) {
            // A twin sharing the member layer; writes to it must not reach z.
            ZSet twin;
            twin.adopt_shared_member_layer_from(z);
            ASSERT_TRUE(same_contents(twin, model));
            twin.add(12345.5, "twin-only", opts);
            // Removing a member that came from the shared layer, besides adding a new one, shows
            // that neither kind of write leaks into the original.
            if (!model.scores.empty()) twin.remove(model.scores.begin()->first);
            ASSERT_TRUE(twin.check_invariants()) << twin.invariant_failure();
            ASSERT_TRUE(same_contents(z, model));
            if (rng() % 2) {
                // Write to the original while the twin still shares its layer.
                const std::string fresh = "orig-only-" + std::to_string(step);
                // The name contains the step and is not in the pool, so the twin cannot already
                // have it. Later it can leave the set only through a pop or a score-range removal.
                z.add(54321.25, fresh, opts);
                model.put(fresh, 54321.25);
                ASSERT_EQ(twin.score(fresh), std::nullopt);
            }
        }
        // Closes the steps that did not already compare and continue, lookups included, so an
        // operation meant only to read is caught if it alters the contents.
        ASSERT_TRUE(same_contents(z, model));
    }
}

ZSetOptions make(std::uint64_t small, std::uint8_t mode, std::uint64_t target, bool texts) {
    return testing::options_with(small, mode, target, texts);
}

// Namespace scope keeps the options alive for the sets that point to them. The small limits of 4
// and 32 lie below the 52 names in the pool, so a set can outgrow them during a run.
const Config kConfigs[] = {
    {"small form, store limit", make(32, 0, 562, false), 3500},
    {"full form, default blocks", make(0, 0, 562, false), 2500},
    {"full, tiny blocks, cache off", make(0, 0, 3, false), 3000},
    {"full, tiny blocks, exact cache", make(0, 1, 3, false), 3000},
    {"full, tiny blocks, block hints", make(0, 2, 3, false), 3000},
    {"full, blocks of 8, exact cache, score texts", make(0, 1, 8, true), 2500},
    {"small limit 4, tiny blocks, block hints", make(4, 2, 2, false), 3000},
    {"small limit 32, blocks of 5, exact", make(32, 1, 5, false), 3000},
};

TEST(ZSetModel, MatchesReferenceInEveryConfiguration) {
    std::uint64_t seed = 1;
    // Seeds follow table order, from 1 to 8, so inserting an entry in the middle gives the later
    // ones different runs.
    for (const Config& cfg : kConfigs) run(cfg, seed++);
}

// Drawing 6000 times from 8000 names yields roughly 4,200 distinct members, the repeats being
// score updates. The 6000 removal draws leave about 2,000 and often name an absent member, which
// must return false.
TEST(ZSetModel, LargeSetWithDefaultBlocksSplitsAndMerges) {
    // Enough members for several 562-entry blocks, then removal of most of them.
    for (std::uint8_t mode : {0, 1, 2}) {
        SCOPED_TRACE(int(mode));
        // Static, with one slot per mode, so the pointer handed to a set stays valid and another
        // mode does not overwrite its options.
        static ZSetOptions opts[3];
        opts[mode] = make(0, mode, 562, false);
        ZSet z(&opts[mode]);
        Model model;
        std::mt19937_64 rng(mode + 100);
        for (int i = 0; i < 6000; ++i) {
            const std::string m = "k" + std::to_string(rng() % 8000);
            // With 500 possible scores, about eight members share each one, so order within a
            // score matters as well.
            const double s = static_cast<double>(rng() % 500);
            z.add(s, m, &opts[mode]);
            model.put(m, s);
        }
        ASSERT_TRUE(same_contents(z, model));
        EXPECT_GT(z.block_count(), 2u);
        for (int i = 0; i < 6000; ++i) {
            const std::string m = "k" + std::to_string(rng() % 8000);
            ASSERT_EQ(z.remove(m), model.erase(m));
            // The full comparison walks everything, so it runs at removals 0, 1500, 3000 and 4500
            // rather than after each one.
            if (i % 1500 == 0) {
                ASSERT_TRUE(same_contents(z, model));
            }
        }
        ASSERT_TRUE(same_contents(z, model));
        for (const auto& [m, s] : model.scores) {
            // Checks that a rank is found for each surviving member, not that its value is right.
            const auto r = z.rank(m);
            ASSERT_TRUE(r.has_value());
        }
    }
}

}  // namespace
}  // namespace skelda::core
