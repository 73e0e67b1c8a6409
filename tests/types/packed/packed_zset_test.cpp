// PackedZSet against a reference model (members -> score plus an ordered set of (score, key)),
// in all twelve representations, with member texts in every accepted spelling; plus the codecs,
// construction rules, memory refusals and the snapshot payload.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "types/packed/packed_codec.h"
#include "types/packed/packed_zset.h"

namespace skelda::core {
namespace {

using detail::PackedIntegerTraits;
using detail::PackedUuid;
using detail::PackedUuidTraits;

// A memory ceiling whose usage is a fixed figure, installed as the active budget.
struct BudgetScope {
    MemoryCeiling ceiling;
    detail::ActiveMemoryBudget budget;
    detail::ActiveMemoryBudget* saved;
    explicit BudgetScope(std::uint64_t allowance) {
        ceiling.limit = 1'000'000'000;
        ceiling.user = nullptr;
        ceiling.usage = [](void*) -> std::uint64_t { return 0; };
        budget.ceiling = &ceiling;
        // The room left is set by raising the usage: an allowance of 30000 gives a usage of
        // 999,970,000 under the limit of 1,000,000,000. The allowance must not exceed the limit,
        // or the unsigned subtraction would wrap.
        budget.usage = ceiling.limit - allowance;
        budget.usage_known = true;
        saved = detail::active_memory_budget;
        detail::active_memory_budget = &budget;
    }
    // Putting back the saved pointer lets scopes nest and also runs when a refusal unwinds the
    // stack, so no later step keeps a pointer to a dead budget.
    ~BudgetScope() { detail::active_memory_budget = saved; }
};

// Carries the run-time kind as compile-time constants, so that Model can choose its integer, UUID
// and float branches with if constexpr.
template <PackedZSetKind Kind, bool Rle>
struct Config {
    static constexpr PackedZSetKind kKind = Kind;
    static constexpr bool kRle = Rle;
    static constexpr bool kFloat = detail::packed_kind_has_float(Kind);
    static constexpr bool kUuid = detail::packed_kind_has_uuid(Kind);
    static constexpr bool kInt32 = detail::packed_kind_has_int32(Kind);
};

using AllConfigs = ::testing::Types<
    Config<PackedZSetKind::int32_float32, false>, Config<PackedZSetKind::int32_float64, false>,
    Config<PackedZSetKind::int64_float32, false>, Config<PackedZSetKind::int64_float64, false>,
    Config<PackedZSetKind::uuid_float32, false>, Config<PackedZSetKind::uuid_float64, false>,
    Config<PackedZSetKind::int32_float32, true>, Config<PackedZSetKind::int32_float64, true>,
    Config<PackedZSetKind::int64_float32, true>, Config<PackedZSetKind::int64_float64, true>,
    Config<PackedZSetKind::uuid_float32, true>, Config<PackedZSetKind::uuid_float64, true>>;

class ConfigNames {
public:
    template <class C>
    static std::string GetName(int) {
        // The suffix keeps the plain and run-length instances of one kind apart, as the kind name
        // alone is the same for both.
        return std::string(detail::packed_kind_name(C::kKind)) + (C::kRle ? "_Rle" : "");
    }
};

// The reference. Members are identified by an ordinal; `key_less` orders them like the set does.
template <class C>
struct Model {
    // Keyed by ordinal, so all spellings of a member share one record. The map's own order is that
    // of the ordinals and not that of the set, which is why ordered() has to sort.
    std::map<std::int64_t, double> scores;  // ordinal -> stored score (widened)

    static std::int64_t int_value(std::int64_t ordinal) {
        // Odd ordinals turn negative, so 3 becomes -3 while 4 stays 4. The values remain distinct
        // and both signs occur, which makes signed key order matter.
        if constexpr (C::kInt32) return ordinal % 2 == 0 ? ordinal : -ordinal;
        // The factor takes wide keys beyond 32 bits from the first nonzero ordinal: 1 becomes
        // -4000000007. With the test's 900 ordinals the products stay far below the 64-bit limit.
        return ordinal % 2 == 0 ? ordinal * 4000000007LL : -ordinal * 4000000007LL;
    }
    static std::array<std::uint8_t, 16> uuid_bytes(std::int64_t ordinal) {
        std::array<std::uint8_t, 16> b{};
        // The first eight bytes are scattered by the odd multiplier, and the last eight hold the
        // ordinal, lowest byte first. Members therefore stay distinct while their order has
        // nothing to do with their ordinals.
        const auto u = static_cast<std::uint64_t>(ordinal) * 0x9E3779B97F4A7C15ULL;
        for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (56 - 8 * i));
        for (std::size_t i = 8; i < 16; ++i) b[i] = static_cast<std::uint8_t>(ordinal >> (8 * (i - 8)));
        return b;
    }
    // Has to produce exactly the text the set returns, because same_entries compares member
    // strings. Integers get no leading zeros; UUIDs get lower-case digits and dashes.
    static std::string canonical(std::int64_t ordinal) {
        if constexpr (C::kUuid) {
            static const char* hex = "0123456789abcdef";
            const auto b = uuid_bytes(ordinal);
            std::string s;
            for (std::size_t i = 0; i < 16; ++i) {
                // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12
                // digits and 36 characters in all.
                if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
                s += hex[b[i] >> 4];
                s += hex[b[i] & 15];
            }
            return s;
        } else {
            return std::to_string(int_value(ordinal));
        }
    }
    // Another accepted spelling of the same member.
    static std::string spelling(std::int64_t ordinal, std::mt19937_64& rng) {
        std::string s = canonical(ordinal);
        if constexpr (C::kUuid) {
            // Dashes and letter case are drawn independently, so a UUID may arrive in any of four
            // forms, the canonical one included.
            if (rng() % 2) s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
            if (rng() % 2) {
                // The cast to unsigned char keeps the argument within the range toupper accepts,
                // whatever the signedness of char.
                for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        } else {
            const bool negative = s[0] == '-';
            const std::string zeros(rng() % 3, '0');
            // The zeros belong after the sign: -7 with two zeros must become -007, since 00-7
            // would not be a number.
            s = negative ? "-" + zeros + s.substr(1) : zeros + s;
        }
        return s;
    }
    static bool key_less(std::int64_t a, std::int64_t b) {
        // Arrays of unsigned bytes compare lexicographically from the first byte, so a byte of
        // 0x9E sorts after 0x7F. Integers below compare by value and not by text, which puts -3
        // before 2.
        if constexpr (C::kUuid) return uuid_bytes(a) < uuid_bytes(b);
        return int_value(a) < int_value(b);
    }
    static double store(double x) {
        if constexpr (C::kFloat) {
            // Narrowing and widening again gives the score a float set reports: 0.1 comes back as
            // the double value of 0.1f. A tiny value such as -1e-50 narrows to a zero, which is
            // returned as +0. Callers check representable() first, so no finite score outside the
            // float range gets here.
            const float f = static_cast<float>(x);
            return f == 0 ? 0.0 : static_cast<double>(f);
        }
        return x == 0 ? 0.0 : x;
    }
    static bool representable(double x) {
        if (std::isnan(x)) return false;
        // Infinities are accepted, while a finite score must lie strictly below the rounding
        // limit. So 1e39 is refused for float kinds and passes for double kinds.
        if constexpr (C::kFloat) return std::isinf(x) || std::fabs(x) < detail::kFloatRoundingLimit;
        return true;
    }

    // Ordinals in ascending (score, key) order.
    std::vector<std::int64_t> ordered() const {
        std::vector<std::int64_t> v;
        for (const auto& [o, s] : scores) v.push_back(o);
        // Equal scores fall back to the key, and keys are distinct, so there is exactly one valid
        // order and the result can be compared position by position.
        std::sort(v.begin(), v.end(), [&](std::int64_t a, std::int64_t b) {
            const double sa = scores.at(a), sb = scores.at(b);
            if (sa != sb) return sa < sb;
            return key_less(a, b);
        });
        return v;
    }
    std::vector<PackedZSetEntry> entries(const std::vector<std::int64_t>& ordinals) const {
        std::vector<PackedZSetEntry> out;
        // Each ordinal must still be in the model, as at() throws otherwise. Expected entries are
        // therefore built before the popped members are erased.
        for (std::int64_t o : ordinals) out.push_back({canonical(o), scores.at(o)});
        return out;
    }
};

bool same_entries(const std::vector<PackedZSetEntry>& a, const std::vector<PackedZSetEntry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].member != b[i].member) return false;
        // Scores compare by value, so equal infinities match and zeros of either sign count as
        // equal. The sign of a stored zero is checked by separate tests.
        if (!(a[i].score == b[i].score)) return false;
    }
    return true;
}

