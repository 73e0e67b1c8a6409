// The Store's sorted-set operations: a randomized workload against a simple reference model,
// memory exhaustion at every charge point, key-changed hook counts and the rule that no key is
// ever left holding an empty sorted set.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/store_headroom.h"
#include "foundation/memory.h"
#include "store/store.h"

namespace skelda::core {
namespace {

// Infinite scores are ordinary values for the store. They matter here because inf plus -inf, or
// zero times inf, is the way valid input turns into NaN.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kFarDeadline = 4'000'000'000'000ull;  // never due in these tests

using Members = std::map<std::string, double>;

// The (member, score) pairs of a set in ascending (score, member) order.
using Entries = std::vector<std::pair<std::string, double>>;

// The map already yields members in byte order, and the comparator then orders by score, using the
// member only on equal scores. A NaN score would break the comparator's ordering, so only sets
// free of NaN may be passed in.
Entries sorted(const Members& m) {
    Entries e(m.begin(), m.end());
    std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    return e;
}

// Entries are kept in the order the store visits them and are not sorted here. Comparing the
// result with sorted() therefore checks the store's ordering as well as its contents. Members are
// copied because the callback receives only a view.
Entries entries_of(const Store& store, std::string_view key) {
    Entries e;
    store.for_each_zset_entry(key, [&](std::string_view m, double s) { e.emplace_back(std::string(m), s); });
    return e;
}

// Counts key-changed hook calls per key.
struct HookLog {
    // A key appears after its first hook call, or with a zero count once hook_calls() has asked
    // for it. Neither case distorts total().
    std::map<std::string, int> calls;
    int total() const {
        int n = 0;
        for (const auto& [k, c] : calls) n += c;
        return n;
    }
    // The callback captures nothing and finds the log through the user pointer. The log must
    // therefore stay at one address for as long as the store can call the hook.
    void attach(Store& store) {
        store.set_change_hooks(
            {this,
             [](void* user, std::string_view key) { ++static_cast<HookLog*>(user)->calls[std::string(key)]; },
             nullptr});
    }
};

// Checks the store's and every sorted set's invariants, and that no key holds an empty set.
void check_store(const Store& store) {
    // ASSERT macros return only from the function they stand in, so a failure here does not stop
    // the caller by itself. Callers that must stop wrap the call in ASSERT_NO_FATAL_FAILURE.
    store.check_invariants();
    const Keyspace& ks = store.keyspace();
    std::uint64_t value_bytes = 0;  // what the sorted-set summary must report, every form counted
    for (std::uint64_t id = 0; id < ks.size(); ++id) {
        // Packed sets are added to the byte sum here and then skipped by the next test, because
        // the checks below apply to ZSet objects only.
        if (ks.type_at(id) == KeyType::packed_zset) {
            value_bytes += Store::packed_zset_value_bytes(*Store::packed_zset_in(ks.slot_at(id)));
        }
        if (ks.type_at(id) != KeyType::zset) continue;
        const ZSet& z = detail::zset_in(ks.slot_at(id));
        ASSERT_FALSE(z.empty()) << "empty sorted set left under " << ks.key_at(id);
        ASSERT_EQ(z.invariant_failure(), nullptr) << ks.key_at(id);
        // The set reports its bytes in either form, and both forms enter the sum. The per-set
        // running figure checked below is expected to be zero unless the set is in the full form.
        const std::uint64_t total = z.memory_stats(&kDefaultZSetOptions).total_allocated_bytes;
        ASSERT_GT(total, 0u) << ks.key_at(id);
        value_bytes += total;
        // The store's running figure is the set's own report.
        ASSERT_EQ(detail::zset_value_bytes(z), z.is_full() ? total : 0);
    }
    // Compares the store's own summary with a sum rebuilt from the individual sets, so a charge
    // that was missed or released twice shows up as a difference.
    ASSERT_EQ(store.memory_stats().zset_value_bytes, value_bytes);
    ASSERT_EQ(store.tracked_usage(), store.memory_report().total);
}

// ---------------------------------------------------------------- reference model

struct Model {
    // Between operations no key maps to an empty member map. The workload relies on this when it
    // takes presence in the map to mean that the store must have the key.
    std::map<std::string, Members> keys;

    // Applies the items in order, each seeing the effect of those before it. A new member given
    // twice with scores 1 and 2 ends at 2, with added 1 and changed 2.
    ZAddResult zadd(const std::string& key, const std::vector<ZAddItem>& items, ZAddOptions o) {
        ZAddResult r;
        if (items.empty()) return r;
        // The whole batch is searched for NaN before anything is touched, so a bad score at the
        // end still prevents the valid items ahead of it from being applied.
        for (const auto& it : items) {
            if (std::isnan(it.score)) {
                r.nan = true;
                return r;
            }
        }
        // This must come before the operator[] below, which would create the key and leave an
        // empty set behind for an update that may only touch existing members.
        if (!keys.count(key) && o.xx) return r;
        Members& m = keys[key];
        for (const auto& it : items) {
            const std::string member(it.member);
            auto found = m.find(member);
            if (found == m.end()) {
                if (o.xx) continue;
                m[member] = o.incr ? 0 + it.score : it.score;
                ++r.added;
                // An added member counts as changed too, so changed > 0 alone tells whether the
                // key was modified.
                ++r.changed;
                if (o.incr) r.score = m[member], r.has_score = true;
                continue;
            }
            // With incr the new score can be NaN even though the input was not: a stored inf plus
            // -inf. The loop then stops, keeping the old score and whatever earlier items have
            // done.
            double s = o.incr ? found->second + it.score : it.score;
            if (std::isnan(s)) {
                r.nan = true;
                break;
            }
            // Tested after the NaN check, so an increment that would give NaN is reported as such
            // even when nx would have skipped the existing member.
            if (o.nx) continue;
            // An equal score is refused as well, here and for lt. An increment refused by either
            // flag leaves has_score false.
            if (o.gt && found->second >= s) continue;
            if (o.lt && found->second <= s) continue;
            // Writing the score a member already has is no change, yet an increment still reports
            // it. For example inf plus 5 is inf again: changed stays 0 and has_score becomes true.
            if (!o.gt && !o.lt && found->second == s) {
                if (o.incr) r.score = s, r.has_score = true;
                continue;
            }
            found->second = s;
            ++r.changed;
            if (o.incr) r.score = s, r.has_score = true;
        }
        if (m.empty()) keys.erase(key);
        return r;
    }

