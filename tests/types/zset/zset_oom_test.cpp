// Memory exhaustion at every charge point of the sorted-set writes: the ceiling is raised one
// charge at a time (the exact limit at which the next charge passes is searched), and after every
// failure the set must be valid and hold exactly what it held before (or, for multi-member
// removals, exactly what the reported progress says).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "types/zset/zset.h"
#include "types/zset/zset_test_support.h"

namespace skelda::core {
namespace {

using testing::BudgetScope;
using testing::Model;
using testing::options_with;
using testing::same_contents;

// Each attempt builds a fresh set and a reference model, runs one operation under a byte limit,
// and compares the set with what the operation should have left behind. A scenario supplies the
// build, the operation and the expected model, and the search loop repeats attempts at different
// limits, taking a rise in the reserved total as the sign that one more charge went through.
// Because totals from separate attempts are compared, a scenario has to behave the same way on
// each run. A second test loads saved payloads under a few fixed limits.
struct Attempt {
    bool ok = false;
    std::uint64_t reserved = 0;
};

// The three callbacks are called in the order build, op, expect, on a set that exists only for
// that attempt. They must be repeatable: the search compares reserved totals between runs, so a
// build or operation that varied would send it to the wrong limit.
struct Scenario {
    std::string name;
    // Held by value, because the set and the callbacks are given the address of this copy, which
    // lives as long as the scenario does.
    ZSetOptions options;
    std::function<void(ZSet&, Model&, const ZSetOptions*)> build;
    // Runs the operation; returns the reference after a complete run. `progress` is set by
    // operations that may stop part-way.
    std::function<void(ZSet&, const ZSetOptions*, std::uint64_t* progress)> op;
    // `complete` is true when the operation returned without throwing. `progress` matters only
    // when it is false, and only to operations that can stop part-way.
    std::function<Model(const Model& before, std::uint64_t progress, bool complete)> expect;
};

Attempt attempt(const Scenario& sc, std::uint64_t limit) {
    const ZSetOptions* o = &sc.options;
    ZSet z(o);
    Model before;
    // The build runs before the budget scope opens, so the limit applies to the operation alone
    // and the setup cannot use any of it up.
    sc.build(z, before, o);
    Attempt a;
    std::uint64_t progress = 0;
    {
        // The inner block ends the scope before the checks below, so comparing the contents and
        // the extra add do not count against the limit.
        BudgetScope scope(limit);
        try {
            sc.op(z, o, &progress);
            a.ok = true;
        } catch (const MaxMemoryExceeded&) {
        }
        // Read while the scope still exists, and after a failure as well as a success, since the
        // search needs the total reached by failed attempts.
        a.reserved = scope.budget.reserved;
    }
    const Model want = sc.expect(before, progress, a.ok);
    EXPECT_TRUE(same_contents(z, want))
        << sc.name << " limit " << limit << (a.ok ? " (completed)" : " (failed)");
    // The set stays usable after the failure.
    z.add(123456, "after-failure", o);
    EXPECT_TRUE(z.check_invariants()) << sc.name << " limit " << limit << ": " << z.invariant_failure();
    return a;
}

// Walks the limit through every charge point until the operation completes.
int inject(const Scenario& sc) {
    // Starting at zero makes the first charge of at least one byte fail.
    std::uint64_t limit = 0;
    // Counts the limits at which a new charge failed. The extra attempts made while searching for
    // the next limit are not counted.
    int points = 0;
    for (int guard = 0; guard < 400; ++guard) {
        const Attempt a = attempt(sc, limit);
        if (a.ok) return points;
        ++points;
        // Smallest limit above this one at which the failing charge passes.
        std::uint64_t lo = limit, step = 1, hi;
        // Doubles the distance until the failing charge passes. If a first charge needs 100 bytes,
        // the limits 1, 2, 4 and so on up to 64 fail and 128 passes, which leaves lo at 64 and hi
        // at 128 for the bisection.
        for (;;) {
            hi = limit + step;
            const Attempt b = attempt(sc, hi);
            // A reserved total above the one seen at the failing limit means that a further charge
            // was accepted. An equal total means the same charge is still being refused.
            if (b.ok || b.reserved > a.reserved) break;
            lo = hi;
            step *= 2;
        }
        // The charge fails at lo and passes at hi throughout, so when the two are neighbours hi is
        // the smallest limit that lets it pass. In the 100-byte example the middles 96, 112, 104,
        // 100, 98 and 99 are tried and hi ends at 100.
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            const Attempt b = attempt(sc, mid);
            if (b.ok || b.reserved > a.reserved)
                hi = mid;
            else
                lo = mid;
        }
        // The next round starts exactly where this charge passes, so it either completes or fails
        // at a later charge and no charge point is skipped.
        limit = hi;
    }
    ADD_FAILURE() << sc.name << ": no success after many charge points";
    return points;
}

// Scores repeat every `score_mod` members, which gives ties: 36 members with a modulus of 12 put
// three members on each score from 0 to 11. The default modulus of 1000 gives small sets distinct
// scores.
void fill(ZSet& z, Model& m, const ZSetOptions* o, int n, int score_mod = 1000) {
    for (int i = 0; i < n; ++i) {
        // The trailing index keeps names unique, while the scrambled middle number keeps name
        // order away from insertion order. Scenarios spell such names out, so they depend on this
        // formula: index 4500 gives 166500 % 101 = 52 and thus "member-52-4500".
        const std::string member = "member-" + std::to_string(i * 37 % 101) + "-" + std::to_string(i);
        z.add(i % score_mod, member, o);
        m.put(member, i % score_mod);
    }
}

// The letter repeats after 26 members, so 9 and 35 both use 'j', and the appended number is what
// tells them apart. Two such members need over 80,000 bytes and cannot share a block of 65,536.
std::string long_member(int i) { return std::string(40000, static_cast<char>('a' + i % 26)) + std::to_string(i); }

// Expresses the all-or-nothing rule for operations on a single member: the change is applied to a
// copy of the model only when the operation completed, otherwise the earlier contents are
// expected.
Model unchanged_or(const Model& before, bool complete, const std::function<void(Model&)>& apply) {
    Model m = before;
    if (complete) apply(m);
    return m;
}

// The callbacks outlive this function inside the returned vector, so they capture nothing or
// capture by copy, and each scenario receives its own copy of the options.
std::vector<Scenario> scenarios() {
    std::vector<Scenario> v;
    const ZSetOptions configs[] = {options_with(0, 0, 562, false), options_with(0, 1, 4, false),
                                   options_with(0, 2, 4, false), options_with(0, 1, 4, true)};
    const char* names[] = {"default blocks", "tiny blocks exact", "tiny blocks hints",
                           "tiny blocks exact texts"};
    for (int c = 0; c < 4; ++c) {
        const ZSetOptions o = configs[c];
        const std::string base = names[c];
        auto build = [](ZSet& z, Model& m, const ZSetOptions* op) { fill(z, m, op, 36, 12); };
        auto keep_name = [](const std::string& s) { return s; };
        v.push_back({keep_name(base + ": add new member"), o, build,
                     [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(7, "fresh-member", op); },
                     [](const Model& b, std::uint64_t, bool ok) {
                         return unchanged_or(b, ok, [](Model& m) { m.put("fresh-member", 7); });
                     }});
        // The built scores are integers from 0 to 11, while 0.25 can only be held as a double, so
        // this add needs wider score storage as well as a new member.
        v.push_back({keep_name(base + ": add with a wider score"), o, build,
                     [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(0.25, "fresh-member", op); },
                     [](const Model& b, std::uint64_t, bool ok) {
                         return unchanged_or(b, ok, [](Model& m) { m.put("fresh-member", 0.25); });
                     }});
        // "member-0-0" starts at score 0, the lowest, and goes above all the others with a
        // fraction, so its entry changes both place and width. A failure must leave it at its old
        // score.
        v.push_back(
            {keep_name(base + ": rescore across blocks and widths"), o, build,
             [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(1e9 + 0.5, "member-0-0", op); },
             [](const Model& b, std::uint64_t, bool ok) {
                 return unchanged_or(b, ok, [](Model& m) { m.put("member-0-0", 1e9 + 0.5); });
             }});
        v.push_back({keep_name(base + ": remove from a shared layer"), o, build,
                     [](ZSet& z, const ZSetOptions* op, std::uint64_t*) {
                         // A twin shares the layer, so the removal must copy before it writes.
                         ZSet twin(op);
                         {
                             detail::ActiveMemoryBudget* saved = detail::active_memory_budget;
                             detail::active_memory_budget = nullptr;
                             twin.adopt_shared_member_layer_from(z);
                             detail::active_memory_budget = saved;
                         }
                         z.remove("member-1-1");
                     },
                     [](const Model& b, std::uint64_t, bool ok) {
                         return unchanged_or(b, ok, [](Model& m) { m.erase("member-1-1"); });
                     }});
        v.push_back({keep_name(base + ": remove a score range"), o, build,
                     [](ZSet& z, const ZSetOptions* op, std::uint64_t* progress) {
                         // The twin lives until the lambda is left, normally or by an exception,
                         // so the layer remains shared during the whole removal.
                         ZSet twin(op);
                         {
                             detail::ActiveMemoryBudget* saved = detail::active_memory_budget;
                             // With no active budget, the adoption is not charged to the limit
                             // under test. The pointer is put back before the removal, whose
                             // charges are the ones being examined.
                             detail::active_memory_budget = nullptr;
                             twin.adopt_shared_member_layer_from(z);
                             detail::active_memory_budget = saved;
                         }
                         z.remove_by_score_range(3, false, 9, false, progress);
                     },
                     [](const Model& b, std::uint64_t progress, bool ok) {
                         // Scores 3 to 9 inclusive hold three members each, so there are 21
                         // victims. They are collected in the model's order, because a progress of
                         // k has to mean that the first k of them are gone and the rest remain.
                         Model m = b;
                         std::vector<std::string> victims;
                         for (const auto& [s, name] : b.order) {
                             if (s >= 3 && s <= 9) victims.push_back(name);
                         }
                         const std::uint64_t n = ok ? victims.size() : progress;
                         for (std::uint64_t i = 0; i < n; ++i) m.erase(victims[i]);
                         return m;
                     }});
        // Long members, most of them removed: the member arena is being rewritten in steps, and
        // the operation takes the next step (or copies a member into the fresh arena). One member
        // fills a 64 KiB block, so every step needs a new block.
        ZSetOptions oc = o;
        oc.chunk_bytes = 65536;
        // Removing 35 of the 60 members leaves about 1.4 million dead bytes against 1 million live
        // ones, enough to start a rewrite. The live members are 35 to 59, with scores 35.5 to
        // 59.5, and the scenarios below rely on that.
        auto compacting = [](ZSet& z, Model& m, const ZSetOptions* op) {
            for (int i = 0; i < 60; ++i) {
                z.add(i + 0.5, long_member(i), op);
                m.put(long_member(i), i + 0.5);
            }
            for (int i = 0; i < 35; ++i) {
                z.remove(long_member(i));
                m.erase(long_member(i));
            }
            // These two checks guard the premise: the rewrite must have begun and must still be
            // unfinished when the operation runs.
            EXPECT_TRUE(z.compact_after_removal_if_needed(35));
            EXPECT_TRUE(z.member_storage().compacting());
        };
        v.push_back({keep_name(base + ": add mid-compaction"), oc, compacting,
                     [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(7, long_member(100), op); },
                     [](const Model& b, std::uint64_t, bool ok) {
                         return unchanged_or(b, ok, [](Model& m) { m.put(long_member(100), 7); });
                     }});
        // Member 40 is live at 40.5, so the scores already hold fractions and the member text
        // exists. The rescore needs neither a wider score nor new text.
        v.push_back({keep_name(base + ": rescore mid-compaction"), oc, compacting,
                     [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(0.125, long_member(40), op); },
                     [](const Model& b, std::uint64_t, bool ok) {
                         return unchanged_or(b, ok, [](Model& m) { m.put(long_member(40), 0.125); });
                     }});
        // Members 0 to 34 are gone, so the lowest entry is member 35 at 35.5.
        v.push_back({keep_name(base + ": remove the lowest mid-compaction"), oc, compacting,
                     [](ZSet& z, const ZSetOptions*, std::uint64_t*) { z.remove_end(false); },
                     [](const Model& b, std::uint64_t, bool ok) {
                         return unchanged_or(b, ok, [](Model& m) { m.erase(long_member(35)); });
                     }});
        v.push_back({keep_name(base + ": remove a score range mid-compaction"), oc, compacting,
                     [](ZSet& z, const ZSetOptions*, std::uint64_t* progress) {
                         z.remove_by_score_range(40, false, 50, false, progress);
                     },
                     [](const Model& b, std::uint64_t progress, bool ok) {
                         Model m = b;
                         // Scores from 40 to 50 here are 40.5 to 49.5, which are the ten members
                         // 40 to 49. A progress of 3 means that 40, 41 and 42 have been removed.
                         const std::uint64_t n = ok ? 10 : progress;
                         for (std::uint64_t i = 0; i < n; ++i) m.erase(long_member(40 + static_cast<int>(i)));
                         return m;
                     }});
        // Compaction may change the layout but not the contents, so the same model is expected
        // whether it completes or fails.
        v.push_back({keep_name(base + ": compact"), o, build,
                     [](ZSet& z, const ZSetOptions*, std::uint64_t*) { z.compact(0.5); },
                     [](const Model& b, std::uint64_t, bool) { return b; }});
    }
    // A set of more than one part of the score column (2,048 ids) with 16-bit scores: a wider
    // score rewrites one part and one block, and a removal that moves the last member's wide score
    // into a narrow part widens that part without failing.
    const ZSetOptions wide_blocks = options_with(0, 1, 562, false);
    // With 9000 members and a modulus of 30000 no score wraps, so each score equals its index and
    // fits in 16 bits. At 2,048 ids a part, the ids spread over five parts.
    auto large = [](ZSet& z, Model& m, const ZSetOptions* op) { fill(z, m, op, 9000, 30000); };
    v.push_back({"large set: rescore to a fraction", wide_blocks, large,
                 [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(0.5, "member-52-4500", op); },
                 [](const Model& b, std::uint64_t, bool ok) {
                     return unchanged_or(b, ok, [](Model& m) { m.put("member-52-4500", 0.5); });
                 }});
    v.push_back({"large set: new member at a 32-bit score", wide_blocks, large,
                 [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(100000, "fresh-member", op); },
                 [](const Model& b, std::uint64_t, bool ok) {
                     return unchanged_or(b, ok, [](Model& m) { m.put("fresh-member", 100000); });
                 }});
    // The last id, 8999, carries 0.75 and lies in the fifth part. Removing id 0 moves it into the
    // first part, whose other scores are integers, so that part has to take a fraction.
    v.push_back({"large set: removal widens a part", wide_blocks,
                 [large](ZSet& z, Model& m, const ZSetOptions* op) {
                     large(z, m, op);
                     z.add(0.75, "member-67-8999", op);  // the last id
                     m.put("member-67-8999", 0.75);
                 },
                 [](ZSet& z, const ZSetOptions*, std::uint64_t*) { z.remove("member-0-0"); },
                 [](const Model& b, std::uint64_t, bool ok) {
                     return unchanged_or(b, ok, [](Model& m) { m.erase("member-0-0"); });
                 }});
    const ZSetOptions store = options_with(32, 0, 562, false);
    // The build fills the small form to its limit of 32 members, so one more add must convert the
    // whole set before the member can go in.
    v.push_back({"promotion of a full blob", store,
                 [](ZSet& z, Model& m, const ZSetOptions* op) { fill(z, m, op, 32); },
                 [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(5, "thirty-third", op); },
                 [](const Model& b, std::uint64_t, bool ok) {
                     return unchanged_or(b, ok, [](Model& m) { m.put("thirty-third", 5); });
                 }});
    // Ten members are far below the limit of 32, so only the empty name, which the small form
    // cannot hold, forces the change of form.
    v.push_back({"promotion by an empty member", store,
                 [](ZSet& z, Model& m, const ZSetOptions* op) { fill(z, m, op, 10); },
                 [](ZSet& z, const ZSetOptions* op, std::uint64_t*) { z.add(5, "", op); },
                 [](const Model& b, std::uint64_t, bool ok) {
                     return unchanged_or(b, ok, [](Model& m) { m.put("", 5); });
                 }});
    v.push_back({"demotion after a removal", store,
                 [](ZSet& z, Model& m, const ZSetOptions* op) { fill(z, m, op, 33); },
                 [](ZSet& z, const ZSetOptions*, std::uint64_t*) { z.remove("member-0-0"); },
                 [](const Model& b, std::uint64_t, bool ok) {
                     return unchanged_or(b, ok, [](Model& m) { m.erase("member-0-0"); });
                 }});
    return v;
}

TEST(ZSetOutOfMemory, EveryChargePointLeavesAValidSet) {
    for (const Scenario& sc : scenarios()) {
        SCOPED_TRACE(sc.name);
        const int points = inject(sc);
        // Every scenario but demotion (whose blob may come from pooled memory) charges something,
        // so at least its first charge fails once. Mid-compaction, a rescore takes no step and a
        // removal's refused steps are absorbed, as is the widening a removal needs: those
        // complete at every limit.
        const bool absorbed = (sc.name.find("mid-compaction") != std::string::npos &&
                               sc.name.find("add mid-compaction") == std::string::npos) ||
                              sc.name.find("removal widens") != std::string::npos;
        // The exemptions are found by text inside the scenario name, so renaming a scenario can
        // change which check applies to it.
        if (sc.name.find("demotion") == std::string::npos && !absorbed) {
            EXPECT_GT(points, 0);
        }
    }
}

TEST(ZSetOutOfMemory, LoadFailsCleanly) {
    const ZSetOptions o = options_with(0, 1, 4, true);
    ZSet z(&o);
    Model m;
    fill(z, m, &o, 200, 50);
    for (bool accel : {false, true}) {
        std::string payload;
        snapshot::Writer w{&payload};
        z.save(w, accel, &o);
        // No particular limit is required to fail or to succeed. Either the loaded set equals the
        // model or MaxMemoryExceeded is thrown, and any other exception fails the test.
        for (std::uint64_t limit : {0, 100, 1000, 5000, 20000}) {
            BudgetScope scope(limit);
            // A new reader for each limit, since a load that stopped part-way has already consumed
            // some of the payload.
            snapshot::Reader r(payload);
            try {
                ZSet loaded = ZSet::load(r, accel, &o);
                EXPECT_TRUE(same_contents(loaded, m));
            } catch (const MaxMemoryExceeded&) {
            }
        }
    }
}

}  // namespace
}  // namespace skelda::core