template <class C>
class PackedZSetModelTest : public ::testing::Test {};
TYPED_TEST_SUITE(PackedZSetModelTest, AllConfigs, ConfigNames);

TYPED_TEST(PackedZSetModelTest, RandomOperationsMatchTheReference) {
    using C = TypeParam;
    using M = Model<C>;
    // Doubling the kind leaves the last bit for the run-length flag, so every configuration gets
    // its own repeatable sequence: kind 1 adds 2 or 3, kind 2 adds 4 or 5.
    std::mt19937_64 rng(0x5eed + static_cast<int>(C::kKind) * 2 + C::kRle);
    const double exponents[] = {0.0, 0.25, 0.5, 1.0};
    PackedZSet set(C::kKind, exponents[rng() % 4], C::kRle);
    M model;
    // The pool aims at special cases: the repeated 1.0 makes ties, the zeros and the two tiny
    // values collapse to +0 in float kinds, and 1e39 is refused by float kinds but stored by
    // double kinds. It has no NaN.
    const double pool[] = {-HUGE_VAL, -2.5, -0.0,  0.0,    0.1, 1.0,      1.0,
                           2.0,       3.3,  1e-50, -1e-50, 7.0, HUGE_VAL, 1e39};
    auto random_score = [&]() -> double {
        // One draw in three is a whole number from -100 to 99, which adds more distinct scores
        // while still repeating often enough to form ties.
        if (rng() % 3 == 0) return static_cast<double>(static_cast<int>(rng() % 200) - 100);
        return pool[rng() % std::size(pool)];
    };
    // A small universe makes hits frequent: with 900 ordinals, batches of up to 60 soon meet
    // members that are already present, and removals find something to remove.
    const std::int64_t universe = 900;
    auto random_ordinal = [&] { return static_cast<std::int64_t>(rng() % universe); };

    for (int step = 0; step < 700; ++step) {
        // The draw picks an operation by bands: below 45 adds, 45 to 69 the four kinds of removal,
        // 70 to 95 reads, 96 and 97 merging, 98 and 99 a full scan.
        const unsigned op = static_cast<unsigned>(rng() % 100);
        if (op < 45) {
            // batch add with flags
            PackedZSetAddOptions options;
            // Values 0, 6 and 7 set no flag, so three batches in eight are plain adds. At most one
            // option is set at a time, so combinations do not occur here.
            const unsigned f = static_cast<unsigned>(rng() % 8);
            if (f == 1) options.nx = true;
            if (f == 2) options.xx = true;
            if (f == 3) options.gt = true;
            if (f == 4) options.lt = true;
            const bool incr = f == 5;
            options.incr = incr;
            // An increment is sent with a single item, matching the single score in its reply;
            // other batches hold 1 to 60 items.
            const std::size_t n = incr ? 1 : 1 + rng() % 60;
            std::vector<std::string> texts;
            std::vector<std::int64_t> ordinals;
            std::vector<PackedZSetAddItem> items;
            for (std::size_t i = 0; i < n; ++i) {
                ordinals.push_back(random_ordinal());
                texts.push_back(M::spelling(ordinals.back(), rng));
            }
            std::vector<double> scores;
            for (std::size_t i = 0; i < n; ++i) scores.push_back(incr ? random_score() : random_score());
            // Items are built once texts has reached its final size, so no later push_back can
            // move the strings an item may refer to.
            for (std::size_t i = 0; i < n; ++i) items.push_back({scores[i], texts[i]});
            const PackedZSetAddResult r = set.add(items, options);
            // Reference.
            bool bad = false;
            for (std::size_t i = 0; i < n && !bad; ++i) {
                // Plain scores are checked for the whole batch before the model changes, because
                // one bad score must refuse the batch as a whole. An increment is checked here for
                // NaN alone; its range matters for the sum, which is tested further down.
                if (incr ? std::isnan(scores[i]) : !M::representable(scores[i])) bad = true;
            }
            if (bad) {
                EXPECT_TRUE(r.invalid_score);
                EXPECT_EQ(r.added + r.changed, 0u);
            } else {
                std::uint64_t added = 0, changed = 0;
                std::optional<double> last;
                bool invalid = false;
                for (std::size_t i = 0; i < n; ++i) {
                    // The lookup happens anew for each item, so a member repeated in a batch meets
                    // the score its earlier item left. If a new member comes twice with scores 1
                    // and 2, it counts once as added and twice as changed.
                    const auto it = model.scores.find(ordinals[i]);
                    const bool present = it != model.scores.end();
                    double v;
                    if (incr) {
                        // An absent member counts from zero. Adding -infinity to +infinity gives
                        // NaN, which representable() refuses, so the reply must be invalid and the
                        // old score must stay.
                        const double sum = (present ? it->second : 0.0) + scores[i];
                        if (!M::representable(sum)) {
                            invalid = true;
                            break;
                        }
                        v = M::store(sum);
                    } else {
                        v = M::store(scores[i]);
                    }
                    if (!present) {
                        // Of the flags, xx alone stops a new member; under gt or lt an absent
                        // member is still added.
                        if (options.xx) continue;
                        model.scores[ordinals[i]] = v;
                        ++added;
                        ++changed;
                        last = v;
                        continue;
                    }
                    const double s = it->second;
                    if (options.nx) continue;
                    // The negated strict comparisons also skip equal scores, so under gt a member
                    // at 2 ignores another 2. Both sides are stored values, which means narrowing
                    // has already taken place.
                    if (options.gt && !(s < v)) continue;
                    if (options.lt && !(s > v)) continue;
                    // An unchanged score does not count as changed but is still the result, so an
                    // increment by zero must report the current score.
                    if (!options.gt && !options.lt && v == s) {
                        last = v;
                        continue;
                    }
                    it->second = v;
                    ++changed;
                    last = v;
                }
                EXPECT_EQ(r.invalid_score, invalid);
                EXPECT_EQ(r.added, added);
                EXPECT_EQ(r.changed, changed);
                if (incr && !invalid) {
                    // Increments are drawn without any other flag, so a valid one reaches a branch
                    // that sets last, and the reply must carry a score.
                    EXPECT_EQ(r.score.has_value(), last.has_value());
                    if (r.score && last) {
                        EXPECT_EQ(*r.score, *last);
                    }
                }
            }
        } else if (op < 55) {
            std::vector<std::string> texts;
            std::vector<std::int64_t> ordinals;
            const std::size_t n = rng() % 6;
            for (std::size_t i = 0; i < n; ++i) {
                ordinals.push_back(random_ordinal());
                texts.push_back(M::spelling(ordinals.back(), rng));
            }
            const bool poison = n > 0 && rng() % 8 == 0;
            // One invalid text must refuse the whole call: nothing is removed even if the other
            // members exist, and the model is left alone.
            if (poison) texts[rng() % n] = "not-a-member";
            // The views are taken after the bad text has been put in, since assigning to a string
            // could leave an earlier view dangling.
            std::vector<std::string_view> views(texts.begin(), texts.end());
            const PackedZSetRemoveResult r = set.remove(views);
            if (poison) {
                EXPECT_TRUE(r.invalid_member);
                EXPECT_EQ(r.removed, 0u);
            } else {
                std::uint64_t removed = 0;
                // Erasing returns 1 or 0, so a member named twice in the batch, perhaps in two
                // spellings, counts once.
                for (std::int64_t o : ordinals) removed += model.scores.erase(o);
                EXPECT_FALSE(r.invalid_member);
                EXPECT_EQ(r.removed, removed);
            }
        } else if (op < 60) {
            const long long size = static_cast<long long>(model.scores.size());
            // Starts run from -2 to size, so both negative ranks and a start just past the end
            // occur. The stop lies 0 to 39 ranks further on.
            const long long start = static_cast<long long>(rng() % (size + 3)) - 2;
            const long long stop = start + static_cast<long long>(rng() % 40);
            const auto before = set.range_by_rank(start, stop, false);
            const std::uint64_t n = set.remove_by_rank(start, stop);
            EXPECT_EQ(n, before.size());
            // The ranks removed are those of the model's own order.
            const auto order = model.ordered();
            const long long s = start < 0 ? std::max(0LL, start + size) : start;
            // Negative ranks count from the end. With ten members, -2 to -1 becomes 8 to 9 and
            // removes two; -2 to 3 becomes 8 to 3 and removes none.
            const long long e = std::min(stop < 0 ? stop + size : stop, size - 1);
            for (long long r = s; r <= e && r < size; ++r)
                model.scores.erase(order[static_cast<std::size_t>(r)]);
        } else if (op < 64) {
            double lo = random_score(), hi = random_score();
            if (lo > hi) std::swap(lo, hi);
            const bool lx = rng() % 2, hx = rng() % 2;
            // A bound of 1e39 lies outside the float range, so float kinds skip the step. Neither
            // the set nor the model has changed by then.
            if (std::isnan(lo) || std::isnan(hi) || !M::representable(lo) || !M::representable(hi)) continue;
            std::uint64_t expected = 0;
            for (auto it = model.scores.begin(); it != model.scores.end();) {
                const double s = it->second;
                // Each end has its own exclusive flag. With both bounds at 1, the range holds the
                // scores equal to 1 if both ends are inclusive and nothing if either is exclusive.
                const bool in = (lx ? s > lo : s >= lo) && (hx ? s < hi : s <= hi);
                if (in) {
                    it = model.scores.erase(it);
                    ++expected;
                } else {
                    ++it;
                }
            }
            EXPECT_EQ(set.remove_by_score(lo, lx, hi, hx), expected);
        } else if (op < 70) {
            const std::size_t count = rng() % 12;
            const bool highest = rng() % 2;
            const auto popped = set.pop(count, highest);
            auto order = model.ordered();
            // Reversing the complete order also reverses ties, so popping from the top takes the
            // largest key first among equal scores.
            if (highest) std::reverse(order.begin(), order.end());
            order.resize(std::min(order.size(), count));
            EXPECT_TRUE(same_entries(popped, model.entries(order)));
            for (std::int64_t o : order) model.scores.erase(o);
        } else if (op < 80) {
            const long long size = static_cast<long long>(model.scores.size());
            // For ten members both ends run from -7 to 7, drawn independently, so the start may
            // lie after the stop and the range may be empty.
            const long long start = static_cast<long long>(rng() % (size + 5)) - size / 2 - 2;
            const long long stop = static_cast<long long>(rng() % (size + 5)) - size / 2 - 2;
            const bool reverse = rng() % 2;
            auto order = model.ordered();
            if (reverse) std::reverse(order.begin(), order.end());
            long long s = start < 0 ? std::max(0LL, start + size) : start;
            long long e = stop < 0 ? stop + size : std::min(stop, size - 1);
            std::vector<std::int64_t> want;
            // A stop below -size stays negative after the shift and must give an empty range,
            // hence the test on e. With ten members, -3 to -1 becomes 7 to 9, and the end iterator
            // is one further, at 10.
            if (e >= 0 && s < size && s <= e) want.assign(order.begin() + s, order.begin() + e + 1);
            EXPECT_TRUE(same_entries(set.range_by_rank(start, stop, reverse), model.entries(want)));
        } else if (op < 88) {
            double lo = random_score(), hi = random_score();
            // In one draw out of four the bounds stay as drawn, so the lower one may exceed the
            // upper one and an empty result is expected. Unlike the removal by score, this read
            // also takes 1e39 as a bound for float kinds.
            if (rng() % 4 != 0 && lo > hi) std::swap(lo, hi);
            const bool lx = rng() % 2, hx = rng() % 2, reverse = rng() % 2;
            const std::size_t offset = rng() % 5;
            std::optional<std::size_t> count;
            if (rng() % 2) count = rng() % 10;
            auto order = model.ordered();
            std::vector<std::int64_t> in;
            for (std::int64_t o : order) {
                const double sc = model.scores.at(o);
                if ((lx ? sc > lo : sc >= lo) && (hx ? sc < hi : sc <= hi)) in.push_back(o);
            }
            // Reversal comes before the offset, so a reverse read skips its first entries from the
            // high end.
            if (reverse) std::reverse(in.begin(), in.end());
            std::vector<std::int64_t> want;
            // A missing count means no limit, while a count of 0 must return nothing. The offset
            // is consumed before the limit applies: offset 2 and count 3 take positions 2, 3 and
            // 4.
            for (std::size_t i = offset; i < in.size() && (!count || want.size() < *count); ++i)
                want.push_back(in[i]);
            EXPECT_TRUE(same_entries(set.range_by_score(lo, lx, hi, hx, reverse, offset, count),
                                     model.entries(want)));
            // The count covers the complete score range, with no offset or limit, so it can be
            // larger than the range just read.
            std::uint64_t c = 0;
            for (const auto& [o, sc] : model.scores)
                c += ((lx ? sc > lo : sc >= lo) && (hx ? sc < hi : sc <= hi)) ? 1 : 0;
            EXPECT_EQ(set.count(lo, lx, hi, hx), c);
        } else if (op < 96) {
            const std::int64_t o = random_ordinal();
            const std::string text = M::spelling(o, rng);
            const auto it = model.scores.find(o);
            const PackedZSetLookup l = set.score(text);
            EXPECT_TRUE(l.member_valid);
            EXPECT_EQ(l.found, it != model.scores.end());
            if (l.found) {
                EXPECT_EQ(l.score, it->second);
            }
            const bool reverse = rng() % 2;
            const PackedZSetRankLookup r = set.rank(text, reverse);
            EXPECT_EQ(r.found, it != model.scores.end());
            if (r.found) {
                auto order = model.ordered();
                if (reverse) std::reverse(order.begin(), order.end());
                // The distance from the front of the full order is the rank. The order was
                // reversed first when needed, so rank 0 is then the highest entry.
                EXPECT_EQ(r.rank, static_cast<std::uint64_t>(std::find(order.begin(), order.end(), o) -
                                                             order.begin()));
            }
        } else if (op < 98) {
            set.force_merge();
            EXPECT_EQ(set.unsorted_size(), 0u);
            // Later steps then run on a repacked tree and a trimmed table.
            if (rng() % 2 == 0) set.shrink_to_fit();
        } else {
            // a whole scan gives every member exactly once, with its score (in hash order, so
            // compared by member)
            std::vector<PackedZSetEntry> all;
            // Zero both starts a scan and marks its end, so the loop must test the cursor after
            // the call and not before it.
            std::size_t cursor = 0;
            const std::size_t count = 1 + rng() % 300;
            std::size_t steps = 0;
            do {
                PackedZSetScanResult r = set.scan(cursor, count);
                for (auto& e : r.entries) all.push_back(std::move(e));
                cursor = r.cursor;
                // The bound turns a cursor that cycles into a failure instead of a hang; at most
                // 900 members can be present, so it leaves ample slack.
                ASSERT_LT(++steps, 100000u) << "scan does not end";
            } while (cursor != 0);
            std::vector<PackedZSetEntry> want = model.entries(model.ordered());
            const auto by_member = [](const PackedZSetEntry& a, const PackedZSetEntry& b) {
                return a.member < b.member;
            };
            std::sort(all.begin(), all.end(), by_member);
            std::sort(want.begin(), want.end(), by_member);
            EXPECT_TRUE(same_entries(all, want));
        }
        ASSERT_NO_THROW(set.check_invariants()) << "step " << step;
        ASSERT_EQ(set.size(), model.scores.size()) << "step " << step;
        // Invariants and size are checked after each completed step, while the full comparison,
        // which sorts the whole model, runs every hundredth step and once more after the loop.
        if (step % 100 == 0) {
            ASSERT_TRUE(same_entries(set.range_by_rank(0, -1, false), model.entries(model.ordered())))
                << "step " << step;
        }
        // Ends the run at the first step with a failed expectation. After that the set and the
        // model may differ, and later mismatches would hide the step that caused them.
        if (::testing::Test::HasFailure()) FAIL() << "step " << step;
    }
    EXPECT_TRUE(same_entries(set.range_by_rank(0, -1, false), model.entries(model.ordered())));
}