    // Removal cases call this after erasing members directly, restoring the rule that a key in the
    // model has at least one member. A missing key is left missing.
    void drop_if_empty(const std::string& key) {
        auto it = keys.find(key);
        if (it != keys.end() && it->second.empty()) keys.erase(it);
    }
};

// ---------------------------------------------------------------- randomized workload

TEST(StoreZSet, RandomWorkloadMatchesReference) {
    // The same workload runs under two option sets, each with a fresh store, model and hook log,
    // so nothing carries over from the first pass to the second.
    for (const bool score_cache : {false, true}) {
        SCOPED_TRACE(score_cache ? "score string cache" : "small form enabled");
        StoreOptions options;
        options.score_string_cache = score_cache;
        options.rank_cache_mode = score_cache ? 1 : 2;
        options.load_factor = 8;  // many score blocks even for small sets
        Store store(options);
        HookLog hooks;
        hooks.attach(store);
        Model model;
        // Fixed seeds make the sequence of operations repeat from run to run, so the step number
        // in a failure trace identifies the same operation each time.
        std::mt19937_64 rng(score_cache ? 7 : 11);
        const std::vector<std::string> keys = {"a", "b", "c", "d"};
        // Gives a value from 0 to n - 1. n must not be zero, because it is the divisor.
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        // Sixty possible names over four keys make updates, repeated members and overlap between
        // sets frequent, rather than nearly every add being new.
        auto member = [&] { return "m" + std::to_string(pick(60)); };
        // One draw in eight gives inf and one gives -inf. The rest are multiples of 1/8 or whole
        // numbers from -20 to 19, which a double holds exactly, and the narrow integer range
        // produces many ties that must be broken by member.
        auto score = [&]() -> double {
            switch (pick(8)) {
                case 0: return kInf;
                case 1: return -kInf;
                case 2: return static_cast<double>(pick(100000)) / 8.0;
                default: return static_cast<double>(static_cast<int>(pick(40)) - 20);
            }
        };
        for (int step = 0; step < 1500; ++step) {
            const std::string key = keys[pick(keys.size())];
            SCOPED_TRACE("step " + std::to_string(step));
            const int before_hooks = hooks.total();
            // The order before the operation, from which the rank, pop and store cases work out
            // what to expect. The count() test keeps operator[] from creating an empty key in the
            // model.
            const Entries before = sorted(model.keys.count(key) ? model.keys[key] : Members{});
            // Set by each case to say whether the hook is due. It is checked after the switch in
            // both directions: a change must be announced, and an operation without effect must be
            // silent.
            bool changed_key = false;
            switch (pick(9)) {
                case 0:
                case 1:
                case 2: {
                    std::vector<std::string> owned;
                    const std::size_t n = 1 + pick(12);
                    // Names may repeat within one batch, which exercises items that act on the
                    // result of an earlier item.
                    for (std::size_t i = 0; i < n; ++i) owned.push_back(member());
                    std::vector<ZAddItem> items;
                    for (const auto& m : owned) items.push_back({score(), m});
                    ZAddOptions o;
                    switch (pick(6)) {
                        case 0: o.nx = true; break;
                        case 1: o.xx = true; break;
                        case 2: o.gt = true; break;
                        case 3:
                            o.lt = true;
                            // Covers lt both alone and together with xx, where new members must be
                            // skipped as well.
                            o.xx = pick(2);
                            break;
                        case 4:
                            o.incr = true;
                            // Increments are tested with a single item, since the result carries
                            // only one score. The batch has at least one item, so this only ever
                            // shortens it.
                            items.resize(1);
                            break;
                        default: break;
                    }
                    const ZAddResult want = model.zadd(key, items, o);
                    const ZAddResult got = store.zadd(key, items, o);
                    ASSERT_EQ(got.added, want.added);
                    ASSERT_EQ(got.changed, want.changed);
                    ASSERT_EQ(got.nan, want.nan);
                    ASSERT_EQ(got.has_score, want.has_score);
                    if (want.has_score) {
                        ASSERT_EQ(got.score, want.score);
                    }
                    changed_key = want.changed > 0;
                    break;
                }
                case 3: {
                    std::vector<std::string> owned;
                    for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i) owned.push_back(member());
                    // The views point into the owned strings, so that vector must be complete
                    // first; a later push_back could move the strings and leave the views
                    // dangling.
                    std::vector<std::string_view> views(owned.begin(), owned.end());
                    std::uint64_t want = 0;
                    for (const auto& m : owned) {
                        // A name listed twice is erased once, and the second erase returns 0, so
                        // the expected count is of distinct members present. The count() test
                        // avoids creating the key.
                        if (model.keys.count(key)) want += model.keys[key].erase(m);
                    }
                    model.drop_if_empty(key);
                    ASSERT_EQ(store.zrem(key, views), want);
                    changed_key = want > 0;
                    break;
                }
                case 4: {
                    double lo = score(), hi = score();
                    // Orders the bounds, so an empty range arises only when nothing falls between
                    // them or when equal bounds have an exclusive end.
                    if (lo > hi) std::swap(lo, hi);
                    const bool lx = pick(2), hx = pick(2);
                    std::uint64_t want = 0;
                    if (model.keys.count(key)) {
                        auto& m = model.keys[key];
                        for (auto it = m.begin(); it != m.end();) {
                            const double s = it->second;
                            // lx and hx make the lower and upper bound exclusive, each on its own.
                            if ((lx ? lo < s : lo <= s) && (hx ? s < hi : s <= hi)) {
                                it = m.erase(it);
                                ++want;
                            } else {
                                ++it;
                            }
                        }
                    }
                    model.drop_if_empty(key);
                    ASSERT_EQ(store.zremrangebyscore(key, lo, lx, hi, hx), want);
                    changed_key = want > 0;
                    break;
                }
                case 5: {
                    const std::int64_t start = static_cast<std::int64_t>(pick(20)) - 10;
                    const std::int64_t stop = static_cast<std::int64_t>(pick(20)) - 10;
                    std::uint64_t want = 0;
                    const std::int64_t n = static_cast<std::int64_t>(before.size());
                    // Negative ranks count from the end. With 5 members, start -3 becomes 2 and
                    // stop 9 is cut to 4, so ranks 2, 3 and 4 go. A stop of -7 becomes -2, which
                    // lies before any start, so nothing goes.
                    std::int64_t s = start < 0 ? start + n : start;
                    if (s < 0) s = 0;
                    std::int64_t e = stop < 0 ? stop + n : std::min(stop, n - 1);
                    if (n > 0 && s < n && e >= s) {
                        // Ranks are resolved against the order taken before the operation. Reading
                        // them from the shrinking set would shift each later rank.
                        for (std::int64_t i = s; i <= e; ++i) model.keys[key].erase(before[i].first);
                        want = static_cast<std::uint64_t>(e - s + 1);
                    }
                    model.drop_if_empty(key);
                    ASSERT_EQ(store.zremrangebyrank(key, start, stop), want);
                    changed_key = want > 0;
                    break;
                }
                case 6: {
                    // Now and then a count large enough to cross the small-form limit in one pop.
                    const std::uint64_t count = pick(8) == 0 ? pick(48) : pick(6);
                    const bool from_max = pick(2);
                    const std::vector<ZPopEntry> got = store.zpop(key, count, from_max);
                    const std::size_t k = std::min<std::size_t>(count, before.size());
                    ASSERT_EQ(got.size(), k);
                    for (std::size_t i = 0; i < k; ++i) {
                        // Popping from the maximum walks the order backwards, so among equal
                        // scores the member that sorts last comes out first.
                        const auto& want = from_max ? before[before.size() - 1 - i] : before[i];
                        ASSERT_EQ(got[i].member, want.first);
                        ASSERT_EQ(got[i].score, want.second);
                        model.keys[key].erase(want.first);
                    }
                    model.drop_if_empty(key);
                    changed_key = k > 0;
                    break;
                }
                case 7: {
                    // Union or intersection of two keys into a third, with weights and aggregate.
                    const std::string x = keys[pick(keys.size())], y = keys[pick(keys.size())];
                    const std::vector<std::string_view> sources = {x, y};
                    // The first weight is 0, 1 or 2. A zero weight turns an infinite score into
                    // NaN, which reaches the path where the store operation is refused.
                    const std::vector<double> weights = {static_cast<double>(pick(3)), 1.0};
                    const auto aggregate = static_cast<ZSetAggregate>(pick(3));
                    const bool is_union = pick(2);
                    Members result;
                    bool nan = false;
                    // Argument order matters for NaN: min and max return old when the comparison
                    // is false, so a NaN in old survives while one in v is dropped. The first
                    // source's weighted score is passed as old, and it is the one that can be NaN
                    // before folding.
                    auto fold = [&](double old, double v) {
                        switch (aggregate) {
                            case ZSetAggregate::sum: return v + old;
                            case ZSetAggregate::min: return old > v ? v : old;
                            default: return old < v ? v : old;
                        }
                    };
                    // Copies, so missing keys read as empty without being created, and equal
                    // source names still give two distinct objects. The union loop picks the
                    // weight by object address and depends on that.
                    const Members mx = model.keys.count(x) ? model.keys[x] : Members{};
                    const Members my = model.keys.count(y) ? model.keys[y] : Members{};
                    if (is_union) {
                        for (const auto* src : {&mx, &my}) {
                            const double w = src == &mx ? weights[0] : weights[1];
                            for (const auto& [m, s] : sorted(*src)) {
                                double v = w * s;
                                if (result.count(m)) v = fold(result[m], v);
                                if (std::isnan(v)) nan = true;
                                result[m] = v;
                            }
                            // The partial result is never used once NaN has been seen, so the
                            // remaining source need not be read.
                            if (nan) break;
                        }
                    } else if (!mx.empty() && !my.empty()) {
                        // The smaller side is walked and the first on a tie. The choice does not
                        // affect the scores, because fold receives x's value before y's either
                        // way.
                        const Members& small = my.size() < mx.size() ? my : mx;
                        for (const auto& [m, s] : sorted(small)) {
                            if (!mx.count(m) || !my.count(m)) continue;
                            const double d = fold(weights[0] * mx.at(m), weights[1] * my.at(m));
                            if (std::isnan(d)) {
                                nan = true;
                                break;
                            }
                            result[m] = d;
                        }
                    }
                    const ZSetStoreResult got = is_union
                                                    ? store.zunionstore(key, sources, weights, aggregate)
                                                    : store.zinterstore(key, sources, weights, aggregate);
                    ASSERT_EQ(got.nan, nan);
                    // On NaN the destination must stay as it was. The model is left alone here,
                    // and the comparison after the switch verifies that the store did the same.
                    if (!nan) {
                        ASSERT_EQ(got.size, result.size());
                        if (result.empty()) {
                            model.keys.erase(key);
                        } else {
                            model.keys[key] = result;
                        }
                    }
                    // Replacing an existing destination counts as a change even when the new
                    // content equals the old. Only an empty result stored to a key that did not
                    // exist is silent.
                    changed_key = !nan && !(before.empty() && result.empty());
                    break;
                }
                default: {
                    const double s = score();
                    // Infinite scores are left out of this case. Nothing is called, but the checks
                    // after the switch still run and expect no hook call.
                    if (std::isinf(s)) break;
                    const std::int64_t max_size = static_cast<std::int64_t>(pick(30));
                    const std::string m = member();
                    Members ref = model.keys.count(key) ? model.keys[key] : Members{};
                    for (auto it = ref.begin(); it != ref.end();) {
                        // The trim includes its bound: with s = 10, members scoring 5 or less are
                        // dropped.
                        it = it->second <= s - 5 ? ref.erase(it) : std::next(it);
                    }
                    // Room is judged after the trim and without asking whether m is already a
                    // member, so a full window refuses even an update. With 3 members left and
                    // max_size 3 the answer is no, and max_size 0 refuses every add.
                    const bool want = static_cast<std::int64_t>(ref.size()) < max_size;
                    if (want) ref[m] = s;
                    // The trimmed set is stored in the model whether or not the add succeeded,
                    // since a refused add does not undo the trim.
                    if (ref.empty()) {
                        model.keys.erase(key);
                    } else {
                        model.keys[key] = ref;
                    }
                    ASSERT_EQ(store.zwindow(key, s, s - 5, max_size, m, kFarDeadline, 1), want);
                    // A successful add always sets the expiry, which is a change of the key.
                    changed_key = want || sorted(ref) != before;
                    break;
                }
            }
            ASSERT_NO_FATAL_FAILURE(check_store(store));
            if (changed_key) {
                // Only an increase is required, not an exact number, because replacing a
                // destination can call the hook more than once.
                ASSERT_GT(hooks.total(), before_hooks) << "change without the hook";
            } else {
                ASSERT_EQ(hooks.total(), before_hooks) << "hook without a change";
            }
            // Looks at all four keys, not just the one operated on, so damage to a source or to an
            // unrelated key is caught at the step that caused it.
            for (const auto& k : keys) {
                const bool present = model.keys.count(k) > 0;
                ASSERT_EQ(store.type_of(k).has_value(), present) << k;
                if (present) {
                    ASSERT_EQ(entries_of(store, k), sorted(model.keys[k])) << k;
                    ASSERT_EQ(store.zcard(k), model.keys[k].size());
                }
            }
        }
    }
}

// ---------------------------------------------------------------- edge cases and hook counts

class StoreZSetEdges : public ::testing::Test {
protected:
    void SetUp() override { hooks.attach(store); }
    // Adds to whatever the key already holds; it does not replace the set. The hook log is cleared
    // afterwards for every key, so later counts cover only the operation under test.
    void fill(std::string_view key, const Entries& entries) {
        for (const auto& [m, sc] : entries) store.zadd(key, sc, m);
        hooks.calls.clear();
    }
    // A key the hook never reported reads as 0.
    int hook_calls(const std::string& key) { return hooks.calls[key]; }

