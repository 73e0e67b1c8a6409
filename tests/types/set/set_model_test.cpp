// The set value against an unordered_set reference over a long random sequence (adds, batches,
// removals, pops, samples, demotion, optimisation steps, snapshot round trips), invariants after
// every step; and a refused charge at every point of the growing operations.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "types/set/set_test_support.h"

namespace skelda::core {
namespace {

using testing::Budget;
using testing::members_of;
using testing::set_options;

using Reference = std::unordered_set<std::string>;

// Order is dropped and a repeated member would collapse into one, so this comparison alone can't
// catch duplicates; the model test compares size() separately for that.
Reference as_reference(const Set& s) {
    const std::vector<std::string> m = members_of(s);
    return Reference(m.begin(), m.end());
}

// Loading is told to use a stored index, so with_index false leaves the loader none to use and it
// must manage without. The payload is a local string, so the returned set must not hold views into
// it.
std::unique_ptr<Set> round_trip(const Set& s, bool with_index, const SetOptions& options) {
    std::string payload;
    snapshot::Writer w{&payload};
    s.save(w, with_index);
    snapshot::Reader r(payload);
    return Set::load(r, true, options);
}

// The parameter is the small-form limit and also shifts the random seed, so each instance runs its
// own sequence.
class SetModel : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SetModel, RandomSequenceMatchesTheReference) {
    const SetOptions options = set_options(GetParam());
    auto s = Set::make(options);
    Reference ref;
    // A fixed seed (131 for limit 32) makes a failing step repeat on the next run, with the step
    // and op named by the trace.
    std::mt19937_64 rng(GetParam() + 99);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    // About 3% of draws are long strings of 300 to 40299 bytes that differ only in length, 22% are
    // the numbers 0 to 59 as text, and the rest are v0 to v89. The narrow range makes repeated
    // adds and successful removals common.
    auto member = [&]() -> std::string {
        const std::uint64_t r = pick(100);
        if (r < 3) return std::string(300 + pick(40000), 'L');
        if (r < 25) return std::to_string(pick(60));
        return "v" + std::to_string(pick(90));
    };
    for (int step = 0; step < 5000; ++step) {
        const std::uint64_t op = pick(10);
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
        if (op <= 2) {
            const std::string m = member();
            s->add(m);
            ref.insert(m);
        } else if (op == 3) {
            std::vector<std::string> batch;
            for (std::uint64_t i = 0, n = 1 + pick(40); i < n; ++i) batch.push_back(member());
            const std::vector<std::string_view> views(batch.begin(), batch.end());
            std::uint64_t expect = 0;
            // The expected count comes from the reference, so a value repeated in the batch counts
            // once: {v1, v1, v2} on an empty set gives 2.
            for (const std::string& m : batch) expect += ref.insert(m).second ? 1 : 0;
            EXPECT_EQ(s->add_batch(views), expect);
        } else if (op == 4) {
            const std::string m = member();
            EXPECT_EQ(s->erase(m), ref.erase(m) == 1);
            s->maybe_demote_to_small();
        } else if (op == 5) {
            std::vector<std::string> batch;
            for (std::uint64_t i = 0, n = 1 + pick(6); i < n; ++i) batch.push_back(member());
            const std::vector<std::string_view> views(batch.begin(), batch.end());
            Reference removed;
            for (const std::string& m : batch) {
                // The reference gives up a value only the first time, so a repeat within the batch
                // isn't counted again.
                if (ref.erase(m)) removed.insert(m);
            }
            EXPECT_EQ(s->erase_many(views), removed.size());
        } else if (op == 6) {
            // Erasing each popped member from the reference must succeed, which catches both a
            // stranger and a member returned twice. A wrong number removed shows up in the size
            // check below.
            for (const std::string& m : s->pop_many(pick(4))) EXPECT_EQ(ref.erase(m), 1u) << m;
        } else if (op == 7) {
            const auto m = s->pop();
            // This runs before the reference is changed, so ref still shows whether there was
            // anything to pop.
            EXPECT_EQ(m.has_value(), !ref.empty());
            if (m) {
                EXPECT_EQ(ref.erase(*m), 1u);
            }
        } else if (op == 8) {
            // Only a full set has an index to rebuild, so a small one goes on to the round trip.
            // The argument runs from 0.5 to 0.995 (a pick of 99 gives 0.5 + 0.495) and never
            // reaches 1.
            if (!s->is_small() && pick(2) == 0) {
                s->rebuild_member_index(0.5 + 0.5 * static_cast<double>(pick(100)) / 100.0);
            } else {
                s = round_trip(*s, pick(2) == 0, options);
            }
        } else {
            const std::string m = member();
            EXPECT_EQ(s->contains(m), ref.count(m) == 1);
            for (const std::string& x : s->random_members(pick(5), pick(2) == 0)) EXPECT_EQ(ref.count(x), 1u);
        }
        s->check_invariants();
        // A fatal assertion, because once the sizes differ every later step would only repeat the
        // same failure.
        ASSERT_EQ(s->size(), ref.size());
        // Comparing the whole contents copies every member, so it happens on 200 of the 5000
        // steps; the cheaper checks above run on each.
        if (step % 25 == 0) {
            EXPECT_EQ(as_reference(*s), ref);
        }
    }
}

// Limit 0 keeps the set full from the start, 3 makes it cross between forms with few members, and
// 32 leaves room for longer spells in the small form.
INSTANTIATE_TEST_SUITE_P(SmallFormLimits, SetModel, ::testing::Values(32u, 3u, 0u));

// Runs `op` on a fresh copy of the set under every budget from 0 up to the first that lets it
// finish; after each refusal `check` compares the set with what it held before.
void sweep(const std::vector<std::string>& start, std::uint64_t limit, const std::function<void(Set&)>& op,
           const std::function<void(const Reference& before, const Set& after)>& check) {
    // Each budget gets a newly built set, since a refused operation may have changed the last one.
    // The set is filled before the budget exists, so only op runs inside its scope.
    for (std::uint64_t bytes = 0;; bytes += 16) {
        auto s = Set::make(set_options(limit));
        for (const std::string& m : start) s->add(m);
        const Reference before = as_reference(*s);
        bool refused = false;
        {
            Budget budget(bytes);
            try {
                op(*s);
            } catch (const MaxMemoryExceeded&) {
                refused = true;
            }
        }
        s->check_invariants();
        // The first run that finishes ends the sweep, so check sees only refused runs and says
        // nothing about the result of a successful one.
        if (!refused) return;
        check(before, *s);
        // Stops an operation that never succeeds: the sweep gives up when the budget reaches 4
        // MiB.
        ASSERT_LT(bytes, 1u << 22);
    }
}

TEST(SetOom, RefusedGrowthLeavesTheMembersAsTheyWere) {
    std::vector<std::string> start;
    // Exactly 32 members, the limit used in the first two sweeps, so the next add is the one that
    // needs promotion. Changing either number alone would move the test off that boundary.
    for (int i = 0; i < 32; ++i) start.push_back("start-member-" + std::to_string(i) + std::string(40, '.'));
    const auto unchanged = [](const Reference& before, const Set& after) {
        EXPECT_EQ(as_reference(after), before);
    };
    // The promoting add: refused, it adds nothing (the promotion itself may have happened).
    sweep(
        start, 32, [](Set& s) { s.add("the-33rd"); }, unchanged);
    // A refused promotion leaves the set small and unchanged.
    sweep(
        start, 32, [](Set& s) { s.ensure_full(); },
        [](const Reference& before, const Set& after) {
            EXPECT_EQ(as_reference(after), before);
            EXPECT_TRUE(after.is_small());
        });
    // A batch on a full set keeps a prefix of what it added.
    std::vector<std::string> batch;
    for (int i = 0; i < 200; ++i) batch.push_back("batch-" + std::to_string(i));
    sweep(
        start, 0,
        [&](Set& s) {
            const std::vector<std::string_view> views(batch.begin(), batch.end());
            s.add_batch(views);
        },
        [&](const Reference& before, const Set& after) {
            // Once the starting members are taken out, got holds only what the batch added. If 57
            // remain, batch-0 to batch-56 must all be there, which leaves no room for a later one.
            // This needs batch entries that are distinct and absent from the start.
            Reference got = as_reference(after);
            for (const std::string& m : before) EXPECT_EQ(got.erase(m), 1u);
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got.count(batch[i]), 1u) << i;
        });
    // Loading under a ceiling: refused with MaxMemoryExceeded, never a half-made set.
    auto full = Set::make(set_options(0));
    for (const std::string& m : batch) full->add(m);
    std::string payload;
    snapshot::Writer w{&payload};
    full->save(w, true);
    // A refusal is swallowed and the loop retries with 64 bytes more; any other exception escapes
    // and fails the test. The payload is written beforehand, outside the budget.
    for (std::uint64_t bytes = 0;; bytes += 64) {
        Budget budget(bytes);
        snapshot::Reader r(payload);
        try {
            auto back = Set::load(r, true, set_options());
            EXPECT_EQ(as_reference(*back), as_reference(*full));
            break;
        } catch (const MaxMemoryExceeded&) {
        }
        ASSERT_LT(bytes, 1u << 22);
    }
}

}  // namespace
}  // namespace skelda::core