// ---------------------------------------------------------------- codecs

TEST(PackedCodec, MemberTextRules) {
    struct Case {
        PackedZSetKind kind;
        const char* text;
        const char* canonical;  // null: invalid
    };
    // Valid extremes are paired with the first value beyond them, such as 2147483647 and
    // 2147483648. The entries 2^32 and 2^64 would wrap to zero in a parser that ignores overflow.
    // Long runs of leading zeros show that the value decides and not the length of the text.
    const Case cases[] = {
        {PackedZSetKind::int32_float32, "", nullptr},
        {PackedZSetKind::int32_float32, "-", nullptr},
        {PackedZSetKind::int32_float32, "-0", "0"},
        {PackedZSetKind::int32_float32, "+1", nullptr},
        {PackedZSetKind::int32_float32, " 1", nullptr},
        {PackedZSetKind::int32_float32, "1 ", nullptr},
        {PackedZSetKind::int32_float32, "1.0", nullptr},
        {PackedZSetKind::int32_float32, "1e3", nullptr},
        {PackedZSetKind::int32_float32, "0x10", nullptr},
        {PackedZSetKind::int32_float32, "--1", nullptr},
        {PackedZSetKind::int32_float32, "2147483647", "2147483647"},
        {PackedZSetKind::int32_float64, "-2147483648", "-2147483648"},
        {PackedZSetKind::int32_float32, "2147483648", nullptr},
        {PackedZSetKind::int32_float32, "-2147483649", nullptr},
        {PackedZSetKind::int32_float32, "4294967296", nullptr},
        {PackedZSetKind::int64_float32, "2147483648", "2147483648"},
        {PackedZSetKind::int64_float64, "-2147483649", "-2147483649"},
        {PackedZSetKind::int64_float32, "9223372036854775807", "9223372036854775807"},
        {PackedZSetKind::int64_float32, "-9223372036854775808", "-9223372036854775808"},
        {PackedZSetKind::int64_float32, "9223372036854775808", nullptr},
        {PackedZSetKind::int64_float32, "18446744073709551616", nullptr},
        {PackedZSetKind::int32_float32, "00000000000000000000000000000042", "42"},
        {PackedZSetKind::int64_float64, "00000000000000000000000000000042", "42"},
        {PackedZSetKind::int32_float32, "007", "7"},
        {PackedZSetKind::uuid_float32, "0123456789ABCDEF0123456789ABCDEF",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {PackedZSetKind::uuid_float64, "01234567-89AB-CDEF-0123-456789ABCDEF",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {PackedZSetKind::uuid_float64, "01234567-89ab-cdef-0123-456789abcdef",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {PackedZSetKind::uuid_float64, "012345678-9ab-cdef-0123-456789abcdef", nullptr},
        {PackedZSetKind::uuid_float64, "01234567-89ab-cdef-0123-456789abcde", nullptr},
        {PackedZSetKind::uuid_float64, "01234567-89ab-cdef-0123456789abcdef", nullptr},
        {PackedZSetKind::uuid_float64, "{01234567-89ab-cdef-0123-456789abcdef}", nullptr},
        {PackedZSetKind::uuid_float64, "0123456789abcdef0123456789abcdeg", nullptr},
        {PackedZSetKind::uuid_float64, "7", nullptr},
        {PackedZSetKind::int64_float64, "01234567-89ab-cdef-0123-456789abcdef", nullptr},
        {PackedZSetKind::standard, "1", nullptr},
        {static_cast<PackedZSetKind>(7), "1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(detail::packed_kind_name(c.kind)) + " '" + c.text + "'");
        EXPECT_EQ(PackedZSet::valid_member(c.kind, c.text), c.canonical != nullptr);
        // The marker shows that a refused text leaves the output string as it was; an accepted one
        // must replace it completely.
        std::string out = "untouched";
        EXPECT_EQ(detail::packed_canonical_member(c.kind, c.text, out), c.canonical != nullptr);
        EXPECT_EQ(out, c.canonical ? c.canonical : "untouched");
    }
    EXPECT_EQ(detail::packed_kind_name(static_cast<PackedZSetKind>(9)), "unknown");
}

TEST(PackedCodec, ScoreNarrowing) {
    using detail::convert_packed_score;
    EXPECT_FALSE(convert_packed_score<float>(std::nan("")));
    EXPECT_FALSE(convert_packed_score<double>(std::nan("")));
    EXPECT_FALSE(convert_packed_score<float>(1e39));
    EXPECT_FALSE(convert_packed_score<float>(-1e39));
    EXPECT_FALSE(convert_packed_score<float>(detail::kFloatRoundingLimit));
    // The limit itself is refused above, while the next double below it must round down to the
    // largest float. Together the two lines fix the boundary exactly.
    EXPECT_EQ(*convert_packed_score<float>(std::nextafter(detail::kFloatRoundingLimit, 0.0)),
              std::numeric_limits<float>::max());
    EXPECT_EQ(*convert_packed_score<double>(1e39), 1e39);
    EXPECT_EQ(*convert_packed_score<float>(HUGE_VAL), HUGE_VALF);
    EXPECT_EQ(*convert_packed_score<float>(0.1), 0.1f);
    // Zero of either sign, and a tiny negative that narrows to a negative zero, are stored as +0.
    for (const double z : {-0.0, 0.0, -1e-50}) {
        // Equality alone cannot tell the zeros apart, so the sign bit is checked as well.
        const float f = *convert_packed_score<float>(z);
        EXPECT_EQ(f, 0.0f);
        EXPECT_FALSE(std::signbit(f)) << z;
    }
    EXPECT_FALSE(std::signbit(*convert_packed_score<double>(-0.0)));
}

// ---------------------------------------------------------------- value and edge cases

TEST(PackedZSetValue, ConstructionAndThresholds) {
    struct Case {
        double k;
        std::uint64_t t[6];
    };
    // Columns follow the kinds 1 to 6. The figures equal those of the row for exponent 1 raised to
    // k and rounded up: 512 to the power 0.5 is about 22.6 and gives 23, and 204 to the power 0.75
    // is about 53.98 and gives 54. Exponent 0 gives 1, whatever its sign.
    const Case cases[] = {
        {0.0, {1, 1, 1, 1, 1, 1}},       {-0.0, {1, 1, 1, 1, 1, 1}}, {1.0, {512, 256, 256, 256, 204, 170}},
        {0.5, {23, 16, 16, 16, 15, 14}}, {0.25, {5, 4, 4, 4, 4, 4}}, {0.75, {108, 64, 64, 64, 54, 48}},
    };
    for (const Case& c : cases) {
        for (int kind = 1; kind <= 6; ++kind) {
            for (const bool rle : {false, true}) {
                PackedZSet set(static_cast<PackedZSetKind>(kind), c.k, rle);
                EXPECT_EQ(set.merge_threshold(), c.t[kind - 1]) << c.k << " kind " << kind;
                EXPECT_EQ(set.score_rle_enabled(), rle);
                EXPECT_EQ(set.tree_height(), 0u);
                EXPECT_EQ(set.leaf_count(), 0u);
                EXPECT_EQ(set.compressed_leaf_count(), 0u);
            }
        }
    }
    // The values lie just outside 0 and 1, both of which are accepted above. NaN is listed too
    // because it fails every ordinary comparison, so a test for being below 0 or above 1 would let
    // it through.
    for (const double bad : {1.0000001, -0.0001, std::nan("")}) {
        EXPECT_THROW(PackedZSet(PackedZSetKind::int32_float32, bad, false), std::invalid_argument);
    }
    EXPECT_THROW(PackedZSet(PackedZSetKind::standard, 0.5, false), std::invalid_argument);
}

TEST(PackedZSetValue, AddEdgeCases) {
    PackedZSet set(PackedZSetKind::int32_float32, 0.5, false);
    // The bad member comes last on purpose: the two good items before it must not have been added,
    // so the batch is checked before it is applied.
    const PackedZSetAddItem bad_third[] = {{1, "1"}, {2, "2"}, {3, "x"}};
    PackedZSetAddResult r = set.add(bad_third, {});
    EXPECT_TRUE(r.invalid_member);
    EXPECT_EQ(set.size(), 0u);
    const PackedZSetAddItem member_before_score[] = {{std::nan(""), "y"}};
    EXPECT_TRUE(set.add(member_before_score, {}).invalid_member);
    // Items are judged in order, so the score of the second is reported before the bad member of
    // the third. Within a single item the member comes first, as the NaN case above shows.
    const PackedZSetAddItem score_then_member[] = {{1, "1"}, {1e39, "2"}, {3, "x"}};
    r = set.add(score_then_member, {});
    EXPECT_TRUE(r.invalid_score);
    EXPECT_FALSE(r.invalid_member);

    // Both texts name member 7. The first item adds it and the second changes its score to 2,
    // hence one added but two changed.
    const PackedZSetAddItem twice[] = {{1, "7"}, {2, "007"}};
    r = set.add(twice, {});
    EXPECT_EQ(r.added, 1u);
    EXPECT_EQ(r.changed, 2u);
    EXPECT_EQ(set.score("7").score, 2.0);
    const PackedZSetAddItem point_one[] = {{0.1, "8"}};
    set.add(point_one, {});
    EXPECT_EQ(set.score("8").score, static_cast<double>(0.1f));
    // This double narrows to the same float as 0.1, so the stored score is already equal and
    // nothing counts as changed.
    const PackedZSetAddItem same_float[] = {{0.100000001, "8"}};
    EXPECT_EQ(set.add(same_float, {}).changed, 0u);

    PackedZSetAddOptions incr;
    incr.incr = true;
    const PackedZSetAddItem inf[] = {{HUGE_VAL, "9"}};
    set.add(inf, {});
    // Infinity plus minus infinity is NaN, so the increment is refused and the stored infinity
    // must survive.
    const PackedZSetAddItem minus_inf[] = {{-HUGE_VAL, "9"}};
    r = set.add(minus_inf, incr);
    EXPECT_TRUE(r.invalid_score);
    EXPECT_EQ(set.score("9").score, HUGE_VAL);
    const PackedZSetAddItem huge[] = {{1e300, "8"}};
    EXPECT_TRUE(set.add(huge, incr).invalid_score);
    // The reply must still carry the score although nothing changed; an empty result would be
    // indistinguishable from a skipped item.
    const PackedZSetAddItem zero[] = {{0, "8"}};
    r = set.add(zero, incr);
    EXPECT_EQ(r.changed, 0u);
    ASSERT_TRUE(r.score);
    EXPECT_EQ(*r.score, static_cast<double>(0.1f));
    // INCR that lands on -0 is stored as +0.
    const PackedZSetAddItem neg[] = {{-0.0, "10"}};
    r = set.add(neg, incr);
    ASSERT_TRUE(r.score);
    EXPECT_FALSE(std::signbit(*r.score));
    set.check_invariants();
}

TEST(PackedZSetValue, TiesPopInKeyOrder) {
    PackedZSet set(PackedZSetKind::int32_float32, 0.5, true);
    // Keys are given out of order with one shared score, so key order alone decides. Compared as
    // signed numbers they run -1, 0, 1, 2, and two pops from the bottom leave 1 and 2.
    const PackedZSetAddItem items[] = {{1, "1"}, {1, "-1"}, {1, "0"}, {1, "2"}};
    set.add(items, {});
    const auto low = set.pop(2, false);
    ASSERT_EQ(low.size(), 2u);
    EXPECT_EQ(low[0].member, "-1");
    EXPECT_EQ(low[1].member, "0");
    // Asking for five when two are left returns those two, highest first, and empties the set.
    const auto high = set.pop(5, true);
    ASSERT_EQ(high.size(), 2u);
    EXPECT_EQ(high[0].member, "2");
    EXPECT_EQ(high[1].member, "1");
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.tree_height(), 0u);
    EXPECT_TRUE(set.pop(0, false).empty());
}

// ---------------------------------------------------------------- memory refusals

// A pop refused while it formats its reply removes nothing.
TEST(PackedZSetMemory, RefusedPopRemovesNothing) {
    for (const bool rle : {false, true}) {
        PackedZSet set(PackedZSetKind::int64_float64, 0.5, rle);
        std::vector<std::string> texts;
        for (int i = 0; i < 2000; ++i) texts.push_back(std::to_string(i));
        std::vector<PackedZSetAddItem> items;
        for (int i = 0; i < 2000; ++i)
            items.push_back({static_cast<double>(i % 7), texts[static_cast<std::size_t>(i)]});
        set.add(items, {});
        const auto before = set.range_by_rank(0, -1, false);
        bool refused = false;
        {
            // Room for the range read (1500 tree entries of 16 bytes), not for the reply entries.
            BudgetScope scope(30000);
            // The range read takes 1500 times 16, or 24000 bytes, out of the 30000. The remaining
            // 6000 would be 4 bytes for each reply entry, so the refusal comes after the read and
            // before any removal.
            try {
                set.pop(1500, false);
            } catch (const MaxMemoryExceeded&) {
                refused = true;
            }
        }
        // The comparison reads the set again and needs memory of its own, so it waits until the
        // scope has ended and the former budget is back.
        EXPECT_TRUE(same_entries(set.range_by_rank(0, -1, false), before));
        EXPECT_TRUE(refused);
        set.check_invariants();
    }
}

// Batch removals on run-length sets either refuse before the first removal or complete: the
// budget is swept finely across the range read, so some refusals land on token growth.
TEST(PackedZSetMemory, BatchRemovalsAreAllOrNothingUnderTheBudget) {
    // Both counters must end above zero; a sweep in which every call was refused, or none was,
    // would say nothing about the boundary between the two.
    int refused = 0;
    int completed = 0;
    for (const int kind : {1, 4, 6}) {
        std::vector<std::string> texts;
        for (int i = 0; i < 600; ++i) {
            std::string t = std::to_string(i);
            // Kinds 5 and 6 take UUIDs, so the decimal number is padded to 32 digits, which are
            // also valid hex digits: 42 becomes thirty zeros followed by 42.
            if (kind >= 5) t = std::string(32 - t.size(), '0') + t;
            texts.push_back(t);
        }
        std::vector<PackedZSetAddItem> items;
        // Twelve scores with 50 members each give long runs of equal scores for the run-length
        // coding.
        for (int i = 0; i < 600; ++i)
            items.push_back({static_cast<double>(i / 50), texts[static_cast<std::size_t>(i)]});
        for (int variant = 0; variant < 3; ++variant) {
            for (std::uint64_t allowance = 0; allowance <= 16000; allowance += 277) {
                // Each budget gets a fresh set, filled before the scope begins, so the allowance
                // is spent on the removal and not on building the set.
                PackedZSet set(static_cast<PackedZSetKind>(kind), 0.5, true);
                set.add(items, {});
                const std::uint64_t before = set.size();
                BudgetScope scope(allowance);
                try {
                    std::uint64_t removed = 0;
                    // Ranks 10 to 200 are 191 members and cut through the runs of scores 0 and 4,
                    // so both ends leave a partial run behind.
                    if (variant == 0) removed = set.remove_by_rank(10, 200);
                    // The upper bound is exclusive, so scores 2 to 5 go: four whole runs, or 200
                    // members.
                    if (variant == 1) removed = set.remove_by_score(2, false, 6, true);
                    if (variant == 2) removed = set.pop(150, true).size();
                    EXPECT_EQ(set.size(), before - removed);
                    ++completed;
                } catch (const MaxMemoryExceeded&) {
                    ++refused;
                    // A refusal must leave the full size. With part of the range removed, the
                    // caller could not tell from the exception which members were gone.
                    ASSERT_EQ(set.size(), before)
                        << "kind " << kind << " allowance " << allowance << " variant " << variant;
                }
                set.check_invariants();
            }
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(completed, 0);
}

// An add refused by the budget stops between two complete items.
TEST(PackedZSetMemory, RefusedAddKeepsAValidSet) {
    for (int kind = 1; kind <= 6; ++kind) {
        for (const bool rle : {false, true}) {
            for (std::uint64_t allowance = 0; allowance < 200000; allowance += 19937) {
                PackedZSet set(static_cast<PackedZSetKind>(kind), 0.5, rle);
                std::vector<std::string> texts;
                for (int i = 0; i < 900; ++i) {
                    std::string t = std::to_string(i);
                    if (kind >= 5) t = std::string(32 - t.size(), '0') + t;
                    texts.push_back(t);
                }
                BudgetScope scope(allowance);
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    const PackedZSetAddItem item{static_cast<double>(i % 13), texts[i]};
                    try {
                        set.add(std::span<const PackedZSetAddItem>(&item, 1), {});
                    } catch (const MaxMemoryExceeded&) {
                        // Items are sent one by one, so a refusal at item i must leave exactly the
                        // i earlier ones, with no half-added member.
                        EXPECT_EQ(set.size(), i);
                        break;
                    }
                }
                set.check_invariants();
            }
        }
    }
}

// A churned set gives back its spare leaf room and table slack and keeps every member; under a
// budget that refuses everything it stays valid and keeps its leaves.
TEST(PackedZSetMemory, ShrinkToFitGivesBackRoomAndKeepsMembers) {
    for (int kind = 1; kind <= 6; ++kind) {
        for (const bool rle : {false, true}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + (rle ? " rle" : ""));
            std::vector<std::string> texts;
            for (int i = 0; i < 3000; ++i) {
                std::string t = std::to_string(i);
                if (kind >= 5) t = std::string(32 - t.size(), '0') + t;
                texts.push_back(t);
            }
            std::vector<PackedZSetAddItem> items;
            // Three neighbours share each score, which gives many short runs, in contrast to the
            // long runs of the batch removal test.
            for (int i = 0; i < 3000; ++i)
                items.push_back({static_cast<double>(i / 3), texts[static_cast<std::size_t>(i)]});
            std::vector<std::string_view> gone;
            // Every fifth member goes, 600 of 3000, which leaves gaps throughout the set. The
            // first text is among them and is added again at the end.
            for (std::size_t i = 0; i < texts.size(); i += 5) gone.push_back(texts[i]);
            for (const bool refused : {false, true}) {
                PackedZSet set(static_cast<PackedZSetKind>(kind), 0.5, rle);
                set.add(items, {});  // ascending: leaves split in halves
                set.remove(gone);
                const auto before = set.range_by_rank(0, -1, false);
                const std::uint64_t bytes = set.allocated_bytes();
                const std::uint64_t leaves = set.leaf_count();
                if (refused) {
                    BudgetScope scope(0);
                    // There is no try block here: a refused shrink has to be absorbed inside the
                    // call, and an escaping exception would fail the test.
                    set.shrink_to_fit();
                    EXPECT_EQ(set.leaf_count(), leaves);
                } else {
                    set.shrink_to_fit();
                    const std::uint64_t n = set.size();
                    // The division rounds up to the fewest leaves. For 2400 members and a capacity
                    // of 256 it gives 2655 / 256, which is 10.
                    EXPECT_EQ(set.leaf_count(), (n + set.leaf_capacity() - 1) / set.leaf_capacity());
                    EXPECT_LT(set.allocated_bytes(), bytes * 3 / 4);
                    EXPECT_EQ(set.unsorted_size(), 0u);
                }
                ASSERT_NO_THROW(set.check_invariants());
                EXPECT_TRUE(same_entries(set.range_by_rank(0, -1, false), before));
                // The trimmed table still takes new members.
                const PackedZSetAddItem again{-1.0, texts[0]};
                // The first text was removed above, so it counts as new. Its score of -1 is below
                // all others, which start at 0, and must put it at rank 0.
                EXPECT_EQ(set.add(std::span<const PackedZSetAddItem>(&again, 1), {}).added, 1u);
                EXPECT_EQ(set.rank(texts[0], false).rank, 0u);
                ASSERT_NO_THROW(set.check_invariants());
            }
        }
    }
}

// ---------------------------------------------------------------- snapshot payload

std::string payload_of(const PackedZSet& set, std::string_view key) {
    std::string out;
    snapshot::Writer w{&out};
    set.save_payload(w, key);
    return out;
}

TEST(PackedZSetPayload, LayoutOfOneMember) {
    PackedZSet set(PackedZSetKind::int32_float32, 0.5, true);
    const PackedZSetAddItem item{1.5, "-0042"};
    set.add(std::span<const PackedZSetAddItem>(&item, 1), {});
    const std::string p = payload_of(set, "key");
    // The key takes a 4-byte length and 3 characters, the kind 1 byte, the count 8, the score 8,
    // and the member a length and 3 characters, 31 bytes in all. That leaves no room for the merge
    // exponent or the run-length setting, which load_payload therefore takes as arguments.
    ASSERT_EQ(p.size(), 4 + 3 + 1 + 8 + 8 + 4 + 3u);
    snapshot::Reader r(p);
    EXPECT_EQ(r.str(), "key");
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u64(), 1u);
    EXPECT_EQ(r.f64(), 1.5);
    // The member was given as -0042, so the payload holds the canonical text and not the spelling
    // the caller used.
    EXPECT_EQ(r.str(), "-42");
}

TEST(PackedZSetPayload, RoundTripsAcrossSettings) {
    for (int kind = 1; kind <= 6; ++kind) {
        for (const bool rle : {false, true}) {
            PackedZSet set(static_cast<PackedZSetKind>(kind), 0.5, rle);
            std::vector<std::string> texts;
            for (int i = 0; i < 700; ++i) {
                std::string t = std::to_string(i * 3);
                if (kind >= 5) t = std::string(32 - t.size(), 'A') + t;  // upper case, no dashes
                texts.push_back(t);
            }
            std::vector<PackedZSetAddItem> items;
            for (int i = 0; i < 700; ++i) {
                // The first two items carry the infinities. The rest repeat nine quarter steps
                // from 0 to 2, which a float holds exactly, so narrowing cannot cause a
                // difference.
                const double s = i == 0 ? HUGE_VAL : i == 1 ? -HUGE_VAL : static_cast<double>(i % 9) / 4;
                items.push_back({s, texts[static_cast<std::size_t>(i)]});
            }
            set.add(items, {});
            const std::string p = payload_of(set, "k");
            snapshot::Reader r(p);
            // The exponent and the run-length setting deliberately differ from those of the saved
            // set, so the comparison shows that the contents do not depend on either.
            PackedZSet::Loaded loaded = PackedZSet::load_payload(r, 0.25, !rle);
            EXPECT_EQ(loaded.key, "k");
            EXPECT_EQ(loaded.set.kind(), set.kind());
            EXPECT_EQ(loaded.set.score_rle_enabled(), !rle);
            EXPECT_EQ(loaded.set.merge_exponent(), 0.25);
            EXPECT_TRUE(
                same_entries(loaded.set.range_by_rank(0, -1, false), set.range_by_rank(0, -1, false)));
            loaded.set.check_invariants();
            // Loaded in ascending order, yet held in the fewest leaves.
            EXPECT_EQ(loaded.set.leaf_count(),
                      (700 + loaded.set.leaf_capacity() - 1) / loaded.set.leaf_capacity());
            if (kind >= 5) {
                // Members went in as 32 digits without dashes, and the set must return the
                // 36-character form.
                EXPECT_EQ(set.range_by_rank(0, 0, false)[0].member.size(), 36u);
            }
        }
    }
}

// Writes the fields without any check, and the count is independent of the entries, so a record
// can claim more members than it holds or use a kind that does not exist.
std::string record(std::string_view key, std::uint8_t kind, std::uint64_t n,
                   std::initializer_list<std::pair<double, std::string_view>> entries,
                   std::string_view tail = {}) {
    std::string out;
    snapshot::Writer w{&out};
    w.str(key);
    w.u8(kind);
    w.u64(n);
    for (const auto& [s, t] : entries) {
        w.f64(s);
        w.str(t);
    }
    out.append(tail);
    return out;
}

TEST(PackedZSetPayload, HostileRecords) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // null: loads
    };
    // The expected errors also fix the order of the checks. A count of 2^32 with no entries behind
    // it must be reported as too large and not as truncated, while a count of 1000000 followed by
    // one entry must be truncated. The accepted cases show that entries need not be sorted or
    // canonical and that bytes after the record are left to the caller.
    const Case cases[] = {
        {"kind 0", record("k", 0, 1, {{1, "1"}}), kSnapshotPackedKindInvalid},
        {"kind 7", record("k", 7, 1, {{1, "1"}}), kSnapshotPackedKindInvalid},
        {"count 2^32", record("k", 1, std::uint64_t{1} << 32, {}), kSnapshotPackedTooLarge},
        {"count beyond the bytes", record("k", 1, 1000000, {{1, "1"}}), snapshot::kTruncatedText},
        {"count zero", record("k", 1, 0, {}), kSnapshotPackedDataInvalid},
        {"member twice", record("k", 1, 2, {{1, "7"}, {2, "7"}}), kSnapshotPackedDataInvalid},
        {"7 and 007", record("k", 1, 2, {{1, "7"}, {2, "007"}}), kSnapshotPackedDataInvalid},
        {"bad member", record("k", 1, 1, {{1, "x"}}), kSnapshotPackedDataInvalid},
        {"NaN", record("k", 2, 1, {{std::nan(""), "1"}}), kSnapshotPackedDataInvalid},
        {"float range", record("k", 1, 1, {{1e300, "1"}}), kSnapshotPackedDataInvalid},
        {"infinities", record("k", 1, 2, {{HUGE_VAL, "1"}, {-HUGE_VAL, "2"}}), nullptr},
        {"trailing bytes", record("k", 3, 1, {{1, "1"}}, "junk"), nullptr},
        {"out of order, not canonical",
         record("k", 5, 2,
                {{2, "0123456789ABCDEF0123456789ABCDEF"}, {1, "00000000000000000000000000000000"}}),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        snapshot::Reader r(c.bytes);
        if (c.error == nullptr) {
            EXPECT_NO_THROW(PackedZSet::load_payload(r, 0.5, true).set.check_invariants());
            continue;
        }
        try {
            PackedZSet::load_payload(r, 0.5, true);
            // Reached when the load returns without throwing, which would otherwise let a bad
            // record pass unnoticed.
            ADD_FAILURE() << "loaded";
        } catch (const snapshot::snapshot_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // Cut anywhere inside a valid record: truncated, never more.
    const std::string full = record("key", 4, 2, {{1, "10"}, {2, "20"}});
    // The record is 44 bytes long, 16 for key, kind and count and 14 for each entry, so cuts 0 to
    // 43 cover every incomplete prefix, including those that end inside a number. The whole record
    // is left out because it would load.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        snapshot::Reader r(std::string_view(full).substr(0, cut));
        try {
            PackedZSet::load_payload(r, 0.5, false);
            ADD_FAILURE() << "loaded at " << cut;
        } catch (const snapshot::snapshot_error& e) {
            EXPECT_STREQ(e.what(), snapshot::kTruncatedText) << cut;
        }
    }
}

}  // namespace
}  // namespace skelda::core