    Store store{StoreOptions{}};
    HookLog hooks;
};

TEST_F(StoreZSetEdges, AddRefusalsCreateNothing) {
    const std::vector<ZAddItem> none;
    EXPECT_EQ(store.zadd("k", none, {}).added, 0u);
    EXPECT_FALSE(store.type_of("k"));

    // The NaN sits between two valid items. The key must still not exist afterwards, which shows
    // that "a" was not applied before the NaN was found.
    const std::vector<ZAddItem> with_nan = {{1, "a"}, {kNaN, "b"}, {2, "c"}};
    EXPECT_TRUE(store.zadd("k", with_nan, {}).nan);
    EXPECT_FALSE(store.type_of("k"));

    ZAddOptions xx;
    xx.xx = true;
    const std::vector<ZAddItem> one = {{1, "a"}};
    EXPECT_EQ(store.zadd("k", one, xx).changed, 0u);
    EXPECT_FALSE(store.type_of("k"));
    store.set("s", "text");
    // With xx a key of another type is answered with a zero result, while the plain add that
    // follows must throw.
    EXPECT_EQ(store.zadd("s", one, xx).added, 0u);
    try {
        store.zadd("s", one, {});
        FAIL() << "no logic_error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "get_or_create_zset on a key that is not a zset");
    }
    // The log has not been cleared since the fixture was set up, so this count covers every call
    // in the test, including the refused adds and the one that threw.
    EXPECT_EQ(hooks.total(), 1);  // only the SET
    check_store(store);
}

TEST_F(StoreZSetEdges, IncrementToNaNKeepsTheMember) {
    fill("k", {{"a", kInf}});
    ZAddOptions incr;
    incr.incr = true;
    // The score is itself valid. NaN appears only when it is added to the stored inf, so the
    // refusal has to come from the sum and not from the input check.
    const std::vector<ZAddItem> minus_inf = {{-kInf, "a"}};
    const ZAddResult r = store.zadd("k", minus_inf, incr);
    EXPECT_TRUE(r.nan);
    EXPECT_FALSE(r.has_score);
    EXPECT_EQ(store.zscore("k", "a"), kInf);
    EXPECT_EQ(hook_calls("k"), 0);
}

TEST_F(StoreZSetEdges, RepeatingCurrentScoresIsNoChange) {
    fill("k", {{"a", 1}, {"b", 2}});
    const std::vector<ZAddItem> same = {{1, "a"}, {2, "b"}};
    const ZAddResult r = store.zadd("k", same, {});
    EXPECT_EQ(r.added, 0u);
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(hooks.total(), 0);
}

TEST_F(StoreZSetEdges, RemovalsNotifyOnceAndDeleteEmptiedKeys) {
    fill("k", {{"a", 1}, {"b", 2}});
    // The second "a" finds nothing, so one removal is counted, and the hook runs once per call
    // rather than once per name.
    const std::vector<std::string_view> twice = {"a", "a"};
    EXPECT_EQ(store.zrem("k", twice), 1u);
    EXPECT_EQ(hook_calls("k"), 1);
    // Unknown names are ignored. Taking the last member also deletes the key, and both effects
    // together cost one hook call.
    const std::vector<std::string_view> last = {"b", "zz"};
    EXPECT_EQ(store.zrem("k", last), 1u);
    EXPECT_EQ(hook_calls("k"), 2);
    EXPECT_FALSE(store.type_of("k"));

    Entries ten;
    for (int i = 0; i < 10; ++i) ten.emplace_back("m" + std::to_string(i), i);
    fill("t", ten);
    // Three requests that select nothing: a start after its stop, a count of zero, and equal
    // bounds with the lower one exclusive. None may call the hook.
    EXPECT_EQ(store.zremrangebyrank("t", 5, 1), 0u);
    EXPECT_EQ(store.zpop("t", 0, false).size(), 0u);
    EXPECT_EQ(store.zremrangebyscore("t", 5, true, 5, false), 0u);
    EXPECT_EQ(hooks.total(), 0);
    EXPECT_EQ(store.zrevrank("t", "m9"), 0u);
    EXPECT_EQ(store.zrank("t", "m9"), 9u);

    // A count beyond the size returns what there is. Emptying the set deletes the key, still with
    // a single hook call.
    const auto all = store.zpop("t", 100, false);
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all.front().member, "m0");
    EXPECT_EQ(hook_calls("t"), 1);
    EXPECT_FALSE(store.type_of("t"));
    check_store(store);
}

TEST_F(StoreZSetEdges, PopFromTheMaxEndBreaksTiesByMember) {
    fill("k", {{"a", 1}, {"b", 2}, {"c", 2}});
    // The ascending order is a, b, c, with b and c tied at 2. Taking from the end gives c before
    // b.
    const auto popped = store.zpop("k", 2, true);
    ASSERT_EQ(popped.size(), 2u);
    EXPECT_EQ(popped[0].member, "c");
    EXPECT_EQ(popped[1].member, "b");
    EXPECT_EQ(entries_of(store, "k"), (Entries{{"a", 1}}));
}

TEST_F(StoreZSetEdges, RemovalsAcrossTheSmallLimitKeepOrder) {
    Entries many;
    // Scores 0 and 1 get 15 members each and scores 2 to 6 get 14, so the first 70 ranks end
    // inside the group scoring 4, after 12 of its 14 members. The ordering among ties must
    // therefore survive the change of form.
    for (int i = 0; i < 100; ++i) many.emplace_back("member:" + std::to_string(i), i % 7);
    fill("k", many);
    ASSERT_TRUE(store.find_zset("k")->is_full());
    EXPECT_EQ(store.zremrangebyrank("k", 0, 69), 70u);
    EXPECT_TRUE(store.find_zset("k")->is_small());  // 30 left: back in the small form
    const Entries rest = entries_of(store, "k");
    Entries want = sorted(Members(many.begin(), many.end()));
    want.erase(want.begin(), want.begin() + 70);
    EXPECT_EQ(rest, want);
    check_store(store);
}

TEST_F(StoreZSetEdges, WindowRefusalsAndExpiry) {
    const std::uint64_t now = 1000;
    // Full after the trim: refused, the old expiry stays.
    fill("w", {{"a", 10}, {"b", 20}, {"c", 30}});
    store.expire_at_ms("w", kFarDeadline, now, 0);
    hooks.calls.clear();
    // Scores up to 15 are trimmed, leaving two members. Two is not below max_size 2, so the add is
    // refused and the later deadline is not applied.
    EXPECT_FALSE(store.zwindow("w", 31, 15, 2, "d", kFarDeadline + 5, now));  // trims a, keeps b c
    EXPECT_EQ(entries_of(store, "w"), (Entries{{"b", 20}, {"c", 30}}));
    EXPECT_EQ(store.expiretime_ms("w"), static_cast<std::int64_t>(kFarDeadline));
    EXPECT_EQ(hook_calls("w"), 1);  // the trim changed the key

    // A trim that empties the set deletes the key, even when the add is refused.
    EXPECT_FALSE(store.zwindow("w", 100, 50, 0, "d", kFarDeadline, now));
    EXPECT_FALSE(store.type_of("w"));

    // Missing key with max_size 0: nothing created.
    EXPECT_FALSE(store.zwindow("x", 1, 0, 0, "m", kFarDeadline, now));
    EXPECT_FALSE(store.type_of("x"));

    // A deadline not after now adds, then deletes the key.
    EXPECT_TRUE(store.zwindow("y", 1, 0, 5, "m", now, now));
    EXPECT_FALSE(store.type_of("y"));
    fill("z", {{"a", 1}});
    EXPECT_TRUE(store.zwindow("z", 2, 0, 5, "m", now - 1, now));
    EXPECT_FALSE(store.type_of("z"));

    // The add sets the expiry of a new key.
    EXPECT_TRUE(store.zwindow("n", 100, 70, 2, "m", kFarDeadline, now));
    EXPECT_EQ(store.expiretime_ms("n"), static_cast<std::int64_t>(kFarDeadline));
    EXPECT_EQ(store.zscore("n", "m"), 100.0);
    // A NaN score is refused even though the window has room for another member.
    EXPECT_FALSE(store.zwindow("n", kNaN, 0, 5, "q", kFarDeadline, now));
    check_store(store);
}

TEST_F(StoreZSetEdges, UnionAndIntersectionTable) {
    struct Case {
        const char* name;
        bool is_union;
        std::vector<double> weights;
        ZSetAggregate aggregate;
        Entries want;
        bool nan;
    };
    // With no weights given, each source counts as 1. In the weighted minimum, a is 2 * 1 = 2, b
    // is the smaller of 2 * 2 and 3, so 3, and c is 4. The expected lists are in score order,
    // which is why c comes before b in the plain sum.
    const std::vector<Case> cases = {
        {"union sum", true, {}, ZSetAggregate::sum, {{"a", 1}, {"c", 4}, {"b", 5}}, false},
        {"union weighted min", true, {2, 1}, ZSetAggregate::min, {{"a", 2}, {"b", 3}, {"c", 4}}, false},
        {"inter sum", false, {}, ZSetAggregate::sum, {{"b", 5}}, false},
        {"inter max", false, {}, ZSetAggregate::max, {{"b", 3}}, false},
        {"union zero weight times inf", true, {0, 1}, ZSetAggregate::sum, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill("x", {{"a", 1}, {"b", 2}});
        fill("y", {{"b", 3}, {"c", 4}});
        // Raises the score of a in x to inf, so that the zero weight yields NaN. The case is
        // recognised by "inf" in its name, so renaming it would drop this step.
        if (std::string_view(c.name).find("inf") != std::string_view::npos) fill("x", {{"a", kInf}});
        // The destination starts as a string with an expiry, so each case shows that another type
        // can be replaced and that a refusal keeps both the value and the expiry.
        store.set("dst", "old");
        store.expire_at_ms("dst", kFarDeadline, 0, 0);
        hooks.calls.clear();
        const std::vector<std::string_view> keys = {"x", "y"};
        const auto r = c.is_union ? store.zunionstore("dst", keys, c.weights, c.aggregate)
                                  : store.zinterstore("dst", keys, c.weights, c.aggregate);
        EXPECT_EQ(r.nan, c.nan);
        if (c.nan) {
            EXPECT_EQ(store.get("dst")->to_string(), "old");
            EXPECT_EQ(store.expiretime_ms("dst"), static_cast<std::int64_t>(kFarDeadline));
        } else {
            EXPECT_EQ(r.size, c.want.size());
            EXPECT_EQ(entries_of(store, "dst"), c.want);
            EXPECT_EQ(store.expiretime_ms("dst"), -1);  // the stored key has no expiry
            EXPECT_EQ(hook_calls("dst"), 2);            // old value gone, new set placed
        }
        // fill() only adds, so the sources must go before the next case; otherwise a changed score
        // or an extra member would carry over.
        store.erase_key("x");
        store.erase_key("y");
        store.erase_key("dst");
        hooks.calls.clear();
        check_store(store);
    }
}

TEST_F(StoreZSetEdges, StoresWithMissingSourcesAndInfinities) {
    fill("p", {{"m", kInf}});
    fill("q", {{"m", -kInf}});
    const std::vector<std::string_view> pq = {"p", "q"};
    // Taking the larger of inf and -inf is well defined. The same two sources give NaN under sum,
    // which is tried next against a destination that must survive.
    EXPECT_EQ(store.zunionstore("d", pq, {}, ZSetAggregate::max).size, 1u);
    EXPECT_EQ(store.zscore("d", "m"), kInf);
    fill("d", {{"keep", 7}});
    EXPECT_TRUE(store.zunionstore("d", pq, {}, ZSetAggregate::sum).nan);
    EXPECT_EQ(store.zscore("d", "keep"), 7.0);

    const std::vector<std::string_view> missing = {"none1", "none2"};
    // An empty result is a success, not a refusal: the existing destination is deleted rather than
    // left holding an empty set.
    EXPECT_EQ(store.zunionstore("d", missing, {}, ZSetAggregate::sum).size, 0u);
    EXPECT_FALSE(store.type_of("d"));

    fill("d", {{"keep", 7}});
    const std::vector<std::string_view> one_missing = {"p", "none"};
    // One missing source makes the intersection empty, and that again deletes the destination.
    EXPECT_EQ(store.zinterstore("d", one_missing, {}, ZSetAggregate::sum).size, 0u);
    EXPECT_FALSE(store.type_of("d"));

    // The destination is read as a source before it is replaced.
    fill("s", {{"a", 1}, {"b", 2}});
    const std::vector<std::string_view> self = {"s", "s"};
    EXPECT_EQ(store.zunionstore("s", self, {}, ZSetAggregate::sum).size, 2u);
    EXPECT_EQ(entries_of(store, "s"), (Entries{{"a", 2}, {"b", 4}}));
    // Both sources are the set as the union left it, a at 2 and b at 4. The weights give 1 * 2 + 3
    // * 2 = 8 for a and 4 + 12 = 16 for b, which holds only if the old scores are read throughout.
    EXPECT_EQ(store.zinterstore("s", self, std::vector<double>{1, 3}, ZSetAggregate::sum).size, 2u);
    EXPECT_EQ(entries_of(store, "s"), (Entries{{"a", 8}, {"b", 16}}));
    check_store(store);
}

// Packed sources enter by member text: their entries as canonical text, lookups by parsing.
TEST_F(StoreZSetEdges, PackedSourcesAreReadThroughTheirTexts) {
    fill("std", {{"00123", 1}});
    const std::vector<PackedZSetAddItem> items = {{2, "123"}};
    store.packed_zadd("pk", PackedZSetKind::int32_float32, items, PackedZSetAddOptions{});
    // The packed set holds the number 123, so a lookup with a leading zero finds it, while text
    // that does not parse as a number has no score.
    EXPECT_EQ(store.zscore("pk", "0123"), 2.0);
    EXPECT_FALSE(store.zscore("pk", "abc"));

    const std::vector<std::string_view> std_first = {"std", "pk"};
    const std::vector<std::string_view> packed_first = {"pk", "std"};
    // The union compares member texts. "00123" and the packed entry's "123" differ, so both are
    // kept.
    EXPECT_EQ(store.zunionstore("d", std_first, {}, ZSetAggregate::sum).size, 2u);
    EXPECT_EQ(entries_of(store, "d"), (Entries{{"00123", 1}, {"123", 2}}));
    // The sets are of equal size and the first is walked. "00123" parses to 123 and is found in
    // the packed set, so the scores add up to 3 under the first source's text.
    EXPECT_EQ(store.zinterstore("d", std_first, {}, ZSetAggregate::sum).size, 1u);
    EXPECT_EQ(entries_of(store, "d"), (Entries{{"00123", 3}}));
    // With the sources swapped, the text "123" is looked up in the ordinary set, which has only
    // "00123". The same two sets now intersect in nothing, and the destination is deleted.
    EXPECT_EQ(store.zinterstore("d", packed_first, {}, ZSetAggregate::sum).size, 0u);
    EXPECT_FALSE(store.type_of("d"));
    check_store(store);
}

TEST_F(StoreZSetEdges, OptimizeRebuildsCompactlyUnlessSuspended) {
    Entries many;
    for (int i = 0; i < 400; ++i) many.emplace_back("member:" + std::to_string(i), i);
    fill("k", many);
    EXPECT_EQ(store.zremrangebyrank("k", 0, 299), 300u);
    const Entries kept = entries_of(store, "k");
    // While this counter is raised, optimize() must report that it saved nothing. The counter does
    // not belong to this store, so it has to be lowered again before the real attempt and before
    // other tests run.
    detail::arena_compaction_suspensions.fetch_add(1);
    EXPECT_EQ(store.optimize("k", 0.5), 0u);
    detail::arena_compaction_suspensions.fetch_sub(1);
    const auto saved = store.optimize("k", 0.5);
    ASSERT_TRUE(saved);
    EXPECT_GT(*saved, 0u);
    EXPECT_EQ(entries_of(store, "k"), kept);
    check_store(store);
}

TEST_F(StoreZSetEdges, CopyBuildsAnIndependentSet) {
    // The expectations run once with a few members and once with many. The check on is_full()
    // confirms that the copy takes the same form as its source at each size.
    for (const int n : {5, 200}) {
        SCOPED_TRACE(n);
        Entries entries;
        for (int i = 0; i < n; ++i) entries.emplace_back("m" + std::to_string(i), i * 0.5);
        fill("src", entries);
        store.expire_at_ms("src", kFarDeadline, 0, 0);
        ASSERT_EQ(store.copy("src", "dst", false, 0), CopyResult::copied);
        EXPECT_EQ(entries_of(store, "dst"), entries_of(store, "src"));
        EXPECT_EQ(store.find_zset("dst")->is_full(), store.find_zset("src")->is_full());
        EXPECT_EQ(store.expiretime_ms("dst"), static_cast<std::int64_t>(kFarDeadline));
        // Each side is changed in a way that would show on the other if they shared storage: an
        // add to the source and a removal from the copy.
        store.zadd("src", -1, "new");
        const std::vector<std::string_view> m0 = {"m0"};
        store.zrem("dst", m0);
        EXPECT_FALSE(store.zscore("dst", "new"));
        EXPECT_EQ(store.zscore("src", "m0"), 0.0);
        check_store(store);
        store.erase_key("src");
        store.erase_key("dst");
    }
}

TEST_F(StoreZSetEdges, StreamingWalks) {
    fill("k", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}});
    std::vector<std::string> seen;
    // Starts at a value no walk here can report, so a count callback that is never called would be
    // noticed.
    std::uint64_t counted = 99;
    auto count = [&](std::uint64_t n) { counted = n; };
    auto member = [&](std::string_view m) { seen.emplace_back(m); };
    store.zrevrange_members_for_each_counted("k", 0, 0, count, member);
    EXPECT_EQ(counted, 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"e"}));
    seen.clear();
    // The range begins past the last rank. The count callback must still run, with 0, and no
    // member may follow.
    store.zrange_members_for_each_counted("k", 7, 9, count, member);
    EXPECT_EQ(counted, 0u);
    EXPECT_TRUE(seen.empty());
    // Walks down from the top of the inclusive range 1 to 5, skips one and takes two: e is passed
    // over, then d and c are given.
    store.zrange_by_score_members_for_each_counted("k", 1, false, 5, false, true, 1, 2, count, member);
    EXPECT_EQ(counted, 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"d", "c"}));
    seen.clear();
    store.zrange_members_for_each_counted("missing", 0, -1, count, member);
    EXPECT_EQ(counted, 0u);

    std::vector<std::optional<double>> scores;
    // One answer is expected per requested name and in request order, so the repeated "b" is
    // answered twice and the unknown name gives an empty value in its place.
    const std::vector<std::string_view> asked = {"b", "zz", "b"};
    store.zmscore_for_each("k", asked, [&](std::optional<double> s) { scores.push_back(s); });
    EXPECT_EQ(scores, (std::vector<std::optional<double>>{2.0, std::nullopt, 2.0}));
    scores.clear();
    // A missing key still gives one empty answer per name, so callers can match answers to names
    // without checking the key first.
    store.zmscore_for_each("missing", asked, [&](std::optional<double> s) { scores.push_back(s); });
    EXPECT_EQ(scores, (std::vector<std::optional<double>>(3, std::nullopt)));

    Entries many;
    for (int i = 0; i < 25; ++i) many.emplace_back("s" + std::to_string(i), i);
    fill("scan", many);
    std::set<std::string> visited;
    std::uint64_t cursor = 0;
    std::vector<std::uint64_t> cursors;
    // Cursor 0 both starts and ends a scan, so the test has to come after the call.
    do {
        cursor = store.zscan("scan", cursor, 10, [&](std::string_view m, double) { visited.emplace(m); });
        cursors.push_back(cursor);
    } while (cursor != 0);
    // The small form (adds land anywhere in score order) is given whole in one step.
    EXPECT_EQ(cursors, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(visited.size(), 25u);
    // The full form walks member ids 10 at a time: 40 members take four steps.
    Entries more;
    for (int i = 0; i < 40; ++i) more.emplace_back("t" + std::to_string(i), i);
    fill("scan2", more);
    visited.clear();
    cursors.clear();
    // The cursor is 0 again here, left so by the end of the previous loop.
    do {
        cursor = store.zscan("scan2", cursor, 10, [&](std::string_view m, double) { visited.emplace(m); });
        cursors.push_back(cursor);
    } while (cursor != 0);
    EXPECT_EQ(cursors.size(), 4u);
    EXPECT_EQ(visited.size(), 40u);
    // A count of zero returns cursor 0 without visiting a member, and so does a missing key; the
    // callback fails the test if it is called.
    EXPECT_EQ(store.zscan("scan", 0, 0, [](std::string_view, double) { FAIL(); }), 0u);
    EXPECT_EQ(store.zscan("missing", 0, 10, [](std::string_view, double) { FAIL(); }), 0u);
}

// ---------------------------------------------------------------- memory exhaustion

using testing::Headroom;

using Snapshot = std::map<std::string, std::pair<Entries, std::int64_t>>;

Snapshot snapshot(const Store& store) {
    Snapshot s;
    // The limit is 2^63 - 1, so one call starting at cursor 0 covers the keyspace and the returned
    // cursor can be ignored.
    store.scan(0, ~0ull >> 1, [&](std::string_view key, KeyType type) {
        Entries e;
        if (type == KeyType::zset) {
            e = entries_of(store, key);
        } else {
            // A key that is not a sorted set is read as a string and recorded as a single entry
            // with score 0, so one snapshot type serves both. This would not work for a key whose
            // value get() cannot return.
            e.emplace_back(store.get(key)->to_string(), 0);
        }
        // The expiry is part of the snapshot, so an attempt that keeps the members but loses the
        // deadline still counts as a change.
        s[std::string(key)] = {e, store.expiretime_ms(key)};
    });
    return s;
}

struct OomCase {
    const char* name;
    // Runs once per case, before the hook is attached. op then runs repeatedly on the same store
    // until it succeeds, so it must cope with whatever a refused attempt left behind.
    std::function<void(Store&)> setup;
    std::function<void(Store&)> op;
    // Checks a refused attempt against the state before it.
    std::function<void(const Snapshot& before, const Snapshot& after)> after_refusal;
};

// Member i gets the score plus i, so the sets built here have distinct scores and their rank order
// follows i.
void fill_members(Store& s, std::string_view key, int from, int to, double score) {
    for (int i = from; i < to; ++i) s.zadd(key, score + i, "member-" + std::to_string(i));
}

std::vector<OomCase> oom_cases() {
    auto unchanged = [](const Snapshot& before, const Snapshot& after) { EXPECT_EQ(after, before); };
    // Compares value and expiry of the destination. at() throws if the key has disappeared, which
    // also fails the test.
    auto destination_kept = [](const Snapshot& before, const Snapshot& after) {
        EXPECT_EQ(after.at("dst"), before.at("dst")) << "destination lost members";
    };
    return {
        {"zadd creating a key", [](Store&) {},
         [](Store& s) {
             std::vector<std::string> owned;
             // More members than the promotion test above needs to reach the full form is not
             // assumed here; items applied before a refusal may remain, and the next attempt
             // simply meets them again.
             for (int i = 0; i < 80; ++i) owned.push_back("new-" + std::to_string(i));
             std::vector<ZAddItem> items;
             for (int i = 0; i < 80; ++i) items.push_back({i * 1.5, owned[i]});
             s.zadd("k", items, {});
         },
         [](const Snapshot&, const Snapshot&) {}},
        {"zadd growing a set through promotion", [](Store& s) { fill_members(s, "k", 0, 20, 0); },
         [](Store& s) {
             std::vector<std::string> owned;
             // These names never coincide with the "member-" names from the setup, so the old
             // members' scores have no reason to change and can be compared exactly.
             for (int i = 0; i < 300; ++i) owned.push_back("grown-" + std::to_string(i));
             std::vector<ZAddItem> items;
             for (int i = 0; i < 300; ++i) items.push_back({0.25 * i, owned[i]});
             s.zadd("k", items, {});
         },
         [](const Snapshot& before, const Snapshot& after) {
             // Applied items stay: the old members are all still there.
             const Members was(before.at("k").first.begin(), before.at("k").first.end());
             const Members now(after.at("k").first.begin(), after.at("k").first.end());
             for (const auto& [m, sc] : was) EXPECT_EQ(now.at(m), sc);
         }},
        {"zunionstore over a zset destination",
         [](Store& s) {
             // x and y share members 100 to 149, so the union has 260 members, far more than the
             // 40 in the destination it replaces. Memory can run out at many points while the old
             // set must stay whole.
             fill_members(s, "x", 0, 150, 0);
             fill_members(s, "y", 100, 260, 0.5);
             fill_members(s, "dst", 0, 40, 3);
             s.expire_at_ms("dst", kFarDeadline, 0, 0);
         },
         [](Store& s) {
             const std::vector<std::string_view> keys = {"x", "y"};
             s.zunionstore("dst", keys, {}, ZSetAggregate::sum);
         },
         destination_kept},
        {"zinterstore over a string destination",
         [](Store& s) {
             fill_members(s, "x", 0, 150, 0);
             fill_members(s, "y", 50, 200, 1);
             s.set("dst", "old value");
             s.expire_at_ms("dst", kFarDeadline, 0, 0);
         },
         [](Store& s) {
             const std::vector<std::string_view> keys = {"x", "y"};
             s.zinterstore("dst", keys, std::vector<double>{2, 3}, ZSetAggregate::max);
         },
         destination_kept},
        {"zunionstore to a new key among many",
         [](Store& s) {
             // The padding means that the new key is added to a keyspace that already holds 41
             // others. Since dst did not exist before, a refusal must leave the entire snapshot
             // equal.
             for (int i = 0; i < 40; ++i) s.set("pad:" + std::to_string(i), "v");
             fill_members(s, "x", 0, 100, 0);
         },
         [](Store& s) {
             const std::vector<std::string_view> keys = {"x"};
             s.zunionstore("dst", keys, {}, ZSetAggregate::sum);
         },
         unchanged},
        {"zwindow whose trim empties the set before the add",
         [](Store& s) {
             // Scores run from 0 to 59 and the operation trims up to 500, so no old member
             // survives and the key is empty at the moment the add asks for memory.
             fill_members(s, "w", 0, 60, 0);
             s.expire_at_ms("w", kFarDeadline, 0, 0);
         },
         [](Store& s) { s.zwindow("w", 1000, 500, 100, "fresh", kFarDeadline + 1, 1); },
         [](const Snapshot& before, const Snapshot& after) {
             // Either nothing happened or the trim deleted the key: never an empty set. Once
             // deleted, a later attempt may only have added the new member.
             if (!after.count("w")) return;
             if (before.count("w")) {
                 EXPECT_EQ(after.at("w"), before.at("w"));
             } else {
                 EXPECT_EQ(after.at("w").first, (Entries{{"fresh", 1000}}));
             }
         }},
        {"zremrangebyscore and zremrangebyrank on a full set",
         [](Store& s) { fill_members(s, "k", 0, 300, 0); },
         [](Store& s) {
             // The first call removes scores from 10 up to but not including 200, leaving 110
             // members, and the second then removes 46 by rank. If the second is refused, the next
             // attempt finds nothing left for the first to do.
             s.zremrangebyscore("k", 10, false, 200, true);
             s.zremrangebyrank("k", 5, 50);
         },
         [](const Snapshot& before, const Snapshot& after) {
             // Only whole removals: what is left is a subset with the same scores.
             if (!after.count("k")) return;
             const Members was(before.at("k").first.begin(), before.at("k").first.end());
             // at() throws for a member that was not there before the attempt, so this checks both
             // that nothing appeared and that no score moved.
             for (const auto& [m, sc] : after.at("k").first) EXPECT_EQ(was.at(m), sc);
         }},
        {"zwindow trimming part of a full set", [](Store& s) { fill_members(s, "w", 0, 80, 0); },
         [](Store& s) { s.zwindow("w", 1000, 39.5, 100, "fresh-member-that-is-long", kFarDeadline, 1); },
         [](const Snapshot&, const Snapshot&) {}},
    };
}

TEST(StoreZSetOom, EveryChargePointKeepsTheKeyspaceSound) {
    for (const OomCase& c : oom_cases()) {
        SCOPED_TRACE(c.name);
        Store store(StoreOptions{});
        c.setup(store);
        HookLog hooks;
        hooks.attach(store);
        bool done = false;
        std::uint64_t failures = 0;
        // Raises the allowance step by step until the operation completes, so that successive
        // attempts are refused at different points. The upper limit only keeps an operation that
        // never succeeds from looping forever.
        for (std::uint64_t headroom = 0; headroom < 4'000'000 && !done;) {
            // Taken anew for each attempt, because a refused one may have applied part of its work
            // and the next is judged against that state.
            const Snapshot before = snapshot(store);
            const int hooks_before = hooks.total();
            try {
                // The allowance exists only inside the try block. On a refusal it is destroyed
                // while the exception unwinds, before the checks in the handler run.
                Headroom scope(store, headroom);
                c.op(store);
                done = true;
            } catch (const MaxMemoryExceeded&) {
                ++failures;
                ASSERT_NO_FATAL_FAILURE(check_store(store));
                const Snapshot after = snapshot(store);
                c.after_refusal(before, after);
                // Whatever a refused attempt changed, the hook announced.
                if (after != before) {
                    // Checked in one direction only: a visible change needs a hook call, but a
                    // call without a visible change is accepted here.
                    EXPECT_GT(hooks.total(), hooks_before) << "headroom " << headroom;
                }
            }
            // Steps by one byte up to 128, where small charges are told apart, and then by a
            // quarter: 128, 160, 200, 250, 312. This keeps the number of attempts small for
            // operations that need much memory.
            headroom = headroom < 128 ? headroom + 1 : headroom + headroom / 4;
        }
        ASSERT_TRUE(done);
        // Guards the test itself: had the first attempt with no headroom succeeded, no refusal
        // would have been exercised.
        EXPECT_GT(failures, 0u) << "the operation never needed memory";
        check_store(store);
    }
}

// Removing members by name allocates nothing: it completes with no headroom at all, down to
// the deletion of the key.
TEST(StoreZSetOom, RemovalByNameNeedsNoHeadroom) {
    Store store(StoreOptions{});
    fill_members(store, "k", 0, 200, 0);
    {
        Headroom scope(store, 0);
        const std::vector<std::string_view> members = {"member-3", "member-199"};
        EXPECT_EQ(store.zrem("k", members), 2u);
        std::vector<std::string> rest;
        // Lists all 200 names, including the two already removed. Those are ignored, so 198
        // removals are expected, and the last one also has to delete the key without any headroom.
        for (int i = 0; i < 200; ++i) rest.push_back("member-" + std::to_string(i));
        const std::vector<std::string_view> all(rest.begin(), rest.end());
        EXPECT_EQ(store.zrem("k", all), 198u);
    }
    check_store(store);
    EXPECT_FALSE(store.type_of("k"));
}

}  // namespace
}  // namespace skelda::core
